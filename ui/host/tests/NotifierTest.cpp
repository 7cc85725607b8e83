// The notifier with a recording alert and a real tray window of this thread:
// the kinds' titles, levels, actions and texts, the merging of file notices,
// the gate of the tutorial and the taskbar with its capped queue, alerts a
// display time apart on the test clock, the events that only move the tray's
// state or refresh a folder, and the shell refresh listener.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/VorBaseImpl.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/clock/Clock.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "platform/text/Utf.h"
#include "ui/host/Notifier.h"
#include "ui/host/TrayWnd.h"
#include "ui/host/tests/TrayTestSupport.h"

#pragma GCC visibility push(hidden)

namespace {

using vxLib::CVorPtr;

// A null pointer becomes "<null>" and text that is not valid UTF-16 becomes "?", so a wrong text
// shows up in a failed comparison instead of crashing the test.
std::string Narrow(const WCHAR* text) {
    return text ? Utf16ToUtf8(text).value_or("?") : "<null>";
}

// One alert as it stood when Show was called. The texts are kept as UTF-8 so that they compare
// with plain literals and print readably on failure.
struct Shown {
    DWORD level = 0;
    std::string title;
    std::string details;
    std::string fileName;
    DWORD displayTime = 0;
    DWORD action = 0;
    std::string target;
    std::string ticket;
};

// Stands in for the real alert window. The setters fill m_current, and Show appends a copy of it
// to shown under the lock and wakes WaitFor. The setters take no lock, so they and Show must not
// run on two threads at once. The object is reference counted through IVorBaseImpl and is held by
// the fixture's m_alert.
class CRecordingAlert final : public IAlertUI, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        // Both ids are answered with the IAlertUI pointer, which gives the object one identity.
        // Any other id hands a null pointer to AnswerQuery.
        const bool known = iid == IID_IVorBase || iid == IID_IAlertUI;
        return AnswerQuery(out, known ? static_cast<IAlertUI*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Show() override {
        std::lock_guard<std::mutex> guard(m_lock);
        shown.push_back(m_current);
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT Reserved() override { return S_OK; }
    // A null title is recorded as "<null>" and refused. An expected title of "" therefore means
    // that an empty string was passed, not null; the same goes for the details.
    HRESULT SetTitle(const WCHAR* title) override {
        m_current.title = Narrow(title);
        return title ? S_OK : E_INVALIDARG;
    }
    HRESULT SetDetails(const WCHAR* details) override {
        m_current.details = Narrow(details);
        return S_OK;
    }
    HRESULT SetLevel(DWORD level) override {
        m_current.level = level;
        return S_OK;
    }
    HRESULT SetDisplayTime(DWORD ms) override {
        m_current.displayTime = ms;
        return S_OK;
    }
    // Unlike in SetTitle, a null target is recorded as "", because an alert without an action has
    // nothing to open. SetTicketParams and SetFileName treat null the same way.
    HRESULT SetAction(DWORD kind, const WCHAR* target) override {
        m_current.action = kind;
        m_current.target = target ? Narrow(target) : "";
        return S_OK;
    }
    // Both values go into one string, such as "acct/v1", so a test checks the pair with one
    // comparison. A null service means no ticket, whatever the client is.
    HRESULT SetTicketParams(const WCHAR* service, const WCHAR* client) override {
        m_current.ticket = service ? Narrow(service) + "/" + Narrow(client) : "";
        return S_OK;
    }
    HRESULT SetFileName(const WCHAR* name) override {
        m_current.fileName = name ? Narrow(name) : "";
        return S_OK;
    }
    // Waits in real time, not on the test clock, for at most 60 seconds. A timeout fails the test
    // but still returns what was recorded, so the result can be shorter than count. The copy is
    // made under the lock and stays valid while later alerts arrive.
    std::vector<Shown> WaitFor(size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        EXPECT_TRUE(m_changed.wait_for(guard, std::chrono::seconds(60),
                                       [&] { return shown.size() >= count; }));
        return shown;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return shown.size();
    }

    // Show may run on the notifier's thread, so tests read this through Count or WaitFor. Direct
    // access suits a test that calls ShowNotification itself with nothing queued.
    std::vector<Shown> shown;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    // It is not cleared after Show: a field that the next alert does not set keeps its last value
    // and appears in that alert's record too.
    Shown m_current;
};

// Members are destroyed in reverse order, so the notifier goes before the tray, the alert, the
// settings store and the clock. Keep m_notifier last and m_clock first.
class NotifierTest : public testing::Test {
protected:
    // The network state, web address, account and vault are stored first, and the alert is handed
    // over before Start, so the notifier's thread finds everything in place from its first step.
    void SetUp() override {
        ASSERT_TRUE(m_store.Ok());
        ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(m_sid), S_OK);
        CSettingsAccess access;
        ASSERT_EQ(access.SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                  NS_TARVO_UTILS::kNetworkStateValue, 1, false),
                  S_OK);
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"BaseWebURL", u"https://web.example/", false),
                  S_OK);
        ASSERT_EQ(access.SetString(u"WMB\\kx\\Urls", u"EnvParam", u"test", false), S_OK);
        ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), u"acct").SetUserNameAndLoginState(u"Ann", true),
                  S_OK);
        CVaultRecord record;
        record.VaultName = u"Docs";
        record.SyncFolderPath = u"C:\\sync\\Docs";
        // 5 shifted left by 30 is 5,368,709,120 bytes, which the kind 2 notice shows as "5 GB".
        record.TotalQuota = 5ull << 30;
        ASSERT_EQ(CVaultSettings(m_sid.c_str(), u"acct", u"v1").StoreNew(record), S_OK);
        ASSERT_EQ(CreateModuleObject(&m_alert), VOR_S_OK);
        ASSERT_EQ(m_tray.Initialize(), VOR_S_OK);
        ASSERT_NE(m_tray.Create(), nullptr);
        m_notifier.SetAlert(m_alert.Get());
        ASSERT_TRUE(m_notifier.Start());
    }
    // The notifier stops first so that its thread no longer works while the tray window is
    // destroyed. Pump then handles the messages that the destruction leaves for this thread.
    void TearDown() override {
        m_notifier.Stop();
        DestroyWindow(m_tray.GetWindow());
        traytest::Pump();
    }
    void SetTutorialShown(DWORD value) {
        ASSERT_EQ(CSettingsAccess().SetDword(u"\\KX", u"TutorialShown", value, false), S_OK);
    }
    // Builds an event like the service's: SID, account and vault under keys 0 to 2, the kind under
    // 5, a text under 6 and a count under 8. A null key6 or a count of 0 leaves the key out
    // altogether, which is how the fallback texts and the default count are tested. A null sid
    // means the current user.
    CVorPtr<IVorDataObject> Event(DWORD kind, const WCHAR* key6 = nullptr, DWORD count = 0,
                                  const WCHAR* sid = nullptr) {
        CVorPtr<IVorDataObject> data;
        EXPECT_TRUE(NS_TARVO_UTILS::CreateDataObject(&data));
        data->SetStringW(0, sid ? sid : m_sid.c_str());
        data->SetStringW(1, u"acct");
        data->SetStringW(2, u"v1");
        data->SetUInt32(5, kind);
        if (key6) {
            data->SetStringW(6, key6);
        }
        if (count) {
            data->SetUInt32(8, count);
        }
        return data;
    }
    // Moves the clock until the alert has been shown count times.
    std::vector<Shown> ShowUntil(size_t count) {
        // The clock moves in steps of 100 until the count is reached, so the notifier's thread can
        // start new waits between the steps. WaitFor then returns the records under the lock.
        EXPECT_TRUE(faults::AdvanceUntil(m_clock, [&] { return m_alert->Count() >= count; }, 100));
        return m_alert->WaitFor(count);
    }

    vxplat::CTestClock m_clock;
    CRealSettingsStore m_store;
    teststate::CRealRuntimeManager m_manager;
    testruntime::CScope m_runtimeFolder;
    traytest::CRecordingTrayHost m_host;
    std::u16string m_sid;
    CVorPtr<CRecordingAlert> m_alert;
    CTrayWnd m_tray;
    CNotifier m_notifier;
};

