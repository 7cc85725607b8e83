// The tray window's state, icon, tooltip and window messages.
#include "ui/host/TrayWnd.h"

#include <map>

#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "platform/error/LastError.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "ui/host/HostSupport.h"
#include "ui/host/TarvoStrings.h"

namespace {

// Keeps the tray's state number and shows it as an icon and a tooltip. Window messages reach
// StaticWindowProc, which finds the object by window handle and passes them to WindowProc. Changes
// of the sync-state settings arrive through a subscription, are reduced to a state by
// EvaluateSyncState and go to SetState, where DecideState has the last word; the icon worker then
// makes the change visible. Initialize must come before Create, because OnCreate needs the user's
// SID for the settings key and the worker for the icon. m_lock guards the state.
const TraceSource kTrace = RegisterTraceSource("TrayWnd");

struct StateRow {
    UINT icon;
    UINT tooltip;
};

// Indexed by state number: state 6 shows icon 133 and tooltip 138. A new state needs its row at
// the matching position and a larger kStateCount. The tooltip of row 4 is not used by
// GetTooltipText, which builds a progress text instead.
constexpr StateRow kStates[CTrayWnd::kStateCount] = {
    {101, 103}, {101, 106}, {129, 134}, {130, 135}, {131, 136}, {132, 137},
    {133, 138}, {182, 141}, {182, 184}, {182, 186}, {132, 187},
};

constexpr const WCHAR* kTaskbarClass = u"Shell_TrayWnd";

// The window procedure is static, so this map leads from a window handle to its object.
std::mutex g_windowsLock;
std::map<HWND, CTrayWnd*> g_windows;

CTrayWnd* g_creating = nullptr;  // the object whose window is being created (UI thread)

std::u16string FormatDouble(UINT stringId, double value) {
    std::u16string out;
    TryFormatW(out, TarvoString(stringId), value);
    return out;
}

}  // namespace

CTrayWnd::CTrayWnd() = default;

CTrayWnd::~CTrayWnd() {
    // Comes first because the sink calls back into this object. DestroyWindow below runs
    // OnDestroy, which unsubscribes again; the cleared cookie makes that second call do nothing.
    UnsubscribeSyncState();
    if (m_worker) {
        m_worker->Stop();
    }
    if (m_window && IsWindow(m_window)) {
        DestroyWindow(m_window);
    }
    if (m_sessionClient && m_sessionConnected) {
        m_sessionClient->Disconnect();
    }
}

UINT CTrayWnd::TaskbarCreatedMessage() {
    // The shell broadcasts this message when it has created the taskbar anew. Icons added before
    // are gone then and have to be added again.
    static const UINT message = RegisterWindowMessageW(u"TaskbarCreated");
    return message;
}

UINT CTrayWnd::CallbackMessage() {
    static const UINT message = RegisterWindowMessageW(u"{AA5ECA55-F7D3-4ad5-84B3-B6922FA9565E}");
    return message;
}

// Reports success even without a SID or a worker, so the tray window can still be created.
// m_worker is set after a successful start, and a null m_worker makes SetState and ShowTrayIcon
// leave the icon alone.
HRESULT CTrayWnd::Initialize() {
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(m_userSid))) {
        TraceError(kTrace, u"no user SID");
    }
    auto worker = std::make_unique<CTrayIconWorker>();
    if (FAILED(worker->Start())) {
        TraceError(kTrace, u"no icon worker: the icon is not shown");
        return VOR_S_OK;
    }
    m_worker = std::move(worker);
    return VOR_S_OK;
}

void CTrayWnd::SetActions(ITrayActions* actions) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_actions = actions;
}

HWND CTrayWnd::Create() {
    // The class is registered once per process and the result is kept, so a failure is not tried
    // again by later calls.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &CTrayWnd::StaticWindowProc;
        windowClass.lpszClassName = kClassName;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (!registered) {
        TraceError(kTrace, u"window class not registered");
    }
    // Messages arrive while CreateWindowExW is still running, before the handle is known here.
    // g_creating lets StaticWindowProc tie them to this object, and it is cleared at once so that
    // no other window is claimed.
    g_creating = this;
    const HWND window =
        CreateWindowExW(0, kClassName, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, this);
    g_creating = nullptr;
    if (!window) {
        TraceError(kTrace, u"window not created: %u", GetLastError());
    }
    return window;
}

