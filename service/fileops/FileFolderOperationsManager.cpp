#include "service/fileops/FileFolderOperationsManager.h"

#include <algorithm>
#include <memory>
#include <new>

#include "include/CatchConvention.h"
#include "include/EventLogWriter.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/fileops/CommandCombinationTable.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/PathFilter.h"
#include "service/fileops/PendingTransfers.h"
#include "service/fileops/UniquePath.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FileFolderOperationsManager");
const WCHAR* const kSource = u"FileFolderOperationsManager";

// Every operation of the manager records a caught allocation or result-code
// failure with its line, traces it and answers its failure value: nothing
// throws to a caller.
template <class R, class F>
R Guarded(LONG line, R failure, F&& body) {
    return CallRecordingFailures(kTrace, kSource, line, failure, std::forward<F>(body));
}

template <class F>
void Guarded(LONG line, F&& body) {
    CallRecordingFailures(kTrace, kSource, line, false, [&] {
        body();
        return true;
    });
}

using ServiceItem = vxschema::kavora::ServiceItem;

// A record the caller releases at the end of its scope.
struct RecordHolder {
    RecordHolder() { CreateFileFolderOperation(record); }
    ~RecordHolder() {
        if (record) {
            record->Release();
        }
    }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;
    CFileFolderOperation* record = nullptr;
};

void ReportFailure(HRESULT code, DWORD severity) {
    vxLib::CErrorReport report;
    report.Report(__builtin_return_address(0), code, severity);
}

std::u16string WithoutTrailingBackslash(std::u16string path) {
    while (!path.empty() && path.back() == u'\\') {
        path.pop_back();
    }
    return path;
}

// Whether path lies strictly below folder.
bool IsBelow(const std::u16string& path, const std::u16string& folder) {
    const std::u16string prefix = WithoutTrailingBackslash(folder) + u"\\";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// Kinds whose work happens on the local side, or that decide selective sync
// themselves: the selective-sync check lets them pass.
bool IsLocalSideKind(int32_t kind) {
    return (kind >= CMD_DOWNLOAD_NEW_FILE && kind <= CMD_LOCAL_FILE_RENAME) ||
           kind == CMD_LOCAL_FOLDER_RENAME || kind == CMD_SELECTIVE_SYNC_INCLUDE ||
           kind == CMD_SELECTIVE_SYNC_EXCLUDE || kind == CMD_SCAN_FOLDER;
}

// Every vault key under KX\<user>\<account> of the users that have accounts.
std::vector<VaultKey> ListVaultsFromSettings() {
    std::vector<VaultKey> vaults;
    CSettingsUtils settings;
    std::vector<std::u16string> users;
    if (FAILED(settings.Init()) || FAILED(settings.EnumSubKeys(u"KX", users))) {
        TraceWarning(kTrace, u"users not listed");
        return vaults;
    }
    for (const std::u16string& user : users) {
        CUserSettings userSettings(user.c_str());
        std::vector<std::u16string> accounts;
        if (FAILED(userSettings.EnumAccounts(accounts))) {
            continue;
        }
        for (const std::u16string& account : accounts) {
            std::vector<std::u16string> vaultIds;
            const std::u16string key = u"KX\\" + user + u"\\" + account;
            if (FAILED(settings.EnumSubKeys(key.c_str(), vaultIds))) {
                continue;
            }
            for (const std::u16string& vault : vaultIds) {
                vaults.push_back({user, account, vault});
            }
        }
    }
    return vaults;
}

HRESULT NoReconciler(const VaultKey& vault) {
    TraceInfo(kTrace, u"no reconciliation for %s %s", vault.userSid, vault.vaultId);
    return S_FALSE;
}

}  // namespace

// --- Lock scope -----------------------------------------------------------

CFileFolderOperationsManager::CLockScope::CLockScope(CFileFolderOperationsManager& manager)
    : m_manager(manager) {
    m_manager.m_lock.lock();
    ++m_manager.m_lockDepth;
}

CFileFolderOperationsManager::CLockScope::~CLockScope() {
    const bool outermost = --m_manager.m_lockDepth == 0;
    m_manager.m_lock.unlock();
    if (outermost) {
        m_manager.DeliverNotices();
    }
}

// --- Object ---------------------------------------------------------------

CFileFolderOperationsManager::CFileFolderOperationsManager()
    : m_pool(&GetCommandThreadPool()),
      m_vaultLister(&ListVaultsFromSettings),
      m_vaultReconciler(&NoReconciler),
      m_syncFolderReader(&ReadSyncFolderFromSettings) {}

HRESULT CFileFolderOperationsManager::FinalConstruct() {
    // Without a timer the manager works on; retries wait for the next completion.
    m_hasTimer = m_timerManager.Start() &&
                 m_timer.Register(m_timerManager, [this](HANDLE stop) { OnTimer(stop); });
    if (!m_hasTimer) {
        TraceError(kTrace, u"retry timer not created");
    }
    return S_OK;
}

CFileFolderOperationsManager::~CFileFolderOperationsManager() {
    m_timer.Unregister();
    m_timerManager.Stop(INFINITE);
    std::lock_guard guard(m_lock);
    for (auto& [user, vaults] : m_vaultContexts) {
        for (auto& [vault, context] : vaults) {
            context->Set();
        }
    }
    m_vaultContexts.clear();
    m_deferred.clear();
    m_sentCreations.clear();
    for (auto& [key, record] : m_pending) {
        record->Release();
    }
    m_pending.clear();
    if (m_cache) {
        m_cache->Release();
    }
    if (m_listener) {
        m_listener->Release();
    }
}

HRESULT CFileFolderOperationsManager::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    if (iid == IID_IVorBase || iid == IID_IFileFolderOperationsManager) {
        return AnswerQuery(out, static_cast<IFileFolderOperationsManager*>(this));
    }
    *out = nullptr;
    return VOR_E_NOINTERFACE;
}

void CFileFolderOperationsManager::AttachCache(IVorNodeBank* cache) {
    std::lock_guard guard(m_lock);
    if (cache) {
        cache->AddRef();
    }
    if (m_cache) {
        m_cache->Release();
    }
    m_cache = cache;
}

void CFileFolderOperationsManager::SetCommandPool(vxLib::CWorkQueue* pool) {
    std::lock_guard guard(m_lock);
    m_pool = pool;
}

void CFileFolderOperationsManager::SetCommandItemFactory(CommandItemFactory factory) {
    std::lock_guard guard(m_lock);
    m_itemFactory = std::move(factory);
}

void CFileFolderOperationsManager::SetVaultReconciler(VaultLister lister,
                                                      VaultReconciler reconciler) {
    std::lock_guard guard(m_lock);
    m_vaultLister = std::move(lister);
    m_vaultReconciler = std::move(reconciler);
}

namespace {
std::mutex g_syncActiveLock;
CFileFolderOperationsManager::SyncActiveProbe g_syncActive;
}  // namespace

void CFileFolderOperationsManager::SetSyncActiveProbe(SyncActiveProbe probe) {
    std::lock_guard guard(g_syncActiveLock);
    g_syncActive = std::move(probe);
}

void CFileFolderOperationsManager::SetSyncFolderReader(SyncFolderReader reader) {
    std::lock_guard guard(m_lock);
    m_syncFolderReader = std::move(reader);
}

// --- Admission ------------------------------------------------------------

int32_t CFileFolderOperationsManager::AddOperation(const CFileFolderInfo& given) {
    return Guarded(__LINE__, int32_t(E_OUTOFMEMORY), [&]() -> int32_t {
        if (!m_cache) {
            TraceError(kTrace, u"AddOperation without a cache");
            return FFOM_NO_CACHE;
        }
        CFileFolderInfo change = given;
        if (IsVaultInactive(change.GetUserSid(), change.GetVaultId())) {
            return FFOM_VAULT_INACTIVE;
        }
        // Files of 4 GiB and more are only refused below the OS level this
        // system always runs at: no size check applies.
        if (!CheckExclusion(change) || !CheckSelectiveSync(change)) {
            return FFOM_ACCEPTED;
        }
        if (change.GetServiceItem().name().empty() || change.GetServiceItem().path().empty()) {
            TraceError(kTrace, u"change of kind %d without name or path", change.GetKind());
            ReportFailure(0, 1);
            return FFOM_REJECTED;
        }
        if (change.GetKind() == CMD_UPLOAD_NEW_FILE) {
            if (const int32_t checked = CheckNewUpload(change); checked != FFOM_ACCEPTED) {
                return checked;
            }
        }
        if (change.GetKind() == CMD_SELECTIVE_SYNC_EXCLUDE && DeferOperation(change)) {
            return FFOM_ACCEPTED;
        }
        const int32_t queued = QueueOperation(change);
        if (queued != FFOM_ACCEPTED) {
            TraceError(kTrace, u"%s not queued: %d", change.GetPath(), queued);
            ReportFailure(queued, 0);
        }
        return queued;
    });
}

bool CFileFolderOperationsManager::IsVaultInactive(const std::u16string& userSid,
                                                   const std::u16string& vaultId) {
    CLockScope lock(*this);
    const auto user = m_vaultContexts.find(userSid);
    const bool inactive =
        user == m_vaultContexts.end() || user->second.find(vaultId) == user->second.end();
    if (inactive) {
        TraceInfo(kTrace, u"vault %s of %s is not active", vaultId, userSid);
    }
    return inactive;
}

