/*
 * Watches a folder, and on request its subfolders, through inotify and reports changes to a sink
 * as Windows actions and paths. Start adds the watches and then starts the reader thread; ReadLoop
 * waits for records, Translate turns them into m_batch, and Post hands the batch to a worker
 * thread, where Deliver calls the sink. m_folders maps watch descriptors to paths and m_wdByHost
 * maps host paths back, so the two must change together. Folders refused a watch for lack of
 * resources go to m_unwatched and are compared by repeated listings.
 */
#include "ui/host/DirectoryChangesMonitor.h"

#include <algorithm>
#include <exception>

#include "platform/clock/Clock.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("tarvoPlugin");

// How far after an IN_MOVED_FROM its IN_MOVED_TO is looked for: the kernel
// queues the two one after the other, so only other events racing in can
// come between them.
constexpr size_t kMovePairLookahead = 16;

// How many records one batch reads on past its first read to find what was
// queued before a listing: the kernel's default queue length. A tree that
// never stops changing would otherwise never end the batch.
constexpr size_t kReadOnRecords = 16384;
// How long a folder whose watch was refused as gone waits for the record of
// a rename above it.
constexpr uint64_t kMissedFolderKeepMs = 5000;

// Bounds the walks over the sorted maps; it also accepts mere namesakes such as "/a/bc" for
// "/a/b", which IsBelow then sorts out.
bool StartsWith(const std::string& key, const std::string& prefix) {
    return key.compare(0, prefix.size(), prefix) == 0;
}

// The separator has to follow the folder's name: "/a/b/c" is below "/a/b", but "/a/bc" and "/a/b"
// itself are not.
bool IsBelow(const std::string& key, const std::string& folder) {
    return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
           key[folder.size()] == '/';
}

// The root already ends in its separator, so "/" and "x" give "/x" and not "//x".
std::string HostChild(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::u16string WindowsChild(const std::u16string& folder, const std::u16string& name) {
    if (!folder.empty() && folder.back() == u'\\') {
        return folder + name;
    }
    return folder + u"\\" + name;
}

}  // namespace

// One batch, or one notice, for the sink on the worker thread. The monitor
// stops its worker before it goes, so the item needs no reference on it.
class CDirectoryChangesMonitor::CDelivery final : public vxLib::CWorkItem {
public:
    CDelivery(CDirectoryChangesMonitor* monitor, DeliveryKind kind, DirectoryChanges changes)
        : m_monitor(monitor), m_kind(kind), m_changes(std::move(changes)) {}
    // Items still queued when the worker is told to stop are dropped without reaching the sink.
    void Run(HANDLE stopSignal) override {
        if (vxLib::IsSignalled(stopSignal)) {
            return;
        }
        m_monitor->Deliver(m_kind, m_changes);
    }

private:
    CDirectoryChangesMonitor* const m_monitor;
    const DeliveryKind m_kind;
    const DirectoryChanges m_changes;
};

CDirectoryChangesMonitor::CDirectoryChangesMonitor() = default;

// The reader thread and the queued items hold plain pointers to this object, so both must have
// ended before its members go.
CDirectoryChangesMonitor::~CDirectoryChangesMonitor() {
    Stop();
}

HRESULT CDirectoryChangesMonitor::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

HRESULT CDirectoryChangesMonitor::Create(CDirectoryChangesMonitor** out, IVorObjectOwner* owner) {
    return CreateModuleObject(out, owner);
}

// Creations, deletions and moves are watched whatever the filter says, since the maps of folders
// depend on them; the filter decides only about writes. IN_EXCL_UNLINK silences files that are
// deleted but still open.
uint32_t CDirectoryChangesMonitor::InotifyMask() const {
    uint32_t mask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                    IN_MOVE_SELF | IN_EXCL_UNLINK;
    if (m_filter & FILE_NOTIFY_CHANGE_LAST_WRITE) {
        mask |= IN_MODIFY;
    }
    return mask;
}

