// The single sign-on helper against the runtime's scriptable sign-on service
// (vxSsoSvc.dll) and statistics reporter (vxStatRep.dll), both registered by
// id in a real settings store.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "include/tests/TestRuntimeFolder.h"
#include "include/DataObjectHelpers.h"
#include "include/EventLogReader.h"
#include "include/EventLogWriter.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/SsoHelper.h"
#include "include/StatReporterHelper.h"
#include "include/tests/EventBroker.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/TarvoClient.h"
#include "include/VorIpcClient.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "platform/identity/Identity.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Include/VorSso.h"
#include "vxlib/Include/VorStatReporter.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

// Both addresses serve as plain text: the tests compare them with the arguments the service
// recorded, kServer for a connect and kPage for a session.
constexpr const WCHAR* kServer = u"https://sso.test/server";
constexpr const WCHAR* kPage = u"https://files.test/page";

// Takes over the BSTR: the text is copied first and then freed, so the caller must not use the
// pointer afterwards. A null BSTR gives an empty string, and SysFreeString accepts null.
std::u16string Take(BSTR text) {
    std::u16string copy = text ? text : u"";
    SysFreeString(text);
    return copy;
}

// Keeps what the last command or event carried, for a test to wait on.
class CDelivered final : public IVorCommandCallback,
                         public IVorGlobalEventSink,
                         public IVorBaseImpl {
public:
    // Both interfaces derive from IVorBase, so the cast picks which base the caller gets a pointer
    // to. IID_IVorBase is answered through the command callback, which keeps the object's identity
    // the same for repeated queries. An unknown id leaves the answer null for AnswerQuery to deal
    // with.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        if (iid == IID_IVorBase || iid == IID_IVorCommandCallback) {
            answer = static_cast<IVorCommandCallback*>(this);
        } else if (iid == IID_IVorGlobalEventSink) {
            answer = static_cast<IVorGlobalEventSink*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The request arrives as a bare IVorBase and is queried for its data object. With no request,
    // or one without that interface, the pointer stays empty and Keep still records an arrival,
    // with the text "|". No response object is produced.
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase* request, IVorBase**) override {
        vxLib::CVorPtr<IVorDataObject> data;
        if (request) {
            vxLib::QueryInto(request, IID_IVorDataObject, data);
        }
        Keep(data);
        return S_OK;
    }
    HRESULT OnEvent(REFGUID, uint32_t, IVorDataObject* data) override {
        Keep(data);
        return S_OK;
    }
    // Keys 0 and 1 as "0|1", key 5 as "+true"/"+false" when present.
    std::u16string Wait() {
        // Consumes one arrival: the flag is cleared, so the next Wait blocks until something new
        // is delivered. One text is kept, so two deliveries before a Wait show up as the later
        // one. There is no timeout; a delivery that does not come hangs the test.
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_arrived; });
        m_arrived = false;
        return m_text;
    }

