/*
 * Fills the popup's page from a private copy of the alert, sizes and places the window, and
 * carries out the click. SetData stores the copy before the page loads; OnDocumentLoaded then runs
 * Fill, FitToContent and SlideIn in that order. UpdateData may come from another thread, so it
 * only swaps the copy and posts WM_ALERT_REFILL, which repeats Fill and FitToContent on the
 * window's thread. The lock covers m_content alone; the page element and the action fields are
 * used without it and belong to the window's thread. The close button, the display timer and a
 * completed click all end in Close, and WM_DESTROY then ends the thread's loop.
 */
#include "ui/windows/AlertUIDocument.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "include/DataObjectHelpers.h"
#include "include/StatReporterHelper.h"
#include "include/TextHelpers.h"
#include "include/UIUtils.h"
#include "include/URLBuilder.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UIUtils.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace alertUI {
namespace {

const TraceSource kTrace = RegisterTraceSource("AlertUIDocument");

// Fill disables this same element when the alert has no usable action. The kUIEventMapEnd row
// marks the end, so new entries go before it.
const UIEventMapEntry<CAlertUIDocument> kEventMap[] = {
    {0, u"main_content_alert", &CAlertUIDocument::OnAlertClick},
    {kUIEventMapEnd, nullptr, nullptr},
};

// A file someone else put into a shared folder may be a program: one click
// never runs it, its folder is shown instead.
bool IsProgramFile(const std::u16string& path) {
    // One execute bit is enough: mode 0755 gives true, 0644 false. Folders carry execute bits as
    // well, hence the S_ISREG test. stat follows links, so a link to a program counts as one. A
    // path that cannot be mapped or does not exist gives false.
    const HostPathResult host = WindowsPathToHost(path);
    struct stat info {};
    return host.Ok() && stat(host.hostPath.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

// The bases have separate interface pointers, so each id needs its own cast. IVorBase is reached
// through IUIDocument, which gives one fixed identity for the object.
HRESULT CAlertUIDocument::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject) {
        answer = static_cast<IUIDocument*>(this);
    } else if (iid == IID_IUIDataSink) {
        answer = static_cast<IUIDataSink*>(this);
    } else if (iid == IID_IUIDataUpdate) {
        answer = static_cast<IUIDataUpdate*>(this);
    }
    return AnswerQuery(out, answer);
}

// The copy is finished before the lock is taken, and only the pointer is swapped under it. A
// reader that already holds the old collection keeps it whole.
HRESULT CAlertUIDocument::TakeCopy(IVorDataObject* data) {
    CVorPtr<IVorDataObject> copy;
    copy.Attach(vxLib::CreateKeyValueCollection());
    if (!copy) {
        return E_FAIL;
    }
    ui::utils::CopyDataCollection(copy, data);
    std::lock_guard guard(m_lock);
    m_content = copy;
    return S_OK;
}

// Hands out a counted pointer, so the collection outlives a TakeCopy that replaces it during the
// reading.
CVorPtr<IVorDataObject> CAlertUIDocument::Content() {
    std::lock_guard guard(m_lock);
    return m_content;
}

HRESULT CAlertUIDocument::SetData(IVorDataObject* data) {
    return data ? TakeCopy(data) : E_INVALIDARG;
}

HRESULT CAlertUIDocument::UpdateData(IVorDataObject* data) {
    if (!data) {
        return E_INVALIDARG;
    }
    HRESULT hr = TakeCopy(data);
    if (FAILED(hr)) {
        return hr;
    }
    // The display timer belongs to the window's thread: the refill there
    // stops it before it fills the page again.
    HWND window = WindowHandle();
    // Without a window the new copy is kept but the answer is E_FAIL, upon which CAlertUI::Show
    // triggers the worker.
    return window && PostMessageW(window, WM_ALERT_REFILL, 0, 0) ? S_OK : E_FAIL;
}

HRESULT CAlertUIDocument::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    // FindWindowW looks at top-level windows of the whole desktop, so an alert window of another
    // process counts too. That one is brought forward and this one is refused.
    if (HWND open = FindWindowW(kAlertWindowClass, nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        return E_FAIL;
    }
    // The tool window style set below keeps the popup off the taskbar and out of the Alt+Tab list.
    if (!style || !exStyle) {
        return E_POINTER;
    }
    *style &= 0xFF0AF7FF;
    *exStyle |= WS_EX_LAYERED | WS_EX_TOOLWINDOW;
    return CopyClassName(className, kAlertWindowClass);
}

HRESULT CAlertUIDocument::OnWindowCreated(IVorHtmlWindow* window) {
    HRESULT hr = CUIDocumentBase::OnWindowCreated(window);
    if (FAILED(hr)) {
        return hr;
    }
    const int32_t width = window->GetWidth();
    const int32_t height = window->GetHeight();
    // While a screen saver runs the popup goes to the bottom of the window order, so that it does
    // not cover the saver.
    const bool screenSaver = GetDesktopLayout().screenSaverRunning;
    window->SetWindowPos(screenSaver ? HWND_BOTTOM : HWND_NOTOPMOST, 0, 0, width, height,
                         SWP_NOACTIVATE);
    int32_t x = 0;
    int32_t y = 0;
    GetPopupPosition(width, height, x, y, m_edge);
    window->SetWindowPos(screenSaver ? HWND_BOTTOM : HWND_TOPMOST, x, y, width, height,
                         SWP_NOACTIVATE);
    // Posted, so the window is shown from the message loop after its creation is over;
    // OnWindowMessage does it without activating the window.
    window->PostMessage(WM_ALERT_SHOW, 0, 0);
    // The popup shows itself, without taking the focus.
    return E_NOTIMPL;
}

HRESULT CAlertUIDocument::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    if (FAILED(hr)) {
        return hr;
    }
    if (FAILED(hr = SetTitleFromString(kIdsProductName))) {
        return E_FAIL;
    }
    // Must come before Fill, FitToContent and SlideIn, which fail without m_mainBody.
    if (FAILED(hr = FindElement(u"mainBody", m_mainBody))) {
        return hr;
    }
    // A failed Fill is traced and returned, but the popup is still sized and slid in. The size can
    // be measured only once the texts are in the page.
    hr = Fill();
    if (FAILED(hr)) {
        TraceError(kTrace, u"the alert could not be filled: 0x%08X", uint32_t(hr));
    }
    // Slid in at the size of its message.
    FitToContent();
    SlideIn();
    return hr;
}

