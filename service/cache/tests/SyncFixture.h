// A real cache and a real sync folder on the disk, with rows written as the
// last sync would have left them, and an operations manager that records
// what it is handed (answering a scripted status where a test asks).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/files/Files.h"
#include "service/backend/BackendUtils.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/fileops/tests/RecordingManager.h"
#include "service/fileops/tests/TestDisk.h"

#pragma GCC visibility push(hidden)

namespace syncfixture {

using nodebanktest::kSid;
using nodebanktest::kVault;
inline constexpr const char16_t* kAccount = u"acct";

inline std::string N(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// Records every change; a test may answer other statuses per record.
class ScriptedManager : public fileopstest::RecordingManager {
public:
    int32_t AddOperation(const CFileFolderInfo& change) override {
        fileopstest::RecordingManager::AddOperation(change);
        records.push_back(change);
        return answer ? answer(change) : FFOM_ACCEPTED;
    }
    std::function<int32_t(const CFileFolderInfo&)> answer;
    std::vector<CFileFolderInfo> records;
};

class SyncFixture : public nodebanktest::NodeBankTest {
protected:
    void SetUp() override {
        nodebanktest::NodeBankTest::SetUp();
        base = fileopstest::FreshTestFolder();
        host = base / "sync";
        std::filesystem::create_directories(host);
        std::filesystem::create_directories(base / "scratch");
        sync = nodebanktest::WindowsPath(host);
        AddRoot();
    }

    // The sync folder's rows; earlier rows of the vault are dropped.
    void AddRoot() {
        ASSERT_EQ(bank->DeleteVaultRows(kSid, vault.c_str(), false), S_OK);
        ASSERT_EQ(bank->DeleteVaultRows(kSid, vault.c_str(), true), S_OK);
        CFileFolderOperation* root = Hold(nodebanktest::NewItem(sync, true, 2, kSid, vault));
        root->SetFsId(Identity(host).inode);
        ASSERT_EQ(bank->AddVaultRootFolder(root, false), S_OK);  // both tables
    }

    std::u16string Path(const std::string& relative) const {
        std::u16string path = sync;
        if (!relative.empty()) {
            path += u'\\';
        }
        for (const char c : relative) {
            path += c == '/' ? u'\\' : char16_t(c);
        }
        return path;
    }
    static FileIdentity Identity(const std::filesystem::path& hostPath) {
        FileIdentity identity;
        EXPECT_EQ(GetFileIdentityW(nodebanktest::WindowsPath(hostPath), identity),
                  DWORD(ERROR_SUCCESS));
        return identity;
    }
    void Write(const std::string& relative, const std::string& content) {
        std::filesystem::create_directories((host / relative).parent_path());
        std::ofstream(host / relative, std::ios::binary) << content;
    }
    std::u16string HashOf(const std::string& relative) {
        std::u16string hash;
        EXPECT_EQ(ComputeFileSha256(Path(relative), hash), FILE_HASH_OK);
        return hash;
    }
    // Rows in both tables as the last sync left them; the server id grows
    // with each item.
    uint64_t Synced(const std::string& relative, bool folder, const std::string& content = "x",
                    uint32_t revision = 1, uint64_t serverId = 0) {
        if (folder) {
            std::filesystem::create_directories(host / relative);
        } else {
            Write(relative, content);
        }
        const FileIdentity identity = Identity(host / relative);
        CFileFolderOperation* row =
            Hold(nodebanktest::NewItem(Path(relative), folder, 2, kSid, vault));
        row->SetFsId(identity.inode);
        row->SetServerId(serverId ? serverId : ++nextServerId);
        row->SetRevision(revision);
        if (!folder) {
            row->SetOsUpdatedAt(identity.lastWriteTime);
            row->SetHash(HashOf(relative));
        }
        EXPECT_EQ(folder ? bank->AddLocalFolder(row, true) : bank->AddLocalFile(row, true), S_OK)
            << relative;
        EXPECT_EQ(folder ? bank->AddServerFolder(row, false) : bank->AddServerFile(row, false),
                  S_OK)
            << relative;
        return row->GetLocalId();
    }
    // The local row of an item, or an empty record.
    CFileFolderOperation* LocalRow(const std::string& relative, bool folder = false) {
        CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
        EXPECT_TRUE(SUCCEEDED(folder ? bank->GetFolderByPath(Path(relative).c_str(), row, false)
                                     : bank->GetFileByPath(Path(relative).c_str(), row, false)));
        return row;
    }

    std::filesystem::path base, host;
    std::u16string sync;
    // The vault of the rows; a test against a server sets its own first.
    std::u16string vault = kVault;
    uint64_t nextServerId = 1000;
    ScriptedManager manager;
};

}  // namespace syncfixture

#pragma GCC visibility pop
