// The page codec over the engine through the VFS shim: keyed databases of
// each kind, the bytes of the main file, the sqlite3 shell as an outside
// reader, wrong keys, damaged pages, rekeys that fail or are interrupted, and
// the journal and log, with the log's recovery and its failed writes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "sqlstore/CodecVfs.h"
#include "sqlstore/VorPageCodec.h"

namespace fs = std::filesystem;
using namespace VorPageCodec;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool Contains(const std::vector<uint8_t>& bytes, std::string_view text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// The sqlite3 shell's answer to a query, and whether it succeeded.
bool Shell(const fs::path& db, const std::string& sql, std::string* output) {
    std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    char buffer[512];
    output->clear();
    while (fgets(buffer, sizeof(buffer), pipe)) {
        output->append(buffer);
    }
    return pclose(pipe) == 0;
}

// While it lives, the first write of the engine's files that the rule picks
// fails as a disk's would (EIO), below the codec: through the default VFS's
// system call. Fired() tells whether one did.
class WriteFault {
public:
    using Rule = std::function<bool(size_t bytes, off_t offset)>;
    explicit WriteFault(Rule rule) : m_vfs(sqlite3_vfs_find("unix")) {
        s_rule = std::move(rule);
        s_fired = false;
        s_write = m_vfs ? m_vfs->xGetSystemCall(m_vfs, "pwrite64") : nullptr;
        if (!s_write ||
            m_vfs->xSetSystemCall(m_vfs, "pwrite64",
                                  reinterpret_cast<sqlite3_syscall_ptr>(&Write)) != SQLITE_OK) {
            ADD_FAILURE() << "the engine's writes cannot be replaced";
        }
    }
    ~WriteFault() {
        if (m_vfs) {
            m_vfs->xSetSystemCall(m_vfs, "pwrite64", nullptr);
        }
        s_rule = nullptr;
    }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
    static bool Fired() { return s_fired; }

private:
    static ssize_t Write(int fd, const void* data, size_t bytes, off_t offset) {
        if (!s_fired && s_rule && s_rule(bytes, offset)) {
            s_fired = true;
            errno = EIO;
            return -1;
        }
        return reinterpret_cast<ssize_t (*)(int, const void*, size_t, off_t)>(s_write)(
            fd, data, bytes, offset);
    }

    sqlite3_vfs* m_vfs;
    static inline Rule s_rule;
    static inline bool s_fired = false;
    static inline sqlite3_syscall_ptr s_write = nullptr;
};

class CodecVfsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(RegisterCodecVfs(), nullptr);
        std::string pattern = (fs::temp_directory_path() / "codecvfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir / "test.db";
    }
    void TearDown() override {
        SetPageWriteHookForTest(nullptr);
        SetTempFileOpenHookForTest(nullptr);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    sqlite3* OpenAt(const fs::path& path, std::string_view key = {}, int* keyResult = nullptr) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                  kVfsName),
                  SQLITE_OK);
        sqlite3_extended_result_codes(db, 1);
        int rc = key.empty() ? SQLITE_OK : Key(db, key.data(), int(key.size()));
        if (keyResult) {
            *keyResult = rc;
        } else {
            EXPECT_EQ(rc, SQLITE_OK);
        }
        return db;
    }
    sqlite3* Open(std::string_view key = {}) { return OpenAt(m_path, key); }

    static int Exec(sqlite3* db, const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // Rows with a marker text, enough for several pages.
    static void Fill(sqlite3* db, int rows) {
        ASSERT_EQ(Exec(db, "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, v TEXT)"),
                  SQLITE_OK);
        ASSERT_EQ(Exec(db, "BEGIN"), SQLITE_OK);
        for (int i = 0; i < rows; ++i) {
            ASSERT_EQ(Exec(db, "INSERT INTO t(v) VALUES('marker-text-" + std::to_string(i) + "-" +
                                   std::string(40, 'x') + "')"),
                      SQLITE_OK);
        }
        ASSERT_EQ(Exec(db, "COMMIT"), SQLITE_OK);
    }

    // The row count, or the failing code.
    static int Count(sqlite3* db, int* rows) {
        sqlite3_stmt* statement = nullptr;
        int rc = sqlite3_prepare_v2(db, "SELECT count(*), sum(length(v)) FROM t", -1, &statement,
                                    nullptr);
        if (rc != SQLITE_OK) {
            return sqlite3_extended_errcode(db);
        }
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            *rows = sqlite3_column_int(statement, 0);
            rc = SQLITE_OK;
        } else {
            rc = sqlite3_extended_errcode(db);
        }
        sqlite3_finalize(statement);
        return rc;
    }

    // The first column of the first row of a query, or -1.
    static int Scalar(sqlite3* db, const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        int value = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int(statement, 0);
        }
        sqlite3_finalize(statement);
        return value;
    }

    // The sizes of the engine's writes while the statement runs.
    static std::vector<size_t> WritesOf(sqlite3* db, const std::string& sql) {
        std::vector<size_t> writes;
        WriteFault counting([&](size_t bytes, off_t) {
            writes.push_back(bytes);
            return false;
        });
        EXPECT_EQ(Exec(db, sql), SQLITE_OK);
        return writes;
    }

    fs::path m_dir;
    fs::path m_path;
};

