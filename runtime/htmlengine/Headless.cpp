// The headless back end: the page file parsed into an element tree, every
// operation done at once on the document's thread.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/text/Utf.h"
#include "runtime/htmlengine/Backend.h"
#include "runtime/htmlengine/Json.h"

namespace vxhtml {

// The item is queued before the message is posted, so a handler woken by WM_VX_INBOUND finds it
// there. The inner block drops the lock first, so that handler does not block on it in Take.
void Site::Push(Inbound work) {
    {
        std::lock_guard guard(m_lock);
        m_queue.push_back(std::move(work));
    }
    PostMessageW(m_window, WM_VX_INBOUND, 0, 0);
}

// Hands out the oldest item, or returns false and leaves work untouched when the queue is empty.
// The item is moved out under the lock, so two callers never receive the same one.
bool Site::Take(Inbound& work) {
    std::lock_guard guard(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    work = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

// The event is manual-reset and starts unsignalled: once Finish sets it, it stays set, so a wait
// that begins after Finish returns at once.
Pending::Pending() : wake(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Pending::~Pending() {
    CloseHandle(wake);
}

// The result fields are written under the lock and before the event is set, so whoever wakes on
// the event or sees Done() return true finds hr and text already in place.
void Pending::Finish(HRESULT hr, std::string text) {
    std::lock_guard guard(lock);
    done = true;
    result = hr;
    json = std::move(text);
    SetEvent(wake);
}

bool Pending::Done() {
    std::lock_guard guard(lock);
    return done;
}

// Runs the thread's inbound messages until done() holds, the time runs out or the thread is asked
// to quit. Only WM_VX_INBOUND is taken from the queue; other posted messages stay there for the
// thread's own loop. The results are S_OK, a timeout error or E_ABORT.
HRESULT PumpUntil(const std::function<bool()>& done, DWORD timeoutMs, HANDLE wake) {
    const uint64_t deadline = vxplat::DeadlineAfterMs(timeoutMs);
    for (;;) {
        MSG msg;
        // done() is asked before each message, so nothing more is dispatched once a handler has
        // satisfied it; the remaining messages stay queued.
        while (!done() && PeekMessageW(&msg, nullptr, WM_VX_INBOUND, WM_VX_INBOUND, PM_REMOVE)) {
            // A quit request passes every filter: it goes back for the
            // thread's own loop, which would otherwise wait for ever, and the
            // wait ends.
            if (msg.message == WM_QUIT) {
                PostQuitMessage(INT(msg.wParam));
                return E_ABORT;
            }
            DispatchMessageW(&msg);
        }
        // This test precedes the deadline test, so work that finishes just as the time runs out
        // still counts as success.
        if (done()) {
            return S_OK;
        }
        const uint64_t now = vxplat::ClockNowMs();
        if (now >= deadline) {
            return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
        // The cap keeps a long wait from being cut down to INFINITE, which would never time out.
        // With deadline 5000 and now 4200 the wait is 800 ms.
        const DWORD remaining = DWORD(std::min<uint64_t>(deadline - now, INFINITE - 1));
        // The return value is not needed: whatever ended the wait, the loop looks at the messages,
        // done() and the clock again. Without a wake handle, only messages or the timeout end the
        // wait.
        MsgWaitForMultipleObjects(wake ? 1 : 0, wake ? &wake : nullptr, FALSE, remaining,
                                  QS_POSTMESSAGE | QS_SENDMESSAGE);
    }
}

namespace {

// A function-local static is built on first use, so registration works even from another file's
// static initialiser.
std::mutex& PageFunctionLock() {
    static std::mutex lock;
    return lock;
}
// The map is allocated and never freed, so it stays usable while other statics are destroyed at
// exit. Callers must hold PageFunctionLock().
std::map<std::string, PageFunctionEntry>& PageFunctions() {
    static auto* functions = new std::map<std::string, PageFunctionEntry>;
    return *functions;
}

// Goes through ToJson so that quotes and control characters in the text are written as a proper
// JSON string.
std::string JsonText(const std::u16string& text) {
    JsonData data;
    data.type = VorJsonText;
    data.text = text;
    return ToJson(data);
}

// Element keys hold shared pointers to nodes, so a node outlives Close while a key refers to it.
// FindById, Select and Click check for a null node or document; the other element operations
// dereference element.node directly and need a key that holds one.
class HeadlessView final : public View {
public:
    explicit HeadlessView(std::shared_ptr<Site> site) : m_site(std::move(site)) {}

    // Reads the file in binary mode, so the bytes reach the UTF-8 decoder unchanged. If the file
    // can't be opened or decoded, the earlier document stays as it was and nothing is queued.
    HRESULT Open(const std::string& hostFolder, const std::string& fileName,
                 const Geometry&) override {
        std::ifstream in(hostFolder + "/" + fileName, std::ios::binary);
        if (!in) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        auto text = Utf8ToUtf16(bytes.str());
        if (!text) {
            return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        }
        m_document = ParseDocument(*text);
        // Queued only once the tree is in place, so whoever takes this item can already use
        // Root().
        m_site->Push(Inbound{});
        return S_OK;
    }
    void Close() override { m_document.reset(); }
    ElementKey Root() override { return ElementKey{m_document, 0}; }

    // A missing id gives S_FALSE, which is also a success code, so callers must compare with S_OK
    // or look at out.node.
    HRESULT FindById(const ElementKey& from, const std::u16string& id, ElementKey& out) override {
        if (!from.node) {
            return E_UNEXPECTED;
        }
        out.node = vxhtml::FindById(from.node, id);
        return out.node ? S_OK : S_FALSE;
    }
    // Matches are appended to out, which is not cleared first. No match at all is still S_OK; a
    // null start node or a selector that does not parse is E_INVALIDARG.
    HRESULT Select(const ElementKey& from, const std::u16string& selector, bool all,
                   std::vector<ElementKey>& out) override {
        const Selector parsed = Selector::Parse(selector);
        if (!from.node || !parsed.Valid()) {
            return E_INVALIDARG;
        }
        for (auto& node : SelectAll(from.node, parsed, !all)) {
            out.push_back(ElementKey{std::move(node), 0});
        }
        return S_OK;
    }
    HRESULT SetContent(const ElementKey& element, const std::u16string& text,
                       bool markup) override {
        if (markup) {
            element.node->SetMarkup(text);
        } else {
            element.node->SetText(text);
        }
        return S_OK;
    }
    HRESULT GetText(const ElementKey& element, std::u16string& out) override {
        out = element.node->TextContent();
        return S_OK;
    }
    // A null value removes the attribute, while a pointer to an empty string keeps it present with
    // an empty value.
    HRESULT SetAttribute(const ElementKey& element, const std::u16string& name,
                         const std::u16string* value) override {
        if (name.empty()) {
            return E_INVALIDARG;
        }
        if (value) {
            element.node->SetAttribute(name, *value);
        } else {
            element.node->RemoveAttribute(name);
        }
        return S_OK;
    }
    HRESULT GetAttribute(const ElementKey& element, const std::u16string& name,
                         std::u16string& out, bool& present) override {
        // Node::Attribute compares exactly and the tree stores names in lower case, so the name is
        // lowered here; otherwise "HREF" would never be found.
        std::u16string lower = name;
        for (auto& c : lower) {
            c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        }
        const std::u16string* value = element.node->Attribute(lower);
        // Tells a missing attribute from an empty one, since out is an empty string in both cases.
        present = value != nullptr;
        out = value ? *value : std::u16string();
        return S_OK;
    }
    HRESULT GetValue(const ElementKey& element, std::u16string& out) override {
        out = element.node->Value();
        return S_OK;
    }
    HRESULT SetValue(const ElementKey& element, const std::u16string& value) override {
        element.node->SetValue(value);
        return S_OK;
    }
    HRESULT GetState(const ElementKey& element, UINT& bits) override {
        bits = element.node->state;
        return S_OK;
    }
    HRESULT SetState(const ElementKey& element, UINT set, UINT clear) override {
        // Clearing comes last, so a bit named in both masks ends up off: state 1 with set 2 and
        // clear 3 gives 0.
        element.node->state = (element.node->state | set) & ~clear;
        return S_OK;
    }
    HRESULT GetTag(const ElementKey& element, std::u16string& out) override {
        out = element.node->tag;
        return S_OK;
    }
    HRESULT CallFunction(const ElementKey& element, const std::string& name,
                         const std::string& argsJson, std::string& resultJson) override {
        // The entry is copied out, so the registry lock is not held during the call and the
        // function may itself register or remove page functions.
        PageFunctionEntry entry;
        if (!FindPageFunction(name, entry)) {
            return VOR_E_HTML_NOFUNCTION;
        }
        const std::u16string* id = element.node->Attribute(u"id");
        BSTR result = nullptr;
        const HRESULT hr =
            entry.function(entry.context, id ? id->c_str() : u"", argsJson.c_str(), &result);
        // A function that sets no result, or one whose text can't be converted to UTF-8, yields
        // the JSON word null. The string belongs to this method once the call returns, hence the
        // free below.
        resultJson = result ? Utf16ToUtf8(result).value_or("null") : "null";
        SysFreeString(result);
        return hr;
    }
    HRESULT SetGeometry(const Geometry&) override { return S_OK; }
    HRESULT SetTitle(const std::u16string&) override { return S_OK; }
    HRESULT Show(bool) override { return S_OK; }
    HRESULT SetMinimized(bool) override { return S_OK; }
    // Nothing is drawn; the picture must be there all the same.
    HRESULT SetIcon(const std::string& hostPicturePath) override {
        // The error_code overload reports trouble without throwing; a folder or an unreadable path
        // gives the same answer as a missing file.
        std::error_code error;
        return std::filesystem::is_regular_file(hostPicturePath, error)
                   ? S_OK
                   : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }

    // Changes the tree first and then queues the event, so the handler sees the new checked state.
    // The event carries "{}" as its data, except for a link, where it is for example
    // {"href":"a.html"}, or {"href":null} without the attribute.
    HRESULT Click(const std::u16string& id) override {
        if (!m_document) {
            return E_UNEXPECTED;
        }
        auto node = vxhtml::FindById(m_document, id);
        if (!node) {
            return E_INVALIDARG;
        }
        Inbound event;
        event.kind = Inbound::Event;
        event.target = event.source = ElementKey{node, 0};
        event.json = "{}";
        if (node->tag == u"a") {
            const std::u16string* href = node->Attribute(u"href");
            event.code = VOR_EVENT_HYPERLINK_CLICK;
            event.json = "{\"href\":" + (href ? JsonText(*href) : std::string("null")) + "}";
        } else if (node->tag == u"input") {
            // A click toggles a check box, as in a browser.
            const std::u16string* type = node->Attribute(u"type");
            if (type && (*type == u"checkbox" || *type == u"radio")) {
                node->state ^= VOR_STATE_CHECKED;
            }
        }
        m_site->Push(std::move(event));
        return S_OK;
    }
    // S_OK means only that the call is queued; its outcome comes later through done, which travels
    // with the item as its reply.
    HRESULT StartNativeCall(const std::string& name, const std::string& argsJson,
                            std::function<void(HRESULT, const std::string&)> done) override {
        Inbound call;
        call.kind = Inbound::Call;
        call.name = name;
        call.json = argsJson;
        call.reply = std::move(done);
        m_site->Push(std::move(call));
        return S_OK;
    }
    HRESULT Snapshot(const std::string&) override { return E_NOTIMPL; }

private:
    std::shared_ptr<Site> m_site;
    // Null until Open succeeds and again after Close.
    std::shared_ptr<Node> m_document;
};

}  // namespace

// Copies the entry under the lock, so a later SetPageFunction can't change what the caller holds.
// On false, out is left alone.
bool FindPageFunction(const std::string& name, PageFunctionEntry& out) {
    std::lock_guard guard(PageFunctionLock());
    auto found = PageFunctions().find(name);
    if (found == PageFunctions().end() || !found->second.function) {
        return false;
    }
    out = found->second;
    return true;
}

// Registering a name again replaces its entry, and an entry with a null function removes the name.
void SetPageFunction(const std::string& name, PageFunctionEntry entry) {
    std::lock_guard guard(PageFunctionLock());
    if (entry.function) {
        PageFunctions()[name] = entry;
    } else {
        PageFunctions().erase(name);
    }
}

std::unique_ptr<View> MakeHeadlessView(std::shared_ptr<Site> site) {
    return std::make_unique<HeadlessView>(std::move(site));
}

}  // namespace vxhtml
