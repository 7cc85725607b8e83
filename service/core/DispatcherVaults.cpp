// The vault operations of the dispatcher: start-up passes, pause and resume,
// stop and removal, the sanity and full-sync walks, the sync-folder move and
// the quota refresh.
#include <future>

#include "include/DataObjectHelpers.h"
#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelRequest.h"
#include "service/cache/NodeBankSync.h"
#include "service/core/Dispatcher.h"
#include "service/core/ServerStatus.h"
#include "service/core/TokenRenewal.h"
#include "service/core/VaultList.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FullSync.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

// How long a vault's start waits for the push feed to take its registration
// before the pass lists the vault's changes; a feed that is down costs the
// start no more than this.
constexpr DWORD kFeedRegistrationWaitMs = 2000;

const TraceSource kTrace = RegisterTraceSource("Dispatcher");

// The report carries this helper's return address, so that it points at the code that reported the
// failure and not at this one shared place.
void ReportFailure(HRESULT code, DWORD severity) {
    vxLib::CErrorReport report;
    report.Report(__builtin_return_address(0), code, severity);
}

// Registers the vault with the push feed and waits (bounded) for the feed to
// take it, so that a pass listing the vault next misses no change.
void RegisterAndAwaitFeed(IVaultPushNotifier& notifier, const VaultKey& vault) {
    // A failed registration is traced and not waited for, since the feed has nothing to take.
    // Nothing is returned: the caller's pass runs whether the feed listens or not, and costs at
    // most the bounded wait.
    const HRESULT hr = notifier.RegisterVault(vault);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Vault %s not registered: 0x%08X", vault.vaultId, uint32_t(hr));
    } else if (!notifier.WaitUntilRegistered(kFeedRegistrationWaitMs)) {
        TraceWarning(kTrace, u"The push feed has not taken vault %s yet", vault.vaultId);
    }
}

// Stands in when no delta runner was set. The pass starts from the given update time and gets the
// service's token renewal and server-status handling as callbacks, so that it can go on after an
// expired token without knowing the service.
bool DefaultDeltaPass(const VaultKey& vault, const std::u16string& since,
                      IFileFolderOperationsManager* manager, IVorNodeBank* cache) {
    CNodeBankDeltaSync pass(vault.userSid, vault.accountId, vault.vaultId, since, manager, cache);
    // The new token comes back through the reference, and the renewal's HRESULT is handed on as a
    // plain number.
    pass.SetTokenRenewer([](const VaultKey& key, std::u16string& token) {
        return int32_t(RenewToken(key.userSid, key.accountId, key.vaultId, token));
    });
    pass.SetServerStatusHandler([](int32_t status, int32_t minor, const VaultKey& key) {
        return HandleServerStatus(status, minor, key.userSid, key.accountId, key.vaultId);
    });
    return pass.Run();
}

// Stands in when no full runner was set. It takes no update time, because a full scan does not
// build on an earlier pass.
bool DefaultFullPass(const VaultKey& vault, IFileFolderOperationsManager* manager,
                     IVorNodeBank* cache) {
    CFullSync pass(vault.userSid, vault.accountId, vault.vaultId, manager, cache);
    return pass.Run();
}

// "D:\Data\Orve" gives "Orve". A path without a backslash comes back whole, and one that ends in a
// backslash gives an empty string.
std::u16string LastElement(const std::u16string& path) {
    const size_t slash = path.find_last_of(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// Takes off one backslash at most: "D:\Orve\" becomes "D:\Orve", and a path without one comes back
// unchanged.
std::u16string WithoutTrailingSlash(const std::u16string& path) {
    return !path.empty() && path.back() == u'\\' ? path.substr(0, path.size() - 1) : path;
}

// The root row, then every row below it, from the folder's old place to its
// new one.
void MoveVaultRows(IVorNodeBank* cache, const std::u16string& vaultId, const std::u16string& from,
                   const std::u16string& to) {
    // The root row is written on its own because its name changes with its path, while the rows
    // below keep theirs. A root without a server path is left as it is.
    RowHolder root;
    if (SUCCEEDED(cache->GetFolderByPath(from.c_str(), root.row, false)) &&
        root.row->HasServerPath()) {
        root.row->SetPath(to);
        // The name must follow the path: a folder moved from "D:\Orve" to "E:\Team" is called
        // "Team" from now on.
        root.row->SetName(LastElement(to));
        const HRESULT hr = cache->UpdateFolder(root.row, false, false);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"Root row of %s not moved: 0x%08X", vaultId, uint32_t(hr));
        }
    }
    // Runs even when the root row was not found or not written. Both failures are traced and not
    // returned, so callers go on as if the rows had moved.
    const HRESULT hr = cache->RenameTree(from.c_str(), to.c_str(), false, true);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Rows of %s not moved: 0x%08X", vaultId, uint32_t(hr));
    }
}

// Every row takes the identity its item has on the disk now.
void RefreshVaultIds(CDispatcher& dispatcher, IVorNodeBank* cache, const VaultKey& vault) {
    // The paths come from the rows themselves, so the rows must already stand where the items are
    // on the disk. Called before the rows move, this would look for identities at the old place.
    NodeBankPathList folders, files;
    cache->GetFolderPaths(folders, vault.vaultId, vault.userSid, false);
    cache->GetFilePaths(files, vault.vaultId, vault.userSid, false);
    dispatcher.RefreshFolderIds(vault, folders, true);
    dispatcher.RefreshFolderIds(vault, files, false);
}

// A service stopped in the middle of a sync-folder move leaves the folder
// and its setting at the new place and the rows at the old one. Left there,
// the next pass would find no rows at the new place and send every item up
// as new, beside the server's own with its history. The rows follow the
// folder when only the new place exists; whether the move was a copy is not
// known any more, so every row takes its item's identity.
void RowsFollowMovedFolder(CDispatcher& dispatcher, IVorNodeBank* cache, const VaultKey& vault,
                           CVaultSettings& settings) {
    // Runs inside the vault's start-up turn, before the pass. Each test that fails leaves the rows
    // alone: no named folder, no root row, or a root without a server path.
    std::u16string named;
    if (FAILED(settings.GetSyncFolderPath(named)) || named.empty()) {
        return;
    }
    // Both places are compared without a trailing backslash; otherwise "D:\Orve\" and "D:\Orve"
    // would look like a move.
    named = WithoutTrailingSlash(named);
    RowHolder root;
    if (FAILED(cache->GetVaultRoot(vault.userSid, vault.vaultId, root.row)) ||
        !root.row->HasServerPath()) {
        return;
    }
    const std::u16string rowsAt = WithoutTrailingSlash(root.row->GetPath());
    // With rows at "D:\Orve" and the setting at "E:\Orve", the rows move if "D:\Orve" is gone and
    // "E:\Orve" is there. If both exist, or neither does, the disk does not tell which place is
    // right, and the rows stay.
    if (rowsAt.empty() || rowsAt == named || NS_TARVO_UTILS::PathExists(rowsAt.c_str()) ||
        !NS_TARVO_UTILS::PathExists(named.c_str())) {
        return;
    }
    // A place inside the sync folder is one of its folders, moved or renamed
    // by the user, never the sync folder's own: taken for it, every row of
    // the vault would go to the wrong place.
    if (IsSameOrSubPath(CStringW(rowsAt.c_str()), CStringW(named.c_str()))) {
        TraceWarning(kTrace, u"Root row of %s is at %s, inside its folder: rows stay",
                     vault.vaultId, rowsAt);
        return;
    }
    TraceWarning(kTrace, u"Rows of %s follow their folder from %s to %s", vault.vaultId, rowsAt,
                 named);
    MoveVaultRows(cache, vault.vaultId, rowsAt, named);
    // Comes after the rows have moved, because the refresh looks up each row and each item on the
    // disk by the row's new path.
    RefreshVaultIds(dispatcher, cache, vault);
}

}  // namespace