TEST_F(CodecVfsTest, KeyedRoundTripAndMainFileLayout) {
    for (std::string key :
         {"aes128:page key", "xor:xor material", "chksum:", "just a passphrase"}) {
        SCOPED_TRACE(key);
        fs::remove(m_path);
        sqlite3* db = Open(key);
        Fill(db, 300);
        sqlite3_close(db);

        const std::vector<uint8_t> file = ReadAll(m_path);
        ASSERT_GE(file.size(), 4096u * 3);
        const uint32_t pageSize = uint32_t(file[16]) << 8 | file[17];
        ASSERT_EQ(pageSize, 4096u);
        EXPECT_EQ(file[20], 20);  // the codec's reserve, readable in plain
        KeyState state;
        state.ParseKey(key.data(), int(key.size()));
        const bool plainMagic = std::memcmp(file.data(), "SQLite format 3", 16) == 0;
        EXPECT_EQ(plainMagic, state.Kind() == KeyKind::ChecksumOnly);
        EXPECT_EQ(Contains(file, "marker-text-"), state.Kind() == KeyKind::ChecksumOnly);
        // Every page of the file decodes with the key on its own.
        const PageGeometry g = PageGeometry::From(pageSize, 20);
        for (size_t at = 0; at + pageSize <= file.size(); at += pageSize) {
            std::vector<uint8_t> page(file.begin() + long(at), file.begin() + long(at + pageSize));
            EXPECT_TRUE(DecryptPage(state, g, uint32_t(at / pageSize + 1), page.data())) << at;
        }

        db = Open(key);
        int rows = 0;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 300);
        sqlite3_close(db);
    }
}

TEST_F(CodecVfsTest, SmallestAndLargestPageSizes) {
    for (uint32_t pageSize : {512u, 65536u}) {
        SCOPED_TRACE(pageSize);
        fs::remove(m_path);
        sqlite3* db = Open();
        ASSERT_EQ(Exec(db, "PRAGMA page_size=" + std::to_string(pageSize)), SQLITE_OK);
        ASSERT_EQ(Key(db, "aes128:sizes", 12), SQLITE_OK);
        Fill(db, 600);
        sqlite3_close(db);
        const std::vector<uint8_t> file = ReadAll(m_path);
        ASSERT_GE(file.size(), size_t(pageSize) * 2);
        EXPECT_EQ(uint32_t(file[16]) << 8 | file[17], pageSize == 65536 ? 1u : pageSize);
        EXPECT_EQ(file[20], 20);
        EXPECT_FALSE(Contains(file, "marker-text-"));
        db = Open("aes128:sizes");
        int rows = 0;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 600);
        sqlite3_close(db);
    }
}

TEST_F(CodecVfsTest, ShellReadsPlainDatabaseButNotEncryptedOne) {
    sqlite3* db = Open();
    Fill(db, 50);
    sqlite3_close(db);
    std::string output;
    ASSERT_TRUE(Shell(m_path, "SELECT count(*) FROM t", &output)) << output;
    EXPECT_EQ(output, "50\n");

    const fs::path encrypted = m_dir / "encrypted.db";
    db = OpenAt(encrypted, "aes128:shell test");
    Fill(db, 50);
    sqlite3_close(db);
    EXPECT_FALSE(Shell(encrypted, "SELECT count(*) FROM t", &output));
    EXPECT_NE(output.find("not a database"), std::string::npos) << output;

    // And the store reads it again with the key.
    db = OpenAt(encrypted, "aes128:shell test");
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 50);
    sqlite3_close(db);
}

TEST_F(CodecVfsTest, WrongKeyIsRefusedAndNeverRewritesTheFile) {
    sqlite3* db = Open("aes128:right");
    Fill(db, 100);
    sqlite3_close(db);
    const std::vector<uint8_t> before = ReadAll(m_path);

    for (std::string wrong : {"aes128:wrong", "xor:right", "chksum:"}) {
        SCOPED_TRACE(wrong);
        int keyResult = SQLITE_OK;
        db = OpenAt(m_path, wrong, &keyResult);
        EXPECT_EQ(keyResult, SQLITE_NOTADB);
        int rows = -1;
        EXPECT_EQ(Count(db, &rows), SQLITE_NOTADB);
        EXPECT_EQ(rows, -1);
        EXPECT_NE(Exec(db, "INSERT INTO t(v) VALUES('x')"), SQLITE_OK);
        // The right key afterwards opens it.
        EXPECT_EQ(Key(db, "aes128:right", 12), SQLITE_OK);
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 100);
        sqlite3_close(db);
    }
    // Without a key the pages are not a database either.
    db = Open();
    int rows = -1;
    EXPECT_EQ(Count(db, &rows), SQLITE_NOTADB);
    sqlite3_close(db);
    EXPECT_EQ(ReadAll(m_path), before);
}

TEST_F(CodecVfsTest, FlippedByteIsReportedAsCorruptionNotZeros) {
    sqlite3* db = Open("aes128:flip");
    Fill(db, 400);
    sqlite3_close(db);
    const std::vector<uint8_t> good = ReadAll(m_path);
    const size_t pages = good.size() / 4096;
    ASSERT_GE(pages, 5u);
    for (size_t at :
         {size_t(3 * 4096 + 100), size_t(4 * 4096 + 4076), size_t((pages - 1) * 4096 + 5)}) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> bad = good;
        bad[at] ^= 0x01;
        WriteAll(m_path, bad);
        db = Open("aes128:flip");
        int rows = 0;
        const int rc = Count(db, &rows);
        EXPECT_EQ(rc, SQLITE_IOERR_DATA);
        sqlite3_close(db);
    }
    // A file cut inside its last page, and one cut inside page 1.
    for (size_t size : {good.size() - 2000, size_t(300)}) {
        SCOPED_TRACE(size);
        WriteAll(m_path, std::vector<uint8_t>(good.begin(), good.begin() + long(size)));
        db = OpenAt(m_path, "aes128:flip");
        int rows = 0;
        const int rc = Count(db, &rows);
        EXPECT_EQ(rc, size == 300 ? SQLITE_NOTADB : SQLITE_IOERR_DATA);
        sqlite3_close(db);
    }
    // Page 1 damaged: the key cannot be confirmed and nothing is read.
    std::vector<uint8_t> bad = good;
    bad[200] ^= 0x40;
    WriteAll(m_path, bad);
    int keyResult = SQLITE_OK;
    db = OpenAt(m_path, "aes128:flip", &keyResult);
    EXPECT_EQ(keyResult, SQLITE_NOTADB);
    sqlite3_close(db);
}

