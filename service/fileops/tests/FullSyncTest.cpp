// The full scan over real temporary folders and a real cache, with the
// server's listing handed in and the operations recorded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "service/backend/BackendUtils.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/FolderUtil.h"
#include "service/fileops/FullSync.h"
#include "service/fileops/tests/RecordingManager.h"
#include "service/fileops/tests/TestDisk.h"

namespace {

using nodebanktest::kSid;
using nodebanktest::kVault;
namespace kavora = vxschema::kavora;

std::string N(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// A manager that also notes the vault resets a scan asks for, and lets a test
// look at the cache as each change arrives.
class ResetRecordingManager : public fileopstest::RecordingManager {
public:
    int32_t AddOperation(const CFileFolderInfo& change) override {
        if (onAdd) {
            onAdd(change);
        }
        return RecordingManager::AddOperation(change);
    }
    std::function<void(const CFileFolderInfo&)> onAdd;
    void AbortVault(const std::u16string&, const std::u16string&) override { ++aborts; }
    void ClearVaultState(const std::u16string&, const std::u16string&,
                         const std::u16string&) override {
        ++clears;
    }
    int aborts = 0, clears = 0;
};

class FullSyncTest : public nodebanktest::NodeBankTest {
protected:
    void SetUp() override {
        nodebanktest::NodeBankTest::SetUp();
        base = fileopstest::FreshTestFolder();
        host = base / "sync";
        std::filesystem::create_directories(host);
        std::filesystem::create_directories(base / "scratch");
        sync = nodebanktest::WindowsPath(host);
    }

    // The next case of a table starts from an empty folder, cache and listing.
    void Reset() {
        std::filesystem::remove_all(host);
        std::filesystem::create_directories(host);
        ASSERT_EQ(bank->DeleteVaultRows(kSid, kVault, false), S_OK);
        listing = {};
        manager.submitted.clear();
        manager.aborts = manager.clears = 0;
        writtenTimes.clear();
    }

    std::u16string Path(const std::u16string& relative) const { return sync + u"\\" + relative; }

    void Write(const std::string& relative, const std::string& content) {
        std::filesystem::create_directories((host / relative).parent_path());
        std::ofstream(host / relative, std::ios::binary) << content;
    }
    std::optional<std::string> Read(const std::string& relative) const {
        std::ifstream in(host / relative, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::u16string HashOf(const std::string& content) {
        const std::filesystem::path file = base / "scratch" / std::to_string(++scratch);
        std::ofstream(file, std::ios::binary) << content;
        std::u16string hash;
        EXPECT_EQ(ComputeFileSha256(nodebanktest::WindowsPath(file), hash), FILE_HASH_OK);
        return hash;
    }
    // A row in both tables as the last sync left it.
    void AddSyncedRow(const std::u16string& path, const std::string& content) {
        CFileFolderOperation* row = Hold(nodebanktest::NewItem(path, false));
        row->SetHash(HashOf(content));
        row->SetServerId(900);
        ASSERT_EQ(bank->AddLocalFile(row, true), S_OK);
        ASSERT_EQ(bank->AddServerFile(row, true), S_OK);
    }
    void AddServerFolder(uint64_t id, uint64_t parentId, const std::string& name,
                         const std::string& path, bool shared = false) {
        kavora::ServiceItem& folder = *listing.folders.emplace(listing.folders.end());
        folder.set_shared(shared);
        folder.set_id(id);
        folder.set_parent_serviceitem_id(parentId);
        folder.set_name(name);
        folder.set_path(path);
        folder.set_type(kavora::FOLDER);
    }
    void AddServerFile(uint64_t id, uint64_t parentId, const std::string& name,
                       const std::string& content) {
        kavora::ServiceItem& file = *listing.files.emplace(listing.files.end());
        file.set_id(id);
        file.set_parent_serviceitem_id(parentId);
        file.set_name(name);
        file.set_hash(N(HashOf(content)));
        file.set_size(content.size());
        file.set_revision(3);
        file.set_type(kavora::FILE);
    }

    CFullSync::SyncFolderReader Reader() {
        return [this](const VaultKey&, std::u16string& path) {
            path = sync;
            return S_OK;
        };
    }
    // The whole vault, or the folder given.
    bool RunScan(bool listingAvailable = true, CFileFolderOperation* folder = nullptr) {
        std::unique_ptr<CFullSync> made =
            folder ? CFullSync::CreateForFolder(kSid, u"acct", kVault, folder, &manager, bank,
                                                Reader())
                   : std::make_unique<CFullSync>(kSid, u"acct", kVault, &manager, bank, Reader());
        CFullSync& scan = *made;
        scan.SetListingFetcher([this, listingAvailable](const VaultKey&,
                                                        const std::optional<uint64_t>& folderId,
                                                        CFullSync::Listing& out) {
            fetchedFolder = folderId;
            out = listing;
            return listingAvailable;
        });
        scan.SetLastUpdateTimeWriter([this](const VaultKey&, const std::u16string& time) {
            writtenTimes.push_back(time);
            return S_OK;
        });
        return scan.Run();
    }

    // "kind relative-path" of every operation, in the order handed over.
    std::vector<std::string> Operations() const {
        std::vector<std::string> operations;
        for (const auto& submitted : manager.submitted) {
            EXPECT_EQ(submitted.parameter, expectedParameter) << N(submitted.path);
            const std::u16string relative = submitted.path.rfind(sync, 0) == 0
                                                ? submitted.path.substr(sync.size() + 1)
                                                : submitted.path;
            operations.push_back(std::to_string(submitted.kind) + " " + N(relative));
        }
        return operations;
    }
    int32_t RowState(const std::u16string& path, bool server) {
        CFileFolderOperation* row = Hold(nodebanktest::NewOperation());
        // A lookup that finds nothing leaves the record as it was.
        if (bank->GetFileByPath(path.c_str(), row, server) != S_OK || row->GetLocalId() == 0) {
            return -1;
        }
        return row->GetState();
    }

    std::filesystem::path base, host;
    std::u16string sync;
    CFullSync::Listing listing;
    ResetRecordingManager manager;
    std::vector<std::u16string> writtenTimes;
    std::optional<uint64_t> fetchedFolder;
    int32_t expectedParameter = 0;
    int scratch = 0;
};

// One file in every combination of what the disk holds, what the last sync
// left in the cache and what the server holds.
TEST_F(FullSyncTest, EachStateOfOneFileGivesItsOperationsAndLosesNoEdit) {
    struct Case {
        const char* name;
        std::optional<std::string> disk, synced, server;
        std::vector<std::string> operations;
        // What the disk holds afterwards at the file's path and at its
        // conflict copy's; rows in step for a file in step, or changed on
        // one side only (as last synced, so the change is of a known file).
        std::optional<std::string> diskAfter, copyAfter;
        bool inStep;
    } const cases[] = {
        {"same everywhere", "A", "A", "A", {}, "A", std::nullopt, true},
        {"same on both sides, no row", "A", std::nullopt, "A", {}, "A", std::nullopt, true},
        {"edited here", "B", "A", "A", {"12 f.txt"}, "B", std::nullopt, true},
        {"edited on the server", "A", "A", "C", {"1 f.txt"}, "A", std::nullopt, true},
        {"edited on both sides",
         "B",
         "A",
         "C",
         {"12 f (conflict copy).txt", "0 f.txt"},
         std::nullopt,
         "B",
         false},
        {"different, no row",
         "B",
         std::nullopt,
         "C",
         {"12 f (conflict copy).txt", "0 f.txt"},
         std::nullopt,
         "B",
         false},
        {"new here", "B", std::nullopt, std::nullopt, {"12 f.txt"}, "B", std::nullopt, false},
        {"gone from the server", "B", "A", std::nullopt, {"12 f.txt"}, "B", std::nullopt, false},
        {"new on the server",
         std::nullopt,
         std::nullopt,
         "C",
         {"0 f.txt"},
         std::nullopt,
         std::nullopt,
         false},
        {"gone from the disk",
         std::nullopt,
         "A",
         "C",
         {"0 f.txt"},
         std::nullopt,
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.disk) {
            Write("f.txt", *c.disk);
        }
        if (c.synced) {
            AddSyncedRow(Path(u"f.txt"), *c.synced);
        }
        if (c.server) {
            AddServerFile(41, 0, "f.txt", *c.server);
        }
        listing.lastUpdateTime = u"Sat, 12 Dec 2026 18:00:00 GMT";
        ASSERT_TRUE(RunScan());
        EXPECT_EQ(Operations(), c.operations);
        EXPECT_EQ(Read("f.txt"), c.diskAfter);
        EXPECT_EQ(Read("f (conflict copy).txt"), c.copyAfter);
        const int32_t expected = c.inStep ? NODEBANK_STATE_IN_STEP : -1;
        EXPECT_EQ(RowState(Path(u"f.txt"), false), expected);
        EXPECT_EQ(RowState(Path(u"f.txt"), true), expected);
        EXPECT_EQ(writtenTimes, std::vector<std::u16string>{listing.lastUpdateTime});
        EXPECT_EQ(manager.aborts, 1);
        EXPECT_EQ(manager.clears, 1);
    }
}

// Without the listing, or when the cache cannot take the new rows, the scan
// ends before anything changes: no rows replaced, no pending work dropped,
// nothing queued, no file moved aside.
TEST_F(FullSyncTest, AFailingListingOrRowBatchChangesNothing) {
    for (const bool listingFails : {true, false}) {
        SCOPED_TRACE(listingFails ? "listing fails" : "rows fail part way");
        Reset();
        Write("f.txt", "B");
        AddSyncedRow(Path(u"f.txt"), "A");
        AddServerFile(41, 0, "f.txt", "C");
        Write("same.txt", "S");
        AddServerFile(42, 0, "same.txt", "S");
        Write("z.txt", "Z");
        AddServerFile(43, 0, "z.txt", "Z");
        ASSERT_EQ(sqlite3_exec(Raw(),
                               listingFails ? "DROP TRIGGER IF EXISTS poison;"
                                            : "CREATE TRIGGER poison BEFORE INSERT ON server "
                                              "WHEN NEW.name='z.txt' BEGIN "
                                              "SELECT RAISE(ABORT, 'refused'); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        const int64_t rows =
            Count("SELECT count(*) FROM local") + Count("SELECT count(*) FROM server");

        EXPECT_FALSE(RunScan(!listingFails));

        EXPECT_TRUE(manager.submitted.empty());
        EXPECT_EQ(manager.aborts, 0) << "the vault's pending work stays";
        EXPECT_EQ(manager.clears, 0);
        EXPECT_EQ(Count("SELECT count(*) FROM local") + Count("SELECT count(*) FROM server"), rows);
        EXPECT_EQ(RowState(Path(u"f.txt"), true), 2) << "the last synced row is kept";
        EXPECT_EQ(RowState(Path(u"same.txt"), true), -1);
        EXPECT_EQ(Read("f.txt"), "B");
        EXPECT_EQ(Read("f (conflict copy).txt"), std::nullopt);
        EXPECT_TRUE(writtenTimes.empty());
    }
}

TEST_F(FullSyncTest, FoldersOnOneSideOnlyAndNamesThatDifferInCase) {
    // On the server only: a folder with a file, created here with its file.
    AddServerFolder(10, 0, "s", "/s");
    AddServerFile(11, 10, "in-s.txt", "S");
    // Here only: a tree of two folders; the server gets both folders, the
    // top one first, and the files of both.
    Write("a/x.txt", "X");
    Write("a/b/y.txt", "Y");
    // On both sides; the file's name differs in case only.
    AddServerFolder(20, 0, "both", "/both", true);
    AddServerFolder(25, 0, "plain", "/plain");
    Write("plain/desktop.ini", "an old one");
    Write("both/Same.txt", "same");
    AddServerFile(21, 20, "same.txt", "same");
    // The client's own folder is not synced.
    Write(".kx.cache/state", "private");

    ASSERT_TRUE(RunScan());

    std::vector<std::string> operations = Operations();
    std::sort(operations.begin(), operations.end());
    EXPECT_EQ(operations, (std::vector<std::string>{"0 s\\in-s.txt", "12 a\\b\\y.txt",
                                                    "12 a\\x.txt", "4 s", "7 a",
                                                    "7 a\\b"}));
    // A shared folder is marked for the file manager; a folder that is not
    // shared loses its mark.
    EXPECT_TRUE(std::filesystem::exists(host / "both" / "desktop.ini"));
    EXPECT_FALSE(std::filesystem::exists(host / "plain" / "desktop.ini"));
    EXPECT_EQ(RowState(Path(u"both\\Same.txt"), false), NODEBANK_STATE_IN_STEP);
    CFileFolderOperation* folder = Hold(nodebanktest::NewOperation());
    ASSERT_EQ(bank->GetFolderByPath(Path(u"both").c_str(), folder, true), S_OK);
    EXPECT_EQ(folder->GetServerId(), 20u);
}

// A scan of one folder lists only below it, keeps the rest of the vault's rows
// and pending work, writes no time and marks its records.
TEST_F(FullSyncTest, AScanOfOneFolderTouchesOnlyThatFolder) {
    Write("outside.txt", "O");
    AddSyncedRow(Path(u"outside.txt"), "O");
    Write("d/changed.txt", "B");
    AddSyncedRow(Path(u"d\\changed.txt"), "A");
    Write("d/same.txt", "S");
    AddServerFile(31, 30, "changed.txt", "A");
    AddServerFile(32, 30, "same.txt", "S");
    AddServerFile(33, 30, "new.txt", "N");
    CFileFolderOperation* folder = Hold(nodebanktest::NewItem(Path(u"d"), true));
    folder->SetServerId(30);

    expectedParameter = CFullSync::kOneFolderParameter;
    ASSERT_TRUE(RunScan(true, folder));

    EXPECT_EQ(fetchedFolder, std::optional<uint64_t>(30));
    std::vector<std::string> operations = Operations();
    std::sort(operations.begin(), operations.end());
    EXPECT_EQ(operations, (std::vector<std::string>{"0 d\\new.txt", "12 d\\changed.txt"}));
    EXPECT_EQ(RowState(Path(u"d\\same.txt"), true), NODEBANK_STATE_IN_STEP);
    EXPECT_EQ(RowState(Path(u"outside.txt"), true), NODEBANK_STATE_IN_STEP);
    EXPECT_EQ(manager.aborts, 0);
    EXPECT_EQ(manager.clears, 0);
    EXPECT_TRUE(writtenTimes.empty());
}

// A file changed on both sides in a scan of one folder: the local version is
// moved aside and uploaded as new, and the file's last synced rows are gone
// before the server's version is asked for, so it comes down as a new file.
TEST_F(FullSyncTest, AConflictInAScanOfOneFolderDropsTheOldRowsFirst) {
    Write("d/f.txt", "B");
    AddSyncedRow(Path(u"d\\f.txt"), "A");
    AddServerFile(31, 30, "f.txt", "C");
    CFileFolderOperation* folder = Hold(nodebanktest::NewItem(Path(u"d"), true));
    folder->SetServerId(30);
    std::vector<int32_t> rowsAtDownload;
    manager.onAdd = [&](const CFileFolderInfo& change) {
        if (change.GetKind() == CMD_DOWNLOAD_NEW_FILE) {
            rowsAtDownload = {RowState(Path(u"d\\f.txt"), false),
                              RowState(Path(u"d\\f.txt"), true)};
        }
    };

    expectedParameter = CFullSync::kOneFolderParameter;
    ASSERT_TRUE(RunScan(true, folder));

    EXPECT_EQ(Operations(),
              (std::vector<std::string>{"12 d\\f (conflict copy).txt", "0 d\\f.txt"}));
    EXPECT_EQ(rowsAtDownload, (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(Read("d/f (conflict copy).txt"), "B");
    EXPECT_EQ(Read("d/f.txt"), std::nullopt);
}

}  // namespace

namespace {

// The folder request worker's scan: a vault whose settings name no sync
// folder fails and changes nothing.
TEST_F(FullSyncTest, TheWorkersScanOfAVaultWithoutASyncFolderFails) {
    Write("f.txt", "B");
    const CFolderUtilRequest::ScanRunner scan = CFolderUtilRequest::FullScanWith(&manager, bank);
    EXPECT_FALSE(scan({kSid, u"acct", kVault}));
    EXPECT_TRUE(manager.submitted.empty());
    EXPECT_EQ(manager.aborts, 0);
}

}  // namespace
