// CFAMMgr, the folder activity manager of one vault: watches the vault's sync
// folder with a directory change monitor and sends every change at once to
// the service's channel "TARVOSERVERCHANNEL" as one of nine change reports.
// It does no filtering, cooldown or de-duplication of its own: that is the
// service's work. Folder moves the monitor pairs, and moves announced by the
// shell extensions, are reported as moves; folders marked for a scan are
// reported with everything inside them.
//
// Nothing is lost silently: when the system drops changes, or a report cannot
// be sent even after reconnecting, the manager asks the service to scan the
// vault's folder; an announced move whose new path never appears expires
// and its removal is reported; when the system runs out of watches, the
// vault's event log says so once.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "include/VorBaseImpl.h"
#include "ui/host/DirectoryChangesMonitor.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

// The nine change reports.
enum FamReportKind : DWORD {
    kFamFileCreated = 0,
    kFamFolderCreated = 1,
    kFamFileRenamed = 2,
    kFamFolderRenamed = 3,
    kFamFileDeleted = 4,
    kFamFolderDeleted = 5,
    kFamFileUpdated = 6,
    kFamFileMoved = 7,
    kFamFolderMoved = 8,
};

// FILE_NOTIFY_CHANGE_FILE_NAME | _DIR_NAME | _LAST_WRITE | _CREATION.
inline constexpr DWORD kFamWatchFilter = 0x53;
// How long an announced move waits for its new path.
inline constexpr DWORD kPendingMoveExpiryMs = 5000;

class CFAMMgr final : public IVorBase, public IVorBaseImpl, public IDirectoryChangesSink {
public:
    CFAMMgr();
    ~CFAMMgr() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // A new manager with one reference.
    static HRESULT Create(CFAMMgr** out, IVorObjectOwner* owner = nullptr);

    HRESULT StartWatch(const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT StopWatch();

    // The monitor's sink.
    void OnChanges(const DirectoryChanges& changes) override;
    void OnChangesLost() override;
    void OnWatchLimitReached() override;

    void AddPendingMove(const WCHAR* oldPath, const WCHAR* newPath);
    // Only when the old path exists now.
    void AddPendingFolderMove(const WCHAR* oldPath, const WCHAR* newPath);
    // The source path is not used.
    void MarkFolderForScan(const WCHAR* sourcePath, const WCHAR* destinationPath);

    // Tests only: holds the monitor's reader (CDirectoryChangesMonitor::HoldReaderForTests).
    std::unique_lock<std::mutex> HoldMonitorReaderForTests() {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        return m_monitor ? m_monitor->HoldReaderForTests() : std::unique_lock<std::mutex>();
    }

private:
    struct PendingMove {
        std::u16string oldPath;
        std::u16string newPath;
        uint64_t expiresAtMs = 0;
        bool removalSeen = false;
    };

    bool HandleAddedAsMove(const std::u16string& path);
    void ScanFolder(const std::u16string& folder);
    HRESULT SendChange(const std::u16string& firstPath, const std::u16string& secondPath,
                       DWORD kind, int32_t value = 0);
    // Sends one command with keys 0, 1, 2 and the given paths; after a failed
    // send it reconnects and asks for a scan of the vault.
    HRESULT SendCommand(REFGUID commandId, const std::u16string* firstPath,
                        const std::u16string* secondPath, int32_t value);
    // Asks the service to scan the vault's folder, when a scan is owed.
    void RequestFolderScan();
    void ExpirePendingMoves();
    // Under the lock.
    void ArmExpiryTimer();
    IVorIpcClient* TakeClient();

    std::recursive_mutex m_lock;
    std::u16string m_userSid;
    std::u16string m_accountId;
    std::u16string m_vaultId;
    std::u16string m_syncFolder;
    IVorIpcClient* m_client = nullptr;
    CDirectoryChangesMonitor* m_monitor = nullptr;
    std::u16string m_lastOldName;
    std::vector<PendingMove> m_pendingMoves;
    std::vector<PendingMove> m_pendingFolderMoves;
    std::map<std::u16string, uint32_t> m_scanMarks;
    vxLib::CRegisteredTimer m_expiryTimer;
    bool m_expiryTimerRegistered = false;
    bool m_expiryTimerArmed = false;
    bool m_watching = false;
    bool m_watchLimitLogged = false;
    // Touched on the monitor's worker thread only.
    bool m_scanOwed = false;
};

// Sets the mandatory label given as SDDL on the browser sub-process executable
// "%INSTALLDIR%\KXBrow.exe": true when done or not needed, false on failure.
bool SetBrowserIntegrityLabel(const WCHAR* sddl);

#pragma GCC visibility pop