// False when the change is dropped; may turn a move into a create or a delete.
bool CFileFolderOperationsManager::CheckExclusion(CFileFolderInfo& change) {
    const int32_t kind = change.GetKind();
    if (kind > CMD_SERVER_FOLDER_DELETE) {
        return true;
    }
    const CPathFilter& filter = GetPathFilter();
    const bool folder = change.IsFolder();
    const std::u16string path = change.GetPath();
    if (!IsMoveOrRenameType(kind)) {
        if (filter.IsExcludedOrTooLong(path, folder)) {
            TraceInfo(kTrace, u"excluded: %s", path);
            return false;
        }
        return true;
    }
    const bool fromOutside = path.empty() || filter.IsExcludedOrTooLong(path, folder);
    const bool toOutside = filter.IsExcludedOrTooLong(change.GetUpdatedPath(), folder);
    if (!fromOutside && !toOutside) {
        return true;
    }
    if (fromOutside && toOutside) {
        TraceInfo(kTrace, u"move between excluded places dropped: %s", change.GetUpdatedPath());
        return false;
    }
    if (fromOutside) {
        change.SetServiceItem(change.GetUpdatedServiceItem());
        switch (kind) {
            case CMD_LOCAL_FILE_MOVE:
            case CMD_LOCAL_FILE_RENAME:
                change.SetKind(CMD_DOWNLOAD_NEW_FILE);
                break;
            case CMD_LOCAL_FOLDER_MOVE:
            case CMD_LOCAL_FOLDER_RENAME:
                change.SetKind(CMD_LOCAL_FOLDER_CREATE);
                break;
            case CMD_SERVER_FILE_MOVE:
            case CMD_SERVER_FILE_RENAME:
                change.SetKind(CMD_UPLOAD_NEW_FILE);
                break;
            default:
                change.SetKind(CMD_SERVER_FOLDER_CREATE);
                break;
        }
        return true;
    }
    change.SetUpdatedServiceItem(ServiceItem());
    switch (kind) {
        case CMD_SERVER_FILE_MOVE:
        case CMD_SERVER_FILE_RENAME:
            change.SetKind(CMD_SERVER_FILE_DELETE);
            break;
        case CMD_SERVER_FOLDER_MOVE:
        case CMD_SERVER_FOLDER_RENAME:
            change.SetKind(CMD_SERVER_FOLDER_DELETE);
            break;
        default:
            change.SetKind(CMD_LOCAL_DELETE);
            break;
    }
    return true;
}

// False when the change goes to the server from inside a deselected folder.
bool CFileFolderOperationsManager::CheckSelectiveSync(const CFileFolderInfo& change) {
    const int32_t parameter = change.GetAuxValue();
    if (parameter == 3 || parameter == 4 || IsLocalSideKind(change.GetKind())) {
        return true;
    }
    std::u16string parent;
    if (FAILED(GetParentOfUniquePath(change.GetPath(), parent))) {
        return true;
    }
    RecordHolder row;
    if (!row.record || FAILED(m_cache->GetFolderByPath(parent.c_str(), row.record, true)) ||
        !row.record->HasServerPath()) {
        return true;
    }
    if (row.record->GetSelectiveSync() != 0) {
        TraceInfo(kTrace, u"%s lies in a deselected folder", change.GetPath());
        return false;
    }
    return true;
}

// An upload of a new file whose path the server already has is an upload of
// a changed file, unless that item's pending work deletes it on the server.
int32_t CFileFolderOperationsManager::CheckNewUpload(CFileFolderInfo& change) {
    RecordHolder row;
    if (!row.record) {
        return E_OUTOFMEMORY;
    }
    const std::u16string path = change.GetPath();
    if (FAILED(m_cache->GetFileByPath(path.c_str(), row.record, true))) {
        TraceError(kTrace, u"server row of %s not read", path);
        return FFOM_REJECTED;
    }
    if (!row.record->HasServerPath()) {
        return FFOM_ACCEPTED;
    }
    if (const uint64_t localId = row.record->GetLocalId(); localId != 0) {
        CLockScope lock(*this);
        CFileFolderOperation* pending = FindPendingLocked(localId);
        if (pending && pending->HasCommand(CMD_SERVER_FILE_DELETE, false)) {
            return FFOM_ACCEPTED;
        }
    }
    change.SetKind(CMD_UPLOAD_CHANGED_FILE);
    change.SetServiceItem(row.record->GetServiceItem());
    return FFOM_ACCEPTED;
}

// Holds a folder's exclusion back while records below it are pending.
bool CFileFolderOperationsManager::DeferOperation(CFileFolderInfo& change) {
    CLockScope lock(*this);
    const std::u16string folder = change.GetPath();
    for (const auto& [key, record] : m_pending) {
        const std::u16string path = record->GetPath();
        if (path != folder && IsBelow(path, folder)) {
            change.AddPendingPath(path);
        }
    }
    if (change.HasNoPendingPaths()) {
        return false;
    }
    m_deferred.push_back(change);
    TraceInfo(kTrace, u"exclusion of %s waits for pending work", folder);
    return true;
}

