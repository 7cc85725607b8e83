/*
 * Checks the calls that report the system's version, product, bitness, computer name and session.
 * For version and bitness the tests configure the system they want, through a record, a setter or
 * environment variables, and read it back through the Windows functions. The record and the
 * bitness are state of the whole process, so the fixture puts both back after each test. Version
 * variables are followed by a reset of the record, which makes them take effect.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/os/OsInfo.h"

namespace {

// The forms in which the library asks for a version: exact (major and minor
// equal, a product type) or or-later (at least major, minor and service pack).
enum class Form { Exact, OrLater };

// Builds the question from three parts that must agree: the wanted figures in info, a condition
// for each figure in mask, and the list of figures to compare in types. A figure left out of types
// is not compared, which is how productType 0 asks about no product type.
BOOL Verify(Form form, DWORD major, DWORD minor, BYTE productType = 0, WORD servicePack = 0) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = servicePack;
    // Servers are told from workstations by a product type greater than a workstation's.
    info.wProductType = VER_NT_WORKSTATION;
    const BYTE figure = form == Form::Exact ? VER_EQUAL : VER_GREATER_EQUAL;
    ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, figure);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, figure);
    DWORD types = VER_MAJORVERSION | VER_MINORVERSION;
    // An exact question still accepts a later service pack: asking for 6.0 with pack 1 on 6.0 with
    // pack 2 is TRUE. With pack 0 the condition holds for every pack.
    if (servicePack || form == Form::Exact) {
        mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
        types |= VER_SERVICEPACKMAJOR;
    }
    if (productType) {
        mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE,
                                   productType == VER_NT_WORKSTATION ? VER_EQUAL : VER_GREATER);
        types |= VER_PRODUCT_TYPE;
    }
    return VerifyVersionInfoW(&info, types, mask);
}

class OsInfoTest : public ::testing::Test {
protected:
    void TearDown() override {
        vxplat::ResetOsRecord();
        vxplat::SetProcessBitness(32);
    }
    // Starts from a default record, so fields not named here, such as the suites, keep their
    // defaults. The record replaces the one in use for the whole process until the next Use or
    // reset.
    static void Use(DWORD major, DWORD minor, BYTE productType, WORD servicePack = 0) {
        vxplat::COsRecord record;
        record.majorVersion = major;
        record.minorVersion = minor;
        record.productType = productType;
        record.servicePackMajor = servicePack;
        vxplat::SetOsRecord(record);
    }
};

TEST_F(OsInfoTest, VersionTestsUnderConfiguredSystems) {
    constexpr BYTE ws = VER_NT_WORKSTATION;
    constexpr BYTE server = VER_NT_SERVER;
    struct Case {
        const char* name;
        DWORD major, minor;
        BYTE type;
        WORD sp;
        Form form;
        DWORD askMajor, askMinor;
        BYTE askType;
        WORD askSp;
        BOOL expected;
    } cases[] = {
        {"7: IsWindows7 exact", 6, 1, ws, 1, Form::Exact, 6, 1, ws, 0, TRUE},
        {"7: IsWindowsVista exact", 6, 1, ws, 1, Form::Exact, 6, 0, ws, 0, FALSE},
        {"7: IsWindowsVista or later", 6, 1, ws, 1, Form::OrLater, 6, 0, 0, 0, TRUE},
        {"7: IsWindowsServer2008 exact 6.1", 6, 1, ws, 1, Form::Exact, 6, 1, server, 0, FALSE},
        {"2008 R2: IsWindowsServer2008 exact", 6, 1, server, 1, Form::Exact, 6, 1, server, 0, TRUE},
        {"2008 R2: IsWindows7 exact", 6, 1, server, 1, Form::Exact, 6, 1, ws, 0, FALSE},
        {"7 SP0: IsWindowsVistaSP1 or later", 6, 1, ws, 0, Form::OrLater, 6, 0, 0, 1, TRUE},
        {"Vista SP0: IsWindowsVistaSP1 or later", 6, 0, ws, 0, Form::OrLater, 6, 0, 0, 1, FALSE},
        {"Vista SP2: IsWindowsVistaSP1 exact", 6, 0, ws, 2, Form::Exact, 6, 0, ws, 1, TRUE},
        {"XP: IsWindows7 or later", 5, 1, ws, 3, Form::OrLater, 6, 1, 0, 0, FALSE},
        {"10: IsWindows8_1 or later", 10, 0, ws, 0, Form::OrLater, 6, 3, 0, 0, TRUE},
        {"10: IsWindows2000 or later", 10, 0, ws, 0, Form::OrLater, 5, 0, 0, 0, TRUE},
    };
    // In the or-later form the major version decides first, then the minor, then the service pack.
    // So 10.0 is later than 6.3 although 0 is below 3, and 6.1 with pack 0 is later than 6.0 with
    // pack 1.
    for (const Case& c : cases) {
        Use(c.major, c.minor, c.type, c.sp);
        SetLastError(0);
        EXPECT_EQ(Verify(c.form, c.askMajor, c.askMinor, c.askType, c.askSp), c.expected) << c.name;
        if (!c.expected) {
            EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION) << c.name;
        }
    }
}

TEST_F(OsInfoTest, VerifyChecksItsArguments) {
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    SetLastError(0);
    // The figures to compare and the conditions must both be given: here one is named without a
    // condition, and below a condition is set with no figure named.
    EXPECT_FALSE(VerifyVersionInfoW(&info, VER_MAJORVERSION, 0));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    EXPECT_FALSE(VerifyVersionInfoW(&info, 0, VerSetConditionMask(0, VER_MAJORVERSION, VER_EQUAL)));
    EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
    // Each figure has three bits in the mask, placed by the number of its flag's bit.
    // VER_PRODUCT_TYPE is bit 7, so its condition starts at bit 21, and VER_EQUAL is 1.
    EXPECT_EQ(VerSetConditionMask(0, VER_PRODUCT_TYPE, VER_EQUAL), ULONGLONG(1) << 21);
}

TEST_F(OsInfoTest, SuitesAndPlatform) {
    vxplat::COsRecord record;
    record.suiteMask = VER_SUITE_SMALLBUSINESS | VER_SUITE_TERMINAL;
    vxplat::SetOsRecord(record);
    OSVERSIONINFOEXW info{};
    info.dwOSVersionInfoSize = sizeof info;
    info.wSuiteMask = VER_SUITE_SMALLBUSINESS | VER_SUITE_SMALLBUSINESS_RESTRICTED;
    // VER_AND wants every suite asked for, and the record lacks the restricted one; VER_OR is
    // content with the one they share.
    EXPECT_FALSE(
        VerifyVersionInfoW(&info, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_AND)));
    EXPECT_TRUE(
        VerifyVersionInfoW(&info, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_OR)));
    info.wSuiteMask = VER_SUITE_TERMINAL;
    EXPECT_TRUE(
        VerifyVersionInfoW(&info, VER_SUITENAME, VerSetConditionMask(0, VER_SUITENAME, VER_AND)));
    info.dwPlatformId = VER_PLATFORM_WIN32_NT;
    EXPECT_TRUE(VerifyVersionInfoW(&info, VER_PLATFORMID,
                                   VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)));
}

TEST_F(OsInfoTest, VersionRecordFromTheEnvironment) {
    setenv("VX_OS_VERSION", "6.1.7601", 1);
    setenv("VX_OS_SERVICE_PACK", "1.0", 1);
    setenv("VX_OS_PRODUCT_TYPE", "server", 1);
    setenv("VX_OS_EDITION", "0x0D", 1);
    vxplat::ResetOsRecord();
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    ASSERT_TRUE(GetVersionExW(&ex));
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 7601u);
    EXPECT_EQ(ex.dwPlatformId, VER_PLATFORM_WIN32_NT);
    EXPECT_EQ(ex.wServicePackMajor, 1);
    EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");
    EXPECT_EQ(ex.wProductType, VER_NT_SERVER);
    DWORD kind = 0;
    ASSERT_TRUE(GetProductInfo(6, 1, 1, 0, &kind));
    EXPECT_EQ(kind, PRODUCT_STANDARD_SERVER_CORE);

    // A bad value keeps the default of that field.
    setenv("VX_OS_VERSION", "six", 1);
    vxplat::ResetOsRecord();
    OSVERSIONINFOW plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExW(&plain));
    EXPECT_EQ(plain.dwMajorVersion, 10u);
    for (const char* name :
         {"VX_OS_VERSION", "VX_OS_SERVICE_PACK", "VX_OS_PRODUCT_TYPE", "VX_OS_EDITION"})
        unsetenv(name);

    // The size field tells GetVersionExW which structure it may fill; 12 bytes fits neither form,
    // so the call is refused.
    plain.dwOSVersionInfoSize = 12;
    SetLastError(0);
    EXPECT_FALSE(GetVersionExW(&plain));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(OsInfoTest, BitnessDecidesWow64AndSystemInfo) {
    SYSTEM_INFO info{};
    BOOL wow64 = FALSE;
    for (int bits : {32, 64}) {
        ASSERT_TRUE(vxplat::SetProcessBitness(bits));
        ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &wow64));
        EXPECT_EQ(wow64, bits == 32 ? TRUE : FALSE);
        GetSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture,
                  bits == 32 ? PROCESSOR_ARCHITECTURE_INTEL : PROCESSOR_ARCHITECTURE_AMD64);
        // The native call ignores the process bitness, so it answers AMD64 in both rounds.
        GetNativeSystemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
        EXPECT_GE(info.dwNumberOfProcessors, 1u);
        EXPECT_EQ(info.dwPageSize % 4096, 0u);
    }
    EXPECT_FALSE(vxplat::SetProcessBitness(16));
    EXPECT_FALSE(IsWow64Process(reinterpret_cast<HANDLE>(uintptr_t(0x4444)), &wow64));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(OsInfoTest, ComputerNameAndRemoteSession) {
    // A size of 0 asks how much room is needed, terminator included; success then reports the
    // length without it. A name of 4 characters gives 5, then 4.
    DWORD size = 0;
    SetLastError(0);
    EXPECT_FALSE(GetComputerNameW(nullptr, &size));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    ASSERT_GE(size, 2u);
    ASSERT_LE(size, MAX_COMPUTERNAME_LENGTH + 1);
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD capacity = size;
    ASSERT_TRUE(GetComputerNameW(name, &capacity));
    EXPECT_EQ(capacity, size - 1);
    EXPECT_EQ(name[capacity], u'\0');

    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 0);
    // Takes effect on the next call, with no reset in between, unlike the version record.
    setenv("VX_REMOTE_SESSION", "1", 1);
    EXPECT_EQ(GetSystemMetrics(SM_REMOTESESSION), 1);
    unsetenv("VX_REMOTE_SESSION");
}

TEST_F(OsInfoTest, SystemLibraryEntriesAreFoundByName) {
    // The bindings of the system libraries look these up by their Windows names.
    for (const char* name :
         {"VerSetConditionMask", "VerifyVersionInfoW", "IsWow64Process", "ProcessIdToSessionId",
          "WTSGetActiveConsoleSessionId", "GetNativeSystemInfo", "GetProductInfo",
          "Wow64DisableWow64FsRedirection", "Wow64RevertWow64FsRedirection",
          "Wow64EnableWow64FsRedirection", "WTSQuerySessionInformationW", "WTSFreeMemory"}) {
        // RTLD_DEFAULT searches the global symbols of the process, so these functions need
        // unmangled, exported names.
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    }
    void* old = &old;
    EXPECT_TRUE(Wow64DisableWow64FsRedirection(&old));
    // Takes the value that the disabling call left in old, so the two calls go in this order.
    EXPECT_TRUE(Wow64RevertWow64FsRedirection(old));
}

}  // namespace
