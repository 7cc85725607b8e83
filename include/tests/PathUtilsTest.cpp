/*
 * Checks the path helpers against tables of Windows paths, and the per-user transfer counters
 * against a real settings store. The path tests compare both the return value and the output,
 * including roots, empty input and lengths around MAX_PATH. The counter tests add from one thread,
 * from eight threads and from two processes, then read the stored totals back, so a lost addition
 * shows as a wrong sum. For the two-process case the program starts itself again with a filter
 * that selects the peer test, and waits for its "ready" line before adding. Each counter test uses
 * its own SID, which keeps the totals apart.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "runtime/ipc/tests/ChildProcess.h"

namespace {

TEST(PathUtils, InPlaceOperations) {
    const struct {
        const WCHAR* path;
        // The expected parent, paired with the flag for whether anything was removed. "name" gives
        // an empty parent and true, while "C:\" comes back unchanged with false, so an empty
        // result alone does not mean failure.
        const WCHAR* removedSpec;
        bool removed;
        const WCHAR* withBackslash;
        const WCHAR* withoutBackslash;
        const WCHAR* fileName;
    } cases[] = {
        {u"C:\\a\\b.txt", u"C:\\a", true, u"C:\\a\\b.txt\\", u"C:\\a\\b.txt", u"b.txt"},
        {u"C:\\a", u"C:\\", true, u"C:\\a\\", u"C:\\a", u"a"},
        {u"C:\\", u"C:\\", false, u"C:\\", u"C:\\", u""},
        {u"C:\\a\\", u"C:\\a", true, u"C:\\a\\", u"C:\\a", u""},
        {u"\\a", u"\\", true, u"\\a\\", u"\\a", u"a"},
        {u"\\", u"\\", false, u"\\", u"\\", u""},
        {u"name", u"", true, u"name\\", u"name", u"name"},
        {u"C:name", u"C:", true, u"C:name\\", u"C:name", u"C:name"},
        {u"\\\\server\\share\\x", u"\\\\server\\share", true, u"\\\\server\\share\\x\\",
         u"\\\\server\\share\\x", u"x"},
        {u"", u"", false, u"", u"", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CStringA(CStringW(c.path)).GetString());
        CStringW path = c.path;
        // One output string serves all the calls of a case, so each helper has to replace what the
        // previous one left there.
        CStringW out;
        EXPECT_EQ(GetParentFolder(path, out), c.removed);
        EXPECT_EQ(out, CStringW(c.removedSpec));
        EXPECT_TRUE(CopyWithBackslash(path, out));
        EXPECT_EQ(out, CStringW(c.withBackslash));
        // A root keeps its backslash: "C:" without it would mean the current folder of the drive.
        EXPECT_TRUE(CopyWithoutBackslash(path, out));
        EXPECT_EQ(out, CStringW(c.withoutBackslash));
        // The call returns false exactly when the name is empty, as for "C:\a\", where the part
        // after the last backslash is missing.
        EXPECT_EQ(GetFileNamePart(path, out), *c.fileName != 0);
        EXPECT_EQ(out, CStringW(c.fileName));
        EXPECT_EQ(FileNamePart(c.path), std::u16string(c.fileName));
    }
    // At the length limit no backslash is added, yet the call succeeds.
    CStringW longPath = u"C:\\" + CStringW(u'x', int(MAX_PATH) - 4);
    // The path has 3 + 256 = 259 characters, which with the terminating null fills MAX_PATH (260).
    // One more backslash would not fit, so the path has to come back at its old length.
    EXPECT_TRUE(PathAddBackslashInPlace(longPath));
    EXPECT_EQ(longPath.GetLength(), int(MAX_PATH) - 1);
}

// A slash in the part becomes a backslash, and a backslash at the joint is neither doubled nor
// taken as a return to the root. An empty base or part yields the other one without a separator.
TEST(PathUtils, Append) {
    const struct {
        const WCHAR* base;
        const WCHAR* part;
        bool ok;
        const WCHAR* expected;
    } cases[] = {
        {u"C:\\a", u"b/c", true, u"C:\\a\\b\\c"},
        {u"C:\\a\\", u"\\b", true, u"C:\\a\\b"},
        {u"", u"b", true, u"b"},
        {u"C:\\a", u"", true, u"C:\\a"},
    };
    for (const auto& c : cases) {
        CStringW out;
        EXPECT_EQ(CombinePath(c.base, c.part, out), c.ok);
        EXPECT_EQ(out, CStringW(c.expected));
    }
    CStringW path = u"C:\\a";
    // 4 characters, a separator and 255 more make 260, leaving no room for the terminating null.
    // The append is refused and the path must stay as it was, not cut short.
    EXPECT_FALSE(PathAppendInPlace(path, CStringW(u'x', int(MAX_PATH) - 5)));
    EXPECT_EQ(path, CStringW(u"C:\\a"));
}

// Case and a trailing backslash on either side do not matter, but the match has to end at a
// separator: "C:\Sync2" shares seven characters with "C:\Sync" and is still outside. An empty path
// or folder matches nothing.
TEST(PathUtils, IsSameOrSubPathComparesWholeComponents) {
    const struct {
        const WCHAR* path;
        const WCHAR* folder;
        bool expected;
    } cases[] = {
        {u"C:\\Sync\\Docs\\a.txt", u"c:\\sync", true},
        {u"C:\\Sync", u"C:\\SYNC\\", true},
        {u"C:\\Sync\\", u"C:\\Sync", true},
        {u"C:\\Sync2\\x", u"C:\\Sync", false},  // a longer name is not inside
        {u"C:\\Sync2", u"C:\\Sync", false},
        {u"C:\\Syn", u"C:\\Sync", false},
        {u"C:\\x", u"C:\\", true},
        {u"D:\\x", u"C:\\", false},
        {u"", u"C:\\Sync", false},
        {u"C:\\Sync", u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSameOrSubPath(c.path, c.folder), c.expected)
            << CStringA(CStringW(c.path)).GetString() << " in "
            << CStringA(CStringW(c.folder)).GetString();
    }
}

// The base is compared without regard to case, and doubled separators produce no empty components.
// A path equal to its base succeeds with nothing to add, which differs from the false returned for
// a path outside it.
TEST(PathUtils, SplitPathComponentsNeedsTheBaseAsLeadingComponents) {
    const struct {
        const WCHAR* base;
        const WCHAR* path;
        bool ok;
        std::vector<CStringW> expected;
    } cases[] = {
        {u"C:\\Sync", u"c:\\sync\\\\A\\B\\\\c.txt", true, {u"A", u"B", u"c.txt"}},
        {u"C:\\Sync\\", u"C:\\Sync\\A", true, {u"A"}},
        {u"C:\\Sync", u"C:\\Sync", true, {}},
        {u"C:\\", u"C:\\A\\b", true, {u"A", u"b"}},
        {u"C:\\Sync", u"C:\\Sync2\\A", false, {}},           // not a whole component
        {u"C:\\Sync", u"D:\\Data\\C:\\Sync\\A", false, {}},  // not at the start
        {u"C:\\Other", u"C:\\Sync\\A", false, {}},
        {u"", u"C:\\Sync\\A", false, {}},
    };
    for (const auto& c : cases) {
        // The output is seeded with one element because the function appends: "kept" has to
        // survive both a success and a refusal.
        std::vector<CStringW> out{u"kept"};
        EXPECT_EQ(SplitPathComponents(c.base, c.path, out), c.ok);
        std::vector<CStringW> expected{u"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(out, expected) << CStringA(CStringW(c.path)).GetString();
    }
}

// Only a whole component of "." or ".." counts, with either kind of slash. Names that merely
// contain or begin with dots, such as "a..b", ".b" and "..a", are allowed.
TEST(PathUtils, HasNoDotSegments) {
    const struct {
        const WCHAR* path;
        bool expected;
    } cases[] = {
        {u"C:\\a\\..\\b", false},
        {u"C:/a/./b", false},
        {u"C:\\a\\..", false},
        {u"C:\\a\\.", false},
        {u"C:\\a..b\\c", true},
        {u"C:\\a\\.b", true},
        {u"", true},
        // A relative path that starts with a dot segment climbs out of its base.
        {u"..\\a", false},
        {u"./a", false},
        {u"..", false},
        {u"..a\\b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasNoDotSegments(c.path), c.expected) << CStringA(CStringW(c.path)).GetString();
    }
    // Past the path limit a trailing ".." is still found.
    EXPECT_FALSE(HasNoDotSegments(u"C:\\" + CStringW(u'x', int(MAX_PATH)) + u"\\.."));
}

class TransferCounters : public ::testing::Test {
protected:
    CRealSettingsStore store;
};

// Both counters of a user; false when either cannot be read.
bool ReadCounters(const CStringW& sid, ULONGLONG& bytes, DWORD& timeMs) {
    const CStringW keyPath = u"VOLATILE_DATA\\KX\\SyncState\\" + sid;
    CSettingsAccess access;
    // The time is read only if the bytes were, so after false timeMs may still hold the caller's
    // value.
    return access.GetQword(keyPath, u"BytesTransferred", bytes) == S_OK &&
           access.GetDword(keyPath, u"TransferTimeInMS", timeMs) == S_OK;
}

TEST_F(TransferCounters, AddSumsBothValuesAndRefusesAnEmptySid) {
    ASSERT_TRUE(store.Ok());
    const CTransferCounters counters(u"S-1-22-1-4242", u"upload", u"vault1");
    EXPECT_TRUE(counters.Add(1000, 10));
    EXPECT_TRUE(counters.Add(1000, 10));
    EXPECT_TRUE(counters.Add(0xFFFFFFFFull, 0xFFFFFFFFu));  // the time wraps at 2^32
    CSettingsAccess access;
    ULONGLONG bytes = 0;
    DWORD timeMs = 0;
    EXPECT_EQ(
        access.GetQword(u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-4242", u"BytesTransferred", bytes),
        S_OK);
    EXPECT_EQ(access.GetDword(u"VOLATILE_DATA\\KX\\SyncState\\S-1-22-1-4242", u"TransferTimeInMS",
                              timeMs),
              S_OK);
    // The byte sum needs 64 bits: 2000 + 4294967295 = 4294969295. The time is a DWORD, so 10 + 10
    // + 4294967295 = 2^32 + 19 is stored as 19.
    EXPECT_EQ(bytes, 2000 + 0xFFFFFFFFull);
    EXPECT_EQ(timeMs, 19u);

    const CTransferCounters noSid(u"", u"upload", u"vault1");
    EXPECT_FALSE(noSid.Add(5, 5));
    // With an empty SID the key path would end at SyncState itself, the parent shared by all
    // users; the absent value shows that nothing was written there.
    EXPECT_EQ(access.GetDword(u"VOLATILE_DATA\\KX\\SyncState", u"TransferTimeInMS", timeMs),
              VXSETTINGS_E_NOTFOUND);
}

TEST_F(TransferCounters, EightThreadsAddingLoseNoAddition) {
    ASSERT_TRUE(store.Ok());
    constexpr int kThreads = 8;
    constexpr int kAddsPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it. Each thread builds
        // its own counters object, so the additions have to be kept whole between objects and not
        // just within one.
        threads.emplace_back([t] {
            const CTransferCounters counters(u"S-1-22-1-4343", u"upload", u"vault1");
            for (int i = 0; i < kAddsPerThread; ++i) {
                // The result is not checked here; a failed or lost addition shows in the totals.
                // The amounts differ by thread, and the sums come to 36 * 1000 * 25 = 900000 bytes
                // and 36 * 25 = 900 ms.
                counters.Add(ULONGLONG(t + 1) * 1000, DWORD(t + 1));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ULONGLONG bytes = 0;
    DWORD timeMs = 0;
    ASSERT_TRUE(ReadCounters(u"S-1-22-1-4343", bytes, timeMs));
    // 1 + 2 + ... + 8 = 36
    EXPECT_EQ(bytes, 36ull * 1000 * kAddsPerThread);
    EXPECT_EQ(timeMs, 36u * kAddsPerThread);
}

// Threads of this process and of a second one add to one user's counters at
// once; the second process is this test program running the peer below.
constexpr int kPeerThreads = 4;
// Both processes run the same code with these counts, so the expected total below is simply twice
// one process's share.
constexpr int kPeerAddsPerThread = 50;
constexpr const char* kPeerSidVariable = "VX_TEST_COUNTERS_SID";

void AddFromThreads(const CStringW& sid) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kPeerThreads; ++t) {
        // Capturing the SID by reference is sound because the threads are joined before this
        // function returns.
        threads.emplace_back([&sid] {
            const CTransferCounters counters(sid, u"upload", u"vault1");
            for (int i = 0; i < kPeerAddsPerThread; ++i) {
                counters.Add(1000, 1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

// The settings manager of the second process: vxSet.dll of the build, a
// client of the first process's daemon.
HRESULT PeerSettingsManager(ISettingsManager** out) {
    // A function-local static is initialised once even when several threads arrive together, so
    // the peer's threads share one loaded library.
    static const PFN_GetFactory getFactory = vxsettest::LoadVxSet(VX_BIN_DIR);
    *out = vxsettest::CreateVxSetObject<ISettingsManager>(getFactory, CLSID_VxSettingsManager,
                                                          IID_ISettingsManager);
    return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
}

// Runs only in the second process, started by the test below.
TEST(TransferCountersPeer, DISABLED_AddsFromThreads) {
    const char* sid = std::getenv(kPeerSidVariable);
    ASSERT_NE(sid, nullptr);
    // Set before the first addition, so that the peer's counters reach the store through
    // vxSet.dll, and taken back once its threads have been joined.
    CSettingsManagerRef::SetSource(&PeerSettingsManager);
    std::printf("ready\n");
    // Output to a pipe is normally buffered in blocks; without the flush the parent might not see
    // "ready" until the peer had finished, and the two would not overlap.
    std::fflush(stdout);
    AddFromThreads(CStringW(CStringA(sid)));
    CSettingsManagerRef::SetSource(nullptr);
}

TEST_F(TransferCounters, TwoProcessesAddingLoseNoAddition) {
    ASSERT_TRUE(store.Ok());
    const char* sid = "S-1-22-1-4444";
    // A child takes its environment when it starts, so the variable is set before the peer is
    // created and can be removed straight afterwards.
    setenv(kPeerSidVariable, sid, 1);
    ipctest::CChildProcess peer("preamble_tests", {"--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=TransferCountersPeer.*"});
    unsetenv(kPeerSidVariable);
    std::string line;
    // Skips the lines the test framework prints before "ready". An empty line also ends the loop,
    // so a peer that stops early fails the assertion below and does not keep the test waiting.
    do {
        line = peer.Line();
    } while (!line.empty() && line != "ready");
    ASSERT_EQ(line, "ready");
    AddFromThreads(CStringW(CStringA(sid)));  // while the peer adds
    // The totals include the peer's 200 additions, so they are read only after it has finished.
    peer.Finish();
    ULONGLONG bytes = 0;
    DWORD timeMs = 0;
    ASSERT_TRUE(ReadCounters(CStringW(CStringA(sid)), bytes, timeMs));
    // 2 processes * 4 threads * 50 additions = 400, which gives 400000 bytes and 400 ms.
    constexpr int kAdds = 2 * kPeerThreads * kPeerAddsPerThread;
    EXPECT_EQ(bytes, 1000ull * kAdds);
    EXPECT_EQ(timeMs, DWORD(kAdds));
}

}  // namespace
