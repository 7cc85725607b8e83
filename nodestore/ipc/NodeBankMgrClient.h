// The manager for a process in which the store does not live: each remote
// operation is one call on the manager's channel; change and secure-sync sinks
// are served in this process by sink servers on the same connection.
#pragma once

#include <map>
#include <mutex>

#include "nodestore/ipc/InterfaceProxy.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// Requests sent from here have to match the layout CNodeBankMgrServer reads: the instance id
// stands at position 0 and the arguments follow from position 1. A method whose body here just
// returns E_NOTIMPL sends no request at all.
class CNodeBankMgrClient final : public IVorBaseImpl,
                                 public CInterfaceProxyClient,
                                 public INodeBankMgr {
public:
    ~CNodeBankMgrClient();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // The server's CreateTarget makes objects for this id and answers E_INVALIDARG to another one,
    // so the two sides must change together.
    GUID GetInterfaceId() override { return IID_INodeBankMgr; }
    HRESULT GetChannelName(std::u16string* name) override;

    HRESULT GetNode(const WCHAR* path, INode** out) override;
    HRESULT OpenNode(const WCHAR* path, INode** out) override;
    HRESULT PutNodesFromDataCopy(INode* node, BYTE silent) override;
    // A save is a put with silent at 0, so both share one path to the server, which reads the node
    // from position 1 and the flag from position 2.
    HRESULT SaveNode(INode* node) override { return PutNodesFromDataCopy(node, 0); }
    HRESULT DeleteNode(const WCHAR* path) override;
    HRESULT CopyNode(const WCHAR* source, const WCHAR* destination) override;
    HRESULT MoveNode(const WCHAR* source, const WCHAR* destination) override;
    // A reserved method keeps its place in the interface's order of methods and fails at once in
    // this process.
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT GetSyncState(const WCHAR* path, uint32_t* state, uint64_t* reserved) override;
    HRESULT EnumNodes(const WCHAR* path, IEnumNodes** out) override;
    HRESULT AdviseSink(const WCHAR* filter, uint32_t kind, uint32_t timing, uint32_t typeMask,
                       INodeBankSink* sink, uint64_t* cookie) override;
    HRESULT UnadviseSink(uint64_t cookie) override;
    HRESULT UnadviseAllSinks() override;
    HRESULT ExportNodes(const WCHAR* path, const WCHAR* filePath) override;
    HRESULT Reserved17() override { return E_NOTIMPL; }
    HRESULT SyncAllDatabases() override;
    // The server's OnRequestSync runs this on the manager and answers E_ACCESSDENIED unless the
    // calling process runs as root or as the server's own user.
    HRESULT SetSyncSuspended(BYTE suspended) override;
    HRESULT DeleteSecureData(uint32_t applicationId) override;
    // The order is answer, public key, private key, salt, which the server reads from positions 3
    // to 6. GetSecureData uses another order: challenge, private key, salt, public key. All four
    // share one type, so a swapped pair would still compile.
    HRESULT PutSecureData(uint32_t applicationId, BYTE force, IVorMemory* answer,
                          IVorMemory* publicKey, IVorMemory* privateKey, IVorMemory* salt) override;
    HRESULT GetSecureData(uint32_t applicationId, IVorMemory** challenge, IVorMemory** privateKey,
                          IVorMemory** salt, IVorMemory** publicKey) override;
    HRESULT Reserved23() override { return E_NOTIMPL; }
    HRESULT CreateKeyContainer(IVorBase** out) override;
    HRESULT SetForceBinding(BYTE* previous, BYTE value) override;
    // Clearing is a set with the value 0; previous is handed on as it came.
    HRESULT ClearForceBinding(BYTE* previous) override { return SetForceBinding(previous, 0); }
    HRESULT GetForceBinding(BYTE* value) override;
    HRESULT AdviseSecureSyncSink(uint32_t key, IVorBase* sink, uint64_t* cookie) override;
    HRESULT UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) override;
    HRESULT PutNodesDirect(IVorBase* nodes, BYTE silent) override;
    HRESULT SyncDatabases(IVorBase* accounts) override;
    HRESULT ForceResync() override;
    HRESULT IsInServiceHost(BYTE* inHost) override;
    HRESULT WaitForCommPlugin(HANDLE handle, uint32_t milliseconds) override;
    // On the server this ends up in OnRunTasks, which refuses callers that are not trusted.
    HRESULT DeleteMachineData() override;
    HRESULT DeleteUserData(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT AutoDeleteUsers(const WCHAR* user) override;
    HRESULT UnloadUserDBs(const WCHAR* user) override;
    // The output pointers stay as they were, so a caller must test the result before it reads
    // them.
    HRESULT ResolvePathDB(const WCHAR*, IVorString**, BYTE, BYTE*, int64_t*,
                          const WCHAR*) override {
        return E_NOTIMPL;
    }
    HRESULT PathCreate(const WCHAR*, uint64_t, int32_t, const WCHAR*, int64_t) override {
        return E_NOTIMPL;
    }
    HRESULT PathSetServerDetails(const WCHAR*, uint64_t, int32_t, const WCHAR*, int64_t) override {
        return E_NOTIMPL;
    }
    HRESULT UpdateLastSeen(const WCHAR*) override { return E_NOTIMPL; }

private:
    // One kind of sink: its server in this process, the cookies the manager
    // gave for it and how many cookies each sink holds.
    struct SinkBook {
        CVorPtr<IInterfaceProxyServer> server;
        // A plain pointer that holds no reference, unlike server above, so something else must
        // keep the channel alive while it is used.
        IVorIpcChannel* channel = nullptr;  // the connection the server serves
        // The sinks are plain pointers as well: an entry here does not by itself keep its sink
        // alive.
        std::map<uint64_t, IVorBase*> cookies;
        std::map<uint64_t, uint32_t> keys;  // secure sinks: the key of each cookie
        std::map<IVorBase*, uint32_t> counts;
    };

    // Connects and starts a request with the instance id.
    HRESULT BeginRequest(CVorPtr<IVorIndexValueCollection>& request);
    // A request of the instance id and one text.
    HRESULT CallWithPath(REFGUID callId, const WCHAR* path, CVorPtr<IVorBase>& reply);
    // For a copy or a move the server takes the source from position 1 and the target from
    // position 2, so the order of the two texts decides the direction.
    HRESULT CallWithTwoPaths(REFGUID callId, const WCHAR* first, const WCHAR* second);
    HRESULT CallPlain(REFGUID callId);
    HRESULT ReadNodeReply(IVorBase* reply, INode** out);
    HRESULT AttachNode(INode* node);
    // The server expects the registration id at position 5 for a change sink and at position 2 for
    // a secure one, with the sink's call map right behind it. What comes before the id must
    // therefore be complete and in order.
    HRESULT Advise(SinkBook& book, REFIID sinkIid, REFGUID callId, IVorBase* sink,
                   CVorPtr<IVorIndexValueCollection>& request, uint32_t key, uint64_t* cookie);
    HRESULT Unadvise(SinkBook& book, REFIID sinkIid, REFGUID callId, uint64_t cookie,
                     const uint32_t* key);
    void CountDown(SinkBook& book, REFIID sinkIid, IVorBase* sink);
    HRESULT ForceBinding(BYTE* previous, const BYTE* value);

    std::mutex m_sinkLock;
    std::mutex m_bindingLock;
    SinkBook m_changeSinks;
    SinkBook m_secureSinks;
};

}  // namespace Nimbol

#pragma GCC visibility pop