// One vault start-up, posted to the refresh or the resume worker.
class CVaultSyncWorkItem final : public vxLib::CWorkItem {
public:
    // The item keeps its own copies of the ids, since it runs on another thread after the poster
    // has returned.
    CVaultSyncWorkItem(CDispatcher* dispatcher, std::u16string userSid, std::u16string accountId,
                       std::u16string vaultId)
        : m_dispatcher(dispatcher),
          m_userSid(std::move(userSid)),
          m_accountId(std::move(accountId)),
          m_vaultId(std::move(vaultId)) {}
    // A wait of zero milliseconds only asks whether the stop signal is set; a timeout means it is
    // not. Once it is set, items still in the queue end without starting their vault. The result
    // of the start is dropped here.
    void Run(HANDLE stopSignal) override {
        if (WaitForSingleObject(stopSignal, 0) == WAIT_TIMEOUT && m_dispatcher) {
            m_dispatcher->StartVaultSync(m_userSid, m_accountId, m_vaultId);
        }
    }

private:
    // Not owned. The queues that run the item are members of the dispatcher, which must therefore
    // stop its workers before it goes.
    CDispatcher* m_dispatcher;
    std::u16string m_userSid, m_accountId, m_vaultId;
};

// A pass a command runs on the resume worker in the vault's start-up turn.
// The caller waits for the answer; an item the stopping worker drops answers
// false.
class CVaultPassWorkItem final : public vxLib::CWorkItem {
public:
    CVaultPassWorkItem(CDispatcher* dispatcher, VaultKey vault, std::function<bool()> pass)
        : m_dispatcher(dispatcher), m_vault(std::move(vault)), m_pass(std::move(pass)) {}
    // Covers the item that is deleted without having run. The caller blocked on the future then
    // gets false; without this, destroying the promise would make its get() throw.
    ~CVaultPassWorkItem() override {
        if (!m_answered) {
            m_answer.set_value(false);
        }
    }
    // To be called once, and before the item is queued: a promise gives out its future a single
    // time, and a queued item may be run and gone at any moment.
    std::future<bool> Answer() { return m_answer.get_future(); }
    void Run(HANDLE stopSignal) override {
        bool result = false;
        // The turn belongs to the user and the vault; the account is not part of it.
        // StartVaultSync builds the same pair, which is what keeps the two kinds of item apart.
        const CDispatcher::VaultPair pair{m_vault.userSid, m_vault.vaultId};
        // The order matters: the turn is asked for only while the worker is not stopping, and it
        // is left only if it was granted.
        if (WaitForSingleObject(stopSignal, 0) == WAIT_TIMEOUT &&
            m_dispatcher->EnterVaultTurn(pair)) {
            result = m_pass();
            // The turn is given back before the answer goes out, so that the caller finds the
            // vault free when it wakes.
            m_dispatcher->LeaveVaultTurn(pair);
        }
        // Tells the destructor that the promise is used; setting a value a second time would
        // throw.
        m_answered = true;
        m_answer.set_value(result);
    }

private:
    CDispatcher* m_dispatcher;
    VaultKey m_vault;
    std::function<bool()> m_pass;
    std::promise<bool> m_answer;
    bool m_answered = false;
};

// --- Start-up turns ------------------------------------------------------------

bool CDispatcher::EnterVaultTurn(const VaultPair& vault) {
    // Blocks until no pass of this vault runs, or until the workers stop. Vaults do not wait for
    // each other. The turn is not re-entrant: a thread that holds it and enters again for the same
    // vault would wait for itself.
    std::unique_lock hold(m_turnLock);
    ++m_waiting;
    // The condition is tested again after each wake-up, because one condition variable serves the
    // waiters of all vaults and a wake-up may concern another one.
    m_turnDone.wait(hold, [&] { return m_stopping || m_starting.count(vault) == 0; });
    --m_waiting;
    // Stopping wins even when the vault is free. On false no turn was taken, so the caller must
    // not leave one.
    if (m_stopping) {
        return false;
    }
    // Entered under the same hold of the lock that saw the vault free, so two threads cannot both
    // get the turn.
    m_starting.insert(vault);
    return true;
}

// A snapshot of the threads inside EnterVaultTurn; it may have changed by the time the caller
// reads it.
size_t CDispatcher::WaitingStartUps() {
    std::lock_guard hold(m_turnLock);
    return m_waiting;
}

// To be called once for each turn that was granted.
void CDispatcher::LeaveVaultTurn(const VaultPair& vault) {
    {
        std::lock_guard hold(m_turnLock);
        m_starting.erase(vault);
    }
    // Wakes all waiters, not one: the single thread woken might be waiting for another vault, and
    // the one waiting for this vault would sleep on.
    m_turnDone.notify_all();
}

// Queues the start and returns without waiting for it. The two workers can hold items of the same
// vault at the same time; the turn taken in StartVaultSync puts them in order.
bool CDispatcher::PostVaultStart(Worker worker, const std::u16string& userSid,
                                 const std::u16string& accountId, const std::u16string& vaultId) {
    auto* item = new (std::nothrow) CVaultSyncWorkItem(this, userSid, accountId, vaultId);
    if (!item) {
        return false;
    }
    vxLib::CWorkerQueueThread& queue = worker == Worker::Refresh ? m_refreshWorker : m_resumeWorker;
    // The queue takes the item over only when it accepts it. A refused item is still ours and is
    // deleted here.
    if (!queue.AddWorkItem(item, nullptr, true)) {
        TraceWarning(kTrace, u"Start of %s not queued", vaultId);
        delete item;
        return false;
    }
    return true;
}