// Starting again replaces the earlier watch. Stop is called before the lock is taken because it
// takes m_lock itself.
HRESULT CDirectoryChangesMonitor::Start(const WCHAR* rootPath, bool watchSubtree, DWORD filter,
                                        IDirectoryChangesSink* sink) {
    if (!rootPath || !*rootPath || !sink) {
        return E_INVALIDARG;
    }
    Stop();
    std::lock_guard<std::mutex> guard(m_lock);
    HRESULT hr = S_OK;
    try {
        m_subtree = watchSubtree;
        m_filter = filter;
        m_rootPath = rootPath;
        // Stopping at three characters keeps a drive root whole: "C:\" stays, while "C:\dir\"
        // becomes "C:\dir". A child's path is built by adding a separator only where one is
        // missing.
        while (m_rootPath.size() > 3 && m_rootPath.back() == u'\\') {
            m_rootPath.pop_back();
        }
        const HostPathResult host = WindowsPathToHost(m_rootPath);
        if (!host.Ok()) {
            TraceError(kTrace, u"The folder %s has no host path: %lu", m_rootPath, host.error);
            return HRESULT_FROM_WIN32(host.error);
        }
        m_hostRoot = host.hostPath;
        while (m_hostRoot.size() > 1 && m_hostRoot.back() == '/') {
            m_hostRoot.pop_back();
        }
        m_sink = sink;
        m_worker = std::make_unique<vxLib::CWorkerQueueThread>();
        if (!m_worker->Start()) {
            hr = E_FAIL;
        } else if (!(m_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr))) {
            hr = E_UNEXPECTED;
        } else if (const DWORD opened = m_watch.Open(); opened != ERROR_SUCCESS) {
            hr = HRESULT_FROM_WIN32(opened);
        } else {
            DWORD error = ERROR_SUCCESS;
            m_rootWd = m_watch.AddWatch(m_hostRoot, InotifyMask(), error);
            // A lack of watches does not fail the start: AddTree below tries the root once more
            // and otherwise puts it among the folders that are listed regularly.
            if (m_rootWd < 0 && error != ERROR_NO_SYSTEM_RESOURCES) {
                TraceError(kTrace, u"Cannot watch %s: %lu", m_rootPath, error);
                hr = HRESULT_FROM_WIN32(error);
            } else {
                // Entered here so that WatchFolder, called from AddTree, finds the root known and
                // leaves it alone.
                if (m_rootWd >= 0) {
                    m_folders[m_rootWd] = Folder{m_hostRoot, m_rootPath};
                    m_wdByHost[m_hostRoot] = m_rootWd;
                }
                // Nothing is reported, as what exists at the start is no change. The reader does
                // not run yet, so the maps are filled before another thread can use them.
                AddTree(m_hostRoot, m_rootPath, false);
                m_ended = false;
                m_reader = std::thread(&CDirectoryChangesMonitor::ReadLoop, this);
            }
        }
    } catch (const std::exception& e) {
        TraceError(kTrace, "Starting the folder watch failed: %S", e.what());
        hr = E_OUTOFMEMORY;
    }
    // Stop locks m_lock, which is not recursive, so it is released around the call and taken again
    // for the guard to release at the end.
    if (FAILED(hr)) {
        m_lock.unlock();
        Stop();
        m_lock.lock();
    }
    return hr;
}

// The order matters. The reader goes first because it queues work on m_worker; the worker goes
// next, so that no Deliver runs when m_sink is cleared. The stop event is closed only after the
// thread that waits on it has been joined.
HRESULT CDirectoryChangesMonitor::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_stop) {
        // The event is manual-reset, so it stays signalled for the wait as well as for the check
        // that follows it.
        SetEvent(m_stop);
    }
    if (m_reader.joinable()) {
        m_reader.join();
    }
    if (m_worker) {
        m_worker->Stop(INFINITE);
        m_worker.reset();
    }
    m_watch.Close();
    m_folders.clear();
    m_wdByHost.clear();
    m_unwatched.clear();
    m_movedAhead.clear();
    m_batch.clear();
    m_rootWd = -1;
    m_nextUnwatchedScanMs = 0;
    m_watchLimitTold = false;
    if (m_stop) {
        CloseHandle(m_stop);
        m_stop = nullptr;
    }
    m_sink = nullptr;
    return S_OK;
}

