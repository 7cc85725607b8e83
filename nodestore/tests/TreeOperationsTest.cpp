// Tree operations: batches, listing, moves, deletes with deletion ghosts,
// purges, the push's list and marking, tracking data, and the main
// database's backup.
#include <gtest/gtest.h>

#include <thread>

#include "nodestore/tests/NodeStoreFixture.h"
#include "platform/text/Utf.h"
#include "DSExport.pb.h"
#include "sqlstore/CodecVfs.h"

using namespace Nimbol;
using namespace nodestoretest;
namespace fs = std::filesystem;

// Builds small trees under /OPS and /SPS, changes them through m_mgr, and reads the result back
// through the node calls or straight from the Nodes and NodeValues tables. MarkSynced plays the
// service's part: it gives a row a revision and sets its local_mod to 0. A later edit makes
// local_mod positive, and deleting such a row leaves a ghost with local_mod -1 until
// PathPurgeDeletion takes it. Changed shows what a push would pick up from these states. Tests
// that make page writes fail install a hook shared through VorPageCodec, so they must clear it
// before their next write.
class TreeOperationsTest : public nodestoretest::NodeStoreTest {
protected:
    // ASSERT_EQ leaves this helper and not the test that called it, so after a failure here the
    // test runs on with a node that is still unsynced.
    void MarkSynced(std::u16string_view path, uint64_t revision) {
        ASSERT_EQ(m_mgr->PathSetServerDetails(path, revision, 0, u"", -1), S_OK);
    }
    // Takes an empty id for the machine, a user name with group false, or a group's id with group
    // true. The paths come back in stored form with a closing slash, so expectations must be
    // written as "/SPS/Machine/1/m/".
    std::vector<std::u16string> Changed(std::u16string_view id, bool group) {
        std::vector<LocallyChangedNode> nodes;
        EXPECT_EQ(m_mgr->GetLocallyChangedNodes(id, &nodes, group), S_OK);
        std::vector<std::u16string> paths;
        for (const auto& node : nodes) {
            paths.push_back(node.path);
        }
        return paths;
    }
};

TEST_F(TreeOperationsTest, BatchIsWrittenWholeOrNotAtAll) {
    std::vector<std::shared_ptr<CNode>> batch;
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<CNode> node;
        // GetNode hands out a node object for a path that has no row yet. Nothing is stored until
        // the node is saved, which is why Exists can be false further down.
        ASSERT_EQ(m_mgr->GetNode(u"/OPS/Batch/n" + Utf8ToUtf16(std::to_string(i)).value(), &node),
                  S_OK);
        ASSERT_EQ(node->SetDwordValue(u"i", uint32_t(i)), S_OK);
        batch.push_back(node);
    }
    batch.push_back(nullptr);  // not a node: the whole batch goes
    EXPECT_EQ(m_mgr->PutNodes(&batch, false, false, u""), E_NOINTERFACE);
    EXPECT_FALSE(Exists(u"/OPS/Batch/n0"));
    // Takes the null off again, so that the same three node objects can be used for the failing
    // batch and then for the one that succeeds.
    batch.pop_back();
    // A batch whose third item fails to save leaves nothing of the first two.
    std::shared_ptr<CNode> tooLong;
    // GetNode accepts the name of 300 characters; the refusal comes when the node is saved. That
    // puts the error in the middle of the batch, after two items have already been handled.
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/Batch/" + std::u16string(300, u'x'), &tooLong), S_OK);
    tooLong->SetDwordValue(u"x", 1);
    std::vector<std::shared_ptr<CNode>> failing{batch[0], batch[1], tooLong};
    EXPECT_EQ(m_mgr->PutNodes(&failing, false, false, u""), E_INVALIDARG);
    EXPECT_FALSE(Exists(u"/OPS/Batch/n0"));
    // The parent /OPS/Batch was never put by itself, so it must vanish too: parents made on the
    // way to n0 belong to the same transaction as n0.
    EXPECT_FALSE(Exists(u"/OPS/Batch"));
    // The two failed attempts must leave the node objects usable, because the same ones are
    // written here without being fetched again.
    EXPECT_EQ(m_mgr->PutNodes(&batch, false, false, u""), S_OK);
    EXPECT_EQ(Children(u"/OPS/Batch"), (std::vector<std::u16string>{u"n0", u"n1", u"n2"}));
    std::vector<std::shared_ptr<CNode>> empty;
    // An empty batch is a success with nothing to do, while a null pointer in place of the batch
    // is a caller's error.
    EXPECT_EQ(m_mgr->PutNodes(&empty, false, false, u""), S_OK);
    EXPECT_EQ(m_mgr->PutNodes(nullptr, false, false, u""), E_INVALIDARG);
}

