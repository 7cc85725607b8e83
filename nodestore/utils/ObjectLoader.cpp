/*
 * Hands object registration and creation on to the runtime's process-wide factory. The forwarder
 * stores no factory: registering, unregistering and creating go through Forward, which fetches the
 * factory for each call and holds a reference until the call returns. CreateInstance first
 * replaces a null object id with a default found by interface id, and the local-store flag picks
 * between the two ids of a row. The flag is read at each such call, so it must be set before the
 * first object that depends on it is created.
 */
#include "nodestore/utils/ObjectLoader.h"

#include <array>
#include <atomic>

#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("ObjectLoader");
    return source;
}

// Atomic because one thread may set it while others create objects. Until it is set, the remote
// ids are used.
std::atomic<bool> g_localStore{false};

// One default: any of the first count interfaces leads to the same pair of object ids. The slots
// after count are unused and must not be compared.
struct DefaultRow {
    std::array<IID, 6> interfaces;
    size_t count;
    CLSID local;
    CLSID remote;
};

// The first row is the store's manager; the others belong to other modules
// of the platform, which the sync creates through the same forwarder.
const std::array<DefaultRow, 3>& DefaultRows() {
    // Built once, on the first call, so the id strings are not converted again for each lookup.
    static const std::array<DefaultRow, 3> rows{{
        {{IID_INodeBankMgr, IID_INodeBankMgr2, IID_INodeBankMgr3, IID_INodeBankMgr4,
          IID_INodeBankMgr5, IID_INodeBankMgr6},
         6,
         CLSID_NodeBankMgr,
         CLSID_NodeBankMgrClient},
        {{MakeGuid("{4E467DB0-AF7D-4052-A280-933EB689B511}"),
          MakeGuid("{BCA51705-C1F4-41DF-AFB0-44ADF141E4D7}"),
          MakeGuid("{DF5CE316-60AF-439F-9A2F-7BA5E4EE947A}"),
          MakeGuid("{52748EE0-F892-4759-8BA0-4FF9516521DC}"),
          MakeGuid("{0A54F1C1-E161-4DD6-81BE-66B790E4BE35}"),
          MakeGuid("{B45EBC8C-4762-4078-998E-705D01800AC8}")},
         6,
         MakeGuid("{231880BB-1A0A-4DC0-90FA-AA1D6A2D17DB}"),
         MakeGuid("{B62FA064-FC98-48E7-93B4-BBED58511FE6}")},
        {{MakeGuid("{B6174667-442E-4930-AB9A-8C5C79391C94}")},
         1,
         MakeGuid("{7B7BD9C1-6A91-4349-BF66-72E4C05516A1}"),
         MakeGuid("{CABD0A05-0B1A-4803-8B2D-9CC2C2601FEC}")},
    }};
    return rows;
}

// The runtime's factory with a reference for the call; null (traced) when
// the runtime offers none.
IVorInstanceFactory* AcquireFactory() {
    IVorInstanceFactory* factory = vxLib::GetInstanceFactory();
    if (!factory) {
        TraceError(Source(), "no object manager in this process");
        return nullptr;
    }
    factory->AddRef();
    return factory;
}

// Runs the call with the factory and drops the reference afterwards. The callers' lambdas capture
// by reference, which works because they run before Forward returns.
template <class Call>
HRESULT Forward(Call call) {
    IVorInstanceFactory* factory = AcquireFactory();
    if (!factory) {
        // The call has not run, so output arguments are as the caller left them.
        return NB_E_NO_OBJECT_MANAGER;
    }
    const HRESULT hr = call(factory);
    factory->Release();
    return hr;
}

}  // namespace

HRESULT SetLocalStoreFlag(uint32_t flag) {
    // Only the low byte counts: 0x100 stores false, 0x101 stores true.
    g_localStore = (flag & 0xFFu) != 0;
    return S_OK;
}

bool IsLocalStore() {
    return g_localStore;
}

// Searches the rows in order and takes the first match. With the flag set, IID_INodeBankMgr3 gives
// CLSID_NodeBankMgr, otherwise CLSID_NodeBankMgrClient.
CLSID DefaultObjectId(REFIID iid) {
    for (const DefaultRow& row : DefaultRows()) {
        for (size_t i = 0; i < row.count; ++i) {
            if (row.interfaces[i] == iid) {
                return IsLocalStore() ? row.local : row.remote;
            }
        }
    }
    // CreateInstance passes this null id on, and the factory's answer becomes the result.
    return GUID_NULL;
}

HRESULT CObjectLoaderForwarder::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorInstanceFactory;
    // The class has two bases, so the cast makes sure the pointer handed out is the one to the
    // interface; null stands for an interface that is not offered.
    return AnswerQuery(out, known ? static_cast<IVorInstanceFactory*>(this) : nullptr);
}

