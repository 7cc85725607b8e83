#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <vector>

#include "vxlib/Runtime/vxFile.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/DeltaTransfer.h"
#include "service/backend/KavDeltaFile.h"
#include "service/backend/tests/BackendFileFixture.h"
#include "service/backend/tests/KavTestStreams.h"

namespace {

class DeltaFileTest : public BackendFileFixture {
protected:
    void TearDown() override {
        kavdeltafile::testing::FailWritesAfter(-1);
        kavdeltafile::testing::FailSyncs(false);
        BackendFileFixture::TearDown();
    }

    // Old and new files of several chunks that share most of their content.
    void WriteOldAndNew() {
        m_old = RandomBytes(300000, 11);
        m_new = m_old.substr(0, 120000) + RandomBytes(5000, 12) + m_old.substr(150000) +
                RandomBytes(40000, 13);
        Write("old", m_old);
        Write("new", m_new);
    }
    // The delta of "new" against "old", in "delta".
    void MakeDelta() {
        ASSERT_EQ(KavDeltaFile_signature(Path("old").c_str(), Path("sig").c_str()), nullptr);
        ASSERT_EQ(
            KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("delta").c_str(),
                               2048, UINT64_MAX, UINT64_MAX, nullptr, nullptr),
            nullptr);
    }
    static std::string Text(const char* failure) { return failure == nullptr ? "" : failure; }

    std::string m_old;
    std::string m_new;
};

struct ProgressLog {
    std::vector<uint16_t> reports;
    int stopAt = -1;  // the report that answers nonzero
};

int RecordProgress(void* userData, uint16_t percentage, uint32_t reserved) {
    auto* log = static_cast<ProgressLog*>(userData);
    EXPECT_EQ(reserved, 0u);
    log->reports.push_back(percentage);
    return int(log->reports.size()) - 1 == log->stopAt ? 1 : 0;
}

