#include "signin/SignInLauncher.h"

#include <mutex>
#include <new>

#include "include/SessionModule.h"
#include "include/UIUtils.h"
#include "include/VorHTMLLoader.h"
#include "platform/messages/Messages.h"
#include "platform/trace/Trace.h"
#include "signin/KXCefHost.h"
#include "signin/LoginDocument.h"
#include "signin/MessageLoop.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("SignInLauncher");

constexpr DWORD kWindowThreadStopMs = 30000;

bool StartEmbeddedBrowser() {
    return GetCefHost().Initialize();
}

std::atomic<SignInBrowserStarter> g_browserStarter{&StartEmbeddedBrowser};

// Held from the look-up of the sign-in window to the post of a request to it,
// and while its document marks it closing: no request reaches the window
// after its document stopped taking them.
std::mutex g_windowLock;
HWND g_closingWindow = nullptr;

// The window thread's queue while a launch runs on it.
thread_local vxLib::CWorkerQueueThread* t_launchQueue = nullptr;

// The sign-in window that takes requests; null when there is none or it is
// closing. Under g_windowLock.
HWND OpenSignInWindowLocked() {
    const HWND open = FindWindowW(kSignInWindowClass, nullptr);
    return open == g_closingWindow ? nullptr : open;
}

HRESULT QueueLaunchItem(vxLib::CWorkerQueueThread& queue, IVorDataObject* request) {
    auto* item = new (std::nothrow) CSignInLaunchItem(request, queue);
    if (!item) {
        TraceError(kTrace, u"no launch item");
        return E_OUTOFMEMORY;
    }
    if (!queue.AddWorkItem(item, nullptr, true)) {
        TraceError(kTrace, u"the window thread took no launch");
        delete item;
        return E_FAIL;
    }
    return S_OK;
}

// A stopped window thread takes its sign-in window down at once, so that no
// window is left without its loop.
void DestroySignInWindowOfThisThread() {
    HWND window = FindWindowW(kSignInWindowClass, nullptr);
    DWORD process = 0;
    if (window && GetWindowThreadProcessId(window, &process) == GetCurrentThreadId()) {
        DestroyWindow(window);
    }
}

}  // namespace

void SetSignInBrowserStarter(SignInBrowserStarter starter) {
    g_browserStarter = starter ? starter : &StartEmbeddedBrowser;
}

void MarkSignInWindowClosing(HWND window) {
    std::lock_guard guard(g_windowLock);
    g_closingWindow = window;
}

bool RelaunchSignIn(IVorDataObject* request) {
    return t_launchQueue && SUCCEEDED(QueueLaunchItem(*t_launchQueue, request));
}

CSignInLauncher::~CSignInLauncher() {
    Stop();
}

HRESULT CSignInLauncher::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_ISignInLauncher;
    return AnswerQuery(out, known ? static_cast<ISignInLauncher*>(this) : nullptr);
}

HRESULT CSignInLauncher::Start() {
    if (!g_browserStarter.load()()) {
        TraceError(kTrace, u"Start: the embedded browser did not start");
        return E_FAIL;
    }
    if (!m_windowThread.Start()) {
        TraceError(kTrace, u"Start: the window thread did not start");
        return E_FAIL;
    }
    m_started = true;
    return S_OK;
}

void CSignInLauncher::Stop() {
    if (m_started.exchange(false)) {
        m_windowThread.Stop(kWindowThreadStopMs);
        GetCefHost().Shutdown();
    }
}

HRESULT CSignInLauncher::Show(IVorDataObject* request) {
    HWND open = nullptr;
    {
        std::lock_guard guard(g_windowLock);
        open = OpenSignInWindowLocked();
    }
    if (open) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        TraceInfo(kTrace, u"Show: the sign-in window is open");
        return S_OK;
    }
    return QueueLaunch(request);
}

HRESULT CSignInLauncher::ShowWithData(IVorDataObject* request) {
    HWND open = nullptr;
    {
        std::lock_guard guard(g_windowLock);
        open = OpenSignInWindowLocked();
        if (open && request) {
            request->AddRef();
            if (!PostMessageW(open, KX_CEF::kMsgLaunchRequest, reinterpret_cast<WPARAM>(request), 0)) {
                // Not queued: the window never takes it over.
                request->Release();
            }
        }
    }
    if (open) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        TraceInfo(kTrace, u"ShowWithData: handed to the open sign-in window");
        return S_OK;
    }
    return QueueLaunch(request);
}

HRESULT CSignInLauncher::QueueLaunch(IVorDataObject* request) {
    if (!m_started) {
        TraceError(kTrace, u"the launcher is not started");
        return E_FAIL;
    }
    return QueueLaunchItem(m_windowThread, request);
}

void CSignInLaunchItem::Run(HANDLE stopSignal) {
    t_launchQueue = &m_queue;
    CVorPtr<KX_CEF::CLoginDocument> document;
    HRESULT hr = CreateModuleObject(&document);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Run: no sign-in document: 0x%08X", uint32_t(hr));
        return;
    }
    CVorPtr<IUIDataSink> sink;
    if (SUCCEEDED(document->QueryInterface(IID_IUIDataSink, reinterpret_cast<void**>(&sink))) && sink) {
        hr = sink->SetData(m_request.Get());
        if (FAILED(hr)) {
            TraceError(kTrace, u"Run: the request was refused: 0x%08X", uint32_t(hr));
            return;
        }
    }
    CVorPtr<IVorHtmlEngine> engine;
    hr = CreateHtmlEngine(GetVxModuleObject(), &engine);
    if (FAILED(hr) || !engine) {
        TraceError(kTrace, u"Run: no HTML engine: 0x%08X", uint32_t(hr));
        return;
    }
    HWND window = nullptr;
    hr = engine->ShowDocument(GetDesktopWindow(), document.Get(), &window);
    if (FAILED(hr) || !window) {
        // No window will ever end the loop: the launch ends here, and the
        // next one runs.
        TraceError(kTrace, u"Run: the sign-in window was not shown: 0x%08X", uint32_t(hr));
        return;
    }
    CMessageLoop loop;
    CWindowSupport& support = CWindowSupport::Get();
    const bool registered = support.AddLoop(&loop);
    const int code = loop.Run(stopSignal, &DestroySignInWindowOfThisThread);
    if (registered) {
        support.RemoveLoop();
    }
    {
        // The window is gone: a window made later may have its handle.
        std::lock_guard guard(g_windowLock);
        if (g_closingWindow == window) {
            g_closingWindow = nullptr;
        }
    }
    TraceInfo(kTrace, u"Run: the sign-in window's loop ended with %d", code);
}
