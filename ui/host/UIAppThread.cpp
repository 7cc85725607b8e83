// The UI thread's start-up, its object registry, the login retry check and
// its shut-down.
#include "ui/host/UIAppThread.h"

#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/ShellUtils.h"
#include "include/SsoHelper.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/UserSettings.h"
#include "include/VorHTMLLoader.h"
#include "include/VaultSettings.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "ui/windows/MainWindowUtils.h"
#include "vxlib/Runtime/vxFileVersion.h"
#include "vxlib/Source/vxOSInfo.h"
#include "vxlib/Source/vxPathExpansion.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("UIAppThread");

// The main window's start with a time limit and the thread's stop event.
constexpr IID IID_IMainWindowStart = MakeGuid("{FE5CD6D5-48D6-4857-BE7C-928DAC284B9D}");
constexpr IID IID_IMainWindowObject = MakeGuid("{3FE4ECFF-6E5B-4DA5-AF79-2C47D8DCC1EF}");
constexpr GUID kSignInLauncherId = MakeGuid("{C44BA838-3352-4AF3-970C-EEDF4FECE7ED}");

// Optional on the main window object: CreateMainWindow asks for it, and an object that lacks it is
// registered without a timed start.
struct IMainWindowStart : IVorBase {
    virtual HRESULT Start(DWORD timeoutMs, HANDLE stopEvent) = 0;
};

// Returned by CheckAccounts before it looks at any account.
constexpr HRESULT kNetworkDown = HRESULT(0x800704C6u);
// This code and the next are failures that CheckAccounts takes as an answer: the account counts as
// handled and no retry follows from it.
constexpr HRESULT kRefreshLater = HRESULT(0x80040003u);
constexpr HRESULT kRefreshGone = HRESULT(0x80040006u);

std::atomic<UIAppThread::TrayHostFactory> g_trayHostFactory{nullptr};

}  // namespace

void UIAppThread::SetTrayHostFactory(TrayHostFactory factory) {
    g_trayHostFactory = factory;
}

// Both events are manual-reset and start unset. Once set they stay set, so a WaitForEnd that comes
// after the thread has ended returns at once. A failed SID lookup is only traced;
// SetLoginConnecting and IsProcessSid then meet an empty m_userSid and check for it.
UIAppThread::UIAppThread() {
    m_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_startedUp = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(m_userSid))) {
        TraceError(kTrace, u"no user SID");
    }
    m_sessionId = NS_TARVO_UTILS::GetCurrentSessionId();
}

// The retry timer goes first, then the tray window, whose closing ends the message loop, then the
// thread. The two events are closed last, because Run still sets m_ended as it finishes.
UIAppThread::~UIAppThread() {
    if (m_retryRegistered) {
        m_retryTimer.Unregister();
        m_retryRegistered = false;
    }
    m_timerManager.Stop(INFINITE);
    if (m_tray && m_tray->GetWindow() && IsWindow(m_tray->GetWindow())) {
        SendMessageW(m_tray->GetWindow(), WM_CLOSE, 0, 0);
    }
    if (IsRunning()) {
        CThread::Stop(INFINITE);
    }
    m_tray.reset();
    if (m_trayHost) {
        // The process-wide pointer is cleared only while it still names this object's host, so a
        // host set by someone else stays. Clearing comes before the reset, or the pointer would
        // outlive the host.
        if (GetTrayHost() == m_trayHost.get()) {
            SetTrayHost(nullptr);
        }
        m_trayHost.reset();
    }
    if (m_ended) {
        CloseHandle(m_ended);
    }
    if (m_startedUp) {
        CloseHandle(m_startedUp);
    }
}

HRESULT UIAppThread::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

HRESULT UIAppThread::Start() {
    if (!CThread::Start()) {
        return E_OUTOFMEMORY;
    }
    // The plug-in counts as started once the thread has made its windows,
    // servers and watches (or given up): a host that reports ready then has
    // the session's folders watched.
    const HANDLE startUp[] = {m_startedUp, m_ended};
    // Run sets m_ended but not m_startedUp when a step aborts, so waiting for either keeps Start
    // from hanging. S_OK therefore does not prove a complete start-up; an aborted one shows in the
    // exit code that WaitForEnd returns.
    WaitForMultipleObjects(2, startUp, FALSE, INFINITE);
    return S_OK;
}

DWORD UIAppThread::WaitForEnd() {
    WaitForSingleObject(m_ended, INFINITE);
    return m_exitCode.load();
}