private:
    // Builds the whole text in a local first and takes the lock just to store it. With key 0
    // missing and key 1 "acct-5" the result is "|acct-5"; with no data object at all it is "|".
    void Keep(IVorDataObject* data) {
        std::u16string text;
        for (DWORD key : {0u, 1u}) {
            CWideText value;
            if (data && SUCCEEDED(DataObjectGetString(data, key, value, E_FAIL)) && value) {
                text += value.get();
            }
            // The bar follows key 0 even when that key is missing, so the position of a text tells
            // which key it came from.
            text += key == 0 ? u"|" : u"";
        }
        bool flag = false;
        // A missing key 5 adds nothing, which lets a test tell "not sent" from an explicit false.
        if (data && SUCCEEDED(DataObjectGetByte(data, 5, flag, E_FAIL))) {
            text += flag ? u"+true" : u"+false";
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_text = text;
        m_arrived = true;
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_arrived = false;
    std::u16string m_text;
};

// What a sign-in sink was given, in call order: the kind, the texts of keys
// 0, 1, 6 and 7, and the result and state (both 32-bit integers).
class CRecordingSink final : public ISsoSignInSink {
public:
    struct Call {
        DWORD kind = 0;
        std::map<DWORD, std::u16string> texts;
        int32_t result = 0;
        int32_t state = 0;
    };
    // Copies everything out of the data object during the call, so the test thread can inspect it
    // later without touching the object. A text that could not be read gets no map entry; a test
    // can therefore check for absence with count().
    HRESULT OnSignInResult(DWORD kind, IVorDataObject* result) override {
        Call call;
        call.kind = kind;
        for (DWORD key : {0u, 1u, 6u, 7u}) {
            CWideText text;
            if (SUCCEEDED(DataObjectGetString(result, key, text, E_FAIL)) && text) {
                call.texts[key] = text.get();
            }
        }
        DataObjectGetInt(result, kSsoKeyResult, call.result, E_FAIL);
        DataObjectGetInt(result, kSsoKeyState, call.state, E_FAIL);
        std::lock_guard<std::mutex> guard(m_lock);
        m_calls.push_back(call);
        m_changed.notify_all();
        // The callback runs with m_lock still held. It must not call WaitFor on the same sink, and
        // a thread waiting in WaitFor cannot return before the callback has finished.
        if (onCall) {
            onCall();
        }
        return S_OK;
    }
    // Returns a copy of the calls once at least that many were recorded, so the result may hold
    // more than asked for. A count of 0 is satisfied at once and gives a snapshot without waiting.
    std::vector<Call> WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        m_changed.wait(guard, [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    // Set it before queueing a sign-in: the test assigns it without the lock, while the queue
    // thread reads it.
    std::function<void()> onCall;  // runs on the queue thread, after recording

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

class SsoHelperTest : public ::testing::Test {
protected:
    // The control interface made here and the sessions the helper opens share the service's state,
    // which is why a script set through sso decides what the helper sees. Scripts and recorded
    // reports are cleared before the helper is created, so each test starts with empty records.
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        ASSERT_TRUE(RegisterStandIn(CLSID_VorSsoSession, "vxSsoSvc.dll"));
        ASSERT_TRUE(RegisterStandIn(CLSID_VorStatReporter, "vxStatRep.dll"));
        ASSERT_EQ(GetObjectManager()->CreateObject(CLSID_VorSsoSession, IID_IVorSsoControl,
                                                   reinterpret_cast<void**>(&sso)),
                  VOR_S_OK);
        ASSERT_EQ(
            GetObjectManager()->CreateObject(CLSID_VorStatReporter, IID_IVorStatReporterControl,
                                             reinterpret_cast<void**>(&stats)),
            VOR_S_OK);
        sso->Reset();
        stats->Clear();
        ASSERT_EQ(CreateModuleObject(&helper), VOR_S_OK);
    }
    // Google Test runs this even when a fatal assertion ended SetUp early, so every pointer may
    // still be null here. The helper is released before the service is reset, and it is also null
    // when a test has handed its reference away.
    void TearDown() override {
        if (helper) {
            helper->Release();
        }
        if (!sso || !stats) {
            return;
        }
        sso->Reset();
        stats->Clear();
    }

    // Gives the text the service recorded for one argument of the latest call of that operation.
    // An argument that was not recorded comes back as an empty string, because the BSTR starts as
    // null.
    std::u16string LastArgument(DWORD operation, DWORD index) {
        BSTR text = nullptr;
        sso->GetLastArgument(operation, index, &text);
        return Take(text);
    }
    // The fields of the statistics received, one text per report.
    std::vector<std::u16string> SessionErrorStats() {
        // Turns each session error report into one line such as "a=1;b=0;c=31;", with the fields
        // in the order received. Other statistics are read too but dropped, so unrelated reports
        // do not disturb the comparisons.
        std::vector<std::u16string> reports;
        for (DWORD i = 0; i < stats->GetReportCount(); ++i) {
            DWORD statistic = 0;
            DWORD count = 0;
            stats->GetReport(i, nullptr, &statistic, nullptr, nullptr, &count);
            std::u16string text;
            for (DWORD field = 0; field < count; ++field) {
                BSTR name = nullptr;
                BSTR value = nullptr;
                stats->GetField(i, field, &name, &value);
                text += Take(name) + u"=" + Take(value) + u";";
            }
            if (statistic == kSessionErrorStat) {
                reports.push_back(text);
            }
        }
        return reports;
    }

    // Declaration order matters: members are destroyed in reverse, so the stats and sso pointers
    // let go of their objects before the runtime and the settings store they were created from go
    // away.
    CRealSettingsStore store;
    CStandInRuntime runtime;
    vxLib::CVorPtr<IVorSsoControl> sso;
    vxLib::CVorPtr<IVorStatReporterControl> stats;
    CSsoHelper* helper = nullptr;
};

// In the expected statistics, b is the service's result as an unsigned decimal and c is the state.
// E_FAIL is 0x80004005, hence b=2147500037. The retry states 2 and 5 send no statistic, while
// states 11, 12 and 31 report the expiry.
TEST_F(SsoHelperTest, AuthorizationStatesBecomeRetryDecisions) {
    const struct {
        HRESULT result;
        DWORD state;
        const WCHAR* value;
        HRESULT expected;
        const char16_t* statistic;  // statistic 6 sent, or null
    } cases[] = {
        {S_OK, 0, u"auth-1", S_OK, nullptr},
        {E_FAIL, 2, nullptr, SSO_E_SHORT_RETRY, nullptr},
        {E_FAIL, 5, nullptr, SSO_E_LONG_RETRY, nullptr},
        {S_OK, 7, u"auth-2", S_OK, nullptr},  // a value wins over the state
        {E_FAIL, 11, nullptr, SSO_E_EXPIRED, u"a=1;b=2147500037;c=11;"},
        {E_FAIL, 12, nullptr, SSO_E_EXPIRED, u"a=1;b=2147500037;c=12;"},
        {S_OK, 31, nullptr, SSO_E_EXPIRED, u"a=1;b=0;c=31;"},
        {E_ACCESSDENIED, 0, nullptr, E_ACCESSDENIED, nullptr},
        // A success without an authorization is no authorization.
        {S_OK, 0, u"", SSO_E_LONG_RETRY, nullptr},
        {S_OK, 0, nullptr, SSO_E_LONG_RETRY, nullptr},
    };
    ASSERT_EQ(helper->Init(kServer), S_OK);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.state);
        // Clears the reports of the previous row, so that an empty list really means this row sent
        // nothing.
        stats->Clear();
        ASSERT_EQ(sso->Script(VOR_SSO_GET_AUTHORIZATION, row.result, row.state, row.value, nullptr),
                  S_OK);
        // The marker text shows whether a failing call leaves the caller's string untouched. An
        // empty start value could not tell "unchanged" from "cleared".
        std::u16string authorization = u"before";
        EXPECT_EQ(helper->GetAuthorization(kPage, 3, authorization), row.expected);
        EXPECT_EQ(authorization, row.expected == S_OK ? row.value : u"before");
        const std::vector<std::u16string> reported = SessionErrorStats();
        if (row.statistic) {
            EXPECT_EQ(reported, std::vector<std::u16string>{row.statistic});
        } else {
            EXPECT_TRUE(reported.empty());
        }
    }
    // These are the arguments of the last row's call. They show that GetAuthorization hands its
    // page and its number on when it sets the session, the number 3 being recorded as text.
    EXPECT_EQ(LastArgument(VOR_SSO_SET_SESSION, 0), kPage);
    EXPECT_EQ(LastArgument(VOR_SSO_SET_SESSION, 1), u"3");
    GUID appId{};
    ASSERT_TRUE(sso->GetLastAppId(&appId));
    EXPECT_EQ(appId, kSsoClientAppId);
}

// The texts of the product's information records written since the last call.
std::vector<std::u16string> NewEventTexts(uint32_t& seen) {
    // The caller keeps the position in seen, which is the number of the first record not looked at
    // yet. A caller starts with 0, and its first call skips past whatever the log already held.
    vxLib::CEventLog log;
    uint32_t oldest = 0;
    uint32_t count = 0;
    std::vector<vxsettings::EventRecord> records;
    std::vector<std::u16string> texts;
    if (!log.GetInfo(&oldest, &count)) {
        ADD_FAILURE() << "the event log cannot be read";
        return texts;
    }
    // The log may have discarded records since the last call, so reading starts at the oldest one
    // still there if that is later than seen. With oldest 1, count 10 and seen 8, records 8 to 10
    // are read, 1 + 10 - 8 = 3 of them, and seen becomes 11.
    const uint32_t from = std::max(seen, oldest);
    if (oldest + count > from) {
        log.Read(from, oldest + count - from, &records);
    }
    // Moves past the records filtered out below as well, so they are not looked at again next
    // time.
    seen = oldest + count;
    for (const auto& record : records) {
        // The log is shared with other sources, hence the filter by source and type. The check for
        // empty strings must come before element 0 is read.
        if (record.source == kEventLogSourceName && record.type == kEventTypeInformation &&
            !record.strings.empty()) {
            texts.push_back(record.strings[0]);
        }
    }
    return texts;
}

TEST_F(SsoHelperTest, SessionThatCannotBeOpenedMeansExpiredUnlessShuttingDown) {
    ASSERT_TRUE(RegisterProductEventSource());
    uint32_t seen = 0;
    // Throws away the texts of records written before this test; without it the first comparison
    // below could contain stale ones.
    NewEventTexts(seen);
    ASSERT_EQ(helper->Init(kServer), S_OK);
    const struct {
        HRESULT failure;
        HRESULT expected;
        const char16_t* statistic;
        const char16_t* eventText;
    } cases[] = {
        {SSO_E_SHUTDOWN, SSO_E_SHUTDOWN, u"a=0;b=2147943515;c=0;",
         u"Error NO SSO Client Sessions, shutdown in progress"},
        {E_FAIL, SSO_E_EXPIRED, u"a=0;b=2147500037;c=0;", u"Error NO SSO Client Sessions"},
    };
    for (const auto& row : cases) {
        stats->Clear();
        // The failure comes from setting the session, before an authorization is asked for.
        // Shutdown is passed on unchanged, while a plain E_FAIL turns into SSO_E_EXPIRED. In the
        // shutdown row b=2147943515 is 0x8007045B written as an unsigned decimal.
        ASSERT_EQ(sso->Script(VOR_SSO_SET_SESSION, row.failure, 0, nullptr, nullptr), S_OK);
        std::u16string authorization;
        EXPECT_EQ(helper->GetAuthorization(kPage, 0, authorization), row.expected);
        EXPECT_EQ(SessionErrorStats(), std::vector<std::u16string>{row.statistic});
        EXPECT_EQ(NewEventTexts(seen), std::vector<std::u16string>{row.eventText});
    }
    // Counted over both rows: with no session set, the helper returns without asking for an
    // authorization.
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_GET_AUTHORIZATION), 0u);

    // A refused authorization names its state, then the decision.
    sso->Script(VOR_SSO_SET_SESSION, S_OK, 0, nullptr, nullptr);
    // The session opens again, so the refusal now comes from the authorization itself. State 2
    // appears as a number in the first record, and the second names the decision made from it.
    sso->Script(VOR_SSO_GET_AUTHORIZATION, E_FAIL, 2, nullptr, nullptr);
    std::u16string authorization;
    EXPECT_EQ(helper->GetAuthorization(kPage, 0, authorization), SSO_E_SHORT_RETRY);
    EXPECT_EQ(NewEventTexts(seen),
              (std::vector<std::u16string>{
                  u"Error SSO Get Authorization failed: 2",
                  u"Error SSO Get Authorization failed setting return hr to short retry"}));
}

