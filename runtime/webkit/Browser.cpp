// WebKitGTK behind the browser port. Everything GTK happens on the display
// thread; a caller's operations are posted there.
#include "runtime/webkit/Browser.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstring>

#include "platform/http/ProxyScript.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Display.h"

namespace vxweb {
namespace {

const TraceSource kTrace = RegisterTraceSource("vxweb.browser");

// Guards the g_settings pointer, not the object behind it. The object is not changed after
// Initialize stores it, so CreateBrowser can copy the pointer under the lock and read the settings
// later without it.
std::mutex g_settingsLock;
BrowserSettings* g_settings = nullptr;  // set by Initialize, kept for the process
// Atomic because a browser takes its number in its constructor, which runs on the thread that
// called CreateBrowser. The first browser gets 1, the next 2.
std::atomic<int> g_nextIdentifier{1};

bool IsDirectory(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// A load error as the client's codes.
int ErrorCode(const GError* error) {
    // A null error counts as a plain failure, so OnLoadFailed can pass on what it was given
    // without a check.
    if (!error) {
        return kErrorFailed;
    }
    // A GError code has a meaning within its own domain alone, so the domain is matched before the
    // code is looked at.
    if (error->domain == WEBKIT_NETWORK_ERROR) {
        switch (error->code) {
        case WEBKIT_NETWORK_ERROR_CANCELLED:
            return kErrorAborted;
        case WEBKIT_NETWORK_ERROR_TRANSPORT:
            return kErrorInternetDisconnected;
        case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
            return kErrorUnknownScheme;
        default:
            return kErrorFailed;
        }
    }
    // A navigation a policy decision stopped (ours included) was cancelled,
    // not failed.
    if (error->domain == WEBKIT_POLICY_ERROR) {
        return kErrorAborted;
    }
    if (error->domain == G_RESOLVER_ERROR) {
        return kErrorNameNotResolved;
    }
    if (error->domain == G_TLS_ERROR) {
        return kErrorCertificate;
    }
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        // Proxy trouble gets the same client code that OnLoadFailed reports for an unanswered
        // proxy challenge, so the client sees one error for both.
        case G_IO_ERROR_PROXY_FAILED:
        case G_IO_ERROR_PROXY_AUTH_FAILED:
        case G_IO_ERROR_PROXY_NEED_AUTH:
        case G_IO_ERROR_PROXY_NOT_ALLOWED:
            return kErrorTunnelConnectionFailed;
        case G_IO_ERROR_CONNECTION_REFUSED:
        case G_IO_ERROR_NETWORK_UNREACHABLE:
        case G_IO_ERROR_HOST_UNREACHABLE:
            return kErrorInternetDisconnected;
        case G_IO_ERROR_CANCELLED:
            return kErrorAborted;
        default:
            return kErrorFailed;
        }
    }
    return kErrorFailed;
}

// Serves a registered scheme through a fresh handler per request.
void ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
    // The pointer is the one Create registered with the scheme. It points into the browser's
    // m_factories, which must live as long as requests can arrive.
    const auto* factory = static_cast<const SchemeFactory*>(data);
    std::unique_ptr<SchemeHandler> handler = (*factory)();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // A missing handler and a handler that declines end alike: the request is finished with an
    // error. Each path through this function has to finish the request, or the page would go on
    // waiting for it.
    if (!handler || !handler->ProcessRequest(uri ? uri : "")) {
        GError* error = g_error_new_literal(g_quark_from_static_string("vxweb"), 404, "not served");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string mime;
    int status = 0;
    int64_t length = 0;
    handler->GetResponseHeaders(mime, status, length);
    std::string body;
    char buffer[16384];
    size_t read = 0;
    // The body is collected whole before anything is answered. A handler that fills the buffer
    // delivers 20000 bytes as 16384 and then 3616. The first false ends the loop, and resetting
    // read means a call that returns true without setting it adds nothing.
    while (handler->ReadResponse(buffer, sizeof buffer, read)) {
        body.append(buffer, read);
        read = 0;
    }
    // g_bytes_new copies the body. The stream then holds the bytes, the response the stream and
    // the request the response, so the three references taken here can be dropped at the end. The
    // length passed on is the number of bytes read, not the one the handler declared.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Returns the style text held in a data URL. An unsuitable URL, one without a comma and an
// undecodable payload give an empty string, which Create takes as no style sheet.
std::string CssFromDataUrl(const std::string& url) {
    static const std::string kPrefix = "data:text/css;";
    if (url.compare(0, kPrefix.size(), kPrefix) != 0) {
        return {};
    }
    const size_t comma = url.find(',');
    if (comma == std::string::npos) {
        return {};
    }
    const std::string header = url.substr(0, comma);
    const std::string payload = url.substr(comma + 1);
    // The encoding is judged by the last seven characters before the comma:
    // "data:text/css;charset=utf-8;base64" is decoded as base64, while
    // "data:text/css;charset=utf-8" is percent-decoded.
    if (header.size() < 7 || header.compare(header.size() - 7, 7, ";base64") != 0) {
        // g_uri_unescape_string gives null for a malformed escape such as "%zz", and that becomes
        // an empty string here.
        char* decoded = g_uri_unescape_string(payload.c_str(), nullptr);
        std::string css = decoded ? decoded : "";
        g_free(decoded);
        return css;
    }
    gsize size = 0;
    guchar* decoded = g_base64_decode(payload.c_str(), &size);
    // The decoded bytes need not end in a zero, so the string is built from the size reported by
    // the decoder.
    std::string css(reinterpret_cast<const char*>(decoded), size);
    g_free(decoded);
    return css;
}

// Waits for a flag the display thread sets, at most timeoutMs.
struct Waiter {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::string text;
    // The three fields change together under the lock, so a woken caller cannot see finished
    // without its result. The lock is released before the notify so that the woken thread does not
    // run straight into it.
    void Finish(bool success, std::string result) {
        {
            std::lock_guard guard(lock);
            finished = true;
            ok = success;
            text = std::move(result);
        }
        done.notify_all();
    }
    // The predicate covers a Finish that came before the wait, and spurious wakeups. False means
    // either a timeout or a finished operation that failed; after a timeout finished is still
    // unset unless Finish arrives later.
    bool Wait(uint32_t timeoutMs) {
        std::unique_lock guard(lock);
        return done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return finished; }) && ok;
    }
};

