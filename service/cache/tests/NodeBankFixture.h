// A cache opened on a database of its own below the test's root, with the
// store module taken from the build folder.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "service/cache/VorNodeBank.h"

#pragma GCC visibility push(hidden)

namespace nodebanktest {

inline constexpr const char16_t* kSid = u"S-1-22-1-1000";
inline constexpr const char16_t* kVault = u"4711";

// %APPDATA% and %VorDS% for this process: the folder given and the build's
// module folder.
void UseAppDataFolder(const std::filesystem::path& hostFolder);
std::filesystem::path AppDataFolder();
std::filesystem::path DatabaseFile();
std::u16string WindowsPath(const std::filesystem::path& hostPath);

CFileFolderOperation* NewOperation();
// A record of a row to write: the path's last component is its name.
CFileFolderOperation* NewItem(const std::u16string& path, bool folder, int32_t state = 2,
                              const std::u16string& sid = kSid,
                              const std::u16string& vault = kVault);

// A change sink that records what it is told, one line per call.
class CRecordingSink : public INodeBankChangeSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT OnFileAdded(uint64_t id, uint64_t parent, const std::u16string& path) override {
        return Record("file added", id, parent, path);
    }
    HRESULT OnFolderAdded(uint64_t id, uint64_t parent, const std::u16string& path) override {
        return Record("folder added", id, parent, path);
    }
    HRESULT OnFileRenamed(uint64_t id, uint64_t parent, const std::u16string&,
                          const std::u16string& newPath) override {
        return Record("file renamed", id, parent, newPath);
    }
    HRESULT OnFolderRenamed(uint64_t id, uint64_t parent, const std::u16string&,
                            const std::u16string& newPath) override {
        return Record("folder renamed", id, parent, newPath);
    }
    HRESULT OnFileDeleted(uint64_t id, uint64_t parent, const std::u16string& path) override {
        return Record("file deleted", id, parent, path);
    }
    HRESULT OnFolderDeleted(uint64_t id, uint64_t parent, const std::u16string& path) override {
        return Record("folder deleted", id, parent, path);
    }
    HRESULT OnFileStateChanged(uint64_t id, const std::u16string& path, int32_t state) override {
        return Record("file state " + std::to_string(state), id, 0, path);
    }
    HRESULT OnFolderStateChanged(uint64_t id, const std::u16string& path, int32_t state) override {
        return Record("folder state " + std::to_string(state), id, 0, path);
    }
    HRESULT Reserved() override { return S_OK; }

    std::vector<std::string> calls;
    ULONG refs = 1;

private:
    HRESULT Record(const std::string& what, uint64_t, uint64_t, const std::u16string& path) {
        calls.push_back(what + " " + std::string(path.begin(), path.end()));
        return S_OK;
    }
};

class NodeBankTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Reopens the same file with a new cache object.
    void Reopen();
    // A second connection straight to the file, past the cache.
    sqlite3* Raw();
    int64_t Count(const std::string& sql);
    // Makes every commit of the cache's own connection fail (the engine rolls
    // it back) until called with false: the last step of a write fails.
    void FailCommits(bool fail);
    // Adds a row to local (and, when server is set, the same item to server).
    CFileFolderOperation* Add(const std::u16string& path, bool folder, bool server = false,
                              int32_t state = 2);

    // A record the fixture releases at the end of the test.
    CFileFolderOperation* Hold(CFileFolderOperation* op) {
        held.push_back(op);
        return op;
    }

    CVorNodeBank* bank = nullptr;
    sqlite3* raw = nullptr;
    std::vector<CFileFolderOperation*> held;
};

}  // namespace nodebanktest

#pragma GCC visibility pop