HRESULT CAlertUIDocument::SlideIn() {
    if (!m_mainBody) {
        return E_FAIL;
    }
    // The page gets the edge twice: as this attribute and in the array for slideIn. With m_edge at
    // 3 the attribute is "3" and the array is [3, 0].
    HRESULT hr = m_mainBody->SetAttribute(u"notificationAnime", FormatW(u"%d", m_edge).c_str());
    if (FAILED(hr)) {
        return hr;
    }
    CJsonValue edges;
    CJsonValue edge;
    CJsonValue zero;
    json::MakeArray(edges.Get());
    edge.SetInteger(m_edge);
    zero.SetInteger(0);
    json::AppendItem(edges.Get(), edge.Get());
    json::AppendItem(edges.Get(), zero.Get());
    // Only traced: without the animation the alert is still of use.
    if (FAILED(CallPageFunction(nullptr, "slideIn", 1, edges.Get()))) {
        TraceWarning(kTrace, u"the page did not slide in");
    }
    return S_OK;
}

// The window takes the size the filled page needs (the page answers it), so
// that a short message leaves no empty area and a long one is not cut off.
// The popup keeps its place by the taskbar at its new size.
HRESULT CAlertUIDocument::FitToContent() {
    IVorHtmlWindow* window = Window();
    if (!window || !m_mainBody) {
        return E_UNEXPECTED;
    }
    CJsonValue size;
    HRESULT hr = CallPageFunction(m_mainBody, "contentSize", 0, nullptr, size.Get());
    if (FAILED(hr)) {
        return hr;
    }
    CJsonValue item;
    int64_t width = 0;
    int64_t height = 0;
    // The page answers with an array, width first and height second. If either is missing or no
    // number, the window keeps the size it has.
    if (FAILED(json::GetArrayItem(size.Get(), 0, item.Get())) ||
        FAILED(json::GetNumber(item.Get(), &width)) ||
        FAILED(json::GetArrayItem(size.Get(), 1, item.Get())) ||
        FAILED(json::GetNumber(item.Get(), &height))) {
        TraceWarning(kTrace, u"the page gave no content size");
        return E_FAIL;
    }
    // Never beyond the work area, where the popup could not be seen whole.
    UIRect area{};
    // On a work area of 1920 by 1040, a page that asks for 360 by 1200 gets 360 by 1040. If the
    // area is not known, the size is used as the page gave it.
    if (GetDesktopWorkArea(area)) {
        width = std::min<int64_t>(width, area.right - area.left);
        height = std::min<int64_t>(height, area.bottom - area.top);
    }
    if (width <= 0 || height <= 0) {
        TraceWarning(kTrace, u"the page gave no content size");
        return E_FAIL;
    }
    int32_t x = 0;
    int32_t y = 0;
    GetPopupPosition(int32_t(width), int32_t(height), x, y, m_edge);
    const bool screenSaver = GetDesktopLayout().screenSaverRunning;
    return window->SetWindowPos(screenSaver ? HWND_BOTTOM : HWND_TOPMOST, x, y, int32_t(width),
                                int32_t(height), SWP_NOACTIVATE);
}

