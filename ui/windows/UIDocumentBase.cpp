/*
 * Keeps hold of the window object and root element that the engine hands to a document, and builds
 * the helpers for titles, icons, elements and page scripts on them. OnWindowCreated and
 * OnDocumentLoaded fill the two pointers, and OnUnload drops them, so the helpers work only
 * between those calls and otherwise answer E_UNEXPECTED or false. Access by element id goes
 * through FindElement, which searches under the root and turns a missing element into a failure.
 * The free functions at the top turn resource, data object and JSON values into plain strings.
 */
#include "ui/windows/UIDocumentBase.h"

#include "include/DataObjectHelpers.h"
#include "include/MUIResourceLoader.h"
#include "include/TextHelpers.h"
#include "include/UIUtils.h"
#include "platform/oleaut/OleAuto.h"
#include "platform/trace/Trace.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/UIStrings.h"

using vxLib::CVorPtr;

namespace {
const TraceSource kTrace = RegisterTraceSource("UIDocument");

// Takes over the BSTR and frees it, so the caller must not use it afterwards. Null gives an empty
// string, and the copy ends at the first zero unit.
std::u16string TakeBstr(BSTR text) {
    std::u16string out = text ? std::u16string(text) : std::u16string();
    SysFreeString(text);
    return out;
}
}  // namespace

HRESULT GetProductResourceFolder(std::u16string& folder) {
    folder.clear();
    const CResourceModule* module = ProductResourceLoader().GetResourceModule();
    if (!module) {
        return E_FAIL;
    }
    folder = module->Path();
    return S_OK;
}

HRESULT SetJsonMember(json::value* object, const WCHAR* name, json::value* member) {
    CJsonValue key;
    HRESULT hr = key.SetText(name);
    return FAILED(hr) ? hr : json::SetMember(object, key.Get(), member);
}

// Leaves out untouched when it returns false, unlike JsonToText, so a caller may put a default
// there first.
bool ReadDataText(IVorDataObject* data, DWORD key, std::u16string& out) {
    CWideText text;
    if (!data || FAILED(DataObjectGetString(data, key, text, E_FAIL)) || !text) {
        return false;
    }
    out = text.get();
    return true;
}

// Text is copied by its length, so embedded zero units survive. Other types go through a converted
// copy and one further call: the integer 42 fails both type tests, its copy becomes text, and the
// second call takes the text branch and gives "42".
bool JsonToText(const json::value* value, std::u16string& out) {
    out.clear();
    if (!value) {
        return false;
    }
    UINT type = 0;
    json::GetType(value, &type);
    if (type == VorJsonText) {
        const WCHAR* text = nullptr;
        UINT length = 0;
        if (json::GetText(value, &text, &length) != S_OK || !text) {
            return false;
        }
        out.assign(text, length);
        return true;
    }
    // Undefined and null count as no text; without this test they would go on to the conversion
    // like a number.
    if (type == VorJsonUndefined || type == VorJsonNull) {
        return false;
    }
    // The conversion works in place and value is const, so it is done on a copy, which clears
    // itself on return.
    CJsonValue copy;
    if (json::Copy(copy.Get(), value) != S_OK || json::ConvertToText(copy.Get(), 0) != S_OK) {
        return false;
    }
    return JsonToText(copy.Get(), out);
}

// The window and element pointers go before the holder, so the engine registration outlasts the
// interfaces received through it. The holder is a raw pointer and needs its Release here.
CUIDocumentBase::~CUIDocumentBase() {
    m_root.Release();
    m_window.Release();
    if (m_engineHolder) {
        m_engineHolder->Release();
    }
}

