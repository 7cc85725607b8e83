/*
 * Places a layered tool window against the taskbar so that it points at a tray icon. Window
 * creation only stores the handle; the first placement waits for the loaded document, and a later
 * WM_SETTINGCHANGE places it again. Both paths run Reposition, which has ComputeArrowRect tell the
 * page its edge and fill m_rect from the taskbar's rectangle and the icon's centre. It then moves
 * and shows the window, or hides it when no rectangle could be computed.
 */
#include "ui/windows/BigArrow.h"

#include <algorithm>
#include <string>

#include "platform/trace/Trace.h"
#include "ui/windows/UIWindowDefs.h"

namespace NS_TARVO {
namespace {
const TraceSource kTrace = RegisterTraceSource("BigArrow");
}  // namespace

HRESULT CBigArrow::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject;
    return AnswerQuery(out, known ? static_cast<IUIDocument*>(this) : nullptr);
}

HRESULT CBigArrow::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    if (!style || !exStyle || !className) {
        return S_OK;
    }
    *style &= 0xFF0AF7FF;
    *exStyle |= WS_EX_LAYERED | WS_EX_TOOLWINDOW;
    return CopyClassName(className, kBigArrowClass);
}

HRESULT CBigArrow::OnWindowCreated(IVorHtmlWindow* window) {
    HRESULT hr = CUIDocumentBase::OnWindowCreated(window);
    if (FAILED(hr)) {
        return hr;
    }
    // Reposition tests this handle with IsWindow, so a call before creation fails there and moves
    // nothing.
    m_arrow = window->GetHandle();
    return S_OK;
}

// The page is there only now: the arrow is placed once it can say its edge.
HRESULT CBigArrow::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    if (SUCCEEDED(hr)) {
        Reposition(true);
    }
    return hr;
}

HRESULT CBigArrow::OnWindowMessage(UINT message, WPARAM, LPARAM, bool* handled, LRESULT* result) {
    if (message == WM_SETTINGCHANGE) {
        Reposition(true);
        *handled = true;
        *result = 0;
    }
    return S_OK;
}

bool CBigArrow::Reposition(bool show) {
    if (!IsWindow(m_arrow) || !Window()) {
        TraceError(kTrace, u"Reposition: no window");
        return false;
    }
    // A failure turns show off instead of returning: the arrow is hidden, with m_rect still from
    // the last success. The result is then true if the window calls work.
    if (!ComputeArrowRect()) {
        TraceWarning(kTrace, u"Reposition: the arrow is hidden");
        show = false;
    }
    const HRESULT hr =
        Window()->SetWindowPos(HWND_NOTOPMOST, m_rect.left, m_rect.top, m_rect.right - m_rect.left,
                               m_rect.bottom - m_rect.top, show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Reposition: 0x%08X", uint32_t(hr));
        return false;
    }
    Window()->ShowWindow(show ? SW_SHOWNOACTIVATE : SW_HIDE);
    return true;
}

bool CBigArrow::ComputeArrowRect() {
    const UIDesktopLayout desktop = GetDesktopLayout();
    UIRect t;
    if (desktop.hasTaskbar) {
        // min and max put the sides in order whichever way round they are reported: left 48 and
        // right 0 become 0 and 48.
        t.left = std::min(desktop.taskbar.left, desktop.taskbar.right);
        t.right = std::max(desktop.taskbar.left, desktop.taskbar.right);
        t.top = std::min(desktop.taskbar.top, desktop.taskbar.bottom);
        t.bottom = std::max(desktop.taskbar.top, desktop.taskbar.bottom);
    } else {
        TraceWarning(kTrace, u"no taskbar");
    }
    const int32_t edge = GetTaskbarEdge(desktop);
    vxLib::CVorPtr<IVorHtmlElement> page;
    if (FAILED(FindElement(u"page", page))) {
        return false;
    }
    const std::u16string edgeText(1, char16_t(u'0' + edge));
    if (FAILED(page->SetAttribute(u"edge", edgeText.c_str()))) {
        TraceWarning(kTrace, u"the edge is not set");
    }
    int32_t x = 0;
    int32_t y = 0;
    if (!GetTrayIconCenter(x, y)) {
        return false;
    }
    // Half the short side, 99 after integer division, centres the arrow on the icon. With the
    // centre at x 1000 and the top of a bottom taskbar at 1040, the default case gives left 901,
    // top 757, right 1100, bottom 1040.
    const int32_t h = kShortSide / 2;
    switch (edge) {
        case kEdgeLeft:
            m_rect = {t.right, y - h, t.right + kLongSide, y - h + kShortSide};
            break;
        case kEdgeTop:
            // Only this case adds kOffset: a centre at x 1000 gives left 906.
            m_rect = {x + kOffset - h, t.bottom, x + kOffset - h + kShortSide, t.bottom + kLongSide};
            break;
        case kEdgeRight:
            m_rect = {t.left - kLongSide, y - h, t.left, y - h + kShortSide};
            break;
        default:
            m_rect = {x - h, t.top - kLongSide, x - h + kShortSide, t.top};
            break;
    }
    return true;
}

bool CBigArrow::GetTrayIconCenter(int32_t& x, int32_t& y) const {
    if (!FindWindowW(kTrayWindowClass, nullptr)) {
        TraceError(kTrace, u"no window of class %s", kTrayWindowClass);
        return false;
    }
    const UIDesktopLayout desktop = GetDesktopLayout();
    UIRect icon;
    if (desktop.hasTrayIcon) {
        icon = desktop.trayIcon;
    } else {
        TraceWarning(kTrace, u"the tray icon was not found");
    }
    x = (icon.left + icon.right) / 2;
    y = (icon.top + icon.bottom) / 2;
    return true;
}

}  // namespace NS_TARVO
