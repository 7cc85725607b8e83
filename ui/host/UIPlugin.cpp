/*
 * Runs the session's UI as plug-ins that a host drives through Initialize, Stop and Shutdown. The
 * main one claims the session's single instance, asks the installer over IPC for a close event,
 * hands it to a watcher thread, and then starts the UI thread and the shell refresh listener. Stop
 * ends the UI and the listener but keeps the thread object, which Shutdown takes and stops
 * together with the close watcher. The other two finish in Initialize: one brings up sign-in or
 * closes the installer's window, the other opens the main window.
 */
#include "ui/host/UIPlugin.h"

#include <fstream>
#include <iterator>

#include "include/LoginHelper.h"
#include "include/ObjectManager.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VorIpcClient.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/host/HostSupport.h"
#include "vxlib/Runtime/vxErrorReport.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("tarvoPlugin");

constexpr const WCHAR* kUIPluginInstance = u"UIPLUGIN_{{{2BCB7EFB-49F0-4a59-B500-51E5464A28E3}}}";
constexpr const WCHAR* kProgressInstance =
    u"PROGRESSPLUGIN_{{{45EE9665-ED6D-4092-9F6B-AAF4C329856C}}}";
constexpr const WCHAR* kShortcutInstance = u"SHORTCUTPLUGIN_{{42598790-9580-4617-905E-E6C1DA24097F}}";
constexpr const WCHAR* kInstallerChannel = u"QUIB_{4467AB8F-68C8-4ab5-9B48-B3E6EB65F6A1}";
constexpr GUID kCmdInstallerCloseEvent = MakeGuid("{116EB045-26F5-4B95-88F7-13B1AC8BCBA3}");
constexpr GUID kCmdShowSignIn = MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}");
constexpr WPARAM kInstallerDone = 8502;

// Shared by the three plug-ins: an interface other than the two known ones passes a null object on
// to AnswerQuery.
HRESULT AnswerPlugin(IVorServicePlugin* self, REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    const bool known = iid == IID_IVorBase || iid == IID_IVorServicePlugin;
    return AnswerQuery(out, known ? self : nullptr);
}

void ReportOccurrence(HRESULT code, DWORD severity) {
    vxLib::CErrorReport().Report(__builtin_return_address(0), code, severity);
}

// The installer's event that asks the session's UI to close; none when no
// installer answers.
HRESULT GetInstallerCloseEvent(HANDLE& event) {
    // Sends this process's id and reads the event from key 1 of the reply as a 32-bit number,
    // widened to a HANDLE. The number must therefore be a handle that is valid in this process.
    // The output is written only on success, and the client is disconnected on every path after a
    // successful Connect.
    CVorPtr<IVorIpcClient> client;
    if (FAILED(CVorIpcClient::Create(&client)) || !client) {
        return E_FAIL;
    }
    HRESULT hr = client->Connect(kInstallerChannel);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> request;
    if (!NS_TARVO_UTILS::CreateDataObject(&request)) {
        client->Disconnect();
        return E_OUTOFMEMORY;
    }
    request->SetUInt32(1, GetCurrentProcessId());
    CVorPtr<IVorDataObject> reply;
    hr = client->Send(kCmdInstallerCloseEvent, request.Get(), &reply);
    client->Disconnect();
    if (FAILED(hr)) {
        return hr;
    }
    if (!reply) {
        return E_NOINTERFACE;
    }
    uint32_t value = 0;
    if (!reply->GetUInt32(1, &value)) {
        return E_INVALIDARG;
    }
    event = reinterpret_cast<HANDLE>(uintptr_t(value));
    return S_OK;
}

}  // namespace

// Run uses this object's members, so the thread has to end before they are destroyed.
CCloseWindowsThread::~CCloseWindowsThread() {
    if (IsRunning()) {
        CThread::Stop(INFINITE);
    }
}

bool CCloseWindowsThread::Start(HANDLE closeEvent) {
    // Set before the thread starts, because Run reads it without a lock.
    m_closeEvent = closeEvent;
    return CThread::Start();
}

DWORD CCloseWindowsThread::Run() {
    // The order matters: with both events signaled, WaitForMultipleObjects reports the lowest
    // index, so a close request wins over a stop. Index 1 ends the thread quietly, and any other
    // result is logged as a failed wait.
    const HANDLE handles[] = {m_closeEvent, GetStopEvent()};
    const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (wait == WAIT_OBJECT_0) {
        EnumWindows(
            [](HWND window, LPARAM) -> BOOL {
                PostMessageW(window, WM_CLOSE, 0, 0);
                return TRUE;
            },
            0);
    } else if (wait != WAIT_OBJECT_0 + 1) {
        TraceError(kTrace, u"close watcher's wait failed: %u", GetLastError());
    }
    return 0;
}

