// The stand-in of the single sign-on session service. All its objects in a
// process share one script: the answer of each operation, the accounts it
// lists, the calls it saw, a hold that keeps sign-ins waiting, and the sinks
// advised for its events.
//
// With VX_SSO_TOKEN_SOURCE naming a file of key=value lines (token_url,
// user_name, user_password, optional ca_file: the testbed's endpoint file has
// them all), authorizations and service tickets are instead fresh sign-in
// tokens from that token endpoint, which expire as the server decides, so the
// service's token renewal runs against a real clock. With openid_token_url
// in the same file, a token sign-in exchanges the long-lived token of an
// OpenID answer there for the account id and user name it names.
#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorSso.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxSsoSvc");

// What an operation answers until it is scripted otherwise: S_OK, state 0 and no texts. The has
// flags keep a missing text apart from an empty one: a missing one reaches the caller as a null
// BSTR, an empty one as an empty BSTR.
struct Answer {
    HRESULT result = S_OK;
    DWORD state = 0;
    bool hasFirst = false;
    std::u16string first;
    bool hasSecond = false;
    std::u16string second;
};

struct Call {
    DWORD count = 0;
    // A null string argument is kept as an empty text, so the positions stay fixed for
    // GetLastArgument.
    std::vector<std::u16string> arguments;  // of the last call
};

// The lock guards every member. The one condition variable serves two kinds of waiters, sign-ins
// waiting for the hold to end and WaitForHeldSignIn waiting for a sign-in to arrive, so a change
// is told with notify_all and each waiter checks its own condition.
struct SharedState {
    std::mutex lock;
    std::condition_variable changed;
    Answer answers[VOR_SSO_OPERATION_COUNT];
    Call calls[VOR_SSO_OPERATION_COUNT];
    // Name and hidden flag, in the order added; a name added twice is listed twice.
    std::vector<std::pair<std::u16string, bool>> accounts;
    // Tells whether lastAppId was set since the last reset, as an all-zero GUID could also have
    // been passed by a caller.
    bool hasAppId = false;
    GUID lastAppId{};
    bool hold = false;
    // Sign-ins inside the wait of SignInReply. With no hold a sign-in raises and lowers this
    // without letting go of the lock, so other threads see it nonzero only because of a hold.
    DWORD held = 0;
    // Sign-ins between entering SignInReply and having their reply ready, held ones included;
    // maxRunning is the highest value since the last reset.
    DWORD running = 0;
    DWORD maxRunning = 0;
    std::map<DWORD, vxLib::CVorPtr<IVorSsoEventSink>> sinks;
    // Goes on counting across a reset, so a cookie from before it does not name a sink advised
    // later.
    DWORD nextCookie = 1;

    SharedState() { Reset(); }
    // The caller must hold the lock, except in the constructor, where no other thread can reach
    // the object yet. held and running stay as they are: they count calls still in progress, each
    // of which takes itself off later, and zeroing them would make those unsigned counts wrap
    // around.
    void Reset() {
        for (Answer& answer : answers) {
            answer = Answer();
        }
        // Connect has a success code of its own as its default; the loop above left S_OK for it as
        // for the others.
        answers[VOR_SSO_CONNECT].result = VOR_S_OK;
        for (Call& call : calls) {
            call = Call();
        }
        accounts.clear();
        hasAppId = false;
        hold = false;
        maxRunning = 0;
        sinks.clear();
    }
};

// Built on first use, which C++ makes safe when several threads come at once. Every session object
// works on this one state, so a script set through one object answers calls made through another.
SharedState& Shared() {
    static SharedState state;
    return state;
}

// Where tokens come from in the token mode.
struct TokenSource {
    std::string url;
    std::string user;
    std::string password;
    std::string caFile;
    std::string openIdTokenUrl;
};

