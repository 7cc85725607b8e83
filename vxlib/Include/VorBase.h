// The base interface of the object scheme and the owner that keeps an object's
// module loaded. Every interface of the scheme starts with the three base
// operations; their id is the all-zero id.
#pragma once

#include "platform/oleaut/OleAuto.h"
#include "platform/types/Guid.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

// QueryInterface, AddRef and Release (the base id is all zeros).
struct IVorBase : IUnknown {};
inline constexpr IID IID_IVorBase = GUID_NULL;

// The owner of an object (the object manager, a host or another object): it
// holds the object's module loaded while it holds the object.
struct IVorObjectOwner : IVorBase {
    virtual HRESULT Reserved1() = 0;
    virtual HRESULT Reserved2() = 0;
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT Reserved4() = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual void ReleaseModuleHold(HMODULE module) = 0;
    virtual HRESULT AddModuleHold(HMODULE module) = 0;
};

// The 16-byte value type that is neither a GUID nor text: stored as its bytes.
struct VorBlock16 {
    uint8_t bytes[16];
    friend bool operator==(const VorBlock16&, const VorBlock16&) = default;
};
static_assert(sizeof(VorBlock16) == 16);