// One browser window, shared between threads. The GTK and WebKit pointers are used in tasks and
// signal handlers on the display thread, while callers on other threads reach them through posted
// lambdas. Such a lambda holds a shared_ptr, so the object outlives the queue, and it checks
// m_view, m_window or m_context first because CloseNow may have cleared them meanwhile.
class WebBrowser final : public Browser {
public:
    WebBrowser(std::shared_ptr<BrowserClient> client) : m_client(std::move(client)) {}
    ~WebBrowser() override = default;

    // On the display thread.
    bool Create(const BrowserSettings& settings, const Rect& rect, const std::string& url,
                const std::string& cssUrl);

    int GetIdentifier() const override { return m_identifier; }
    // Returns a copy under the lock, because OnUriChanged may replace the string on the display
    // thread while a caller reads it.
    std::string GetMainFrameUrl() const override {
        std::lock_guard guard(m_lock);
        return m_url;
    }
    void LoadRequest(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers) override {
        auto self = Self();
        Display::Get()->Post([self, url, headers] {
            // A load that reaches the display thread after the browser has closed is dropped
            // without a report.
            if (!self->m_view) {
                return;
            }
            WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
            SoupMessageHeaders* fields = webkit_uri_request_get_http_headers(request);
            for (const auto& header : headers) {
                // WebKit has no header table for a request that is not HTTP, so the fields may be
                // null. Replace means that of two entries with the same name the later one is
                // sent.
                if (fields) {
                    soup_message_headers_replace(fields, header.first.c_str(), header.second.c_str());
                }
            }
            webkit_web_view_load_request(self->m_view, request);
            g_object_unref(request);
        });
    }
    // The argument is ignored: the close goes through whatever its value. A second close finds
    // m_window null in CloseNow and does nothing.
    void CloseBrowser(bool) override {
        auto self = Self();
        Display::Get()->Post([self] { self->CloseNow(); });
    }
    void SetBounds(const Rect& rect) override {
        auto self = Self();
        Display::Get()->Post([self, rect] {
            if (self->m_window) {
                gtk_window_move(GTK_WINDOW(self->m_window), rect.x, rect.y);
                // GTK refuses a window size below one pixel, so a rect of 0 by 300 becomes 1 by
                // 300. Create applies the same floor.
                gtk_window_resize(GTK_WINDOW(self->m_window), std::max(rect.width, 1),
                                  std::max(rect.height, 1));
            }
        });
    }
    bool SendProcessMessage(const ProcessMessage& message) override {
        auto self = Self();
        Display::Get()->Post([self, message] {
            if (!self->m_view) {
                return;
            }
            webkit_web_view_send_message_to_page(self->m_view, MakeUserMessage(message), nullptr, nullptr,
                                                 nullptr);
        });
        // True says that the message was queued, not that the page received it; the task drops it
        // if the view is gone.
        return true;
    }
    // done runs on the display thread, and it also runs when the browser has closed already, so a
    // caller waiting for it is not left hanging.
    void DeleteCookies(std::function<void()> done) override {
        auto self = Self();
        Display::Get()->Post([self, done] {
            if (!self->m_context) {
                if (done) done();
                return;
            }
            // The C callback can carry a single pointer, so the function is copied to the heap.
            // The callback takes it into a unique_ptr and frees it after the call.
            auto* finish = new std::function<void()>(done);
            // A time span of 0 clears cookies of any age. The context belongs to this browser
            // alone, so the cookies of other browsers stay.
            webkit_website_data_manager_clear(
                webkit_web_context_get_website_data_manager(self->m_context), WEBKIT_WEBSITE_DATA_COOKIES,
                0, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(data));
                    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                            nullptr);
                    if (*call) (*call)();
                },
                finish);
        });
    }
    // Passes visit the names of the cookies that apply to the URL until it returns false, then
    // calls done. Both run on the display thread; done also follows an empty list and a closed
    // browser.
    void VisitUrlCookies(const std::string& url, bool includeHttpOnly,
                         std::function<bool(const std::string&)> visit,
                         std::function<void()> done) override {
        auto self = Self();
        Display::Get()->Post([self, url, includeHttpOnly, visit, done] {
            if (!self->m_context) {
                if (done) done();
                return;
            }
            // Bundles what the asynchronous callback needs, since that gets one pointer and runs
            // after this lambda has returned.
            struct Visit {
                bool includeHttpOnly;
                std::function<bool(const std::string&)> visit;
                std::function<void()> done;
            };
            WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
                webkit_web_context_get_website_data_manager(self->m_context));
            webkit_cookie_manager_get_cookies(
                cookies, url.c_str(), nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Visit> job(static_cast<Visit*>(data));
                    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                           result, nullptr);
                    bool going = true;
                    for (GList* item = list; item && going; item = item->next) {
                        auto* cookie = static_cast<SoupCookie*>(item->data);
                        // A skipped HttpOnly cookie does not end the walk; the next one is still
                        // looked at.
                        if (!job->includeHttpOnly && soup_cookie_get_http_only(cookie)) {
                            continue;
                        }
                        // Without a visit function the walk simply goes on. With cookies a, b and
                        // c and a visit that returns false at b, c is not reported, but the whole
                        // list is still freed below.
                        going = !job->visit || job->visit(soup_cookie_get_name(cookie));
                    }
                    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
                    if (job->done) job->done();
                },
                new Visit{includeHttpOnly, visit, done});
        });
    }
    bool RunScript(const std::string& script, std::string& resultJson, uint32_t timeoutMs) override {
        // The script runs on the display thread. Waiting there would block the very thread that
        // has to produce the result, so the call fails at once.
        if (Display::Get()->OnThread()) {
            return false;
        }
        auto self = Self();
        auto waiter = std::make_shared<Waiter>();
        Display::Get()->Post([self, script, waiter] {
            if (!self->m_view) {
                waiter->Finish(false, {});
                return;
            }
            // The callback may come after the caller has timed out and left. This heap copy of the
            // shared_ptr keeps the Waiter alive until then, and the callback deletes it.
            auto* keep = new std::shared_ptr<Waiter>(waiter);
            webkit_web_view_evaluate_javascript(
                self->m_view, script.c_str(), -1, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<std::shared_ptr<Waiter>> job(static_cast<std::shared_ptr<Waiter>*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source),
                                                                                result, &error);
                    // No value means that the script threw or could not run. The error's message
                    // travels in the text, so on false resultJson may hold a message instead of
                    // JSON.
                    if (!value) {
                        (*job)->Finish(false, error ? error->message : "");
                        if (error) g_error_free(error);
                        return;
                    }
                    // A result with no JSON form, such as undefined, gives a null string and is
                    // reported as "null".
                    char* json = jsc_value_to_json(value, 0);
                    (*job)->Finish(true, json ? json : "null");
                    g_free(json);
                    g_object_unref(value);
                },
                keep);
        });
        const bool ok = waiter->Wait(timeoutMs);
        // After a timeout the display thread may be inside Finish, so the text is read under the
        // lock. If Finish has not run yet, the text is empty.
        std::lock_guard guard(waiter->lock);
        resultJson = waiter->text;
        return ok;
    }
    bool Snapshot(const std::string& pngPath, uint32_t timeoutMs) override {
        // As in RunScript, waiting on the display thread would hold up the snapshot it waits for.
        if (Display::Get()->OnThread()) {
            return false;
        }
        auto self = Self();
        auto waiter = std::make_shared<Waiter>();
        Display::Get()->Post([self, pngPath, waiter] {
            if (!self->m_view) {
                waiter->Finish(false, {});
                return;
            }
            SnapshotToPng(self->m_view, pngPath, [waiter](bool written) { waiter->Finish(written, {}); });
        });
        // A timeout does not cancel the capture, so the file may still appear after false was
        // returned.
        return waiter->Wait(timeoutMs);
    }