// Unlike an authorization, where a value wins over the state, a ticket is refused as soon as the
// state is not 0: state 4 with "ticket-1" and S_OK still gives E_FAIL. A failing result, whether
// from opening the session or from the ticket call, is returned as it is and not turned into an
// expiry.
TEST_F(SsoHelperTest, ServiceTicketNeedsStateZeroAndATicket) {
    const struct {
        HRESULT openResult;
        HRESULT result;
        DWORD state;
        const WCHAR* ticket;
        HRESULT expected;
    } cases[] = {
        {S_OK, S_OK, 0, u"ticket-1", S_OK},
        {S_OK, S_OK, 4, u"ticket-1", E_FAIL},
        {S_OK, E_ACCESSDENIED, 0, nullptr, E_ACCESSDENIED},
        {S_OK, S_OK, 0, u"", E_FAIL},  // a success without a ticket is no ticket
        {E_ACCESSDENIED, S_OK, 0, u"ticket-1", E_ACCESSDENIED},
    };
    ASSERT_EQ(helper->Init(kServer), S_OK);
    for (const auto& row : cases) {
        sso->Script(VOR_SSO_SET_SESSION, row.openResult, 0, nullptr, nullptr);
        sso->Script(VOR_SSO_GET_SERVICE_TICKET, row.result, row.state, row.ticket, nullptr);
        // A new empty string per row, so a ticket left over from the first row cannot hide that a
        // later row filled nothing in.
        std::u16string ticket;
        EXPECT_EQ(helper->GetServiceTicket(kPage, ticket), row.expected);
        EXPECT_EQ(ticket, row.expected == S_OK ? row.ticket : u"");
    }
}

