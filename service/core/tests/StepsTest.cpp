// The steps the handlers share: completion, moves and copies the change
// handling must not report back, and the alignment of the local item with
// the server's answer.
#include "service/core/tests/CommandThreadFixture.h"

#include "service/cache/tests/NodeBankFixture.h"
#include "service/fileops/FolderUtil.h"

namespace cmdtest {
namespace {

class StepsTest : public CommandThreadTest {
protected:
    // The server's answer for an item at a server path.
    static ServiceItem Answer(const std::string& serverPath) {
        ServiceItem answer;
        answer.set_type(vxschema::kavora::FILE);
        answer.set_path(serverPath);
        answer.set_name(serverPath.substr(serverPath.find_last_of('/') + 1));
        return answer;
    }
};

TEST_F(StepsTest, OnlyTheLastCommandSetsTheStateInStep) {
    CFileFolderOperation* one = Record("a.txt", {CMD_UPLOAD_NEW_FILE});
    CFileFolderOperation* two = Record("b.txt", {CMD_UPLOAD_NEW_FILE, CMD_SERVER_FILE_RENAME});
    EXPECT_TRUE(ThreadFor(one)->FinishCommand(false));
    EXPECT_EQ(one->GetState(), NODEBANK_STATE_IN_STEP);
    EXPECT_FALSE(ThreadFor(two)->FinishCommand(false));
    EXPECT_EQ(two->GetState(), 0);
    EXPECT_TRUE(ThreadFor(two)->FinishCommand(true));
    EXPECT_EQ(two->GetState(), NODEBANK_STATE_IN_STEP);
}

// A move that fails leaves none of its own-change notes behind, and a copy
// never replaces a file at its target.
TEST_F(StepsTest, FailedMovesAndCopiesLeaveNoNotesAndReplaceNothing) {
    WriteLocal("a.txt", "mine");
    WriteLocal("b.txt", "someone else's");
    CFileFolderOperation* record = Record("a.txt", {CMD_UPLOAD_NEW_FILE});
    std::unique_ptr<CCommandThread> thread = ThreadFor(record);
    CFolderUtil& own = GetFolderUtil();
    const std::u16string from = Local("a.txt");
    for (const std::u16string& to : {Local("missing/a.txt"), Local("b.txt")}) {
        EXPECT_FALSE(thread->MoveItem(from, to, 0, false));
        EXPECT_FALSE(own.IsOwnChange(OWN_DELETED, from));
        EXPECT_FALSE(own.IsOwnChange(OWN_FILE_CREATED, to));
        EXPECT_FALSE(own.IsOwnChange(OWN_FILE_MOVED, from, to));
    }
    EXPECT_FALSE(thread->CopyItem(from, Local("b.txt")));
    EXPECT_FALSE(own.IsOwnChange(OWN_FILE_CREATED, Local("b.txt")));
    EXPECT_EQ(ReadLocal("a.txt"), "mine");
    EXPECT_EQ(ReadLocal("b.txt"), "someone else's");

    EXPECT_TRUE(thread->MoveItem(from, Local("c.txt"), 0, false));
    EXPECT_TRUE(own.IsOwnChange(OWN_FILE_MOVED, from, Local("c.txt")));
    EXPECT_EQ(ReadLocal("c.txt"), "mine");
}

// The local item follows the server's name and path, except where a queued
// rename will make the server follow it, where only letter case differs,
// where another local item holds the path, or where the path would leave the
// sync folder.
TEST_F(StepsTest, TheLocalItemFollowsTheServersAnswerWithoutReplacingAnything) {
    const struct {
        const char* name;
        std::string serverPath;
        int32_t type;
        bool queuedRename;
        bool occupied;
        int32_t answer;
        const char* pathAfter;  // the record's path afterwards, relative
    } cases[] = {
        {"moved", "/renamed.txt", CMD_SERVER_FOLDER_CREATE, false, false, 1, "renamed.txt"},
        {"case only", "/ITEM.TXT", CMD_UPLOAD_NEW_FILE, false, false, 0, "item.txt"},
        {"rename queued", "/renamed.txt", CMD_UPLOAD_NEW_FILE, true, false, 0, "item.txt"},
        {"occupied", "/renamed.txt", CMD_SERVER_FOLDER_CREATE, false, true, 3, "item.txt"},
        {"occupied, new", "/renamed.txt", CMD_UPLOAD_NEW_FILE, false, true, 4, "item.txt"},
        {"outside", "/../outside.txt", CMD_UPLOAD_NEW_FILE, false, false, 3, "item.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(hostSyncFolder);
        std::filesystem::create_directories(hostSyncFolder);
        WriteLocal("item.txt", "the item");
        if (c.occupied) {
            WriteLocal("renamed.txt", "another file");
        }
        CFileFolderOperation* record = Record("item.txt", {CMD_UPLOAD_NEW_FILE});
        if (c.queuedRename) {
            record->PushCommand(CFileFolderCommand(CMD_SERVER_FILE_RENAME));
        }
        ServiceItem answer = Answer(c.serverPath);
        EXPECT_EQ(ThreadFor(record)->ApplyServerItemPath(answer, c.type), c.answer);
        EXPECT_EQ(record->GetPath(), Local(c.pathAfter));
        EXPECT_EQ(answer.path(), WideToUtf8(Local(c.pathAfter)));
        EXPECT_EQ(record->GetName(), Utf8ToWide(c.pathAfter));
        EXPECT_EQ(answer.name(), c.pathAfter);
        EXPECT_EQ(ReadLocal(c.pathAfter), "the item");
        if (c.occupied) {
            EXPECT_EQ(ReadLocal("renamed.txt"), "another file");
        }
        EXPECT_FALSE(std::filesystem::exists(hostSyncFolder.parent_path() / "outside.txt"));
    }
}

}  // namespace
}  // namespace cmdtest
