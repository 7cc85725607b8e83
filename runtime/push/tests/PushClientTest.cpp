// The push client stand-in (vxPush.dll), created by id as an installation
// registers it, against a push feed in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "testbed/push/PushFeed.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

// Upper bound for each wait. A wait ends as soon as its condition holds, so only a failing test
// takes this long.
constexpr DWORD kDeadlineMs = 20000;

struct Update {
    std::u16string name;
    DWORD channel = 0;
    std::string payload;
    // The thread that called OnUpdate, kept so that a test can tell it from its own.
    std::thread::id thread;
};

// Records every update; while held, OnUpdate waits until released.
class CRecordingSink final : public IVorPushSink {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorPushSink;
        *out = known ? this : nullptr;
        if (known) {
            AddRef();
        }
        return known ? VOR_S_OK : VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    // Counts without deleting: the sinks are members of the fixture, which owns them whatever the
    // count says.
    ULONG Release() override { return ULONG(--m_refs); }
    HRESULT OnUpdate(const WCHAR* name, DWORD, DWORD channel, IVorByteBuffer* payload) override {
        // Held for the whole call except during the wait below, which gives the lock up. A second
        // OnUpdate on this sink could then enter, and m_running would reach 2.
        std::unique_lock guard(m_lock);
        Update update{name, channel, {}, std::this_thread::get_id()};
        // A null or empty buffer is recorded as an empty payload. Otherwise the bytes are copied
        // by size, so zero bytes in them survive.
        if (payload && payload->GetSize()) {
            update.payload.assign(reinterpret_cast<const char*>(payload->GetBytes()),
                                  payload->GetSize());
        }
        m_updates.push_back(update);
        ++m_running;
        m_maxRunning = std::max(m_maxRunning, m_running);
        // Wakes WaitFor before this call may block, so a test sees the update while its delivery
        // is still held.
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return !m_hold; });
        --m_running;
        return S_OK;
    }
    IVorObjectOwner* GetOwner() override { return nullptr; }
    HRESULT SetOwner(IVorObjectOwner*) override { return S_OK; }
    HRESULT AttachOwner(IVorObjectOwner*) override { return S_OK; }

    bool WaitFor(size_t count) {
        std::unique_lock guard(m_lock);
        // Returns true at count or more updates, counted since the sink was made, and false when
        // the deadline passes first.
        return m_changed.wait_for(guard, std::chrono::milliseconds(kDeadlineMs),
                                  [&] { return m_updates.size() >= count; });
    }
    std::vector<Update> Updates() {
        std::lock_guard guard(m_lock);
        return m_updates;
    }
    void Hold(bool hold) {
        std::lock_guard guard(m_lock);
        m_hold = hold;
        // Wakes the held calls, which test m_hold again. With hold set to true they just go back
        // to waiting.
        m_changed.notify_all();
    }
    int MaxRunning() {
        std::lock_guard guard(m_lock);
        return m_maxRunning;
    }

private:
    std::atomic<int> m_refs{0};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Update> m_updates;
    bool m_hold = false;
    int m_running = 0;
    int m_maxRunning = 0;
};

class PushClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        ASSERT_TRUE(feed.Start(0));
        port = feed.Port();
        ASSERT_EQ(CSettingsAccess().SetString(u"VxClient\\PushClient", u"Server",
                                              u"127.0.0.1:" + Number(port), false),
                  S_OK);
        ASSERT_TRUE(RegisterStandIn(CLSID_VorPushClient, "vxPush.dll"));
        ASSERT_EQ(GetObjectManager()->CreateObject(CLSID_VorPushClient, IID_IVorPushClient,
                                                   reinterpret_cast<void**>(&client)),
                  VOR_S_OK);
        // A second interface of the same object; the tests use it to wait for registrations and to
        // count connections.
        ASSERT_EQ(
            client->QueryInterface(IID_IVorPushClientControl, reinterpret_cast<void**>(&control)),
            VOR_S_OK);
    }

    static std::u16string Number(uint32_t value) {
        std::u16string text;
        for (char c : std::to_string(value)) {
            // Decimal digits have the same value in char and char16_t, so a cast is enough.
            text.push_back(char16_t(c));
        }
        return text;
    }
    HRESULT Register(CRecordingSink& sink, const WCHAR* name, DWORD channel) {
        // The byte argument is the low byte of the channel: 0x101 would go as 0x01.
        return client->RegisterSink(&sink, BYTE(channel), name, channel);
    }
    HRESULT Unregister(CRecordingSink& sink, const WCHAR* name, DWORD channel) {
        return client->UnRegisterSink(&sink, BYTE(channel), name, channel);
    }
    std::vector<testbed::PushFeed::Registration> FeedRegistrations() {
        // Waits first, so the list is not read while registrations are still on their way. EXPECT
        // is used because ASSERT cannot return from a function that yields a value.
        EXPECT_TRUE(control->WaitUntilRegistered(kDeadlineMs));
        return feed.Registrations();
    }

    // Members are destroyed from the last to the first: control and client go first, then the
    // sinks, the feed, the runtime and the store.
    CRealSettingsStore store;
    CStandInRuntime runtime;
    testbed::PushFeed feed;
    uint16_t port = 0;
    // Before the client: a delivery thread may still hold them until the
    // client's threads end.
    CRecordingSink first, second;
    vxLib::CVorPtr<IVorPushClient> client;
    vxLib::CVorPtr<IVorPushClientControl> control;
};

// One registration per (name, channel, sink), counted; the feed holds each
// pair once however many sinks share it.
TEST_F(PushClientTest, RegistrationsAreCountedPerNameChannelAndSink) {
    ASSERT_EQ(Register(first, u"kav-1", 8), S_OK);
    ASSERT_EQ(Register(first, u"kav-1", 8), S_OK);
    ASSERT_EQ(Register(second, u"kav-1", 8), S_OK);
    ASSERT_EQ(Register(first, u"kav-1", 1), S_OK);
    auto registrations = FeedRegistrations();
    ASSERT_EQ(registrations.size(), 2u);
    // Channel 1 was registered last and is still expected first, so the list is not in order of
    // registration.
    EXPECT_EQ(registrations[0].channel, 1u);
    EXPECT_EQ(registrations[1].channel, 8u);
    // Three registrations of this pair were made through the client, two by one sink and one by
    // the other, and the feed counts one.
    EXPECT_EQ(registrations[1].count, 1u);

    // The expected result is 1 although two sinks receive the update, since the client holds the
    // pair once at the feed.
    EXPECT_EQ(feed.Publish(8, "kav-1", "one"), 1u);
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));

    // One of the two registrations of the first sink goes: it still receives.
    ASSERT_EQ(Unregister(first, u"kav-1", 8), S_OK);
    ASSERT_EQ(Unregister(second, u"kav-1", 8), S_OK);
    // Still two pairs: the first sink has one registration of channel 8 left, which keeps the pair
    // at the feed.
    ASSERT_EQ(FeedRegistrations().size(), 2u);
    feed.Publish(8, "kav-1", "two");
    ASSERT_TRUE(first.WaitFor(2));
    EXPECT_EQ(first.Updates()[1].payload, "two");

    ASSERT_EQ(Unregister(first, u"kav-1", 8), S_OK);
    registrations = FeedRegistrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].channel, 1u);
    EXPECT_EQ(Unregister(first, u"kav-1", 8), E_INVALIDARG) << "not held any more";
    // Only "one" reached the second sink; it had unregistered before "two" was published.
    EXPECT_EQ(second.Updates().size(), 1u);
    ASSERT_EQ(Unregister(first, u"kav-1", 1), S_OK);
}