TEST_F(SsoHelperTest, ConnectedModeKeepsOneSessionOtherwiseEachCallHasItsOwn) {
    std::u16string value;
    EXPECT_EQ(helper->Init(nullptr), E_INVALIDARG);
    EXPECT_EQ(helper->SetServerUrl(nullptr, false), E_INVALIDARG);
    ASSERT_EQ(helper->Init(kServer), S_OK);
    // Nothing is scripted yet, so the service answers without a value. The authorization then asks
    // for a long retry and the ticket fails, but both calls reach the service over the session
    // Init connected.
    EXPECT_EQ(helper->GetAuthorization(kPage, 0, value), SSO_E_LONG_RETRY);
    EXPECT_EQ(helper->GetServiceTicket(kPage, value), E_FAIL);
    // One connect after two calls: Init opened the session and both calls reused it.
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_CONNECT), 1u);
    EXPECT_EQ(LastArgument(VOR_SSO_CONNECT, 0), kServer);

    CSsoHelper* perCall = nullptr;
    ASSERT_EQ(CreateModuleObject(&perCall), VOR_S_OK);
    // Passing false keeps the address without connecting, so the count stays at 1. The two ticket
    // calls that follow then connect once each, which brings it to 3.
    ASSERT_EQ(perCall->SetServerUrl(kServer, false), S_OK);
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_CONNECT), 1u);
    perCall->GetServiceTicket(kPage, value);
    perCall->GetServiceTicket(kPage, value);
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_CONNECT), 3u);

    // A session that cannot connect: the scheme's code through the result table.
    sso->Script(VOR_SSO_CONNECT, VOR_E_INVALIDARG, 0, nullptr, nullptr);
    // The service fails with VOR_E_INVALIDARG, and the caller receives the matching HRESULT,
    // E_INVALIDARG.
    EXPECT_EQ(perCall->GetServiceTicket(kPage, value), E_INVALIDARG);
    perCall->Release();

    CSsoHelper* unconnected = nullptr;
    ASSERT_EQ(CreateModuleObject(&unconnected), VOR_S_OK);
    // The scripted connect failure is still in force, so this Init fails as well and leaves the
    // object in connected mode with no session, which is the situation the next check needs.
    EXPECT_EQ(unconnected->Init(kServer), E_INVALIDARG);
    // Connected mode without a session is an error, not a reason to make one.
    EXPECT_EQ(unconnected->GetServiceTicket(kPage, value), E_UNEXPECTED);
    unconnected->Release();

    // While this object lives, the session class cannot be found by its id. It lasts until the end
    // of the test, so checks that need a new session have to come before it.
    CNoRegistrations none;
    vxLib::CVorPtr<IVorSsoSession> session;
    EXPECT_EQ(CreateSsoSession(kServer, session), VOR_E_NOTFOUND);
}