// Turns a queued pass into a blocking call. False means that the pass failed, that the worker
// stopped first, or that the item could not be made or queued; the caller cannot tell these apart.
bool CDispatcher::RunPassOnWorker(const VaultKey& vault, std::function<bool()> pass) {
    // On the worker itself the answer would never come: run it here.
    if (m_resumeWorker.IsCurrentThread()) {
        const VaultPair pair{vault.userSid, vault.vaultId};
        if (!EnterVaultTurn(pair)) {
            return false;
        }
        const bool result = pass();
        LeaveVaultTurn(pair);
        return result;
    }
    auto* item = new (std::nothrow) CVaultPassWorkItem(this, vault, std::move(pass));
    if (!item) {
        return false;
    }
    // The future is taken before the item is queued, since from then on the worker may run and
    // delete it.
    std::future<bool> answer = item->Answer();
    if (!m_resumeWorker.AddWorkItem(item, nullptr, true)) {
        TraceWarning(kTrace, u"Pass of %s not queued", vault.vaultId);
        delete item;
        return false;
    }
    // Waits without a time limit. The caller must not hold m_lock here: RunDeltaPass and
    // RunFullPass take it on the worker's thread, and the two threads would wait for each other.
    return answer.get();
}

bool CDispatcher::RunDeltaPass(const VaultKey& vault, const std::u16string& since) {
    IFileFolderOperationsManager* manager = nullptr;
    IVorNodeBank* cache = nullptr;
    DeltaPassRunner run;
    {
        // The lock covers only the copying. The pass runs without it, so that a long listing does
        // not hold up pause, resume and the other users of the shared state.
        std::lock_guard hold(m_lock);
        manager = m_manager;
        cache = m_cache;
        run = m_deltaPass ? m_deltaPass : DeltaPassRunner(&DefaultDeltaPass);
    }
    // Both are null until the dispatcher has them; the pass then counts as failed instead of
    // running on null pointers.
    if (!manager || !cache) {
        TraceError(kTrace, u"Delta pass of %s before the dispatcher started", vault.vaultId);
        return false;
    }
    return run(vault, since, manager, cache);
}

// Runs the scan and nothing more. The callers, StartVaultSync and OnRunFullSync, take the vault's
// turn and keep the setting that chooses between delta pass and full scan.
bool CDispatcher::RunFullPass(const VaultKey& vault) {
    IFileFolderOperationsManager* manager = nullptr;
    IVorNodeBank* cache = nullptr;
    FullPassRunner run;
    {
        // As in RunDeltaPass, the pointers and the runner are copied under the lock and used
        // outside it.
        std::lock_guard hold(m_lock);
        manager = m_manager;
        cache = m_cache;
        run = m_fullPass ? m_fullPass : FullPassRunner(&DefaultFullPass);
    }
    if (!manager || !cache) {
        TraceError(kTrace, u"Full scan of %s before the dispatcher started", vault.vaultId);
        return false;
    }
    return run(vault, manager, cache);
}

// --- Push registrations ------------------------------------------------------------

std::shared_ptr<IVaultPushNotifier> CDispatcher::FindNotifier(const std::u16string& userSid) {
    // Answers with a shared pointer, so the notifier stays alive for the caller even if the map
    // lets go of it meanwhile. Null when the user has none: this lookup makes no notifier,
    // StartVaultSync does.
    std::lock_guard hold(m_lock);
    const auto found = m_notifiers.find(userSid);
    return found == m_notifiers.end() ? nullptr : found->second;
}

// A user without a notifier has nothing to unregister. Stop and the sanity job keep the
// service-state channel; removal and the folder move give it up.
void CDispatcher::UnregisterFromPush(const DispatcherVault& vault, bool keepServiceState) {
    if (const auto notifier = FindNotifier(vault.userSid)) {
        const HRESULT hr = notifier->UnregisterVault(vault.vaultId, keepServiceState);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"Vault %s not unregistered: 0x%08X", vault.vaultId, uint32_t(hr));
        }
    }
}

// May block for the whole feed wait. With the feed down, a walk over five registered vaults takes
// up to 5 x 2000 ms, that is 10 seconds, so do not call it with m_lock held.
void CDispatcher::RegisterWithPush(const DispatcherVault& vault) {
    if (const auto notifier = FindNotifier(vault.userSid)) {
        RegisterAndAwaitFeed(*notifier, vault.Key());
    }
}

// --- Start -----------------------------------------------------------------------------

