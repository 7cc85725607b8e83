/*
 * Runs UI requests on one thread and owns the UI objects behind the open windows. PostRequest
 * queues a copy and wakes the window, and RunQueuedRequests passes each request to ShowRequest,
 * which creates or reuses an object. When a window is destroyed, a thread hook moves its object
 * from the open map to the closing map, and a timer releases it later. The lock guards the queue
 * and both maps and is not held while a UI object is called. Initialize should come before
 * CreateHostWindow, and that before the first request, since requests need the manager and the
 * window.
 */
#include "ui/windows/UIHostWindow.h"

#include <vector>

#include "include/CatchConvention.h"
#include "include/LoginHelper.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "signin/uisdk/UIUtils.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("uiHostWindow");
constexpr UINT_PTR kReleaseTimer = 1;

// The host of the calling UI thread, for its hook.
thread_local CUIHostWindow* t_hostOfThread = nullptr;

template <class F>
HRESULT Guarded(LONG line, HRESULT failure, F&& body) {
    return CallRecordingFailures(kTrace, u"uiHostWindow", line, failure, body);
}

// Each map entry owns one reference, which is given back here.
void ReleaseAll(std::map<HWND, IVorUIElement*>& windows) {
    for (auto& [window, object] : windows) {
        object->Release();
    }
    windows.clear();
}

}  // namespace

CUIHostWindow::~CUIHostWindow() {
    ReleaseMainUI();
    ReleaseAll(m_openWindows);
    ReleaseAll(m_closingWindows);
    // Requests still queued were never run, so the references the queue holds are released here.
    for (IVorDataObject* request : m_requests) {
        request->Release();
    }
    if (m_manager) {
        m_manager->Release();
    }
    // Cleared only if it still names this object, since a host made later on the same thread may
    // have taken its place.
    if (t_hostOfThread == this) {
        t_hostOfThread = nullptr;
    }
}

HRESULT CUIHostWindow::Initialize() {
    return Guarded(__LINE__, HRESULT(0x80010201u), [&] {
        if (!m_manager) {
            m_manager = vxLib::AcquireRuntimeObjectManager();
        }
        // The default is set first, and the result of GetMainUIId is not checked, so the id has a
        // value either way.
        m_mainUIId = ui::kDefaultMainUIId;
        ui::GetMainUIId(&m_mainUIId);
        CreateMainUI();
        return VOR_S_OK;
    });
}

// Does nothing while a main UI is already held. A failure is only traced, because ShowRequest
// creates the object on demand when none was made ahead.
void CUIHostWindow::CreateMainUI() {
    if (m_mainUI || !m_manager) {
        return;
    }
    const HRESULT hr = m_manager->CreateObject(m_mainUIId, IID_IVorUIElement,
                                               reinterpret_cast<void**>(&m_mainUI));
    if (FAILED(hr)) {
        m_mainUI = nullptr;
        TraceInfo(kTrace, u"main UI not created ahead: 0x%08X", uint32_t(hr));
    }
}

void CUIHostWindow::ReleaseMainUI() {
    if (m_mainUI) {
        IVorUIElement* mainUI = m_mainUI;
        // The field is cleared before Release, so code that the release runs and that comes back
        // here finds nothing to release twice.
        m_mainUI = nullptr;
        mainUI->Release();
    }
}

HRESULT CUIHostWindow::QueryInterface(REFIID, void** out) {
    if (out) {
        *out = nullptr;
    }
    return VOR_E_NOINTERFACE;
}

void CUIHostWindow::SetObjectResolver(ObjectResolver resolver, void* context) {
    m_resolver = resolver;
    m_resolverContext = context;
}

HRESULT CUIHostWindow::CreateHostWindow() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProc;
    windowClass.lpszClassName = kUIHostWindowClass;
    // The result is not checked: registration fails if the class already exists, which does no
    // harm, and CreateWindowExW tells whether the class can be used.
    RegisterClassExW(&windowClass);
    const HWND window = CreateWindowExW(0, kUIHostWindowClass, nullptr, 0, 0, 0, 0, 0, nullptr,
                                        nullptr, nullptr, this);
    return window ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

