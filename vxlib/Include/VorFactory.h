// Factories of the object scheme: a module hands out one factory per object id
// through its GetFactory export; the factory creates the object.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr IID IID_IVorFactory = MakeGuid("{AE9A53F3-AF14-4C9D-A26E-77B5D287A9CF}");

struct IVorFactory : IVorBase {
    virtual HRESULT CreateInstance(REFIID iid, void** out) = 0;
};

// The form with an owner: the new object is attached to it (AttachOwner), so
// that the owner keeps the object's module loaded. It answers IID_IVorFactory.
struct IVorFactory2 : IVorFactory {
    using IVorFactory::CreateInstance;
    virtual HRESULT CreateInstance(REFIID iid, void** out, IVorObjectOwner* owner) = 0;
};

// The two exports of every module of the scheme.
using PFN_GetFactory = HRESULT (*)(REFCLSID objectId, IVorFactory** out);
using PFN_GetObjectCount = LONG (*)();
