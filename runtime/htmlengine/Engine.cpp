// The engine object: it makes a window of the platform for each document on
// the document's thread, gives it a view of the chosen back end, and turns
// what the page reports into the document's callbacks on that thread.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/htmlengine/Backend.h"
#include "runtime/htmlengine/Json.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace vxhtml {
namespace {

// Shows documents as windows and carries calls both ways between a document and its page. Creating
// the window enters a CDocumentHost in a map keyed by window handle; elements and window objects
// keep only the handle and look the host up for each call, so they may outlive the window and then
// answer VOR_E_HTML_GONE. Reports from the page queue up in the Site, and WM_VX_INBOUND makes the
// window's thread hand them to the document. The map has a lock, but hosts and views are used on
// the window's own thread.
const TraceSource kTrace = RegisterTraceSource("vorhtml");

// One choice for the whole process. It affects documents shown after it is set; an open document
// keeps the view it was made with.
std::atomic<UINT> g_backEnd{VorHtmlBackEndAuto};

// An explicit choice wins, then the environment variable, then whether a web view is available. A
// variable with any other text, such as "Headless" with a capital, is passed over and the
// availability decides.
UINT ResolveBackEnd() {
    const UINT chosen = g_backEnd.load();
    if (chosen != VorHtmlBackEndAuto) {
        return chosen;
    }
    if (const char* forced = std::getenv("VX_HTML_BACKEND")) {
        if (std::string_view(forced) == "headless") {
            return VorHtmlBackEndHeadless;
        }
        if (std::string_view(forced) == "webview") {
            return VorHtmlBackEndWebView;
        }
    }
    return WebViewAvailable() ? VorHtmlBackEndWebView : VorHtmlBackEndHeadless;
}

// The length is passed, so null characters inside the text survive. Empty text gives an empty
// string and not null, which lets callers read null as out of memory.
BSTR NewBstr(const std::u16string& text) {
    return SysAllocStringLen(text.c_str(), UINT(text.size()));
}

class CDocumentHost;

// Windows of documents, found by handle from the window procedure and from
// the elements and window objects the documents hold.
std::mutex& HostLock() {
    static std::mutex lock;
    return lock;
}
std::map<HWND, CDocumentHost*>& Hosts() {
    // The map is allocated once and never freed, so static destruction at exit cannot take it away
    // from a window that is still closing.
    static auto* hosts = new std::map<HWND, CDocumentHost*>;
    return *hosts;
}

// The lock covers only the lookup, not the use of the pointer. The pointer stays good because a
// host is deleted on its window's thread; code there that has called into the document must look
// the host up again, as the document may have closed the window.
CDocumentHost* FindHost(HWND window) {
    std::lock_guard guard(HostLock());
    auto found = Hosts().find(window);
    return found == Hosts().end() ? nullptr : found->second;
}

// State of one document window: a counted reference to the document, the site shared with the
// view, the view itself and the last accepted geometry. Show creates it, the window takes it over
// at WM_NCCREATE, and WM_NCDESTROY deletes it.
class CDocumentHost {
public:
    CDocumentHost(IUIDocument* document, UINT backEnd) : m_document(document), m_backEnd(backEnd) {
        m_document->AddRef();
    }
    ~CDocumentHost() { ReleaseDocument(); }

    HWND window = nullptr;
    std::shared_ptr<Site> site;
    std::unique_ptr<View> view;
    Geometry geometry;
    UINT BackEnd() const { return m_backEnd; }
    IUIDocument* Document() const { return m_document; }

    void RunInbound();
    // Runs at WM_DESTROY and again at WM_NCDESTROY; the second run returns at once because the
    // document is already released. The order matters: the document hears OnUnload while its view
    // is still open, waiting calls are answered before the view closes, and the document reference
    // goes last.
    void Unload() {
        if (!m_document) {
            return;
        }
        m_document->OnUnload();
        // Calls the page still waits for are answered, so that no promise of
        // the page is left hanging.
        Inbound work;
        while (site && site->Take(work)) {
            // Loads, events and keys still in the queue are dropped; only a call carries a reply
            // that has to be given.
            if (work.kind == Inbound::Call && work.reply) {
                work.reply(VOR_E_HTML_GONE, "null");
            }
        }
        if (view) {
            view->Close();
        }
        ReleaseDocument();
    }

private:
    void ReleaseDocument() {
        if (m_document) {
            IUIDocument* document = m_document;
            // The member is cleared before Release, because the last Release runs the document's
            // destructor, and code reached from there must find no document here.
            m_document = nullptr;
            document->Release();
        }
    }