// Gives no source when the variable is unset or empty, or when the file yields no token_url or
// user_name, which is also the outcome for a file that cannot be opened. The service then answers
// from its script.
std::optional<TokenSource> ReadTokenSource() {
    const char* file = std::getenv("VX_SSO_TOKEN_SOURCE");
    if (!file || !*file) {
        return std::nullopt;
    }
    std::ifstream in(file);
    TokenSource source;
    for (std::string line; std::getline(in, line);) {
        // Only the first equals sign splits the line, so a value may hold more of them:
        // "token_url=x?a=b" gives the key "token_url" and the value "x?a=b". Nothing is trimmed,
        // lines without the sign and unknown keys are passed over, and the last of several lines
        // with one key counts.
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (key == "token_url") {
            source.url = value;
        } else if (key == "user_name") {
            source.user = value;
        } else if (key == "user_password") {
            source.password = value;
        } else if (key == "ca_file") {
            source.caFile = value;
        } else if (key == "openid_token_url") {
            source.openIdTokenUrl = value;
        }
    }
    // The password, CA file and OpenID address may be missing; without the last, token sign-ins
    // stay scripted.
    if (source.url.empty() || source.user.empty()) {
        TraceError(kTrace, u"token source without token_url or user_name");
        return std::nullopt;
    }
    return source;
}

// The write callback of libcurl, called once for each piece of the body that arrives. Returning
// fewer bytes than were handed over makes libcurl abort the transfer, so an answer beyond 65536
// bytes ends as a failed request and Post returns 0.
size_t AppendBody(char* data, size_t size, size_t count, void* target) {
    std::string& body = *static_cast<std::string*>(target);
    if (body.size() + size * count > 64 * 1024) {
        return 0;  // no token answer is that long
    }
    body.append(data, size * count);
    return size * count;
}

// The session state of a sign-in the user must give credentials for again.
constexpr DWORD kStateSignInExpired = 11;

// A fresh token, or the answer that tells the caller when to try again: a
// refusal of the credentials is an expired sign-in, anything else a short
// retry.
struct FetchedToken {
    // Zero means that token is filled in. FetchToken therefore sets a retry state before anything
    // can fail.
    DWORD state = 0;
    std::u16string token;
};

// A POST of fields (already escaped) to url; the HTTP status, 0 when the
// endpoint was not reached.
long Post(const TokenSource& source, const std::string& url, const std::string& fields,
          std::string& body) {
    // A handle of its own for each call, so requests on several threads share no connection
    // settings. The price is that no connection is reused between calls.
    CURL* curl = curl_easy_init();
    if (!curl) {
        return 0;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Setting the fields makes the request a POST even when they are empty, which is how
    // FetchToken calls it. libcurl keeps only the pointer, so fields must outlive the transfer, as
    // it does here.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Keeps libcurl from using signals for its timeouts, which would disturb the other threads of
    // the process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    // Bounds the whole transfer, connecting included, so a caller is blocked for at most about 30
    // seconds per request.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // The environment's proxy variables never apply: the embedded browser sets
    // them in its own form for a proxy script, in this same process.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Without a CA file libcurl goes by its default certificates.
    if (!source.caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, source.caFile.c_str());
    }
    const CURLcode done = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // An HTTP refusal such as 401 is still CURLE_OK here, so the callers get its status. Only a
    // failed transfer gives 0: no connection, a timeout, or a body that AppendBody cut off. In
    // that case body may hold part of an answer, so callers must go by the status.
    if (done != CURLE_OK) {
        TraceError(kTrace, u"token endpoint not reached: %d", int(done));
        return 0;
    }
    return status;
}

// Percent-encodes a text for a query or form field, so that "a&b" becomes "a%26b" and cannot start
// another field. Empty when libcurl could not make the copy, which is libcurl's own memory and
// goes back through curl_free.
std::string Escaped(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.c_str(), int(text.size()));
    std::string answer = escaped ? escaped : "";
    curl_free(escaped);
    return answer;
}