HRESULT CUIHostWindow::PostRequest(IVorDataObject* request) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        IVorDataObject* copy = vxLib::CreateKeyValueCollection();
        if (!copy) {
            throw std::bad_alloc();
        }
        // The queue keeps a copy of its own, as the request may run after this call has returned.
        ui::utils::CopyDataCollection(copy, request);
        {
            std::lock_guard guard(m_lock);
            m_requests.push_back(copy);
        }
        // On the UI thread the queue runs at once and the caller gets the real result. Other
        // threads wait for the window to answer, at most kUIHostSendTimeoutMs.
        if (m_threadId == GetCurrentThreadId()) {
            return RunQueuedRequests();
        }
        DWORD_PTR reply = 0;
        if (!SendMessageTimeoutW(m_window, WM_UIHOST_RUNQUEUED, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                 kUIHostSendTimeoutMs, &reply)) {
            // The UI thread is busy: the request runs when it looks again.
            TraceWarning(kTrace, u"UI thread did not answer: %lu", GetLastError());
            // S_OK here means only that the request is queued. If an earlier message has already
            // emptied the queue, this one finds nothing to do, which is harmless.
            PostMessageW(m_window, WM_UIHOST_RUNQUEUED, 0, 0);
            return S_OK;
        }
        // OnMessage answers 1 when running the queue failed. The exact code does not cross the
        // message, so the caller sees E_FAIL.
        return reply == 1 ? E_FAIL : S_OK;
    });
}

HRESULT CUIHostWindow::RunQueuedRequests() {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&] {
        std::deque<IVorDataObject*> requests;
        {
            std::lock_guard guard(m_lock);
            // The whole queue is taken in one swap, so the lock is free while objects are shown. A
            // Show that posts another request would otherwise block on the mutex its own thread
            // holds; such a request lands in the emptied m_requests instead.
            requests.swap(m_requests);
        }
        HRESULT result = S_OK;
        // Each request is shown, and released, whatever the others did.
        while (!requests.empty()) {
            IVorDataObject* request = requests.front();
            requests.pop_front();
            HRESULT hr = S_FALSE;
            try {
                hr = ShowRequest(request);
            } catch (...) {
                // These requests have left m_requests, so the destructor would not find them; they
                // are released here before the exception goes on.
                request->Release();
                for (IVorDataObject* rest : requests) {
                    rest->Release();
                }
                throw;
            }
            request->Release();
            // The last result other than S_FALSE wins: E_FAIL then S_FALSE gives E_FAIL, but
            // E_FAIL then S_OK gives S_OK.
            if (hr != S_FALSE) {
                result = hr;
            }
        }
        return result;
    });
}