LRESULT CTrayWnd::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CTrayWnd* self = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_windowsLock);
        auto found = g_windows.find(window);
        if (found != g_windows.end()) {
            self = found->second;
        } else if (g_creating && (message == WM_NCCREATE || message == WM_CREATE)) {
            self = g_creating;
            // Set here rather than after CreateWindowExW returns, because OnCreate already needs
            // the handle for its timer.
            self->m_window = window;
            g_windows[window] = self;
        }
    }
    if (!self) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_NCDESTROY) {
        // The entry goes before the last message is handled, so a later window that gets the same
        // handle value does not find this object.
        std::lock_guard<std::mutex> guard(g_windowsLock);
        g_windows.erase(window);
    }
    // Called without g_windowsLock: a handler can cause further messages to this window, and the
    // mutex is not recursive.
    return self->WindowProc(message, wParam, lParam);
}

LRESULT CTrayWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // An exception must not pass through the system code that calls a window procedure, so it ends
    // here and the message counts as handled.
    try {
        if (message == WM_CREATE) {
            OnCreate();
            return 0;
        }
        if (message == WM_DESTROY) {
            OnDestroy();
            return 0;
        }
        if (message == WM_NCDESTROY) {
            m_window = nullptr;
            return 0;
        }
        if (message == WM_TIMER && wParam == kShowTimer) {
            OnTimer();
            return 0;
        }
        if (message == TaskbarCreatedMessage()) {
            // The icon is not added at once but through the timer, whose handler first looks
            // whether the taskbar window exists.
            SetTimer(m_window, kShowTimer, kShowDelayMs, nullptr);
            return 0;
        }
        if (message == CallbackMessage()) {
            // The notification area puts the mouse message in lParam. The left button acts when
            // pressed, the right one when released.
            if (UINT(lParam) == WM_LBUTTONDOWN) {
                OnLeftClick();
            } else if (UINT(lParam) == WM_RBUTTONUP) {
                ShowContextMenu();
            }
            return 0;
        }
        if (message == kStateMessage) {
            SetState(DWORD(wParam));
            return 0;
        }
        if (message == kQueryMessage) {
            return 1;
        }
        if (message == WM_COMMAND) {
            OnCommand(UINT(wParam & 0xFFFF));
            return 0;
        }
    } catch (const std::exception&) {
        TraceError(kTrace, u"message 0x%X failed: out of memory", message);
        return 0;
    }
    return DefWindowProcW(m_window, message, wParam, lParam);
}

void CTrayWnd::OnCreate() {
    // The sync-state key exists before anyone watches it.
    CSettingsAccess access;
    DWORD fileCount = 0;
    if (FAILED(access.GetDword(SyncStateKey().c_str(), u"FileCount", fileCount))) {
        access.SetDwordNoNotify(SyncStateKey().c_str(), u"FileCount", 0);
    }
    SubscribeSyncState();
    SetTimer(m_window, kShowTimer, kShowDelayMs, nullptr);
    bool up = false;
    DWORD request = 3;
    if (SUCCEEDED(NS_TARVO_UTILS::GetNetworkState(up)) && up) {
        const DWORD summary = GetAccountsLogoutSummary(m_userSid.c_str());
        // The first state depends on the logout summary: 0 gives 8, 1 gives 10 and other values
        // give 1. Without a network the request stays 3.
        request = summary == 0 ? 8 : (summary == 1 ? 10 : 1);
    }
    SetState(request);
}

void CTrayWnd::SubscribeSyncState() {
    const HRESULT created = CreateRuntimeModuleObject(
        kRuntimeModuleSettings, CLSID_VxSettingsManager, IID_ISettingsEvents, 0,
        GetObjectManager(), reinterpret_cast<void**>(&m_settings));
    if (FAILED(created) || !m_settings) {
        TraceError(kTrace, u"sync state not followed: 0x%08X", uint32_t(created));
        return;
    }
    CSettingsChangeSink* sink = nullptr;
    if (FAILED(CreateModuleObject(&sink))) {
        return;
    }
    // The sink keeps a bare pointer to this object, so the subscription must end before the object
    // does.
    sink->Bind([this](const WCHAR* keyPath) { OnSyncStateChanged(keyPath); });
    m_syncSink.Attach(sink);
    const HRESULT hr =
        m_settings->Subscribe(SyncStateKey().c_str(), 0, 0, m_syncSink.Get(), 0, &m_syncCookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"sync state not followed: 0x%08X", uint32_t(hr));
    }
}

void CTrayWnd::UnsubscribeSyncState() {
    if (m_settings && m_syncCookie) {
        m_settings->Unsubscribe(m_syncCookie);
        m_syncCookie = 0;
    }
}

void CTrayWnd::OnDestroy() {
    UnsubscribeSyncState();
    ShowTrayIcon(false);
    KillTimer(m_window, kShowTimer);
    PostQuitMessage(1);
}

void CTrayWnd::OnTimer() {
    // A window timer repeats until it is killed. It is stopped here and set again below while
    // there is no taskbar, so the check goes on until the icon can be added.
    KillTimer(m_window, kShowTimer);
    if (FindWindowW(kTaskbarClass, nullptr)) {
        ShowTrayIcon(true);
        return;
    }
    SetTimer(m_window, kShowTimer, kShowDelayMs, nullptr);
}

