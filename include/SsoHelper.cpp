/*
 * Runs sign-ins, sign-outs, authorizations and account queries against a single sign-on service.
 * The synchronous calls take a session from ObtainSession, which shares the connected one or makes
 * a temporary one from the stored address. Asynchronous sign-ins go through Queue to a worker
 * thread, which exists once SetServerUrl has got past its session step; each item connects its own
 * session, writes the outcome into the request object and passes that to the sink. One mutex
 * covers the address, the session and the queue pointer. The event sink and the account summaries
 * work without the helper, from the accounts in the Windows user's settings.
 */
#include "include/SsoHelper.h"

#include <new>
#include <thread>
#include <vector>

#include "include/DataObjectHelpers.h"
#include "include/EventLogWriter.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoClient.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("SsoHelper");

// A text the service handed out, freed on every way out.
class CServiceText {
public:
    CServiceText() = default;
    CServiceText(const CServiceText&) = delete;
    CServiceText& operator=(const CServiceText&) = delete;
    ~CServiceText() { SysFreeString(m_text); }
    BSTR* operator&() {
        // Frees the text already held before giving out the address, so one object can be filled
        // twice without a leak. Taking the address therefore discards the current text.
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }
    // Null and zero-length texts both count as empty, so callers need one test for a service that
    // succeeds but returns nothing.
    bool IsEmpty() const { return !m_text || !*m_text; }
    std::u16string Text() const { return m_text ? std::u16string(m_text) : std::u16string(); }

private:
    BSTR m_text = nullptr;
};

// An information record of the product's event source, also traced.
template <class... A>
void WriteEventLogInfo(std::u16string_view format, const A&... args) {
    TraceInfo(kTrace, format, args...);
    LogEventInformation(format, args...);
}

// The failing site is the code that called this report.
__attribute__((noinline)) void ReportError(HRESULT code, DWORD severity) {
    vxLib::CErrorReport report;
    // This function must stay out of line: inlined, the return address would belong to its
    // caller's caller and the report would name the wrong site.
    report.Report(__builtin_return_address(0), code, severity);
}

// The text of key, empty when absent; false when key is absent.
bool GetRequestText(IVorDataObject* request, DWORD key, std::u16string& text) {
    CWideText value;
    if (FAILED(DataObjectGetString(request, key, value, VXSETTINGS_E_NOTFOUND)) || !value) {
        // Cleared so that a caller that ignores the result, as SignInUser does for keys 2 to 5,
        // goes on with an empty string and not with older content.
        text.clear();
        return false;
    }
    text = value.get();
    return true;
}

HRESULT NewDataObject(vxLib::CVorPtr<IVorDataObject>& object) {
    return NS_TARVO_UTILS::CreateDataObject(&object) ? S_OK : E_OUTOFMEMORY;
}

// The states after which the user has to give credentials again.
bool IsExpiredState(DWORD state) {
    return state == 11 || state == 12 || state == 31;
}
// Not the same set as IsExpiredState: 11 and 12 are in both, but 32 is only here and 31 only
// there. GetAuthorization uses the other set, RefuseAccountState this one.
bool NeedsCredentials(DWORD state) {
    return state == 11 || state == 12 || state == 32;
}

// Kind 1 with the request's keys 0 to 5 (0 and 1 required); the account id
// goes to key 7.
HRESULT SignInUser(IVorSsoSession* session, IVorDataObject* request, DWORD& state) {
    std::u16string userName;
    std::u16string secret;
    if (!GetRequestText(request, kSsoKeyUserName, userName) ||
        !GetRequestText(request, kSsoKeySecret, secret)) {
        return E_INVALIDARG;
    }
    // The strings own the characters that fieldTexts points to, so both arrays must live until
    // SignIn returns. Index 0 to 3 stands for keys 2 to 5; an absent key becomes an empty string,
    // not a null pointer.
    std::u16string fields[4];
    const WCHAR* fieldTexts[4];
    for (DWORD i = 0; i < 4; ++i) {
        GetRequestText(request, kSsoKeyField2 + i, fields[i]);
        fieldTexts[i] = fields[i].c_str();
    }
    CServiceText accountId;
    HRESULT hr = session->SignIn(kSsoClientAppId, userName.c_str(), secret.c_str(), fieldTexts,
                                 &state, &accountId);
    // Does not depend on hr: an account id that comes with a failed sign-in is stored too.
    if (!accountId.IsEmpty()) {
        DataObjectSetString(request, kSsoKeyAccountId, accountId.Text().c_str());
    }
    return hr;
}

