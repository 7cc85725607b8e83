// The lifecycle-reporting service of the testbed, through plain HTTP requests.
#include <gtest/gtest.h>

#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

// Sends reports to the lifecycle service over HTTP, then reads back in-process what the server
// recorded, through the same LocalTestbed object. The form decoder is also tested directly,
// without a server. The recorded reports are checked by index, so the order of the requests
// matters.
class LifecycleServiceTest : public ::testing::Test {
protected:
    LocalTestbed server;
    Session session{server.endpoint()};
};

// A plus is a space, %E9 is the single character U+00E9 and not a UTF-8 byte, and %uXXXX is one
// UTF-16 unit, so D83D and DE00 join into U+1F600. Empty values and repeated names are kept, in
// order.
TEST(LifecycleForm, DecodesTheClientsOwnEncoding) {
    const auto pairs =
        testbed::DecodeLifecycleForm("a=x+y&b=%E9%2F%26&c=%u20AC%uD83D%uDE00&d=&a=2");
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (testbed::FormPairs{{u"a", u"x y"},
                                          {u"b", u"\u00E9/&"},
                                          {u"c", u"\u20AC\U0001F600"},
                                          {u"d", u""},
                                          {u"a", u"2"}}));
    for (const char* bad : {"novalue", "a=%4", "a=%u12", "a=%GG"}) {
        EXPECT_FALSE(testbed::DecodeLifecycleForm(bad)) << bad;
    }
}

TEST_F(LifecycleServiceTest, RecordsReportsAndAnswersAsScripted) {
    auto posted = session.Post("/lifecycle/SystemState", "HBVER=5.1&OPID=0&v=%E9+%u20AC", {},
                               "application/x-www-form-urlencoded; charset=utf-8");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    EXPECT_NE(posted->body.find("<created time=\""), std::string::npos);

    auto got = session.Get("/lifecycle/Heartbeat?HBVER=5.1&OPID=3");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);

    server.server().lifecycle.SetAnswer("/lifecycle/OEM", 503, "");
    auto refused =
        session.Post("/lifecycle/OEM", "OPID=7", {}, "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    auto malformed =
        session.Post("/lifecycle/OEM2", "OPID=%ZZ", {}, "application/x-www-form-urlencoded");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400);

    // All four requests are recorded, including the one answered 503 by script and the malformed
    // one answered 400, which is kept at index 3 with decoded unset.
    const auto reports = server.server().lifecycle.Reports();
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].method, "POST");
    EXPECT_EQ(*reports[0].Value(u"v"), u"\u00E9 \u20AC");
    EXPECT_EQ(reports[1].method, "GET");
    EXPECT_EQ(reports[1].query, "HBVER=5.1&OPID=3");
    EXPECT_EQ(*reports[1].Value(u"OPID"), u"3");
    EXPECT_FALSE(reports[3].decoded);
}

}  // namespace
}  // namespace tbtest
