// The steps the handlers share.
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "include/EventLogWriter.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/VaultSettings.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/text/CaseMap.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/cache/VorNodeBank.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"
#include "service/core/ServerStatus.h"
#include "service/core/TokenRenewal.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/UniquePath.h"
#include "vxlib/Runtime/vxErrorReport.h"

using namespace commandthread;

namespace {

// Shared by all command threads and read afresh by WaitBeforeRetry, so a new value takes effect
// from the next wait on; a wait already running keeps its old length.
std::atomic<DWORD> g_retryWaitMs{kRetryWaitMs};
std::mutex g_sleeperLock;
// Read and replaced only under g_sleeperLock. While it is empty, RunRequest leaves the request's
// own way of waiting as it is.
std::function<void(DWORD)> g_requestSleeper;

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
    return EqualsNoCase(a, b);
}

// The used quota an upload's answer brings is written at most once a second
// per vault, and the last one at the end of the vault's batch: a settings
// write per upload would cost the daemon a write and every process keeping
// the vault's settings a notice.
constexpr ULONGLONG kQuotaWriteIntervalMs = 1000;
// Zero stands for "none" in both numbers: no write yet, and nothing held back. That works because
// StoreUsedQuota drops a quota of 0 before it gets here. The account is filled in only along with
// held-back bytes, for the later flush.
struct QuotaWrite {
    ULONGLONG lastWriteMs = 0;
    uint64_t pendingBytes = 0;
    std::u16string accountId;
};
std::mutex g_quotaLock;
// By user SID and vault id.
std::map<std::pair<std::u16string, std::u16string>, QuotaWrite> g_quotaWrites;

// Called after g_quotaLock is released, so a slow settings write holds up no other thread's
// upload. A failed write is traced and not put back as pending; the next quota an answer brings
// takes its place.
void WriteUsedQuota(const std::u16string& userSid, const std::u16string& accountId,
                    const std::u16string& vaultId, uint64_t quota) {
    CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
    const HRESULT hr = settings.SetUsedQuota(quota);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Used quota of %s not stored: 0x%08X", vaultId, uint32_t(hr));
    }
}

}  // namespace

void CCommandThread::SetRetryWaitMs(DWORD waitMs) {
    g_retryWaitMs.store(waitMs);
}

void CCommandThread::SetRequestSleeper(std::function<void(DWORD)> sleeper) {
    std::lock_guard guard(g_sleeperLock);
    g_requestSleeper = std::move(sleeper);
}

bool CCommandThread::HasServices() const {
    return m_cache != nullptr && m_manager != nullptr;
}

// Without a stop event the answer is false, so such a thread runs on until its work is done.
bool CCommandThread::IsStopping() {
    return m_stopEvent && m_stopEvent->IsSignaled();
}

// The settings are read last, after the two checks that need no read. A bind state that cannot be
// read counts as not bound, so in doubt the command does not run.
bool CCommandThread::IsVaultSyncable() {
    if (!CFileFolderOperationsManager::SyncCanRun()) {
        return false;
    }
    if (IsStopping()) {
        return false;
    }
    CVaultSettings settings(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
    bool bound = false;
    const HRESULT hr = settings.GetBindState(bound);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"BindState of %s %s %s unread: 0x%08X", m_userSid, m_accountId,
                     m_vaultId, uint32_t(hr));
        return false;
    }
    return bound;
}

bool CCommandThread::FinishCommand(bool force) {
    // The running command is still in the queue here, as UploadFile pops it only afterwards: a
    // count of 1 means nothing follows, 2 means one more waits. Without force the state is then
    // left alone and the caller gets false; with force the item is marked in step whatever is
    // queued.
    if (m_operation->GetCommandCount() >= 2 && !force) {
        TraceInfo(kTrace, u"More commands follow for %s", m_operation->GetPath());
        return false;
    }
    m_operation->SetState(NODEBANK_STATE_IN_STEP);
    return true;
}

