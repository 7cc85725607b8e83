/*
 * Checks the per-user settings record: its defaults, lazy and committed writes, account keys,
 * saved UI state and change subscriptions. Tests that touch the store take a fresh sid, act
 * through the record and look at the result through a separate accessor, so a value held only in
 * the record's memory can't pass for a stored one. Subscriptions are tested in two ways: a
 * recording events object, slipped in through the manager's create hook, shows the exact calls and
 * cookies, while a second process writing to the store shows that real changes arrive. The hook
 * must be set before the record is constructed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "include/tests/UtilsTestSupport.h"
#include "platform/text/Utf.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using utilstest::FreshSid;

class UserSettingsTest : public utilstest::CUtilsTest {
protected:
    static std::u16string KeyOf(const std::u16string& sid) { return u"KX\\" + sid; }

    // What the store holds, read by another accessor.
    static bool StoredBool(const std::u16string& sid, const WCHAR* name, HRESULT* hr = nullptr) {
        CSettingsAccess access;
        // A false result alone doesn't tell a stored false from a failed read; callers who care
        // must pass hr.
        bool value = false;
        const HRESULT read = access.GetBool(KeyOf(sid).c_str(), name, value);
        if (hr) {
            *hr = read;
        }
        return value;
    }
    static std::u16string StoredString(const std::u16string& sid, const WCHAR* name,
                                       HRESULT* hr = nullptr) {
        CSettingsAccess access;
        // The marker differs from the empty string, which is a legitimate stored value here.
        std::u16string value = u"<absent>";
        const HRESULT read = access.GetString(KeyOf(sid).c_str(), name, value);
        if (hr) {
            *hr = read;
        }
        return value;
    }
};

TEST_F(UserSettingsTest, AFreshUserKeyGetsItsDefaultsAndKeepsStoredChoices) {
    const std::u16string sid = FreshSid();
    {
        // The record's scope ends before the store is examined, so the checks below see what it
        // has written by the end of its life. The constructor alone loads it; no Load call is
        // needed.
        CUserSettings user(sid.c_str());
        EXPECT_TRUE(user.GetNotify(false));
        EXPECT_FALSE(user.GetListView(false));
        EXPECT_EQ(user.GetUserKeyName(), sid);
    }
    // Starts as a failure, so that S_OK can only come from the read.
    HRESULT hr = E_FAIL;
    EXPECT_TRUE(StoredBool(sid, u"Notify", &hr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_FALSE(StoredBool(sid, u"ListView", &hr));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(StoredString(sid, u"UserProfileDir", &hr), u"");
    EXPECT_EQ(hr, S_OK);
    // The tests run as root, the local system: its record reads the user's
    // name and so leaves the value in place.
    EXPECT_EQ(StoredString(sid, u"WinUserName", &hr), u"");
    EXPECT_EQ(hr, S_OK);

    CSettingsAccess access;
    // Both values differ from the defaults, so a second record that wrote its defaults over
    // existing values would be caught below.
    ASSERT_EQ(access.SetBool(KeyOf(sid).c_str(), u"Notify", false), S_OK);
    ASSERT_EQ(access.SetString(KeyOf(sid).c_str(), u"UserProfileDir", u"C:\\home\\ann", true),
              S_OK);
    CUserSettings again(sid.c_str());
    EXPECT_FALSE(again.GetNotify(false));
    EXPECT_EQ(again.GetUserProfileDir(false), u"C:\\home\\ann");
}

TEST_F(UserSettingsTest, TheLocalSystemMustNameTheUser) {
    // Without a sid the record would have to fall back on the account that runs it, and the local
    // system is no user; Load refuses.
    CUserSettings nobody;
    EXPECT_EQ(nobody.Load(), E_INVALIDARG);
    EXPECT_TRUE(nobody.GetUserKeyName().empty());
    // The getters still answer with the defaults, even when asked to refresh, whereas the version
    // calls report that nothing is open.
    EXPECT_TRUE(nobody.GetNotify(true));
    EXPECT_FALSE(nobody.GetListView(true));
    EXPECT_EQ(nobody.SetShellExtensionVersion(u"1.2"), VXSETTINGS_E_NOTOPEN);
    std::u16string version;
    EXPECT_EQ(nobody.GetShellExtensionVersion(version), VXSETTINGS_E_NOTOPEN);
}

TEST_F(UserSettingsTest, CommittedChangesAreWrittenAtOnceAndRefreshRereads) {
    const std::u16string sid = FreshSid();
    CUserSettings user(sid.c_str());
    // The second argument commits at once. The record is still alive when the store is read, so
    // the write can't have come from its destructor.
    user.SetListView(true, true);
    user.SetUserProfileDir(u"C:\\home\\bo", true);
    EXPECT_TRUE(StoredBool(sid, u"ListView"));
    EXPECT_EQ(StoredString(sid, u"UserProfileDir"), u"C:\\home\\bo");

    CSettingsAccess other;
    ASSERT_EQ(other.SetBool(KeyOf(sid).c_str(), u"Notify", false), S_OK);
    EXPECT_TRUE(user.GetNotify(false)) << "no refresh, no read";
    EXPECT_FALSE(user.GetNotify(true));

    EXPECT_EQ(user.SetShellExtensionVersion(u"3.1.4"), S_OK);
    std::u16string version;
    EXPECT_EQ(user.GetShellExtensionVersion(version), S_OK);
    EXPECT_EQ(version, u"3.1.4");
}

// A record destroyed with a lazy change writes that change and nothing else:
// values changed meanwhile by someone else survive it.
TEST_F(UserSettingsTest, ALazyChangeWritesOnlyWhatThisRecordChanged) {
    const std::u16string sid = FreshSid();
    {
        // Loaded before the other accessor writes, so this record's copies of the list view,
        // profile folder and user name are outdated. If its destructor wrote everything it holds,
        // the newer values would be lost.
        CUserSettings user(sid.c_str());
        CSettingsAccess other;
        ASSERT_EQ(other.SetBool(KeyOf(sid).c_str(), u"ListView", true), S_OK);
        ASSERT_EQ(other.SetString(KeyOf(sid).c_str(), u"UserProfileDir", u"C:\\newer", true), S_OK);
        ASSERT_EQ(other.SetString(KeyOf(sid).c_str(), u"WinUserName", u"newer", true), S_OK);
        user.SetNotify(false, false);
        // Still the default true; the false exists only in the record until the scope ends.
        EXPECT_TRUE(StoredBool(sid, u"Notify")) << "not written before Save";
    }
    EXPECT_FALSE(StoredBool(sid, u"Notify"));
    EXPECT_TRUE(StoredBool(sid, u"ListView"));
    EXPECT_EQ(StoredString(sid, u"UserProfileDir"), u"C:\\newer");
    EXPECT_EQ(StoredString(sid, u"WinUserName"), u"newer");

    // A refresh drops the unsaved change; Save then has nothing to write.
    CUserSettings user(sid.c_str());
    // Lazy change to false, while the store holds true. The refreshing getter on the next line
    // returns the stored true and forgets the false.
    user.SetListView(false, false);
    EXPECT_TRUE(user.GetListView(true));
    CSettingsAccess other;
    ASSERT_EQ(other.SetBool(KeyOf(sid).c_str(), u"ListView", false), S_OK);
    EXPECT_EQ(user.Save(), S_OK);
    ASSERT_EQ(other.SetBool(KeyOf(sid).c_str(), u"ListView", true), S_OK);
    // Only the user name is pending at the Save that follows, so ListView stays as the other
    // accessor has just left it.
    user.SetWinUserName(u"mine", false);
    EXPECT_EQ(user.Save(), S_OK);
    EXPECT_EQ(StoredString(sid, u"WinUserName"), u"mine");
    EXPECT_TRUE(StoredBool(sid, u"ListView"));
}

TEST_F(UserSettingsTest, AccountsAreTheSubKeysAndCanBeDeleted) {
    const std::u16string sid = FreshSid();
    CSettingsAccess access;
    // An account exists as soon as a value is written below the user's key. The leading backslash
    // names the same place as the form without it that KeyOf returns.
    for (const WCHAR* account : {u"acct-1", u"acct-2"}) {
        ASSERT_EQ(
            access.SetString((u"\\KX\\" + sid + u"\\" + account).c_str(), u"UserName", u"x", true),
            S_OK);
    }
    CUserSettings user(sid.c_str());
    std::vector<std::u16string> accounts;
    ASSERT_EQ(user.EnumAccounts(accounts), S_OK);
    // Sorted, so that the test doesn't depend on the order of enumeration.
    std::sort(accounts.begin(), accounts.end());
    EXPECT_EQ(accounts, (std::vector<std::u16string>{u"acct-1", u"acct-2"}));
    EXPECT_EQ(user.DeleteAccountKey(u"acct-1"), S_OK);
    // The vector still holds both names from the first call; finding exactly one afterwards shows
    // that the list is replaced, not appended to.
    ASSERT_EQ(user.EnumAccounts(accounts), S_OK);
    EXPECT_EQ(accounts, std::vector<std::u16string>{u"acct-2"});
    EXPECT_EQ(user.DeleteAccountKey(nullptr), E_INVALIDARG);
}

// A persistable state object of the library: the data object.
TEST_F(UserSettingsTest, TheUIStateRoundTripsThroughTheStore) {
    const std::u16string sid = FreshSid();
    CUserSettings user(sid.c_str());
    vxLib::CVorPtr<IVorDataObject> state;
    state.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_TRUE(state);
    state->SetUInt32(4, 0xC0FFEE);
    state->SetStringW(9, u"panel");

    // A second, empty collection, so whatever is found in it later must have come through the
    // store.
    vxLib::CVorPtr<IVorDataObject> loaded;
    loaded.Attach(vxLib::CreateKeyValueCollection());
    // Nothing has been saved for this user yet, which is reported as its own error and not as an
    // empty state.
    EXPECT_EQ(user.GetUIState(loaded), VXSETTINGS_E_NOTFOUND);
    ASSERT_EQ(user.SetUIState(state), S_OK);
    // Another record does the reading, which rules out a state merely remembered by the one that
    // saved it.
    CUserSettings reader(sid.c_str());
    ASSERT_EQ(reader.GetUIState(loaded), S_OK);
    uint32_t number = 0;
    WCHAR text[16] = {};
    EXPECT_TRUE(loaded->GetUInt32(4, &number));
    EXPECT_EQ(number, 0xC0FFEEu);
    // The size is given in bytes, 32 for these 16 characters.
    EXPECT_TRUE(loaded->GetStringW(9, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"panel");

    EXPECT_EQ(reader.GetUIState(nullptr), E_INVALIDARG);
}

// Records what the settings manager is asked; Unsubscribe answers from a
// table by cookie.
class CRecordingEvents final : public vxfake::CRefCounted<ISettingsEvents> {
public:
    struct Subscription {
        std::u16string path;
        DWORD flags;
    };
    std::vector<Subscription> subscriptions;
    std::vector<DWORD> unsubscribed;
    std::map<DWORD, HRESULT> unsubscribeResults;
    // Returned by every Subscribe call, which is recorded and given a cookie even when this is a
    // failure.
    HRESULT subscribeResult = VOR_S_OK;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsEvents;
        return Answer(out, known ? this : nullptr);
    }
    HRESULT Subscribe(const WCHAR* path, DWORD, DWORD flags, ISettingsChangeCallback*, DWORD,
                      DWORD* cookie) override {
        subscriptions.push_back({path, flags});
        *cookie = DWORD(100 + subscriptions.size());
        return subscribeResult;
    }
    HRESULT Unsubscribe(DWORD cookie) override {
        // Noted before the table is consulted, so failed attempts show up too. A cookie without an
        // entry in the table succeeds.
        unsubscribed.push_back(cookie);
        auto found = unsubscribeResults.find(cookie);
        return found == unsubscribeResults.end() ? VOR_S_OK : found->second;
    }
};

// For tests that look only at the subscribe and unsubscribe calls and expect no notification.
class CNullSubscriber final : public IUserSettingsSubscriber {
public:
    void OnUserKeyChanged() override {}
    void OnUserSubKeyChanged() override {}
};

class UserSettingsRecordedEvents : public UserSettingsTest {
protected:
    void SetUp() override {
        // The base comes first, since the create hook below is set on the manager it provides.
        UserSettingsTest::SetUp();
        // The fixture keeps this first reference for the whole test and gives it back in TearDown.
        events = new CRecordingEvents();
        manager->create = [this](const Creation& creation, void** out) -> HRESULT {
            // Only the events interface of the settings manager is replaced. Other objects come
            // from the usual factory, so the record still reads and writes a working store.
            if (creation.objectId == CLSID_VxSettingsManager &&
                creation.iid == IID_ISettingsEvents) {
                return events->QueryInterface(creation.iid, out);
            }
            return utilstest::CreateSettingsModuleObject(creation.objectId, creation.iid, out);
        };
    }
    void TearDown() override {
        events->Release();
        UserSettingsTest::TearDown();
    }
    CRecordingEvents* events = nullptr;
    CNullSubscriber subscriber;
};

TEST_F(UserSettingsRecordedEvents, SubscriptionFlagsTradeBitsTwoAndFour) {
    const std::u16string sid = FreshSid();
    // Bits 2 and 4 change places and the others pass unchanged: 0x12 is 0x10 plus 2 and becomes
    // 0x10 plus 4, or 0x14. With both bits set, as in 6 and 7, the swap leaves the number as it
    // was.
    const struct {
        DWORD given;
        DWORD passed;
    } cases[] = {{0, 0}, {1, 1}, {2, 4}, {4, 2}, {6, 6}, {7, 7}, {0x12, 0x14}};
    for (const auto& c : cases) {
        CUserSettings user(sid.c_str());
        // Cleared in each pass, so that the size check counts this record's two calls alone.
        events->subscriptions.clear();
        ASSERT_EQ(user.Subscribe(&subscriber, kUserSettingsKey | kUserSettingsSubKeys, c.given),
                  S_OK);
        ASSERT_EQ(events->subscriptions.size(), 2u);
        // The key itself is subscribed first, then everything below it through the \* path.
        EXPECT_EQ(events->subscriptions[0].path, u"KX\\" + sid);
        EXPECT_EQ(events->subscriptions[1].path, u"KX\\" + sid + u"\\*");
        for (const auto& subscription : events->subscriptions) {
            EXPECT_EQ(subscription.flags, c.passed) << "given " << c.given;
        }
    }
    CUserSettings user(sid.c_str());
    events->subscriptions.clear();
    ASSERT_EQ(user.Subscribe(&subscriber, kUserSettingsSubKeys, 0), S_OK);
    ASSERT_EQ(events->subscriptions.size(), 1u);
    EXPECT_EQ(events->subscriptions[0].path, u"KX\\" + sid + u"\\*");
    EXPECT_EQ(user.Subscribe(nullptr, kUserSettingsKey, 0), E_INVALIDARG);
}

TEST_F(UserSettingsRecordedEvents, UnsubscribeKeepsTheCookieOfAFailedCall) {
    const std::u16string sid = FreshSid();
    CUserSettings never(sid.c_str());
    // Without a subscription both calls are still made, each with cookie 0, and succeed.
    EXPECT_EQ(never.Unsubscribe(kUserSettingsKey | kUserSettingsSubKeys), S_OK);
    EXPECT_EQ(events->unsubscribed, (std::vector<DWORD>{0, 0}));

    CUserSettings user(sid.c_str());
    events->subscriptions.clear();
    events->unsubscribed.clear();
    ASSERT_EQ(user.Subscribe(&subscriber, kUserSettingsKey | kUserSettingsSubKeys, 0), S_OK);
    // Numbers given by Subscribe after the list was cleared: the key is subscribed first and gets
    // 101, the sub keys get 102.
    const DWORD keyCookie = 101, subKeyCookie = 102;
    // Unsubscribe starts with the sub keys. Their failure doesn't stop the key's call, but it is
    // what the caller gets back.
    events->unsubscribeResults[subKeyCookie] = VXSET_E_NOTFOUND;
    EXPECT_EQ(user.Unsubscribe(kUserSettingsKey | kUserSettingsSubKeys),
              FactoryResultToHResult(VXSET_E_NOTFOUND));
    EXPECT_EQ(events->unsubscribed, (std::vector<DWORD>{subKeyCookie, keyCookie}));
    // The key's cookie was cleared, the sub keys' one kept for another try.
    events->unsubscribed.clear();
    events->unsubscribeResults.clear();
    EXPECT_EQ(user.Unsubscribe(kUserSettingsKey | kUserSettingsSubKeys), S_OK);
    EXPECT_EQ(events->unsubscribed, (std::vector<DWORD>{subKeyCookie, 0}));

    // A failing key call is returned at once.
    events->unsubscribeResults[0] = VXSET_E_NOTFOUND;
    // The key's cookie is 0 by now, so the table entry for 0 is the one that answers this call.
    EXPECT_EQ(user.Unsubscribe(kUserSettingsKey), FactoryResultToHResult(VXSET_E_NOTFOUND));
}

TEST_F(UserSettingsRecordedEvents, AFailedHalfStillLetsTheOtherSubscribe) {
    const std::u16string sid = FreshSid();
    CUserSettings user(sid.c_str());
    events->subscriptions.clear();
    // Both halves fail here; two recorded calls prove that the second is tried after the first has
    // failed, and the failure still reaches the caller.
    events->subscribeResult = VXSET_E_NOTFOUND;
    EXPECT_EQ(user.Subscribe(&subscriber, kUserSettingsKey | kUserSettingsSubKeys, 0),
              FactoryResultToHResult(VXSET_E_NOTFOUND));
    EXPECT_EQ(events->subscriptions.size(), 2u);
}

TEST_F(UserSettingsTest, WithoutSettingsEventsThereAreNoSubscriptions) {
    // Only the events interface is missing; the objects needed for reading and writing are still
    // created.
    manager->create = [](const Creation& creation, void** out) -> HRESULT {
        if (creation.iid == IID_ISettingsEvents) {
            return VOR_E_NOTFOUND;
        }
        return utilstest::CreateSettingsModuleObject(creation.objectId, creation.iid, out);
    };
    const std::u16string sid = FreshSid();
    CUserSettings user(sid.c_str());
    EXPECT_EQ(user.Load(), S_OK) << "already loaded";
    CNullSubscriber subscriber;
    // The lack of events shows up first here, not when the record is constructed or loaded.
    EXPECT_EQ(user.Subscribe(&subscriber, kUserSettingsKey, 0), E_FAIL);
    EXPECT_EQ(user.Unsubscribe(kUserSettingsKey), E_FAIL);
    // The record itself still works.
    user.SetNotify(false, true);
    EXPECT_FALSE(StoredBool(sid, u"Notify"));
}

// Counts the calls of each operation.
class CCountingSubscriber final : public IUserSettingsSubscriber {
public:
    void OnUserKeyChanged() override { Count(m_key); }
    void OnUserSubKeyChanged() override { Count(m_subKey); }
    // Waits until both counters have reached at least the given numbers and returns false at the
    // deadline. The condition is tested under the lock before sleeping, so a change that arrived
    // before the call isn't missed. Extra calls also satisfy it, so exact counts need Key or
    // SubKey.
    bool WaitFor(int key, int subKey) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(vxsettest::kDeadlineMs),
                                  [&] { return m_key >= key && m_subKey >= subKey; });
    }
    // Takes the lock because notifications may be counted on another thread.
    int Key() {
        std::lock_guard guard(m_lock);
        return m_key;
    }
    int SubKey() {
        std::lock_guard guard(m_lock);
        return m_subKey;
    }

private:
    // Takes the lock itself, and std::mutex isn't recursive, so no caller may already hold it. The
    // counter grows under the lock, so a waiter can't check its condition and fall asleep in
    // between.
    void Count(int& counter) {
        std::lock_guard guard(m_lock);
        ++counter;
        m_changed.notify_all();
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_key = 0;
    int m_subKey = 0;
};

// Writes of another process reach the subscriber: a change of the user key
// its first operation, a change of an account key below it the second.
TEST_F(UserSettingsTest, ChangesMadeByAnotherProcessReachTheSubscriber) {
    const std::u16string sid = FreshSid();
    const std::string key = Utf16ToUtf8(KeyOf(sid)).value_or("");
    CCountingSubscriber subscriber;
    CUserSettings user(sid.c_str());
    ASSERT_EQ(user.Subscribe(&subscriber, kUserSettingsKey | kUserSettingsSubKeys, 0), S_OK);

    // Returns after the child has reported its status and ended, so the write is done by then. A
    // failed ASSERT leaves only this lambda, not the test, which would then run into the deadline
    // of WaitFor.
    const auto put = [](const std::string& path) {
        vxsettest::CChild peer;
        ASSERT_TRUE(peer.Start(VX_BIN_DIR "/settings_peer", {"put", path, "Probe", "1"}));
        EXPECT_EQ(peer.ReadLine(), "status=0");
        peer.Wait();
    };
    // The account key is written first and alone, so the sub-key count can be awaited before the
    // user key changes.
    put(key + "\\acct-9");
    ASSERT_TRUE(subscriber.WaitFor(0, 1));
    put(key);
    ASSERT_TRUE(subscriber.WaitFor(1, 1));
    // Still 1: writing to the user key itself doesn't count as a change below it.
    EXPECT_EQ(subscriber.SubKey(), 1);

    EXPECT_EQ(user.Unsubscribe(kUserSettingsKey | kUserSettingsSubKeys), S_OK);
    // After the unsubscription a further change is no longer delivered; a
    // change of a key watched by another subscription shows the order.
    CCountingSubscriber later;
    // Subscribed before the last write; otherwise its count couldn't show that this write has been
    // delivered.
    CUserSettings watcher(sid.c_str());
    ASSERT_EQ(watcher.Subscribe(&later, kUserSettingsKey, 0), S_OK);
    put(key);
    ASSERT_TRUE(later.WaitFor(1, 0));
    EXPECT_EQ(subscriber.Key(), 1);
    EXPECT_EQ(watcher.Unsubscribe(kUserSettingsKey), S_OK);
}

TEST(SettingsChangeCallbackTest, AnswersItsInterfacesOnly) {
    CSettingsChangeCallback* callback = nullptr;
    ASSERT_EQ(CreateModuleObject(&callback), VOR_S_OK);
    void* out = nullptr;
    EXPECT_EQ(callback->QueryInterface(IID_ISettingsChangeCallback, &out), VOR_S_OK);
    EXPECT_EQ(out, static_cast<ISettingsChangeCallback*>(callback));
    // Gives back the reference from QueryInterface; the one from creation lasts until the end of
    // the test.
    callback->Release();
    EXPECT_EQ(callback->QueryInterface(IID_ISettingsEvents, &out), VOR_E_NOINTERFACE);
    // The variable held the earlier pointer, so null shows that a refused query clears it.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(callback->QueryInterface(IID_IVorBase, nullptr), VOR_E_INVALIDARG);
    // A notification that comes without a subscriber is accepted and has no effect.
    EXPECT_EQ(callback->OnSettingsChanged(u"KX"), S_OK) << "no subscriber bound";
    callback->Release();
}

}  // namespace
