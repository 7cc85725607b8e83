/*
 * Checks the operation record, its queue of commands and the change record on their own, without a
 * manager, a cache or a settings store. The fixture gives each of its tests a fresh record; the
 * tests fill it through its setters or push commands, then read back what it stored or how it
 * classifies itself. The last test needs no fixture, because CFileFolderInfo is used as a plain
 * value.
 */
#include <gtest/gtest.h>

#include "include/ModuleLoader.h"
#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileFolderOperation.h"

namespace {

// No settings store: the counters' reads and writes fail and are only traced.
HRESULT NoSettings(ISettingsManager** out) {
    *out = nullptr;
    return VOR_E_NOINTERFACE;
}

class FileFolderOperationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The source is shared by the whole process, so it is replaced before the record is made
        // and reset in TearDown.
        CSettingsManagerRef::SetSource(&NoSettings);
        ASSERT_TRUE(CreateFileFolderOperation(op));
    }
    void TearDown() override {
        // The record is null when its creation failed in SetUp, and TearDown runs even then.
        if (op) {
            op->Release();
        }
        CSettingsManagerRef::SetSource(nullptr);
    }
    CFileFolderOperation* op = nullptr;
};

TEST_F(FileFolderOperationTest, NewRecordIsEmpty) {
    EXPECT_TRUE(op->IsIncluded());
    EXPECT_EQ(op->GetLocalId(), 0u);
    EXPECT_EQ(op->GetLocalParentId(), 0u);
    EXPECT_EQ(op->GetNewLocalParentId(), 0u);
    EXPECT_EQ(op->GetState(), 0);
    EXPECT_FALSE(op->HasServerPath());
    EXPECT_FALSE(op->HasCommands());
    EXPECT_EQ(CFileFolderCommand().GetType(), CMD_NONE);
    // Points at itself only to be non-null, so that the null below shows that the failed query
    // cleared it.
    void* out = &out;
    EXPECT_EQ(op->QueryInterface(IID_IVorBase, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(FileFolderOperationTest, TextSettersKeepWideAndItemCopies) {
    struct Case {
        // The setter ends a folder with exactly one backslash but leaves empty text empty, so an
        // unset folder does not turn into "\".
        std::u16string given, stored;
    } syncFolders[] = {{u"C:\\Sync", u"C:\\Sync\\"}, {u"C:\\Sync\\", u"C:\\Sync\\"}, {u"", u""}};
    for (const Case& c : syncFolders) {
        op->SetItemText2(c.given);
        EXPECT_EQ(op->GetItemText2(), c.stored);
    }
    // The "SHA256 " prefix is added only where it is missing, so a stored hash can be set again
    // without growing a second one.
    Case hashes[] = {{u"abc", u"SHA256 abc"}, {u"SHA256 abc", u"SHA256 abc"}};
    for (const Case& c : hashes) {
        op->SetHash(c.given);
        EXPECT_EQ(op->GetHash(), c.stored);
    }
    // One call fills both forms: the record's wide path and the UTF-8 path of its service item.
    // The updated item below goes the other way, from UTF-8 to wide.
    op->SetPath(u"C:\\S\\Ünïcode O'Brien.txt");
    EXPECT_TRUE(op->HasServerPath());
    EXPECT_EQ(op->GetServiceItem().path(), "C:\\S\\Ünïcode O'Brien.txt");

    vxschema::kavora::ServiceItem updated;
    updated.set_path("C:\\S\\neu.txt");
    updated.set_name("neu.txt");
    op->SetUpdatedServiceItem(updated);
    EXPECT_EQ(op->GetUpdatedPath(), u"C:\\S\\neu.txt");
    EXPECT_EQ(op->GetUpdatedName(), u"neu.txt");
}

TEST_F(FileFolderOperationTest, NextAttemptWrapsAfterEight) {
    CFileFolderCommand command(CMD_UPLOAD_NEW_FILE);
    for (int i = 1; i <= 8; ++i) {
        EXPECT_TRUE(command.NextAttempt());
        EXPECT_EQ(command.GetAttempts(), i);
    }
    // The ninth call reports that the attempts are used up and starts a new round at 1, neither 9
    // nor 0. A caller has to act on the false, as the count alone looks like a first attempt.
    EXPECT_FALSE(command.NextAttempt());
    EXPECT_EQ(command.GetAttempts(), 1);
}

TEST_F(FileFolderOperationTest, QueueOperations) {
    CFileFolderCommand move(CMD_SERVER_FOLDER_MOVE);
    move.SetNewLocalParentId(77);
    op->PushCommand(move);
    op->PushCommand(CFileFolderCommand(CMD_UPLOAD_CHANGED_FILE));

    CFileFolderCommand out;
    // Two commands are queued, yet this returns false: it gives out the front command only after
    // PeekCommand has started it.
    EXPECT_FALSE(op->PeekCommandIfAny(out));  // not taken yet
    op->PeekCommand(out);
    EXPECT_EQ(out.GetType(), CMD_SERVER_FOLDER_MOVE);
    EXPECT_EQ(op->GetNewLocalParentId(), 77u);
    ASSERT_TRUE(op->PeekCommandIfAny(out));
    EXPECT_TRUE(out.IsStarted());
    EXPECT_TRUE(op->HasCommand(CMD_SERVER_FOLDER_MOVE, false));
    // With true as the second argument the command already started is left out, while the one
    // still waiting behind it is found.
    EXPECT_FALSE(op->HasCommand(CMD_SERVER_FOLDER_MOVE, true));
    EXPECT_TRUE(op->HasCommand(CMD_UPLOAD_CHANGED_FILE, true));

    int32_t attempts = 0;
    EXPECT_TRUE(op->GetCommandProgress(attempts));
    // The one attempt comes from PeekCommand; the later PeekCommandIfAny did not add to it.
    EXPECT_EQ(attempts, 1);
    op->PopCommand();
    EXPECT_EQ(op->GetCommandCount(), 1u);
    // With the move gone, the single upload left makes the record a simple transfer.
    EXPECT_TRUE(op->IsSimpleTransfer());
    op->ClearCommands();
    EXPECT_FALSE(op->HasCommands());
}

// A record is simple when its queue holds exactly one command, that command is an upload or a
// download, and the item is a file. The second record is simple throughout, so the result for the
// pair must follow the first one, whichever is passed first. A null on either side gives false.
TEST_F(FileFolderOperationTest, OnlySimpleTransfersOfFilesRunSideBySide) {
    CFileFolderOperation* other = nullptr;
    ASSERT_TRUE(CreateFileFolderOperation(other));
    struct Case {
        std::vector<int32_t> queue;
        int32_t itemType;
        bool simple;
    } cases[] = {
        {{CMD_UPLOAD_NEW_FILE}, vxschema::kavora::FILE, true},
        {{CMD_DOWNLOAD_CHANGED_FILE}, vxschema::kavora::FILE, true},
        {{CMD_UPLOAD_NEW_FILE}, vxschema::kavora::FOLDER, false},
        {{CMD_UPLOAD_NEW_FILE, CMD_SERVER_FILE_RENAME}, vxschema::kavora::FILE, false},
        {{CMD_SERVER_FILE_RENAME}, vxschema::kavora::FILE, false},
        {{}, vxschema::kavora::FILE, false},
    };
    other->SetItemType(vxschema::kavora::FILE);
    other->PushCommand(CFileFolderCommand(CMD_DOWNLOAD_NEW_FILE));
    for (const Case& c : cases) {
        op->ClearCommands();
        op->SetItemType(c.itemType);
        for (int32_t type : c.queue) {
            op->PushCommand(CFileFolderCommand(type));
        }
        EXPECT_EQ(op->IsSimpleTransfer(), c.simple) << c.queue.size();
        EXPECT_EQ(CFileFolderOperation::BothAreSimpleTransfers(op, other), c.simple);
        EXPECT_EQ(CFileFolderOperation::BothAreSimpleTransfers(other, op), c.simple);
    }
    EXPECT_FALSE(CFileFolderOperation::BothAreSimpleTransfers(other, nullptr));
    EXPECT_FALSE(CFileFolderOperation::BothAreSimpleTransfers(nullptr, other));
    other->Release();
}

TEST_F(FileFolderOperationTest, CommandCopiesCompareByValue) {
    CFileFolderCommand a(CMD_SCAN_FOLDER);
    a.SetRevision(4);
    CFileFolderCommand b(a);
    EXPECT_TRUE(a == b);
    // Being started is part of the comparison, and marking the copy leaves the command it was
    // copied from alone.
    b.MarkStarted();
    EXPECT_FALSE(a == b);
}

// The old folder counts only at the very start and only when a backslash follows it. That is why
// "C:\S\AB\x.txt" stays as it is although it begins with "C:\S\A".
TEST_F(FileFolderOperationTest, ReplacePathPrefixTouchesOnlyTheLeadingFolder) {
    struct Case {
        std::u16string path, expected;
    } cases[] = {
        {u"C:\\S\\A\\x.txt", u"C:\\S\\B\\x.txt"},
        {u"C:\\S\\AB\\x.txt", u"C:\\S\\AB\\x.txt"},            // a sibling with a longer name
        {u"C:\\S\\A\\C:\\S\\A\\y", u"C:\\S\\B\\C:\\S\\A\\y"},  // a later occurrence stays
        {u"C:\\S\\A", u"C:\\S\\A"},                            // the folder itself is the caller's
    };
    for (const Case& c : cases) {
        op->SetPath(c.path);
        op->ReplacePathPrefix(u"C:\\S\\A", u"C:\\S\\B");
        EXPECT_EQ(op->GetPath(), c.expected) << std::string(c.path.begin(), c.path.end());
        // The item's own path must follow too. These paths are plain ASCII, so its UTF-8 length in
        // bytes equals the wide length.
        EXPECT_EQ(op->GetServiceItem().path().size(), c.expected.size());
    }
}

}  // namespace

// A change record is a value: a copy's pending paths are its own, and a path
// differing only in letter case is another path.
TEST(FileFolderInfoTest, PendingPathsAreCopiedAndCaseSensitive) {
    CFileFolderInfo fresh;
    EXPECT_EQ(fresh.GetKind(), CMD_NONE);
    EXPECT_EQ(fresh.GetLocalId(), 0u);
    EXPECT_TRUE(fresh.GetUserSid().empty());
    EXPECT_TRUE(fresh.HasNoPendingPaths());

    CFileFolderInfo original;
    for (const char16_t* path : {u"C:\\S\\a", u"C:\\S\\b", u"C:\\S\\c"}) {
        original.AddPendingPath(path);
    }
    // The same path a second time is not stored twice: below, its first removal returns 1 and the
    // next one 0.
    original.AddPendingPath(u"C:\\S\\a");
    CFileFolderInfo copy = original;
    EXPECT_EQ(copy.RemovePendingPath(u"C:\\S\\A"), 0u);
    for (const char16_t* path : {u"C:\\S\\a", u"C:\\S\\b", u"C:\\S\\c"}) {
        EXPECT_EQ(copy.RemovePendingPath(path), 1u);
        EXPECT_EQ(copy.RemovePendingPath(path), 0u);
    }
    EXPECT_TRUE(copy.HasNoPendingPaths());
    // Emptying the copy must not touch the original, which still holds its three paths.
    EXPECT_FALSE(original.HasNoPendingPaths());
    EXPECT_EQ(original.RemovePendingPath(u"C:\\S\\b"), 1u);
}
