// The service's UI-provider channel: answers the per-path and per-item
// queries of the file-manager extensions and the session's windows from the
// cache and the operations manager, and, as the cache's change sink and the
// manager's listener, collects folder and item changes and broadcasts them as
// two global events at most about once a settle period.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/UIProviderChannel.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// How long changes settle before they are broadcast.
inline constexpr DWORD kUIProviderSettleMs = 1000;

class CUIProviderProxy : public INodeBankChangeSink,
                         public IOperationsListener,
                         public IVorBaseImpl {
public:
    static HRESULT Create(CUIProviderProxy** out);

    // The IPC object and the global-event manager to use in place of the
    // runtime's modules (tests, or a host that holds them already); call
    // before Start.
    void UseIpc(IVorIpc* ipc);
    void UseEventManager(IVorGlobalEventManager* events);

    // Serves the channel, opens the events, attaches the operations manager
    // and the cache, and starts the broadcast thread. The plug-in then makes
    // this object the cache's change sink.
    HRESULT Start();
    // The plug-in clears the cache's change sink first. Changes not yet sent
    // are dropped.
    HRESULT Stop();

    // IVorBase, on both faces.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // INodeBankChangeSink: told after writes to the cache's local rows.
    HRESULT OnFileAdded(uint64_t localId, uint64_t localParentId,
                        const std::u16string& path) override;
    HRESULT OnFolderAdded(uint64_t localId, uint64_t localParentId,
                          const std::u16string& path) override;
    HRESULT OnFileRenamed(uint64_t localId, uint64_t localParentId, const std::u16string& oldPath,
                          const std::u16string& newPath) override;
    HRESULT OnFolderRenamed(uint64_t localId, uint64_t localParentId, const std::u16string& oldPath,
                            const std::u16string& newPath) override;
    HRESULT OnFileDeleted(uint64_t localId, uint64_t localParentId,
                          const std::u16string& path) override;
    HRESULT OnFolderDeleted(uint64_t localId, uint64_t localParentId,
                            const std::u16string& path) override;
    HRESULT OnFileStateChanged(uint64_t localId, const std::u16string& path,
                               int32_t state) override;
    HRESULT OnFolderStateChanged(uint64_t localId, const std::u16string& path,
                                 int32_t state) override;
    HRESULT Reserved() override { return S_OK; }

    // IOperationsListener: a folder became busy or idle.
    HRESULT OnOperationStateChanged(uint64_t itemId, uint64_t parentId, const std::u16string& path,
                                    int32_t state) override;

    // The ten queries, as the channel's handlers call them: peer is the
    // caller (null for a call inside the process, which is trusted).
    HRESULT GetVaultRootServerId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetLocalIdByPath(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetPathByLocalId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetParentLocalId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT LocalItemExists(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetLocalChildren(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetPathState(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetServerSubfolders(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT ApplySelectiveSync(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);
    HRESULT GetRecentFiles(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply);

    CUIProviderProxy();
    ~CUIProviderProxy() override;
    HRESULT FinalConstruct() override { return S_OK; }

private:
    using FolderKey = std::pair<uint64_t, int32_t>;
    using FolderMap = std::map<FolderKey, std::u16string>;
    using ItemMap = std::map<FolderKey, std::pair<std::u16string, int32_t>>;

    HRESULT OpenChannel();
    HRESULT OpenEvents();
    void CloseChannel();
    HRESULT QueueFolderChange(uint64_t parentId, int32_t kind, const std::u16string& path);
    HRESULT QueueItemChange(uint64_t id, int32_t flag, const std::u16string& path, int32_t state);
    void Run();
    HRESULT SendFolderChanges(const FolderMap& changes, IVorGlobalEventManager* events);
    HRESULT SendItemChanges(const ItemMap& changes, IVorGlobalEventManager* events);
    HRESULT Raise(REFGUID eventId, IVorIndexValueCollection* list, IVorGlobalEventManager* events);

    // The cache and the manager as held now (either may be empty).
    vxLib::CVorPtr<IVorNodeBank> Cache();
    vxLib::CVorPtr<IFileFolderOperationsManager> Manager();
    HRESULT ReadVaultScope(IVorIpcPeer* peer, IVorDataObject* data, std::u16string& sid,
                           std::u16string& vault);
    // Whether the peer may ask about sid.
    HRESULT CheckSid(IVorIpcPeer* peer, const std::u16string& sid);
    // The queries of one local id: the answer the query sets on the request
    // from the cache (null while none is attached).
    using IdQuery =
        std::function<HRESULT(IVorNodeBank*, const std::u16string& sid, const std::u16string& vault,
                              uint64_t localId, IVorDataObject* data)>;
    HRESULT AnswerForId(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply, DWORD idKey,
                        const IdQuery& query);
    // The list queries: the records the cache gives for the request's parent id,
    // as item objects.
    using ItemsQuery =
        std::function<HRESULT(IVorNodeBank*, const std::u16string& sid, const std::u16string& vault,
                              uint64_t parentId, NodeBankOperationMap& records)>;
    HRESULT ListItems(IVorIpcPeer* peer, IVorBase* request, IVorBase** reply,
                      const ItemsQuery& query);
    HRESULT BuildItemList(NodeBankOperationMap& records, IVorNodeBank* cache,
                          IFileFolderOperationsManager* manager,
                          vxLib::CVorPtr<IVorIndexValueCollection>& list);

    std::mutex m_lock;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcServer> m_server;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    vxLib::CVorPtr<IFileFolderOperationsManager> m_manager;
    vxLib::CVorPtr<IVorNodeBank> m_cache;
    FolderMap m_folderChanges;
    ItemMap m_itemChanges;
    HANDLE m_changeEvent = nullptr;
    HANDLE m_stopEvent = nullptr;
    std::thread m_thread;
};

#pragma GCC visibility pop