TEST_F(CodecVfsTest, KeyAndRekeyRules) {
    sqlite3* db = Open("aes128:one");
    Fill(db, 200);
    ASSERT_EQ(Exec(db, "BEGIN; INSERT INTO t(v) VALUES('x')"), SQLITE_OK);
    EXPECT_EQ(Key(db, "aes128:two", 10), SQLITE_BUSY);
    EXPECT_EQ(Rekey(db, "aes128:two", 10), SQLITE_BUSY);
    ASSERT_EQ(Exec(db, "ROLLBACK"), SQLITE_OK);
    ASSERT_EQ(Rekey(db, "aes128:two", 10), SQLITE_OK);
    const void* stored = nullptr;
    int length = 0;
    GetKey(db, "main", &stored, &length);
    EXPECT_EQ(std::string(static_cast<const char*>(stored), size_t(length)), "aes128:two");
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    sqlite3_close(db);

    int keyResult = SQLITE_OK;
    db = OpenAt(m_path, "aes128:one", &keyResult);
    EXPECT_EQ(keyResult, SQLITE_NOTADB);
    sqlite3_close(db);
    db = Open("aes128:two");
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 200);
    // Rekey to no key: a plain database the shell reads.
    ASSERT_EQ(Rekey(db, nullptr, 0), SQLITE_OK);
    sqlite3_close(db);
    std::string output;
    EXPECT_TRUE(Shell(m_path, "SELECT count(*) FROM t", &output)) << output;
    EXPECT_EQ(output, "200\n");
    // And back from plain to a key.
    db = Open();
    ASSERT_EQ(Rekey(db, "xor:three", 9), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(Shell(m_path, "SELECT count(*) FROM t", &output));
    db = Open("xor:three");
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 200);
    sqlite3_close(db);
}

TEST_F(CodecVfsTest, DatabaseWithoutReserveStaysPlain) {
    // Made by another program without the codec's reserve.
    std::string output;
    ASSERT_TRUE(Shell(
        m_path, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t(v) VALUES('a')",
        &output))
        << output;
    sqlite3* db = Open("aes128:late");
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);  // read unchanged
    EXPECT_EQ(Exec(db, "INSERT INTO t(v) VALUES('b')"), SQLITE_OK);
    // Encrypting it in place is impossible: a clear failure, not a plain "success".
    EXPECT_EQ(Rekey(db, "aes128:late", 11), SQLITE_ERROR);
    sqlite3_close(db);
    EXPECT_TRUE(Shell(m_path, "SELECT count(*) FROM t", &output));
    EXPECT_EQ(output, "2\n");
}

TEST_F(CodecVfsTest, FailedOrInterruptedRekeyKeepsTheOldKey) {
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "write failure" : "interrupt");
        fs::remove(m_path);
        sqlite3* db = Open("aes128:old");
        Fill(db, 2000);
        // A small cache makes the rewrite spill pages before its commit.
        ASSERT_EQ(Exec(db, "PRAGMA cache_size=8"), SQLITE_OK);
        int writes = 0;
        SetPageWriteHookForTest([&](uint32_t) {
            if (++writes != 20) {
                return SQLITE_OK;
            }
            if (mode == 0) {
                return SQLITE_IOERR_WRITE;
            }
            sqlite3_interrupt(db);
            return SQLITE_OK;
        });
        const int rc = Rekey(db, "aes128:new", 10);
        SetPageWriteHookForTest(nullptr);
        EXPECT_GE(writes, 20);
        EXPECT_EQ(rc & 0xff, mode == 0 ? SQLITE_IOERR : SQLITE_INTERRUPT);
        int rows = 0;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 2000);
        sqlite3_close(db);
        db = Open("aes128:old");
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 2000);
        sqlite3_close(db);
    }
}

