/*
 * Checks CSettingsUtils against fakes that count calls and fail on request. The tests share
 * g_store: the fake managers are built over it, the tests set its switches and failures before a
 * call, and afterwards they look into it directly to see what arrived. One fixture reaches the
 * fake through the source hook of CSettingsManagerRef, the other through a fake object manager
 * that creates the file-backed store. Both fixtures make a new store in SetUp, so the hook or
 * creation callback must be in place before the utilities ask for a manager.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "include/ModuleLoader.h"
#include "include/SettingsUtils.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/tests/support/FakeObjectManager.h"
#include "vxlib/tests/support/FakeSettingsManager.h"

namespace {

using vxfake::CFakeSettingsManager;
using vxfake::FakeSettingsStore;

// Each fixture replaces the store, which resets counters and injected failures between tests. The
// loader test below has no fixture and sets up no store; it gets by because neither of its source
// results builds a manager.
std::shared_ptr<FakeSettingsStore> g_store;
// Chooses what FakeSource does: a failure code is returned as it is, VOR_S_OK2 gives success with
// a null manager, and VOR_S_OK gives a new manager.
HRESULT g_sourceResult = VOR_S_OK;

// On failure the out pointer is left untouched. Otherwise the reference created by new passes to
// the caller.
HRESULT FakeSource(ISettingsManager** out) {
    if (FAILED(g_sourceResult)) {
        return g_sourceResult;
    }
    *out = g_sourceResult == VOR_S_OK2 ? nullptr : new CFakeSettingsManager(g_store);
    return VOR_S_OK;
}

class SettingsUtils : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: Init at the end of SetUp asks the source for a manager, and the
        // source builds it over whatever g_store holds at that moment.
        g_store = std::make_shared<FakeSettingsStore>();
        g_sourceResult = VOR_S_OK;
        CSettingsManagerRef::SetSource(&FakeSource);
        // The enumeration tests depend on these seeds: three values in the user's key, with Notify
        // second both by name and in the order written, and the two subkeys acct1 and acct2.
        g_store->SetString(u"KX\\S-1-22-1-1000", u"WinUserName", u"ann");
        g_store->SetDword(u"KX\\S-1-22-1-1000", u"Notify", 1);
        g_store->SetString(u"KX\\S-1-22-1-1000", u"Empty", u"");
        g_store->SetString(u"KX\\S-1-22-1-1000\\acct1", u"UserID", u"1");
        g_store->SetString(u"KX\\S-1-22-1-1000\\acct2", u"UserID", u"2");
        ASSERT_EQ(utils.Init(), S_OK);
    }
    // The source is static and outlives the fixture, so a later test would still get fake managers
    // if it were not cleared.
    void TearDown() override { CSettingsManagerRef::SetSource(nullptr); }

    CSettingsUtils utils;
};

// The count of get calls shows when the manager is really asked. The first open makes it 1, and
// GetKey with the same path in lower case leaves it there. Opening with create asks again although
// the path is open, giving 2, and the GetKey after ReleaseKey gives 3.
TEST_F(SettingsUtils, OpensAKeyOnceInAnyCaseAndAgainForCreation) {
    EXPECT_TRUE(utils.IsInitialized());
    EXPECT_EQ(utils.OpenKey(u"KX\\S-1-22-1-1000", false), S_OK);
    EXPECT_EQ(utils.GetKey(u"kx\\s-1-22-1-1000"), S_OK);
    EXPECT_EQ(g_store->getKeyCalls, 1);
    EXPECT_EQ(utils.OpenKey(u"KX\\S-1-22-1-1000", true), S_OK);
    EXPECT_EQ(g_store->getKeyCalls, 2);
    // After ReleaseKey the same path asks again.
    utils.ReleaseKey();
    EXPECT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    EXPECT_EQ(g_store->getKeyCalls, 3);
}

TEST_F(SettingsUtils, AbsentKeyFailsWithoutCreateAndIsStoredEmptyWithIt) {
    EXPECT_EQ(utils.OpenKey(u"KX\\new", false), VXSETTINGS_E_NOTFOUND);
    DWORD value = 0;
    // The failed open leaves no key behind, so the read reports that nothing is open and not that
    // the value is missing.
    EXPECT_EQ(utils.GetDword(u"Notify", value), VXSETTINGS_E_NOTOPEN);
    EXPECT_EQ(g_store->Find(u"KX\\new"), nullptr);

    EXPECT_EQ(utils.OpenKey(u"KX\\new", true), S_OK);
    ASSERT_NE(g_store->Find(u"KX\\new"), nullptr);
    EXPECT_TRUE(g_store->Find(u"KX\\new")->values.empty());
    // Opening with create also puts the new key, once, so it exists in the store before any value
    // is written to it.
    EXPECT_EQ(g_store->putKeyCalls, 1);

    // The manager's own VXSET code goes in here and the utilities' HRESULT comes out, so callers
    // compare against the translated codes.
    g_store->createKeyFailure = VXSET_E_WRONGTYPE;
    EXPECT_EQ(utils.OpenKey(u"KX\\other", true), HRESULT(0x80028CA0u));
    // The test has not reset the creation failure, yet the result is not its code: a get that
    // fails for a reason other than absence decides the outcome even with create set.
    g_store->getKeyFailure = HRESULT(0x80000205u);
    EXPECT_EQ(utils.OpenKey(u"KX\\third", true), E_UNEXPECTED);
}

TEST_F(SettingsUtils, TypedReadsAndTheirAbsence) {
    ASSERT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    DWORD number = 0;
    EXPECT_EQ(utils.GetDword(u"Notify", number), S_OK);
    EXPECT_EQ(number, 1u);
    std::u16string text = u"stale";
    EXPECT_EQ(utils.GetString(u"WinUserName", text), S_OK);
    EXPECT_EQ(text, u"ann");
    EXPECT_EQ(utils.GetString(u"Empty", text), S_OK);
    EXPECT_EQ(text, u"");

    // Absent values: not found from every read; GetBool leaves false.
    ULONGLONG big = 0;
    // Starts true, so the false checked below must have been set by GetBool itself.
    bool flag = true;
    EXPECT_EQ(utils.GetDword(u"Missing", number), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(utils.GetQword(u"Missing", big), VXSETTINGS_E_NOTFOUND);
    text = u"stale";
    EXPECT_EQ(utils.GetString(u"Missing", text), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(utils.GetBool(u"Missing", flag), VXSETTINGS_E_NOTFOUND);
    EXPECT_FALSE(flag);
    // Another type, and bad arguments.
    EXPECT_EQ(utils.GetDword(u"WinUserName", number), HRESULT(0x80028CA0u));
    EXPECT_EQ(utils.GetDword(nullptr, number), E_INVALIDARG);
    EXPECT_EQ(utils.GetString(nullptr, text), E_INVALIDARG);
}

// The fake is switched so that asking for the size of an empty string already succeeds. GetString
// must take that as an empty text and clear the stale one, with the same outcome as the ordinary
// read of Empty above.
TEST_F(SettingsUtils, StringWhoseSizeQuerySucceedsIsEmpty) {
    g_store->emptyStringQuerySucceeds = true;
    ASSERT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    std::u16string text = u"stale";
    EXPECT_EQ(utils.GetString(u"Empty", text), S_OK);
    EXPECT_EQ(text, u"");
}

TEST_F(SettingsUtils, WritesReachTheStoreOnPutKey) {
    ASSERT_EQ(utils.OpenKey(u"KX\\S-1-22-1-1000", true), S_OK);
    const BYTE bytes[] = {1, 2, 3};
    EXPECT_EQ(utils.SetDword(u"ListView", 7), S_OK);
    EXPECT_EQ(utils.SetBool(u"Flag", true), S_OK);
    EXPECT_EQ(utils.SetString(u"UserProfileDir", u"C:\\home\\ann"), S_OK);
    EXPECT_EQ(utils.SetCString(u"Other", u"x"), S_OK);
    EXPECT_EQ(utils.SetBinary(u"UIState", bytes, 3), S_OK);
    EXPECT_EQ(utils.SetQword(u"Big", 0x0000000500000006ull), S_OK);
    EXPECT_EQ(utils.DeleteValue(u"Notify"), S_OK);
    // Nothing has reached the store yet: the writes and the deletion stay with the open key until
    // PutKey. Value gives null for a value the store does not have.
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"ListView"), nullptr);

    EXPECT_EQ(utils.PutKey(true), S_OK);
    // The argument of PutKey asks for notification, the reverse of the fake's silent flag: true
    // here gives a put that is not silent, false below gives a silent one.
    EXPECT_FALSE(g_store->lastPutSilent);
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"ListView")->dword, 7u);
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"Flag")->dword, 1u);
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"UserProfileDir")->text, u"C:\\home\\ann");
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"UIState")->binary,
              (std::vector<BYTE>{1, 2, 3}));
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"Big")->qword, 0x0000000500000006ull);
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"Notify"), nullptr);
    // The key stays open after the put.
    ULONGLONG big = 0;
    EXPECT_EQ(utils.GetQword(u"Big", big), S_OK);
    EXPECT_EQ(big, 0x0000000500000006ull);

    EXPECT_EQ(utils.PutKey(false), S_OK);
    EXPECT_TRUE(g_store->lastPutSilent);
}

// The bad arguments are tried while a key is open, and the closed state is tried with good
// arguments. Each result therefore has one possible cause.
TEST_F(SettingsUtils, ArgumentFaultsAndClosedStates) {
    const BYTE bytes[] = {1};
    ASSERT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    EXPECT_EQ(utils.SetDword(u"", 1), E_INVALIDARG);
    EXPECT_EQ(utils.SetString(u"a", nullptr), E_INVALIDARG);
    EXPECT_EQ(utils.SetBinary(u"a", nullptr, 1), E_INVALIDARG);
    EXPECT_EQ(utils.SetValueObject(u"a", nullptr), E_INVALIDARG);
    EXPECT_EQ(utils.DeleteValue(nullptr), E_INVALIDARG);
    EXPECT_EQ(utils.OpenKey(nullptr, false), E_INVALIDARG);
    EXPECT_EQ(utils.DeleteKey(nullptr, true), E_INVALIDARG);

    EXPECT_EQ(utils.Close(), S_OK);
    // The flag tells that Init once succeeded, not that calls will work now; after Close it stays
    // true while OpenKey reports that nothing is open.
    EXPECT_TRUE(utils.IsInitialized());  // Close keeps the flag
    std::vector<std::u16string> names;
    std::vector<std::pair<std::u16string, DWORD>> values;
    EXPECT_EQ(utils.OpenKey(u"KX", false), VXSETTINGS_E_NOTOPEN);
    EXPECT_EQ(utils.SetBinary(u"a", bytes, 1), VXSETTINGS_E_NOTOPEN);
    EXPECT_EQ(utils.PutKey(true), VXSETTINGS_E_NOTOPEN);
    EXPECT_EQ(utils.DeleteKey(u"KX", true), VXSETTINGS_E_NOTOPEN);
    // On a closed instance the two enumerations answer E_POINTER where the calls above answer
    // VXSETTINGS_E_NOTOPEN, so a caller that tests for the closed state has to know both.
    EXPECT_EQ(utils.EnumSubKeys(u"KX", names), E_POINTER);
    EXPECT_EQ(utils.EnumValues(values), E_POINTER);
}

// One instance is initialized three times and fails each time, which also shows that a failed Init
// can be tried again. The source result stays at VOR_S_OK2 afterwards; the fixture's SetUp sets it
// back for its own tests.
TEST(SettingsUtilsInit, FailuresOfTheManagerLoader) {
    CSettingsManagerRef::SetSource(&FakeSource);
    CSettingsUtils utils;
    g_sourceResult = VOR_E_NOTFOUND;
    EXPECT_EQ(utils.Init(), HRESULT(0x80070003u));
    EXPECT_FALSE(utils.IsInitialized());
    // Success without a manager is a failure, never success.
    g_sourceResult = VOR_S_OK2;
    EXPECT_EQ(utils.Init(), E_POINTER);
    EXPECT_FALSE(utils.IsInitialized());
    EXPECT_EQ(utils.OpenKey(u"KX", false), VXSETTINGS_E_NOTOPEN);
    // With the source cleared, Init takes its normal path of loading the module.
    CSettingsManagerRef::SetSource(nullptr);

    // Without a runtime folder vxSet.dll cannot be found.
    EXPECT_EQ(utils.Init(), HRESULT(0x80070003u));
}

// With the extended put and delete switched off in the fake, the utilities must fall back to the
// plain calls and still change the store.
TEST_F(SettingsUtils, PlainPutAndDeleteWhenTheExtendedFormsAreMissing) {
    g_store->offerPutEx = false;
    g_store->offerDeleteEx = false;
    ASSERT_EQ(utils.OpenKey(u"KX\\S-1-22-1-1000", false), S_OK);
    EXPECT_EQ(utils.SetDword(u"Notify", 0), S_OK);
    EXPECT_EQ(utils.PutKey(false), S_OK);
    EXPECT_EQ(g_store->putKeyExCalls, 0);
    EXPECT_EQ(g_store->Value(u"KX\\S-1-22-1-1000", u"Notify")->dword, 0u);
    EXPECT_EQ(utils.DeleteKey(u"KX\\S-1-22-1-1000\\acct1", false), S_OK);
    EXPECT_EQ(g_store->deleteKeyCalls, 1);
    EXPECT_EQ(g_store->Find(u"KX\\S-1-22-1-1000\\acct1"), nullptr);

    // Only the delete gets its extended form back. As with PutKey, false asks for a silent
    // operation.
    g_store->offerDeleteEx = true;
    EXPECT_EQ(utils.DeleteKey(u"KX\\S-1-22-1-1000\\acct2", false), S_OK);
    EXPECT_TRUE(g_store->lastDeleteSilent);
    EXPECT_EQ(utils.DeleteKey(u"KX\\nothing", true), VXSETTINGS_E_NOTFOUND);
}

// Notify is seeded as 1, so writing 1 reports no change and writing 2 reports one.
TEST_F(SettingsUtils, SetDwordIfChangedWritesOnlyADifferentValue) {
    ASSERT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    bool changed = false;
    EXPECT_EQ(utils.SetDwordIfChanged(u"Notify", 1, changed), S_OK);
    EXPECT_FALSE(changed);
    EXPECT_EQ(utils.SetDwordIfChanged(u"Notify", 2, changed), S_OK);
    EXPECT_TRUE(changed);
    // An absent value counts as different even from 0. The number preset to 9 shows that the 0
    // read afterwards really came from the key, and no put is needed for the same instance to see
    // it.
    EXPECT_EQ(utils.SetDwordIfChanged(u"Absent", 0, changed), S_OK);
    DWORD value = 9;
    EXPECT_EQ(utils.GetDword(u"Absent", value), S_OK);
    EXPECT_EQ(value, 0u);
}

TEST_F(SettingsUtils, EnumerationsKeepWhatTheyGatheredBeforeAFailure) {
    std::vector<std::u16string> names;
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\S-1-22-1-1000", names), S_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"acct1", u"acct2"}));
    EXPECT_EQ(utils.EnumSubKeys(u"", names), E_INVALIDARG);
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\none", names), VXSETTINGS_E_NOTFOUND);

    // The fake hands out entry 0 without an object. The enumeration skips it and still succeeds,
    // which leaves acct2 alone in the list.
    g_store->itemWithoutObjectAt = 0;
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\S-1-22-1-1000", names), S_OK);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"acct2"}));
    g_store->itemWithoutObjectAt = -1;

    ASSERT_EQ(utils.GetKey(u"KX\\S-1-22-1-1000"), S_OK);
    std::vector<std::pair<std::u16string, DWORD>> values;
    EXPECT_EQ(utils.EnumValues(values), S_OK);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1], (std::pair<std::u16string, DWORD>{u"Notify", VXSET_TYPE_DWORD}));

    // Entries are numbered from 0, so a failure at 2 leaves the first two values gathered. The
    // vector still held three from the call before; a size of 2 and not 5 shows that each
    // enumeration starts by clearing it.
    g_store->itemFailureAt = 2;
    EXPECT_EQ(utils.EnumValues(values), E_OUTOFMEMORY);
    EXPECT_EQ(values.size(), 2u);
    // The same rule for subkeys: acct1 at 0 is kept, and the failure at 1 ends the listing.
    g_store->itemFailureAt = 1;
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\S-1-22-1-1000", names), E_OUTOFMEMORY);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"acct1"}));

    g_store->offerNameLists = false;
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\S-1-22-1-1000", names), E_NOINTERFACE);
}

TEST_F(SettingsUtils, ValueAndBlobObjects) {
    ASSERT_EQ(utils.OpenKey(u"KX\\S-1-22-1-1000", false), S_OK);
    auto* blob = new vxfake::CFakeMemory({9, 8});
    EXPECT_EQ(utils.SetBlobObject(u"UIState", blob), S_OK);
    // Must start null, because GetBlobObject releases whatever object the pointer already holds
    // before it stores the new one.
    IVorMemory* read = nullptr;
    EXPECT_EQ(utils.GetBlobObject(u"UIState", read), S_OK);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetSize(), 2u);
    // A second read replaces and releases the first object.
    EXPECT_EQ(utils.GetBlobObject(u"UIState", read), S_OK);
    // One release is enough after two reads, since the second read gave up the first object. The
    // blob has its own release for the reference made by new.
    read->Release();
    blob->Release();

    IVorBase* value = nullptr;
    EXPECT_EQ(utils.GetValueObject(u"WinUserName", value), S_OK);
    ASSERT_NE(value, nullptr);
    value->Release();
    value = nullptr;
    EXPECT_EQ(utils.GetValueObject(u"Missing", value), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(value, nullptr);

    // With these interfaces withheld the object and QWORD calls answer E_POINTER, although the key
    // itself is still open.
    g_store->offerKeyValues = false;
    g_store->offerKeyQword = false;
    ULONGLONG big = 0;
    EXPECT_EQ(utils.GetValueObject(u"WinUserName", value), E_POINTER);
    EXPECT_EQ(utils.GetQword(u"Big", big), E_POINTER);
    EXPECT_EQ(utils.SetQword(u"Big", 1), E_POINTER);
}

// No token has a value here; paths without tokens expand to themselves.
BOOL NoTokens(const WCHAR*, CStringW&) {
    return FALSE;
}

// The file-backed store through the object manager.
class SettingsFileStore : public ::testing::Test {
protected:
    void SetUp() override {
        g_store = std::make_shared<FakeSettingsStore>();
        folder = std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
                 "settingsfile";
        std::filesystem::create_directories(folder);
        windowsFolder = HostPathToWindows(folder.string()).windowsPath;
        // Stands in for object creation and accepts one pair of class and interface, so a request
        // for other ids makes OpenFileStore fail. The cast to ISettingsManager matters because the
        // result travels as a void pointer and is used as that interface. Nothing is captured;
        // g_store is read when the object is created.
        manager->create = [](const vxfake::CFakeObjectManager::Creation& creation, void** out) {
            if (creation.objectId != CLSID_VxSettingsFile || creation.iid != IID_ISettingsManager) {
                return VOR_E_INVALIDARG;
            }
            *out = static_cast<ISettingsManager*>(new CFakeSettingsManager(g_store, true));
            return VOR_S_OK;
        };
    }

    std::filesystem::path folder;
    std::u16string windowsFolder;
    teststate::CFakeRuntimeManager manager;
    // The module path expected in the first test, C:\runtime\vxSet.dll, is this folder with the
    // module's name added.
    testruntime::CScope runtimeFolder{u"C:\\runtime"};
    teststate::CTokenHookScope tokens{&NoTokens};
};

TEST_F(SettingsFileStore, OpensReadsWritesAndSavesOnClose) {
    CSettingsUtils utils;
    ASSERT_EQ(utils.OpenFileStore(windowsFolder.c_str(), u"ui.dat", true), S_OK);
    EXPECT_TRUE(utils.IsInitialized());
    ASSERT_EQ(manager->creations.size(), 1u);
    EXPECT_EQ(manager->creations[0].modulePath, u"C:\\runtime\\vxSet.dll");
    // The folder and file name arrive as one path, joined by a single backslash.
    EXPECT_EQ(g_store->openedFile, windowsFolder + u"\\ui.dat");
    EXPECT_EQ(g_store->openedMode, VXSET_FILE_CREATE);

    ASSERT_EQ(utils.OpenKey(u"UI", true), S_OK);
    EXPECT_EQ(utils.SetDword(u"Width", 640), S_OK);
    EXPECT_EQ(utils.PutKey(false), S_OK);
    // PutKey moves values into the store but does not write the file; that happens once, in Close.
    // Code that skips Close has not saved its file.
    EXPECT_EQ(g_store->saveFileCalls, 0);
    EXPECT_EQ(utils.Close(), S_OK);
    EXPECT_EQ(g_store->saveFileCalls, 1);
    EXPECT_EQ(g_store->Value(u"UI", u"Width")->dword, 640u);

    // Opening without create asks for mode 1; a failed save is the result of Close.
    ASSERT_EQ(utils.OpenFileStore(windowsFolder.c_str(), u"ui.dat", false), S_OK);
    EXPECT_EQ(g_store->openedMode, VXSET_FILE_OPEN);
    // The manager's code comes back translated from Close, so its result has to be checked to
    // learn that the save failed.
    g_store->saveFileFailure = VXSET_E_NOTFOUND;
    EXPECT_EQ(utils.Close(), VXSETTINGS_E_NOTFOUND);
    // The injected save failure is still set, so success here means that no second save was tried.
    EXPECT_EQ(utils.Close(), S_OK);  // released either way
}

TEST_F(SettingsFileStore, Failures) {
    CSettingsUtils utils;
    EXPECT_EQ(utils.OpenFileStore(u"", u"ui.dat", true), E_INVALIDARG);
    EXPECT_EQ(utils.OpenFileStore(windowsFolder.c_str(), nullptr, true), E_INVALIDARG);
    EXPECT_EQ(utils.OpenFileStore(u"%NOSUCHTOKEN%\\x", u"ui.dat", true), HRESULT(0x80070003u));
    // Create covers the file and not its folder: a missing folder is refused even with create set.
    EXPECT_EQ(utils.OpenFileStore((windowsFolder + u"\\missing").c_str(), u"ui.dat", true),
              E_ACCESSDENIED);
    g_store->openFileFailure = VXSET_E_NOTFOUND;
    EXPECT_EQ(utils.OpenFileStore(windowsFolder.c_str(), u"ui.dat", false), VXSETTINGS_E_NOTFOUND);
    // Unlike Close, which keeps the flag, opens that fail from the start leave the instance
    // uninitialized.
    EXPECT_FALSE(utils.IsInitialized());
}

}  // namespace
