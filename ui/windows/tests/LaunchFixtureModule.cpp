// A module serving the UI router and two UI objects for the launch tests.
#include <string>

#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "platform/paths/PathMap.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/UIElementRouter.h"
#include "ui/windows/tests/LaunchFixture.h"
#include "vxlib/Include/VorHtml.h"

namespace {

// The text passes through in steps: SetData must store it before OnDocumentLoaded puts it into the
// page, and OnWindowCreated must have kept the handle before a click can close the window.
class CLaunchedDocument final : public IUIDocument, public IUIDataSink, public IVorBaseImpl {
public:
    ~CLaunchedDocument() override {
        // The holder is what RegisterEngine stored in SetGlobal; it is still null for a document
        // that was never shown.
        if (m_holder) {
            m_holder->Release();
        }
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        // Both interfaces bring their own IVorBase, so the base id must be answered through the
        // same one each time, here IUIDocument; callers may compare base pointers to tell objects
        // apart.
        if (iid == IID_IVorBase || iid == IID_IUIDocument || iid == IID_IUIDocumentObject) {
            answer = static_cast<IUIDocument*>(this);
        } else if (iid == IID_IUIDataSink) {
            answer = static_cast<IUIDataSink*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT SetData(IVorDataObject* data) override {
        WCHAR text[128] = {};
        // The size is in bytes and leaves out the last character: 256 - 2 = 254. That character
        // stays zero from the initializer, so the text is terminated whatever is written.
        if (data && data->GetStringW(2002, text, sizeof text - sizeof(WCHAR))) {
            m_title = text;
        }
        return S_OK;
    }
    HRESULT GetAddress(BSTR* out) override {
        *out = SysAllocString(u"res://launch.html");
        return S_OK;
    }
    HRESULT GetResourceModule(const WCHAR*, BSTR* folder) override {
        const auto pages = HostPathToWindows(VX_LAUNCH_PAGES_DIR);
        *folder = SysAllocString(pages.windowsPath.c_str());
        return S_OK;
    }
    HRESULT SetGlobal(IVorHtmlGlobal* global) override {
        RegisterEngine(global, &m_holder);
        return S_OK;
    }
    HRESULT PreCreateWindow(DWORD*, DWORD*, WCHAR* className) override {
        // The added 1 copies the terminating zero too: 18 characters of the name and the zero make
        // 19, which the caller's buffer must hold.
        std::char_traits<char16_t>::copy(className, launchfixture::kDocumentClass,
                                         std::char_traits<char16_t>::length(launchfixture::kDocumentClass) + 1);
        return S_OK;
    }
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override {
        m_window = window->GetHandle();
        return S_OK;
    }
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override {
        IVorHtmlElement* title = nullptr;
        // Without a text in the request, or without a title element in the page, the page keeps
        // what it has. The element found is released after use.
        if (!m_title.empty() && root->FindById(u"title", &title) == S_OK) {
            title->SetText(m_title.c_str(), UINT(m_title.size()));
            title->Release();
        }
        return S_OK;
    }
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement*, const json::value*,
                           bool* handled) override {
        BSTR id = nullptr;
        target->GetAttribute(u"id", &id);
        // The id stays null for an element without one and is tested before a string is made from
        // it, since a string must not be built from a null pointer.
        if (code == VOR_EVENT_BUTTON_CLICK && id && std::u16string(id) == u"sys_close") {
            // Posted rather than sent, so the window closes from the message loop after this
            // handler has returned, not in the middle of the engine's call.
            PostMessageW(m_window, WM_CLOSE, 0, 0);
            *handled = true;
        }
        SysFreeString(id);
        return S_OK;
    }
    HRESULT OnScriptCall(const char*, UINT, const json::value*, json::value*, bool*) override {
        return S_OK;
    }
    HRESULT OnWindowMessage(UINT, WPARAM, LPARAM, bool*, LRESULT*) override { return S_OK; }
    HRESULT OnUnload() override { return S_OK; }

private:
    IVorBase* m_holder = nullptr;
    std::u16string m_title;
    HWND m_window = nullptr;
};

LRESULT PlainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(window, message, wParam, lParam);
}

// One object stands for the three outcomes of a launch: a window, success without a window, and
// failure. The request alone chooses, so a test needs no other module.
class CPlainUIObject final : public IVorUIElement, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorUIElement;
        return AnswerQuery(out, known ? static_cast<IVorUIElement*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Show(HWND, IVorDataObject* request, HWND* window) override {
        // A request without key 2003 leaves the 0 in place and so gets a window.
        uint32_t mode = 0;
        request->GetUInt32(2003, &mode);
        if (mode == 2) {
            return E_FAIL;
        }
        // Success with a null window, which the caller must be able to tell from the failure
        // above.
        if (mode == 1) {
            *window = nullptr;
            return S_OK;
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = PlainProc;
        windowClass.lpszClassName = launchfixture::kPlainClass;
        // From the second Show on, the class exists already and registering it again fails. The
        // result is not looked at because the window can be made from the existing class; a real
        // problem shows when CreateWindowExW returns null.
        RegisterClassExW(&windowClass);
        *window = CreateWindowExW(0, launchfixture::kPlainClass, nullptr, 0, 0, 0, 10, 10, nullptr,
                                  nullptr, nullptr, nullptr);
        return *window ? S_OK : E_FAIL;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // The router served here is the real CUIElementRouter, built into this module next to the
    // objects it is to launch.
    if (objectId == CLSID_UIElementRouter) {
        return CreateFactoryOf<CUIElementRouter>(out);
    }
    if (objectId == launchfixture::kDocumentId) {
        return CreateFactoryOf<CLaunchedDocument>(out);
    }
    // The main UI is a plain object too.
    if (objectId == launchfixture::kPlainObjectId || objectId == ui::kDefaultMainUIId) {
        return CreateFactoryOf<CPlainUIObject>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
