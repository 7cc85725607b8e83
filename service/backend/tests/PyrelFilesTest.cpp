// Whole and patch downloads, whole and delta uploads against the testbed. A
// download replaces the user's file only with complete, verified content, in
// one rename; on any failure the old file stays and no temporary file is left.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "include/TarvoUtilsFiles.h"
#include "platform/handles/Handles.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

class PyrelFilesTest : public PyrelFixture {
protected:
    int32_t Download(const char* target, uint64_t id, HANDLE abort = nullptr) {
        m_hash.clear();
        m_bytes = 0;
        m_placed = FileIdentity();
        return m_client->DownloadFileToPath(abort, m_base, m_token, Path(target), m_endpointId, id,
                                            nullptr, &m_revision, &m_renewed, &m_hash, &m_bytes,
                                            &m_placed, &m_status, &m_minor, 0);
    }
    int32_t Patch(const char* target, uint64_t id, int32_t startRevision,
                  const uint64_t* expectedTime = nullptr) {
        uint64_t time = 0;
        if (!expectedTime) {
            ULONGLONG index = 0;
            DWORD volume = 0;
            NS_TARVO_UTILS::GetFileIdentity(Path(target).c_str(), index, time, volume);
            expectedTime = &time;
        }
        m_hash.clear();
        m_placed = FileIdentity();
        return m_client->DownloadFilePatch(nullptr, m_sync, m_token, m_endpointId, Path(target),
                                           m_folder, id, expectedTime, startRevision, nullptr,
                                           &m_revision, &m_renewed, &m_hash, &m_placed, &m_status,
                                           &m_minor);
    }
    // The server's current content of an item, read through a fresh download.
    std::string ServerContent(uint64_t id) {
        EXPECT_EQ(Download("server-copy", id), 0) << m_status;
        return Read("server-copy");
    }

    int32_t m_revision = 0;
    std::u16string m_hash;
    uint64_t m_bytes = 0;
    FileIdentity m_placed;
};

