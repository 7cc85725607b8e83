// The settings utilities against the runtime's own settings manager and its
// file-backed store: what one instance writes, another reads back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "include/ModuleLoader.h"
#include "include/SettingsUtils.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPersist.h"

namespace CPersist = vxLib::CPersist;

namespace {

// Every test that goes through writer and reader on this path shares its parent key, and the
// subkey listing below expects UtilsStore to be the one child of that parent. A second key under
// S-1-22-1-4242 would have to be added to that expectation.
constexpr const WCHAR* kKey = u"KX\\S-1-22-1-4242\\UtilsStore";

// No installation here: paths without tokens expand to themselves.
BOOL NoTokens(const WCHAR*, CStringW&) {
    return FALSE;
}

// The fixture gives each test two initialized instances over one store, so a value that writer
// holds but has not put cannot pass for a stored one. The members are destroyed in reverse order,
// so both instances are gone before the store is.
class SettingsUtilsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on a store that
        // did not come up.
        ASSERT_TRUE(store.Ok());
        ASSERT_EQ(writer.Init(), S_OK);
        ASSERT_EQ(reader.Init(), S_OK);
    }

    CRealSettingsStore store;
    CSettingsUtils writer;
    CSettingsUtils reader;
};

TEST_F(SettingsUtilsStore, TypedValuesReachAnotherInstanceOnPutKey) {
    ASSERT_EQ(writer.OpenKey(kKey, true), S_OK);
    const BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(writer.SetDword(u"ListView", 7), S_OK);
    ASSERT_EQ(writer.SetBool(u"Flag", true), S_OK);
    ASSERT_EQ(writer.SetString(u"UserProfileDir", u"C:\\home\\ann"), S_OK);
    ASSERT_EQ(writer.SetString(u"Empty", u""), S_OK);
    ASSERT_EQ(writer.SetBinary(u"UIState", bytes, 3), S_OK);
    // The two halves differ, 5 in the high and 6 in the low 32 bits, so a read that swaps or drops
    // one of them cannot give the same number.
    ASSERT_EQ(writer.SetQword(u"Big", 0x0000000500000006ull), S_OK);
    // The put has to come before the reader opens the key, since the reader is meant to see what
    // was stored and not what the writer still holds.
    ASSERT_EQ(writer.PutKey(true), S_OK);

    // Another case of the same path finds the same key.
    ASSERT_EQ(reader.GetKey(u"kx\\s-1-22-1-4242\\utilsstore"), S_OK);
    DWORD number = 0;
    bool flag = false;
    ULONGLONG big = 0;
    // The text starts non-empty so that the later read of Empty proves that an empty string
    // replaces what was there.
    std::u16string text = u"stale";
    EXPECT_EQ(reader.GetDword(u"ListView", number), S_OK);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(reader.GetBool(u"Flag", flag), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetString(u"UserProfileDir", text), S_OK);
    EXPECT_EQ(text, u"C:\\home\\ann");
    EXPECT_EQ(reader.GetString(u"Empty", text), S_OK);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(reader.GetQword(u"Big", big), S_OK);
    EXPECT_EQ(big, 0x0000000500000006ull);

    // Absent values and another type give the manager's codes.
    EXPECT_EQ(reader.GetDword(u"Missing", number), VXSETTINGS_E_NOTFOUND);
    // The text is made stale again because the read of Empty has just cleared it; otherwise the
    // check that a failed read empties its output would prove nothing.
    text = u"stale";
    EXPECT_EQ(reader.GetString(u"Missing", text), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(text, u"");
    // A present value of the wrong type has its own code, so a caller can tell it from an absent
    // one.
    EXPECT_EQ(reader.GetDword(u"UserProfileDir", number), HRESULT(0x80028CA0u));

    std::vector<std::pair<std::u16string, DWORD>> values;
    ASSERT_EQ(reader.EnumValues(values), S_OK);
    std::sort(values.begin(), values.end());
    // Flag is listed as REG_DWORD: SetBool stores a number and there is no separate type for it.
    const std::vector<std::pair<std::u16string, DWORD>> expected = {
        {u"Big", REG_QWORD},      {u"Empty", REG_SZ},       {u"Flag", REG_DWORD},
        {u"ListView", REG_DWORD}, {u"UIState", REG_BINARY}, {u"UserProfileDir", REG_SZ}};
    EXPECT_EQ(values, expected);

    // A deleted value and a deleted key are gone for the other instance too.
    ASSERT_EQ(writer.DeleteValue(u"ListView"), S_OK);
    ASSERT_EQ(writer.PutKey(false), S_OK);
    // An instance that still has this path open answers GetKey from the key it holds, so without
    // the release the reader could go on showing ListView as it was before the put.
    reader.ReleaseKey();
    ASSERT_EQ(reader.GetKey(kKey), S_OK);
    EXPECT_EQ(reader.GetDword(u"ListView", number), VXSETTINGS_E_NOTFOUND);
    std::vector<std::u16string> names;
    ASSERT_EQ(reader.EnumSubKeys(u"KX\\S-1-22-1-4242", names), S_OK);
    EXPECT_EQ(names, std::vector<std::u16string>{u"UtilsStore"});
    // DeleteKey takes the full path and works on the store directly, with no PutKey after it.
    ASSERT_EQ(writer.DeleteKey(kKey, true), S_OK);
    reader.ReleaseKey();
    EXPECT_EQ(reader.OpenKey(kKey, false), VXSETTINGS_E_NOTFOUND);
}

// The same kind of round trip, with a file in place of the machine's store. The first instance is
// closed before the second opens the file, so the width can reach the second one only through the
// disk.
TEST_F(SettingsUtilsStore, TheFileBackedStoreKeepsItsValuesInTheFile) {
    teststate::CRealRuntimeManager manager;
    teststate::CTokenHookScope tokens(&NoTokens);
    testruntime::CScope runtimeFolder;
    const std::filesystem::path folder =
        std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
        "settingsfile-real";
    std::filesystem::create_directories(folder);
    // A file left by an earlier run would let the open without create succeed and break the first
    // check. Removing a file that does not exist is no error.
    std::filesystem::remove(folder / "ui.dat");
    // The utilities take a Windows path and the filesystem checks take the host's; both name the
    // same folder.
    const std::u16string windowsFolder = HostPathToWindows(folder.string()).windowsPath;

    CSettingsUtils file;
    // Without create, a missing file is not made.
    EXPECT_NE(file.OpenFileStore(windowsFolder.c_str(), u"ui.dat", false), S_OK);
    EXPECT_FALSE(std::filesystem::exists(folder / "ui.dat"));

    ASSERT_EQ(file.OpenFileStore(windowsFolder.c_str(), u"ui.dat", true), S_OK);
    ASSERT_EQ(file.OpenKey(u"UI", true), S_OK);
    ASSERT_EQ(file.SetDword(u"Width", 640), S_OK);
    ASSERT_EQ(file.PutKey(false), S_OK);
    ASSERT_EQ(file.Close(), S_OK);
    EXPECT_TRUE(std::filesystem::exists(folder / "ui.dat"));

    // A new instance starts with no open key, so the 640 it reads cannot be left over from the
    // first one.
    CSettingsUtils again;
    ASSERT_EQ(again.OpenFileStore(windowsFolder.c_str(), u"ui.dat", false), S_OK);
    ASSERT_EQ(again.GetKey(u"UI"), S_OK);
    DWORD width = 0;
    EXPECT_EQ(again.GetDword(u"Width", width), S_OK);
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(again.Close(), S_OK);

    // The machine's store never saw the file's key.
    EXPECT_EQ(writer.OpenKey(u"UI", false), VXSETTINGS_E_NOTFOUND);
}

}  // namespace