// The value of a "key=value" line of an answer; empty when it has none.
std::string LineValue(const std::string& body, const std::string& key) {
    const std::string prefix = key + "=";
    // Looks at line starts only. For "user_id=7\nuser_name=ann" and the key user_name, the first
    // line ends at 9 and does not match; the second starts at 10 and ends at 23, so the value
    // starts at 20 and has 23 - 10 - 10 = 3 characters, "ann".
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) {
            end = body.size();
        }
        // The equals sign is part of the prefix, so the key "token" does not match a line
        // "token_type=x". The first matching line wins.
        if (body.compare(start, prefix.size(), prefix) == 0) {
            return body.substr(start + prefix.size(), end - start - prefix.size());
        }
        start = end + 1;
    }
    return {};
}

// Answers are UTF-8: empty when the text is not.
std::u16string Wide(const std::string& text) {
    return Utf8ToUtf16(text).value_or(std::u16string());
}

// Blocks on the network, so it must not be called with the shared lock held. Either the state is 0
// and the token is filled in, or the state is nonzero and the token is empty.
FetchedToken FetchToken(const TokenSource& source) {
    FetchedToken answer;
    // Every failure below but a refusal of the credentials returns this state, the one for a short
    // retry.
    answer.state = 2;
    // The credentials go in the query, as the token endpoint reads them.
    const std::string url = source.url + (source.url.find('?') == std::string::npos ? "?" : "&") +
                            "user=" + Escaped(source.user) +
                            "&password=" + Escaped(source.password);
    std::string body;
    const long status = Post(source, url, "", body);
    if (status == 401 || status == 403) {
        answer.state = kStateSignInExpired;
        return answer;
    }
    const std::string token = LineValue(body, "token");
    // A 200 without a token line fails like any other status. Status 0, from a transfer that
    // failed, also ends here, whatever part of a body came in.
    if (status != 200 || token.empty()) {
        TraceError(kTrace, u"token endpoint answered %d", int(status));
        return answer;
    }
    answer.token = Wide(token);
    if (answer.token.empty()) {
        TraceError(kTrace, u"token endpoint answered a token that is not UTF-8");
        return answer;
    }
    answer.state = 0;
    return answer;
}

// The account a long-lived token names: its id and user name, or the state
// that tells the caller why not (a refused token is an expired sign-in).
struct ExchangedToken {
    // Starts as the short retry, so only a refusal or a complete answer has to change it.
    DWORD state = 2;
    std::u16string accountId;
    std::u16string userName;
};

// Blocks on the network like FetchToken. A token that is empty or not ASCII is answered as an
// expired sign-in without asking the endpoint.
ExchangedToken ExchangeToken(const TokenSource& source, const std::u16string& token) {
    ExchangedToken answer;
    if (token.empty()) {
        answer.state = kStateSignInExpired;
        return answer;
    }
    std::string narrow;
    for (const char16_t c : token) {
        if (c > 0x7F) {
            // Tokens are plain ASCII: anything else was never issued.
            answer.state = kStateSignInExpired;
            return answer;
        }
        // The check above leaves only values up to 0x7F, so the cast loses nothing.
        narrow.push_back(char(c));
    }
    std::string body;
    // The token goes in the body, never in a URL that logs keep.
    const long status = Post(source, source.openIdTokenUrl, "token=" + Escaped(narrow), body);
    if (status == 401 || status == 403) {
        answer.state = kStateSignInExpired;
        return answer;
    }
    answer.accountId = Wide(LineValue(body, "user_id"));
    answer.userName = Wide(LineValue(body, "user_name"));
    // An account needs both its id and its name. With status 200 and a user_id but no user_name,
    // the id is cleared again, so the caller gets state 2 and no texts rather than half an
    // account.
    if (status != 200 || answer.accountId.empty() || answer.userName.empty()) {
        TraceError(kTrace, u"token sign-in endpoint answered %d", int(status));
        answer.accountId.clear();
        answer.userName.clear();
        return answer;
    }
    answer.state = 0;
    return answer;
}