TEST_F(PyrelFilesTest, UploadAndDownloadWholeFiles) {
    const std::string content = RandomBytes(3 * 1024 * 1024 + 17, 1);
    // Linux ids above 32767 travel whole.
    Write("a.txt", content);
    ASSERT_EQ(chown(Host("a.txt").c_str(), 70000, 70001), 0);
    const kavora::ServiceItem item = Upload("a.txt", content);
    ASSERT_NE(item.id(), 0u);
    EXPECT_TRUE(item.has_parent_serviceitem_id());
    EXPECT_EQ(item.size(), content.size());
    const auto puts = Logged("PUT\t/pyrel/files/");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_NE(puts[0].find(">x-kavora-uid: 70000\n"), std::string::npos) << puts[0];
    EXPECT_NE(puts[0].find(">x-kavora-gid: 70001\n"), std::string::npos);
    EXPECT_NE(puts[0].find(">x-kavora-filename: YS50eHQ=\n"), std::string::npos);
    EXPECT_EQ(puts[0].find("x-kavora-folder"), std::string::npos);

    Write("target.txt", "old content");
    ASSERT_EQ(Download("target.txt", item.id()), 0) << m_status;
    EXPECT_EQ(Read("target.txt"), content);
    EXPECT_EQ(m_bytes, content.size());
    EXPECT_EQ(m_revision, 1);
    EXPECT_TRUE(HashStringsEqual(m_hash, pyrel::Wide(item.hash())));
    EXPECT_FALSE(m_renewed.empty());
    EXPECT_EQ(CountTempFiles(), 0);
    // The file in place is the one the client wrote and hashed.
    FileIdentity target;
    ASSERT_EQ(GetFileIdentityW(Path("target.txt"), target), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(target.IsSameFile(m_placed));
    EXPECT_NE(m_placed.inode, 0u);
    EXPECT_EQ(target.lastWriteTime, m_placed.lastWriteTime);
    EXPECT_EQ(m_placed.sizeBytes, content.size());

    // A new revision through UpdateFile.
    const std::string second = RandomBytes(1000, 2);
    Write("a.txt", second);
    kavora::ServiceItem updated;
    const uint64_t id = item.id();
    ASSERT_EQ(m_client->UpdateFile(nullptr, m_base, m_token, Path("a.txt"), &id, m_endpointId,
                                   &updated, &m_renewed, &m_status, &m_minor),
              0);
    EXPECT_EQ(updated.revision(), 2u);
    EXPECT_EQ(ServerContent(id), second);

    // A file that is not there, or whose hash pass fails (a folder cannot be
    // read), sends nothing: never an empty or wrong hash.
    std::filesystem::create_directories(Host("folder.txt"));
    const size_t before = Logged().size();
    kavora::ServiceItem none;
    uint64_t quota = 0;
    const uint64_t root = 0;
    EXPECT_EQ(
        m_client->UploadFile(nullptr, m_base, m_token, Path("missing"), &root, u"", m_endpointId,
                             nullptr, &none, &quota, &m_renewed, &m_status, &m_minor, 0),
        6016);
    EXPECT_EQ(Logged().size(), before);
}

// Whole uploads on either side of one chunk, where a file stops being read
// once (its bytes hashed are the bytes sent) and is read again while it is
// sent: the server stores the file's bytes, and the item names their hash in
// the hash pass's form.
TEST_F(PyrelFilesTest, WholeUploadsAroundOneChunk) {
    for (const size_t sizeBytes : {size_t(0), size_t(1), size_t(4096), size_t(kTransferChunkBytes),
                                   size_t(kTransferChunkBytes) + 1}) {
        SCOPED_TRACE(sizeBytes);
        const std::string name = "size-" + std::to_string(sizeBytes);
        const std::string content = RandomBytes(sizeBytes, uint32_t(sizeBytes) + 1);
        const kavora::ServiceItem item = Upload(name.c_str(), content);
        ASSERT_NE(item.id(), 0u);
        EXPECT_EQ(item.size(), sizeBytes);
        std::u16string expected;
        ASSERT_EQ(ComputeFileSha256(Path(name.c_str()), expected), FILE_HASH_OK);
        EXPECT_EQ(pyrel::Wide(item.hash()), expected);
        EXPECT_EQ(ServerContent(item.id()), content);
    }
}

TEST_F(PyrelFilesTest, FailedDownloadsLeaveTheOldFileAndNoTemporaryFile) {
    const kavora::ServiceItem item = Upload("a.txt", RandomBytes(256 * 1024, 3));
    HANDLE aborted = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    struct Case {
        const char* fault;  // for the file's path
        uint64_t id;
        HANDLE abort;
        int32_t result;
        int32_t status;  // 0: any transport code
    } cases[] = {
        {"kind=wrong_hash", item.id(), nullptr, 5105, 200},
        {"kind=status&status=424", item.id(), nullptr, 5105, 424},
        {"kind=status&status=503", item.id(), nullptr, 5100, 503},
        {"kind=truncate", item.id(), nullptr, 5100, 0},
        {"kind=drop", item.id(), nullptr, 5100, 0},
        {nullptr, 999999999, nullptr, 5100, 404},
        {nullptr, item.id(), aborted, 5104, 6090},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "no fault");
        if (c.fault) {
            Fault(std::string(c.fault) + "&path=/pyrel/files/");
        }
        Write("target.txt", "the user's file");
        EXPECT_EQ(Download("target.txt", c.id, c.abort), c.result);
        if (c.status != 0) {
            EXPECT_EQ(m_status, c.status);
        } else {
            EXPECT_FALSE(m_status >= 200 && m_status < 600) << m_status;
        }
        EXPECT_EQ(Read("target.txt"), "the user's file");
        EXPECT_EQ(CountTempFiles(), 0);
    }
    CloseHandle(aborted);
}

