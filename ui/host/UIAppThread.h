// UIAppThread: the session's UI thread. It owns the tray window and the host
// window of the UI toolkit, serves the two session channels, follows the
// service's vault events and the vaults' settings, keeps one folder watcher
// per started vault, shows notices through the notifier, and asks the
// service for each signed-in account's vault list until that succeeds.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/SessionModule.h"
#include "include/VorBaseImpl.h"
#include "ui/host/FAMMgr.h"
#include "ui/host/HostSupport.h"
#include "ui/host/Notifier.h"
#include "ui/host/TrayWnd.h"
#include "ui/windows/UIHostWindow.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/SignInLauncher.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr GUID kVaultStateEventId = MakeGuid("{1FC5F79D-90CF-497A-A427-C21A8126FB67}");
inline constexpr GUID kAccountSignedOutEventId = MakeGuid("{A7BE5327-DDF1-43B7-9A16-CC8EC44FFDB9}");
inline constexpr GUID kFolderScanDoneEventId = MakeGuid("{D164A163-626F-4076-8552-994516BC36CF}");

// The service's commands the thread sends.
inline constexpr GUID kCmdRefreshVaults = MakeGuid("{EE05B5A6-BC2A-43B3-88AA-8416B71A6A39}");
inline constexpr GUID kCmdStopVault = MakeGuid("{22FD4BD3-6C70-4378-9B39-8C3EBC6E5783}");
inline constexpr GUID kCmdMoveSyncFolder = MakeGuid("{1667B1A9-3D43-47DF-A5CA-0EF9A2CCEAA7}");

// The desktop's taskbar, which holds the notification area.
inline constexpr const WCHAR* kTaskbarWindowClass = u"Shell_TrayWnd";
// The overlay module in the install folder, whose version the shell loaded.
inline constexpr const WCHAR* kOverlayModuleFile = u"KXOverlay.dll";

class UIAppThread;
using UIAppThreadRow = HRESULT (UIAppThread::*)(IVorBase* request, IVorBase** reply);

struct UIAppThreadCommand {
    GUID commandId;
    UIAppThreadRow handler;
};

inline constexpr size_t kPluginChannelRows = 10;
inline constexpr size_t kSessionChannelRows = 3;
extern const UIAppThreadCommand kPluginChannelCommands[kPluginChannelRows];
extern const UIAppThreadCommand kSessionChannelCommands[kSessionChannelRows];

class UIAppThread final : public IVorBase, public IVorBaseImpl, private vxLib::CThread {
public:
    static constexpr DWORD kDefaultLoginRetryMs = 30000;

    // What shows the tray's icon in this process (the module sets it): null
    // when the desktop has no notification area the factory can serve.
    using TrayHostFactory = std::unique_ptr<ITrayHost> (*)();
    static void SetTrayHostFactory(TrayHostFactory factory);

    UIAppThread();
    ~UIAppThread() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Start();
    HRESULT StopUI();
    HRESULT StopThread();
    // The thread's end: 0 normal, -1 start-up abort; waits for the thread.
    DWORD WaitForEnd();
    // The main window only, once.
    HRESULT RegisterObject(REFGUID objectId, IVorBase* object);
    HRESULT GetObject(REFGUID objectId, IVorBase** out);