void CDirectoryChangesMonitor::ReadLoop() {
    std::vector<vxplat::DirWatchEvent> events;
    for (;;) {
        DWORD timeoutMs = INFINITE;
        // Without unwatched folders the wait has no end. Otherwise it lasts until the next scan: 0
        // when that is overdue, and at most INFINITE - 1, so that a long delay is not taken for no
        // limit.
        if (m_nextUnwatchedScanMs != 0) {
            const uint64_t now = vxplat::ClockNowMs();
            timeoutMs = m_nextUnwatchedScanMs <= now
                            ? 0
                            : DWORD(std::min<uint64_t>(m_nextUnwatchedScanMs - now, INFINITE - 1));
        }
        const DWORD waited = m_watch.Wait(m_stop, timeoutMs);
        // WAIT_OBJECT_0 leads to reading records and WAIT_TIMEOUT to a scan; any other result ends
        // the thread.
        if (waited != WAIT_OBJECT_0 && waited != WAIT_TIMEOUT) {
            return;
        }
        std::lock_guard<std::mutex> reading(m_readerLock);
        // The stop may have been signalled while this thread waited for the lock.
        if (vxLib::IsSignalled(m_stop)) {
            return;
        }
        try {
            if (waited == WAIT_TIMEOUT) {
                ScanUnwatched();
            } else {
                events.clear();
                if (const DWORD error = m_watch.ReadEvents(events); error != ERROR_SUCCESS) {
                    TraceError(kTrace, u"Reading the changes of %s failed: %lu; the watch ends",
                               m_rootPath, error);
                    m_ended = true;
                } else if (!Translate(events)) {
                    m_ended = true;
                }
            }
        } catch (const std::exception& e) {
            // The batch is lost, the watch goes on.
            TraceError(kTrace, "A batch of folder changes was dropped: %S", e.what());
            m_batch.clear();
        }
        if (m_ended) {
            return;
        }
    }
}

