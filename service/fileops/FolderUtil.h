// The folder utility. The own-change list: a command thread notes each change
// it is about to make in a sync folder, and notes it again when the change is
// complete, so that the event handler can drop the report the watcher sends
// back for it. An entry is good for two seconds after its last note; expired
// entries are swept, so entries nobody asks about do not pile up. Shared-folder
// marking: a shared folder gets a desktop.ini that gives it the shared icon.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

class CFolderUtil {
public:
    static constexpr uint64_t kValidityMs = 2000;

    // kind is the command type the handler would otherwise produce (7, 9, 11,
    // 12, 13 or 14); only the renames use a second path (old first, new second).
    void AddOwnChange(int32_t kind, const std::u16string& path,
                      const std::u16string& secondPath = {});
    void RemoveOwnChange(int32_t kind, const std::u16string& path,
                         const std::u16string& secondPath = {});
    // True when the change was noted less than two seconds ago; an expired
    // entry is erased.
    bool IsOwnChange(int32_t kind, const std::u16string& path,
                     const std::u16string& secondPath = {});
    // Erases every expired entry; the number erased.
    size_t SweepExpired();
    size_t GetCount();

    // Writes (shared) or deletes (not shared) the folder's desktop.ini and
    // tells the file manager that the folder changed. S_OK; E_FAIL when the
    // folder cannot be read; the Windows error as an HRESULT when desktop.ini
    // could not be written or deleted (a missing desktop.ini is no failure),
    // after the other steps ran; E_OUTOFMEMORY on an allocation failure.
    static HRESULT ApplyFolderSettings(const std::u16string& folder, bool shared);

private:
    using Key = std::pair<std::u16string, std::u16string>;
    std::mutex m_lock;
    // kind → (path, second path) → process clock time in ms of the last note
    std::map<int32_t, std::map<Key, uint64_t>> m_changes;
};

// The process's list, made on first use.
CFolderUtil& GetFolderUtil();

// Whether the folder at path, or one of the folders above it, is shared, by
// the cache's local folder rows.
bool FindFlaggedAncestor(IVorNodeBank* cache, const std::u16string& path);

// Whether a new file of the server came down already: the cache's synced row
// of the item is at that revision or a newer one, and its local row names a
// file that was written. rowPath gets the local row's path; the file may
// have left it since.
bool IsNewFileSyncedAlready(IVorNodeBank* cache, uint64_t serverId, uint32_t revision,
                            const std::u16string& vaultId, const std::u16string& userSid,
                            std::u16string& rowPath);

// The same, with the file still on the disk at herePath.
bool IsNewFileHereAlready(IVorNodeBank* cache, uint64_t serverId, uint32_t revision,
                          const std::u16string& vaultId, const std::u16string& userSid,
                          std::u16string& herePath);

// Announced when a requested scan of a vault has run and the work it queued is
// done; the payload is the request's data object.
inline constexpr GUID kFolderScanDoneEvent = MakeGuid("{D164A163-626F-4076-8552-994516BC36CF}");

// The folder request worker: one thread that runs, for each request, a full
// scan of the vault the request names (keys 0, 1 and 2 of its data object:
// user SID, account id, vault id), waits until the command threads have run
// what the scan queued, and then announces the end. Requests run one at a
// time in the order they came.
class CFolderUtilRequest : public IVorBase, public IVorBaseImpl {
public:
    static constexpr DWORD kPollMs = 2000;

    // Runs the scan of one vault; true when it went through.
    using ScanRunner = std::function<bool(const VaultKey& vault)>;
    // True while the command threads still have work queued or running.
    using BusyProbe = std::function<bool()>;
    // Announces the end of a request with its data object.
    using EndAnnouncer = std::function<HRESULT(IVorDataObject* data)>;

    // The whole-vault scan over this manager and cache (both referenced by
    // the runner), reading the vault's sync folder from its settings.
    static ScanRunner FullScanWith(IFileFolderOperationsManager* manager, IVorNodeBank* cache);

    // The worker with its first reference. Without a probe the process's
    // command thread pool is asked; without an announcer the end is raised
    // as a global event.
    static HRESULT Create(IVorObjectOwner* owner, ScanRunner runScan, CFolderUtilRequest** out,
                          BusyProbe poolBusy = {}, EndAnnouncer announceEnd = {});

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Starts the worker thread; a running worker counts as started. False when
    // the thread cannot be started.
    bool StartWorker();
    // Posts one request (the worker keeps a reference to data): S_OK;
    // E_INVALIDARG without data; E_FAIL when the queue refuses it (after a
    // stop); E_OUTOFMEMORY when it cannot be made.
    HRESULT QueueRequest(IVorDataObject* data);
    // Stops a running worker and waits for it without a limit; requests not
    // yet started are dropped. False when stopping fails.
    bool StopWorker();

private:
    class CRequestItem;
    CFolderUtilRequest() = default;
    ~CFolderUtilRequest() override;

    void RunRequest(IVorDataObject* data, HANDLE stopSignal);
    HRESULT AnnounceEnd(IVorDataObject* data);

    std::mutex m_lock;
    vxLib::CWorkerQueueThread m_worker;
    ScanRunner m_runScan;
    BusyProbe m_poolBusy;
    EndAnnouncer m_announceEnd;
    // The global-event client, connected on the first announcement (worker
    // thread only).
    CLockedInterfacePair m_events;
    bool m_eventsConnected = false;
};

#pragma GCC visibility pop
