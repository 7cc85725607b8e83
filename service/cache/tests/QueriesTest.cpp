// The differences of local against server rows, descendants, children,
// recent items and the selective-sync update with its cascade.
#include "service/cache/tests/NodeBankFixture.h"

namespace nodebanktest {
namespace {

// Rows are written through the fixture's helpers and read back through `bank`. A list or map that
// a query fills goes back through ReleaseNodeBankOperations once the last pointer taken from it
// has been read.
class QueriesTest : public NodeBankTest {
protected:
    // Matches on the path an operation ends up with: the updated path when there is one, otherwise
    // its own. A file moved from C:\S\A\x.txt to C:\S\B\y.txt is therefore found only under the
    // second path. The result is still an entry of the list, so use it before the list is
    // released; null means no match.
    CFileFolderOperation* Change(NodeBankOperationList& list, const std::u16string& newPath) {
        for (CFileFolderOperation* op : list) {
            const std::u16string path =
                op->GetUpdatedPath().empty() ? op->GetPath() : op->GetUpdatedPath();
            if (path == newPath) {
                return op;
            }
        }
        return nullptr;
    }
};

// Keeps the arguments of the latest call for the test to compare; a second call would overwrite
// them, not add to them. The object lives on the test's stack, which is why AddRef and Release
// return constants and never delete it.
class CRecordingSelectiveSink : public ISelectiveSyncSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnSelectiveSyncChanged(const std::u16string&, const std::u16string& accountId,
                                   const std::u16string&,
                                   const NodeBankSelectiveSyncChanges& given) override {
        account = accountId;
        changes = given;
        return S_OK;
    }
    std::u16string account;
    NodeBankSelectiveSyncChanges changes;
};

// Five file rows and two folders go in, and three changes must come out: the file without a server
// row and the two moved files. The rows in state 2 and state 4 stay out, and so do folders A and
// B.
TEST_F(QueriesTest, LocalChangesAgainstServerRows) {
    CFileFolderOperation* a = Add(u"C:\\S\\A", true, true);
    // The server ids 10 and 20 return at the end of the test as the moved file's old and new
    // server parent, which shows that the query resolves both parents to their server ids.
    a->SetServerId(10);
    ASSERT_EQ(bank->UpdateFolder(a, false, false), S_OK);
    CFileFolderOperation* b = Add(u"C:\\S\\B", true, true);
    b->SetServerId(20);
    ASSERT_EQ(bank->UpdateFolder(b, false, false), S_OK);

    Add(u"C:\\S\\new.txt", false, false, 1);  // no server row
    Add(u"C:\\S\\synced.txt", false, true, 2);
    Add(u"C:\\S\\skipped.txt", false, true, 4);
    // Moved from A to B and renamed; moved from A to B keeping its name.
    for (const auto& [from, to] : {std::pair{u"C:\\S\\A\\x.txt", u"C:\\S\\B\\y.txt"},
                                   std::pair{u"C:\\S\\A\\same.txt", u"C:\\S\\B\\same.txt"}}) {
        CFileFolderOperation* op = Add(from, false, true, 1);
        vxschema::kavora::ServiceItem target;
        target.set_path(std::string(to, to + std::char_traits<char16_t>::length(to)).c_str());
        const std::u16string toPath(to);
        // Copying unit by unit from UTF-16 into a byte string holds only because these paths are
        // plain ASCII.
        target.set_path(std::string(toPath.begin(), toPath.end()));
        // The name is what follows the last backslash, so C:\S\B\y.txt gives y.txt.
        const std::u16string name = toPath.substr(toPath.rfind(u'\\') + 1);
        target.set_name(std::string(name.begin(), name.end()));
        // The operation keeps the old path as its own and carries the new path and name in its
        // updated item. Together with the new local parent id, that is what the update below
        // writes to the local row.
        op->SetUpdatedServiceItem(target);
        op->SetNewLocalParentId(b->GetLocalId());
        ASSERT_EQ(bank->UpdateLocalFile(op, false, true), S_OK);
    }

    NodeBankOperationList changes;
    ASSERT_EQ(bank->GetLocalChanges(kSid, kVault, changes), S_OK);
    EXPECT_EQ(changes.size(), 3u);

    CFileFolderOperation* fresh = Change(changes, u"C:\\S\\new.txt");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetName(), u"new.txt");
    // With no server row there is nothing to differ from, so the path stands alone, the updated
    // path is empty and the new parent is 0.
    EXPECT_TRUE(fresh->GetUpdatedPath().empty());
    EXPECT_EQ(fresh->GetNewLocalParentId(), 0u);

