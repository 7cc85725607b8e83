// Service items and listings: create, move, rename, delete, revisions,
// restore, the three listings and the delta listing's change marks.
#include <gtest/gtest.h>

#include <set>

#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

// Drives the item and listing endpoints through a bound client session and checks the status codes
// and the protobuf messages parsed from the answers. Each test gets its own server and session, so
// ids, paths and counts start afresh and the exact totals hold. SetUp binds the session first, and
// a failed bind keeps the test body from running. The tests are stateful from top to bottom: later
// steps use the ids, revisions and change marks that earlier requests returned. Session is
// declared after the server whose endpoint it takes, so it is also destroyed before it.
class ItemTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(session.Bind()); }
    // The id in the URL selects the item, and the body carries the wanted name and parent. A
    // status of -1 means that no response came, which no expected HTTP status can match.
    kavora::ServiceItem Update(uint64_t id, const kavora::ServiceItem& body, int* status) {
        auto r = session.Put("/pyrel/serviceitems/" + std::to_string(id) + "?BLOCK=true",
                             body.SerializeAsString());
        *status = r ? r->status : -1;
        return Parse<kavora::ServiceItem>(r);
    }
    LocalTestbed server;
    Session session{server.endpoint()};
};

TEST_F(ItemTest, CreateFolderChecksNameParentAndConflicts) {
    int status = 0;
    const auto a = session.CreateFolder("a", 0, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(a.path(), "/a");
    const auto b = session.CreateFolder("b", a.id(), &status);
    EXPECT_EQ(b.path(), "/a/b");
    // Parent 0 is the root, where "a" already exists, hence 409; 987654321 is an id never given
    // out, hence 404. The name with a NUL needs its explicit length of 4, since a plain literal
    // would end at the NUL and send the acceptable name "n".
    struct Case {
        std::string name;
        uint64_t parent;
        int status;
    } cases[] = {
        {"a", 0, 409},
        {"..", 0, 400},
        {".", 0, 400},
        {"x/y", 0, 400},
        {"x\\y", 0, 400},
        {"", 0, 400},
        {std::string("n\0ul", 4), 0, 400},
        {"c", 987654321, 404},
        {std::string(300, 'n'), 0, 400},
    };
    for (const Case& c : cases) {
        session.CreateFolder(c.name, c.parent, &status);
        EXPECT_EQ(status, c.status) << c.name;
    }
    // A file is never made here.
    kavora::ServiceItem file;
    file.set_name("f");
    file.set_type(kavora::FILE);
    EXPECT_EQ(session.Post("/pyrel/serviceitems", file.SerializeAsString())->status, 400);
    // A parent that is gone answers 410.
    ASSERT_EQ(
        session.Delete("/pyrel/serviceitems/" + std::to_string(a.id()) + "?hard_delete=false")
            ->status,
        200);
    // The soft-deleted folder's id is still known to the server, so it answers 410 here, unlike
    // the 404 for an id that never existed.
    session.CreateFolder("c", a.id(), &status);
    EXPECT_EQ(status, 410);
}

TEST_F(ItemTest, MoveAndRenameIgnoreThePathInTheBody) {
    int status = 0;
    const auto a = session.CreateFolder("a");
    const auto b = session.CreateFolder("b");
    const auto file = Parse<kavora::ServiceItem>(session.Upload("f.txt", "content", a.id()));
    kavora::ServiceItem body = file;
    body.set_path("C:\\Users\\someone\\Sync\\f.txt");  // a local path, as the client sends it
    // Only the parent differs from the stored item, so the change is reported as MOVED, and the
    // new path is built from b and the kept name: /b/f.txt.
    body.set_parent_serviceitem_id(b.id());
    auto moved = Update(file.id(), body, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(moved.path(), "/b/f.txt");
    EXPECT_EQ(moved.change_type(), kavora::MOVED);
    // Starting again from the answer keeps b as the parent, so the name is the only difference and
    // the change counts as RENAMED.
    body = moved;
    body.set_name("g.txt");
    auto renamed = Update(file.id(), body, &status);
    EXPECT_EQ(renamed.path(), "/b/g.txt");
    EXPECT_EQ(renamed.change_type(), kavora::RENAMED);

    // Refusals: a taken name, a bad name, a folder into itself, an unknown target.
    struct Case {
        // The rows run in order against the same tree, and the first one really moves the file.
        // Renaming b to "a" meets the folder /a at the root (409), and a with itself as parent is
        // refused with 403.
        uint64_t id;
        std::string name;
        uint64_t parent;
        int status;
    } cases[] = {
        {file.id(), "g.txt", a.id(), 200},  // back into a: free there
        {b.id(), "a", 0, 409},
        {file.id(), "..", a.id(), 400},
        {a.id(), "a", a.id(), 403},
        {a.id(), "a", 424242, 404},
    };
    for (const Case& c : cases) {
        // Just the name and the parent are set: the item is identified by the URL alone.
        kavora::ServiceItem input;
        input.set_name(c.name);
        input.set_parent_serviceitem_id(c.parent);
        Update(c.id, input, &status);
        EXPECT_EQ(status, c.status) << c.name << " into " << c.parent;
    }
    // A folder moved below its own child is refused too.
    const auto child = session.CreateFolder("child", a.id());
    // The child lies at /a/child, so accepting this would make a loop in which a and child are
    // each other's parent, cut off from the root.
    kavora::ServiceItem into;
    into.set_name("a");
    into.set_parent_serviceitem_id(child.id());
    Update(a.id(), into, &status);
    EXPECT_EQ(status, 403);
}

TEST_F(ItemTest, DeleteRevisionsAndRestore) {
    const auto first = Parse<kavora::ServiceItem>(session.Upload("r.txt", "one"));
    auto update =
        session.Put("/pyrel/files/" + std::to_string(first.id()), "two",
                    {{"x-kavora-filehash", "SHA256 " + Sha256Hex("two")}}, "binary/octet-stream");
    ASSERT_EQ(update->status, 200);
    const std::string id = std::to_string(first.id());
    auto revisions =
        Parse<kavora::ServiceItemList>(session.Get("/pyrel/serviceitems/" + id + "/revisions"));
    // Revisions are listed oldest first: the upload of "one" is at index 0 and the update to "two"
    // at index 1.
    ASSERT_EQ(revisions.service_items_size(), 2);
    EXPECT_EQ(revisions.service_items(1).hash(), "SHA256 " + Sha256Hex("two"));

    auto deleted = session.Delete("/pyrel/serviceitems/" + id + "?hard_delete=false");
    EXPECT_EQ(deleted->status, 200);
    EXPECT_EQ(deleted->get_header_value("x-kavora-quota"), "0");
    // The item is already deleted, so a second delete and a download both answer 410 rather than
    // 404.
    EXPECT_EQ(session.Delete("/pyrel/serviceitems/" + id + "?hard_delete=false")->status, 410);
    EXPECT_EQ(session.Get("/pyrel/files/" + id)->status, 410);

    // The client restores with a GET.
    auto restored = session.Get("/pyrel/serviceitems/" + id + "/restore?revision=1");
    ASSERT_EQ(restored->status, 200);
    EXPECT_EQ(Parse<kavora::ServiceItem>(restored).change_type(), kavora::RESTORED);
    // The revision parameter counts from 1, so revision=1 is index 0 of the list above and brings
    // back "one", not the latest content "two".
    EXPECT_EQ(session.Get("/pyrel/files/" + id)->body, "one");
    // The item is live again here, so the 404 comes from the revision alone: below the first,
    // beyond the last, not a number, and empty.
    for (const char* bad : {"0", "99", "x", ""}) {
        EXPECT_EQ(session.Get("/pyrel/serviceitems/" + id + "/restore?revision=" + bad)->status,
                  404)
            << bad;
    }
    // An unknown id, text, a negative number and one too large for 64 bits must all fail; the
    // check leaves open which error each one gets.
    for (const char* path :
         {"/pyrel/serviceitems/77777", "/pyrel/serviceitems/abc", "/pyrel/serviceitems/-1",
          "/pyrel/serviceitems/99999999999999999999999"}) {
        EXPECT_GE(session.Get(path)->status, 400) << path;
    }
}

TEST_F(ItemTest, ListingsAndTheDeltaListing) {
    auto root = session.Get("/pyrel/serviceitems");
    EXPECT_EQ(Parse<kavora::ServiceItem>(root).id(), 0u);
    const auto a = session.CreateFolder("a");
    session.Upload("top.txt", "t");
    session.Upload("in.txt", "i", a.id());

    auto full = session.Get("/pyrel/listings?recursive=true");
    const auto all = Parse<kavora::ServiceItemList>(full);
    ASSERT_EQ(all.service_items_size(), 3);
    std::set<std::string> paths;
    for (const auto& item : all.service_items()) paths.insert(item.path());
    // Listings write a folder's path with a trailing slash, "/a/", while the answer to creating a
    // folder gives "/a". The set makes the comparison independent of order.
    EXPECT_EQ(paths, (std::set<std::string>{"/a/", "/top.txt", "/a/in.txt"}));
    EXPECT_FALSE(full->get_header_value("Last-Modified").empty());
    // Without recursive=true just the direct children count: a and top.txt at the root, then
    // in.txt alone below a.
    EXPECT_EQ(Parse<kavora::ServiceItemList>(session.Get("/pyrel/listings/")).service_items_size(),
              2);
    EXPECT_EQ(
        Parse<kavora::ServiceItemList>(session.Get("/pyrel/listings/" + std::to_string(a.id())))
            .service_items_size(),
        1);
    EXPECT_EQ(session.Get("/pyrel/listings/4242")->status, 404);

    auto delta = session.Get("/pyrel/listings/delta");
    ASSERT_EQ(delta->status, 200);
    // The mark is sent back unchanged in If-Modified-Since; the test treats it as opaque and never
    // computes one.
    const std::string mark = delta->get_header_value("Last-Modified");
    EXPECT_FALSE(delta->get_header_value("x-kavora-token").empty());
    EXPECT_EQ(Parse<kavora::ServiceItemRevisionList>(delta).revisions_size(), 3);

    // Nothing new: 304 with the token still sent.
    auto same = session.Get("/pyrel/listings/delta", {{"If-Modified-Since", mark}});
    EXPECT_EQ(same->status, 304);
    EXPECT_FALSE(same->get_header_value("x-kavora-token").empty());
    // Two changes within the same second are both seen.
    session.Admin("POST", "/files?vault=" + server.Get("vault_id") + "&path=/a/x.txt", "x");
    session.Admin("PUT",
                  "/items?vault=" + server.Get("vault_id") + "&path=/top.txt&name=moved.txt");
    auto changed = session.Get("/pyrel/listings/delta", {{"If-Modified-Since", mark}});
    ASSERT_EQ(changed->status, 200);
    const auto list = Parse<kavora::ServiceItemRevisionList>(changed);
    // Only what came after the mark is listed, oldest first, and the rename appears under its new
    // path.
    ASSERT_EQ(list.revisions_size(), 2);
    EXPECT_EQ(list.revisions(0).change_type(), kavora::CREATED);
    EXPECT_EQ(list.revisions(1).change_type(), kavora::RENAMED);
    EXPECT_EQ(list.revisions(1).path(), "/moved.txt");
    // A mark this server never gave lists from the start.
    for (const char* foreign : {"Sat, 12 Dec 2026 10:00:00 GMT", "99999999", "-1"}) {
        auto r = session.Get("/pyrel/listings/delta", {{"If-Modified-Since", foreign}});
        // Five is the three first creations plus the two later changes. The renamed file counts
        // twice, since the list holds revisions and not items.
        EXPECT_EQ(Parse<kavora::ServiceItemRevisionList>(r).revisions_size(), 5) << foreign;
    }
}

}  // namespace
}  // namespace tbtest
