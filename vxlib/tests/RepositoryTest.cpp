/*
 * Tests the lookup from object ids to module paths, which merges a settings store with a registry
 * tree. CTestRepository overrides the two points where the repository reaches its sources, so each
 * can be switched off and its reads counted. The fixture puts good and malformed entries into both
 * sources, and the tests use the counters to prove when a lookup is served from loaded data and
 * when it reads again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/registry/RegistryTestSupport.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorObjectRepository.h"
#include "vxlib/tests/support/FakeSettingsManager.h"

namespace {

using vxfake::FakeSettingsStore;
using vxreg::RegSeed;

// Where an id is seeded decides its role: in both sources with different paths, in one alone, or,
// for kLate, as a registry key without InProc32. kUnknown has no valid entry, and the path of
// kTokenPath holds a token.
const CLSID kBoth = MakeGuid("{1A2B3C4D-0000-4000-8000-000000000001}");
const CLSID kStoreOnly = MakeGuid("{1A2B3C4D-0000-4000-8000-000000000002}");
const CLSID kRegistryOnly = MakeGuid("{1A2B3C4D-0000-4000-8000-000000000003}");
const CLSID kLate = MakeGuid("{1A2B3C4D-0000-4000-8000-000000000004}");
const CLSID kUnknown = MakeGuid("{1A2B3C4D-0000-4000-8000-0000000000FF}");
const CLSID kTokenPath = MakeGuid("{1A2B3C4D-0000-4000-8000-000000000005}");

constexpr const WCHAR* kKeyRoot =
    u"Software\\Vorlinde\\Isolation\\{5E1F0000-0000-4000-8000-000000000000}";
constexpr const WCHAR* kStoreIds = u"VxClient\\OBJID";

// Both sources name an id's key by its GUID text under their own root, so one helper serves the
// two.
std::u16string IdKey(const std::u16string& root, REFCLSID id) {
    return root + u"\\" + GuidToString(id);
}

// The repository over the fake settings store and the test registry.
class CTestRepository final : public vxLib::CVorObjectRepository {
public:
    // Shared with each manager handed out, so a change a test makes after the first load is seen
    // at the next read.
    std::shared_ptr<FakeSettingsStore> store = std::make_shared<FakeSettingsStore>();
    bool settingsAvailable = true;
    bool registryAvailable = true;
    // Both counters go up before the availability switch is looked at, so attempts on an absent
    // source are counted as well.
    int settingsReads = 0;
    int registryReads = 0;

protected:
    HRESULT AcquireSettingsManager(CSettingsManagerRef&, ISettingsManager** out) override {
        ++settingsReads;
        if (!settingsAvailable) {
            return VOR_E_NOTFOUND;
        }
        *out = new vxfake::CFakeSettingsManager(store);
        return VOR_S_OK;
    }
    bool GetRegistryKeyRoot(std::u16string& keyRoot) override {
        ++registryReads;
        keyRoot = kKeyRoot;
        // The root is filled in even when the source counts as unavailable; only the return value
        // says whether to use it.
        return registryAvailable;
    }
};

// No token has a value here; paths without tokens expand to themselves.
BOOL NoTokens(const WCHAR*, CStringW&) {
    return FALSE;
}

class ObjectRepository : public ::testing::Test {
protected:
    // The hook is static and would outlive the fixture, so it is taken out again for the tests
    // that follow.
    void TearDown() override { vxLib::CPathExpansion::SetTokenHook(nullptr); }
    void SetUp() override {
        vxLib::CPathExpansion::SetTokenHook(&NoTokens);
        ASSERT_EQ(registry.OpenError(), ERROR_SUCCESS);
        std::u16string ids = std::u16string(kKeyRoot) + u"\\OBJID";
        // One subkey is not a GUID and another has no InProc32 value. The load has to pass over
        // both and still keep the entries around them.
        ASSERT_EQ(registry.Seed({
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, IdKey(ids, kBoth), u"InProc32",
                                  u"C:\\reg\\both.dll"),
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, IdKey(ids, kRegistryOnly), u"InProc32",
                                  u"C:\\reg\\only.dll"),
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, ids + u"\\not-an-id", u"InProc32",
                                  u"C:\\reg\\bad.dll"),
                      RegSeed::Key(HKEY_LOCAL_MACHINE, IdKey(ids, kLate)),  // no InProc32
                  }),
                  ERROR_SUCCESS);
        FakeSettingsStore& store = *repository.store;
        store.SetString(IdKey(kStoreIds, kBoth), u"InProc32", u"C:\\store\\both.dll");
        store.SetString(IdKey(kStoreIds, kStoreOnly), u"InProc32", u"C:\\store\\only.dll");
        store.SetString(std::u16string(kStoreIds) + u"\\{not an id}", u"InProc32",
                        u"C:\\store\\bad.dll");
        store.SetString(IdKey(kStoreIds, kTokenPath), u"InProc32", u"%VXROOT%\\token.dll");
        store.Ensure(IdKey(kStoreIds, kUnknown) + u"x");  // a name that does not parse
    }

    vxreg::CRegistryTestStore registry;
    CTestRepository repository;
};

TEST_F(ObjectRepository, ReadsBothSourcesAndTheStoreWins) {
    const struct {
        const CLSID* id;
        const WCHAR* path;
    } rows[] = {
        {&kBoth, u"C:\\store\\both.dll"},
        {&kStoreOnly, u"C:\\store\\only.dll"},
        {&kRegistryOnly, u"C:\\reg\\only.dll"},
    };
    for (const auto& row : rows) {
        std::u16string path;
        EXPECT_TRUE(repository.IsKnown(*row.id));
        EXPECT_TRUE(repository.GetModulePath(*row.id, path));
        EXPECT_EQ(path, row.path);
    }
    // Six lookups of known ids cost one read of each source.
    EXPECT_EQ(repository.settingsReads, 1);
    EXPECT_EQ(repository.registryReads, 1);
    // A key without InProc32 is skipped.
    EXPECT_FALSE(repository.IsKnown(kLate));
}

// The first lookup loads, and the later miss on kLate reloads everything. The changed path of
// kStoreOnly arrives with that same reload, although nobody missed it, and so the total stays at 2
// reads.
TEST_F(ObjectRepository, AMissReadsAgainOnceAndPicksUpEveryChange) {
    EXPECT_TRUE(repository.IsKnown(kBoth));
    repository.store->SetString(IdKey(kStoreIds, kLate), u"InProc32", u"C:\\store\\late.dll");
    repository.store->SetString(IdKey(kStoreIds, kStoreOnly), u"InProc32", u"C:\\store\\moved.dll");
    std::u16string path;
    EXPECT_TRUE(repository.GetModulePath(kLate, path));
    EXPECT_EQ(path, u"C:\\store\\late.dll");
    EXPECT_TRUE(repository.GetModulePath(kStoreOnly, path));
    EXPECT_EQ(path, u"C:\\store\\moved.dll");
    EXPECT_EQ(repository.settingsReads, 2);
}

// The first call loads the sources, misses and reads once more: 2. The second call finds data
// loaded and makes only the reread after its miss: 3.
TEST_F(ObjectRepository, UnknownIdsReadTwiceWhenNotLoadedAndOnceWhenLoaded) {
    EXPECT_FALSE(repository.IsKnown(kUnknown));
    EXPECT_EQ(repository.settingsReads, 2);
    EXPECT_EQ(repository.registryReads, 2);
    EXPECT_FALSE(repository.IsKnown(kUnknown));
    EXPECT_EQ(repository.settingsReads, 3);
    EXPECT_EQ(repository.registryReads, 3);
}

TEST_F(ObjectRepository, OneSourceIsEnoughAndNoneRetriesEachTime) {
    repository.settingsAvailable = false;
    std::u16string path;
    EXPECT_TRUE(repository.GetModulePath(kBoth, path));
    EXPECT_EQ(path, u"C:\\reg\\both.dll");
    // This id lives only in the store, which is switched off, so the registry alone cannot supply
    // it.
    EXPECT_FALSE(repository.IsKnown(kStoreOnly));

    CTestRepository none;
    none.settingsAvailable = false;
    none.registryAvailable = false;
    EXPECT_FALSE(none.IsKnown(kBoth));
    EXPECT_FALSE(none.IsKnown(kBoth));
    // One read per call: with neither source available, a failed load is not repeated within the
    // call, but the next call tries again.
    EXPECT_EQ(none.settingsReads, 2);

    // A store without the ids key, with the registry present.
    CTestRepository emptyStore;
    // This repository has a fresh store without entries but reads the registry seeded by the
    // fixture.
    EXPECT_TRUE(emptyStore.IsKnown(kRegistryOnly));
}

TEST_F(ObjectRepository, APathThatDoesNotExpandIsKnownButHasNoPath) {
    std::u16string path;
    // Being known depends on the entry alone. GetModulePath also has to expand %VXROOT%, which the
    // hook refuses, so it fails for the same id.
    EXPECT_TRUE(repository.IsKnown(kTokenPath));
    EXPECT_FALSE(repository.GetModulePath(kTokenPath, path));
}

TEST_F(ObjectRepository, TheHookPointsToTheRepositoryInUse) {
    vxLib::SetObjectRepository(&repository);
    std::u16string path;
    EXPECT_TRUE(vxLib::RepositoryIsKnown(kStoreOnly));
    EXPECT_TRUE(vxLib::RepositoryGetModulePath(kStoreOnly, path));
    EXPECT_EQ(path, u"C:\\store\\only.dll");
    // The fixture's repository is destroyed after the test, so the global pointer to it must be
    // reset before then.
    vxLib::SetObjectRepository(nullptr);
    // The built-in repository has neither source in this process.
    EXPECT_FALSE(vxLib::RepositoryIsKnown(kStoreOnly));
}

}  // namespace