// Kind 2: the two credentials of keys 0 and 1, else the token of key 6
// (whose returned value goes to key 0); the account id goes to key 7.
HRESULT SignInWithToken(IVorSsoSession* session, IVorDataObject* request, DWORD& state) {
    std::u16string first;
    std::u16string second;
    std::u16string token;
    CServiceText accountId;
    // The answer when the request holds neither a full pair of credentials nor a token; each
    // sign-in branch overwrites it.
    HRESULT hr = E_UNEXPECTED;
    // Both credentials must be there to take this branch. With key 0 present and key 1 absent the
    // request falls through to the token of key 6.
    if (GetRequestText(request, kSsoKeyUserName, first) &&
        GetRequestText(request, kSsoKeySecret, second)) {
        hr = session->SignInWithCredentials(kSsoClientAppId, first.c_str(), second.c_str(), &state,
                                            &accountId);
    } else if (GetRequestText(request, kSsoKeyToken, token)) {
        CServiceText value;
        hr = session->SignInWithToken(kSsoClientAppId, token.c_str(), &state, &value, &accountId);
        if (!value.IsEmpty()) {
            DataObjectSetString(request, kSsoKeyUserName, value.Text().c_str());
        }
    } else {
        TraceError(kTrace, u"token sign-in without credentials or token");
        return hr;
    }
    if (!accountId.IsEmpty()) {
        DataObjectSetString(request, kSsoKeyAccountId, accountId.Text().c_str());
    }
    return hr;
}

// The account keys under the Windows user's key.
HRESULT EnumUserAccounts(const std::u16string& userSid, std::vector<std::u16string>& accounts) {
    CUserSettings user(userSid.c_str());
    return user.EnumAccounts(accounts);
}

// Counts the user's accounts not pending deletion whose LoginState reads,
// and those of them signed in.
bool CountAccounts(const WCHAR* userSid, DWORD& eligible, DWORD& signedIn) {
    // Set before the first return, so both counts are defined even when the answer is false.
    eligible = signedIn = 0;
    if (!userSid) {
        return false;
    }
    std::vector<std::u16string> accounts;
    if (FAILED(EnumUserAccounts(userSid, accounts))) {
        return false;
    }
    for (const std::u16string& account : accounts) {
        CUserSettingsKey key(userSid, account.c_str());
        bool loginState = false;
        // An account whose LoginState cannot be read is left out of both counts, so it cannot make
        // the user look signed out.
        if (key.GetPendingDelete() || FAILED(key.GetLoginState(loginState))) {
            continue;
        }
        ++eligible;
        signedIn += loginState ? 1 : 0;
    }
    return true;
}

}  // namespace

// --- CSsoHelper ---------------------------------------------------------------

CSsoHelper::CSsoHelper() = default;

CSsoHelper::~CSsoHelper() {
    // Has to come before the queue is freed: on another thread it waits for the running item, on
    // the queue's own thread it only asks for the end.
    CancelQueue();
    // Released by a sink on the queue's own thread, which cannot wait for its
    // own end: another thread waits for it and frees the queue.
    if (m_queue && m_queue->IsCurrentThread()) {
        // The lambda takes the bare queue pointer and nothing of this object, which may be gone
        // before the thread runs. After release() the reset below finds nothing to delete.
        std::thread([queue = m_queue.release()] { delete queue; }).detach();
    }
    m_queue.reset();
    m_session.Release();
}

HRESULT CSsoHelper::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