// Out of line: callers that see the class would otherwise inline its
// deletion through an interface pointer.
ULONG CObjectLoaderForwarder::Release() {
    return InternalRelease();
}

// Like the other registering calls, passes its arguments on unchanged; only CreateInstance
// replaces a null object id.
HRESULT CObjectLoaderForwarder::RegisterHostedClass(REFCLSID objectId, const WCHAR* modulePath,
                                                    IVorObjectManager* host, DWORD mode) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterHostedClass(objectId, modulePath, host, mode);
    });
}

HRESULT CObjectLoaderForwarder::RegisterModuleHandle(REFCLSID objectId, HMODULE module) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterModuleHandle(objectId, module);
    });
}

HRESULT CObjectLoaderForwarder::RegisterModulePath(REFCLSID objectId, const WCHAR* modulePath) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterModulePath(objectId, modulePath);
    });
}

HRESULT CObjectLoaderForwarder::RegisterExportHandle(REFCLSID objectId, HMODULE module,
                                                     const char* exportName) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterExportHandle(objectId, module, exportName);
    });
}

HRESULT CObjectLoaderForwarder::RegisterExportPath(REFCLSID objectId, const WCHAR* modulePath,
                                                   const char* exportName) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterExportPath(objectId, modulePath, exportName);
    });
}

HRESULT CObjectLoaderForwarder::RegisterFunction(REFCLSID objectId, VorCreatorFunction creator) {
    return Forward(
        [&](IVorInstanceFactory* factory) { return factory->RegisterFunction(objectId, creator); });
}

HRESULT CObjectLoaderForwarder::UnregisterClass(REFCLSID objectId) {
    return Forward(
        [&](IVorInstanceFactory* factory) { return factory->UnregisterClass(objectId); });
}

HRESULT CObjectLoaderForwarder::CreateInstance(REFCLSID objectId, REFIID iid, void** out) {
    // Chosen before the factory is fetched; an id given by the caller is used as it is.
    const CLSID chosen = objectId == GUID_NULL ? DefaultObjectId(iid) : objectId;
    return Forward([&](IVorInstanceFactory* factory) {
        const HRESULT hr = factory->CreateInstance(chosen, iid, out);
        // A success code with no object is traced too, but hr goes back unchanged, so callers must
        // check the pointer as well as the result. out is tested before it is read.
        if (FAILED(hr) || !out || !*out) {
            TraceWarning(Source(), "object not created: 0x%08X", uint32_t(hr));
        }
        return hr;
    });
}

// The one forwarded operation that holds no reference of its own.
bool CObjectLoaderForwarder::IsClassAvailable(REFCLSID objectId) {
    IVorInstanceFactory* factory = vxLib::GetInstanceFactory();
    // Without a factory the answer is false and nothing is traced, unlike in IsClassRegistered.
    return factory && factory->IsClassAvailable(objectId);
}

HRESULT CObjectLoaderForwarder::RegisterHostedFromRepository(REFCLSID objectId,
                                                             IVorObjectManager* host, DWORD mode) {
    return Forward([&](IVorInstanceFactory* factory) {
        return factory->RegisterHostedFromRepository(objectId, host, mode);
    });
}

// Takes and releases the reference by hand because Forward can only return an HRESULT.
bool CObjectLoaderForwarder::IsClassRegistered(REFCLSID objectId) {
    IVorInstanceFactory* factory = AcquireFactory();
    if (!factory) {
        return false;
    }
    const bool registered = factory->IsClassRegistered(objectId);
    factory->Release();
    return registered;
}

// The owner calls concern the forwarder itself and never reach the runtime's factory. The base
// class must be named: a plain GetOwner() would call this override again without end, and the same
// holds for the two below.
IVorObjectOwner* CObjectLoaderForwarder::GetOwner() {
    return IVorBaseImpl::GetOwner();
}

HRESULT CObjectLoaderForwarder::SetOwner(IVorObjectOwner* owner) {
    return IVorBaseImpl::SetOwner(owner);
}

HRESULT CObjectLoaderForwarder::AttachOwner(IVorObjectOwner* owner) {
    return IVorBaseImpl::AttachOwner(owner);
}

// The caller owns the one reference and must release it.
IVorInstanceFactory* GetObjectLoader() {
    CObjectLoaderForwarder* forwarder = nullptr;
    if (FAILED(CreateModuleObject(&forwarder))) {
        TraceError(Source(), "no object loader");
        return nullptr;
    }
    return forwarder;
}

}  // namespace Nimbol
