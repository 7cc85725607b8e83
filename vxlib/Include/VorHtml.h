// The HTML UI engine: it lays out pages in windows, keeps their element
// trees and calls the documents back. The engine object shows documents; the
// global interface handles json::value, the engine's value type; elements and
// windows are objects the engine hands to the documents. A document answers
// IUIDocument (the engine's calls into it) and, where it takes data before its
// window exists, IUIDataSink.
//
// Result codes: 0 (S_OK) on success unless an operation says otherwise.
// Texts are UTF-16 unless a name says Utf8.
#pragma once

#include "platform/messages/Messages.h"
#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

inline constexpr CLSID CLSID_VorHtmlEngine = MakeGuid("{F6B6CC74-A01D-4B2C-A968-3B188958F879}");
inline constexpr IID IID_IVorHtmlEngine = MakeGuid("{3EA38518-494C-40D1-936F-658E01F6A88D}");
inline constexpr CLSID CLSID_VorHtmlHelper = MakeGuid("{A487C916-1767-453F-81D5-CCADCA82A69D}");
inline constexpr IID IID_IVorHtmlHelper = MakeGuid("{1FF84EAA-88C8-47B9-9354-1862FEF74371}");
inline constexpr IID IID_IUIDocument = MakeGuid("{3FE4ECFF-6E5B-4DA5-AF79-2C47D8DCC1EF}");
inline constexpr IID IID_IUIDataSink = MakeGuid("{E64B6FC3-C292-4C7A-83C3-96BE53CDFFA9}");
inline constexpr IID IID_IUIDataUpdate = MakeGuid("{14282E1B-3878-4B99-80B7-66E77279CD25}");
inline constexpr IID IID_IUIDocumentObject = MakeGuid("{8BF5DD45-CEB2-47D6-860F-6E89DA908244}");
// The engine's interface for tests: page-side actions and the choice of the
// back end. Not used by the system's code.
inline constexpr IID IID_IVorHtmlEngineTest = MakeGuid("{0C3E5B7A-94D1-4F62-8B1E-2A7D6C40E915}");
inline constexpr IID IID_IUIDocumentEvents = MakeGuid("{B6082644-D931-488D-BD05-5CAD4E451B8D}");

// The engine module's file names in the install folder.
inline constexpr const WCHAR* kHtmlEngineFileDirect2D = u"VORHTMDX.DLL";
inline constexpr const WCHAR* kHtmlEngineFilePlain = u"VORHTML.DLL";
// The creation result that makes the loaders try the plain file.
inline constexpr HRESULT VOR_E_HTMLENGINE_RETRYPLAIN = HRESULT(0x80018686u);
// The page has no script function of that name.
inline constexpr HRESULT VOR_E_HTML_NOFUNCTION = HRESULT(0x80020006u);
// An element or window used from another thread than its document's.
inline constexpr HRESULT VOR_E_HTML_WRONGTHREAD = HRESULT(0x8001010Eu);
// The window of the element or document is gone.
inline constexpr HRESULT VOR_E_HTML_GONE = HRESULT(0x80070578u);

namespace json {
// 16 bytes, all zero = undefined. Handled only through the global interface:
// a value that holds something owns engine memory until it is cleared.
struct value {
    uint32_t type = 0;
    uint32_t reserved = 0;
    void* data = nullptr;
};
static_assert(sizeof(value) == 16);
}  // namespace json

// Types of json::value.
enum VorJsonType : uint32_t {
    VorJsonUndefined = 0,
    VorJsonNull = 1,
    VorJsonBoolean = 2,
    VorJsonInteger = 3,
    VorJsonFloat = 4,
    VorJsonText = 5,
    VorJsonArray = 6,
    VorJsonObject = 7,
};
// The unit flag of SetText for names converted from narrow text.
inline constexpr UINT VOR_JSON_TEXT_FROM_NARROW = 0xFFFF;

