// Resumable uploads against the testbed, and transfers whose server is
// killed in the middle: the local file stays as it was, no temporary file is
// left, and the next attempt succeeds (a resumable one from the stored byte).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

class PyrelResumableTest : public PyrelFixture {
protected:
    // The first bytes of an upload sent by hand, as a transfer that broke off
    // after them would have left them: a piece the server stores.
    void SendFirstBytes(const std::u16string& uploadId, const std::string& content, size_t count) {
        httplib::Client http(m_testbed->Url());
        httplib::Headers headers = {{"Authorization", N(m_token)},
                                    {"x-kavora-endpointid", N(m_endpointId)},
                                    {"Content-Range", "bytes 0-" + std::to_string(count - 1) + "/" +
                                                          std::to_string(content.size())}};
        const auto answer = http.Put(("/pyrel/files/?upload_id=" + N(uploadId)).c_str(), headers,
                                     content.substr(0, count), "binary/octet-stream");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 308);
    }
};

TEST_F(PyrelResumableTest, StartResumeFromTheStoredByteAndQuery) {
    const std::string content = RandomBytes(1000, 7);
    Write("r.bin", content);
    std::u16string uploadId;
    ASSERT_EQ(m_client->GetResumableFileUploadId(m_base, m_token, 0, Path("r.bin"), m_endpointId,
                                                 &uploadId, &m_renewed, &m_status, &m_minor),
              0)
        << m_status;
    ASSERT_FALSE(uploadId.empty());
    // Nothing stored yet: the rest is the whole file.
    uint64_t last = 7;
    ASSERT_EQ(m_client->GetResumableFileUploadStatus(m_base, m_token, Path("r.bin"), uploadId,
                                                     m_endpointId, &last, &m_renewed, &m_status,
                                                     &m_minor),
              0);
    EXPECT_EQ(m_status, 308);
    EXPECT_EQ(last, UINT64_MAX);

    SendFirstBytes(uploadId, content, 100);
    ASSERT_EQ(m_client->GetResumableFileUploadStatus(m_base, m_token, Path("r.bin"), uploadId,
                                                     m_endpointId, &last, &m_renewed, &m_status,
                                                     &m_minor),
              0);
    EXPECT_EQ(last, 99u);
    kavora::ServiceItem item;
    ASSERT_EQ(
        m_client->BeginResumableFileUpload(m_base, m_token, Path("r.bin"), uploadId, m_endpointId,
                                           last, &item, &m_renewed, &m_status, &m_minor),
        0)
        << m_status;
    EXPECT_EQ(item.name(), "r.bin");
    EXPECT_EQ(item.size(), 1000u);
    const auto rest = Logged("PUT\t/pyrel/files/?upload_id=");
    ASSERT_FALSE(rest.empty());
    EXPECT_NE(rest.back().find(">Content-Range: bytes 100-999/1000"), std::string::npos);

    // The whole-file form, and a status query after the upload is done.
    Write("w.bin", "whole");
    ASSERT_EQ(m_client->GetResumableFileUploadId(m_base, m_token, 0, Path("w.bin"), m_endpointId,
                                                 &uploadId, &m_renewed, &m_status, &m_minor),
              0);
    ASSERT_EQ(
        m_client->BeginResumableFileUpload(m_base, m_token, Path("w.bin"), uploadId, m_endpointId,
                                           &item, &m_renewed, &m_status, &m_minor),
        0);
    EXPECT_EQ(item.size(), 5u);
    last = 5;
    EXPECT_EQ(m_client->GetResumableFileUploadStatus(m_base, m_token, Path("w.bin"), uploadId,
                                                     m_endpointId, &last, &m_renewed, &m_status,
                                                     &m_minor),
              5340);
    EXPECT_EQ(last, 5u);
    // A missing file is refused before any request.
    EXPECT_EQ(m_client->GetResumableFileUploadId(m_base, m_token, 0, Path("none"), m_endpointId,
                                                 &uploadId, &m_renewed, &m_status, &m_minor),
              6016);
}

