// Excluding a server folder from the local copy, including it again, and
// scanning one folder against the cache.
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/registry/RegistryTestSupport.h"
#include "service/core/tests/ItemCommandFixture.h"

namespace cmdtest {
namespace {

class SelectiveSyncTest : public ItemCommandTest {
protected:
    // The folder scanner names the machine by the installation's id.
    void SeedMachineId() {
        registry = std::make_unique<vxreg::CRegistryTestStore>();
        ASSERT_EQ(registry->OpenError(), DWORD(ERROR_SUCCESS));
        const std::u16string key = u"Software\\Test\\Product";
        NS_TARVO_UTILS::SetProductKeyPath(key.c_str());
        ASSERT_EQ(registry->Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key + u"\\Identifiers",
                                                     u"MID", endpointId)}),
                  DWORD(ERROR_SUCCESS));
    }
    std::unique_ptr<vxreg::CRegistryTestStore> registry;

    // A server folder the cache knows only as excluded.
    ServiceItem ExcludedServerFolder(const std::string& path) {
        ServiceItem item = NewServerFolder(path);
        CFileFolderOperation* row = Record(item);
        // A row without a local one keeps the id it had while it was synced.
        row->SetLocalId(item.id() + 1000000);
        row->SetSelectiveSync(1);
        EXPECT_EQ(bank->AddServerFolder(row, true), S_OK);
        return item;
    }
};