// Read once per process, at the first call that asks, and kept even when there is no source. The
// environment variable and the file must be in place before then; later changes to either have no
// effect.
const std::optional<TokenSource>& ConfiguredTokenSource() {
    static const std::optional<TokenSource> source = ReadTokenSource();
    return source;
}

// Lets null pointers from callers be recorded and scripted, since a std::u16string cannot be built
// from one.
std::u16string Text(const WCHAR* text) {
    return text ? std::u16string(text) : std::u16string();
}

// A scripted text as a new BSTR; null when the script has none.
void Give(BSTR* out, bool has, const std::u16string& text) {
    // Callers may pass no pointer for a text they do not want. When there is one it is always
    // written, so it never keeps an old value.
    if (out) {
        *out = has ? SysAllocString(text.c_str()) : nullptr;
    }
}

// Holds no state of its own. A call goes through Record, which notes it and copies the scripted
// answer under the lock; the copy may then be changed by Tokened, and Reply and Give turn it into
// the output values with the lock released. Sign-ins go through SignInReply, which adds the hold
// and the count of concurrent calls.
class CSsoSession final : public IVorSsoSession,
                          public IVorSsoEventSource,
                          public IVorSsoControl,
                          public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        // The class derives from IVorBase along several paths, so the base must be reached through
        // one fixed interface. Asking any interface of an object for IID_IVorBase then gives the
        // same pointer, by which callers can compare objects.
        if (iid == IID_IVorBase || iid == IID_IVorSsoSession) {
            answer = static_cast<IVorSsoSession*>(this);
        } else if (iid == IID_IVorSsoEventSource) {
            answer = static_cast<IVorSsoEventSource*>(this);
        } else if (iid == IID_IVorSsoControl) {
            answer = static_cast<IVorSsoControl*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // --- IVorSsoSession
    HRESULT Connect(const WCHAR* serverUrl) override {
        return Record(VOR_SSO_CONNECT, nullptr, {Text(serverUrl)}).result;
    }
    HRESULT SelectAccount(const WCHAR* accountName) override {
        return Record(VOR_SSO_SELECT_ACCOUNT, nullptr, {Text(accountName)}).result;
    }
    HRESULT SetSession(const WCHAR* url, DWORD flags) override {
        // The flags are recorded as decimal text, at index 1, as recorded arguments are all
        // strings.
        return Record(VOR_SSO_SET_SESSION, nullptr, {Text(url), FormatW(u"%u", flags)}).result;
    }
    HRESULT GetAuthorization(REFGUID appId, DWORD* state, BSTR* authorization) override {
        // The call is recorded before the token is fetched, so it counts even when the endpoint
        // fails.
        return Reply(Tokened(Record(VOR_SSO_GET_AUTHORIZATION, &appId, {})), state, authorization);
    }
    HRESULT GetServiceTicket(REFGUID appId, DWORD* state, BSTR* ticket) override {
        return Reply(Tokened(Record(VOR_SSO_GET_SERVICE_TICKET, &appId, {})), state, ticket);
    }
    HRESULT SignIn(REFGUID appId, const WCHAR* userName, const WCHAR* secret,
                   const WCHAR* const fields[4], DWORD* state, BSTR* accountId) override {
        // Recorded as six arguments: user name at 0, secret at 1, and the fields at 2 to 5, so
        // fields[1] is index 3. A null fields array still adds four empty texts to keep that
        // layout.
        std::vector<std::u16string> arguments{Text(userName), Text(secret)};
        for (int i = 0; i < 4; ++i) {
            arguments.push_back(fields ? Text(fields[i]) : std::u16string());
        }
        return SignInReply(VOR_SSO_SIGN_IN, appId, std::move(arguments), state, accountId, nullptr);
    }
    HRESULT SignInWithCredentials(REFGUID appId, const WCHAR* first, const WCHAR* second,
                                  DWORD* state, BSTR* accountId) override {
        return SignInReply(VOR_SSO_SIGN_IN_WITH_CREDENTIALS, appId, {Text(first), Text(second)},
                           state, accountId, nullptr);
    }
    HRESULT SignInWithToken(REFGUID appId, const WCHAR* token, DWORD* state, BSTR* value,
                            BSTR* accountId) override {
        const std::optional<TokenSource>& source = ConfiguredTokenSource();
        // The exchange needs openid_token_url. A source file without it leaves this operation
        // scripted, while authorizations and tickets still come from the token endpoint.
        if (source && !source->openIdTokenUrl.empty()) {
            // Mind the order: the helpers take the account id before the value, the interface the
            // value before the account id.
            return ExchangedSignIn(*source, appId, Text(token), state, accountId, value);
        }
        return SignInReply(VOR_SSO_SIGN_IN_WITH_TOKEN, appId, {Text(token)}, state, accountId,
                           value);
    }
    HRESULT SignOut(REFGUID appId) override { return Record(VOR_SSO_SIGN_OUT, &appId, {}).result; }
    HRESULT ListAccounts(IVorIndexValueCollection** accounts) override {
        if (!accounts) {
            return E_POINTER;
        }
        *accounts = nullptr;
        const Answer answer = Record(VOR_SSO_LIST_ACCOUNTS, nullptr, {});
        if (FAILED(answer.result)) {
            return answer.result;
        }
        std::vector<std::pair<std::u16string, bool>> listed;
        {
            // Copied so that the collection is built without the lock. Record has already let go
            // of it, so an account added in between is listed too.
            std::lock_guard<std::mutex> guard(Shared().lock);
            listed = Shared().accounts;
        }
        vxLib::CVorPtr<IVorIndexValueCollection> list;
        list.Attach(vxLib::CreateIndexValueCollection());
        if (!list) {
            return E_OUTOFMEMORY;
        }
        for (const auto& [name, hidden] : listed) {
            vxLib::CVorPtr<IVorDataObject> entry;
            entry.Attach(vxLib::CreateKeyValueCollection());
            // Any failure gives up the whole list and leaves the output null, so a caller never
            // gets a list with accounts missing.
            if (!entry || !entry->SetStringW(VOR_SSO_ACCOUNT_NAME, name.c_str()) ||
                !entry->SetBool(VOR_SSO_ACCOUNT_HIDDEN, hidden) || !list->AppendObject(entry)) {
                return E_OUTOFMEMORY;
            }
        }
        *accounts = list.Detach();
        // Passes on the scripted code itself, so a success code other than S_OK reaches the
        // caller.
        return answer.result;
    }
    HRESULT GetAccountDetails(REFGUID appId, DWORD* state, BSTR* details) override {
        return Reply(Record(VOR_SSO_GET_ACCOUNT_DETAILS, &appId, {}), state, details);
    }
    HRESULT GetAccountIdentity(REFGUID appId, const WCHAR* account, DWORD* state, BSTR* first,
                               BSTR* second) override {
        const Answer answer = Record(VOR_SSO_GET_ACCOUNT_IDENTITY, &appId, {Text(account)});
        // Reply hands out only the first text, so the second is given here.
        Give(second, answer.hasSecond, answer.second);
        return Reply(answer, state, first);
    }
    HRESULT GetAccountToken(REFGUID appId, const WCHAR* account, const WCHAR* value, DWORD* state,
                            BSTR* token) override {
        return Reply(Record(VOR_SSO_GET_ACCOUNT_TOKEN, &appId, {Text(account), Text(value)}), state,
                     token);
    }

    // --- IVorSsoEventSource
    HRESULT Advise(IVorSsoEventSink* sink, DWORD* cookie) override {
        if (!sink || !cookie) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(Shared().lock);
        *cookie = Shared().nextCookie++;
        Shared().sinks[*cookie] = sink;
        return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        return Shared().sinks.erase(cookie) ? S_OK : E_INVALIDARG;
    }

    // --- IVorSsoControl
    HRESULT Script(DWORD operation, HRESULT result, DWORD state, const WCHAR* first,
                   const WCHAR* second) override {
        if (operation >= VOR_SSO_OPERATION_COUNT) {
            return E_INVALIDARG;
        }
        // Replaces the whole answer, so texts of an earlier script do not linger. It applies to
        // calls that have not reached Record yet, which includes sign-ins still waiting on the
        // hold.
        std::lock_guard<std::mutex> guard(Shared().lock);
        Shared().answers[operation] = {
            result, state, first != nullptr, Text(first), second != nullptr, Text(second)};
        return S_OK;
    }
    HRESULT AddAccount(const WCHAR* name, bool hidden) override {
        if (!name) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> guard(Shared().lock);
        Shared().accounts.emplace_back(name, hidden);
        return S_OK;
    }
    DWORD GetCallCount(DWORD operation) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        return operation < VOR_SSO_OPERATION_COUNT ? Shared().calls[operation].count : 0;
    }
    bool GetLastArgument(DWORD operation, DWORD index, BSTR* text) override {
        if (!text) {
            return false;
        }
        *text = nullptr;
        std::lock_guard<std::mutex> guard(Shared().lock);
        // An operation that was not called since the last reset has no arguments, so every index
        // fails for it.
        if (operation >= VOR_SSO_OPERATION_COUNT ||
            index >= Shared().calls[operation].arguments.size()) {
            return false;
        }
        *text = SysAllocString(Shared().calls[operation].arguments[index].c_str());
        return *text != nullptr;
    }
    bool GetLastAppId(GUID* appId) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        // One id is kept for all operations together: the one of the latest call that took an
        // application id. Calls without one, such as Connect, leave it alone.
        if (!appId || !Shared().hasAppId) {
            return false;
        }
        *appId = Shared().lastAppId;
        return true;
    }
    void HoldSignIns(bool hold) override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        Shared().hold = hold;
        // Needed when the hold ends, as the waiting sign-ins check it only when woken.
        Shared().changed.notify_all();
    }
    // Returns at once when a sign-in is already waiting, otherwise blocks without a time limit.
    // Turn the hold on before starting the sign-in, or it may pass through unseen.
    void WaitForHeldSignIn() override {
        std::unique_lock<std::mutex> guard(Shared().lock);
        Shared().changed.wait(guard, [] { return Shared().held != 0; });
    }
    DWORD GetMaxConcurrentSignIns() override {
        std::lock_guard<std::mutex> guard(Shared().lock);
        return Shared().maxRunning;
    }
    HRESULT RaiseEvent(REFGUID appId, DWORD eventType, const WCHAR* accountId) override {
        // The sinks are called from a copy, without the lock. The mutex is not recursive, so a
        // sink that calls back into this service, to unadvise itself for instance, would otherwise
        // deadlock. A sink removed by another thread meanwhile can still get this event.
        std::vector<vxLib::CVorPtr<IVorSsoEventSink>> sinks;
        {
            std::lock_guard<std::mutex> guard(Shared().lock);
            for (const auto& [cookie, sink] : Shared().sinks) {
                sinks.push_back(sink);
            }
        }
        HRESULT hr = S_FALSE;  // no sink
        for (const auto& sink : sinks) {
            // Sinks are called one after another on the caller's thread, in the order of their
            // cookies, and only the last one's result is returned.
            hr = sink->OnEvent(appId, eventType, accountId);
        }
        return hr;
    }
    void Reset() override {
        // Declared before the guard so that it is destroyed after it.
        std::vector<vxLib::CVorPtr<IVorSsoEventSink>> sinks;  // released outside the lock
        std::lock_guard<std::mutex> guard(Shared().lock);
        for (auto& [cookie, sink] : Shared().sinks) {
            sinks.push_back(sink);
        }
        Shared().Reset();
        // The reset ended the hold, so waiting sign-ins must be woken. They then take the reset
        // answers and are counted as calls made after the reset.
        Shared().changed.notify_all();
    }

