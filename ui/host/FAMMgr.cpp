/*
 * Turns the changes seen in one vault's sync folder into reports sent to the service over IPC.
 * StartWatch loads the settings, connects the client and starts the monitor, whose worker then
 * calls OnChanges; SendChange picks the command and SendCommand fills and sends it. Moves
 * announced beforehand wait in two lists, so that a removal and an addition become one move, or a
 * deletion once the wait expires. A lost report sets m_scanOwed, which asks the service for a full
 * scan instead. m_lock guards the shared state but must not be held by a caller that stops the
 * watch.
 */
#include "ui/host/FAMMgr.h"

#include <algorithm>
#include <exception>
#include <new>

#include "include/DataObjectHelpers.h"
#include "include/EventLogWriter.h"
#include "include/Preamble.h"
#include "include/ServerCommands.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "platform/clock/Clock.h"
#include "platform/dirwatch/DirWatch.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Runtime/vxFile.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("tarvoPlugin");

using NS_TARVO_UTILS::GetProcessUserSid;
using NS_TARVO_UTILS::kServerChannelName;

// The command of each report kind, in kind order.
constexpr GUID kReportCommands[] = {
    kCmdFileCreated,   kCmdFolderCreated, kCmdFileRenamed, kCmdFolderRenamed, kCmdFileDeleted,
    kCmdFolderDeleted, kCmdFileUpdated,   kCmdFileMoved,   kCmdFolderMoved,
};

void ReportFailure(HRESULT hr) {
    void* caller = nullptr;
    GetCallerAddress(&caller);
    vxLib::CErrorReport().Report(caller, hr, 0);
}

bool IsDirectory(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so without the first
    // test a missing path would count as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A send that did not reach the service, as opposed to a refusal it answered.
bool IsLostConnection(HRESULT hr) {
    // SendCommand reconnects and requests a scan for these codes alone. Any other failure counts
    // as the service's answer and is returned as it is, without a retry.
    return hr == VORIPC_E_BROKEN || hr == VORIPC_E_NOCHANNEL || hr == VORIPC_E_TIMEOUT ||
           hr == VORIPC_E_BADFRAME || hr == E_POINTER;
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

CFAMMgr::CFAMMgr() = default;

// The watch is stopped first because the monitor holds this object as its sink: the worker must be
// done with it before the members go. StopWatch leaves m_monitor in place, so its reference is
// dropped here.
CFAMMgr::~CFAMMgr() {
    StopWatch();
    if (m_monitor) {
        m_monitor->Release();
    }
}

HRESULT CFAMMgr::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

HRESULT CFAMMgr::Create(CFAMMgr** out, IVorObjectOwner* owner) {
    return CreateModuleObject(out, owner);
}

HRESULT CFAMMgr::StartWatch(const WCHAR* accountId, const WCHAR* vaultId) {
    // Checked before StopWatch, so a call with bad arguments leaves a running watch untouched.
    if (!accountId || !*accountId || !vaultId || !*vaultId) {
        return E_INVALIDARG;
    }
    StopWatch();
    HRESULT hr = S_OK;
    try {
        std::unique_lock<std::recursive_mutex> guard(m_lock);
        std::u16string userSid;
        std::u16string syncFolder;
        hr = GetProcessUserSid(userSid);
        if (SUCCEEDED(hr)) {
            hr = CVaultSettings(userSid.c_str(), accountId, vaultId).GetSyncFolderPath(syncFolder);
        }
        if (SUCCEEDED(hr) && syncFolder.empty()) {
            TraceError(kTrace, u"Vault %s of account %s has no sync folder", vaultId, accountId);
            ReportFailure(E_FAIL);
            hr = E_FAIL;
        }
        if (FAILED(hr)) {
            // The guard is given up before StopWatch on each failure path that calls it. The mutex
            // is recursive, so StopWatch would get through its own locking, yet this thread would
            // still own the lock while it waits for a worker that may need it.
            guard.unlock();
            StopWatch();
            return hr;
        }
        m_userSid = userSid;
        m_accountId = accountId;
        m_vaultId = vaultId;
        m_syncFolder = syncFolder;
        if (!m_client) {
            if (FAILED(CVorIpcClient::Create(&m_client))) {
                guard.unlock();
                StopWatch();
                return E_OUTOFMEMORY;
            }
            hr = m_client->Connect(kServerChannelName);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Connecting to %s failed: 0x%08X", kServerChannelName,
                           uint32_t(hr));
                return hr;
            }
        }
        CDirectoryChangesMonitor* monitor = nullptr;
        if (FAILED(CDirectoryChangesMonitor::Create(&monitor))) {
            hr = E_OUTOFMEMORY;
        } else {
            if (m_monitor) {
                m_monitor->Release();
            }
            m_monitor = monitor;
            // Set before Start, since the first batch can reach the worker at once: with the flag
            // still false, SendCommand would take a broken connection for a stop and neither
            // reconnect nor request a scan.
            m_watching = true;
            hr = m_monitor->Start(m_syncFolder.c_str(), true, kFamWatchFilter, this);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Watching %s failed: 0x%08X", m_syncFolder, uint32_t(hr));
            } else if (m_expiryTimer.Register(*m_monitor->GetWorker(),
                                              [this](HANDLE) { ExpirePendingMoves(); })) {
                m_expiryTimerRegistered = true;
                ArmExpiryTimer();
            }
        }
        if (FAILED(hr)) {
            guard.unlock();
            StopWatch();
        }
    } catch (const std::exception& e) {
        // Unwinding has already released the guard here, so StopWatch can run without the lock
        // being held.
        TraceError(kTrace, "Starting the watch failed: %S", e.what());
        ReportFailure(E_OUTOFMEMORY);
        StopWatch();
        hr = E_OUTOFMEMORY;
    }
    return hr;
}

