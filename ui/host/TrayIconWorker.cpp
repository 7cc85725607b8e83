/*
 * Runs a thread that carries out add, modify and delete requests for the tray icon and repeats
 * those that fail. SetIconData must come first, since requests are dropped without it. Callers
 * then change the shared icon data under m_lock and signal an event; Run wakes and passes the
 * current data to the tray host. A failed operation turns the endless wait into a timed one, whose
 * timeout signals that operation's event again.
 */
#include "ui/host/TrayIconWorker.h"

#include <algorithm>
#include <cstring>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "ui/host/TrayIconLocator.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("TrayIconWorker");

constexpr HRESULT kWorkerStartFailed = HRESULT(0x80010304u);
// The structure's size the notification area of current systems expects.
constexpr DWORD kNotifyIconDataSize = 956;
constexpr const WCHAR* kTrayWindowClass = u"TOrve.Tray";

void CloseIfOpen(HANDLE& handle) {
    if (handle) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

}  // namespace

// The events are closed only after the thread has stopped, because Run waits on them.
CTrayIconWorker::~CTrayIconWorker() {
    Stop();
    CloseIfOpen(m_addEvent);
    CloseIfOpen(m_modifyEvent);
    CloseIfOpen(m_deleteEvent);
}

HRESULT CTrayIconWorker::Start() {
    if (!m_addEvent) {
        // Manual-reset events stay signalled until Run resets them, so a request made before the
        // thread waits is kept.
        m_addEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_modifyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_deleteEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    if (!m_addEvent || !m_modifyEvent || !m_deleteEvent || !CThread::Start()) {
        TraceError(kTrace, u"worker not started");
        return kWorkerStartFailed;
    }
    return 0;
}

void CTrayIconWorker::Stop() {
    if (IsRunning()) {
        CThread::Stop(INFINITE);
    }
}

// Needs m_lock held and a non-null text. A tooltip of 200 characters is cut to 127, with the
// terminator at index 127.
void CTrayIconWorker::CopyTooltip(const WCHAR* tooltip) {
    const size_t length = std::min(std::char_traits<WCHAR>::length(tooltip), kTrayTipChars - 1);
    std::memcpy(m_data.szTip, tooltip, length * sizeof(WCHAR));
    m_data.szTip[length] = 0;
}

// Window, id and callback message are taken on the first call only; later calls change just the
// icon, the tooltip and the flags.
void CTrayIconWorker::SetIconData(const HWND* window, HICON icon, UINT id, UINT flags,
                                  UINT callbackMessage, const WCHAR* tooltip) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) {
        m_data = NOTIFYICONDATAW{};
        m_data.cbSize = kNotifyIconDataSize;
        if (window && *window) {
            m_data.hWnd = *window;
        }
        m_data.uID = id;
        if (callbackMessage != 0) {
            m_data.uCallbackMessage = callbackMessage;
            flags |= NIF_MESSAGE;
        }
    }
    if (icon) {
        m_data.hIcon = icon;
        flags |= NIF_ICON;
    }
    if (tooltip) {
        CopyTooltip(tooltip);
        flags |= NIF_TIP;
    }
    m_data.uFlags = flags;
    m_initialised = true;
}

void CTrayIconWorker::RequestAdd() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_initialised) {
        SetEvent(m_addEvent);
    }
}

// Requests made before the worker wakes merge into one, which sends the latest icon and tooltip.
void CTrayIconWorker::RequestModify(HICON icon, const WCHAR* tooltip) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_initialised) {
        TraceInfo(kTrace, u"modify before the icon data was set");
        return;
    }
    if (icon) {
        m_data.hIcon = icon;
        m_data.uFlags = (m_data.uFlags & ~NIF_INFO) | NIF_ICON;
    }
    if (tooltip) {
        CopyTooltip(tooltip);
        m_data.uFlags = (m_data.uFlags & ~NIF_INFO) | NIF_TIP;
    }
    if (icon || tooltip) {
        SetEvent(m_modifyEvent);
    }
}

// Does nothing until an add has succeeded.
void CTrayIconWorker::RequestDelete() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_added) {
        SetEvent(m_deleteEvent);
    }
}

