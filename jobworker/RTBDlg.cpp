/*
 * Shows a dialog that takes a description and sends it to a server channel from a thread of its
 * own. ShowDialog runs the document on the calling thread, and element events reach OnSend or
 * OnCancel through the event map. OnSend stores the text under m_lock, starts the send thread and
 * closes the window without waiting for the send. The thread copies the text and passes it through
 * SendProblemReport to SendRequest. The dialog object outlives its window until that thread has
 * ended, because its destructor waits.
 */
#include "jobworker/RTBDlg.h"

#include "include/LoginHelper.h"
#include "include/MUIResourceLoader.h"
#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/VorHTMLLoader.h"
#include "platform/trace/Trace.h"
#include "ui/windows/UIDocumentMaps.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/UIWindowDefs.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("RTBDlg");

// The element sys_close has no row here; OnElementEvent handles it before the map is used.
const UIEventMapEntry<CRTBDlg> kEventMap[] = {
    {0, u"ID_SendBtn", &CRTBDlg::OnSend},
    {0, u"ID_Cancel_Btn", &CRTBDlg::OnCancel},
    {kUIEventMapEnd, nullptr, nullptr},
};

}  // namespace

CRTBDlg::CRTBDlg() : CUIDocumentBase(u"KALMOUI.htm"), m_sendThread(*this) {}

CRTBDlg::~CRTBDlg() {
    // The send thread reads m_lock and m_description through its reference to the dialog, so it
    // must end while they still exist.
    m_sendThread.Stop(INFINITE);
}

HRESULT CRTBDlg::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IUIDocument;
    return AnswerQuery(out, known ? static_cast<IUIDocument*>(this) : nullptr);
}

// The mask clears the border, dialog frame, scroll bar, sizing frame and maximize box bits and
// keeps the system menu and minimize box: 0x00CF0000 becomes 0x000A0000. The layered style is
// added to whatever extended style is passed in.
HRESULT CRTBDlg::PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR*) {
    if (!style || !exStyle) {
        return E_POINTER;
    }
    *style &= 0xFF0AFFFF;
    *exStyle |= WS_EX_LAYERED;
    return S_OK;
}

HRESULT CRTBDlg::OnDocumentLoaded(IVorHtmlElement* root) {
    HRESULT hr = CUIDocumentBase::OnDocumentLoaded(root);
    if (FAILED(hr)) {
        return hr;
    }
    // A missing title fails the load, while a missing icon further down only leaves a warning.
    if (FAILED(SetTitleFromString(kIdsProductName))) {
        TraceError(kTrace, u"no title");
        return E_FAIL;
    }
    // Without its icon the dialog keeps the window's own.
    const CResourceModule* module = ProductResourceLoader().GetResourceModule();
    std::u16string icon;
    if (module && module->GetPicturePath(kProblemReportIconId, icon)) {
        Window()->SetIcons(icon.c_str(), icon.c_str());
    } else {
        TraceWarning(kTrace, u"no icon %u", kProblemReportIconId);
    }
    if (HWND window = WindowHandle()) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(window);
    }
    return S_OK;
}

HRESULT CRTBDlg::OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                                const json::value* parameters, bool* handled) {
    // An event that is already handled, or has no target, is left alone and is no error.
    if (!handled || *handled || !target) {
        return S_OK;
    }
    if (code == VOR_EVENT_BUTTON_CLICK && ElementIdOf(target) == u"sys_close") {
        TraceInfo(kTrace, u"closed by the close element");
        CloseWith(kDialogCancelled);
        *handled = true;
    }
    return DispatchElementEvent(this, kEventMap, code, target, source, parameters, handled);
}

// The result is stored before the close is posted, so it is in place when the window goes. Without
// a window nothing is stored and the earlier result stays.
HRESULT CRTBDlg::CloseWith(INT result) {
    if (!Window()) {
        return E_NOINTERFACE;
    }
    m_closeResult = result;
    return PostClose() ? S_OK : E_FAIL;
}

