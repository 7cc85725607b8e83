// Faults scripted per request through the admin API: statuses with an error
// body, drops, delays ended by the test, cut bodies, wrong hashes, missing or
// expired tokens, other header spellings, patch shapes and empty signatures.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

// Googletest builds a new fixture object for each test, so every test starts with its own server,
// session and uploaded file, and a fault left unspent at the end of one test cannot reach the
// next.
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.Bind());
        // The 10000 bytes of 'f' are a known body: later tests compare downloads with the same
        // string, and a shorter one shows a cut.
        file = Parse<kavora::ServiceItem>(session.Upload("f.bin", std::string(10000, 'f')));
        filePath = "/pyrel/files/" + std::to_string(file.id());
    }
    // Waits until the server holds `count` delayed requests.
    void WaitHeld(size_t count) {
        // Polls for an exact match over all endpoints, with no time limit: a count that never
        // comes up keeps the test spinning here. Call it before counting or releasing, since a
        // request sent from another thread may not have arrived yet.
        while (std::stoul(session.Admin("GET", "/held").at("held")) != count)
            std::this_thread::yield();
    }
    LocalTestbed server;
    // Must stay declared after server: members are initialised in declaration order, and this
    // initialiser reads the server's endpoint.
    Session session{server.endpoint()};
    kavora::ServiceItem file;
    std::string filePath;
};

TEST_F(FaultTest, StatusesCarryAnErrorBodyForTheirCount) {
    for (int status : {430, 433, 435, 437, 505, 503, 429, 500}) {
        session.Fault("kind=status&status=" + std::to_string(status) +
                      "&minor=57&path=/pyrel/listings&count=2");
        // With count=2 both requests get the scripted status and the third, after the loop, gets
        // 200. The script is thus used up before the next status is installed on the same path.
        for (int i = 0; i < 2; ++i) {
            auto r = session.Get("/pyrel/listings/delta");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, status);
            EXPECT_EQ(MinorOf(r), 57);
        }
        EXPECT_EQ(session.Get("/pyrel/listings/delta")->status, 200) << status;
    }
    // skip lets the first requests through: a 401 on the third call.
    session.Fault("kind=status&status=401&skip=2&path=/pyrel/serviceitems");
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 200);
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 200);
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 401);
    // The script names no count, so it is spent after the one 401 and the fourth call succeeds.
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 200);
    // Another client's requests are untouched by this session's faults.
    Session other(server.endpoint());
    ASSERT_TRUE(other.Bind());
    // The path is only the start of the requested one, and the fault still applies. The other
    // session asks first, which shows that its request does not use up this session's fault.
    session.Fault("kind=status&status=500&path=/pyrel");
    EXPECT_EQ(other.Get("/pyrel/serviceitems")->status, 200);
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 500);
}

// A release or a count for one endpoint concerns only that endpoint's
// requests: tests that share a server never free each other's.
TEST_F(FaultTest, DelaysAreReleasedAndCountedPerEndpoint) {
    Session other(server.endpoint());
    ASSERT_TRUE(other.Bind());
    session.Fault("kind=delay&path=/pyrel/listings");
    other.Fault("kind=delay&path=/pyrel/listings");
    // Each thread fills only its own slot, and the test reads a slot only after joining that
    // thread, so no lock is needed.
    std::optional<httplib::Result> mine, theirs;
    std::thread first([&] { mine.emplace(session.Get("/pyrel/listings/delta")); });
    std::thread second([&] { theirs.emplace(other.Get("/pyrel/listings/delta")); });
    WaitHeld(2);
    // This selects the endpoint of `other`, so the release below ends the second thread's request
    // and leaves the first one held.
    const std::string ours = "?endpoint=" + other.guid;
    EXPECT_EQ(std::stoul(session.Admin("GET", "/held" + ours).at("held")), 1u);
    EXPECT_EQ(std::stoul(session.Admin("POST", "/release" + ours).at("released")), 1u);
    second.join();
    // Two checks in one: the optional was filled, and the result inside it holds a response.
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ(std::stoul(session.Admin("GET", "/held").at("held")), 1u);
    EXPECT_EQ(std::stoul(session.Admin("GET", "/held" + ours).at("held")), 0u);
    // Has to come before the join, because the first thread cannot finish while its request is
    // held.
    session.Admin("POST", "/release");
    first.join();
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->status, 200);
}