void CFileFolderOperationsManager::ReleaseDeferred(const std::u16string& path) {
    std::vector<CFileFolderInfo> ready;
    {
        CLockScope lock(*this);
        for (auto it = m_deferred.begin(); it != m_deferred.end();) {
            it->RemovePendingPath(path);
            if (it->HasNoPendingPaths()) {
                ready.push_back(std::move(*it));
                it = m_deferred.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const CFileFolderInfo& change : ready) {
        AddOperation(change);
    }
}

size_t CFileFolderOperationsManager::GetDeferredCount() {
    CLockScope lock(*this);
    return m_deferred.size();
}

// --- Queueing -------------------------------------------------------------

int32_t CFileFolderOperationsManager::QueueOperation(CFileFolderInfo& change) {
    CLockScope lock(*this);
    int32_t kind = change.GetKind();
    if (kind == CMD_SERVER_FOLDER_RENAME || kind == CMD_SERVER_FOLDER_MOVE) {
        RetargetPendingPathsLocked(change.GetPath(), change.GetUpdatedPath(), change.GetLocalId());
    }
    if (CarryCopyMadeBeforeMove(change)) {
        kind = change.GetKind();
        TraceInfo(kTrace, u"%s came down at its first place; it moves to %s", change.GetPath(),
                  change.GetUpdatedPath());
    } else if (CameDownAlready(change)) {
        LogEventInformation(u"Not queued: %s came down already", change.GetPath());
        return FFOM_ACCEPTED;
    }
    if (WentUpAlready(change)) {
        LogEventInformation(u"Not queued: %s is on the server already", change.GetPath());
        return FFOM_ACCEPTED;
    }
    if (DeletedSinceListed(change)) {
        LogEventInformation(u"Not queued: %s was deleted on the server since it was listed",
                            change.GetPath());
        return FFOM_ACCEPTED;
    }
    if (kind == CMD_LOCAL_DELETE) {
        NoteServerDeletion(change);
    }
    if (kind == CMD_LOCAL_FOLDER_CREATE ||
        (kind == CMD_DOWNLOAD_NEW_FILE && change.GetAuxValue() != 2)) {
        if (FAILED(MakeUniqueServerPath(change))) {
            TraceError(kTrace, u"no unique path for %s", change.GetPath());
            return FFOM_NOT_QUEUED;
        }
        LogEventInformation(u"Created unique db path for new server file %s", change.GetPath());
    }
    CFileFolderOperation* pending = FindPendingForChange(change);
    // Held from the check to the merge: a command thread reading the target
    // must not see it without the command that goes there, and a creation
    // finding its folder gone decides under it too.
    std::unique_lock<std::recursive_mutex> held;
    if (pending) {
        held = pending->Hold();
    }
    if ((pending && CameToNothing(pending, kind)) || (!pending && EndedAsNothing(change))) {
        // Its creation ran and found it gone (renamed or moved before it ran),
        // so the server never held it: it is made at its new place as new,
        // ahead of what is reported in it.
        TraceInfo(kTrace, u"%s was never made on the server; %s is made as new", change.GetPath(),
                  change.GetUpdatedPath());
        ServiceItem item;
        item.set_type(vxschema::kavora::FOLDER);
        item.set_name(change.GetUpdatedServiceItem().name());
        item.set_path(change.GetUpdatedServiceItem().path());
        change.SetServiceItem(item);
        change.SetUpdatedServiceItem(ServiceItem());
        change.SetLocalId(0);
        change.SetLocalParentId(0);
        change.SetNewLocalParentId(0);
        change.SetKind(CMD_SERVER_FOLDER_CREATE);
        if (held.owns_lock()) {
            held.unlock();
        }
        pending = nullptr;
    }
    if (pending && TakeCreationAsMove(pending, change)) {
        kind = change.GetKind();
        TraceInfo(kTrace, u"%s moved to %s before it reached the server", pending->GetPath(),
                  change.GetUpdatedPath());
    }
    if (pending) {
        FollowRowMovedWithFolder(pending);
    }
    if (pending && IsMoveAfterOwnMove(pending, change)) {
        // It runs once our move is done, from where that move put the item;
        // the running move keeps its own target meanwhile.
        TraceInfo(kTrace, u"%s: move to %s waits for the running move to %s", pending->GetPath(),
                  change.GetUpdatedPath(), pending->GetUpdatedPath());
        m_afterOwnMoves.emplace(pending->GetLocalId(), change);
        return FFOM_ACCEPTED;
    }
    if (pending && IsCreationOfMovedFolder(pending, change)) {
        // Merged, it would take a rename reported after it in place of the
        // rename's own command, and the rename would never reach the server.
        TraceInfo(kTrace, u"%s is on the server and moving; not made again", change.GetPath());
        return FFOM_ACCEPTED;
    }
    if (pending) {
        KeepQueuedRename(pending, change);
        if (IsMoveOrRenameType(kind)) {
            pending->SetUpdatedServiceItem(change.GetUpdatedServiceItem());
            // A record whose creation found the folder on the server already
            // has no server id of its own; the move names the server's item.
            const ServiceItem& named = change.GetServiceItem();
            if (pending->GetServerId() == 0 && named.id() != 0) {
                pending->SetServerId(named.id());
                pending->SetServerParentId(named.parent_serviceitem_id());
            }
            if (change.GetNewLocalParentId() != 0) {
                pending->SetNewLocalParentId(change.GetNewLocalParentId());
            }
        }
        if (const int32_t parameter = change.GetAuxValue(); parameter != 0) {
            if (pending->GetParameter() != 0 && pending->GetParameter() != parameter) {
                TraceInfo(kTrace, u"parameter of %s: %d to %d", pending->GetPath(),
                          pending->GetParameter(), parameter);
            }
            pending->SetParameter(parameter);
            if (parameter == 2) {
                pending->SetUpdatedServiceItem(change.GetServiceItem());
            }
        }
        pending->AddCommand(change, this, m_cache);
        held.unlock();
        WriteAcceptedToCache(change, pending);
        return FFOM_ACCEPTED;
    }
    FillPathFromCache(change);
    CFileFolderOperation* record = CreateOperationFromInfo(change);
    if (!record) {
        return E_OUTOFMEMORY;
    }
    WriteAcceptedToCache(change, record);
    const int32_t inserted = InsertPendingOperation(record);
    if (inserted != FFOM_ACCEPTED) {
        TraceError(kTrace, u"%s already pending", record->GetPath());
        record->ClearCommands();
        record->Release();
        return inserted;
    }
    record->Release();  // the pending map holds it
    if (DispatchOperation(record) != FFOM_ACCEPTED) {
        RetireUndispatched(record);
        return FFOM_NOT_QUEUED;
    }
    return FFOM_ACCEPTED;
}

void CFileFolderOperationsManager::RetargetPendingPaths(const std::u16string& oldFolder,
                                                        const std::u16string& newFolder) {
    CLockScope lock(*this);
    RetargetPendingPathsLocked(oldFolder, newFolder, 0);
}

void CFileFolderOperationsManager::RetargetPendingPathsLocked(const std::u16string& oldFolder,
                                                              const std::u16string& newFolder,
                                                              uint64_t excludedId) {
    if (oldFolder.empty() || newFolder.empty()) {
        return;
    }
    for (const auto& [key, record] : m_pending) {
        if (excludedId != 0 && key.localId == excludedId) {
            continue;
        }
        const std::u16string before = record->GetPath();
        record->ReplacePathPrefix(oldFolder, newFolder);
        const std::u16string after = record->GetPath();
        if (after != before) {
            // Its folders follow it; the counts are kept per path.
            MovePendingPath(before, after, record->IsFolder(), record->GetItemText2());
        }
    }
}

CFileFolderOperation* CFileFolderOperationsManager::FindPendingLocked(uint64_t localId) {
    if (localId == 0) {
        return nullptr;
    }
    const auto found = m_pending.find(PendingKey{localId, 0});
    return found == m_pending.end() ? nullptr : found->second;
}

CFileFolderOperation* CFileFolderOperationsManager::FindPendingForChange(
    const CFileFolderInfo& change) {
    if (change.GetLocalId() != 0) {
        return FindPendingLocked(change.GetLocalId());
    }
    uint64_t localId = 0;
    if (change.GetServiceItem().id() != 0 &&
        SUCCEEDED(m_cache->GetIdByServerId(change.GetUserSid().c_str(), change.GetVaultId().c_str(),
                                           change.GetServiceItem().id(), localId)) &&
        localId != 0) {
        return FindPendingLocked(localId);
    }
    const int32_t kind = change.GetKind();
    if (kind == CMD_DOWNLOAD_NEW_FILE || kind == CMD_LOCAL_FOLDER_CREATE) {
        return nullptr;
    }
    RecordHolder row;
    if (!row.record ||
        FAILED(m_cache->GetItemByPath(change.GetPath().c_str(), row.record, false)) ||
        !row.record->HasServerPath()) {
        return nullptr;
    }
    return FindPendingLocked(row.record->GetLocalId());
}

bool CFileFolderOperationsManager::EndedAsNothing(const CFileFolderInfo& change) {
    const int32_t kind = change.GetKind();
    if ((kind != CMD_SERVER_FOLDER_RENAME && kind != CMD_SERVER_FOLDER_MOVE) ||
        change.GetServiceItem().id() != 0 || change.GetLocalId() == 0) {
        return false;
    }
    return HasNoFolderRow(change.GetLocalId(), change.GetVaultId(), change.GetUserSid());
}

bool CFileFolderOperationsManager::HasNoFolderRow(uint64_t localId, const std::u16string& vaultId,
                                                  const std::u16string& userSid) {
    RecordHolder row;
    return row.record &&
           (FAILED(m_cache->GetFolderById(localId, vaultId, userSid, row.record, false)) ||
            !row.record->HasServerPath());
}

bool CFileFolderOperationsManager::CameToNothing(CFileFolderOperation* pending, int32_t kind) {
    if ((kind != CMD_SERVER_FOLDER_RENAME && kind != CMD_SERVER_FOLDER_MOVE) ||
        !pending->IsFolder()) {
        return false;
    }
    // The creation has ended, or is ending: it finds the folder gone and
    // drops its row under the record's lock, which the caller holds.
    if (pending->GetServerId() != 0) {
        return false;
    }
    const size_t count = pending->GetCommandCount();
    if (count == 0) {
        return true;
    }
    CFileFolderCommand only;
    if (count != 1 || !pending->PeekCommandIfAny(only) ||
        only.GetType() != CMD_SERVER_FOLDER_CREATE) {
        return false;
    }
    return HasNoFolderRow(pending->GetLocalId(), pending->GetVaultId(), pending->GetUserSid());
}

bool CFileFolderOperationsManager::IsMoveAfterOwnMove(CFileFolderOperation* pending,
                                                      const CFileFolderInfo& change) {
    const int32_t kind = change.GetKind();
    if (kind != CMD_LOCAL_FILE_MOVE && kind != CMD_LOCAL_FILE_RENAME &&
        kind != CMD_LOCAL_FOLDER_MOVE && kind != CMD_LOCAL_FOLDER_RENAME) {
        return false;
    }
    // With more of our work queued behind, the record's target is that
    // work's, and no longer tells where the running move puts the item.
    CFileFolderCommand running;
    if (!pending->PeekCommandIfAny(running) || pending->GetCommandCount() != 1) {
        return false;
    }
    const int32_t own = running.GetType();
    if (own != CMD_SERVER_FILE_MOVE && own != CMD_SERVER_FILE_RENAME &&
        own != CMD_SERVER_FOLDER_MOVE && own != CMD_SERVER_FOLDER_RENAME) {
        return false;
    }
    // The pairs taken for the echo of our own move are asked, and the
    // server's move or rename of an item while our own runs: merged at once,
    // the record would take the server's target before our move has put the
    // item in place, and the server's move would then find nothing to carry
    // there (a folder was "moved" onto its own target and stayed).
    const int32_t action = GetCommandCombinationTable().GetAction({own, kind});
    const bool movedWhileMoving = action == COMBINE_MOVE_TARGET && running.IsStarted();
    if (action != COMBINE_KEEP && !movedWhileMoving) {
        return false;
    }
    return change.GetUpdatedPath() != pending->GetUpdatedPath();
}

bool CFileFolderOperationsManager::IsCreationOfMovedFolder(CFileFolderOperation* pending,
                                                           const CFileFolderInfo& change) {
    // A creation that names its record (a re-upload) is never stale; nor is
    // one of a folder made anew at the old place.
    if (change.GetKind() != CMD_SERVER_FOLDER_CREATE || change.GetLocalId() != 0 ||
        pending->GetServerId() == 0 || !EqualsNoCase(change.GetPath(), pending->GetPath()) ||
        GetFileAttributesW(change.GetPath().c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    return pending->HasCommand(CMD_SERVER_FOLDER_MOVE, false) ||
           pending->HasCommand(CMD_SERVER_FOLDER_RENAME, false);
}

bool CFileFolderOperationsManager::TakeCreationAsMove(CFileFolderOperation* pending,
                                                      CFileFolderInfo& change) {
    CFileFolderCommand front;
    if (change.GetKind() != CMD_SERVER_FOLDER_CREATE || change.GetLocalId() == 0 ||
        change.GetLocalId() != pending->GetLocalId() || !pending->IsFolder() ||
        EqualsNoCase(change.GetPath(), pending->GetPath()) || !pending->PeekCommandIfAny(front) ||
        front.GetType() != CMD_SERVER_FOLDER_CREATE) {
        return false;
    }
    const std::u16string oldPath = pending->GetPath();
    const std::u16string newPath = change.GetPath();
    // Only what the disk holds now: a pass's older view reports the place
    // the folder has left.
    FileIdentity identity;
    if (pending->GetFsId() == 0 || GetFileIdentityW(newPath, identity) != ERROR_SUCCESS ||
        identity.inode != pending->GetFsId() ||
        GetFileAttributesW(oldPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    std::u16string oldParent, newParent;
    RecordHolder parent;
    if (FAILED(GetParentOfUniquePath(oldPath, oldParent)) ||
        FAILED(GetParentOfUniquePath(newPath, newParent)) || !parent.record ||
        FAILED(m_cache->GetFolderByPath(newParent.c_str(), parent.record, false)) ||
        !parent.record->HasServerPath()) {
        return false;
    }
    ServiceItem item = pending->GetServiceItem();
    item.set_path(WideToUtf8(oldPath));
    ServiceItem updated;
    updated.set_id(pending->GetServerId());
    updated.set_parent_serviceitem_id(parent.record->GetServerId());
    updated.set_name(change.GetServiceItem().name());
    updated.set_path(WideToUtf8(newPath));
    updated.set_type(vxschema::kavora::FOLDER);
    change.SetServiceItem(item);
    change.SetUpdatedServiceItem(updated);
    change.SetNewLocalParentId(parent.record->GetLocalId());
    change.SetKind(EqualsNoCase(oldParent, newParent) ? CMD_SERVER_FOLDER_RENAME
                                                      : CMD_SERVER_FOLDER_MOVE);
    return true;
}

void CFileFolderOperationsManager::KeepQueuedRename(CFileFolderOperation* pending,
                                                    CFileFolderInfo& change) {
    const int32_t kind = change.GetKind();
    if (kind != CMD_SERVER_FOLDER_MOVE && kind != CMD_SERVER_FILE_MOVE) {
        return;
    }
    const int32_t renameKind =
        kind == CMD_SERVER_FOLDER_MOVE ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME;
    ServiceItem updated = change.GetUpdatedServiceItem();
    const std::u16string target = Utf8ToWide(updated.path());
    const std::u16string& from = change.GetPath();
    const size_t targetSlash = target.find_last_of(u'\\');
    const size_t fromSlash = from.find_last_of(u'\\');
    const std::u16string renamed = pending->GetUpdatedName();
    // A pass over the disk that began before the rename reports the move
    // again, under the old name: taken as it stands, the rename would send
    // that name, and the rename made here would never reach the server.
    if (targetSlash == std::u16string::npos || fromSlash == std::u16string::npos ||
        target.compare(targetSlash + 1, std::u16string::npos, from, fromSlash + 1) != 0 ||
        renamed.empty() || renamed == target.substr(targetSlash + 1) ||
        !pending->HasCommand(renameKind, true)) {
        return;
    }
    const std::u16string renamedTarget = target.substr(0, targetSlash + 1) + renamed;
    TraceInfo(kTrace, u"%s: the move to %s keeps the queued rename, to %s", pending->GetPath(),
              target, renamedTarget);
    updated.set_name(WideToUtf8(renamed));
    updated.set_path(WideToUtf8(renamedTarget));
    change.SetUpdatedServiceItem(updated);
}

bool CFileFolderOperationsManager::CameDownAlready(const CFileFolderInfo& change) {
    // A pass working from an older listing (the start-up pass beside the push
    // feed) may bring a new file again after its download ended. Fetched
    // again, it would set an edit made here since aside as a conflict, and
    // its record would keep a deletion on the server from reaching the copy.
    // The check runs under the manager lock: a download still running has no
    // file identity in its row yet, and the change merges with its record.
    // A copy gone from the disk since, its local row still standing, was
    // deleted or moved here, and the watcher's report or the next start's
    // disk scan sends that: fetched again, the copy would be back before the
    // deletion's report came due, which would then drop it. A copy whose
    // local row went with it (its folder deselected) still comes down.
    // The same holds for a change of the file's content listed again after
    // its download (both passes list it): fetched again, it would set an
    // edit made here since aside as a conflict copy of the user's own file.
    const uint64_t serverId = change.GetServiceItem().id();
    const int32_t kind = change.GetKind();
    const bool newFile = kind == CMD_DOWNLOAD_NEW_FILE && change.GetAuxValue() != 2;
    const bool changedFile = kind == CMD_DOWNLOAD_CHANGED_FILE && change.GetAuxValue() == 0 &&
                             change.GetServiceItem().revision() != 0;
    if ((!newFile && !changedFile) || serverId == 0) {
        return false;
    }
    std::u16string rowPath;
    if (!IsNewFileSyncedAlready(m_cache, serverId, change.GetServiceItem().revision(),
                                change.GetVaultId(), change.GetUserSid(), rowPath)) {
        return false;
    }
    if (GetFileAttributesW(rowPath.c_str()) == INVALID_FILE_ATTRIBUTES) {
        TraceInfo(kTrace, u"%s came down and left the disk since; not fetched again", rowPath);
    }
    return true;
}

bool CFileFolderOperationsManager::CarryCopyMadeBeforeMove(CFileFolderInfo& change) {
    // The listing folded the file's creation with the server's moves after
    // it while the file was not known here; an earlier listing's download
    // has brought it down at its first place since. Taken for a copy that
    // came down already, the file stayed there. It is carried here, as the
    // listing does for a file known when it is folded. A record still
    // pending for the copy takes the change as it would a moment before.
    const uint64_t serverId = change.GetServiceItem().id();
    if (!change.IsMovedSinceMade() || change.GetKind() != CMD_DOWNLOAD_NEW_FILE ||
        change.GetAuxValue() == 2 || serverId == 0) {
        return false;
    }
    // Synced at the listed revision or a later one, with the copy in place
    // where both rows have it.
    RecordHolder server, local;
    if (!server.record || !local.record ||
        FAILED(m_cache->GetFileByServerId(serverId, change.GetVaultId(), change.GetUserSid(),
                                          server.record, true)) ||
        !server.record->HasServerPath() || server.record->GetRevision() == 0 ||
        server.record->GetRevision() < change.GetServiceItem().revision() ||
        FAILED(m_cache->GetFileByServerId(serverId, change.GetVaultId(), change.GetUserSid(),
                                          local.record, false)) ||
        !local.record->HasServerPath() || local.record->GetFsId() == 0 ||
        EqualsNoCase(server.record->GetPath(), change.GetPath()) ||
        !EqualsNoCase(server.record->GetPath(), local.record->GetPath()) ||
        GetFileAttributesW(local.record->GetPath().c_str()) == INVALID_FILE_ATTRIBUTES ||
        FindPendingLocked(local.record->GetLocalId()) != nullptr) {
        return false;
    }
    // The server's move, from where the rows have the file.
    std::u16string oldParent, newParent;
    if (FAILED(GetParentOfUniquePath(server.record->GetPath(), oldParent)) ||
        FAILED(GetParentOfUniquePath(change.GetPath(), newParent))) {
        return false;
    }
    change.SetUpdatedServiceItem(change.GetServiceItem());
    change.SetServiceItem(server.record->GetServiceItem());
    change.SetKind(EqualsNoCase(oldParent, newParent) ? CMD_LOCAL_FILE_RENAME
                                                      : CMD_LOCAL_FILE_MOVE);
    change.SetLocalId(local.record->GetLocalId());
    change.SetLocalParentId(local.record->GetLocalParentId());
    return true;
}

bool CFileFolderOperationsManager::WentUpAlready(const CFileFolderInfo& change) {
    // A disk scan that read a new folder's row before its creation wrote the
    // folder's identity takes the folder for new again. Queued, that second
    // creation would absorb a rename of the folder made after it: the server
    // would keep the folder under its old name and get an empty one under the
    // new. A folder the server holds at the path is the one made there, as
    // for the watcher's report of it; so is the folder whose creation is
    // running (its rows not written yet), when it is the one at the path.
    if (change.GetKind() != CMD_SERVER_FOLDER_CREATE) {
        return false;
    }
    CFileFolderOperation* running = nullptr;
    if (FindCreationSentTo(change.GetPath(), &running) == FFOM_FOUND) {
        FileIdentity there;
        const bool same = running->GetFsId() != 0 &&
                          GetFileIdentityW(change.GetPath(), there) == ERROR_SUCCESS &&
                          there.inode == running->GetFsId();
        running->Release();
        if (same) {
            return true;
        }
    }
    RecordHolder server;
    return server.record &&
           SUCCEEDED(m_cache->GetFolderByPath(change.GetPath().c_str(), server.record, true)) &&
           server.record->HasServerPath() && server.record->GetServerId() != 0 &&
           server.record->GetSelectiveSync() == 0;
}

void CFileFolderOperationsManager::NoteServerDeletion(const CFileFolderInfo& change) {
    const ServiceItem& item = change.GetServiceItem();
    if (item.id() == 0 || item.revision() == 0) {
        return;
    }
    auto key = std::make_pair(change.GetVaultId(), item.id());
    if (!m_serverDeletions.insert_or_assign(key, item.revision()).second) {
        return;  // listed again: its place in the order stays
    }
    m_serverDeletionOrder.push_back(std::move(key));
    if (m_serverDeletionOrder.size() > kDeletionsKept) {
        m_serverDeletions.erase(m_serverDeletionOrder.front());
        m_serverDeletionOrder.pop_front();
    }
}

bool CFileFolderOperationsManager::DeletedSinceListed(const CFileFolderInfo& change) {
    // A pass over an older listing (the start-up pass beside the push feed)
    // may bring an item as new after a newer listing's deletion of it has
    // been carried out here: made again, it would stand here alone, as the
    // server no longer has it. A restore is a newer revision, and comes.
    const int32_t kind = change.GetKind();
    const ServiceItem& item = change.GetServiceItem();
    if ((kind != CMD_LOCAL_FOLDER_CREATE && kind != CMD_DOWNLOAD_NEW_FILE) || item.id() == 0 ||
        item.revision() == 0) {
        return false;
    }
    const auto deleted = m_serverDeletions.find({change.GetVaultId(), item.id()});
    return deleted != m_serverDeletions.end() && item.revision() < deleted->second;
}

void CFileFolderOperationsManager::FollowRowMovedWithFolder(CFileFolderOperation* pending) {
    // The move renamed the rows below the folder, not the records waiting
    // there; the merge writes the record's row, which would take it back to
    // where no file is. A running command follows the row on its own.
    CFileFolderCommand started;
    if (pending->IsFolder() || pending->GetLocalId() == 0 || pending->PeekCommandIfAny(started)) {
        return;
    }
    const std::u16string path = pending->GetPath();
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return;
    }
    RecordHolder row;
    if (!row.record ||
        FAILED(m_cache->GetFileById(pending->GetLocalId(), pending->GetVaultId(),
                                    pending->GetUserSid(), row.record, false)) ||
        !row.record->HasServerPath()) {
        return;
    }
    const std::u16string now = row.record->GetPath();
    if (!MovedWithItsFolder(path, now)) {
        return;
    }
    TraceInfo(kTrace, u"%s moved with its folder: the record takes %s", path, now);
    pending->SetPath(now);
    MovePendingPath(path, now, false, pending->GetItemText2());
}

void CFileFolderOperationsManager::FillPathFromCache(CFileFolderInfo& change) {
    switch (change.GetKind()) {
        case CMD_DOWNLOAD_CHANGED_FILE:
        case CMD_LOCAL_FILE_MOVE:
        case CMD_LOCAL_DELETE:
        case CMD_LOCAL_FOLDER_MOVE:
        case CMD_LOCAL_FILE_RENAME:
        case CMD_LOCAL_FOLDER_RENAME:
            break;
        default:
            return;
    }
    RecordHolder row;
    if (!row.record) {
        return;
    }
    const uint64_t serverId = change.GetServiceItem().id();
    const HRESULT hr = change.IsFolder()
                           ? m_cache->GetFolderByServerId(serverId, change.GetVaultId(),
                                                          change.GetUserSid(), row.record, false)
                           : m_cache->GetFileByServerId(serverId, change.GetVaultId(),
                                                        change.GetUserSid(), row.record, false);
    if (SUCCEEDED(hr) && row.record->HasServerPath()) {
        ServiceItem item = change.GetServiceItem();
        item.set_path(row.record->GetServiceItem().path());
        change.SetServiceItem(item);
    }
}

CFileFolderOperation* CFileFolderOperationsManager::CreateOperationFromInfo(
    const CFileFolderInfo& change) {
    CFileFolderOperation* record = nullptr;
    if (!CreateFileFolderOperation(record)) {
        TraceError(kTrace, u"no record for %s", change.GetPath());
        return nullptr;
    }
    if (change.GetLocalId() != 0) {
        record->SetLocalId(change.GetLocalId());
    }
    if (change.GetLocalParentId() != 0) {
        record->SetLocalParentId(change.GetLocalParentId());
    }
    if (change.GetNewLocalParentId() != 0) {
        record->SetNewLocalParentId(change.GetNewLocalParentId());
    }
    record->SetServiceItem(change.GetServiceItem());
    record->SetUpdatedServiceItem(change.GetUpdatedServiceItem());
    record->SetItemText2(change.GetSyncFolder());
    record->SetItemText1(change.GetMachineId());
    record->SetUserSid(change.GetUserSid());
    record->SetItemText4(change.GetAccountId());
    record->SetVaultId(change.GetVaultId());
    record->SetParameter(change.GetAuxValue());
    record->SetBatchKey(change.GetAuxValue2());
    record->AddCommand(change, this, m_cache);
    UpdateIncludedFlag(record);
    record->SetSelectiveSync(record->IsIncluded() ? 0 : 1);
    if (change.GetAuxValue() == 2) {
        record->SetUpdatedServiceItem(change.GetServiceItem());
    }
    return record;
}

void CFileFolderOperationsManager::UpdateIncludedFlag(CFileFolderOperation* record) {
    const int32_t parameter = record->GetParameter();
    if (parameter == 3 || parameter == 4) {
        record->SetIncluded(true);
        return;
    }
    std::u16string parent;
    if (FAILED(GetParentOfUniquePath(record->GetPath(), parent))) {
        return;
    }
    RecordHolder row;
    if (row.record && SUCCEEDED(m_cache->GetItemByPath(parent.c_str(), row.record, true)) &&
        row.record->HasServerPath() && row.record->GetSelectiveSync() == 1) {
        record->SetIncluded(false);
    }
}

// The row of a file changed here need not wait for the disk when accepted: the
// cache syncs it right after, a crash of the process loses nothing, and after
// a power failure the start-up disk scan finds the file changed again.
void CFileFolderOperationsManager::WriteAcceptedToCache(const CFileFolderInfo& change,
                                                        CFileFolderOperation* record) {
    const int32_t kind = change.GetKind();
    if (!m_cache || (kind != CMD_UPLOAD_NEW_FILE && kind != CMD_UPLOAD_CHANGED_FILE)) {
        WriteOperationToCache(change, record);
        return;
    }
    std::function<HRESULT()> write;
    try {
        write = [&] { return WriteOperationToCache(change, record); };
    } catch (const std::bad_alloc&) {
        // Without memory for the wrapper the write still goes, with its wait.
        WriteOperationToCache(change, record);
        return;
    }
    m_cache->RunWithoutDiskWait(write);
}

void CFileFolderOperationsManager::AdoptNewFolderRow(CFileFolderOperation* record) {
    // A pass over the disk wrote the new folder's row between the lookup
    // and the add: the creation is that row's. Without its id the creation's
    // answer would have no row to write the server's item to, and the pass's
    // own report of the folder would not find this record and make a second.
    // A record already pending keeps the key it was filed under.
    RecordHolder row;
    if (m_pendingKeys.count(record) != 0 || !row.record ||
        FAILED(m_cache->GetFolderByPath(record->GetPath().c_str(), row.record, false)) ||
        !row.record->HasServerPath() || row.record->GetServerId() != 0) {
        return;
    }
    TraceInfo(kTrace, u"%s: the creation takes the row another pass wrote", record->GetPath());
    record->SetLocalId(row.record->GetLocalId());
    record->SetLocalParentId(row.record->GetLocalParentId());
}

void CFileFolderOperationsManager::KeepLocalWriteTime(CFileFolderOperation* record) {
    // The server's move or rename changes no content: the local row keeps the
    // disk's write time it holds. The item's time (the server's, in seconds)
    // would read as an edit here, and a file the user moved meanwhile would
    // pair with its row by neither place nor time and go up as a second item.
    RowHolder row;
    const HRESULT found =
        record->GetLocalId() != 0
            ? m_cache->GetFileById(record->GetLocalId(), record->GetVaultId(), record->GetUserSid(),
                                   row.row, false)
            : m_cache->GetFileByServerId(record->GetServerId(), record->GetVaultId(),
                                         record->GetUserSid(), row.row, false);
    if (SUCCEEDED(found) && row.row->HasServerPath()) {
        record->SetOsUpdatedAt(row.row->GetOsUpdatedAt());
    }
}

HRESULT CFileFolderOperationsManager::WriteOperationToCache(const CFileFolderInfo& change,
                                                            CFileFolderOperation* record) {
    if (!record || !m_cache) {
        return E_INVALIDARG;
    }
    const int32_t parameter = change.GetAuxValue();
    auto updateRow = [&](bool useUpdated, bool asFolder) {
        const HRESULT hr = asFolder ? m_cache->UpdateLocalFolder(record, false, useUpdated)
                                    : m_cache->UpdateLocalFile(record, false, useUpdated);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"row of %s not updated: 0x%08X", record->GetPath(), uint32_t(hr));
        }
        return hr;
    };
    auto addRow = [&](bool asFolder) {
        const HRESULT hr = asFolder ? m_cache->AddLocalFolder(record, false)
                                    : m_cache->AddLocalFile(record, false);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"row of %s not added: 0x%08X", record->GetPath(), uint32_t(hr));
        }
        return hr;
    };
    // A rename takes the new name, a move the new server parent; both the
    // newer revision.
    auto takeUpdated = [&](int32_t renameKind, int32_t moveKind) {
        if (change.GetKind() == renameKind) {
            record->SetName(record->GetUpdatedName());
        }
        if (change.GetKind() == moveKind) {
            record->SetServerParentId(record->GetUpdatedServerParentId());
        }
        const uint32_t revision = record->GetUpdatedServiceItem().revision();
        if (record->GetRevision() < revision) {
            record->SetRevision(revision);
        }
    };
    switch (change.GetKind()) {
        case CMD_DOWNLOAD_NEW_FILE:
        case CMD_UPLOAD_NEW_FILE: {
            if (parameter == 6 || parameter == 2 || !record->IsIncluded()) {
                return S_OK;
            }
            // Merged into a record whose row its first report made, the
            // change rewrites that row.
            bool exists = false;
            if (record->GetLocalId() != 0 &&
                SUCCEEDED(m_cache->FileExists(record, false, false, exists)) && exists) {
                return updateRow(false, false);
            }
            return addRow(false);
        }
        case CMD_DOWNLOAD_CHANGED_FILE:
        case CMD_LOCAL_FILE_MOVE:
        case CMD_LOCAL_FILE_RENAME:
        case CMD_UPLOAD_CHANGED_FILE:
            takeUpdated(CMD_LOCAL_FILE_RENAME, CMD_LOCAL_FILE_MOVE);
            if (change.GetKind() != CMD_UPLOAD_CHANGED_FILE) {
                KeepLocalWriteTime(record);
            }
            return record->IsIncluded() ? updateRow(false, false) : S_OK;
        case CMD_LOCAL_FOLDER_CREATE:
        case CMD_SERVER_FOLDER_CREATE: {
            if (parameter == 6 || !record->IsIncluded()) {
                return S_OK;
            }
            // The folder's identity from the start: a pass over the disk
            // that finds it moved before its creation ran pairs it with this
            // row, where it would take it for a second, new folder.
            FileIdentity identity;
            if (change.GetKind() == CMD_SERVER_FOLDER_CREATE && record->GetFsId() == 0 &&
                GetFileIdentityW(record->GetPath(), identity) == ERROR_SUCCESS &&
                identity.isDirectory) {
                record->SetFsId(identity.inode);
            }
            const HRESULT added = addRow(true);
            if (added == NODEBANK_E_WRONG_STATE && change.GetKind() == CMD_SERVER_FOLDER_CREATE &&
                record->GetLocalId() == 0) {
                AdoptNewFolderRow(record);
            }
            return added;
        }
        case CMD_LOCAL_FOLDER_MOVE:
        case CMD_LOCAL_FOLDER_RENAME:
        case CMD_SCAN_FOLDER:
            takeUpdated(CMD_LOCAL_FOLDER_RENAME, CMD_LOCAL_FOLDER_MOVE);
            return updateRow(false, true);
        case CMD_SERVER_FILE_MOVE:
        case CMD_SERVER_FILE_RENAME:
            return updateRow(true, false);
        case CMD_SERVER_FOLDER_MOVE:
        case CMD_SERVER_FOLDER_RENAME: {
            const HRESULT hr = updateRow(true, true);
            if (FAILED(hr)) {
                return hr;
            }
            const std::u16string oldPath = change.GetPath();
            const std::u16string newPath = record->GetUpdatedPath();
            const HRESULT renamed =
                m_cache->RenameTree(oldPath.c_str(), newPath.c_str(), false, false);
            if (FAILED(renamed)) {
                TraceWarning(kTrace, u"paths below %s not renamed to %s", oldPath, newPath);
            }
            return renamed;
        }
        case CMD_LOCAL_DELETE:
        case CMD_SERVER_FILE_DELETE:
        case CMD_SERVER_FOLDER_DELETE: {
            const bool asFolder = change.GetKind() == CMD_LOCAL_DELETE
                                      ? change.IsFolder()
                                      : change.GetKind() == CMD_SERVER_FOLDER_DELETE;
            bool exists = false;
            const HRESULT hr = asFolder ? m_cache->FolderExists(record, false, false, exists)
                                        : m_cache->FileExists(record, false, false, exists);
            if (FAILED(hr) || !exists) {
                TraceInfo(kTrace, u"no row to mark for %s", record->GetPath());
                return hr;
            }
            record->SetState(change.GetKind() == CMD_LOCAL_DELETE ? NODEBANK_STATE_DELETE
                                                                  : NODEBANK_STATE_CHANGED);
            return updateRow(false, asFolder);
        }
        default:
            return S_OK;
    }
}

int32_t CFileFolderOperationsManager::InsertPendingOperation(CFileFolderOperation* record) {
    CLockScope lock(*this);
    const uint64_t localId = record->GetLocalId();
    const PendingKey key{localId, localId == 0 ? ++m_nextSequence : 0};
    if (!m_pending.emplace(key, record).second) {
        return FFOM_ALREADY_PENDING;
    }
    record->AddRef();
    try {
        m_pendingKeys[record] = key;
        ++m_batchCounts[record->GetUserSid()][record->GetBatchKey()];
        // An item retried from the error list still holds its folders.
        if (localId == 0 ||
            !TakeFromErrorList(record->GetUserSid(), record->GetVaultId(), localId)) {
            AcquireFolders(record->GetPath(), record->IsFolder(), record->GetItemText2());
        }
    } catch (...) {
        // A record left in the map would never be dispatched: the caller is
        // told of the failure instead.
        if (RemovePendingLocked(record)) {
            DecrementBatchCount(record);
        } else {
            m_pending.erase(key);
        }
        record->Release();
        throw;
    }
    return FFOM_ACCEPTED;
}

bool CFileFolderOperationsManager::RemovePendingLocked(CFileFolderOperation* record) {
    const auto key = m_pendingKeys.find(record);
    if (key == m_pendingKeys.end()) {
        return false;
    }
    m_pending.erase(key->second);
    m_pendingKeys.erase(key);
    ForgetCreationSent(record);
    return true;
}

int32_t CFileFolderOperationsManager::FindOperation(const std::u16string& path,
                                                    CFileFolderOperation** out) {
    return Guarded(__LINE__, int32_t(E_OUTOFMEMORY), [&]() -> int32_t {
        if (!m_cache) {
            return FFOM_NO_CACHE;
        }
        CLockScope lock(*this);
        RecordHolder row;
        if (!row.record || FAILED(m_cache->GetItemByPath(path.c_str(), row.record, false)) ||
            !row.record->HasServerPath()) {
            return FFOM_NOT_FOUND;
        }
        return FindOperationByLocalId(row.record->GetLocalId(), out);
    });
}

void CFileFolderOperationsManager::NoteCreationSent(CFileFolderOperation* record,
                                                    const std::u16string& path) {
    CLockScope lock(*this);
    if (m_pendingKeys.count(record) == 0) {
        return;
    }
    ForgetCreationSent(record);
    m_sentCreations.push_back({record, path});
}

void CFileFolderOperationsManager::ForgetCreationSent(CFileFolderOperation* record) {
    std::erase_if(m_sentCreations, [&](const SentCreation& sent) { return sent.record == record; });
}

int32_t CFileFolderOperationsManager::FindCreationSentTo(const std::u16string& path,
                                                         CFileFolderOperation** out) {
    CLockScope lock(*this);
    for (const SentCreation& sent : m_sentCreations) {
        // Still running: once the creation has ended, the rows know the item.
        CFileFolderCommand front;
        if (!EqualsNoCase(sent.path, path) || !sent.record->PeekCommandIfAny(front) ||
            !front.IsStarted() || front.GetType() != CMD_SERVER_FOLDER_CREATE) {
            continue;
        }
        if (out) {
            sent.record->AddRef();
            *out = sent.record;
        }
        return FFOM_FOUND;
    }
    return FFOM_NOT_FOUND;
}

int32_t CFileFolderOperationsManager::FindOperationByLocalId(uint64_t localId,
                                                             CFileFolderOperation** out) {
    if (localId == 0) {
        return FFOM_NOT_FOUND;
    }
    CLockScope lock(*this);
    CFileFolderOperation* pending = FindPendingLocked(localId);
    if (!pending) {
        return FFOM_NOT_FOUND;
    }
    if (out) {
        pending->AddRef();
        *out = pending;
    }
    return FFOM_FOUND;
}

HRESULT CFileFolderOperationsManager::MovePendingOperation(const std::u16string& oldPath,
                                                           const std::u16string& newPath) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!m_cache) {
            return E_INVALIDARG;
        }
        CLockScope lock(*this);
        if (GetPathFilter().IsExcludedOrTooLong(newPath, false)) {
            TraceInfo(kTrace, u"%s moved to the excluded %s", oldPath, newPath);
            return S_OK;
        }
        RecordHolder row;
        if (!row.record) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = m_cache->GetFileByPath(oldPath.c_str(), row.record, false);
        if (FAILED(hr) || !row.record->HasServerPath()) {
            TraceInfo(kTrace, u"no local row at %s", oldPath);
            return hr;
        }
        CFileFolderOperation* pending = FindPendingLocked(row.record->GetLocalId());
        if (!pending) {
            return hr;
        }
        if (!pending->FollowMove(newPath)) {
            // Its command is writing its rows under the old path; the move
            // goes up after it.
            TraceInfo(kTrace, u"%s moved to %s after its command's answer", oldPath, newPath);
            return hr;
        }
        // The folders it holds follow it.
        MovePendingPath(oldPath, newPath, false, pending->GetItemText2());
        return hr;
    });
}