TEST_F(PyrelFilesTest, PatchDownloads) {
    const std::string first = RandomBytes(300 * 1024, 4);
    const kavora::ServiceItem item = Upload("a.txt", first);
    std::string second = first;
    second[1000] ^= 1;
    second[200000] ^= 1;
    second += "appended";
    ASSERT_EQ(ServerFile("/a.txt", second).at("revision"), "2");

    // At the current revision: 304, nothing touched.
    Write("local.txt", second);
    ASSERT_EQ(Patch("local.txt", item.id(), 2), 0);
    EXPECT_EQ(m_status, 304);
    EXPECT_EQ(m_revision, 2);

    Write("expected.txt", second);
    std::u16string secondHash;
    ASSERT_EQ(ComputeFileSha256(Path("expected.txt"), secondHash), FILE_HASH_OK);
    struct Case {
        const char* fault;
        int32_t result;
        bool patched;
    } cases[] = {
        {nullptr, 0, true},
        {"kind=patch_whole", 0, true},
        {"kind=wrong_hash", 6031, false},
        {"kind=patch_other", 6031, false},
        {"kind=status&status=500", 6031, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault ? c.fault : "plain patch");
        if (c.fault) {
            Fault(std::string(c.fault) + "&path=/sync/sync/");
        }
        Write("local.txt", first);
        EXPECT_EQ(Patch("local.txt", item.id(), 1), c.result) << m_status;
        EXPECT_EQ(Read("local.txt"), c.patched ? second : first);
        EXPECT_EQ(CountTempFiles(), 0);
        // A patched file tells its hash and who it is in place; others nothing.
        FileIdentity target;
        ASSERT_EQ(GetFileIdentityW(Path("local.txt"), target), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(m_placed.inode != 0, c.patched);
        EXPECT_EQ(!m_hash.empty(), c.patched);
        if (c.patched) {
            EXPECT_TRUE(HashStringsEqual(m_hash, secondHash));
            EXPECT_TRUE(target.IsSameFile(m_placed));
            EXPECT_EQ(target.lastWriteTime, m_placed.lastWriteTime);
            EXPECT_EQ(m_placed.sizeBytes, second.size());
        }
    }
    // A file changed since the caller looked is never overwritten.
    Write("local.txt", "edited locally");
    const uint64_t stale = 12345;
    EXPECT_EQ(Patch("local.txt", item.id(), 1, &stale), 6036);
    EXPECT_EQ(m_status, 6036);
    EXPECT_EQ(Read("local.txt"), "edited locally");
    // A target that is gone is not created by a patch.
    EXPECT_EQ(Patch("gone.txt", item.id(), 1, &stale), 6031);
    EXPECT_EQ(CountTempFiles(), 0);
}

TEST_F(PyrelFilesTest, DeltaUploads) {
    const std::string first = RandomBytes(2 * 1024 * 1024, 5);
    const kavora::ServiceItem item = Upload("a.txt", first);
    std::string second = first;
    second[10] ^= 1;
    second[1500000] ^= 1;
    Write("a.txt", second);
    kavora::ServiceItem answer;
    ASSERT_EQ(m_client->UploadFileDelta(nullptr, m_base, m_sync, m_token, m_endpointId,
                                        Path("a.txt"), item.id(), 1, nullptr, &answer, &m_renewed,
                                        &m_status, &m_minor, 0),
              0)
        << m_status << " " << m_minor;
    EXPECT_EQ(answer.revision(), 2u);
    EXPECT_TRUE(answer.has_parent_serviceitem_id());
    EXPECT_EQ(ServerContent(item.id()), second);
    const auto deltas = Logged("PUT\t/sync/sync/");
    ASSERT_EQ(deltas.size(), 1u);
    const size_t at = deltas[0].find(">Content-Length: ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoull(deltas[0].substr(at + 17)), second.size() / 10);

    // No signature on the server: the file goes whole to the base URL.
    std::string third = second;
    third[20] ^= 1;
    Write("a.txt", third);
    Fault("kind=empty_signature&path=/sync/sync/");
    ASSERT_EQ(m_client->UploadFileDelta(nullptr, m_base, m_sync, m_token, m_endpointId,
                                        Path("a.txt"), item.id(), 2, nullptr, &answer, &m_renewed,
                                        &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(Logged("PUT\t/pyrel/files/" + std::to_string(item.id())).size(), 1u);
    EXPECT_EQ(ServerContent(item.id()), third);

    // A delta that would be larger than the file: the file goes whole.
    const std::string fresh = RandomBytes(third.size(), 6);
    Write("a.txt", fresh);
    ASSERT_EQ(m_client->UploadFileDelta(nullptr, m_base, m_sync, m_token, m_endpointId,
                                        Path("a.txt"), item.id(), 3, nullptr, &answer, &m_renewed,
                                        &m_status, &m_minor, 0),
              0);
    EXPECT_EQ(Logged("PUT\t/pyrel/files/" + std::to_string(item.id())).size(), 2u);
    EXPECT_EQ(Logged("PUT\t/sync/sync/").size(), 1u);
    EXPECT_EQ(ServerContent(item.id()), fresh);

    // A start revision the server has moved past is its conflict (409).
    std::string edited = fresh;
    edited[5] ^= 1;
    Write("a.txt", edited);
    EXPECT_EQ(m_client->UploadFileDelta(nullptr, m_base, m_sync, m_token, m_endpointId,
                                        Path("a.txt"), item.id(), 1, nullptr, &answer, &m_renewed,
                                        &m_status, &m_minor, 0),
              6051);
    EXPECT_EQ(m_status, 409);

    // The same when the file would go whole, which names no start revision:
    // nothing is sent and the server keeps its newer content.
    Write("a.txt", RandomBytes(third.size(), 7));
    EXPECT_EQ(m_client->UploadFileDelta(nullptr, m_base, m_sync, m_token, m_endpointId,
                                        Path("a.txt"), item.id(), 2, nullptr, &answer, &m_renewed,
                                        &m_status, &m_minor, 0),
              6051);
    EXPECT_EQ(m_status, 409);
    EXPECT_EQ(Logged("PUT\t/pyrel/files/" + std::to_string(item.id())).size(), 2u);
    EXPECT_EQ(ServerContent(item.id()), fresh);
}

// The diagnostic upload: the file under its own name, encoded as one path
// segment, with the name again in its header; the body is the file's bytes.
TEST_F(PyrelFilesTest, LogFileUploadsAndTheirFailures) {
    const char* name = "ann+1@example.invalid.20261212093000.Windows.7z";
    const std::string bytes = std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(300000, 'q');
    Write(name, bytes);
    const std::u16string rtb = W(m_testbed->Url() + "/rtb");
    EXPECT_EQ(m_client->UploadLogFile(rtb, Path(name)), 0);

    const std::filesystem::path stored =
        std::filesystem::path(m_testbed->endpoint.at("state_dir")) / "logs" / name;
    std::ifstream in(stored, std::ios::binary);
    const std::string received((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(received, bytes);
    const std::string log = m_testbed->Admin("GET", "/log").at("_body");
    const size_t line = log.find("PUT\t/rtb/ann%2B1%40example.invalid.20261212093000.Windows.7z\t200");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string entry = log.substr(line, log.find("\n", log.find("orvelog", line)) - line);
    EXPECT_NE(entry.find(std::string("orvelog: ") + name), std::string::npos) << entry;
    EXPECT_NE(entry.find("binary/octet-stream"), std::string::npos) << entry;
    EXPECT_EQ(entry.find("Authorization"), std::string::npos) << entry;

    const struct {
        std::u16string url;
        std::u16string path;
        int32_t result;
    } failures[] = {
        {u"", Path(name), 5122},
        {rtb, u"", 5122},
        {rtb, Path("missing.7z"), 6016},
        {W(m_testbed->Url() + "/nowhere"), Path(name), 5120},
    };
    for (const auto& failure : failures) {
        EXPECT_EQ(m_client->UploadLogFile(failure.url, failure.path), failure.result)
            << N(failure.url) << " " << N(failure.path);
    }
}

}  // namespace
}  // namespace pyreltest