private:
    // shared_from_this needs an object already owned by a shared_ptr, which is why CreateBrowser
    // builds it with make_shared and why this must not be used in the constructor.
    std::shared_ptr<WebBrowser> Self() {
        return std::static_pointer_cast<WebBrowser>(shared_from_this());
    }
    // Runs on the display thread, from CloseBrowser or from the window's own close button. The
    // client hears of the close first, while window and view still exist; then the handlers go,
    // then the widgets, then the reference that kept the object alive.
    void CloseNow() {
        if (!m_window) {
            return;
        }
        // Holds the object until this method returns, since resetting m_keepAlive at the end could
        // otherwise destroy it in the middle of its own method.
        auto self = Self();
        m_client->DoClose(self);
        m_client->OnBeforeClose(self);
        // The handlers carry a raw pointer to this object. They are removed before the window is
        // destroyed so that signals sent during the teardown do not reach a client already told of
        // the close.
        g_signal_handlers_disconnect_by_data(m_view, this);
        // Destroying the window takes the view inside it along, so m_view is just cleared, while
        // the context has a reference of its own to give back.
        gtk_widget_destroy(m_window);
        m_window = nullptr;
        m_view = nullptr;
        g_object_unref(m_context);
        m_context = nullptr;
        m_keepAlive.reset();
    }

    static void OnUriChanged(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        {
            // The lock covers the assignment alone. The client is called after it is released,
            // because a client that asks for GetMainFrameUrl in that call would otherwise
            // deadlock.
            std::lock_guard guard(self->m_lock);
            self->m_url = uri ? uri : "";
        }
        self->m_client->OnAddressChange(self->Self(), true, uri ? uri : "");
    }
    static void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        // Both flags describe a single load. Without the reset, one failed load would silence the
        // end of the next.
        if (event == WEBKIT_LOAD_STARTED) {
            self->m_failed = false;
            self->m_proxyRefused = false;
        }
        // WebKit sends FINISHED after a failed load too. m_failed says that the failure has been
        // reported, so the client does not also get an OnLoadEnd.
        if (event != WEBKIT_LOAD_FINISHED || self->m_failed) {
            return;
        }
        // Stays 0 when the main resource has no response to take a status from.
        int status = 0;
        if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
            if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
                status = int(webkit_uri_response_get_status_code(response));
            }
        }
        self->m_client->OnLoadEnd(self->Self(), true, status);
    }
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        self->m_failed = true;
        TraceWarning(kTrace, u"a load failed: %S %d", error ? g_quark_to_string(error->domain) : "",
                     error ? error->code : 0);
        // A proxy challenge left unanswered cancels the load: the proxy would
        // not let it through.
        int code = ErrorCode(error);
        // Cancelling a proxy challenge arrives here as an aborted load and is turned into a tunnel
        // failure. A cancelled server challenge leaves m_proxyRefused false and stays aborted.
        if (code == kErrorAborted && self->m_proxyRefused) {
            code = kErrorTunnelConnectionFailed;
        }
        self->m_client->OnLoadError(self->Self(), true, code, error ? error->message : "",
                                    uri ? uri : "");
        // TRUE tells WebKit that the failure is handled, which keeps its own error page out of the
        // view.
        return TRUE;
    }
    static gboolean OnTlsError(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags errors,
                               gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        // Keeps the FINISHED event that follows from being reported as a normal end. The flags are
        // passed negated: an expired certificate (8) from an unknown authority (1) gives -9.
        self->m_failed = true;
        // The request has failed already; the answer is only reported.
        self->m_client->OnCertificateError(self->Self(), -int(errors), uri ? uri : "");
        return TRUE;
    }
    // TRUE means that the decision was made here, FALSE leaves it to WebKit. Ordinary navigations
    // go the FALSE way; responses go to DecideResponse, and requests for a new window are ignored
    // after the client has been told.
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            return self->DecideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // No second window is ever made: the client decides what a popup does.
        if (uri && *uri) {
            self->m_client->OnBeforePopup(self->Self(), uri);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A page the view cannot show (a download, an error answered in a type
    // no browser shows) would end as a silent cancel: it is reported as the
    // end of a load with its status, or as a failed load when that status
    // was a success, and never offered as a download.
    gboolean DecideResponse(WebKitResponsePolicyDecision* decision) {
        // Subframes, other resources and types the view can show are left to WebKit's default.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(decision) ||
            webkit_response_policy_decision_is_mime_type_supported(decision)) {
            return FALSE;
        }
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
        const int status = response ? int(webkit_uri_response_get_status_code(response)) : 0;
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        // Set before the report so that OnLoadChanged does not add a second OnLoadEnd for the same
        // load.
        m_failed = true;
        // A 200 with an archive as its body becomes a failed load, a 404 in the same type ends as
        // a load with status 404, and a 502 on an https page without header lines, met through a
        // proxy, becomes a tunnel failure.
        if (status >= 200 && status <= 299) {
            m_client->OnLoadError(Self(), true, kErrorFailed, "the page cannot be shown", uri ? uri : "");
        } else if (IsRefusedTunnel(response)) {
            m_client->OnLoadError(Self(), true, kErrorTunnelConnectionFailed,
                                  "the proxy refused the tunnel", uri ? uri : "");
        } else {
            m_client->OnLoadEnd(Self(), true, status);
        }
        return TRUE;
    }
    // The proxy's refusal of a tunnel (a CONNECT it answered with an error)
    // reaches the view as the page's own status, but the request never got
    // to the server: no TLS was made, and none of the proxy's header lines
    // are passed on. A server's answer over TLS always has some.
    bool IsRefusedTunnel(WebKitURIResponse* response) const {
        // Without a proxy there is no tunnel to refuse. The flag is also set for a proxy script,
        // whatever route the script picks for this URL.
        if (!m_throughProxy || !response) {
            return false;
        }
        const char* uri = webkit_uri_response_get_uri(response);
        // Tunnels are made for https. The six characters are compared without regard to case, so
        // "HTTPS:" matches too.
        if (!uri || g_ascii_strncasecmp(uri, "https:", 6) != 0) {
            return false;
        }
        SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
        SoupMessageHeadersIter lines;
        const char* name = nullptr;
        const char* value = nullptr;
        if (!headers) {
            return true;
        }
        soup_message_headers_iter_init(&lines, headers);
        // A first step that finds nothing means an empty table, which counts the same as a missing
        // one.
        return !soup_message_headers_iter_next(&lines, &name, &value);
    }
    // Null tells WebKit that no view was made for the new window. The client hears of popups
    // through OnDecidePolicy instead.
    static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
    // Answers a login challenge from a server or a proxy by asking the client, on the display
    // thread. TRUE on each path keeps WebKit's own login dialog away, so each path must also
    // authenticate or cancel the request.
    static gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        const bool proxy = webkit_authentication_request_is_for_proxy(request);
        // The answer given was refused: giving it again would only repeat the
        // challenge without end.
        if (webkit_authentication_request_is_retry(request)) {
            TraceWarning(kTrace, u"the credentials were refused");
            // Takes the kind of the latest challenge, so a refused server login after a proxy one
            // sets it back to false. OnLoadFailed reads it when the cancelled load comes in.
            self->m_proxyRefused = proxy;
            webkit_authentication_request_cancel(request);
            return TRUE;
        }
        const char* realm = webkit_authentication_request_get_realm(request);
        const char* host = webkit_authentication_request_get_host(request);
        std::string user, password;
        const bool answered = self->m_client->GetAuthCredentials(
            self->Self(), proxy, host ? host : "",
            int(webkit_authentication_request_get_port(request)), realm ? realm : "",
            webkit_authentication_request_get_scheme(request) ==
                    WEBKIT_AUTHENTICATION_SCHEME_HTTP_BASIC
                ? "basic"
                : "other",
            user, password);
        if (!answered) {
            self->m_proxyRefused = proxy;
            webkit_authentication_request_cancel(request);
            return TRUE;
        }
        // With no persistence WebKit does not store the login, so the client remains the source of
        // the credentials.
        WebKitCredential* credential = webkit_credential_new(user.c_str(), password.c_str(),
                                                             WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
        webkit_authentication_request_authenticate(request, credential);
        webkit_credential_free(credential);
        return TRUE;
    }
    static gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        ProcessMessage decoded;
        // A message that cannot be decoded is still reported as handled; the client is not given a
        // half-read one.
        if (!ReadUserMessage(message, decoded)) {
            TraceWarning(kTrace, u"a page message with unknown arguments was dropped");
            return TRUE;
        }
        self->m_client->OnProcessMessageReceived(self->Self(), decoded);
        return TRUE;
    }
    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer data) {
        auto* self = static_cast<WebBrowser*>(data);
        const bool editable = hit && webkit_hit_test_result_context_is_editable(hit);
        // The client can refuse the menu but not edit it. On refusal it is emptied and TRUE stops
        // it from being shown; otherwise WebKit shows its own.
        if (!self->m_client->OnBeforeContextMenu(self->Self(), editable)) {
            webkit_context_menu_remove_all(menu);
            return TRUE;
        }
        return FALSE;
    }
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<WebBrowser*>(data)->CloseNow();
        // CloseNow has destroyed the window already, so TRUE keeps GTK from destroying it again as
        // its default answer.
        return TRUE;
    }

    std::shared_ptr<BrowserClient> m_client;
    int m_identifier = g_nextIdentifier++;
    mutable std::mutex m_lock;  // m_url
    std::string m_url;
    // Set when the end of the current load has been reported by another way than OnLoadChanged.
    // Used on the display thread, so it needs no lock.
    bool m_failed = false;
    bool m_throughProxy = false;
    bool m_proxyRefused = false;  // this load's proxy challenge went unanswered
    // The context is an owned reference, released in CloseNow. The view belongs to the window that
    // contains it, and GTK owns the window until it is destroyed.
    WebKitWebContext* m_context = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_window = nullptr;
    // The display thread's own reference while the window lives.
    std::shared_ptr<WebBrowser> m_keepAlive;
    // Held through unique_ptr because WebKit keeps the raw addresses: the vector may move its
    // elements as it grows, but the factories stay where they are.
    std::vector<std::unique_ptr<SchemeFactory>> m_factories;
};

