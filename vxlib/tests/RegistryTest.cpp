/*
 * Exercises CRegKey against a test registry that is filled anew for each test. The fixture opens
 * the store, seeds one key with values of many types and opens that key as m_key; the tests then
 * query, set, delete and enumerate through it. Most checks look at three things together: the
 * boolean result, the code from GetLastError and whether the caller's output was left alone. Sizes
 * are in bytes throughout, so a UTF-16 unit counts as two.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/registry/RegistryTestSupport.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxRegistry.h"

namespace {

using vxLib::CRegKey;
using vxreg::RegSeed;

constexpr const WCHAR* kKey = u"Software\\Vorlinde\\Test";

// Gives the bytes of the text without a terminator, which is how the "bare" value gets stored
// unterminated: u"whole" makes exactly 10 bytes.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store must have opened before anything is seeded. ASSERT ends SetUp on failure, and
        // the test body is then skipped by the framework.
        ASSERT_EQ(m_registry.OpenError(), ERROR_SUCCESS);
        // NamesIntoIndexCollections depends on this list: it expects nine values with "sz" first,
        // so adding or moving a seed means changing that test too. The three bytes of "odd" cannot
        // be divided into whole UTF-16 units, which makes it an invalid string.
        ASSERT_EQ(m_registry.Seed({
                      RegSeed::Sz(HKEY_LOCAL_MACHINE, kKey, u"sz", u"text"),
                      RegSeed::ExpandSz(HKEY_LOCAL_MACHINE, kKey, u"expand", u"%VXROOT%\\x"),
                      RegSeed::MultiSz(HKEY_LOCAL_MACHINE, kKey, u"multi", {u"a", u"b"}),
                      RegSeed::Raw(HKEY_LOCAL_MACHINE, kKey, u"bare", REG_SZ, Utf16Bytes(u"whole")),
                      RegSeed::Raw(HKEY_LOCAL_MACHINE, kKey, u"odd", REG_SZ, {'a', 0, 0}),
                      RegSeed::Dword(HKEY_LOCAL_MACHINE, kKey, u"dword", 7),
                      RegSeed::Qword(HKEY_LOCAL_MACHINE, kKey, u"qword", 0x1122334455667788ull),
                      RegSeed::Binary(HKEY_LOCAL_MACHINE, kKey, u"bin4", {1, 2, 3, 4}),
                      RegSeed::Binary(HKEY_LOCAL_MACHINE, kKey, u"empty", {}),
                  }),
                  ERROR_SUCCESS);
        // Full access is needed because tests also set and delete values and subkeys through this
        // handle.
        ASSERT_TRUE(m_key.Open(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS));
    }

    vxreg::CRegistryTestStore m_registry;
    CRegKey m_key;
};

// QueryString accepts REG_SZ and REG_EXPAND_SZ, with or without a stored terminator. It reports
// ERROR_INVALID_DATA for other types and for a broken length, while a missing value keeps the
// registry's own error.
TEST_F(RegistryTest, QueryStringChecksTypeAndTerminator) {
    struct Case {
        const WCHAR* name;
        bool ok;
        DWORD error;
        const WCHAR* value;
    } cases[] = {
        {u"sz", true, ERROR_SUCCESS, u"text"},
        {u"expand", true, ERROR_SUCCESS, u"%VXROOT%\\x"},  // never expanded
        {u"bare", true, ERROR_SUCCESS, u"whole"},          // stored without terminator
        {u"multi", false, ERROR_INVALID_DATA, u"keep"},
        {u"odd", false, ERROR_INVALID_DATA, u"keep"},
        {u"dword", false, ERROR_INVALID_DATA, u"keep"},
        {u"missing", false, ERROR_FILE_NOT_FOUND, u"keep"},
    };
    for (const Case& c : cases) {
        // The string starts as "keep" for every case, so the failing rows prove that a failed
        // query does not change the caller's value.
        CStringW value(u"keep");
        EXPECT_EQ(m_key.QueryString(c.name, value), c.ok)
            << ::testing::PrintToString(std::u16string(c.name));
        EXPECT_EQ(m_key.GetLastError(), c.error);
        EXPECT_EQ(value.Str(), c.value);
    }
}

// Unlike QueryString, this raw form accepts REG_MULTI_SZ but refuses a string stored without its
// terminator, since it has no room of its own in which to add one.
TEST_F(RegistryTest, QueryStringValueTakesMultiStringsButNeedsTheTerminator) {
    WCHAR buffer[16];
    DWORD size = sizeof buffer;
    EXPECT_TRUE(m_key.QueryStringValue(u"multi", buffer, size));
    // The two strings take two units each and the closing empty string one more: 5 units, 10
    // bytes.
    EXPECT_EQ(size, 10u);
    size = sizeof buffer;
    EXPECT_FALSE(m_key.QueryStringValue(u"bare", buffer, size));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
    size = 0;
    EXPECT_TRUE(m_key.QueryStringValue(u"bare", nullptr, size));  // the size only
    // With a null buffer only the size is asked for, so the missing terminator is no error. The 10
    // bytes are the five units of u"whole" alone.
    EXPECT_EQ(size, 10u);
    size = 0;
    // A real buffer with size 0 is refused as a bad parameter; it is not taken for a size query,
    // which needs the null pointer.
    EXPECT_FALSE(m_key.QueryStringValue(u"sz", buffer, size));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_PARAMETER);
    size = sizeof buffer;
    EXPECT_FALSE(m_key.QueryStringValue(u"bin4", buffer, size));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
}

TEST_F(RegistryTest, FixedSizeValuesCheckTheirType) {
    DWORD dword = 99;
    EXPECT_TRUE(m_key.QueryDWORDValue(u"dword", dword));
    EXPECT_EQ(dword, 7u);
    dword = 99;
    // This binary has the right size of four bytes, so only the type check can reject it.
    EXPECT_FALSE(m_key.QueryDWORDValue(u"bin4", dword));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
    EXPECT_FALSE(m_key.QueryDWORDValue(u"qword", dword));
    // The qword is wrong in type and in size, and the size wins: eight bytes do not fit into four,
    // so the error is ERROR_MORE_DATA. In the opposite case further down, a dword fits into the
    // qword's room and the type check reports ERROR_INVALID_DATA.
    EXPECT_EQ(m_key.GetLastError(), ERROR_MORE_DATA);
    // Still the 99 set before both failures: a failed query must not leave partial data in the
    // output.
    EXPECT_EQ(dword, 99u);

    LONG signedValue = 0;
    EXPECT_TRUE(m_key.SetDWORDValue(u"signed", LONG(-2)));
    EXPECT_TRUE(m_key.QueryDWORDValue(u"signed", signedValue));
    EXPECT_EQ(signedValue, -2);

    ULONGLONG qword = 0;
    EXPECT_TRUE(m_key.QueryQWORDValue(u"qword", qword));
    EXPECT_EQ(qword, 0x1122334455667788ull);
    EXPECT_FALSE(m_key.QueryQWORDValue(u"dword", qword));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
    EXPECT_TRUE(m_key.SetQWORDValue(u"q2", 5));
    EXPECT_TRUE(m_key.QueryQWORDValue(u"q2", qword));
    EXPECT_EQ(qword, 5u);
}

TEST_F(RegistryTest, StringsAndBinariesRoundTrip) {
    // A type that is not a string type is turned down before any registry call, so no error code
    // is recorded. A caller that looks only at GetLastError would miss this failure.
    EXPECT_FALSE(m_key.SetStringValue(u"bad", u"x", REG_DWORD));
    EXPECT_EQ(m_key.GetLastError(), ERROR_SUCCESS);  // the registry was not called
    DWORD type = 0;
    DWORD size = 0;
    // Confirms that the refused call stored nothing under the name.
    EXPECT_FALSE(m_key.QueryValue(u"bad", nullptr, &type, nullptr, &size));

    EXPECT_TRUE(m_key.SetStringValue(u"s", CStringW(u"v")));
    EXPECT_TRUE(m_key.QueryValue(u"s", nullptr, &type, nullptr, &size));
    EXPECT_EQ(type, REG_SZ);
    // One character and the terminator: 2 units, 4 bytes.
    EXPECT_EQ(size, 4u);
    // The length is found by walking to the empty string that ends the list. The literal's own
    // terminator after the last \0 supplies it: 3 + 2 + 1 units make the 12 bytes.
    EXPECT_TRUE(m_key.SetStringValue(u"m", u"ab\0c\0", REG_MULTI_SZ));
    EXPECT_TRUE(m_key.QueryValue(u"m", nullptr, &type, nullptr, &size));
    EXPECT_EQ(size, 12u);  // "ab", "c" and the closing empty string
    EXPECT_TRUE(m_key.SetStringValue(u"m0", u"", REG_MULTI_SZ));
    EXPECT_TRUE(m_key.QueryValue(u"m0", nullptr, &type, nullptr, &size));
    // An empty list is stored as two units, not as the single terminator of the literal.
    EXPECT_EQ(size, 4u);

    vxLib::CMemoryBuffer buffer;
    EXPECT_TRUE(m_key.QueryBinaryValue(u"bin4", buffer));
    ASSERT_EQ(buffer.GetSize(), 4u);
    EXPECT_EQ(static_cast<const BYTE*>(buffer.GetData())[3], 4);
    EXPECT_TRUE(m_key.SetBinaryValue(u"copy", buffer));
    BYTE raw[8];
    // The size goes in as the room of the buffer, 8, and comes out as the bytes read, 4.
    size = sizeof raw;
    EXPECT_TRUE(m_key.QueryBinaryValue(u"copy", raw, size));
    EXPECT_EQ(size, 4u);
    // The buffer still holds the four bytes of "bin4" here, so size 0 shows that reading an empty
    // value succeeds and replaces the old content.
    EXPECT_TRUE(m_key.QueryBinaryValue(u"empty", buffer));
    EXPECT_EQ(buffer.GetSize(), 0u);
    EXPECT_FALSE(m_key.QueryBinaryValue(u"dword", buffer));
    EXPECT_EQ(m_key.GetLastError(), ERROR_INVALID_DATA);
    EXPECT_TRUE(m_key.DeleteValue(u"copy"));
    EXPECT_FALSE(m_key.DeleteValue(u"copy"));
    EXPECT_EQ(m_key.GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, OpenCreateAttachAndDetach) {
    CRegKey key;
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Missing", KEY_READ));
    EXPECT_EQ(key.GetLastError(), ERROR_FILE_NOT_FOUND);
    // With the last argument true, a missing key is created, along with the missing parent that
    // the call above failed to open.
    EXPECT_TRUE(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Missing\\Deep", KEY_ALL_ACCESS, true));
    EXPECT_TRUE(key.IsOpen());
    EXPECT_FALSE(key.Create(HKEY_LOCAL_MACHINE, nullptr, KEY_READ));
    EXPECT_EQ(key.GetLastError(), ERROR_INVALID_PARAMETER);

    CRegKey other;
    ASSERT_TRUE(other.Open(HKEY_LOCAL_MACHINE, kKey, KEY_READ));
    // Attach moves the handle: the source is closed afterwards, so the two objects never both own
    // it.
    EXPECT_TRUE(key.Attach(other));
    EXPECT_FALSE(other.IsOpen());
    CStringW value;
    EXPECT_TRUE(key.QueryString(u"sz", value));
    // Detach hands the raw handle to the caller, who must see that it gets closed. Here the next
    // CRegKey takes it over.
    HKEY raw = key.Detach();
    EXPECT_FALSE(key.IsOpen());
    CRegKey owner(raw);
    EXPECT_TRUE(owner.QueryString(u"sz", value));
    owner = raw;  // the same handle: nothing changes
    EXPECT_TRUE(owner.QueryString(u"sz", value));
    EXPECT_TRUE(owner.Close());
    EXPECT_FALSE(owner.IsOpen());
}

// Opening a key that exists but is denied must give ERROR_ACCESS_DENIED, distinct from the
// ERROR_FILE_NOT_FOUND of a missing one.
TEST_F(RegistryTest, DenialIsReportedWithTheRegistryError) {
    ASSERT_EQ(m_registry.Seed({RegSeed::Key(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Locked")}),
              ERROR_SUCCESS);
    m_registry.DenyAccess(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Locked");
    CRegKey key;
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Locked", KEY_READ));
    EXPECT_EQ(key.GetLastError(), ERROR_ACCESS_DENIED);
}

// Creating a volatile key over an existing non-volatile one discards the old key with its whole
// subtree. If the existing key is already volatile, it is opened with its values intact. Callers
// must therefore expect stored data to vanish in the first case.
TEST_F(RegistryTest, VolatileCreateReplacesANonVolatileTree) {
    ASSERT_EQ(
        m_registry.Seed({RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\V\\Old\\Child", u"x", u"y")}),
        ERROR_SUCCESS);
    CRegKey key;
    ASSERT_TRUE(
        key.Create(HKEY_LOCAL_MACHINE, u"Software\\V\\Old", KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
    CRegKey child;
    // The seeded child went away with the old tree, which shows that the key was replaced and not
    // merely reopened.
    EXPECT_FALSE(child.Open(HKEY_LOCAL_MACHINE, u"Software\\V\\Old\\Child", KEY_READ));
    // Now volatile: a non-volatile child is refused, so the key is what was asked.
    EXPECT_FALSE(child.Create(HKEY_LOCAL_MACHINE, u"Software\\V\\Old\\New", KEY_READ));
    EXPECT_EQ(child.GetLastError(), ERROR_CHILD_MUST_BE_VOLATILE);

    // An existing volatile key is opened and kept, with what it holds.
    ASSERT_TRUE(key.SetDWORDValue(u"kept", DWORD(1)));
    CRegKey again;
    ASSERT_TRUE(
        again.Create(HKEY_LOCAL_MACHINE, u"Software\\V\\Old", KEY_ALL_ACCESS, REG_OPTION_VOLATILE));
    DWORD kept = 0;
    EXPECT_TRUE(again.QueryDWORDValue(u"kept", kept));
    EXPECT_EQ(kept, 1u);
    // Gone at the next boot.
    ASSERT_EQ(m_registry.Reboot("boot-2"), ERROR_SUCCESS);
    EXPECT_FALSE(child.Open(HKEY_LOCAL_MACHINE, u"Software\\V\\Old", KEY_READ));
}

TEST_F(RegistryTest, DeleteKeyAndDeleteEmptyKey) {
    ASSERT_EQ(
        m_registry.Seed({RegSeed::Key(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\Tree\\Leaf"),
                         RegSeed::Key(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\Empty")}),
        ERROR_SUCCESS);
    // DeleteEmptyKey refuses a key with subkeys and leaves it in place, so DeleteKey can still
    // remove it below, including its leaf.
    EXPECT_FALSE(m_key.DeleteEmptyKey(u"Tree"));
    EXPECT_EQ(m_key.GetLastError(), ERROR_KEY_HAS_CHILDREN);
    EXPECT_TRUE(m_key.DeleteEmptyKey(u"Empty"));
    EXPECT_TRUE(m_key.DeleteKey(u"Tree"));
    CRegKey gone;
    EXPECT_FALSE(gone.Open(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\Tree", KEY_READ));
}

// Copies the entries out in index order, so tests can compare them after or without releasing the
// collection. The buffer's room is passed in bytes, not characters.
std::vector<std::u16string> Names(IVorIndexValueCollection* collection) {
    std::vector<std::u16string> names;
    for (DWORD i = 0; i < collection->GetCount(); ++i) {
        WCHAR name[64];
        EXPECT_TRUE(collection->GetStringW(i, name, sizeof name));
        names.emplace_back(name);
    }
    return names;
}

TEST_F(RegistryTest, NamesIntoIndexCollections) {
    ASSERT_EQ(m_registry.Seed({RegSeed::Key(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\b"),
                               RegSeed::Key(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\A")}),
              ERROR_SUCCESS);
    IVorIndexValueCollection* names = nullptr;
    ASSERT_TRUE(m_key.GetSubKeyNames(&names));
    // Seeded as "b" then "A" but returned the other way round, so subkeys do not come in order of
    // creation. Values do start with the first one seeded: "sz" would not be first by name.
    EXPECT_EQ(Names(names), (std::vector<std::u16string>{u"A", u"b"}));
    // Each successful call hands over a new collection, which has to be released before the
    // pointer is used again.
    names->Release();
    ASSERT_TRUE(m_key.GetValueNames(&names));
    EXPECT_EQ(Names(names).size(), 9u);
    EXPECT_EQ(Names(names)[0], u"sz");
    names->Release();

    CRegKey leaf;
    ASSERT_TRUE(leaf.Open(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Test\\A", KEY_READ));
    ASSERT_TRUE(leaf.GetSubKeyNames(&names));
    // No subkeys is a success with an empty collection, and that too must be released.
    EXPECT_EQ(names->GetCount(), 0u);
    names->Release();
    CRegKey closed;
    EXPECT_FALSE(closed.GetValueNames(&names));
    // The pointer still held the released collection before this call. The failure clears it, so a
    // caller cannot use or release a stale object.
    EXPECT_EQ(names, nullptr);
}

}  // namespace