// ShowNotification is called directly, past the queue and its gate, so no taskbar, tutorial flag
// or clock step is needed and the last record belongs to the case just run.
TEST_F(NotifierTest, KindsGiveTheirTitleLevelActionAndText) {
    struct Case {
        DWORD kind;
        const WCHAR* key6;
        const char* title;
        DWORD level;
        DWORD action;
        const char* details;
    };
    // For kind 1 the text is the free share: 0.25 free gives "75% full", and a missing value gives
    // the wording without a number. Kind 99 is unknown and is still shown, with empty texts, level
    // 0 and action 0.
    const Case cases[] = {
        {1, u"0.25", "Storage almost full", 1, 1, "Your storage is 75% full."},
        {1, nullptr, "Storage almost full", 1, 1, "Your storage is almost full."},
        {2, nullptr, "Storage", 0, 2, "You have 5 GB of storage."},
        {3, u"a.txt", "Sync problem", 1, 1, "a.txt could not be synced."},
        {3, nullptr, "Sync problem", 1, 1, "A file could not be synced."},
        {10, nullptr, "Folder not changed", 2, 0, "The sync folder could not be moved."},
        {12, nullptr, "Files added", 0, 3, "A file was added."},
        {13, u"Docs", "Tolvak Orve", 1, 1, "Syncing of Docs is switched off."},
        {13, nullptr, "Tolvak Orve", 1, 1, ""},
        {17, u"Docs", "Tolvak Orve", 0, 1,
         "Docs was deleted on the server. Its local files are kept."},
        {99, u"x", "", 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto item = Event(c.kind, c.key6);
        ASSERT_EQ(m_notifier.ShowNotification(c.kind, item.Get()), S_OK) << c.kind;
        const Shown shown = m_alert->shown.back();
        EXPECT_EQ(shown.title, c.title) << c.kind;
        EXPECT_EQ(shown.level, c.level) << c.kind;
        EXPECT_EQ(shown.action, c.action) << c.kind;
        EXPECT_EQ(shown.details, c.details) << c.kind;
        EXPECT_EQ(shown.displayTime, CNotifier::kDefaultDisplayTimeMs);
        if (c.action == 1) {
            // rfind with position 0 can match only at the start, so this is a prefix test. What
            // follows the base address is not checked.
            EXPECT_EQ(shown.target.rfind("https://web.example/", 0), 0u) << shown.target;
            EXPECT_EQ(shown.ticket, "acct/v1");
        } else if (c.action != 0) {
            EXPECT_EQ(shown.target, "C:\\sync\\Docs") << c.kind;
            EXPECT_EQ(shown.ticket, "");
        }
    }
    // A full storage of 0 makes no sense: nothing is shown.
    const size_t before = m_alert->Count();
    EXPECT_EQ(m_notifier.ShowNotification(1, Event(1, u"0").Get()), E_INVALIDARG);
    EXPECT_EQ(m_alert->Count(), before);
}

// Kind 11 is only counted; kind 21 ends the burst and turns the count into one queued alert. Three
// events without a count add 1 each, the later one adds 4, and the waiting alert ends up with 3 +
// 4 = 7 files.
TEST_F(NotifierTest, FileNoticesMergeIntoOneAlertWithTheirCount) {
    SetTutorialShown(1);
    traytest::CTaskbarWindow taskbar;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(m_notifier.Enqueue(11, Event(11).Get()), S_OK);
    }
    EXPECT_EQ(m_notifier.QueuedCount(), 0u);
    ASSERT_EQ(m_notifier.Enqueue(21, Event(21).Get()), S_OK);
    EXPECT_EQ(m_notifier.QueuedCount(), 1u);
    // A second burst adds to the one still waiting.
    ASSERT_EQ(m_notifier.Enqueue(11, Event(11, nullptr, 4).Get()), S_OK);
    ASSERT_EQ(m_notifier.Enqueue(21, Event(21).Get()), S_OK);
    ASSERT_EQ(m_notifier.Enqueue(21, Event(21).Get()), S_OK);  // no burst: nothing
    EXPECT_EQ(m_notifier.QueuedCount(), 1u);
    // The clock has stood still up to here, which is why the first alert was still queued when the
    // second burst came to be merged into it.
    const auto shown = ShowUntil(1);
    EXPECT_EQ(shown[0].details, "7 files were updated.");
    EXPECT_EQ(shown[0].action, 2u);
    EXPECT_EQ(shown[0].target, "C:\\sync\\Docs");
}