TEST_F(CodecVfsTest, CrashDuringRekeyRollsBackUnderTheOldKey) {
    sqlite3* db = Open("aes128:old");
    Fill(db, 2000);
    const fs::path copy = m_dir / "crash.db";
    int writes = 0;
    // At the tenth page written, copy the database and its journal as a crash would leave them.
    SetPageWriteHookForTest([&](uint32_t) {
        if (++writes == 10) {
            fs::copy_file(m_path, copy, fs::copy_options::overwrite_existing);
            fs::copy_file(m_dir / "test.db-journal", m_dir / "crash.db-journal",
                          fs::copy_options::overwrite_existing);
        }
        return SQLITE_OK;
    });
    ASSERT_EQ(Rekey(db, "aes128:new", 10), SQLITE_OK);
    SetPageWriteHookForTest(nullptr);
    sqlite3_close(db);
    ASSERT_TRUE(fs::exists(m_dir / "crash.db-journal"));
    EXPECT_FALSE(Contains(ReadAll(m_dir / "crash.db-journal"), "marker-text-"));

    db = OpenAt(copy, "aes128:old");
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 2000);
    EXPECT_EQ(Exec(db, "PRAGMA integrity_check"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(fs::exists(m_dir / "crash.db-journal"));
}

TEST_F(CodecVfsTest, JournalAndLogHoldNoPlainPages) {
    sqlite3* db = Open("aes128:journal");
    ASSERT_EQ(Exec(db, "PRAGMA journal_mode=PERSIST"), SQLITE_OK);
    Fill(db, 200);
    ASSERT_EQ(Exec(db, "UPDATE t SET v = v || 'y'"), SQLITE_OK);
    const std::vector<uint8_t> journal = ReadAll(m_dir / "test.db-journal");
    ASSERT_GT(journal.size(), 4096u);
    EXPECT_FALSE(Contains(journal, "marker-text-"));
    // A rollback after pages spilled plays the journal's images back.
    ASSERT_EQ(Exec(db, "PRAGMA cache_size=4"), SQLITE_OK);
    ASSERT_EQ(Exec(db, "BEGIN; UPDATE t SET v = 'gone'; DELETE FROM t WHERE id > 100"), SQLITE_OK);
    ASSERT_EQ(Exec(db, "ROLLBACK"), SQLITE_OK);
    sqlite3_close(db);
    db = Open("aes128:journal");
    int kept = 0;
    EXPECT_EQ(Count(db, &kept), SQLITE_OK);
    EXPECT_EQ(kept, 200);
    sqlite3_stmt* gone = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM t WHERE v = 'gone'", -1, &gone, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(gone), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(gone, 0), 0);
    sqlite3_finalize(gone);
    sqlite3_close(db);

    const fs::path walPath = m_dir / "wal.db";
    db = OpenAt(walPath, "aes128:log");
    ASSERT_EQ(Exec(db, "PRAGMA journal_mode=WAL"), SQLITE_OK);
    ASSERT_EQ(Exec(db, "PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
    Fill(db, 300);
    const std::vector<uint8_t> wal = ReadAll(m_dir / "wal.db-wal");
    ASSERT_GT(wal.size(), 4096u);
    EXPECT_FALSE(Contains(wal, "marker-text-"));
    // A second connection reads the committed frames from the log.
    sqlite3* reader = OpenAt(walPath, "aes128:log");
    int rows = 0;
    EXPECT_EQ(Count(reader, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 300);
    sqlite3_close(reader);
    sqlite3_close(db);
    EXPECT_FALSE(Contains(ReadAll(walPath), "marker-text-"));
    db = OpenAt(walPath, "aes128:log");
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 300);
    // A rekey in log mode: every page goes through the log under the new key.
    ASSERT_EQ(Rekey(db, "aes128:log2", 11), SQLITE_OK);
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    sqlite3_close(db);
    int keyResult = SQLITE_OK;
    db = OpenAt(walPath, "aes128:log", &keyResult);
    EXPECT_EQ(keyResult, SQLITE_NOTADB);
    sqlite3_close(db);
    db = OpenAt(walPath, "aes128:log2");
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 300);
    sqlite3_stmt* mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode, 0)), "wal");
    sqlite3_finalize(mode);
    sqlite3_close(db);
}

// The committed frames of a keyed log are found again by the recovery after
// a crash, under each kind of key: the engine's frame sums hold over the
// pages as they read back.
TEST_F(CodecVfsTest, AKeyedLogIsRecoveredAfterACrash) {
    for (std::string key : {"aes128:recovered", "xor:recovered", "chksum:", "gcm256:recovered"}) {
        SCOPED_TRACE(key);
        const fs::path path = m_dir / "recovered.db";
        const fs::path crashed = m_dir / "crashed.db";
        for (const fs::path& file : {path, crashed}) {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                fs::remove(file.string() + suffix);
            }
        }
        sqlite3* db = OpenAt(path, key);
        ASSERT_EQ(Exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0"), SQLITE_OK);
        Fill(db, 200);
        ASSERT_EQ(Exec(db, "UPDATE t SET v = v || 'y' WHERE id % 3 = 0"), SQLITE_OK);
        fs::copy_file(path, crashed);
        fs::copy_file(path.string() + "-wal", crashed.string() + "-wal");
        sqlite3_close(db);

        db = OpenAt(crashed, key);
        EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), 200);
        EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t WHERE v LIKE '%y'"), 66);
        sqlite3_close(db);
    }
}