// Sign-out acts on the selected account, so a failed selection must stop it. The sign-out count
// staying at 1 after "acct-2" proves that no other account was signed out instead.
TEST_F(SsoHelperTest, SignOutSelectsTheAccountFirst) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    EXPECT_EQ(helper->SignOutAccount(u"acct-1"), S_OK);
    EXPECT_EQ(LastArgument(VOR_SSO_SELECT_ACCOUNT, 0), u"acct-1");
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_SIGN_OUT), 1u);

    sso->Script(VOR_SSO_SELECT_ACCOUNT, E_ACCESSDENIED, 0, nullptr, nullptr);
    EXPECT_EQ(helper->SignOutAccount(u"acct-2"), E_ACCESSDENIED);
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_SIGN_OUT), 1u);
    sso->Script(VOR_SSO_SELECT_ACCOUNT, S_OK, 0, nullptr, nullptr);
    sso->Script(VOR_SSO_SIGN_OUT, E_FAIL, 0, nullptr, nullptr);
    EXPECT_EQ(helper->SignOutAccount(u"acct-3"), E_FAIL);
}

TEST_F(SsoHelperTest, SynchronousSignInNeedsEveryKey) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    vxLib::CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_TRUE(request);
    // Key 3 is deliberately empty: a key has to be present, but its text may be empty.
    const WCHAR* texts[] = {u"ann", u"secret", u"f2", u"", u"f4", u"f5"};
    std::u16string accountId;
    // Each pass tries the request before adding the next key, so SignIn sees requests with zero to
    // five keys and refuses every one. After the last pass all six are there and the call below
    // succeeds.
    for (DWORD key = 0; key < 6; ++key) {
        EXPECT_EQ(helper->SignIn(request, accountId), E_INVALIDARG);
        ASSERT_EQ(DataObjectSetString(request, key, texts[key]), S_OK);
    }
    sso->Script(VOR_SSO_SIGN_IN, S_OK, 0, u"acct-9", nullptr);
    EXPECT_EQ(helper->SignIn(request, accountId), S_OK);
    EXPECT_EQ(accountId, u"acct-9");
    // Key n of the request must reach the service as argument n; two swapped keys would show up
    // here because the texts differ.
    for (DWORD key = 0; key < 6; ++key) {
        EXPECT_EQ(LastArgument(VOR_SSO_SIGN_IN, key), texts[key]);
    }
    EXPECT_EQ(helper->SignIn(nullptr, accountId), E_INVALIDARG);
}

TEST_F(SsoHelperTest, QueuedSignInsRunOneAtATimeAndReportToTheSink) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    CRecordingSink sink;
    // Each of the three sign-in operations gets its own script, so the sink's results also tell
    // which operation a queued entry ended up calling.
    sso->Script(VOR_SSO_SIGN_IN_WITH_TOKEN, S_OK, 0, u"acct-7", u"ann@example.org");
    sso->Script(VOR_SSO_SIGN_IN_WITH_CREDENTIALS, S_OK, 3, u"acct-8", nullptr);
    sso->Script(VOR_SSO_SIGN_IN, E_ACCESSDENIED, 16, nullptr, nullptr);

    vxLib::CVorPtr<IVorDataObject> missingSecret;
    missingSecret.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_EQ(DataObjectSetString(missingSecret, kSsoKeyUserName, u"ann"), S_OK);
    vxLib::CVorPtr<IVorDataObject> complete;
    complete.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_EQ(DataObjectSetString(complete, kSsoKeyUserName, u"bob"), S_OK);
    ASSERT_EQ(DataObjectSetString(complete, kSsoKeySecret, u"pw"), S_OK);

    // Bad arguments are refused at the call itself and put nothing in the queue, so these two do
    // not count towards the four results awaited below.
    EXPECT_EQ(helper->SignInWithTokenAsync(nullptr, &sink), E_INVALIDARG);
    EXPECT_EQ(helper->SignInAsync(complete, nullptr), E_INVALIDARG);
    ASSERT_EQ(helper->SignInWithTokenAsync(u"install-token", &sink), S_OK);
    ASSERT_EQ(helper->SignInWithAccountTokenAsync(u"first", u"second", &sink), S_OK);
    // A missing secret is not found at this point: queueing succeeds, and the E_INVALIDARG arrives
    // later through the sink as the third result.
    ASSERT_EQ(helper->SignInAsync(missingSecret, &sink), S_OK);
    ASSERT_EQ(helper->SignInAsync(complete, &sink), S_OK);

    const std::vector<CRecordingSink::Call> calls = sink.WaitFor(4);
    // Fatal on purpose, because the lines below index the first four entries.
    ASSERT_EQ(calls.size(), 4u);
    // The token alone: the returned value lands in key 0, the account in key 7.
    EXPECT_EQ(calls[0].kind, kSsoSignInToken);
    EXPECT_EQ(calls[0].texts.at(0), u"ann@example.org");
    EXPECT_EQ(calls[0].texts.at(7), u"acct-7");
    EXPECT_EQ(calls[0].result, S_OK);
    EXPECT_EQ(LastArgument(VOR_SSO_SIGN_IN_WITH_TOKEN, 0), u"install-token");
    // Two credentials together.
    EXPECT_EQ(calls[1].kind, kSsoSignInToken);
    EXPECT_EQ(calls[1].texts.at(7), u"acct-8");
    // A state other than 0 does not turn a successful asynchronous sign-in into a failure; the
    // sink receives the result and the state side by side.
    EXPECT_EQ(calls[1].state, 3);
    EXPECT_EQ(LastArgument(VOR_SSO_SIGN_IN_WITH_CREDENTIALS, 1), u"second");
    // Kind 1 without its secret never reaches the service.
    EXPECT_EQ(calls[2].kind, kSsoSignInUser);
    EXPECT_EQ(calls[2].result, E_INVALIDARG);
    EXPECT_EQ(calls[3].result, E_ACCESSDENIED);
    EXPECT_EQ(calls[3].state, 16);
    // A failed sign-in leaves the account key out of the result altogether instead of sending it
    // empty.
    EXPECT_EQ(calls[3].texts.count(7), 0u);
    // Two requests of this kind were queued but one call arrived, so the incomplete request was
    // stopped inside the helper.
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_SIGN_IN), 1u);
    EXPECT_EQ(sso->GetMaxConcurrentSignIns(), 1u);
}

