// The manager as the object scheme hands it out: INodeBankMgr over the
// store's manager class, on the process's one database set.
#pragma once

#include <memory>

#include "include/VorBaseImpl.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "vxlib/Include/NodeBank.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// The database set every manager made by id in this process attaches; the
// service plug-in installs it. Without one a manager cannot be created.
void SetProcessDatabaseSet(std::shared_ptr<CNodeBankDB> db);
// The pointer comes back by value, so a caller shares ownership and the set it works on outlives a
// later SetProcessDatabaseSet.
std::shared_ptr<CNodeBankDB> ProcessDatabaseSet();

// The object is a reference-counted shell around one CNodeBankMgr. CNodeObject::Initialize and
// CNodeObject::SetManager look for exactly this class with dynamic_cast: a manager of another
// class, such as a proxy, makes Initialize answer E_INVALIDARG and makes SetManager give the node
// no store manager.
class CNodeBankMgrObject final : public INodeBankMgr, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override;
    // OnCreate: 0x00010000, or 0x80010800 when the main database (or the
    // database set) cannot be used.
    HRESULT FinalConstruct() override;

    HRESULT GetNode(const WCHAR* path, INode** out) override;
    // The loader installed by CChangeInfoObject::SetManager calls this with a node's key and casts
    // the result to CNodeObject. A node of another class would end that load with E_NOINTERFACE.
    HRESULT OpenNode(const WCHAR* path, INode** out) override;
    HRESULT PutNodesFromDataCopy(INode* node, BYTE silent) override;
    HRESULT SaveNode(INode* node) override;
    HRESULT DeleteNode(const WCHAR* path) override;
    HRESULT CopyNode(const WCHAR* source, const WCHAR* destination) override;
    HRESULT MoveNode(const WCHAR* source, const WCHAR* destination) override;
    HRESULT Reserved10() override { return E_NOTIMPL; }
    // CNodeObject::GetSyncState passes null for reserved, so an implementation has to accept null
    // there.
    HRESULT GetSyncState(const WCHAR* path, uint32_t* state, uint64_t* reserved) override;
    HRESULT EnumNodes(const WCHAR* path, IEnumNodes** out) override;
    HRESULT AdviseSink(const WCHAR* filter, uint32_t kind, uint32_t timing, uint32_t typeMask,
                       INodeBankSink* sink, uint64_t* cookie) override;
    HRESULT UnadviseSink(uint64_t cookie) override;
    HRESULT UnadviseAllSinks() override;
    HRESULT ExportNodes(const WCHAR* path, const WCHAR* filePath) override;
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT SyncAllDatabases() override;
    HRESULT SetSyncSuspended(BYTE suspended) override;
    HRESULT DeleteSecureData(uint32_t applicationId) override;
    HRESULT PutSecureData(uint32_t applicationId, BYTE force, IVorMemory* answer,
                          IVorMemory* publicKey, IVorMemory* privateKey, IVorMemory* salt) override;
    HRESULT GetSecureData(uint32_t applicationId, IVorMemory** challenge, IVorMemory** privateKey,
                          IVorMemory** salt, IVorMemory** publicKey) override;
    HRESULT Reserved23() override { return E_NOTIMPL; }
    // The container leaves as a plain IVorBase. For CNodeObject::SetProtectedValue to take it back
    // it has to be a CKeyContainerObject, the one class KeyContainerOf recognizes.
    HRESULT CreateKeyContainer(IVorBase** out) override;
    HRESULT SetForceBinding(BYTE* previous, BYTE value) override;
    HRESULT ClearForceBinding(BYTE* previous) override;
    HRESULT GetForceBinding(BYTE* value) override;
    HRESULT AdviseSecureSyncSink(uint32_t key, IVorBase* sink, uint64_t* cookie) override;
    HRESULT UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) override;
    HRESULT PutNodesDirect(IVorBase* nodes, BYTE silent) override;
    HRESULT SyncDatabases(IVorBase* accounts) override;
    HRESULT ForceResync() override;
    HRESULT IsInServiceHost(BYTE* inHost) override;
    HRESULT WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) override;
    HRESULT DeleteMachineData() override;
    HRESULT DeleteUserData(const WCHAR* user) override;
    HRESULT AutoDeleteUsers(const WCHAR* user) override;
    HRESULT UnloadUserDBs(const WCHAR* user) override;
    HRESULT ResolvePathDB(const WCHAR* path, IVorString** dbName, BYTE load, BYTE* rootFlag,
                          int64_t* hive, const WCHAR* user) override;
    HRESULT PathCreate(const WCHAR* path, uint64_t revision, int32_t localMod, const WCHAR* dbName,
                       int64_t hive) override;
    HRESULT PathSetServerDetails(const WCHAR* path, uint64_t revision, int32_t localMod,
                                 const WCHAR* dbName, int64_t hive) override;
    HRESULT UpdateLastSeen(const WCHAR* user) override;

    // A borrowed pointer, null until m_mgr is set and valid no longer than this object.
    // CNodeObject::SetManager gives it to its CNode and keeps a counted reference to this object
    // beside it, which keeps the pointer good.
    CNodeBankMgr* Manager() const { return m_mgr.get(); }

private:
    HRESULT NodeAt(const WCHAR* path, INode** out, bool mustExist);
    // Binds a node of this module to this manager; E_NOINTERFACE for any
    // other object.
    HRESULT AttachNode(INode* node);

    // Sole owner: the store's manager goes when the last reference to this object does, and
    // pointers obtained from Manager() end with it.
    std::unique_ptr<CNodeBankMgr> m_mgr;
};

}  // namespace Nimbol

#pragma GCC visibility pop