// --- Vault contexts and dispatch -------------------------------------------

HRESULT CFileFolderOperationsManager::CreateVaultContext(const std::u16string& userSid,
                                                         const std::u16string& vaultId) {
    VaultContext& context = m_vaultContexts[userSid][vaultId];
    if (context && !context->IsSignaled()) {
        return S_OK;
    }
    auto fresh = std::make_shared<vxLib::CEvent>();
    if (!fresh->Create(nullptr, TRUE, FALSE, nullptr, false, false)) {
        TraceError(kTrace, u"no cancel context for vault %s", vaultId);
        if (!context) {
            m_vaultContexts[userSid].erase(vaultId);
        }
        return E_OUTOFMEMORY;
    }
    context = std::move(fresh);
    return S_OK;
}

CFileFolderOperationsManager::VaultContext CFileFolderOperationsManager::FindVaultContext(
    const std::u16string& userSid, const std::u16string& vaultId) {
    const auto user = m_vaultContexts.find(userSid);
    if (user == m_vaultContexts.end()) {
        return nullptr;
    }
    const auto vault = user->second.find(vaultId);
    return vault == user->second.end() ? nullptr : vault->second;
}

bool CFileFolderOperationsManager::EnableVault(const std::u16string& userSid,
                                               const std::u16string& vaultId) {
    return Guarded(__LINE__, false, [&]() -> bool {
        TraceInfo(kTrace, u"enable vault %s of %s", vaultId, userSid);
        CLockScope lock(*this);
        return SUCCEEDED(CreateVaultContext(userSid, vaultId));
    });
}