TEST_F(TreeOperationsTest, PushIsAskedForAfterLocalChangesAndABatchSucceedsWithoutIt) {
    Put(u"/SPS/Machine/1/a");
    Put(u"/SPS/AllUsers/bob/1/x");
    Put(u"/SPS/Machine/GroupMembers/7/y");
    Put(u"/OPS/local");
    const auto requests = m_sync.Requests();
    // Four puts give three requests, since /OPS/local is not under /SPS and has nothing to push.
    // This must be an ASSERT because the lines below index into the vector.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].account, u"");
    EXPECT_EQ(requests[0].push, 1);
    // The account is taken from the path: "bob" from AllUsers/bob, "7" from GroupMembers/7, and
    // empty for the machine itself. The group flag tells a group's id from a user's name.
    EXPECT_EQ(requests[1].account, u"bob");
    EXPECT_EQ(requests[2].account, u"7");
    EXPECT_EQ(requests[2].group, 1);
    // A batch that is committed reports success even if no push can be asked.
    m_db->SetSyncManager(nullptr);
    // With no sync manager set, the write must still be committed and must not go through a null
    // pointer.
    Put(u"/SPS/Machine/1/b");
    EXPECT_TRUE(Exists(u"/SPS/Machine/1/b"));
}

// Names holding "_", "%" or "'" are names, not patterns or SQL.
TEST_F(TreeOperationsTest, DeleteTakesOnlyTheSubtreeWhateverTheNamesHold) {
    // The names come in pairs that a LIKE pattern would confuse: "a_b" would also match "aXb", and
    // "p%" would also match "pq". The quote in "o'brien" would end an SQL string literal if paths
    // were pasted into the statement.
    for (const char16_t* path :
         {u"/OPS/a_b", u"/OPS/a_b/c", u"/OPS/aXb", u"/OPS/aXb/keep", u"/OPS/A0", u"/OPS/p%",
          u"/OPS/pq", u"/OPS/o'brien", u"/OPS/o'brien/x"}) {
        Put(path);
    }
    ASSERT_EQ(m_mgr->DeleteNode(u"/OPS/a_b"), S_OK);
    ASSERT_EQ(m_mgr->DeleteNode(u"/OPS/p%"), S_OK);
    EXPECT_EQ(Children(u"/OPS"), (std::vector<std::u16string>{u"A0", u"aXb", u"o'brien", u"pq"}));
    EXPECT_TRUE(Exists(u"/OPS/aXb/keep"));
    EXPECT_EQ(Children(u"/OPS/o'brien"), std::vector<std::u16string>{u"x"});
    // Deleting a path that is already gone is reported as not found, not as success. These nodes
    // were never synced, so no ghost is involved.
    EXPECT_EQ(m_mgr->DeleteNode(u"/OPS/a_b"), NB_E_PATH_NOT_FOUND);
    // The top nodes /OPS and /SPS cannot be deleted, whatever lies below them.
    EXPECT_EQ(m_mgr->DeleteNode(u"/OPS"), E_ACCESSDENIED);
    EXPECT_EQ(m_mgr->DeleteNode(u"/SPS"), E_ACCESSDENIED);
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_mgr->GetConnection(u"main", &connection), S_OK);
    int32_t orphans = -1;
    // Counts value rows whose node row is gone, which the node calls would not show. The count
    // starts at -1, so a query that leaves it unset fails the check as well.
    ASSERT_EQ(connection->ExecuteScalar(
                  u"SELECT count(*) FROM NodeValues WHERE nodeid NOT IN (SELECT id FROM Nodes)",
                  &orphans),
              S_OK);
    EXPECT_EQ(orphans, 0);
}

TEST_F(TreeOperationsTest, SyncedNodesLeaveGhostsThatThePushListsAndThePurgeRemoves) {
    Put(u"/SPS/Machine/1/s");
    Put(u"/SPS/Machine/1/s/new");
    Put(u"/SPS/Machine/1/s/old");
    // Now "s" and "s/old" are known to the service and "s/new" is not. Deleting "s" therefore has
    // both kinds of child to deal with.
    MarkSynced(u"/SPS/Machine/1/s", 3);
    MarkSynced(u"/SPS/Machine/1/s/old", 4);
    ASSERT_EQ(m_mgr->DeleteNode(u"/SPS/Machine/1/s"), S_OK);
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/s"));
    EXPECT_TRUE(Children(u"/SPS/Machine/1").empty());
    uint64_t revision = 0;
    int32_t localMod = 0;
    // The last argument asks for the ghost and not the live row. It keeps revision 3, the one the
    // node had when it was deleted.
    Details(u"/SPS/Machine/1/s", &revision, &localMod, true);
    EXPECT_EQ(localMod, -1);
    EXPECT_EQ(revision, 3u);
    const auto changed = Changed(u"", false);
    EXPECT_NE(std::find(changed.begin(), changed.end(), u"/SPS/Machine/1/s/"), changed.end());
    // Created again: a ghost and a live row share the path; the purge takes
    // only the ghost.
    Put(u"/SPS/Machine/1/s");
    ASSERT_EQ(m_mgr->PathPurgeDeletion(u"/SPS/Machine/1/s", nullptr, -1), S_OK);
    EXPECT_TRUE(Exists(u"/SPS/Machine/1/s"));
    // S_FALSE means that no ghost was found. It is a success code, so a check with SUCCEEDED would
    // not notice the difference.
    EXPECT_EQ(m_mgr->PathGetAllNodeDetails(u"/SPS/Machine/1/s", &revision, &localMod, nullptr,
                                           nullptr, -1, true),
              S_FALSE);
}

