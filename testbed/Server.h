// The testbed program's server: the storage back end's REST operations on
// HTTP and HTTPS (loopback only), the admin API, fault scripting and the
// request log, with the push feed and the forward proxy beside them when
// they are built.
#pragma once

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testbed/DataStore.h"
#include "testbed/Faults.h"
#include "testbed/State.h"
#include "testbed/Tls.h"
#include "testbed/lifecycle/LifecycleService.h"
#include "testbed/openid/OpenIdProvider.h"

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace testbed {

class PushFeed;
class ForwardProxy;

// Push channel numbers, as the installation writes them under vepo_channels.
constexpr uint32_t kFileUpdateChannel = 1;
constexpr uint32_t kNotificationChannel = 4;
constexpr uint32_t kQuotaChannel = 6;
constexpr uint32_t kUserChannel = 8;

struct Options {
    std::string stateDir;
    std::string configFile;
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    uint16_t pushPort = 0;
    uint16_t proxyPort = 0;
    std::string proxyUser = "proxyuser";
    std::string proxyPassword = "proxypass";
    // Each request of the REST API waits this long before it is handled, as
    // over a distant network (the admin calls never wait).
    uint32_t latencyMs = 0;
};

// One request on its way through the handlers.
struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    const httplib::ContentReader* reader;  // null for requests without a body reader
    std::string route;                     // the path without its base prefix
    std::vector<std::string> parts;        // route split at '/', without the leading ""
    std::optional<Fault> fault;
    bool bodyRead = false;
    // Filled by AuthorizeVault.
    const Token* token = nullptr;
    Vault* vault = nullptr;
    std::string tokenValue;
    std::string endpointGuid;
};

class Testbed {
public:
    Testbed();
    ~Testbed();

    bool Start(const Options& options, std::string* error);
    // Blocks until Stop.
    void Wait();
    void Stop();
    // The endpoint file's text: one key=value per line.
    std::string EndpointText();

    // Reachable from the handlers of each concern.
    State state;
    FaultTable faults;
    RequestLog log;
    LifecycleService lifecycle;
    OpenIdProvider openid;
    DataStore dataStore;

private:
    bool LoadConfig(const std::string& path, std::string* error);
    void EnsureDefaultAccount();
    // corkAnswers: the server writes an answer's head and body in two calls,
    // which are held back to leave as one packet.
    void Install(httplib::Server& server, bool corkAnswers);
    int PreRoute(const httplib::Request& req, httplib::Response& res);
    void Handle(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader* reader);
    void Dispatch(Call& call);
    void AfterHandler(Call& call);
    void Publish(uint32_t channel, const std::string& name, uint64_t vaultId,
                 const std::string& endpointGuid);
    // Publications wait until the request's handler is done.
    void Queue(uint32_t channel, const std::string& name, uint64_t vaultId);
    void FlushPublications();

    // Account, endpoint and service operations; shares, invites, notifications.
    bool RouteAccount(Call& call);
    bool RouteSharing(Call& call);
    // Service items and listings.
    bool RouteItems(Call& call);
    bool RouteListings(Call& call);
    // Downloads, uploads, signatures, patches and resumable uploads.
    bool RouteTransfers(Call& call);
    // The admin API and the token endpoint.
    void RouteAdmin(Call& call);
    bool RouteAuth(Call& call);
    // The lifecycle-reporting service.
    bool RouteLifecycle(Call& call);
    // The account service's OpenID provider.
    bool RouteOpenId(Call& call);

    // Checks the vault access token; on failure the answer is set.
    bool AuthorizeVault(Call& call);
    // Checks the sign-in token in the query: its user; on failure the answer is set.
    std::optional<int64_t> AuthorizeSignIn(Call& call, const char* param);
    // The account of the sign-in token in the query, with the client's
    // endpoint from the body, and the state locked; null with the answer set.
    Account* SignedIn(Call& call, const char* param, kavora::Endpoint* input,
                      std::unique_lock<std::mutex>* lock);

    Options options_;
    TlsFiles tls_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<httplib::SSLServer> https_;
    std::thread httpThread_;
    std::thread httpsThread_;
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    std::atomic<bool> stopped_{false};
    std::unique_ptr<PushFeed> push_;
    std::unique_ptr<ForwardProxy> proxy_;
    std::string defaultSignInToken_;
};

// Answers shared by the handlers.
void ReplyMessage(Call& call, int status, const google::protobuf::MessageLite& message,
                  const char* contentType = "application/x-protobuf");
void ReplyError(Call& call, int status, int minor, const std::string& message);
void ReplyText(Call& call, int status, const std::string& text);
// Reads the whole body into `out`, at most maxBytes; answers 413 beyond.
bool ReadBody(Call& call, size_t maxBytes, std::string* out);
// Whether the request carries a scripted fault of this kind.
bool IsFault(const Call& call, FaultKind kind);
// Reads and parses a protobuf body; answers 400 when it does not parse.
bool ReadMessage(Call& call, google::protobuf::MessageLite* message);
// Reads and drops the body, so that the connection stays usable.
void DrainBody(Call& call);
std::string QueryParam(const Call& call, const char* key);
std::optional<uint64_t> IdPart(const Call& call, size_t index);

}  // namespace testbed