HRESULT CAlertUIDocument::Fill() {
    // The strings below can throw when memory runs out; the exception is turned into a result here
    // so that it does not pass into the window's callbacks.
    try {
        CVorPtr<IVorDataObject> content = Content();
        if (!content || !m_mainBody) {
            return E_FAIL;
        }
        uint32_t level = 0;
        // A missing level is no error: the page then gets alertLevel "0".
        if (!content->GetUInt32(kAlertLevel, &level)) {
            TraceInfo(kTrace, u"no level");
        }
        HRESULT hr = m_mainBody->SetAttribute(u"alertLevel", FormatW(u"%u", level).c_str());
        if (FAILED(hr)) {
            return hr;
        }
        std::u16string text;
        if (!ReadDataText(content, kAlertTitle, text)) {
            return E_FAIL;
        }
        if (FAILED(hr = SetElementText(u"msgTitle", text))) {
            return hr;
        }
        // The file name is optional, unlike title and details. The text is cleared because the
        // same string held the title before, which would otherwise show up as the file name.
        if (!ReadDataText(content, kAlertFileName, text)) {
            text.clear();
        }
        SetElementText(u"filename", text);
        if (!ReadDataText(content, kAlertDetails, text)) {
            return E_FAIL;
        }
        if (FAILED(hr = SetElementText(u"msgDetails", text))) {
            return hr;
        }
        // Reset first, so that a refill without an action does not keep the target of the alert
        // before it.
        m_actionKind = 0;
        m_actionTarget.clear();
        m_hasTarget = false;
        uint32_t kind = 0;
        if (content->GetUInt32(kAlertActionKind, &kind)) {
            m_actionKind = kind;
            m_hasTarget = ReadDataText(content, kAlertActionTarget, m_actionTarget);
        }
        // All three parts are needed: a kind of 0, a missing target or an empty one leaves the
        // alert as plain text that cannot be clicked.
        const bool actionable = m_actionKind != 0 && m_hasTarget && !m_actionTarget.empty();
        SetElementAttribute(u"main_content_alert", u"disabled", actionable ? nullptr : u"1");
        uint32_t displayTimeMs = 0;
        if (content->GetUInt32(kAlertDisplayTime, &displayTimeMs) && displayTimeMs != 0) {
            SetTimer(WindowHandle(), AlertDisplayTimer, displayTimeMs, nullptr);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CAlertUIDocument::OnElementEvent(UINT code, IVorHtmlElement* target,
                                         IVorHtmlElement* source, const json::value* parameters,
                                         bool* handled) {
    // An event that someone has already handled is left alone.
    if (!handled || *handled || !target) {
        return S_OK;
    }
    if (IsClickOn(code, target, u"sys_close")) {
        KillTimer(WindowHandle(), AlertDisplayTimer);
        *handled = true;
        return Close();
    }
    // Opens the window's system menu. The event is not marked as handled, so it still goes through
    // the event map below.
    if (IsClickOn(code, target, u"sys_command") && Window()) {
        Window()->SendMessage(WM_SYSCOMMAND, SC_KEYMENU, 32);
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

HRESULT CAlertUIDocument::OnWindowMessage(UINT message, WPARAM wParam, LPARAM, bool* handled,
                                          LRESULT* result) {
    *result = 0;
    switch (message) {
        case WM_ALERT_SHOW:
            if (Window()) {
                Window()->ShowWindow(SW_SHOWNOACTIVATE);
            }
            *handled = true;
            return S_OK;
        case WM_ALERT_REFILL:
            // The old timer must go even if the new alert sets none. After an alert with 5000 ms,
            // one with 0 would otherwise be closed by the first one's timer.
            KillTimer(WindowHandle(), AlertDisplayTimer);
            if (FAILED(Fill())) {
                TraceWarning(kTrace, u"the refill failed");
            }
            FitToContent();
            *handled = true;
            return S_OK;
        case WM_TIMER:
            // Window timers repeat, so it is stopped at its first tick, before Close. Timers with
            // another id are stopped as well but do not close the popup.
            KillTimer(WindowHandle(), wParam);
            if (wParam == AlertDisplayTimer) {
                Close();
            }
            *handled = true;
            return S_OK;
        // Leaves handled as it was, so other handling of the message can go on.
        case WM_DESTROY:
            // The alert thread's loop ends with the popup.
            PostQuitMessage(1);
            return S_OK;
        default:
            return S_OK;
    }
}

HRESULT CAlertUIDocument::OnUnload() {
    // From here on Fill, FitToContent and SlideIn return an error instead of reaching into a page
    // that is going away.
    m_mainBody.Release();
    return CUIDocumentBase::OnUnload();
}

HRESULT CAlertUIDocument::BuildActionUrl(std::u16string& url) {
    url = m_actionTarget;
    CVorPtr<IVorDataObject> content = Content();
    bool withTicket = false;
    std::u16string service;
    std::u16string clientId;
    // The order of the tests matters: both texts are read before a ticket is requested, and the
    // client id is added only after the ticket was appended. If the flag or a text is missing, the
    // url stays the plain target.
    if (content && content->GetBool(kAlertWithTicket, &withTicket) && withTicket &&
        ReadDataText(content, kAlertTicketService, service) &&
        ReadDataText(content, kAlertClientServiceId, clientId) && AppendServiceTicket(url, service.c_str())) {
        BuildUrlWithQuery(url, u"client_service_id", clientId.c_str());
    }
    return S_OK;
}

HRESULT CAlertUIDocument::OnAlertClick(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                       bool*) {
    // Checked here again, so the handler does not depend on the page honouring the disabled
    // attribute.
    if (!m_hasTarget || m_actionTarget.empty()) {
        TraceWarning(kTrace, u"a click without a target");
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    switch (m_actionKind) {
        case AlertActionOpenWebPage: {
            std::u16string url;
            BuildActionUrl(url);
            if (url.empty()) {
                TraceWarning(kTrace, u"no address to open");
            } else if (!NS_TARVO_UTILS::CUIUtils::GoToURL(url.c_str())) {
                return E_FAIL;
            }
            break;
        }
        case AlertActionOpenTarget:
        case AlertActionRevealInExplorer: {
            // A plain open of a file with mode 0755 becomes a reveal, while one with 0644 is
            // opened directly.
            const bool reveal =
                m_actionKind == AlertActionRevealInExplorer || IsProgramFile(m_actionTarget);
            if (FAILED(hr = ShellExecuteOpen(m_actionTarget, reveal))) {
                return hr;
            }
            CStatReporterHelper::ReportUIActionStat(4);
            break;
        }
        default:
            TraceError(kTrace, u"unknown action %u", m_actionKind);
            return E_FAIL;
    }
    // Reached when the action went through or there was no address to open. The failures above
    // return earlier and leave the popup open with its timer running.
    KillTimer(WindowHandle(), AlertDisplayTimer);
    return Close();
}

HRESULT CAlertUIDocument::Close() {
    return PostClose() ? S_OK : E_FAIL;
}

}  // namespace alertUI
