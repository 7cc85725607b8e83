/*
 * Keeps the content of one alert in a key-value collection and shows it in a popup that a worker
 * thread runs. The setters fill the collection. Show first offers it to the popup that is open;
 * when that fails it triggers the worker, whose Run calls RunAlertWindow for one popup after
 * another. Two locks are in play: the one in CAlertUI guards the collection, the one in
 * CAlertWindowHost guards document, engine and window. Where both are held, the one in CAlertUI is
 * taken first, and new code must keep that order.
 */
#include "ui/windows/AlertUI.h"

#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/VorHTMLLoader.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "ui/windows/UIDisplayDialogs.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace alertUI {
namespace {
const TraceSource kTrace = RegisterTraceSource("AlertUI");
}  // namespace

// The lock is held through UpdateData, so RunAlertWindow cannot drop the document halfway.
// UpdateData posts its refill instead of sending it, so this call does not wait for the popup's
// thread while holding the lock.
HRESULT CAlertWindowHost::UpdateOpenPopup(IVorDataObject* content) {
    std::lock_guard guard(m_lock);
    if (!m_engine) {
        return E_FAIL;
    }
    if (!m_document) {
        return E_NOINTERFACE;
    }
    return m_document->UpdateData(content);
}

// Null also while the page is still loading, because m_window is stored only after ShowDocument
// has returned.
HWND CAlertWindowHost::GetWindow() {
    std::lock_guard guard(m_lock);
    return m_document ? m_window : nullptr;
}

HRESULT CAlertWindowHost::RunAlertWindow(IVorDataObject* content, HANDLE stopEvent) {
    if (!content) {
        return E_INVALIDARG;
    }
    CVorPtr<CAlertUIDocument> document;
    {
        std::lock_guard guard(m_lock);
        CAlertUIDocument* created = nullptr;
        if (FAILED(CreateModuleObject(&created))) {
            return HRESULT(0x80010201u);
        }
        document.Attach(created);
        // The content goes in before ShowDocument, since the document reads it when its page has
        // loaded.
        const HRESULT hr = document->SetData(content);
        if (FAILED(hr)) {
            return hr;
        }
        m_document = document;
    }
    CVorPtr<IVorHtmlEngine> engine;
    HRESULT hr = CreateHtmlEngine(GetVxModuleObject(), &engine);
    HWND window = nullptr;
    if (SUCCEEDED(hr)) {
        {
            std::lock_guard guard(m_lock);
            // Stays set after the popup is gone; from then on UpdateOpenPopup answers
            // E_NOINTERFACE instead of E_FAIL.
            m_engine = engine;
        }
        UseDisplayFor(engine);
        // Called without the lock, so Show and GetWindow on other threads do not block while the
        // page loads.
        hr = engine->ShowDocument(GetDesktopWindow(), static_cast<IUIDocument*>(document.Get()),
                                  &window);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"the popup was not shown: 0x%08X", uint32_t(hr));
        std::lock_guard guard(m_lock);
        m_document.Release();
        return hr;
    }
    {
        std::lock_guard guard(m_lock);
        m_window = window;
    }
    // The popup's loop: its messages until it is gone, or the worker stops.
    MSG msg;
    while (IsWindow(window)) {
        const DWORD woken = MsgWaitForMultipleObjects(1, &stopEvent, FALSE, INFINITE, QS_ALLINPUT);
        if (woken == WAIT_OBJECT_0) {
            DestroyWindow(window);
            break;
        }
        bool quit = false;
        // The queue is emptied before the next wait, because MsgWaitForMultipleObjects does not
        // wake for messages that were already seen and left there.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (quit) {
            break;
        }
    }
    // What the popup left behind on this thread (its quit) goes with it.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // With the document gone, the next Show finds no open popup and triggers the worker again.
    std::lock_guard guard(m_lock);
    m_document.Release();
    m_window = nullptr;
    return S_OK;
}

CAlertUI::CAlertWorker::CAlertWorker(CAlertUI& owner)
    : m_owner(owner), m_trigger(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

// Run waits on m_trigger, so the thread must have ended before the handle is closed.
CAlertUI::CAlertWorker::~CAlertWorker() {
    Stop(INFINITE);
    CloseHandle(m_trigger);
}

DWORD CAlertUI::CAlertWorker::Run() {
    const HANDLE waits[2] = {GetStopEvent(), m_trigger};
    for (;;) {
        // The stop event has index 0 and wins when both are set. The trigger resets itself, so
        // several triggers during one popup lead to a single further popup. A failed wait ends the
        // thread too.
        const DWORD woken = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woken != WAIT_OBJECT_0 + 1) {
            return 0;
        }
        CVorPtr<IVorDataObject> content;
        {
            // Held only to take the pointer: the popup may stay open for long, and Show and the
            // setters need this lock meanwhile.
            std::lock_guard guard(m_owner.m_lock);
            content = m_owner.m_content;
        }
        if (m_owner.m_host) {
            m_owner.m_host->RunAlertWindow(content, GetStopEvent());
        }
    }
}

