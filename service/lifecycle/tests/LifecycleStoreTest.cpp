/*
 * Checks how a machine gets its lasting identity: the merge of network adapter addresses, the
 * history text, and the LC.INI file that keeps both. A pass of CBVCMaster::GetMachineIdentifiers
 * works on a CBVCGlobal, which reads the file, takes the renewed id and stamp and saves them. The
 * store tests plant or damage LC.INI under a root folder of their own, run a pass and then look at
 * the file or at a second CBVCGlobal on the same root. Code that calls ReadStamp or WriteStamp
 * directly acquires the file mutex first. The last fixture adds the registry, where the id is also
 * published.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "include/tests/RealSettingsStore.h"
#include "platform/tests/support/FaultInjection.h"
#include "platform/paths/PathMap.h"
#include "service/lifecycle/BVCMaster.h"
#include "service/lifecycle/LifecycleStore.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxRegistry.h"

namespace {

namespace fs = std::filesystem;

// Relative to a test's root. Its first component, Tolvak, is what tests delete to start over with
// an empty store.
constexpr const char* kStore = "Tolvak/{086A63F0-6B13-4F29-9695-134E7A01E963}";

// Binary mode keeps the CRLF line ends that the tests compare. A file that cannot be opened gives
// an empty string, so the caller's comparison reports it.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An ofstream does not create folders, so the parents come first. The unnamed stream closes at the
// end of its statement, and the bytes are in the file before the caller goes on.
void WriteFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

mode_t Mode(const fs::path& path) {
    struct stat info {};
    // lstat does not follow a link, so the mode of a link would be its own and not its target's.
    // The mask then drops the file type: 0100644 gives 0644.
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Answers from a fixed value and merges as the adapters do.
class CFixedProvider final : public IBVCFactProvider {
public:
    const WCHAR* GetName() override { return u"Adapters"; }
    HRESULT GetValue(CStringW& value) override {
        value = u"AABBCCDDEEFF";
        return S_OK;
    }
    // Hands the merge to the real provider, so the store tests run under the same rule that the
    // merge table below pins down.
    HRESULT MergeValue(const CStringW& current, const CStringW& stored, CStringW& merged) override {
        return CAdaptersFactProvider().MergeValue(current, stored, merged);
    }
};

// Gives each test an empty root, also as the Windows path that CBVCGlobal takes. Several
// CBVCGlobal objects on one root play the part of successive or competing runs of the service.
class LifecycleStore : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("vxlcstore-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an aborted run with the same process id would otherwise act as a store
        // that is already filled.
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        m_rootWindows = HostPathToWindows(m_root.string()).windowsPath;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path Ini() const { return m_root / kStore / "LC.INI"; }

    // Runs one pass without publishing. value and valueResult are what the provider is said to
    // have answered, so a test can feed in a failure without a failing provider. The mutex is
    // released at the end, so that the test can acquire it again or open another store on the same
    // root.
    HRESULT Identify(const CStringW& value, CBVCGlobal& store, HRESULT valueResult = S_OK) {
        CFixedProvider provider;
        HRESULT publishResult = S_OK;
        const HRESULT hr = CBVCMaster::GetMachineIdentifiers(provider, u"Adapters", valueResult,
                                                             value, store, false, publishResult);
        // The variable starts as S_OK, which is 0, so the 1 has to come from the pass. It means
        // that publishing was not asked for, and it is expected from failing passes too.
        EXPECT_EQ(publishResult, 1);
        store.ReleaseFileMutex();
        return hr;
    }

    fs::path m_root;
    std::u16string m_rootWindows;
};

// S_OK means that it is still the same machine, 1 that its hardware was replaced. A merged text
// that is not empty is the new stamp, with the stored addresses in front and new ones behind.
// Empty together with S_OK means that the stored stamp stays as it is.
TEST(AdapterStampMerge, KeepsTheMachineWhileOneCountedAddressSurvives) {
    struct Case {
        std::u16string current;
        std::u16string stored;
        HRESULT result;
        std::u16string merged;
    };
    // In the fifth case blanks and letter case are evened out first: aabbccddeeff is then the
    // known AABBCCDDEEFF, and only 112233445566 is appended. N/A stands for no address. As the
    // current value it leaves the stamp alone; as the stored value it gives way to the current
    // list.
    const Case cases[] = {
        {u"AABBCCDDEEFF", u"AABBCCDDEEFF|A1B2C3D4E5F6", S_OK, u""},
        {u"A1B2C3D4E5F7", u"AABBCCDDEEFF", 1, u""},
        {u"005056C00001|AABBCCDDEEFF", u"AABBCCDDEEFF", S_OK, u"AABBCCDDEEFF|005056C00001"},
        // Virtual-host adapters alone never count as a replaced machine.
        {u"005056C00001", u"AABBCCDDEEFF", S_OK, u"AABBCCDDEEFF|005056C00001"},
        {u"aabbccddeeff | 112233445566", u"AABBCCDDEEFF", S_OK, u"AABBCCDDEEFF|112233445566"},
        {u" n / a ", u"AABBCCDDEEFF", S_OK, u""},
        {u"AABBCCDDEEFF", u"N/A", S_OK, u"AABBCCDDEEFF"},
        // An item that is not twelve hex digits counts as an address.
        {u"ZZBBCCDDEEFF", u"AABBCCDDEEFF", 1, u""},
        // Items after an empty one are not looked at.
        {u"AABBCCDDEEFF||112233445566", u"AABBCCDDEEFF", S_OK, u""},
    };
    for (const Case& c : cases) {
        // Starts filled, so an expected empty result proves that MergeValue clears its output,
        // also when it returns 1.
        CStringW merged(u"stale");
        EXPECT_EQ(
            CAdaptersFactProvider().MergeValue(CStringW(c.current), CStringW(c.stored), merged),
            c.result)
            << std::string(c.current.begin(), c.current.end());
        EXPECT_EQ(merged.Str(), c.merged);
    }
}

// The history is a chain joined by bars: the older history, the id being replaced, the provider
// and a reason code. Parts that are empty are left out together with their bar.
TEST(MachineIdHistory, KeepsTheLast2048CharactersOfTheOldOne) {
    EXPECT_EQ(lifecycle::BuildMidHistory(u"", u"", u"Adapters", u"MID").Str(), u"Adapters|MID");
    EXPECT_EQ(lifecycle::BuildMidHistory(u"OLD", u"", u"Adapters", u"MIDX").Str(),
              u"OLD|Adapters|MIDX");
    // 2049 characters, one over the limit: the leading x is cut off and a ~ marks the cut. The
    // limit applies to the old history alone, so the result is longer, here 1 + 2048 + 20 = 2069
    // characters.
    const std::u16string longHistory = u"x" + std::u16string(2048, u'h');
    EXPECT_EQ(
        lifecycle::BuildMidHistory(u"OLD", CStringW(longHistory), u"Adapters", u"StampV").Str(),
        u"~" + std::u16string(2048, u'h') + u"|OLD|Adapters|StampV");
    CStringW id;
    ASSERT_EQ(lifecycle::NewMachineId(id), S_OK);
    // 32 hex digits and 4 dashes, split 8-4-4-4-12, with capitals only and no braces. The length
    // is asserted first because the loop indexes all 36 places.
    ASSERT_EQ(id.GetLength(), 36);
    for (int i = 0; i < 36; ++i) {
        const char16_t c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, u'-');
        } else {
            EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << i;
        }
    }
}

// The id and the stamp each have an XRef with a different meaning. That of the id is its history,
// that of the stamp is the machine id it was made for, which ties the two sections together.
TEST_F(LifecycleStore, FirstPassCreatesTheIdentifiersOnceAndKeepsThem) {
    {
        // The object is gone at the end of this block, so the checks after it see only what
        // reached the disk.
        CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"SKU1");
        ASSERT_EQ(Identify(u"AABBCCDDEEFF|A1B2C3D4E5F6", store), S_OK);
        EXPECT_EQ(store.MidValue().GetLength(), 36);
        EXPECT_EQ(store.MidXRef().Str(), u"Adapters|MID");
        EXPECT_EQ(store.StampValue().Str(), u"AABBCCDDEEFF|A1B2C3D4E5F6");
        EXPECT_EQ(store.StampXRef().Str(), store.MidValue().Str());
    }
    // Written by the service only: its modes, whatever the process umask.
    EXPECT_EQ(Mode(m_root / "Tolvak"), 0755u);
    EXPECT_EQ(Mode(m_root / kStore), 0755u);
    EXPECT_EQ(Mode(Ini()), 0644u);
    const std::string first = ReadFile(Ini());
    EXPECT_NE(first.find("[MID]\r\nValue=\""), std::string::npos) << first;
    EXPECT_NE(first.find("XRef=\"Adapters|MID\""), std::string::npos);

    // Later runs with the same adapters (in another order, one missing) keep
    // the machine id and write nothing.
    for (const char16_t* adapters : {u"A1B2C3D4E5F6|AABBCCDDEEFF", u"AABBCCDDEEFF"}) {
        CBVCGlobal again(m_rootWindows.c_str(), u"Adapters", u"SKU1");
        ASSERT_EQ(Identify(adapters, again), S_OK);
        // Addresses in another order or a missing one are no change to the stamp, so it keeps the
        // text and the order of the first pass.
        EXPECT_EQ(ReadFile(Ini()), first);
    }
}

// The last item of the history tells why an id was renewed: MIDX when the id had no history, MIDV
// when there was a history but no id, StampX when the stamp had a value but no XRef.
TEST_F(LifecycleStore, RenewsWhatIsMissingOrStale) {
    const std::string mid = "6F1C2A3B-0D4E-4F56-8A9B-0C1D2E3F4A5B";
    struct Case {
        const char* name;
        std::string ini;
        bool newMid;
        // Expected XRef of the MID section after the pass; the next field is the expected Value of
        // the stamp.
        std::u16string history;
        std::u16string stamp;
    };
    // Traced for half a stamp: the stamp names no id, so the id is renewed, and the new history is
    // the old one, Adapters|MID, then the old id, then Adapters|StampX. A complete stamp that
    // names another id or lists only replaced hardware is milder: the id stays and just the stamp
    // is rewritten.
    const Case cases[] = {
        {"only the id", "[MID]\r\nValue=\"" + mid + "\"\r\n", true,
         u"6F1C2A3B-0D4E-4F56-8A9B-0C1D2E3F4A5B|Adapters|MIDX", u"AABBCCDDEEFF"},
        {"only the history", "[MID]\r\nXRef=\"Adapters|MID\"\r\n", true,
         u"Adapters|MID|Adapters|MIDV", u"AABBCCDDEEFF"},
        {"stamp of another machine id",
         "[MID]\r\nValue=\"" + mid +
             "\"\r\nXRef=\"Adapters|MID\"\r\n[Stamp_Adapters]\r\n"
             "Value=\"AABBCCDDEEFF\"\r\nXRef=\"11111111-2222-3333-4444-555555555555\"\r\n",
         false, u"Adapters|MID", u"AABBCCDDEEFF"},
        {"half a stamp",
         "[MID]\r\nValue=\"" + mid +
             "\"\r\nXRef=\"Adapters|MID\"\r\n[Stamp_Adapters]\r\n"
             "Value=\"AABBCCDDEEFF\"\r\n",
         true, u"Adapters|MID|6F1C2A3B-0D4E-4F56-8A9B-0C1D2E3F4A5B|Adapters|StampX",
         u"AABBCCDDEEFF"},
        {"replaced network hardware",
         "[MID]\r\nValue=\"" + mid +
             "\"\r\nXRef=\"Adapters|MID\"\r\n[Stamp_Adapters]\r\n"
             "Value=\"A1B2C3D4E5F7\"\r\nXRef=\"" +
             mid + "\"\r\n",
         false, u"Adapters|MID", u"AABBCCDDEEFF"},
        // Only a virtual host's adapter was known: the new one joins it.
        {"a new adapter joins",
         "[MID]\r\nValue=\"" + mid +
             "\"\r\nXRef=\"Adapters|MID\"\r\n[Stamp_Adapters]\r\n"
             "Value=\"005056C00001\"\r\nXRef=\"" +
             mid + "\"\r\n",
         false, u"Adapters|MID", u"005056C00001|AABBCCDDEEFF"},
        // Blanks around a quoted value and the quotes themselves are not kept.
        {"blanks and quotes",
         "[MID]\r\nValue=  \"" + mid +
             "\"  \r\nXRef=\" Adapters|MID \"\r\n[Stamp_Adapters]\r\n"
             "Value=\"AABBCCDDEEFF\"\r\nXRef=\t" +
             mid + "\t\r\n",
         false, u"Adapters|MID", u"AABBCCDDEEFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites what the previous case saved, so each case starts from its own text alone.
        WriteFile(Ini(), c.ini);
        CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
        ASSERT_EQ(Identify(u"AABBCCDDEEFF", store), S_OK);
        const std::u16string oldMid(mid.begin(), mid.end());
        EXPECT_EQ(store.MidValue().Str() != oldMid, c.newMid);
        EXPECT_EQ(store.MidXRef().Str(), c.history);
        EXPECT_EQ(store.StampValue().Str(), c.stamp);
        // Whether or not the id was renewed, the stamp has to name the current one, or the next
        // pass would find it stale.
        EXPECT_EQ(store.StampXRef().Str(), store.MidValue().Str());
        // A second object reads the file without running a pass, so it shows what was saved and
        // not what the first one holds in memory.
        CBVCGlobal reread(m_rootWindows.c_str(), u"Adapters", u"");
        ASSERT_EQ(reread.AcquireFileMutex(), S_OK);
        ASSERT_EQ(reread.ReadStamp(), S_OK);
        EXPECT_EQ(reread.MidValue().Str(), store.MidValue().Str());
        EXPECT_EQ(reread.StampValue().Str(), c.stamp);
    }
}

TEST_F(LifecycleStore, AProviderFailureEndsThePassWhenTheStampMustBeRenewed) {
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    // The empty root forces a new stamp, which needs the adapter value, so the provider's failure
    // becomes the result of the pass. The id does not depend on that value and is saved all the
    // same.
    EXPECT_EQ(Identify(u"", store, E_OUTOFMEMORY), E_OUTOFMEMORY);
    // The machine id was made and kept; only the stamp is missing.
    CBVCGlobal reread(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(Identify(u"AABBCCDDEEFF", reread), S_OK);
    // A store with an id and a history but no stamp section at all is merely completed. Half a
    // stamp would have cost the machine its id.
    EXPECT_EQ(reread.MidValue().Str(), store.MidValue().Str());
    EXPECT_EQ(reread.StampValue().Str(), u"AABBCCDDEEFF");
}

TEST_F(LifecycleStore, RefusesPlantedLinksAndOtherOwners) {
    const fs::path victim = m_root / "victim";
    // Following the link would show up in two ways: FROM-THE-LINK would appear as the id, and the
    // mode 0600 would turn into the store's 0644.
    WriteFile(victim, "[MID]\r\nValue=\"FROM-THE-LINK\"\r\n");
    fs::permissions(victim, fs::perms(0600));
    fs::create_directories(m_root / kStore);
    fs::create_symlink(victim, Ini());
    {
        CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
        // Failure codes of an HRESULT have the top bit set and are negative. The test asks for a
        // failure without fixing which one.
        EXPECT_LT(Identify(u"AABBCCDDEEFF", store), 0);
        EXPECT_TRUE(store.MidValue().IsEmpty());
        ASSERT_EQ(store.AcquireFileMutex(), S_OK);
        // Gives WriteStamp a change to save, so that the write path has to deal with the link as
        // well and not just the read path.
        ASSERT_EQ(store.SetMid(u"NEW", u"Adapters|MID"), S_OK);
        EXPECT_LT(store.WriteStamp(), 0);
    }
    // Neither read nor written through, nor given the store's mode.
    EXPECT_EQ(ReadFile(victim), "[MID]\r\nValue=\"FROM-THE-LINK\"\r\n");
    EXPECT_EQ(Mode(victim), 0600u);
    // A save that renamed a new file over the link would leave the victim untouched and still be
    // wrong; the link would then be gone.
    EXPECT_TRUE(fs::is_symlink(Ini()));

    // A link in the store folder's place is refused as well.
    fs::remove_all(m_root / "Tolvak");
    // The target exists, so following the link would work and leave files in elsewhere, which the
    // emptiness check would notice.
    fs::create_directories(m_root / "elsewhere");
    fs::create_directories(m_root / "Tolvak");
    fs::create_directory_symlink(m_root / "elsewhere", m_root / kStore);
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    EXPECT_LT(Identify(u"AABBCCDDEEFF", store), 0);
    EXPECT_TRUE(fs::is_empty(m_root / "elsewhere"));

    // A store left writable by everyone is given the service's modes back.
    fs::remove_all(m_root / "Tolvak");
    WriteFile(Ini(), "");
    fs::permissions(m_root / kStore, fs::perms(0777));
    fs::permissions(Ini(), fs::perms(0666));
    CBVCGlobal fixed(m_rootWindows.c_str(), u"Adapters", u"");
    EXPECT_EQ(Identify(u"AABBCCDDEEFF", fixed), S_OK);
    EXPECT_EQ(Mode(m_root / kStore), 0755u);
    EXPECT_EQ(Mode(Ini()), 0644u);
}

TEST_F(LifecycleStore, AFailedSaveKeepsTheOldStoreAndTheChanges) {
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(Identify(u"AABBCCDDEEFF", store), S_OK);
    const std::string before = ReadFile(Ini());
    ASSERT_EQ(store.AcquireFileMutex(), S_OK);
    // Makes a change that is not on disk yet. It lands in the System section, which the last check
    // looks for.
    ASSERT_EQ(store.SetSystemStamp(u"2026-01-01T00:00:00Z", store.MidValue()), S_OK);
    {
        // fsync fails only while this object lives, so the retry below reaches the real call. A
        // save that replaced LC.INI before its data was flushed would fail the comparison that
        // follows.
        faults::CFailingHostCall failing(faults::HostCall::Fsync, EIO);
        EXPECT_LT(store.WriteStamp(), 0);
    }
    EXPECT_EQ(ReadFile(Ini()), before);
    // Nothing but LC.INI is left in the store folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_root / kStore), fs::directory_iterator()), 1);
    // The change is still pending and goes with the next save.
    ASSERT_EQ(store.WriteStamp(), S_OK);
    EXPECT_NE(ReadFile(Ini()).find("[System]"), std::string::npos);
}

TEST_F(LifecycleStore, AStoreOfAnotherUserIsRefused) {
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up creates the test users";
    // One round gives away the folder, the other the file. Each must be enough for a refusal,
    // although everything else still belongs to the user running the test, who needs the right to
    // chown to others.
    for (const char* planted : {"folder", "file"}) {
        SCOPED_TRACE(planted);
        fs::remove_all(m_root / "Tolvak");
        // An id with its history would be taken over from a store with the right owner, so the
        // refusal cannot come from the content.
        WriteFile(Ini(), "[MID]\r\nValue=\"PLANTED\"\r\nXRef=\"Adapters|MID\"\r\n");
        const fs::path owned = std::string(planted) == "folder" ? m_root / kStore : Ini();
        ASSERT_EQ(chown(owned.c_str(), user->pw_uid, user->pw_gid), 0);
        CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
        EXPECT_EQ(Identify(u"AABBCCDDEEFF", store), E_ACCESSDENIED);
        EXPECT_NE(store.MidValue().Str(), u"PLANTED");
    }
}

// The mutex can be taken even though LC.INI is a folder; it is ReadStamp that refuses, with a code
// of its own.
TEST_F(LifecycleStore, StoreThatIsAFolderIsRefused) {
    fs::create_directories(Ini());
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(store.AcquireFileMutex(), S_OK);
    EXPECT_EQ(store.ReadStamp(), LIFECYCLE_E_STORE_IS_FOLDER);
}

// A marker belongs to the object that created it: first may ask again, second is turned away until
// first closes its own. Product markers are kept per product id, so SKU2 can start while SKU/1 is
// in progress.
TEST_F(LifecycleStore, InProgressMarkersConflictInOneProcessToo) {
    CBVCGlobal first(m_rootWindows.c_str(), u"Adapters", u"SKU/1");
    CBVCGlobal second(m_rootWindows.c_str(), u"Adapters", u"SKU/1");
    CBVCGlobal other(m_rootWindows.c_str(), u"Adapters", u"SKU2");
    ASSERT_EQ(first.CreateSystemEvent(), S_OK);
    EXPECT_EQ(first.CreateSystemEvent(), S_OK);
    EXPECT_EQ(second.CreateSystemEvent(), LIFECYCLE_E_IN_PROGRESS);
    ASSERT_EQ(first.CreateProductEvent(), S_OK);
    EXPECT_EQ(second.CreateProductEvent(), LIFECYCLE_E_IN_PROGRESS);
    EXPECT_EQ(other.CreateProductEvent(), S_OK);
    first.CloseSystemEvent();
    first.CloseProductEvent();
    EXPECT_EQ(second.CreateSystemEvent(), S_OK);
    EXPECT_EQ(second.CreateProductEvent(), S_OK);
    // The product id never names a path of its own.
    for (const auto& entry : fs::directory_iterator(m_root / "Tolvak")) {
        EXPECT_EQ(entry.path().parent_path(), m_root / "Tolvak");
    }
}

// Each of 4 processes adds 1 to the stored number 25 times, so the end value must be 4 * 25 = 100.
// One lost update would leave it lower.
TEST_F(LifecycleStore, ProcessesNeverInterleaveTheirUpdates) {
    constexpr int kProcesses = 4;
    constexpr int kRounds = 25;
    pid_t children[kProcesses] = {};
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int round = 0; round < kRounds; ++round) {
                CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
                // Reading and writing share one hold of the mutex. With a hold for each, two
                // processes could both read 41 and both write 42. The hold ends with the store
                // object at the end of the round.
                if (FAILED(store.AcquireFileMutex()) || FAILED(store.ReadStamp())) {
                    ++failures;
                    continue;
                }
                // Before the first update the system stamp is empty, which counts as 0; stoi would
                // throw on it.
                const int count = store.SystemValue().IsEmpty()
                                      ? 0
                                      : std::stoi(std::string(store.SystemValue().Str().begin(),
                                                              store.SystemValue().Str().end()));
                const std::string next = std::to_string(count + 1);
                store.SetSystemStamp(CStringW(std::u16string(next.begin(), next.end())), u"x");
                failures += FAILED(store.WriteStamp()) ? 1 : 0;
            }
            // _exit keeps the child from returning into the test runner and from flushing output
            // buffers copied from the parent. The exit code is its only report, as a failed check
            // would be recorded in the child's memory alone.
            _exit(failures == 0 ? 0 : 1);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(store.AcquireFileMutex(), S_OK);
    ASSERT_EQ(store.ReadStamp(), S_OK);
    EXPECT_EQ(store.SystemValue().Str(), u"100");
}

// Becomes the TestSilo component of the registry path that RegistryMid reads.
const WCHAR* g_isolation = u"TestSilo";

BOOL IsolationHook(const WCHAR* name, CStringW& value) {
    if (CStringW(name).Compare(u"productisolation") != 0) {
        return FALSE;
    }
    value = g_isolation;
    return TRUE;
}

class MachineIdPublish : public LifecycleStore {
protected:
    void SetUp() override {
        LifecycleStore::SetUp();
        // A failed ASSERT here skips the test body, but TearDown still runs and resets the hook in
        // either case.
        ASSERT_TRUE(m_settings.Ok());
        vxLib::CPathExpansion::SetTokenHook(&IsolationHook);
    }
    void TearDown() override {
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        LifecycleStore::TearDown();
    }
    // A missing key gives an empty string, which can never equal an id of 36 characters, so the
    // caller sees a plain mismatch.
    static CStringW RegistryMid() {
        vxLib::CRegKey key;
        CStringW value;
        if (key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tolvak\\TestSilo\\Identifiers", KEY_READ)) {
            key.QueryString(u"MID", value);
        }
        return value;
    }
    CRealSettingsStore m_settings;
};

TEST_F(MachineIdPublish, WritesTheRegistryOnlyWhenTheIdDiffers) {
    CFixedProvider provider;
    // Starts as a failure, so the S_OK checked below has to come from the pass.
    HRESULT publishResult = E_FAIL;
    CBVCGlobal store(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(CBVCMaster::GetMachineIdentifiers(provider, u"Adapters", S_OK, u"AABBCCDDEEFF", store,
                                                true, publishResult),
              S_OK);
    // This object lives to the end of the test, so the mutex is given back here, before a second
    // store works on the same root.
    store.ReleaseFileMutex();
    EXPECT_EQ(publishResult, S_OK);
    EXPECT_EQ(RegistryMid().Str(), store.MidValue().Str());

    // The same id in other letters is the same id: left as it is.
    CStringW lower = store.MidValue();
    // The id is written in capitals, so a lower-case copy in the registry serves as a marker: a
    // pass that wrote the value again would bring the capitals back, and the exact comparison at
    // the end would fail.
    lower.MakeLower();
    {
        vxLib::CRegKey key;
        ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tolvak\\TestSilo\\Identifiers",
                             KEY_ALL_ACCESS));
        ASSERT_TRUE(key.SetStringValue(u"MID", lower));
    }
    CBVCGlobal again(m_rootWindows.c_str(), u"Adapters", u"");
    ASSERT_EQ(CBVCMaster::GetMachineIdentifiers(provider, u"Adapters", S_OK, u"AABBCCDDEEFF", again,
                                                true, publishResult),
              S_OK);
    EXPECT_EQ(publishResult, S_OK);
    EXPECT_EQ(RegistryMid().Str(), lower.Str());
}

}  // namespace
