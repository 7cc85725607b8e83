// What the tests of the local item, server item, conflict and selective-sync
// commands share: folders known to both sides, rows of the cache read back,
// and the names a folder holds on disk.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "include/VaultSettings.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/tests/CommandThreadFixture.h"

#pragma GCC visibility push(hidden)

namespace cmdtest {

using pyreltest::N;
using pyreltest::W;

class ItemCommandTest : public CommandThreadTest {
protected:
    void SetUp() override {
        CommandThreadTest::SetUp();
        AddRootRow();
    }
    // A target item: the item at a new local place under a server parent.
    ServiceItem Target(const ServiceItem& item, const std::string& relative,
                       uint64_t parentId) const {
        ServiceItem target = item;
        const std::u16string path = Local(relative);
        target.set_path(N(path));
        target.set_name(N(path.substr(path.find_last_of(u'\\') + 1)));
        target.set_parent_serviceitem_id(parentId);
        return target;
    }
    void RenameOnDisk(const std::string& from, const std::string& to) const {
        std::filesystem::rename(Host(from), Host(to));
    }
    // The sync folder's own row, as the first sync writes it.
    void AddRootRow() {
        CFileFolderOperation* root = Hold(nodebanktest::NewOperation());
        const std::u16string path = syncFolder.substr(0, syncFolder.size() - 1);
        root->SetPath(path);
        root->SetName(path.substr(path.find_last_of(u'\\') + 1));
        root->SetItemType(vxschema::kavora::FOLDER);
        root->SetUserSid(kSid);
        root->SetVaultId(vaultId);
        ASSERT_EQ(bank->AddVaultRootFolder(root, false), S_OK);
    }
    // A folder known to both sides: on the server, on disk and in both tables.
    ServiceItem SyncedFolder(const std::string& relative) {
        ServiceItem item = NewServerFolder("/" + relative);
        std::filesystem::create_directories(Host(relative));
        CFileFolderOperation* row = Record(item);
        EXPECT_EQ(bank->AddLocalFolder(row, true), S_OK);
        EXPECT_EQ(bank->AddServerFolder(row, false), S_OK);
        return item;
    }
    // A folder's local rows, its own and those below it, taken to its new
    // place as a pass over the disk writes them back; with bothTables the
    // server's rows go too.
    void MoveFolderRows(const std::string& from, const std::string& to, bool bothTables) {
        CFileFolderOperation* row = FolderRow(Local(from));
        ASSERT_NE(row, nullptr) << from;
        const std::u16string path = Local(to);
        row->SetPath(path);
        row->SetName(path.substr(path.find_last_of(u'\\') + 1));
        ASSERT_EQ(bank->UpdateLocalFolder(row, false, false), S_OK);
        ASSERT_EQ(bank->RenameTree(Local(from).c_str(), path.c_str(), false, bothTables), S_OK);
    }
    // A record of the test's vault carrying the item.
    CFileFolderOperation* Record(const ServiceItem& item) {
        CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
        row->SetServiceItem(item);
        row->SetUserSid(kSid);
        row->SetVaultId(vaultId);
        row->SetItemText2(syncFolder);
        row->SetItemText1(endpointId);
        row->SetItemText4(kAccount);
        row->SetState(NODEBANK_STATE_IN_STEP);
        return row;
    }
    // A folder as another device makes it on the server, in the local form.
    ServiceItem NewServerFolder(const std::string& path) {
        const Values answer =
            testbed->Admin("POST", "/folders?vault=" + vaultIdText + "&path=" + path + "&shared=0");
        EXPECT_TRUE(answer.count("id")) << answer.at("_body");
        return Now(path);
    }
    // The item as the server has it now at path, in the local form (the
    // listing ends a folder's path in a slash; the local form does not).
    ServiceItem Now(const std::string& path) {
        std::optional<ServiceItem> item = ServerItem(path);
        if (!item) {
            item = ServerItem(path + "/");
        }
        EXPECT_TRUE(item.has_value()) << path;
        ServiceItem found = item.value_or(ServiceItem());
        std::string local = found.path();
        while (!local.empty() && local.back() == '\\') {
            local.pop_back();
        }
        found.set_path(local);
        return found;
    }
    // A move or rename change: the item and its target.
    CFileFolderInfo Moved(int32_t kind, const ServiceItem& item, const ServiceItem& target) {
        CFileFolderInfo change = Change(kind, item);
        change.SetUpdatedServiceItem(target);
        return change;
    }
    // Runs the queued command threads on another thread while this one lets
    // every answer the testbed holds for this test's endpoint go until they
    // are done (the tests running beside it keep theirs).
    void RunQueuedReleasingAll() {
        std::atomic<bool> done{false};
        std::thread runner([&] {
            RunQueued();
            done = true;
        });
        const std::string endpoint = "?endpoint=" + N(endpointId);
        while (!done) {
            if (testbed->Admin("GET", "/held" + endpoint)["held"] != "0") {
                testbed->Admin("POST", "/release" + endpoint);
            }
            std::this_thread::yield();
        }
        runner.join();
    }
    bool OnDisk(const std::string& relative) const {
        return std::filesystem::exists(Host(relative));
    }
    bool HasFileRows(const std::string& relative) {
        return FileRow(Local(relative), false) && FileRow(Local(relative), true);
    }
    bool HasFolderRows(const std::string& relative) {
        return FolderRow(Local(relative), false) && FolderRow(Local(relative), true);
    }
};

}  // namespace cmdtest

#pragma GCC visibility pop
