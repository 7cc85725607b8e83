/*
 * Bridges WebKit's web-process signals to one RenderDelegate. InstallRenderDelegate stores the
 * delegate and connects the process-wide signals; OnPageCreated then gives each web page a Page,
 * which the web page owns and which receives its requests, messages and form submissions. Clicks
 * and submissions are checked early through CheckEarly, which remembers verdicts by address in
 * m_checked and m_stopped. OnSendRequest later consumes them when the request for the same address
 * goes out, or asks the delegate itself.
 */
#include "runtime/webkit/WebExtension.h"

#include <webkit2/webkit-web-extension.h>

#include <map>
#include <memory>

namespace vxweb {
namespace {

// The page script that reports a click on a link before the browser follows
// it, and stops it when the delegate cancels.
constexpr const char* kClickScript = R"JS((function (check) {
  document.addEventListener('click', function (ev) {
    if (ev.defaultPrevented || ev.button !== 0) return;
    const link = ev.target && ev.target.closest ? ev.target.closest('a[href]') : null;
    if (!link || (link.target && link.target !== '_self')) return;
    if (check(link.href)) ev.preventDefault();
  }, false);
}))JS";

// Yields an array that OnWillSubmitForm reads by index: 0 the method, 1 the action address, 2 the
// fields in form encoding.
constexpr const char* kFormScript =
    "(function (f) { return [String(f.method || 'get').toLowerCase(), String(f.action || ''),"
    " new URLSearchParams(new FormData(f)).toString()]; })";

class Page final : public RenderPage {
public:
    Page(WebKitWebPage* page, RenderDelegate* delegate) : m_page(page), m_delegate(delegate) {}
    ~Page() {
        if (m_mainFrame) {
            // GLib holds the address of m_mainFrame; without this it would write null into freed
            // memory when the frame dies later.
            g_object_remove_weak_pointer(G_OBJECT(m_mainFrame), reinterpret_cast<gpointer*>(&m_mainFrame));
        }
    }

    bool SendToBrowser(const ProcessMessage& message) override {
        // The new message's floating reference is taken over by the call. No callback is given, so
        // delivery is not reported back.
        webkit_web_page_send_message_to_view(m_page, MakeUserMessage(message), nullptr, nullptr, nullptr);
        return true;
    }
    bool EvalMainFrameInt(const std::string& expression, int& value, std::string& error) override {
        // m_mainFrame is null until OnWindowObjectCleared has seen the main frame, and again once
        // that frame is destroyed.
        JSCContext* context = m_mainFrame ? webkit_frame_get_js_context(m_mainFrame) : nullptr;
        if (!context) {
            error = "no script context";
            return false;
        }
        JSCValue* result = jsc_context_evaluate(context, expression.c_str(), -1);
        JSCException* exception = jsc_context_get_exception(context);
        bool ok = false;
        if (exception) {
            const char* text = jsc_exception_get_message(exception);
            // The text belongs to the exception, so it is copied before the exception is cleared.
            // Clearing keeps it from being mistaken for the result of a later evaluation.
            error = text ? text : "exception";
            jsc_context_clear_exception(context);
        } else if (result && jsc_value_is_number(result)) {
            // Fractions are cut off: 3.7 gives 3.
            value = jsc_value_to_int32(result);
            ok = true;
        } else {
            error = "no value";
        }
        if (result) g_object_unref(result);
        g_object_unref(context);
        return ok;
    }

    std::string FrameUrl() {
        const char* uri = webkit_web_page_get_uri(m_page);
        return uri ? uri : "";
    }
    // Checks a navigation the page started; a request it lets go is not
    // checked again.
    bool CheckEarly(Navigation navigation) {
        // A cancelled link click leaves no entry, since the page script prevents the default
        // action and no request follows from it.
        const bool cancel = m_delegate->OnBeforeNavigation(*this, navigation);
        if (!cancel) {
            m_checked[navigation.url] = true;
        } else if (navigation.type == NavigationType::FormSubmitted) {
            // A submission cannot be stopped here; its request is.
            m_stopped[navigation.url] = true;
        }
        return cancel;
    }