// Sets up the context first (extension, certificates, proxy, schemes), then the view made from it,
// then the window. The order matters because the view's processes take their setup from the
// context when they start. Loading the URL comes last, once the handlers are connected and the
// client knows the browser.
bool WebBrowser::Create(const BrowserSettings& settings, const Rect& rect, const std::string& url,
                        const std::string& cssUrl) {
    // An ephemeral context keeps its data in memory, and a new one is made per browser, so cookies
    // and cache are neither shared nor left on disk.
    m_context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_web_extensions_directory(m_context, settings.extensionFolder.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        m_context, g_variant_new_string(settings.extensionData.c_str()));
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(m_context);
    // With this policy a bad certificate stops the load and reaches OnTlsError. The loop below
    // makes exceptions, each for one certificate on one host.
    webkit_website_data_manager_set_tls_errors_policy(data, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    for (const auto& trusted : settings.trustedCertificates) {
        GTlsCertificate* certificate = g_tls_certificate_new_from_file(trusted.second.c_str(), nullptr);
        // A file that cannot be read as a certificate is skipped, and its host keeps the strict
        // policy.
        if (certificate) {
            webkit_web_context_allow_tls_certificate_for_host(m_context, certificate, trusted.first.c_str());
            g_object_unref(certificate);
        }
    }
    const ProxyConfig proxy = ProxyFromSwitches(settings.switches);
    m_throughProxy = proxy.mode != ProxyConfig::Direct;
    if (proxy.mode == ProxyConfig::Direct) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                               nullptr);
    } else if (proxy.mode == ProxyConfig::Server) {
        const std::string uri = "http://" + proxy.server;
        WebKitNetworkProxySettings* custom = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                               custom);
        webkit_network_proxy_settings_free(custom);
    } else {
        // The script runs in the system's resolver, which Initialize pointed
        // at it.
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                               nullptr);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    for (const auto& scheme : settings.schemes) {
        // Stored before registering, because WebKit is handed the address of the stored factory
        // and ServeScheme uses it at each request.
        m_factories.push_back(std::make_unique<SchemeFactory>(scheme.second));
        webkit_web_context_register_uri_scheme(m_context, scheme.first.c_str(), ServeScheme,
                                               m_factories.back().get(), nullptr);
        // Marked as secure so that https pages can use the scheme without it counting as mixed
        // content.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.first.c_str());
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string css = CssFromDataUrl(cssUrl);
    if (!css.empty()) {
        // The sheet goes into subframes as well. The two null lists mean that no address is
        // singled out or left out.
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            css.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context,
                                          "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* view = webkit_web_view_get_settings(m_view);
    webkit_settings_set_hardware_acceleration_policy(view, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_javascript_can_open_windows_automatically(view, FALSE);
    // An empty string leaves WebKit's own user agent in place.
    if (!settings.userAgent.empty()) {
        webkit_settings_set_user_agent(view, settings.userAgent.c_str());
    }
    // The handlers get a raw pointer to this object. CloseNow finds the view's handlers by that
    // same pointer, so a new one must be connected with it too.
    g_signal_connect(m_view, "notify::uri", G_CALLBACK(OnUriChanged), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(OnTlsError), this);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(OnCreate), this);
    g_signal_connect(m_view, "authenticate", G_CALLBACK(OnAuthenticate), this);
    g_signal_connect(m_view, "user-message-received", G_CALLBACK(OnUserMessage), this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(OnContextMenu), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(m_window), std::max(rect.width, 1), std::max(rect.height, 1));
    gtk_window_move(GTK_WINDOW(m_window), rect.x, rect.y);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDelete), this);
    // The container takes over the view's floating reference, which makes the window its owner.
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    // The posted task's reference ends when the task does. From here this one keeps the object
    // alive until CloseNow, even if the client keeps none.
    m_keepAlive = Self();
    // The client is asked once, at creation, not per drag. True removes the view as a drop target
    // for good.
    if (m_client->OnDragEnter(Self())) {
        gtk_drag_dest_unset(GTK_WIDGET(m_view));
    }
    gtk_widget_show_all(m_window);
    // Comes before the first load so that the client has the browser in hand when the load's
    // events arrive.
    m_client->OnAfterCreated(Self());
    if (!url.empty()) {
        webkit_web_view_load_uri(m_view, url.c_str());
    }
    return true;
}

}  // namespace

