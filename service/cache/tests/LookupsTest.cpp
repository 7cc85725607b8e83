// Lookups of single items by id, server id, path, file-system id and hash.
#include <iterator>
#include <random>

#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

// Rows are written through the cache the fixture opened and read back through its lookup calls,
// with the answer filled into a record or an output value the caller passes in. Success does not
// mean a hit: a record lookup that matches nothing still succeeds and leaves the record without a
// path, so the tests look at HasServerPath or the fields as well. The id lookups answer a miss
// with E_FAIL instead. Row counts and the engine's own checks go through Raw(), a second
// connection to the same file, so they do not depend on the code under test.
class LookupsTest : public NodeBankTest {};

TEST_F(LookupsTest, PathsRoundTripWithQuotesAndNonAsciiLetters) {
    const std::u16string paths[] = {u"C:\\S\\O'Brien.txt", u"C:\\S\\Ünïcödé ✓ 日本.txt",
                                    u"C:\\S\\''; DROP TABLE local; --.txt"};
    for (const std::u16string& path : paths) {
        // Adding the row puts its new local id into the record, which the lookups below must give
        // back.
        const uint64_t id = Add(path, false)->GetLocalId();
        CFileFolderOperation* found = Hold(NewOperation());
        ASSERT_EQ(bank->GetFileByPath(path.c_str(), found, false), S_OK);
        EXPECT_EQ(found->GetPath(), path);
        EXPECT_EQ(found->GetLocalId(), id);
        std::u16string back;
        EXPECT_EQ(bank->GetPathById(kSid, kVault, id, back), S_OK);
        EXPECT_EQ(back, path);
    }
    // The last path holds a DROP TABLE: three rows counted here show that the table is still there
    // and that each path made one row.
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 3);
}

// SIDs, vault ids and hashes arrive from other processes: text that would
// change a spliced statement is only ever a value.
TEST_F(LookupsTest, HostileIdsAreOnlyValues) {
    Add(u"C:\\S\\a.txt", false);
    const std::u16string hostile = u"x' OR '1'='1";
    CFileFolderOperation* op = Hold(NewOperation());
    EXPECT_EQ(bank->GetFileById(1, hostile, hostile, op, false), S_OK);
    // A miss shows only here, since the call above succeeds either way; had the OR taken effect,
    // a.txt would have been found.
    EXPECT_FALSE(op->HasServerPath());
    EXPECT_EQ(bank->GetFileByHash(u"' OR 1=1 --", kVault, kSid, op), NODEBANK_SUCCESS);
    EXPECT_FALSE(op->HasServerPath());
    EXPECT_EQ(bank->DeleteVaultRows(u"S' OR '1'='1", u"1' OR '1'='1", false), S_OK);
    // The delete above succeeds but must match nothing, so the one row added at the start is still
    // counted.
    EXPECT_EQ(Count("SELECT count(*) FROM local"), 1);
}