// The registry takes one object only: the main window, and only while the list is empty. A second
// registration gets E_ACCESSDENIED, even under the same id.
HRESULT UIAppThread::RegisterObject(REFGUID objectId, IVorBase* object) {
    if (!object) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (objectId != kMainWindowObjectId || !m_objects.empty()) {
        return E_ACCESSDENIED;
    }
    m_objects.emplace_back(objectId, CVorPtr<IVorBase>(object));
    return S_OK;
}

// The reference handed out belongs to the caller, who has to release it. It is added under the
// lock. An unknown id gives E_FAIL with a null result.
HRESULT UIAppThread::GetObject(REFGUID objectId, IVorBase** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto& [id, object] : m_objects) {
        if (id == objectId) {
            *out = object.Get();
            (*out)->AddRef();
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT UIAppThread::CreateMainWindow() {
    IVorObjectManager* manager = GetObjectManager();
    if (!manager) {
        TraceError(kTrace, u"no object manager");
        return E_ACCESSDENIED;
    }
    CVorPtr<IVorBase> window;
    if (!NS_TARVO_UTILS::CreateRegisteredObject(kMainWindowObjectId, IID_IMainWindowObject,
                                                reinterpret_cast<void**>(&window)) ||
        !window) {
        TraceError(kTrace, u"no main window object");
        return E_NOINTERFACE;
    }
    CVorPtr<IMainWindowStart> start;
    if (SUCCEEDED(window->QueryInterface(IID_IMainWindowStart, reinterpret_cast<void**>(&start))) &&
        start) {
        // The limit of 300000 ms is five minutes. A start that fails returns here, before the
        // registration, so GetObject goes on answering E_FAIL for the main window.
        const HRESULT hr = start->Start(300000, GetStopEvent());
        if (FAILED(hr)) {
            TraceError(kTrace, u"main window did not start: 0x%08X", uint32_t(hr));
            return hr;
        }
    }
    // Run already holds m_lock when it calls this method and RegisterObject takes it again, which
    // works because the mutex is recursive.
    return RegisterObject(kMainWindowObjectId, window.Get());
}

// The session's user as the service finds it: the user name and the
// profile folder.
void UIAppThread::WriteUserFolders() {
    // The two values are written independently of each other: a missing user name does not hold
    // back the profile folder.
    CUserSettings user(m_userSid.c_str());
    std::u16string name;
    if (SUCCEEDED(NS_TARVO_UTILS::CopyWindowsUserName(name))) {
        user.SetWinUserName(name.c_str(), true);
    } else {
        TraceError(kTrace, u"no user name to write");
    }
    std::u16string profile;
    if (SUCCEEDED(NS_TARVO_UTILS::GetUserProfileFolder(profile))) {
        user.SetUserProfileDir(profile.c_str(), true);
    } else {
        TraceError(kTrace, u"no profile folder to write");
    }
}

// The thread's whole life: start-up, message loop, clean-up. Many failures are only traced and
// start-up goes on with less. The host window object, the two channel servers, the global events
// and the single sign-on service are required; when one fails, the rest of start-up and the loop
// are skipped, but the clean-up below still runs.
DWORD UIAppThread::Run() {
    m_uiThreadId = GetCurrentThreadId();
    DWORD result = 0;
    // Only records the exit code, 0xFFFFFFFF, and traces the step. It does not leave the block, so
    // each call needs its own break.
    auto abort = [&](const char16_t* step, HRESULT hr) {
        TraceError(kTrace, u"start-up ends at %s: 0x%08X", step, uint32_t(hr));
        result = DWORD(-1);
    };
    do {
        WriteUserFolders();
        const HRESULT rules = CStatReporterHelper::LoadRules();
        if (FAILED(rules)) {
            TraceInfo(kTrace, u"statistics rules not loaded: 0x%08X", uint32_t(rules));
        }
        {
            // Loaded once for the documents the thread shows; without it the
            // windows cannot show, but the thread goes on with its other work.
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            const HRESULT engine = CreateHtmlEngine(GetVxModuleObject(), &m_htmlEngine);
            if (FAILED(engine)) {
                TraceError(kTrace, u"no HTML engine: 0x%08X", uint32_t(engine));
            }
        }
        // Loaded once into a local, so the test and the call use the same pointer. The host is
        // published before the tray window and its icon worker are made.
        if (const TrayHostFactory factory = g_trayHostFactory.load()) {
            m_trayHost = factory();
            if (m_trayHost) {
                SetTrayHost(m_trayHost.get());
                CreateTaskbarWindow();
            } else {
                TraceInfo(kTrace, u"no notification area: the icon waits for one");
            }
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_tray = std::make_unique<CTrayWnd>();
            m_tray->Initialize();
            if (FAILED(CreateModuleObject(&m_hostWindow)) || !m_hostWindow) {
                abort(u"the host window object", E_OUTOFMEMORY);
                break;
            }
        }
        // Created on this thread because a window's messages go to the thread that made it, and
        // the loop below runs here. Without the window, start-up continues but no loop follows.
        if (!m_tray->Create()) {
            TraceError(kTrace, u"no tray window");
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            const HRESULT hr = CreateMainWindow();
            if (FAILED(hr)) {
                TraceInfo(kTrace, u"no main window: 0x%08X", uint32_t(hr));
            }
            // StopUI sets the stop event before it takes this lock to read the window's handle. So
            // either the stop is seen here and no host window is made, or StopUI gets the lock
            // afterwards and finds the window to close.
            if (!IsStopRequested()) {
                // The resolver is a plain function with a context pointer, so the lambda captures
                // nothing and gets this object through the context. It is set before Initialize.
                m_hostWindow->SetObjectResolver(
                    [](void* context, REFGUID id, IVorBase** out) {
                        return static_cast<UIAppThread*>(context)->GetObject(id, out);
                    },
                    this);
                if (FAILED(m_hostWindow->Initialize()) || FAILED(m_hostWindow->CreateHostWindow())) {
                    TraceError(kTrace, u"no host window");
                }
            }
        }
        // The embedded sign-in lives in its own module; without it the main
        // window signs in.
        CVorPtr<ISignInLauncher> launcher;
        const HRESULT launcherHr = CreateInstallDirObject(kSignInModuleFile, kSignInLauncherId,
                                                          IID_ISignInLauncher,
                                                          reinterpret_cast<void**>(&launcher));
        if (SUCCEEDED(launcherHr) && launcher) {
            const HRESULT started = launcher->Start();
            if (FAILED(started)) {
                TraceError(kTrace, u"the sign-in launcher did not start: 0x%08X", uint32_t(started));
            }
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_signInLauncher = launcher;
        }
        // The value tells whether the launcher object could be created. It does not depend on the
        // result of the launcher's Start, which is only traced.
        if (FAILED(CSettingsAccess().SetBool(u"\\KX", u"EmbeddedLogin",
                                             SUCCEEDED(launcherHr) && launcher))) {
            TraceError(kTrace, u"EmbeddedLogin not written");
        }
        HRESULT hr = StartSessionChannelServer();
        if (FAILED(hr)) {
            abort(u"the session channel", hr);
            break;
        }
        hr = StartPluginChannelServer();
        if (FAILED(hr)) {
            abort(u"the plug-in channel", hr);
            break;
        }
        hr = SubscribeGlobalEvents();
        if (FAILED(hr)) {
            abort(u"the global events", hr);
            break;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // A notifier put in place earlier through SetNotifierForTest is kept. The network
            // handler is set before Start, so that an early network change already finds it.
            if (!m_notifier) {
                m_notifier = std::make_unique<CNotifier>();
            }
            m_notifier->SetNetworkUpHandler([this] { OnNetworkUp(); });
            if (!m_notifier->Start()) {
                TraceError(kTrace, u"notifier not started");
            }
        }
        if (m_timerManager.Start()) {
            m_retryRegistered = m_retryTimer.Register(m_timerManager, [this](HANDLE stop) {
                if (!vxLib::IsSignalled(stop)) {
                    OnRetryTimer();
                }
            });
        }
        // The stored interval replaces m_loginRetryMs only when it can be read. It has to be in
        // place before the timer is armed below, since a failing CheckAccounts arms the timer with
        // it.
        DWORD retryMs = 0;
        if (SUCCEEDED(CSettingsAccess().GetDword(u"WMB\\kx", u"login_retry_interval", retryMs))) {
            m_loginRetryMs = retryMs;
        }
        StartBoundVaultWatchers();
        // The first account check comes through the timer instead of a direct call, so start-up
        // does not wait for it.
        if (m_retryRegistered) {
            m_retryTimer.Arm(1);
        }
        hr = ConnectSsoService();
        if (FAILED(hr)) {
            abort(u"the single sign-on service", hr);
            break;
        }
        hr = CheckShellExtensionVersion();
        if (FAILED(hr)) {
            TraceInfo(kTrace, u"shell extension version not checked: 0x%08X", uint32_t(hr));
        }
        // Releases Start before the loop begins; from here on the thread only serves messages.
        SetEvent(m_startedUp);
        if (m_tray->GetWindow()) {
            // A stop asked for before the loop ran found no window to close,
            // or closed it before its messages were looked at: the loop ends
            // at once all the same.
            if (IsStopRequested()) {
                PostMessageW(m_tray->GetWindow(), WM_CLOSE, 0, 0);
            }
            MSG msg;
            // GetMessageW returns 0 for WM_QUIT and -1 on an error; comparing with greater than
            // zero ends the loop in both cases.
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        } else {
            TraceError(kTrace, u"no tray window: no message loop");
        }
    } while (false);
    // Reached after the loop and after an aborted start-up alike, so each member is checked before
    // use. The launcher is taken out under the lock but stopped outside it, so other threads that
    // need m_lock do not wait for its Stop.
    CVorPtr<ISignInLauncher> launcher;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        launcher.Attach(m_signInLauncher.Detach());
    }
    if (launcher) {
        launcher->Stop();
    }
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_htmlEngine.Release();
    }
    // DestroyWindow works only on the thread that created the window, so this has to happen here
    // and not in StopUI or the destructor.
    if (m_taskbar) {
        DestroyWindow(m_taskbar);
        m_taskbar = nullptr;
    }
    // The icon is gone with the tray window (or never came): the tray host
    // goes when the window's worker has stopped, with the thread object.
    m_exitCode = result;
    // Set after the exit code is stored, because WaitForEnd reads the code as soon as this event
    // releases it. After an aborted start-up this is also what releases Start.
    SetEvent(m_ended);
    return result;
}