namespace {

// Persisted values written to a key of the settings manager and read back
// from the same key as another process would see it after the put.
TEST_F(SettingsUtilsStore, PersistedValuesRoundTripThroughTheManagersKeys) {
    CSettingsManagerRef ref;
    vxLib::CVorPtr<ISettingsManager> manager;
    ASSERT_EQ(ref.Acquire(reinterpret_cast<ISettingsManager**>(&manager)), VOR_S_OK);
    vxLib::CVorPtr<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\PersistStore", reinterpret_cast<ISettingsKey**>(&key)),
              VOR_S_OK);
    // The sixteen bytes run from 01 to 10 in hex and all differ, so fields written or read in the
    // wrong order would change the comparison.
    const GUID guid = MakeGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");
    vxLib::CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    // The object stores its text under the number 3, and the check after the read has to ask for
    // the same number.
    data->SetStringW(3, u"three");
    ASSERT_TRUE(CPersist::Write(int8_t(-2), u"i8", true, nullptr, true, key.Get()));
    ASSERT_TRUE(
        CPersist::Write(uint64_t(0x0102030405060708ull), u"u64", true, nullptr, true, key.Get()));
    ASSERT_TRUE(CPersist::Write(guid, u"guid", true, nullptr, true, key.Get()));
    ASSERT_TRUE(CPersist::Write(std::string("narrow"), u"a", true, nullptr, true, key.Get()));
    ASSERT_TRUE(CPersist::Write(std::u16string(u"wide"), u"w", true, nullptr, true, key.Get()));
    // An empty string is written as a value that exists: reading it back succeeds and replaces the
    // preset x, while the missing value at the end makes Read return false.
    ASSERT_TRUE(CPersist::Write(std::u16string(), u"empty", true, nullptr, true, key.Get()));
    ASSERT_TRUE(CPersist::Write(data.Get(), u"o", true, nullptr, true, key.Get()));
    // The reads below go through a second key object, fetched after this put, so they do not lean
    // on what the first one still holds.
    ASSERT_EQ(manager->PutKey(key.Get()), VOR_S_OK);