    // Session channels.
    HRESULT StartSessionChannelServer();
    HRESULT StartPluginChannelServer();
    HRESULT SendServerCommand(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply);
    HRESULT RequestVaultListRefresh(const WCHAR* accountId);
    HRESULT RequestVaultStop(const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT UpdateSsoSession(const WCHAR* accountId);
    // Plug-in channel rows.
    HRESULT OnReportMove(IVorBase* request, IVorBase** reply);
    HRESULT OnReportFolderMove(IVorBase* request, IVorBase** reply);
    HRESULT OnSignInAgain(IVorBase* request, IVorBase** reply);
    HRESULT OnMoveIntoVault(IVorBase* request, IVorBase** reply);
    HRESULT OnUnused(IVorBase* request, IVorBase** reply);
    HRESULT OnWatchVault(IVorBase* request, IVorBase** reply);
    HRESULT OnUnwatchVault(IVorBase* request, IVorBase** reply);
    HRESULT OnVaultNotice(IVorBase* request, IVorBase** reply);
    HRESULT OnFolderMoveFailed(IVorBase* request, IVorBase** reply);
    HRESULT OnAccountRemoved(IVorBase* request, IVorBase** reply);
    // Session channel rows.
    HRESULT OnLaunchUIObject(IVorBase* request, IVorBase** reply);
    HRESULT OnChangeSyncFolder(IVorBase* request, IVorBase** reply);
    HRESULT OnShowSignIn(IVorBase* request, IVorBase** reply);

    // Vault tracking.
    HRESULT StartVaultWatcher(const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT StopVaultWatcher(const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT FindVaultWatcher(const WCHAR* vaultId, CFAMMgr** out);
    HRESULT WatchVaultSettings(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId);
    bool UnwatchVaultSettings(const WCHAR* vaultId);
    void OnSettingsChanged(const WCHAR* keyPath);
    HRESULT OnVaultStateChanged(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT SubscribeGlobalEvents();
    void OnVaultBindingChanged(IVorDataObject* data);
    void OnAccountSignedOutEvent(IVorDataObject* data);
    void OnFolderScanDoneEvent(IVorDataObject* data);
    HRESULT SignOutAccountLocally(bool flag, const WCHAR* accountId, const WCHAR* sid,
                                  bool keepBound);
    // Starts the watchers of the bound vaults of signed-in accounts, so that a
    // session that starts while the service already runs watches its folders.
    void StartBoundVaultWatchers();

    HRESULT CheckAccounts();
    // The network came back: the accounts are checked again at once.
    void OnNetworkUp();

    // What tests look at.
    size_t WatcherCount();
    bool HasHtmlEngine();
    CTrayWnd* Tray() { return m_tray.get(); }
    CNotifier* Notifier() { return m_notifier.get(); }
    void SetNotifierForTest(std::unique_ptr<CNotifier> notifier);
    // Compares the overlay module's version with the one the shell last
    // loaded (ShellExtensionVersion); a new one is stored and the shell
    // restarted, so that it loads the new overlay handlers.
    HRESULT CheckShellExtensionVersion();
    // What restarts the shell in place of RestartExplorer; null restores it.
    using ShellRestarter = void (*)();
    static void SetShellRestarterForTest(ShellRestarter restarter);
    // The launcher the rows hand sign-ins to, in place of the sign-in module's.
    void SetSignInLauncherForTest(ISignInLauncher* launcher);

private:
    DWORD Run() override;
    HRESULT StartServer(const WCHAR* format, const UIAppThreadCommand* rows, size_t count,
                        vxLib::CVorPtr<IVorIpcServer>& server);
    HRESULT CreateMainWindow();
    void WriteUserFolders();
    HRESULT ConnectSsoService();
    void CreateTaskbarWindow();
    void OnRetryTimer();
    void SetLoginConnecting(DWORD value);
    bool CheckDesktopSyncState(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId);
    bool CheckVaultDeleted(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId);
    void NotifyVaultState(const WCHAR* sid, const WCHAR* accountId, const WCHAR* vaultId,
                          DWORD code);
    bool IsProcessSid(const std::u16string& sid) const;
    vxLib::CVorPtr<ISignInLauncher> SignInLauncher();

    struct VaultState {
        BYTE desktopSync = 0;
        BYTE deleted = 0;
    };

    std::recursive_mutex m_lock;
    std::u16string m_userSid;
    DWORD m_sessionId = 0;
    std::unique_ptr<ITrayHost> m_trayHost;
    std::unique_ptr<CTrayWnd> m_tray;
    vxLib::CVorPtr<CUIHostWindow> m_hostWindow;
    vxLib::CVorPtr<IVorHtmlEngine>
        m_htmlEngine;  // the thread's documents' engine, held while it runs
    std::unique_ptr<CNotifier> m_notifier;
    vxLib::CVorPtr<ISignInLauncher> m_signInLauncher;  // started with the thread, stopped at its end
    std::map<std::u16string, vxLib::CVorPtr<CFAMMgr>> m_watchers;
    std::map<std::u16string, DWORD> m_settingsWatches;  // vault id -> cookie
    std::map<std::u16string, VaultState> m_vaultStates;
    vxLib::CVorPtr<ISettingsEvents> m_settings;
    vxLib::CVorPtr<ISettingsChangeCallback> m_settingsSink;
    std::vector<std::pair<GUID, vxLib::CVorPtr<IVorBase>>> m_objects;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcServer> m_sessionServer;
    vxLib::CVorPtr<IVorIpcServer> m_pluginServer;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    std::vector<std::pair<GUID, vxLib::CVorPtr<IVorGlobalEventSink>>> m_eventSinks;
    std::vector<std::u16string> m_handledAccounts;
    DWORD m_loginRetryMs = kDefaultLoginRetryMs;
    vxLib::CTimerManager m_timerManager;
    vxLib::CRegisteredTimer m_retryTimer;
    bool m_retryRegistered = false;
    std::atomic<DWORD> m_uiThreadId{0};
    HANDLE m_ended = nullptr;
    HANDLE m_startedUp = nullptr;
    HWND m_taskbar = nullptr;
    CSsoEventSinkRegistration m_sso;
    std::atomic<DWORD> m_exitCode{0};
};

#pragma GCC visibility pop