HRESULT CUIDocumentBase::GetAddress(BSTR* out) {
    if (!out) {
        return E_POINTER;
    }
    *out = SysAllocString((std::u16string(u"res://") + m_pageFile).c_str());
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The file name is ignored: every request gets the product's folder. When the module cannot be
// loaded the answer is S_FALSE with a null folder, which FAILED does not catch.
HRESULT CUIDocumentBase::GetResourceModule(const WCHAR*, BSTR* folder) {
    if (!folder) {
        return E_POINTER;
    }
    *folder = nullptr;
    std::u16string path;
    if (FAILED(GetProductResourceFolder(path))) {
        return S_FALSE;
    }
    *folder = SysAllocString(path.c_str());
    return *folder ? S_OK : E_OUTOFMEMORY;
}

// The holder doubles as the mark that registration is done, so a repeated call does not register
// again and overwrite a reference still to be released.
HRESULT CUIDocumentBase::SetGlobal(IVorHtmlGlobal* global) {
    if (!m_engineHolder) {
        RegisterEngine(global, &m_engineHolder);
    }
    return S_OK;
}

HRESULT CUIDocumentBase::OnWindowCreated(IVorHtmlWindow* window) {
    if (!window) {
        return E_INVALIDARG;
    }
    m_window = window;
    return S_OK;
}

HRESULT CUIDocumentBase::OnDocumentLoaded(IVorHtmlElement* root) {
    if (!root) {
        return E_INVALIDARG;
    }
    m_root = root;
    return S_OK;
}

// The engine holder stays until the destructor; only what belongs to this window is dropped.
HRESULT CUIDocumentBase::OnUnload() {
    m_root.Release();
    m_window.Release();
    return S_OK;
}

bool CUIDocumentBase::PostClose() {
    return m_window && m_window->PostMessage(WM_CLOSE, 0, 0);
}

HRESULT CUIDocumentBase::SetTitleFromString(UINT stringId) {
    std::u16string title;
    if (!m_window) {
        return E_UNEXPECTED;
    }
    if (!LoadLocalizedString(stringId, title)) {
        TraceError(kTrace, u"string %u is missing", stringId);
        return E_FAIL;
    }
    return m_window->SetTitle(title.c_str());
}

HRESULT CUIDocumentBase::SetAppIcon() {
    if (!m_window) {
        return E_UNEXPECTED;
    }
    std::u16string folder;
    std::u16string icon;
    // The same icon path serves as the big and the small icon below.
    if (FAILED(GetProductResourceFolder(folder)) ||
        !NS_TARVO_UTILS::CUIUtils::LoadAppIcon({folder}, icon)) {
        return E_FAIL;
    }
    return m_window->SetIcons(icon.c_str(), icon.c_str());
}

std::u16string CUIDocumentBase::ElementIdOf(IVorHtmlElement* element) {
    BSTR id = nullptr;
    // Compares with S_OK rather than using FAILED, so another success code also counts as having
    // no id.
    if (!element || element->GetAttribute(u"id", &id) != S_OK) {
        return std::u16string();
    }
    return TakeBstr(id);
}

// The id must not be null. An empty id would match every element without an id, because
// ElementIdOf returns an empty string for those.
bool CUIDocumentBase::IsClickOn(UINT code, IVorHtmlElement* target, const WCHAR* id) {
    const bool click = code == VOR_EVENT_BUTTON_CLICK || code == VOR_EVENT_HYPERLINK_CLICK ||
                       code == VOR_EVENT_ACTIVATE;
    return click && ElementIdOf(target) == id;
}

// The buffer must hold 257 units: a name of 256 passes the test and is copied with its terminator.
HRESULT CUIDocumentBase::CopyClassName(WCHAR* className, const std::u16string& name) {
    if (!className || name.size() > 256) {
        return E_INVALIDARG;
    }
    std::char_traits<char16_t>::copy(className, name.c_str(), name.size() + 1);
    return S_OK;
}

HRESULT CUIDocumentBase::FindElement(const WCHAR* id, CVorPtr<IVorHtmlElement>& out) const {
    // Released first, so that a failure cannot leave the caller with an element from an earlier
    // search.
    out.Release();
    if (!m_root) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = m_root->FindById(id, &out);
    // A search may succeed and still yield no element. That becomes E_FAIL here, which lets the
    // helpers below test only FAILED before they use the pointer.
    if (FAILED(hr) || !out) {
        TraceError(kTrace, u"element %s is missing", id);
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

HRESULT CUIDocumentBase::SetElementText(const WCHAR* id, const std::u16string& text) const {
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    return FAILED(hr) ? hr : element->SetText(text.c_str(), UINT(text.size()));
}

HRESULT CUIDocumentBase::GetElementValue(const WCHAR* id, std::u16string& out) const {
    out.clear();
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    if (FAILED(hr)) {
        return hr;
    }
    BSTR value = nullptr;
    hr = element->GetValue(&value);
    // Taken before hr is looked at, so a string returned along with a failure is freed too.
    out = TakeBstr(value);
    return hr;
}

HRESULT CUIDocumentBase::SetElementValue(const WCHAR* id, const std::u16string& value) const {
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    return FAILED(hr) ? hr : element->SetValue(value.c_str());
}

HRESULT CUIDocumentBase::SetElementAttribute(const WCHAR* id, const WCHAR* name,
                                             const WCHAR* value) const {
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    if (FAILED(hr)) {
        return hr;
    }
    return value ? element->SetAttribute(name, value) : element->RemoveAttribute(name);
}

// The attribute means hidden, hence the reversed sense: showing removes it, hiding sets it to "1".
HRESULT CUIDocumentBase::ShowElementById(const WCHAR* id, bool show) const {
    return SetElementAttribute(id, u"hide_inplace", show ? nullptr : u"1");
}

HRESULT CUIDocumentBase::EnableElementById(const WCHAR* id, bool enable) const {
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    return FAILED(hr) ? hr : EnableElement(element, enable, true);
}

HRESULT CUIDocumentBase::CheckElementById(const WCHAR* id, bool check) const {
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    return FAILED(hr) ? hr : CheckElement(element, check, true);
}

HRESULT CUIDocumentBase::IsElementChecked(const WCHAR* id, bool& checked) const {
    checked = false;
    CVorPtr<IVorHtmlElement> element;
    HRESULT hr = FindElement(id, element);
    if (FAILED(hr)) {
        return hr;
    }
    checked = HasState(element, VOR_STATE_CHECKED);
    return S_OK;
}

HRESULT CUIDocumentBase::CallPageFunction(IVorHtmlElement* element, const char* name, UINT argc,
                                          const json::value* argv, json::value* result) const {
    IVorHtmlElement* on = element ? element : m_root.Get();
    if (!on) {
        return E_UNEXPECTED;
    }
    // Receives the answer when the caller wants none, and clears it on return, so the page
    // function always has somewhere to write.
    CJsonValue ignored;
    const HRESULT hr = on->CallFunction(name, argc, argv, result ? result : ignored.Get());
    if (FAILED(hr)) {
        TraceError(kTrace, u"page function %S failed: 0x%08X", name, uint32_t(hr));
    }
    return hr;
}

HRESULT CUIDocumentBase::CallPageFunctionText(const char* name, const std::u16string& text) const {
    CJsonValue argument;
    HRESULT hr = argument.SetText(text);
    // A single value serves as an argument array of length 1; it lives until the call has
    // returned.
    return FAILED(hr) ? hr : CallPageFunction(nullptr, name, 1, argument.Get());
}