CUIPlugin::~CUIPlugin() {
    // Harmless after an earlier Shutdown: m_thread is then empty and the watcher no longer runs.
    Shutdown();
}

HRESULT CUIPlugin::QueryInterface(REFIID iid, void** out) {
    return AnswerPlugin(this, iid, out);
}

// Returns a borrowed pointer without adding a reference, so it is good only while the plug-in
// still holds the thread.
UIAppThread* CUIPlugin::Thread() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_thread.Get();
}

// Also returns false if the watcher already runs. Initialize only logs a false result, so the UI
// starts without an installer too.
bool CUIPlugin::StartCloseWatcher() {
    if (m_closeWatcher.IsRunning()) {
        return false;
    }
    HANDLE event = nullptr;
    const HRESULT hr = GetInstallerCloseEvent(event);
    if (FAILED(hr)) {
        ReportOccurrence(hr, 0);
        return false;
    }
    return m_closeWatcher.Start(event);
}

// A failed start is cleaned up by Stop and Shutdown, each time after the lock is released. Both
// take the lock only briefly and wait for threads outside it; if this method still held it, a
// thread that needs it could block that wait for good.
HRESULT CUIPlugin::Initialize(IVorServiceHost* host) {
    std::unique_lock<std::recursive_mutex> guard(m_lock);
    m_host = host;
    if (!host) {
        guard.unlock();
        Stop(3);
        Shutdown();
        return E_INVALIDARG;
    }
    if (!m_instance.Claim(kUIPluginInstance, NS_TARVO_UTILS::GetCurrentSessionId())) {
        // Another plug-in of the session shows the UI; this one stays dormant.
        ReportOccurrence(0, 0);
        return S_OK;
    }
    if (!StartCloseWatcher()) {
        TraceInfo(kTrace, u"no installer close watcher");
    }
    CVorPtr<UIAppThread> thread;
    if (FAILED(CreateModuleObject(&thread)) || !thread) {
        guard.unlock();
        Stop(3);
        Shutdown();
        return E_OUTOFMEMORY;
    }
    // Stored before Start, so that the cleanup after a failed start finds the thread. Stop also
    // ends the listener only when a thread is stored.
    m_thread = thread;
    const HRESULT started = thread->Start();
    const HRESULT listening = m_listener.Start();
    if (FAILED(listening)) {
        TraceInfo(kTrace, u"shell refresh listener not started: 0x%08X", uint32_t(listening));
    }
    guard.unlock();
    if (FAILED(started)) {
        Stop(3);
        Shutdown();
    }
    return started;
}

// Takes its own reference under the lock and works outside it. m_thread stays set for Shutdown,
// and a dormant plug-in has none, so nothing happens there.
HRESULT CUIPlugin::Stop(DWORD) {
    CVorPtr<UIAppThread> thread;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        thread = m_thread;
    }
    if (thread) {
        thread->StopUI();
        m_listener.Stop();
    }
    return S_OK;
}

// Moving the thread out under the lock means only one caller stops it. The result is that of
// StopThread, or S_OK if there was no thread.
HRESULT CUIPlugin::Shutdown() {
    CVorPtr<UIAppThread> thread;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        thread = std::move(m_thread);
        m_thread.Release();
    }
    HRESULT hr = S_OK;
    if (thread) {
        hr = thread->StopThread();
    }
    if (m_closeWatcher.IsRunning()) {
        m_closeWatcher.Stop(INFINITE);
    }
    return hr;
}

HRESULT CProgressPlugin::QueryInterface(REFIID iid, void** out) {
    return AnswerPlugin(this, iid, out);
}

