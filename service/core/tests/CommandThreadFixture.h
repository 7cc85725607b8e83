// Command threads against the testbed of the CTest fixture, through the real
// back-end client, a real cache database, a real operations manager and a
// real settings store. Each test has an account, a vault token and an
// endpoint id of its own (faults are scripted for that endpoint only) and a
// sync folder below the test's root.
//
// The manager's pool runs nothing by itself: RunQueued runs the posted
// command threads on the test's thread, one after the other, until none is
// left, so a test sees every step in order. UseThreads lets the pool's own
// threads run them instead.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "include/tests/RealSettingsStore.h"
#include "service/cache/VorNodeBank.h"
#include "service/core/CommandThread.h"
#include "service/fileops/FileFolderOperationsManager.h"
// After the platform's file header: the HTTP library's system headers define
// a macro of one of its names.
#include "service/backend/tests/PyrelFixture.h"

#pragma GCC visibility push(hidden)

namespace cmdtest {

using pyreltest::Values;
using ServiceItem = vxschema::kavora::ServiceItem;

inline constexpr const char16_t* kSid = u"S-1-22-1-1000";
inline constexpr const char16_t* kAccount = u"acct";

// A pool whose threads take nothing until told to; the test runs the items.
class ManualPool : public CCommandThreadPool {
public:
    ManualPool() : CCommandThreadPool(4) {}
    ~ManualPool() override { Stop(); }
    // Runs queued items on the calling thread until none is left; the number run.
    size_t RunQueued(size_t limit = 1000);
    // Runs the item queued last, ahead of the others; false when none is queued.
    bool RunNewest();
    size_t QueuedCount();
    void UseThreads() { m_threads = true; }

protected:
    bool TakeNextItem(vxLib::WorkEntry& entry) override;

private:
    bool m_threads = false;
};

// The test's cache: a real one whose server-row updates a test can make fail,
// and which runs a test's step before the next update of a local folder row.
class FaultingBank : public CVorNodeBank {
public:
    HRESULT UpdateServerFile(CFileFolderOperation* op, bool byPath, bool useUpdated) override {
        if (failServerFileUpdates) {
            return E_FAIL;
        }
        return CVorNodeBank::UpdateServerFile(op, byPath, useUpdated);
    }
    HRESULT UpdateLocalFolder(CFileFolderOperation* op, bool byPath, bool useUpdated) override {
        if (beforeLocalFolderUpdate) {
            const std::function<void()> step = std::move(beforeLocalFolderUpdate);
            beforeLocalFolderUpdate = nullptr;
            step();
        }
        return CVorNodeBank::UpdateLocalFolder(op, byPath, useUpdated);
    }
    bool failServerFileUpdates = false;
    // Runs once.
    std::function<void()> beforeLocalFolderUpdate;
};

// The faults of the server and the connection that another attempt gets past:
// the query of the testbed's fault table, and whether the answer is held
// until released (a slow answer).
struct TransientFault {
    const char* name;
    const char* query;
    bool held;
};
const std::vector<TransientFault>& TransientFaults();

class CommandThreadTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // --- The sync folder ---
    // A path below the sync folder in its Windows form ("a\\b.txt" → "X:\\...\\a\\b.txt").
    std::u16string Local(const std::string& relative) const;
    std::filesystem::path Host(const std::string& relative) const;
    void WriteLocal(const std::string& relative, const std::string& content) const;
    std::optional<std::string> ReadLocal(const std::string& relative) const;
    // Names in the sync folder (the cache's own folder left out), sorted.
    std::vector<std::string> LocalNames(const std::string& folder = "") const;

    // --- The server ---
    // A file as another device puts it on the server; its item as a listing
    // would carry it (path in the sync folder's local form).
    ServiceItem ServerFile(const std::string& path, const std::string& content);
    ServiceItem ServerFolder(const std::string& path);
    // The vault's file at path, from the server's listing; nullopt when absent.
    std::optional<ServiceItem> ServerItem(const std::string& path);
    // Whether the server holds exactly content at path.
    bool ServerHas(const std::string& path, const std::string& content);
    // A fault for the test's endpoint only (see the testbed's fault table).
    void Fault(const std::string& query) const;
    // Requests of this test's endpoint in the testbed's log that contain needle.
    std::vector<std::string> Logged(const std::string& needle = "") const;

    // --- Changes and command threads ---
    // A change of the test's vault with the sync folder and the machine id.
    CFileFolderInfo Change(int32_t kind, const ServiceItem& item) const;
    // A file item at a local path (not yet known to the server).
    ServiceItem LocalFileItem(const std::string& relative) const;
    // The same for a folder.
    ServiceItem LocalFolderItem(const std::string& relative) const;
    int32_t Submit(const CFileFolderInfo& change);
    // Puts a manager of the test's own (a subclass) in the fixture's place,
    // wired in as SetUp wires its own; the fixture takes the reference.
    void ReplaceManager(CFileFolderOperationsManager* replacement);
    // Submits and runs the command threads until none is queued.
    int32_t SubmitAndRun(const CFileFolderInfo& change);
    size_t RunQueued() { return pool.RunQueued(); }
    // Runs the queued command threads while the testbed holds a request,
    // and releases it once it is held (after whileHeld, when given).
    void RunQueuedReleasingHeld(const std::function<void()>& whileHeld = {}) {
        RunReleasingHeld([this] { RunQueued(); }, whileHeld);
    }
    // The same with run in place of the queued command threads.
    void RunReleasingHeld(const std::function<void()>& run,
                          const std::function<void()>& whileHeld = {});
    // A record of a file of the test's vault with the given commands queued,
    // not known to the manager.
    CFileFolderOperation* Record(const std::string& relative, std::initializer_list<int32_t> types);
    // A command thread of the test's own on a record (not through the manager),
    // with the services taken as Run takes them.
    std::unique_ptr<CCommandThread> ThreadFor(CFileFolderOperation* record);

    // --- The cache ---
    // The row at a local path in a table; nullptr when there is none.
    CFileFolderOperation* FileRow(const std::u16string& path, bool server = false);
    CFileFolderOperation* FolderRow(const std::u16string& path, bool server = false);
    // A file known to both sides: on the server, on disk and in both tables
    // in step, as after a sync.
    ServiceItem SyncedFile(const std::string& relative, const std::string& content);
    CFileFolderOperation* Hold(CFileFolderOperation* record) {
        m_held.push_back(record);
        return record;
    }

    // --- The vault's settings ---
    std::u16string StoredToken();
    void StoreToken(const std::u16string& token);
    // Fresh vault tokens handed out by the test's renewer.
    int renewals = 0;
    bool renewalFails = false;

    CRealSettingsStore store;
    std::unique_ptr<pyreltest::Testbed> testbed;
    std::string userId;
    std::string vaultIdText;
    std::u16string vaultId;
    std::u16string endpointId;
    std::u16string token;
    std::u16string adminEndpointId, adminToken;
    std::u16string baseUrl, syncUrl, multiUrl;
    std::filesystem::path hostSyncFolder;
    std::u16string syncFolder;  // Windows form, ending in a backslash

    FaultingBank* bank = nullptr;
    CFileFolderOperationsManager* manager = nullptr;
    ManualPool pool;
    CFileFolderOperationsManager::VaultContext stopEvent;
    // Pauses the request layer and the retry waits asked for, in order.
    std::vector<DWORD> pauses;

private:
    std::string NewVaultToken() const;
    std::vector<CFileFolderOperation*> m_held;
};

}  // namespace cmdtest

#pragma GCC visibility pop