// Fills m_batch from the records in order and posts it; false means that the root is gone and the
// watch ends. The vector can grow during the loop, so records are addressed by index and each is
// moved into a local first. A mask of 0 marks a record already handled with its partner.
bool CDirectoryChangesMonitor::Translate(std::vector<vxplat::DirWatchEvent>& events) {
    // The records of a folder reported moved ahead of them were queued before
    // the listing that found it: the queue is read to its end before the
    // folder's old place is forgotten, up to a bound; the next batch reads on.
    const size_t readOnLimit = events.size() + kReadOnRecords;
    // True only when new records were appended. With 10 records from the first read, no further
    // read starts once the vector holds 16394.
    auto readOn = [&] {
        const size_t had = events.size();
        return had < readOnLimit && m_watch.ReadEvents(events) == ERROR_SUCCESS &&
               events.size() > had;
    };
    // Asked only when the loop has reached the last record. Once nothing more can be read the set
    // is cleared: an entry left behind would swallow the record of a later move from the same
    // path.
    auto readMore = [&] {
        if (m_movedAhead.empty()) {
            return false;
        }
        if (readOn()) {
            return true;
        }
        m_movedAhead.clear();
        return false;
    };
    for (size_t i = 0; i < events.size() || readMore(); ++i) {
        vxplat::DirWatchEvent event = std::move(events[i]);
        if (event.mask == 0) {
            continue;  // the second half of a pair already reported
        }
        // Checked before the descriptor is looked up, because an overflow record belongs to no
        // folder. Post sends the changes collected so far ahead of the notice, which keeps their
        // order for the sink.
        if (event.mask & IN_Q_OVERFLOW) {
            TraceError(kTrace, u"Changes of %s were lost: the system's queue overflowed",
                       m_rootPath);
            Post(DeliveryKind::Lost);
            continue;
        }
        const auto found = m_folders.find(event.wd);
        // The kernel sends IN_IGNORED as the last record of a watch, after its removal or the
        // deletion of its folder, so the descriptor can be forgotten here.
        if (event.mask & IN_IGNORED) {
            if (event.wd == m_rootWd) {
                // The sink still gets the changes collected before the end.
                Post(DeliveryKind::Changes);
                m_ended = true;
                TraceError(kTrace, u"The watched folder %s is gone: the watch ends", m_rootPath);
                return false;
            }
            if (found != m_folders.end()) {
                const auto byHost = m_wdByHost.find(found->second.host);
                // A new folder may have been made under the same path and have a watch of its own
                // by now; the path is erased only while it still names this descriptor.
                if (byHost != m_wdByHost.end() && byHost->second == event.wd) {
                    m_wdByHost.erase(byHost);
                }
                m_folders.erase(found);
            }
            continue;
        }
        // Records queued before ForgetTree removed a watch can still arrive.
        if (found == m_folders.end()) {
            continue;
        }
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (event.wd == m_rootWd) {
                Post(DeliveryKind::Changes);
                m_ended = true;
                TraceError(kTrace, u"The watched folder %s is gone: the watch ends", m_rootPath);
                return false;
            }
            continue;  // the parent's records report it
        }
        // A copy, since the rename and forget calls below may rewrite or erase this entry of the
        // map.
        const Folder folder = found->second;
        const bool isDirectory = (event.mask & IN_ISDIR) != 0;
        const std::string host = HostChild(folder.host, event.name);
        WindowsPathResult name = HostNameToWindows(event.name);
        // Empty when the name has no Windows form; the branches below test name.Ok() before they
        // use it.
        const std::u16string path =
            name.Ok() ? WindowsChild(folder.windows, name.windowsPath) : u"";

        if (event.mask & IN_MOVED_FROM) {
            size_t partner = 0;
            // The two halves of a move share a cookie, and only the next 16 records are searched
            // for it.
            auto findPartner = [&] {
                for (size_t j = i + 1; j < events.size() && j <= i + kMovePairLookahead; ++j) {
                    if ((events[j].mask & IN_MOVED_TO) && events[j].cookie == event.cookie) {
                        partner = j;
                        return true;
                    }
                }
                return false;
            };
            bool paired = findPartner();
            // Reading on helps only when this is the last record at hand. It may reallocate the
            // vector, which does not touch the local event.
            if (!paired && i + 1 == events.size()) {
                // The other half may not have been read yet.
                paired = readOn() && findPartner();
            }
            if (isDirectory && m_movedAhead.erase(host)) {
                // Reported when its new place was listed.
                if (paired) {
                    events[partner].mask = 0;
                }
                continue;
            }
            // A partner whose folder is not known counts as none, and the move is then treated as
            // one out of the tree.
            const auto to = paired ? m_folders.find(events[partner].wd) : m_folders.end();
            if (to != m_folders.end()) {
                const Folder toFolder = to->second;
                const std::string toHost = HostChild(toFolder.host, events[partner].name);
                WindowsPathResult toName = HostNameToWindows(events[partner].name);
                events[partner].mask = 0;
                // A new name in the same folder is reported as a rename, a folder put elsewhere as
                // a folder move, and a file put elsewhere as a removal plus an addition.
                const bool sameFolder = toFolder.host == folder.host;
                if (!toName.Ok()) {
                    TraceWarning(kTrace, "Skipped %S: the name has no Windows form", toHost);
                }
                if (name.Ok() && toName.Ok()) {
                    const std::u16string toPath =
                        WindowsChild(toFolder.windows, toName.windowsPath);
                    if (sameFolder) {
                        Emit(FILE_ACTION_RENAMED_OLD_NAME, path);
                        Emit(FILE_ACTION_RENAMED_NEW_NAME, toPath);
                    } else if (isDirectory) {
                        Emit(kDirectoryFolderMovedOldPath, path);
                        Emit(kDirectoryFolderMovedNewPath, toPath);
                    } else {
                        Emit(FILE_ACTION_REMOVED, path);
                        Emit(FILE_ACTION_ADDED, toPath);
                    }
                    if (isDirectory && m_subtree && !RenameTree(host, toHost, toPath)) {
                        // It went before its watch was added: watched from
                        // now on, and what was put in it meanwhile reported.
                        m_missed.erase(host);
                        // The folder was taken out of m_missed just before, or WatchMissedBelow
                        // would walk it a second time.
                        AddTree(toHost, toPath, true);
                    }
                    if (isDirectory && m_subtree) {
                        // Runs after the known folders have their new paths, so that the missed
                        // ones are added below a parent already in its new place.
                        WatchMissedBelow(host, path, toHost, toPath);
                    }
                } else if (name.Ok()) {
                    // For the sink the item is gone, as its new name cannot be expressed. The
                    // folder still exists, so its watches are removed explicitly.
                    Emit(FILE_ACTION_REMOVED, path);
                    ForgetTree(host, true);
                } else if (toName.Ok()) {
                    const std::u16string toPath =
                        WindowsChild(toFolder.windows, toName.windowsPath);
                    // The old name was never reported, so the item appears to the sink as new,
                    // with everything below it.
                    Emit(FILE_ACTION_ADDED, toPath);
                    ForgetTree(host, true);
                    if (isDirectory && m_subtree) {
                        AddTree(toHost, toPath, true);
                    }
                }
                continue;
            }
            // Moved out of the tree.
            if (name.Ok()) {
                Emit(FILE_ACTION_REMOVED, path);
            }
            // The folder lives on outside the tree, and its watches would go on sending records
            // from there.
            if (isDirectory) {
                ForgetTree(host, true);
            }
            continue;
        }
        if (!name.Ok()) {
            TraceWarning(kTrace, "Skipped %S: the name has no Windows form", host);
            continue;
        }
        // An IN_MOVED_TO that no earlier record claimed is taken as new. A new folder is walked
        // and reported, because what was put in it before its watch was added has no records.
        if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
            Emit(FILE_ACTION_ADDED, path);
            if (isDirectory && m_subtree) {
                AddTree(host, path, true);
            }
        } else if (event.mask & IN_DELETE) {
            Emit(FILE_ACTION_REMOVED, path);
            if (isDirectory) {
                // No watches to remove: the kernel drops a watch together with its deleted folder.
                ForgetTree(host, false);
            }
        } else if ((event.mask & IN_MODIFY) && !isDirectory) {
            Emit(FILE_ACTION_MODIFIED, path);
        }
    }
    Post(DeliveryKind::Changes);
    return true;
}