// What a delete leaves of a subtree: the deletions still to be pushed, and
// nothing else. Each row is "path" (live) or "path -rev" (a ghost).
TEST_F(TreeOperationsTest, DeleteLeavesExactlyTheDeletionsToPush) {
    // One scenario, run in the order of the fields: put the nodes, mark some as synced, delete
    // some, put some again, then delete the root and compare the rows that remain. Paths are
    // relative to the root, and "" is the root itself.
    struct Case {
        const char* name;
        std::vector<const char16_t*> nodes;  // below /SPS/Machine/1/T
        std::vector<std::pair<const char16_t*, uint64_t>> synced;
        std::vector<const char16_t*> deletedFirst;
        std::vector<const char16_t*> putAfter;
        // Expected rows in path order, as the rows lambda prints them: "/a/ -4" is a ghost of T/a
        // with revision 4, and a live row would have no number.
        std::vector<std::string> left;
    };
    // In the second case T was never synced, so it goes. T/a leaves a ghost with revision 4, which
    // also covers T/a/b with its revision 5. T/c was not synced and goes, but T/c/d below it
    // leaves a ghost with revision 6. T/e and T/a_ leave nothing.
    const Case cases[] = {
        // A synced node stays as a ghost; every live row below goes, synced
        // or not; a ghost already below stays.
        {"synced node",
         {u"", u"/new", u"/new/deep", u"/s", u"/s/x", u"/gone"},
         {{u"", 3}, {u"/s", 4}, {u"/gone", 5}},
         {u"/gone"},
         {},
         {"/ -3", "/gone/ -5"}},
        // A node never synced goes, but the highest synced nodes below it
        // stay as ghosts: their deletion is the service's to hear about.
        {"node never synced",
         {u"", u"/a", u"/a/b", u"/c", u"/c/d", u"/e", u"/a_"},
         {{u"/a", 4}, {u"/a/b", 5}, {u"/c/d", 6}},
         {},
         {},
         {"/a/ -4", "/c/d/ -6"}},
        // A node never synced with a ghost at or below it takes the ghost's
        // revision, and stays as a ghost itself.
        {"node never synced over a deletion",
         {u"", u"/s"},
         {{u"/s", 4}},
         {u"/s"},
         {u"/n", u"/s"},
         {"/ -4", "/s/ -4"}},
    };
    const std::u16string root = u"/SPS/Machine/1/T";
    std::u16string name;
    // Asks which database holds this path, so that the rows can be read on that database's own
    // connection.
    ASSERT_EQ(m_mgr->ResolvePathDB(root, &name, true, nullptr, nullptr, nullptr), S_OK);
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_mgr->GetConnection(name, &connection), S_OK);
    // Reads the stored rows directly, because the node calls hide ghosts. The range from root +
    // "/" up to root + "0" holds the root and what is below it, as "0" is the character right
    // after "/". A sibling such as "/SPS/Machine/1/Tx/" falls outside.
    auto rows = [&] {
        std::vector<std::string> out;
        std::unique_ptr<CNodeBankStatement> statement;
        std::unique_ptr<CNodeBankCursor> cursor;
        HRESULT hr = connection->Select(
            u"SELECT path, local_mod, revision FROM main.Nodes WHERE path >= ?1 AND path < ?2 "
            u"ORDER BY path, local_mod",
            &statement, &cursor, root + u"/", root + u"0");
        // An error from Select or Next ends the loop and stays in hr, so the check after the loop
        // tells a failed read from a short result.
        for (; SUCCEEDED(hr) && !cursor->IsEOF(); hr = cursor->Next()) {
            // Cuts off the root but keeps the slashes: "/SPS/Machine/1/T/s/" becomes "/s/", and
            // the root's own row becomes "/".
            std::string row = Narrow(cursor->GetText(0).substr(root.size()));
            if (cursor->GetInt(1, 0) == -1) {
                row += " -" + std::to_string(cursor->GetInt64(2, 0));
            }
            out.push_back(row);
        }
        EXPECT_EQ(hr, S_OK);
        return out;
    };
    // Values are kept in a separate table, so a delete or purge that forgot them would show here
    // and nowhere in the list of rows.
    auto orphanValues = [&] {
        int32_t count = -1;
        EXPECT_EQ(connection->ExecuteScalar(u"SELECT count(*) FROM NodeValues WHERE nodeid NOT IN "
                                            u"(SELECT id FROM Nodes)",
                                            &count),
                  S_OK);
        return count;
    };
    // The cases share one root and one database, so each must end with nothing below the root. A
    // ghost left by one case would change what the next delete produces.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char16_t* node : c.nodes) {
            Put(root + node);
        }
        for (const auto& [node, revision] : c.synced) {
            MarkSynced(root + node, revision);
        }
        for (const char16_t* node : c.deletedFirst) {
            ASSERT_EQ(m_mgr->DeleteNode(root + node), S_OK);
        }
        // Needed by the third case: T/s was deleted at revision 4 and is now put again, so a live
        // row stands beside its ghost. Deleting T removes the live rows, keeps the ghost of T/s,
        // and leaves T as a ghost with that same revision 4.
        for (const char16_t* node : c.putAfter) {
            Put(root + node);
        }
        ASSERT_EQ(m_mgr->DeleteNode(root), S_OK);
        // An exact comparison, so an extra ghost or a surviving live row fails just as a missing
        // ghost does.
        EXPECT_EQ(rows(), c.left);
        EXPECT_EQ(orphanValues(), 0);
        EXPECT_FALSE(Exists(root));
        // The purge takes the ghosts and their values.
        ASSERT_EQ(m_mgr->PathPurgeDeletion(root, nullptr, -1), S_OK);
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(orphanValues(), 0);
    }
}

