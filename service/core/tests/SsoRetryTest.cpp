// The single sign-on retries on the test clock, with a real settings store
// and the single sign-on service, the rebind and the sign-in prompt played by
// the test. Retries start on the handler's own thread, which then runs their
// timers; each wait it arms holds that thread until the test has moved the
// clock past the wait, so the clock never moves while the thread reads the
// clock for its next wait or waits for the settings store.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <chrono>
#include <thread>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/clock/Clock.h"
#include "platform/text/Format.h"
#include "service/core/SSORetryHandler.h"

using namespace NS_TARVO_UTILS;

namespace {

constexpr const char16_t* kSid = u"S-1-22-1-4242";
constexpr const char16_t* kOtherSid = u"S-1-22-1-4343";

class SsoRetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        services.authorize = [this](const std::u16string& user, const std::u16string& account,
                                    std::u16string& token) {
            std::lock_guard<std::mutex> guard(lock);
            asked.push_back({clock.NowMs() - startMs, user + u"/" + account});
            const HRESULT answer = answers.empty() ? SSO_E_RETRY_LATER : answers.front();
            if (answers.size() > 1)
                answers.pop_front();
            token = u"fresh-token";
            changed.notify_all();
            return answer;
        };
        services.rebind = [this](IVorDataObject*, const std::u16string& token, bool flag) {
            std::lock_guard<std::mutex> guard(lock);
            rebinds.push_back(token + (flag ? u"/1" : u"/0"));
            return rebindAnswer;
        };
        services.armed = [this](uint32_t interval) {
            std::unique_lock<std::mutex> guard(lock);
            waits.push_back(interval);
            const size_t armedCount = waits.size();
            changed.notify_all();
            changed.wait(guard, [&] { return freed || released >= armedCount; });
        };
        services.promptSignIn = [this](const std::u16string& account) {
            std::lock_guard<std::mutex> guard(lock);
            prompts.push_back(account);
            return S_OK;
        };
    }
    void TearDown() override {
        Free();
        handler.Release();
    }

    void Settings(DWORD interval, DWORD maxInterval, DWORD maxTime, DWORD multiplier,
                  DWORD shortInterval) {
        CSettingsAccess settings;
        ASSERT_EQ(settings.SetDword(u"WMB\\kx", u"SSO_Retry_Interval", interval, false), S_OK);
        ASSERT_EQ(settings.SetDword(u"WMB\\kx", u"SSO_Retry_Max_Interval", maxInterval, false),
                  S_OK);
        ASSERT_EQ(settings.SetDword(u"WMB\\kx", u"SSO_MaxRetry_Time", maxTime, false), S_OK);
        ASSERT_EQ(settings.SetDword(u"WMB\\kx", u"SSO_Retry_Multiplier", multiplier, false), S_OK);
        ASSERT_EQ(settings.SetDword(u"WMB\\kx", u"SSO_Short_Retry_Interval", shortInterval, false),
                  S_OK);
    }
    void Load() {
        handler = new CSSORetryHandler(services);
        ASSERT_EQ(handler->LoadSettings(), S_OK);
        startMs = clock.NowMs();
    }

    static vxLib::CVorPtr<IVorDataObject> Request(const std::u16string& sid,
                                                  const std::u16string& account, bool isShort,
                                                  bool rebindFlag = false) {
        vxLib::CVorPtr<IVorDataObject> request;
        EXPECT_TRUE(CreateDataObject(&request));
        auto set = [&](DWORD key, const std::u16string& text) {
            vxLib::CVorPtr<IVorString> value;
            EXPECT_TRUE(CreateStringValue(text.c_str(), &value));
            EXPECT_TRUE(request->SetObject(key, value));
        };
        set(kSsoRetryKeyUserSid, sid);
        set(kSsoRetryKeyAccountId, account);
        set(kSsoRetryKeyVaultId, u"77");
        set(kSsoRetryKeyUserName, u"ann");
        EXPECT_TRUE(request->SetBool(kSsoRetryKeyShort, isShort));
        EXPECT_TRUE(request->SetBool(kSsoRetryKeyRebindFlag, rebindFlag));
        return request;
    }

    static DWORD Marker(const std::u16string& sid) {
        CSettingsAccess settings;
        DWORD value = 99;
        settings.GetDword(FormatW(kSsoRetryingKeyFormat, sid).c_str(), kSsoRetryingValue, value);
        return value;
    }

    size_t Asked() {
        std::lock_guard<std::mutex> guard(lock);
        return asked.size();
    }
    std::vector<uint32_t> Waits() {
        std::lock_guard<std::mutex> guard(lock);
        return waits;
    }
    // Waits, in real time, until done holds (a failing test must not hang).
    template <class Done>
    static bool WaitUntil(Done&& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
    void Start(const vxLib::CVorPtr<IVorDataObject>& request) {
        ASSERT_TRUE(handler->Post(CSSORetryHandler::kStart, request));
    }
    // Once the next wait is armed (its thread held), moves the clock by
    // exactly that wait (unless told to leave it) and lets the thread go on.
    void Tick(bool advance = true) {
        ASSERT_TRUE(WaitUntil([&] { return Waits().size() > ticks; })) << "no wait armed";
        const uint32_t wait = Waits()[ticks++];
        if (advance)
            clock.Advance(wait);
        std::lock_guard<std::mutex> guard(lock);
        released = ticks;
        changed.notify_all();
    }
    // Holds the retry thread no more: the test moves the clock no further.
    void Free() {
        std::lock_guard<std::mutex> guard(lock);
        freed = true;
        changed.notify_all();
    }

    CRealSettingsStore store;
    vxplat::CTestClock clock;
    SsoRetryServices services;
    vxLib::CVorPtr<CSSORetryHandler> handler;
    uint64_t startMs = 0;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<HRESULT> answers;
    HRESULT rebindAnswer = S_OK;
    std::vector<std::pair<uint64_t, std::u16string>> asked;
    std::vector<std::u16string> rebinds;
    std::vector<std::u16string> prompts;
    std::vector<uint32_t> waits;
    size_t ticks = 0;
    size_t released = 0;  // waits the test moved the clock past
    bool freed = false;
};