// Hands the member's reference over to the caller, who must release it. From then on SendCommand
// finds no client and returns E_UNEXPECTED, and a second taker gets null.
IVorIpcClient* CFAMMgr::TakeClient() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    IVorIpcClient* client = m_client;
    m_client = nullptr;
    return client;
}

// Works in two stages: under the lock it clears the flags and takes a reference of its own to the
// monitor, then it waits for the timer, the connection and the worker without the lock.
// m_syncFolder keeps its value, so a repeated call goes through the same steps again with no
// client and a monitor that is already stopped.
HRESULT CFAMMgr::StopWatch() {
    CDirectoryChangesMonitor* monitor = nullptr;
    bool unregisterTimer = false;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_syncFolder.empty()) {
            TraceVerbose(kTrace, u"StopWatch: nothing is watched");
            return S_OK;
        }
        // Cleared before the disconnect below, so that a send cut short by it returns its error
        // instead of reconnecting.
        m_watching = false;
        // No one arms the timer from now on.
        unregisterTimer = m_expiryTimerRegistered;
        m_expiryTimerRegistered = false;
        m_expiryTimerArmed = false;
        monitor = m_monitor;
        if (monitor) {
            monitor->AddRef();
        }
    }
    // Outside the lock: the worker may be waiting for it inside a report.
    if (unregisterTimer) {
        m_expiryTimer.Unregister();
    }
    IVorIpcClient* client = TakeClient();
    if (client) {
        // Ends a send in progress, so that the worker stops promptly.
        client->Disconnect();
    }
    if (monitor) {
        monitor->Stop();
        monitor->Release();
    }
    if (client) {
        client->Release();
    }
    return S_OK;
}

