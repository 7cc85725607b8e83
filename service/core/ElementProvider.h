// The element provider of the service plug-in: hands out numbered
// information elements. The product element (id 100) is made here; every
// other id goes to the provider object of the module that a component
// registered for it in the settings store.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorElementProvider.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// The product's id and version from its machine key, under the element's
// keys. Its values never change, so its clients are never notified.
class CProductElement final : public IVorElement, public IVorBaseImpl {
public:
    CProductElement() = default;
    ~CProductElement();
    HRESULT FinalConstruct() override { return S_OK; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // The element's values replace what data holds.
    HRESULT GetData(IVorDataObject** data) override;
    HRESULT Reserved(DWORD, DWORD) override { return S_OK; }
    HRESULT Register(IVorBase* client, DWORD cookie) override;
    HRESULT Unregister(IVorBase* client) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
    HRESULT OnFirstClient() override { return S_OK; }
    HRESULT OnLastClient() override { return S_OK; }

    // Reads the product key (32-bit view) and stores the values; 0x80010300
    // when the key or a value is missing.
    HRESULT Initialize();

private:
    std::mutex m_lock;
    vxLib::CVorPtr<IVorDataObject> m_values;
    std::map<IVorBase*, DWORD> m_clients;  // each holds one reference
};

class CElementProvider final : public IVorElementProvider, public IVorBaseImpl {
public:
    CElementProvider() = default;
    HRESULT FinalConstruct() override { return S_OK; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetElementsWithCancel(const uint32_t* ids, uint32_t count, IVorElement** out,
                                  DWORD timeoutMs, HANDLE cancelEvent) override;
    HRESULT GetElements(const uint32_t* ids, uint32_t count, IVorElement** out) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

private:
    // Re-read on every request, so that components registered since are
    // found; an id keeps the first path read for it.
    HRESULT LoadRegistrations();
    HRESULT GetRegisteredElement(uint32_t id, IVorElement** out);
    HRESULT MakeProductElement(IVorElement** out);

    std::map<uint32_t, std::u16string> m_registrations;
    std::map<std::u16string, vxLib::CVorPtr<IVorElementProvider>> m_providers;
};

#pragma GCC visibility pop
