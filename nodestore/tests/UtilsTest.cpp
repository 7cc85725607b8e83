// The library's utilities: result codes, GUID and UTF-8 text, the spy dump,
// and, against the runtime's settings store, the settings wrapper, the
// machine registration, user ids, the spy switch and the HTTP waiting times.
#include <gtest/gtest.h>
#include <unistd.h>

#include "include/TarvoUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/ResultCodes.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/error/LastError.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Format.h"
#include "vxlib/Source/vxPathExpansion.h"

using namespace Nimbol;

// Checks conversions that need no store first, then the code that reads settings and the registry.
// In the settings tests Write puts a value into the runtime's store and the function under test
// reads it back, so the steps go from absent to damaged to good data. Output variables start with
// a wrong value, which shows whether a failed call resets them. The caller's session and the
// product key path outlive a test's local objects, so the tests that set them put them back at the
// end.
TEST(ResultCodesTest, RuntimeResultsMapTopDown) {
    struct Case {
        uint32_t vx;
        uint32_t hr;
    };
    // Success codes become 0, apart from 0x00010001, which becomes 1 (S_FALSE). Failures with a
    // known partner get that code, and an unknown one such as 0x80123456 falls back to 0x80004005
    // (E_FAIL).
    for (const Case& c : std::initializer_list<Case>{{0x00010000u, 0},
                                                     {0x80010203u, 0x80070057u},
                                                     {0x80000201u, 0x80028CA0u},
                                                     {0x00010001u, 1},
                                                     {0x80000100u, 0x80070490u},
                                                     {0x00000005u, 0},
                                                     {0x80123456u, 0x80004005u}}) {
        EXPECT_EQ(uint32_t(MapVxResultToHResult(HRESULT(c.vx))), c.hr) << std::hex << c.vx;
    }
    ::SetLastError(0);
    EXPECT_EQ(HResultFromLastError(), 0);
    ::SetLastError(5);
    // A last error is packed into an HRESULT with the Win32 facility: 5 becomes 0x80070005. A last
    // error of 0 stays 0.
    EXPECT_EQ(HResultFromLastError(), HRESULT(0x80070005u));
    // The fallback 7 counts only when no last error is set, so here the stored 5 wins. After the
    // reset, the same call returns 7.
    EXPECT_EQ(LastErrorOr(7), HRESULT(0x80070005u));
    ::SetLastError(0);
    EXPECT_EQ(LastErrorOr(7), 7);
    GUID guid;
    EXPECT_TRUE(GuidFromString(u"{A3386E26-46D7-44ED-9122-4CA5730E3710}", &guid));
    // The braces are required: the same digits without them are refused, as is an empty string.
    EXPECT_FALSE(GuidFromString(u"A3386E26-46D7-44ED-9122-4CA5730E3710", &guid));
    EXPECT_FALSE(GuidFromString(u"", &guid));
    std::u16string text = u"kept";
    // Five bytes are passed, but the conversion ends at the zero byte and gives "ab".
    Utf8BytesToWide(reinterpret_cast<const uint8_t*>("ab\0cd"), 5, &text);
    EXPECT_EQ(text, u"ab");
    // The byte ff cannot occur in UTF-8. The conversion then leaves the output as it was, so "ab"
    // from the call before is still there.
    Utf8BytesToWide(reinterpret_cast<const uint8_t*>("\xff"), 1, &text);
    EXPECT_EQ(text, u"ab");
}

TEST(ResultCodesTest, SpyHexDumpLines) {
    std::u16string text;
    const uint8_t three[] = {0x41, 0x00, 0x7F};
    U4SpyHexDump(three, 3, &text);
    // A line has 4 spaces, 16 cells of 3 characters, 2 spaces, the characters and a 4-character
    // end. With three bytes, 13 empty cells are filled with blanks to keep the columns in line,
    // and bytes that cannot be printed appear as dots.
    EXPECT_EQ(text, u"    41 00 7f " + std::u16string(13 * 3, u' ') + u"  A..    ");
    std::vector<uint8_t> seventeen(17, 'x');
    text.clear();
    U4SpyHexDump(seventeen.data(), 16, &text);
    EXPECT_EQ(text.size(), 4 + 16 * 3 + 2 + 16 + 4u);
    text.clear();
    U4SpyHexDump(seventeen.data(), 17, &text);
    // The seventeenth byte starts a second line. Both lines have the fixed 58 characters, and the
    // text column is not padded, so it adds 16 + 1: 2 * 58 + 17 = 133.
    EXPECT_EQ(text.size(), 2 * (4 + 16 * 3 + 2 + 4) + 17u);
}