HRESULT CFileFolderOperationsManager::EnsureVaultContext(const std::u16string& userSid,
                                                         const std::u16string& vaultId) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CLockScope lock(*this);
        return CreateVaultContext(userSid, vaultId);
    });
}

HRESULT CFileFolderOperationsManager::RemoveVaultContext(const std::u16string& userSid,
                                                         const std::u16string& vaultId) {
    CLockScope lock(*this);
    const auto user = m_vaultContexts.find(userSid);
    if (user == m_vaultContexts.end()) {
        return S_OK;
    }
    for (auto vault = user->second.begin(); vault != user->second.end(); ++vault) {
        if (CompareNoCase(vault->first, vaultId) == 0) {
            vault->second->Set();
            user->second.erase(vault);
            break;
        }
    }
    return S_OK;
}

// The vault id must match exactly: aborting vault 12 leaves vault 123 alone.
void CFileFolderOperationsManager::AbortVault(const std::u16string& userSid,
                                              const std::u16string& vaultId) {
    Guarded(__LINE__, [&] {
        CLockScope lock(*this);
        const VaultContext context = FindVaultContext(userSid, vaultId);
        if (!context) {
            return;
        }
        LogEventInformation(u"All sync operations aborted for vault %s", vaultId);
        context->Set();
    });
}