HRESULT CUIHostWindow::ShowRequest(IVorDataObject* request) {
    GUID objectId{};
    if (!request->GetGuid(ui::kUIRequestObjectId, &objectId)) {
        TraceWarning(kTrace, u"request without object id skipped");
        return S_FALSE;
    }
    GUID registeredId{};
    // The object found for the registered id is put into the request itself, so the UI object can
    // read it there. If it cannot be resolved, the request goes on without it.
    if (m_resolver && request->GetGuid(ui::kUIRequestRegisteredId, &registeredId)) {
        IVorBase* registered = nullptr;
        if (SUCCEEDED(m_resolver(m_resolverContext, registeredId, &registered)) && registered) {
            request->SetObject(ui::kUIRequestRegisteredObject, registered);
            registered->Release();
        }
    }
    if (objectId == m_mainUIId && ShowMainWindowAgain(request)) {
        return S_OK;
    }
    IVorUIElement* object = nullptr;
    bool madeAhead = false;
    if (m_mainUI && objectId == m_mainUIId) {
        // The reference moves from the field to the local pointer, so the object made ahead serves
        // one request and the timer may later make another.
        object = m_mainUI;
        m_mainUI = nullptr;
        madeAhead = true;
    } else if (!m_manager || FAILED(m_manager->CreateObject(objectId, IID_IVorUIElement,
                                                             reinterpret_cast<void**>(&object))) ||
               !object) {
        TraceError(kTrace, u"UI object %s cannot be created", GuidToString(objectId));
        return E_FAIL;
    }
    HWND shown = nullptr;
    const HRESULT hr = object->Show(m_window, request, &shown);
    if (FAILED(hr)) {
        TraceError(kTrace, u"UI object %s did not show: 0x%08X", GuidToString(objectId),
                   uint32_t(hr));
    }
    // Only exactly S_OK with a living window counts as open. A Show that returns 1 has not failed,
    // but its object is not kept.
    const bool open = hr == S_OK && shown && IsWindow(shown);
    if (open) {
        std::lock_guard guard(m_lock);
        // The map gets a reference of its own only when the entry is new. The local one is
        // released below in either case, so an object with no open window is let go here.
        if (m_openWindows.emplace(shown, object).second) {
            object->AddRef();
        }
    }
    object->Release();
    // The main UI made ahead that showed nothing is gone with this request:
    // another is made after the release delay, as after a window closes,
    // rather than only once some other window happens to close.
    if (madeAhead && !open) {
        SetTimer(m_window, kReleaseTimer, kUIHostReleaseDelayMs, nullptr);
    }
    return hr;
}

// FindWindowW may find a main window that is not this host's, so the handle must also be in
// m_openWindows. On false, ShowRequest goes on to use or create another object.
bool CUIHostWindow::ShowMainWindowAgain(IVorDataObject* request) {
    const HWND existing = FindWindowW(kMainWindowClass, nullptr);
    IVorUIElement* object = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto found = existing ? m_openWindows.find(existing) : m_openWindows.end();
        if (found == m_openWindows.end()) {
            return false;
        }
        object = found->second;
        // Taken under the lock, so the object outlives the calls below even if its window closes
        // and its map entry is released meanwhile.
        object->AddRef();
    }
    // The open window takes the new launch's keys and is shown again.
    vxLib::CVorPtr<IUIDataSink> sink;
    vxLib::CVorPtr<IUIDocumentEvents> events;
    if (SUCCEEDED(object->QueryInterface(IID_IUIDataSink, reinterpret_cast<void**>(&sink))) &&
        sink) {
        sink->SetData(request);
    }
    const bool shown =
        SUCCEEDED(object->QueryInterface(IID_IUIDocumentEvents,
                                         reinterpret_cast<void**>(&events))) &&
        events && SUCCEEDED(events->OnShownAgain(TRUE));
    object->Release();
    return shown;
}

// Called from the hook while the window still exists, so its object must not be released yet. The
// entry moves to the closing map together with its reference; windows that are not in the open map
// are ignored.
void CUIHostWindow::OnWindowDestroyed(HWND window) {
    bool moved = false;
    {
        std::lock_guard guard(m_lock);
        auto found = m_openWindows.find(window);
        if (found != m_openWindows.end()) {
            // A window closing twice keeps its first entry.
            if (!m_closingWindows.emplace(found->first, found->second).second) {
                found->second->Release();
            }
            m_openWindows.erase(found);
            moved = true;
        }
    }
    if (moved) {
        // Setting a timer with the same id restarts it, so several windows closing in quick
        // succession share one clean-up, 100 ms after the last.
        SetTimer(m_window, kReleaseTimer, kUIHostReleaseDelayMs, nullptr);
    }
}

void CUIHostWindow::CleanUp() {
    std::vector<IVorUIElement*> gone;
    {
        std::lock_guard guard(m_lock);
        for (auto it = m_closingWindows.begin(); it != m_closingWindows.end();) {
            // A window that still exists keeps its object, and the entry waits for a later call.
            if (IsWindow(it->first)) {
                ++it;
                continue;
            }
            gone.push_back(it->second);
            it = m_closingWindows.erase(it);
        }
    }
    // Released outside the lock: an object's release may run code of its own.
    for (IVorUIElement* object : gone) {
        object->Release();
    }
}