class SettingsUtilsTest : public ::testing::Test {
protected:
    // An ASSERT in SetUp keeps the test body from running when the store could not be set up.
    void SetUp() override { ASSERT_TRUE(m_store.Ok()); }
    // Writes a value through the runtime's manager.
    template <class F>
    void Write(const WCHAR* path, F&& put) {
        // The value is stored when PutKey is called, so put has to fill the key before that. Both
        // interfaces are released here and must not be kept by the callback.
        ISettingsManager* manager = nullptr;
        ASSERT_EQ(OpenSettingsStore(&manager), VOR_S_OK);
        ISettingsKey* key = nullptr;
        ASSERT_TRUE(SUCCEEDED(manager->CreateKey(path, &key)));
        put(key);
        ASSERT_TRUE(SUCCEEDED(manager->PutKey(key)));
        key->Release();
        manager->Release();
    }
    // GoogleTest makes a new fixture object for each test, so this store is built and taken down
    // around every one of them.
    CRealSettingsStore m_store;
};

// A key that could not be opened is not remembered as open: opening its path
// again tries again, and a read never answers from a key that is not there.
TEST_F(SettingsUtilsTest, FailedOpenKeyIsNotReportedAsSuccessLater) {
    CVxSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    EXPECT_EQ(settings.OpenKey(u"\\nimbol\\missing", false), HRESULT(0x80070490u));
    // The same call twice on purpose: a failed key remembered as the current one would make the
    // second call return success.
    EXPECT_EQ(settings.OpenKey(u"\\nimbol\\missing", false), HRESULT(0x80070490u));
    DWORD value = 0;
    EXPECT_EQ(settings.GetDword(u"x", &value), NB_E_NOT_OPEN);
    // Created behind the wrapper's back, so the next OpenKey must look in the store again. The 600
    // characters also show that a long string is read whole.
    Write(u"\\nimbol\\missing",
          [](ISettingsKey* key) { key->PutString(u"long", std::u16string(600, u'z').c_str()); });
    EXPECT_EQ(settings.OpenKey(u"\\nimbol\\missing", false), S_OK);
    std::u16string text;
    EXPECT_EQ(settings.GetString(u"long", &text), S_OK);
    EXPECT_EQ(text, std::u16string(600, u'z'));
    // With true as the second argument a missing key is created, where false gave the not-found
    // code above.
    EXPECT_EQ(settings.OpenKey(u"\\nimbol\\made", true), S_OK);
}

TEST_F(SettingsUtilsTest, MachineRegistrationRoundTripAndBadIds) {
    uint64_t id = 99;
    EXPECT_EQ(GetMachineRegistrationId(&id), NB_E_NO_REGISTRATION);
    // The id started at 99, so the failed read must have cleared it.
    EXPECT_EQ(id, 0u);
    Write(u"\\nimbol\\registration\\machine", [](ISettingsKey* key) {
        // Four bytes are too few for a 64-bit id, so this counts as no registration and not as a
        // short number.
        key->PutBinary(u"ID", reinterpret_cast<const BYTE*>("abcd"), 4);
    });
    EXPECT_EQ(GetMachineRegistrationId(&id), NB_E_NO_REGISTRATION);
    const uint64_t zero = 0;
    // An id of zero can be written, but reading it back means "not registered".
    ASSERT_EQ(WriteMachineRegistration(&zero, "k", false), S_OK);
    EXPECT_EQ(GetMachineRegistrationId(&id), NB_E_NO_REGISTRATION);
    const uint64_t registered = 0x5FFFFF0000000042ull;
    // The length 9 keeps the zero byte inside the key: 3 + 1 + 5. The key must come back with the
    // same nine bytes.
    ASSERT_EQ(WriteMachineRegistration(&registered, std::string("key\0bytes", 9), true), S_OK);
    EXPECT_EQ(GetMachineRegistrationId(&id), S_OK);
    EXPECT_EQ(id, registered);
    std::vector<uint8_t> key;
    ASSERT_EQ(ReadStoredMachineKey(&key), S_OK);
    EXPECT_EQ(std::string(key.begin(), key.end()), std::string("key\0bytes", 9));
    EXPECT_EQ(GetUserId(UserIdMachine, nullptr, &id), S_OK);
    EXPECT_EQ(id, registered);
}

