// Selective sync and folder scans: excluding a server folder removes its
// local copy and its local rows and marks it excluded; including it again
// clears the mark and queues the downloads that bring its content back; a
// folder scan reconciles one folder on disk with the cache.
#include "include/EventLogWriter.h"
#include "include/TarvoUtilsFiles.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/CommandThread.h"
#include "service/core/CommandThreadShared.h"
#include "service/fileops/FullSync.h"

using namespace commandthread;

namespace {

namespace kavora = vxschema::kavora;

// The item kinds these handlers read.
constexpr int32_t kKindScanAfterDelete = 4;
constexpr int32_t kKindExcludeTarget = 5;

}  // namespace

// Works in a fixed order: hashes read, local rows deleted, files deleted, server row marked.
// RunHandler gets false for handing back, so the command is popped whatever the steps return, also
// when the vault is not syncable and nothing is done.
int32_t CCommandThread::ExcludeFolder(const CFileFolderCommand&) {
    const std::u16string path = m_operation->GetPath();
    LogEventInformation(u"Selective Sync Enabled for %s: ", path);
    const bool bound = IsVaultSyncable();
    return RunHandler(u"ExcludeFolder", CMDRES_CACHE_WRITE_FAILED, false, [&]() -> int32_t {
        if (!bound) {
            return CMDRES_OK;
        }
        TraceInfo(kTrace, u"Excluding %s", path);
        // What the cache last synced, read before the local rows go.
        const PathHashes hashes = ReadTreeHashes(path);
        // Rows go before files: when either deletion fails, the handler returns with the tree on
        // disk untouched. The descendants' rows are tried only after the folder's own row.
        HRESULT hr = m_cache->DeleteFolder(m_operation, false);
        if (SUCCEEDED(hr)) {
            hr = m_cache->DeleteDescendants(m_operation, false);
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"Local rows of %s not deleted: 0x%08X", path, uint32_t(hr));
            return CMDRES_CACHE_DELETE_FAILED;
        }
        m_operation->SetSelectiveSync(1);
        m_operation->SetState(NODEBANK_STATE_IN_STEP);
        // What holds changes the server has not seen stays on disk as a
        // conflict copy; it is not sent up into a folder this machine no
        // longer syncs.
        std::vector<std::u16string> undeleted, kept;
        DeleteLocalTree(path, hashes, undeleted, kept);
        if (!undeleted.empty() || !kept.empty()) {
            TraceWarning(kTrace, u"%u items under %s stay on disk",
                         uint32_t(undeleted.size() + kept.size()), path);
        }
        // The swap waits until the row deletions have used the item the record came with, and
        // comes before UpdateServerFolder so that the server row is written from the updated item.
        if (m_operation->GetParameter() == kKindExcludeTarget) {
            m_operation->SetServiceItem(m_operation->GetUpdatedServiceItem());
        }
        // Without a local id (its local row is gone) the row is found by path.
        hr = m_cache->UpdateServerFolder(m_operation, m_operation->GetLocalId() == 0, false);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Server row of %s not updated: 0x%08X", path, uint32_t(hr));
            return CMDRES_CACHE_WRITE_FAILED;
        }
        return CMDRES_OK;
    });
}

int32_t CCommandThread::IncludeFolder(const CFileFolderCommand&) {
    const std::u16string path = m_operation->GetPath();
    LogEventInformation(u"Selective Sync Disabled for %s: ", path);
    const bool bound = IsVaultSyncable();
    return RunHandler(u"IncludeFolder", CMDRES_CACHE_WRITE_FAILED, false, [&]() -> int32_t {
        if (!bound) {
            return CMDRES_OK;
        }
        m_operation->SetSelectiveSync(0);
        // Tells only how the row update went. A failed update does not keep the content from being
        // queued, and a failed listing is only traced: with the row written and no token to read,
        // ReincludeFolder gives CMDRES_NO_TOKEN and the command still ends in CMDRES_OK.
        int32_t answer = CMDRES_OK;
        if (FAILED(
                m_cache->UpdateServerFolder(m_operation, m_operation->GetLocalId() == 0, false))) {
            TraceError(kTrace, u"Server row of %s not updated", path);
            answer = CMDRES_CACHE_WRITE_FAILED;
        }
        const int32_t included = ReincludeFolder(m_operation->GetServiceItem());
        if (included != CMDRES_OK) {
            TraceWarning(kTrace, u"Content of %s not queued: %d", path, included);
        }
        return answer;
    });
}

