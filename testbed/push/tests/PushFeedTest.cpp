/*
 * Runs a real PushFeed on loopback and drives it through PushTestClient sockets, checking what
 * clients receive against what Publish() and Registrations() report. Registering is only a send
 * that the feed reads on its own thread, so a test calls Sync() on a client before it relies on
 * that client's registrations. The same ping also proves silence, because a publication queued
 * earlier would arrive ahead of the PONG. Changes the feed has to notice by itself, such as a
 * closed socket, have no such answer and are polled for with WaitUntil().
 */
#include "testbed/push/PushFeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testbed/push/tests/PushTestClient.h"

namespace testbed {
namespace {

using nettest::WaitUntil;
using pushtest::PushTestClient;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kVaultChannel = 1;
constexpr uint32_t kUserChannel = 2;

MATCHER_P3(IsRegistration, channel, name, count, "") {
    return arg.channel == uint32_t(channel) && arg.name == name && arg.count == uint32_t(count);
}

class PushFeedTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so test processes running side by side do not
    // collide.
    void SetUp() override { ASSERT_TRUE(feed.Start(0)); }

    std::unique_ptr<PushTestClient> Connect() {
        auto client = std::make_unique<PushTestClient>(feed.Port());
        // EXPECT rather than ASSERT, since ASSERT_* cannot be used in a function that returns a
        // value. A completed connect() does not yet mean that the feed's thread has accepted the
        // connection; the first Sync() settles that.
        EXPECT_TRUE(client->Connected());
        return client;
    }

    // The next frame the client reads must be this publication.
    static void ExpectPublication(PushTestClient& client, uint32_t channel, const std::string& name,
                                  const std::string& payload) {
        vxpush::Frame frame;
        // A failed ASSERT ends this helper only; the calling test goes on.
        ASSERT_TRUE(client.Read(&frame));
        EXPECT_EQ(frame.type, vxpush::FrameType::Publish);
        EXPECT_EQ(frame.channel, channel);
        EXPECT_EQ(frame.name, name);
        EXPECT_EQ(frame.payload, payload);
    }

    // Nothing was sent to the client before the answer to this ping.
    static void ExpectNothingPending(PushTestClient& client) {
        std::vector<vxpush::Frame> before;
        ASSERT_TRUE(client.Sync(&before));
        EXPECT_THAT(before, IsEmpty());
    }