// A delete whose commit cannot be written changes nothing: the subtree, its
// values and its ghosts are as they were, and the delete can be made again.
TEST_F(TreeOperationsTest, ADeleteThatCannotBeCommittedLeavesTheSubtreeWhole) {
    const std::u16string root = u"/SPS/Machine/1/T";
    for (const char16_t* node : {u"", u"/a", u"/a/b", u"/gone"}) {
        // Put stores the text under the value name "v", which is read back below to show that
        // values survive as well as rows.
        Put(root + node, u"kept");
    }
    MarkSynced(root, 3);
    MarkSynced(root + u"/gone", 4);
    // Leaves a ghost with revision 4 before the failing delete, so the test can tell whether an
    // earlier ghost is put back unchanged.
    ASSERT_EQ(m_mgr->DeleteNode(root + u"/gone"), S_OK);
    // Makes page writes fail with SQLite's write error, so the delete's statements can run but
    // their result cannot be stored. The hook stays in force until it is cleared.
    VorPageCodec::SetPageWriteHookForTest([](uint32_t) { return SQLITE_IOERR_WRITE; });
    EXPECT_TRUE(FAILED(m_mgr->DeleteNode(root)));
    // Must be cleared before the checks go on, since the second delete below has to write its
    // pages.
    VorPageCodec::SetPageWriteHookForTest(nullptr);
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(root + u"/a/b", &node), S_OK);
    std::u16string value;
    ASSERT_EQ(node->GetStringValue(u"v", &value), S_OK);
    EXPECT_EQ(value, u"kept");
    uint64_t revision = 0;
    int32_t localMod = 0;
    // The root must be live again with local_mod 0. A rollback that missed this row would leave it
    // marked as deleted.
    Details(root, &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    Details(root + u"/gone", &revision, &localMod, true);
    EXPECT_EQ(localMod, -1);
    EXPECT_EQ(revision, 4u);

    // The same call succeeds once writes work again, which shows that the failure left no open
    // transaction or half-made state in the way.
    ASSERT_EQ(m_mgr->DeleteNode(root), S_OK);
    EXPECT_FALSE(Exists(root + u"/a"));
    Details(root, &revision, &localMod, true);
    EXPECT_EQ(localMod, -1);
    EXPECT_EQ(revision, 3u);

    // So does a purge of the ghosts.
    std::u16string name;
    ASSERT_EQ(m_mgr->ResolvePathDB(root, &name, true, nullptr, nullptr, nullptr), S_OK);
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_mgr->GetConnection(name, &connection), S_OK);
    // Runs a counting query on the same connection. It serves for rows of Nodes and for rows of
    // NodeValues.
    auto count = [&](const char16_t* ofGhosts) {
        int32_t rows = -1;
        EXPECT_EQ(connection->ExecuteScalar(ofGhosts, &rows), S_OK);
        return rows;
    };
    const char16_t* ghosts = u"SELECT count(*) FROM Nodes WHERE local_mod = -1";
    const char16_t* ghostValues =
        u"SELECT count(*) FROM NodeValues WHERE nodeid IN (SELECT id FROM Nodes WHERE local_mod = "
        u"-1)";
    const int32_t nodes = count(ghosts);
    const int32_t values = count(ghostValues);
    // Ghosts keep their value rows until they are purged. Without some values here, the later
    // check that the failed purge kept them would prove nothing.
    ASSERT_GT(values, 0);
    VorPageCodec::SetPageWriteHookForTest([](uint32_t) { return SQLITE_IOERR_WRITE; });
    EXPECT_TRUE(FAILED(m_mgr->PathPurgeDeletion(root, nullptr, -1)));
    VorPageCodec::SetPageWriteHookForTest(nullptr);
    // Both tables must be as before: a purge that had removed the values but kept the rows would
    // be caught by the second count.
    EXPECT_EQ(count(ghosts), nodes);
    EXPECT_EQ(count(ghostValues), values);
    Details(root + u"/gone", &revision, &localMod, true);
    EXPECT_EQ(localMod, -1);
    EXPECT_EQ(revision, 4u);

    ASSERT_EQ(m_mgr->PathPurgeDeletion(root, nullptr, -1), S_OK);
    EXPECT_EQ(m_mgr->PathGetAllNodeDetails(root, &revision, &localMod, nullptr, nullptr, -1, true),
              S_FALSE);
    // Counts over the whole database and not just below the root, so the purge of the root must
    // have taken the ghost of "gone" as well.
    EXPECT_EQ(count(ghosts), 0);
    EXPECT_EQ(count(ghostValues), 0);
}