// A trailing backslash is dropped from a folder's path and kept in a file's, so "Docs\" finds the
// folder while "a.txt\" finds nothing. Letter case does not matter, and the last case shows that a
// folder's row does not answer a lookup for a file.
TEST_F(LookupsTest, FolderPathsAreTrimmedFilePathsAreNot) {
    Add(u"C:\\Sync\\Docs", true);
    Add(u"C:\\Sync\\a.txt", false);
    struct Case {
        std::u16string path;
        bool folder, found;
    } cases[] = {
        {u"C:\\Sync\\Docs\\", true, true}, {u"c:\\sync\\docs", true, true},
        {u"C:\\Sync\\a.txt", false, true}, {u"C:\\Sync\\a.txt\\", false, false},
        {u"C:\\Sync\\Docs", false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a call that never sets it fails the
        // check.
        bool exists = !c.found;
        const HRESULT hr = c.folder ? bank->FolderExistsByPath(c.path.c_str(), false, exists)
                                    : bank->FileExistsByPath(c.path.c_str(), false, exists);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(exists, c.found) << std::string(c.path.begin(), c.path.end());
    }
}

// A hash set as "abcdef" is read back as "SHA256 abcdef", and a search for the bare "ABCDEF" still
// finds it: neither the prefix nor the letter case has to be given.
TEST_F(LookupsTest, ByIdServerIdFsIdAndHash) {
    CFileFolderOperation* file = Hold(NewItem(u"C:\\S\\f.bin", false));
    file->SetServerId(900);
    file->SetFsId(77);
    file->SetHash(u"abcdef");
    ASSERT_EQ(bank->AddLocalFile(file, true), S_OK);

    CFileFolderOperation* op = Hold(NewOperation());
    EXPECT_EQ(bank->GetFileByServerId(900, kVault, kSid, op, false), S_OK);
    EXPECT_EQ(op->GetLocalId(), file->GetLocalId());
    EXPECT_EQ(op->GetHash(), u"SHA256 abcdef");

    CFileFolderOperation* byHash = Hold(NewOperation());
    EXPECT_EQ(bank->GetFileByHash(u"ABCDEF", kVault, kSid, byHash), NODEBANK_SUCCESS);
    EXPECT_EQ(byHash->GetPath(), u"C:\\S\\f.bin");

    CFileFolderOperation* byFs = Hold(NewOperation());
    EXPECT_EQ(bank->GetFileByFsId(77, byFs), NODEBANK_SUCCESS);
    EXPECT_TRUE(byFs->HasServerPath());
    // A file-system id of 0 and a null hash are refused as bad arguments, unlike a well-formed
    // value that merely matches nothing.
    EXPECT_EQ(bank->GetFolderByFsId(0, byFs), NODEBANK_BAD_ARGUMENT);
    EXPECT_EQ(bank->GetFileByHash(nullptr, kVault, kSid, byFs), NODEBANK_BAD_ARGUMENT);

    uint64_t id = 0;
    EXPECT_EQ(bank->GetIdByServerId(kSid, kVault, 900, id), S_OK);
    EXPECT_EQ(id, file->GetLocalId());
    // Server ids are looked up within one user: 900 exists, but not under this SID.
    EXPECT_EQ(bank->GetIdByServerId(u"S-1-22-1-2", kVault, 900, id), E_FAIL);

    // A lookup that fails must leave the caller's value as it was, which the 12345 makes visible.
    id = 12345;
    EXPECT_EQ(bank->GetIdByPath(kSid, kVault, u"C:\\S\\none", id), E_FAIL);
    EXPECT_EQ(id, 12345u);
    EXPECT_EQ(bank->GetIdByPath(nullptr, kVault, u"C:\\S\\f.bin", id), E_INVALIDARG);
}

// A record with a local id is looked up by that id alone, and its path counts only if the by-path
// flag is set.
TEST_F(LookupsTest, ExistsByIdOrPath) {
    CFileFolderOperation* folder = Add(u"C:\\S\\D", true);
    // This record has the folder's path but was never added, so its local id is still 0.
    CFileFolderOperation* probe = Hold(NewItem(u"C:\\S\\D", true));
    bool exists = false;
    // Local id 0: by path even with the by-path flag clear.
    EXPECT_EQ(bank->FolderExists(probe, false, false, exists), S_OK);
    EXPECT_TRUE(exists);
    // The table holds one row, so an id 100 above it matches none; the path still would, which is
    // why the two calls below differ only in the by-path flag and in their answer.
    probe->SetLocalId(folder->GetLocalId() + 100);
    EXPECT_EQ(bank->FolderExists(probe, false, false, exists), S_OK);
    EXPECT_FALSE(exists);
    EXPECT_EQ(bank->FolderExists(probe, false, true, exists), S_OK);
    EXPECT_TRUE(exists);
}

// Each candidate pairs a hash with a text, and the text of the one that matched is handed back:
// only "bb" is stored, so the answer is "two". An empty list is a bad argument.
TEST_F(LookupsTest, FindFileByHashesTakesOneOfManyAndItsText) {
    CFileFolderOperation* file = Hold(NewItem(u"C:\\S\\h.txt", false));
    file->SetHash(u"bb");
    ASSERT_EQ(bank->AddLocalFile(file, true), S_OK);
    vxschema::kavora::ServiceItem item;
    std::u16string text;
    EXPECT_EQ(bank->FindFileByHashes({}, item, text), NODEBANK_BAD_ARGUMENT);
    EXPECT_EQ(bank->FindFileByHashes({{u"aa", u"one"}, {u"SHA256 bb", u"two"}, {u"cc", u"three"}},
                                     item, text),
              NODEBANK_SUCCESS);
    EXPECT_EQ(item.path(), "C:\\S\\h.txt");
    EXPECT_EQ(item.id(), file->GetLocalId());
    EXPECT_EQ(text, u"two");
    // A fresh item, so that a path left from the hit above cannot pass for a result.
    vxschema::kavora::ServiceItem none;
    EXPECT_EQ(bank->FindFileByHashes({{u"zz", u"x"}}, none, text), NODEBANK_SUCCESS);
    EXPECT_FALSE(none.has_path());
}

TEST_F(LookupsTest, ParentRootAndValues) {
    // A folder whose parent had no row when it was added has no parent id
    // either; it is never the vault's root, although its row came first.
    CFileFolderOperation* orphan = Add(u"C:\\Sync\\Gone\\Orphan", true);
    ASSERT_EQ(orphan->GetLocalParentId(), 0u);
    // The root's row comes after the orphan's, so taking the first row without a parent id would
    // return the wrong folder below.
    CFileFolderOperation* root = Hold(NewItem(u"C:\\Sync", true));
    ASSERT_EQ(bank->AddVaultRootFolder(root, false), S_OK);
    CFileFolderOperation* sub = Add(u"C:\\Sync\\Sub", true);
    // Nobody sets the parent id: adding the row fills it in from the row of the path one level up.
    EXPECT_EQ(sub->GetLocalParentId(), root->GetLocalId());

    CFileFolderOperation* found = Hold(NewOperation());
    EXPECT_EQ(bank->GetVaultRoot(kSid, kVault, found), S_OK);
    EXPECT_EQ(found->GetLocalId(), root->GetLocalId());
    EXPECT_EQ(found->GetState(), 2);
    CFileFolderOperation* parent = Hold(NewOperation());
    // x.txt has no row itself; the parent is found from the path alone.
    EXPECT_EQ(bank->GetParentFolderByPath(u"C:\\Sync\\Sub\\x.txt", parent), S_OK);
    EXPECT_EQ(parent->GetLocalId(), sub->GetLocalId());

    int32_t state = -1;
    EXPECT_EQ(bank->GetStateByPath(u"C:\\Sync\\Sub", state), S_OK);
    EXPECT_EQ(state, 2);
    uint64_t parentId = 0;
    EXPECT_EQ(bank->GetParentIdById(kSid, kVault, sub->GetLocalId(), parentId), S_OK);
    EXPECT_EQ(parentId, root->GetLocalId());
    // Starts at -1 so that the 0 expected below must have come from the row; the trailing
    // backslash is trimmed here too.
    int32_t selective = -1;
    EXPECT_EQ(bank->GetSelectiveSyncByPath(u"C:\\Sync\\Sub\\", selective), S_OK);
    EXPECT_EQ(selective, 0);
    EXPECT_EQ(bank->GetStateByPath(nullptr, state), E_INVALIDARG);
}

// The cache compares the text of its UTF-16 database with a NOCASE of its
// own, which must order exactly as the engine's, or the indices it writes
// would be out of order for the engine and lookups would miss rows. Paths of
// every kind of unit (letters of both cases, other scripts, paired and lone
// surrogates) written through the cache pass the engine's own check, and the
// cache and the engine find each.
TEST_F(LookupsTest, PathsWrittenInOurLetterCaseOrderAreInTheEnginesOrder) {
    // The units sit on borders where two orderings could part: '@', '[', '`' and '{' lie just
    // outside the ASCII letters, 0xC9 and 0xE9 are one accented letter in both cases, which the
    // engine's NOCASE does not fold, and the rest surround the UTF-8 length steps and the
    // surrogate range.
    const char16_t units[] = {u'a',   u'A',   u'z',   u'Z',   u'@',   u'[',   u'`',  u'{',
                              u'\\',  0x7F,   0x80,   0xC9,   0xE9,   0x7FF,  0x800, 0xD7FF,
                              0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF};
    // A fixed seed gives the same paths on every run, so a failure can be repeated.
    std::mt19937 random(7);
    auto text = [&] {
        std::u16string out(random() % 6, u'a');
        for (char16_t& unit : out) {
            unit = units[random() % std::size(units)];
        }
        return out;
    };
    std::vector<std::u16string> paths;
    for (int i = 0; i < 300; ++i) {
        // The last two units come from i and keep the paths apart even when letter case is
        // ignored: 0 gives "a0", 27 gives "b1". From i = 260 the second unit runs past '9' to ':'
        // and ';'.
        paths.push_back(u"C:\\S\\" + text() + u"-" + std::u16string(1, char16_t(u'a' + i % 26)) +
                        std::u16string(1, char16_t(u'0' + i / 26)));
    }
    for (const std::u16string& path : paths) {
        CFileFolderOperation* op = Hold(NewItem(path, false));
        const HRESULT added = bank->AddLocalFile(op, true);
        ASSERT_TRUE(added == S_OK || added == NODEBANK_E_CASE_CLASH);
    }
    sqlite3_stmt* check = nullptr;
    // This connection compares with the engine's own NOCASE, so an index entry the cache put in
    // another order is reported here; a whole database gives the single row "ok".
    ASSERT_EQ(sqlite3_prepare_v2(Raw(), "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_stmt* find = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(Raw(), "SELECT count(*) FROM local WHERE path = ?1", -1, &find, nullptr),
        SQLITE_OK);
    for (const std::u16string& path : paths) {
        CFileFolderOperation* found = Hold(NewOperation());
        ASSERT_EQ(bank->GetFileByPath(path.c_str(), found, false), S_OK);
        EXPECT_TRUE(found->HasServerPath());
        // The length is in bytes, two for each unit. SQLITE_STATIC makes the engine read the
        // string in place, which holds because path outlives the step.
        sqlite3_bind_text16(find, 1, path.data(), int(path.size() * 2), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(find), SQLITE_ROW);
        EXPECT_GE(sqlite3_column_int(find, 0), 1);
        // A statement that has been stepped must be reset before the next path can be bound to it.
        sqlite3_reset(find);
    }
    sqlite3_finalize(find);
}

}  // namespace
}  // namespace nodebanktest