private:
    // Takes the lock itself, so callers must not hold it. The answer is returned as a copy, as
    // another thread may script a new one right after.
    static Answer Record(DWORD operation, const GUID* appId,
                         std::vector<std::u16string> arguments) {
        std::lock_guard<std::mutex> guard(Shared().lock);
        Call& call = Shared().calls[operation];
        ++call.count;
        call.arguments = std::move(arguments);
        if (appId) {
            Shared().hasAppId = true;
            Shared().lastAppId = *appId;
        }
        return Shared().answers[operation];
    }
    // In the token mode a fresh token replaces the scripted text.
    static Answer Tokened(Answer answer) {
        const std::optional<TokenSource>& source = ConfiguredTokenSource();
        if (!source) {
            return answer;
        }
        const FetchedToken fetched = FetchToken(*source);
        // In the token mode the scripted result and state are dropped: the call succeeds even when
        // no token came, and the state alone tells why the text is null.
        answer.result = S_OK;
        answer.state = fetched.state;
        answer.hasFirst = !fetched.token.empty();
        answer.first = fetched.token;
        return answer;
    }
    static HRESULT Reply(const Answer& answer, DWORD* state, BSTR* first) {
        if (state) {
            *state = answer.state;
        }
        Give(first, answer.hasFirst, answer.first);
        return answer.result;
    }
    // A token sign-in answered by the endpoint: the account id is the first
    // text, the user name the value; the call is counted as scripted ones are.
    static HRESULT ExchangedSignIn(const TokenSource& source, REFGUID appId,
                                   const std::u16string& token, DWORD* state, BSTR* accountId,
                                   BSTR* value) {
        // Recorded without arguments, so the token is not kept and GetLastArgument finds nothing
        // for this operation. The scripted answer is ignored, and neither the hold nor the count
        // of concurrent sign-ins applies here.
        Record(VOR_SSO_SIGN_IN_WITH_TOKEN, &appId, {});
        const ExchangedToken exchanged = ExchangeToken(source, token);
        Answer answer;
        answer.state = exchanged.state;
        answer.hasFirst = !exchanged.accountId.empty();
        answer.first = exchanged.accountId;
        Give(value, !exchanged.userName.empty(), exchanged.userName);
        return Reply(answer, state, accountId);
    }
    // A sign-in waits while the hold is on; the first text is the account id,
    // the second the value a token sign-in returns.
    static HRESULT SignInReply(DWORD operation, REFGUID appId,
                               std::vector<std::u16string> arguments, DWORD* state, BSTR* accountId,
                               BSTR* value) {
        {
            std::unique_lock<std::mutex> guard(Shared().lock);
            SharedState& shared = Shared();
            ++shared.running;
            // Counted before the wait, so sign-ins that overlap only because of the hold show up:
            // two held together make it 2.
            shared.maxRunning = std::max(shared.maxRunning, shared.running);
            ++shared.held;
            // Wakes WaitForHeldSignIn. It can go on once the wait below lets go of the lock.
            shared.changed.notify_all();
            shared.changed.wait(guard, [&] { return !shared.hold; });
            --shared.held;
        }
        // The block above has ended because Record takes the lock again. As recording comes after
        // the wait, a held sign-in is missing from GetCallCount until the hold ends, and it
        // answers with the script as it stands then.
        const Answer answer = Record(operation, &appId, std::move(arguments));
        Give(value, answer.hasSecond, answer.second);
        const HRESULT hr = Reply(answer, state, accountId);
        std::lock_guard<std::mutex> guard(Shared().lock);
        --Shared().running;
        return hr;
    }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    // The output is cleared before the id is looked at, so a caller that asks for an unknown id
    // gets null along with the error.
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorSsoSession) {
        return CreateFactoryOf<CSsoSession>(out);
    }
    TraceError(kTrace, u"unknown object id");
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
