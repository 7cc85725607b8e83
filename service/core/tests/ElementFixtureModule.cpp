// A provider module of elements for the element provider's tests: it answers
// element 5 (its value 1 is the id) and no other.
#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorElementProvider.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

// Serves both as the one id that GetElements accepts and as the number stored under key 1, so a
// caller can read back which element it received.
constexpr uint32_t kFixtureElementId = 5;

class CFixtureElement final : public IVorElement, public IVorBaseImpl {
public:
    HRESULT FinalConstruct() override {
        m_values.Attach(vxLib::CreateKeyValueCollection());
        // The null test comes first, so SetUInt32 is never called on a missing collection; either
        // failure is reported as out of memory.
        return m_values && m_values->SetUInt32(1, kFixtureElementId) ? VOR_S_OK : VOR_E_OUTOFMEMORY;
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // Both ids get the same IVorElement pointer; any other id passes null to AnswerQuery.
        const bool known = iid == IID_IVorBase || iid == IID_IVorElement;
        return AnswerQuery(out, known ? static_cast<IVorElement*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT GetData(IVorDataObject** data) override {
        // The slot is in and out: on entry it must hold null or a reference the caller owns, since
        // a non-null pointer is released here before being replaced.
        if (*data) {
            (*data)->Release();
        }
        // This reference is the caller's. The collection is shared, not copied, so changes made
        // through it show in later GetData calls.
        m_values->AddRef();
        *data = m_values;
        return VOR_S_OK;
    }
    HRESULT Reserved(DWORD, DWORD) override { return VOR_S_OK; }
    // Succeeds without storing the pointer or taking a reference, so Unregister has nothing to
    // undo.
    HRESULT Register(IVorBase*, DWORD) override { return VOR_S_OK; }
    HRESULT Unregister(IVorBase*) override { return VOR_S_OK; }
    // The base must be named: an unqualified call would call this override again without end.
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
    HRESULT OnFirstClient() override { return VOR_S_OK; }
    HRESULT OnLastClient() override { return VOR_S_OK; }

private:
    vxLib::CVorPtr<IVorDataObject> m_values;
};

class CFixtureProvider final : public IVorElementProvider, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorElementProvider;
        return AnswerQuery(out, known ? static_cast<IVorElementProvider*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT GetElementsWithCancel(const uint32_t* ids, uint32_t count, IVorElement** out, DWORD,
                                  HANDLE) override {
        // The last two arguments are ignored, so a signalled handle does not stop the request
        // here.
        return GetElements(ids, count, out);
    }
    HRESULT GetElements(const uint32_t* ids, uint32_t count, IVorElement** out) override {
        // The count is tested first, so ids is read only when it holds one entry. {5} passes,
        // while {6} and {5, 5} are refused with out untouched.
        if (count != 1 || ids[0] != kFixtureElementId) {
            return HRESULT(0x80070490u);
        }
        // Starts as null because out[0] is assigned below whatever hr says.
        CFixtureElement* element = nullptr;
        const HRESULT hr = CreateModuleObject(&element);
        out[0] = element;
        return hr;
    }
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
};

}  // namespace

// C linkage and default visibility keep the plain name exported, so it can be looked up in the
// loaded module.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorElementProvider) {
        return CreateFactoryOf<CFixtureProvider>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
