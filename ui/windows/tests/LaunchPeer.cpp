// A second process for the launch tests: launches the fixture's document
// through the session channel, as any module of the session would, and
// prints the launch's result.
#include <cstdio>
#include <string>

#include "include/ModuleLoader.h"
#include "platform/paths/PathMap.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/tests/LaunchFixture.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

bool RuntimeFolderIsOutput(WCHAR* buffer, DWORD* sizeBytes) {
    const std::u16string folder = HostPathToWindows(VX_BIN_DIR).windowsPath;
    const DWORD needed = DWORD((folder.size() + 1) * sizeof(WCHAR));
    if (*sizeBytes < needed) {
        *sizeBytes = needed;
        return false;
    }
    std::char_traits<char16_t>::copy(buffer, folder.c_str(), folder.size() + 1);
    *sizeBytes = needed;
    return true;
}

}  // namespace

int main() {
    SetRuntimeRootQuery(RuntimeFolderIsOutput);
    IVorObjectManager* manager = vxLib::CreateObjectManager();
    vxLib::SetRuntimeObjectManager(manager);
    IVorDataObject* request = vxLib::CreateKeyValueCollection();
    request->SetStringW(2002, u"Hello from another process");
    const HRESULT hr = ui::ShowUIElementWithData(launchfixture::kDocumentId, request);
    request->Release();
    std::printf("result 0x%08X\n", unsigned(hr));
    std::fflush(stdout);
    return 0;
}