HRESULT CDispatcher::StartVaultSync(const std::u16string& userSid, const std::u16string& accountId,
                                    const std::u16string& vaultId) {
    // The body of each queued start. It takes the vault's turn, lets the rows follow a moved
    // folder, registers with the feed, runs one pass and then records the vault as started or not.
    // A failed pass shows in the started map and the trace; the returned code tells of missing
    // ids, a stop, unread settings or a missing notifier.
    if (userSid.empty() || accountId.empty() || vaultId.empty()) {
        return E_INVALIDARG;
    }
    // Two start-ups of one vault (from the two workers, or a command's pass)
    // would replace each other's rows and queue the same work twice.
    const VaultPair pair{userSid, vaultId};
    // The workers are stopping, and no turn was taken.
    if (!EnterVaultTurn(pair)) {
        return E_ABORT;
    }
    // Gives the turn back on each way out below. It refers to the pair, which is declared before
    // it and so outlives it.
    struct Turn {
        CDispatcher* self;
        const VaultPair& pair;
        ~Turn() { self->LeaveVaultTurn(pair); }
    } turn{this, pair};

    CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
    std::u16string lastUpdateTime;
    // Read inside the turn, so that it includes what an earlier pass of this vault has stored. A
    // delta pass cannot run without its starting point, so a failed read ends the start.
    HRESULT hr = settings.GetLastUpdateTime(lastUpdateTime);
    if (FAILED(hr)) {
        TraceError(kTrace, u"LastUpdateTime of %s not read: 0x%08X", vaultId, uint32_t(hr));
        return hr;
    }
    // The result of the read is not checked: if no value is delivered, the 0 stays and the vault
    // gets a full scan.
    DWORD useDelta = 0;
    settings.GetUseDeltaSyncForInitialSync(useDelta);
    bool bound = false;
    settings.GetBindState(bound);
    // An unbound vault has no folder to keep in step. This is no error, and neither its notifier
    // nor its started flag is touched.
    if (!bound) {
        return S_OK;
    }

    const VaultKey key{userSid, accountId, vaultId};
    IVorNodeBank* cache = nullptr;
    {
        std::lock_guard hold(m_lock);
        cache = m_cache;
    }
    // Done inside the turn, so that no other pass of the vault reads the rows while they move, and
    // before this pass, which relies on their paths.
    if (cache) {
        RowsFollowMovedFolder(*this, cache, key, settings);
    }
    // The vault listens to the feed before its pass asks for the listing: a
    // change made after the listing was answered comes as a notice, one made
    // before is in the listing.
    HRESULT result = S_OK;
    // A missing notifier decides the returned code but does not end the start: the pass still
    // runs, without notices from the feed.
    std::shared_ptr<IVaultPushNotifier> notifier;
    {
        std::lock_guard hold(m_lock);
        const auto found = m_notifiers.find(userSid);
        if (found != m_notifiers.end()) {
            notifier = found->second;
        } else if (m_notifierFactory) {
            // The factory is called under the lock on purpose. Two vaults of one user may start on
            // the two workers at once, and both must end up with the same notifier.
            hr = m_notifierFactory(userSid, notifier);
            if (FAILED(hr) || !notifier) {
                TraceError(kTrace, u"No push notifier for %s: 0x%08X", userSid, uint32_t(hr));
                result = FAILED(hr) ? hr : E_FAIL;
                // Whatever a failed factory left behind must not be used below, where a non-null
                // notifier means a working one.
                notifier.reset();
            } else {
                m_notifiers[userSid] = notifier;
            }
        }
    }
    // Outside the lock, because the registration may wait up to two seconds.
    if (notifier) {
        RegisterAndAwaitFeed(*notifier, key);
    }

    // Becomes the started flag. A paused vault runs no pass and gets true; otherwise the flag is
    // the answer of the delta pass or the full scan.
    bool flag = false;
    if (IsVaultPaused(userSid, accountId, vaultId)) {
        flag = true;
    } else if (useDelta != 0) {
        // A failed delta pass leaves the setting alone, so the next start tries a delta pass again
        // and not a full scan.
        flag = RunDeltaPass(key, lastUpdateTime);
        if (!flag) {
            TraceError(kTrace, u"Delta pass of %s failed", vaultId);
            ReportFailure(E_FAIL, 0);
        }
    } else {
        flag = RunFullPass(key);
        if (!flag) {
            TraceError(kTrace, u"Full scan of %s failed", vaultId);
            ReportFailure(E_FAIL, 0);
        }
        // Remembers whether the scan was completed: 1 lets the next start run a delta pass, 0
        // makes it scan in full again.
        const HRESULT written = settings.SetUseDeltaSyncForInitialSync(flag ? 1 : 0);
        if (FAILED(written)) {
            TraceError(kTrace, u"UseDeltaSyncForInitialSync of %s not written: 0x%08X", vaultId,
                       uint32_t(written));
        }
    }

    // Read a second time because a pass can take long and the vault may have been unbound
    // meanwhile.
    bound = false;
    settings.GetBindState(bound);
    // This must come before SetVaultStarted below: it asks for the state from before this start,
    // and would find the vault started if the flag were set first.
    if (!IsVaultStarted(userSid, vaultId)) {
        HoldVaultMarker(userSid, accountId, vaultId);
    }
    if (notifier && !bound) {
        // Unbound while the pass ran: it hears nothing more from the feed.
        notifier->UnregisterVault(vaultId, false);
    } else if (notifier) {
        // The path itself is not used. The event goes out only if the vault has a readable folder
        // setting, whatever the outcome of the pass.
        std::u16string folder;
        if (SUCCEEDED(settings.GetSyncFolderPath(folder))) {
            hr = m_sessions->SendUserSessionEvent(key, kUserSessionVaultStarted, 0);
            if (FAILED(hr)) {
                TraceWarning(kTrace, u"Start event of %s not sent: 0x%08X", vaultId, uint32_t(hr));
            }
        }
    }
    SetVaultStarted(userSid, vaultId, flag ? 1 : 0);
    return result;
}

// --- Pause and resume ----------------------------------------------------------------

HRESULT CDispatcher::PauseAll() {
    // Sets one flag shared by all vaults. No vault's own pause state is written and no operation
    // is aborted, which lets ResumeAll tell the vaults that were paused on their own.
    m_pausedAll.exchange(1);
    LogEventInformation(u"Sync paused for all Orves");
    return S_OK;
}