// Does its own popping instead of using RunHandler, because DeleteServerFolder, called on the way,
// may pop the same command. A vault that is not syncable gives CMDRES_OK without a scan, and the
// command is popped all the same.
int32_t CCommandThread::ScanFolder(const CFileFolderCommand& command) {
    const bool bound = IsVaultSyncable();
    if (!HasServices()) {
        TraceError(kTrace, u"ScanFolder without services");
        m_operation->PopCommand();
        return CMDRES_NO_SERVICES;
    }
    bool popped = false;
    int32_t result = CMDRES_OK;
    if (bound) {
        TraceInfo(kTrace, u"Scanning %s", m_operation->GetPath());
        if (m_operation->GetParameter() == kKindScanAfterDelete) {
            // DeleteServerFolder reads the record, not the command, so the updated item is put in
            // while it runs and the kept one put back before the scan. A failed deletion does not
            // stop the scan.
            const ServiceItem kept = m_operation->GetServiceItem();
            m_operation->SetServiceItem(m_operation->GetUpdatedServiceItem());
            const int32_t deleted = DeleteServerFolder(command);
            if (deleted != CMDRES_OK) {
                TraceWarning(kTrace, u"Server folder before the scan not deleted: %d", deleted);
            }
            // The deletion took the command off unless it handed it back.
            popped = deleted != CMDRES_NO_TOKEN && deleted != CMDRES_RENEW_FAILED;
            m_operation->SetServiceItem(kept);
        }
        result = Guarded(__LINE__, int32_t(CMDRES_SCAN_FAILED), [&]() -> int32_t {
            std::unique_ptr<CFullSync> scan = CFullSync::CreateForFolder(
                m_userSid, m_accountId, m_vaultId, m_operation, m_manager, m_cache);
            if (!scan || !scan->Run()) {
                TraceError(kTrace, u"Scan of %s failed", m_operation->GetPath());
                return CMDRES_SCAN_FAILED;
            }
            // Reached only after a successful scan. The record is completed first because
            // UpdateFolder writes the rows from it; after a failed scan the mark stays as it was
            // and this write is skipped.
            m_operation->SetSelectiveSync(0);
            StoreFileIdentity();
            FinishCommand(false);
            if (FAILED(m_cache->UpdateFolder(m_operation, true, false))) {
                TraceError(kTrace, u"Rows of %s not updated", m_operation->GetPath());
                return CMDRES_CACHE_UPDATE_FAILED;
            }
            return CMDRES_OK;
        });
    }
    if (!popped) {
        m_operation->PopCommand();
    }
    TraceInfo(kTrace, u"ScanFolder done: %d", result);
    return result;
}

// Lists the folder on the server, drops the server rows below its local path and submits a change
// for each listed entry; the creating and downloading is left to those changes. The token and the
// listing come first, so that a failure there leaves the rows in place.
int32_t CCommandThread::ReincludeFolder(const ServiceItem& folder) {
    std::u16string token;
    if (!ReadAccessToken(token)) {
        return CMDRES_NO_TOKEN;
    }
    ServiceItemList files, folders;
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    GetServiceItemInfoRequest request(BaseUrl(), token, m_operation->GetItemText1(), folder.id(),
                                      &files, &folders, true, &renewed, &status, &minor);
    RequestEnd end = RequestEnd::Failed;
    const int32_t result = RunRequest(request, status, minor, end);
    TraceInfo(kTrace, u"Listing of folder %llu: %d, %d", folder.id(), result, status);
    // RunRequest has dealt with the status already: nothing is queued, yet the caller sees no
    // failure.
    if (end == RequestEnd::StatusHandled) {
        return CMDRES_OK;
    }
    if (end != RequestEnd::Succeeded) {
        return CMDRES_INCLUDE_FAILED;
    }
    StoreRenewedToken(renewed);

    std::u16string localPath;
    if (!LocalPathOf(folder.path(), localPath)) {
        return CMDRES_INCLUDE_FAILED;
    }
    RowHolder below;
    ServiceItem rowItem;
    rowItem.set_path(WideToUtf8(localPath));
    below.row->SetServiceItem(rowItem);
    if (FAILED(m_cache->DeleteDescendants(below.row, true))) {
        TraceWarning(kTrace, u"Server rows under %s not deleted", localPath);
    }
    // Read once, so that the changes of one inclusion carry the same value; a read for each entry
    // could differ.
    const uint32_t batch = NS_TARVO_UTILS::TickBucket5s();
    auto submit = [&](int32_t kind, ServiceItem item) {
        std::u16string path;
        if (!LocalPathOf(item.path(), path)) {
            // An entry that would leave the sync folder is never written.
            return;
        }
        item.set_path(WideToUtf8(path));
        CFileFolderInfo change = MakeChange(kind, item);
        change.SetAuxValue2(batch);
        SubmitChange(change);
    };
    ServiceItem top = folder;
    top.set_path(WideToUtf8(localPath));
    // The folder goes first, then the folders below it, then the files, so that creations are
    // submitted ahead of the downloads into them. Two listed folders and three files make six
    // changes, three creations and three downloads, if each path converts.
    submit(CMD_LOCAL_FOLDER_CREATE, top);
    for (const ServiceItem& item : folders) {
        submit(CMD_LOCAL_FOLDER_CREATE, item);
    }
    for (const ServiceItem& item : files) {
        submit(CMD_DOWNLOAD_NEW_FILE, item);
    }
    return CMDRES_OK;
}