    // Returning TRUE stops the request. Stored verdicts apply only to a first request: a redirect
    // goes to the delegate even if its target was checked early.
    static gboolean OnSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse* redirected,
                                  gpointer data) {
        auto* self = static_cast<Page*>(data);
        const char* uri = webkit_uri_request_get_uri(request);
        if (!uri) {
            return FALSE;
        }
        SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
        const char* dest = headers ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
        const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
        if (!IsMainDocumentRequest(dest ? dest : "", accept ? accept : "")) {
            return FALSE;
        }
        if (!redirected) {
            // erase returns the number removed, so each verdict serves one request and the next
            // one to that address is checked afresh. A stop is looked up first and wins over a
            // pass for the same address.
            if (self->m_stopped.erase(uri)) {
                return TRUE;
            }
            if (self->m_checked.erase(uri)) {
                return FALSE;
            }
        }
        Navigation navigation;
        navigation.frameUrl = self->FrameUrl();
        navigation.url = uri;
        navigation.isRedirect = redirected != nullptr;
        return self->m_delegate->OnBeforeNavigation(*self, navigation) ? TRUE : FALSE;
    }
    static gboolean OnUserMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<Page*>(data);
        ProcessMessage decoded;
        // A message with arguments of another form never reaches the delegate and is reported as
        // unhandled.
        if (!ReadUserMessage(message, decoded)) {
            return FALSE;
        }
        return self->m_delegate->OnProcessMessageReceived(*self, decoded) ? TRUE : FALSE;
    }
    static void OnWillSubmitForm(WebKitWebFormManager*, JSCValue* form, WebKitFrame* source, WebKitFrame*,
                                 gpointer data) {
        auto* self = static_cast<Page*>(data);
        // This context is borrowed from the form value and must not be released, unlike the one
        // webkit_frame_get_js_context returns.
        JSCContext* context = jsc_value_get_context(form);
        JSCValue* reader = jsc_context_evaluate(context, kFormScript, -1);
        JSCValue* parts = reader ? jsc_value_function_call(reader, JSC_TYPE_VALUE, form, G_TYPE_NONE) : nullptr;
        // Copies one array element into a std::string and frees the GLib string and the value, so
        // nothing borrowed from parts outlives it.
        auto item = [&](int index) {
            JSCValue* value = parts ? jsc_value_object_get_property_at_index(parts, guint(index)) : nullptr;
            char* text = value ? jsc_value_to_string(value) : nullptr;
            std::string out = text ? text : "";
            g_free(text);
            if (value) g_object_unref(value);
            return out;
        };
        Navigation navigation;
        navigation.mainFrame = source && webkit_frame_is_main_frame(source);
        navigation.frameUrl = self->FrameUrl();
        navigation.type = NavigationType::FormSubmitted;
        const std::string method = item(0);
        navigation.url = item(1);
        if (method == "post") {
            navigation.hasPostData = true;
            navigation.postData = item(2);
        }
        // A script error is cleared so that it does not linger in the page's context for later
        // calls.
        if (jsc_context_get_exception(context)) {
            jsc_context_clear_exception(context);
        }
        if (parts) g_object_unref(parts);
        if (reader) g_object_unref(reader);
        if (!navigation.url.empty() && navigation.mainFrame) {
            // The result is ignored because this signal cannot stop the submission; a cancel takes
            // effect through m_stopped in OnSendRequest.
            self->CheckEarly(std::move(navigation));
        }
    }
    // The signal belongs to the script world, not to a page, so the Page is found through the data
    // OnPageCreated attached. It fires for each new window object, which has lost the earlier
    // listener, so the click script is installed again.
    static void OnWindowObjectCleared(WebKitScriptWorld*, WebKitWebPage* webPage, WebKitFrame* frame,
                                      gpointer) {
        auto* self = static_cast<Page*>(g_object_get_data(G_OBJECT(webPage), "vxweb-page"));
        if (!self || !webkit_frame_is_main_frame(frame)) {
            return;
        }
        if (self->m_mainFrame != frame) {
            // The old weak pointer must go before the field is overwritten, or the old frame's end
            // would null the pointer to the new one.
            if (self->m_mainFrame) {
                g_object_remove_weak_pointer(G_OBJECT(self->m_mainFrame),
                                             reinterpret_cast<gpointer*>(&self->m_mainFrame));
            }
            self->m_mainFrame = frame;
            g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&self->m_mainFrame));
        }
        JSCContext* context = webkit_frame_get_js_context(frame);
        JSCValue* install = jsc_context_evaluate(context, kClickScript, -1);
        // The function handed to the script as check: it returns true to cancel the click. It
        // borrows self without a destroy notify, so the Page must outlive it.
        JSCValue* check = jsc_value_new_function(
            context, nullptr, G_CALLBACK(+[](const char* href, gpointer user) -> gboolean {
                auto* page = static_cast<Page*>(user);
                Navigation navigation;
                navigation.frameUrl = page->FrameUrl();
                navigation.url = href ? href : "";
                navigation.type = NavigationType::LinkClicked;
                return page->CheckEarly(std::move(navigation));
            }),
            self, nullptr, G_TYPE_BOOLEAN, 1, G_TYPE_STRING);
        JSCValue* done = install ? jsc_value_function_call(install, JSC_TYPE_VALUE, check, G_TYPE_NONE) : nullptr;
        if (done) g_object_unref(done);
        g_object_unref(check);
        if (install) g_object_unref(install);
        g_object_unref(context);
    }

