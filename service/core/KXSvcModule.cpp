// The module KXSvc.dll: the object ids it serves, their factories, the
// live-object count, and the module's own start-up (the native file support)
// when it is loaded.
#include "include/VorBaseImpl.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelClient.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/NtFileSupport.h"
#include "service/core/ServiceObjects.h"
#include "service/fileops/SanityJob/RunSanity.h"
#include "service/lifecycle/LifecycleJob.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

constexpr CLSID kOperationsManagerId = MakeGuid("{094BB116-8263-4227-BBC3-072AB2A16B30}");
constexpr CLSID kNodeBankId = MakeGuid("{8CAF140C-B295-4A0D-B2B2-D9C1D3BDE046}");

// The result of the module's start-up; a module whose start-up failed serves
// no object.
HRESULT g_startup = NT_FILE_SUPPORT_FAILED;

// Runs as the library is loaded, before a host can call GetFactory. g_startup begins as a failure,
// so the module refuses every object unless this call has succeeded.
__attribute__((constructor)) void OnModuleLoad() {
    g_startup = InitNtFileSupport();
    if (FAILED(g_startup)) {
        TraceError(kTrace, u"native file support did not start: 0x%08X", uint32_t(g_startup));
    }
}

// The factory of an object the process holds once (the cache and the
// operations manager): every creation hands out that one object.
template <HRESULT (*kGet)(void**)>
class CSharedObjectFactory final : public IVorFactory2, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorFactory;
        return AnswerQuery(out, known ? static_cast<IVorFactory2*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT CreateInstance(REFIID iid, void** out) override {
        // Both forms end in the same code. The owner is not used, since a shared object cannot
        // belong to one creator.
        return CreateInstance(iid, out, nullptr);
    }
    HRESULT CreateInstance(REFIID iid, void** out, IVorObjectOwner*) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = nullptr;
        IVorBase* object = nullptr;
        // kGet hands over a reference that this function owns. QueryInterface takes a separate one
        // for the caller, so ours is released whether or not the query succeeds, and the shared
        // object lives on through its holder.
        const HRESULT hr = kGet(reinterpret_cast<void**>(&object));
        if (FAILED(hr) || !object) {
            return FAILED(hr) ? hr : VOR_E_OUTOFMEMORY;
        }
        const HRESULT query = object->QueryInterface(iid, out);
        object->Release();
        return query;
    }
};

// The cast gives both getters the one signature the template takes. CreateInstance then reads the
// slot as an IVorBase pointer, so the interface must have IVorBase as its first base.
HRESULT GetSharedNodeBank(void** out) {
    return CServiceObjects::GetNodeBank(reinterpret_cast<IVorNodeBank**>(out));
}

HRESULT GetSharedOperationsManager(void** out) {
    return CServiceObjects::GetOperationsManager(reinterpret_cast<IFileFolderOperationsManager**>(out));
}

// The typed pointer is needed because CreateModuleObject works on the concrete class; the
// assignment converts it to the interface.
template <class T>
HRESULT CreateSharedFactory(IVorFactory** out) {
    T* factory = nullptr;
    const HRESULT hr = CreateModuleObject(&factory);
    *out = factory;
    return hr;
}

}  // namespace

// The start-up result is tested before the id, so after a failed start even an unknown id gets
// that failure and not VOR_E_INVALIDARG.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (FAILED(g_startup)) {
        return g_startup;
    }
    if (objectId == CLSID_VorServicePlugin) {
        return CreateFactoryOf<CKXSvcPlugin>(out);
    }
    if (objectId == CLSID_LifecycleJob) {
        return CreateFactoryOf<CLifecycleJob>(out);
    }
    // This id and the node bank's give out the process-wide objects of CServiceObjects, the same
    // ones CKXSvcPlugin::Initialize uses. A second instance would have its own state beside the
    // plug-in's.
    if (objectId == kOperationsManagerId) {
        return CreateSharedFactory<CSharedObjectFactory<GetSharedOperationsManager>>(out);
    }
    if (objectId == kNodeBankId) {
        return CreateSharedFactory<CSharedObjectFactory<GetSharedNodeBank>>(out);
    }
    if (objectId == CLSID_PyrelClient) {
        return CreatePyrelClientFactory(out);
    }
    if (objectId == CLSID_SanityJob) {
        return CreateFactoryOf<NS_TARVO::CSanityJobWorker>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