TEST_F(NotifierTest, AlertsWaitForTheTutorialAndATaskbarWithTheQueueCapped) {
    SetTutorialShown(0);
    traytest::CTaskbarWindow taskbar;
    // Ten more than the queue holds are added, named f0, f1 and so on. The cap pushes out f0 to
    // f9, so f10 is the first one left to show.
    for (DWORD i = 0; i < CNotifier::kMaxQueued + 10; ++i) {
        std::u16string name = u"f" + *Utf8ToUtf16(std::to_string(i));
        ASSERT_EQ(m_notifier.Enqueue(3, Event(3, name.c_str()).Get()), S_OK);
    }
    // Checks repeat while it may not show; nothing is shown and nothing grows.
    for (int i = 0; i < 5; ++i) {
        // Waits until the notifier's thread is in its timed wait. If the clock moved before that
        // wait began, the wait would count from the new time and this round would bring no check.
        m_clock.WaitForTimedWaiters(1);
        m_clock.Advance(CNotifier::kRetryMs);
    }
    EXPECT_EQ(m_alert->Count(), 0u);
    EXPECT_EQ(m_notifier.QueuedCount(), CNotifier::kMaxQueued);
    SetTutorialShown(1);
    const auto shown = ShowUntil(2);
    // The oldest gave way; alerts come one display time apart.
    EXPECT_EQ(shown[0].details, "f10 could not be synced.");
    EXPECT_EQ(shown[1].details, "f11 could not be synced.");
}

