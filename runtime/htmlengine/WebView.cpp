// The web view back end: one display thread per process runs GTK's loop; a
// document's window is a GTK window holding a web view whose page comes from
// the engine's own scheme, served from the document's resource folder.
// Everything GTK is done on the display thread: a document's thread hands its
// calls over and waits for the answer within a time limit, and what the page
// reports is pushed to the document's site.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/handles/Handles.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/htmlengine/Backend.h"
#include "runtime/htmlengine/Json.h"
#include "runtime/webkit/Display.h"

namespace vxhtml {
namespace {

using vxweb::Display;

const TraceSource kTrace = RegisterTraceSource("vorhtml.web");

constexpr const char* kScheme = "vxres";
// 32 MiB, that is 33,554,432 bytes. ServeResource compares it with the size after reading, and
// answers a larger file like a missing one.
constexpr size_t kMaxResourceBytes = 32u << 20;
// How the page learns that a native call failed, with its code in hex.
constexpr const char* kNativeCallFailed = "native call failed: 0x";

// The page side of the engine, put into every page before its own scripts:
// handles for elements, the element operations, the state bits, clicks
// reported to the document, and calls of the document's functions.
constexpr const char* kPageScript = R"JS((function () {
  if (window.__vx) return;
  const refs = new Map();
  const handles = new WeakMap();
  const states = new WeakMap();
  let next = 1;
  function ref(e) {
    if (!e) return 0;
    if (e === document) return -1;
    let h = handles.get(e);
    if (!h) { h = next++; handles.set(e, h); refs.set(h, e); }
    return h;
  }
  function el(h) {
    if (h === -1) return document;
    const e = refs.get(h);
    if (!e) throw new Error('no such element');
    return e;
  }
  // State bits that CSS cannot see are kept here, and shown to selectors as
  // attributes.
  const marks = {4: 'data-vx-active', 8: 'data-vx-focus'};
  function fix(selector) {
    return selector.replace(/:focus\b/g, '[data-vx-focus]').replace(/:active\b/g, '[data-vx-active]');
  }
  function getState(e) {
    let bits = states.get(e) || 0;
    if (e.checked) bits |= 64;
    if (e.disabled) bits |= 128;
    return bits;
  }
  function setState(e, set, clear) {
    const bits = ((states.get(e) || 0) | set) & ~clear;
    states.set(e, bits & ~(64 | 128));
    if ('checked' in e && (set | clear) & 64) e.checked = !!(bits & 64);
    if ('disabled' in e && (set | clear) & 128) e.disabled = !!(bits & 128);
    for (const bit in marks) {
      if (bits & bit) e.setAttribute(marks[bit], ''); else e.removeAttribute(marks[bit]);
    }
    if (set & 8 && e.focus) e.focus();
  }
  const ops = {
    find(h, id) {
      const root = el(h);
      const e = root === document ? document.getElementById(id) : root.querySelector('#' + CSS.escape(id));
      return ref(e);
    },
    select(h, selector, all) {
      const root = el(h);
      if (all) return Array.from(root.querySelectorAll(fix(selector))).map(ref);
      const e = root.querySelector(fix(selector));
      return e ? [ref(e)] : [];
    },
    setText(h, t) { el(h).textContent = t; return true; },
    setHtml(h, t) { el(h).innerHTML = t; return true; },
    getText(h) { const e = el(h); return (e === document ? document.documentElement : e).textContent; },
    setAttr(h, n, v) { if (v === null) el(h).removeAttribute(n); else el(h).setAttribute(n, v); return true; },
    getAttr(h, n) { return el(h).getAttribute(n); },
    getValue(h) { const e = el(h); return ('value' in e) ? String(e.value) : (e.getAttribute('value') || ''); },
    setValue(h, v) { el(h).value = v; return true; },
    getState(h) { return getState(el(h)); },
    setState(h, set, clear) { setState(el(h), set, clear); return true; },
    tag(h) { const e = el(h); return e === document ? '#document' : e.tagName.toLowerCase(); },
    call(h, name, args) {
      const f = window[name];
      if (typeof f !== 'function') return {missing: true};
      return Promise.resolve(f.apply(el(h), args)).then(r => ({r: r === undefined ? null : r}));
    },
    click(h, id) { const e = document.getElementById(id); if (!e) return false; e.click(); return true; },
  };
  function post(message) { return window.webkit.messageHandlers.vx.postMessage(message); }
  window.__vx = {
    op(list) { return ops[list[0]](...list.slice(1)); },
    call(name, args) { return post({kind: 'call', name: String(name), args: Array.from(args || [])}); },
  };
  // Ctrl with a letter reaches the document as its control character.
  document.addEventListener('keydown', ev => {
    if (!ev.ctrlKey || ev.altKey || ev.metaKey || !/^[a-z]$/i.test(ev.key)) return;
    post({kind: 'key', keyKind: 2, code: ev.key.toUpperCase().charCodeAt(0) - 64});
  }, true);
  document.addEventListener('click', ev => {
    const source = ev.target && ev.target.nodeType === 1 ? ev.target : null;
    if (!source) return;
    let target = source;
    while (target && !target.id) target = target.parentElement;
    const link = source.closest('a');
    if (link) ev.preventDefault();
    post({kind: 'event', code: link ? 128 : 0, target: ref(target || source), source: ref(source),
          params: link ? {href: link.getAttribute('href')} : {}});
  }, true);
})();)JS";