TEST_F(TreeOperationsTest, MoveRewritesTheSubtreeAndLeavesAGhost) {
    Put(u"/SPS/Machine/1/a");
    Put(u"/SPS/Machine/1/a/x");
    // "ab" starts with the same letter as the node being moved. A move that compared bare
    // prefixes, without the slash, would carry it along.
    Put(u"/SPS/Machine/1/ab");
    MarkSynced(u"/SPS/Machine/1/a", 8);
    ASSERT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/a", u"/SPS/Machine/1/b"), S_OK);
    EXPECT_EQ(Children(u"/SPS/Machine/1"), (std::vector<std::u16string>{u"ab", u"b"}));
    EXPECT_EQ(Children(u"/SPS/Machine/1/b"), std::vector<std::u16string>{u"x"});
    uint64_t revision = 0;
    int32_t localMod = 0;
    // At its new path the child is new to the service: revision 0 and local_mod 1, so it will be
    // pushed. The old path keeps a ghost with revision 8, so the deletion can be pushed too.
    Details(u"/SPS/Machine/1/b/x", &revision, &localMod);
    EXPECT_EQ(localMod, 1);
    EXPECT_EQ(revision, 0u);
    Details(u"/SPS/Machine/1/a", &revision, &localMod, true);
    EXPECT_EQ(localMod, -1);
    EXPECT_EQ(revision, 8u);
    // A new name that differs only in case is the same node and so no conflict. The calls below
    // still reach it as "b".
    EXPECT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/b", u"/SPS/Machine/1/B"), S_OK);
    EXPECT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/b", u"/SPS/Machine/1/ab"), NB_E_ALREADY_EXISTS);
    // The refusals have different causes: /SPS/Machine may not be moved, a node may not go below
    // itself, and a path under Machine/0 is no valid destination.
    EXPECT_EQ(m_mgr->MoveNode(u"/SPS/Machine", u"/SPS/Machine/1/z"), E_ACCESSDENIED);
    EXPECT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/b", u"/SPS/Machine/1/b/in"), E_ACCESSDENIED);
    EXPECT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/b", u"/SPS/Machine/0/b"), E_INVALIDARG);
    // Across databases: a copy and a delete.
    ASSERT_EQ(m_mgr->MoveNode(u"/SPS/Machine/1/b", u"/OPS/moved"), S_OK);
    EXPECT_EQ(Children(u"/OPS/moved"), std::vector<std::u16string>{u"x"});
    EXPECT_FALSE(Exists(u"/SPS/Machine/1/b"));
}

// The machine's push leaves the groups' nodes to the groups' own pushes.
TEST_F(TreeOperationsTest, ChangedNodesPerMachineAndPerGroup) {
    Put(u"/SPS/Machine/1/m");
    Put(u"/SPS/Machine/GroupMembers/7/g");
    // Group 71 begins with the digit of group 7, so selecting group 7 by a bare prefix would list
    // this node as well.
    Put(u"/SPS/Machine/GroupMembers/71/h");
    const auto machine = Changed(u"", false);
    for (const auto& path : machine) {
        EXPECT_EQ(path.find(u"GroupMembers/"), std::u16string::npos) << Narrow(path);
    }
    EXPECT_NE(std::find(machine.begin(), machine.end(), u"/SPS/Machine/1/m/"), machine.end());
    EXPECT_EQ(Changed(u"7", true),
              (std::vector<std::u16string>{u"/SPS/Machine/GroupMembers/7/g/"}));
    // Stored under AllUsers/ann but listed under /SPS/User: the changed paths are given from that
    // user's point of view, without the name.
    Put(u"/SPS/AllUsers/ann/1/u");
    const auto user = Changed(u"ann", false);
    EXPECT_NE(std::find(user.begin(), user.end(), u"/SPS/User/1/u/"), user.end());
}