// A vault paused on its own (a single sign-on retry, or the server's answer)
// has a token known to be bad: it resumes through its own resume, not when
// the user ends the pause of everything.
HRESULT CDispatcher::ResumeAll() {
    try {
        m_pausedAll.exchange(0);
        // Takes all bound vaults, not just those with desktop sync on.
        for (const DispatcherVault& vault : ListVaults(false)) {
            if (IsVaultPaused(vault.userSid, vault.accountId, vault.vaultId)) {
                TraceInfo(kTrace, u"Vault %s stays paused on its own", vault.vaultId);
                continue;
            }
            // The context must be there before the start is posted, since the worker may run it at
            // once.
            if (m_manager) {
                m_manager->EnsureVaultContext(vault.userSid, vault.vaultId);
            }
            WritePauseSyncState(vault.userSid, vault.vaultId, false);
            // A start the queue refuses is traced there and does not keep the vaults after it from
            // resuming.
            PostVaultStart(Worker::Resume, vault.userSid, vault.accountId, vault.vaultId);
        }
        LogEventInformation(u"Sync resumed for all Orves");
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Needs no account id, since the pause state and the operations are found by user and vault.
HRESULT CDispatcher::PauseVault(IVorBase* payload) {
    try {
        vxLib::CVorPtr<IVorDataObject> holder;
        IVorDataObject* data = DispatcherDataObject(payload, holder);
        std::u16string userSid, vaultId;
        if (!data || !DispatcherReadString(data, kDispatchKeyUserSid, userSid) ||
            !DispatcherReadString(data, kDispatchKeyVaultId, vaultId)) {
            return E_INVALIDARG;
        }
        {
            std::lock_guard hold(m_lock);
            // The pause is written before the abort. A start-up that comes in afterwards finds the
            // vault paused and skips its pass, so it brings no new work after the old was dropped.
            WritePauseSyncState(userSid, vaultId, true);
            if (m_manager) {
                m_manager->AbortVault(userSid, vaultId);
            }
        }
        LogEventInformation(u"Sync paused for vault: %s", vaultId);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Unlike PauseVault this needs the account too, because the start it posts is refused without one.
HRESULT CDispatcher::ResumeVault(IVorBase* payload) {
    try {
        vxLib::CVorPtr<IVorDataObject> holder;
        IVorDataObject* data = DispatcherDataObject(payload, holder);
        std::u16string userSid, accountId, vaultId;
        if (!data || !DispatcherReadString(data, kDispatchKeyUserSid, userSid) ||
            !DispatcherReadString(data, kDispatchKeyVaultId, vaultId) ||
            !DispatcherReadString(data, kDispatchKeyAccountId, accountId)) {
            return E_INVALIDARG;
        }
        if (m_manager) {
            m_manager->EnsureVaultContext(userSid, vaultId);
        }
        // Must come before the post: StartVaultSync skips the pass of a vault it still finds
        // paused.
        WritePauseSyncState(userSid, vaultId, false);
        // The command is for one vault, so a refused start is its failure, while ResumeAll goes on
        // to the next vault.
        if (!PostVaultStart(Worker::Resume, userSid, accountId, vaultId)) {
            return E_FAIL;
        }
        LogEventInformation(u"Sync resumed for vault: %s", vaultId);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// --- Putting vaults in ---------------------------------------------------------------------

HRESULT CDispatcher::StartVault(const std::u16string& userSid, const std::u16string& accountId,
                                const std::u16string& vaultId) {
    // The common way in for a requested start and a sign-in reply. S_OK says that the ids were
    // complete; whether the start was queued or its pass succeeded shows only later.
    if (userSid.empty() || accountId.empty() || vaultId.empty()) {
        TraceError(kTrace, u"Vault start without its ids");
        return E_INVALIDARG;
    }
    if (m_manager) {
        m_manager->EnsureVaultContext(userSid, vaultId);
    }
    WritePauseSyncState(userSid, vaultId, false);
    HoldVaultMarker(userSid, accountId, vaultId);  // before any transfer of the vault
    PostVaultStart(Worker::Refresh, userSid, accountId, vaultId);
    return S_OK;
}

HRESULT CDispatcher::StartVaultFromRequest(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data) {
        return E_INVALIDARG;
    }
    std::u16string userSid, accountId, vaultId;
    // The result is not checked here. An id that was not filled in is still empty, and StartVault
    // turns it down.
    UnpackChange(data, userSid, accountId, vaultId);
    return StartVault(userSid, accountId, vaultId);
}

namespace {

// The first vault entry of a sign-in reply. The binder hands its entries over
// as a list; a keyed collection (entry 0) is read as well.
bool FirstReplyEntry(IVorDataObject* data, vxLib::CVorPtr<IVorDataObject>& element) {
    // Tries the list first. Once the child answers as a list, its outcome is final: an empty list
    // gives false and is not read again as a keyed collection.
    vxLib::CVorPtr<IVorBase> child;
    if (!data->GetObject(kReplyKeyVaults, &child) || !child) {
        return false;
    }
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    if (SUCCEEDED(child->QueryInterface(IID_IVorIndexValueCollection,
                                        reinterpret_cast<void**>(&list))) &&
        list) {
        vxLib::CVorPtr<IVorBase> first;
        // The count is tested before entry 0 is asked for, and the entry must itself be a data
        // object.
        return list->GetCount() != 0 && list->GetObject(0, &first) && first &&
               SUCCEEDED(first->QueryInterface(IID_IVorDataObject,
                                               reinterpret_cast<void**>(&element))) &&
               element;
    }
    vxLib::CVorPtr<IVorDataObject> keyed;
    return SUCCEEDED(child->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&keyed))) &&
           keyed && DataObjectGetChildRaw(keyed, 0, element) && element;
}

// A flag of the reply: a byte, or the 32-bit number the binder writes.
bool ReadReplyFlag(IVorDataObject* element, DWORD key, bool& flag) {
    // The type is asked first, so that the 32-bit read happens only on a 32-bit value. Any number
    // but 0 counts as set: 0 gives false, 1 and 2 give true. When this returns false, the flag
    // means nothing.
    int32_t number = 0;
    if (element->GetType(key) == VorTypeInt32 && element->GetInt32(key, &number)) {
        flag = number != 0;
        return true;
    }
    return SUCCEEDED(DataObjectGetByte(element, key, flag, E_FAIL));
}

}  // namespace

HRESULT CDispatcher::StartVaultFromReply(IVorBase* reply) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(reply, holder);
    if (!data) {
        return E_INVALIDARG;
    }
    int32_t result = 0;
    // A reply with no result, or with one other than 1, starts nothing. That is no failure of this
    // call, so it answers S_OK.
    if (!data->GetInt32(kReplyKeyResult, &result) || result != 1) {
        return S_OK;
    }
    vxLib::CVorPtr<IVorDataObject> element;
    // A good result without a first entry does not fit together and is reported as a failure.
    if (!FirstReplyEntry(data, element)) {
        return E_FAIL;
    }
    bool bound = false;
    // A vault that is not bound has no folder to start with, which is a normal answer to a
    // sign-in.
    if (!ReadReplyFlag(element, kReplyVaultKeyBound, bound) || !bound) {
        return S_OK;
    }
    std::u16string userSid, accountId;
    // The user and the account stand in the reply itself, while the vault's id and bound flag
    // stand in its entry. Missing ones are caught in StartVault.
    DispatcherReadString(data, kDispatchKeyUserSid, userSid);
    DispatcherReadString(data, kDispatchKeyAccountId, accountId);
    uint64_t id = 0;
    if (FAILED(DataObjectGetQword(element, kReplyVaultKeyId, id, E_FAIL))) {
        return E_FAIL;
    }
    // The reply carries the id as a number, while the settings and maps use its decimal text:
    // 1234567 becomes "1234567". Copying character by character is enough because the text holds
    // only ASCII digits.
    const std::string text = std::to_string(id);
    return StartVault(userSid, accountId, std::u16string(text.begin(), text.end()));
}

HRESULT CDispatcher::RefreshVaults(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    // A call before the dispatcher has started gets the same answer as a bad payload.
    if (!data || !IsStarted()) {
        return E_INVALIDARG;
    }
    std::u16string userSid, accountId, unused;
    UnpackChange(data, userSid, accountId, unused);
    AccountRefresher refreshAccount;
    VaultRefresher refreshVault;
    {
        // The refreshers are copied under the lock and called outside it, because they wait for
        // the back end.
        std::lock_guard hold(m_lock);
        refreshAccount = m_refreshAccount;
        refreshVault = m_refreshVault;
    }
    HRESULT result =
        refreshAccount ? refreshAccount(userSid, accountId) : RefreshAccount(userSid, accountId);
    // Not the end: the vaults already in the settings are still walked, so they can start without
    // a fresh list.
    if (FAILED(result)) {
        TraceWarning(kTrace, u"Vault list of %s not refreshed: 0x%08X", accountId,
                     uint32_t(result));
    }
    std::vector<std::u16string> vaultIds;
    // The sub-keys of the account's settings key are its vault ids.
    CUserSettingsKey account(userSid.c_str(), accountId.c_str());
    if (FAILED(account.EnumSubKeys(vaultIds)) || vaultIds.empty()) {
        TraceWarning(kTrace, u"Account %s has no vaults", accountId);
        return result;
    }
    for (const std::u16string& vaultId : vaultIds) {
        uint8_t quotaFlag = 1;
        // The result is overwritten for each vault, so in the end the caller gets that of the last
        // one refreshed, not a summary.
        result = refreshVault ? refreshVault({userSid, accountId, vaultId}, quotaFlag)
                              : RefreshVault(userSid, accountId, vaultId, quotaFlag);
        // Two failures do not end the walk. A refused vault is skipped; one whose token retry has
        // begun goes on to be started. Any other failure returns at once: if the second of three
        // vaults fails that way, the first has its start queued and the third is not reached.
        if (FAILED(result) && result != kVaultRefusedByBackEnd &&
            result != kTokenNotRenewedRetryStarted) {
            return result;
        }
        if (result == kVaultRefusedByBackEnd) {
            continue;
        }
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        bool bound = false;
        // A vault whose bind state cannot be read is treated as unbound and not started.
        if (FAILED(settings.GetBindState(bound)) || !bound) {
            continue;
        }
        if (m_manager) {
            m_manager->EnsureVaultContext(userSid, vaultId);
        }
        // Cleared before the post, as in ResumeVault, so that the queued start runs its pass.
        WritePauseSyncState(userSid, vaultId, false);
        RaiseVaultStateEvent(1, userSid, accountId, vaultId);
        HoldVaultMarker(userSid, accountId, vaultId);  // before any transfer of the vault
        PostVaultStart(Worker::Refresh, userSid, accountId, vaultId);
    }
    return result;
}

// --- Taking vaults out ---------------------------------------------------------------------

HRESULT CDispatcher::StopVault(IVorBase* payload) {
    // Takes the sources of new work away first, the feed and then the changes still waiting, and
    // aborts the operations last. The vault's context stays, so that it can start again.
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data) {
        return E_INVALIDARG;
    }
    DispatcherVault vault;
    UnpackChange(data, vault.userSid, vault.accountId, vault.vaultId);
    UnregisterFromPush(vault, true);
    ReleaseVaultMarker(vault.userSid, vault.accountId, vault.vaultId);
    // Changes still cooling down would become operations after the stop.
    m_eventHandler.DropVault(vault.userSid, vault.vaultId);
    if (m_manager) {
        m_manager->AbortVault(vault.userSid, vault.vaultId);
    }
    return S_OK;
}

HRESULT CDispatcher::RemoveVault(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data) {
        return E_INVALIDARG;
    }
    DispatcherVault vault;
    UnpackChange(data, vault.userSid, vault.accountId, vault.vaultId);
    // Final, unlike StopVault: the service-state channel is given up too, and the vault's context
    // is removed instead of its operations being aborted.
    UnregisterFromPush(vault, false);
    ReleaseVaultMarker(vault.userSid, vault.accountId, vault.vaultId);
    m_eventHandler.DropVault(vault.userSid, vault.vaultId);
    if (m_manager) {
        m_manager->RemoveVaultContext(vault.userSid, vault.vaultId);
    }
    return S_OK;
}