TEST_F(SsoRetryTest, WaitsGrowToTheCapAndTheRetryEndsWhenItsTimeIsUsedUp) {
    Settings(60000, 240000, 300000, 2, 15000);
    Load();
    Start(Request(kSid, u"acct", false));
    Tick();
    EXPECT_TRUE(WaitUntil([&] { return Marker(kSid) == 1; }));
    // 60000, then twice that, then the cap; after the tick at 420000 the time
    // is used up: the retry ends and asks no more.
    Tick();
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Marker(kSid) == 0; }));
    EXPECT_EQ(Asked(), 3u);
    EXPECT_EQ(Waits(), (std::vector<uint32_t>{60000, 120000, 240000}));
}

TEST_F(SsoRetryTest, RetrySoonUsesTheShortIntervalAndNeverRunsOutOfTime) {
    Settings(60000, 0, 30000, 1, 15000);
    answers = {SSO_E_RETRY_SOON};
    Load();
    Start(Request(kSid, u"acct", true));
    for (int i = 0; i < 5; ++i) Tick();
    ASSERT_TRUE(WaitUntil([&] { return Waits().size() > 5; }));
    const std::vector<uint32_t> waits = Waits();
    EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 5),
              std::vector<uint32_t>(5, 15000));
}

TEST_F(SsoRetryTest, OneRetryPerAccountAndTheMarkerFollowsTheUsersRetries) {
    Settings(60000, 0, 0, 1, 15000);
    Load();
    Start(Request(kSid, u"a", false));
    Start(Request(kSid, u"a", false));
    Start(Request(kSid, u"b", false));
    // Both waits are armed before the clock moves past them; the first
    // account to ask is held at its next wait until the other has asked.
    Tick(false);
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 1; }));
    Tick(false);
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 2; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::u16string> who;
        for (const auto& [at, account] : asked) who.push_back(account);
        std::sort(who.begin(), who.end());
        EXPECT_EQ(who, (std::vector<std::u16string>{u"ann/a", u"ann/b"}));  // once each
    }

    Free();
    // A cancel of an account without a retry leaves the user's retries alone.
    ASSERT_EQ(handler->CancelRetry(Request(kSid, u"none", false)), S_OK);
    EXPECT_EQ(Marker(kSid), 1u);
    ASSERT_EQ(handler->CancelRetry(Request(kSid, u"a", false)), S_OK);
    EXPECT_EQ(Marker(kSid), 1u);
    ASSERT_EQ(handler->CancelRetry(Request(kSid, u"b", false)), S_OK);
    EXPECT_EQ(Marker(kSid), 0u);
    EXPECT_EQ(Marker(kOtherSid), 99u);  // never written
}