// Tries up to five times with 100 ms after each failure, so a file that stays unreadable costs
// about half a second before the answer is false.
bool CCommandThread::ReadFileIdentity(FileIdentity& identity) {
    const std::u16string path = m_operation->GetPath();
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (GetFileIdentityW(path, identity) == ERROR_SUCCESS) {
            return true;
        }
        TraceWarning(kTrace, u"No identity of %s, waiting 100 ms", path);
        const HANDLE stop = StopHandle();
        // With a stop event the wait on it doubles as the pause, and a signal ends the loop.
        // Without one, the comma expression sleeps and yields false, so the loop goes on.
        if (stop ? WaitForSingleObject(stop, 100) == WAIT_OBJECT_0 : (Sleep(100), false)) {
            TraceInfo(kTrace, u"Stopped while reading the identity of %s", path);
            break;
        }
    }
    // Clears whatever a failed attempt may have left, so the caller sees an empty identity along
    // with false.
    identity = FileIdentity();
    return false;
}

// On failure both outputs keep what the caller put in them. UploadFile starts them at 0, which
// StoreFileIdentity takes as unknown.
bool CCommandThread::ReadFileIdentity(uint64_t& fileId, uint64_t& lastWriteTime) {
    FileIdentity identity;
    if (!ReadFileIdentity(identity)) {
        return false;
    }
    fileId = identity.inode;
    lastWriteTime = identity.lastWriteTime;
    return true;
}

// A value of 0 means unknown and leaves the record's earlier value standing. A caller that wants
// the write time cleared has to do it itself, as UploadFile does for a file that grew while it
// went up.
void CCommandThread::StoreFileIdentity(uint64_t fileId, uint64_t lastWriteTime) {
    if (fileId != 0) {
        m_operation->SetFsId(fileId);
    } else {
        TraceWarning(kTrace, u"No file id of %s", m_operation->GetPath());
    }
    if (lastWriteTime != 0) {
        m_operation->SetOsUpdatedAt(lastWriteTime);
    } else {
        TraceWarning(kTrace, u"No write time of %s", m_operation->GetPath());
    }
}

// The attempt number serves the trace alone: the pause has the same length each time. The result
// is 0 also when a stop cut the wait short, so callers cannot tell the two apart by it.
int32_t CCommandThread::WaitBeforeRetry(int32_t attempt) {
    const DWORD waitMs = g_retryWaitMs.load();
    TraceInfo(kTrace, u"Waiting %u ms before attempt %d for %s", waitMs, attempt,
              m_operation->GetPath());
    // A stop of the vault ends the wait at once; the command is then aborted
    // by its next transfer or by the syncable check.
    const HANDLE stop = StopHandle();
    if (stop) {
        WaitForSingleObject(stop, waitMs);
    } else {
        Sleep(waitMs);
    }
    return 0;
}

bool CCommandThread::MoveItem(const std::u16string& oldPath, const std::u16string& newPath,
                              DWORD flags, bool folder) {
    CFolderUtil& own = GetFolderUtil();
    const int32_t created = folder ? OWN_FOLDER_CREATED : OWN_FILE_CREATED;
    const int32_t moved = folder ? OWN_FOLDER_MOVED : OWN_FILE_MOVED;
    // One move is recorded in both shapes, as a deletion plus a creation and as a move from old to
    // new. The records go in before the disk is touched and are all withdrawn if the move fails,
    // so none stands for a change that never happened.
    own.AddOwnChange(OWN_DELETED, oldPath);
    own.AddOwnChange(created, newPath);
    own.AddOwnChange(moved, oldPath, newPath);
    if (!MoveFileExW(oldPath.c_str(), newPath.c_str(), flags)) {
        // Taken before the trace and the clean-up, whose own calls may overwrite the thread's last
        // error; it is set again just before returning, so the caller can still read why the move
        // failed.
        const DWORD error = GetLastError();
        TraceError(kTrace, u"Move of %s to %s failed: %u", oldPath, newPath, error);
        own.RemoveOwnChange(created, newPath);
        own.RemoveOwnChange(OWN_DELETED, oldPath);
        own.RemoveOwnChange(moved, oldPath, newPath);
        ReportOccurrence(8, 2);
        SetLastError(error);
        return false;
    }
    LogEventInformation(u"Moved / Renamed item from %s to %s successfully", oldPath, newPath);
    return true;
}