// The global interface: slots 3 to 28 in this order.
struct IVorHtmlGlobal : IVorBase {
    virtual HRESULT Init(json::value* value) = 0;                           // 3
    virtual HRESULT Clear(json::value* value) = 0;                          // 4
    virtual HRESULT GetType(const json::value* value, UINT* type) = 0;      // 5
    virtual HRESULT Copy(json::value* target, const json::value* source) = 0;  // 6
    virtual HRESULT SetNull(json::value* value) = 0;                        // 7
    virtual HRESULT GetBool(const json::value* value, bool* out) = 0;       // 8
    // The text stays valid until the value changes.
    virtual HRESULT GetText(const json::value* value, const WCHAR** text, UINT* length) = 0;  // 9
    virtual HRESULT SetText(json::value* value, const WCHAR* text, UINT length, UINT unitFlag) = 0;
    // 0 when read: integers, booleans and floats (cut toward zero).
    virtual HRESULT GetNumber(const json::value* value, int64_t* out) = 0;  // 11
    // type VorJsonBoolean or VorJsonInteger; reserved 0.
    virtual HRESULT SetInteger(json::value* value, int64_t number, UINT type, UINT reserved) = 0;
    virtual HRESULT GetFloat(const json::value* value, double* out) = 0;    // 13
    virtual HRESULT SetFloat(json::value* value, double number) = 0;        // 14
    virtual HRESULT GetLength(const json::value* value, UINT* length) = 0;  // 15 array or object
    // A copy of the item into out.
    virtual HRESULT GetArrayItem(const json::value* array, UINT index, json::value* out) = 0;
    virtual HRESULT GetMember(const json::value* object, const WCHAR* name, json::value* out) = 0;
    virtual HRESULT GetMemberAt(const json::value* object, UINT index, json::value* name,
                                json::value* out) = 0;                      // 18
    virtual HRESULT MakeArray(json::value* value) = 0;                      // 19
    virtual HRESULT MakeObject(json::value* value) = 0;                     // 20
    // The array grows to index + 1 with undefined items where needed.
    virtual HRESULT SetArrayItem(json::value* array, UINT index, const json::value* item) = 0;
    virtual HRESULT AppendItem(json::value* array, const json::value* item) = 0;  // 22
    virtual HRESULT RemoveMember(json::value* object, const WCHAR* name) = 0;      // 23
    // The key is a text value; a member of that name is replaced.
    virtual HRESULT SetMember(json::value* object, const json::value* key,
                              const json::value* member) = 0;               // 24
    // Parses JSON text (UTF-8); E_INVALIDARG for text that is not JSON.
    virtual HRESULT ParseUtf8(json::value* value, const char* text, UINT length) = 0;  // 25
    // Converts the value in place to its text: a text stays as it is unless
    // flags is 1, which gives its JSON form.
    virtual HRESULT ConvertToText(json::value* value, UINT flags) = 0;      // 26
    // The JSON text of the value (UTF-8) into buffer; sizeBytes in: capacity,
    // out: bytes needed including the terminator.
    virtual HRESULT ToJsonUtf8(const json::value* value, char* buffer, UINT* sizeBytes) = 0;
    virtual bool Equals(const json::value* a, const json::value* b) = 0;    // 28
};

// State bits of elements.
inline constexpr UINT VOR_STATE_ACTIVE = 4;
inline constexpr UINT VOR_STATE_FOCUS = 8;
inline constexpr UINT VOR_STATE_VISITED = 16;
inline constexpr UINT VOR_STATE_CHECKED = 64;
inline constexpr UINT VOR_STATE_DISABLED = 128;
inline constexpr UINT VOR_STATE_EXPANDED = 512;
inline constexpr UINT VOR_STATE_COLLAPSED = 1024;
inline constexpr UINT VOR_STATE_INCOMPLETE = 0x800;
// Cleared together with the focus.
inline constexpr UINT VOR_STATE_FOCUSABLE = 0x20000;

