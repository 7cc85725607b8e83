/*
 * Gives the platform layer a made-up operating system record and checks what the version, edition,
 * session and token questions answer for it. Some answers are cached, so a change to the record,
 * the process bitness, the registry or the system files must be followed by a cache reset before
 * the next question. Use sets a record and resets the caches in that order. The token tests work
 * with the real user id instead, and one of them forks children that give up root.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/os/OsInfo.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/RegistryTestSupport.h"
#include "vxlib/Source/vxOSInfo.h"

namespace {

using vxLib::COSInfo;

// Sets an environment variable for one test and puts it back.
class ScopedVariable {
public:
    // A null value removes the variable for the time being. The name is kept as a pointer only, so
    // it must outlive this object, as a literal does.
    ScopedVariable(const char* name, const char* value) : m_name(name) {
        if (const char* old = getenv(name)) {
            // Copied into a string, because setenv and unsetenv can invalidate what getenv
            // returned. If the variable was not set, m_old stays empty and the destructor removes
            // the variable again.
            m_old = old;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() { m_old ? setenv(m_name, m_old->c_str(), 1) : unsetenv(m_name); }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class OsInfoTest : public ::testing::Test {
protected:
    void SetUp() override { Use(vxplat::COsRecord{}); }
    void TearDown() override {
        vxplat::ResetOsRecord();
        // SetUp does not touch the bitness, so a test that changed it must be undone here.
        vxplat::SetProcessBitness(32);
        vxLib::testing::ResetOsInfoCaches();
    }
    static void Use(const vxplat::COsRecord& record) {
        vxplat::SetOsRecord(record);
        vxLib::testing::ResetOsInfoCaches();
    }
    // Fields that are not passed keep the defaults of COsRecord. Tests set the suite mask and
    // product kind on the result.
    static vxplat::COsRecord Record(DWORD major, DWORD minor, BYTE productType,
                                    WORD servicePack = 0) {
        vxplat::COsRecord record;
        record.majorVersion = major;
        record.minorVersion = minor;
        record.productType = productType;
        record.servicePackMajor = servicePack;
        return record;
    }
};

TEST_F(OsInfoTest, VersionTestsExactAndOrLater) {
    using Test = bool (*)(bool);
    // An exact match looks at the product type as well as the version, while "or later" goes by
    // the version. So 6.1 on a workstation is not exactly Windows Server 2008 but counts as later
    // than it. Server 2008 matches both 6.0 and 6.1 servers, and a 5.2 workstation is still
    // Windows XP. A higher version outranks any service pack: 6.1 without one counts as later than
    // Vista SP2.
    struct Case {
        vxplat::COsRecord record;
        Test test;
        // The answer expected when the test is called with false, and below it the one for true.
        bool exact;
        bool orLater;
    } cases[] = {
        {Record(6, 1, VER_NT_WORKSTATION), &COSInfo::IsWindows7, true, true},
        {Record(6, 1, VER_NT_WORKSTATION), &COSInfo::IsWindowsVista, false, true},
        {Record(6, 1, VER_NT_WORKSTATION), &COSInfo::IsWindowsServer2008, false, true},
        {Record(6, 1, VER_NT_WORKSTATION), &COSInfo::IsWindows8, false, false},
        {Record(6, 1, VER_NT_SERVER), &COSInfo::IsWindowsServer2008, true, true},
        {Record(6, 1, VER_NT_SERVER), &COSInfo::IsWindows7, false, true},
        {Record(6, 0, VER_NT_DOMAIN_CONTROLLER), &COSInfo::IsWindowsServer2008, true, true},
        {Record(6, 0, VER_NT_WORKSTATION, 1), &COSInfo::IsWindowsVistaSP1, true, true},
        {Record(6, 0, VER_NT_WORKSTATION, 1), &COSInfo::IsWindowsVistaSP2, false, false},
        {Record(6, 1, VER_NT_WORKSTATION, 0), &COSInfo::IsWindowsVistaSP2, false, true},
        {Record(5, 2, VER_NT_WORKSTATION), &COSInfo::IsWindowsXP, true, true},
        {Record(5, 2, VER_NT_SERVER), &COSInfo::IsWindowsServer2003, true, true},
        {Record(5, 2, VER_NT_SERVER), &COSInfo::IsWindowsXP, false, true},
        {Record(5, 0, VER_NT_SERVER), &COSInfo::IsWindows2000, true, true},
        {Record(6, 3, VER_NT_WORKSTATION), &COSInfo::IsWindows8_1, true, true},
        {Record(6, 2, VER_NT_SERVER), &COSInfo::IsWindowsServer2012, true, true},
        {Record(10, 0, VER_NT_WORKSTATION), &COSInfo::IsWindows8_1, false, true},
    };
    // Names the failing row in the messages, since the table entries carry no text of their own.
    int row = 0;
    for (const Case& c : cases) {
        Use(c.record);
        EXPECT_EQ(c.test(false), c.exact) << "row " << row;
        EXPECT_EQ(c.test(true), c.orLater) << "row " << row;
        ++row;
    }
}

TEST_F(OsInfoTest, EditionAndSuiteTests) {
    vxplat::COsRecord record = Record(6, 1, VER_NT_SERVER);
    record.suiteMask =
        VER_SUITE_TERMINAL | VER_SUITE_SMALLBUSINESS | VER_SUITE_SMALLBUSINESS_RESTRICTED;
    record.productKind = PRODUCT_STANDARD_SERVER_CORE;
    Use(record);
    EXPECT_TRUE(COSInfo::IsNT());
    EXPECT_TRUE(COSInfo::IsServer());
    EXPECT_TRUE(COSInfo::IsTerminalServices());
    EXPECT_TRUE(COSInfo::IsSmallBusinessServerRestricted());
    EXPECT_TRUE(COSInfo::IsServerCore());
    EXPECT_EQ(COSInfo::GetVersionInfo()->dwMinorVersion, 1u);
    EXPECT_EQ(COSInfo::GetSystemInfo()->wProcessorArchitecture, PROCESSOR_ARCHITECTURE_INTEL);

    // A fresh record also drops the suite bits and the product kind of the server above.
    record = Record(6, 1, VER_NT_WORKSTATION);
    // This bit alone is not enough for the restricted edition, which has a suite bit of its own.
    record.suiteMask = VER_SUITE_SMALLBUSINESS;
    Use(record);
    EXPECT_FALSE(COSInfo::IsServer());
    EXPECT_FALSE(COSInfo::IsTerminalServices());
    EXPECT_FALSE(COSInfo::IsSmallBusinessServerRestricted());
    EXPECT_FALSE(COSInfo::IsServerCore());
    // Before Vista nothing is a server core, whatever the edition says.
    record = Record(5, 2, VER_NT_SERVER);
    record.productKind = PRODUCT_STANDARD_SERVER_CORE;
    Use(record);
    EXPECT_FALSE(COSInfo::IsServerCore());
}

TEST_F(OsInfoTest, SixtyFourBitWindowsInEveryProcess) {
    for (int bits : {32, 64}) {
        vxplat::SetProcessBitness(bits);
        // Setting the bitness does not clear cached answers, so the second round would otherwise
        // see those of the first.
        vxLib::testing::ResetOsInfoCaches();
        EXPECT_TRUE(COSInfo::Is64BitWindows()) << bits;
        EXPECT_FALSE(COSInfo::Is32BitWindows()) << bits;

        // The WOW64 entry points are bound only in a 32-bit process.
        vxLib::CKernel32Functions kernel;
        ASSERT_TRUE(kernel.LoadFromSystem());
        for (auto entry : {vxLib::CKernel32Functions::Wow64EnableWow64FsRedirection,
                           vxLib::CKernel32Functions::Wow64DisableWow64FsRedirection,
                           vxLib::CKernel32Functions::Wow64RevertWow64FsRedirection,
                           vxLib::CKernel32Functions::GetNativeSystemInfo}) {
            EXPECT_EQ(kernel.Get(entry) != nullptr, bits == 32) << bits << " entry " << entry;
        }
        // This one is bound in both kinds of process, unlike the four above, as it is the call
        // that tells a process whether it runs under WOW64.
        EXPECT_NE(kernel.IsWow64ProcessProc(), nullptr);
        // Entry points the platform lacks stay null; the module is loaded all the same.
        EXPECT_EQ(kernel.Get(vxLib::CKernel32Functions::AttachConsole), nullptr);
        EXPECT_TRUE(kernel.IsLoaded());
        kernel.Free();
        // Free clears the bound pointers too, so none is left leading into the released module.
        EXPECT_EQ(kernel.IsWow64ProcessProc(), nullptr);
    }
}

TEST_F(OsInfoTest, BindingsReportMissingEntryPoints) {
    vxLib::CWtsFunctions wts;
    // Load returns false as soon as one entry point is missing, but the ones it found stay bound
    // and usable.
    EXPECT_FALSE(wts.Load(u"wtsapi32.dll"));  // the narrow query is missing here
    EXPECT_NE(wts.QueryProc(), nullptr);
    EXPECT_NE(wts.FreeProc(), nullptr);
    vxLib::CPsapiFunctions psapi;
    EXPECT_FALSE(psapi.Load(u"psapi.dll"));  // loaded, but entry points are missing
    EXPECT_TRUE(psapi.IsLoaded());
    // The new load gives up psapi.dll before it fails, so the false result here leaves nothing
    // loaded, unlike the one above.
    EXPECT_FALSE(psapi.Load(u"NoSuch.dll"));
    EXPECT_FALSE(psapi.IsLoaded());
}

// The key is needed but does not settle the answer. With it, the system counts as WinPE if
// wpeutil.dll is absent or wpeinit.exe is present. The steps run through no key (no), the key
// alone (yes), the key with wpeutil.dll (no), and the key with both files (yes).
TEST_F(OsInfoTest, WinPEFromTheMarkerKeyAndTheSystemFiles) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), ERROR_SUCCESS);
    const std::filesystem::path system = *SpecialFolderHostPath(CSIDL_SYSTEM);
    std::filesystem::create_directories(system);
    // The folder is a real directory on the host, so files left there by an earlier run would
    // change the answers.
    std::filesystem::remove(system / "wpeutil.dll");
    std::filesystem::remove(system / "wpeinit.exe");

    EXPECT_FALSE(COSInfo::IsWinPE());  // no MiniNT key
    // A negative answer is cached as well, so the new key would go unnoticed without this.
    vxLib::testing::ResetOsInfoCaches();
    ASSERT_EQ(registry.Seed({vxreg::RegSeed::Key(HKEY_LOCAL_MACHINE,
                                                 u"System\\ControlSet001\\Control\\MiniNT")}),
              ERROR_SUCCESS);
    EXPECT_TRUE(COSInfo::IsWinPE());  // wpeutil.dll absent
    std::ofstream(system / "wpeutil.dll") << "x";
    EXPECT_TRUE(COSInfo::IsWinPE());  // computed once
    vxLib::testing::ResetOsInfoCaches();
    EXPECT_FALSE(COSInfo::IsWinPE());
    std::ofstream(system / "wpeinit.exe") << "x";
    vxLib::testing::ResetOsInfoCaches();
    EXPECT_TRUE(COSInfo::IsWinPE());
    std::filesystem::remove(system / "wpeutil.dll");
    std::filesystem::remove(system / "wpeinit.exe");
}

TEST_F(OsInfoTest, ConsoleAndRemoteSessions) {
    COSInfo info;
    EXPECT_TRUE(info.IsActiveConsoleSession());  // no terminal services: always the console

    vxplat::COsRecord record = Record(6, 1, VER_NT_WORKSTATION);
    record.suiteMask = VER_SUITE_TERMINAL;
    Use(record);
    // Stays in force for all three blocks below, while the variables inside them end with their
    // block. The answer changes between blocks without a cache reset, so the session is looked up
    // on every call.
    ScopedVariable session("VX_SESSION_ID", "1");
    {
        ScopedVariable console("VX_ACTIVE_CONSOLE_SESSION", "1");
        EXPECT_TRUE(info.IsActiveConsoleSession());
        EXPECT_FALSE(COSInfo::IsRemoteSession());
    }
    {
        ScopedVariable console("VX_ACTIVE_CONSOLE_SESSION", "2");  // ours is disconnected
        EXPECT_FALSE(info.IsActiveConsoleSession());
        // Not being on the console is an ordinary answer, so no error may be left behind.
        EXPECT_EQ(info.GetLastError(), ERROR_SUCCESS);
    }
    {
        ScopedVariable remote("VX_REMOTE_SESSION", "1");
        EXPECT_FALSE(info.IsActiveConsoleSession());
        EXPECT_TRUE(COSInfo::IsRemoteSession());
    }
}

TEST_F(OsInfoTest, TokenTests) {
    COSInfo info;
    // Starts out true so that the check for root shows that the call really writes it.
    bool notEnabled = true;
    const bool root = geteuid() == 0;
    EXPECT_EQ(info.IsAdministrator(notEnabled), root || vxplat::IsAdministratorUid(geteuid()));
    if (root) {
        EXPECT_FALSE(notEnabled);
        EXPECT_TRUE(info.IsElevatedAdministrator());
    }
    // Root stands for the local system account here, besides being an administrator.
    EXPECT_EQ(info.IsLocalSystem(), root);
    EXPECT_EQ(info.GetLastError(), ERROR_SUCCESS);
}

// A member of the administrators' group who is not root holds the group for
// deny only, as a filtered token does. Runs as the set-up's test user.
TEST_F(OsInfoTest, FilteredAdministratorTokenOfATestUser) {
    ASSERT_EQ(geteuid(), 0u) << "switching to the test user needs root";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up must create the user vxtest1";
    // Both ids are copied at once, because getpwnam returns storage that a later call may
    // overwrite.
    const uid_t uid = user->pw_uid;
    const gid_t gid = user->pw_gid;
    struct Case {
        const char* adminGroup;
        int expected;  // bit 0 administrator, bit 1 not enabled, bit 2 elevated, bit 3 local system
    } cases[] = {{"vxtest1", 1 | 2}, {"vxtest2", 0}};
    for (const Case& c : cases) {
        // Giving up root cannot be undone, so a child does it and the parent keeps its rights for
        // the next case and the later tests.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Set in the child only, so the parent's environment stays as it was.
            setenv("VX_ADMIN_GROUP", c.adminGroup, 1);
            // The group has to change first: once the user id is no longer root, setgid to another
            // group would be refused.
            if (setgid(gid) != 0 || setuid(uid) != 0) {
                // 100 has bits above the four used for answers, so a failed switch cannot pass for
                // a result.
                _exit(100);
            }
            COSInfo info;
            bool notEnabled = false;
            const bool administrator = info.IsAdministrator(notEnabled);
            // The exit status carries the four answers back to the parent. The user's own group as
            // administrators' group gives 1 + 2 = 3: a member, but not enabled, not elevated and
            // not the local system. With the other group it is 0. _exit skips the test framework's
            // exit handlers, which belong to the parent.
            _exit((administrator ? 1 : 0) | (notEnabled ? 2 : 0) |
                  (info.IsElevatedAdministrator() ? 4 : 0) | (info.IsLocalSystem() ? 8 : 0));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status to decode, so this must hold before the
        // bits are compared.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.expected) << c.adminGroup;
    }
}

}  // namespace