// Folders of the open documents by their number in the scheme's addresses.
std::mutex& FolderLock() {
    // A local static is built on the first call, so the lock exists whatever order the program's
    // globals are set up in.
    static std::mutex lock;
    return lock;
}
// Hold FolderLock for every use: Open and Close change the map on a document's thread, while
// ServeResource looks folders up for the web context. The map is allocated and never deleted, so
// process exit runs no destructor under a thread that still reads it.
std::map<uint64_t, std::string>& Folders() {
    static auto* folders = new std::map<uint64_t, std::string>;
    return *folders;
}

// Picks the type from the end of the name, ignoring case in the name only, so the endings listed
// here must be in lower case. "Page.HTML" matches ".html" and gives text/html; an ending not
// listed gives the general binary type.
const char* MimeType(const std::string& name) {
    auto ends = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        // Without this test the index below would wrap round for a name shorter than the ending,
        // since sizes are unsigned.
        if (name.size() < n) {
            return false;
        }
        for (size_t i = 0; i < n; ++i) {
            // tolower is undefined for negative values, which bytes of a UTF-8 name can be where
            // char is signed, hence the cast.
            if (std::tolower(static_cast<unsigned char>(name[name.size() - n + i])) != tail[i]) {
                return false;
            }
        }
        return true;
    };
    if (ends(".html") || ends(".htm")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".gif")) return "image/gif";
    if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
    return "application/octet-stream";
}