TEST_F(SsoRetryTest, NoRetryWhileSyncIsPausedOrWithoutItsKeys) {
    Settings(60000, 0, 0, 1, 15000);
    Load();
    vxLib::CVorPtr<IVorDataObject> empty;
    ASSERT_TRUE(CreateDataObject(&empty));
    EXPECT_EQ(handler->StartRetry(empty), E_INVALIDARG);
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetDword(kPauseSyncKey, kPauseSyncValue, 1, false), S_OK);
    EXPECT_EQ(handler->StartRetry(Request(kSid, u"acct", false)), S_OK);
    EXPECT_EQ(Marker(kSid), 99u);
}

TEST_F(SsoRetryTest, AnAuthorizationRebindsAndAFailedRebindTriesAgain) {
    Settings(60000, 0, 0, 1, 15000);
    answers = {S_OK};
    rebindAnswer = E_FAIL;
    Load();
    Start(Request(kSid, u"acct", true, true));
    Tick();
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Waits().size() > 2; }));
    // The failed rebind goes on from the current wait, now as a long one.
    const std::vector<uint32_t> waits = Waits();
    EXPECT_EQ(std::vector<uint32_t>(waits.begin(), waits.begin() + 2),
              (std::vector<uint32_t>{15000, 15000}));
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(rebinds, (std::vector<std::u16string>{u"fresh-token/1", u"fresh-token/1"}));
}

// A retry that ends for good leaves: the user is told to sign in again, and
// the next start of the account makes a new retry.
TEST_F(SsoRetryTest, ARetryThatEndsLeavesAndTheAccountCanRetryAgain) {
    Settings(60000, 0, 0, 1, 15000);
    answers = {SSO_E_SIGN_IN_AGAIN};
    Load();
    Start(Request(kSid, u"acct", false));
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Marker(kSid) == 0; }));
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(prompts, (std::vector<std::u16string>{u"acct"}));
        answers = {SSO_E_RETRY_LATER};
    }
    Start(Request(kSid, u"acct", false));
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 2; }));
    EXPECT_EQ(Marker(kSid), 1u);
}

TEST_F(SsoRetryTest, ANetworkThatIsDownPostponesTheAsk) {
    Settings(60000, 0, 0, 1, 15000);
    Load();
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetDword(kNetworkStateKey, kNetworkStateValue, 0, false), S_OK);
    Start(Request(kSid, u"acct", false));
    // Intervals pass without an ask; with the network back, the next one asks.
    Tick();
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Waits().size() >= 3; }));
    EXPECT_EQ(Asked(), 0u);
    ASSERT_EQ(settings.SetDword(kNetworkStateKey, kNetworkStateValue, 1, false), S_OK);
    Tick();
    ASSERT_TRUE(WaitUntil([&] { return Asked() == 1; }));
}

}  // namespace
