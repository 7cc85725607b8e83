// How the module's code creates objects: through a forwarder to the runtime's
// process-wide factory that, asked for no object id, picks the local store's
// objects in the process that runs the store and their proxies elsewhere.
#pragma once

#include "include/VorBaseImpl.h"
#include "vxlib/Include/NodeBank.h"
#include "vxlib/Include/VorInstanceFactory.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

inline constexpr HRESULT NB_E_NO_OBJECT_MANAGER = HRESULT(0x8001FFFFu);

// Set once by the service plug-in inside the service host; never cleared.
HRESULT SetLocalStoreFlag(uint32_t flag);
bool IsLocalStore();

// The object id the forwarder uses for a null one: by interface id and the
// local-store flag; the null id when the interface has no default.
CLSID DefaultObjectId(REFIID iid);

class CObjectLoaderForwarder final : public IVorInstanceFactory, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override;

    HRESULT RegisterHostedClass(REFCLSID objectId, const WCHAR* modulePath, IVorObjectManager* host,
                                DWORD mode) override;
    HRESULT RegisterModuleHandle(REFCLSID objectId, HMODULE module) override;
    HRESULT RegisterModulePath(REFCLSID objectId, const WCHAR* modulePath) override;
    HRESULT RegisterExportHandle(REFCLSID objectId, HMODULE module,
                                 const char* exportName) override;
    HRESULT RegisterExportPath(REFCLSID objectId, const WCHAR* modulePath,
                               const char* exportName) override;
    HRESULT RegisterFunction(REFCLSID objectId, VorCreatorFunction creator) override;
    HRESULT UnregisterClass(REFCLSID objectId) override;
    HRESULT CreateInstance(REFCLSID objectId, REFIID iid, void** out) override;
    bool IsClassAvailable(REFCLSID objectId) override;
    HRESULT RegisterHostedFromRepository(REFCLSID objectId, IVorObjectManager* host,
                                         DWORD mode) override;
    bool IsClassRegistered(REFCLSID objectId) override;
    IVorObjectOwner* GetOwner() override;
    HRESULT SetOwner(IVorObjectOwner* owner) override;
    HRESULT AttachOwner(IVorObjectOwner* owner) override;
};

// A new forwarder with one reference; null when it cannot be made.
IVorInstanceFactory* GetObjectLoader();

}  // namespace Nimbol

#pragma GCC visibility pop
