// Run from an installation: asks the object repository which module serves
// an object id and creates the object through the object manager, and writes
// what it found to standard error ("path=...", "created" or "failed=0x...").
#include <cstdio>

#include "platform/text/Utf.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Include/VorInstanceFactory.h"

int main(int argc, char** argv) {
    std::optional<GUID> id = argc == 2 ? GuidFromStringA(argv[1]) : std::nullopt;
    if (!id) {
        return 2;
    }
    std::u16string path;
    if (vxLib::RepositoryGetModulePath(*id, path)) {
        std::fprintf(stderr, "path=%s\n", Utf16ToUtf8(path).value_or("?").c_str());
    }
    IVorBase* object = nullptr;
    const HRESULT hr = vxLib::InstallObjectManager()->CreateObject(
        *id, IID_IVorBase, reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr) && object) {
        std::fprintf(stderr, "created\n");
        object->Release();
    } else {
        std::fprintf(stderr, "failed=0x%08X\n", unsigned(hr));
    }
    return 0;
}
