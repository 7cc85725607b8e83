/*
 * Checks how Unix users, groups and sessions appear as Windows identities: SIDs, access tokens and
 * terminal sessions. The tests need root, because root's own token is inspected in this process
 * while other users are tried in forked children that drop their privileges for good. A child
 * cannot report through the test framework of its parent, so its checks count failures and hand
 * the count back as the exit code. Administrator group and session settings come from environment
 * variables, which the tests set and clear again so that later tests see the defaults.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/memory/Memory.h"

namespace {

// Frees the string that the conversion allocated once it is copied. A refused SID becomes a marker
// that equals no real SID text, so a comparison fails with a readable value.
std::u16string TextOf(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return u"<invalid>";
    std::u16string result(text);
    LocalFree(text);
    return result;
}

TEST(Identity, SidFormsFromUids) {
    // Uid 0 becomes the system account, and another uid becomes the last part of an S-1-22-1 SID.
    EXPECT_EQ(vxplat::SidStringForUid(0), u"S-1-5-18");
    EXPECT_EQ(vxplat::SidStringForUid(1000), u"S-1-22-1-1000");
    EXPECT_EQ(vxplat::UidForSidString(u"S-1-22-1-1000"), 1000u);
    EXPECT_EQ(vxplat::UidForSidString(u"S-1-5-18"), 0u);
    EXPECT_EQ(vxplat::UidForSidString(u"S-1-22-2-1000"), std::nullopt);
    // Uid 0 already has the form S-1-5-18, so this second spelling is refused and the mapping
    // stays one to one.
    EXPECT_EQ(vxplat::UidForSidString(u"S-1-22-1-0"), std::nullopt);
    EXPECT_EQ(vxplat::UidForSidString(u"S-1-5-32-544"), std::nullopt);

    const std::vector<BYTE> expected = {1, 2, 0, 0, 0, 0, 0, 22, 1, 0, 0, 0, 0xE8, 3, 0, 0};
    EXPECT_EQ(vxplat::SidBytes(u"S-1-22-1-1000"), expected);
    EXPECT_EQ(vxplat::SidText(expected.data(), expected.size()), u"S-1-22-1-1000");
    // Two subauthorities need 8 + 2 * 4 = 16 bytes. With 15 the SID is refused, not read past its
    // end.
    EXPECT_EQ(vxplat::SidText(expected.data(), expected.size() - 1), std::nullopt);
}

TEST(Identity, SidTextConversions) {
    // Accepted text comes back normalised: a small s becomes S, and an authority too big for 32
    // bits is written as twelve hex digits. A subauthority must fit 32 bits, so 4294967295 passes
    // and 4294967296 does not. From 0 to 15 subauthorities are allowed, and a sixteenth is
    // refused.
    struct Case {
        const char16_t* text;
        const char16_t* canonical;  // null: refused
    } cases[] = {
        {u"S-1-5-32-544", u"S-1-5-32-544"},
        {u"s-1-1-0", u"S-1-1-0"},
        {u"S-1-5", u"S-1-5"},
        {u"S-1-16-8192", u"S-1-16-8192"},
        {u"S-1-0x10000000000-7", u"S-1-0x010000000000-7"},
        {u"S-1-4294967295-4294967295", u"S-1-4294967295-4294967295"},
        {u"S-1-5-4294967296", nullptr},
        {u"S-2-5-18", nullptr},
        {u"S-1--5", nullptr},
        {u"S-1-5-", nullptr},
        {u"S-1-5-18x", nullptr},
        {u"S-1", nullptr},
        {u"X-1-5-18", nullptr},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
         u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
        {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},
    };
    for (const Case& c : cases) {
        PSID sid = nullptr;
        SetLastError(0);
        const BOOL converted = ConvertStringSidToSidW(c.text, &sid);
        // The first four characters, narrowed, name the failing case. The shortest text, S-1, has
        // exactly that many with its terminator.
        ASSERT_EQ(converted != FALSE, c.canonical != nullptr) << std::string(c.text, c.text + 4);
        if (!converted) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_SID);
            continue;
        }
        EXPECT_TRUE(IsValidSid(sid));
        EXPECT_EQ(TextOf(sid), c.canonical);
        LocalFree(sid);
    }

    PSID admins = nullptr;
    // Builds from numbers the SID that is parsed from text below, so the two ways can be compared.
    // Its two subauthorities make it 8 + 2 * 4 = 16 bytes long.
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    PSID parsed = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-32-544", &parsed));
    EXPECT_EQ(GetLengthSid(admins), 16u);
    EXPECT_TRUE(EqualSid(admins, parsed));
    // Room for the largest SID: 8 bytes and 15 subauthorities of 4 bytes make 68.
    BYTE copy[68] = {};
    EXPECT_FALSE(CopySid(8, copy, admins));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(CopySid(sizeof copy, copy, admins));
    EXPECT_TRUE(EqualSid(copy, parsed));
    // Each SID goes back through the call that matches its origin: FreeSid for the one built from
    // parts, LocalFree for the converted one.
    FreeSid(admins);
    LocalFree(parsed);
}

// The token's groups as texts with their attributes.
std::vector<std::pair<std::u16string, DWORD>> TokenGroupsOf(HANDLE token) {
    DWORD needed = 0;
    // The call without a buffer must fail and report the size needed. Any other outcome gives an
    // empty list, which callers cannot tell from a token without groups.
    if (GetTokenInformation(token, TokenGroups, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<BYTE> buffer(needed);
    if (!GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed))
        return {};
    // The SID pointers in the entries point into buffer, so they are turned into texts before it
    // goes away.
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    std::vector<std::pair<std::u16string, DWORD>> result;
    for (DWORD i = 0; i < groups->GroupCount; ++i)
        result.emplace_back(TextOf(groups->Groups[i].Sid), groups->Groups[i].Attributes);
    return result;
}

// Nothing returned means the administrators' group is absent, which differs from a group that is
// present but held for deny only.
std::optional<DWORD> AdministratorsAttributes(HANDLE token) {
    for (const auto& [sid, attributes] : TokenGroupsOf(token)) {
        if (sid == u"S-1-5-32-544")
            return attributes;
    }
    return std::nullopt;
}

// Asks for the size first, then fetches the data and copies the fixed part out. SID pointers in
// the record still point into the caller's buffer, so a record is valid only until that buffer is
// reused or destroyed.
template <class Record>
Record TokenRecord(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, std::vector<BYTE>& buffer) {
    DWORD needed = 0;
    GetTokenInformation(token, infoClass, nullptr, 0, &needed);
    buffer.assign(needed, 0);
    EXPECT_TRUE(GetTokenInformation(token, infoClass, buffer.data(), needed, &needed));
    Record record{};
    std::memcpy(&record, buffer.data(), sizeof record);
    return record;
}

TEST(Identity, ProcessTokenOfRoot) {
    ASSERT_EQ(geteuid(), 0u) << "the identity tests run as root, and switch users in children";
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<BYTE> buffer;
    const auto user = TokenRecord<TOKEN_USER>(token, TokenUser, buffer);
    EXPECT_EQ(TextOf(user.User.Sid), u"S-1-5-18");
    EXPECT_EQ(vxplat::CurrentUserSid(), u"S-1-5-18");
    EXPECT_EQ(TokenRecord<TOKEN_ELEVATION>(token, TokenElevation, buffer).TokenIsElevated, 1u);
    const auto label = TokenRecord<TOKEN_MANDATORY_LABEL>(token, TokenIntegrityLevel, buffer);
    EXPECT_EQ(TextOf(label.Label.Sid), u"S-1-16-16384");
    EXPECT_EQ(AdministratorsAttributes(token),
              SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED);
    EXPECT_TRUE(vxplat::IsAdministratorUid(0));

    DWORD needed = 0;
    SetLastError(0);
    BYTE small[8];
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, small, sizeof small, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The size covers the record and the SID behind it: S-1-5-18 has one subauthority, so 8 + 4 =
    // 12 bytes.
    EXPECT_EQ(needed, sizeof(TOKEN_USER) + 12);
    CloseHandle(token);

    // A token opened without TOKEN_QUERY cannot be queried, not even for a size.
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &token));
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(token);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(GetTokenInformation(event, TokenUser, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);

    // Starts as a non-null value, so the null check below proves that the failing call cleared it.
    HANDLE threadToken = event;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &threadToken));
    EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
    EXPECT_EQ(threadToken, nullptr);

    WCHAR name[UNLEN + 1];
    // Two characters are too few for root. The call reports 5, four letters and the terminator,
    // and success reports the same number.
    DWORD size = 2;
    EXPECT_FALSE(GetUserNameW(name, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, 5u);
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(name, &size));
    EXPECT_EQ(std::u16string(name), u"root");
    EXPECT_EQ(size, 5u);
}

// Runs `check` in a child that became uid 65534 with the given groups; the
// child's exit code is the number of failed checks.
int AsUnprivilegedUser(const std::vector<gid_t>& groups, int (*check)()) {
    pid_t child = fork();
    if (child == 0) {
        // Groups and group id are changed first, because after setuid the process may no longer
        // change them.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(65534) != 0 ||
            setuid(65534) != 0)
            _exit(100);
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or appear twice.
        _exit(check());
    }
    int status = 0;
    waitpid(child, &status, 0);
    // 200 marks a child that did not exit normally, beside 100 for a failed user switch and 50 for
    // a token that did not open. Small values are failure counts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Expects a member of the administrators' group to run unelevated at medium integrity. Each
// comparison adds 1 when it does not hold.
int CheckFilteredAdministrator() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 50;
    std::vector<BYTE> buffer;
    int failures = 0;
    failures +=
        TextOf(TokenRecord<TOKEN_USER>(token, TokenUser, buffer).User.Sid) != u"S-1-22-1-65534";
    failures += TokenRecord<TOKEN_ELEVATION>(token, TokenElevation, buffer).TokenIsElevated != 0;
    failures +=
        TextOf(TokenRecord<TOKEN_MANDATORY_LABEL>(token, TokenIntegrityLevel, buffer).Label.Sid) !=
        u"S-1-16-8192";
    // Held for deny only: an administrator whose group is not enabled.
    failures += AdministratorsAttributes(token) != SE_GROUP_USE_FOR_DENY_ONLY;
    failures += vxplat::CurrentUserSid() != u"S-1-22-1-65534";
    CloseHandle(token);
    return failures;
}

// Expects no administrators' entry at all. An unreadable group list would look the same, so the
// users' group S-1-5-32-545 must be found as well.
int CheckNoAdministrator() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return 50;
    int failures = AdministratorsAttributes(token).has_value() ? 1 : 0;
    bool hasUsers = false;
    for (const auto& group : TokenGroupsOf(token))
        hasUsers = hasUsers || group.first == u"S-1-5-32-545";
    failures += !hasUsers;
    CloseHandle(token);
    return failures;
}

TEST(Identity, AdministratorsGroupOfOtherUsers) {
    std::optional<gid_t> admins;
    if (group* entry = getgrnam("sudo"))
        admins = entry->gr_gid;
    ASSERT_TRUE(admins) << "the administrators' group \"sudo\" must exist";
    // Membership through a supplementary group is enough: the child's own group id is 65534.
    EXPECT_EQ(AsUnprivilegedUser({*admins}, CheckFilteredAdministrator), 0);
    EXPECT_EQ(AsUnprivilegedUser({}, CheckNoAdministrator), 0);
    // Another configured group: sudo no longer counts.
    setenv("VX_ADMIN_GROUP", "root", 1);
    EXPECT_EQ(AsUnprivilegedUser({*admins}, CheckNoAdministrator), 0);
    // The children inherit the variable through fork, so now group 0, named root, makes an
    // administrator.
    EXPECT_EQ(AsUnprivilegedUser({0}, CheckFilteredAdministrator), 0);
    unsetenv("VX_ADMIN_GROUP");
}

TEST(Identity, SessionsOfProcesses) {
    // Starts at a value none of the checks expect, so a call that left it unwritten would show.
    DWORD session = 99;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    EXPECT_EQ(session, 0u);  // root is the service's session
    ASSERT_TRUE(ProcessIdToSessionId(1, &session));
    EXPECT_EQ(session, 0u);
    SetLastError(0);
    EXPECT_FALSE(ProcessIdToSessionId(0x7FFFFFF0, &session));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 1u);

    // A null remote leaves the variable unset. Session 0 counts as disconnected, session 1 as the
    // active console, and session 3 with the remote flag as an active RDP session.
    struct Case {
        const char* sessionId;
        const char* remote;
        INT state;
        USHORT protocol;
    } cases[] = {
        {"0", nullptr, WTSDisconnected, WTS_PROTOCOL_TYPE_CONSOLE},
        {"1", nullptr, WTSActive, WTS_PROTOCOL_TYPE_CONSOLE},
        {"3", "1", WTSActive, WTS_PROTOCOL_TYPE_RDP},
    };
    for (const Case& c : cases) {
        setenv("VX_SESSION_ID", c.sessionId, 1);
        if (c.remote)
            setenv("VX_REMOTE_SESSION", c.remote, 1);
        ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
        EXPECT_EQ(session, DWORD(std::atoi(c.sessionId)));
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                                WTSConnectState, &buffer, &bytes));
        // The buffer is typed as text but holds a bare number whose width depends on the question:
        // an INT for the state, a USHORT for the protocol.
        EXPECT_EQ(bytes, sizeof(INT));
        EXPECT_EQ(*reinterpret_cast<INT*>(buffer), c.state) << c.sessionId;
        WTSFreeMemory(buffer);
        ASSERT_TRUE(WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                                WTSClientProtocolType, &buffer, &bytes));
        EXPECT_EQ(bytes, sizeof(USHORT));
        EXPECT_EQ(*reinterpret_cast<USHORT*>(buffer), c.protocol) << c.sessionId;
        WTSFreeMemory(buffer);
        // Cleared in each round, so a case without a remote value does not inherit one.
        unsetenv("VX_REMOTE_SESSION");
    }
    unsetenv("VX_SESSION_ID");
    setenv("VX_ACTIVE_CONSOLE_SESSION", "4", 1);
    EXPECT_EQ(WTSGetActiveConsoleSessionId(), 4u);
    unsetenv("VX_ACTIVE_CONSOLE_SESSION");
}

}  // namespace