// Only the last entry is compared, which keeps the order among files: writes to a, a, b, a are
// reported as a, b, a.
void CDirectoryChangesMonitor::Emit(DWORD action, std::u16string path) {
    // A run of writes to one file is one modification.
    if (action == FILE_ACTION_MODIFIED && !m_batch.empty() &&
        m_batch.back().first == FILE_ACTION_MODIFIED && m_batch.back().second == path) {
        return;
    }
    m_batch.emplace_back(action, std::move(path));
}

// Pending changes go out ahead of a notice, as an item of their own. The swap leaves m_batch empty
// for the next records, and an empty batch queues nothing.
void CDirectoryChangesMonitor::Post(DeliveryKind kind) {
    if (!m_batch.empty()) {
        DirectoryChanges changes;
        changes.swap(m_batch);
        m_worker->AddWorkItem(new CDelivery(this, DeliveryKind::Changes, std::move(changes)),
                              nullptr, true);
    }
    if (kind != DeliveryKind::Changes) {
        m_worker->AddWorkItem(new CDelivery(this, kind, {}), nullptr, true);
    }
}

// Runs on the worker thread and reads m_sink without a lock; this holds because Stop ends the
// worker before it clears the sink.
void CDirectoryChangesMonitor::Deliver(DeliveryKind kind, const DirectoryChanges& changes) {
    IDirectoryChangesSink* sink = m_sink;
    if (!sink) {
        return;
    }
    switch (kind) {
        case DeliveryKind::Changes:
            sink->OnChanges(changes);
            break;
        case DeliveryKind::Lost:
            sink->OnChangesLost();
            break;
        case DeliveryKind::WatchLimit:
            sink->OnWatchLimitReached();
            break;
    }
}

// Returns a folder's old place only when followMove is set and the new watch turns out to be one
// already held. Every other outcome gives nullopt, success and failure alike, so callers cannot
// tell from it whether a watch was added.
std::optional<CDirectoryChangesMonitor::Folder> CDirectoryChangesMonitor::WatchFolder(
    const std::string& host, const std::u16string& windows, bool followMove) {
    if (m_wdByHost.count(host) || m_unwatched.count(host)) {
        return std::nullopt;
    }
    DWORD error = ERROR_SUCCESS;
    const int32_t wd = m_watch.AddWatch(host, InotifyMask(), error);
    if (wd >= 0) {
        m_missed.erase(host);
        if (const auto old = m_folders.find(wd); old != m_folders.end()) {
            // The system gives a folder it watches its watch again, and the
            // watch keeps the folder alive, so no other folder can be behind it.
            if (followMove && wd != m_rootWd && !IsBelow(host, old->second.host)) {
                // The maps still name the old place here; the caller reports the move and rewrites
                // them through RenameTree.
                return old->second;
            }
            // The descriptor is about to get another path, and the old one must not go on leading
            // to it.
            m_wdByHost.erase(old->second.host);
        }
        m_folders[wd] = Folder{host, windows};
        m_wdByHost[host] = wd;
        return std::nullopt;
    }
    if (error != ERROR_NO_SYSTEM_RESOURCES) {
        // Gone again already, or not a folder any more: its parent reports it.
        // Or a folder above it was renamed meanwhile, whose record comes later.
        TraceInfo(kTrace, u"Cannot watch %s: %lu", windows, error);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            RememberMissed(host, windows);
        }
        return std::nullopt;
    }
    // Told once until Stop resets the flag, however many folders are refused.
    if (!m_watchLimitTold) {
        m_watchLimitTold = true;
        TraceError(kTrace, u"The system refused a watch on %s: its limit of watches is reached",
                   windows);
        Post(DeliveryKind::WatchLimit);
    }
    Unwatched& folder = m_unwatched[host];
    folder.windows = windows;
    // Taken silently as the base for the first scan, which reports only what differs from it.
    TakeSnapshot(folder, host, false);
    // One time serves all unwatched folders; a scan already due is not put off by a further
    // folder.
    if (m_nextUnwatchedScanMs == 0) {
        m_nextUnwatchedScanMs = vxplat::ClockNowMs() + kUnwatchedFolderScanIntervalMs;
    }
    return std::nullopt;
}

