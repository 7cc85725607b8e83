#include "include/VorBaseImpl.h"

#include "platform/modules/Modules.h"

namespace {
// One counter per module: hidden, so that no other module's copy binds to it.
std::atomic<LONG> g_moduleObjectCount{0};
}  // namespace

LONG GetModuleObjectCount() {
    return g_moduleObjectCount.load();
}

HMODULE GetThisModule() {
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<const WCHAR*>(&GetModuleObjectCount), &found);
        return found;
    }();
    return module;
}

IVorBaseImpl::IVorBaseImpl() {
    ++g_moduleObjectCount;
}

IVorBaseImpl::~IVorBaseImpl() {
    if (m_owner) {
        m_owner->Release();
    }
    --g_moduleObjectCount;
}

ULONG IVorBaseImpl::InternalRelease() {
    LONG count = --m_refCount;
    if (count != 0) {
        return ULONG(count);
    }
    FinalRelease();
    // The owner outlives the object: the module hold goes only after no code
    // of the object runs any more.
    IVorObjectOwner* owner = m_owner;
    if (owner) {
        owner->AddRef();
    }
    delete this;
    if (owner) {
        owner->ReleaseModuleHold(GetThisModule());
        owner->Release();
    }
    return 0;
}

HRESULT IVorBaseImpl::SetOwner(IVorObjectOwner* owner) {
    if (owner) {
        owner->AddRef();
    }
    if (m_owner) {
        m_owner->Release();
    }
    m_owner = owner;
    return VOR_S_OK;
}

HRESULT IVorBaseImpl::AttachOwner(IVorObjectOwner* owner) {
    if (owner) {
        HRESULT hr = owner->AddModuleHold(GetThisModule());
        if (FAILED(hr)) {
            return hr;
        }
    }
    return SetOwner(owner);
}