TEST_F(SettingsUtilsTest, UserIdsBySessionAndName) {
    uint64_t id = 1;
    // 3 is not one of the kinds of user id that the function handles, and the answer is "not
    // implemented". A named lookup without a name is a pointer error.
    EXPECT_EQ(GetUserId(3, nullptr, &id), E_NOTIMPL);
    EXPECT_EQ(GetUserId(UserIdNamed, nullptr, &id), E_POINTER);
    EXPECT_EQ(GetUserId(UserIdNamed, u"ann", &id), NB_E_NO_USER_ID);
    Write(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\AllUsers\\ann\\ActiveSessions\\CurrentUser",
          [](ISettingsKey* key) {
              ISettingsKeyQword* qword = nullptr;
              ASSERT_TRUE(SUCCEEDED(
                  key->QueryInterface(IID_ISettingsKeyQword, reinterpret_cast<void**>(&qword))));
              // The id is stored as a low half of 77 and a high half of 1, which read back
              // together as (1 << 32) | 77.
              qword->PutQword(u"ID", 77, 1);
              qword->Release();
          });
    EXPECT_EQ(GetUserId(UserIdNamed, u"ann", &id), S_OK);
    EXPECT_EQ(id, (uint64_t(1) << 32) | 77);
    // Outside a request the caller's session is this process's.
    DWORD session = 0;
    EXPECT_EQ(GetCallerSessionId(&session), HRESULT(0x800703F0u));
    DWORD own = 0;
    // If the process's session cannot be found, 0 is used, so that the entry written below goes
    // under the number the lookup will use.
    if (!GetProcessSessionId(DWORD(getpid()), &own)) {
        own = 0;
    }
    // Maps the session number to a user name. The lookup for the caller goes from session to "ann"
    // and from there to the id stored under her key.
    Write(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\Machine\\UserSessionNames",
          [&](ISettingsKey* key) { key->PutString(FormatW(u"%lu", own).c_str(), u"ann"); });
    std::u16string path;
    ASSERT_EQ(GetCurrentUserSessionKeyPath(&path), S_OK);
    EXPECT_NE(path.find(u"\\AllUsers\\ann\\"), std::u16string::npos);
    EXPECT_EQ(GetUserId(UserIdCaller, nullptr, &id), S_OK);
    EXPECT_EQ(id, (uint64_t(1) << 32) | 77);
    // No name is stored for this session number, so the lookup must fail and not fall back to the
    // process's own session.
    SetCallerSession(own + 1000);
    EXPECT_TRUE(FAILED(GetUserId(UserIdCaller, nullptr, &id)));
    // Takes the caller's session away again, so that later tests in this process do not run under
    // it.
    SetCallerSession(-1);
}