TEST_F(FaultTest, DropAndTruncateCutTheConnection) {
    session.Fault("kind=drop&path=" + filePath);
    auto dropped = session.Get(filePath);
    EXPECT_FALSE(dropped);
    session.Fault("kind=truncate&path=" + filePath);
    auto cut = session.Get(filePath);
    // The client may report a cut body as a failed request or as a short one, so either passes.
    EXPECT_TRUE(!cut || cut->body.size() < 10000);
    session.Fault("kind=truncate&path=/pyrel/listings");
    auto cutListing = session.Get("/pyrel/listings?recursive=true");
    EXPECT_TRUE(!cutListing || !Parse<kavora::ServiceItemList>(cutListing).service_items_size());
    // The earlier drop and truncate were each spent on one request, so the file now arrives whole.
    EXPECT_EQ(session.Get(filePath)->body, std::string(10000, 'f'));
}

TEST_F(FaultTest, DelayHoldsUntilReleased) {
    session.Fault("kind=delay&path=/pyrel/listings");
    std::optional<httplib::Result> held;
    std::thread waiter([&] { held.emplace(session.Get("/pyrel/listings/delta")); });
    WaitHeld(1);
    EXPECT_EQ(std::stoul(session.Admin("POST", "/release").at("released")), 1u);
    waiter.join();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->status, 200);

    // A client that gives up ends its delay as well.
    session.Fault("kind=delay&path=/pyrel/listings");
    httplib::Client impatient("http://" + server.Get("http_url").substr(7));
    // Zero seconds plus 300000 microseconds, so the client stops waiting after 0.3 s.
    impatient.set_read_timeout(0, 300000);  // the client's own time-out ends its wait
    std::thread gaveUp([&] { impatient.Get("/pyrel/listings/delta", session.VaultHeaders()); });
    gaveUp.join();
    // No release is sent here, so the count can return to zero only because the server lets go of
    // the abandoned request.
    WaitHeld(0);
}

// Tests share one testbed: releasing, counting and clearing for an endpoint
// leave the delays and faults of another endpoint alone.
TEST_F(FaultTest, ReleaseCountAndClearKeepToTheirEndpoint) {
    Session other{server.endpoint()};
    ASSERT_TRUE(other.Bind());
    const std::string theirs = "?endpoint=" + other.guid;
    session.Fault("kind=delay&path=/pyrel/listings");
    other.Fault("kind=delay&path=/pyrel/listings");
    std::optional<httplib::Result> mine, held;
    std::thread mineWaits([&] { mine.emplace(session.Get("/pyrel/listings/delta")); });
    std::thread theirsWaits([&] { held.emplace(other.Get("/pyrel/listings/delta")); });
    WaitHeld(2);
    EXPECT_EQ(session.Admin("GET", "/held" + theirs).at("held"), "1");
    EXPECT_EQ(session.Admin("POST", "/release" + theirs).at("released"), "1");
    theirsWaits.join();
    ASSERT_TRUE(held && *held);
    EXPECT_EQ((*held)->status, 200);
    EXPECT_EQ(session.Admin("GET", "/held").at("held"), "1") << "the other delay still holds";
    EXPECT_EQ(session.Admin("POST", "/release").at("released"), "1");  // no endpoint: all
    mineWaits.join();
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ((*mine)->status, 200);

    session.Fault("kind=status&status=500&path=/pyrel/listings");
    other.Fault("kind=status&status=500&path=/pyrel/listings");
    // Clears only the other endpoint's script: its next request succeeds while this session's
    // fault still answers 500.
    session.Admin("DELETE", "/faults" + theirs);
    EXPECT_EQ(other.Get("/pyrel/listings/delta")->status, 200);
    EXPECT_EQ(session.Get("/pyrel/listings/delta")->status, 500);
}