std::u16string CTrayWnd::SyncStateKey() const {
    return u"VOLATILE_DATA\\KX\\SyncState\\" + m_userSid;
}

// A value that cannot be read counts as not set, and an unreadable network state counts as down.
// value returns to 0 before the next read, so an earlier result cannot carry over.
CTrayConditions CTrayWnd::ReadConditions() {
    CTrayConditions conditions;
    bool up = false;
    conditions.networkUp = SUCCEEDED(NS_TARVO_UTILS::GetNetworkState(up)) && up;
    CSettingsAccess access;
    DWORD value = 0;
    conditions.paused = SUCCEEDED(access.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, value)) &&
                        value == 1;
    value = 0;
    conditions.loginConnecting =
        SUCCEEDED(access.GetDword(SyncStateKey().c_str(), u"LoginConnecting", value)) &&
        value == 1;
    value = 0;
    conditions.ssoRetrying =
        SUCCEEDED(access.GetDword(SyncStateKey().c_str(), u"SSORetrying", value)) && value == 1;
    conditions.logoutSummary = GetAccountsLogoutSummary(m_userSid.c_str());
    return conditions;
}

// Works from its arguments alone. Later rules override earlier ones: a request for 2 while paused
// gives 6, with loginConnecting set as well 8, and with a logout summary of 1 on top 10.
DWORD CTrayWnd::DecideState(DWORD current, DWORD requested, const CTrayConditions& conditions) {
    if (requested == current || requested == 0 || requested >= kStateCount) {
        return current;
    }
    if (requested == 3) {
        return conditions.networkUp ? current : 3;
    }
    // While the network is down the current state is kept, whatever else is requested; 3 was dealt
    // with above.
    if (!conditions.networkUp) {
        return current;
    }
    DWORD state = requested;
    if (requested == 2 || requested == 4 || requested == 7 || requested == 9) {
        if (conditions.paused) {
            state = 6;
        }
        if (conditions.loginConnecting) {
            state = 8;
        }
        // The two summary rules come in a different order for request 2; only
        // one of them can match.
        if (conditions.logoutSummary == 2) {
            state = 1;
        } else if (conditions.logoutSummary == 1) {
            state = 10;
        }
        if (requested == 2 && conditions.ssoRetrying) {
            state = 9;
        }
    }
    // A direct request of 10 (some account signed out) is taken as it stands,
    // as the replacement rules would reach it.
    return state;
}

// Sends a modify even when the state stays the same, because the progress tooltip of state 4
// changes with the counters. The icon is passed just when the state has changed; null stands for
// no new icon.
void CTrayWnd::SetState(DWORD requested) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const DWORD previous = m_state;
    if (requested != m_state) {
        m_state = DecideState(m_state, requested, ReadConditions());
    }
    const HICON icon = m_state != previous ? StateIcon(m_state) : nullptr;
    if (!m_worker) {
        return;
    }
    const std::u16string tooltip = GetTooltipText();
    m_worker->RequestModify(icon, tooltip.empty() ? nullptr : tooltip.c_str());
}

DWORD CTrayWnd::GetState() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_state;
}

HICON CTrayWnd::StateIcon(DWORD state) {
    return state < kStateCount ? IconFromResourceId(kStates[state].icon) : nullptr;
}

UINT CTrayWnd::StateTooltipId(DWORD state) {
    return state < kStateCount ? kStates[state].tooltip : 0;
}

void CTrayWnd::ShowTrayIcon(bool show) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (!m_worker) {
        return;
    }
    if (!show) {
        m_worker->RequestDelete();
        return;
    }
    const std::u16string tooltip = GetTooltipText();
    // The data must be complete before the add is requested. It is taken from the current state,
    // so changes made before the icon appeared are included.
    m_worker->SetIconData(&m_window, StateIcon(m_state), kIconId,
                          NIF_MESSAGE | NIF_ICON | NIF_TIP, CallbackMessage(),
                          tooltip.empty() ? nullptr : tooltip.c_str());
    m_worker->RequestAdd();
}

// The checks go by rank: connecting beats the rest, then a retry, then open files. A retry gives 4
// with files left and 7 without. With all four values 0 the result is 2, which DecideState may
// still replace, for example by 6 while paused.
DWORD CTrayWnd::EvaluateSyncState(DWORD fileCount, DWORD retryState, DWORD loginConnecting,
                                  DWORD ssoRetrying) {
    if (loginConnecting != 0) {
        return 8;
    }
    if (retryState != 0) {
        return fileCount != 0 ? 4 : 7;
    }
    if (fileCount != 0) {
        return 4;
    }
    return ssoRetrying != 0 ? 9 : 2;
}