void CFileFolderOperationsManager::AbortAll() {
    Guarded(__LINE__, [&] {
        TraceInfo(kTrace, u"abort all");
        CLockScope lock(*this);
        for (auto& [user, vaults] : m_vaultContexts) {
            for (auto& [vault, context] : vaults) {
                LogEventInformation(u"All sync operations aborted for user %s, vault %s", user,
                                    vault);
                context->Set();
            }
        }
    });
}

void CFileFolderOperationsManager::ReactivateAllVaults() {
    Guarded(__LINE__, [&] {
        TraceInfo(kTrace, u"reactivate all vaults");
        CLockScope lock(*this);
        for (auto& [user, vaults] : m_vaultContexts) {
            for (auto& [vault, context] : vaults) {
                CreateVaultContext(user, vault);
            }
        }
    });
}

bool CFileFolderOperationsManager::IsVaultCancelled(const std::u16string& userSid,
                                                    const std::u16string& vaultId) {
    CLockScope lock(*this);
    const VaultContext context = FindVaultContext(userSid, vaultId);
    return !context || context->IsSignaled();
}

int32_t CFileFolderOperationsManager::DispatchOperation(CFileFolderOperation* record) {
    const VaultContext context = FindVaultContext(record->GetUserSid(), record->GetVaultId());
    if (!context) {
        TraceError(kTrace, u"no context for vault %s of %s", record->GetVaultId(),
                   record->GetUserSid());
        ReportFailure(0, 1);
        return FFOM_NOT_QUEUED;
    }
    if (!m_itemFactory || !m_pool) {
        TraceError(kTrace, u"no command threads for %s", record->GetPath());
        return FFOM_NOT_QUEUED;
    }
    // A failure here is a refused dispatch, which the callers take back;
    // thrown on, it would leave a pending record that no thread ever runs.
    return Guarded(__LINE__, int32_t(FFOM_NOT_QUEUED), [&]() -> int32_t {
        std::unique_ptr<CCommandPoolItem> item(m_itemFactory(record, context));
        if (!item) {
            return FFOM_NOT_QUEUED;
        }
        if (!m_pool->AddWorkItem(item.get(), nullptr, true)) {
            TraceError(kTrace, u"the pool refused %s", record->GetPath());
            return FFOM_NOT_QUEUED;
        }
        item.release();  // the pool's now
        return FFOM_ACCEPTED;
    });
}

