// Who the process runs as, in Windows terms. A user's SID is made from the uid
// ("S-1-22-1-<uid>", "S-1-5-18" for root) and never changes form, since SIDs
// are key names in the stores. A token reflects the process's identity when it
// was opened: its user, its groups ("S-1-22-2-<gid>", Everyone, Users, and
// Administrators for root and the members of the administrators' group, which
// is VX_ADMIN_GROUP or "sudo"), elevation and integrity. Only root's
// Administrators group is enabled; other members hold it for deny only, as a
// filtered token does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

using PSID = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};

struct TOKEN_GROUPS {
    DWORD GroupCount;
    SID_AND_ATTRIBUTES Groups[1];
};

struct TOKEN_ELEVATION {
    DWORD TokenIsElevated;
};

struct TOKEN_MANDATORY_LABEL {
    SID_AND_ATTRIBUTES Label;
};

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups = 2,
    TokenSessionId = 12,
    TokenElevation = 20,
    TokenIntegrityLevel = 25,
};

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;
inline constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;
inline constexpr DWORD SE_GROUP_INTEGRITY_ENABLED = 0x00000040;

inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_MANDATORY_LABEL_AUTHORITY = {
    {0, 0, 0, 0, 0, 16}};
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;
inline constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr DWORD UNLEN = 256;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
// The process token of the current process; ERROR_INVALID_HANDLE for others.
VX_PLATFORM_API BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE* token);
// Threads never impersonate here: always FALSE with ERROR_NO_TOKEN.
VX_PLATFORM_API BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf,
                                     HANDLE* token);
// The classes above; returnLength receives the size needed, and a buffer too
// small gives ERROR_INSUFFICIENT_BUFFER. SIDs point into the buffer.
VX_PLATFORM_API BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass,
                                         void* information, DWORD length, DWORD* returnLength);

// Text forms are allocated with LocalAlloc and freed with LocalFree.
VX_PLATFORM_API BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
// "S-1-<authority>-<sub>..." with up to 15 sub-authorities; ERROR_INVALID_SID otherwise.
VX_PLATFORM_API BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* sid);
VX_PLATFORM_API BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY* authority,
                                              BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5,
                                              DWORD sub6, DWORD sub7, PSID* sid);
// Null.
VX_PLATFORM_API void* FreeSid(PSID sid);
VX_PLATFORM_API BOOL IsValidSid(PSID sid);
VX_PLATFORM_API DWORD GetLengthSid(PSID sid);
VX_PLATFORM_API BOOL EqualSid(PSID first, PSID second);
VX_PLATFORM_API BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);

// The effective user's name; size counts characters with the terminator, and
// a buffer too small gives ERROR_INSUFFICIENT_BUFFER with the size needed.
VX_PLATFORM_API BOOL GetUserNameW(LPWSTR buffer, DWORD* size);
}  // extern "C"

namespace vxplat {

VX_PLATFORM_API std::u16string SidStringForUid(uint32_t uid);
// The uid of a user SID made by SidStringForUid; none for any other text.
VX_PLATFORM_API std::optional<uint32_t> UidForSidString(std::u16string_view sid);
// The binary form of a SID text; none when it is not one.
VX_PLATFORM_API std::optional<std::vector<BYTE>> SidBytes(std::u16string_view sid);
// The text form of binary SID bytes; none when they are not a SID.
VX_PLATFORM_API std::optional<std::u16string> SidText(const BYTE* sid, size_t sizeBytes);

// The SID of the process's effective user.
VX_PLATFORM_API std::u16string CurrentUserSid();
// Root, or a member of the administrators' group (VX_ADMIN_GROUP, default "sudo").
VX_PLATFORM_API bool IsAdministratorUid(uint32_t uid);

}  // namespace vxplat