void CTrayWnd::RefreshStateFromSyncState() {
    CSettingsAccess access;
    DWORD values[4] = {};
    // The order must match the parameters of EvaluateSyncState, as the values are passed on by
    // position.
    const WCHAR* names[4] = {u"FileCount", u"RetryState", u"LoginConnecting", u"SSORetrying"};
    for (int i = 0; i < 4; ++i) {
        access.GetDword(SyncStateKey().c_str(), names[i], values[i]);
    }
    SetState(EvaluateSyncState(values[0], values[1], values[2], values[3]));
}

void CTrayWnd::OnSyncStateChanged(const WCHAR* keyPath) {
    if (!keyPath) {
        return;
    }
    std::u16string_view path(keyPath);
    // The reported path may start with backslashes, which SyncStateKey lacks. They are dropped and
    // both sides compared in upper case; changes of other keys are ignored.
    while (!path.empty() && path.front() == u'\\') {
        path.remove_prefix(1);
    }
    if (ToUpper(path) != ToUpper(SyncStateKey())) {
        return;
    }
    RefreshStateFromSyncState();
}

CTransferCounters CTrayWnd::ReadCounters() {
    CTransferCounters counters;
    CSettingsAccess access;
    const std::u16string key = SyncStateKey();
    access.GetDword(key.c_str(), u"FileCount", counters.fileCount);
    // Without files the other counters are not read, since FormatProgressText then returns string
    // 103 and ignores them.
    if (counters.fileCount == 0) {
        return counters;
    }
    access.GetQword(key.c_str(), u"BytesTotal", counters.bytesTotal);
    access.GetQword(key.c_str(), u"BytesTransferred", counters.bytesTransferred);
    access.GetDword(key.c_str(), u"TransferTimeInMS", counters.transferTimeMs);
    return counters;
}

std::u16string CTrayWnd::FormatTimeRemaining(ULONGLONG total, ULONGLONG transferred,
                                             ULONGLONG seconds) {
    // Must come before the subtraction below: the values are unsigned, and a total smaller than
    // the transferred amount would wrap to a huge number.
    if (seconds == 0 || total < transferred) {
        return FormatDouble(152, 0.0);
    }
    if (transferred == 0) {
        // Nothing has arrived yet: no rate to divide by.
        return TarvoString(157);
    }
    // Remaining bytes divided by the average rate so far. With 1000 bytes in total and 250
    // received in 10 seconds, 750 / 25 gives 30 seconds. A value of 7200 becomes 120 minutes and
    // then 2 hours.
    double value = double(total - transferred) / (double(transferred) / double(seconds));
    UINT unit = 152;
    if (value >= 60) {
        value /= 60;
        unit = 153;
        if (value >= 60) {
            value /= 60;
            unit = 154;
        }
    }
    return FormatDouble(unit, value);
}

std::u16string CTrayWnd::FormatProgressText(ProgressForm form, const CTransferCounters& counters) {
    if (counters.fileCount == 0) {
        return TarvoString(103);
    }
    std::u16string detail;
    if (counters.transferTimeMs != 0) {
        // Kilobytes per second: 5242880 bytes are 5120 after the shift, and in 2000 ms that makes
        // 2560.
        const double rate = double(counters.bytesTransferred >> 10) /
                            (double(counters.transferTimeMs) / 1000.0);
        const std::u16string speed = FormatDouble(151, rate);
        const ULONGLONG seconds = counters.transferTimeMs / 1000;
        // Below one full second the whole-second count is 0 and no remaining time can be worked
        // out, so detail stays empty and the text shows the file count alone.
        if (seconds != 0) {
            const std::u16string left =
                FormatTimeRemaining(counters.bytesTotal, counters.bytesTransferred, seconds);
            detail = FormatInserts(TarvoString(150), {speed, left});
        }
    }
    std::u16string count;
    TryFormatW(count, u"%u", counters.fileCount);
    return FormatInserts(TarvoString(form == ProgressForm::Tooltip ? 149 : 156), {count, detail});
}

std::u16string CTrayWnd::GetTooltipText() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // The counters are read afresh on each call, so the text is as recent as the last SetState or
    // ShowTrayIcon that asked for it.
    if (m_state == 4) {
        return FormatProgressText(ProgressForm::Tooltip, ReadCounters());
    }
    return TarvoString(StateTooltipId(m_state));
}

std::u16string CTrayWnd::GetStatusLineText() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    if (m_state == 4) {
        return FormatProgressText(ProgressForm::Menu, ReadCounters());
    }
    // States other than 4 share this one line in the menu, while the tooltip has its own text for
    // each state.
    return TarvoString(155);
}