bool CCommandThread::CopyItem(const std::u16string& source, const std::u16string& target) {
    CFolderUtil& own = GetFolderUtil();
    // Recorded ahead of the occupied check too, so that an occupied target and a failed copy share
    // one way out that withdraws it.
    own.AddOwnChange(OWN_FILE_CREATED, target);
    // A file already at the target belongs to someone else: it is never
    // replaced by a copy.
    const bool occupied = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    if (occupied || !NS_TARVO_UTILS::CopyPathSilently(source.c_str(), target.c_str())) {
        TraceError(kTrace, u"Copy of %s to %s failed%s", source, target,
                   occupied ? u": the target exists" : u"");
        own.RemoveOwnChange(OWN_FILE_CREATED, target);
        ReportOccurrence(8, 2);
        return false;
    }
    return true;
}

HRESULT CCommandThread::RefreshLocalParentId() {
    const ServiceItem target = m_operation->GetUpdatedServiceItem();
    RowHolder row;
    // The last argument picks the table: false reads the local rows, true the server's. So a
    // server id is looked up here to find the matching local folder.
    const HRESULT hr = m_cache->GetFolderByServerId(target.parent_serviceitem_id(), m_vaultId,
                                                    m_userSid, row.row, false);
    TraceInfo(kTrace, u"Local parent of %s: %llu, found %llu", m_operation->GetPath(),
              m_operation->GetLocalParentId(), row.row->GetLocalId());
    // A lookup counts as a find only when the row also has a server path. The lookup's own result
    // is returned either way, so a success code alone does not prove that the parent id was
    // changed.
    if (SUCCEEDED(hr) && row.row->HasServerPath()) {
        m_operation->SetLocalParentId(row.row->GetLocalId());
    } else {
        TraceWarning(kTrace, u"No parent row for %s: 0x%08X", m_operation->GetPath(),
                     uint32_t(hr));
    }
    return hr;
}

HRESULT CCommandThread::RefreshIdsFromLocalRow(bool folder) {
    RowHolder row;
    const uint64_t localId = m_operation->GetLocalId();
    const HRESULT hr = folder ? m_cache->GetFolderById(localId, m_vaultId, m_userSid, row.row, false)
                              : m_cache->GetFileById(localId, m_vaultId, m_userSid, row.row, false);
    if (FAILED(hr) || !row.row->HasServerPath()) {
        return hr;
    }
    // Filled in only when both ids are missing; a record that has either one keeps what it has.
    // The record and its target item are checked apart, since one may have ids while the other has
    // none.
    if (m_operation->GetServerId() == 0 && m_operation->GetServerParentId() == 0) {
        m_operation->SetServerId(row.row->GetServerId());
        m_operation->SetServerParentId(row.row->GetServerParentId());
    }
    ServiceItem target = m_operation->GetUpdatedServiceItem();
    if (target.id() == 0 && target.parent_serviceitem_id() == 0) {
        target.set_id(row.row->GetServerId());
        target.set_parent_serviceitem_id(row.row->GetServerParentId());
        // The ids were set on a local copy of the target, so it has to be handed back to the
        // record.
        m_operation->SetUpdatedServiceItem(target);
    }
    return hr;
}

std::u16string CCommandThread::SyncFolder() const {
    std::u16string folder = m_operation->GetItemText2();
    // Drops every trailing backslash, so "D:\Sync\\" becomes "D:\Sync". A text of nothing but
    // backslashes ends up empty, which LocalPathOf refuses.
    while (!folder.empty() && folder.back() == u'\\') {
        folder.pop_back();
    }
    return folder;
}

