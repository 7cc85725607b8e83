// The module Panefeed.dll: the sync-state provider by its object id, and the
// module's live-object count.
#include "include/VorBaseImpl.h"
#include "shell/statefeed/PanefeedProvider.h"

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId != CLSID_PanefeedProvider) {
        return VOR_E_INVALIDARG;
    }
    return CreateFactoryOf<CPanefeedProvider>(out);
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