NOTIFYICONDATAW CTrayIconWorker::GetIconData() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_data;
}

bool CTrayIconWorker::IsAdded() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_added;
}

// Returns the timeout for the next wait, INFINITE on success. m_lock stays held during the host's
// call, so requests from other threads wait for it, and the host must not call back into the
// worker.
DWORD CTrayIconWorker::CallShellNotifyIcon(DWORD operation) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (Shell_NotifyIconW(operation, &m_data)) {
        return INFINITE;
    }
    TraceError(kTrace, u"notify icon operation %u failed: %u", operation, GetLastError());
    return kRetryIntervalMs;
}

bool CTrayIconWorker::IsIconShownNow() {
    const HWND window = FindWindowW(kTrayWindowClass, nullptr);
    UINT id = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        id = m_data.uID;
    }
    return window && CTrayIconLocator::IsIconInTray(window, id);
}

DWORD CTrayIconWorker::Run() {
    DWORD timeoutMs = INFINITE;
    DWORD retries = 0;
    // Doubles as the index into retryEvents. The starting value is not used, since the wait has no
    // timeout before a failure has set this.
    DWORD retryOperation = NIM_DELETE;
    const HANDLE handles[] = {GetStopEvent(), m_addEvent, m_modifyEvent, m_deleteEvent};
    HANDLE retryEvents[] = {m_addEvent, m_modifyEvent, m_deleteEvent};  // by operation
    // The stop signal comes first in the wait, so that a stop always takes
    // the icon away, also while a retry is due.
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(4, handles, FALSE, timeoutMs);
        if (wait == WAIT_OBJECT_0) {
            CallShellNotifyIcon(NIM_DELETE);
            return 0;
        }
        // A request is taken before it is carried out, so that one made
        // meanwhile (the taskbar gone while the icon was looked for) comes
        // round again instead of being reset with it.
        if (wait > WAIT_OBJECT_0 && wait <= WAIT_OBJECT_0 + 3) {
            ResetEvent(handles[wait - WAIT_OBJECT_0]);
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            if (IsIconShownNow()) {
                timeoutMs = INFINITE;
            } else {
                timeoutMs = CallShellNotifyIcon(NIM_ADD);
                const bool ok = timeoutMs == INFINITE;
                {
                    std::lock_guard<std::mutex> guard(m_lock);
                    m_added = ok;
                }
                if (ok) {
                    retries = 0;
                } else {
                    retryOperation = NIM_ADD;
                }
            }
        } else if (wait == WAIT_OBJECT_0 + 2) {
            timeoutMs = CallShellNotifyIcon(NIM_MODIFY);
            if (timeoutMs == INFINITE) {
                retries = 0;
            } else {
                // An add sends the whole of the icon data, so for an icon not yet added it
                // delivers the change as well.
                retryOperation = IsAdded() ? NIM_MODIFY : NIM_ADD;
            }
        } else if (wait == WAIT_OBJECT_0 + 3) {
            timeoutMs = CallShellNotifyIcon(NIM_DELETE);
            const bool ok = timeoutMs == INFINITE;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // After a failed delete the icon still counts as added, so RequestDelete keeps
                // working.
                m_added = !ok;
            }
            if (ok) {
                retries = 0;
            } else {
                retryOperation = NIM_DELETE;
            }
        } else if (wait == WAIT_TIMEOUT) {
            // With a limit of 3, timeouts one to three signal the failed operation again and the
            // fourth starts the count anew. The wait stays timed, so retrying goes on.
            ++retries;
            if (retries <= kRetriesBeforeCheck) {
                SetEvent(retryEvents[retryOperation]);
                continue;
            }
            retries = 0;
            if (retryOperation == NIM_DELETE) {
                continue;
            }
            // A modify that keeps failing while no icon is shown becomes an add; in the other
            // cases the next timeout tries the same operation again.
            if (!IsIconShownNow() && retryOperation == NIM_MODIFY) {
                SetEvent(m_addEvent);
            }
        } else {
            CallShellNotifyIcon(NIM_DELETE);
            TraceError(kTrace, u"wait failed: %u", GetLastError());
            return DWORD(-1);
        }
    }
}