// A write of the log that fails fails its commit with an I/O error: the
// plain log's frames of a commit written together, a frame held until the
// commit's sync writes it out (one that ends on the sector boundary the
// engine pads the log to), and a keyed log's page. The connection goes on
// afterwards, and the database holds what was committed and nothing of the
// failed commit, after a clean close as after a crash right after the failure.
TEST_F(CodecVfsTest, AFailedLogWriteFailsItsCommitAndLeavesTheCommittedState) {
    constexpr size_t kPageBytes = 512;
    constexpr size_t kFrameHeaderBytes = 24;
    constexpr size_t kFrameBytes = kFrameHeaderBytes + kPageBytes;
    // The engine's sector size for these files, to which a synced commit
    // pads the log without the power-safe overwrite.
    constexpr off_t kSectorBytes = 4096;
    struct Case {
        const char* name;
        std::string key;
        bool (*fails)(size_t bytes, off_t offset);
        // Without the power-safe overwrite a synced commit pads the log up
        // to the next sector boundary with copies of its last frame; its own
        // frame is then on disk before the failure, and after a crash the
        // engine may find that commit whole, as after any failed sync.
        bool padded;
    } cases[] = {
        {"plain frames of a commit", "",
         [](size_t bytes, off_t) { return bytes % kFrameBytes == 0; }, false},
        // The engine splits a frame at the sector boundary and syncs between
        // the parts: the frames held before the split go out with the sync.
        {"plain frames written out by the sync", "",
         [](size_t bytes, off_t) { return bytes % kFrameBytes != 0; }, true},
        {"keyed page", "aes128:log faults", [](size_t bytes, off_t) { return bytes == kPageBytes; },
         false},
        // A keyed page split there is held until its second part comes
        // after the sync, and then written whole across the boundary.
        {"keyed page completed after the sync", "aes128:log faults",
         [](size_t bytes, off_t offset) {
             return bytes == kPageBytes &&
                    offset / kSectorBytes != (offset + off_t(bytes) - 1) / kSectorBytes;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m_dir / (std::to_string(&c - cases) + ".db");
        const fs::path crashed = m_dir / ("crashed-" + path.filename().string());
        const std::string uri = "file:" + path.string() + (c.padded ? "?psow=0" : "");
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2(uri.c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, kVfsName),
            SQLITE_OK);
        sqlite3_extended_result_codes(db, 1);
        ASSERT_EQ(Exec(db, "PRAGMA page_size=" + std::to_string(kPageBytes)), SQLITE_OK);
        if (!c.key.empty()) {
            ASSERT_EQ(Key(db, c.key.data(), int(c.key.size())), SQLITE_OK);
        }
        ASSERT_EQ(Exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                       "PRAGMA synchronous=FULL"),
                  SQLITE_OK);
        Fill(db, 20);

        // Commits of a row each until one meets the failing write.
        int committed = 20;
        int failed = SQLITE_OK;
        {
            WriteFault fault(c.fails);
            while (committed < 400) {
                failed =
                    Exec(db, "INSERT INTO t(v) VALUES('commit-" + std::to_string(committed) + "')");
                if (failed != SQLITE_OK) {
                    break;
                }
                ++committed;
            }
            ASSERT_TRUE(fault.Fired());
        }
        EXPECT_EQ(failed, SQLITE_IOERR_WRITE);
        if (!c.padded) {
            fs::copy_file(path, crashed);
            fs::copy_file(path.string() + "-wal", crashed.string() + "-wal");
        }
        EXPECT_EQ(Exec(db, "INSERT INTO t(v) VALUES('later')"), SQLITE_OK);
        sqlite3_close(db);

        const std::string failedCommit =
            "SELECT count(*) FROM t WHERE v = 'commit-" + std::to_string(committed) + "'";
        db = OpenAt(path, c.key);
        EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), committed + 1);
        EXPECT_EQ(Scalar(db, failedCommit), 0);
        sqlite3_close(db);
        if (!c.padded) {
            db = OpenAt(crashed, c.key);
            EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), committed);
            EXPECT_EQ(Scalar(db, failedCommit), 0);
            sqlite3_close(db);
        }
    }
}

// Without the power-safe overwrite a synced commit pads a keyed log to the
// sector boundary, writing the page that crosses it in two parts with a sync
// between them: every commit lands, the log holds no page in plain, and a
// crash right after the commits keeps them all.
TEST_F(CodecVfsTest, AKeyedLogPaddedToTheSectorBoundaryKeepsEveryCommit) {
    const std::string key = "aes128:padded log";
    const fs::path crashed = m_dir / "crashed.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(("file:" + m_path.string() + "?psow=0").c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, kVfsName),
        SQLITE_OK);
    sqlite3_extended_result_codes(db, 1);
    ASSERT_EQ(Exec(db, "PRAGMA page_size=512"), SQLITE_OK);
    ASSERT_EQ(Key(db, key.data(), int(key.size())), SQLITE_OK);
    ASSERT_EQ(Exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                   "PRAGMA synchronous=FULL"),
              SQLITE_OK);
    Fill(db, 20);
    // Frames of 536 bytes meet 4 KiB sector boundaries at many places of
    // a page; a hundred commits cross several of them.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(
            Exec(db, "INSERT INTO t(v) VALUES('marker-text-commit-" + std::to_string(i) + "')"),
            SQLITE_OK)
            << "commit " << i << ": " << sqlite3_errmsg(db);
    }
    EXPECT_FALSE(Contains(ReadAll(m_path.string() + "-wal"), "marker-text-"));
    fs::copy_file(m_path, crashed);
    fs::copy_file(m_path.string() + "-wal", crashed.string() + "-wal");
    sqlite3_close(db);

    for (const fs::path& path : {m_path, crashed}) {
        SCOPED_TRACE(path.filename().string());
        db = OpenAt(path, key);
        EXPECT_EQ(Scalar(db, "SELECT count(*) FROM t"), 120);
        sqlite3_close(db);
    }
}