bool CCommandThread::LocalPathOf(const std::string& serverPath, std::u16string& localPath) const {
    localPath.clear();
    const std::u16string base = SyncFolder();
    const std::u16string path = Utf8ToWide(serverPath);
    // An empty wide path from a non-empty server path means the text could not be converted, and
    // is refused. A server path that is itself empty passes on to MakeLocalPath.
    if (base.empty() || (path.empty() && !serverPath.empty())) {
        return false;
    }
    // MakeLocalPath refuses a path that would leave the sync folder.
    if (!NS_TARVO_UTILS::MakeLocalPath(localPath, path.c_str(), base.c_str(), false)) {
        TraceError(kTrace, u"Server path %s leaves the sync folder", path);
        localPath.clear();
        return false;
    }
    // Callers compare the result with record paths, as UploadFile does with the path it sent, and
    // a trailing backslash would make equal places differ. The trimming stops at the length of the
    // sync folder.
    while (localPath.size() > base.size() && localPath.back() == u'\\') {
        localPath.pop_back();
    }
    return true;
}

// Turns the answer's server path into a local one and brings the disk in line with it. Returns 0
// when nothing on disk had to change, 1 when the item was moved, 2 when it was copied, 3 or 4 when
// it stays where it was, and 5 when the body threw. UploadFile reads the file identity again after
// a 2, because the record then names the copy, which is another file.
int32_t CCommandThread::ApplyServerItemPath(ServiceItem& answer, int32_t type) {
    return Guarded(__LINE__, int32_t(5), [&]() -> int32_t {
        const bool folder = answer.type() == vxschema::kavora::FOLDER;
        const int32_t renameType = folder ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME;
        const int32_t moveType = folder ? CMD_SERVER_FOLDER_MOVE : CMD_SERVER_FILE_MOVE;
        const bool targetType = type == CMD_SERVER_FILE_MOVE || type == CMD_SERVER_FOLDER_MOVE ||
                                type == CMD_SERVER_FILE_RENAME || type == CMD_SERVER_FOLDER_RENAME;
        // Read in one step with the queue: a rename merged meanwhile changes
        // the target, and the item must not be moved back to the answer's place.
        bool queuedMove = false;
        std::u16string current;
        {
            const auto held = m_operation->Hold();
            queuedMove =
                m_operation->HasCommand(renameType, true) || m_operation->HasCommand(moveType, true);
            // The place the item is moved from below. For a server move or rename that is the
            // target path, for other commands the record's own path.
            current = targetType ? m_operation->GetUpdatedPath() : m_operation->GetPath();
        }
        if (queuedMove) {
            TraceInfo(kTrace, u"A queued move or rename of %s makes the server match",
                      m_operation->GetPath());
            answer.set_path(WideToUtf8(m_operation->GetPath()));
            answer.set_name(WideToUtf8(m_operation->GetName()));
            return 0;
        }
        std::u16string localPath;
        if (!LocalPathOf(answer.path(), localPath)) {
            // A path outside the sync folder is never applied to the disk.
            answer.set_path(WideToUtf8(m_operation->GetPath()));
            answer.set_name(WideToUtf8(m_operation->GetName()));
            return 3;
        }
        const std::u16string oldName = m_operation->GetName();
        answer.set_path(WideToUtf8(localPath));
        const std::u16string answerName = Utf8ToWide(answer.name());
        LogEventInformation(u"Service item path: %hs, name: %hs; fileFolder path: %s, name: %s",
                            answer.path(), answer.name(), m_operation->GetPath(),
                            m_operation->GetName());
        // A name that differs only in letter case is not taken over, in keeping with the path
        // comparison below.
        if (!EqualNoCase(answerName, m_operation->GetName())) {
            LogEventInformation(u"Overwrite name %s with updated name: %s", m_operation->GetName(),
                                answerName);
            m_operation->SetName(answerName);
        }
        if (EqualNoCase(localPath, current)) {
            // Only letter case differs: the item keeps its name on disk, and
            // the rows keep the name the disk has (another case is another
            // file here).
            answer.set_path(WideToUtf8(current));
            if (EqualNoCase(answerName, m_operation->GetName())) {
                answer.set_name(WideToUtf8(m_operation->GetName()));
            }
            return 0;
        }
        LogEventInformation(u"Overwrite path with updated path: %s", localPath);
        // Set ahead of the disk change. If neither the move nor the copy works, path and name are
        // both put back further down, so record, answer and disk agree again.
        m_operation->SetPath(localPath);
        // Never over another local item: the move fails instead, and the item
        // stays where it is.
        if (MoveItem(current, localPath, 0, folder)) {
            return 1;
        }
        int32_t answerCode = 3;
        // Only a new upload falls back to a copy. The original then stays at its old place while
        // the record goes on with the copy.
        if (type == CMD_UPLOAD_NEW_FILE && CopyItem(current, localPath)) {
            return 2;
        }
        if (type == CMD_UPLOAD_NEW_FILE) {
            answerCode = 4;
        }
        // Something lies at the wanted path, so the failure is put down to it and the path is
        // remembered as kept. With nothing there, the move failed for another reason and no path
        // is noted.
        if (GetFileAttributesW(localPath.c_str()) != INVALID_FILE_ATTRIBUTES) {
            LogEventInformation(u"Kept %s: %s stays at %s", localPath, answerName, current);
            m_keptPaths.push_back(localPath);
        }
        // The item stays where and as it is; the rows say so.
        m_operation->SetPath(current);
        m_operation->SetName(oldName);
        answer.set_path(WideToUtf8(current));
        answer.set_name(WideToUtf8(oldName));
        return answerCode;
    });
}