TEST_F(NotifierTest, EventsForTheTrayAndTheFolderAndOtherUsers) {
    const std::u16string other = u"S-1-22-1-424242";
    // Network down and up move the tray whatever the SID.
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                         NS_TARVO_UTILS::kNetworkStateValue, 0, false),
              S_OK);
    EXPECT_EQ(m_notifier.OnUserSessionEvent(Event(5, nullptr, 0, other.c_str()).Get()), S_OK);
    EXPECT_EQ(m_tray.GetState(), 3u);
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                         NS_TARVO_UTILS::kNetworkStateValue, 1, false),
              S_OK);
    int networkUps = 0;
    // Set after the network-down event, so the count of 1 comes from the network-up event alone.
    m_notifier.SetNetworkUpHandler([&] { ++networkUps; });
    EXPECT_EQ(m_notifier.OnUserSessionEvent(Event(6, nullptr, 0, other.c_str()).Get()), S_OK);
    EXPECT_EQ(m_tray.GetState(), 2u);
    EXPECT_EQ(networkUps, 1) << "the accounts are checked again when the network returns";
    // Another user's notice is dropped.
    EXPECT_EQ(m_notifier.OnUserSessionEvent(Event(7, u"x", 0, other.c_str()).Get()), S_FALSE);
    EXPECT_EQ(m_notifier.QueuedCount(), 0u);
    // A folder refresh reaches the file manager.
    std::vector<ShellChangeNotice> notices;
    // The sink is shared by the whole process and captures a local vector, so the previous one
    // must be put back before the vector goes out of scope.
    const ShellChangeSink previous =
        SetShellChangeSink([&](const ShellChangeNotice& notice) { notices.push_back(notice); });
    EXPECT_EQ(m_notifier.OnUserSessionEvent(Event(4).Get()), S_OK);
    SetShellChangeSink(previous);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(Narrow(notices[0].item1.c_str()), "C:\\sync\\Docs");
    // Notify off: only the tray's state moves.
    m_notifier.OnNotifySettingChanged(0);
    // Enqueue still answers S_OK with notices switched off, so the caller cannot tell from the
    // result that no alert will follow. The low storage shows in the tray's state 5.
    EXPECT_EQ(m_notifier.Enqueue(1, Event(1, u"0.1").Get()), S_OK);
    EXPECT_EQ(m_notifier.QueuedCount(), 0u);
    EXPECT_EQ(m_tray.GetState(), 5u);
}