TEST_F(TreeOperationsTest, MarkingAPushedBatchIsOneCommit) {
    std::vector<PushedNode> pushed;
    for (int i = 0; i < 200; ++i) {
        const std::u16string path = u"/SPS/Machine/1/p" + Utf8ToUtf16(std::to_string(i)).value();
        Put(path);
        // The 1 is the local_mod the node had when it was sent. Marking compares it with the
        // current one to see whether the node has been edited since.
        pushed.push_back(PushedNode{path, 1});
    }
    Put(u"/SPS/Machine/1/p7", u"edited since");  // local_mod 2 now
    // For p3 the sent 1 still matches, so it becomes 0 with revision 42. For p7 the row now holds
    // 2, so it stays as a local change and the later edit is not lost to the next push.
    ASSERT_EQ(m_mgr->PathSetServerDetailsSyncBatch(pushed, 42), S_OK);
    uint64_t revision = 0;
    int32_t localMod = 0;
    Details(u"/SPS/Machine/1/p3", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_EQ(revision, 42u);
    Details(u"/SPS/Machine/1/p7", &revision, &localMod);
    EXPECT_EQ(localMod, 2);
}

TEST_F(TreeOperationsTest, TrackingDataTakesAnyUserName) {
    // Each name must start from 0 although an earlier one was set to 6, so the figures are kept
    // per user. The last name would match more than its own row if it were pasted into the SQL
    // text.
    for (const std::u16string user : {u"", u"o'brien", u"x' OR '1'='1"}) {
        uint64_t value = 99;
        ASSERT_EQ(m_mgr->GetServerChangeRevision(user, &value), S_OK);
        EXPECT_EQ(value, 0u);
        ASSERT_EQ(m_mgr->SetServerChangeRevision(user, 5), S_OK);
        // A second set replaces the first: the read below must give 6, not the 5 stored before.
        ASSERT_EQ(m_mgr->SetServerChangeRevision(user, 6), S_OK);
        ASSERT_EQ(m_mgr->GetServerChangeRevision(user, &value), S_OK);
        EXPECT_EQ(value, 6u);
    }
    uint64_t value = 0;
    // The name of the tracking value is checked as well, and one that carries SQL is refused as an
    // invalid argument before it is used.
    EXPECT_EQ(m_mgr->GetTrackingData(u"", u"svr_getchanges; DROP TABLE Nodes", &value, 0),
              E_INVALIDARG);
    // Puts the revision back to 0 for a named user too, so the next request for changes starts
    // from the beginning.
    ASSERT_EQ(m_mgr->ForceResync(), S_OK);
    ASSERT_EQ(m_mgr->GetServerChangeRevision(u"o'brien", &value), S_OK);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(m_mgr->DeleteTrackingData(u"o'brien"), S_OK);
}

// A tree deeper than any stack is created and copied without recursion.
TEST_F(TreeOperationsTest, DeepPathsNeedNoRecursion) {
    std::u16string path = u"/OPS";
    // Adds two characters per level to "/OPS": 4 + 2 * 2100 = 4204 characters. The test cuts
    // shorter paths out of this one.
    for (int i = 0; i < 2100; ++i) {
        path += u"/d";
    }
    std::shared_ptr<CNode> deep;
    ASSERT_EQ(m_mgr->GetNode(path.substr(0, 4000), &deep), S_OK);
    deep->SetDwordValue(u"x", 1);
    ASSERT_EQ(m_mgr->SaveNode(deep), S_OK);
    // The first 2000 characters name an ancestor 998 levels down. It was never put itself, so
    // saving the deepest node must have made it.
    EXPECT_TRUE(Exists(path.substr(0, 2000)));
    DSExport exported;
    ASSERT_EQ(m_mgr->ExportNodeTree(u"/OPS/d", &exported), S_OK);
    // The saved path has 4000 characters, 4 for "/OPS" and 2 for each level, which gives 1998
    // nodes from /OPS/d down.
    EXPECT_EQ(exported.nodes_size(), 1998);
    ASSERT_EQ(m_mgr->CopyNode(u"/OPS/d", u"/OPS/c"), S_OK);
    // Skips the 6 characters of "/OPS/d" and puts "/OPS/c" in their place, so this is the deepest
    // node of the copy, again 4000 characters long.
    EXPECT_TRUE(Exists(u"/OPS/c" + path.substr(6, 4000 - 6)));
    std::shared_ptr<CNode> node;
    // The path is now 4204 + 15 + 100 = 4319 characters. As with a name that is too long, GetNode
    // still succeeds and the save refuses it.
    EXPECT_EQ(m_mgr->GetNode(path + u"/more/and/more/" + std::u16string(100, u'x'), &node), S_OK);
    node->SetDwordValue(u"x", 1);
    EXPECT_EQ(m_mgr->SaveNode(node), E_INVALIDARG);  // over the stored path's limit
}

// The backup is a consistent copy made while another thread writes, and it
// opens under the same key.
TEST_F(TreeOperationsTest, BackupIsConsistentWhileWritingAndRestores) {
    Put(u"/OPS/Before");
    std::atomic<bool> stop{false};
    // Keeps rewriting the same fifty nodes, so the backups meet pages that are changing while the
    // database stays small.
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
            std::shared_ptr<CNode> node;
            if (FAILED(m_mgr->GetNode(u"/OPS/W/" + Utf8ToUtf16(std::to_string(i % 50)).value(),
                                      &node))) {
                break;
            }
            node->SetDwordValue(u"i", uint32_t(i));
            m_mgr->SaveNode(node);
        }
    });
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(m_mgr->BackupMainDB(), S_OK);
    }
    // The writer must have ended before Close, because it uses m_mgr without a lock of its own.
    stop = true;
    writer.join();
    std::string path;
    ASSERT_EQ(m_mgr->GetMainDBFilePath(&path), S_OK);
    // With the main database in place there is nothing to restore, and S_FALSE says so even though
    // a backup exists.
    EXPECT_EQ(m_mgr->IsMainDBRestorable(), S_FALSE);
    Close();
    fs::remove(path);
    Open();  // a fresh main database
    EXPECT_FALSE(Exists(u"/OPS/Before"));
    // The fresh database must be closed and removed as well, because a restore is offered while
    // the main file is missing.
    Close();
    fs::remove(path);
    // Shows that opening and closing a fresh main database left the earlier backup in place.
    ASSERT_TRUE(fs::exists(path + ".bak"));
    // Uses a bare CNodeBankDB in place of the fixture's Open, which would make a new main database
    // as it did above. It is given the same m_keys, so the backup can be read.
    auto db = std::make_shared<CNodeBankDB>();
    ASSERT_EQ(db->Initialize((m_folder / "data").string(), &m_keys), S_OK);
    {
        // The inner scope ends the manager before its database is closed below.
        CNodeBankMgr probe(db);
        EXPECT_EQ(probe.IsMainDBRestorable(), S_OK);
        ASSERT_EQ(probe.RestoreMainDB(), S_OK);
    }
    db->Close();
    Open();
    EXPECT_TRUE(Exists(u"/OPS/Before"));
}

