// What every document of the plug-in shares: its page in the product's
// resource module, the engine's global interface, the window object and the
// root element while the window lives, and element helpers that look
// elements up by id under the root.
#pragma once

#include <string>

#include "include/VorBaseImpl.h"
#include "ui/windows/EngineClientStub.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// The folder of the product's localized resource module, Windows-form;
// E_FAIL while the module cannot be loaded.
HRESULT GetProductResourceFolder(std::u16string& folder);

// A json::value that clears itself.
class CJsonValue {
public:
    CJsonValue() = default;
    ~CJsonValue() { json::Clear(&m_value); }
    CJsonValue(const CJsonValue&) = delete;
    CJsonValue& operator=(const CJsonValue&) = delete;
    json::value* Get() { return &m_value; }
    HRESULT SetText(const std::u16string& text) {
        return json::SetText(&m_value, text.c_str(), UINT(text.size()), 0);
    }
    HRESULT SetInteger(int64_t number) {
        return json::SetInteger(&m_value, number, VorJsonInteger, 0);
    }
    HRESULT SetBool(bool on) { return json::SetInteger(&m_value, on ? 1 : 0, VorJsonBoolean, 0); }

private:
    json::value m_value;
};

// Sets the member of that name of a JSON object to a copy of member.
HRESULT SetJsonMember(json::value* object, const WCHAR* name, json::value* member);

// The string under key of a data object; false when there is none.
bool ReadDataText(IVorDataObject* data, DWORD key, std::u16string& out);

// The text of a json::value (converted when it is no text); false when none.
bool JsonToText(const json::value* value, std::u16string& out);

class CUIDocumentBase : public IUIDocument, public IVorBaseImpl {
public:
    explicit CUIDocumentBase(const WCHAR* pageFile) : m_pageFile(pageFile) {}
    ~CUIDocumentBase() override;

    HRESULT GetAddress(BSTR* out) override;
    HRESULT GetResourceModule(const WCHAR* fileName, BSTR* folder) override;
    HRESULT SetGlobal(IVorHtmlGlobal* global) override;
    HRESULT PreCreateWindow(DWORD*, DWORD*, WCHAR*) override { return S_OK; }
    // Keeps the window object.
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override;
    // Keeps the root element.
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT, IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                           bool*) override {
        return S_OK;
    }
    HRESULT OnScriptCall(const char*, UINT, const json::value*, json::value*, bool*) override {
        return S_OK;
    }
    HRESULT OnWindowMessage(UINT, WPARAM, LPARAM, bool*, LRESULT*) override { return S_OK; }
    // Lets go of the window object and the root element.
    HRESULT OnUnload() override;

    // The page's root element and the engine's window object while the
    // window lives.
    IVorHtmlElement* RootElement() const { return m_root.Get(); }
    IVorHtmlWindow* Window() const { return m_window.Get(); }

protected:
    HWND WindowHandle() const { return m_window ? m_window->GetHandle() : nullptr; }
    IVorHtmlElement* Root() const { return m_root.Get(); }
    // Posts WM_CLOSE through the window object; false without a window.
    bool PostClose();
    // The title (a string id).
    HRESULT SetTitleFromString(UINT stringId);
    // The application icon of the product's resource module, as big and
    // small icon.
    HRESULT SetAppIcon();
    // The element's id, empty when it has none.
    static std::u16string ElementIdOf(IVorHtmlElement* element);
    // A click or activation of the element with that id.
    static bool IsClickOn(UINT code, IVorHtmlElement* target, const WCHAR* id);
    // Sets the class name (at most 256 units and the terminator).
    static HRESULT CopyClassName(WCHAR* className, const std::u16string& name);

    // Element helpers under the root: a missing element is E_FAIL.
    HRESULT FindElement(const WCHAR* id, vxLib::CVorPtr<IVorHtmlElement>& out) const;
    HRESULT SetElementText(const WCHAR* id, const std::u16string& text) const;
    HRESULT GetElementValue(const WCHAR* id, std::u16string& out) const;
    HRESULT SetElementValue(const WCHAR* id, const std::u16string& value) const;
    // A null value removes the attribute.
    HRESULT SetElementAttribute(const WCHAR* id, const WCHAR* name, const WCHAR* value) const;
    // Showing and hiding by the attribute "hide_inplace".
    HRESULT ShowElementById(const WCHAR* id, bool show) const;
    HRESULT EnableElementById(const WCHAR* id, bool enable) const;
    HRESULT CheckElementById(const WCHAR* id, bool check) const;
    // The checked state bit; false for a missing element.
    HRESULT IsElementChecked(const WCHAR* id, bool& checked) const;
    // Calls the page function on element (the root when null); its answer
    // goes to result when given.
    HRESULT CallPageFunction(IVorHtmlElement* element, const char* name, UINT argc,
                             const json::value* argv, json::value* result = nullptr) const;
    HRESULT CallPageFunctionText(const char* name, const std::u16string& text) const;

private:
    const WCHAR* m_pageFile;
    IVorBase* m_engineHolder = nullptr;
    vxLib::CVorPtr<IVorHtmlWindow> m_window;
    vxLib::CVorPtr<IVorHtmlElement> m_root;
};

#pragma GCC visibility pop