void CFileFolderOperationsManager::RetireUndispatched(CFileFolderOperation* record) {
    record->AddRef();
    if (RemovePendingLocked(record)) {
        DecrementBatchCount(record);
        record->ClearCommands();
        if (record->GetLocalId() != 0) {
            // The reconciliation retries it; its folders stay counted meanwhile.
            AddToErrorList(record);
        } else {
            ReleaseFolders(record->GetPath(), record->IsFolder(), record->GetItemText2());
        }
        record->Release();
    }
    record->Release();
}

void CFileFolderOperationsManager::ClearVaultState(const std::u16string& userSid,
                                                   const std::u16string& accountId,
                                                   const std::u16string& vaultId) {
    std::u16string syncFolder;
    const HRESULT hr = m_syncFolderReader({userSid, accountId, vaultId}, syncFolder);
    syncFolder = WithoutTrailingBackslash(syncFolder);
    if (FAILED(hr) || syncFolder.empty()) {
        TraceError(kTrace, u"no sync folder for %s %s %s: 0x%08X", userSid, accountId, vaultId,
                   uint32_t(hr));
        return;
    }
    CLockScope lock(*this);
    if (const auto user = m_errorList.find(userSid); user != m_errorList.end()) {
        user->second.erase(vaultId);
    }
    m_folderCounts.erase(syncFolder);
    const std::u16string prefix = syncFolder + u"\\";
    for (auto it = m_folderCounts.lower_bound(prefix);
         it != m_folderCounts.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it = m_folderCounts.erase(it);
    }
}

// --- Pending folder counts --------------------------------------------------

std::vector<std::u16string> CFileFolderOperationsManager::FolderSet(
    const std::u16string& path, bool folder, const std::u16string& syncFolder) const {
    std::vector<std::u16string> set;
    const std::u16string root = WithoutTrailingBackslash(syncFolder);
    // A new folder's record holds its placeholder path until its command
    // names the real one: both count as the real one.
    std::u16string deepest =
        folder ? WithoutTrailingBackslash(WithoutUniqueSuffix(path)) : std::u16string();
    if (!folder && FAILED(GetParentOfUniquePath(path, deepest))) {
        return set;
    }
    if (root.empty() || (deepest != root && !IsBelow(deepest, root))) {
        TraceWarning(kTrace, u"%s lies outside its sync folder %s", path, syncFolder);
        return set;
    }
    set.push_back(root);
    size_t start = root.size() + 1;
    while (start < deepest.size() + 1 && deepest.size() > root.size()) {
        size_t end = deepest.find(u'\\', start);
        if (end == std::u16string::npos) {
            end = deepest.size();
        }
        set.push_back(deepest.substr(0, end));
        start = end + 1;
    }
    return set;
}

void CFileFolderOperationsManager::AcquireFolders(const std::u16string& path, bool folder,
                                                  const std::u16string& syncFolder) {
    for (const std::u16string& each : FolderSet(path, folder, syncFolder)) {
        AcquireFolder(each);
    }
}

HRESULT CFileFolderOperationsManager::ReleaseFolders(const std::u16string& path, bool folder,
                                                     const std::u16string& syncFolder) {
    HRESULT result = S_OK;
    for (const std::u16string& each : FolderSet(path, folder, syncFolder)) {
        if (const HRESULT hr = ReleaseFolder(each); FAILED(hr)) {
            result = hr;
        }
    }
    return result;
}

HRESULT CFileFolderOperationsManager::AcquireFolder(const std::u16string& path) {
    if (path.empty() || !m_cache) {
        return E_INVALIDARG;
    }
    CLockScope lock(*this);
    if (++m_folderCounts[path] == 1) {
        std::lock_guard guard(m_noticeLock);
        if (m_listener) {
            m_notices.push_back({path, true});
            m_noticesWaiting = true;
        }
    }
    return S_OK;
}

HRESULT CFileFolderOperationsManager::ReleaseFolder(const std::u16string& path) {
    if (path.empty() || !m_cache) {
        return E_INVALIDARG;
    }
    CLockScope lock(*this);
    const auto found = m_folderCounts.find(path);
    if (found == m_folderCounts.end()) {
        TraceError(kTrace, u"%s is not pending", path);
        return E_FAIL;
    }
    if (--found->second > 0) {
        return S_OK;
    }
    m_folderCounts.erase(found);
    std::lock_guard guard(m_noticeLock);
    if (m_listener) {
        m_notices.push_back({path, false});
        m_noticesWaiting = true;
    }
    return S_OK;
}

// Delivers the waiting notices in the order they arose, with no manager lock
// held. One thread delivers at a time; it goes on while notices keep coming.
void CFileFolderOperationsManager::DeliverNotices() {
    if (!m_noticesWaiting.load()) {
        return;
    }
    {
        std::lock_guard guard(m_noticeLock);
        if (m_delivering || m_notices.empty()) {
            return;
        }
        m_delivering = true;
    }
    for (;;) {
        std::vector<FolderNotice> batch;
        IOperationsListener* listener = nullptr;
        {
            std::lock_guard guard(m_noticeLock);
            if (m_notices.empty()) {
                m_delivering = false;
                return;
            }
            batch.swap(m_notices);
            m_noticesWaiting = false;
            listener = m_listener;
            if (listener) {
                listener->AddRef();
            }
        }
        for (const FolderNotice& notice : batch) {
            RecordHolder row;
            if (!listener || !row.record) {
                break;
            }
            if (FAILED(m_cache->GetFolderByPath(notice.path.c_str(), row.record, false)) ||
                !row.record->HasServerPath()) {
                TraceInfo(kTrace, u"no folder row for %s", notice.path);
                continue;
            }
            if (notice.busy) {
                listener->OnOperationStateChanged(row.record->GetServerId(),
                                                  row.record->GetLocalParentId(), notice.path, 0);
            } else {
                listener->OnOperationStateChanged(row.record->GetLocalId(),
                                                  row.record->GetLocalParentId(), notice.path,
                                                  row.record->GetState());
            }
        }
        if (listener) {
            listener->Release();
        }
    }
}

void CFileFolderOperationsManager::SetListener(IOperationsListener* listener) {
    CLockScope lock(*this);
    std::lock_guard guard(m_noticeLock);
    if (listener) {
        listener->AddRef();
    }
    if (m_listener) {
        m_listener->Release();
    }
    m_listener = listener;
}

bool CFileFolderOperationsManager::IsPathPending(const WCHAR* path) {
    if (!path) {
        TraceError(kTrace, u"IsPathPending without a path");
        return false;
    }
    const std::u16string_view key(path);
    CLockScope lock(*this);
    return m_folderCounts.find(key) != m_folderCounts.end();
}

HRESULT CFileFolderOperationsManager::MovePendingPath(const std::u16string& oldPath,
                                                      const std::u16string& newPath, bool folder,
                                                      const std::u16string& syncFolder) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CLockScope lock(*this);
        AcquireFolders(newPath, folder, syncFolder);
        const HRESULT hr = ReleaseFolders(oldPath, folder, syncFolder);
        if (FAILED(hr)) {
            TraceError(kTrace, u"pending folders of %s not released", oldPath);
        }
        return hr;
    });
}

HRESULT CFileFolderOperationsManager::ReleasePendingPath(const std::u16string& path,
                                                         const std::u16string& syncFolder) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        CLockScope lock(*this);
        const auto found = m_folderCounts.find(WithoutTrailingBackslash(path));
        const uint32_t count = found == m_folderCounts.end() ? 0 : found->second;
        HRESULT hr = S_OK;
        for (uint32_t i = 0; i < count && SUCCEEDED(hr); ++i) {
            hr = ReleaseFolders(path, true, syncFolder);
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"pending folders of %s not all released", path);
        }
        return hr;
    });
}

// --- Completion, error list and reconciliation ------------------------------

int32_t CFileFolderOperationsManager::OnCommandComplete(CFileFolderOperation* record,
                                                        uint8_t unfinished, HANDLE cancelEvent) {
    if (!record) {
        return E_INVALIDARG;
    }
    record->AddRef();
    const int32_t result = Guarded(__LINE__, int32_t(E_OUTOFMEMORY), [&]() -> int32_t {
        return CompleteOperation(record, unfinished, cancelEvent);
    });
    record->Release();
    return result;
}

int32_t CFileFolderOperationsManager::CompleteOperation(CFileFolderOperation* record,
                                                        uint8_t unfinished, HANDLE cancelEvent) {
    const std::u16string path = record->GetPath();
    const std::u16string userSid = record->GetUserSid();
    bool postedAgain = false;
    std::vector<CFileFolderInfo> afterOwnMoves;
    // A failure here still lets the retry state and the deferred work below go on.
    Guarded(__LINE__, [&] {
        CLockScope lock(*this);
        // Its turn has ended, and a creation it sent with it.
        ForgetCreationSent(record);
        // A thread of an aborted vault stops at once: posting its record again
        // would only spin until the vault is active again.
        const bool aborted = cancelEvent && vxLib::IsSignalled(cancelEvent) &&
                             IsVaultCancelled(userSid, record->GetVaultId());
        if (aborted && record->HasCommands()) {
            record->ClearCommands();
            unfinished = 1;
        }
        if (record->HasCommands()) {
            if (DispatchOperation(record) == FFOM_ACCEPTED) {
                postedAgain = true;
                return;
            }
            // Not posted again: it leaves the pending map like any other.
            record->ClearCommands();
            unfinished = 1;
        }
        if (RemovePendingLocked(record)) {
            record->Release();  // the pending map's reference
            DecrementBatchCount(record);
        } else {
            TraceError(kTrace, u"completed %s was not pending", path);
        }
        const auto [first, last] = m_afterOwnMoves.equal_range(record->GetLocalId());
        for (auto it = first; it != last; ++it) {
            afterOwnMoves.push_back(std::move(it->second));
        }
        m_afterOwnMoves.erase(first, last);
        if (unfinished && record->GetLocalId() != 0 && !aborted) {
            AddToErrorList(record);
        } else {
            // Also an aborted vault's items: nothing counts them any more.
            ReleaseFolders(path, record->IsFolder(), record->GetItemText2());
        }
    });
    if (postedAgain) {
        return FFOM_POSTED_AGAIN;
    }
    if (GetPendingCount() == 0) {
        CPendingTransfers::Get().ClearCounters(userSid);
        if (!SyncCanRun()) {
            m_skipCounter.store(0);
            WriteRetryStateForAll(false);
        } else if (GetErrorCount() == 0) {
            WriteRetryStateForAll(false);
        } else if (m_skipCounter.load() != 0) {
            ReconcileVaults();
        } else {
            WriteRetryStateForAll(true);
            if (!m_hasTimer || !m_timer.Arm(kReconcileDelayMs)) {
                TraceError(kTrace, u"retry timer not armed");
            }
        }
    }
    ReleaseDeferred(path);
    for (const CFileFolderInfo& change : afterOwnMoves) {
        AddOperation(change);
    }
    return FFOM_ACCEPTED;
}

