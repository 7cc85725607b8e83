// The file queries the library calls on Windows-form paths: attributes and
// existence, the long and short forms of a path, and a bounded read of a whole
// file. Paths go through the process's drive map (PathMap.h); failures set
// the thread's last error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

extern "C" {
// FILE_ATTRIBUTE_DIRECTORY for a folder; for a file FILE_ATTRIBUTE_NORMAL, or
// FILE_ATTRIBUTE_READONLY when the owner may not write it. Symbolic links are
// followed. INVALID_FILE_ATTRIBUTES with the last error when it does not exist.
VX_PLATFORM_API DWORD GetFileAttributesW(LPCWSTR fileName);
// Host names have no short forms and keep their case, so both forms of an
// existing path are the path as given. The length without terminator when it
// fits, else the size needed with it; 0 with the last error when the path
// does not exist.
VX_PLATFORM_API DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferChars);
VX_PLATFORM_API DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferChars);
}

// The bytes of a whole file, refused with ERROR_FILE_TOO_LARGE above maxBytes
// (nothing is read then). ERROR_SUCCESS, or the Win32 error (also set as the
// last error); bytes is emptied on failure.
VX_PLATFORM_API DWORD ReadFileBounded(std::u16string_view fileName, size_t maxBytes,
                                      std::string& bytes);