// Tells whether a switch was given at all, even with an empty value, which GetSwitchValue cannot
// tell from a missing one.
bool CommandLine::HasSwitch(const std::string& name) const {
    for (const auto& entry : m_switches) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

std::string CommandLine::GetSwitchValue(const std::string& name) const {
    std::string value;
    for (const auto& entry : m_switches) {
        if (entry.first == name) {
            // The scan goes on after a match, so the last entry wins: "a" given as 1 and then as 2
            // yields 2.
            value = entry.second;
        }
    }
    return value;
}

// Picks one proxy mode in a fixed order: the no-proxy switch beats a server, and a server beats a
// script. A server or script switch with an empty value counts as not given. Initialize and Create
// both use it, so they agree on the mode for the same switches.
ProxyConfig ProxyFromSwitches(const CommandLine& switches) {
    ProxyConfig config;
    if (switches.HasSwitch(kSwitchNoProxyServer)) {
        return config;
    }
    const std::string server = switches.GetSwitchValue(kSwitchProxyServer);
    if (!server.empty()) {
        config.mode = ProxyConfig::Server;
        config.server = server;
        return config;
    }
    const std::string script = switches.GetSwitchValue(kSwitchProxyPacUrl);
    if (!script.empty()) {
        config.mode = ProxyConfig::Script;
        config.scriptUrl = script;
    }
    return config;
}

bool BrowserHost::Initialize(BrowserSettings settings) {
    if (!IsDirectory(settings.extensionFolder)) {
        TraceError(kTrace, u"the browser's web-process extension folder is missing");
        return false;
    }
    const ProxyConfig proxy = ProxyFromSwitches(settings.switches);
    // IsInitialized takes g_settingsLock itself, so it has to be called before the guard further
    // down; the mutex cannot be locked twice by one thread.
    if (proxy.mode == ProxyConfig::Script && !IsInitialized()) {
        // The network process takes the system resolver's settings from the
        // environment it starts with: libproxy, with the script in its
        // "pac+" form. Set once, before the browser's processes start.
        const std::string pac = "pac+" + proxy.scriptUrl;
        vxplat::SetProxyVariable("GIO_USE_PROXY_RESOLVER", "libproxy");
        vxplat::SetProxyVariable("http_proxy", pac);
        vxplat::SetProxyVariable("https_proxy", pac);
        // Emptied so that a list inherited from the environment cannot send some hosts past the
        // script.
        vxplat::SetProxyVariable("no_proxy", "");
    }
    // Checked before the settings are stored, so a failure leaves the browser uninitialized and a
    // later call can try again.
    if (!Display::Get()) {
        return false;
    }
    std::lock_guard guard(g_settingsLock);
    // The first settings stay. A later call still returns true, but its settings are dropped,
    // because browsers may hold a pointer to the stored ones.
    if (!g_settings) {
        g_settings = new BrowserSettings(std::move(settings));
    }
    return true;
}

bool BrowserHost::IsInitialized() {
    std::lock_guard guard(g_settingsLock);
    return g_settings != nullptr;
}

void BrowserHost::Shutdown() {
    // Browsers close with their windows; the settings stay for the process,
    // as the engine cannot start twice.
}

bool BrowserHost::CreateBrowser(const Rect& rect, const std::string& url,
                                std::shared_ptr<BrowserClient> client, const std::string& cssUrl) {
    if (!client) {
        return false;
    }
    // Copied out under the lock and used later without it, which works because the stored settings
    // are not replaced or freed.
    BrowserSettings* settings = nullptr;
    {
        std::lock_guard guard(g_settingsLock);
        settings = g_settings;
    }
    if (!settings) {
        return false;
    }
    // The object is made on the caller's thread and touches no GTK yet; Create does that in the
    // posted task. Until Create sets m_keepAlive, the task's copy is what keeps the browser alive.
    auto browser = std::make_shared<WebBrowser>(std::move(client));
    Display::Get()->Post([browser, settings, rect, url, cssUrl] {
        browser->Create(*settings, rect, url, cssUrl);
    });
    // True means that the creation was queued. The client gets the browser itself later, through
    // OnAfterCreated on the display thread.
    return true;
}

}  // namespace vxweb