TEST_F(SettingsUtilsTest, SpySwitchAndHttpWaitingTimes) {
    bool enabled = true;
    ASSERT_EQ(IsU4SpyEnabled(&enabled), S_OK);
    // Without a stored value the switch is off. The variable started as true, so the function must
    // have written it.
    EXPECT_FALSE(enabled);
    Write(u"\\VOLATILE_DATA\\U4Spy\\", [](ISettingsKey* key) { key->PutDword(u"Enabled", 1); });
    ASSERT_EQ(IsU4SpyEnabled(&enabled), S_OK);
    EXPECT_TRUE(enabled);

    // Three spellings of one path: leading and trailing backslashes are dropped, and the same two
    // keys come out.
    for (const WCHAR* name :
         {u"\\nimbol\\agent\\comm", u"nimbol\\agent\\comm", u"\\\\nimbol\\agent\\comm\\\\"}) {
        CHTTPTimeout timeout;
        EXPECT_EQ(timeout.BuildSettingsKeyPath(name), S_OK);
        EXPECT_EQ(timeout.OptionsKeyPath(), u"WMB\\nimbol\\agent\\comm");
        EXPECT_EQ(timeout.VolatileKeyPath(), u"VOLATILE_DATA\\nimbol\\agent\\comm");
    }
    CHTTPTimeout timeout;
    EXPECT_EQ(timeout.BuildSettingsKeyPath(u""), E_INVALIDARG);
    ASSERT_EQ(timeout.BuildSettingsKeyPath(u"\\nimbol\\agent\\comm"), S_OK);
    DWORD wait = 5;
    EXPECT_EQ(timeout.GetTimeout(), 0u);
    // With nothing stored there is no rate limit, and the wait is set to 0 even though the call
    // returns false.
    EXPECT_FALSE(timeout.GetRateLimit(&wait));
    EXPECT_EQ(wait, 0u);
    Write(u"WMB\\nimbol\\agent\\comm", [](ISettingsKey* key) {
        key->PutDword(u"useRateLimit", 1);
        key->PutDword(u"rateLimitTimeout", 0);
    });
    Write(u"VOLATILE_DATA\\nimbol\\agent\\comm",
          [](ISettingsKey* key) { key->PutDword(u"timeout", 1500); });
    // The same object sees values written after its path was built, so they are read on each call.
    // A stored wait of 0 is not used as it stands: 21600000 takes its place.
    EXPECT_TRUE(timeout.GetRateLimit(&wait));
    EXPECT_EQ(wait, 21600000u);
    EXPECT_EQ(timeout.GetTimeout(), 1500u);
}

TEST(MachineIdentityTest, ProductMachineIdAndIdentity) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    const std::u16string product = u"Software\\Test\\NodeStoreProduct";
    // Sets the product key for the whole process, which is why the last line of this test sets it
    // back to null.
    NS_TARVO_UTILS::SetProductKeyPath(product.c_str());
    std::u16string text = u"stale";
    EXPECT_EQ(ReadProductMachineId(&text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A failed read empties the output, so the caller cannot take the old text for a machine id.
    EXPECT_TRUE(text.empty());

    const char16_t* mid = u"11111111-2222-3333-4444-555555555555";
    ASSERT_EQ(
        registry.Seed(
            {vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, product, u"PRODUCTNAME", u"Orve Client"),
             vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, product + u"\\Identifiers", u"MID", mid)}),
        DWORD(ERROR_SUCCESS));
    ASSERT_EQ(ReadProductMachineId(&text), S_OK);
    EXPECT_EQ(text, mid);
    // The identity needs a silo name, which depends on where the test runs. Both outcomes are
    // therefore checked: name, silo and id joined without separators, or an error when there is no
    // silo.
    const char16_t* silo = vxLib::CIsolation::GetSilo();
    const HRESULT built = BuildMachineIdentityString(&text);
    if (silo && *silo) {
        ASSERT_EQ(built, S_OK);
        EXPECT_EQ(text, u"Orve Client" + std::u16string(silo) + mid);
    } else {
        EXPECT_EQ(built, HRESULT(0x800700E8u));
    }

    // The installer's braced form reads as the same id; a machine id that is
    // no GUID is refused by both.
    const struct {
        // One pair of braces is taken off before the id is checked. Doubled braces, a missing
        // closing one and "{}" all fail.
        std::u16string stored;
        HRESULT result;
    } stored[] = {
        {u"{" + std::u16string(mid) + u"}", S_OK},
        {u"{{" + std::u16string(mid) + u"}}", E_FAIL},
        {u"{" + std::u16string(mid), E_FAIL},
        {u"{}", E_FAIL},
        {u"not a guid", E_FAIL},
    };
    for (const auto& c : stored) {
        // Overwrites the same MID value on each pass; the product name seeded earlier stays in
        // place.
        ASSERT_EQ(registry.Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                                    product + u"\\Identifiers", u"MID", c.stored)}),
                  DWORD(ERROR_SUCCESS));
        EXPECT_EQ(ReadProductMachineId(&text), c.result);
        EXPECT_EQ(text, c.result == S_OK ? std::u16string(mid) : std::u16string());
        if (c.result != S_OK) {
            // The bad id must stop the identity as well, with the same code and an empty string.
            // This holds with or without a silo, so the id is checked first.
            EXPECT_EQ(BuildMachineIdentityString(&text), c.result);
            EXPECT_TRUE(text.empty());
        }
    }
    NS_TARVO_UTILS::SetProductKeyPath(nullptr);
}