    PushFeed feed;
};

TEST_F(PushFeedTest, DuplicateRegistrationsAreCountedPerConnection) {
    auto client = Connect();
    ASSERT_TRUE(client->Register(kUserChannel, "kav-u1"));
    ASSERT_TRUE(client->Register(kUserChannel, "kav-u1"));
    ASSERT_TRUE(client->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(client->Sync());
    // The listing is ordered by channel first, so channel 1 comes before channel 2 although it was
    // registered last.
    EXPECT_THAT(feed.Registrations(), ElementsAre(IsRegistration(kVaultChannel, "kav-v1", 1),
                                                  IsRegistration(kUserChannel, "kav-u1", 2)));

    // Held twice, delivered once.
    EXPECT_EQ(feed.Publish(kUserChannel, "kav-u1", "one"), 1u);
    ExpectPublication(*client, kUserChannel, "kav-u1", "one");
    ExpectNothingPending(*client);

    ASSERT_TRUE(client->Unregister(kUserChannel, "kav-u1"));
    ASSERT_TRUE(client->Sync());
    EXPECT_EQ(feed.Publish(kUserChannel, "kav-u1", "two"), 1u);
    ExpectPublication(*client, kUserChannel, "kav-u1", "two");

    // The last release ends delivery; releasing a pair never held changes nothing.
    ASSERT_TRUE(client->Unregister(kUserChannel, "kav-u1"));
    ASSERT_TRUE(client->Unregister(kUserChannel, "kav-never"));
    // kav-v1 is held, but on the vault channel. A release has to match both halves of the pair, so
    // that registration must survive.
    ASSERT_TRUE(client->Unregister(kUserChannel, "kav-v1"));
    ASSERT_TRUE(client->Sync());
    EXPECT_EQ(feed.Publish(kUserChannel, "kav-u1", "three"), 0u);
    ExpectNothingPending(*client);
    EXPECT_THAT(feed.Registrations(), ElementsAre(IsRegistration(kVaultChannel, "kav-v1", 1)));

    // Another connection's registrations are its own, and the listing adds them up.
    auto other = Connect();
    ASSERT_TRUE(other->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(other->Sync());
    EXPECT_THAT(feed.Registrations(), ElementsAre(IsRegistration(kVaultChannel, "kav-v1", 2)));
}

TEST_F(PushFeedTest, PublicationsReachOnlyTheirChannelAndName) {
    auto a = Connect();
    auto b = Connect();
    auto c = Connect();
    ASSERT_TRUE(a->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(b->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(b->Register(kUserChannel, "kav-u1"));
    ASSERT_TRUE(c->Register(kVaultChannel, "kav-v2"));
    for (auto* client : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(client->Sync());
    }

    // The explicit length keeps the embedded zero byte, at which a plain literal would end, and
    // takes in the literal's own terminator as the tenth byte.
    const std::string payload("\x08\x01\x1a\x04\0guid", 10);
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", payload), 2u);
    EXPECT_EQ(feed.Publish(kUserChannel, "kav-u1", "user"), 1u);
    EXPECT_EQ(feed.Publish(kUserChannel, "kav-v1", "wrong channel"), 0u);
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-V1", "names are exact"), 0u);

    ExpectPublication(*a, kVaultChannel, "kav-v1", payload);
    ExpectNothingPending(*a);
    ExpectPublication(*b, kVaultChannel, "kav-v1", payload);
    ExpectPublication(*b, kUserChannel, "kav-u1", "user");
    ExpectNothingPending(*b);
    ExpectNothingPending(*c);
}

TEST_F(PushFeedTest, ClosedConnectionsLoseTheirRegistrations) {
    auto leaving = Connect();
    auto staying = Connect();
    ASSERT_TRUE(leaving->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(staying->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(leaving->Sync());
    ASSERT_TRUE(staying->Sync());
    leaving->Close();
    // The listing has one entry before the close as well, since both clients hold the same pair.
    // The count going from 2 to 1 is what shows that the feed has seen the close.
    ASSERT_TRUE(WaitUntil([&] {
        auto registrations = feed.Registrations();
        return registrations.size() == 1 && registrations[0].count == 1;
    }));
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", "after"), 1u);
    ExpectPublication(*staying, kVaultChannel, "kav-v1", "after");

    // Stopping closes every connection and forgets them.
    feed.Stop();
    EXPECT_TRUE(staying->ReadsEnd());
    EXPECT_THAT(feed.Registrations(), IsEmpty());
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", "stopped"), 0u);
}

TEST_F(PushFeedTest, BadFramesCloseOnlyTheirConnection) {
    std::string feedOnly;
    vxpush::Frame pong;
    pong.type = vxpush::FrameType::Pong;
    ASSERT_TRUE(vxpush::EncodeFrame(pong, &feedOnly));
    // The length prefix is big-endian and counts the body only, so 00 10 00 01 announces 1,048,577
    // bytes. In the truncated name the body is 7 bytes (type 1, channel 4, name length 2) while
    // the name length says 9, so the name would run past its frame; the "ab" already lies outside
    // it.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        // The feed must close at the prefix, without waiting for the body.
        {"oversized prefix", std::string("\x00\x10\x00\x01", 4)},
        {"unknown type", std::string("\0\0\0\x01\x7f", 5)},
        {"truncated name", std::string("\0\0\0\x07\x01\0\0\0\x01\0\x09", 11) + "ab"},
        {"frame only the feed sends", feedOnly},
    };
    auto bystander = Connect();
    ASSERT_TRUE(bystander->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(bystander->Sync());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = Connect();
        // This extra pair makes the listing two entries long, so its return to one below shows
        // that the drop also removed the bad client's registration.
        ASSERT_TRUE(client->Register(kVaultChannel, "kav-bad"));
        ASSERT_TRUE(client->Sync());
        ASSERT_TRUE(client->SendRaw(c.bytes));
        EXPECT_TRUE(client->ReadsEnd());
        EXPECT_TRUE(WaitUntil([&] { return feed.Registrations().size() == 1; }));
    }
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", "still here"), 1u);
    ExpectPublication(*bystander, kVaultChannel, "kav-v1", "still here");
}

TEST_F(PushFeedTest, ClientThatNeverReadsIsDroppedWithoutHoldingUpOthers) {
    auto stalled = Connect();
    auto reader = Connect();
    ASSERT_TRUE(stalled->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(reader->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(stalled->Sync());
    ASSERT_TRUE(reader->Sync());

    // The stalled client's socket buffers fill, then its queue; the publisher
    // is never held up and the reader gets every publication.
    const std::string payload(64 * 1024, 'p');
    ::testing::internal::CaptureStderr();
    size_t published = 0;
    size_t reached = 2;
    // The 4 MiB queue has room for 63 whole frames of 64 KiB plus headers, on top of what the
    // socket buffers take. The publish that finds it full returns 1 and ends the loop; 100000 only
    // bounds a failure. Reading each publication at once keeps the reader's own queue from
    // filling.
    while (reached == 2 && published < 100000) {
        reached = feed.Publish(kVaultChannel, "kav-v1", payload);
        ++published;
        ExpectPublication(*reader, kVaultChannel, "kav-v1", payload);
    }
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(reached, 1u);
    EXPECT_THAT(logged, ::testing::HasSubstr("dropped connection"));
    // There is no WaitUntil() here: once Publish() has returned 1, the dropped client's
    // registration must already be gone.
    EXPECT_THAT(feed.Registrations(), ElementsAre(IsRegistration(kVaultChannel, "kav-v1", 1)));
    EXPECT_TRUE(stalled->ReadsEnd());
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", "next"), 1u);
    ExpectPublication(*reader, kVaultChannel, "kav-v1", "next");
}

TEST_F(PushFeedTest, PublicationTooLargeForAFrameGoesNowhere) {
    auto client = Connect();
    ASSERT_TRUE(client->Register(kVaultChannel, "kav-v1"));
    ASSERT_TRUE(client->Sync());
    // The payload alone uses up the whole frame limit, so the type, channel and name push it over.
    // Neither refusal may cost the client its connection or its registration.
    EXPECT_EQ(feed.Publish(kVaultChannel, "kav-v1", std::string(vxpush::kMaxFrameBytes, 'x')), 0u);
    EXPECT_EQ(feed.Publish(kVaultChannel, "", "no name"), 0u);
    ExpectNothingPending(*client);
    EXPECT_EQ(feed.Registrations().size(), 1u);
}

TEST_F(PushFeedTest, PortInUseFailsToStart) {
    PushFeed second;
    EXPECT_FALSE(second.Start(feed.Port()));
    EXPECT_FALSE(feed.Start(0));  // already running
    // The refused restart must not clear the port of the running feed.
    EXPECT_NE(feed.Port(), 0);
}

}  // namespace
}  // namespace testbed