// The single sign-on service tells the session of accounts signed out
// elsewhere: its sink raises the account-signed-out event for this user's
// accounts.
HRESULT UIAppThread::ConnectSsoService() {
    // A second call while the sink is registered does nothing and succeeds. StopUI unregisters
    // under the same lock.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_sso.IsRegistered()) {
        return S_OK;
    }
    CVorPtr<CSsoEventSink> sink;
    if (FAILED(CreateModuleObject(&sink)) || !sink) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = m_sso.Register(sink.Get());
    if (FAILED(hr)) {
        TraceError(kTrace, u"single sign-on service not connected: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// The desktop's notification area, as the windows of the session find it:
// present while the process has a tray host to show the icon in.
void UIAppThread::CreateTaskbarWindow() {
    // A window class is registered once per process; the static keeps a later thread object from
    // registering it again and failing.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &DefWindowProcW;
        windowClass.lpszClassName = kTaskbarWindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    // When the session already has such a window, none is made and m_taskbar stays null, so the
    // clean-up in Run leaves the other window alone.
    if (!registered || FindWindowW(kTaskbarWindowClass, nullptr)) {
        return;
    }
    m_taskbar = CreateWindowExW(0, kTaskbarWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                nullptr, nullptr);
    if (!m_taskbar) {
        TraceError(kTrace, u"no taskbar window: %u", GetLastError());
    }
}

// Takes down what Run set up and closes the windows, but does not wait for the thread to end;
// StopThread does that. The timer is disarmed first, and the tray window is closed last because
// that ends the message loop.
HRESULT UIAppThread::StopUI() {
    if (m_retryRegistered) {
        m_retryTimer.Disarm();
    }
    // The thread is asked to stop (no wait), so that a loop not yet running
    // ends as soon as it starts.
    SetEvent(GetStopEvent());
    {
        // Run holds this lock while the main window starts, which may take minutes. The stop event
        // is therefore set before the lock is asked for, so that a start that heeds the event can
        // end early.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        m_sso.Unregister();
    }
    std::unique_ptr<CNotifier> notifier;
    std::map<std::u16string, CVorPtr<CFAMMgr>> watchers;
    {
        // The watchers and the notifier are moved out under the lock and stopped outside it, so a
        // thread that needs m_lock is not held up meanwhile. A second StopUI finds both empty.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        watchers.swap(m_watchers);
        notifier = std::move(m_notifier);
    }
    for (auto& [vault, cookie] : m_settingsWatches) {
        if (m_settings) {
            m_settings->Unsubscribe(cookie);
        }
    }
    m_settingsWatches.clear();
    for (auto& [vault, watcher] : watchers) {
        watcher->StopWatch();
    }
    watchers.clear();
    if (notifier) {
        notifier->Stop();
    }
    for (auto* server : {&m_pluginServer, &m_sessionServer}) {
        if (*server) {
            (*server)->Stop();
        }
    }
    if (m_events) {
        for (auto& [id, sink] : m_eventSinks) {
            m_events->Unsubscribe(id, sink.Get());
        }
    }
    m_eventSinks.clear();
    HWND hostWindow = nullptr;
    HWND trayWindow = nullptr;
    {
        // Only the handles are read under the lock. SendMessageW to another thread's window waits
        // until that thread handles the message; if the UI thread were then waiting for m_lock,
        // neither would move on.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        hostWindow = m_hostWindow ? m_hostWindow->GetHandle() : nullptr;
        trayWindow = m_tray ? m_tray->GetWindow() : nullptr;
    }
    if (hostWindow) {
        SendMessageW(hostWindow, WM_CLOSE, 0, 0);
    }
    if (trayWindow && IsWindow(trayWindow)) {
        SendMessageW(trayWindow, WM_CLOSE, 0, 0);
    }
    return S_OK;
}

// Waits without limit. Once the message loop runs it waits for messages and does not look at the
// stop event, so the tray window has to be closed first, as StopUI does.
HRESULT UIAppThread::StopThread() {
    if (IsRunning()) {
        CThread::Stop(INFINITE);
    }
    return S_OK;
}

namespace {
// Null means the real restart through RestartExplorer.
UIAppThread::ShellRestarter g_shellRestarter = nullptr;
}  // namespace

void UIAppThread::SetShellRestarterForTest(ShellRestarter restarter) {
    g_shellRestarter = restarter;
}

// Compares the overlay module's file version with the one stored for the user and restarts the
// shell when they differ. With "1.2" stored and "1.3" on disk, "1.3" is stored and the shell
// restarts; the next start finds them equal and does nothing.
HRESULT UIAppThread::CheckShellExtensionVersion() {
    try {
        CUserSettings user(m_userSid.c_str());
        std::u16string stored;
        // A failed read does not end the check. Where nothing is stored yet, the empty text
        // differs from the file's version, so the first start also stores the version and restarts
        // the shell.
        const HRESULT readHr = user.GetShellExtensionVersion(stored);
        if (FAILED(readHr)) {
            TraceInfo(kTrace, u"no ShellExtensionVersion stored: 0x%08X", uint32_t(readHr));
        }
        CStringW folder;
        // The shell loads only modules of its own bitness, so on 64-bit Windows the overlay module
        // is looked up in the 64-bit folder.
        const WCHAR* token = vxLib::COSInfo::Is64BitWindows() ? u"%INSTALLDIR64%" : u"%INSTALLDIR%";
        if (!vxLib::ExpandPath(token, folder)) {
            TraceError(kTrace, u"%s cannot be expanded", token);
            return E_FAIL;
        }
        std::u16string path = folder.GetString();
        // Adds the separator only when it is missing: "C:\App" and "C:\App\" lead to the same
        // path. The test for empty comes first because back() needs at least one character.
        if (!path.empty() && path.back() != u'\\') {
            path += u'\\';
        }
        path += kOverlayModuleFile;
        std::u16string version;
        const HRESULT versionHr = vxLib::GetFileVersionText(path.c_str(), version);
        if (FAILED(versionHr)) {
            TraceError(kTrace, u"no version of %s: 0x%08X", path, uint32_t(versionHr));
            return E_FAIL;
        }
        if (stored == version) {
            return S_OK;
        }
        // Stored before the restart, so that the next check finds the new version and leaves the
        // shell running.
        const HRESULT storeHr = user.SetShellExtensionVersion(version.c_str());
        if (FAILED(storeHr)) {
            TraceError(kTrace, u"ShellExtensionVersion not stored: 0x%08X", uint32_t(storeHr));
        }
        // The shell loads the new overlay handlers when it starts again.
        TraceInfo(kTrace, u"shell extension %s replaces %s: the shell restarts", version, stored);
        if (g_shellRestarter) {
            g_shellRestarter();
        } else {
            RestartExplorer();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"CheckShellExtensionVersion: out of memory");
        return E_OUTOFMEMORY;
    }
}

void UIAppThread::SetNotifierForTest(std::unique_ptr<CNotifier> notifier) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_notifier = std::move(notifier);
}

// The test for empty keeps an empty SID from matching when the process's own SID could not be read
// and is empty too.
bool UIAppThread::IsProcessSid(const std::u16string& sid) const {
    return !sid.empty() && CompareNoCase(sid, m_userSid) == 0;
}

void UIAppThread::SetLoginConnecting(DWORD value) {
    // Without a SID the key would end at the SyncState parent instead of this user's own key. The
    // tray window reads LoginConnecting from the user's key when it decides its state.
    if (m_userSid.empty()) {
        TraceError(kTrace, u"LoginConnecting not written: no SID");
        return;
    }
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + m_userSid;
    CSettingsAccess().SetDword(key.c_str(), u"LoginConnecting", value, true);
}

void UIAppThread::OnRetryTimer() {
    const HRESULT hr = CheckAccounts();
    TraceInfo(kTrace, u"account check: 0x%08X", uint32_t(hr));
}

void UIAppThread::OnNetworkUp() {
    // A check that found the network down did not arm the timer again.
    if (m_retryRegistered) {
        m_retryTimer.Arm(1);
    }
}

// One pass over the user's accounts: sends the pending deletions and asks for the vault list of
// each signed-in account not yet handled. When something fails it arms the timer for another pass,
// which leaves out the accounts already handled. If B fails among A, B and C, the next pass asks
// only for B.
HRESULT UIAppThread::CheckAccounts() {
    bool up = true;
    // A network state that cannot be read counts as up. When the network is down the timer is not
    // armed again; OnNetworkUp brings the next check.
    if (SUCCEEDED(NS_TARVO_UTILS::GetNetworkState(up)) && !up) {
        SetLoginConnecting(0);
        return kNetworkDown;
    }
    CUserSettings user(m_userSid.c_str());
    std::vector<std::u16string> accounts;
    user.EnumAccounts(accounts);
    if (accounts.empty()) {
        SetLoginConnecting(0);
        return S_OK;
    }
    bool failed = false;
    HRESULT last = S_OK;
    for (const auto& accountId : accounts) {
        CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
        bool signedIn = false;
        // An account whose state cannot be read is passed over without counting as failed, so it
        // does not cause a retry by itself.
        if (FAILED(key.GetLoginState(signedIn))) {
            TraceError(kTrace, u"LoginState of %s not read", accountId);
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            // The lock covers only the look at the list, not the requests below, which may take
            // time.
            if (std::find(m_handledAccounts.begin(), m_handledAccounts.end(), accountId) !=
                m_handledAccounts.end()) {
                continue;
            }
        }
        // Tested before the sign-in state, so a signed-out account's data is deleted as well. The
        // account is not added to the handled ones; a later pass sends the command again while the
        // mark is still set.
        if (key.GetPendingDelete()) {
            last = NS_TARVO_UTILS::SendDeleteAccountDataCommand(m_userSid.c_str(),
                                                                accountId.c_str(),
                                                                key.GetDeleteData());
            if (FAILED(last)) {
                TraceError(kTrace, u"account data of %s not deleted: 0x%08X", accountId,
                           uint32_t(last));
                failed = true;
            }
            continue;
        }
        if (!signedIn) {
            continue;
        }
        last = RequestVaultListRefresh(accountId.c_str());
        if (SUCCEEDED(last) || last == kRefreshLater || last == kRefreshGone) {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            m_handledAccounts.push_back(accountId);
            continue;
        }
        TraceError(kTrace, u"vault list of %s not refreshed: 0x%08X", accountId, uint32_t(last));
        SetLoginConnecting(1);
        failed = true;
    }
    // A failure of any account outweighs later successes: E_FAIL is returned and the timer armed.
    // Without one, the last code is returned, which may still be kRefreshLater or kRefreshGone. If
    // A succeeds and B answers kRefreshLater, LoginConnecting becomes 0 and the result is
    // 0x80040003.
    if (failed) {
        if (m_retryRegistered) {
            m_retryTimer.Arm(m_loginRetryMs);
        }
        return E_FAIL;
    }
    SetLoginConnecting(0);
    return last;
}

// False again once Run has released the engine at its end.
bool UIAppThread::HasHtmlEngine() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_htmlEngine != nullptr;
}

// Drops to 0 as soon as StopUI has taken the watchers out, even if they are still being stopped.
size_t UIAppThread::WatcherCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_watchers.size();
}
