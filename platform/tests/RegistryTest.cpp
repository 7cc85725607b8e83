/*
 * Checks the registry API against a store that belongs to each test: open and create, value
 * queries, enumeration, deletion, access rights and volatile keys. Fixture tests fill the store
 * with seeds or API calls, act through handles, then look at the tree again, often through a
 * second handle or another root. Error codes are compared exactly, since callers branch on them.
 * Two later tests let threads and forked processes write one shared key and count what arrived.
 * The last test leaves the fixture aside and opens the default store, so it needs VX_ROOT in the
 * environment.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/identity/Identity.h"
#include "platform/registry/Registry.h"
#include "platform/registry/RegistryTestSupport.h"

namespace {

using vxreg::CRegistryTestStore;
using vxreg::RegSeed;

// Copies the code units as they lie in memory and adds no terminator: "abc" gives 6 bytes, not 8.
// Seeding these bytes as REG_SZ makes a string value that lacks its terminator.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
    std::vector<BYTE> bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

class RegistryTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running against a store that did not open.
    void SetUp() override { ASSERT_EQ(m_registry.OpenError(), ERROR_SUCCESS); }

    // A key handle that closes itself.
    struct Key {
        HKEY handle = nullptr;
        // Closes when the scope ends, also when an ASSERT leaves the test early. A copied Key
        // would close the same handle twice, so pass it by pointer or through the conversion
        // below.
        ~Key() {
            if (handle != nullptr) {
                RegCloseKey(handle);
            }
        }
        // Lets a Key stand wherever the API takes an HKEY; the Key still owns the handle.
        operator HKEY() const { return handle; }
    };

    // Creates or opens a key with the arguments most tests leave at their defaults. The handle
    // goes straight into key, so a successful call on a Key that already holds one would lose the
    // old handle unclosed.
    LSTATUS Create(HKEY root, const char16_t* path, Key* key, DWORD options = 0,
                   REGSAM access = KEY_ALL_ACCESS, DWORD* disposition = nullptr) {
        return RegCreateKeyExW(root, path, 0, nullptr, options, access, nullptr, &key->handle,
                               disposition);
    }

    // Collects names by asking for index 0, 1, 2 and so on until the call fails. Running out of
    // items is the expected end; another error is recorded as a test failure, and the names found
    // so far are still returned.
    std::vector<std::u16string> SubKeys(HKEY key) {
        std::vector<std::u16string> names;
        for (DWORD index = 0;; ++index) {
            WCHAR name[256];
            // Set anew for each call, because the call replaces the buffer size with the length of
            // the name it returned.
            DWORD length = 256;
            const LSTATUS error =
                RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (error != ERROR_SUCCESS) {
                EXPECT_EQ(error, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, length);
        }
    }

    // As a fixture member it outlives the Keys declared in a test body, so their handles close
    // while the store still exists.
    CRegistryTestStore m_registry;
};

// One call creates the whole path, and slashes at its start and end do not matter. Opening the
// parent in other letter case then reports an existing key, which shows that the missing parents
// were created on the way.
TEST_F(RegistryTest, CreateOpenAndCloseKeys) {
    Key created;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"\\Software\\Vorlinde\\Vx Client\\", &created, 0,
                     KEY_ALL_ACCESS, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
    Key again;
    ASSERT_EQ(
        Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\vorlinde", &again, 0, KEY_ALL_ACCESS, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, DWORD(REG_OPENED_EXISTING_KEY));

    // The rows cover letter case, a trailing backslash and the 32-bit and 64-bit view flags, which
    // here reach the same key. An empty path component is a bad parameter rather than a missing
    // key, and a path below HKEY_USERS does not fall through to the machine's tree.
    const struct {
        HKEY root;
        const char16_t* path;
        REGSAM access;
        LSTATUS error;
    } cases[] = {
        {HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Vx Client", KEY_READ, ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, u"software\\VORLINDE\\vx client\\", KEY_READ | KEY_WOW64_32KEY,
         ERROR_SUCCESS},
        {HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Missing", KEY_READ, ERROR_FILE_NOT_FOUND},
        {HKEY_USERS, u"Software\\Vorlinde", KEY_READ, ERROR_FILE_NOT_FOUND},
        {HKEY_LOCAL_MACHINE, u"Software\\\\Vorlinde", KEY_READ, ERROR_INVALID_PARAMETER},
        {again, u"Vx Client", KEY_READ | KEY_WOW64_64KEY, ERROR_SUCCESS},
        {reinterpret_cast<HKEY>(uintptr_t(0x4444)), u"x", KEY_READ, ERROR_INVALID_HANDLE},
        {reinterpret_cast<HKEY>(uintptr_t(0x80000005u)), u"x", KEY_READ, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // A new Key for each row starts at null, so the check on the handle below sees what this
        // row's call left there.
        Key opened;
        EXPECT_EQ(RegOpenKeyExW(c.root, c.path, 0, c.access, &opened.handle), c.error)
            << std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path));
        EXPECT_EQ(opened.handle == nullptr, c.error != ERROR_SUCCESS);
    }
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, nullptr),
              ERROR_INVALID_PARAMETER);
    // The path is well formed, so it is the option value 0x4 that gets refused.
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"x", &again, 0x4), ERROR_INVALID_PARAMETER);

    // Closing: predefined roots always succeed, a handle closes once.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    // The raw handle is taken out of the Key first. Otherwise its destructor would close the
    // handle again after the two deliberate closes below.
    HKEY handle = created.handle;
    created.handle = nullptr;
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(handle), ERROR_INVALID_HANDLE);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(handle, u"", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
}

// Seeds through two shortcut roots and reads through the full paths: HKEY_CURRENT_USER is the
// user's SID below HKEY_USERS, and HKEY_CLASSES_ROOT is Software\Classes below HKEY_LOCAL_MACHINE.
TEST_F(RegistryTest, CurrentUserAndClassesRootsMapIntoTheTree) {
    const std::u16string sid = vxplat::CurrentUserSid();
    ASSERT_EQ(m_registry.Seed({
                  RegSeed::Dword(HKEY_CURRENT_USER, u"Software\\App", u"Count", 3),
                  RegSeed::Sz(HKEY_CLASSES_ROOT, u"http\\shell\\open\\command", u"", u"open"),
              }),
              ERROR_SUCCESS);
    Key user;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_USERS, (sid + u"\\Software\\App").c_str(), 0, KEY_READ, &user.handle),
        ERROR_SUCCESS);
    DWORD value = 0;
    DWORD size = sizeof(value);
    EXPECT_EQ(
        RegQueryValueExW(user, u"count", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
        ERROR_SUCCESS);
    EXPECT_EQ(value, 3u);
    Key classes;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Classes\\HTTP\\shell\\open\\command", 0,
                            KEY_READ, &classes.handle),
              ERROR_SUCCESS);
}

// Sizes are in bytes and count the stored terminator. The path has 19 characters, so textSize is
// (19 + 1) * 2 = 40; "default" gives (7 + 1) * 2 = 16; "Bare" was stored without a terminator and
// stays at 6.
TEST_F(RegistryTest, QueryValueSizeRules) {
    const std::u16string text = u"C:\\Program Files\\Vx";
    ASSERT_EQ(m_registry.Seed({
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, u"K", u"VXRoot", text),
                  RegSeed::Raw(HKEY_LOCAL_MACHINE, u"K", u"Bare", REG_SZ, Utf16Bytes(u"abc")),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, u"K", u"", u"default"),
                  RegSeed::Qword(HKEY_LOCAL_MACHINE, u"K", u"Q", 0x0102030405060708ull),
                  RegSeed::Binary(HKEY_LOCAL_MACHINE, u"K", u"Empty", {}),
              }),
              ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"K", 0, KEY_READ, &key.handle), ERROR_SUCCESS);
    const DWORD textSize = DWORD(text.size() + 1) * 2;

    // sizeIn is the buffer size claimed to the call and sizeOut what must stand there afterwards.
    // A buffer that is too small still yields the needed size and the type, so a caller can
    // allocate and retry. For a missing value both variables keep what they held before: 520 and
    // 0xEEEE.
    const struct {
        const char16_t* name;
        bool withBuffer;
        DWORD sizeIn;
        LSTATUS error;
        DWORD sizeOut;
        DWORD type;
    } cases[] = {
        {u"VXRoot", false, 0, ERROR_SUCCESS, textSize, REG_SZ},              // size query
        {u"vxroot", true, textSize - 1, ERROR_MORE_DATA, textSize, REG_SZ},  // one short
        {u"VXROOT", true, textSize, ERROR_SUCCESS, textSize, REG_SZ},        // exact
        {u"VXRoot", true, 520, ERROR_SUCCESS, textSize, REG_SZ},             // larger
        {u"Bare", true, 520, ERROR_SUCCESS, 6, REG_SZ},                      // as written
        {nullptr, true, 520, ERROR_SUCCESS, 16, REG_SZ},                     // default value
        {u"", false, 0, ERROR_SUCCESS, 16, REG_SZ},
        {u"Q", true, 4, ERROR_MORE_DATA, 8, REG_QWORD},
        {u"Empty", true, 0, ERROR_SUCCESS, 0, REG_BINARY},
        {u"Missing", true, 520, ERROR_FILE_NOT_FOUND, 520, 0xEEEE},
    };
    for (const auto& c : cases) {
        // The real buffer has 520 bytes whatever size is claimed, and its 0xCC filling makes a
        // stray write visible.
        std::vector<BYTE> buffer(520, 0xCC);
        DWORD size = c.sizeIn;
        DWORD type = 0xEEEE;
        EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type,
                                   c.withBuffer ? buffer.data() : nullptr, &size),
                  c.error);
        EXPECT_EQ(size, c.sizeOut);
        EXPECT_EQ(type, c.type);
        if (c.error == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 0xCC) << "nothing is written on ERROR_MORE_DATA";
        }
    }
    std::vector<BYTE> buffer(520);
    DWORD size = 520;
    ASSERT_EQ(RegQueryValueExW(key, u"VXRoot", nullptr, nullptr, buffer.data(), &size),
              ERROR_SUCCESS);
    // Building the string from a bare pointer stops at the first zero unit, so this compares the
    // text without its terminator.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer.data())), text);
    // Existence and type without any size.
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Q", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_QWORD);
    // A data buffer without a size is refused, since the call could not know how much room there
    // is. Without a buffer, as above, the size may be left out.
    EXPECT_EQ(RegQueryValueExW(key, u"Q", nullptr, nullptr, buffer.data(), nullptr),
              ERROR_INVALID_PARAMETER);
    // The reserved argument must be null; even a pointer to a zero is refused.
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"Q", &reserved, nullptr, nullptr, &size),
              ERROR_INVALID_PARAMETER);
}

// Null data is accepted only together with size 0: "Null" claims 4 bytes and fails, "Nothing"
// claims none and is stored.
TEST_F(RegistryTest, SetAndDeleteValues) {
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Values", &key), ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExW(key, u"Flag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, u"Null", 0, REG_BINARY, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExW(key, u"Nothing", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
    // One byte above the limit, the smallest size that must be refused.
    const std::vector<BYTE> tooLarge(vxstore::kMaxValueSizeBytes + 1);
    EXPECT_EQ(RegSetValueExW(key, u"Big", 0, REG_BINARY, tooLarge.data(), DWORD(tooLarge.size())),
              ERROR_INVALID_PARAMETER);
    // Value names ignore letter case, so "FLAG" removes "Flag", and the second delete finds
    // nothing left.
    EXPECT_EQ(RegDeleteValueW(key, u"FLAG"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"Flag"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, u"flag", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
}

// Sub keys and values follow different orders: sub keys come back sorted, values as they were
// written. The seeds are out of alphabetical order on purpose, so the two can be told apart.
TEST_F(RegistryTest, EnumerationAndKeyInfo) {
    ASSERT_EQ(m_registry.Seed({
                  RegSeed::Key(HKEY_LOCAL_MACHINE, u"E\\beta"),
                  RegSeed::Key(HKEY_LOCAL_MACHINE, u"E\\Alpha"),
                  RegSeed::Key(HKEY_LOCAL_MACHINE, u"E\\Gamma-Longest"),
                  RegSeed::Dword(HKEY_LOCAL_MACHINE, u"E", u"Second", 2),
                  RegSeed::Binary(HKEY_LOCAL_MACHINE, u"E", u"First", {1, 2, 3, 4, 5, 6, 7}),
              }),
              ERROR_SUCCESS);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"E", 0, KEY_READ, &key.handle), ERROR_SUCCESS);
    // Sorting ignores letter case. A plain comparison of code units would put "beta" last, after
    // "Gamma-Longest".
    EXPECT_EQ(SubKeys(key), (std::vector<std::u16string>{u"Alpha", u"beta", u"Gamma-Longest"}));

    WCHAR name[32];
    DWORD length = 5;  // "Alpha" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    // The length counts the terminator going in but not coming out: 6 is just enough for "Alpha",
    // and 5 comes back.
    length = 6;
    // Starts with a letter so that the check below can see the call empty it.
    WCHAR keyClass[4] = {u'x'};
    DWORD classLength = 4;
    FILETIME written{};
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, keyClass, &classLength, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(classLength, 0u);
    EXPECT_EQ(keyClass[0], u'\0');
    // FILETIME counts 100-nanosecond steps from 1601, so a present-day time has a high half that
    // is not zero.
    EXPECT_NE(written.dwHighDateTime, 0u);

    // Values in the order they were written.
    std::vector<std::u16string> values;
    for (DWORD index = 0;; ++index) {
        DWORD nameLength = 32;
        DWORD type = 0;
        // Four bytes hold the DWORD "Second" but not the 7 bytes of "First", so one pass shows
        // both outcomes.
        BYTE data[4];
        DWORD size = sizeof(data);
        const LSTATUS error =
            RegEnumValueW(key, index, name, &nameLength, nullptr, &type, data, &size);
        if (error == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (index == 1) {
            EXPECT_EQ(error, ERROR_MORE_DATA);  // 7 bytes in a 4-byte buffer
            EXPECT_EQ(size, 7u);
        } else {
            EXPECT_EQ(error, ERROR_SUCCESS);
        }
        // Runs for the value that did not fit as well: its name and length must be delivered even
        // with ERROR_MORE_DATA, or the comparison below fails.
        values.emplace_back(name, nameLength);
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"Second", u"First"}));

    // The longest names are counted in characters without the terminator: "Gamma-Longest" has 13
    // and "Second" has 6. The largest value is the 7 bytes of "First".
    DWORD subKeys = 0, maxSubKey = 0, count = 0, maxName = 0, maxSize = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &count, &maxName, &maxSize, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    EXPECT_EQ(maxSubKey, 13u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxSize, 7u);
}

TEST_F(RegistryTest, DeletingKeys) {
    // Rebuilds D\Parent and D\Parent\Child, each with a value, after a step has deleted them. D
    // itself stays in place, so the handle d remains usable through all the rounds.
    const auto seed = [&] {
        return m_registry.Seed({
            RegSeed::Dword(HKEY_LOCAL_MACHINE, u"D\\Parent\\Child", u"v", 1),
            RegSeed::Dword(HKEY_LOCAL_MACHINE, u"D\\Parent", u"v", 1),
        });
    };
    ASSERT_EQ(seed(), ERROR_SUCCESS);
    Key d;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"D", 0, KEY_ALL_ACCESS, &d.handle), ERROR_SUCCESS);
    Key child;
    // Opened before the key is deleted, so that the handle outlives its key.
    ASSERT_EQ(RegOpenKeyExW(d, u"Parent\\Child", 0, KEY_ALL_ACCESS, &child.handle), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteKeyW(d, u"Parent"), ERROR_ACCESS_DENIED);                // has a sub key
    EXPECT_EQ(SHDeleteEmptyKeyW(d, u"Parent\\Child"), ERROR_KEY_HAS_CHILDREN);  // has a value
    EXPECT_EQ(RegDeleteKeyW(d, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(d, nullptr), ERROR_INVALID_PARAMETER);
    // A value does not stop this call as it stopped SHDeleteEmptyKeyW above; only sub keys do.
    EXPECT_EQ(RegDeleteKeyW(d, u"PARENT\\child"), ERROR_SUCCESS);
    // A handle to a deleted key stays valid but finds nothing.
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(child, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);

    ASSERT_EQ(seed(), ERROR_SUCCESS);
    // With a name, the named key goes along with its contents, so D ends up without sub keys. The
    // null name further down spares the key itself.
    EXPECT_EQ(RegDeleteTreeW(d, u"Parent"), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(d).empty());

    ASSERT_EQ(seed(), ERROR_SUCCESS);
    Key parent;
    ASSERT_EQ(RegOpenKeyExW(d, u"Parent", 0, KEY_ALL_ACCESS, &parent.handle), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(parent, nullptr), ERROR_SUCCESS);  // contents only
    EXPECT_TRUE(SubKeys(parent).empty());
    EXPECT_EQ(RegQueryValueExW(parent, u"v", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SubKeys(d), (std::vector<std::u16string>{u"Parent"}));

    // Parent still exists at this point, so seeding refills it and the open parent handle sees the
    // new contents.
    ASSERT_EQ(seed(), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyW(parent, u""), ERROR_SUCCESS);  // the key itself with its tree
    EXPECT_TRUE(SubKeys(d).empty());

    // Roots are never deleted; a handle needs DELETE to delete its own key.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
    // Two handles to the same key D differ only in their access: the read-only one is refused,
    // while d, opened with KEY_ALL_ACCESS, may delete it.
    Key readOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"D", 0, KEY_READ, &readOnly.handle),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(readOnly, u""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(d, u""), ERROR_SUCCESS);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"D", 0, KEY_READ, &gone.handle),
              ERROR_FILE_NOT_FOUND);
}

// Builds a lasting and a volatile key side by side, restarts the store under another boot name and
// checks which of them is left.
TEST_F(RegistryTest, VolatileKeys) {
    Key lasting;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Machine\\Lasting", &lasting), ERROR_SUCCESS);
    Key vol;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Machine\\State", &vol, REG_OPTION_VOLATILE),
              ERROR_SUCCESS);
    // The probe the registry wrapper makes: a lasting key below tells them apart.
    Key probe;
    // A lasting key cannot live below a volatile one, since it would lose its parent at the next
    // boot. The refused call must leave the handle null.
    EXPECT_EQ(Create(vol, u"__volatile_test", &probe), ERROR_CHILD_MUST_BE_VOLATILE);
    EXPECT_EQ(probe.handle, nullptr);
    EXPECT_EQ(Create(lasting, u"__volatile_test", &probe), ERROR_SUCCESS);
    Key child;
    ASSERT_EQ(Create(vol, u"Child", &child, REG_OPTION_VOLATILE), ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(RegSetValueExW(child, u"Since", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);

    ASSERT_EQ(m_registry.Reboot("test-boot-2"), ERROR_SUCCESS);
    Key after;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Machine\\State", 0, KEY_READ, &after.handle),
              ERROR_FILE_NOT_FOUND);
    // The probe below the lasting key was created without the volatile option, so it survives the
    // reboot together with its parent.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Machine\\Lasting\\__volatile_test", 0, KEY_READ,
                            &after.handle),
              ERROR_SUCCESS);
}

// The rights asked for when a key is opened stay with the handle, and each later call is checked
// against them, whatever the user could do through another handle.
TEST_F(RegistryTest, HandlesKeepTheirAccess) {
    ASSERT_EQ(m_registry.Seed({RegSeed::Dword(HKEY_LOCAL_MACHINE, u"A\\Sub", u"v", 1)}),
              ERROR_SUCCESS);
    Key readOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\Sub", 0, KEY_READ, &readOnly.handle),
              ERROR_SUCCESS);
    const DWORD one = 1;
    const auto* bytes = reinterpret_cast<const BYTE*>(&one);
    EXPECT_EQ(RegSetValueExW(readOnly, u"v", 0, REG_DWORD, bytes, 4), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, u"v"), ERROR_ACCESS_DENIED);
    Key sub;
    EXPECT_EQ(Create(readOnly, u"New", &sub), ERROR_ACCESS_DENIED);
    Key writeOnly;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A", 0, KEY_WRITE, &writeOnly.handle),
              ERROR_SUCCESS);
    EXPECT_EQ(Create(writeOnly, u"Sub", &sub), ERROR_SUCCESS);  // existing: opened
    DWORD size = 0;
    // "v" lives in A\Sub and not in A. The answer is still a denial and not a missing value, so
    // the right is checked before the lookup.
    EXPECT_EQ(RegQueryValueExW(writeOnly, u"v", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);
    WCHAR name[8];
    DWORD length = 8;
    EXPECT_EQ(RegEnumKeyExW(writeOnly, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_ACCESS_DENIED);
    // Generic rights stand for the key rights.
    Key generic;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\Sub", 0, 0x80000000u, &generic.handle),
              ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(generic, u"v", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
}

// Denials are set by path and ignore letter case. The one without a mask blocks reading too and
// reaches the keys below it; the one with KEY_WRITE refuses requests that include a write right,
// so KEY_ALL_ACCESS fails while KEY_READ passes. The parent Software stays open to full access.
TEST_F(RegistryTest, ForcedAccessDenial) {
    ASSERT_EQ(m_registry.Seed({
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Locked\\Inner", u"x", u"y"),
                  RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\ReadOnly", u"x", u"y"),
              }),
              ERROR_SUCCESS);
    m_registry.DenyAccess(HKEY_LOCAL_MACHINE, u"software\\locked");
    m_registry.DenyAccess(HKEY_LOCAL_MACHINE, u"Software\\ReadOnly", KEY_WRITE);

    const struct {
        const char16_t* path;
        REGSAM access;
        LSTATUS error;
    } cases[] = {
        {u"Software\\Locked", KEY_READ, ERROR_ACCESS_DENIED},
        {u"Software\\Locked\\Inner", KEY_READ | KEY_WOW64_32KEY, ERROR_ACCESS_DENIED},
        {u"Software\\ReadOnly", KEY_READ, ERROR_SUCCESS},
        {u"Software\\ReadOnly", KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {u"Software\\ReadOnly", KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {u"Software", KEY_ALL_ACCESS, ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        Key key;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, c.path, 0, c.access, &key.handle), c.error);
    }
    Key created;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"Software\\Locked\\New", &created), ERROR_ACCESS_DENIED);
    // A tree holding a denied key is not deleted, not even in part.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_ACCESS_DENIED);
    Key software;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &software.handle),
              ERROR_SUCCESS);
    // ReadOnly and Locked must both still be there, although the delete could have removed other
    // parts before it met the denial.
    EXPECT_EQ(SubKeys(software), (std::vector<std::u16string>{u"Locked", u"ReadOnly"}));

    m_registry.ClearDenials();
    Key key;
    EXPECT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Locked\\Inner", 0, KEY_READ, &key.handle),
        ERROR_SUCCESS);
    ASSERT_EQ(m_registry.Reset(), ERROR_SUCCESS);
    EXPECT_TRUE(SubKeys(HKEY_LOCAL_MACHINE).empty());
}

// Values per writer; the tests below run two writers and expect 2 * 100 = 200 values.
constexpr int kWrites = 100;

// Each writer sets its own values in one shared key through its own handle.
LSTATUS WriteValues(const std::u16string& writer) {
    HKEY key = nullptr;
    // Creates the key or opens the one another writer has already made, so it does not matter who
    // comes first.
    LSTATUS error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr);
    for (int i = 0; i < kWrites && error == ERROR_SUCCESS; ++i) {
        const std::string number = std::to_string(i);
        // The writer's prefix keeps the names apart, "a0" to "a99" beside "b0" to "b99", so
        // writers never replace each other's values and the total shows each loss.
        const std::u16string name = writer + std::u16string(number.begin(), number.end());
        const DWORD value = DWORD(i);
        error = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&value), 4);
    }
    RegCloseKey(key);
    return error;
}

// Returns 0 when the key cannot be opened, which the callers then see as a wrong count.
DWORD SharedValueCount() {
    HKEY key = nullptr;
    DWORD count = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Shared", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                         nullptr, nullptr, nullptr);
        RegCloseKey(key);
    }
    return count;
}

TEST_F(RegistryTest, ThreadsWritingOneStoreLoseNothing) {
    // Starts as an error, so a result that was never stored cannot pass for success. Each thread
    // writes its own element, and both are joined before the elements are read.
    LSTATUS errors[2] = {1, 1};
    std::thread a([&] { errors[0] = WriteValues(u"a"); });
    std::thread b([&] { errors[1] = WriteValues(u"b"); });
    a.join();
    b.join();
    EXPECT_EQ(errors[0], ERROR_SUCCESS);
    EXPECT_EQ(errors[1], ERROR_SUCCESS);
    EXPECT_EQ(SharedValueCount(), 2u * kWrites);
}

// The key and a handle to it exist before the fork, so each child can test what it inherited. The
// children then write at the same time, and the parent counts through its own store, which must
// show what other processes wrote.
TEST_F(RegistryTest, ProcessesWritingOneFileLoseNothing) {
    Key inherited;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"Shared", &inherited), ERROR_SUCCESS);
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
        children[i] = fork();
        ASSERT_GE(children[i], 0);
        if (children[i] == 0) {
            // Handles of the parent do not cross into the child.
            DWORD size = 0;
            // Must come before AttachInChild, so that the handle is tried in the state the fork
            // left behind.
            const bool dropped = RegQueryValueExW(inherited, u"x", nullptr, nullptr, nullptr,
                                                  &size) == ERROR_INVALID_HANDLE;
            const bool ok = dropped && m_registry.AttachInChild() == ERROR_SUCCESS &&
                            WriteValues(i == 0 ? u"p" : u"q") == ERROR_SUCCESS;
            // Ends the child at once, without running the parent's remaining test code or
            // destructors in it. The exit code is all that the parent learns.
            _exit(ok ? 0 : 1);
        }
    }
    // Waiting for both children before counting ensures that all their writes are done.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(SharedValueCount(), 2u * kWrites);
}

TEST(RegistryDefaultStore, OpensBelowTheRedirectedRoot) {
    const char* root = getenv("VX_ROOT");
    ASSERT_NE(root, nullptr) << "run through ctest, which sets VX_ROOT";
    const std::string path = vxreg::DefaultRegistryStorePath();
    // VX_ROOT may be a relative path, so it is made absolute before the comparison.
    EXPECT_EQ(path, (std::filesystem::absolute(root) / "var/lib/vorsync/registry.db").string());
    // The process id in the key name keeps test runs that share this store out of each other's
    // way.
    const std::string pid = std::to_string(getpid());
    const std::u16string key =
        u"Software\\DefaultStoreTest\\" + std::u16string(pid.begin(), pid.end());
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(handle);
    // By now a key has been created, so the store file must exist at the path reported above.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, key.c_str()), ERROR_SUCCESS);
}

}  // namespace