TEST_F(DeltaFileTest, RoundTripsThroughFiles) {
    WriteOldAndNew();
    MakeDelta();
    EXPECT_LT(Read("delta").size(), m_new.size() / 2);  // the unchanged stretches are copies
    ASSERT_EQ(KavDeltaFile_patch(Path("old").c_str(), Path("delta").c_str(), Path("out").c_str(),
                                 4096, 4096, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(Read("out"), m_new);

    // The combined operation writes the same signature and delta.
    ASSERT_EQ(
        KavDeltaFile_signature_delta(Path("old").c_str(), Path("new").c_str(), Path("sig2").c_str(),
                                     Path("delta2").c_str(), 65536, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(Read("sig2"), Read("sig"));
    EXPECT_EQ(Read("delta2"), Read("delta"));
    ASSERT_EQ(KavDeltaFile_signature_delta(Path("old").c_str(), Path("new").c_str(), nullptr,
                                           Path("delta3").c_str(), 65536, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(Read("delta3"), Read("delta"));

    // Empty old and new files.
    Write("empty", "");
    ASSERT_EQ(KavDeltaFile_signature(Path("empty").c_str(), Path("esig").c_str()), nullptr);
    ASSERT_EQ(
        KavDeltaFile_delta(Path("esig").c_str(), Path("empty").c_str(), Path("edelta").c_str(),
                           2048, UINT64_MAX, UINT64_MAX, nullptr, nullptr),
        nullptr);
    ASSERT_EQ(KavDeltaFile_patch(Path("empty").c_str(), Path("edelta").c_str(),
                                 Path("eout").c_str(), 4096, 4096, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(std::filesystem::exists(Host("eout")));
    EXPECT_EQ(Read("eout"), "");
}

// The signature file is read through a buffer of its own; entries that straddle
// its refills must arrive whole, or the chunks after them would turn into
// literals. 14 MB of old file make a signature of about 75 KB.
TEST_F(DeltaFileTest, SignatureLongerThanTheReadBufferIsReadWhole) {
    const std::string old = RandomBytes(14 << 20, 21);
    std::string changed = old;
    changed[changed.size() - 100] ^= 0x5A;
    Write("old", old);
    Write("new", changed);
    MakeDelta();
    EXPECT_GT(std::filesystem::file_size(Host("sig")), 64u * 1024);
    // One literal chunk (at most 10000 bytes) and copies around it.
    EXPECT_LT(Read("delta").size(), 10100u);
    ASSERT_EQ(KavDeltaFile_patch(Path("old").c_str(), Path("delta").c_str(), Path("out").c_str(),
                                 1 << 20, 1 << 20, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(Read("out") == changed);
}

TEST_F(DeltaFileTest, FailureTextsInTheirOrder) {
    WriteOldAndNew();
    MakeDelta();
    Write("empty", "");
    Write("garbage", "not a signature");
    const std::u16string noFolder = Path("missing\\x");
    const auto sig = [&](const char* file, const std::u16string& signature) {
        return Text(KavDeltaFile_signature(Path(file).c_str(), signature.c_str()));
    };
    EXPECT_EQ(sig("missing", Path("s")), "Cannot open file for reading");
    EXPECT_EQ(sig("old", noFolder), "Cannot open signature file for writing");

    const auto delta = [&](const char* signature, const char* file, const std::u16string& out,
                           size_t buffer) {
        return Text(KavDeltaFile_delta(Path(signature).c_str(), Path(file).c_str(), out.c_str(),
                                       buffer, UINT64_MAX, UINT64_MAX, nullptr, nullptr));
    };
    EXPECT_EQ(delta("missing", "new", Path("d"), 2048), "Cannot open signature file for reading");
    EXPECT_EQ(delta("sig", "missing", Path("d"), 2048), "Cannot open the new file for reading");
    EXPECT_EQ(delta("sig", "new", noFolder, 2048), "Cannot open delta file for writing");
    EXPECT_EQ(delta("sig", "new", Path("d"), 0), "No memory for read buffer");
    // An unparsable signature leaves an empty delta file behind.
    EXPECT_EQ(delta("garbage", "new", Path("d"), 2048), "Error parsing signature file");
    EXPECT_EQ(Read("d"), "");

    const auto combined = [&](const char* oldFile, const char* newFile,
                              const std::u16string& signature, const std::u16string& out) {
        return Text(KavDeltaFile_signature_delta(Path(oldFile).c_str(), Path(newFile).c_str(),
                                                 signature.c_str(), out.c_str(), 2048, nullptr,
                                                 nullptr));
    };
    EXPECT_EQ(combined("old", "new", noFolder, Path("d")),
              "Cannot open signature file for writing");
    EXPECT_EQ(combined("missing", "new", Path("s"), Path("d")),
              "Cannot open the old file for reading");
    EXPECT_EQ(combined("old", "missing", Path("s"), Path("d")),
              "Cannot open the new file for reading");
    EXPECT_EQ(combined("old", "new", Path("s"), noFolder), "Cannot open delta file for writing");

    const auto patch = [&](const char* oldFile, const char* deltaFile, const std::u16string& out,
                           size_t deltaBuffer, size_t oldBuffer) {
        return Text(KavDeltaFile_patch(Path(oldFile).c_str(), Path(deltaFile).c_str(), out.c_str(),
                                       deltaBuffer, oldBuffer, nullptr, nullptr));
    };
    EXPECT_EQ(patch("missing", "delta", Path("n"), 4096, 4096),
              "Cannot open the old file for reading");
    EXPECT_EQ(patch("old", "missing", Path("n"), 4096, 4096),
              "Cannot open the delta file for reading");
    EXPECT_EQ(patch("old", "delta", noFolder, 4096, 4096), "Cannot open new file for writing");
    Write("n", "before");
    EXPECT_EQ(patch("old", "empty", Path("n"), 4096, 4096), "delta file is empty");
    EXPECT_EQ(Read("n"), "");
    EXPECT_EQ(patch("old", "delta", Path("n"), 0, 4096), "No memory for the delta buffer");
    EXPECT_EQ(patch("old", "delta", Path("n"), 4096, 0), "No memory for the old file buffer");
    EXPECT_EQ(patch("old", "garbage", Path("n"), 4096, 4096), "Error parsing delta file");
    // A delta cut short inside a record is a format error, never a short file.
    Write("short", Read("delta").substr(0, Read("delta").size() - 100));
    EXPECT_EQ(patch("old", "short", Path("n"), 4096, 4096), "Error parsing delta file");
    // A copy from past the end of the old file.
    Write("shortold", m_old.substr(0, 1000));
    EXPECT_NE(patch("shortold", "delta", Path("n"), 4096, 4096), "");
}

TEST_F(DeltaFileTest, WriteFailuresAreReportedNeverSilent) {
    WriteOldAndNew();
    MakeDelta();
    kavdeltafile::testing::FailWritesAfter(100000);
    EXPECT_EQ(Text(KavDeltaFile_patch(Path("old").c_str(), Path("delta").c_str(), Path("n").c_str(),
                                      4096, 4096, nullptr, nullptr)),
              "FileIO error");
    kavdeltafile::testing::FailWritesAfter(1000);
    EXPECT_EQ(Text(KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(),
                                      2048, UINT64_MAX, UINT64_MAX, nullptr, nullptr)),
              "File IO error");
    kavdeltafile::testing::FailWritesAfter(1000);
    EXPECT_EQ(Text(KavDeltaFile_signature(Path("old").c_str(), Path("s").c_str())),
              "file IO error");
}

TEST_F(DeltaFileTest, ProgressReportsWholePercentsAndCanStop) {
    WriteOldAndNew();
    MakeDelta();
    ProgressLog log;
    ASSERT_EQ(KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(), 2048,
                                 UINT64_MAX, UINT64_MAX, RecordProgress, &log),
              nullptr);
    ASSERT_FALSE(log.reports.empty());
    EXPECT_EQ(log.reports.back(), 100);
    for (size_t i = 1; i < log.reports.size(); ++i) {
        EXPECT_NE(log.reports[i], log.reports[i - 1]);  // once per whole percent
    }

    ProgressLog stop;
    stop.stopAt = 0;  // the very first report
    EXPECT_EQ(Text(KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(),
                                      2048, UINT64_MAX, UINT64_MAX, RecordProgress, &stop)),
              "Terminated by caller");
    stop = ProgressLog{{}, 3};
    EXPECT_EQ(Text(KavDeltaFile_patch(Path("old").c_str(), Path("delta").c_str(), Path("n").c_str(),
                                      4096, 4096, RecordProgress, &stop)),
              "Terminated by caller");
    EXPECT_EQ(stop.reports.size(), 4u);

    // The first report always passes, also at 0 percent; a total of 0 never divides.
    ProgressLog direct;
    KavDeltaFileProgress record{1000, 101, RecordProgress, &direct};
    EXPECT_EQ(KavDeltaFile_progress(&record, 0), 0);
    EXPECT_EQ(KavDeltaFile_progress(&record, 5), 0);
    EXPECT_EQ(KavDeltaFile_progress(&record, 10), 0);
    EXPECT_EQ(KavDeltaFile_progress(&record, 5000), 0);
    EXPECT_EQ(direct.reports, (std::vector<uint16_t>{0, 1, 100}));
    KavDeltaFileProgress empty{0, 101, RecordProgress, &direct};
    EXPECT_EQ(KavDeltaFile_progress(&empty, 10), 0);
    EXPECT_EQ(direct.reports.back(), 100);
}

TEST_F(DeltaFileTest, TransferCreatesDeltasAndAppliesPatches) {
    WriteOldAndNew();
    CDeltaTransfer transfer;
    ASSERT_EQ(KavDeltaFile_signature(Path("old").c_str(), Path("sig").c_str()), nullptr);
    ASSERT_EQ(transfer.CreateDelta(Path("new"), Path("sig"), Path("delta"), UINT64_MAX, UINT64_MAX),
              0);
    // A patch whose result lacks the expected hash leaves the target as it was.
    Write("target", m_old);
    std::u16string newHash;
    uint64_t newBytes = 0;
    ASSERT_EQ(HashFile(Path("new"), true, newHash, newBytes), 0);
    const std::u16string zeros = u"SHA256 " + std::u16string(64, u'0');
    EXPECT_EQ(transfer.ApplyPatch(Path("target"), Path("delta"), zeros), 9);
    EXPECT_EQ(Read("target"), m_old);
    EXPECT_EQ(CountTempFiles(), 0);
    ASSERT_EQ(transfer.ApplyPatch(Path("target"), Path("delta"), newHash), 0);
    EXPECT_EQ(Read("target"), m_new);
    EXPECT_EQ(CountTempFiles(), 0);

    Write("garbage", "not a signature");
    EXPECT_EQ(transfer.CreateDelta(Path("new"), Path("garbage"), Path("d"), UINT64_MAX, UINT64_MAX),
              5);
    EXPECT_EQ(transfer.CreateDelta(Path("missing"), Path("sig"), Path("d"), UINT64_MAX, UINT64_MAX),
              5);
    EXPECT_EQ(CDeltaTransfer::OnProgress(&m_folder, 50, 0), 0);
}

// Writes past this many bytes of a file fail in the kernel, as on a full
// disk, while the object lives (the signal of such writes is ignored).
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(uint64_t bytes) {
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = rlim_t(bytes);
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~CFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_signal);
    }

private:
    rlimit m_saved{};
    void (*m_signal)(int) = nullptr;
};

// The last write of each file operation fails: every byte of these small
// outputs waits in the write buffer until the final flush, which the kernel
// cuts short one byte under the output's size. Each failure is reported,
// never a success; at exactly the output's size each operation succeeds.
TEST_F(DeltaFileTest, FinalFlushOfEachFileOperationFailsAtTheFileSizeLimit) {
    Write("old", RandomBytes(20000, 41));
    Write("new", Read("old").substr(0, 15000) + RandomBytes(3000, 42));
    MakeDelta();
    struct Case {
        const char* name;
        const char* output;
        std::function<const char*()> run;
        const char* failure;
    };
    const Case cases[] = {
        {"signature", "s",
         [&] { return KavDeltaFile_signature(Path("old").c_str(), Path("s").c_str()); },
         "file IO error"},
        {"delta", "d",
         [&] {
             return KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(),
                                       2048, UINT64_MAX, UINT64_MAX, nullptr, nullptr);
         },
         "File IO error"},
        {"combined signature and delta", "d",
         [&] {
             return KavDeltaFile_signature_delta(Path("old").c_str(), Path("new").c_str(),
                                                 Path("s").c_str(), Path("d").c_str(), 2048,
                                                 nullptr, nullptr);
         },
         "File IO error"},
        {"patch", "n",
         [&] {
             return KavDeltaFile_patch(Path("old").c_str(), Path("delta").c_str(),
                                       Path("n").c_str(), 4096, 4096, nullptr, nullptr);
         },
         "FileIO error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.run(), nullptr);
        const uint64_t size = std::filesystem::file_size(Host(c.output));
        ASSERT_LT(size, 64u * 1024);  // all of it in the write buffer until the end
        {
            CFileSizeLimit limit(size - 1);
            EXPECT_EQ(Text(c.run()), c.failure);
        }
        CFileSizeLimit limit(size);
        EXPECT_EQ(c.run(), nullptr);
    }
}

// The offset just past the data of a version-2 delta's last literal (0 when
// it has none).
size_t EndOfLastLiteral(const std::string& delta) {
    const auto le = [&](size_t at, int bytes) {
        uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = (value << 8) | uint8_t(delta[at + size_t(i)]);
        }
        return value;
    };
    size_t end = 0;
    for (size_t at = 1; at < delta.size();) {
        if (delta[at] == 1) {
            at += 1 + 4 + 32 + le(at + 1, 4);
            end = at;
        } else {
            at += 1 + 4 + 8;
        }
    }
    return end;
}

// A patch whose last steps fail leaves the target as it was and no temporary
// file: the final flush of the new content, the sync after it, and the move
// over the target, which a read-only target refuses; so does a literal that
// does not match. Both for a delta of one block, the new content all
// buffered until the end, and for one of many blocks, whose literals are
// checked on a second thread while the patch writes.
TEST_F(DeltaFileTest, PatchWhoseLastStepFailsLeavesTheTarget) {
    struct Shape {
        const char* name;
        std::string old;
        std::string changed;
    };
    std::vector<Shape> shapes;
    {
        const std::string old = RandomBytes(40000, 43);
        shapes.push_back({"one block", old,
                          old.substr(0, 20000) + RandomBytes(3000, 44) + old.substr(23000) +
                              RandomBytes(2000, 45)});
    }
    {
        const std::string old = RandomBytes(2 << 20, 46);
        std::string changed = old;
        for (size_t at = 1000; at < changed.size(); at += 24 * 1024) {
            changed[at] = char(~changed[at]);
        }
        shapes.push_back({"many blocks", old, changed});
    }
    const kavtest::CLiteralChecks checks(kavtest::CLiteralChecks::kSecondThread);
    CDeltaTransfer transfer;
    struct Case {
        const char* name;
        uint64_t fileSizeLimit;  // 0: the new size
        bool failSync;
        bool readOnlyTarget;
        bool corruptLiteral;
        int32_t result;
    };
    const Case cases[] = {
        {"file size limit at the new size", 0, false, false, false, 0},
        {"final flush one byte short", 1, false, false, false, 5},
        {"final sync fails", RLIM_INFINITY, true, false, false, 5},
        {"read-only target", RLIM_INFINITY, false, true, false, 5},
        {"last literal does not match", RLIM_INFINITY, false, false, true, 5},
    };
    const auto writable = std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_write |
                          std::filesystem::perms::others_write;
    for (const Shape& shape : shapes) {
        Write("old", shape.old);
        Write("new", shape.changed);
        MakeDelta();
        std::string corrupt = Read("delta");
        const size_t end = EndOfLastLiteral(corrupt);
        ASSERT_GT(end, 0u);
        corrupt[end - 1] = char(~corrupt[end - 1]);
        Write("corrupt", corrupt);
        if (shape.name == shapes.back().name) {
            ASSERT_GT(corrupt.size(), 2u * 256 * 1024);  // three of the transfer's blocks
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << shape.name << ": " << c.name);
            Write("target", shape.old);
            std::filesystem::permissions(Host("target"), writable,
                                         c.readOnlyTarget ? std::filesystem::perm_options::remove
                                                          : std::filesystem::perm_options::add);
            kavdeltafile::testing::FailSyncs(c.failSync);
            {
                CFileSizeLimit limit(c.fileSizeLimit <= 1 ? shape.changed.size() - c.fileSizeLimit
                                                          : c.fileSizeLimit);
                EXPECT_EQ(transfer.ApplyPatch(Path("target"),
                                              Path(c.corruptLiteral ? "corrupt" : "delta")),
                          c.result);
            }
            kavdeltafile::testing::FailSyncs(false);
            EXPECT_TRUE(Read("target") == (c.result == 0 ? shape.changed : shape.old));
            EXPECT_EQ(CountTempFiles(), 0);
            std::filesystem::permissions(Host("target"), writable,
                                         std::filesystem::perm_options::add);
        }
    }
}

// The caller's bounds reach the codec through the transfer: each refusal has
// its own result and leaves no delta file, also where one was before.
TEST_F(DeltaFileTest, DeltaBoundsHaveTheirOwnResultsAndLeaveNoDelta) {
    WriteOldAndNew();
    MakeDelta();
    const std::string expected = Read("delta");
    const uint64_t entries = (std::filesystem::file_size(Host("sig")) - 15) / 44;
    // A header alone with the smallest chunks: every byte a 38-byte literal.
    Write("tiny", std::string("\x02\x00\x01\x00\x00\x00\x01\x00\x00\x00\x08\x00\x00\x00\x00", 15));
    CDeltaTransfer transfer;

    struct Case {
        const char* name;
        const char* signature;
        uint64_t maxEntries;
        uint64_t maxDeltaBytes;
        int32_t result;
    };
    const Case cases[] = {
        {"at both limits", "sig", entries, expected.size(), 0},
        {"one entry past", "sig", entries - 1, UINT64_MAX, CDeltaTransfer::DELTA_TOO_MANY_ENTRIES},
        {"one byte past", "sig", entries, expected.size() - 1, CDeltaTransfer::DELTA_TOO_LARGE},
        {"smallest chunks", "tiny", UINT64_MAX, m_new.size(), CDeltaTransfer::DELTA_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("d", "an older delta");
        EXPECT_EQ(transfer.CreateDelta(Path("new"), Path(c.signature), Path("d"), c.maxEntries,
                                       c.maxDeltaBytes),
                  c.result);
        if (c.result == 0) {
            EXPECT_TRUE(Read("d") == expected);
        } else {
            EXPECT_FALSE(std::filesystem::exists(Host("d")));
        }
    }
    EXPECT_EQ(Text(KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(),
                                      2048, entries - 1, UINT64_MAX, nullptr, nullptr)),
              KAV_DELTA_FILE_TOO_MANY_ENTRIES);
    EXPECT_EQ(Text(KavDeltaFile_delta(Path("sig").c_str(), Path("new").c_str(), Path("d").c_str(),
                                      2048, entries, expected.size() - 1, nullptr, nullptr)),
              KAV_DELTA_FILE_TOO_LARGE);
}

// Every failure of a patch leaves the target as it was and no temporary file.
TEST_F(DeltaFileTest, FailedPatchLeavesTargetAndNoTempFile) {
    WriteOldAndNew();
    MakeDelta();
    const std::string delta = Read("delta");
    Write("corrupt", delta.substr(0, delta.size() / 2) + std::string(64, '\x7F'));
    Write("truncated", delta.substr(0, delta.size() - 1));
    Write("empty", "");
    CDeltaTransfer transfer;

    struct Case {
        const char* name;
        const char* deltaFile;
        int64_t failWritesAfter;  // -1: no injected failure
        int32_t result;
    };
    const Case cases[] = {
        {"write fails mid-patch", "delta", 150000, 5},
        {"write fails at once", "delta", 0, 5},
        {"corrupt delta", "corrupt", -1, 5},
        {"truncated delta", "truncated", -1, 5},
        {"empty delta", "empty", -1, 5},
        {"missing delta", "missing", -1, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("target", m_old);
        kavdeltafile::testing::FailWritesAfter(c.failWritesAfter);
        EXPECT_EQ(transfer.ApplyPatch(Path("target"), Path(c.deltaFile)), c.result);
        kavdeltafile::testing::FailWritesAfter(-1);
        EXPECT_TRUE(Read("target") == m_old);
        EXPECT_EQ(CountTempFiles(), 0);
    }

    // A target held without delete sharing cannot be replaced: 6, untouched.
    Write("target", m_old);
    {
        vxLib::CFile reader;
        ASSERT_TRUE(reader.Open(Path("target").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
        EXPECT_EQ(transfer.ApplyPatch(Path("target"), Path("delta")), 6);
    }
    EXPECT_TRUE(Read("target") == m_old);
    EXPECT_EQ(CountTempFiles(), 0);

    // A target that cannot be opened at all.
    {
        vxLib::CFile locker;
        ASSERT_TRUE(locker.Open(Path("target").c_str(), GENERIC_READ, 0, OPEN_EXISTING));
        EXPECT_EQ(transfer.ApplyPatch(Path("target"), Path("delta")), 5);
    }
    EXPECT_TRUE(Read("target") == m_old);
    EXPECT_EQ(CountTempFiles(), 0);

    EXPECT_EQ(transfer.ApplyPatch(Path("missing"), Path("delta")), 5);
    EXPECT_FALSE(std::filesystem::exists(Host("missing")));
    EXPECT_EQ(CountTempFiles(), 0);
    // No folder for the temporary file.
    EXPECT_EQ(transfer.ApplyPatch(Path("nofolder\\target"), Path("delta")), 4);
}

}  // namespace