// A testbed of the test's own, killed and restarted on the same port and
// state.
class OwnTestbed {
public:
    explicit OwnTestbed(const std::string& folder) : m_folder(folder) {}
    ~OwnTestbed() { Kill(); }
    bool Start(int port = 0) {
        std::filesystem::remove(m_folder + "/endpoint");
        m_pid = fork();
        if (m_pid == 0) {
            const std::string program = std::string(VX_BIN_DIR) + "/vxtestbed";
            const std::string portText = std::to_string(port);
            freopen("/dev/null", "w", stdout);
            execl(program.c_str(), program.c_str(), "--state", m_folder.c_str(), "--http-port",
                  portText.c_str(), nullptr);
            _exit(127);
        }
        while (!std::filesystem::exists(m_folder + "/endpoint")) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }
    // A clean stop writes out what the server holds in memory.
    void Stop() { Signal(SIGTERM); }
    void Kill() { Signal(SIGKILL); }
    void Signal(int signal) {
        if (m_pid > 0) {
            kill(m_pid, signal);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    std::string EndpointFile() const { return m_folder + "/endpoint"; }

private:
    std::string m_folder;
    pid_t m_pid = -1;
};

class PyrelKillTest : public PyrelFixture {
protected:
    void SetUp() override {
        // The fixture's account and token come from a server of this test's own.
        m_own = std::make_unique<OwnTestbed>(m_hostRoot());
        ASSERT_TRUE(m_own->Start());
        if (const char* shared = std::getenv("VX_TESTBED_ENDPOINT")) {
            m_sharedEndpoint = shared;
        }
        setenv("VX_TESTBED_ENDPOINT", m_own->EndpointFile().c_str(), 1);
        PyrelFixture::SetUp();
        m_port = std::stoi(m_testbed->Url().substr(m_testbed->Url().rfind(':') + 1));
    }
    void TearDown() override {
        PyrelFixture::TearDown();
        m_own.reset();
        setenv("VX_TESTBED_ENDPOINT", m_sharedEndpoint.c_str(), 1);
    }
    static std::string m_hostRoot() {
        const char* root = std::getenv("VX_ROOT");
        return std::string(root ? root : "/tmp") + "/killed-testbed";
    }
    // Holds the next request to path, runs call on a thread of its own until
    // the server holds it, then kills the server and restarts it.
    template <class F>
    int32_t KillDuring(const std::string& path, F call) {
        Fault("kind=delay&path=" + path);
        std::future<int32_t> running = std::async(std::launch::async, call);
        while (m_testbed->Admin("GET", "/held")["held"] != "1") {
            std::this_thread::yield();
        }
        m_own->Kill();
        const int32_t result = running.get();
        EXPECT_TRUE(m_own->Start(m_port));
        return result;
    }

    // The server's state made durable before a test kills it.
    void Restart() {
        m_own->Stop();
        ASSERT_TRUE(m_own->Start(m_port));
    }

    std::unique_ptr<OwnTestbed> m_own;
    int m_port = 0;
    std::string m_sharedEndpoint;
};

TEST_F(PyrelKillTest, DownloadAndUploadSurviveTheServersDeath) {
    const std::string content = RandomBytes(5 * 1024 * 1024, 8);
    const kavora::ServiceItem item = Upload("a.bin", content);
    Restart();
    Write("target.bin", "the user's file");
    int32_t revision = 0;
    std::u16string hash;
    uint64_t bytes = 0;
    const auto download = [&]() {
        return m_client->DownloadFileToPath(nullptr, m_base, m_token, Path("target.bin"),
                                            m_endpointId, item.id(), nullptr, &revision, &m_renewed,
                                            &hash, &bytes, nullptr, &m_status, &m_minor, 0);
    };
    EXPECT_EQ(KillDuring("/pyrel/files/", download), 5100);
    EXPECT_FALSE(m_status >= 100 && m_status < 600) << m_status;
    EXPECT_EQ(Read("target.bin"), "the user's file");
    EXPECT_EQ(CountTempFiles(), 0);
    ASSERT_EQ(download(), 0) << m_status;
    EXPECT_EQ(Read("target.bin"), content);

    // A resumable upload: some bytes stored, the server dies during the
    // rest, and the next attempt sends the rest from the stored byte.
    const std::string big = RandomBytes(3 * 1024 * 1024, 9);
    Write("up.bin", big);
    std::u16string uploadId;
    ASSERT_EQ(m_client->GetResumableFileUploadId(m_base, m_token, 0, Path("up.bin"), m_endpointId,
                                                 &uploadId, &m_renewed, &m_status, &m_minor),
              0);
    {
        httplib::Client http(m_testbed->Url());
        const auto answer =
            http.Put(("/pyrel/files/?upload_id=" + N(uploadId)).c_str(),
                     {{"Authorization", N(m_token)},
                      {"x-kavora-endpointid", N(m_endpointId)},
                      {"Content-Range", "bytes 0-1048575/" + std::to_string(big.size())}},
                     big.substr(0, 1048576), "binary/octet-stream");
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 308);
    }
    Restart();
    uint64_t last = 0;
    kavora::ServiceItem uploaded;
    const auto rest = [&]() {
        return m_client->BeginResumableFileUpload(m_base, m_token, Path("up.bin"), uploadId,
                                                  m_endpointId, 1048575, &uploaded, &m_renewed,
                                                  &m_status, &m_minor);
    };
    EXPECT_EQ(KillDuring("/pyrel/files/", rest), 5330);
    EXPECT_EQ(Read("up.bin"), big);
    ASSERT_EQ(m_client->GetResumableFileUploadStatus(m_base, m_token, Path("up.bin"), uploadId,
                                                     m_endpointId, &last, &m_renewed, &m_status,
                                                     &m_minor),
              0)
        << m_status;
    EXPECT_EQ(last, 1048575u);
    ASSERT_EQ(
        m_client->BeginResumableFileUpload(m_base, m_token, Path("up.bin"), uploadId, m_endpointId,
                                           last, &uploaded, &m_renewed, &m_status, &m_minor),
        0)
        << m_status;
    EXPECT_EQ(uploaded.size(), big.size());
    EXPECT_EQ(Read("up.bin"), big);
}

}  // namespace
}  // namespace pyreltest