TEST_F(SsoHelperTest, ASinkMayDropTheLastReferenceToTheHelper) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    sso->Script(VOR_SSO_SIGN_IN_WITH_TOKEN, S_OK, 0, u"acct-7", u"ann@example.org");
    // Takes the fixture's reference away, so that TearDown does not release the helper a second
    // time.
    CSsoHelper* last = std::exchange(helper, nullptr);
    std::promise<void> released;
    CRecordingSink sink;
    // Here the final Release happens on the helper's own queue thread. Waiting for that thread to
    // end from within it would never finish, so the helper has to cope with being destroyed there.
    sink.onCall = [&] {
        last->Release();
        released.set_value();
    };
    ASSERT_EQ(last->SignInWithTokenAsync(u"install-token", &sink), S_OK);
    // The wait is bounded, so a deadlock in the release shows as a failed expectation after 30
    // seconds and not as a hanging wait.
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(SsoHelperTest, SignInsQueuedWhenTheQueueStopsNeverReachTheirSink) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    CRecordingSink first;
    CRecordingSink later;
    // The first sink stops the queue from its own thread, as the login
    // helper's release may.
    first.onCall = [&] { helper->CancelQueue(); };
    // Holding the first sign-in inside the service fixes the order of events: t2 and t3 are
    // certain to be waiting in the queue before the first sink runs and stops it.
    sso->HoldSignIns(true);
    ASSERT_EQ(helper->SignInWithTokenAsync(u"t1", &first), S_OK);
    // Returns once t1 is inside the service. Queueing t2 earlier would leave open whether t1 had
    // already been taken from the queue.
    sso->WaitForHeldSignIn();
    ASSERT_EQ(helper->SignInWithTokenAsync(u"t2", &later), S_OK);
    ASSERT_EQ(helper->SignInWithTokenAsync(u"t3", &later), S_OK);
    sso->HoldSignIns(false);
    // The sink calls CancelQueue while holding its lock, so once this returns, that inner call is
    // over too.
    EXPECT_EQ(first.WaitFor(1).size(), 1u);

    helper->CancelQueue();  // waits for the queue's end
    // Only t1 got through to the service. The count is final because the queue has ended by now,
    // and for the same reason the next line may look at the later sink without waiting.
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_SIGN_IN_WITH_TOKEN), 1u);
    EXPECT_EQ(later.WaitFor(0).size(), 0u);
    // A stopped queue does not start again; a new sign-in is refused at the call and its sink
    // hears nothing.
    EXPECT_EQ(helper->SignInWithTokenAsync(u"t4", &later), E_FAIL);
}

// The queries first succeed with state 0 and then run with the same values and S_OK but another
// state, so the state alone causes the E_FAIL.
TEST_F(SsoHelperTest, AccountQueriesFailOnAnyState) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    sso->Script(VOR_SSO_GET_ACCOUNT_IDENTITY, S_OK, 0, u"one", u"two");
    sso->Script(VOR_SSO_GET_ACCOUNT_TOKEN, S_OK, 0, u"tok", nullptr);
    std::u16string first;
    std::u16string second;
    std::u16string token;
    EXPECT_EQ(helper->GetAccountIdentity(u"acct-1", first, second), S_OK);
    EXPECT_EQ(first + u"/" + second, u"one/two");
    EXPECT_EQ(helper->GetAccountToken(u"acct-1", u"kind", token), S_OK);
    EXPECT_EQ(token, u"tok");
    EXPECT_EQ(LastArgument(VOR_SSO_GET_ACCOUNT_TOKEN, 1), u"kind");
    // States that call for credentials also send the prompt (no plug-in
    // listens here, so only the result shows).
    for (DWORD state : {11u, 12u, 32u, 5u}) {
        sso->Script(VOR_SSO_GET_ACCOUNT_IDENTITY, S_OK, state, u"one", u"two");
        sso->Script(VOR_SSO_GET_ACCOUNT_TOKEN, S_OK, state, u"tok", nullptr);
        EXPECT_EQ(helper->GetAccountIdentity(u"acct-1", first, second), E_FAIL) << state;
        EXPECT_EQ(helper->GetAccountToken(u"acct-1", u"kind", token), E_FAIL) << state;
    }
}