// The watch comes before the listing: an item made between the two shows up in the listing, in the
// records or in both. In the reverse order it could be missed. With report set, everything found
// below is emitted as added.
void CDirectoryChangesMonitor::AddTree(const std::string& host, const std::u16string& windows,
                                       bool report) {
    WatchFolder(host, windows);
    if (!m_subtree) {
        return;
    }
    if (m_afterWatchForTests) {
        m_afterWatchForTests(host);
    }
    std::vector<vxplat::DirWatchEntry> entries;
    std::vector<std::string> skipped;
    const DWORD listed = vxplat::ListHostFolder(host, entries, skipped);
    if (listed != ERROR_SUCCESS) {
        // Renamed or moved between its watch and its listing: what it held
        // then has no records of its own, and is listed at its new place
        // once the record of its move is read.
        if (m_wdByHost.count(host) &&
            (listed == ERROR_FILE_NOT_FOUND || listed == ERROR_PATH_NOT_FOUND)) {
            RememberMissed(host, windows);
        }
        return;
    }
    for (const std::string& name : skipped) {
        TraceWarning(kTrace, "Skipped %S: the name has no Windows form", HostChild(host, name));
    }
    for (const vxplat::DirWatchEntry& entry : entries) {
        const std::u16string child = WindowsChild(windows, entry.name);
        const std::string childHost = HostChild(host, entry.hostName);
        if (report && entry.isDirectory) {
            // Moved here before the records of its move are read: its watches
            // follow it, the move is reported, and its removal record will be
            // passed over.
            if (const std::optional<Folder> old = WatchFolder(childHost, child, true)) {
                Emit(kDirectoryFolderMovedOldPath, old->windows);
                Emit(kDirectoryFolderMovedNewPath, child);
                // old is a copy, so both of its paths stay usable after the maps have been
                // rewritten.
                RenameTree(old->host, childHost, child);
                // A folder made in it just before it left was refused a watch
                // at the old place; no record of the move will come to say so.
                WatchMissedBelow(old->host, old->windows, childHost, child);
                // Makes Translate pass over the IN_MOVED_FROM still to come, which would otherwise
                // report this move again as a removal.
                m_movedAhead.insert(old->host);
                continue;
            }
        }
        if (report) {
            Emit(FILE_ACTION_ADDED, child);
        }
        // When the check above has already watched the child, WatchFolder finds it known and the
        // call goes straight on to list it.
        if (entry.isDirectory) {
            AddTree(childHost, child, report);
        }
    }
}

// Gives a folder and everything below it new paths while the descriptors stay the same, since
// inotify watches follow the folder and not its name. From "/a/b" to "/c", the key "/a/b/d"
// becomes "/c/d". False means that the folder is neither watched nor listed regularly, and nothing
// was changed.
bool CDirectoryChangesMonitor::RenameTree(const std::string& oldHost, const std::string& newHost,
                                          const std::u16string& newWindows) {
    std::u16string oldWindows;
    if (const auto wd = m_wdByHost.find(oldHost); wd != m_wdByHost.end()) {
        oldWindows = m_folders[wd->second].windows;
    } else if (const auto folder = m_unwatched.find(oldHost); folder != m_unwatched.end()) {
        oldWindows = folder->second.windows;
    } else {
        return false;
    }
    auto moved = [&](const std::string& key) { return key == oldHost || IsBelow(key, oldHost); };
    auto newKey = [&](const std::string& key) { return newHost + key.substr(oldHost.size()); };
    // The end of the path is kept and its start replaced; the min keeps substr from throwing on a
    // path shorter than the old prefix.
    auto newPath = [&](const std::u16string& path) {
        return newWindows + path.substr(std::min(path.size(), oldWindows.size()));
    };
    // Collected before anything changes, because a new key may sort into the range being walked:
    // "/b" renamed to "/b2" still starts with "/b".
    std::vector<std::pair<std::string, int32_t>> watched;
    for (auto it = m_wdByHost.lower_bound(oldHost);
         it != m_wdByHost.end() && StartsWith(it->first, oldHost); ++it) {
        if (moved(it->first)) {
            watched.emplace_back(it->first, it->second);
        }
    }
    // All old keys go before the first new one is added, so an erase cannot hit an entry just
    // written.
    for (const auto& [key, wd] : watched) {
        m_wdByHost.erase(key);
    }
    for (const auto& [key, wd] : watched) {
        Folder& folder = m_folders[wd];
        folder.host = newKey(key);
        folder.windows = newPath(folder.windows);
        m_wdByHost[folder.host] = wd;
    }
    std::vector<std::string> unwatched;
    for (auto it = m_unwatched.lower_bound(oldHost);
         it != m_unwatched.end() && StartsWith(it->first, oldHost); ++it) {
        if (moved(it->first)) {
            unwatched.push_back(it->first);
        }
    }
    for (const std::string& key : unwatched) {
        // Extracting the node allows its key to change while the stored listing stays in place
        // uncopied.
        auto node = m_unwatched.extract(key);
        node.key() = newKey(key);
        node.mapped().windows = newPath(node.mapped().windows);
        m_unwatched.insert(std::move(node));
    }
    return true;
}