HRESULT CCommandThread::ApplyFolderSettingsTree(CFileFolderOperation* operation, bool recursive) {
    return Guarded(__LINE__, HRESULT(E_OUTOFMEMORY), [&]() -> HRESULT {
        const std::u16string path = operation->GetPath();
        // Worked out once for the top folder and used for the whole tree, since a flagged ancestor
        // of the top is an ancestor of each folder below it too.
        const bool shared = FindFlaggedAncestor(m_cache, path);
        HRESULT hr = CFolderUtil::ApplyFolderSettings(path, shared);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Folder settings of %s: 0x%08X", path, uint32_t(hr));
            return hr;
        }
        if (!recursive || !m_cache) {
            return hr;
        }
        NodeBankOperationMap folders;
        const HRESULT listed = m_cache->GetDescendantFolders(path.c_str(), folders, false);
        if (FAILED(listed)) {
            TraceError(kTrace, u"Folders under %s: 0x%08X", path, uint32_t(listed));
            return listed;
        }
        for (const auto& [folderPath, row] : folders) {
            // A folder below that fails is traced and passed over, so the rest still get their
            // settings; the result reports the top folder's own outcome.
            const HRESULT one = CFolderUtil::ApplyFolderSettings(folderPath, shared);
            if (FAILED(one)) {
                TraceWarning(kTrace, u"Folder settings of %s: 0x%08X", folderPath, uint32_t(one));
            }
        }
        ReleaseNodeBankOperations(folders);
        return hr;
    });
}

// Stamps a change with the vault's identity and the record's sync folder and machine id. Local row
// ids are not set: a caller that needs them adds them, as QueueServerMoveRename does.
CFileFolderInfo CCommandThread::MakeChange(int32_t kind, const ServiceItem& item) const {
    CFileFolderInfo change;
    change.SetKind(kind);
    change.SetServiceItem(item);
    change.SetSyncFolder(m_operation->GetItemText2());
    change.SetMachineId(m_operation->GetItemText1());
    change.SetUserSid(m_userSid);
    change.SetAccountId(m_accountId);
    change.SetVaultId(m_vaultId);
    return change;
}

int32_t CCommandThread::SubmitChange(const CFileFolderInfo& change) {
    const int32_t answer = m_manager->AddOperation(change);
    // Any answer but FFOM_ACCEPTED becomes CMDRES_FAILED; the manager's exact answer survives only
    // in the trace.
    if (answer != FFOM_ACCEPTED) {
        TraceWarning(kTrace, u"Kind %d for %s not queued: %d", change.GetKind(), change.GetPath(),
                     answer);
        return CMDRES_FAILED;
    }
    return CMDRES_OK;
}