// Ends the request with an error. The error object stays owned here, so it is freed once the
// request has been finished with it; the caller must return without finishing the request again.
void FailRequest(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(g_quark_from_static_string("vxres"), 1, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// vxres://d<number>/<file>: one file of that document's folder.
void ServeResource(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) {
        FailRequest(request, "bad address");
        return;
    }
    // The host and path pointers belong to the parsed address, so both are copied into strings
    // before it is released. Either can be null, which becomes an empty string and is refused
    // further down.
    const std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    g_uri_unref(parsed);
    // The tests below run on the decoded name, so an escaped slash is seen as a slash: "a%2Fb.css"
    // becomes "a/b.css" and is refused. A name that cannot be decoded gives null, then an empty
    // path, which is refused too.
    char* decoded = g_uri_unescape_string(path.c_str(), nullptr);
    path = decoded ? decoded : "";
    g_free(decoded);
    // One leading slash goes, as it only parts the host from the name. With "//x" a slash remains
    // and the request is refused.
    if (!path.empty() && path[0] == '/') {
        path.erase(0, 1);
    }
    std::string folder;
    // Host "d7" looks up document 7. Text without digits after the "d" converts to 0, which is no
    // document, because the numbers start at 1.
    if (host.size() > 1 && host[0] == 'd') {
        std::lock_guard guard(FolderLock());
        auto found = Folders().find(std::strtoull(host.c_str() + 1, nullptr, 10));
        if (found != Folders().end()) {
            // The folder is copied out under the lock, so the file is read without holding up
            // threads that open or close documents.
            folder = found->second;
        }
    }
    // Only files of the folder itself: no sub-path, no way out of it.
    if (folder.empty() || path.empty() || path.find('/') != std::string::npos ||
        path.find('\\') != std::string::npos || path == "." || path == ".." ||
        path.find('\0') != std::string::npos) {
        FailRequest(request, "not a resource");
        return;
    }
    std::ifstream in(folder + "/" + path, std::ios::binary);
    std::ostringstream bytes;
    // An empty file sets the failure bit on bytes, not on in, so it passes the test below and is
    // served with zero bytes. A file that did not open leaves in failed and is reported as
    // missing.
    if (in) {
        bytes << in.rdbuf();
    }
    std::string content = bytes.str();
    if (!in || content.size() > kMaxResourceBytes) {
        FailRequest(request, "no such resource");
        return;
    }
    const gsize size = content.size();
    // g_bytes_new copies the content, so the stream does not depend on the local string, which is
    // gone before WebKit has finished reading.
    GBytes* data = g_bytes_new(content.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    webkit_uri_scheme_request_finish(request, stream, gint64(size), MimeType(path));
    // The request holds its own reference to the stream, and the stream one to the bytes; only the
    // references made here are dropped.
    g_object_unref(stream);
    g_bytes_unref(data);
}

// The engine's web context, made on the display thread on first use.
WebKitWebContext* EngineContext() {
    // One context serves all documents and is kept for the life of the process. It is ephemeral,
    // so it writes no site data to disk, and the scheme is registered before any view can load
    // from it.
    static WebKitWebContext* context = [] {
        WebKitWebContext* made = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(made, kScheme, ServeResource, nullptr, nullptr);
        // Marks the scheme as secure, so that WebKit treats its pages as a secure origin rather
        // than as plain, unprotected content.
        webkit_security_manager_register_uri_scheme_as_secure(
            webkit_web_context_get_security_manager(made), kScheme);
        return made;
    }();
    return context;
}

// The GTK side of one document; touched only on the display thread.
struct WebState {
    // Work posted to the display thread holds this struct by shared pointer, so it outlives the
    // WebView if need be. The signal handlers hold only a raw pointer to it, which is why Close
    // disconnects them.
    std::shared_ptr<Site> site;
    // Set in the WebView constructor and not changed afterwards, so the document's thread may read
    // it for the address and the folder map.
    uint64_t number = 0;
    GtkWidget* window = nullptr;
    // Owned by the window, its container, and so released with it. It is null before Open's work
    // has run and after Close's work; posted work has to test for that.
    WebKitWebView* view = nullptr;
    // Created with a reference of our own, which Close drops.
    WebKitUserContentManager* content = nullptr;
    // The handler's id, needed to disconnect it in Close; 0 means that nothing was connected.
    gulong messageHandler = 0;
};

// Atomic because views may be made on several threads. It starts at 1 so that 0, the result of
// converting a host without digits, names no document.
std::atomic<uint64_t> g_nextDocument{1};

// Gives 0 for a missing value or one that is not an integer. The page's script uses 0 for "no
// element" and -1 for the document itself, so a bad answer reads as no element.
int64_t HandleOf(const JsonData* data) {
    return data && data->type == VorJsonInteger ? data->integer : 0;
}

// The first of several members with the same name wins. A value that is not an object has no
// members and gives null. The result points into the object, so it lasts only as long as the
// object stays unchanged.
const JsonData* Member(const JsonData& object, std::u16string_view name) {
    for (const auto& member : object.members) {
        if (member.name == name) {
            return &member.value;
        }
    }
    return nullptr;
}

// Sorts what the page posts by its kind. Events and keys are pushed to the site and answered with
// null at once; a call keeps its reply open until the document has answered. Returning TRUE tells
// WebKit that the reply is dealt with here, now or later.
gboolean OnPageMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                       gpointer data) {
    auto* state = static_cast<WebState*>(data);
    char* text = jsc_value_to_json(value, 0);
    JsonData message;
    const bool parsed = text && ParseJson(text, message) && message.type == VorJsonObject;
    g_free(text);
    const JsonData* kind = parsed ? Member(message, u"kind") : nullptr;
    JSCContext* context = jsc_value_get_context(value);
    // A kind that is not text has an empty text field, so it matches none of the names and ends in
    // the error reply below.
    if (kind && kind->text == u"event") {
        Inbound event;
        event.kind = Inbound::Event;
        const JsonData* code = Member(message, u"code");
        // A click within a link arrives with code 128 and its address in params, any other click
        // with 0. A code that is not an integer also becomes 0.
        event.code = code && code->type == VorJsonInteger ? UINT(code->integer) : 0;
        event.target.handle = HandleOf(Member(message, u"target"));
        event.source.handle = HandleOf(Member(message, u"source"));
        const JsonData* params = Member(message, u"params");
        event.json = params ? ToJson(*params) : "{}";
        state->site->Push(std::move(event));
        // The page's promise ends here with null, without waiting for the document to handle the
        // event.
        JSCValue* none = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        return TRUE;
    }
    if (kind && kind->text == u"key") {
        Inbound key;
        key.kind = Inbound::Key;
        const JsonData* keyKind = Member(message, u"keyKind");
        const JsonData* code = Member(message, u"code");
        key.keyKind = keyKind && keyKind->type == VorJsonInteger ? UINT(keyKind->integer) : 0;
        // The page has already turned the letter into its control character: for Ctrl+S, 83 - 64 =
        // 19.
        key.code = code && code->type == VorJsonInteger ? UINT(code->integer) : 0;
        state->site->Push(std::move(key));
        JSCValue* none = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        return TRUE;
    }
    const JsonData* name = parsed ? Member(message, u"name") : nullptr;
    const JsonData* args = parsed ? Member(message, u"args") : nullptr;
    // A call needs a name that is text. Missing arguments are allowed and stand for an empty list.
    if (!kind || kind->text != u"call" || !name || name->type != VorJsonText) {
        webkit_script_message_reply_return_error_message(reply, "not a message of the engine");
        return TRUE;
    }
    Inbound call;
    call.kind = Inbound::Call;
    call.name = Utf16ToUtf8(name->text).value_or("");
    call.json = args ? ToJson(*args) : "[]";
    // The reply and the context are used after this handler returns, so each gets a reference. The
    // posted answer drops both, so the reply function must be run exactly once: never would leak
    // them, twice would release them too often.
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    Display* display = Display::Get();
    // May be run on the document's thread, so it touches no WebKit object itself: it copies the
    // result and posts the answer back to the display thread.
    call.reply = [display, reply, context](HRESULT hr, const std::string& json) {
        display->Post([reply, context, hr, json] {
            if (SUCCEEDED(hr)) {
                JSCValue* answer = jsc_value_new_from_json(context, json.c_str());
                webkit_script_message_reply_return_value(reply, answer);
                g_object_unref(answer);
            } else {
                char message[64];
                // The marker is 22 characters, the code 8 and the closing null 1, so 31 of the 64
                // bytes are used. RunScript finds the marker in the script's error and reads the
                // code back, so both must use the same constant and base 16.
                std::snprintf(message, sizeof message, "%s%08X", kNativeCallFailed, unsigned(hr));
                webkit_script_message_reply_return_error_message(reply, message);
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    state->site->Push(std::move(call));
    return TRUE;
}

// Only the end of a load is reported, as a default-built Inbound. WebKit gives this stage after a
// failed load as well, so it does not prove that the page arrived; OnLoadFailed traces the
// failure.
void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        static_cast<WebState*>(data)->site->Push(Inbound{});
    }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    TraceError(kTrace, u"page did not load: %S: %S", uri ? uri : "", error ? error->message : "");
    // FALSE leaves the rest of the failure to WebKit's own handling.
    return FALSE;
}

// Pages go only to the engine's own scheme; anything else a page tries to
// open is refused here, never handed on.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer) {
    // Response decisions are a different class, so they must leave before the cast below, which
    // fits navigations and new windows. FALSE leaves the decision to WebKit.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A new window is refused even for the engine's own address, because only the plain navigation
    // type passes.
    const bool own = uri && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                     (g_str_has_prefix(uri, "vxres://") || g_str_equal(uri, "about:blank"));
    if (own) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    // TRUE says the decision has been made, so WebKit's default handler does not make another one.
    return TRUE;
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    // Closing goes through the document's own window, on its thread.
    PostMessageW(static_cast<WebState*>(data)->site->Window(), WM_CLOSE, 0, 0);
    // TRUE stops GTK from destroying the window by itself; otherwise the state would keep pointers
    // to a dead window and view. The window goes when Close destroys it.
    return TRUE;
}

gboolean OnWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    // The desktop's minimising and restoring is recorded on the document's
    // own window, on its thread.
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
        // The mask above says what changed, the new state what it changed to. Maximising, for
        // instance, does not set the iconified bit in the mask and sends nothing.
        const bool minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        PostMessageW(static_cast<WebState*>(data)->site->Window(), WM_VX_MINIMIZED,
                     minimized ? 1 : 0, 0);
    }
    return FALSE;
}

