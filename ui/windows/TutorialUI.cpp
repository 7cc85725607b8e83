/*
 * Runs the tutorial window as a pager whose current page is kept in the document itself, in the
 * page attribute of tutorialBody, and not in a member. The buttons arrive through the event map;
 * PreviousPage and Continue read the attribute, work out the next page and end in ShowPage, which
 * writes it back together with the texts. ShowPage also shows or closes the big arrow, a separate
 * window found by its class name, and OnUnload closes the arrow with the tutorial.
 */
#include "ui/windows/TutorialUI.h"

#include <atomic>
#include <charconv>

#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/BigArrow.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("TutorialUI");

const UIEventMapEntry<CTutorialUI> kEventMap[] = {
    {0, u"btnGoBack", &CTutorialUI::PreviousPage},
    {0, u"btnSkip", &CTutorialUI::Skip},
    {0, u"btnContinue", &CTutorialUI::Continue},
    {kUIEventMapEnd, nullptr, nullptr},
};

HRESULT LaunchArrow() {
    return ui::ShowUIElement(CLSID_BigArrow);
}

// Atomic, because the launcher may be replaced while another thread shows a page. It is not null
// at any time: SetArrowLauncher puts LaunchArrow back when given null, so SetArrowVisible calls it
// without a check.
std::atomic<CTutorialUI::ArrowLauncher> g_arrowLauncher{&LaunchArrow};

// Posts instead of sending, so the tutorial does not wait for the arrow's thread. Without an arrow
// window nothing happens, which lets ShowPage ask for a close on pages where no arrow is up.
void PostToArrow(UINT message, WPARAM wParam) {
    if (HWND arrow = FindWindowW(kBigArrowClass, nullptr)) {
        PostMessageW(arrow, message, wParam, 0);
    }
}

}  // namespace

void CTutorialUI::SetArrowLauncher(ArrowLauncher launcher) {
    g_arrowLauncher = launcher ? launcher : &LaunchArrow;
}

HRESULT CTutorialUI::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject;
    return AnswerQuery(out, known ? static_cast<IUIDocument*>(this) : nullptr);
}

// The result 0x00010001 has its top bit clear, so FAILED does not take it for an error. A caller
// has to compare with VOR_S_OK to learn that a tutorial was open already.
HRESULT CTutorialUI::ShowExisting() {
    HWND open = FindWindowW(kTutorialWindowClass, nullptr);
    if (!open) {
        return VOR_S_OK;
    }
    ShowWindow(open, SW_SHOWNORMAL);
    SetForegroundWindow(open);
    return HRESULT(0x00010001);
}

HRESULT CTutorialUI::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    if (!style || !exStyle) {
        return E_POINTER;
    }
    *style &= 0xFF0AFFFF;
    *exStyle |= WS_EX_LAYERED;
    return CopyClassName(className, kTutorialWindowClass);
}

HRESULT CTutorialUI::OnWindowCreated(IVorHtmlWindow* window) {
    if (!window) {
        return E_INVALIDARG;
    }
    CUIDocumentBase::OnWindowCreated(window);
    window->ShowWindow(SW_SHOWNORMAL);
    return E_NOTIMPL;
}

HRESULT CTutorialUI::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    if (FAILED(hr)) {
        return hr;
    }
    // From here on a failed step is traced and passed over, so a missing title, icon or page count
    // does not keep the tutorial from opening; only a failure of the base class does.
    if (FAILED(hr = SetTitleFromString(kIdsProductName))) {
        TraceWarning(kTrace, u"no title: 0x%08X", uint32_t(hr));
    }
    if (FAILED(hr = SetAppIcon())) {
        TraceWarning(kTrace, u"no window icon: 0x%08X", uint32_t(hr));
    }
    if (FAILED(hr = NextPage())) {
        TraceWarning(kTrace, u"the first page: 0x%08X", uint32_t(hr));
    }
    if (FAILED(hr = SetElementText(u"totalPages", FormatW(u"%d", int32_t(TutorialPageCount))))) {
        TraceWarning(kTrace, u"the page count: 0x%08X", uint32_t(hr));
    }
    return S_OK;
}

