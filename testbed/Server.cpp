/*
 * Runs the testbed's HTTP and HTTPS servers on loopback and takes each request through fault
 * injection, routing and answering. Start opens the state, loads the config and brings up the
 * listeners, the push feed and the proxy; Stop shuts them down. For a request, PreRoute picks the
 * fault, Handle builds the Call, Dispatch tries the routes in turn, AfterHandler alters the
 * answer, and the post-routing handler logs it. These steps share thread-local variables, so they
 * rely on running on one worker thread. The authorization helpers lock the state mutex themselves,
 * so it must not be held when they are called.
 */
#include "testbed/Server.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "testbed/HttpServer.h"
#include "testbed/Wire.h"

#include "testbed/push/PushFeed.h"
#include "testbed/proxy/ForwardProxy.h"

namespace testbed {

namespace {

// Protobuf bodies are small; a larger one is refused before it is parsed.
constexpr size_t kMaxMessageBytes = 4 * 1024 * 1024;
// Bodies of requests that have none by nature (GET, DELETE).
constexpr size_t kMaxIdleBodyBytes = 64 * 1024;
// Enough threads that requests held by a delay never starve the others.
constexpr size_t kWorkerThreads = 48;
// Answers up to this size leave with their head in one packet over TLS (the
// plain server sends every answer in one call of its own).
constexpr size_t kCorkedAnswerMaxBytes = 64 * 1024;

// The fault of the request this thread serves, and the publications its
// changes made (sent once the handler is done).
thread_local std::optional<Fault> tCurrentFault;
// A push that waits for the end of the request. FlushPublications compares only channel and name,
// so of several equal pairs the vaultId of the first is the one sent.
struct Publication {
    uint32_t channel;
    std::string name;
    uint64_t vaultId;
};
thread_local std::vector<Publication> tPublications;
// Set by Handle from the request's header and sent along as the source of the publications that
// request caused.
thread_local std::string tEndpointGuid;

// Socket addresses keep the port in network byte order, while the library's local_port and
// remote_port are plain integers, hence ntohs. Other address families, such as Unix sockets, give
// 0.
uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

// Calls `fn` with each connected socket of this process whose local port is
// `localPort`, and its peer's port, until `fn` answers true. The library does
// not hand sockets to handlers; a drop, a delay and a stop need them.
template <typename Fn>
void ForEachConnection(int localPort, Fn fn) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const auto fd = ParseDecimal(entry->d_name);
        // Entries that are not numbers, such as "." and "..", are skipped, and the bound of
        // 1048576 keeps the cast to int in range.
        if (!fd || *fd > 1u << 20)
            continue;
        struct stat st;
        if (fstat(int(*fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        // getpeername fails on a listening socket, so only connected ones get as far as fn.
        if (getsockname(int(*fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(int(*fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        if (PortOf(local) == localPort && fn(int(*fd), PortOf(peer)))
            break;
    }
    closedir(dir);
}

// The server's socket of one client's connection, found by its two ports.
int ConnectionSocket(int localPort, int remotePort) {
    // Stays -1 when no socket matches, for example because the connection has been closed
    // meanwhile; callers must check for it.
    int found = -1;
    ForEachConnection(localPort, [&](int fd, int peerPort) {
        if (peerPort != remotePort)
            return false;
        found = fd;
        return true;
    });
    return found;
}

// Holds back the socket of this thread's answer from the post-routing handler
// until the logger, which the library calls once the answer is written. The
// library writes the head and the body of an answer in two calls; with Nagle
// off each would leave as a packet of its own and wake the client twice.
// A thread serves one connection at a time, so its socket is looked up once
// per connection; a stale one only costs the merge, since it is uncorked at
// once.
class AnswerCork {
public:
    void Hold(const httplib::Request& req) {
        // If the logger was not called for an earlier answer, its socket would still be corked.
        // That has to be undone before fd_ may change to another connection.
        Release();
        if (req.local_port != localPort_ || req.remote_port != remotePort_) {
            localPort_ = req.local_port;
            remotePort_ = req.remote_port;
            fd_ = ConnectionSocket(localPort_, remotePort_);
        }
        // corked_ is set only when the option took effect, so Release leaves the socket alone
        // after a failed lookup or a refused option.
        if (fd_ >= 0 && Set(1))
            corked_ = true;
    }
    void Release() {
        // Clearing TCP_CORK makes the kernel send the partial packet it was holding back.
        if (corked_)
            Set(0);
        corked_ = false;
    }

private:
    bool Set(int on) { return setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0; }

    int localPort_ = -1;
    int remotePort_ = -1;
    int fd_ = -1;
    bool corked_ = false;
};

thread_local AnswerCork tAnswerCork;

// Asks without waiting, since the poll timeout is 0. POLLRDHUP also reports a peer that closed
// only its sending side, and a descriptor of -1 counts as gone.
bool ConnectionGone(int fd) {
    if (fd < 0)
        return true;
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) < 0)
        return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// The base prefixes of the installation's URLs; the operations below them are
// the same whichever base a client used.
const char* const kBasePrefixes[] = {"/pyrel", "/multi", "/sync"};

std::vector<std::string> Split(const std::string& route) {
    std::vector<std::string> parts;
    // Starts behind the leading slash: "/listings/delta" gives "listings" and "delta".
    size_t start = 1;
    // The comparison includes the end of the string, so a trailing slash yields an empty last
    // part: "/listings/" gives "listings" and "", and "/" gives one empty part. An empty route
    // gives no parts at all.
    while (start <= route.size()) {
        const size_t slash = route.find('/', start);
        parts.push_back(
            route.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Other spellings of the headers a client reads, for clients that match
// names exactly.
std::string OtherSpelling(const std::string& name) {
    // Capitalizes the first letter and each letter after a hyphen: "x-kavora-token" becomes
    // "X-Kavora-Token".
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        c = upper ? char(std::toupper(static_cast<unsigned char>(c)))
                  : char(std::tolower(static_cast<unsigned char>(c)));
        upper = c == '-';
    }
    // A name that already has that form, such as "Last-Modified", goes to lower case instead, so
    // that the result still differs from what was given.
    if (out == name) {
        for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

}  // namespace

// Answers ----------------------------------------------------------------------

void ReplyMessage(Call& call, int status, const google::protobuf::MessageLite& message,
                  const char* contentType) {
    call.res.status = status;
    call.res.set_content(message.SerializeAsString(), contentType);
}

// The HTTP status goes into the head and the minor code into the message, so a client can tell
// apart errors that share a status. Callers here pass 0 when they have no finer code.
void ReplyError(Call& call, int status, int minor, const std::string& message) {
    kavora::Error error;
    error.set_type("error");
    error.set_error(minor);
    error.set_message(message);
    ReplyMessage(call, status, error);
}

void ReplyText(Call& call, int status, const std::string& text) {
    call.res.status = status;
    call.res.set_content(text, "text/plain; charset=utf-8");
}

// Returns false only after a 413 has been written, so the caller just has to stop.
bool ReadBody(Call& call, size_t maxBytes, std::string* out) {
    out->clear();
    // Without a reader (the methods registered as plain), or once the stream was consumed, there
    // is nothing to pull from the connection, and the body held by the library is used.
    if (!call.reader || call.bodyRead) {
        if (call.req.body.size() > maxBytes) {
            ReplyError(call, 413, 0, "body too large");
            return false;
        }
        *out = call.req.body;
        return true;
    }
    // Set before the read starts, so that the DrainBody at the end of Handle does not use the
    // reader again, not even after a read that was broken off.
    call.bodyRead = true;
    bool tooLarge = false;
    (*call.reader)([&](const char* data, size_t length) {
        // Checked before the append, so out never holds more than maxBytes; the false tells the
        // library to stop reading.
        if (out->size() + length > maxBytes) {
            tooLarge = true;
            return false;
        }
        out->append(data, length);
        return true;
    });
    if (tooLarge) {
        // The rest of the body is still unread on the connection, where it would be taken for the
        // next request, so the connection has to end.
        call.res.set_header("Connection", "close");
        ReplyError(call, 413, 0, "body too large");
        return false;
    }
    return true;
}

// On false the answer, 413 or 400, is already written.
bool ReadMessage(Call& call, google::protobuf::MessageLite* message) {
    std::string body;
    if (!ReadBody(call, kMaxMessageBytes, &body))
        return false;
    if (!message->ParseFromString(body)) {
        ReplyError(call, 400, 0, "the body is not a valid message");
        return false;
    }
    return true;
}

// Reads and discards what the client still sends, so that the next request on a kept-alive
// connection starts at the right byte. It can be called repeatedly: a body already read, or a
// request without a reader, makes it return at once.
void DrainBody(Call& call) {
    if (!call.reader || call.bodyRead)
        return;
    call.bodyRead = true;
    (*call.reader)([](const char*, size_t) { return true; });
}

// A missing parameter gives an empty string, so callers cannot tell it from an empty value.
std::string QueryParam(const Call& call, const char* key) {
    return call.req.get_param_value(key);
}

// A missing part and one that is not a decimal number both give nullopt, so callers need only one
// check.
std::optional<uint64_t> IdPart(const Call& call, size_t index) {
    if (index >= call.parts.size())
        return std::nullopt;
    return ParseDecimal(call.parts[index]);
}

// Start and stop ---------------------------------------------------------------

Testbed::Testbed() = default;

Testbed::~Testbed() {
    // The destructor of a std::thread that is still joinable ends the program; Stop joins both.
    // After an earlier Stop this call does nothing.
    Stop();
}

// On failure it returns false with the reason in *error, and whatever was already started keeps
// running until Stop or the destructor.
bool Testbed::Start(const Options& options, std::string* error) {
    options_ = options;
    if (!state.Open(options.stateDir, error))
        return false;
    if (!options.configFile.empty() && !LoadConfig(options.configFile, error))
        return false;
    // Comes after the config, because it adds its account only when neither the stored state nor
    // the config has given one.
    EnsureDefaultAccount();
    if (!EnsureCertificates(options.stateDir, &tls_, error))
        return false;

    // Runs on the thread that made the change and only queues in that thread's list; the sending
    // is left to FlushPublications at the end of the request.
    state.onChange = [](uint64_t vaultId) {
        tPublications.push_back({kFileUpdateChannel, "kav-" + std::to_string(vaultId), vaultId});
    };

    http_ = std::make_unique<HttpServer>();
    https_ = std::make_unique<httplib::SSLServer>(tls_.certFile.c_str(), tls_.keyFile.c_str());
    if (!https_->is_valid()) {
        *error = "cannot load the server certificate " + tls_.certFile;
        return false;
    }
    Install(*http_, false);
    Install(*https_, true);
    // A port of 0 asks for any free one. bind_to_port answers with a bool, so its result is turned
    // into the port or -1 to share one check with bind_to_any_port.
    const int httpPort =
        options.httpPort
            ? (http_->bind_to_port("127.0.0.1", options.httpPort) ? options.httpPort : -1)
            : http_->bind_to_any_port("127.0.0.1");
    const int httpsPort =
        options.httpsPort
            ? (https_->bind_to_port("127.0.0.1", options.httpsPort) ? options.httpsPort : -1)
            : https_->bind_to_any_port("127.0.0.1");
    if (httpPort <= 0 || httpsPort <= 0) {
        *error = "cannot listen on 127.0.0.1";
        return false;
    }
    httpPort_ = uint16_t(httpPort);
    httpsPort_ = uint16_t(httpsPort);
    // The ports are bound by now, so their numbers are known before the threads begin to accept.
    httpThread_ = std::thread([this] { http_->listen_after_bind(); });
    httpsThread_ = std::thread([this] { https_->listen_after_bind(); });
    // The library's stop() does nothing to a server that has not begun to
    // listen: a stop soon after the start would leave its thread in accept().
    while (!http_->is_running() || !https_->is_running()) std::this_thread::yield();

    push_ = std::make_unique<PushFeed>();
    dataStore.SetPublisher(
        [this](uint32_t channel, const std::string& name, const std::string& payload) {
            push_->Publish(channel, name, payload);
        });
    if (!push_->Start(options.pushPort)) {
        *error = "cannot start the push feed";
        return false;
    }
    proxy_ = std::make_unique<ForwardProxy>();
    if (!proxy_->Start(options.proxyPort, options.proxyUser, options.proxyPassword)) {
        *error = "cannot start the forward proxy";
        return false;
    }
    return true;
}

// Blocks until both listening loops have ended, which Stop brings about. The joinable checks let
// it be called after the threads were joined, or when they were never started.
void Testbed::Wait() {
    if (httpThread_.joinable())
        httpThread_.join();
    if (httpsThread_.joinable())
        httpsThread_.join();
}

void Testbed::Stop() {
    // The exchange lets only the first caller do the work. PreRoute also reads stopped_, to answer
    // 503 to a request that was being held.
    if (stopped_.exchange(true))
        return;
    // A worker still waiting in a fault's Hold would keep the joins in Wait from finishing, so the
    // faults are stopped before the servers.
    faults.Stop();
    if (http_)
        http_->stop();
    if (https_)
        https_->stop();
    // Kept-alive connections would hold their workers until they time out.
    for (const uint16_t port : {httpPort_, httpsPort_}) {
        ForEachConnection(port, [](int fd, int) {
            // shutdown wakes a worker blocked on the socket but leaves the descriptor open for the
            // library, which owns and closes it. Returning false keeps the walk going to the
            // remaining connections.
            shutdown(fd, SHUT_RDWR);
            return false;
        });
    }
    Wait();
    // The feed is stopped after the workers have ended, because a handler that is just finishing
    // may still publish through push_.
    if (push_)
        push_->Stop();
    if (proxy_)
        proxy_->Stop();
}

// Adds what the file names and the state does not have yet, so the same file can be loaded at each
// start; a password or quota changed in the file does not alter an existing account or vault.
// Lines apply in order: an account must come before the vaults that name it, unless it is already
// stored. Lines ahead of a faulty one stay applied.
bool Testbed::LoadConfig(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read the config " + path;
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    const auto lines = ParseConfig(text.str(), error);
    if (!lines) {
        *error = path + ": " + *error;
        return false;
    }
    std::lock_guard lock(state.mutex);
    for (const ConfigLine& line : *lines) {
        // Looks up a key of the current line, with a fallback for an absent key only; a key that
        // is present but empty gives the empty string.
        const auto value = [&](const char* key, const char* fallback) {
            const auto it = line.values.find(key);
            return it == line.values.end() ? std::string(fallback) : it->second;
        };
        if (line.word.empty()) {
            // Without the key the present lifetime stays; a value that does not parse becomes
            // 3600.
            if (line.values.count("token_lifetime_s")) {
                state.tokenLifetimeS =
                    int64_t(ParseDecimal(value("token_lifetime_s", "3600")).value_or(3600));
            }
            continue;
        }
        if (line.word == "account") {
            const std::string name = value("name", "");
            if (name.empty()) {
                *error = path + ": an account needs a name";
                return false;
            }
            if (state.FindAccountByName(name))
                continue;  // kept from an earlier start
            Account& account =
                state.AddAccount(name, value("email", (name + "@example.test").c_str()),
                                 value("password", "password"));
            // Any value other than "1" leaves the account without a personal vault. The default
            // quota of 10737418240 is 10 * 1024^3 bytes, as in EnsureDefaultAccount; one that does
            // not parse becomes 0.
            if (value("personal_vault", "1") == "1") {
                state.AddVault(account.userId, "Personal",
                               ParseDecimal(value("quota", "10737418240")).value_or(0), false);
            }
            continue;
        }
        if (line.word == "vault") {
            Account* owner = state.FindAccountByName(value("account", ""));
            if (!owner) {
                *error = path + ": a vault names an unknown account";
                return false;
            }
            const std::string name = value("name", "Vault");
            bool exists = false;
            // Vaults are matched by name within their owner, so two vault lines without a name for
            // one account give a single "Vault".
            for (Vault* v : state.VaultsOf(owner->userId)) exists = exists || v->name == name;
            if (exists)
                continue;
            state.AddVault(owner->userId, name,
                           ParseDecimal(value("quota", "10737418240")).value_or(0),
                           value("team", "0") == "1");
            continue;
        }
        *error = path + ": unknown line '" + line.word + "'";
        return false;
    }
    return true;
}

void Testbed::EnsureDefaultAccount() {
    std::lock_guard lock(state.mutex);
    if (state.Accounts().empty()) {
        Account& account = state.AddAccount("user", "user@example.test", "password");
        state.AddVault(account.userId, "Personal", 10ull * 1024 * 1024 * 1024, false);
    }
    // The same first account that EndpointText reports, so the token, the user name and the
    // password there belong together. The token is issued on each start, also when the account was
    // stored before.
    const Account& first = state.Accounts().begin()->second;
    defaultSignInToken_ = state.IssueToken(TokenKind::SignIn, first.userId, 0, "");
}

// Gives one "key=value" line per entry. It may be called only after Start has succeeded, since it
// uses push_ and proxy_ unchecked and needs at least one account.
std::string Testbed::EndpointText() {
    std::lock_guard lock(state.mutex);
    const std::string http = "http://127.0.0.1:" + std::to_string(httpPort_);
    const std::string https = "https://127.0.0.1:" + std::to_string(httpsPort_);
    std::string text;
    const auto add = [&](const std::string& key, const std::string& value) {
        text += key + "=" + value + "\n";
    };
    add("http_url", http);
    add("https_url", https);
    add("ca_file", tls_.caFile);
    add("admin_url", http + "/admin");
    add("pac_url", http + "/proxy.pac");
    add("token_url", http + "/auth/token");
    add("openid_token_url", http + "/auth/openid");
    add("openid_url", http + "/openid/handle");
    add("state_dir", state.Folder());
    add("pid", std::to_string(getpid()));
    add("push_port", std::to_string(push_->Port()));
    add("proxy_port", std::to_string(proxy_->Port()));
    add("proxy_user", options_.proxyUser);
    add("proxy_password", options_.proxyPassword);
    const Account& first = state.Accounts().begin()->second;
    add("user_name", first.name);
    add("user_password", first.password);
    add("user_id", std::to_string(first.userId));
    const auto vaults = state.VaultsOf(first.userId);
    // "0" stands for an account without vaults, so the line is present in either case.
    add("vault_id", vaults.empty() ? "0" : std::to_string(vaults.front()->id));
    add("signin_token", defaultSignInToken_);
    return text;
}

// Routing ----------------------------------------------------------------------

void Testbed::Install(httplib::Server& server, bool corkAnswers) {
    // The library takes ownership of the pool made here.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // The library closes a connection once it has served this many requests; the high count keeps
    // that from happening in the middle of a run.
    server.set_keep_alive_max_count(1000000);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_timeout(30);
    server.set_read_timeout(60);
    server.set_write_timeout(60);
    // Lifts the library's own limit, which would refuse large bodies before a handler sees them.
    // Handlers set their own limits through ReadBody.
    server.set_payload_max_length(std::numeric_limits<size_t>::max());
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return PreRoute(req, res) ? httplib::Server::HandlerResponse::Handled
                                  : httplib::Server::HandlerResponse::Unhandled;
    });
    const auto plain = [this](const httplib::Request& req, httplib::Response& res) {
        Handle(req, res, nullptr);
    };
    // With a content reader the library does not collect the body first. The handler decides
    // whether to read, limit or discard it, and has to consume it for the connection to stay
    // usable.
    const auto streamed = [this](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
        Handle(req, res, &reader);
    };
    // One catch-all pattern per method: the library does no routing of its own, which is left to
    // Dispatch.
    server.Get(".*", plain);
    server.Delete(".*", plain);
    server.Options(".*", plain);
    server.Put(".*", streamed);
    server.Post(".*", streamed);
    server.Patch(".*", streamed);
    // Logged before the answer is written, so that a client that has its
    // answer finds its request in the log.
    server.set_post_routing_handler([this, corkAnswers](const httplib::Request& req,
                                                        httplib::Response& res) {
        LogEntry entry;
        entry.connection = std::to_string(req.local_port) + ":" + std::to_string(req.remote_port);
        entry.method = req.method;
        entry.target = req.target;
        entry.status = res.status;
        entry.requestHeaders.reserve(req.headers.size());
        entry.responseHeaders.reserve(res.headers.size());
        for (const auto& [k, v] : req.headers) entry.requestHeaders.emplace_back(k, v);
        for (const auto& [k, v] : res.headers) entry.responseHeaders.emplace_back(k, v);
        log.Add(std::move(entry));
        // An answer with nothing in res.body, which includes those sent by a content provider, has
        // no head and body to merge in this way.
        if (corkAnswers && !res.body.empty() && res.body.size() <= kCorkedAnswerMaxBytes)
            tAnswerCork.Hold(req);
    });
    if (corkAnswers) {
        // Called on the worker thread that wrote the answer, so this is the same thread-local cork
        // that Hold set.
        server.set_logger(
            [](const httplib::Request&, const httplib::Response&) { tAnswerCork.Release(); });
    }
}

// Faults that act before the body is read: a drop and a delay. The others act
// on the answer.
int Testbed::PreRoute(const httplib::Request& req, httplib::Response& res) {
    // A worker serves many requests, and one that is answered here never gets to Handle, which
    // otherwise clears the fault. Without the reset a dropped request's fault could reach the next
    // one.
    tCurrentFault.reset();
    // Admin requests neither use up a fault nor are held by one. A nonzero return means the answer
    // is already set and Handle is not called.
    if (req.path.rfind("/admin", 0) == 0)
        return false;
    const bool bodyless = req.method == "GET" || req.method == "DELETE" || req.method == "HEAD";
    // Refused by the announced length alone. The body stays unread, so the connection is closed
    // with the answer.
    if (bodyless && req.get_header_value<uint64_t>("Content-Length") > kMaxIdleBodyBytes) {
        res.status = 413;
        res.set_header("Connection", "close");
        return true;
    }
    tCurrentFault = faults.Take(req.method, req.path, req.get_header_value("x-kavora-endpointid"));
    if (!tCurrentFault)
        return false;
    if (tCurrentFault->kind == FaultKind::Drop) {
        const int fd = ConnectionSocket(req.local_port, req.remote_port);
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        // Only completes the library's handling of the request: with the socket shut down, the
        // client sees the connection end without an answer.
        res.status = 500;
        res.set_header("Connection", "close");
        return true;
    }
    if (tCurrentFault->kind == FaultKind::Delay) {
        const int fd = ConnectionSocket(req.local_port, req.remote_port);
        // Keeps this worker thread busy while it waits; the callback lets the wait notice that the
        // client has gone.
        faults.Hold(req.get_header_value("x-kavora-endpointid"),
                    [fd] { return ConnectionGone(fd); });
        if (ConnectionGone(fd) || stopped_) {
            res.status = 503;
            res.set_header("Connection", "close");
            return true;
        }
        tCurrentFault.reset();  // released: served as usual
    }
    return false;
}

void Testbed::Handle(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) {
    // The initializers go by position, so they must follow the field order of Call. The fault is
    // copied in, after which the thread's own copy is cleared.
    Call call{req, res, reader, req.path, {}, tCurrentFault, false, nullptr, nullptr, {}, {}};
    tCurrentFault.reset();
    tPublications.clear();
    tEndpointGuid = req.get_header_value("x-kavora-endpointid");
    try {
        // Admin requests skip the latency, the removal of base prefixes, the faults and the token
        // renewal, but the publications they cause are still sent below.
        if (req.path.rfind("/admin/", 0) == 0 || req.path == "/admin") {
            call.route = req.path;
            call.parts = Split(req.path);
            RouteAdmin(call);
        } else {
            if (options_.latencyMs != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options_.latencyMs));
            }
            Dispatch(call);
            AfterHandler(call);
        }
    } catch (const std::exception& e) {
        // Replaces whatever the handler had begun to answer. Changes made before the exception
        // stay, and their publications still go out.
        ReplyError(call, 500, 0, std::string("internal error: ") + e.what());
    }
    DrainBody(call);
    FlushPublications();
}

void Testbed::Dispatch(Call& call) {
    for (const char* prefix : kBasePrefixes) {
        const std::string p = prefix;
        // The prefix must end at a slash or at the end of the route: "/sync/listings" becomes
        // "/listings", while "/syncing" stays as it is. At most one prefix is removed.
        if (call.route.compare(0, p.size(), p) == 0 &&
            (call.route.size() == p.size() || call.route[p.size()] == '/')) {
            call.route = call.route.substr(p.size());
            break;
        }
    }
    if (call.route.empty())
        call.route = "/";
    call.parts = Split(call.route);

    // These three kinds answer in place of the routes, so no handler runs and nothing is changed
    // but the expired token. The other kinds go on to the routes and act in AfterHandler.
    if (call.fault) {
        const Fault& f = *call.fault;
        if (f.kind == FaultKind::Status) {
            DrainBody(call);
            return ReplyError(call, f.status, f.minor, "scripted failure");
        }
        if (f.kind == FaultKind::Redirect) {
            DrainBody(call);
            call.res.status = 307;
            call.res.set_header("Location", f.location);
            return;
        }
        if (f.kind == FaultKind::ExpireToken) {
            // Drained before the lock is taken, so that a client sending slowly does not hold up
            // others that need the state.
            DrainBody(call);
            std::lock_guard lock(state.mutex);
            state.ExpireToken(call.req.get_header_value("Authorization"));
            return ReplyError(call, 401, 0, "the token has expired");
        }
    }
    if (call.route == "/proxy.pac" && call.req.method == "GET") {
        call.res.set_content(proxy_->PacFile(), "application/x-ns-proxy-autoconfig");
        return;
    }
    // These two compare the request's full path rather than the shortened route, so a base prefix
    // in front of "/lifecycle/" keeps it from matching.
    if (RouteLifecycle(call) || RouteOpenId(call)) {
        return;
    }
    // The first route to return true has answered, and the evaluation stops there, so the order
    // decides when two could match.
    if (dataStore.Route(call) || RouteAuth(call) || RouteAccount(call) || RouteSharing(call) ||
        RouteItems(call) || RouteListings(call) || RouteTransfers(call)) {
        return;
    }
    DrainBody(call);
    ReplyError(call, 404, 0, "no such operation: " + call.req.method + " " + call.req.path);
}

// The renewed token, and the faults that change a normal answer.
void Testbed::AfterHandler(Call& call) {
    httplib::Response& res = call.res;
    // -1: a ranged download whose status the library sets once it sends.
    const bool success =
        (res.status >= 200 && res.status < 300) || res.status == 304 || res.status == -1;
    // Only a request that has call.token set gets a renewal; after a failure the client goes on
    // with the token it has.
    if (call.token && success) {
        std::lock_guard lock(state.mutex);
        res.set_header("x-kavora-token", state.RenewedToken(call.tokenValue));
    }
    if (!call.fault)
        return;
    switch (call.fault->kind) {
        case FaultKind::WrongHash:
            // The headers are a multimap and set_header adds an entry, so without the erase both
            // the right and the wrong hash would be sent.
            res.headers.erase("x-kavora-filehash");
            res.set_header("x-kavora-filehash", HashText(std::string(64, '0')));
            break;
        case FaultKind::NoToken:
            res.headers.erase("x-kavora-token");
            break;
        case FaultKind::NoLastModified:
            res.headers.erase("Last-Modified");
            break;
        case FaultKind::DelayAnswer:
            // Unlike Delay, this holds the request after its handler has run: the changes are
            // already visible to others, while this client's answer and the publications wait.
            faults.Hold(call.req.get_header_value("x-kavora-endpointid"),
                        [fd = ConnectionSocket(call.req.local_port, call.req.remote_port)] {
                            return ConnectionGone(fd);
                        });
            break;
        case FaultKind::Spelling: {
            httplib::Headers respelled;
            for (const auto& [name, value] : res.headers) {
                // Only the names listed here are respelled; the others keep their spelling.
                // Building a second multimap keeps repeated headers and all values.
                const bool ours = name.rfind("x-kavora-", 0) == 0 || name == "Last-Modified" ||
                                  name == "Location" || name == "Range";
                respelled.emplace(ours ? OtherSpelling(name) : name, value);
            }
            res.headers = std::move(respelled);
            break;
        }
        case FaultKind::Truncate:
            // Only an answer whose body is held in memory can be cut; one without a body, or sent
            // by a provider of its own, goes out whole.
            if (!res.body.empty()) {
                // Announces the whole body, sends half of it and closes.
                auto body = std::make_shared<std::string>(std::move(res.body));
                const std::string type = res.get_header_value("Content-Type");
                res.body.clear();
                // The provider runs after this function has returned, so it shares ownership of
                // the body. For 10 bytes the head announces 10, the sink gets 5, and the false
                // then breaks off the transfer.
                res.set_content_provider(body->size(), type,
                                         [body](size_t offset, size_t, httplib::DataSink& sink) {
                                             const size_t half = body->size() / 2;
                                             if (offset < half)
                                                 sink.write(body->data() + offset, half - offset);
                                             return false;
                                         });
            }
            break;
        default:
            break;
    }
}

// Sends at once, past the queue. The payload carries the vault and the endpoint whose request made
// the change, not the change itself.
void Testbed::Publish(uint32_t channel, const std::string& name, uint64_t vaultId,
                      const std::string& endpointGuid) {
    vxschema::vepo::VepoPayload payload;
    payload.set_version(1);
    payload.set_source_service_id(vaultId);
    payload.set_source_endpoint_guid(endpointGuid);
    push_->Publish(channel, name, payload.SerializeAsString());
}

// Must be called on the thread that serves the request: the list is thread-local, and only that
// thread's FlushPublications sends it.
void Testbed::Queue(uint32_t channel, const std::string& name, uint64_t vaultId) {
    tPublications.push_back({channel, name, vaultId});
}

void Testbed::FlushPublications() {
    std::vector<Publication> pending;
    // Taking the list over leaves the thread's own empty, even if a send fails.
    pending.swap(tPublications);
    // One publication per vault and channel is enough for a batch of changes.
    std::vector<std::pair<uint32_t, std::string>> sent;
    // Three changes in vault 7 queue "kav-7" on the same channel three times and send it once.
    for (const Publication& p : pending) {
        const std::pair<uint32_t, std::string> key{p.channel, p.name};
        if (std::find(sent.begin(), sent.end(), key) != sent.end())
            continue;
        sent.push_back(key);
        Publish(p.channel, p.name, p.vaultId, tEndpointGuid);
    }
}

// Tokens -----------------------------------------------------------------------

bool Testbed::AuthorizeVault(Call& call) {
    call.tokenValue = call.req.get_header_value("Authorization");
    call.endpointGuid = call.req.get_header_value("x-kavora-endpointid");
    std::lock_guard lock(state.mutex);
    TokenCheck check;
    const Token* token = state.CheckToken(call.tokenValue, TokenKind::Vault, &check);
    if (!token) {
        DrainBody(call);
        // Both cases are a 401; only the text tells an expired token from one that is unknown or
        // of the wrong kind.
        ReplyError(call, 401, 0,
                   check == TokenCheck::Expired ? "the token has expired" : "not authorized");
        return false;
    }
    // A token can outlive its vault, so finding the token does not prove that the vault still
    // exists.
    Vault* vault = state.FindVault(token->vaultId);
    if (!vault) {
        DrainBody(call);
        ReplyError(call, 430, 0, "the vault is gone");
        return false;
    }
    // The field holds the very HTTP status to answer with; 0 means the vault is open.
    if (vault->blockedStatus != 0) {
        DrainBody(call);
        ReplyError(call, vault->blockedStatus, 0, "the vault is not available");
        return false;
    }
    // Set only after every check has passed, so a non-null token tells AfterHandler that a renewed
    // one is due.
    call.token = token;
    call.vault = vault;
    return true;
}

// Takes the sign-in token from the query parameter that param names, not from a header. It returns
// the user id by value, which stays usable after the lock is released; nullopt means the 401 is
// already written.
std::optional<int64_t> Testbed::AuthorizeSignIn(Call& call, const char* param) {
    const std::string value = QueryParam(call, param);
    std::lock_guard lock(state.mutex);
    TokenCheck check;
    const Token* token = state.CheckToken(value, TokenKind::SignIn, &check);
    if (!token) {
        DrainBody(call);
        ReplyError(
            call, 401, 0,
            check == TokenCheck::Expired ? "the sign-in token has expired" : "not signed in");
        return std::nullopt;
    }
    return token->userId;
}

// On success the caller's *lock holds the state mutex, and the account may be used for as long as
// that lock is kept. A null result means the error has been answered.
Account* Testbed::SignedIn(Call& call, const char* param, kavora::Endpoint* input,
                           std::unique_lock<std::mutex>* lock) {
    const auto userId = AuthorizeSignIn(call, param);
    // The body is read without the lock, since AuthorizeSignIn has released it by now.
    if (!userId || !ReadMessage(call, input))
        return nullptr;
    *lock = std::unique_lock(state.mutex);
    // Looked up by id under the new lock, because the account may have gone while the body was
    // being read.
    Account* account = state.FindAccount(*userId);
    if (!account)
        ReplyError(call, 401, 0, "not signed in");
    return account;
}

}  // namespace testbed
