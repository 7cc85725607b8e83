// Transfers: whole and ranged downloads, uploads and their checks, the
// signature, patch downloads and delta uploads through the project's codec,
// resumable uploads, quotas.
#include <gtest/gtest.h>

#include <random>

#include "service/backend/tests/KavTestStreams.h"
#include "testbed/tests/TestbedHarness.h"

namespace tbtest {
namespace {

std::string Bytes(const kavtest::Bytes& b) {
    return std::string(b.begin(), b.end());
}
kavtest::Bytes Vec(const std::string& s) {
    return kavtest::Bytes(s.begin(), s.end());
}

std::string RandomText(size_t size, uint32_t seed) {
    return Bytes(kavtest::RandomBytes(size, seed));
}

// The server is declared before the session because the session's initializer reads its endpoint;
// members go in reverse order, so the session ends while the server still runs. Each test gets a
// fixture of its own and so starts with an emptied folder.
class TransferTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a bound
    // session.
    void SetUp() override { ASSERT_TRUE(session.Bind()); }
    LocalTestbed server;
    Session session{server.endpoint()};
};

TEST_F(TransferTest, UploadThenDownloadWithItsHeaders) {
    const std::string content = RandomText(300000, 1);
    auto up = session.Upload("file.bin", content);
    ASSERT_EQ(up->status, 200);
    // The file is the only one in a fresh vault, so the quota header is expected to equal its
    // size, 300000.
    EXPECT_EQ(up->get_header_value("x-kavora-quota"), std::to_string(content.size()));
    const auto item = Parse<kavora::ServiceItem>(up);
    EXPECT_EQ(item.hash(), "SHA256 " + Sha256Hex(content));
    // The time that Upload sends unless the caller replaces it.
    EXPECT_EQ(item.os_updated_at(), 1700000000u);

    auto down = session.Get("/pyrel/files/" + std::to_string(item.id()));
    ASSERT_EQ(down->status, 200);
    EXPECT_EQ(down->body, content);
    EXPECT_EQ(down->get_header_value("x-kavora-filehash"), item.hash());
    EXPECT_EQ(down->get_header_value("x-kavora-revision"), "1");
    EXPECT_EQ(down->get_header_value("x-kavora-filesize"), std::to_string(content.size()));
    EXPECT_EQ(down->get_header_value("x-kavora-modtime"), "1700000000");
    EXPECT_EQ(down->get_header_value("Content-Length"), std::to_string(content.size()));
    EXPECT_FALSE(down->get_header_value("x-kavora-token").empty());

    // Both ends of the range are included: 1000-1999 is 1000 bytes.
    auto ranged =
        session.Get("/pyrel/files/" + std::to_string(item.id()), {{"Range", "bytes=1000-1999"}});
    ASSERT_EQ(ranged->status, 206);
    EXPECT_EQ(ranged->body, content.substr(1000, 1000));
}

// The cases share one vault and their order matters. The bad uploads aim at the root or at a
// refused folder; had one been kept in the root as ok.txt, the later "root path" case would meet a
// taken name and not get 200. That case then stores the file which makes "name taken" a conflict.
TEST_F(TransferTest, UploadIsCheckedBeforeItIsKept) {
    const auto folder = session.CreateFolder("dir");
    const auto sub = session.CreateFolder("sub", folder.id());
    struct Case {
        const char* what;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"wrong hash", {{"x-kavora-filehash", "SHA256 " + std::string(64, 'a')}}, 400},
        {"wrong size", {{"x-kavora-filesize", "5"}}, 400},
        {"climbing name", {{"x-kavora-filename", Base64("..")}}, 400},
        {"name with a slash", {{"x-kavora-filename", Base64("a/b")}}, 400},
        {"name not Base64", {{"x-kavora-filename", "%%%"}}, 400},
        {"unknown folder id", {{"x-kavora-folder", "123456"}}, 404},
        {"climbing folder path", {{"x-kavora-folder", Base64("\\dir\\..\\..\\")}}, 400},
        {"folder path", {{"x-kavora-folder", Base64("\\dir\\sub\\")}}, 200},
        {"root path", {{"x-kavora-folder", Base64("\\")}}, 200},
        {"name taken", {{"x-kavora-folder", Base64("\\")}}, 409},
    };
    // Each case's headers replace the correct ones Upload would send. The content is 7 bytes long,
    // so a declared size of 5 is wrong.
    for (const Case& c : cases) {
        auto r = session.Upload("ok.txt", "content", 0, c.headers);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    auto listing =
        Parse<kavora::ServiceItemList>(session.Get("/pyrel/listings/" + std::to_string(sub.id())));
    // Exactly one item: only the "folder path" case may have reached this folder.
    ASSERT_EQ(listing.service_items_size(), 1);
    EXPECT_EQ(listing.service_items(0).path(), "/dir/sub/ok.txt");
}

TEST_F(TransferTest, QuotaIsEnforced) {
    session.Admin("PUT", "/vaults?vault=" + server.Get("vault_id") + "&quota=1000");
    // Of 1000 bytes, a takes 600; b would make 1200 and is refused; c makes exactly 1000 and fits.
    // So the limit itself is allowed, and the refused b must not have been counted.
    EXPECT_EQ(session.Upload("a", std::string(600, 'a'))->status, 200);
    EXPECT_EQ(session.Upload("b", std::string(600, 'b'))->status, 413);
    EXPECT_EQ(session.Upload("c", std::string(400, 'c'))->status, 200);
    // Uploads without a declared length are bounded as they stream.
    httplib::Headers headers = session.VaultHeaders();
    // Neither size nor hash is sent. The vault is already full, so the server can only find out
    // from the body itself that it does not fit.
    headers.emplace("x-kavora-filename", Base64("d"));
    std::string big(5000, 'd');
    auto r = session.http.Put(
        "/pyrel/files/", headers,
        [&](size_t offset, httplib::DataSink& sink) {
            // 5000 bytes go out in 50 pieces of 100, so a piece never reaches past the end of the
            // string; done() is called when the offset is 5000.
            if (offset >= big.size())
                sink.done();
            else
                sink.write(big.data() + offset, 100);
            return true;
        },
        "binary/octet-stream");
    // The server may close the connection while the body is still being sent, and then there is no
    // answer to read. Only an answer that does arrive has to be 413.
    if (r) {
        EXPECT_EQ(r->status, 413);
    }
}

TEST_F(TransferTest, SignaturePatchAndDeltaUploadUseTheCodec) {
    const std::string v1 = RandomText(200000, 7);
    std::string v2 = v1;
    // Ten bytes are replaced in place and four appended, so v2 has 200004 bytes and shares nearly
    // all of them with v1.
    v2.replace(100000, 10, "0123456789");
    v2 += "tail";
    const auto item = Parse<kavora::ServiceItem>(session.Upload("d.bin", v1));
    const std::string id = std::to_string(item.id());

    // The signature of revision 1, then a delta to v2 sent with the new hash.
    auto signature = session.Get("/sync/sync/" + id);
    ASSERT_EQ(signature->status, 200);
    EXPECT_EQ(signature->get_header_value("Content-Type"),
              "application/vnd.vorlinde.com.kavora.signature+rabin");
    // The server's signature must be byte for byte what the codec computes locally from v1.
    EXPECT_EQ(Vec(signature->body), kavtest::Signature(Vec(v1)));
    const std::string delta = Bytes(kavtest::Delta(Vec(signature->body), Vec(v2)));
    // Below 100002 bytes: the delta must reuse v1 and not carry v2 whole.
    ASSERT_LT(delta.size(), v2.size() / 2);

    // The cases run in order on one file. The first four must leave it at revision 1, or "good"
    // could not succeed from there. "good" makes revision 2, so the same request sent again starts
    // from a stale revision and gets 409.
    struct Case {
        const char* what;
        std::string startRevision;
        std::string hash;
        std::string body;
        int status;
    } cases[] = {
        {"stale start revision", "0", Sha256Hex(v2), delta, 409},
        {"no start revision", "", Sha256Hex(v2), delta, 400},
        {"hash of something else", "1", Sha256Hex("other"), delta, 400},
        {"not a delta", "1", Sha256Hex(v2), "\x07garbage", 400},
        {"good", "1", Sha256Hex(v2), delta, 200},
        {"replayed", "1", Sha256Hex(v2), delta, 409},
    };
    for (const Case& c : cases) {
        httplib::Headers headers = {{"x-kavora-filehash", "SHA256 " + c.hash},
                                    {"x-kavora-modtime", "1700000001"}};
        // An empty revision leaves the header out altogether, which is a different case from a
        // wrong one.
        if (!c.startRevision.empty())
            headers.emplace("x-kavora-start-revision", c.startRevision);
        auto r = session.Put("/sync/sync/" + id, c.body, headers,
                             "application/vnd.vorlinde.com.kavora.delta+rabin");
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->status, c.status) << c.what;
    }
    EXPECT_EQ(session.Get("/pyrel/files/" + id)->body, v2);