TEST_F(PushClientTest, BadRegistrationsAreRefused) {
    CRecordingSink& sink = first;
    EXPECT_EQ(client->RegisterSink(nullptr, 1, u"kav-1", 1), E_INVALIDARG);
    EXPECT_EQ(client->RegisterSink(&sink, 1, nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(client->RegisterSink(&sink, 1, u"", 1), E_INVALIDARG);
    EXPECT_EQ(client->RegisterSink(&sink, 2, u"kav-1", 1), E_INVALIDARG)
        << "byte and number differ";
    // Accepted because the byte has to match only the low byte of the number, and 0x101 ends in
    // 0x01. The call above fails as 2 is not the low byte of 1.
    EXPECT_EQ(client->RegisterSink(&sink, 0x01, u"kav-1", 0x101), S_OK);
    // Half of a surrogate pair, which has no valid UTF-8 form.
    const std::u16string lone(1, char16_t(0xD800));
    EXPECT_EQ(client->RegisterSink(&sink, 1, lone.c_str(), 1), E_INVALIDARG);
    EXPECT_EQ(client->UnRegisterSink(&sink, 0x01, u"kav-1", 0x101), S_OK);
}

// Updates come on the client's threads with the name, channel and bytes
// published; one sink gets them one at a time and in order while another
// sink's run beside them.
TEST_F(PushClientTest, DeliversOnItsOwnThreadsInOrderPerSink) {
    CRecordingSink& slow = first;
    CRecordingSink& other = second;
    ASSERT_EQ(Register(slow, u"kav-7", 1), S_OK);
    ASSERT_EQ(Register(other, u"kav-8", 1), S_OK);
    ASSERT_EQ(FeedRegistrations().size(), 2u);
    // Set before publishing, so the first update blocks inside OnUpdate and the next two have to
    // line up behind it.
    slow.Hold(true);
    // The length is given because a plain C string would end at the zero byte.
    feed.Publish(1, "kav-7", std::string("a\0b", 3));
    ASSERT_TRUE(slow.WaitFor(1));
    feed.Publish(1, "kav-7", "second");
    feed.Publish(1, "kav-7", "third");
    feed.Publish(1, "kav-8", "beside");
    ASSERT_TRUE(other.WaitFor(1)) << "another sink is not held up";
    // "beside" was published last and has arrived, while "second" and "third" still wait behind
    // the held call.
    EXPECT_EQ(slow.Updates().size(), 1u);
    slow.Hold(false);
    ASSERT_TRUE(slow.WaitFor(3));

    const std::vector<Update> updates = slow.Updates();
    EXPECT_EQ(updates[0].name, u"kav-7");
    EXPECT_EQ(updates[0].channel, 1u);
    EXPECT_EQ(updates[0].payload, std::string("a\0b", 3));
    EXPECT_EQ(updates[1].payload, "second");
    EXPECT_EQ(updates[2].payload, "third");
    EXPECT_NE(updates[0].thread, std::this_thread::get_id());
    // Had two deliveries to this sink overlapped, the second would have raised this to 2.
    EXPECT_EQ(slow.MaxRunning(), 1);
    ASSERT_EQ(Unregister(slow, u"kav-7", 1), S_OK);
    ASSERT_EQ(Unregister(other, u"kav-8", 1), S_OK);
}

// The feed goes away and comes back: the client connects again, registers
// every pair anew and gives each registration one empty update for what the
// feed published meanwhile; later publications arrive as before.
TEST_F(PushClientTest, ReconnectsWhenTheFeedDropsAndCoversTheGap) {
    CRecordingSink& sink = first;
    ASSERT_EQ(Register(sink, u"kav-3", 1), S_OK);
    ASSERT_EQ(Register(sink, u"kav-u", 8), S_OK);
    ASSERT_EQ(FeedRegistrations().size(), 2u);
    EXPECT_EQ(control->GetConnectionCount(), 1u);

    feed.Stop();
    // The same port again, since the client's Server setting names it.
    ASSERT_TRUE(feed.Start(port));
    // The gap's updates come once the new connection holds every pair again.
    ASSERT_TRUE(sink.WaitFor(2));
    // Asks the feed directly: the two updates already show that the pairs are back, so no further
    // wait is made.
    EXPECT_EQ(feed.Registrations().size(), 2u);
    // A lower bound, so that more than one new connection is tolerated.
    EXPECT_GE(control->GetConnectionCount(), 2u);
    std::vector<Update> updates = sink.Updates();
    // One for each of the two registrations. Their order is not checked.
    ASSERT_EQ(updates.size(), 2u);
    for (const Update& update : updates) {
        EXPECT_TRUE(update.payload.empty());
    }

    feed.Publish(1, "kav-3", "after");
    // The count runs over the sink's whole life: two updates for the gap and this one.
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_EQ(sink.Updates()[2].payload, "after");
    ASSERT_EQ(Unregister(sink, u"kav-3", 1), S_OK);
    ASSERT_EQ(Unregister(sink, u"kav-u", 8), S_OK);
}

}  // namespace