void CDirectoryChangesMonitor::RememberMissed(const std::string& host,
                                              const std::u16string& windows) {
    const uint64_t nowMs = vxplat::ClockNowMs();
    ForgetExpiredMissed(nowMs);
    // A second refusal of the same path starts its time anew.
    m_missed[host] = {windows, nowMs};
}

// Swept whenever one is added, so that folders made and deleted again
// without any rename never pile up.
void CDirectoryChangesMonitor::ForgetExpiredMissed(uint64_t nowMs) {
    // A folder noted at 1000 ms is kept up to 6000 ms and dropped by a sweep after that.
    std::erase_if(m_missed, [&](const auto& missed) {
        return missed.second.second + kMissedFolderKeepMs < nowMs;
    });
}

// Folders made below a folder just before its rename were refused a watch
// at their old place: watched at the new one, and what was put in them
// meanwhile reported. So is what the folder itself held when its listing
// came too late.
void CDirectoryChangesMonitor::WatchMissedBelow(const std::string& oldHost,
                                                const std::u16string& oldWindows,
                                                const std::string& newHost,
                                                const std::u16string& newWindows) {
    // Swept before the search, so that an expired entry is not taken for part of this move.
    ForgetExpiredMissed(vxplat::ClockNowMs());
    std::vector<std::pair<std::string, std::u16string>> found;
    for (auto it = m_missed.lower_bound(oldHost);
         it != m_missed.end() && StartsWith(it->first, oldHost);) {
        // Both forms of the path must start with the old place, since both lose that prefix below.
        // A missed "/a/b/n" becomes "/a/c/n" when "/a/b" moves to "/a/c".
        if ((it->first != oldHost && !IsBelow(it->first, oldHost)) ||
            it->second.first.rfind(oldWindows, 0) != 0) {
            ++it;
            continue;
        }
        found.emplace_back(newHost + it->first.substr(oldHost.size()),
                           newWindows + it->second.first.substr(oldWindows.size()));
        it = m_missed.erase(it);
    }
    // Done after the walk because AddTree can add to m_missed or erase from it.
    for (const auto& [host, windows] : found) {
        TraceInfo(kTrace, u"%s is watched at its new place", windows);
        AddTree(host, windows, true);
    }
}

// removeWatches is set where the folder may still exist and would go on sending records. As '-'
// sorts before '/', "/a/b-x" lies between "/a/b" and "/a/b/c"; such a name is stepped over and
// does not end the walk.
void CDirectoryChangesMonitor::ForgetTree(const std::string& host, bool removeWatches) {
    // A folder and everything below it sort together after it, among names
    // that only start like it.
    for (auto it = m_wdByHost.lower_bound(host);
         it != m_wdByHost.end() && StartsWith(it->first, host);) {
        if (it->first != host && !IsBelow(it->first, host)) {
            ++it;
            continue;
        }
        if (removeWatches) {
            m_watch.RemoveWatch(it->second);
        }
        m_folders.erase(it->second);
        it = m_wdByHost.erase(it);
    }
    for (auto it = m_unwatched.lower_bound(host);
         it != m_unwatched.end() && StartsWith(it->first, host);) {
        it = it->first == host || IsBelow(it->first, host) ? m_unwatched.erase(it) : std::next(it);
    }
}