HRESULT CRTBDlg::GetElementText(const WCHAR* id, std::u16string& out) const {
    if (!Root()) {
        return E_FAIL;
    }
    return GetElementValue(id, out);
}

HRESULT CRTBDlg::OnSend(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    std::u16string description;
    // The text is read here, while the document still exists; the thread must not depend on it
    // after the close. If it cannot be read, the dialog stays open.
    const HRESULT hr = GetElementText(u"description", description);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the description cannot be read: 0x%08X", uint32_t(hr));
        return hr;
    }
    {
        // Must come before the thread starts, since the thread takes its text from m_description.
        std::lock_guard guard(m_lock);
        m_description = description;
    }
    if (!m_sendThread.Start()) {
        TraceError(kTrace, u"the send thread did not start");
        return E_OUTOFMEMORY;
    }
    return CloseWith(kDialogSent);
}

HRESULT CRTBDlg::OnCancel(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    return CloseWith(kDialogCancelled);
}

DWORD CRTBDlg::CSendThread::Run() {
    std::u16string description;
    {
        // The lock covers only the copy, so it is not held during the send.
        std::lock_guard guard(m_dialog.m_lock);
        description = m_dialog.m_description;
    }
    const HRESULT hr = SendProblemReport(description);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the problem report was not sent: 0x%08X", uint32_t(hr));
    }
    // Requested whether or not the report was sent; a failed send is only traced.
    NS_TARVO_UTILS::RequestDataFileCopy(true);
    return 0;
}

HRESULT CRTBDlg::SendProblemReport(const std::u16string& description) {
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    std::u16string sid;
    // Key 5 carries the description and key 0 the user's SID. The null check comes first, so the
    // later calls are skipped without a request object. A failure in any of these steps returns
    // E_OUTOFMEMORY, a SID that cannot be read included.
    if (!request || !request->SetStringW(5, description.c_str()) ||
        FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid)) || !request->SetStringW(0, sid.c_str())) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    // The reply is received and released unread; only the result of the send counts.
    return SendRequest(kCmdProblemReport, request, &reply);
}

HRESULT CRTBDlg::SendRequest(REFGUID commandId, IVorDataObject* data, IVorDataObject** reply) {
    CVorPtr<IVorIpcClient> client;
    if (!CreateChannelClient(client)) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = client->Connect(NS_TARVO_UTILS::kServerChannelName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"cannot connect to %s", NS_TARVO_UTILS::kServerChannelName);
        return hr;
    }
    hr = client->Send(commandId, data, reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the send failed: 0x%08X", uint32_t(hr));
    }
    // Reached after a good or a failed send, but not after a failed connect. The caller gets the
    // result of Send, not of the disconnect.
    client->Disconnect();
    return hr;
}

bool CRTBDlg::ShowDialog() {
    CRTBDlg* dialog = nullptr;
    if (FAILED(CreateModuleObject(&dialog))) {
        TraceError(kTrace, u"no dialog");
        return false;
    }
    CVorPtr<CRTBDlg> held;
    // Attach takes over the reference from the creation, so each return below releases it. The
    // engine is declared later and therefore released first, while the dialog is still held.
    held.Attach(dialog);
    CVorPtr<IVorHtmlEngine> engine;
    HRESULT hr = CreateHtmlEngine(GetVxModuleObject(), &engine);
    if (FAILED(hr)) {
        TraceError(kTrace, u"no engine: 0x%08X", uint32_t(hr));
        return false;
    }
    INT exitCode = 0;
    hr = engine->RunDocument(nullptr, static_cast<IUIDocument*>(dialog), &exitCode);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the dialog did not run: 0x%08X", uint32_t(hr));
        return false;
    }
    // True means that the dialog ran, whichever button closed it; the exit code is not used.
    return true;
}

}  // namespace NS_TARVO