HRESULT CDispatcher::RemoveAccount(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data) {
        return E_INVALIDARG;
    }
    DispatcherVault vault;
    UnpackChange(data, vault.userSid, vault.accountId, vault.vaultId);
    CUserSettingsKey account(vault.userSid.c_str(), vault.accountId.c_str());
    std::vector<std::u16string> vaultIds;
    // If the keys cannot be listed, the walk is empty, and the sign-out and the event below still
    // happen.
    account.EnumSubKeys(vaultIds);
    for (const std::u16string& vaultId : vaultIds) {
        const DispatcherVault each{vault.userSid, vault.accountId, vaultId};
        // The same steps and order as in RemoveVault, for each vault of the account, before the
        // login state is cleared.
        UnregisterFromPush(each, false);
        ReleaseVaultMarker(each.userSid, each.accountId, each.vaultId);
        m_eventHandler.DropVault(each.userSid, each.vaultId);
        if (m_manager) {
            m_manager->RemoveVaultContext(each.userSid, each.vaultId);
        }
    }
    const HRESULT hr = account.SetLoginStateEx(false, true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"LoginState of %s not cleared: 0x%08X", vault.accountId, uint32_t(hr));
    }
    bool deleteData = false;
    // The flag starts as false, so a request that does not carry it asks for no deletion.
    DataObjectGetByte(data, kRemoveAccountKeyDeleteData, deleteData, S_OK);
    const HRESULT sent = m_sessions->SendUserSessionEvent(
        {vault.userSid, vault.accountId, u""}, kUserSessionAccountRemoved, deleteData ? 1 : 0);
    // By now the vaults are out and the login state has been dealt with, so a lost event is traced
    // and the removal still answers S_OK.
    if (FAILED(sent)) {
        TraceWarning(kTrace, u"Account-removed event not sent: 0x%08X", uint32_t(sent));
    }
    return S_OK;
}

// --- Sanity job and full sync -----------------------------------------------------------------

HRESULT CDispatcher::OnSanityJobStart() {
    LogEventInformation(u"OnSanityJobStart");
    // Quiets each active vault for the job: the session stops watching its folder, the feed is cut
    // except for the service state, and running operations are aborted. Vaults already paused are
    // passed over.
    for (const DispatcherVault& vault : ListVaults(true)) {
        if (IsVaultPaused(vault.userSid, vault.accountId, vault.vaultId)) {
            continue;
        }
        NotifyVaultWatch(vault.userSid, vault.accountId, vault.vaultId, false);
        UnregisterFromPush(vault, true);
        if (m_manager) {
            m_manager->AbortVault(vault.userSid, vault.vaultId);
        }
    }
    return S_OK;
}

HRESULT CDispatcher::OnSanityJobEnd() {
    LogEventInformation(u"OnSanityJobEnd");
    // Puts the vaults back in the opposite direction: the watcher and the feed listen first, and
    // the start-up is posted last, so that its pass finds what changed at the server while the
    // vault was quiet.
    for (const DispatcherVault& vault : ListVaults(true)) {
        NotifyVaultWatch(vault.userSid, vault.accountId, vault.vaultId, true);
        RegisterWithPush(vault);
        if (m_manager) {
            m_manager->EnsureVaultContext(vault.userSid, vault.vaultId);
        }
        WritePauseSyncState(vault.userSid, vault.vaultId, false);
        PostVaultStart(Worker::Resume, vault.userSid, vault.accountId, vault.vaultId);
    }
    return S_OK;
}