// A commit that changes several pages reaches a plain log in one write.
TEST_F(CodecVfsTest, APlainCommitIsOneWriteOfTheLog) {
    sqlite3* db = OpenAt(m_dir / "one.db");
    ASSERT_EQ(Exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                   "CREATE TABLE w(a, b, c); CREATE INDEX wa ON w(a); CREATE INDEX wb ON w(b); "
                   "CREATE INDEX wc ON w(c)"),
              SQLITE_OK);
    const size_t frameBytes = 24 + size_t(Scalar(db, "PRAGMA page_size"));
    std::vector<size_t> writes = WritesOf(db, "INSERT INTO w VALUES('x', 'y', 'z')");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0] % frameBytes, 0u);
    EXPECT_EQ(writes[0] / frameBytes, 4u);  // the table and its three indices
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM w WHERE c = 'z'"), 1);

    // The default file system layer writes at most 128 KiB at once: a commit
    // of a megabyte goes out in writes below that, and every row is there.
    writes = WritesOf(db,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                      "256) INSERT INTO w SELECT i, randomblob(4000), 'big' FROM n");
    ASSERT_GT(writes.size(), 1u);
    size_t total = 0;
    for (size_t bytes : writes) {
        EXPECT_LT(bytes, size_t(128) << 10);
        total += bytes;
    }
    EXPECT_GT(total, size_t(1) << 20);
    sqlite3_close(db);
    db = OpenAt(m_dir / "one.db");
    EXPECT_EQ(Scalar(db, "SELECT count(*) FROM w WHERE c = 'big' AND length(b) = 4000"), 256);
    sqlite3_close(db);
}

// The shim over the exclusive layer writes a commit's frames in one call too,
// and a second connection of the process (a checkpointer) copies them.
TEST_F(CodecVfsTest, AnExclusiveLogCommitIsOneWriteThatASecondConnectionCheckpoints) {
    const fs::path path = m_dir / "excl.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              kExclusiveVfsName),
              SQLITE_OK);
    ASSERT_EQ(Exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                   "CREATE TABLE w(a, b); CREATE INDEX wa ON w(a); CREATE INDEX wb ON w(b)"),
              SQLITE_OK);
    const size_t frameBytes = 24 + size_t(Scalar(db, "PRAGMA page_size"));
    const std::vector<size_t> writes = WritesOf(db, "INSERT INTO w VALUES('x', 'y')");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], 3 * frameBytes);  // the table and its two indices

    sqlite3* checkpointer = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(path.c_str(), &checkpointer, SQLITE_OPEN_READWRITE, kExclusiveVfsName),
        SQLITE_OK);
    EXPECT_EQ(Scalar(checkpointer, "SELECT count(*) FROM w"), 1);
    int logFrames = -1, copied = -1;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(checkpointer, nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                        &logFrames, &copied),
              SQLITE_OK);
    EXPECT_GT(logFrames, 0);
    EXPECT_EQ(copied, logFrames);
    sqlite3_close(checkpointer);
    sqlite3_close(db);
    std::string output;
    ASSERT_TRUE(Shell(path, "SELECT b FROM w WHERE a = 'x'", &output));
    EXPECT_EQ(output, "y\n");
}

// A plain log's frames wait for the page of a commit frame; a call that
// comes first writes them out, and a failure of that write is the call's.
TEST_F(CodecVfsTest, HeldFramesThatCannotBeWrittenFailTheCallThatWritesThemOut) {
    sqlite3_vfs* vfs = sqlite3_vfs_find(kVfsName);
    ASSERT_NE(vfs, nullptr);
    WriteAll(m_path, {});  // a log takes its mode from its database file
    const std::string journal = m_path.string() + "-journal";
    const std::string wal = m_path.string() + "-wal";
    sqlite3_filename names =
        sqlite3_create_filename(m_path.c_str(), journal.c_str(), wal.c_str(), 0, nullptr);
    ASSERT_NE(names, nullptr);
    const std::pair<const char*, std::function<int(sqlite3_file*)>> calls[] = {
        {"sync", [](sqlite3_file* f) { return f->pMethods->xSync(f, SQLITE_SYNC_NORMAL); }},
        {"file size",
         [](sqlite3_file* f) {
             sqlite3_int64 sizeBytes = 0;
             return f->pMethods->xFileSize(f, &sizeBytes);
         }},
        {"read",
         [](sqlite3_file* f) {
             uint8_t bytes[32];
             return f->pMethods->xRead(f, bytes, int(sizeof bytes), 0);
         }},
        {"truncate", [](sqlite3_file* f) { return f->pMethods->xTruncate(f, 0); }},
        {"close", [](sqlite3_file* f) { return f->pMethods->xClose(f); }},
    };
    const uint8_t frameHeader[24] = {0, 0, 0, 1};
    const uint8_t page[512] = {};
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> storage(size_t(vfs->szOsFile));
        auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
        int outFlags = 0;
        ASSERT_EQ(
            vfs->xOpen(vfs, sqlite3_filename_wal(names), file,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_WAL, &outFlags),
            SQLITE_OK);
        int rc = SQLITE_OK;
        {
            WriteFault fault([](size_t, off_t) { return true; });
            // The first frame, after the log's 32-byte header: not a commit's.
            EXPECT_EQ(file->pMethods->xWrite(file, frameHeader, int(sizeof frameHeader), 32),
                      SQLITE_OK);
            EXPECT_EQ(file->pMethods->xWrite(file, page, int(sizeof page), 32 + 24), SQLITE_OK);
            rc = call(file);
            EXPECT_TRUE(fault.Fired());
        }
        EXPECT_EQ(rc, SQLITE_IOERR_WRITE);
        if (std::string_view(name) != "close") {
            file->pMethods->xClose(file);
        }
    }
    sqlite3_free_filename(names);
}