int32_t CCommandThread::QueueUploadNew(const ServiceItem& item) {
    return SubmitChange(MakeChange(CMD_UPLOAD_NEW_FILE, item));
}

// A move may change the name as well as the folder, so it is queued as two changes, the rename
// before the move, both with the same target. A plain rename queues just itself. Any other type
// queues nothing and still counts as done.
int32_t CCommandThread::QueueServerMoveRename(const ServiceItem& target, int32_t type) {
    std::vector<int32_t> kinds;
    switch (type) {
        case CMD_SERVER_FILE_MOVE:
            kinds = {CMD_SERVER_FILE_RENAME, CMD_SERVER_FILE_MOVE};
            break;
        case CMD_SERVER_FOLDER_MOVE:
            kinds = {CMD_SERVER_FOLDER_RENAME, CMD_SERVER_FOLDER_MOVE};
            break;
        case CMD_SERVER_FILE_RENAME:
        case CMD_SERVER_FOLDER_RENAME:
            kinds = {type};
            break;
        default:
            TraceWarning(kTrace, u"No move or rename for type %d", type);
            return CMDRES_OK;
    }
    int32_t result = CMDRES_OK;
    const ServiceItem item = m_operation->GetServiceItem();
    for (const int32_t kind : kinds) {
        CFileFolderInfo change = MakeChange(kind, item);
        change.SetUpdatedServiceItem(target);
        change.SetLocalId(m_operation->GetLocalId());
        change.SetLocalParentId(m_operation->GetLocalParentId());
        // A refused change does not keep the next from being queued, but one refusal is enough to
        // make the whole result a failure.
        if (SubmitChange(change) != CMDRES_OK) {
            result = CMDRES_FAILED;
        }
    }
    return result;
}