// The calls are made on the document's thread. Element operations go through Op, which sends a
// JSON list to the page's script and parses the JSON that comes back; window operations go through
// OnDisplay. Both block in Wait until the display thread finishes a shared Pending. Open has to
// come first, as it creates the window and view the others use.
class WebView final : public View {
public:
    WebView(Display* display, std::shared_ptr<Site> site)
        : m_display(display), m_state(std::make_shared<WebState>()) {
        m_state->site = std::move(site);
        m_state->number = g_nextDocument++;
    }
    ~WebView() override { Close(); }

    HRESULT Open(const std::string& hostFolder, const std::string& fileName,
                 const Geometry& geometry) override {
        {
            std::lock_guard guard(FolderLock());
            // The folder is entered before the load is posted, as the page's first request already
            // looks it up.
            Folders()[m_state->number] = hostFolder;
        }
        char* escaped = g_uri_escape_string(fileName.c_str(), nullptr, FALSE);
        const std::string uri =
            std::string(kScheme) + "://d" + std::to_string(m_state->number) + "/" + escaped;
        g_free(escaped);
        // The work holds its own share of the state, so it can still run if the wait has timed out
        // and this object is gone.
        auto state = m_state;
        return OnDisplay([state, uri, geometry](Pending& pending) {
            state->content = webkit_user_content_manager_new();
            // Put in at document start, so that window.__vx exists before the page's own scripts
            // call it. It goes into the top frame only; frames inside the page do not get it.
            WebKitUserScript* script = webkit_user_script_new(
                kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(state->content, script);
            webkit_user_script_unref(script);
            webkit_user_content_manager_register_script_message_handler_with_reply(state->content,
                                                                                   "vx", nullptr);
            // The part after "::" must equal the name registered above and the one the page script
            // posts to, messageHandlers.vx.
            state->messageHandler =
                g_signal_connect(state->content, "script-message-with-reply-received::vx",
                                 G_CALLBACK(OnPageMessage), state.get());
            // The context and the content manager can only be set while the view is being created,
            // so it is made with g_object_new and both properties.
            state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                                       EngineContext(), "user-content-manager",
                                                       state->content, nullptr));
            WebKitSettings* settings = webkit_web_view_get_settings(state->view);
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
            webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
            g_signal_connect(state->view, "load-changed", G_CALLBACK(OnLoadChanged), state.get());
            g_signal_connect(state->view, "load-failed", G_CALLBACK(OnLoadFailed), state.get());
            g_signal_connect(state->view, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
            state->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(state->window), geometry.width,
                                        geometry.height);
            gtk_window_move(GTK_WINDOW(state->window), geometry.x, geometry.y);
            g_signal_connect(state->window, "delete-event", G_CALLBACK(OnDelete), state.get());
            g_signal_connect(state->window, "window-state-event", G_CALLBACK(OnWindowState),
                             state.get());
            // The container takes over the view's floating reference, which makes the window its
            // owner.
            gtk_container_add(GTK_CONTAINER(state->window), GTK_WIDGET(state->view));
            // The load starts last, when the handlers are connected, so none of its signals is
            // missed.
            webkit_web_view_load_uri(state->view, uri.c_str());
            // Success means that the load was started, not that the page is there; that comes
            // later through OnLoadChanged.
            pending.Finish(S_OK, "");
        });
    }
    // May be called again, as the destructor does: erasing a missing folder does nothing, and the
    // rest runs once. From here on Wait refuses new work with VOR_E_HTML_GONE.
    void Close() override {
        {
            std::lock_guard guard(FolderLock());
            Folders().erase(m_state->number);
        }
        if (m_closed) {
            return;
        }
        m_closed = true;
        // Nothing waits for the GTK side to go.
        auto state = m_state;
        m_display->Post([state] {
            // The handlers go before the objects they watch, since they hold a raw pointer to the
            // state, and this work may hold the last share of it.
            if (state->content && state->messageHandler) {
                g_signal_handler_disconnect(state->content, state->messageHandler);
            }
            if (state->view) {
                // Matches by the data pointer, so it removes the two load handlers. The policy
                // handler was connected with null data and uses no state.
                g_signal_handlers_disconnect_by_data(state->view, state.get());
            }
            if (state->window) {
                // Destroying the window takes the view inside it along, so the view is not
                // released separately.
                gtk_widget_destroy(state->window);
            }
            if (state->content) {
                g_object_unref(state->content);
            }
            // Null pointers tell work that runs after this that the document is gone; it then
            // answers VOR_E_HTML_GONE instead of touching dead widgets.
            state->window = nullptr;
            state->view = nullptr;
            state->content = nullptr;
        });
    }
    // -1 is the handle the page script gives to the document object itself.
    ElementKey Root() override { return ElementKey{nullptr, -1}; }

    // No match is not a failure: the page answers 0 and the result is S_FALSE with a handle of 0.
    // If the call itself fails, its code is returned and the handle is 0 as well.
    HRESULT FindById(const ElementKey& from, const std::u16string& id, ElementKey& out) override {
        JsonData answer;
        HRESULT hr = Op(answer, "find", from, {Text(id)});
        out.handle = HandleOf(&answer);
        return FAILED(hr) ? hr : (out.handle ? S_OK : S_FALSE);
    }
    HRESULT Select(const ElementKey& from, const std::u16string& selector, bool all,
                   std::vector<ElementKey>& out) override {
        // A selector the engine does not accept is turned down here, without a trip to the page.
        if (!Selector::Parse(selector).Valid()) {
            return E_INVALIDARG;
        }
        JsonData answer;
        HRESULT hr = Op(answer, "select", from, {Text(selector), Bool(all)});
        for (const auto& item : answer.items) {
            // Matches are added to what out already holds; it is not cleared. With no match the
            // answer is an empty list, nothing is added and the result is still S_OK.
            out.push_back(ElementKey{nullptr, HandleOf(&item)});
        }
        return hr;
    }
    HRESULT SetContent(const ElementKey& element, const std::u16string& text,
                       bool markup) override {
        JsonData answer;
        // Markup is parsed by the page through innerHTML; plain text goes through textContent,
        // where "<b>" stays three visible characters.
        return Op(answer, markup ? "setHtml" : "setText", element, {Text(text)});
    }
    HRESULT GetText(const ElementKey& element, std::u16string& out) override {
        return ReadText(element, "getText", {}, out);
    }
    HRESULT SetAttribute(const ElementKey& element, const std::u16string& name,
                         const std::u16string* value) override {
        JsonData answer;
        // A null value travels as JSON null, on which the page removes the attribute. An empty
        // string is a value and sets it.
        return Op(answer, "setAttr", element,
                  {Text(name), value ? Text(*value) : Null()});
    }
    HRESULT GetAttribute(const ElementKey& element, const std::u16string& name,
                         std::u16string& out, bool& present) override {
        JsonData answer;
        HRESULT hr = Op(answer, "getAttr", element, {Text(name)});
        // The page answers null for an attribute that is not there, so present tells a missing
        // attribute from an empty one.
        present = answer.type == VorJsonText;
        out = present ? answer.text : std::u16string();
        return hr;
    }
    HRESULT GetValue(const ElementKey& element, std::u16string& out) override {
        return ReadText(element, "getValue", {}, out);
    }
    HRESULT SetValue(const ElementKey& element, const std::u16string& value) override {
        JsonData answer;
        return Op(answer, "setValue", element, {Text(value)});
    }
    HRESULT GetState(const ElementKey& element, UINT& bits) override {
        JsonData answer;
        HRESULT hr = Op(answer, "getState", element, {});
        // Checked (64) and disabled (128) are read from the element at the time of the call, the
        // other bits from the page script's own record. A failed call gives 0.
        bits = UINT(HandleOf(&answer));
        return hr;
    }
    HRESULT SetState(const ElementKey& element, UINT set, UINT clear) override {
        JsonData answer;
        // The page works out (old | set) & ~clear, so a bit in both ends up cleared: from 0, set
        // 12 and clear 8 leave 4.
        return Op(answer, "setState", element, {Number(set), Number(clear)});
    }
    HRESULT GetTag(const ElementKey& element, std::u16string& out) override {
        return ReadText(element, "tag", {}, out);
    }
    HRESULT CallFunction(const ElementKey& element, const std::string& name,
                         const std::string& argsJson, std::string& resultJson) override {
        JsonData args;
        // The arguments are parsed first because they are nested in the operation's list as a
        // value, not as a string. The element becomes "this" in the called function.
        if (!ParseJson(argsJson, args)) {
            return E_INVALIDARG;
        }
        JsonData answer;
        HRESULT hr = Op(answer, "call", element,
                        {Text(Utf8ToUtf16(name).value_or(u"")), std::move(args)});
        if (FAILED(hr)) {
            return hr;
        }
        // The page wraps a result as {r: ...}, so a function's own return value cannot be mistaken
        // for the sign that there is no such function.
        if (Member(answer, u"missing")) {
            return VOR_E_HTML_NOFUNCTION;
        }
        const JsonData* result = Member(answer, u"r");
        resultJson = result ? ToJson(*result) : "null";
        return S_OK;
    }
    HRESULT SetGeometry(const Geometry& geometry) override {
        auto state = m_state;
        return OnDisplay([state, geometry](Pending& pending) {
            if (state->window) {
                gtk_window_move(GTK_WINDOW(state->window), geometry.x, geometry.y);
                gtk_window_resize(GTK_WINDOW(state->window), geometry.width, geometry.height);
            }
            // The window is tested on the display thread when the work runs, since Close's work
            // may have run in between. SetTitle, Show and SetMinimized answer in the same way.
            pending.Finish(state->window ? S_OK : VOR_E_HTML_GONE, "");
        });
    }
    HRESULT SetTitle(const std::u16string& title) override {
        auto state = m_state;
        // The conversion is done before posting; a title that is not valid UTF-16 becomes an empty
        // one.
        const std::string text = Utf16ToUtf8(title).value_or("");
        return OnDisplay([state, text](Pending& pending) {
            if (state->window) {
                gtk_window_set_title(GTK_WINDOW(state->window), text.c_str());
            }
            pending.Finish(state->window ? S_OK : VOR_E_HTML_GONE, "");
        });
    }
    HRESULT Show(bool visible) override {
        auto state = m_state;
        return OnDisplay([state, visible](Pending& pending) {
            if (state->window) {
                if (visible) {
                    // Open shows neither the window nor the view, so the view has to be shown
                    // along with its window; showing the window alone would leave it blank.
                    gtk_widget_show_all(state->window);
                } else {
                    gtk_widget_hide(state->window);
                }
            }
            pending.Finish(state->window ? S_OK : VOR_E_HTML_GONE, "");
        });
    }
    HRESULT SetIcon(const std::string& hostPicturePath) override {
        auto state = m_state;
        return OnDisplay([state, hostPicturePath](Pending& pending) {
            if (!state->window) {
                pending.Finish(VOR_E_HTML_GONE, "");
                return;
            }
            GError* error = nullptr;
            const bool set = gtk_window_set_icon_from_file(GTK_WINDOW(state->window),
                                                           hostPicturePath.c_str(), &error);
            // GTK allocates the error when loading fails, so it must be freed here. Any reason, an
            // unreadable picture included, is reported as file not found.
            if (error) {
                g_error_free(error);
            }
            pending.Finish(set ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "");
        });
    }
    HRESULT SetMinimized(bool minimized) override {
        auto state = m_state;
        return OnDisplay([state, minimized](Pending& pending) {
            if (state->window) {
                if (minimized) {
                    // The resulting state change also comes back through OnWindowState, which
                    // posts it to the document's own window.
                    gtk_window_iconify(GTK_WINDOW(state->window));
                } else {
                    gtk_window_deiconify(GTK_WINDOW(state->window));
                    gtk_window_present(GTK_WINDOW(state->window));
                }
            }
            pending.Finish(state->window ? S_OK : VOR_E_HTML_GONE, "");
        });
    }
    HRESULT Click(const std::u16string& id) override {
        JsonData answer;
        HRESULT hr = Op(answer, "click", ElementKey{nullptr, -1}, {Text(id)});
        // The page answers false when no element has this id, which becomes E_INVALIDARG. A click
        // that is made passes the page's click listener and reaches the document as an event, like
        // a user's.
        if (SUCCEEDED(hr) && !(answer.type == VorJsonBoolean && answer.boolean)) {
            return E_INVALIDARG;
        }
        return hr;
    }
    // Does not wait: S_OK means only that the call was queued, and done gets the result later on
    // the display thread. The call goes through the page's own __vx.call and comes back as a
    // message to OnPageMessage, so it takes the same path as a call from a page script.
    HRESULT StartNativeCall(const std::string& name, const std::string& argsJson,
                            std::function<void(HRESULT, const std::string&)> done) override {
        JsonData args;
        if (!ParseJson(argsJson, args) || args.type != VorJsonArray) {
            return E_INVALIDARG;
        }
        JsonData call;
        call.type = VorJsonArray;
        // Name and arguments travel as one list, which the script below takes apart as c[0] and
        // c[1].
        call.items = {Text(Utf8ToUtf16(name).value_or(u"")), std::move(args)};
        auto state = m_state;
        const std::string argument = ToJson(call);
        m_display->Post([state, argument, done] {
            if (!state->view) {
                done(VOR_E_HTML_GONE, "null");
                return;
            }
            RunScript(state->view,
                      "const c = JSON.parse(a); return __vx.call(c[0], c[1])"
                      ".then(r => JSON.stringify(r === undefined ? null : r));",
                      argument, done);
        });
        return S_OK;
    }
    HRESULT Snapshot(const std::string& hostPngPath) override {
        auto state = m_state;
        auto pending = std::make_shared<Pending>();
        // Uses Wait directly, because the picture is finished in a later callback. That callback
        // needs its own share of pending, which OnDisplay does not hand out.
        HRESULT hr = Wait(pending, [state, hostPngPath, pending] {
            if (!state->view) {
                pending->Finish(VOR_E_HTML_GONE, "");
                return;
            }
            vxweb::SnapshotToPng(state->view, hostPngPath, [pending](bool written) {
                pending->Finish(written ? S_OK : E_FAIL, "");
            });
        });
        return hr;
    }