TEST_F(SsoHelperTest, AccountDetailsOfTheFirstOfferedAccount) {
    ASSERT_EQ(helper->Init(kServer), S_OK);
    std::u16string details;
    EXPECT_EQ(helper->FindAccountDetails(details), E_FAIL);  // no accounts
    // The second argument marks the account as hidden. The hidden one is added first, so simply
    // taking the first account of the list would select the wrong one.
    sso->AddAccount(u"hidden", true);
    sso->AddAccount(u"shown", false);
    sso->Script(VOR_SSO_GET_ACCOUNT_DETAILS, S_OK, 0, u"details-1", nullptr);
    EXPECT_EQ(helper->FindAccountDetails(details), S_OK);
    EXPECT_EQ(details, u"details-1");
    // A count of 1 shows that the hidden account was passed over without being selected.
    EXPECT_EQ(sso->GetCallCount(VOR_SSO_SELECT_ACCOUNT), 1u);
    EXPECT_EQ(LastArgument(VOR_SSO_SELECT_ACCOUNT, 0), u"shown");

    // Empty details count as a failure even though the service reports S_OK, whereas a failing
    // account list is returned with its own code.
    sso->Script(VOR_SSO_GET_ACCOUNT_DETAILS, S_OK, 0, u"", nullptr);
    EXPECT_EQ(helper->FindAccountDetails(details), E_FAIL);
    sso->Script(VOR_SSO_LIST_ACCOUNTS, E_ACCESSDENIED, 0, nullptr, nullptr);
    EXPECT_EQ(helper->FindAccountDetails(details), E_ACCESSDENIED);
}

TEST_F(SsoHelperTest, EventSinkFiltersTheServiceEvents) {
    CSsoEventSink* sink = nullptr;
    ASSERT_EQ(CreateModuleObject(&sink), VOR_S_OK);
    vxLib::CVorPtr<IVorSsoEventSource> source;
    ASSERT_TRUE(vxLib::QueryInto(sso.Get(), IID_IVorSsoEventSource, source));
    DWORD cookie = 0;
    ASSERT_EQ(source->Advise(sink, &cookie), S_OK);

    const GUID otherApp = MakeGuid("{11111111-2222-3333-4444-555555555555}");
    // The application id is checked before the rest: this event has an unsupported kind and no
    // account, yet it is accepted. The same kind from another application gives E_UNEXPECTED, and
    // a sign-out without an account gives E_POINTER.
    EXPECT_EQ(sso->RaiseEvent(kSsoClientAppId, 3, nullptr), S_OK);  // our own: ignored
    EXPECT_EQ(sso->RaiseEvent(otherApp, 3, u"acct-1"), E_UNEXPECTED);
    EXPECT_EQ(sso->RaiseEvent(otherApp, VOR_SSO_EVENT_SIGNED_OUT, nullptr), E_POINTER);
    // Not an account of this Windows user: traced only.
    EXPECT_EQ(sso->RaiseEvent(otherApp, VOR_SSO_EVENT_SIGNED_OUT, u"someone-else"), S_OK);

    void* answer = nullptr;
    EXPECT_EQ(sink->QueryInterface(IID_IVorSsoEventSink, nullptr), VOR_E_INVALIDARG);
    EXPECT_EQ(sink->QueryInterface(IID_IVorSsoControl, &answer), VOR_E_NOINTERFACE);
    EXPECT_EQ(source->Unadvise(cookie), S_OK);
    sink->Release();
}

TEST_F(SsoHelperTest, ExpiredAccountStateAsksThePluginForCredentials) {
    // The session number has to agree with ChannelNameFor(4) below. With another value the
    // helper's prompt would go to a different channel and the Wait would block.
    teststate::CEnvironmentScope session("VX_SESSION_ID", "4");
    testruntime::CScope runtimeFolder;
    vxLib::CVorPtr<IVorIpc> ipc;
    ASSERT_EQ(CreateIpcObjectFromModuleDir(u"vxIPC.dll", 0, GetObjectManager(), &ipc), VOR_S_OK);
    vxLib::CVorPtr<IVorIpcServer> server;
    ASSERT_TRUE(SUCCEEDED(ipc->CreateServer(CTarvoClient::ChannelNameFor(4).c_str(), &server)));
    CDelivered* prompts = nullptr;
    ASSERT_EQ(CreateModuleObject(&prompts), VOR_S_OK);
    ASSERT_TRUE(SUCCEEDED(server->AddHandler(kPromptForCredentialsCommand, prompts)));
    ASSERT_TRUE(SUCCEEDED(server->Start()));

    ASSERT_EQ(helper->Init(kServer), S_OK);
    sso->Script(VOR_SSO_GET_ACCOUNT_TOKEN, S_OK, 12, nullptr, nullptr);
    std::u16string token;
    // State 12 fails the query and, as a side effect, sends the prompt. The command carries the
    // account in key 1, which gives "|acct-5".
    EXPECT_EQ(helper->GetAccountToken(u"acct-5", u"kind", token), E_FAIL);
    EXPECT_EQ(prompts->Wait(), u"|acct-5");
    EXPECT_EQ(helper->PromptForCredentials(u""), S_OK);  // no account: key 1 left out
    // The first prompt was consumed by the earlier Wait, so this one can only return with the
    // second prompt.
    EXPECT_EQ(prompts->Wait(), u"|");

    // The server is stopped before the test gives up its reference to the handler, so no command
    // is being delivered at that point.
    server->Stop();
    prompts->Release();
}