bool CCommandThread::ReadAccessToken(std::u16string& token) {
    CVaultSettings settings(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
    const HRESULT hr = settings.GetAuthToken(token);
    if (FAILED(hr) || token.empty()) {
        TraceError(kTrace, u"No token for %s %s %s: 0x%08X", m_userSid, m_accountId, m_vaultId,
                   uint32_t(hr));
        return false;
    }
    // Remembered so that StoreRenewedToken can tell a truly new token from this one handed back,
    // and spare a settings write.
    m_knownToken = token;
    return true;
}

// The status and minor code are references to the variables the request itself writes to, so after
// each run they hold that run's outcome. The end value tells the caller which way it went: for
// StatusHandled the vault-wide reaction has been made already, and after RenewFailed UploadFile
// leaves its command queued.
int32_t CCommandThread::RunRequest(PyrelRequest& request, const int32_t& httpStatus,
                                   const int32_t& minorCode, RequestEnd& end) {
    {
        std::lock_guard guard(g_sleeperLock);
        if (g_requestSleeper) {
            request.SetSleeper(g_requestSleeper);
        }
    }
    int32_t result = request.ExecuteWithRetry();
    if (result == 0) {
        end = RequestEnd::Succeeded;
        return result;
    }
    if (!HandleServerStatus(httpStatus, minorCode, m_userSid, m_accountId, m_vaultId)) {
        TraceWarning(kTrace, u"Status %d of %s dealt with for the vault", httpStatus,
                     m_operation->GetPath());
        end = RequestEnd::StatusHandled;
        return result;
    }
    // The token is renewed once per call. If the second run fails as well, even with another 401,
    // the end is Failed and the caller judges by the status of that second run.
    if (httpStatus == 401) {
        TraceInfo(kTrace, u"Token of vault %s refused; renewing", m_vaultId);
        std::u16string token;
        if (FAILED(RenewToken(m_userSid, m_accountId, m_vaultId, token))) {
            TraceError(kTrace, u"Token of vault %s not renewed", m_vaultId);
            ReportOccurrence(E_FAIL, 2);
            end = RequestEnd::RenewFailed;
            return result;
        }
        request.SetAuthToken(token);
        result = request.ExecuteWithRetry();
        if (result == 0) {
            // The renewed token is the vault's from now on, also when the
            // answer carries none of its own.
            StoreRenewedToken(token);
            end = RequestEnd::Succeeded;
            return result;
        }
    }
    end = RequestEnd::Failed;
    return result;
}

void CCommandThread::StoreRenewedToken(const std::u16string& token) {
    // An answer without a renewed token keeps the current one, and so does
    // one that hands back the token this thread just read.
    if (token.empty() || token == m_knownToken) {
        return;
    }
    CVaultSettings settings(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
    const HRESULT hr = settings.SetAuthToken(token.c_str());
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Renewed token not stored: 0x%08X", uint32_t(hr));
        return;
    }
    // Set only once the store has worked, so the same token coming back after a failed write is
    // tried again.
    m_knownToken = token;
}

// With the clock at 5000 the first quota is written at once. Those at 5300 and 5700 are held back,
// the later replacing the earlier, and one at 6200 is written, which also clears the held one.
// Without a further upload, FlushUsedQuotas writes what is left.
void CCommandThread::StoreUsedQuota(uint64_t quota) {
    if (quota == 0) {
        return;
    }
    {
        std::lock_guard lock(g_quotaLock);
        QuotaWrite& write = g_quotaWrites[{m_userSid, m_vaultId}];
        const ULONGLONG now = GetTickCount64();
        if (write.lastWriteMs != 0 && now - write.lastWriteMs < kQuotaWriteIntervalMs) {
            write.pendingBytes = quota;
            write.accountId = m_accountId;
            return;
        }
        write.lastWriteMs = now;
        write.pendingBytes = 0;
    }
    WriteUsedQuota(m_userSid, m_accountId, m_vaultId, quota);
}

// Covers each vault in the map that has a held-back value, not just this thread's. The values are
// collected under the lock and written after it is released.
void CCommandThread::FlushUsedQuotas() {
    struct Pending {
        std::u16string userSid, accountId, vaultId;
        uint64_t bytes;
    };
    std::vector<Pending> pending;
    {
        std::lock_guard lock(g_quotaLock);
        const ULONGLONG now = GetTickCount64();
        for (auto& [vault, write] : g_quotaWrites) {
            if (write.pendingBytes != 0) {
                // Takes the value and zeroes it in one step under the lock, so a second flush does
                // not write it again.
                pending.push_back({vault.first, write.accountId, vault.second,
                                   std::exchange(write.pendingBytes, 0)});
                // The flush counts as a write, so a quota arriving within the next second is held
                // back again.
                write.lastWriteMs = now;
            }
        }
    }
    for (const Pending& write : pending) {
        WriteUsedQuota(write.userSid, write.accountId, write.vaultId, write.bytes);
    }
}

void CCommandThread::ReportOccurrence(HRESULT code, DWORD severity) {
    vxLib::CErrorReport report;
    // The return address lies in the calling function, so the report names the place that saw the
    // failure. Inlined into its caller, this would name a place one level further up.
    report.Report(__builtin_return_address(0), code, severity);
}

// Answers true whenever it cannot prove the file unchanged: with no cached hash to compare
// against, or with content that cannot be read. A caller about to replace the file thus errs on
// the side of keeping it.
bool CCommandThread::HasLocalEdits(const std::u16string& path, const std::u16string& cachedHash) {
    if (cachedHash.empty()) {
        return true;
    }
    std::u16string hash;
    if (ComputeFileSha256(path, hash) != FILE_HASH_OK) {
        // Unreadable content is kept rather than assumed to be in step.
        return true;
    }
    return !HashStringsEqual(hash, cachedHash);
}

// The file is moved, not copied, so on success nothing of it is left at the old path. An empty
// result means the move failed and the file still lies where it was; callers must check for it
// before writing there.
std::u16string CCommandThread::SetAsideConflictCopy(const std::u16string& path) {
    const std::u16string copy = ConflictCopyPath(path);
    if (!MoveItem(path, copy, 0, false)) {
        return {};
    }
    LogEventInformation(u"Kept local changes of %s as %s", path, copy);
    m_keptPaths.push_back(copy);
    return copy;
}