    IUIDocument* m_document;
    UINT m_backEnd;
};

// The host of a window, for a call on the window's own thread.
HRESULT HostForCall(HWND window, CDocumentHost*& host) {
    host = FindHost(window);
    // A window whose view is not made yet counts as gone too. Callers can thus use host->view
    // without a check of their own once this returns S_OK.
    if (!host || !host->view) {
        return VOR_E_HTML_GONE;
    }
    // Views work on the thread of their window, so a call from another thread is refused and not
    // passed on. The host is set back to null so that nothing is left to use by mistake.
    if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        host = nullptr;
        return VOR_E_HTML_WRONGTHREAD;
    }
    return S_OK;
}

// An element is a window handle plus a key, with no reference to the host or view. A document may
// keep it as long as it likes; every operation on the page goes through Run, which finds the view
// afresh.
class CElement final : public IVorHtmlElement, public IVorBaseImpl {
public:
    CElement(HWND window, ElementKey key) : m_window(window), m_key(std::move(key)) {}

    static IVorHtmlElement* Make(HWND window, ElementKey key) {
        auto* element = new CElement(window, std::move(key));
        // This reference belongs to the caller, who must release it or hand it out.
        element->InternalAddRef();
        return element;
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorHtmlElement*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT FindById(const WCHAR* id, IVorHtmlElement** out) override {
        // The null check sits inside the operation, so the output is cleared and the window
        // checked first: a null id on a closed window gives VOR_E_HTML_GONE, not E_INVALIDARG.
        return Find(out, [&](View& view, ElementKey& found) {
            return id ? view.FindById(m_key, id, found) : E_INVALIDARG;
        });
    }
    HRESULT SelectFirst(const WCHAR* selector, IVorHtmlElement** out) override {
        return Find(out, [&](View& view, ElementKey& found) {
            if (!selector) {
                return E_INVALIDARG;
            }
            std::vector<ElementKey> matches;
            HRESULT hr = view.Select(m_key, selector, false, matches);
            // With no match the key stays empty, and Find turns that into S_FALSE with a null
            // output.
            if (SUCCEEDED(hr) && !matches.empty()) {
                found = matches.front();
            }
            return hr;
        });
    }
    // No match is a success here: the caller gets an empty collection, not S_FALSE as from
    // SelectFirst. The query runs before the collection is made, so a failed query has nothing to
    // free.
    HRESULT SelectAll(const WCHAR* selector, IVorIndexValueCollection** out) override {
        if (!out || !selector) {
            return E_POINTER;
        }
        *out = nullptr;
        std::vector<ElementKey> matches;
        HRESULT hr = Run([&](View& view) { return view.Select(m_key, selector, true, matches); });
        if (FAILED(hr)) {
            return hr;
        }
        IVorIndexValueCollection* list = vxLib::CreateIndexValueCollection();
        if (!list) {
            return E_OUTOFMEMORY;
        }
        for (auto& match : matches) {
            IVorHtmlElement* element = Make(m_window, std::move(match));
            list->AppendObject(element);
            // Gives back Make's reference; from here the element lives only by what the collection
            // holds.
            element->Release();
        }
        *out = list;
        return S_OK;
    }
    HRESULT SetText(const WCHAR* text, UINT length) override {
        // Null with length 0 is accepted as empty text; null with a length is an error. The length
        // counts UTF-16 units, and the text needs no terminator.
        if (!text && length) {
            return E_POINTER;
        }
        std::u16string value(text ? text : u"", length);
        return Run([&](View& view) { return view.SetContent(m_key, value, false); });
    }
    HRESULT SetTextUtf8(const char* text, UINT lengthBytes) override {
        std::u16string value;
        HRESULT hr = FromUtf8(text, lengthBytes, value);
        return FAILED(hr) ? hr : Run([&](View& view) { return view.SetContent(m_key, value, false); });
    }
    HRESULT SetHtml(const WCHAR* html, UINT length) override {
        if (!html && length) {
            return E_POINTER;
        }
        std::u16string value(html ? html : u"", length);
        return Run([&](View& view) { return view.SetContent(m_key, value, true); });
    }
    HRESULT SetHtmlUtf8(const char* html, UINT lengthBytes) override {
        std::u16string value;
        HRESULT hr = FromUtf8(html, lengthBytes, value);
        return FAILED(hr) ? hr : Run([&](View& view) { return view.SetContent(m_key, value, true); });
    }
    HRESULT GetText(BSTR* out) override {
        return Read(out, [&](View& view, std::u16string& text) { return view.GetText(m_key, text); });
    }
    HRESULT SetAttribute(const WCHAR* name, const WCHAR* value) override {
        // A null value is refused because the view reads a null pointer as a request to remove the
        // attribute; RemoveAttribute is the way to ask for that.
        if (!name || !value) {
            return E_POINTER;
        }
        std::u16string text(value);
        return Run([&](View& view) { return view.SetAttribute(m_key, name, &text); });
    }
    HRESULT RemoveAttribute(const WCHAR* name) override {
        if (!name) {
            return E_POINTER;
        }
        return Run([&](View& view) { return view.SetAttribute(m_key, name, nullptr); });
    }
    // Keeps a missing attribute apart from an empty one: missing gives S_FALSE and a null output,
    // empty gives S_OK and an empty string. The extra flag is why this does not go through Read.
    HRESULT GetAttribute(const WCHAR* name, BSTR* out) override {
        if (!name || !out) {
            return E_POINTER;
        }
        *out = nullptr;
        bool present = false;
        std::u16string text;
        HRESULT hr =
            Run([&](View& view) { return view.GetAttribute(m_key, name, text, present); });
        if (FAILED(hr)) {
            return hr;
        }
        if (!present) {
            return S_FALSE;
        }
        *out = NewBstr(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetValue(BSTR* out) override {
        return Read(out, [&](View& view, std::u16string& text) { return view.GetValue(m_key, text); });
    }
    HRESULT SetValue(const WCHAR* value) override {
        if (!value) {
            return E_POINTER;
        }
        std::u16string text(value);
        return Run([&](View& view) { return view.SetValue(m_key, text); });
    }
    HRESULT GetState(UINT* bits) override {
        if (!bits) {
            return E_POINTER;
        }
        return Run([&](View& view) { return view.GetState(m_key, *bits); });
    }
    HRESULT SetState(UINT set, UINT clear) override {
        return Run([&](View& view) { return view.SetState(m_key, set, clear); });
    }
    // Packs the arguments into one JSON array, so the values 1 and "a" reach the view as [1,"a"],
    // and parses the text that comes back. The result is written only when the call succeeded and
    // its answer parses; otherwise it keeps what the caller had in it.
    HRESULT CallFunction(const char* name, UINT argc, const json::value* argv,
                         json::value* result) override {
        if (!name || (argc && !argv)) {
            return E_POINTER;
        }
        JsonData args;
        args.type = VorJsonArray;
        for (UINT i = 0; i < argc; ++i) {
            const JsonData* item = DataOf(&argv[i]);
            JsonData null;
            null.type = VorJsonNull;
            // A value without data travels as null and is not skipped, so the arguments after it
            // keep their positions.
            args.items.push_back(item ? *item : null);
        }
        std::string answer;
        HRESULT hr = Run([&](View& view) {
            return view.CallFunction(m_key, name, ToJson(args), answer);
        });
        if (SUCCEEDED(hr) && result) {
            JsonData data;
            if (ParseJson(answer, data)) {
                Assign(result, std::move(data));
            }
        }
        return hr;
    }
    HRESULT GetTagName(BSTR* out) override {
        return Read(out, [&](View& view, std::u16string& text) { return view.GetTag(m_key, text); });
    }

private:
    // Converts before the view is touched, so malformed UTF-8 ends in E_INVALIDARG with the page
    // unchanged. The length is in bytes, and null is accepted only with length 0.
    static HRESULT FromUtf8(const char* text, UINT lengthBytes, std::u16string& out) {
        if (!text && lengthBytes) {
            return E_POINTER;
        }
        auto converted = Utf8ToUtf16(std::string_view(text ? text : "", lengthBytes));
        if (!converted) {
            return E_INVALIDARG;
        }
        out = std::move(*converted);
        return S_OK;
    }
    // The single gate to the view for elements: it checks window and thread, then runs the
    // operation. The operation is not called at all when the check fails.
    template <class F>
    HRESULT Run(F&& operation) {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(m_window, host);
        return FAILED(hr) ? hr : operation(*host->view);
    }
    // Shared path of the string getters. The output is null after every failure, including a
    // failed allocation; on success the caller owns the string and frees it with SysFreeString.
    template <class F>
    HRESULT Read(BSTR* out, F&& operation) {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        std::u16string text;
        HRESULT hr = Run([&](View& view) { return operation(view, text); });
        if (FAILED(hr)) {
            return hr;
        }
        *out = NewBstr(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    template <class F>
    HRESULT Find(IVorHtmlElement** out, F&& operation) {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        ElementKey found;
        HRESULT hr = Run([&](View& view) { return operation(view, found); });
        if (FAILED(hr)) {
            return hr;
        }
        // The headless tree fills node and the web page fills handle, so a key with neither means
        // that nothing was found.
        if (!found.node && found.handle == 0) {
            return S_FALSE;
        }
        *out = Make(m_window, std::move(found));
        return S_OK;
    }

    HWND m_window;
    ElementKey m_key;
};

// The document's handle on its window. Like an element it keeps only the window handle and looks
// the host up for each call that needs the view or the geometry.
class CWindowObject final : public IVorHtmlWindow, public IVorBaseImpl {
public:
    explicit CWindowObject(HWND window) : m_window(window) {}

    HRESULT QueryInterface(REFIID iid, void** out) override {
        return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorHtmlWindow*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HWND GetHandle() override { return m_window; }
    // Answers from the recorded geometry and not from the window: 480 until a new size is
    // accepted, and 0 once the window is gone or when asked from another thread.
    INT GetWidth() override {
        CDocumentHost* host = nullptr;
        return SUCCEEDED(HostForCall(m_window, host)) ? host->geometry.width : 0;
    }
    INT GetHeight() override {
        CDocumentHost* host = nullptr;
        return SUCCEEDED(HostForCall(m_window, host)) ? host->geometry.height : 0;
    }
    // SWP_NOSIZE 1 and SWP_NOMOVE 2 keep the size or the place.
    HRESULT SetWindowPos(HWND, INT x, INT y, INT width, INT height, UINT flags) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(m_window, host);
        if (FAILED(hr)) {
            return hr;
        }
        // Works on a copy that is stored only after the view accepts it, so a refused change
        // leaves the recorded geometry as it was.
        Geometry next = host->geometry;
        if (!(flags & 2)) {
            next.x = x;
            next.y = y;
        }
        if (!(flags & 1)) {
            // The limits apply only when the size is to change. With flags 1 a width of 0 is
            // ignored and the call just moves the window; with flags 0 it is refused, and the move
            // with it.
            if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
                return E_INVALIDARG;
            }
            next.width = width;
            next.height = height;
        }
        hr = host->view->SetGeometry(next);
        if (SUCCEEDED(hr)) {
            host->geometry = next;
        }
        return hr;
    }
    HRESULT SetTitle(const WCHAR* title) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(m_window, host);
        return FAILED(hr) ? hr : host->view->SetTitle(title ? title : u"");
    }
    HRESULT SetIcons(const WCHAR* bigIconFile, const WCHAR* smallIconFile) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(m_window, host);
        if (FAILED(hr)) {
            return hr;
        }
        // One picture serves both sizes: the desktop scales it.
        const WCHAR* file = bigIconFile ? bigIconFile : smallIconFile;
        // With neither picture given, the present icon stays and the call succeeds.
        if (!file) {
            return S_OK;
        }
        const HostPathResult hostFile = WindowsPathToHost(file);
        if (!hostFile.Ok()) {
            return E_INVALIDARG;
        }
        return host->view->SetIcon(hostFile.hostPath);
    }
    HRESULT ShowWindow(INT command) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(m_window, host);
        if (FAILED(hr)) {
            return hr;
        }
        ::ShowWindow(m_window, command);
        return S_OK;
    }
    LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        return SendMessageW(m_window, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
        return PostMessageW(m_window, message, wParam, lParam);
    }

private:
    HWND m_window;
};

// Empties the queue in one go, so one message may serve several pieces of work and a later message
// may find none. Each callback runs under an extra reference to the document, because the callback
// can close the window and thereby drop the host's own reference.
void CDocumentHost::RunInbound() {
    Inbound work;
    // The document may close its window from a callback: this host is then
    // gone, so its site is held apart and the window checked each round.
    std::shared_ptr<Site> held = site;
    const HWND own = window;
    while (held && held->Take(work)) {
        // The map is asked first on purpose: after a callback has closed the window, this host is
        // deleted, and m_document may be read only once the map still shows it. The rest of the
        // queue is then drained, with calls answered and other work dropped.
        if (FindHost(own) != this || !m_document) {
            if (work.kind == Inbound::Call && work.reply) {
                work.reply(VOR_E_HTML_GONE, "null");
            }
            continue;
        }
        IUIDocument* document = m_document;
        document->AddRef();
        switch (work.kind) {
            case Inbound::Loaded: {
                IVorHtmlElement* root = CElement::Make(own, view->Root());
                document->OnDocumentLoaded(root);
                root->Release();
                break;
            }
            case Inbound::Event: {
                // Both elements are made for this one callback and released after it; a document
                // that wants to keep one has to add its own reference.
                IVorHtmlElement* target = CElement::Make(own, work.target);
                IVorHtmlElement* source = CElement::Make(own, work.source);
                json::value parameters;
                Global()->ParseUtf8(&parameters, work.json.data(), UINT(work.json.size()));
                bool handled = false;
                document->OnElementEvent(work.code, target, source, &parameters, &handled);
                Free(&parameters);
                target->Release();
                source->Release();
                // Counted after the callback, so a test waiting in Click resumes only when the
                // document is done with the event. The count goes through the held site, as the
                // host may be gone by now.
                ++held->delivered;
                break;
            }
            case Inbound::Call: {
                JsonData args;
                std::vector<json::value> argv;
                // Arguments that are not a JSON array reach the document as an empty list; the
                // call is still made, so the page still gets its answer.
                if (ParseJson(work.json, args) && args.type == VorJsonArray) {
                    argv.resize(args.items.size());
                    for (size_t i = 0; i < args.items.size(); ++i) {
                        Assign(&argv[i], args.items[i]);
                    }
                }
                json::value result;
                bool handled = false;
                HRESULT hr = document->OnScriptCall(work.name.c_str(), UINT(argv.size()),
                                                    argv.data(), &result, &handled);
                // A document that succeeds without marking the call as handled does not know the
                // function, and the page is told so. A failure code of the document's own is
                // passed on as it is.
                if (SUCCEEDED(hr) && !handled) {
                    hr = VOR_E_HTML_NOFUNCTION;
                }
                const JsonData* answer = DataOf(&result);
                // The answer is turned into text before the result value is freed; a result
                // without data becomes "null".
                const std::string text = answer ? ToJson(*answer) : std::string("null");
                for (auto& value : argv) {
                    Free(&value);
                }
                Free(&result);
                ++held->delivered;
                if (work.reply) {
                    work.reply(hr, text);
                }
                break;
            }
            case Inbound::Key: {
                // Only documents that hear key events get them; the engine's
                // own handling goes on whatever they answer.
                IUIDocumentEvents* events = nullptr;
                if (SUCCEEDED(document->QueryInterface(IID_IUIDocumentEvents,
                                                       reinterpret_cast<void**>(&events))) &&
                    events) {
                    bool handled = false;
                    events->OnKeyEvent(work.keyKind, work.code, &handled);
                    events->Release();
                }
                // Counted for documents without key events as well, or PressKey would wait for its
                // whole time limit on them.
                ++held->delivered;
                break;
            }
        }
        document->Release();
    }
}

// Window procedure of every document window. The engine takes its own messages first, then the
// document is offered the rest, and what it leaves unhandled gets the default treatment. Messages
// that arrive before WM_NCCREATE or after the host has left the map go straight to the default.
LRESULT HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* host = static_cast<CDocumentHost*>(create->lpCreateParams);
        // The host pointer comes from the last argument of CreateWindowExW. Entering it in the map
        // here, and not after the creation returns, lets the later creation messages reach the
        // document.
        if (host) {
            host->window = window;
            std::lock_guard guard(HostLock());
            Hosts()[window] = host;
        }
        // Zero would make the window's creation fail.
        return TRUE;
    }
    CDocumentHost* host = FindHost(window);
    if (!host) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_VX_INBOUND) {
        host->RunInbound();
        return 0;
    }
    // The view is kept in step, and the message then goes on to the document. The view is null
    // while the window is being created, hence the test.
    if (message == WM_SHOWWINDOW && host->view) {
        host->view->Show(wParam != 0);
    }
    // Other size changes, such as maximising, do not reach the view from here.
    if (message == WM_SIZE && host->view &&
        (wParam == SIZE_MINIMIZED || wParam == SIZE_RESTORED)) {
        host->view->SetMinimized(wParam == SIZE_MINIMIZED);
    }
    if (message == WM_VX_MINIMIZED) {
        // The window's record follows the desktop; a restore that is already
        // recorded changes nothing.
        if ((wParam != 0) != (IsIconic(window) != FALSE)) {
            ShowWindow(window, wParam != 0 ? SW_MINIMIZE : SW_RESTORE);
        }
        return 0;
    }
    if (message == WM_NCDESTROY) {
        {
            // The lock is let go before Unload runs: that calls into the document, whose code may
            // look up a host, and this mutex cannot be taken twice by one thread. With the entry
            // already erased, such a lookup finds nothing.
            std::lock_guard guard(HostLock());
            Hosts().erase(window);
        }
        host->Unload();
        // The window's last message, so nothing can reach the host after this. Code that destroys
        // the window must not delete the host as well.
        delete host;
        return 0;
    }
    bool handled = false;
    LRESULT result = 0;
    if (IUIDocument* document = host->Document()) {
        // Holds the document through the callback, which may destroy the window and with it the
        // host's reference.
        document->AddRef();
        document->OnWindowMessage(message, wParam, lParam, &handled, &result);
        document->Release();
    }
    // The document sees WM_DESTROY itself before its OnUnload. For other messages the host is not
    // used after the callback, since the callback may have led to its deletion.
    if (message == WM_DESTROY) {
        host->Unload();
    }
    return handled ? result : DefWindowProcW(window, message, wParam, lParam);
}

