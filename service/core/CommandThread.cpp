/*
 * Drains one operation's command queue and settles the outcome. Run obtains the manager and cache,
 * then loops over Execute, which loads the ids of the current command into members and dispatches
 * it by type. The handlers and ReadUnsynced work from those members, so Execute has to come first.
 * After each command the cache row decides whether the item still counts as unsynced, and the last
 * such answer goes to the manager in ReportComplete. Batch bookkeeping follows the report.
 */
#include "service/core/CommandThread.h"

#include <atomic>
#include <mutex>

#include "include/SettingsAccess.h"
#include "platform/trace/Trace.h"
#include "service/core/CommandThreadShared.h"
#include "service/core/ServerStatus.h"
#include "service/core/ServiceObjects.h"

using namespace commandthread;

// Takes its own reference on the operation, which the destructor gives back. A null operation is
// accepted, and Run then returns at once.
CCommandThread::CCommandThread(CFileFolderOperation* operation, StopEvent stopEvent)
    : m_operation(operation), m_stopEvent(std::move(stopEvent)) {
    if (m_operation) {
        m_operation->AddRef();
    }
}

// Gives back what the constructor and Run acquired. The manager and cache stay null when Run ended
// before asking for them, hence the checks.
CCommandThread::~CCommandThread() {
    m_stopEvent.reset();
    if (m_cache) {
        m_cache->Release();
        m_cache = nullptr;
    }
    if (m_manager) {
        m_manager->Release();
        m_manager = nullptr;
    }
    if (m_operation) {
        m_operation->Release();
        m_operation = nullptr;
    }
}

// Tells results that make the remaining commands pointless from those that concern one command
// only. For example, 14 (no token) would stop the next command too, while 10 (a local operation
// failed) lets the queue go on.
bool CCommandThread::ClearsQueue(int32_t result) {
    switch (result) {
        case CMDRES_NO_TOKEN:
        case CMDRES_RENEW_FAILED:
        case CMDRES_GONE_OR_ABORTED:
        case CMDRES_VAULT_STATE:
        case CMDRES_ACCOUNT_STATE:
            return true;
        default:
            return false;
    }
}

bool CCommandThread::IsSimpleTransfer() const {
    return m_operation && m_operation->IsSimpleTransfer();
}

// A null thread on either side answers false before any operation is read.
bool CCommandThread::AreBothSimpleTransfers(const CCommandThread* a, const CCommandThread* b) {
    return a && b &&
           CFileFolderOperation::BothAreSimpleTransfers(a->m_operation, b->m_operation);
}

HANDLE CCommandThread::StopHandle() const {
    return m_stopEvent ? m_stopEvent->GetHandle() : nullptr;
}

void CCommandThread::Run(HANDLE poolStop) {
    if (!m_operation) {
        return;
    }
    // Copied before the loop because a handler may give the operation another path; the closing
    // traces name the path the run started with.
    const std::u16string path = m_operation->GetPath();
    // A zero timeout only polls. Anything but WAIT_TIMEOUT, a failed wait included, counts as
    // stopping; a null handle skips the test.
    if (poolStop && WaitForSingleObject(poolStop, 0) != WAIT_TIMEOUT) {
        // The pool is going down: nothing runs and nothing is reported, as
        // the manager is stopping with it.
        TraceInfo(kTrace, u"Pool stopping, %s not run", path);
        return;
    }
    const HRESULT managerResult = CServiceObjects::GetOperationsManager(&m_manager);
    // Without a manager the cache is not asked for and takes over the manager's error, so the
    // trace below shows the first failure.
    const HRESULT cacheResult =
        SUCCEEDED(managerResult) ? CServiceObjects::GetNodeBank(&m_cache) : managerResult;
    if (FAILED(managerResult) || !m_manager || FAILED(cacheResult) || !m_cache) {
        TraceError(kTrace, u"No services for %s: 0x%08X", path, uint32_t(cacheResult));
        // No handler can run. The operation still goes back to the manager
        // (when there is one), its commands dropped and the item left on the
        // error list, so that the path is reconciled later instead of staying
        // pending for ever.
        if (m_manager) {
            m_operation->ClearCommands();
            ReportComplete(true);
        }
        return;
    }

    bool unsynced = false;
    // The loop ends only because each command is taken off by its handler or cleared here. A
    // failure that does not clear the queue lets the next command run.
    while (m_operation->HasCommands()) {
        const int32_t result = Execute();
        // The waiting command is still queued, so this leaves without clearing: another turn would
        // only meet the same command again.
        if (result == CMDRES_RUN_LATER) {
            unsynced = ReadUnsynced();
            break;
        }
        if (result != CMDRES_OK) {
            TraceWarning(kTrace, u"Command for %s answered %d", m_operation->GetPath(), result);
            if (ClearsQueue(result)) {
                m_operation->ClearCommands();
                // The codes other than 121 concern the vault or account, so the item is reported
                // as settled without asking the cache. After 121 the row is still read below, and
                // the emptied queue ends the loop.
                if (result != CMDRES_GONE_OR_ABORTED) {
                    unsynced = false;
                    break;
                }
            } else if (IsStopping()) {
                // Stopped with its vault: what is left goes back to the
                // manager, which drops it, or runs it again when the vault
                // went on.
                unsynced = ReadUnsynced();
                break;
            }
        }
        unsynced = ReadUnsynced();
    }
    // Every exit from the loop comes here. For example, result 3000 with a row in the changed
    // state reports 1, and a last command that leaves the row in none of the pending states
    // reports 0.
    ReportComplete(unsynced);

    // Read after the report, which is possible because this object still holds its own reference
    // to the operation.
    const uint32_t batchKey = m_operation->GetBatchKey();
    if (batchKey == 0) {
        TraceInfo(kTrace, u"No batch for %s", path);
        // Written when the last waiting change ends, as for a batch: after
        // each one it would be a settings write per file, not once a second.
        if (m_manager->GetBatchCount(m_userSid, 0) == 0) {
            FlushUsedQuotas();
        }
    } else if (m_manager->GetBatchCount(m_userSid, batchKey) == 0) {
        TraceInfo(kTrace, u"Batch %u done", batchKey);
        // Quotas held back during the batch are written before the event announces its end.
        FlushUsedQuotas();
        const HRESULT sent = SendUserSessionEventWithFlag(m_userSid, m_accountId, m_vaultId,
                                                          kUserSessionBatchDone, 0);
        if (FAILED(sent)) {
            TraceWarning(kTrace, u"Batch event not raised: 0x%08X", uint32_t(sent));
        }
    }
    TraceInfo(kTrace, u"Command thread done for %s", path);
}