// Tries again to get a watch for each unwatched folder and compares listings where that still
// fails. The time of the next scan is cleared first and set again at the end only if such folders
// remain.
void CDirectoryChangesMonitor::ScanUnwatched() {
    m_nextUnwatchedScanMs = 0;
    std::vector<std::string> keys;
    // The keys are copied because reporting differences can add to m_unwatched or erase from it
    // through AddTree and ForgetTree.
    for (const auto& [key, folder] : m_unwatched) {
        keys.push_back(key);
    }
    for (const std::string& key : keys) {
        const auto found = m_unwatched.find(key);
        if (found == m_unwatched.end()) {
            continue;  // gone with a folder above it
        }
        DWORD error = ERROR_SUCCESS;
        const int32_t wd = m_watch.AddWatch(key, InotifyMask(), error);
        if (wd >= 0) {
            // Watched from now on; what changed since the last listing is reported once.
            Unwatched folder = std::move(found->second);
            m_unwatched.erase(found);
            m_folders[wd] = Folder{key, folder.windows};
            m_wdByHost[key] = wd;
            // The root had no descriptor until now; with this one Translate can recognise the end
            // of the root.
            if (key == m_hostRoot) {
                m_rootWd = wd;
            }
            // The watch is already in place, so a change made after this listing has a record of
            // its own and one made before it shows in the comparison.
            TakeSnapshot(folder, key, true);
            continue;
        }
        // False means that the folder can no longer be listed. For the root this ends the watch;
        // any other folder just leaves the scan.
        if (!TakeSnapshot(found->second, key, true)) {
            if (key == m_hostRoot) {
                Post(DeliveryKind::Changes);
                m_ended = true;
                TraceError(kTrace, u"The watched folder %s is gone: the watch ends", m_rootPath);
                return;
            }
            m_unwatched.erase(key);
        }
    }
    if (!m_unwatched.empty()) {
        m_nextUnwatchedScanMs = vxplat::ClockNowMs() + kUnwatchedFolderScanIntervalMs;
    }
    Post(DeliveryKind::Changes);
}

// Replaces the folder's stored listing and, if asked, emits what changed since the last one. When
// the folder cannot be listed it returns false and leaves the stored listing as it was.
bool CDirectoryChangesMonitor::TakeSnapshot(Unwatched& folder, const std::string& host,
                                            bool reportDifferences) {
    std::vector<vxplat::DirWatchEntry> entries;
    std::vector<std::string> skipped;
    if (vxplat::ListHostFolder(host, entries, skipped) != ERROR_SUCCESS) {
        return false;
    }
    std::map<std::string, Snapshot> now;
    for (const vxplat::DirWatchEntry& entry : entries) {
        now[entry.hostName] = Snapshot{entry.isDirectory, entry.sizeBytes, entry.modifyTimeNs};
    }
    // Removals come before additions, so a file replaced by a folder of the same name is reported
    // as removed and then added. Listings do not link an old name with a new one, so a rename also
    // appears as a removal and an addition.
    if (reportDifferences) {
        const std::u16string windows = folder.windows;
        for (const auto& [name, before] : folder.entries) {
            const auto after = now.find(name);
            if (after != now.end() && after->second.isDirectory == before.isDirectory) {
                continue;
            }
            Emit(FILE_ACTION_REMOVED, WindowsChild(windows, HostNameToWindows(name).windowsPath));
            // The folder may only have been moved away, with watches below it still alive, so they
            // are removed too.
            if (before.isDirectory) {
                ForgetTree(HostChild(host, name), true);
            }
        }
        const auto previous = folder.entries;
        for (const vxplat::DirWatchEntry& entry : entries) {
            const std::u16string child = WindowsChild(windows, entry.name);
            const auto before = previous.find(entry.hostName);
            if (before == previous.end() || before->second.isDirectory != entry.isDirectory) {
                Emit(FILE_ACTION_ADDED, child);
                if (entry.isDirectory && m_subtree) {
                    AddTree(HostChild(host, entry.hostName), child, true);
                }
            } else if (!entry.isDirectory && (m_filter & FILE_NOTIFY_CHANGE_LAST_WRITE) &&
                       (before->second.sizeBytes != entry.sizeBytes ||
                        before->second.modifyTimeNs != entry.modifyTimeNs)) {
                // Same name and still a file: a different size or modification time counts as a
                // write, and only when the filter asks for writes.
                Emit(FILE_ACTION_MODIFIED, child);
            }
        }
    }
    // The folder may have been forgotten above (a folder below it is never itself).
    folder.entries = std::move(now);
    return true;
}