HRESULT CSsoHelper::SetServerUrl(const WCHAR* address, bool connect) {
    if (!address) {
        return E_INVALIDARG;
    }
    // Held while the session is created as well, so a concurrent ObtainSession waits and cannot
    // see the new address or flag beside a session still being replaced.
    std::lock_guard<std::mutex> guard(m_lock);
    try {
        m_serverUrl = address;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_connected = connect;
    if (connect) {
        HRESULT hr = CreateSsoSession(address, m_session);
        if (FAILED(hr)) {
            TraceError(kTrace, u"no session for %s: 0x%08X", address, uint32_t(hr));
            return hr;
        }
    }
    // Made once and kept when the address changes later. Each item carries a copy of the address,
    // so a sign-in already queued still goes to the server it was queued for.
    if (!m_queue) {
        m_queue.reset(new (std::nothrow) vxLib::CWorkerQueueThread());
        if (!m_queue || !m_queue->Start()) {
            // Dropped when its thread did not start, so that Queue refuses items and a later call
            // tries again.
            m_queue.reset();
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT CSsoHelper::Init(const WCHAR* address) {
    if (!address) {
        return E_INVALIDARG;
    }
    return SetServerUrl(address, true);
}

// Shares the stored session if there is one; otherwise, when no connection was asked for, makes a
// session that the caller alone holds. The address is copied under the lock and the connection
// made after it is let go, so a slow server does not hold up other users of the lock.
HRESULT CSsoHelper::ObtainSession(vxLib::CVorPtr<IVorSsoSession>& session) {
    std::u16string address;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_session) {
            session = m_session;
            return S_OK;
        }
        // A connection was asked for but there is no session, as after a failed SetServerUrl. The
        // caller gets an error and not a temporary session.
        if (m_connected) {
            return E_UNEXPECTED;
        }
        address = m_serverUrl;
    }
    return CreateSsoSession(address.c_str(), session);
}

HRESULT CSsoHelper::GetAuthorization(const WCHAR* address, DWORD flags,
                                     std::u16string& authorization) {
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    hr = session->SetSession(address, flags);
    if (FAILED(hr)) {
        CStatReporterHelper::ReportSessionErrorStat(0, uint32_t(hr), 0);
        // A shutdown goes back unchanged and without an error report. Turned into SSO_E_EXPIRED
        // like the other failures here, it would tell the caller to sign the user out.
        if (hr == SSO_E_SHUTDOWN) {
            WriteEventLogInfo(u"Error NO SSO Client Sessions, shutdown in progress");
            return hr;
        }
        WriteEventLogInfo(u"Error NO SSO Client Sessions");
        ReportError(hr, 2);
        return SSO_E_EXPIRED;
    }

    DWORD state = 0;
    CServiceText value;
    hr = session->GetAuthorization(kSsoClientAppId, &state, &value);
    // A non-empty text decides the success alone; the state is read only when there is none.
    if (SUCCEEDED(hr) && !value.IsEmpty()) {
        authorization = value.Text();
        return hr;
    }
    WriteEventLogInfo(u"Error SSO Get Authorization failed: %d", int32_t(state));
    // The state now picks the answer, and hr itself goes back only for state 0 with a failure.
    // State 0 with a success and an empty text gives the long retry, 2 the short retry, 11, 12 or
    // 31 expired, and another value such as 5 the long retry.
    switch (state) {
        case 0:
            if (FAILED(hr)) {
                return hr;
            }
            // A success without an authorization is no authorization: retry later.
            WriteEventLogInfo(
                u"Error SSO Get Authorization failed setting return hr to long retry: %d",
                int32_t(state));
            return SSO_E_LONG_RETRY;
        case 2:
            WriteEventLogInfo(
                u"Error SSO Get Authorization failed setting return hr to short retry");
            return SSO_E_SHORT_RETRY;
        default:
            if (IsExpiredState(state)) {
                WriteEventLogInfo(
                    u"Error Expired, logging user out and prompting for credentials: %d",
                    int32_t(state));
                CStatReporterHelper::ReportSessionErrorStat(1, uint32_t(hr), state);
                return SSO_E_EXPIRED;
            }
            WriteEventLogInfo(
                u"Error SSO Get Authorization failed setting return hr to long retry: %d",
                int32_t(state));
            return SSO_E_LONG_RETRY;
    }
}

HRESULT CSsoHelper::GetServiceTicket(const WCHAR* address, std::u16string& ticket) {
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD state = 0;
    hr = session->SetSession(address, 0);
    if (FAILED(hr)) {
        WriteEventLogInfo(u"SSO SetSession failed for url err: %d", int32_t(state));
        ReportError(hr, 2);
        return hr;
    }
    CServiceText value;
    hr = session->GetServiceTicket(kSsoClientAppId, &state, &value);
    // Tested before hr: a nonzero state makes the result E_FAIL even if the call itself succeeded,
    // and the service's own code is not passed on.
    if (state != 0) {
        WriteEventLogInfo(u"SSO ST request failed for url err: %d", int32_t(state));
        return E_FAIL;
    }
    if (FAILED(hr)) {
        return hr;
    }
    if (value.IsEmpty()) {
        // A success without a ticket is no ticket.
        WriteEventLogInfo(u"SSO ST request failed for url err: %d", int32_t(state));
        return E_FAIL;
    }
    ticket = value.Text();
    return hr;
}

HRESULT CSsoHelper::SignOutAccount(const WCHAR* accountId) {
    if (!accountId) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    // SignOut is given no account id, so the account has to be selected first. A failed selection
    // ends the call before anything is signed out.
    hr = session->SelectAccount(accountId);
    if (FAILED(hr)) {
        TraceError(kTrace, u"account %s not selected: 0x%08X", accountId, uint32_t(hr));
        return hr;
    }
    return session->SignOut(kSsoClientAppId);
}

HRESULT CSsoHelper::SignIn(IVorDataObject* request, std::u16string& accountId) {
    if (!request) {
        return E_INVALIDARG;
    }
    // Stricter than SignInUser, which needs only keys 0 and 1: here a request lacking one of keys
    // 2 to 5 is refused before a session is obtained. A key that exists with an empty text passes
    // this test.
    for (DWORD key = kSsoKeyUserName; key <= kSsoKeyField5; ++key) {
        if (!request->Exists(key)) {
            return E_INVALIDARG;
        }
    }
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD state = 0;
    hr = SignInUser(session, request, state);
    // Written after a failure too, so the request tells the caller both the code and the service's
    // state.
    DataObjectSetValue(request, kSsoKeyResult, int32_t(hr));
    DataObjectSetValue(request, kSsoKeyState, int32_t(state));
    // SignInUser left the id in key 7; accountId is emptied when that key is absent.
    GetRequestText(request, kSsoKeyAccountId, accountId);
    return hr;
}

// A query of an account that the service answered with a state: the user
// is asked for credentials when the state calls for them.
HRESULT CSsoHelper::RefuseAccountState(const WCHAR* account, DWORD state) {
    TraceError(kTrace, u"query of %s: state %u", account, state);
    // States 11, 12 and 32 bring up the prompt, others such as 31 only fail. The prompt's own
    // result is dropped, so the query answers E_FAIL whether or not it could be sent.
    if (NeedsCredentials(state)) {
        PromptForCredentials(account);
    }
    return E_FAIL;
}

HRESULT CSsoHelper::GetAccountIdentity(const WCHAR* account, std::u16string& first,
                                       std::u16string& second) {
    if (!account) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD state = 0;
    CServiceText one;
    CServiceText two;
    hr = session->GetAccountIdentity(kSsoClientAppId, account, &state, &one, &two);
    // A nonzero state outranks hr. On this path, as on each failure, first and second keep what
    // the caller had in them.
    if (state != 0) {
        return RefuseAccountState(account, state);
    }
    if (SUCCEEDED(hr)) {
        first = one.Text();
        second = two.Text();
    }
    return hr;
}

HRESULT CSsoHelper::GetAccountToken(const WCHAR* account, const WCHAR* value,
                                    std::u16string& token) {
    // Only account is required; value goes to the service as given, null included.
    if (!account) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    DWORD state = 0;
    CServiceText text;
    hr = session->GetAccountToken(kSsoClientAppId, account, value, &state, &text);
    if (state != 0) {
        return RefuseAccountState(account, state);
    }
    if (SUCCEEDED(hr)) {
        token = text.Text();
    }
    return hr;
}

// Walks the accounts in the service's order and returns the details of the first one that is
// visible, has a name, can be selected and answers with state 0. When none does, the result is the
// error of the last account tried.
HRESULT CSsoHelper::FindAccountDetails(std::u16string& value) {
    vxLib::CVorPtr<IVorSsoSession> session;
    HRESULT hr = ObtainSession(session);
    if (FAILED(hr)) {
        return hr;
    }
    vxLib::CVorPtr<IVorIndexValueCollection> accounts;
    hr = session->ListAccounts(&accounts);
    if (FAILED(hr)) {
        return hr;
    }
    if (!accounts) {
        return E_FAIL;
    }
    // The answer for an empty list or one with only skipped entries. Skipping leaves hr alone: if
    // the first account fails to be selected and the second is hidden, the first one's error is
    // returned.
    hr = E_FAIL;
    const DWORD count = accounts->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        vxLib::CVorPtr<IVorBase> entry;
        vxLib::CVorPtr<IVorDataObject> account;
        // An entry that is not a data object is passed over and does not end the search.
        if (!accounts->GetObject(i, &entry) || !entry ||
            !vxLib::QueryInto(entry.Get(), IID_IVorDataObject, account)) {
            continue;
        }
        bool hidden = false;
        std::u16string name;
        DataObjectGetByte(account, VOR_SSO_ACCOUNT_HIDDEN, hidden, S_OK);
        if (hidden || !GetRequestText(account, VOR_SSO_ACCOUNT_NAME, name)) {
            continue;
        }
        hr = session->SelectAccount(name.c_str());
        if (FAILED(hr)) {
            continue;
        }
        DWORD state = 0;
        CServiceText details;
        hr = session->GetAccountDetails(kSsoClientAppId, &state, &details);
        if (FAILED(hr) || state != 0) {
            // A success with a nonzero state must become a failure here; otherwise the loop could
            // end with a success code and no value.
            hr = FAILED(hr) ? hr : E_FAIL;
            continue;
        }
        // Empty details end the search at once; the accounts after this one are not tried.
        if (details.IsEmpty()) {
            return E_FAIL;
        }
        value = details.Text();
        return hr;
    }
    return hr;
}

// Success means only that the item was queued; the sign-in's own result reaches the sink in keys 8
// and 9. The sink is kept as a bare pointer without a reference, so the caller must keep it alive
// until it has been called or the queue has ended.
HRESULT CSsoHelper::Queue(DWORD kind, IVorDataObject* request, ISsoSignInSink* sink) {
    if (!request || !sink) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_queue) {
        return E_FAIL;
    }
    CSsoSignInItem* item = nullptr;
    try {
        // Copies the address while the lock is held, so the item does not depend on later calls of
        // SetServerUrl.
        item = new CSsoSignInItem(kind, request, sink, m_serverUrl);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (!m_queue->AddWorkItem(item, nullptr, true)) {
        // A refused item still belongs to this function; after a successful add it must not be
        // touched here.
        delete item;
        TraceError(kTrace, u"sign-in not queued");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CSsoHelper::SignInAsync(IVorDataObject* request, ISsoSignInSink* sink) {
    // A missing user name or secret is not refused at this point. SignInUser finds it on the queue
    // thread, and the sink then reads E_INVALIDARG from key 8.
    return Queue(kSsoSignInUser, request, sink);
}

HRESULT CSsoHelper::SignInWithTokenAsync(const WCHAR* token, ISsoSignInSink* sink) {
    if (!token || !sink) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorDataObject> request;
    HRESULT hr = NewDataObject(request);
    if (FAILED(hr)) {
        return hr;
    }
    // With only key 6 filled, SignInWithToken finds no credentials and takes its token branch.
    hr = DataObjectSetString(request, kSsoKeyToken, token);
    if (FAILED(hr)) {
        return hr;
    }
    return Queue(kSsoSignInToken, request, sink);
}

HRESULT CSsoHelper::SignInWithAccountTokenAsync(const WCHAR* first, const WCHAR* second,
                                                ISsoSignInSink* sink) {
    if (!first || !second || !sink) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorDataObject> request;
    HRESULT hr = NewDataObject(request);
    if (SUCCEEDED(hr)) {
        hr = DataObjectSetString(request, kSsoKeyUserName, first);
    }
    if (SUCCEEDED(hr)) {
        hr = DataObjectSetString(request, kSsoKeySecret, second);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // The same kind as for a token: keys 0 and 1 are filled in place of key 6, which sends
    // SignInWithToken to its credentials branch.
    return Queue(kSsoSignInToken, request, sink);
}

void CSsoHelper::CancelQueue() {
    vxLib::CWorkerQueueThread* queue = nullptr;
    {
        // Only the pointer is read under the lock. Stop may wait without limit for a running item,
        // and that item's sink may call back into a method that needs the lock, so waiting with it
        // held could deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        queue = m_queue.get();
    }
    // The queue object stays until the destructor: a sink may be running on it.
    if (queue) {
        queue->Stop(INFINITE);
    }
}

HRESULT CSsoHelper::PromptForCredentials(const WCHAR* accountId) {
    vxLib::CVorPtr<IVorDataObject> request;
    HRESULT hr = NewDataObject(request);
    if (FAILED(hr)) {
        return hr;
    }
    // Without an account id key 1 is left out, and the prompt is still sent, naming no account.
    if (accountId && *accountId) {
        hr = DataObjectSetString(request, 1, accountId);
        if (FAILED(hr)) {
            return hr;
        }
    }
    vxLib::CVorPtr<CTarvoClient> client;
    if (!CreateTarvoClient(client)) {
        return E_OUTOFMEMORY;
    }
    vxLib::CVorPtr<IVorDataObject> reply;
    hr = client->SendToPlugin(kPromptForCredentialsCommand, request, reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"credentials prompt not sent: 0x%08X", uint32_t(hr));
        // The report carries a plain E_FAIL; the actual code goes to the trace and back to the
        // caller.
        ReportError(E_FAIL, 1);
    }
    return hr;
}

// --- CSsoSignInItem -----------------------------------------------------------

CSsoSignInItem::CSsoSignInItem(DWORD kind, IVorDataObject* request, ISsoSignInSink* sink,
                               std::u16string serverUrl)
    : m_kind(kind), m_request(request), m_sink(sink), m_serverUrl(std::move(serverUrl)) {}

void CSsoSignInItem::Run(HANDLE stopSignal) {
    HRESULT hr = S_OK;
    DWORD state = 0;
    vxLib::CVorPtr<IVorSsoSession> session;
    // Tested before connecting, so items still waiting when the queue is stopped end with E_ABORT
    // and do not contact the server.
    if (vxLib::IsSignalled(stopSignal)) {
        hr = E_ABORT;
    } else if (hr = CreateSsoSession(m_serverUrl.c_str(), session); FAILED(hr)) {
        TraceError(kTrace, u"no session for the sign-in: 0x%08X", uint32_t(hr));
    } else if (!m_request) {
        hr = E_POINTER;
    } else if (m_kind == kSsoSignInUser) {
        hr = SignInUser(session, m_request, state);
    } else if (m_kind == kSsoSignInToken) {
        hr = SignInWithToken(session, m_request, state);
    } else {
        TraceError(kTrace, u"unknown sign-in kind %u", m_kind);
    }
    if (!m_request) {
        return;
    }
    // Recorded for aborted and failed items as well, so whoever still holds the request can read
    // the outcome even when the sink is not called.
    DataObjectSetValue(m_request, kSsoKeyResult, int32_t(hr));
    DataObjectSetValue(m_request, kSsoKeyState, int32_t(state));
    // Tested a second time because the stop may have come during the sign-in. The sink is then
    // left alone, even if the sign-in succeeded.
    if (!vxLib::IsSignalled(stopSignal) && m_sink) {
        m_sink->OnSignInResult(m_kind, m_request);
    }
}

// --- CSsoEventSink ------------------------------------------------------------

HRESULT CSsoEventSink::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorSsoEventSink;
    // Both ids get the same pointer, as IVorBase is answered through the event sink interface.
    return AnswerQuery(out, known ? static_cast<IVorSsoEventSink*>(this) : nullptr);
}

HRESULT CSsoEventSink::OnEvent(REFGUID appId, DWORD eventType, const WCHAR* accountId) {
    // Events under this client's own application id are dropped with success, whatever their type,
    // so its own sign-outs are not forwarded a second time.
    if (appId == kSsoClientAppId) {
        return S_OK;
    }
    if (eventType != VOR_SSO_EVENT_SIGNED_OUT) {
        return E_UNEXPECTED;
    }
    if (!accountId || !*accountId) {
        return E_POINTER;
    }
    // False also when the user's SID or accounts cannot be read; the event then counts as another
    // user's and is answered with success.
    if (!IsOwnAccount(accountId)) {
        TraceInfo(kTrace, u"sign-out of another user's account %s", accountId);
        return S_OK;
    }
    HRESULT hr = m_events.Connect();
    if (FAILED(hr)) {
        TraceError(kTrace, u"global events not connected: 0x%08X", uint32_t(hr));
        return hr;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    // From here each step runs only if the ones before it succeeded, so hr keeps the first failure
    // and an incomplete object is not raised. The event carries the SID in key 0, the account id
    // in key 1 and false in key 5, which marks a sign-out.
    hr = NewDataObject(data);
    if (SUCCEEDED(hr)) {
        hr = DataObjectSetString(data, 1, accountId);
    }
    std::u16string userSid;
    if (SUCCEEDED(hr)) {
        hr = NS_TARVO_UTILS::GetProcessUserSid(userSid);
    }
    if (SUCCEEDED(hr)) {
        hr = DataObjectSetString(data, 0, userSid.c_str());
    }
    if (SUCCEEDED(hr) && !data->SetBool(5, false)) {
        hr = VXDATA_E_WRITE;
    }
    if (SUCCEEDED(hr)) {
        hr = m_events.RaiseEvent(kAccountSignedInOutEvent, data, 2, false);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"sign-out of %s not raised: 0x%08X", accountId, uint32_t(hr));
    }
    return hr;
}

// --- Free functions -------------------------------------------------------------

HRESULT CreateSsoSession(const WCHAR* address, vxLib::CVorPtr<IVorSsoSession>& session) {
    // Let go first, so the caller is left with no session, and not an old one, on each failure
    // below.
    session.Release();
    if (!address) {
        return E_INVALIDARG;
    }
    IVorObjectManager* manager = GetObjectManager();
    if (!manager || !manager->IsObjectAvailable(CLSID_VorSsoSession)) {
        TraceError(kTrace, u"single sign-on service not registered");
        return VOR_E_NOTFOUND;
    }
    vxLib::CVorPtr<IVorSsoSession> created;
    HRESULT hr = manager->CreateObject(CLSID_VorSsoSession, IID_IVorSsoSession,
                                       reinterpret_cast<void**>(&created));
    // A success that delivers no object is treated as a failure and answered with E_POINTER.
    if (FAILED(hr) || !created) {
        TraceError(kTrace, u"single sign-on service not created: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? FactoryResultToHResult(hr) : E_POINTER;
    }
    hr = created->Connect(address);
    if (FAILED(hr)) {
        TraceError(kTrace, u"single sign-on service not connected to %s: 0x%08X", address,
                   uint32_t(hr));
        return FactoryResultToHResult(hr);
    }
    // Assigned only after Connect succeeded, so the caller cannot receive a session that is not
    // connected.
    session = created;
    return S_OK;
}

bool IsOwnAccount(const WCHAR* accountId) {
    if (!accountId) {
        return false;
    }
    std::u16string userSid;
    std::vector<std::u16string> accounts;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(userSid)) ||
        FAILED(EnumUserAccounts(userSid, accounts))) {
        return false;
    }
    for (const std::u16string& account : accounts) {
        // Letter case is ignored, and accounts pending deletion are not filtered out here as
        // CountAccounts does.
        if (EqualsNoCase(account, accountId)) {
            return true;
        }
    }
    return false;
}

DWORD GetAccountsSignedInState(const WCHAR* userSid) {
    DWORD eligible = 0;
    DWORD signedIn = 0;
    // An unreadable account list and a list without countable accounts give the same answer, 2.
    if (!CountAccounts(userSid, eligible, signedIn) || eligible == 0) {
        return 2;
    }
    return signedIn != 0 ? 0 : 1;
}

DWORD GetAccountsSignedOutState(const WCHAR* userSid) {
    DWORD eligible = 0;
    DWORD signedIn = 0;
    if (!CountAccounts(userSid, eligible, signedIn) || eligible == 0) {
        return 2;
    }
    // One signed-out account is enough for 1. With 3 countable accounts of which 1 is signed in,
    // this gives 1 while GetAccountsSignedInState gives 0; with all 3 signed in both give 0, with
    // none both give 1.
    return signedIn < eligible ? 1 : 0;
}