class CHtmlEngine final : public IVorHtmlEngine, public IVorHtmlEngineTest, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        // The base interface is always answered through the same one of the two bases, so that
        // comparing base pointers tells whether two references mean the same object.
        if (iid == IID_IVorBase || iid == IID_IVorHtmlEngine) {
            answer = static_cast<IVorHtmlEngine*>(this);
        } else if (iid == IID_IVorHtmlEngineTest) {
            answer = static_cast<IVorHtmlEngineTest*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT ShowDocument(HWND, IUIDocument* document, HWND* out) override {
        if (!document || !out) {
            return E_POINTER;
        }
        *out = nullptr;
        // Running out of memory is turned into a result code here, so this exception does not
        // cross the interface. The parent window is not used.
        try {
            return Show(document, out);
        } catch (const std::bad_alloc&) {
            TraceError(kTrace, u"out of memory showing a document");
            return E_OUTOFMEMORY;
        }
    }
    // Shows the document and runs a message loop until its window is gone, which gives S_OK and
    // exit code 0. The loop serves all windows of the thread. A quit request ends it early with
    // S_FALSE and the request's own code.
    HRESULT RunDocument(HWND parent, IUIDocument* document, INT* exitCode) override {
        if (exitCode) {
            *exitCode = 0;
        }
        HWND window = nullptr;
        HRESULT hr = ShowDocument(parent, document, &window);
        if (FAILED(hr)) {
            return hr;
        }
        MSG msg;
        // Tested after each message, because any of them may have closed the window.
        while (IsWindow(window)) {
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == -1) {
                return E_FAIL;
            }
            if (!got) {
                if (exitCode) {
                    *exitCode = INT(msg.wParam);
                }
                // The quit request belongs to the thread's own loop as well.
                PostQuitMessage(INT(msg.wParam));
                return S_FALSE;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        return S_OK;
    }
    HRESULT GetGlobal(IVorHtmlGlobal** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = Global();
        return S_OK;
    }

    HRESULT SelectBackEnd(UINT backEnd) override {
        if (backEnd > VorHtmlBackEndWebView) {
            return E_INVALIDARG;
        }
        g_backEnd = backEnd;
        return S_OK;
    }
    UINT GetBackEnd() override { return ResolveBackEnd(); }
    HRESULT Click(HWND window, const WCHAR* elementId) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(window, host);
        if (FAILED(hr) || !elementId) {
            return FAILED(hr) ? hr : E_POINTER;
        }
        // The site is held apart because the click may close the window and delete the host, while
        // the counter must stay readable. It is read before the click, so a quick answer is not
        // missed: from 4, the wait ends at 5.
        std::shared_ptr<Site> site = host->site;
        const uint64_t before = site->delivered;
        hr = host->view->Click(elementId);
        if (FAILED(hr)) {
            return hr;
        }
        return PumpUntil([&] { return site->delivered > before; }, kPageCallTimeoutMs);
    }
    HRESULT CallNative(HWND window, const char* name, const char* argsJson,
                       BSTR* resultJson) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(window, host);
        if (FAILED(hr) || !name || !resultJson) {
            return FAILED(hr) ? hr : E_POINTER;
        }
        *resultJson = nullptr;
        // Shared by this call and the reply, so an answer that comes after the time limit still
        // has a place to go.
        auto answer = std::make_shared<Pending>();
        hr = host->view->StartNativeCall(
            name, argsJson ? argsJson : "[]",
            [answer](HRESULT result, const std::string& json) { answer->Finish(result, json); });
        if (FAILED(hr)) {
            return hr;
        }
        hr = PumpUntil([&] { return answer->Done(); }, kPageCallTimeoutMs, answer->wake);
        if (FAILED(hr)) {
            return hr;
        }
        // Finish may run on another thread, so the answer is read under its lock. The JSON is
        // handed out even when the document's own result, returned next, is a failure.
        std::lock_guard guard(answer->lock);
        *resultJson = NewBstr(Utf8ToUtf16(answer->json).value_or(u"null"));
        return answer->result;
    }
    HRESULT SetPageFunction(const char* name, PageFunction function, void* context) override {
        if (!name) {
            return E_POINTER;
        }
        vxhtml::SetPageFunction(name, PageFunctionEntry{function, context});
        return S_OK;
    }
    HRESULT PressKey(HWND window, UINT kind, UINT code) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(window, host);
        if (FAILED(hr)) {
            return hr;
        }
        std::shared_ptr<Site> site = host->site;
        const uint64_t before = site->delivered;
        // The key takes the same queue as work from the page, so it reaches the document in turn
        // and from the same place.
        Inbound key;
        key.kind = Inbound::Key;
        key.keyKind = kind;
        key.code = code;
        site->Push(std::move(key));
        return PumpUntil([&] { return site->delivered > before; }, kPageCallTimeoutMs);
    }
    HRESULT SaveSnapshot(HWND window, const WCHAR* hostPngPath) override {
        CDocumentHost* host = nullptr;
        HRESULT hr = HostForCall(window, host);
        if (FAILED(hr) || !hostPngPath) {
            return FAILED(hr) ? hr : E_POINTER;
        }
        // The path is already a host path: it is only converted to UTF-8, not mapped from a
        // Windows path.
        auto path = Utf16ToUtf8(hostPngPath);
        return path ? host->view->Snapshot(*path) : E_INVALIDARG;
    }

