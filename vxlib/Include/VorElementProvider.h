// The provider that hands out numbered information elements (IVorElement): the
// service plug-in's provider answers the product element itself and forwards
// every other id to the provider of the module registered for it.
#pragma once

#include <cstdint>

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorObjectBase.h"
#include "vxlib/Include/VorUIElement.h"

// The provider object and its interface share one id; every provider module
// serves an object of this id.
inline constexpr CLSID CLSID_VorElementProvider =
    MakeGuid("{859ADED8-D9D6-4C23-8C36-47C6126EF25A}");
inline constexpr IID IID_IVorElementProvider = CLSID_VorElementProvider;

// The most ids one request may name.
inline constexpr uint32_t kMaxElementsPerRequest = 10;
// How long a forwarded request may take.
inline constexpr DWORD kElementRequestTimeoutMs = 60000;

// The product element and its values.
inline constexpr uint32_t kProductElementId = 100;
inline constexpr DWORD kProductElementIdKey = 1000;       // string, the product's id
inline constexpr DWORD kProductElementVersionKey = 2000;  // string, the product's version
inline constexpr DWORD kProductElementKindKey = 2001;     // 32-bit
inline constexpr uint32_t kProductElementKind = 1018;

// Where components register the modules that provide elements: one subkey
// per group, one per entry, each entry with "ID" (32-bit) and "Provider"
// (the module's path, with path tokens).
inline constexpr const WCHAR* kElementRegistrationKey = u"Quellmark\\ElementRegistration";

struct IVorElementProvider : IVorBase {
    // E_ABORT without work when cancelEvent (neither null nor invalid) is
    // already signalled; otherwise GetElements. out[i] receives one reference
    // for each id that has an element and is left as the caller set it for
    // the others; the result is that of the last id.
    virtual HRESULT GetElementsWithCancel(const uint32_t* ids, uint32_t count, IVorElement** out,
                                          DWORD timeoutMs, HANDLE cancelEvent) = 0;
    virtual HRESULT GetElements(const uint32_t* ids, uint32_t count, IVorElement** out) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};
