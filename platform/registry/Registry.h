// The registry functions the system calls, over the store of platform/store.
//
// One view: KEY_WOW64_32KEY and KEY_WOW64_64KEY are accepted and ignored. The
// roots are HKEY_LOCAL_MACHINE and HKEY_USERS; HKEY_CURRENT_USER is
// HKEY_USERS\<SID of the caller> and HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\Software\Classes. Key paths ignore leading and trailing
// backslashes; names are compared without regard to case and kept as written.
//
// A handle carries the access it was opened with, and an operation outside
// that access answers ERROR_ACCESS_DENIED, as callers on Windows see it. The
// functions answer Win32 codes and leave the thread's last error alone.
#pragma once

#include <cstdint>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

struct VxRegKeyTag;
using HKEY = VxRegKeyTag*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
struct SECURITY_ATTRIBUTES;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t(0x80000003u));

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Key options and creation results.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// By their Windows names, so that lookups of system-library functions find them.
extern "C" {
VX_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                      PHKEY result);
// Creates the missing keys of the path with the given options (all volatile or
// all not) and opens the last; the class and security attributes are not kept.
VX_PLATFORM_API LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass,
                                        DWORD options, REGSAM access,
                                        const SECURITY_ATTRIBUTES* securityAttributes, PHKEY result,
                                        LPDWORD disposition);
VX_PLATFORM_API LSTATUS RegCloseKey(HKEY key);

// Without data, reports the size; with a buffer too small, ERROR_MORE_DATA and
// the size needed. Strings come back exactly as written (terminated when they
// were written with their terminator).
VX_PLATFORM_API LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                                         LPDWORD type, LPBYTE data, LPDWORD dataSizeBytes);
VX_PLATFORM_API LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                       const BYTE* data, DWORD dataSizeBytes);
VX_PLATFORM_API LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Refused with ERROR_ACCESS_DENIED while the key has sub keys. An empty sub
// key deletes the key of the handle.
VX_PLATFORM_API LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// The sub key with everything below it; without a sub key (null or empty),
// everything below the key of the handle, which stays.
VX_PLATFORM_API LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// The sub key with everything below it; an empty or null sub key deletes the
// key of the handle with its tree.
VX_PLATFORM_API LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey);
// The sub key only when it has no sub keys and no values (else
// ERROR_KEY_HAS_CHILDREN).
VX_PLATFORM_API LSTATUS SHDeleteEmptyKeyW(HKEY key, LPCWSTR subKey);

// Sub keys in the order of their upper-cased names; values in the order they
// were created. Past the end: ERROR_NO_MORE_ITEMS. Name lengths are in
// characters: in, the buffer with room for the terminator; out, the name
// without it.
VX_PLATFORM_API LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                      LPDWORD reserved, LPWSTR keyClass, LPDWORD classLength,
                                      FILETIME* lastWriteTime);
VX_PLATFORM_API LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName,
                                      LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                                      LPBYTE data, LPDWORD dataSizeBytes);
// Counts, longest names in characters without terminator, largest value in
// bytes. Keys have no class and no security descriptor here (both sizes 0).
VX_PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength,
                                         LPDWORD reserved, LPDWORD subKeys, LPDWORD maxSubKeyLength,
                                         LPDWORD maxClassLength, LPDWORD values,
                                         LPDWORD maxValueNameLength, LPDWORD maxValueSizeBytes,
                                         LPDWORD securityDescriptorSizeBytes,
                                         FILETIME* lastWriteTime);
}  // extern "C"
