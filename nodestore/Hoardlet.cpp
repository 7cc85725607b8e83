// The data-store platform library Hoardlet.dll: its factory by object id and
// its live-object count.
#include "include/VorBaseImpl.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/VorTransport.h"
#include "nodestore/ipc/NodeBankMgrClient.h"
#include "nodestore/ipc/NodeBankMgrServer.h"
#include "nodestore/ipc/NodeBankSecureSyncSinkProxy.h"
#include "nodestore/ipc/NodeBankSinkProxy.h"
#include "nodestore/sync/ServicePlugin.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/utils/ObjectLoader.h"
#include "vxlib/Include/NodeBank.h"

// Tries one class id after another and lets CreateFactoryOf, instantiated for the class that
// matches, make the factory and give the result. A new class can be had through this export only
// once it has a branch here.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    // Checked first, because out is written through right below; from then on an id that matches
    // nothing leaves the caller a null pointer and not an old value.
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_NodeBankServicePlugin) {
        return CreateFactoryOf<Nimbol::CNodeBankServicePlugin>(out);
    }
    if (objectId == CLSID_NodeBankMgr) {
        return CreateFactoryOf<Nimbol::CNodeBankMgrObject>(out);
    }
    if (objectId == CLSID_NodeBankMgrClient) {
        return CreateFactoryOf<Nimbol::CNodeBankMgrClient>(out);
    }
    if (objectId == CLSID_NodeBankSinkClient) {
        return CreateFactoryOf<Nimbol::CNodeBankSinkClient>(out);
    }
    if (objectId == CLSID_NodeBankSinkServer) {
        return CreateFactoryOf<Nimbol::CNodeBankSinkServer>(out);
    }
    if (objectId == CLSID_NodeBankSecureSyncSinkClient) {
        return CreateFactoryOf<Nimbol::CNodeBankSecureSyncSinkClient>(out);
    }
    if (objectId == CLSID_NodeBankSecureSyncSinkServer) {
        return CreateFactoryOf<Nimbol::CNodeBankSecureSyncSinkServer>(out);
    }
    if (objectId == CLSID_Node) {
        return CreateFactoryOf<Nimbol::CNodeObject>(out);
    }
    if (objectId == CLSID_NodeValue) {
        return CreateFactoryOf<Nimbol::CNodeValueObject>(out);
    }
    if (objectId == CLSID_ChangeInfo) {
        return CreateFactoryOf<Nimbol::CChangeInfoObject>(out);
    }
    if (objectId == CLSID_EnumNodes) {
        return CreateFactoryOf<Nimbol::CEnumNodesObject>(out);
    }
    if (objectId == CLSID_SmallConstObject) {
        return CreateFactoryOf<Nimbol::CSmallConstObject>(out);
    }
    if (objectId == CLSID_VorTransport) {
        return CreateFactoryOf<Nimbol::CVorTransport>(out);
    }
    // Both credential ids lead to one template: Machine is true here and false in the account
    // branch below, and that flag is what IsMachine gives back.
    if (objectId == CLSID_MachineCredentials) {
        return CreateFactoryOf<Nimbol::CMachineCredentials>(out);
    }
    if (objectId == CLSID_AccountCredentials) {
        return CreateFactoryOf<Nimbol::CAccountCredentials>(out);
    }
    // Option objects have no id of their own here; a caller gets this factory object and asks its
    // CreateTransportOptions for them.
    if (objectId == CLSID_TransportOptionsFactory) {
        return CreateFactoryOf<Nimbol::CTransportOptionsFactory>(out);
    }
    if (objectId == CLSID_ObjectLoaderForwarder) {
        return CreateFactoryOf<Nimbol::CObjectLoaderForwarder>(out);
    }
    // The same code as for a null out, so the result alone does not tell the two cases apart.
    return VOR_E_INVALIDARG;
}

// The number is a snapshot: another thread can make or release an object before the caller acts on
// it.
extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