TEST_F(SsoHelperTest, SignOutOfAnOwnAccountIsRaisedAsAGlobalEvent) {
    testruntime::CScope runtimeFolder;
    // The broker has to be running before the subscription below, since the event reaches the
    // subscriber through it.
    teststate::CEventBroker broker;
    ASSERT_TRUE(broker.Ready());
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    ASSERT_EQ(CreateGlobalEventObject(GetObjectManager(), &events), VOR_S_OK);
    CDelivered* delivered = nullptr;
    ASSERT_EQ(CreateModuleObject(&delivered), VOR_S_OK);
    ASSERT_TRUE(SUCCEEDED(events->Subscribe(kAccountSignedInOutEvent, 0, delivered)));

    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    // Writing the account under this process's own SID is what makes it an own account; the sink
    // raises the global event for such accounts and not for others.
    CUserSettingsKey own(sid.c_str(), u"acct-own");
    ASSERT_EQ(own.SetUserNameAndLoginState(u"me", true), S_OK);
    CSsoEventSink* sink = nullptr;
    ASSERT_EQ(CreateModuleObject(&sink), VOR_S_OK);
    const GUID otherApp = MakeGuid("{11111111-2222-3333-4444-555555555555}");
    // The stored name is "acct-own", so the lookup ignores case, while the event carries the name
    // as the service spelled it. The sink is called directly here, with no service involved.
    EXPECT_EQ(sink->OnEvent(otherApp, VOR_SSO_EVENT_SIGNED_OUT, u"ACCT-OWN"), S_OK);
    // Key 0 is the user's SID, key 1 the account, and a false in key 5 stands for signed out.
    EXPECT_EQ(delivered->Wait(), sid + u"|ACCT-OWN+false");

    sink->Release();
    events->Unsubscribe(kAccountSignedInOutEvent, delivered);
    events.Release();
    delivered->Release();
}

TEST_F(SsoHelperTest, SignedInAndOutSummariesOfTheUsersAccounts) {
    const struct {
        const char* what;
        // Accounts pending deletion do not count, and with none left both summaries are 2.
        // Otherwise signedIn is 0 if at least one account is signed in and 1 if not, and signedOut
        // is 1 if at least one is signed out and 0 if not. The "mixed" row has one of each and
        // gives 0 and 1.
        std::vector<std::pair<bool, bool>> accounts;  // (signed in, pending deletion)
        DWORD signedIn;
        DWORD signedOut;
    } cases[] = {
        {"no accounts", {}, 2, 2},
        {"only one pending deletion", {{true, true}}, 2, 2},
        {"one signed in", {{true, false}}, 0, 0},
        {"one signed out", {{false, false}}, 1, 1},
        {"mixed", {{true, false}, {false, false}, {false, true}}, 0, 1},
        {"signed out one pending deletion", {{true, false}, {false, true}}, 0, 0},
    };
    // Every row gets its own made-up user, S-1-22-1-7001 onwards, so accounts written for earlier
    // rows do not count in later ones.
    int user = 7000;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::u16string sid = u"S-1-22-1-" + FormatW(u"%d", ++user);
        int index = 0;
        for (const auto& [signedIn, pending] : row.accounts) {
            const std::u16string account = FormatW(u"acct-%d", ++index);
            CUserSettingsKey key(sid.c_str(), account.c_str());
            ASSERT_EQ(key.SetUserNameAndLoginState(u"user", signedIn), S_OK);
            ASSERT_EQ(key.SetPendingDelete(pending), S_OK);
        }
        EXPECT_EQ(GetAccountsSignedInState(sid.c_str()), row.signedIn);
        EXPECT_EQ(GetAccountsSignedOutState(sid.c_str()), row.signedOut);
    }
    // Without a SID there are no accounts to look at, and the answer is the same 2 as for a user
    // who has none.
    EXPECT_EQ(GetAccountsSignedInState(nullptr), 2u);
    EXPECT_EQ(GetAccountsSignedOutState(nullptr), 2u);

    // Own accounts are the account keys of this process's user.
    CUserSettingsKey own(vxplat::CurrentUserSid().c_str(), u"Own-Account");
    ASSERT_EQ(own.SetUserNameAndLoginState(u"me", true), S_OK);
    // The key was written as "Own-Account", so this match has to ignore case too.
    EXPECT_TRUE(IsOwnAccount(u"own-account"));
    EXPECT_FALSE(IsOwnAccount(u"acct-1"));
    EXPECT_FALSE(IsOwnAccount(nullptr));
}

}  // namespace