TEST_F(FaultTest, AnswersWithWrongHashNoTokenOtherSpellings) {
    session.Fault("kind=wrong_hash&path=" + filePath);
    auto wrong = session.Get(filePath);
    EXPECT_EQ(wrong->body, std::string(10000, 'f'));
    // Only the header is falsified; the body checked above is intact, so a client can notice the
    // mismatch only by comparing hashes.
    EXPECT_NE(wrong->get_header_value("x-kavora-filehash"), file.hash());

    session.Fault("kind=no_token&path=/pyrel/listings");
    auto noToken = session.Get("/pyrel/listings/delta");
    EXPECT_EQ(noToken->status, 200);
    EXPECT_FALSE(noToken->has_header("x-kavora-token"));

    session.Fault("kind=no_last_modified&path=/pyrel/listings");
    EXPECT_FALSE(session.Get("/pyrel/listings/delta")->has_header("Last-Modified"));

    // The names as sent, read back from the request log.
    session.Admin("DELETE", "/log");
    session.Fault("kind=spelling&path=" + filePath);
    session.Get(filePath);
    // Header lookup in httplib ignores case, so the spelling can be checked only in the raw log.
    // The log was cleared first because the earlier download of this file could have left the
    // usual spelling in it.
    const std::string log = session.Admin("GET", "/log").at("_body");
    EXPECT_NE(log.find("\t<X-Kavora-Filehash: "), std::string::npos) << log;
    EXPECT_EQ(log.find("\t<x-kavora-filehash: "), std::string::npos) << log;
}

TEST_F(FaultTest, ExpiredTokenIsRefusedFromThenOn) {
    session.Fault("kind=expire_token&path=/pyrel/listings");
    EXPECT_EQ(session.Get("/pyrel/listings/delta")->status, 401);
    // The fault was scripted for the listings path only, so a 401 here comes from the token itself
    // being refused. Binding again restores access.
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 401);
    ASSERT_TRUE(session.Bind());
    EXPECT_EQ(session.Get("/pyrel/serviceitems")->status, 200);
}

TEST_F(FaultTest, PatchShapesAndEmptySignature) {
    // Gives the same path new content of equal length, so the bytes alone tell the new revision
    // from the old.
    session.Admin("POST", "/files?vault=" + server.Get("vault_id") + "&path=/f.bin",
                  std::string(10000, 'g'));
    const std::string sync = "/sync/sync/" + std::to_string(file.id());
    session.Fault("kind=patch_whole&path=" + sync);
    auto whole = session.Get(sync + "?start_revision=1");
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole->body, std::string(10000, 'g'));
    session.Fault("kind=patch_other&path=" + sync);
    EXPECT_EQ(session.Get(sync + "?start_revision=1")->get_header_value("Content-Type"),
              "text/html");
    session.Fault("kind=empty_signature&path=" + sync);
    auto empty = session.Get(sync);
    EXPECT_EQ(empty->status, 200);
    EXPECT_TRUE(empty->body.empty());
    session.Fault("kind=redirect&location=http://127.0.0.1:1/elsewhere&path=" + sync);
    auto moved = session.Get(sync);
    // Seeing the 307 itself shows that the session does not follow redirects, so nothing has to
    // listen at the target address.
    EXPECT_EQ(moved->status, 307);
    EXPECT_EQ(moved->get_header_value("Location"), "http://127.0.0.1:1/elsewhere");
}

TEST_F(FaultTest, BadFaultScriptsAreRefused) {
    for (const char* query :
         {"kind=nonsense", "kind=status&status=42", "kind=status&count=0", ""}) {
        // Starts at zero so that a call which never sets the status fails the check.
        int status = 0;
        session.Admin("POST", std::string("/faults?") + query, "", &status);
        EXPECT_EQ(status, 400) << query;
    }
}

}  // namespace
}  // namespace tbtest
