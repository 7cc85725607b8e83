// CTrayWnd: the hidden window "TOrve.Tray" behind the session's tray icon.
// Its state (0 to 10) picks the icon and the tooltip; requests come from its
// own handlers, from the sync-state key's changes and from the notifier
// (message 0x577). It keeps the model of the Windows user's accounts and
// vaults that its menus are built from, rebuilt from the settings each time
// a menu opens, and handles the menus' commands.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/host/TrayHost.h"
#include "ui/host/TrayIconWorker.h"
#include "ui/windows/UIBaseList.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// What the state decision reads from the settings.
struct CTrayConditions {
    bool networkUp = false;
    bool paused = false;           // KX\PauseSync PauseSyncState is 1
    bool loginConnecting = false;  // the sync-state key's LoginConnecting is 1
    bool ssoRetrying = false;      // its SSORetrying is 1
    DWORD logoutSummary = 0;       // 0 all live accounts signed in, 1 some signed out, 2 none live
};

// The progress counters of the sync-state key.
struct CTransferCounters {
    DWORD fileCount = 0;
    ULONGLONG bytesTotal = 0;
    ULONGLONG bytesTransferred = 0;
    DWORD transferTimeMs = 0;
};

enum class ProgressForm { Tooltip, Menu };

// One bound vault in the menus.
struct CTrayVaultEntry {
    std::u16string accountId;
    std::u16string accountName;
    bool accountSignedIn = false;
    // Held as a list item, so that the entry's release stays a virtual call.
    vxLib::CVorPtr<CUIListItem> item;
    CUIVaultItem* Vault() const { return static_cast<CUIVaultItem*>(item.Get()); }
};

// What the menus' commands do outside the window: the desktop's launcher,
// the browser, the main window, the session channel and the statistics. The
// default sends each to the system's helper; tests record them.
class ITrayActions {
public:
    virtual bool OpenPath(const std::u16string& path) = 0;
    virtual bool OpenUrl(const std::u16string& url) = 0;
    // "Explorer /Select" of a file.
    virtual bool ShowInFolder(const std::u16string& path) = 0;
    // The object that finds and shows the main window, with its data.
    virtual HRESULT ShowMainWindow(IVorDataObject* data) = 0;
    virtual void ReportUIAction(int32_t action) = 0;
    virtual HRESULT LaunchErrorTool() = 0;
    // The service ticket of an account for the web pages; empty when none.
    virtual std::u16string GetServiceTicket(const std::u16string& accountId) = 0;
    // The recent files of the sync folders (key 0 name, key 1 path), at most count.
    virtual HRESULT GetRecentFiles(DWORD count, vxLib::CVorPtr<IVorIndexValueCollection>& out) = 0;

protected:
    ~ITrayActions() = default;
};

class CTrayWnd {
public:
    static constexpr const WCHAR* kClassName = u"TOrve.Tray";
    static constexpr UINT kIconId = 101;
    static constexpr UINT kStateMessage = 0x577;
    static constexpr UINT kQueryMessage = 0x608;
    static constexpr UINT kShowTimer = 1;
    static constexpr UINT kShowDelayMs = 500;
    static constexpr DWORD kStateCount = 11;
    static constexpr size_t kMaxMenuVaults = 100;
    static constexpr DWORD kRecentCount = 5;

    CTrayWnd();
    ~CTrayWnd();
    CTrayWnd(const CTrayWnd&) = delete;
    CTrayWnd& operator=(const CTrayWnd&) = delete;

    // Creates the icon worker; a worker that does not start leaves the window
    // without icon updates.
    HRESULT Initialize();
    // Creates the window on the calling thread (the UI thread).
    HWND Create();
    HWND GetWindow() const { return m_window; }
    // Null: the system's helpers.
    void SetActions(ITrayActions* actions);

    // The process's two registered messages of the tray.
    static UINT TaskbarCreatedMessage();
    static UINT CallbackMessage();

    static DWORD DecideState(DWORD current, DWORD requested, const CTrayConditions& conditions);
    void SetState(DWORD requested);
    DWORD GetState();
    void ShowTrayIcon(bool show);
    void RefreshStateFromSyncState();
    // The request that the sync-state values ask for.
    static DWORD EvaluateSyncState(DWORD fileCount, DWORD retryState, DWORD loginConnecting,
                                   DWORD ssoRetrying);
    // The settings manager's change of a key.
    void OnSyncStateChanged(const WCHAR* keyPath);

    std::u16string GetTooltipText();
    std::u16string GetStatusLineText();
    static std::u16string FormatProgressText(ProgressForm form, const CTransferCounters& counters);
    static std::u16string FormatTimeRemaining(ULONGLONG total, ULONGLONG transferred,
                                              ULONGLONG seconds);
    static HICON StateIcon(DWORD state);
    static UINT StateTooltipId(DWORD state);

    // The account model and the menus.
    HRESULT RebuildAccountModel();
    void BuildVaultEntries();
    CTrayMenu BuildContextMenu();
    CTrayMenu BuildVaultChooserMenu();
    void ShowContextMenu();
    void ShowVaultChooserMenu();
    HRESULT OnLeftClick();
    void OnCommand(UINT id);
    HRESULT LaunchSignIn(bool someSignedOut);
    bool OpenWebPage(const size_t* index, const WCHAR* page);
    std::vector<CTrayVaultEntry> GetVaultEntries();
    bool IsMultiVault();

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

private:
    static LRESULT StaticWindowProc(HWND window, UINT message, WPARAM wParam,
                                             LPARAM lParam);
    void OnCreate();
    void OnDestroy();
    void OnTimer();
    void SubscribeSyncState();
    void UnsubscribeSyncState();
    CTrayConditions ReadConditions();
    CTransferCounters ReadCounters();
    std::u16string SyncStateKey() const;
    void SortAndRenameEntries();
    std::u16string UsageLine(const CUIVaultItem& vault);
    CTrayMenuItem RecentFilesItem();
    void OnMenuCommand(UINT id);
    void OnOpenVaultFolder(size_t index);
    void OnVaultItem(size_t index);
    void OnShowRecentItem(size_t index);
    HRESULT ShowMainWindowRoute(bool loginSummaryZero, DWORD show, bool embeddedTest);
    HRESULT WritePauseState(DWORD value);
    ITrayActions& Actions();

    std::recursive_mutex m_lock;
    HWND m_window = nullptr;
    std::unique_ptr<CTrayIconWorker> m_worker;
    DWORD m_state = 0;
    std::u16string m_userSid;
    ITrayActions* m_actions = nullptr;

    CUIAccountList m_accounts;
    bool m_multiVault = false;
    bool m_someSignedOut = false;
    std::vector<CTrayVaultEntry> m_entries;
    vxLib::CVorPtr<IVorIndexValueCollection> m_recent;
    vxLib::CVorPtr<ISettingsEvents> m_settings;
    vxLib::CVorPtr<ISettingsChangeCallback> m_syncSink;
    DWORD m_syncCookie = 0;
    vxLib::CVorPtr<IVorIpcClient> m_sessionClient;
    bool m_sessionConnected = false;
};

#pragma GCC visibility pop