// The scans run on the resume worker in each vault's start-up turn, so that
// they never meet a start-up of the same vault; the command answers when
// they are done.
HRESULT CDispatcher::OnRunFullSync() {
    LogEventInformation(u"OnRunFullSync");
    // Goes vault by vault and waits for each scan before the next begins, so the command takes as
    // long as all scans together.
    for (const DispatcherVault& vault : ListVaults(true)) {
        if (m_manager) {
            m_manager->EnsureVaultContext(vault.userSid, vault.vaultId);
        }
        WritePauseSyncState(vault.userSid, vault.vaultId, false);
        const bool done = RunPassOnWorker(vault.Key(), [this, vault] {
            CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(),
                                    vault.vaultId.c_str());
            // Set to 0 before the scan. If the service ends in the middle, the next start still
            // scans in full and does not trust half-finished rows.
            settings.SetUseDeltaSyncForInitialSync(0);
            const bool scanned = RunFullPass(vault.Key());
            if (!scanned) {
                TraceError(kTrace, u"Full scan of %s failed", vault.vaultId);
                ReportFailure(E_FAIL, 0);
            }
            settings.SetUseDeltaSyncForInitialSync(scanned ? 1 : 0);
            return scanned;
        });
        // Also reached when the worker stopped or the item was refused. The walk goes on, and the
        // command answers S_OK in any case.
        if (!done) {
            TraceWarning(kTrace, u"Full sync of %s did not complete", vault.vaultId);
        }
    }
    LogEventInformation(u"OnRunFullSync");
    return S_OK;
}

// --- Sync-folder move
// -------------------------------------------------------------------------------

HRESULT CDispatcher::MoveFolder(const DispatcherVault& vault, const std::u16string& from,
                                const std::u16string& to) {
    // Without flags the call neither replaces something at the new place nor copies to another
    // volume; the second case comes back as ERROR_NOT_SAME_DEVICE and is handled below.
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) {
        return S_OK;
    }
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) {
        TraceError(kTrace, u"Sync folder of %s not moved: %u", vault.vaultId, GetLastError());
        return E_FAIL;
    }
    // Across file systems: copy, and remove the old folder only once the copy
    // is whole. Something already at the new place is never written into, nor
    // removed with a failed copy.
    if (NS_TARVO_UTILS::PathExists(to.c_str())) {
        TraceError(kTrace, u"Sync folder of %s not moved: %s exists", vault.vaultId, to);
        return E_FAIL;
    }
    if (!NS_TARVO_UTILS::CopyPathSilently(from.c_str(), to.c_str())) {
        TraceError(kTrace, u"Sync folder of %s not copied: %u", vault.vaultId, GetLastError());
        // Removes the part that was copied. The old folder has not been touched and stays the good
        // one.
        NS_TARVO_UTILS::DeletePathSilently(to.c_str());
        return E_FAIL;
    }
    // The copy is whole by now, so an old folder that cannot be removed is left behind and the
    // move still counts as done.
    if (!NS_TARVO_UTILS::DeletePathSilently(from.c_str())) {
        TraceWarning(kTrace, u"Old sync folder of %s not removed", vault.vaultId);
    }
    return S_OK;
}

HRESULT CDispatcher::MoveSyncFolder(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    std::u16string from, to;
    // All of this is checked before anything is taken down, so a refused request leaves the vault
    // running as it was.
    if (!IsStarted() || !data || !DispatcherReadString(data, kDispatchKeyPath, from) ||
        !DispatcherReadString(data, kDispatchKeyNewPath, to) || from.empty() || to.empty()) {
        TraceError(kTrace, u"Sync-folder move without its paths");
        return E_INVALIDARG;
    }
    DispatcherVault vault;
    UnpackChange(data, vault.userSid, vault.accountId, vault.vaultId);
    // The feed and the marker are let go before the folder moves, since the marker is a handle
    // held open for the old place. Each way out below registers and holds them again.
    UnregisterFromPush(vault, false);
    ReleaseVaultMarker(vault.userSid, vault.accountId, vault.vaultId);

    // Must be read before the move, because afterwards nothing is left at the old path to compare
    // with.
    FileIdentity before;
    const bool hadIdentity = GetFileIdentityW(from, before) == ERROR_SUCCESS;
    if (!hadIdentity) {
        TraceWarning(kTrace, u"No identity of %s", from);
    }

    // The settings take the new place before the rows do, so that the rows
    // always sit where the settings say the folder is: a write that fails
    // takes back only the move on disk.
    CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(), vault.vaultId.c_str());
    // From here "moved" tells what happened on the disk and "result" how the whole command stands;
    // the two differ when the folder has moved but its setting could not be written.
    const HRESULT moved = MoveFolder(vault, from, to);
    HRESULT result = moved;
    bool copied = false;
    bool folderAtNamedPlace = true;
    if (SUCCEEDED(moved)) {
        // A copy gives every item a new identity, and so does the copy back
        // of a move taken back; stale file-system ids would pair unrelated
        // files into moves later. Either a new device or a new index means a
        // copy.
        FileIdentity after;
        // A rename keeps both numbers: device 5, index 77 before and after means no copy. Device
        // 8, index 77 is a copy although the index is the same. An identity that cannot be read
        // counts as a copy, which costs a refresh at most.
        copied = !hadIdentity || GetFileIdentityW(to, after) != ERROR_SUCCESS ||
                 after.device != before.device || after.inode != before.inode;
        result = settings.SetSyncFolderPath(to.c_str());
    }
    if (SUCCEEDED(moved) && FAILED(result)) {
        TraceError(kTrace, u"SyncFolderPath of %s not written: 0x%08X", vault.vaultId,
                   uint32_t(result));
        // Where the folder cannot go back, the settings follow it if they
        // can; nothing of the user's is removed either way.
        if (FAILED(MoveFolder(vault, to, from))) {
            // A second try at the setting, now that the folder has to stay at the new place. If it
            // is written, the move has succeeded after all and goes on as such.
            if (SUCCEEDED(settings.SetSyncFolderPath(to.c_str()))) {
                result = S_OK;
            } else {
                TraceError(kTrace, u"Sync folder of %s left at %s while its settings name %s",
                           vault.vaultId, to, from);
                // The settings name a place where the folder is not, so identities cannot be read
                // along the rows' paths, and the refresh below is left out.
                folderAtNamedPlace = false;
            }
        }
    }
    IVorNodeBank* cache = nullptr;
    {
        std::lock_guard hold(m_lock);
        cache = m_cache;
    }
    // On failure the rows keep the old place, which is the one the settings still name.
    if (SUCCEEDED(result)) {
        MoveVaultRows(cache, vault.vaultId, from, to);
    }
    // A plain rename needs no refresh. A copy does, at the new place; so does a copy that was
    // copied back, at the old place, where the rows still are. Both find the items by the rows'
    // paths, hence after MoveVaultRows.
    if (copied && folderAtNamedPlace) {
        RefreshVaultIds(*this, cache, vault.Key());
    }
    if (FAILED(result)) {
        vxLib::CVorPtr<IVorDataObject> notice;
        // The notice is sent only when it is complete. The path key carries the number 1 here, not
        // a path.
        if (NS_TARVO_UTILS::CreateDataObject(&notice) && notice &&
            SUCCEEDED(DispatcherSetString(notice, kDispatchKeyUserSid, vault.userSid)) &&
            SUCCEEDED(DispatcherSetString(notice, kDispatchKeyAccountId, vault.accountId)) &&
            SUCCEEDED(DispatcherSetString(notice, kDispatchKeyVaultId, vault.vaultId)) &&
            notice->SetInt32(kDispatchKeyPath, 1)) {
            m_sessions->SendToPlugin(kPluginFolderMoveFailed, notice);
        }
        // The vault goes on listening and holding its marker as before the command. No pass is run
        // on this way out.
        RegisterWithPush(vault);
        HoldVaultMarker(vault.userSid, vault.accountId, vault.vaultId);
        return result;
    }
    // The vault listens to the feed at its new place before the pass asks
    // for the listing: a change made after the listing was answered comes as
    // a notice, one made before is in the listing.
    RegisterWithPush(vault);
    if (!IsVaultPaused(vault.userSid, vault.accountId, vault.vaultId)) {
        std::u16string since;
        settings.GetLastUpdateTime(since);
        // The values are captured by copy and the call waits for the pass. If the pass fails, it
        // is reported, but the move itself is done and the command still answers S_OK.
        const bool done = RunPassOnWorker(
            vault.Key(), [this, vault, since] { return RunDeltaPass(vault.Key(), since); });
        if (!done) {
            TraceError(kTrace, u"Delta pass of %s after the move failed", vault.vaultId);
            ReportFailure(E_FAIL, 0);
        }
    }
    HoldVaultMarker(vault.userSid, vault.accountId, vault.vaultId);
    return S_OK;
}

