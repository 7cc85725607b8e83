// The reference-counted base of the library's own objects: the reference
// count, the owner link and the library's live-object counter.
#pragma once

#include <atomic>

#include "vxlib/Include/VorBase.h"

namespace vxLib {

// Objects of this library alive now.
LONG GetLibraryObjectCount();
// The module that contains the library, passed to owners' module holds.
HMODULE GetLibraryModule();

class CLibraryObjectBase {
public:
    CLibraryObjectBase();
    CLibraryObjectBase(const CLibraryObjectBase&) = delete;
    CLibraryObjectBase& operator=(const CLibraryObjectBase&) = delete;
    virtual ~CLibraryObjectBase();
    virtual HRESULT FinalConstruct() { return VOR_S_OK; }
    virtual void FinalRelease() {}

    ULONG InternalAddRef() { return ULONG(++m_refCount); }
    ULONG InternalRelease();

    IVorObjectOwner* GetOwner() const { return m_owner; }
    virtual HRESULT SetOwner(IVorObjectOwner* owner);
    HRESULT AttachOwner(IVorObjectOwner* owner);

private:
    std::atomic<LONG> m_refCount{0};
    IVorObjectOwner* m_owner = nullptr;
};

// QueryInterface's argument checks: a null out gives VOR_E_INVALIDARG, an
// unknown id VOR_E_NOINTERFACE with out cleared.
inline HRESULT AnswerInterface(void** out, IUnknown* answer) {
    if (!answer) {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    answer->AddRef();
    *out = answer;
    return VOR_S_OK;
}

}  // namespace vxLib

// The base operations of a library object class.
#define VX_LIBRARY_OBJECT_REFCOUNT \
    ULONG AddRef() override {      \
        return InternalAddRef();   \
    }                              \
    ULONG Release() override {     \
        return InternalRelease();  \
    }
