/*
 * Exercises a store of nested keys and typed values kept in an SQLite file, through its public
 * calls and, where those cannot show the state, through SQLite directly. The fixture gives each
 * test a new folder and an open store, and closes the store before the folder goes. Tests that
 * need a reboot open the same file again under another boot id. The last tests let several threads
 * and then several processes write one file, and count the values to show that no write was lost.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/store/Store.h"

namespace {

using namespace vxstore;

// The numbers of the Windows registry's REG_ types. The store is also given numbers outside this
// list, which it has to keep as they are.
constexpr DWORD kSz = 1, kBinary = 3, kDword = 4, kMultiSz = 7, kQword = 11;

// Turns UTF-16 text into bytes, low byte first, so 'a' (0x61) becomes 61 00. No terminator is
// added: a caller that wants one passes it within an explicit length, as in (u"abc\0", 4).
std::vector<BYTE> Bytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    for (char16_t unit : text) {
        bytes.push_back(BYTE(unit & 0xFF));
        bytes.push_back(BYTE(unit >> 8));
    }
    return bytes;
}

// A fresh folder for each test under the redirected root.
std::filesystem::path FreshFolder() {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // the tests of one process apart. A folder left by an earlier process with the same id is
    // removed first.
    static std::atomic<int> counter{0};
    const char* root = std::getenv("VX_ROOT");
    std::filesystem::path folder = root != nullptr ? root : std::filesystem::temp_directory_path();
    folder /= "store-tests";
    folder /= std::to_string(getpid()) + "-" + std::to_string(counter++);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Holds one store on a file of its own for each test. The helpers check the store's result
// themselves, so a test can use what they return directly.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = FreshFolder();
        m_path = (m_folder / "store.db").string();
        m_store = OpenStore("boot-1");
    }
    void TearDown() override {
        // The store has to let go of its file before the folder is deleted.
        m_store.reset();
        std::filesystem::remove_all(m_folder);
    }
    // Opens the test's one file each time, so a second call gives another connection to the same
    // data, or, with a different boot id, the state after a restart.
    std::unique_ptr<CStore> OpenStore(const std::string& bootId) {
        std::unique_ptr<CStore> store;
        StoreOptions options;
        options.bootId = bootId;
        EXPECT_EQ(CStore::Open(m_path, options, &store), ERROR_SUCCESS);
        return store;
    }
    // Creating a key that exists gives the existing one, so tests also use this to look up a key's
    // id by its path.
    KeyId Create(std::u16string_view path, bool isVolatile = false) {
        KeyId key = 0;
        EXPECT_EQ(m_store->CreateKey(kRootKey, path, isVolatile, &key, nullptr), ERROR_SUCCESS);
        return key;
    }
    // Counts an index up until the store reports an error. That error has to be
    // ERROR_NO_MORE_ITEMS; any other would mean the list was cut short by a failure rather than by
    // its end.
    std::vector<std::u16string> SubKeys(KeyId key) {
        std::vector<std::u16string> names;
        std::u16string name;
        DWORD index = 0;
        DWORD error;
        while ((error = m_store->EnumKey(key, index++, &name, nullptr)) == ERROR_SUCCESS) {
            names.push_back(name);
        }
        EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
        return names;
    }
    // Works like SubKeys, but the names come in the order the values were first written, not
    // sorted.
    std::vector<std::u16string> ValueNames(KeyId key) {
        std::vector<std::u16string> names;
        Value value;
        DWORD index = 0;
        DWORD error;
        while ((error = m_store->EnumValue(key, index++, &value)) == ERROR_SUCCESS) {
            names.push_back(value.name);
        }
        EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
        return names;
    }

    std::filesystem::path m_folder;
    std::string m_path;
    std::unique_ptr<CStore> m_store;
};

TEST_F(StoreTest, PathsAreFoundWithoutRegardToCaseAndBackslashes) {
    bool created = false;
    KeyId key = 0;
    // Backslashes at either end of a path are ignored, and the missing keys on the way are created
    // along with the last one.
    ASSERT_EQ(
        m_store->CreateKey(kRootKey, u"\\Software\\Vorlinde\\Isolation\\", false, &key, &created),
        ERROR_SUCCESS);
    EXPECT_TRUE(created);
    const struct {
        std::u16string_view path;
        DWORD error;
    } cases[] = {
        {u"Software\\Vorlinde\\Isolation", ERROR_SUCCESS},
        {u"SOFTWARE\\vorlinde\\ISOLATION", ERROR_SUCCESS},
        {u"\\\\software\\vorlinde\\isolation\\\\", ERROR_SUCCESS},
        {u"Software\\Vorlinde\\Isolation\\Missing", ERROR_FILE_NOT_FOUND},
        {u"Software\\Vorlind", ERROR_FILE_NOT_FOUND},
        {u"Software\\\\Vorlinde", ERROR_INVALID_PARAMETER},  // empty name inside
    };
    for (const auto& c : cases) {
        KeyId found = 0;
        EXPECT_EQ(m_store->OpenKey(kRootKey, c.path, &found), c.error);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_EQ(found, key);
        }
    }
    // Created again in other case: the existing key, names kept as first written.
    KeyId again = 0;
    // The path names a key halfway down the existing one. Nothing new is made, so created goes
    // from true to false, and the spelling in upper case does not replace the stored names.
    ASSERT_EQ(m_store->CreateKey(kRootKey, u"SOFTWARE\\VORLINDE", false, &again, &created),
              ERROR_SUCCESS);
    EXPECT_FALSE(created);
    std::u16string path;
    ASSERT_EQ(m_store->KeyPath(key, &path), ERROR_SUCCESS);
    EXPECT_EQ(path, u"Software\\Vorlinde\\Isolation");
    // An empty sub key is the base itself.
    KeyId self = 0;
    EXPECT_EQ(m_store->OpenKey(key, u"", &self), ERROR_SUCCESS);
    EXPECT_EQ(self, key);
    // Case mapping beyond ASCII.
    Create(u"\u00e9t\u00e9\\\u0436");
    EXPECT_EQ(m_store->OpenKey(kRootKey, u"\u00c9T\u00c9\\\u0416", &self), ERROR_SUCCESS);
}

TEST_F(StoreTest, BoundsOnNamesSizesAndDepth) {
    const std::u16string longest(kMaxKeyNameUnits, u'k');
    KeyId key = 0;
    EXPECT_EQ(m_store->CreateKey(kRootKey, longest, false, &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(m_store->CreateKey(kRootKey, longest + u"k", false, &key, nullptr),
              ERROR_INVALID_PARAMETER);

    std::u16string deep;
    // The backslash after the last name is ignored, so this path has exactly kMaxKeyDepth names,
    // the deepest allowed.
    for (size_t i = 0; i < kMaxKeyDepth; ++i) {
        deep += u"d\\";
    }
    EXPECT_EQ(m_store->CreateKey(kRootKey, deep, false, &key, nullptr), ERROR_SUCCESS);
    // Depth counts from the root and not from the base key of the call, so a single name below the
    // deepest key is already one too many.
    EXPECT_EQ(m_store->CreateKey(key, u"one-more", false, &key, nullptr), ERROR_INVALID_PARAMETER);

    const KeyId values = Create(u"values");
    const std::vector<BYTE> largest(kMaxValueSizeBytes, 0x5A);
    EXPECT_EQ(m_store->SetValue(values, u"big", kBinary, largest), ERROR_SUCCESS);
    const std::vector<BYTE> tooLarge(kMaxValueSizeBytes + 1, 0x5A);
    EXPECT_EQ(m_store->SetValue(values, u"big", kBinary, tooLarge), ERROR_INVALID_PARAMETER);
    const std::u16string longName(kMaxValueNameUnits, u'v');
    // The bound on the name is under test here, so the data is cut to the 4 bytes of a kDword
    // value.
    EXPECT_EQ(m_store->SetValue(values, longName, kDword, std::span(largest).first(4)),
              ERROR_SUCCESS);
    EXPECT_EQ(m_store->SetValue(values, longName + u"v", kDword, std::span(largest).first(4)),
              ERROR_INVALID_PARAMETER);
    Value value;
    // Reads back the largest value after the refused write under the same name: a refusal leaves
    // the old data in place.
    ASSERT_EQ(m_store->QueryValue(values, u"BIG", &value), ERROR_SUCCESS);
    EXPECT_EQ(value.data, largest);
}

TEST_F(StoreTest, TypedValuesRoundTripExactly) {
    const KeyId key = Create(u"Values");
    // A high surrogate without its partner is not valid UTF-16 and has no UTF-8 form. The name
    // comes back unchanged only if the store keeps the code units themselves.
    const std::u16string loneSurrogate = u"name\xD800x";
    // The explicit lengths take the terminators into the data: "abc" with one is 8 bytes and
    // without one 6, and each has to come back as it went in. The store neither adds a terminator
    // nor checks the data against its type, and it takes an empty name, empty data and an unknown
    // type.
    const struct {
        std::u16string name;
        DWORD type;
        std::vector<BYTE> data;
    } cases[] = {
        {u"", kSz, Bytes(std::u16string(u"default\0", 8))},
        {u"Text", kSz, Bytes(std::u16string(u"abc\0", 4))},
        {u"NoTerminator", kSz, Bytes(u"abc")},
        {u"Expand", 2, Bytes(std::u16string(u"%APPDATA%\\x\0", 12))},
        {u"Multi", kMultiSz, Bytes(std::u16string(u"a\0bc\0\0", 6))},
        {u"Dword", kDword, {0x78, 0x56, 0x34, 0x12}},
        {u"Qword", kQword, {1, 2, 3, 4, 5, 6, 7, 8}},
        {u"Empty", kBinary, {}},
        {u"None", 0, {0}},
        {u"Odd", 0x12345, {9, 9, 9}},
        {loneSurrogate, kBinary, {0xFF, 0x00}},
    };
    // All values are written before the first is read, so one that overwrote another would show.
    for (const auto& c : cases) {
        EXPECT_EQ(m_store->SetValue(key, c.name, c.type, c.data), ERROR_SUCCESS);
    }
    for (const auto& c : cases) {
        Value value;
        ASSERT_EQ(m_store->QueryValue(key, c.name, &value), ERROR_SUCCESS);
        EXPECT_EQ(value.name, c.name);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.data, c.data);
    }
    Value value;
    EXPECT_EQ(m_store->QueryValue(key, u"missing", &value), ERROR_FILE_NOT_FOUND);

    // Names compared without regard to case; the name stays as first written.
    ASSERT_EQ(m_store->SetValue(key, u"TEXT", kDword, std::vector<BYTE>{1, 0, 0, 0}),
              ERROR_SUCCESS);
    ASSERT_EQ(m_store->QueryValue(key, u"text", &value), ERROR_SUCCESS);
    // Writing under another case replaced the type and data of the existing value but not its
    // name.
    EXPECT_EQ(value.name, u"Text");
    EXPECT_EQ(value.type, kDword);

    EXPECT_EQ(m_store->DeleteValue(key, u"tExT"), ERROR_SUCCESS);
    EXPECT_EQ(m_store->DeleteValue(key, u"Text"), ERROR_FILE_NOT_FOUND);
}

TEST_F(StoreTest, EnumerationOrderIsStable) {
    const KeyId parent = Create(u"Parent");
    for (auto name : {u"beta", u"Alpha", u"GAMMA", u"\u00e9cole", u"_x"}) {
        KeyId child = 0;
        ASSERT_EQ(m_store->CreateKey(parent, name, false, &child, nullptr), ERROR_SUCCESS);
    }
    // Upper-cased code-unit order: "_" (0x5F) after the letters, "É" (0xC9) last.
    EXPECT_EQ(SubKeys(parent),
              (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA", u"_x", u"\u00e9cole"}));

    // Unlike sub keys, values are listed in the order of their first writing.
    for (auto name : {u"z", u"A", u"m"}) {
        ASSERT_EQ(m_store->SetValue(parent, name, kDword, std::vector<BYTE>{0, 0, 0, 0}),
                  ERROR_SUCCESS);
    }
    // This rewrites "z" under another case; the value keeps its first place in the list as well as
    // its name.
    ASSERT_EQ(m_store->SetValue(parent, u"Z", kDword, std::vector<BYTE>{1, 0, 0, 0}),
              ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(parent), (std::vector<std::u16string>{u"z", u"A", u"m"}));

    KeyInfo info;
    ASSERT_EQ(m_store->SetValue(parent, u"longer-name", kBinary, std::vector<BYTE>(10)),
              ERROR_SUCCESS);
    ASSERT_EQ(m_store->QueryInfo(parent, &info), ERROR_SUCCESS);
    // The figures come from all five sub keys and the four values z, A, m and longer-name. The
    // longest sub key names have 5 units; the last value has both the longest name, 11 units, and
    // the most data, 10 bytes.
    EXPECT_EQ(info.subKeyCount, 5u);
    EXPECT_EQ(info.maxSubKeyNameUnits, 5u);
    EXPECT_EQ(info.valueCount, 4u);
    EXPECT_EQ(info.maxValueNameUnits, 11u);
    EXPECT_EQ(info.maxValueSizeBytes, 10u);
    EXPECT_FALSE(info.isVolatile);
    // The bound is 1970-01-01 in 100-nanosecond steps since 1601, so the time has to be in
    // FILETIME units; a count of Unix seconds would be far below it.
    EXPECT_GT(info.lastWriteTime, 116444736000000000ull);
}

// Runs each refused deletion first, while the tree is whole, then the ones that succeed. The Tree
// deletion below still finds everything, which shows that a refusal removes nothing.
TEST_F(StoreTest, DeleteModes) {
    const KeyId root = Create(u"R");
    Create(u"R\\a\\b");
    Create(u"R\\c");
    // Finds the key made above as a\b, whatever the case, and gives its id for the checks after
    // the deletion.
    const KeyId b = Create(u"R\\A\\B");
    ASSERT_EQ(m_store->SetValue(b, u"v", kDword, std::vector<BYTE>{1, 0, 0, 0}), ERROR_SUCCESS);

    // The two modes refuse with different errors. Here "a" is refused for its sub key; on the next
    // line "a\b" has no sub key, but its value alone keeps it from counting as empty.
    EXPECT_EQ(m_store->DeleteKey(root, u"a", DeleteMode::KeyWithoutSubKeys), ERROR_ACCESS_DENIED);
    EXPECT_EQ(m_store->DeleteKey(root, u"a\\b", DeleteMode::EmptyKey), ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(m_store->DeleteKey(root, u"missing", DeleteMode::Tree), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_store->DeleteKey(kRootKey, u"", DeleteMode::Tree), ERROR_ACCESS_DENIED);

    EXPECT_EQ(m_store->DeleteKey(root, u"A", DeleteMode::Tree), ERROR_SUCCESS);
    EXPECT_EQ(SubKeys(root), (std::vector<std::u16string>{u"c"}));
    // The ids of deleted keys stay dead, and new keys never take them.
    Value value;
    EXPECT_EQ(m_store->QueryValue(b, u"v", &value), ERROR_KEY_DELETED);
    EXPECT_EQ(m_store->SetValue(b, u"v", kDword, std::vector<BYTE>{1, 0, 0, 0}), ERROR_KEY_DELETED);
    EXPECT_GT(Create(u"R\\a\\b"), b);

    ASSERT_EQ(m_store->SetValue(root, u"kept?", kDword, std::vector<BYTE>{1, 0, 0, 0}),
              ERROR_SUCCESS);
    // With an empty path the base key itself is meant. Contents removes what is in it and keeps
    // the key, so its id still works in the two checks below, and EmptyKey can then delete it.
    EXPECT_EQ(m_store->DeleteKey(root, u"", DeleteMode::Contents), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(root).empty());
    EXPECT_TRUE(ValueNames(root).empty());
    EXPECT_EQ(m_store->DeleteKey(root, u"", DeleteMode::EmptyKey), ERROR_SUCCESS);
    KeyId gone = 0;
    EXPECT_EQ(m_store->OpenKey(kRootKey, u"R", &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(StoreTest, VolatileKeysAreGoneAfterReboot) {
    // Both keys share the lasting parent Machine, so the reboot has to drop one branch and leave
    // its neighbour.
    const KeyId lasting = Create(u"Machine\\Lasting");
    const KeyId vol = Create(u"Machine\\Volatile", true);
    KeyId key = 0;
    // Only new keys are checked; nothing of a refused path is created.
    EXPECT_EQ(m_store->CreateKey(vol, u"new\\deeper", false, &key, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    // The path had two new names; the first must not remain after the refusal.
    EXPECT_EQ(m_store->OpenKey(vol, u"new", &key), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(m_store->CreateKey(vol, u"child", true, &key, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(m_store->SetValue(key, u"since", kDword, std::vector<BYTE>{1, 0, 0, 0}),
              ERROR_SUCCESS);
    // Opening an existing volatile key without the option is fine.
    EXPECT_EQ(m_store->CreateKey(kRootKey, u"Machine\\Volatile\\child", false, &key, nullptr),
              ERROR_SUCCESS);
    // An existing lasting key stays lasting when asked for as volatile.
    ASSERT_EQ(m_store->CreateKey(kRootKey, u"Machine\\Lasting", true, &key, nullptr),
              ERROR_SUCCESS);
    KeyInfo info;
    ASSERT_EQ(m_store->QueryInfo(key, &info), ERROR_SUCCESS);
    EXPECT_FALSE(info.isVolatile);
    ASSERT_EQ(m_store->QueryInfo(vol, &info), ERROR_SUCCESS);
    EXPECT_TRUE(info.isVolatile);

    // Another open in the same boot keeps them.
    m_store = OpenStore("boot-1");
    EXPECT_EQ(m_store->OpenKey(kRootKey, u"Machine\\Volatile\\child", &key), ERROR_SUCCESS);

    // Another boot id stands for a restart: opening the file under it drops the volatile keys. The
    // new store is opened before the assignment closes the old one, so for a moment both have the
    // file open.
    m_store = OpenStore("boot-2");
    EXPECT_EQ(m_store->OpenKey(kRootKey, u"Machine\\Volatile", &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_store->OpenKey(kRootKey, u"Machine\\Lasting", &key), ERROR_SUCCESS);
    // A lasting key keeps its id across the reboot, not just its path.
    EXPECT_EQ(key, lasting);
    EXPECT_EQ(SubKeys(Create(u"Machine")), (std::vector<std::u16string>{u"Lasting"}));
    // No value of the dropped keys is left behind.
    sqlite3* db = nullptr;
    // The store reaches values only through their key, so leftovers of a dropped key have to be
    // looked for in the table itself. The only value this test wrote belonged to a volatile key,
    // so the right count is 0.
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM vals", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

TEST_F(StoreTest, DamagedFilesAreRefused) {
    const KeyId key = Create(u"K");
    ASSERT_EQ(m_store->SetValue(key, u"v", kBinary, std::vector<BYTE>{1}), ERROR_SUCCESS);
    // Another writer of the file puts an oversized value there.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(m_path.c_str(), &db), SQLITE_OK);
    // The store still has the file open, so the update waits up to 30 seconds for a lock instead
    // of failing at once.
    sqlite3_busy_timeout(db, 30000);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE vals SET data = zeroblob(2 * 1024 * 1024)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    Value value;
    // SetValue would have refused this size, so the bound has to be checked on reading too, both
    // by name and by index.
    EXPECT_EQ(m_store->QueryValue(key, u"v", &value), ERROR_BADDB);
    EXPECT_EQ(m_store->EnumValue(key, 0, &value), ERROR_BADDB);

    const std::string garbage = (m_folder / "garbage.db").string();
    // The unnamed stream closes at the end of this statement, so the whole file is on disk before
    // it is opened as a store.
    std::ofstream(garbage) << std::string(4096, 'x');
    std::unique_ptr<CStore> store;
    EXPECT_EQ(CStore::Open(garbage, {}, &store), ERROR_BADDB);
    // A folder that does not exist is told apart from a damaged file, and opening does not create
    // it.
    EXPECT_EQ(CStore::Open((m_folder / "no" / "such" / "folder.db").string(), {}, &store),
              ERROR_PATH_NOT_FOUND);
}

// Values written by each writer. The totals below are multiples of it, which holds only because no
// two writers use the same value name.
constexpr int kWrites = 100;

// Writes kWrites values into its own key and bumps a shared key's value list.
DWORD WriteMany(CStore& store, const std::u16string& writer) {
    KeyId own = 0;
    // ERROR_SUCCESS is 0, so the branch is taken only on failure and passes on the first error.
    if (const DWORD error =
            store.CreateKey(kRootKey, u"Writers\\" + writer, false, &own, nullptr)) {
        return error;
    }
    for (int i = 0; i < kWrites; ++i) {
        // One digit and a run of x make each name differ: i = 0 gives "0x", 37 gives "7xxxx" and
        // 99 gives "9" with ten x. The writer's own prefix keeps the names apart in the shared key
        // as well, so a missing value there means a lost write.
        const std::u16string name = writer + u"-" + std::u16string(1, char16_t(u'0' + i % 10)) +
                                    std::u16string(size_t(i / 10 + 1), u'x');
        const std::vector<BYTE> data{BYTE(i), BYTE(i >> 8), 0, 0};
        if (const DWORD error = store.SetValue(own, name, kDword, data)) {
            return error;
        }
        // The shared key is asked for again in each round, so creating or finding it also runs
        // against the other writers. Whoever comes first makes it, and the rest get the same key.
        KeyId shared = 0;
        if (const DWORD error = store.CreateKey(kRootKey, u"Shared", false, &shared, nullptr)) {
            return error;
        }
        if (const DWORD error = store.SetValue(shared, name, kDword, data)) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

TEST_F(StoreTest, ThreadsWritingOneFileLoseNothing) {
    std::unique_ptr<CStore> second = OpenStore("boot-1");
    // Starts as failures, so a thread that never stores its result cannot pass for a success. The
    // threads join at the end of the block below, before the results are read.
    DWORD errors[4] = {1, 1, 1, 1};
    {
        // Two threads share one connection, two more each use their own.
        std::jthread t0([&] { errors[0] = WriteMany(*m_store, u"t0"); });
        std::jthread t1([&] { errors[1] = WriteMany(*m_store, u"t1"); });
        std::jthread t2([&] { errors[2] = WriteMany(*second, u"t2"); });
        std::jthread t3([&] {
            // This connection is opened while the other threads may already be writing, so opening
            // has to cope with a busy file too.
            std::unique_ptr<CStore> own = OpenStore("boot-1");
            errors[3] = WriteMany(*own, u"t3");
        });
    }
    for (DWORD error : errors) {
        EXPECT_EQ(error, ERROR_SUCCESS);
    }
    KeyInfo info;
    ASSERT_EQ(m_store->QueryInfo(Create(u"Shared"), &info), ERROR_SUCCESS);
    // Four writers with 100 distinct names each leave 400 values.
    EXPECT_EQ(info.valueCount, 4u * kWrites);
    for (auto writer : {u"t0", u"t1", u"t2", u"t3"}) {
        ASSERT_EQ(m_store->QueryInfo(Create(u"Writers\\" + std::u16string(writer)), &info),
                  ERROR_SUCCESS);
        // The names are two ASCII characters, so copying them unit by unit is enough for the
        // message.
        EXPECT_EQ(info.valueCount, DWORD(kWrites)) << std::string(writer, writer + 2);
    }
}

TEST_F(StoreTest, ProcessesWritingOneFileLoseNothing) {
    // No connection crosses the fork: each child opens its own.
    m_store.reset();
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            // The child calls Open itself instead of the fixture's helper, because a failed check
            // would be recorded only in the child's copy of the test program. Its exit status is
            // what reaches the parent.
            std::unique_ptr<CStore> store;
            StoreOptions options;
            options.bootId = "boot-1";
            DWORD error = CStore::Open(m_path, options, &store);
            if (error == ERROR_SUCCESS) {
                error = WriteMany(*store, i == 0 ? u"p0" : u"p1");
            }
            // _exit runs no destructors, so the store has to be closed by hand first.
            store.reset();
            _exit(error == ERROR_SUCCESS ? 0 : 1);
        }
    }
    // Both children have ended before the parent opens the file again, so the count below is
    // final: 2 writers with 100 names, 200 values.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    m_store = OpenStore("boot-1");
    KeyInfo info;
    ASSERT_EQ(m_store->QueryInfo(Create(u"Shared"), &info), ERROR_SUCCESS);
    EXPECT_EQ(info.valueCount, 2u * kWrites);
}

}  // namespace