void CUIHostWindow::OnDestroy() {
    if (m_hook) {
        // With the hook gone, the DestroyWindow calls below no longer report to OnWindowDestroyed,
        // so the loop calls it itself.
        UnhookWindowsHookEx(m_hook);
        m_hook = nullptr;
    }
    // The handles are copied because OnWindowDestroyed takes the lock again and erases from the
    // map.
    std::vector<HWND> open;
    {
        std::lock_guard guard(m_lock);
        for (const auto& entry : m_openWindows) {
            open.push_back(entry.first);
        }
    }
    for (HWND window : open) {
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        OnWindowDestroyed(window);
    }
    // The windows are gone by now, so their objects are released at once rather than after the
    // delay.
    CleanUp();
    ReleaseMainUI();
    PostQuitMessage(1);
}

LRESULT CUIHostWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* host = static_cast<CUIHostWindow*>(
            reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        // Both are set before creation goes on, so WM_CREATE already passes the check below and
        // reaches OnMessage. Messages that come before this one get the default handling.
        host->m_window = window;
        t_hostOfThread = host;
        return TRUE;
    }
    CUIHostWindow* host = t_hostOfThread;
    if (!host || host->m_window != window) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return host->OnMessage(message, wParam, lParam);
}

LRESULT CUIHostWindow::HookProc(INT code, WPARAM wParam, LPARAM) {
    CUIHostWindow* host = t_hostOfThread;
    if (code == HCBT_DESTROYWND && host) {
        CallRecordingFailures(kTrace, u"uiHostWindow", __LINE__, 0, [&] {
            host->OnWindowDestroyed(reinterpret_cast<HWND>(wParam));
            return 0;
        });
    }
    // Zero lets the window be destroyed; a non-zero answer to HCBT_DESTROYWND would prevent it.
    return 0;
}

LRESULT CUIHostWindow::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            if (m_threadId == 0) {
                m_threadId = GetCurrentThreadId();
            }
            // The hook covers this thread only, and the module is null because the procedure lies
            // in this process.
            m_hook = SetWindowsHookExW(WH_CBT, HookProc, nullptr, m_threadId);
            return 0;
        case WM_DESTROY:
            OnDestroy();
            return 0;
        case WM_NCDESTROY:
            // From here on WindowProc no longer matches this host and leaves later messages to the
            // default procedure.
            m_window = nullptr;
            return 0;
        case WM_TIMER:
            if (wParam == kReleaseTimer) {
                // A window timer repeats until it is killed, and one clean-up per closing is
                // enough.
                KillTimer(m_window, kReleaseTimer);
                CleanUp();
                GUID docId{};
                if (!m_mainUI && SUCCEEDED(ui::GetMainUIDocId(&docId))) {
                    CreateMainUI();
                }
            }
            return 0;
        case WM_UIHOST_RUNQUEUED:
            return FAILED(RunQueuedRequests()) ? 1 : 0;
        case WM_UIHOST_QUEUECOUNT:
        case WM_UIHOST_CLOSINGCOUNT: {
            const HWND asker = reinterpret_cast<HWND>(wParam);
            if (IsWindow(asker)) {
                size_t count = 0;
                {
                    std::lock_guard guard(m_lock);
                    count = message == WM_UIHOST_QUEUECOUNT ? m_requests.size()
                                                            : m_closingWindows.size();
                }
                // The count is posted back in wParam under the same message number, so the asker
                // needs a window; the direct reply is 0 whatever the count.
                PostMessageW(asker, message, WPARAM(count), 0);
            }
            return 0;
        }
        default:
            return DefWindowProcW(m_window, message, wParam, lParam);
    }
}