TEST_F(TreeOperationsTest, FailedBackupKeepsTheOldOne) {
    Put(u"/OPS/One");
    ASSERT_EQ(m_mgr->BackupMainDB(), S_OK);
    std::string path;
    ASSERT_EQ(m_mgr->GetMainDBFilePath(&path), S_OK);
    const auto before = fs::file_size(path + ".bak");
    // Fails the copy's page writes. The backup is built in ".bak.tmp", so the existing ".bak" is
    // not touched until the copy is complete.
    VorPageCodec::SetPageWriteHookForTest([](uint32_t) { return SQLITE_IOERR_WRITE; });
    EXPECT_TRUE(FAILED(m_mgr->BackupMainDB()));
    VorPageCodec::SetPageWriteHookForTest(nullptr);
    EXPECT_EQ(fs::file_size(path + ".bak"), before);
    // The unfinished copy must be cleaned up after the failure, not left beside the good backup.
    EXPECT_FALSE(fs::exists(path + ".bak.tmp"));
}

TEST_F(TreeOperationsTest, CopyTakesTheWholeSubtreeWithEveryValueType) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/src", &node), S_OK);
    // Holds a zero and 0xff, so the copy cannot treat the value as text that ends at the first
    // zero byte.
    const uint8_t bytes[] = {0, 1, 2, 0xff};
    ASSERT_EQ(node->SetStringValue(u"s", u"text"), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"d", 7u), S_OK);
    ASSERT_EQ(node->SetQwordValue(u"q", 1ull << 40), S_OK);
    ASSERT_EQ(node->SetBinaryValue(u"b", bytes, sizeof(bytes)), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    Put(u"/OPS/src/a");
    Put(u"/OPS/src/a/deep");
    Put(u"/OPS/other");

    // Goes from /OPS to /SPS, so nodes and values are carried from one database into another.
    ASSERT_EQ(m_mgr->CopyNode(u"/OPS/src", u"/SPS/Machine/1/dst"), S_OK);
    EXPECT_EQ(Children(u"/SPS/Machine/1/dst/a"), std::vector<std::u16string>{u"deep"});
    std::shared_ptr<CNode> copy;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/dst", &copy), S_OK);
    std::u16string text;
    uint32_t dword = 0;
    uint64_t qword = 0;
    uint8_t read[8] = {};
    // The size is the buffer's capacity on the way in and the value's length on the way out: 8
    // becomes 4, and the comparison below uses that 4.
    uint32_t size = sizeof(read);
    EXPECT_EQ(copy->GetStringValue(u"s", &text), S_OK);
    EXPECT_EQ(copy->GetDwordValue(u"d", &dword), S_OK);
    EXPECT_EQ(copy->GetQwordValue(u"q", &qword), S_OK);
    EXPECT_EQ(copy->GetBinaryValue(u"b", read, &size), S_OK);
    EXPECT_EQ(text, u"text");
    EXPECT_EQ(dword, 7u);
    EXPECT_EQ(qword, 1ull << 40);
    EXPECT_EQ(std::vector<uint8_t>(read, read + size), std::vector<uint8_t>(bytes, bytes + 4));
    // The copy is a local edit of the destination's hive: it is pushed.
    uint64_t revision = 1;
    int32_t localMod = 0;
    // The variables start at 1 and 0, the opposite of what is expected, so outputs that were never
    // written would fail the checks.
    Details(u"/SPS/Machine/1/dst/a/deep", &revision, &localMod);
    EXPECT_EQ(revision, 0u);
    EXPECT_GT(localMod, 0);

    struct Case {
        const char16_t* source;
        const char16_t* destination;
        HRESULT expected;
    };
    // The first case copies a node onto its own name in other letters and is accepted. The rest
    // are refused: an existing destination, one below the source, a top node as source, the fixed
    // /SPS/Machine as destination, and a missing source.
    for (const Case& c : {Case{u"/OPS/src", u"/OPS/SRC", S_OK},
                          Case{u"/OPS/src", u"/OPS/other", NB_E_ALREADY_EXISTS},
                          Case{u"/OPS/src", u"/OPS/src/a/in", E_ACCESSDENIED},
                          Case{u"/OPS", u"/SPS/Machine/1/x", E_ACCESSDENIED},
                          Case{u"/OPS/src", u"/SPS/Machine", E_ACCESSDENIED},
                          Case{u"/OPS/missing", u"/OPS/copy", NB_E_PATH_NOT_FOUND}}) {
        EXPECT_EQ(m_mgr->CopyNode(c.source, c.destination), c.expected)
            << Narrow(c.source) << " -> " << Narrow(c.destination);
    }
    // A failed copy leaves nothing at the destination.
    EXPECT_FALSE(Exists(u"/OPS/copy"));
}