    CFileFolderOperation* moved = Change(changes, u"C:\\S\\B\\y.txt");
    ASSERT_NE(moved, nullptr);
    // The operation's own path is the old one and the updated fields hold the new place, so a
    // reader of the change has both ends of the move.
    EXPECT_EQ(moved->GetPath(), u"C:\\S\\A\\x.txt");
    EXPECT_EQ(moved->GetUpdatedName(), u"y.txt");
    EXPECT_EQ(moved->GetNewLocalParentId(), b->GetLocalId());
    EXPECT_EQ(moved->GetServerParentId(), 10u);
    EXPECT_EQ(moved->GetUpdatedServerParentId(), 20u);

    CFileFolderOperation* sameName = Change(changes, u"C:\\S\\B\\same.txt");
    ASSERT_NE(sameName, nullptr);
    EXPECT_EQ(sameName->GetUpdatedName(), u"same.txt");  // a new parent carries the name
    ReleaseNodeBankOperations(changes);
}

// A revision is incomplete when a row in state 1 has a local revision that its server row has not
// reached. 4 against 3 is reported and 3 against 3 is not; insync.txt is also 4 against 3, but its
// state 2 keeps it out.
TEST_F(QueriesTest, IncompleteRevisions) {
    struct Case {
        const char16_t* path;
        int localRevision;   // -1: none
        // With -1 the server row is still added, but the operation's revision is left as NewItem
        // made it.
        int serverRevision;  // -1: none
        int32_t state;
        bool incomplete;
    } cases[] = {
        {u"C:\\S\\ahead.txt", 4, 3, 1, true},
        {u"C:\\S\\equal.txt", 3, 3, 1, false},
        {u"C:\\S\\noserver.txt", 1, -1, 1, true},
        {u"C:\\S\\insync.txt", 4, 3, 2, false},
    };
    for (const Case& c : cases) {
        CFileFolderOperation* op = Hold(NewItem(c.path, false, c.state));
        if (c.serverRevision >= 0) {
            op->SetRevision(uint32_t(c.serverRevision));
        }
        // Both rows are first written from the same operation, so they start out equal. The later
        // revision and hash are set only afterwards and reach the local row alone; set any
        // earlier, they would land in the server row too and leave no difference to find.
        ASSERT_EQ(bank->AddLocalFile(op, true), S_OK);
        ASSERT_EQ(bank->AddServerFile(op, false), S_OK);
        if (c.localRevision >= 0) {
            op->SetRevision(uint32_t(c.localRevision));
            // The local row carries the content of the revision to come.
            op->SetHash(u"SHA256 " + std::u16string(64, u'c'));
            ASSERT_EQ(bank->UpdateLocalFile(op, false, false), S_OK);
        }
    }
    NodeBankOperationList rows;
    ASSERT_EQ(bank->GetIncompleteRevisions(kSid, kVault, rows), S_OK);
    std::vector<std::u16string> paths;
    for (CFileFolderOperation* op : rows) {
        paths.push_back(op->GetPath());
        // The result describes the revision to come: the operation and its updated item agree on
        // the number, and the hash is the one written to the local row only.
        EXPECT_EQ(op->GetRevision(), op->GetUpdatedServiceItem().revision());
        EXPECT_TRUE(op->GetHash() == u"SHA256 " + std::u16string(64, u'c'));
    }
    // The test relies on no row order from the query, so the paths are sorted before the
    // comparison.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::u16string>{u"C:\\S\\ahead.txt", u"C:\\S\\noserver.txt"}));
    ReleaseNodeBankOperations(rows);
}

