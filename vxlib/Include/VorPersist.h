// Objects that save themselves into streams, and objects that copy themselves.
#pragma once

#include "vxlib/Include/VorStream.h"

inline constexpr IID IID_IVorPersist = MakeGuid("{E53AF6AF-D199-4FB5-BD18-4D072CD35694}");
inline constexpr IID IID_IVorClonable = MakeGuid("{BA592838-A334-47FD-A894-B0F4691BB38C}");

struct IVorPersist : IVorBase {
    // The number of bytes Save would write now.
    virtual bool GetSizeMax(uint64_t* size) = 0;
    virtual bool Save(IVorStream* stream) = 0;
    virtual bool Load(IVorStream* stream) = 0;
    virtual bool IsDirty() = 0;
    virtual bool SetDirty(bool dirty) = 0;
    virtual bool GetClassID(CLSID* classId) = 0;
};

struct IVorClonable : IVorBase {
    virtual bool CopyFrom(IVorBase* source) = 0;
    virtual bool Clone(IVorBase** out) = 0;
};