// Event codes the documents act on.
inline constexpr UINT VOR_EVENT_BUTTON_CLICK = 0;
inline constexpr UINT VOR_EVENT_HYPERLINK_CLICK = 128;
inline constexpr UINT VOR_EVENT_ACTIVATE = 145;

// An element of a live document. Only its document's thread uses it.
struct IVorHtmlElement : IVorBase {
    // The element whose id attribute is id, in this element's subtree.
    virtual HRESULT FindById(const WCHAR* id, IVorHtmlElement** out) = 0;
    // The first match of a CSS selector in this subtree: 0 when found, 1 when
    // nothing matches (out null), E_INVALIDARG for a selector not understood.
    virtual HRESULT SelectFirst(const WCHAR* selector, IVorHtmlElement** out) = 0;
    // Every match in document order: an index collection of elements.
    virtual HRESULT SelectAll(const WCHAR* selector, IVorIndexValueCollection** out) = 0;
    virtual HRESULT SetText(const WCHAR* text, UINT length) = 0;
    virtual HRESULT SetTextUtf8(const char* text, UINT lengthBytes) = 0;
    virtual HRESULT SetHtml(const WCHAR* html, UINT length) = 0;
    virtual HRESULT SetHtmlUtf8(const char* html, UINT lengthBytes) = 0;
    // The text content as a new BSTR.
    virtual HRESULT GetText(BSTR* out) = 0;
    virtual HRESULT SetAttribute(const WCHAR* name, const WCHAR* value) = 0;
    virtual HRESULT RemoveAttribute(const WCHAR* name) = 0;
    // 0 and a new BSTR; 1 and null when the attribute is absent.
    virtual HRESULT GetAttribute(const WCHAR* name, BSTR* out) = 0;
    virtual HRESULT GetValue(BSTR* out) = 0;
    virtual HRESULT SetValue(const WCHAR* value) = 0;
    virtual HRESULT GetState(UINT* bits) = 0;
    // Sets the bits of set, then clears those of clear.
    virtual HRESULT SetState(UINT set, UINT clear) = 0;
    // Calls the page's script function with this element as `this`.
    virtual HRESULT CallFunction(const char* name, UINT argc, const json::value* argv,
                                 json::value* result) = 0;
    virtual HRESULT GetTagName(BSTR* out) = 0;
};

// The window of a document.
struct IVorHtmlWindow : IVorBase {
    virtual HWND GetHandle() = 0;
    virtual INT GetWidth() = 0;
    virtual INT GetHeight() = 0;
    virtual HRESULT SetWindowPos(HWND after, INT x, INT y, INT width, INT height, UINT flags) = 0;
    virtual HRESULT SetTitle(const WCHAR* title) = 0;
    // The window's icons: picture files (Windows-form paths) of icon
    // resources, as CUIUtils::LoadAppIcon finds them; null leaves one as it is.
    virtual HRESULT SetIcons(const WCHAR* bigIconFile, const WCHAR* smallIconFile) = 0;
    virtual HRESULT ShowWindow(INT command) = 0;
    virtual LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL PostMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// What the engine calls on a document, all on the document's thread.
struct IUIDocument : IVorBase {
    // "res://" and a file name, as a new BSTR.
    virtual HRESULT GetAddress(BSTR* out) = 0;
    // The resource module that holds a file of the document's pages. On this
    // system a resource module is a folder: its Windows-form path as a new
    // BSTR, or 1 and null when the document has none.
    virtual HRESULT GetResourceModule(const WCHAR* fileName, BSTR* folder) = 0;
    // The engine's global interface; the document keeps the first it gets.
    virtual HRESULT SetGlobal(IVorHtmlGlobal* global) = 0;
    // A failure stops the window. className holds 256 units and the terminator.
    virtual HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) = 0;
    virtual HRESULT OnWindowCreated(IVorHtmlWindow* window) = 0;
    virtual HRESULT OnDocumentLoaded(IVorHtmlElement* root) = 0;
    // target: the element the event is for; source: where it started.
    virtual HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                                   const json::value* parameters, bool* handled) = 0;
    virtual HRESULT OnScriptCall(const char* name, UINT argc, const json::value* argv,
                                 json::value* result, bool* handled) = 0;
    virtual HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                                    LRESULT* result) = 0;
    // The window is going; the document lets go of its window and elements.
    virtual HRESULT OnUnload() = 0;
};