TEST_F(QueriesTest, DescendantsAndChildren) {
    // The apostrophe would break a statement that pasted the path in unescaped, and O'NeilB begins
    // with the same letters without being below this folder.
    CFileFolderOperation* folder = Add(u"C:\\S\\O'Neil", true);
    Add(u"C:\\S\\O'Neil\\in.txt", false);
    Add(u"C:\\S\\O'Neil\\Sub", true);
    Add(u"C:\\S\\O'NeilB\\out.txt", false);
    // A trailing backslash must make no difference. Either spelling finds in.txt and Sub, and only
    // Sub when folders alone are asked for.
    for (const char16_t* path : {u"C:\\S\\O'Neil", u"C:\\S\\O'Neil\\"}) {
        NodeBankOperationMap below;
        ASSERT_EQ(bank->GetDescendants(path, below, false), S_OK);
        EXPECT_EQ(below.size(), 2u);
        ReleaseNodeBankOperations(below);
        ASSERT_EQ(bank->GetDescendantFolders(path, below, false), S_OK);
        EXPECT_EQ(below.size(), 1u);
        ReleaseNodeBankOperations(below);
    }
    // Added after the descendant counts, which is why the folder now has three children where two
    // were found before. Its file id and time give the scan row comparison below distinct values
    // to check.
    CFileFolderOperation* edited = Add(u"C:\\S\\O'Neil\\edited.txt", false, false, 1);
    edited->SetFsId(4242);
    edited->SetOsUpdatedAt(133000000000000000ull);
    ASSERT_EQ(bank->UpdateLocalFile(edited, false, false), S_OK);
    NodeBankOperationMap children;
    ASSERT_EQ(bank->GetChildren(kSid, kVault, folder->GetLocalId(), children), S_OK);
    EXPECT_EQ(children.size(), 3u);
    // The scan's lighter read gives the same rows with the fields it compares.
    NodeBankScanRows scanRows;
    ASSERT_EQ(bank->GetChildScanRows(kSid, kVault, folder->GetLocalId(), scanRows), S_OK);
    ASSERT_EQ(scanRows.size(), children.size());
    for (const NodeBankScanRow& row : scanRows) {
        // A scan row holds just the name, while the map of children is keyed by full path, so the
        // folder's path is put in front for the lookup.
        const auto whole = children.find(u"C:\\S\\O'Neil\\" + row.name);
        ASSERT_NE(whole, children.end());
        EXPECT_EQ(row.localId, whole->second->GetLocalId());
        EXPECT_EQ(row.isFolder, whole->second->IsFolder());
        EXPECT_EQ(row.fsId, whole->second->GetFsId());
        EXPECT_EQ(row.osUpdatedAt, whole->second->GetOsUpdatedAt());
        EXPECT_EQ(row.state, whole->second->GetState());
    }
    EXPECT_EQ(children.count(u"C:\\S\\O'Neil\\edited.txt"), 1u);
    ReleaseNodeBankOperations(children);
    EXPECT_EQ(bank->GetChildren(nullptr, kVault, 1, children), E_INVALIDARG);
    EXPECT_EQ(bank->GetChildScanRows(kSid, nullptr, 1, scanRows), E_INVALIDARG);

    CFileFolderOperation* probe = Hold(NewItem(u"C:\\S\\O'Neil\\in.txt", false));
    bool found = false;
    EXPECT_EQ(bank->ItemExists(probe, false, found), S_OK);
    EXPECT_TRUE(found);
}