// Looks the item up by local id in the folder or file rows. A failed lookup or a row without a
// server path counts as synced; otherwise the new, changed and delete states mean that work is
// left.
bool CCommandThread::ReadUnsynced() {
    RowHolder row;
    const bool folder = m_operation->GetItemType() == vxschema::kavora::FOLDER;
    const uint64_t localId = m_operation->GetLocalId();
    const HRESULT hr = folder ? m_cache->GetFolderById(localId, m_vaultId, m_userSid, row.row, false)
                              : m_cache->GetFileById(localId, m_vaultId, m_userSid, row.row, false);
    if (FAILED(hr) || !row.row->HasServerPath()) {
        return false;
    }
    const int32_t state = row.row->GetState();
    return state == NODEBANK_STATE_NEW || state == NODEBANK_STATE_CHANGED ||
           state == NODEBANK_STATE_DELETE;
}

// An answer other than accepted is only traced; the report is not repeated.
void CCommandThread::ReportComplete(bool unsynced) {
    const int32_t result = m_manager->OnCommandComplete(m_operation, unsynced ? 1 : 0, StopHandle());
    if (result != FFOM_ACCEPTED) {
        TraceInfo(kTrace, u"Completion of %s answered %d", m_operation->GetPath(), result);
    }
}

// An empty optional means not read yet. A failed read is kept as an empty string, so the setting
// is not read again during this command. The reference holds until the next Execute resets the
// optional.
const std::u16string& CCommandThread::UrlSetting(const WCHAR* name,
                                                  std::optional<std::u16string>& url) {
    if (!url) {
        url.emplace();
        if (FAILED(CSettingsAccess().GetString(kUrlsKey, name, *url))) {
            url->clear();
        }
    }
    return *url;
}

int32_t CCommandThread::Execute() {
    // Each URL is read when a command first needs it: most need one.
    m_baseUrl.reset();
    m_syncUrl.reset();
    m_multiServiceUrl.reset();
    // Loaded again for each command, since a handler may have changed the operation's record.
    m_userSid = m_operation->GetUserSid();
    m_accountId = m_operation->GetItemText4();
    m_vaultId = m_operation->GetVaultId();

    CFileFolderCommand command;
    // The command is only looked at, not removed, so a handler that must wait can leave it at the
    // head of the queue.
    m_operation->PeekCommand(command);
    const int32_t type = command.GetType();
    switch (type) {
        case CMD_DOWNLOAD_NEW_FILE:
        case CMD_DOWNLOAD_CHANGED_FILE:
            return DownloadFile(command);
        case CMD_LOCAL_FILE_MOVE:
        case CMD_LOCAL_FILE_RENAME:
            return ApplyLocalMove(command);
        case CMD_LOCAL_DELETE:
            return DeleteLocalItem(command);
        case CMD_LOCAL_FOLDER_CREATE:
            return CreateLocalFolder(command);
        case CMD_LOCAL_FOLDER_MOVE:
        case CMD_LOCAL_FOLDER_RENAME:
            return ApplyLocalFolderMove(command);
        case CMD_SERVER_FOLDER_CREATE:
            return CreateServerFolder(command);
        case CMD_SERVER_FILE_MOVE:
            return MoveServerFile(command);
        case CMD_SERVER_FILE_DELETE:
            return DeleteServerFile(command);
        case CMD_SERVER_FOLDER_MOVE:
            return MoveServerFolder(command);
        case CMD_UPLOAD_CHANGED_FILE:
        case CMD_UPLOAD_NEW_FILE:
            return UploadFile(command);
        case CMD_SERVER_FILE_RENAME:
            return RenameServerFile(command);
        case CMD_SERVER_FOLDER_RENAME:
            return RenameServerFolder(command);
        case CMD_SERVER_FOLDER_DELETE:
            return DeleteServerFolder(command);
        case CMD_SELECTIVE_SYNC_INCLUDE:
            return IncludeFolder(command);
        case CMD_SELECTIVE_SYNC_EXCLUDE:
            return ExcludeFolder(command);
        case CMD_SCAN_FOLDER:
            return ScanFolder(command);
        case CMD_NONE:
            // No handler: the command is taken off so that the queue moves on.
            m_operation->PopCommand();
            return CMDRES_OK;
        default:
            TraceError(kTrace, u"Unknown command type %d for %s", type, m_operation->GetPath());
            // Result 5 does not clear the queue, so without this pop Run would fetch the same
            // unknown command for ever.
            m_operation->PopCommand();
            return CMDRES_UNKNOWN_TYPE;
    }
}