// Despite the name it serves files as well; the last argument says which kind of row the paths
// belong to. The result is that of the last path's row lookup or write, and S_OK for an empty
// list, so a failure in the middle shows only in the trace.
HRESULT CDispatcher::RefreshFolderIds(const VaultKey& vault,
                                      const std::vector<std::u16string>& paths, bool folders) {
    IVorNodeBank* cache = nullptr;
    {
        std::lock_guard hold(m_lock);
        cache = m_cache;
    }
    if (!cache) {
        return E_UNEXPECTED;
    }
    HRESULT result = S_OK;
    for (const std::u16string& path : paths) {
        // A fresh holder for each path, so that no row is carried over into the next round.
        RowHolder row;
        result = folders ? cache->GetFolderByPath(path.c_str(), row.row, false)
                         : cache->GetFileByPath(path.c_str(), row.row, false);
        if (FAILED(result)) {
            TraceWarning(kTrace, u"No row for %s in %s", path, vault.vaultId);
            continue;
        }
        FileIdentity identity;
        // An item that is not on the disk now keeps the id its row has.
        if (GetFileIdentityW(path, identity) != ERROR_SUCCESS) {
            continue;
        }
        // The row stores the index alone, without the device.
        row.row->SetFsId(identity.inode);
        result = folders ? cache->UpdateFolder(row.row, false, false)
                         : cache->UpdateFile(row.row, false, false);
        if (FAILED(result)) {
            TraceWarning(kTrace, u"Id of %s not written: 0x%08X", path, uint32_t(result));
        }
    }
    return result;
}

// --- Quota
// ---------------------------------------------------------------------------------------------

HRESULT CDispatcher::RefreshVaultQuota(IVorBase* payload) {
    vxLib::CVorPtr<IVorDataObject> holder;
    IVorDataObject* data = DispatcherDataObject(payload, holder);
    if (!data || !IsStarted()) {
        return E_INVALIDARG;
    }
    DispatcherVault vault;
    UnpackChange(data, vault.userSid, vault.accountId, vault.vaultId);
    std::u16string baseUrl, token;
    CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"MultiServiceURL", baseUrl);
    CVaultSettings settings(vault.userSid.c_str(), vault.accountId.c_str(), vault.vaultId.c_str());
    // Without a stored token there is nothing to ask the server with, and the read's own error
    // goes back to the caller.
    HRESULT hr = settings.GetAuthToken(token);
    if (FAILED(hr)) {
        return hr;
    }
    vxschema::kx::User user;
    std::u16string renewed;
    int32_t status = 0, minor = 0;
    // The request writes its answer, a renewed token and the status into these locals, and is used
    // again for the second try, so they must live as long as it does.
    GetUserSelfRequest request(baseUrl, u"", token, m_machineId, nullptr, &user, &renewed, &status,
                               &minor);
    if (request.ExecuteWithRetry() != 0) {
        // The status goes to the common handler first, which sees each failure of this first try.
        // If the handler says no, the refresh ends here.
        if (!HandleServerStatus(status, minor, vault.userSid, vault.accountId, vault.vaultId)) {
            return E_FAIL;
        }
        // Only 401, the HTTP status for a refused sign-in, is worth a new token. A 503, for
        // example, ends here even when the handler said yes.
        if (status != 401) {
            return E_FAIL;
        }
        std::u16string newToken;
        // A renewal that reports success but hands over no token counts as failed.
        if (FAILED(RenewToken(vault.userSid, vault.accountId, vault.vaultId, newToken)) ||
            newToken.empty()) {
            ReportFailure(E_FAIL, 2);
            return E_FAIL;
        }
        request.SetAuthToken(newToken);
        // Empties what the first answer may have filled in, so that the second does not mix with
        // it.
        user.Clear();
        // There is one retry. A second failure is final, which keeps a token the server goes on
        // refusing from looping here.
        if (request.ExecuteWithRetry() != 0) {
            return E_FAIL;
        }
    }
    vxschema::kx::Orve orve;
    FindOrveById(vault.vaultId, &user, &orve);
    // Each value is written only if the answer carries it; otherwise the stored one stays. An
    // answer without quota values therefore changes nothing and still ends in S_OK.
    if (orve.has_storage_quota()) {
        settings.SetTotalQuota(orve.storage_quota());
    }
    if (orve.has_unlimited_total_storage()) {
        settings.SetHasUnlimitedStorage(orve.unlimited_total_storage());
    }
    TraceInfo(kTrace, u"Quota of %s refreshed", vault.vaultId);
    return S_OK;
}