// Pages read through a memory map would reach the engine as stored: a keyed
// database reads through the codec whatever mmap_size says, in either
// journal mode, also after writes made while mapped.
TEST_F(CodecVfsTest, MappedReadsGoThroughTheCodec) {
    for (const char* mode : {"DELETE", "WAL"}) {
        const fs::path path = m_dir / (std::string(mode) + ".db");
        sqlite3* db = OpenAt(path, "aes128:mapped");
        ASSERT_EQ(Exec(db, std::string("PRAGMA journal_mode=") + mode), SQLITE_OK);
        Fill(db, 300);
        sqlite3_close(db);
        db = OpenAt(path, "aes128:mapped");
        ASSERT_EQ(Exec(db, "PRAGMA mmap_size=67108864"), SQLITE_OK);
        int rows = 0;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK) << mode;
        EXPECT_EQ(rows, 300) << mode;
        ASSERT_EQ(Exec(db, "DELETE FROM t WHERE id > 200"), SQLITE_OK) << mode;
        ASSERT_EQ(Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK) << mode;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK) << mode;
        EXPECT_EQ(rows, 200) << mode;
        sqlite3_close(db);
        EXPECT_FALSE(Contains(ReadAll(path), "marker-text-")) << mode;
    }
}

// Sorts, statement journals, temporary tables, index builds and VACUUM of a
// keyed connection open no temporary file, where pages would lie in plain; a
// plain connection shows that each of them would otherwise.
TEST_F(CodecVfsTest, KeyedConnectionKeepsTemporaryPagesOffDisk) {
    const char* statements[] = {
        "SELECT v FROM t ORDER BY substr(v, 13) DESC",
        "BEGIN; UPDATE t SET v = v || 'y'; UPDATE t SET v = v || 'z'; COMMIT",
        "CREATE TEMP TABLE copy AS SELECT * FROM t; DROP TABLE copy",
        "CREATE INDEX byText ON t(v, id); DROP INDEX byText",
        "VACUUM",
    };
    int opened = 0;
    SetTempFileOpenHookForTest([&](int) { ++opened; });
    for (const char* key : {"aes128:temporary", ""}) {
        const fs::path path = m_dir / (std::string(key).empty() ? "plain.db" : "keyed.db");
        sqlite3* db = OpenAt(path, key);
        // Small pages and caches make each of them spill soon.
        ASSERT_EQ(Exec(db,
                       "PRAGMA page_size=512; PRAGMA cache_size=16; PRAGMA temp.cache_size=16; "
                       "PRAGMA synchronous=OFF"),
                  SQLITE_OK);
        ASSERT_EQ(Exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT UNIQUE)"), SQLITE_OK);
        ASSERT_EQ(Exec(db,
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                       "WHERE x < 5000) INSERT INTO t(v) SELECT 'marker-text-' || x || "
                       "printf('%.60c', 'x') FROM c"),
                  SQLITE_OK);
        for (const char* sql : statements) {
            opened = 0;
            ASSERT_EQ(Exec(db, sql), SQLITE_OK) << sql;
            if (*key) {
                EXPECT_EQ(opened, 0) << sql;
            } else {
                EXPECT_GT(opened, 0) << sql;
            }
        }
        // Told to keep them in files, a keyed connection running as the
        // store runs it fails these statements rather than write them.
        ASSERT_EQ(Exec(db, "PRAGMA temp_store=FILE"), SQLITE_OK);
        for (const char* sql : statements) {
            opened = 0;
            CConnectionScope scope(db);
            const int rc = Exec(db, sql);
            if (*key) {
                EXPECT_NE(rc, SQLITE_OK) << sql;
                EXPECT_EQ(opened, 0) << sql;
                Exec(db, "ROLLBACK");
            } else {
                EXPECT_EQ(rc, SQLITE_OK) << sql;
            }
        }
        int rows = 0;
        EXPECT_EQ(Count(db, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 5000);
        sqlite3_close(db);
    }
    SetTempFileOpenHookForTest(nullptr);
}

}  // namespace

namespace {

class AttachedDatabaseTest : public CodecVfsTest {
protected:
    // Runs one statement the way the store's SQL object does.
    static int ExecScoped(sqlite3* db, const std::string& sql) {
        CConnectionScope scope(db);
        return Exec(db, sql);
    }
    static void FillAux(sqlite3* db) {
        ASSERT_EQ(ExecScoped(db, "CREATE TABLE aux.t(id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(ExecScoped(db, "INSERT INTO aux.t(v) VALUES('marker-text-" +
                                         std::to_string(i) + std::string(60, 'y') + "')"),
                      SQLITE_OK);
        }
    }
    void ExpectKeyedAux(const fs::path& aux, std::string_view key) {
        const std::vector<uint8_t> file = ReadAll(aux);
        ASSERT_GE(file.size(), 4096u);
        EXPECT_EQ(file[20], 20);
        EXPECT_FALSE(Contains(file, "marker-text-"));
        sqlite3* direct = OpenAt(aux, key);
        int rows = 0;
        EXPECT_EQ(Count(direct, &rows), SQLITE_OK);
        EXPECT_EQ(rows, 50);
        sqlite3_close(direct);
    }
};

TEST_F(AttachedDatabaseTest, AnAttachedDatabaseTakesTheMainKeyOrItsUriKey) {
    const fs::path aux = m_dir / "aux.db";
    sqlite3* db = Open("aes128:main key");
    ASSERT_EQ(ExecScoped(db, "ATTACH '" + aux.string() + "' AS aux"), SQLITE_OK);
    FillAux(db);
    sqlite3_close(db);
    ExpectKeyedAux(aux, "aes128:main key");

    // A plain main database; the attached one is keyed by its URI.
    const fs::path other = m_dir / "other.db";
    db = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2(m_path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, kVfsName),
        SQLITE_OK);
    ASSERT_EQ(ExecScoped(db, "ATTACH 'file:" + other.string() + "?key=xor:other' AS aux"),
              SQLITE_OK);
    FillAux(db);
    ASSERT_EQ(ExecScoped(db, "DETACH aux"), SQLITE_OK);