HRESULT CTutorialUI::OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                                    const json::value* parameters, bool* handled) {
    if (!handled || *handled || !target) {
        return S_OK;
    }
    // The close box has no row in the event map, so it is answered before the dispatch.
    if (IsClickOn(code, target, u"sys_close")) {
        *handled = true;
        return Close();
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

HRESULT CTutorialUI::OnWindowMessage(UINT message, WPARAM wParam, LPARAM, bool*, LRESULT*) {
    // The arrow goes down and comes back with the tutorial; the tutorial's
    // own handling still runs.
    if (message == WM_SIZE) {
        if (wParam == SIZE_RESTORED) {
            if (HWND arrow = FindWindowW(kBigArrowClass, nullptr)) {
                ShowWindow(arrow, SW_RESTORE);
            }
        } else if (wParam == SIZE_MINIMIZED) {
            if (HWND arrow = FindWindowW(kBigArrowClass, nullptr)) {
                ShowWindow(arrow, SW_FORCEMINIMIZE);
            }
        }
    }
    return S_OK;
}

HRESULT CTutorialUI::OnUnload() {
    PostToArrow(WM_CLOSE, 0);
    return CUIDocumentBase::OnUnload();
}

void CTutorialUI::SetArrowVisible(bool visible) {
    if (!visible) {
        PostToArrow(WM_CLOSE, 0);
        return;
    }
    const HRESULT hr = g_arrowLauncher.load()();
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"the arrow was not shown: 0x%08X", uint32_t(hr));
    }
}

HRESULT CTutorialUI::ShowPage(DWORD page) {
    SetArrowVisible(page == 2);
    HRESULT hr = SetElementAttribute(u"tutorialBody", u"page", FormatW(u"%u", page).c_str());
    if (FAILED(hr)) {
        return hr;
    }
    if (page < 1 || page > TutorialPageCount) {
        return E_INVALIDARG;
    }
    std::u16string subheader;
    // The string ids of the pages must be consecutive: page 3 loads kIdsTutorialPage1 + 2.
    LoadLocalizedString(kIdsTutorialPage1 + page - 1, subheader);
    if (FAILED(hr = SetElementText(u"subheaderText", subheader))) {
        return hr;
    }
    return SetElementText(u"currentPage", FormatW(u"%u", page));
}

// Takes the leading digits of the attribute, so "3" gives 3. Text that does not start with a
// digit, or a number too large for DWORD, leaves page at 0 and still returns S_OK; only a missing
// element or attribute is a failure.
HRESULT CTutorialUI::ReadPage(DWORD& page) const {
    page = 0;
    vxLib::CVorPtr<IVorHtmlElement> body;
    HRESULT hr = FindElement(u"tutorialBody", body);
    if (FAILED(hr)) {
        return hr;
    }
    BSTR text = nullptr;
    if (body->GetAttribute(u"page", &text) != S_OK || !text) {
        return E_FAIL;
    }
    std::string digits;
    for (const WCHAR* c = text; *c >= u'0' && *c <= u'9'; ++c) {
        digits += char(*c);
    }
    SysFreeString(text);
    std::from_chars(digits.data(), digits.data() + digits.size(), page);
    return S_OK;
}

// A failed read leaves page at 0, so a document without a page number starts at page 1. At the end
// the number is held: page 4 gives min(5, 4) = 4.
HRESULT CTutorialUI::NextPage() {
    DWORD page = 0;
    ReadPage(page);
    return ShowPage(std::min<DWORD>(page + 1, TutorialPageCount));
}

HRESULT CTutorialUI::PreviousPage(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    DWORD page = 0;
    HRESULT hr = ReadPage(page);
    if (FAILED(hr)) {
        TraceError(kTrace, u"PreviousPage: 0x%08X", uint32_t(hr));
        return hr;
    }
    // Pages 0 and 1 both lead to page 1; DWORD is unsigned, and 0 - 1 would wrap to a huge page
    // number.
    return ShowPage(page <= 1 ? 1 : page - 1);
}

HRESULT CTutorialUI::Continue(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    DWORD page = 0;
    // Only a page read as the last one closes the tutorial. An unreadable page goes to NextPage,
    // which then starts again from page 1.
    if (FAILED(ReadPage(page)) || page != TutorialPageCount) {
        return NextPage();
    }
    return Close();
}

HRESULT CTutorialUI::Skip(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    return Close();
}

HRESULT CTutorialUI::Close() {
    return PostClose() ? S_OK : E_FAIL;
}

}  // namespace NS_TARVO