TEST_F(SelectiveSyncTest, AnExcludedFolderLeavesTheDiskAndTheLocalTableButAnOpenFile) {
    const ServiceItem folder = SyncedFolder("x");
    SyncedFolder("x/sub");
    SyncedFile("x/a.txt", "a");
    SyncedFile("x/sub/b.txt", "b");
    SyncedFile("x/locked.txt", "locked");
    SyncedFile("x/sub/edited.txt", "synced");
    WriteLocal("x/sub/edited.txt", "changed here");
    HANDLE held = CreateFileW(Local("x/locked.txt").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CFileFolderInfo change = Change(CMD_SELECTIVE_SYNC_EXCLUDE, folder);
    change.SetLocalId(FolderRow(Local("x"))->GetLocalId());
    SubmitAndRun(change);
    CloseHandle(held);

    EXPECT_FALSE(OnDisk("x/a.txt"));
    EXPECT_FALSE(OnDisk("x/sub/b.txt"));
    EXPECT_FALSE(OnDisk("x/sub/edited.txt"));
    EXPECT_EQ(ReadLocal("x/sub/edited (conflict copy).txt"), "changed here");
    EXPECT_EQ(ReadLocal("x/locked.txt"), "locked");
    for (const char* path : {"x/a.txt", "x/sub/b.txt", "x/locked.txt"}) {
        EXPECT_EQ(FileRow(Local(path), false), nullptr) << path;
    }
    EXPECT_EQ(FolderRow(Local("x"), false), nullptr);
    CFileFolderOperation* serverRow = FolderRow(Local("x"), true);
    ASSERT_NE(serverRow, nullptr);
    EXPECT_EQ(serverRow->GetSelectiveSync(), 1);
    EXPECT_TRUE(ServerHas("/x/a.txt", "a"));
    EXPECT_TRUE(Logged().empty());
}

TEST_F(SelectiveSyncTest, WhileTheVaultMayNotSyncTheCommandGoesAndNothingChanges) {
    ASSERT_EQ(CVaultSettings(kSid, kAccount, vaultId.c_str()).SetBindState(false), S_OK);
    const ServiceItem folder = SyncedFolder("x");
    SyncedFile("x/a.txt", "a");
    SubmitAndRun(Change(CMD_SELECTIVE_SYNC_EXCLUDE, folder));
    CFileFolderInfo scan = Change(CMD_SCAN_FOLDER, folder);
    scan.SetAuxValue(4);
    SubmitAndRun(scan);

    EXPECT_EQ(ReadLocal("x/a.txt"), "a");
    EXPECT_TRUE(HasFileRows("x/a.txt"));
    EXPECT_EQ(manager->GetPendingCount(), 0u);
    EXPECT_TRUE(Logged().empty());
}

// Including a folder again lists it on the server and brings down every
// folder and file below it; a fault of the listing is got past.
TEST_F(SelectiveSyncTest, AnIncludedFolderComesBackWithEverythingBelowIt) {
    for (const TransientFault& fault : TransientFaults()) {
        SCOPED_TRACE(fault.name);
        const std::string root = std::string("inc") + fault.name;
        const ServiceItem folder = ExcludedServerFolder("/" + root);
        ServerFile("/" + root + "/a.txt", "a");
        ServerFile("/" + root + "/one/b.txt", "b");
        ServerFile("/" + root + "/two/c.txt", "c");
        ServerFile("/" + root + "/two/d.txt", "d");
        Fault(fault.query);
        ASSERT_EQ(Submit(Change(CMD_SELECTIVE_SYNC_INCLUDE, folder)), FFOM_ACCEPTED);
        RunQueuedReleasingAll();

        EXPECT_EQ(ReadLocal(root + "/a.txt"), "a");
        EXPECT_EQ(ReadLocal(root + "/one/b.txt"), "b");
        EXPECT_EQ(ReadLocal(root + "/two/c.txt"), "c");
        EXPECT_EQ(ReadLocal(root + "/two/d.txt"), "d");
        EXPECT_TRUE(HasFolderRows(root + "/two"));
        EXPECT_TRUE(HasFileRows(root + "/two/d.txt"));
        CFileFolderOperation* row = FolderRow(Local(root), true);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->GetSelectiveSync(), 0);
        EXPECT_NE(row->GetFsId(), 0u);
    }
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

TEST_F(SelectiveSyncTest, AFolderScanSendsUpWhatTheCacheDoesNotKnow) {
    SeedMachineId();
    const ServiceItem folder = SyncedFolder("s");
    SyncedFile("s/known.txt", "known");
    WriteLocal("s/new.txt", "new");
    SubmitAndRun(Change(CMD_SCAN_FOLDER, folder));

    EXPECT_TRUE(ServerHas("/s/new.txt", "new"));
    EXPECT_TRUE(ServerHas("/s/known.txt", "known"));
    EXPECT_TRUE(HasFileRows("s/new.txt"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// A scan that first deletes a folder on the server: the folder named by the
// target goes, then the scanned folder's new content goes up.
TEST_F(SelectiveSyncTest, AScanAfterADeletionDeletesThenScans) {
    SeedMachineId();
    const ServiceItem stale = SyncedFolder("old");
    std::filesystem::remove_all(Host("old"));
    const ServiceItem folder = SyncedFolder("s");
    WriteLocal("s/new.txt", "new");
    CFileFolderInfo change = Change(CMD_SCAN_FOLDER, folder);
    change.SetUpdatedServiceItem(stale);
    change.SetAuxValue(4);
    SubmitAndRun(change);

    EXPECT_FALSE(ServerItem("/old/").has_value());
    EXPECT_EQ(FolderRow(Local("old"), true), nullptr);
    EXPECT_TRUE(ServerHas("/s/new.txt", "new"));
    EXPECT_EQ(manager->GetErrorCount(), 0u);
}

// The server moved an excluded folder out under a synced one: it is included
// again and its content comes down.
TEST_F(SelectiveSyncTest, AnExcludedFolderMovedIntoTheSyncedPartComesDown) {
    ExcludedServerFolder("/ex");
    ServerFile("/ex/f/a.txt", "a");
    const ServiceItem folder = Now("/ex/f");
    CFileFolderOperation* row = Record(folder);
    row->SetLocalId(folder.id() + 1000000);
    row->SetSelectiveSync(1);
    ASSERT_EQ(bank->AddServerFolder(row, true), S_OK);
    testbed->Admin("PUT", "/items?vault=" + vaultIdText + "&path=/ex/f&to=/");
    CFileFolderInfo change = Moved(CMD_LOCAL_FOLDER_MOVE, folder, Now("/f"));
    change.SetLocalId(folder.id() + 1000000);
    SubmitAndRun(change);

    EXPECT_EQ(ReadLocal("f/a.txt"), "a");
    EXPECT_TRUE(HasFileRows("f/a.txt"));
    CFileFolderOperation* moved = FolderRow(Local("f"), true);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->GetSelectiveSync(), 0);
    EXPECT_FALSE(OnDisk("ex"));
}

}  // namespace
}  // namespace cmdtest