void CFAMMgr::OnChanges(const DirectoryChanges& changes) {
    for (const auto& [action, path] : changes) {
        switch (action) {
            case FILE_ACTION_ADDED: {
                // An announced move is looked for first. When one matches, the addition has been
                // reported as a move and must not be sent as a creation too.
                if (HandleAddedAsMove(path)) {
                    break;
                }
                uint32_t mark = 0;
                {
                    std::lock_guard<std::recursive_mutex> guard(m_lock);
                    if (const auto found = m_scanMarks.find(path); found != m_scanMarks.end()) {
                        mark = found->second;
                        // A mark serves one addition and is used up even if the path turns out to
                        // be a file.
                        m_scanMarks.erase(found);
                    }
                }
                if (IsDirectory(path)) {
                    SendChange(path, u"", kFamFolderCreated);
                    if (mark == 1) {
                        ScanFolder(path);
                    }
                } else {
                    SendChange(path, u"", kFamFileCreated);
                }
                break;
            }
            case FILE_ACTION_REMOVED: {
                bool announced = false;
                {
                    std::lock_guard<std::recursive_mutex> guard(m_lock);
                    // A removal that belongs to an announced move is held back, not sent. With a
                    // move of a to b announced, REMOVED a sets removalSeen; ADDED b then sends one
                    // move, or, if b does not come in time, ExpirePendingMoves sends the deletion.
                    // The loop does not stop at the first match, so every entry with this old path
                    // is marked.
                    for (auto* list : {&m_pendingFolderMoves, &m_pendingMoves}) {
                        for (PendingMove& move : *list) {
                            if (EqualsNoCase(move.oldPath, path)) {
                                move.removalSeen = true;
                                announced = true;
                            }
                        }
                    }
                    if (!announced) {
                        m_scanMarks.erase(path);
                    }
                }
                if (!announced) {
                    SendChange(path, u"", IsDirectory(path) ? kFamFolderDeleted : kFamFileDeleted);
                }
                break;
            }
            case FILE_ACTION_MODIFIED:
                if (!IsDirectory(path)) {
                    SendChange(path, u"", kFamFileUpdated);
                }
                break;
            case FILE_ACTION_RENAMED_OLD_NAME:
            case kDirectoryFolderMovedOldPath: {
                std::lock_guard<std::recursive_mutex> guard(m_lock);
                // Kept in a member, so the new name finds its old one even when the two arrive in
                // different batches. This relies on the monitor delivering the new name directly
                // after the old.
                m_lastOldName = path;
                break;
            }
            case FILE_ACTION_RENAMED_NEW_NAME: {
                std::u16string oldPath;
                {
                    std::lock_guard<std::recursive_mutex> guard(m_lock);
                    oldPath = m_lastOldName;
                }
                SendChange(oldPath, path, IsDirectory(path) ? kFamFolderRenamed : kFamFileRenamed);
                break;
            }
            case kDirectoryFolderMovedNewPath: {
                // A move the shell announced is this one.
                if (HandleAddedAsMove(path)) {
                    break;
                }
                std::u16string oldPath;
                {
                    std::lock_guard<std::recursive_mutex> guard(m_lock);
                    oldPath = m_lastOldName;
                }
                SendChange(oldPath, path, kFamFolderMoved);
                break;
            }
            default:
                TraceError(kTrace, u"Unknown change %lu of %s", action, path);
                ReportFailure(E_FAIL);
                break;
        }
    }
}

void CFAMMgr::OnChangesLost() {
    // The flag comes first because RequestFolderScan returns at once without it. If the request
    // fails the flag stays set, and the next report tries again.
    m_scanOwed = true;
    RequestFolderScan();
}

void CFAMMgr::OnWatchLimitReached() {
    std::u16string vaultId;
    std::u16string folder;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // StartWatch does not reset this flag, so a later watch by the same object does not repeat
        // the warning. The interval is shown in seconds: 30000 / 1000 gives 30.
        if (m_watchLimitLogged) {
            return;
        }
        m_watchLimitLogged = true;
        vaultId = m_vaultId;
        folder = m_syncFolder;
    }
    LogEventWarning(
        u"Changes in the sync folder %s of vault %s are not all seen as they happen: the "
        u"system's limit of folder watches is reached. Folders that are not watched are "
        u"scanned every %u seconds.",
        folder, vaultId, kUnwatchedFolderScanIntervalMs / 1000);
}

void CFAMMgr::AddPendingMove(const WCHAR* oldPath, const WCHAR* newPath) {
    if (!oldPath || !newPath) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_pendingMoves.push_back(
        PendingMove{oldPath, newPath, vxplat::ClockNowMs() + kPendingMoveExpiryMs, false});
    ArmExpiryTimer();
}

void CFAMMgr::AddPendingFolderMove(const WCHAR* oldPath, const WCHAR* newPath) {
    // Unlike a file move, a folder move is noted only while its old path still exists.
    if (!oldPath || !newPath || !Exists(oldPath)) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_pendingFolderMoves.push_back(
        PendingMove{oldPath, newPath, vxplat::ClockNowMs() + kPendingMoveExpiryMs, false});
    ArmExpiryTimer();
}

void CFAMMgr::MarkFolderForScan(const WCHAR*, const WCHAR* destinationPath) {
    if (!destinationPath) {
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_scanMarks[destinationPath] = 1;
}

// Finds the announced move whose new path this is, folders before files, and uses the entry up.
// True means a move was sent; on false the caller must report the addition itself. The send
// happens after the lock is released, as it can block on the service.
bool CFAMMgr::HandleAddedAsMove(const std::u16string& path) {
    std::u16string oldPath;
    DWORD kind = kFamFileMoved;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        const auto isNew = [&](const PendingMove& move) {
            return EqualsNoCase(move.newPath, path);
        };
        if (auto folder =
                std::find_if(m_pendingFolderMoves.begin(), m_pendingFolderMoves.end(), isNew);
            folder != m_pendingFolderMoves.end()) {
            oldPath = folder->oldPath;
            kind = kFamFolderMoved;
            m_pendingFolderMoves.erase(folder);
        } else if (auto file = std::find_if(m_pendingMoves.begin(), m_pendingMoves.end(), isNew);
                   file != m_pendingMoves.end()) {
            oldPath = file->oldPath;
            m_pendingMoves.erase(file);
            // A source that is still there means the data was copied. The entry is gone by now all
            // the same, so the caller reports an ordinary creation and no expiry follows.
            if (Exists(oldPath)) {
                return false;  // a copy, not a move
            }
        } else {
            return false;
        }
    }
    SendChange(oldPath, path, kind);
    return true;
}

