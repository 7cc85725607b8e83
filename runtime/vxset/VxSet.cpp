// The settings module vxSet.dll: the settings manager, a client of the
// settings daemon, and the file-backed settings object.
#include "include/VorBaseImpl.h"
#include "runtime/vxset/SettingsObjects.h"

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VxSettingsManager) {
        return CreateFactoryOf<vxset::CVxSettingsManager>(out);
    }
    if (objectId == CLSID_VxSettingsFile) {
        return CreateFactoryOf<vxset::CVxSettingsFile>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
