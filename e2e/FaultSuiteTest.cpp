// Faults on the way of both roads (a local change going up, a server change
// coming down), with the whole system in real processes: the testbed's
// scripted faults, the service host killed in the middle of a transfer or a
// cache write, a full disk under the sync folder, a failed last flush or
// rename of a download, and seeded random sequences of changes on both
// sides. Every run ends with the checker comparing the disk and the server
// with the expected tree file by file: 0 lost, 0 corrupted, nothing extra.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/RunTest.h"
#include "e2e/SyncHarness.h"

namespace {

namespace fs = std::filesystem;
using e2e::Tree;

// A file large enough to go up as a delta after a small edit.
constexpr size_t kLargeBytes = 300000;

std::string Large(char fill, size_t editAt = std::string::npos) {
    std::string content(kLargeBytes, fill);
    for (size_t i = 0; i < content.size(); i += 997) {
        content[i] = char('a' + i % 26);
    }
    if (editAt != std::string::npos) {
        content[editAt] = '#';
    }
    return content;
}

// The service's own temporary files ("kx" + hex + ".TMP", beside the file
// a download replaces): the sync leaves them out, and a download that runs
// has one.
bool IsOwnTemporary(const std::string& path) {
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() < 7 || name.rfind("kx", 0) != 0 || !name.ends_with(".TMP")) {
        return false;
    }
    return std::all_of(name.begin() + 2, name.end() - 4,
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// A tree without the service's temporary files; *dropped counts them.
Tree WithoutTemporaries(Tree tree, size_t* dropped = nullptr) {
    const size_t before = tree.size();
    std::erase_if(tree, [](const auto& item) { return IsOwnTemporary(item.first); });
    if (dropped) {
        *dropped = before - tree.size();
    }
    return tree;
}

// The names of the items a side holds otherwise than expected: the trace
// names them in its lines.
void AddDifferingNames(const Tree& expected, const Tree& side, std::set<std::string>& names) {
    for (const std::string& path : e2e::DifferingPaths(expected, side)) {
        names.insert(path.substr(path.rfind('/') + 1));
    }
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class FaultSuite : public e2e::RunFixture {
protected:
    void Start(const e2e::RunOptions& options = {}) {
        RunFixture::Start(options);
        m_vault = "?vault=" + m_run.Vault();
    }

    // Changes on the disk, as the user makes them.
    void WriteLocal(const std::string& path, const std::string& content) {
        ASSERT_TRUE(e2e::WriteFile(Local(path), content)) << path;
        ExpectFile(path, content);
    }
    void RenameLocal(const std::string& from, const std::string& to) {
        std::error_code ec;
        fs::rename(Local(from), Local(to), ec);
        ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
        ExpectMoved(from, to);
    }
    void RemoveLocal(const std::string& path) {
        std::error_code ec;
        fs::remove_all(Local(path), ec);
        ASSERT_FALSE(ec) << path;
        ExpectGone(path);
    }

    // Changes on the server, as another device makes them.
    void Admin(const std::string& method, const std::string& call, const std::string& body = {}) {
        int status = 0;
        m_run.Admin(method, call, body, &status);
        ASSERT_EQ(status, 200) << method << " " << call;
    }
    void WriteServer(const std::string& path, const std::string& content) {
        Admin("PUT", "/files" + m_vault + "&path=" + path, content);
        ExpectFile(path, content);
    }
    void RenameServer(const std::string& path, const std::string& name) {
        Admin("PUT", "/items" + m_vault + "&path=" + path + "&name=" + name);
        ExpectMoved(path, path.substr(0, path.rfind('/') + 1) + name);
    }
    void MoveServer(const std::string& path, const std::string& folder) {
        Admin("PUT", "/items" + m_vault + "&path=" + path + "&to=" + folder);
        ExpectMoved(path, (folder == "/" ? "" : folder) + path.substr(path.rfind('/')));
    }
    void RemoveServer(const std::string& path) {
        Admin("DELETE", "/items" + m_vault + "&path=" + path);
        ExpectGone(path);
    }
    void FolderServer(const std::string& path) {
        Admin("POST", "/folders" + m_vault + "&path=" + path);
        m_expected[path] = e2e::FolderEntry();
    }

    // A fault of the testbed for the next matching requests.
    void Fault(const std::string& query) { Admin("POST", "/faults?" + query); }
    // The faults scripted and not yet used up.
    std::string FaultsLeft() { return m_run.Admin("GET", "/faults"); }

    // The checker: both sides hold exactly the expected tree. On failure the
    // count of lost, corrupted and extra items on each side is reported.
    // Temporary files the service left behind are not counted here: they
    // are never synced, and LeftBehind() reports them.
    void Converge(const std::string& what, int deadlineMs = 90000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(deadlineMs);
        for (;;) {
            const Tree server = m_run.ServerTree();
            const Tree disk = WithoutTemporaries(m_run.DiskTree(), &m_leftBehind);
            if (server == m_expected && disk == m_expected) {
                return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                const e2e::Losses up = e2e::CountLosses(m_expected, server);
                const e2e::Losses down = e2e::CountLosses(m_expected, disk);
                std::set<std::string> names;
                AddDifferingNames(m_expected, server, names);
                AddDifferingNames(m_expected, disk, names);
                ADD_FAILURE() << what << ": server lost " << up.lost << ", corrupted "
                              << up.corrupted << ", extra " << up.extra << "; disk lost "
                              << down.lost << ", corrupted " << down.corrupted << ", extra "
                              << down.extra << "\nserver:\n"
                              << e2e::Differences(m_expected, server) << "disk:\n"
                              << e2e::Differences(m_expected, disk)
                              << "the service's trace of those items:\n"
                              << m_run.TraceLinesNaming({names.begin(), names.end()}, 60000);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    size_t LeftBehind() const { return m_leftBehind; }

    std::string m_vault;
    size_t m_leftBehind = 0;
};

// ---- The checker ----

// Each kind of difference is counted, described and named once.
TEST(Checker, CountsDescribesAndNamesEachDifference) {
    const Tree expected = {{"/a.txt", e2e::FileEntry("same")},
                           {"/gone", e2e::FolderEntry()},
                           {"/c.txt", e2e::FileEntry("expected")}};
    const Tree actual = {{"/a.txt", e2e::FileEntry("same")},
                         {"/c.txt", e2e::FileEntry("other")},
                         {"/new.txt", e2e::FileEntry("")}};
    const e2e::Losses losses = e2e::CountLosses(expected, actual);
    EXPECT_EQ(losses.lost, 1u);
    EXPECT_EQ(losses.corrupted, 1u);
    EXPECT_EQ(losses.extra, 1u);
    EXPECT_EQ(e2e::DifferingPaths(expected, actual),
              (std::vector<std::string>{"/c.txt", "/gone", "/new.txt"}));
    const std::string text = e2e::Differences(expected, actual);
    EXPECT_NE(text.find("differs /c.txt: file 5 "), std::string::npos) << text;
    EXPECT_NE(text.find("missing /gone (folder)"), std::string::npos) << text;
    EXPECT_NE(text.find("extra /new.txt (file 0 "), std::string::npos) << text;
    EXPECT_EQ(e2e::CountLosses(expected, expected).Total(), 0u);
    EXPECT_TRUE(e2e::Differences(expected, expected).empty());
}

// ---- The testbed's faults on each road ----

// What each road starts from: synced before the fault is scripted.
void SeedBase(const std::function<void(const std::string&, const std::string&)>& write) {
    write("/base.txt", "base");
    write("/r.txt", "to be renamed");
    write("/gone.txt", "to be deleted");
    write("/big.bin", Large('b'));
}

struct ServerFaultCase {
    const char* name;
    const char* road;   // "up" or "down"
    std::string fault;  // the query of POST /admin/faults
};

void PrintTo(const ServerFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class TestbedFaults : public FaultSuite, public testing::WithParamInterface<ServerFaultCase> {};

// Each road's changes run into the fault and still reach the other side: a
// failed, dropped, held, cut or misdescribed answer is retried, an expired
// token renewed, and the fault is used up.
TEST_P(TestbedFaults, EveryEditArrives) {
    const ServerFaultCase& c = GetParam();
    Start();
    const bool up = std::string(c.road) == "up";
    SeedBase(
        [&](const std::string& path, const std::string& content) { WriteLocal(path, content); });
    Converge("the base");
    ASSERT_FALSE(HasFailure());

    Fault(c.fault);
    if (up) {
        WriteLocal("/new/one.txt", "a new file");
        WriteLocal("/base.txt", "base, edited here");
        WriteLocal("/big.bin", Large('b', 1234));
        RenameLocal("/r.txt", "/renamed.txt");
        RemoveLocal("/gone.txt");
    } else {
        WriteServer("/new/one.txt", "a new file");
        WriteServer("/base.txt", "base, edited there");
        WriteServer("/big.bin", Large('b', 4321));
        RenameServer("/r.txt", "renamed.txt");
        RemoveServer("/gone.txt");
    }
    if (c.fault.find("kind=delay") != std::string::npos) {
        // A slow answer: it is held until everything else had its chance.
        ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
        Admin("POST", "/release");
    }
    Converge(c.name);
    EXPECT_EQ(FaultsLeft(), "") << "the fault was never reached";
}

// Uploads, the delta's signature and item calls go up; the delta listing,
// downloads and patches come down.
const ServerFaultCase kServerFaults[] = {
    {"Up500", "up", "kind=status&status=500&method=PUT&count=2"},
    {"Up503", "up", "kind=status&status=503&path=/sync&count=2"},
    {"Up401", "up", "kind=expire_token&method=PUT&count=1"},
    {"UpDrop", "up", "kind=drop&method=PUT&count=2"},
    {"UpSlow", "up", "kind=delay&method=PUT&count=1"},
    {"UpTruncated", "up", "kind=truncate&method=PUT&count=2"},
    {"UpWrongHash", "up", "kind=wrong_hash&method=PUT&count=2"},
    {"Down500", "down", "kind=status&status=500&method=GET&count=2"},
    {"Down503", "down", "kind=status&status=503&method=GET&path=/pyrel/files&count=1"},
    {"Down401", "down", "kind=expire_token&method=GET&count=1"},
    {"DownDrop", "down", "kind=drop&method=GET&count=2"},
    {"DownSlow", "down", "kind=delay&method=GET&path=/pyrel/files&count=1"},
    {"DownTruncated", "down", "kind=truncate&method=GET&path=/pyrel/files&count=1"},
    {"DownTruncatedPatch", "down", "kind=truncate&method=GET&path=/sync/sync&count=1"},
    {"DownWrongHash", "down", "kind=wrong_hash&method=GET&path=/pyrel/files&count=1"},
    {"DownWrongHashPatch", "down", "kind=wrong_hash&method=GET&path=/sync/sync&count=1"},
};

INSTANTIATE_TEST_SUITE_P(Roads, TestbedFaults, testing::ValuesIn(kServerFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The service host killed in the middle of a step ----

struct KillCase {
    const char* name;
    // The request the testbed holds while the service is killed; empty when
    // the service is stopped inside a cache write instead.
    std::string held;
    bool localChange;  // the change is made here (else on the server)
    bool largeEdit;    // a small edit of the large file (a delta or patch)
};

void PrintTo(const KillCase& c, std::ostream* os) {
    *os << c.name;
}

class KilledService : public FaultSuite, public testing::WithParamInterface<KillCase> {
protected:
    void RunKilled(const KillCase& c);
};

// The service dies while the change is on its way (the request held by the
// testbed, or a thread stopped inside the cache's flush); after a restart
// the change arrives and nothing is lost or duplicated.
TEST_P(KilledService, NothingIsLostAfterARestart) {
    RunKilled(GetParam());
    if (LeftBehind() != 0) {
        std::printf("%s: %zu temporary files left behind\n", GetParam().name, LeftBehind());
    }
}

// The temporary file of a download that a crash ended is made in the
// vault's cache folder and swept at the next start: nothing stays beside
// the target.
TEST_F(KilledService, AKilledDownloadLeavesNoTemporaryFileBehind) {
    RunKilled({"DuringDownload", "kind=delay&method=GET&path=/pyrel/files", false, false});
    EXPECT_EQ(LeftBehind(), 0u);
}

void KilledService::RunKilled(const KillCase& c) {
    const std::string root = std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp";
    const std::string arm = root + "/cache-fault.arm";
    const std::string mark = root + "/cache-fault.mark";
    e2e::RunOptions options;
    if (c.held.empty()) {
        // The first flush of the cache once armed stops its thread for good.
        options.serviceEnvironment = {
            {"LD_PRELOAD", std::string(VX_BIN_DIR) + "/libvxfilefaults.so"},
            {"VX_FILE_FAULT_CALLS", "fsync"},
            {"VX_FILE_FAULT_PATH", "*/tarvo_cache.db*"},
            {"VX_FILE_FAULT_ACTION", "hold"},
            {"VX_FILE_FAULT_ARM", arm},
            {"VX_FILE_FAULT_MARK", mark}};
    }
    Start(options);
    WriteLocal("/keep.txt", "synced before");
    WriteLocal("/big.bin", Large('k'));
    Converge("the base");
    ASSERT_FALSE(HasFailure());

    if (c.held.empty()) {
        // Held at the server first, so that the cache's write that follows
        // the answer is the one stopped.
        Fault(std::string("kind=delay&method=") + (c.localChange ? "PUT" : "GET"));
    } else {
        Fault(c.held);
    }
    if (!c.localChange && c.largeEdit) {
        // A changed file comes down as a patch or whole: either is held.
        Fault("kind=delay&method=GET&path=/pyrel/files");
    }
    const std::string content = c.largeEdit ? Large('k', 777) : std::string("the change");
    const std::string path = c.largeEdit ? "/big.bin" : "/change.txt";
    if (c.localChange) {
        WriteLocal(path, content);
    } else {
        WriteServer(path, content);
    }
    ASSERT_TRUE(m_run.WaitHeld(1)) << m_run.Error();
    if (c.held.empty()) {
        std::ofstream(arm).put('1');
        Admin("POST", "/release");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(mark) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(fs::exists(mark)) << "no flush of the cache was reached";
    }
    m_run.KillService();
    Admin("DELETE", "/faults");
    ASSERT_TRUE(m_run.RestartService()) << m_run.Error();
    Converge(c.name);
}

// A download killed whole or as a patch: the local row keeps the revision
// still to come and the server row the synced one, so the start after the
// restart fetches it.
const KillCase kKillCases[] = {
    {"DuringUpload", "kind=delay&method=PUT&path=/pyrel/files", true, false},
    {"DuringDeltaUpload", "kind=delay&method=PUT&path=/sync/sync", true, true},
    {"DuringDownload", "kind=delay&method=GET&path=/pyrel/files", false, false},
    {"DuringPatchDownload", "kind=delay&method=GET&path=/sync/sync", false, true},
    {"DuringCacheWriteAfterUpload", "", true, false},
    {"DuringCacheWriteAfterDownload", "", false, false},
};

INSTANTIATE_TEST_SUITE_P(Steps, KilledService, testing::ValuesIn(kKillCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A full disk under the sync folder ----

class FullDisk : public FaultSuite {
protected:
    void TearDown() override {
        FaultSuite::TearDown();
        if (m_mounted) {
            umount2(m_mount.c_str(), MNT_DETACH);
        }
    }
    std::string m_mount;
    bool m_mounted = false;
};

// Downloads that find no room fail and leave nothing half written; local
// changes made meanwhile wait; once room is made everything converges.
TEST_F(FullDisk, EverythingArrivesOnceThereIsRoomAgain) {
    const std::string root = std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp";
    m_mount = root + "/small";
    fs::create_directories(m_mount);
    if (mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=8m") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno)
                     << "); the full-disk case needs root";
    }
    m_mounted = true;
    e2e::RunOptions options;
    options.syncBase = m_mount;
    Start(options);
    WriteLocal("/here.txt", "made before the disk filled");
    WriteLocal("/edit.txt", "version 1");
    Converge("the base");
    ASSERT_FALSE(HasFailure());

    // Fill the file system, outside the sync folder, to the last byte.
    const std::string filler = m_mount + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string chunk(4096, 'f');
        while (out.write(chunk.data(), chunk.size())) {
        }
    }
    m_run.Admin("DELETE", "/log");
    const std::string large = Large('s');
    WriteServer("/down/large.bin", large);
    WriteServer("/edit.txt", "version 2, from the server, a little longer");
    RenameLocal("/here.txt", "/here-renamed.txt");

    // Wait until a download was answered (and found no room), checking all
    // the while that no file on the disk holds anything but a whole version.
    const std::set<std::string> whole = {
        e2e::FileEntry("made before the disk filled").sha256, e2e::FileEntry("version 1").sha256,
        e2e::FileEntry("version 2, from the server, a little longer").sha256,
        e2e::FileEntry(large).sha256};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        for (const auto& [path, entry] : WithoutTemporaries(m_run.DiskTree())) {
            ASSERT_TRUE(entry.folder || whole.count(entry.sha256) != 0)
                << path << " holds a part of a file";
        }
        if (m_run.Admin("GET", "/log").find("GET\t/pyrel/files/") != std::string::npos) {
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no download was tried";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fs::remove(filler);
    Converge("room made again");
}

// ---- A failed last flush or rename of a download ----

struct FileFaultCase {
    const char* name;
    const char* calls;  // VX_FILE_FAULT_CALLS
    bool edit;          // the download replaces a file (else makes a new one)
    const char* path;   // VX_FILE_FAULT_PATH: the temporary file or the target
};

void PrintTo(const FileFaultCase& c, std::ostream* os) {
    *os << c.name;
}

class FailedLastStep : public FaultSuite, public testing::WithParamInterface<FileFaultCase> {};

// The download's last flush or its rename into place fails once: the old
// file stays whole (or no file appears), the service reports and retries,
// and the new version arrives.
TEST_P(FailedLastStep, TheOldFileStaysWholeAndTheNewOneArrives) {
    const FileFaultCase& c = GetParam();
    const std::string root = std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp";
    const std::string arm = root + "/file-fault.arm";
    const std::string mark = root + "/file-fault.mark";
    e2e::RunOptions options;
    options.serviceEnvironment = {{"LD_PRELOAD", std::string(VX_BIN_DIR) + "/libvxfilefaults.so"},
                                  {"VX_FILE_FAULT_CALLS", c.calls},
                                  {"VX_FILE_FAULT_PATH", c.path},
                                  {"VX_FILE_FAULT_ARM", arm},
                                  {"VX_FILE_FAULT_MARK", mark}};
    Start(options);
    const std::string old = "the old version";
    if (c.edit) {
        WriteLocal("/ff/f.txt", old);
        Converge("the base");
        ASSERT_FALSE(HasFailure());
    }
    std::ofstream(arm).put('1');
    const std::string fresh = "the new version, from the server";
    WriteServer("/ff/f.txt", fresh);
    const std::set<std::string> whole = {e2e::FileEntry(old).sha256, e2e::FileEntry(fresh).sha256};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (
        !(WithoutTemporaries(m_run.DiskTree()) == m_expected && m_run.ServerTree() == m_expected)) {
        for (const auto& [path, entry] : WithoutTemporaries(m_run.DiskTree())) {
            ASSERT_TRUE(entry.folder || whole.count(entry.sha256) != 0 ||
                        path.rfind("/ff/", 0) != 0)
                << path << " holds neither version";
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << e2e::Differences(m_expected, m_run.DiskTree());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(ReadText(mark), "") << "the fault was never reached";
    Converge(c.name);
}

const FileFaultCase kFileFaults[] = {
    // The new content is written in the vault's cache folder and renamed
    // into place.
    {"FlushOfANewFile", "fsync", false, "*/.kx.cache/kx*"},
    {"FlushOfAnEdit", "fsync", true, "*/.kx.cache/kx*"},
    {"RenameOfANewFile", "rename", false, "*/ff/*"},
    {"RenameOfAnEdit", "rename", true, "*/ff/*"},
};

INSTANTIATE_TEST_SUITE_P(Downloads, FailedLastStep, testing::ValuesIn(kFileFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// A sequence the random runs found: a file renamed (or moved with its
// folder) on the server and then deleted there goes from the disk too; the
// rename had left a write time in the cache that read as a local edit, and
// the deletion kept the file.
TEST_F(FaultSuite, AFileRenamedThenDeletedOnTheServerGoesFromTheDisk) {
    Start();
    WriteServer("/f/s.txt", "from the server");
    Converge("created");
    RenameServer("/f/s.txt", "s2.txt");
    Converge("renamed");
    RenameServer("/f", "g");
    Converge("folder renamed");
    RemoveServer("/g/s2.txt");
    Converge("deleted");
}

// ---- Seeded random sequences of changes on both sides ----

// Changes drawn from a seed, on both sides at once: in each round every item
// is changed by one side only (a change of one item on both sides is a
// conflict, which has tests of its own), then both sides must hold the
// expected tree.
struct RandomCase {
    uint32_t seed;
    size_t batch;  // at most this many changes before the sides must agree
    size_t steps;  // VX_RANDOM_STEPS replaces it for runs by hand
};

void PrintTo(const RandomCase& c, std::ostream* os) {
    *os << "seed " << c.seed << ", batch " << c.batch << ", " << c.steps << " steps";
}

class RandomSequence : public FaultSuite, public testing::WithParamInterface<RandomCase> {
protected:
    using Rng = std::mt19937;

    // Items a side touched in this round, and whether a path touches one.
    bool Clashes(const std::set<std::string>& other, const std::string& path) const {
        for (const std::string& taken : other) {
            if (taken == path || path.rfind(taken + "/", 0) == 0 ||
                taken.rfind(path + "/", 0) == 0) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> Items(bool folders) const {
        std::vector<std::string> out;
        for (const auto& [path, entry] : m_expected) {
            if (entry.folder == folders) {
                out.push_back(path);
            }
        }
        return out;
    }

    std::string FreshName(Rng& rng) {
        static const char* const kNames[] = {"alpha", "beta", "gamma", "delta", "omega", "notes",
                                             "data",  "img",  "docs",  "old",   "new"};
        return std::string(kNames[rng() % std::size(kNames)]) + std::to_string(m_serial++);
    }

    std::string Content(Rng& rng) {
        const size_t sizes[] = {0, 1, 17, 900, 5000, 70000};
        const size_t size = sizes[rng() % std::size(sizes)];
        std::string text(size, ' ');
        for (char& ch : text) {
            ch = char('a' + rng() % 26);
        }
        return text;
    }

    // One change of one side, or nothing when the draw does not fit.
    // Answers what it did, for the trace.
    std::string Step(Rng& rng, bool local, std::set<std::string>& mine,
                     const std::set<std::string>& other) {
        std::vector<std::string> folders = Items(true);
        folders.insert(folders.begin(), "");  // the root
        const std::vector<std::string> files = Items(false);
        const std::string folder = folders[rng() % folders.size()];
        auto pick = [&](const std::vector<std::string>& from) -> std::string {
            return from.empty() ? std::string() : from[rng() % from.size()];
        };
        auto free = [&](const std::string& path) {
            return !Clashes(other, path) && m_expected.count(path) == 0;
        };
        const int kind = int(rng() % 9);
        switch (kind) {
            case 0:
            case 1: {  // a new file
                const std::string path = folder + "/" + FreshName(rng) + ".txt";
                if (Clashes(other, folder.empty() ? path : folder) || !free(path)) {
                    return {};
                }
                const std::string content = Content(rng);
                local ? WriteLocal(path, content) : WriteServer(path, content);
                mine.insert(path);
                return "create " + path;
            }
            case 2:
            case 3: {  // an edit
                const std::string path = pick(files);
                if (path.empty() || Clashes(other, path)) {
                    return {};
                }
                // A round that ends with the content it began with could not
                // be told from one whose edits the service has not seen yet:
                // the next round's edit on the other side would then meet
                // them as a real conflict.
                std::string content = Content(rng);
                const auto before = m_roundStart.find(path);
                while (
                    e2e::FileEntry(content) == m_expected[path] ||
                    (before != m_roundStart.end() && e2e::FileEntry(content) == before->second)) {
                    content = Content(rng);
                }
                local ? WriteLocal(path, content) : WriteServer(path, content);
                mine.insert(path);
                return "edit " + path;
            }
            case 4: {  // a rename of a file or folder
                const std::string path = pick(rng() % 2 ? files : Items(true));
                if (path.empty()) {
                    return {};
                }
                const std::string parent = path.substr(0, path.rfind('/'));
                const std::string name = FreshName(rng) + (m_expected[path].folder ? "" : ".txt");
                const std::string target = parent + "/" + name;
                if (Clashes(other, path) || !free(target)) {
                    return {};
                }
                local ? RenameLocal(path, target) : RenameServer(path, name);
                mine.insert(path);
                mine.insert(target);
                return "rename " + path + " to " + target;
            }
            case 5: {  // a move into another folder
                const std::string path = pick(rng() % 2 ? files : Items(true));
                if (path.empty() || folder == path || folder.rfind(path + "/", 0) == 0) {
                    return {};
                }
                const std::string target = folder + path.substr(path.rfind('/'));
                if (Clashes(other, path) || !free(target) ||
                    Clashes(other, folder.empty() ? target : folder)) {
                    return {};
                }
                local ? RenameLocal(path, target) : MoveServer(path, folder.empty() ? "/" : folder);
                mine.insert(path);
                mine.insert(target);
                return "move " + path + " to " + target;
            }
            case 6: {  // a deletion of a file, now and then of a folder
                const std::string path = pick(rng() % 4 ? files : Items(true));
                if (path.empty() || Clashes(other, path)) {
                    return {};
                }
                local ? RemoveLocal(path) : RemoveServer(path);
                mine.insert(path);
                return "delete " + path;
            }
            default: {  // a new folder, now and then with a file in it
                const std::string path = folder + "/" + FreshName(rng);
                if (Clashes(other, folder.empty() ? path : folder) || !free(path)) {
                    return {};
                }
                if (local) {
                    fs::create_directories(Local(path));
                    m_expected[path] = e2e::FolderEntry();
                } else {
                    FolderServer(path);
                }
                if (rng() % 2) {
                    const std::string file = path + "/" + FreshName(rng) + ".txt";
                    const std::string content = Content(rng);
                    local ? WriteLocal(file, content) : WriteServer(file, content);
                }
                mine.insert(path);
                return "mkdir " + path;
            }
        }
    }

    size_t m_serial = 0;
    e2e::Tree m_roundStart;  // the expected tree when the round began
};

// The number of steps of a run: VX_RANDOM_STEPS for longer runs by hand.
size_t RandomSteps(size_t fallback) {
    const char* text = std::getenv("VX_RANDOM_STEPS");
    return text && std::atol(text) > 0 ? size_t(std::atol(text)) : fallback;
}

TEST_P(RandomSequence, BothSidesEndWithEveryChange) {
    const uint32_t seed = GetParam().seed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The service's steps are traced, so that a failure shows what it did
    // with the items found wrong (a run by hand may ask for more).
    e2e::RunOptions options;
    if (!std::getenv("VX_TRACE_LEVEL")) {
        options.serviceEnvironment = {{"VX_TRACE_LEVEL", "info"}};
    }
    Start(options);
    Rng rng(seed);
    const size_t steps = RandomSteps(GetParam().steps);
    size_t done = 0;
    std::string history;
    for (size_t round = 0; done < steps; ++round) {
        std::set<std::string> local, server;
        m_roundStart = m_expected;
        const size_t changes = 1 + rng() % GetParam().batch;
        for (size_t i = 0; i < changes && done < steps; ++i) {
            const bool here = rng() % 2 == 0;
            const std::string what = Step(rng, here, here ? local : server, here ? server : local);
            ASSERT_FALSE(HasFailure()) << "seed " << seed << "\n" << history;
            if (!what.empty()) {
                history += std::string(here ? "here:  " : "there: ") + what + "\n";
                ++done;
            }
        }
        history += "-- round " + std::to_string(round) + "\n";
        Converge("seed " + std::to_string(seed) + " after " + std::to_string(done) + " steps");
        ASSERT_FALSE(HasFailure()) << "seed " << seed << ", the steps so far:\n" << history;
    }
    std::printf("seed %u: %zu steps, lost 0, corrupted 0\n", seed, done);
}

// VX_RANDOM_SEEDS=a,b,c replaces the fixed seeds for runs by hand.
std::vector<RandomCase> RandomCases(std::vector<uint32_t> seeds, size_t batch, size_t steps) {
    if (const char* text = std::getenv("VX_RANDOM_SEEDS")) {
        seeds.clear();
        std::istringstream in(text);
        for (std::string item; std::getline(in, item, ',');) {
            seeds.push_back(uint32_t(std::strtoul(item.c_str(), nullptr, 10)));
        }
    }
    std::vector<RandomCase> cases;
    for (uint32_t seed : seeds) {
        cases.push_back({seed, batch, steps});
    }
    return cases;
}

std::string SeedName(const testing::TestParamInfo<RandomCase>& info) {
    return "Seed" + std::to_string(info.param.seed);
}

// One change at a time, each reaching the other side before the next.
INSTANTIATE_TEST_SUITE_P(OneByOne, RandomSequence,
                         testing::ValuesIn(RandomCases({1, 2, 3, 4}, 1, 30)), SeedName);

// Longer runs, one change at a time, each one and a half to two minutes on
// a loaded machine.
INSTANTIATE_TEST_SUITE_P(Long, RandomSequence,
                         testing::ValuesIn(RandomCases({1, 2, 3, 4, 5}, 1, 300)), SeedName);

// Changes that follow each other quickly, up to six before the sides must
// agree, each run a quarter of a minute.
INSTANTIATE_TEST_SUITE_P(Batched, RandomSequence,
                         testing::ValuesIn(RandomCases({1, 2, 4, 7, 13, 15, 25, 40, 68, 74, 75, 86,
                                                        98, 102, 306, 311, 322, 337},
                                                       6, 150)),
                         SeedName);

}  // namespace
