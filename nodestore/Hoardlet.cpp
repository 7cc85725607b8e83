// The data-store platform library Hoardlet.dll: its factory by object id and
// its live-object count.
#include "include/VorBaseImpl.h"
#include "nodestore/sync/SmallConstObject.h"
#include "vxlib/Include/NodeBank.h"

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_SmallConstObject) {
        return CreateFactoryOf<Nimbol::CSmallConstObject>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
