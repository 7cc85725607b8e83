// CDirectoryChangesMonitor: watches one folder tree and hands every batch of
// changes, as an ordered list of (FILE_ACTION_*, full Windows path) pairs, to
// one sink on the monitor's worker thread.
//
// Over inotify, which watches single folders: a watch per folder, added when a
// folder appears, and the new folder listed at once so that what was made in
// it before its watch existed is reported too. A rename within one folder
// arrives as RENAMED_OLD_NAME then RENAMED_NEW_NAME (paired by the kernel's
// cookie). A file moved across folders arrives as REMOVED then ADDED: the
// service pairs the two by the file's identity, and knows a download put in
// place by its new path. A folder moved across folders of the tree is one
// change, kDirectoryFolderMovedOldPath then kDirectoryFolderMovedNewPath: as a
// removal and an addition the service would delete the folder and send it
// again. A folder moved into a folder that was not watched yet when it moved
// is found by the new folder's listing: its watch, which holds the folder
// itself, tells that it is the same folder, so it is a move too. The watches
// of a renamed or moved folder follow it. Names with no Windows form are skipped and traced,
// never altered. When the watched folder itself goes, the watch ends with a
// trace entry and nothing more is reported.
//
// Two things the kernel can do are told to the sink apart from the batches:
// it dropped changes (its queue overflowed), and it refused a watch for lack
// of watches. Folders left unwatched are then listed every
// kUnwatchedFolderScanIntervalMs on the process clock and what changed in
// them is reported as the watches would have.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "include/VorBaseImpl.h"
#include "platform/dirwatch/DirWatch.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

inline constexpr DWORD kUnwatchedFolderScanIntervalMs = 30000;

// A folder's move to another folder of the tree: the old path, then the new one.
inline constexpr DWORD kDirectoryFolderMovedOldPath = 0x104;
inline constexpr DWORD kDirectoryFolderMovedNewPath = 0x105;

using DirectoryChange = std::pair<DWORD, std::u16string>;
using DirectoryChanges = std::vector<DirectoryChange>;

// Every call comes on the monitor's worker thread, one at a time, in the order
// the changes happened.
struct IDirectoryChangesSink {
    // One non-empty batch.
    virtual void OnChanges(const DirectoryChanges& changes) = 0;
    // The system dropped changes: anything below the root may have changed.
    virtual void OnChangesLost() = 0;
    // The system refused a watch for lack of watches; told once per Start.
    virtual void OnWatchLimitReached() = 0;

protected:
    ~IDirectoryChangesSink() = default;
};

class CDirectoryChangesMonitor final : public IVorBase, public IVorBaseImpl {
public:
    CDirectoryChangesMonitor();
    ~CDirectoryChangesMonitor() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // A new monitor with one reference.
    static HRESULT Create(CDirectoryChangesMonitor** out, IVorObjectOwner* owner = nullptr);

    // Any earlier watch is stopped first. The sink must outlive the watch.
    HRESULT Start(const WCHAR* rootPath, bool watchSubtree, DWORD filter,
                  IDirectoryChangesSink* sink);
    // Result 0; safe when nothing runs. Not from the sink's own calls.
    HRESULT Stop();

    // The worker thread that calls the sink, while watching: timers of the
    // sink registered here run in order with its batches.
    vxLib::CWorkerQueueThread* GetWorker() { return m_worker.get(); }
    // True once the watched folder itself is gone.
    bool HasEnded() const { return m_ended; }

    // Tests only: while the lock is held the monitor reads nothing, so the
    // system's queue fills up.
    std::unique_lock<std::mutex> HoldReaderForTests() {
        return std::unique_lock<std::mutex>(m_readerLock);
    }
    // Tests only, set before Start: called on the reader between a folder's
    // watch and its listing, with the folder's host path.
    void SetAfterWatchForTests(std::function<void(const std::string&)> hook) {
        m_afterWatchForTests = std::move(hook);
    }

private:
    struct Folder {
        std::string host;
        std::u16string windows;
    };
    struct Snapshot {
        bool isDirectory = false;
        uint64_t sizeBytes = 0;
        int64_t modifyTimeNs = 0;
    };
    struct Unwatched {
        std::u16string windows;
        std::map<std::string, Snapshot> entries;
    };
    enum class DeliveryKind { Changes, Lost, WatchLimit };
    class CDelivery;

    void ReadLoop();
    // Translates one read; false when the watch has ended.
    bool Translate(std::vector<vxplat::DirWatchEvent>& events);
    void Emit(DWORD action, std::u16string path);
    void Post(DeliveryKind kind);
    void Deliver(DeliveryKind kind, const DirectoryChanges& changes);

    // Watches folder and, with the subtree flag, every folder below it; with
    // report, everything found below it is reported as added, depth first.
    void AddTree(const std::string& host, const std::u16string& windows, bool report);
    // A folder that is watched already at another place of the tree moved
    // there: with followMove that old place is returned, left as it is, for
    // the caller to move its watches; otherwise the watch takes the new place.
    std::optional<Folder> WatchFolder(const std::string& host, const std::u16string& windows,
                                      bool followMove = false);
    // False when nothing at or below the old place is known.
    // Notes a folder in m_missed, as of now.
    void RememberMissed(const std::string& host, const std::u16string& windows);
    void ForgetExpiredMissed(uint64_t nowMs);
    void WatchMissedBelow(const std::string& oldHost, const std::u16string& oldWindows,
                          const std::string& newHost, const std::u16string& newWindows);
    bool RenameTree(const std::string& oldHost, const std::string& newHost,
                    const std::u16string& newWindows);
    void ForgetTree(const std::string& host, bool removeWatches);
    void ScanUnwatched();
    // Lists the folder into its snapshot, reporting what changed; false when
    // it cannot be listed.
    bool TakeSnapshot(Unwatched& folder, const std::string& host, bool reportDifferences);
    uint32_t InotifyMask() const;

    std::mutex m_lock;
    std::mutex m_readerLock;
    std::u16string m_rootPath;
    std::string m_hostRoot;
    bool m_subtree = false;
    DWORD m_filter = 0;
    std::atomic<IDirectoryChangesSink*> m_sink{nullptr};
    std::unique_ptr<vxLib::CWorkerQueueThread> m_worker;
    std::thread m_reader;
    HANDLE m_stop = nullptr;  // manual reset, ends the reader
    std::atomic<bool> m_ended{false};

    // The reader's own state.
    vxplat::CDirWatch m_watch;
    int32_t m_rootWd = -1;
    std::unordered_map<int32_t, Folder> m_folders;
    std::map<std::string, int32_t> m_wdByHost;
    std::map<std::string, Unwatched> m_unwatched;
    uint64_t m_nextUnwatchedScanMs = 0;
    bool m_watchLimitTold = false;
    // Old places of folders AddTree reported moved whose records
    // are still to come; forgotten once the system's queue is drained.
    std::set<std::string> m_movedAhead;
    // Folders whose watch was refused as gone, by host path: a rename of a
    // folder above them read later brings them back at its new place. With
    // their Windows path and when they were refused. A folder watched and
    // then gone before its listing is kept here too: the rename of the folder
    // itself lists it at its new place.
    std::map<std::string, std::pair<std::u16string, uint64_t>> m_missed;
    std::function<void(const std::string&)> m_afterWatchForTests;
    DirectoryChanges m_batch;
};

#pragma GCC visibility pop