// Kinds of the engine's key events.
enum VorHtmlKeyKind : UINT {
    VorHtmlKeyDown = 0,
    VorHtmlKeyUp = 1,
    VorHtmlKeyChar = 2,  // code: the character; Ctrl with a letter gives 1 to 26
};

// What a document may hear besides IUIDocument, on the document's thread: the
// engine's key events (E_NOTIMPL: the engine goes on with its own handling)
// and its window being shown again for another launch.
struct IUIDocumentEvents : IVorBase {
    virtual HRESULT OnKeyEvent(UINT kind, UINT code, bool* handled) = 0;
    virtual HRESULT OnShownAgain(BOOL flag) = 0;
};

struct IUIDataSink : IVorBase {
    virtual HRESULT SetData(IVorDataObject* data) = 0;
};

struct IUIDataUpdate : IVorBase {
    virtual HRESULT UpdateData(IVorDataObject* data) = 0;
};

// The creation interface of document objects; the document itself answers
// IUIDocument.
struct IUIDocumentObject : IVorBase {};

struct IVorHtmlEngine : IVorBase {
    // Creates the document's window on the calling thread and loads its page;
    // returns once the window exists. The caller's thread pumps its messages.
    virtual HRESULT ShowDocument(HWND parent, IUIDocument* document, HWND* window) = 0;
    // ShowDocument, then pumps the calling thread's messages until the window
    // is gone; exitCode gets the code of a WM_QUIT that ended the run early.
    virtual HRESULT RunDocument(HWND parent, IUIDocument* document, INT* exitCode) = 0;
    virtual HRESULT GetGlobal(IVorHtmlGlobal** out) = 0;
};

// The helper object hands documents the global interface too.
struct IVorHtmlHelper : IVorBase {
    virtual HRESULT GetGlobal(IVorHtmlGlobal** out) = 0;
};

// Back ends of the engine.
enum VorHtmlBackEnd : UINT {
    VorHtmlBackEndAuto = 0,      // the web view when a display is there, else headless
    VorHtmlBackEndHeadless = 1,  // an element tree, synchronous and deterministic
    VorHtmlBackEndWebView = 2,
};

// Page-side actions for tests, run as the page would run them. Each runs on
// the document's thread and pumps its messages until the page has answered.
struct IVorHtmlEngineTest : IVorBase {
    // The back end of documents shown from now on in this process.
    virtual HRESULT SelectBackEnd(UINT backEnd) = 0;
    virtual UINT GetBackEnd() = 0;
    // A click on the element with that id (a link gives the hyperlink code).
    virtual HRESULT Click(HWND window, const WCHAR* elementId) = 0;
    // The page calls the document's script function with JSON arguments
    // (UTF-8 array text); resultJson gets the JSON of the answer.
    virtual HRESULT CallNative(HWND window, const char* name, const char* argsJson,
                               BSTR* resultJson) = 0;
    // Headless pages have no script: a test gives the page functions. The
    // callback gets the JSON of the arguments and gives that of the result.
    using PageFunction = HRESULT (*)(void* context, const WCHAR* elementId, const char* argsJson,
                                     BSTR* resultJson);
    virtual HRESULT SetPageFunction(const char* name, PageFunction function, void* context) = 0;
    // Writes a PNG of what the window shows (the web view only).
    virtual HRESULT SaveSnapshot(HWND window, const WCHAR* hostPngPath) = 0;
    // A key event of the window, as the user's key press gives it.
    virtual HRESULT PressKey(HWND window, UINT kind, UINT code) = 0;
};