// Reports what lies below the folder but not the folder itself, which the caller has already sent.
// A parent goes out before its contents: for sub holding c.txt, sub is sent first, then sub\c.txt.
// A folder that cannot be listed ends its own branch, while its siblings are still scanned.
void CFAMMgr::ScanFolder(const std::u16string& folder) {
    const HostPathResult host = WindowsPathToHost(folder);
    std::vector<vxplat::DirWatchEntry> entries;
    std::vector<std::string> skipped;
    if (!host.Ok() || vxplat::ListHostFolder(host.hostPath, entries, skipped) != ERROR_SUCCESS) {
        TraceError(kTrace, u"Cannot list %s", folder);
        return;
    }
    for (const std::string& name : skipped) {
        TraceWarning(kTrace, "Skipped %S in the scanned folder: the name has no Windows form",
                     name);
    }
    for (const vxplat::DirWatchEntry& entry : entries) {
        const std::u16string path = folder + u"\\" + entry.name;
        if (entry.isDirectory) {
            SendChange(path, u"", kFamFolderCreated);
            ScanFolder(path);
        } else {
            SendChange(path, u"", kFamFileCreated);
        }
    }
}

HRESULT CFAMMgr::SendChange(const std::u16string& firstPath, const std::u16string& secondPath,
                            DWORD kind, int32_t value) {
    // The kind is the index into kReportCommands, whose last entry belongs to kFamFolderMoved; a
    // larger value would read past the table.
    if (kind > kFamFolderMoved) {
        return E_INVALIDARG;
    }
    return SendCommand(kReportCommands[kind], &firstPath, &secondPath, value);
}

