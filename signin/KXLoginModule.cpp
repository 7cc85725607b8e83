// The module KXLogin.dll: the sign-in document and the sign-in launcher, and
// the resource modules made searchable before the first object is made.
#include "include/VorBaseImpl.h"
#include "signin/LoginDocument.h"
#include "signin/SignInLauncher.h"
#include "ui/host/ResourceModules.h"

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId, IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    CResourceModules::Instance().EnsureLoaded();
    if (objectId == CLSID_LoginDocument) {
        return CreateFactoryOf<KX_CEF::CLoginDocument>(out);
    }
    if (objectId == CLSID_SignInLauncher) {
        return CreateFactoryOf<CSignInLauncher>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