CAlertUI::~CAlertUI() {
    // The worker ends first: its popup uses the host and the content.
    m_worker.reset();
    m_host.reset();
}

HRESULT CAlertUI::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IAlertUI;
    return AnswerQuery(out, known ? static_cast<IAlertUI*>(this) : nullptr);
}

// Answers success even when a part could not be made. The missing member stays null, and Show or
// the setters then return E_FAIL.
HRESULT CAlertUI::FinalConstruct() {
    m_content.Attach(vxLib::CreateKeyValueCollection());
    if (!m_content) {
        TraceError(kTrace, u"no content collection");
        return VOR_S_OK;
    }
    try {
        m_host = std::make_unique<CAlertWindowHost>();
        m_worker = std::make_unique<CAlertWorker>(*this);
    } catch (const std::bad_alloc&) {
        m_host.reset();
        return VOR_S_OK;
    }
    if (!m_worker->Start()) {
        TraceError(kTrace, u"the alert worker did not start");
    }
    return VOR_S_OK;
}

// S_OK after a trigger means only that a popup was asked for. The lock also keeps the setters out
// while an open popup copies the collection.
HRESULT CAlertUI::Show() {
    std::lock_guard guard(m_lock);
    if (!m_host || !m_worker) {
        return E_FAIL;
    }
    if (SUCCEEDED(m_host->UpdateOpenPopup(m_content))) {
        return S_OK;
    }
    m_worker->Trigger();
    return S_OK;
}

HRESULT CAlertUI::Reserved() {
    std::lock_guard guard(m_lock);
    return S_OK;
}

HWND CAlertUI::GetPopupWindow() {
    return m_host ? m_host->GetWindow() : nullptr;
}

// Takes m_lock itself, so a caller must not hold it: std::mutex is not recursive.
HRESULT CAlertUI::SetText(DWORD key, const WCHAR* text) {
    if (!text) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    return m_content && m_content->SetStringW(key, text) ? S_OK : E_FAIL;
}

HRESULT CAlertUI::SetTitle(const WCHAR* title) {
    return SetText(kAlertTitle, title);
}

HRESULT CAlertUI::SetDetails(const WCHAR* details) {
    return SetText(kAlertDetails, details);
}

HRESULT CAlertUI::SetLevel(DWORD level) {
    std::lock_guard guard(m_lock);
    return m_content && m_content->SetUInt32(kAlertLevel, level) ? S_OK : E_FAIL;
}

// With 0 the document starts no timer, and the popup stays until it is closed or clicked.
HRESULT CAlertUI::SetDisplayTime(DWORD displayTimeMs) {
    std::lock_guard guard(m_lock);
    return m_content && m_content->SetUInt32(kAlertDisplayTime, displayTimeMs) ? S_OK : E_FAIL;
}

HRESULT CAlertUI::SetAction(DWORD kind, const WCHAR* target) {
    std::lock_guard guard(m_lock);
    if (!m_content || !m_content->SetUInt32(kAlertActionKind, kind)) {
        return E_FAIL;
    }
    // The collection is reused for the next alert, so an old target has to be removed or a click
    // would still open it.
    if (!target) {
        m_content->Remove(kAlertActionTarget);
        return S_OK;
    }
    return m_content->SetStringW(kAlertActionTarget, target) ? S_OK : E_FAIL;
}

HRESULT CAlertUI::SetTicketParams(const WCHAR* service, const WCHAR* clientId) {
    std::lock_guard guard(m_lock);
    if (!m_content) {
        return E_FAIL;
    }
    // Leaving out either value turns the ticket off; a click then opens the plain target.
    if (!service || !clientId) {
        m_content->SetBool(kAlertWithTicket, false);
        m_content->Remove(kAlertTicketService);
        m_content->Remove(kAlertClientServiceId);
        return S_OK;
    }
    if (!m_content->SetStringW(kAlertTicketService, service)) {
        m_content->SetBool(kAlertWithTicket, false);
        m_content->Remove(kAlertTicketService);
        return E_FAIL;
    }
    if (!m_content->SetStringW(kAlertClientServiceId, clientId)) {
        m_content->SetBool(kAlertWithTicket, false);
        return E_FAIL;
    }
    // Set last, once both texts are stored, because BuildActionUrl looks at this flag first.
    return m_content->SetBool(kAlertWithTicket, true) ? S_OK : E_FAIL;
}

HRESULT CAlertUI::SetFileName(const WCHAR* fileName) {
    std::lock_guard guard(m_lock);
    if (!m_content) {
        return E_FAIL;
    }
    if (!fileName) {
        m_content->Remove(kAlertFileName);
        return S_OK;
    }
    return m_content->SetStringW(kAlertFileName, fileName) ? S_OK : E_FAIL;
}

}  // namespace alertUI