// A nonzero login summary asks for sign-in, and a failure of that is only logged. With zero, an
// open installer window is told to close, and a failed post becomes the result: error 5, for
// example, returns 0x80070005.
HRESULT CProgressPlugin::Initialize(IVorServiceHost* host) {
    m_host = host;
    if (!host) {
        return E_INVALIDARG;
    }
    if (!m_instance.Claim(kProgressInstance, NS_TARVO_UTILS::GetCurrentSessionId())) {
        ReportOccurrence(kPluginInitialized, 0);
        return kPluginInitialized;
    }
    HRESULT result = kPluginInitialized;
    std::u16string sid;
    NS_TARVO_UTILS::GetProcessUserSid(sid);
    if (GetAccountsLoginSummary(sid.c_str()) != 0) {
        const HRESULT hr = LaunchSignIn();
        TraceInfo(kTrace, u"sign-in launched: 0x%08X", uint32_t(hr));
    } else if (const HWND installer = FindWindowW(u"install_ui_frame", nullptr)) {
        if (!PostMessageW(installer, WM_CLOSE, kInstallerDone, 0)) {
            result = HRESULT_FROM_WIN32(GetLastError());
        }
    }
    return result;
}

HRESULT CProgressPlugin::Stop(DWORD) {
    return S_OK;
}

HRESULT CProgressPlugin::Shutdown() {
    return S_OK;
}

// Reaches the UI through a channel whose name is formatted from the session id, so the request
// stays within this session. The reply's content is not read; only the result of Send counts.
HRESULT CProgressPlugin::LaunchSignIn() {
    CVorPtr<IVorIpcClient> client;
    if (FAILED(CVorIpcClient::Create(&client)) || !client) {
        return E_OUTOFMEMORY;
    }
    std::u16string name;
    TryFormatW(name, kSessionUIChannelFormat, NS_TARVO_UTILS::GetCurrentSessionId());
    HRESULT hr = client->Connect(name.c_str());
    if (FAILED(hr)) {
        TraceError(kTrace, u"session channel not reached: 0x%08X", uint32_t(hr));
        return hr;
    }
    CVorPtr<IVorDataObject> request;
    if (!NS_TARVO_UTILS::CreateDataObject(&request)) {
        client->Disconnect();
        return E_OUTOFMEMORY;
    }
    request->SetUInt32(kLaunchSourceKey, kLaunchSourceProgress);
    CVorPtr<IVorDataObject> reply;
    hr = client->Send(kCmdShowSignIn, request.Get(), &reply);
    client->Disconnect();
    return hr;
}

HRESULT CShortcutPlugin::QueryInterface(REFIID iid, void** out) {
    return AnswerPlugin(this, iid, out);
}

HRESULT CShortcutPlugin::Initialize(IVorServiceHost* host) {
    m_host = host;
    if (!host) {
        return E_INVALIDARG;
    }
    const WCHAR* serviceName = nullptr;
    // Checked before the instance is claimed, so a plug-in hosted in a service doesn't take the
    // session's claim.
    if (SUCCEEDED(host->GetServiceName(&serviceName)) && serviceName) {
        TraceInfo(kTrace, u"in the service %s: nothing to show", serviceName);
        m_inService = true;
        return kPluginInitialized;
    }
    if (!m_instance.Claim(kShortcutInstance, NS_TARVO_UTILS::GetCurrentSessionId())) {
        ReportOccurrence(kPluginInitialized, 0);
        return kPluginInitialized;
    }
    CVorPtr<IVorDataObject> request;
    if (!NS_TARVO_UTILS::CreateDataObject(&request)) {
        return kPluginInitialized;
    }
    // The process's arguments, as the runtime's command-line reader gives them.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
    // Arguments are separated by zero bytes. For "app", "-startmenu" the text has 15 bytes with
    // zeros at 3 and 14: the loop reads 0 to 3, then 4 to 14, strips the dash, finds a match and
    // ends at 15. If the file can't be read the text is empty and the window is still opened.
    for (size_t start = 0; start < arguments.size();) {
        size_t end = arguments.find('\0', start);
        // A last argument without a closing zero byte runs to the end of the text.
        end = end == std::string::npos ? arguments.size() : end;
        std::string argument = arguments.substr(start, end - start);
        while (!argument.empty() && (argument[0] == '-' || argument[0] == '/')) {
            argument.erase(0, 1);
        }
        if (argument == "startmenu") {
            request->SetUInt32(2003, 1);
        }
        start = end + 1;
    }
    request->SetUInt32(2004, 2);
    request->SetGuid(2, &kMainWindowObjectId);
    return ui::LaunchUIObjectWithData(kShowMainWindowObjectId, request.Get());
}

HRESULT CShortcutPlugin::Stop(DWORD) {
    return S_OK;
}

HRESULT CShortcutPlugin::Shutdown() {
    return S_OK;
}