HRESULT CFAMMgr::SendCommand(REFGUID commandId, const std::u16string* firstPath,
                             const std::u16string* secondPath, int32_t value) {
    std::u16string userSid;
    std::u16string accountId;
    std::u16string vaultId;
    IVorIpcClient* client = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        userSid = m_userSid;
        accountId = m_accountId;
        vaultId = m_vaultId;
        client = m_client;
        if (!client) {
            return E_UNEXPECTED;
        }
        // This reference keeps the client alive through the send, which runs without the lock so
        // that StopWatch can take the client and disconnect it meanwhile.
        client->AddRef();
    }
    vxLib::CVorPtr<IVorIpcClient> held;
    held.Attach(client);
    // An owed scan is tried before any other command. The scan request itself is excluded, as it
    // would otherwise call itself without end.
    if (m_scanOwed && commandId != kCmdFolderRequest) {
        RequestFolderScan();
    }
    vxLib::CVorPtr<IVorDataObject> payload;
    payload.Attach(vxLib::CreateKeyValueCollection());
    if (!payload) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    const std::pair<DWORD, const std::u16string*> keys[] = {
        {5, firstPath}, {6, secondPath}, {0, &userSid}, {1, &accountId}, {2, &vaultId}};
    for (const auto& [key, text] : keys) {
        // A null text leaves its key out, as in a scan request, which carries no paths. An empty
        // string is still set, as for the second path of a creation.
        if (text && FAILED(hr = DataObjectSetString(payload, key, text->c_str()))) {
            TraceError(kTrace, u"Setting key %lu of a change report failed: 0x%08X", key,
                       uint32_t(hr));
            return hr;
        }
    }
    if (value != 0 && FAILED(hr = DataObjectSetValue(payload, 8, value))) {
        TraceError(kTrace, u"Setting key 8 of a change report failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    vxLib::CVorPtr<IVorDataObject> reply;
    hr = client->Send(commandId, payload, &reply);
    if (SUCCEEDED(hr)) {
        return hr;
    }
    TraceError(kTrace, u"Sending a change of %s failed: 0x%08X",
               firstPath ? *firstPath : std::u16string(), uint32_t(hr));
    if (!IsLostConnection(hr)) {
        return hr;  // the service answered: it refused the report
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (!m_watching) {
            return hr;  // stopping: the disconnect ended the send
        }
    }
    // The change is lost: reconnect and have the service scan the vault.
    m_scanOwed = true;
    client->Disconnect();
    const HRESULT connected = client->Connect(kServerChannelName);
    if (FAILED(connected)) {
        TraceError(kTrace, u"Reconnecting to %s failed: 0x%08X", kServerChannelName,
                   uint32_t(connected));
        return hr;
    }
    // The original error is returned even when the reconnect and the scan succeed, because this
    // report itself did not arrive. A failed scan request stops at the reconnect and leaves the
    // second try to RequestFolderScan.
    if (commandId != kCmdFolderRequest) {
        RequestFolderScan();
    }
    return hr;
}

void CFAMMgr::RequestFolderScan() {
    if (!m_scanOwed) {
        return;
    }
    // A failed request has reconnected when it could: it is tried once more.
    if (SUCCEEDED(SendCommand(kCmdFolderRequest, nullptr, nullptr, 0)) ||
        SUCCEEDED(SendCommand(kCmdFolderRequest, nullptr, nullptr, 0))) {
        m_scanOwed = false;
        TraceInfo(kTrace, u"Asked the service to scan the vault's folder");
    }
}

void CFAMMgr::ArmExpiryTimer() {
    // An armed timer can stay as it is: each entry waits equally long, so a later one does not
    // expire before those already listed. If the entry it was armed for is used up meanwhile, the
    // timer fires, finds nothing due and is armed for the next.
    if (!m_expiryTimerRegistered || m_expiryTimerArmed) {
        return;
    }
    uint64_t earliest = UINT64_MAX;
    for (const auto* list : {&m_pendingMoves, &m_pendingFolderMoves}) {
        for (const PendingMove& move : *list) {
            earliest = std::min(earliest, move.expiresAtMs);
        }
    }
    if (earliest == UINT64_MAX) {
        return;
    }
    const uint64_t now = vxplat::ClockNowMs();
    // The delay is what remains until the earliest expiry: 12000 at a clock of 11500 gives 500,
    // and a time already past gives 0. Keeping Arm's result lets the next call try again after a
    // failure.
    m_expiryTimerArmed = m_expiryTimer.Arm(DWORD(earliest > now ? earliest - now : 0));
}

void CFAMMgr::ExpirePendingMoves() {
    std::vector<std::pair<std::u16string, DWORD>> removals;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The timer has just fired; unless this is cleared, ArmExpiryTimer below would return
        // without arming it for the remaining entries.
        m_expiryTimerArmed = false;
        const uint64_t now = vxplat::ClockNowMs();
        for (auto* list : {&m_pendingMoves, &m_pendingFolderMoves}) {
            const DWORD kind = list == &m_pendingMoves ? kFamFileDeleted : kFamFolderDeleted;
            for (auto it = list->begin(); it != list->end();) {
                if (it->expiresAtMs > now) {
                    ++it;
                    continue;
                }
                TraceWarning(kTrace, u"The announced move of %s to %s did not happen", it->oldPath,
                             it->newPath);
                // Without a removal seen, no deletion was held back, so the entry is dropped with
                // nothing to send.
                if (it->removalSeen) {
                    removals.emplace_back(it->oldPath, kind);
                }
                it = list->erase(it);
            }
        }
        ArmExpiryTimer();
    }
    for (const auto& [path, kind] : removals) {
        // The old path may exist again by now, and then a deletion would be untrue.
        if (!Exists(path)) {
            SendChange(path, u"", kind);
        }
    }
}

// Changes no file: the path is expanded for the trace entry alone. False is returned just for a
// null or empty descriptor, and that is not checked when the version test fails.
bool SetBrowserIntegrityLabel(const WCHAR* sddl) {
    if (!vxLib::IsWindowsAtLeast(1)) {
        return true;
    }
    if (!sddl || !*sddl) {
        TraceError(kTrace, u"No security descriptor for the browser's label: %lu",
                   ERROR_INVALID_PARAMETER);
        return false;
    }
    CStringW path;
    vxLib::ExpandPath(u"%INSTALLDIR%\\KXBrow.exe", path);
    // The host has no integrity levels: what the label guards against (a
    // lower process writing to the file) is the file's permissions here,
    // which the installation sets.
    TraceInfo(kTrace, u"The label %s of %s needs nothing on this host", sddl, path);
    return true;
}