// The service raises its events with the texts as string objects: the
// notifier's copy keeps them, so the notice is the user's and names the file.
TEST_F(NotifierTest, TextsHeldAsStringObjectsAreKept) {
    SetTutorialShown(1);
    traytest::CTaskbarWindow taskbar;
    CVorPtr<IVorDataObject> data;
    ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&data));
    // The same keys that Event fills with SetStringW, here set as IVorString objects. The kind
    // under key 5 stays a plain number.
    const std::pair<DWORD, std::u16string> texts[] = {
        {0, m_sid}, {1, u"acct"}, {2, u"v1"}, {6, u"a.txt"}};
    for (const auto& [key, text] : texts) {
        CVorPtr<IVorString> value;
        ASSERT_TRUE(NS_TARVO_UTILS::CreateStringValue(text.c_str(), &value));
        ASSERT_TRUE(data->SetObject(key, value.Get()));
    }
    data->SetUInt32(5, 3);
    EXPECT_EQ(m_notifier.OnUserSessionEvent(data.Get()), S_OK);
    EXPECT_EQ(m_notifier.QueuedCount(), 1u);
    EXPECT_EQ(ShowUntil(1)[0].details, "a.txt could not be synced.");
}

TEST_F(NotifierTest, SignOutOfTheLastAccountDropsWaitingAlerts) {
    // With the tutorial not yet shown the alert has to stay in the queue, so an empty queue at the
    // end can come only from the sign-out.
    SetTutorialShown(0);
    auto signOut = Event(18);
    signOut->SetBool(13, true);
    ASSERT_EQ(m_notifier.Enqueue(3, Event(3).Get()), S_OK);
    ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), u"other").SetUserNameAndLoginState(u"Bob", true),
              S_OK);
    // Another account is still signed in: nothing happens.
    EXPECT_EQ(m_notifier.OnUserSessionEvent(signOut.Get()), S_OK);
    EXPECT_EQ(m_notifier.QueuedCount(), 1u);
    // The account "acct" is still stored as signed in here. The queue is emptied all the same, so
    // the account named in the event does not count as one that remains.
    ASSERT_EQ(CUserSettingsKey(m_sid.c_str(), u"other").SetLoginState(false), S_OK);
    EXPECT_EQ(m_notifier.OnUserSessionEvent(signOut.Get()), S_OK);
    EXPECT_EQ(m_notifier.QueuedCount(), 0u);
    EXPECT_EQ(m_tray.GetState(), 10u);
}

TEST(ShellRefreshListenerTest, EachChangedItemIsOneRefresh) {
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    CVorPtr<IVorIndexValueCollection> list;
    ASSERT_TRUE(NS_TARVO_UTILS::CreateRegisteredObject(
        CLSID_VorIndexValueCollection, IID_IVorIndexValueCollection,
        reinterpret_cast<void**>(&list)));
    // The cast gives the null entry the same type as the literals, without which the list's
    // element type could not be deduced. That entry becomes an element with no path under key 1,
    // placed between two good ones to show that it is skipped and does not end the loop.
    for (const WCHAR* path : {u"C:\\a", static_cast<const WCHAR*>(nullptr), u"C:\\b"}) {
        CVorPtr<IVorDataObject> element;
        ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&element));
        if (path) {
            element->SetStringW(1, path);
        }
        list->AppendObject(element.Get());
    }
    CVorPtr<IVorDataObject> data;
    ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&data));
    // The listener finds the collection of changed items under key 0 of the event.
    data->SetObject(0, list.Get());
    std::vector<std::string> paths;
    const ShellChangeSink previous = SetShellChangeSink(
        [&](const ShellChangeNotice& notice) { paths.push_back(Narrow(notice.item1.c_str())); });
    CShellRefreshListener listener;
    EXPECT_EQ(listener.OnItemChanges(data.Get()), S_OK);
    SetShellChangeSink(previous);
    EXPECT_EQ(paths, (std::vector<std::string>{"C:\\a", "C:\\b"}));
}

}  // namespace

#pragma GCC visibility pop