private:
    static JsonData Text(const std::u16string& text) {
        JsonData data;
        data.type = VorJsonText;
        data.text = text;
        return data;
    }
    static JsonData Null() {
        JsonData data;
        data.type = VorJsonNull;
        return data;
    }
    static JsonData Bool(bool value) {
        JsonData data;
        data.type = VorJsonBoolean;
        data.boolean = value;
        return data;
    }
    // 64 bits hold both the handles and the full range of a UINT state mask without a change of
    // sign.
    static JsonData Number(int64_t value) {
        JsonData data;
        data.type = VorJsonInteger;
        data.integer = value;
        return data;
    }

    // Runs a script function of the page on the display thread; done gets
    // the JSON text the function's promise ends with.
    static void RunScript(WebKitWebView* view, const char* body, const std::string& argument,
                          std::function<void(HRESULT, const std::string&)> done) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        // The text reaches the script as a variable named a, not as part of the source, so quotes
        // and line breaks in it cannot alter the script.
        g_variant_builder_add(&builder, "{sv}", "a", g_variant_new_string(argument.c_str()));
        // The C callback takes a single pointer, so the function is moved to the heap; the
        // callback takes ownership and deletes it after its one run.
        auto* callback = new std::function<void(HRESULT, const std::string&)>(std::move(done));
        webkit_web_view_call_async_javascript_function(
            view, body, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void(HRESULT, const std::string&)>> finish(
                    static_cast<std::function<void(HRESULT, const std::string&)>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    // A failed native call keeps its code through the page.
                    HRESULT hr = E_FAIL;
                    const char* text = error ? error->message : "unknown";
                    // The marker is looked for anywhere in the message, since the text around the
                    // page's error can vary. "native call failed: 0x80070057" gives back the code
                    // 0x80070057.
                    if (const char* code = std::strstr(text, kNativeCallFailed)) {
                        // Without digits after the marker the conversion gives 0, which would read
                        // as success; the call to finish below turns any success code into E_FAIL.
                        hr = HRESULT(std::strtoul(code + std::strlen(kNativeCallFailed), nullptr, 16));
                    } else {
                        TraceError(kTrace, u"page script failed: %S", text);
                    }
                    // Freed only now, because text points into the error's message.
                    if (error) {
                        g_error_free(error);
                    }
                    (*finish)(SUCCEEDED(hr) ? E_FAIL : hr, "null");
                    return;
                }
                // "null" stands in for a result that is not a string, so that the receiver has
                // valid JSON to parse.
                std::string text = "null";
                if (jsc_value_is_string(value)) {
                    char* raw = jsc_value_to_string(value);
                    text = raw ? raw : "null";
                    g_free(raw);
                }
                g_object_unref(value);
                (*finish)(S_OK, text);
            },
            callback);
    }

    // An element operation: the page's answer parsed into out.
    HRESULT Op(JsonData& out, const char* name, const ElementKey& element,
               std::vector<JsonData> args) {
        // The list is the operation's name, the handle and then the arguments. FindById for "ok"
        // from the root sends ["find",-1,"ok"], and the page runs ops.find(-1, "ok").
        JsonData list;
        list.type = VorJsonArray;
        list.items.push_back(Text(Utf8ToUtf16(name).value_or(u"")));
        list.items.push_back(Number(element.handle));
        for (auto& arg : args) {
            list.items.push_back(std::move(arg));
        }
        auto state = m_state;
        // Shared with the script's callback, which may come after the wait has timed out and this
        // method has returned.
        auto pending = std::make_shared<Pending>();
        const std::string argument = ToJson(list);
        HRESULT hr = Wait(pending, [state, argument, pending] {
            if (!state->view) {
                pending->Finish(VOR_E_HTML_GONE, "null");
                return;
            }
            // Promise.resolve lets plain answers and the promise of the call operation take the
            // same way. An exception in the page, such as an unknown handle, ends in RunScript's
            // error branch and comes back as a failure.
            RunScript(state->view,
                      "return Promise.resolve(__vx.op(JSON.parse(a)))"
                      ".then(r => JSON.stringify(r === undefined ? null : r));",
                      argument,
                      [pending](HRESULT result, const std::string& json) {
                          pending->Finish(result, json);
                      });
        });
        if (FAILED(hr)) {
            return hr;
        }
        // The answer was written on the display thread, so it is read under the same lock.
        std::lock_guard guard(pending->lock);
        return ParseJson(pending->json, out) ? S_OK : E_FAIL;
    }
    HRESULT ReadText(const ElementKey& element, const char* name, std::vector<JsonData> args,
                     std::u16string& out) {
        JsonData answer;
        HRESULT hr = Op(answer, name, element, std::move(args));
        // An answer that is not text gives an empty string, while the result code still tells
        // whether the operation went through.
        out = answer.type == VorJsonText ? answer.text : std::u16string();
        return hr;
    }

    // Hands work to the display thread and waits for it on the document's
    // thread, running that thread's page work meanwhile.
    HRESULT Wait(const std::shared_ptr<Pending>& pending, std::function<void()> work) {
        // The display thread would be waiting for work that only it can run, so such a call would
        // sit there until the time limit.
        if (m_display->OnThread()) {
            TraceError(kTrace, u"a wait on the display thread was refused");
            return E_UNEXPECTED;
        }
        if (m_closed) {
            return VOR_E_HTML_GONE;
        }
        m_display->Post(std::move(work));
        // A timeout does not withdraw the work, which may still run afterwards. Work must
        // therefore own what it uses, by shared pointer or copy, and never refer to locals or to
        // this object.
        HRESULT hr = PumpUntil([&] { return pending->Done(); }, kPageCallTimeoutMs, pending->wake);
        if (FAILED(hr)) {
            TraceError(kTrace, u"the page did not answer in time");
            return hr;
        }
        std::lock_guard guard(pending->lock);
        return pending->result;
    }
    // For work that finishes its Pending before it returns: the reference it is given must not be
    // kept for a later callback. Work that ends later calls Wait with a shared Pending, as Op and
    // Snapshot do.
    HRESULT OnDisplay(std::function<void(Pending&)> work) {
        auto pending = std::make_shared<Pending>();
        return Wait(pending, [pending, work] { work(*pending); });
    }

    Display* m_display;
    std::shared_ptr<WebState> m_state;
    // Used only by the methods themselves, not by posted work, so it is a plain bool. Posted work
    // looks at the null pointers in the state instead.
    bool m_closed = false;
};

}  // namespace

bool WebViewAvailable() {
    return Display::Get() != nullptr;
}

// Gives null when there is no display. Otherwise the view is only prepared: no window or page
// exists until Open is called.
std::unique_ptr<View> MakeWebView(std::shared_ptr<Site> site) {
    Display* display = Display::Get();
    if (!display) {
        return nullptr;
    }
    return std::make_unique<WebView>(display, std::move(site));
}

}  // namespace vxhtml
