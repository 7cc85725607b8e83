// The Windows system this process believes it runs on: a configured version
// record that the version queries and VerifyVersionInfoW answer from, the
// system information of the x64 host, and the process's bitness.
//
// The record comes from the environment on first use (else the defaults of a
// recent 64-bit workstation):
//   VX_OS_VERSION       "major.minor.build", e.g. "6.1.7601"
//   VX_OS_SERVICE_PACK  "major.minor", e.g. "1.0"
//   VX_OS_PRODUCT_TYPE  "workstation", "server" or "dc" (or 1, 3, 2)
//   VX_OS_SUITE         the suite mask, hexadecimal, e.g. "0x110"
//   VX_OS_EDITION       the product kind GetProductInfo gives, e.g. "0x30"
//   VX_PROCESS_BITS     "32" or "64": the bitness the hosting program set
#pragma once

#include <string>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};

// The extended record continues the plain one.
struct OSVERSIONINFOEXW : OSVERSIONINFOW {
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};

static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284,
              "record sizes tell the records apart");

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;

inline constexpr WORD VER_SUITE_SMALLBUSINESS = 0x0001;
inline constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
inline constexpr WORD VER_SUITE_TERMINAL = 0x0010;
inline constexpr WORD VER_SUITE_SMALLBUSINESS_RESTRICTED = 0x0020;
inline constexpr WORD VER_SUITE_SINGLEUSERTS = 0x0100;

inline constexpr DWORD VER_MINORVERSION = 0x0001;
inline constexpr DWORD VER_MAJORVERSION = 0x0002;
inline constexpr DWORD VER_BUILDNUMBER = 0x0004;
inline constexpr DWORD VER_PLATFORMID = 0x0008;
inline constexpr DWORD VER_SERVICEPACKMINOR = 0x0010;
inline constexpr DWORD VER_SERVICEPACKMAJOR = 0x0020;
inline constexpr DWORD VER_SUITENAME = 0x0040;
inline constexpr DWORD VER_PRODUCT_TYPE = 0x0080;

inline constexpr BYTE VER_EQUAL = 1;
inline constexpr BYTE VER_GREATER = 2;
inline constexpr BYTE VER_GREATER_EQUAL = 3;
inline constexpr BYTE VER_LESS = 4;
inline constexpr BYTE VER_LESS_EQUAL = 5;
inline constexpr BYTE VER_AND = 6;
inline constexpr BYTE VER_OR = 7;

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
inline constexpr DWORD PROCESSOR_AMD_X8664 = 8664;

inline constexpr DWORD PRODUCT_PROFESSIONAL = 0x00000030;
inline constexpr DWORD PRODUCT_DATACENTER_SERVER_CORE = 0x0000000C;
inline constexpr DWORD PRODUCT_STANDARD_SERVER_CORE = 0x0000000D;
inline constexpr DWORD PRODUCT_ENTERPRISE_SERVER_CORE = 0x0000000E;

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
// dwOSVersionInfoSize must be the size of either record (else ERROR_INSUFFICIENT_BUFFER).
VX_PLATFORM_API BOOL GetVersionExW(OSVERSIONINFOW* info);
VX_PLATFORM_API ULONGLONG VerSetConditionMask(ULONGLONG conditionMask, DWORD typeMask,
                                              BYTE condition);
// Major, minor and service-pack figures compare as one version, most
// significant first: the first figure that differs decides with its own
// condition. A mismatch gives FALSE with ERROR_OLD_WIN_VERSION; a type without
// a condition, ERROR_BAD_ARGUMENTS.
VX_PLATFORM_API BOOL VerifyVersionInfoW(OSVERSIONINFOEXW* info, DWORD typeMask,
                                        ULONGLONG conditionMask);
VX_PLATFORM_API BOOL GetProductInfo(DWORD osMajor, DWORD osMinor, DWORD spMajor, DWORD spMinor,
                                    DWORD* productType);

// As a 32-bit process sees it under WOW64 when the process is 32-bit.
VX_PLATFORM_API void GetSystemInfo(SYSTEM_INFO* info);
VX_PLATFORM_API void GetNativeSystemInfo(SYSTEM_INFO* info);
// The host is 64-bit Windows: a 32-bit process runs under WOW64. Only the
// current process can be asked.
VX_PLATFORM_API BOOL IsWow64Process(HANDLE process, BOOL* wow64);

// There is one file-system view for processes of either bitness: turning the
// WOW64 redirection off or on succeeds and changes nothing.
VX_PLATFORM_API BOOL Wow64DisableWow64FsRedirection(void** oldValue);
VX_PLATFORM_API BOOL Wow64RevertWow64FsRedirection(void* oldValue);
VX_PLATFORM_API BOOLEAN Wow64EnableWow64FsRedirection(BOOLEAN enable);

// The host name up to its first dot, upper-cased and cut to 15 characters.
VX_PLATFORM_API BOOL GetComputerNameW(LPWSTR buffer, DWORD* size);

inline constexpr INT SM_REMOTESESSION = 0x1000;
// Only SM_REMOTESESSION is known; other indexes give 0.
VX_PLATFORM_API INT GetSystemMetrics(INT index);
}  // extern "C"

namespace vxplat {

struct COsRecord {
    DWORD majorVersion = 10;
    DWORD minorVersion = 0;
    DWORD buildNumber = 19045;
    WORD servicePackMajor = 0;
    WORD servicePackMinor = 0;
    WORD suiteMask = VER_SUITE_SINGLEUSERTS;
    BYTE productType = VER_NT_WORKSTATION;
    DWORD productKind = PRODUCT_PROFESSIONAL;
    std::u16string servicePackText;
};

// The configured record (read from the environment once).
VX_PLATFORM_API COsRecord OsRecord();
// Replaces the record, for tests of version-dependent paths.
VX_PLATFORM_API void SetOsRecord(const COsRecord& record);
// Forgets the record: the next use reads the environment again.
VX_PLATFORM_API void ResetOsRecord();

// 32 or 64: set once at start by the program that hosts the process.
VX_PLATFORM_API int ProcessBitness();
VX_PLATFORM_API bool SetProcessBitness(int bits);

}  // namespace vxplat
