// What the back end cannot be made to answer, against a small server of the
// test's own: a move or rename answered 200 with an empty body, answers that
// are not messages at all, and the bodies the client sends, which never carry
// a local path.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

class PyrelBodiesTest : public BackendFileFixture {
protected:
    void SetUp() override {
        BackendFileFixture::SetUp();
        const auto answer = [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_bodies.push_back(request.body);
            response.status = 200;
            response.set_header("Last-Modified", "Sat, 12 Dec 2026 18:00:00 GMT");
            response.body = m_answer;
        };
        m_server.Put(".*", answer);
        m_server.Post(".*", answer);
        m_server.Get(".*", answer);
        const int port = m_server.bind_to_any_port("127.0.0.1");
        // The socket listens once bound: requests wait for the accepting thread.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a stop before it would hang the join.
        while (!m_server.is_running()) {
            std::this_thread::yield();
        }
        m_base = W("http://127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(CreateModuleObject(&m_client), VOR_S_OK);
    }
    void TearDown() override {
        m_client->Release();
        m_server.stop();
        m_thread.join();
        BackendFileFixture::TearDown();
    }
    kavora::ServiceItem LastBody() {
        std::lock_guard lock(m_mutex);
        kavora::ServiceItem item;
        EXPECT_TRUE(!m_bodies.empty() && item.ParseFromString(m_bodies.back()));
        return item;
    }

    httplib::Server m_server;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_bodies;
    std::string m_answer;  // every answer's body
    std::u16string m_base;
    CPyrelClient* m_client = nullptr;
    std::u16string m_renewed;
    int32_t m_status = 0;
    int32_t m_minor = 0;
};

TEST_F(PyrelBodiesTest, EmptyAnswersAndBodiesWithoutLocalPaths) {
    kavora::ServiceItem item;
    item.set_id(7);
    item.set_name("old.txt");
    item.set_parent_serviceitem_id(3);
    item.set_path("C:\\Users\\ann\\Orve\\A\\B\\old.txt");

    // A move taken without an answer: the item is in its new parent.
    const uint64_t target = 11;
    kavora::ServiceItem moved;
    ASSERT_EQ(m_client->MoveServiceItem(m_base, u"token", item, &target, u"endpoint", &moved,
                                        &m_renewed, &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(moved.parent_serviceitem_id(), 11u);
    EXPECT_EQ(moved.name(), "old.txt");
    EXPECT_FALSE(LastBody().has_path());
    EXPECT_EQ(LastBody().parent_serviceitem_id(), 11u);

    // A rename taken without an answer: the new name and the path with it.
    kavora::ServiceItem renamed;
    ASSERT_EQ(m_client->RenameServiceItem(m_base, u"token", item, u"new.txt", u"endpoint", &renamed,
                                          &m_renewed, &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(renamed.name(), "new.txt");
    EXPECT_EQ(renamed.path(), "C:\\Users\\ann\\Orve\\A\\B\\new.txt");
    EXPECT_FALSE(LastBody().has_path());
    EXPECT_EQ(LastBody().name(), "new.txt");

    kavora::ServiceItem updated;
    ASSERT_EQ(m_client->UpdateServiceItem(m_base, u"token", u"endpoint", item, &updated, &m_renewed,
                                          &m_status, &m_minor),
              0);
    EXPECT_FALSE(LastBody().has_path());
    EXPECT_EQ(LastBody().id(), 7u);

    // The resumable announcement names the file, not where it lies.
    Write("report.bin", "content");
    std::u16string uploadId;
    ASSERT_EQ(
        m_client->GetResumableFileUploadId(m_base, u"token", 3, Path("report.bin"), u"endpoint",
                                           &uploadId, &m_renewed, &m_status, &m_minor),
        0);
    EXPECT_EQ(LastBody().name(), "report.bin");
    EXPECT_EQ(LastBody().size(), 7u);
    EXPECT_EQ(LastBody().hash().rfind("SHA256 ", 0), 0u);
}

// A 200 whose body is not the message asked for is a failure: nothing of it
// is taken, and the delta listing's mark does not move past changes that
// were never read.
TEST_F(PyrelBodiesTest, AnswersThatAreNotMessagesFail) {
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::string("\xff\xff\xff\xff\x0f", 5);
    }
    kavora::ServiceItem item;
    item.set_id(7);
    item.set_name("old.txt");
    item.set_parent_serviceitem_id(3);
    const uint64_t target = 11;
    kavora::ServiceItem moved;
    EXPECT_NE(m_client->MoveServiceItem(m_base, u"token", item, &target, u"endpoint", &moved,
                                        &m_renewed, &m_status, &m_minor, 0),
              0);

    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string mark = u"unchanged";
    EXPECT_EQ(m_client->GetFileAndFolderDeltaListing(
                  m_base, u"token", u"Fri, 11 Dec 2026 10:00:00 GMT", u"endpoint", &files, &folders,
                  &quota, &m_renewed, &mark, &m_status, &m_minor, 0),
              5360);
    EXPECT_EQ(mark, u"Fri, 11 Dec 2026 10:00:00 GMT");
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(folders.empty());
}

}  // namespace
}  // namespace pyreltest