TEST_F(TreeOperationsTest, ExportListsParentsBeforeChildrenWithTheirValues) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/Exp", &node), S_OK);
    const uint8_t bytes[] = {9, 0, 9};
    ASSERT_EQ(node->SetStringValue(u"Name", u"\u00e9t\u00e9"), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"D", 2u), S_OK);
    ASSERT_EQ(node->SetQwordValue(u"Q", 3u), S_OK);
    ASSERT_EQ(node->SetBinaryValue(u"B", bytes, sizeof(bytes)), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    Put(u"/OPS/Exp/b");
    Put(u"/OPS/Exp/a");
    Put(u"/OPS/Exp/a/x");
    // Shares the letters "Exp" with the exported node but is its sibling, so it must not turn up
    // in the export.
    Put(u"/OPS/Expected");

    DSExport message;
    ASSERT_EQ(m_mgr->ExportNodeTree(u"/OPS/Exp", &message), S_OK);
    std::vector<std::string> paths;
    for (const DSExportNode& entry : message.nodes()) {
        paths.push_back(entry.path());
    }
    // Depth first, children in the order the listing gives them.
    std::vector<std::u16string> listed;
    ASSERT_EQ(m_mgr->EnumNodes(u"/OPS/Exp", true, &listed), S_OK);
    // The listing gives "b" before "a", so the export cannot pass by simply sorting the paths: it
    // has to follow the listing.
    ASSERT_EQ(listed, (std::vector<std::u16string>{u"b", u"a"}));
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/OPS/Exp", "/OPS/Exp/b", "/OPS/Exp/a", "/OPS/Exp/a/x"}));
    ASSERT_EQ(message.nodes(0).values_size(), 4);
    // Looks values up by name, so the test does not depend on the order in which a node's values
    // are exported.
    std::map<std::string, DSExportValue> values;
    for (const DSExportValue& value : message.nodes(0).values()) {
        values[value.name()] = value;
    }
    EXPECT_EQ(values["Name"].type(), DSExportValue::DT_STRING);
    // The export holds UTF-8: U+00E9 becomes the two bytes c3 a9, while the node store itself was
    // given UTF-16.
    EXPECT_EQ(values["Name"].data_string(), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(values["D"].data_dword(), 2u);
    EXPECT_EQ(values["Q"].data_qword(), 3u);
    // The length is given because the string has a zero byte in the middle, at which a plain
    // literal would end.
    EXPECT_EQ(values["B"].data_binary(), std::string("\x09\x00\x09", 3));
    EXPECT_FALSE(message.nodes(0).has_owning_fc());

    DSExport missing;
    EXPECT_EQ(m_mgr->ExportNodeTree(u"/OPS/none", &missing), NB_E_PATH_NOT_FOUND);
    EXPECT_EQ(m_mgr->ExportNodeTree(u"/OPS/Exp", nullptr), E_INVALIDARG);

    // To a file: the writer gets the same walk; its failure is the export's.
    int writes = 0;
    std::string written;
    // Stands in for the code that writes the file. It compares the whole message with the one
    // exported above, and for the path "fail" returns the code for a full disk.
    auto writer = [&](const std::string& path, const DSExport& exported) {
        ++writes;
        written = path;
        EXPECT_EQ(exported.SerializeAsString(), message.SerializeAsString());
        return path == "fail" ? HRESULT(0x80070070u) : S_OK;
    };
    EXPECT_EQ(m_mgr->ExportNodes(u"/OPS/Exp", "out.dse", writer), S_OK);
    EXPECT_EQ(written, "out.dse");
    EXPECT_EQ(m_mgr->ExportNodes(u"/OPS/Exp", "fail", writer), HRESULT(0x80070070u));
    EXPECT_EQ(m_mgr->ExportNodes(u"/OPS/none", "out.dse", writer), NB_E_PATH_NOT_FOUND);
    EXPECT_EQ(m_mgr->ExportNodes(u"/OPS/Exp", "", writer), E_INVALIDARG);
    // Just the first two calls reach the writer. A missing node and an empty file name are refused
    // before it is called.
    EXPECT_EQ(writes, 2);
}