    vxLib::CVorPtr<ISettingsKey> stored;
    ASSERT_EQ(manager->GetKey(u"kx\\persiststore", reinterpret_cast<ISettingsKey**>(&stored)),
              VOR_S_OK);
    int8_t i8 = 0;
    uint64_t u64 = 0;
    GUID back{};
    std::string narrow;
    std::u16string wide, empty = u"x";
    vxLib::CVorPtr<IVorDataObject> loaded;
    // Read is given the bare object pointer and cannot hand back a new object through it, so the
    // collection must exist beforehand and is filled in place.
    loaded.Attach(vxLib::CreateKeyValueCollection());
    EXPECT_TRUE(CPersist::Read(i8, u"i8", true, nullptr, true, stored.Get()));
    EXPECT_EQ(i8, -2);
    EXPECT_TRUE(CPersist::Read(u64, u"u64", true, nullptr, true, stored.Get()));
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_TRUE(CPersist::Read(back, u"guid", true, nullptr, true, stored.Get()));
    EXPECT_EQ(back, guid);
    EXPECT_TRUE(CPersist::Read(narrow, u"a", true, nullptr, true, stored.Get()));
    EXPECT_EQ(narrow, "narrow");
    EXPECT_TRUE(CPersist::Read(wide, u"w", true, nullptr, true, stored.Get()));
    EXPECT_EQ(wide, u"wide");
    EXPECT_TRUE(CPersist::Read(empty, u"empty", true, nullptr, true, stored.Get()));
    EXPECT_EQ(empty, u"");
    ASSERT_TRUE(CPersist::Read(loaded.Get(), u"o", true, nullptr, true, stored.Get()));
    std::u16string three;
    EXPECT_TRUE(vxLib::ReadStringW(loaded.Get(), 3, three));
    EXPECT_EQ(three, u"three");
    LONG missing = 0;
    EXPECT_FALSE(CPersist::Read(missing, u"missing", true, nullptr, true, stored.Get()));
}

}  // namespace