void CFileFolderOperationsManager::AddToErrorList(CFileFolderOperation* record) {
    std::vector<uint64_t>& ids = m_errorList[record->GetUserSid()][record->GetVaultId()];
    const uint64_t localId = record->GetLocalId();
    if (std::find(ids.begin(), ids.end(), localId) != ids.end()) {
        return;  // listed once: its folders are held once
    }
    ids.push_back(localId);
    LogEventInformation(u"Added %I64u to FFOM error list, path = %s", localId, record->GetPath());
}

bool CFileFolderOperationsManager::TakeFromErrorList(const std::u16string& userSid,
                                                     const std::u16string& vaultId,
                                                     uint64_t localId) {
    const auto user = m_errorList.find(userSid);
    if (user == m_errorList.end()) {
        return false;
    }
    const auto vault = user->second.find(vaultId);
    if (vault == user->second.end()) {
        return false;
    }
    std::vector<uint64_t>& ids = vault->second;
    const auto found = std::find(ids.begin(), ids.end(), localId);
    if (found == ids.end()) {
        return false;
    }
    ids.erase(found);
    return true;
}

HRESULT CFileFolderOperationsManager::RemoveFromErrorList(const std::u16string& userSid,
                                                          const std::u16string& vaultId,
                                                          const std::u16string& path) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!m_cache) {
            return E_INVALIDARG;
        }
        CLockScope lock(*this);
        const auto user = m_errorList.find(userSid);
        if (user == m_errorList.end() || user->second.find(vaultId) == user->second.end()) {
            return S_OK;
        }
        std::vector<uint64_t>& ids = user->second[vaultId];
        HRESULT hr = S_OK;
        for (auto it = ids.begin(); it != ids.end();) {
            std::u16string rowPath;
            hr = m_cache->GetPathById(userSid.c_str(), vaultId.c_str(), *it, rowPath);
            if (SUCCEEDED(hr) && !rowPath.empty() && (rowPath == path || IsBelow(rowPath, path))) {
                it = ids.erase(it);
            } else {
                ++it;
            }
        }
        return hr;
    });
}

size_t CFileFolderOperationsManager::GetErrorCount() {
    CLockScope lock(*this);
    size_t count = 0;
    for (const auto& [user, vaults] : m_errorList) {
        for (const auto& [vault, ids] : vaults) {
            count += ids.size();
        }
    }
    return count;
}

size_t CFileFolderOperationsManager::GetPendingCount() {
    CLockScope lock(*this);
    return m_pending.size();
}

uint32_t CFileFolderOperationsManager::GetBatchCount(const std::u16string& userSid,
                                                     uint32_t batchKey) {
    CLockScope lock(*this);
    const auto user = m_batchCounts.find(userSid);
    if (user == m_batchCounts.end()) {
        return 0;
    }
    const auto found = user->second.find(batchKey);
    return found == user->second.end() ? 0 : found->second;
}

void CFileFolderOperationsManager::DecrementBatchCount(CFileFolderOperation* record) {
    auto& counts = m_batchCounts[record->GetUserSid()];
    const auto found = counts.find(record->GetBatchKey());
    if (found == counts.end() || found->second == 0) {
        TraceError(kTrace, u"no batch count for %s", record->GetPath());
        return;
    }
    if (--found->second == 0) {
        counts.erase(found);
    }
}

void CFileFolderOperationsManager::WriteRetryState(const std::u16string& userSid, bool scheduled) {
    CSettingsAccess settings;
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + userSid;
    const HRESULT hr = settings.SetDword(key.c_str(), u"RetryState", scheduled ? 1 : 0, true);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"RetryState of %s not written: 0x%08X", userSid, uint32_t(hr));
    }
}

void CFileFolderOperationsManager::WriteRetryStateForAll(bool scheduled) {
    std::vector<std::u16string> users;
    {
        CLockScope lock(*this);
        for (const auto& [user, vaults] : m_errorList) {
            users.push_back(user);
        }
    }
    for (const std::u16string& user : users) {
        WriteRetryState(user, scheduled);
    }
}

bool CFileFolderOperationsManager::SyncCanRun() {
    SyncActiveProbe probe;
    {
        std::lock_guard guard(g_syncActiveLock);
        probe = g_syncActive;
    }
    return probe ? probe() : NS_TARVO_UTILS::IsSyncActive();
}

void CFileFolderOperationsManager::OnTimer(HANDLE stopSignal) {
    Guarded(__LINE__, [&] {
        if (stopSignal && vxLib::IsSignalled(stopSignal)) {
            return;
        }
        if (!SyncCanRun()) {
            m_skipCounter.store(0);
            WriteRetryStateForAll(false);
            return;
        }
        if (GetPendingCount() != 0) {
            ++m_skipCounter;
            return;
        }
        ReconcileVaults();
    });
}

// The vaults' reconciliation walks the disk and the database; it runs without
// the manager's lock, so admissions, completions and pending-path queries
// from other threads go on meanwhile. One runs at a time.
void CFileFolderOperationsManager::ReconcileVaults() {
    if (m_reconciling.exchange(true)) {
        return;
    }
    // Cleared however the walk ends, or no reconciliation would run again.
    struct ReconcilingScope {
        std::atomic<bool>& flag;
        ~ReconcilingScope() { flag.store(false); }
    } reconciling{m_reconciling};
    VaultLister lister;
    VaultReconciler reconciler;
    {
        CLockScope lock(*this);
        lister = m_vaultLister;
        reconciler = m_vaultReconciler;
    }
    std::vector<std::u16string> users;
    for (const VaultKey& vault : lister ? lister() : std::vector<VaultKey>()) {
        TraceInfo(kTrace, u"reconcile vault %s of %s", vault.vaultId, vault.userSid);
        if (const HRESULT hr = reconciler ? reconciler(vault) : S_FALSE; FAILED(hr)) {
            TraceError(kTrace, u"vault %s of %s not reconciled: 0x%08X", vault.vaultId,
                       vault.userSid, uint32_t(hr));
        }
        if (std::find(users.begin(), users.end(), vault.userSid) == users.end()) {
            users.push_back(vault.userSid);
        }
    }
    for (const std::u16string& user : users) {
        WriteRetryState(user, false);
    }
    m_skipCounter.store(0);
}

// --- Selective sync -----------------------------------------------------------

void CFileFolderOperationsManager::AttachSelectiveSyncSink() {
    if (m_cache) {
        m_cache->SetSelectiveSyncSink(this);
    }
}

// A folder without a server row is skipped and reported; the rest still count.
HRESULT CFileFolderOperationsManager::OnSelectiveSyncChanged(
    const std::u16string& userSid, const std::u16string& accountId, const std::u16string& vaultId,
    const NodeBankSelectiveSyncChanges& changes) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string syncFolder;
        if (const HRESULT hr = m_syncFolderReader({userSid, accountId, vaultId}, syncFolder);
            FAILED(hr)) {
            TraceError(kTrace, u"no sync folder for %s %s %s", userSid, accountId, vaultId);
            return hr;
        }
        std::u16string machineId;
        if (!NS_TARVO_UTILS::GetMachineId(machineId)) {
            TraceWarning(kTrace, u"no machine id");
        }
        if (!m_cache) {
            return E_INVALIDARG;
        }
        HRESULT result = S_OK;
        for (const auto& [path, values] : changes) {
            const auto [oldValue, newValue] = values;
            const bool exclude = oldValue == 0 && newValue == 1;
            const bool include = oldValue == 1 && newValue == 0;
            if (!exclude && !include) {
                TraceInfo(kTrace, u"selective sync of %s: %u to %u", path, oldValue, newValue);
                continue;
            }
            RecordHolder row;
            if (!row.record || FAILED(m_cache->GetFolderByPath(path.c_str(), row.record, true)) ||
                !row.record->HasServerPath()) {
                TraceError(kTrace, u"no server folder row for %s", path);
                result = E_FAIL;
                continue;
            }
            CFileFolderInfo change;
            change.SetServiceItem(row.record->GetServiceItem());
            change.SetKind(exclude ? CMD_SELECTIVE_SYNC_EXCLUDE : CMD_SELECTIVE_SYNC_INCLUDE);
            change.SetSyncFolder(syncFolder);
            change.SetMachineId(machineId);
            change.SetUserSid(userSid);
            change.SetAccountId(accountId);
            change.SetVaultId(vaultId);
            change.SetLocalId(row.record->GetLocalId());
            if (exclude) {
                change.SetLocalParentId(row.record->GetLocalParentId());
            }
            AddOperation(change);
        }
        return result;
    });
}

HRESULT ReadSyncFolderFromSettings(const VaultKey& vault, std::u16string& path) {
    CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(), vault.vaultId.c_str());
    return settings.GetSyncFolderPath(path);
}
