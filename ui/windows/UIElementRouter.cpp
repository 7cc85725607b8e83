/*
 * Shows a document that is a UI element of its own by joining three parts: the request, an object
 * made by the object manager, and an HTML engine. Show reads the element id from the request, has
 * the manager create that object, offers it the request as data, and passes its document to the
 * engine. The engine stays in the object until the destructor releases it, while the other
 * references are dropped before Show returns.
 */
#include "ui/windows/UIElementRouter.h"

#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SessionModule.h"
#include "include/VorHTMLLoader.h"
#include "signin/uisdk/UISharedStub.h"

CUIElementRouter::~CUIElementRouter() {
    if (m_engine) {
        m_engine->Release();
    }
}

HRESULT CUIElementRouter::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorUIElement;
    return AnswerQuery(out, known ? static_cast<IVorUIElement*>(this) : nullptr);
}

HRESULT CUIElementRouter::Show(HWND, IVorDataObject* request, HWND* window) {
    HRESULT hr = CreateHtmlEngine(GetVxModuleObject(), &m_engine);
    if (FAILED(hr)) {
        return FactoryResultToHResult(hr);
    }
    IVorDataObject* data = nullptr;
    if (!request || FAILED(request->QueryInterface(IID_IVorDataObject,
                                                   reinterpret_cast<void**>(&data)))) {
        return E_POINTER;
    }
    GUID elementId{};
    if (!data->GetGuid(ui::kUIRequestElementId, &elementId)) {
        data->Release();
        return E_INVALIDARG;
    }
    IVorObjectManager* manager = GetObjectManager();
    if (!manager) {
        data->Release();
        return E_POINTER;
    }
    IVorBase* documentObject = nullptr;
    hr = manager->CreateObject(elementId, IID_IUIDocumentObject,
                               reinterpret_cast<void**>(&documentObject));
    if (FAILED(hr) || !documentObject) {
        data->Release();
        return E_NOINTERFACE;
    }
    // This success code ends the call with nothing shown. The 1 returned equals S_FALSE, which the
    // host window's queue does not take over as a result.
    if (hr == HRESULT(0x00010001u)) {
        documentObject->Release();
        data->Release();
        return 1;
    }
    // The data sink is optional: an element without one is shown all the same. The data goes in
    // before ShowDocument, so the element has its request by the time it appears.
    IUIDataSink* sink = nullptr;
    if (SUCCEEDED(documentObject->QueryInterface(IID_IUIDataSink,
                                                 reinterpret_cast<void**>(&sink))) &&
        sink) {
        sink->SetData(data);
        sink->Release();
    }
    IUIDocument* document = nullptr;
    hr = documentObject->QueryInterface(IID_IUIDocument, reinterpret_cast<void**>(&document));
    documentObject->Release();
    data->Release();
    if (FAILED(hr) || !document) {
        return E_NOINTERFACE;
    }
    HWND shown = nullptr;
    hr = m_engine->ShowDocument(GetDesktopWindow(), document, &shown);
    document->Release();
    if (SUCCEEDED(hr) && window) {
        *window = shown;
    }
    return hr;
}
