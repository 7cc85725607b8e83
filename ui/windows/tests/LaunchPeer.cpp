// A second process for the launch tests: launches the fixture's document
// through the session channel, as any module of the session would, and
// prints the launch's result.
#include <cstdio>
#include <string>

#include "include/tests/TestRuntimeFolder.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/tests/LaunchFixture.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

int main() {
    testruntime::Use();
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