    // The patch from revision 1 rebuilds v2 from v1; from the current one it is 304.
    auto patch = session.Get("/sync/sync/" + id + "?start_revision=1");
    ASSERT_EQ(patch->status, 200);
    EXPECT_EQ(patch->get_header_value("Content-Type"),
              "application/vnd.vorlinde.com.kavora.delta+rabin");
    EXPECT_EQ(patch->get_header_value("x-kavora-revision"), "2");
    kavtest::Bytes rebuilt;
    ASSERT_EQ(kavtest::Patch(Vec(v1), Vec(patch->body), &rebuilt), KAV_OK);
    EXPECT_EQ(Bytes(rebuilt), v2);
    EXPECT_EQ(session.Get("/sync/sync/" + id + "?start_revision=2")->status, 304);
    // The file never had a revision 77, so there is no base for a patch and the whole content is
    // expected, under another content type.
    auto whole = session.Get("/sync/sync/" + id + "?start_revision=77");
    EXPECT_EQ(whole->get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(whole->body, v2);
}

// Follows one upload of 100000 bytes through its states: nothing stored, 40000 bytes stored, four
// refused pieces, then the rest. The status query between the steps shows what the server holds.
TEST_F(TransferTest, ResumableUploadWithStatusQuery) {
    const std::string content = RandomText(100000, 3);
    kavora::ServiceItem input;
    input.set_parent_serviceitem_id(0);
    input.set_name("C:\\local\\path\\big.bin");  // a path as given: its last name counts
    input.set_size(content.size());
    input.set_hash("SHA256 " + Sha256Hex(content));
    auto created = session.Post("/pyrel/files/resumable", input.SerializeAsString());
    ASSERT_EQ(created->status, 201);
    const std::string location = created->get_header_value("Location");
    // "?upload_id=" is 11 characters long, so this takes what follows it.
    const std::string uid = location.substr(location.find("?upload_id=") + 11);
    ASSERT_FALSE(uid.empty());
    const std::string total = std::to_string(content.size());
    // An empty body with "*" in place of the range asks how much has arrived and adds nothing.
    const auto status = [&] {
        return session.Put("/pyrel/files?upload_id=" + uid, "",
                           {{"Content-Range", "bytes */" + total}}, "");
    };
    auto none = status();
    EXPECT_EQ(none->status, 308);
    // With nothing stored there is no Range header, since a first-last range cannot express zero
    // bytes.
    EXPECT_FALSE(none->has_header("Range"));

    auto half = session.Put("/pyrel/files/?upload_id=" + uid, content.substr(0, 40000),
                            {{"Content-Range", "bytes 0-39999/" + total}}, "binary/octet-stream");
    EXPECT_EQ(half->status, 308);
    EXPECT_EQ(status()->get_header_value("Range"), "bytes=0-39999");

    // With 40000 bytes stored the next piece must start at 40000. Starting at 50000 would leave
    // 40000-49999 unfilled; the last case announces 10 bytes and sends 5.
    struct Case {
        const char* range;
        size_t bodyBytes;
        int status;
    } refusals[] = {
        {"bytes 50000-99999/100000", 50000, 416},  // leaves a gap
        {"bytes 40000-49999/99999", 10000, 400},   // another total
        {"bytes x-y/100000", 10, 400},
        {"bytes 40000-40009/100000", 5, 400},  // short of its range
    };
    for (const Case& c : refusals) {
        auto r = session.Put("/pyrel/files/?upload_id=" + uid, std::string(c.bodyBytes, 'z'),
                             {{"Content-Range", c.range}}, "binary/octet-stream");
        EXPECT_EQ(r->status, c.status) << c.range;
    }
    // None of the refused pieces may have moved the end of the stored bytes.
    EXPECT_EQ(status()->get_header_value("Range"), "bytes=0-39999");
    // The remaining 60000 bytes complete the total, so this answer is 200 with the item and no
    // longer 308.
    auto rest =
        session.Put("/pyrel/files/?upload_id=" + uid, content.substr(40000),
                    {{"Content-Range", "bytes 40000-99999/" + total}}, "binary/octet-stream");
    ASSERT_EQ(rest->status, 200);
    const auto item = Parse<kavora::ServiceItem>(rest);
    EXPECT_EQ(item.name(), "big.bin");
    EXPECT_EQ(session.Get("/pyrel/files/" + std::to_string(item.id()))->body, content);
    EXPECT_EQ(status()->status, 404);  // the session is over

    // A path that climbs is refused; bytes that do not match the hash are not kept.
    input.set_name("..\\escape.bin");
    EXPECT_EQ(session.Post("/pyrel/files/resumable", input.SerializeAsString())->status, 400);
    input.set_name("wrong.bin");
    auto wrong = session.Post("/pyrel/files/resumable", input.SerializeAsString());
    const std::string wl = wrong->get_header_value("Location");
    // Sent without Content-Range, as the whole body at once. Its length matches the declared size,
    // so only the hash can give it away.
    auto mismatch = session.Put("/pyrel/files/?upload_id=" + wl.substr(wl.find("=") + 1),
                                std::string(content.size(), 'w'), {}, "binary/octet-stream");
    EXPECT_EQ(mismatch->status, 400);
}

}  // namespace
}  // namespace tbtest