private:
    // Not referenced: the web page owns this Page, and a reference back would keep both alive
    // forever.
    WebKitWebPage* m_page;
    RenderDelegate* m_delegate;
    WebKitFrame* m_mainFrame = nullptr;  // weak: the page owns its frames
    // Used as a set: the value is always true and only the key, the exact address, matters.
    std::map<std::string, bool> m_checked;
    std::map<std::string, bool> m_stopped;
};

RenderDelegate* g_delegate = nullptr;

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* webPage, gpointer) {
    auto* page = new Page(webPage, g_delegate);
    // Ties the Page's life to the web page's; the key must match the one OnWindowObjectCleared
    // looks up.
    g_object_set_data_full(G_OBJECT(webPage), "vxweb-page", page,
                           [](gpointer data) { delete static_cast<Page*>(data); });
    g_signal_connect(webPage, "send-request", G_CALLBACK(Page::OnSendRequest), page);
    g_signal_connect(webPage, "user-message-received", G_CALLBACK(Page::OnUserMessage), page);
    WebKitScriptWorld* world = webkit_script_world_get_default();
    WebKitWebFormManager* forms = webkit_web_page_get_form_manager(webPage, world);
    g_signal_connect(forms, "will-submit-form", G_CALLBACK(Page::OnWillSubmitForm), page);
}

}  // namespace

bool IsMainDocumentRequest(const std::string& fetchDest, const std::string& accept) {
    if (!fetchDest.empty()) {
        // When the fetch destination is present it alone decides: "iframe" gives false whatever
        // Accept says.
        return fetchDest == "document";
    }
    return accept.compare(0, 9, "text/html") == 0;
}

void InstallRenderDelegate(WebKitWebExtension* extension, RenderDelegate* delegate) {
    // Set before the signals are connected, because each Page copies the pointer when it is
    // created. Call this before the first page exists, as earlier pages get no Page.
    g_delegate = delegate;
    g_signal_connect(extension, "page-created", G_CALLBACK(OnPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(Page::OnWindowObjectCleared), nullptr);
}

}  // namespace vxweb