    // The wrong key reads nothing and changes nothing.
    const std::vector<uint8_t> before = ReadAll(other);
    sqlite3_extended_result_codes(db, 1);
    const int attached =
        ExecScoped(db, "ATTACH 'file:" + other.string() + "?key=xor:wrong' AS aux");
    if (attached == SQLITE_OK) {
        EXPECT_NE(ExecScoped(db, "SELECT count(*) FROM aux.t"), SQLITE_OK);
    }
    sqlite3_close(db);
    EXPECT_EQ(ReadAll(other), before);
    ExpectKeyedAux(other, "xor:other");
}

// VACUUM INTO writes its copy through an attached database, which takes the
// main database's key: the copy holds no page in plain and opens with it.
TEST_F(AttachedDatabaseTest, VacuumIntoWritesAKeyedCopy) {
    sqlite3* db = Open("aes128:main key");
    Fill(db, 200);
    const fs::path copy = m_dir / "copy.db";
    ASSERT_EQ(ExecScoped(db, "VACUUM INTO '" + copy.string() + "'"), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(Contains(ReadAll(copy), "marker-text-"));
    db = OpenAt(copy, "aes128:main key");
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 200);
    sqlite3_close(db);
}

TEST_F(AttachedDatabaseTest, AKeyedAttachWithoutRoomIsRefusedNotWrittenPlain) {
    // One call that attaches and writes at once gives the new database no
    // reserve: its pages are refused instead of landing on disk in plain.
    const fs::path aux = m_dir / "aux.db";
    sqlite3* db = Open("aes128:main key");
    EXPECT_NE(ExecScoped(db, "ATTACH '" + aux.string() +
                                 "' AS aux; CREATE TABLE aux.t(v TEXT);"
                                 "INSERT INTO aux.t VALUES('marker-text-plain')"),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_FALSE(Contains(ReadAll(aux), "marker-text-"));
}

}  // namespace

namespace {

std::string GcmKey(std::string_view secret) {
    return std::string(kGcmKeyPrefix) + std::string(secret);
}

}  // namespace

// The authenticated kind: a keyed database round-trips, carries the kind's
// reserve, refuses a key that differs in its last byte only (the whole key
// counts), and reports a page moved to another place as damage.
TEST_F(CodecVfsTest, AuthenticatedKindBindsWholeKeyAndPagePlace) {
    const std::string longKey = GcmKey(std::string(36, 'k') + "A");
    sqlite3* db = Open(longKey);
    Fill(db, 300);
    sqlite3_close(db);
    const std::vector<uint8_t> bytes = ReadAll(m_path);
    ASSERT_GT(bytes.size(), 4096u);
    EXPECT_EQ(bytes[20], kGcmReserveBytes);
    EXPECT_FALSE(Contains(bytes, "marker-text-"));

    int keyResult = SQLITE_OK;
    db = OpenAt(m_path, GcmKey(std::string(36, 'k') + "B"), &keyResult);
    EXPECT_EQ(keyResult, SQLITE_NOTADB);
    sqlite3_close(db);

    db = Open(longKey);
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 300);
    sqlite3_close(db);

    // Swap pages 2 and 3: each still carries a valid tag for its old place.
    const size_t pageSize = size_t(bytes[16]) << 8 | bytes[17];
    std::vector<uint8_t> swapped = bytes;
    std::copy(bytes.begin() + pageSize, bytes.begin() + 2 * pageSize,
              swapped.begin() + 2 * pageSize);
    std::copy(bytes.begin() + 2 * pageSize, bytes.begin() + 3 * pageSize,
              swapped.begin() + pageSize);
    WriteAll(m_path, swapped);
    db = Open(longKey);
    EXPECT_NE(Count(db, &rows), SQLITE_OK);
    sqlite3_close(db);
}

// A key registered for a file path keys the target of VACUUM INTO, so a
// plain database becomes a keyed copy without a key in any SQL text.
TEST_F(CodecVfsTest, RegisteredFileKeyKeysAVacuumCopyOfAPlainDatabase) {
    sqlite3* db = Open();
    Fill(db, 200);
    int reserve = int(kGcmReserveBytes);
    sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    const fs::path copy = m_dir / "copy.db";
    const std::string key = GcmKey("registered");
    ASSERT_TRUE(SetFileKey(copy.c_str(), key.data(), int(key.size())));
    ASSERT_EQ(Exec(db, "VACUUM INTO '" + copy.string() + "'"), SQLITE_OK);
    ClearFileKey(copy.c_str());
    sqlite3_close(db);
    EXPECT_FALSE(Contains(ReadAll(copy), "marker-text-"));
    std::string output;
    EXPECT_FALSE(Shell(copy, "SELECT count(*) FROM t", &output));
    db = OpenAt(copy, key);
    int rows = 0;
    EXPECT_EQ(Count(db, &rows), SQLITE_OK);
    EXPECT_EQ(rows, 200);
    sqlite3_close(db);
}
