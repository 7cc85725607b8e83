/*
 * Brings the main window forward when a window of its class exists, and otherwise has the HTML
 * engine show a document for it. The document is the one the request carries, or else one made by
 * the object manager. The engine is created on first need and kept until the object is destroyed,
 * while the document reference is held for one call of Show.
 */
#include "ui/windows/ShowMainWindow.h"

#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/UIUtils.h"
#include "include/VorHTMLLoader.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/UIDisplayDialogs.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("ShowMainWindow");
}  // namespace

CShowMainWindow::~CShowMainWindow() {
    if (m_engine) {
        m_engine->Release();
    }
}

HRESULT CShowMainWindow::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorUIElement;
    return AnswerQuery(out, known ? static_cast<IVorUIElement*>(this) : nullptr);
}

HRESULT CShowMainWindow::Show(HWND, IVorDataObject* request, HWND* window) {
    if (!request) {
        TraceError(kTrace, u"Show: no request");
        return E_INVALIDARG;
    }
    if (HWND existing = FindWindowW(kMainWindowClass, nullptr)) {
        NS_TARVO_UTILS::CUIUtils::BringWindowToFront(existing);
        if (window) {
            *window = existing;
        }
        return S_FALSE;
    }
    if (!m_engine && FAILED(CreateHtmlEngine(GetVxModuleObject(), &m_engine))) {
        TraceError(kTrace, u"Show: no engine");
        return E_FAIL;
    }
    IUIDocument* document = nullptr;
    IVorBase* given = nullptr;
    // A request without the object, or an object that does not answer for IID_IUIDocument, leaves
    // document null and so leads to the object manager below. The reference in given is dropped
    // either way, since document has its own from QueryInterface.
    if (request->GetObject(ui::kUIRequestRegisteredObject, &given) && given) {
        given->QueryInterface(IID_IUIDocument, reinterpret_cast<void**>(&document));
        given->Release();
    }
    if (!document) {
        IVorObjectManager* manager = GetObjectManager();
        if (!manager || FAILED(manager->CreateObject(CLSID_ShowMainWindow, IID_IUIDocument,
                                                     reinterpret_cast<void**>(&document))) ||
            !document) {
            TraceError(kTrace, u"Show: no main window document");
            return E_FAIL;
        }
    }
    UseDisplayFor(m_engine);  // the window is placed in the display's work area
    HWND shown = nullptr;
    const HRESULT hr = m_engine->ShowDocument(GetDesktopWindow(), document, &shown);
    // Released before hr is judged, so a failed show gives the reference back as well.
    document->Release();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Show: the document did not show: 0x%08X", uint32_t(hr));
        return hr;
    }
    if (window) {
        *window = shown;
    }
    return hr;
}