TEST_F(QueriesTest, RecentItemsNewestFirstLimited) {
    for (int i = 0; i < 12; ++i) {
        const std::string path = "C:\\S\\r" + std::to_string(i);
        Add(std::u16string(path.begin(), path.end()), false);
        // The two digits are built by hand, so i = 11 gives the seconds "11" and i = 3 gives "03".
        // These stamps do not last, because the update itself fires the trigger.
        ASSERT_EQ(bank->Exec("UPDATE local SET updated=?1 WHERE path=?2;",
                             {SqlArg::Text(u"2020-01-01 00:00:" + std::u16string(1, u'0' + i / 10) +
                                           std::u16string(1, u'0' + i % 10)),
                              SqlArg::Text(std::u16string(path.begin(), path.end()))}),
                  S_OK);
    }
    // The trigger stamps every update with the current time; put the stamps back.
    ASSERT_EQ(bank->Exec("DROP TRIGGER localtable_updated_datetime;", {}), S_OK);
    for (int i = 0; i < 12; ++i) {
        // The one bound number serves twice: printf pads it for the stamp, and joined to the text
        // it forms the path, so 7 stamps C:\S\r7 with second 07.
        ASSERT_EQ(bank->Exec("UPDATE local SET updated='2020-01-01 00:00:' || printf('%02d', ?1) "
                             "WHERE path='C:\\S\\r' || ?1;",
                             {SqlArg::Int(i)}),
                  S_OK);
    }
    // A row in state 1 is not a recent item: the list below still starts with r11.
    Add(u"C:\\S\\pending", false, false, 1);
    NodeBankOperationList items;
    ASSERT_EQ(bank->GetRecentItems(kSid, 10, items), S_OK);
    ASSERT_EQ(items.size(), 10u);
    // Twelve rows carry the seconds 00 to 11; a limit of ten, newest first, keeps r11 down to r2
    // and drops r1 and r0.
    EXPECT_EQ(items.front()->GetPath(), u"C:\\S\\r11");
    EXPECT_EQ(items.back()->GetPath(), u"C:\\S\\r2");
    ReleaseNodeBankOperations(items);
}

// Excluding a folder flags it and every server folder below it (not a
// sibling whose name matches a LIKE pattern), and tells the sink each
// (old, new) pair; an id without a row changes nothing.
TEST_F(QueriesTest, SelectiveSyncCascades) {
    struct Folder {
        const char16_t* path;
        uint64_t serverId;
    } folders[] = {{u"C:\\S\\F_1", 1},
                   {u"C:\\S\\F_1\\G", 2},
                   {u"C:\\S\\F_1\\G\\H", 3},
                   {u"C:\\S\\FX1", 4},
                   {u"C:\\S\\FX1\\K", 5}};
    for (const Folder& f : folders) {
        CFileFolderOperation* op = Hold(NewItem(f.path, true));
        op->SetServerId(f.serverId);
        ASSERT_EQ(bank->AddLocalFolder(op, true), S_OK);
        ASSERT_EQ(bank->AddServerFolder(op, false), S_OK);
    }
    CRecordingSelectiveSink sink;
    bank->SetSelectiveSyncSink(&sink);
    // Only the flag matters on this operation; the rows to change are chosen by the server ids
    // that key the map, here 1 and the absent 999.
    CFileFolderOperation* wanted = Hold(NewOperation());
    wanted->SetSelectiveSync(1);
    ASSERT_EQ(bank->UpdateSelectiveSync(kSid, u"acct", kVault, {{1, wanted}, {999, wanted}}), S_OK);
    EXPECT_EQ(sink.account, u"acct");
    // The sink hears of the two folders below as well, although only id 1 was named. Each pair
    // reads old 0, new 1.
    EXPECT_EQ(sink.changes, (NodeBankSelectiveSyncChanges{{u"C:\\S\\F_1", {0, 1}},
                                                          {u"C:\\S\\F_1\\G", {0, 1}},
                                                          {u"C:\\S\\F_1\\G\\H", {0, 1}}}));
    EXPECT_EQ(Count("SELECT count(*) FROM server WHERE selective_sync=1"), 3);
    EXPECT_TRUE(bank->HasSelectiveSyncRows());

    NodeBankOperationMap servers;
    ASSERT_EQ(bank->GetServerChildFolders(kSid, kVault, 1, servers), S_OK);
    // The sink is a local of this test, so the bank has to let go of it before the test returns.
    bank->SetSelectiveSyncSink(nullptr);
    ReleaseNodeBankOperations(servers);
}

}  // namespace
}  // namespace nodebanktest
