/*
 * Shows a message window with a header, a text and an optional button that opens a web page.
 * SetData takes the content from a data object and must come before the document loads, since
 * OnDocumentLoaded copies the stored texts into the page. The window class name carries the user's
 * SID, which is how SetData and PreCreateWindow find a message window that is already open and
 * bring it forward instead. Clicks arrive in OnElementEvent, which closes the window or passes
 * them to the event map.
 */
#include "ui/windows/MessageUI.h"

#include "include/DataObjectHelpers.h"
#include "include/TarvoUtils.h"
#include "include/TextHelpers.h"
#include "include/UIUtils.h"
#include "platform/trace/Trace.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("MessageUIDocument");

// The kUIEventMapEnd row ends the table, so new entries go before it.
const UIEventMapEntry<CMessageUIDocument> kEventMap[] = {
    {0, u"btnOpen", &CMessageUIDocument::OnOpen},
    {kUIEventMapEnd, nullptr, nullptr},
};

}  // namespace

// The object has two interface bases, and each cast picks the part that fits the id asked for.
// IVorBase is always answered through IUIDocument, so the object shows one identity.
HRESULT CMessageUIDocument::QueryInterface(REFIID iid, void** out) {
    IVorBase* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject) {
        answer = static_cast<IUIDocument*>(this);
    } else if (iid == IID_IUIDataSink) {
        answer = static_cast<IUIDataSink*>(this);
    }
    return AnswerQuery(out, answer);
}

HRESULT CMessageUIDocument::WindowClassName(std::u16string& name) {
    std::u16string sid;
    // Without a SID the name would be the bare prefix, the same for every user, so an empty one
    // counts as a failure.
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid)) || sid.empty()) {
        return E_FAIL;
    }
    name = std::u16string(kMessageWindowClassPrefix) + sid;
    return S_OK;
}

HRESULT CMessageUIDocument::SetData(IVorDataObject* data) {
    std::u16string className;
    if (FAILED(WindowClassName(className))) {
        return E_FAIL;
    }
    // Looked up before the data is examined, so an open window is brought forward even when data
    // is null. The 1 returned is a success code that FAILED does not catch, so callers must test
    // for it.
    if (HWND open = FindWindowW(className.c_str(), nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        return 1;
    }
    if (!data) {
        return E_INVALIDARG;
    }
    m_hasHeader = ReadDataText(data, 2002, m_header);
    m_hasMessage = ReadDataText(data, 2003, m_message);
    if (!m_hasHeader || !m_hasMessage) {
        TraceError(kTrace, u"SetData: no header or no message");
        return E_FAIL;
    }
    m_hasButton = ReadDataText(data, 2005, m_buttonText);
    m_hasAddress = ReadDataText(data, 2004, m_address);
    // A button needs both its text and its address; with one of them missing it is hidden. The
    // service is optional and only decides in OnOpen whether a ticket is added.
    if (!m_hasButton || !m_hasAddress) {
        TraceInfo(kTrace, u"SetData: no button");
        m_hasButton = false;
    }
    m_hasService = ReadDataText(data, 2006, m_service);
    return S_OK;
}

HRESULT CMessageUIDocument::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) {
    std::u16string name;
    if (!style || !exStyle || FAILED(WindowClassName(name))) {
        return E_FAIL;
    }
    // Looked up again, because another message window can have opened since SetData. The styles
    // are changed only after this, so on the early return they are as the caller passed them.
    if (HWND open = FindWindowW(name.c_str(), nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(open);
        return 1;
    }
    *style &= 0xFF0AFFFF;
    *exStyle |= WS_EX_LAYERED;
    return CopyClassName(className, name);
}

HRESULT CMessageUIDocument::ShowHeader() {
    return m_hasHeader ? SetElementText(u"txtHeader", m_header) : E_FAIL;
}

// The body is shown as text: it can come from another process of the
// session, and no markup of someone else's goes into the page.
HRESULT CMessageUIDocument::ShowMessage() {
    return m_hasMessage ? SetElementText(u"txtMsg", m_message) : E_FAIL;
}

HRESULT CMessageUIDocument::ShowButton() {
    // OnDocumentLoaded only traces a failure here, so a page without the button still shows its
    // message.
    if (!m_hasButton) {
        return SetElementAttribute(u"btnOpen", u"hide", u"1");
    }
    HRESULT hr = SetElementAttribute(u"btnOpen", u"hide", nullptr);
    return FAILED(hr) ? hr : SetElementText(u"txtBtn", m_buttonText);
}

HRESULT CMessageUIDocument::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    // The base class comes first, since the steps after it work on the loaded page. Title, header
    // and message are required, and the first failure ends the loading; the icon and the button
    // below are not.
    if (FAILED(hr) || FAILED(hr = SetTitleFromString(kIdsProductName)) ||
        FAILED(hr = ShowHeader()) || FAILED(hr = ShowMessage())) {
        TraceError(kTrace, u"OnDocumentLoaded: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (FAILED(hr = SetAppIcon())) {
        TraceWarning(kTrace, u"no window icon: 0x%08X", uint32_t(hr));
    }
    if (FAILED(hr = ShowButton())) {
        TraceWarning(kTrace, u"the button part is missing: 0x%08X", uint32_t(hr));
    }
    if (HWND window = WindowHandle()) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    }
    return S_OK;
}

HRESULT CMessageUIDocument::OnElementEvent(UINT code, IVorHtmlElement* target,
                                           IVorHtmlElement* source, const json::value* parameters,
                                           bool* handled) {
    // An event that is already handled or has no target is left alone and is not an error.
    if (!handled || *handled || !target) {
        return S_OK;
    }
    // The close button is dealt with before the event map, so it needs no entry there.
    if (IsClickOn(code, target, u"sys_close")) {
        PostClose();
        *handled = true;
        return S_OK;
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

HRESULT CMessageUIDocument::OnOpen(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    if (!m_hasAddress || m_address.empty()) {
        TraceError(kTrace, u"OnOpen: no address");
        return E_FAIL;
    }
    // A ticket is asked for only when the data named a service; otherwise the address is opened as
    // it came.
    const bool opened = m_hasService
                            ? OpenUrlWithTicket(m_address.c_str(), m_service.c_str())
                            : NS_TARVO_UTILS::CUIUtils::GoToURL(m_address.c_str());
    if (!opened) {
        TraceWarning(kTrace, u"OnOpen: the page did not open");
    }
    // The window closes even when the page did not open. Only a missing address, above, keeps it
    // on the screen.
    PostClose();
    return S_OK;
}

}  // namespace NS_TARVO