private:
    // Goes from the document's address to a loaded page in a window. The page file and its folder
    // are settled before the document is asked for its window style, and the window is made before
    // the site and view, which need its handle. Failures up to that point leave no window behind;
    // later ones destroy it.
    HRESULT Show(IUIDocument* document, HWND* out) {
        document->SetGlobal(Global());
        BSTR address = nullptr;
        HRESULT hr = document->GetAddress(&address);
        std::u16string page = address ? std::u16string(address) : std::u16string();
        // The text is copied and the string freed before the result is checked, so the failure
        // path leaks nothing.
        SysFreeString(address);
        if (FAILED(hr)) {
            return hr;
        }
        const std::u16string_view scheme = u"res://";
        if (page.size() <= scheme.size() ||
            !std::equal(scheme.begin(), scheme.end(), page.begin(),
                        [](char16_t a, char16_t b) { return a == (b | 0x20); })) {
            TraceError(kTrace, u"document address is not a resource: %s", page);
            return E_INVALIDARG;
        }
        const std::u16string file = page.substr(scheme.size());
        // A page is one file of the resource folder, never a path out of it.
        if (file.find_first_of(u"/\\:") != std::u16string::npos || file == u"." ||
            file == u"..") {
            TraceError(kTrace, u"document page name refused: %s", file);
            return E_INVALIDARG;
        }
        BSTR folder = nullptr;
        hr = document->GetResourceModule(file.c_str(), &folder);
        const std::u16string windowsFolder = folder ? std::u16string(folder) : std::u16string();
        SysFreeString(folder);
        // Any answer but S_OK counts as not found, also other success codes; those become the
        // file-not-found error, since returning them would look like success.
        if (hr != S_OK || windowsFolder.empty()) {
            TraceError(kTrace, u"no resource module holds %s", file);
            return FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        const HostPathResult hostFolder = WindowsPathToHost(windowsFolder);
        const auto hostFile = Utf16ToUtf8(file);
        if (!hostFolder.Ok() || !hostFile) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }

        DWORD style = 0;
        DWORD exStyle = 0;
        // Room for 256 characters and the terminator. The document may replace this default name
        // in place, and the last element is set to zero afterwards in case it filled the buffer.
        WCHAR className[257] = u"VorHtmlDocument";
        hr = document->PreCreateWindow(&style, &exStyle, className);
        className[256] = 0;
        // A document that answers anything but success keeps its window away.
        if (hr != S_OK) {
            return FAILED(hr) ? hr : E_ABORT;
        }
        if (!className[0]) {
            return E_INVALIDARG;
        }

        const UINT backEnd = ResolveBackEnd();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = HostWindowProc;
        windowClass.lpszClassName = className;
        // The result is not looked at: a second document with the same class name finds the class
        // already registered, which is fine. A name registered by other code is caught by the map
        // check after the creation.
        RegisterClassExW(&windowClass);

        auto* host = new CDocumentHost(document, backEnd);
        const HWND window = CreateWindowExW(exStyle, className, u"", style, 0, 0,
                                            host->geometry.width, host->geometry.height, nullptr,
                                            nullptr, nullptr, host);
        if (!window) {
            delete host;
            return HRESULT_FROM_WIN32(GetLastError());
        }
        if (FindHost(window) != host) {
            // The class belongs to someone else's window procedure.
            DestroyWindow(window);
            // HostWindowProc sets this field when it takes the host over. Still null means that it
            // never saw the window, so no message will delete the host.
            if (host->window == nullptr) {
                delete host;
            }
            return E_FAIL;
        }
        host->site = std::make_shared<Site>(window);
        host->view = backEnd == VorHtmlBackEndWebView ? MakeWebView(host->site)
                                                       : MakeHeadlessView(host->site);
        // The view is null when no display can be opened; that becomes E_FAIL, and the window is
        // taken down again below.
        hr = host->view ? host->view->Open(hostFolder.hostPath, *hostFile, host->geometry) : E_FAIL;
        if (SUCCEEDED(hr)) {
            auto* windowObject = new CWindowObject(window);
            windowObject->InternalAddRef();
            // The document may close its window in this callback, which deletes the host. That is
            // why the window and the map are checked again before it is shown, with the host
            // pointer only compared.
            hr = document->OnWindowCreated(windowObject);
            windowObject->Release();
            // E_NOTIMPL: the document shows its window itself.
            if (hr == E_NOTIMPL) {
                hr = S_OK;
            } else if (SUCCEEDED(hr) && IsWindow(window) && FindHost(window) == host) {
                ::ShowWindow(window, SW_SHOW);
            }
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"document window failed: 0x%08X", uint32_t(hr));
            if (IsWindow(window)) {
                // Destroying the window deletes the host through WM_NCDESTROY, so there is no
                // delete here.
                DestroyWindow(window);
            }
            return hr;
        }
        *out = window;
        return S_OK;
    }
};

// A small object for callers that need only the JSON global and no window; it hands out the same
// one as the engine.
class CHtmlHelper final : public IVorHtmlHelper, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorHtmlHelper;
        return AnswerQuery(out, known ? static_cast<IVorHtmlHelper*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT GetGlobal(IVorHtmlGlobal** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = Global();
        return S_OK;
    }
};

}  // namespace
}  // namespace vxhtml

// Entry point of the module. The output is cleared first, so an unknown object id leaves a null
// pointer beside the error.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorHtmlEngine) {
        return CreateFactoryOf<vxhtml::CHtmlEngine>(out);
    }
    if (objectId == CLSID_VorHtmlHelper) {
        return CreateFactoryOf<vxhtml::CHtmlHelper>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
