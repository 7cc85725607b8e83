// The file functions the system calls on Windows-form paths: attributes and
// existence, the long and short forms of a path, a bounded read of a whole
// file, file handles (open, read, write, seek, size, flush; closed with
// CloseHandle), delete, the replacing move, temporary file names and file
// times. Paths go through the process's drive map (PathMap.h); failures set
// the thread's last error.
//
// Sharing modes: the host has no mandatory share locks, so the sharing of
// every file handle open in this process is kept in one table (by device and
// inode). An open whose access another handle does not share, or whose
// sharing does not allow another handle's access, fails with
// ERROR_SHARING_VIOLATION, and so do deleting, moving and replacing a file that
// a handle holds without FILE_SHARE_DELETE. Other processes are not seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/handles/Handles.h"
#include "platform/files/FileIdentity.h"
#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Access rights of a file handle.
inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_APPEND_DATA = 0x0004;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};

struct OVERLAPPED;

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

// FILE_ATTRIBUTE_READONLY removes every write permission, any other value gives
// the owner write permission back; the other attribute bits have no host form.
VX_PLATFORM_API BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes);

// Opens or creates a file (a folder only with FILE_FLAG_BACKUP_SEMANTICS, else
// ERROR_ACCESS_DENIED). Security attributes, the other flags and the template
// are accepted and ignored. CREATE_ALWAYS and OPEN_ALWAYS on an existing file
// succeed with the last error ERROR_ALREADY_EXISTS. A created file gets the
// host's default permissions (0666 less the umask). INVALID_HANDLE_VALUE on
// failure (ERROR_NOT_ENOUGH_MEMORY, holding nothing, when memory runs out); a
// truncating open truncates only after the sharing check passed.
VX_PLATFORM_API HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                   LPSECURITY_ATTRIBUTES securityAttributes,
                                   DWORD creationDisposition, DWORD flagsAndAttributes,
                                   HANDLE templateFile);
// Synchronous only: overlapped must be null (ERROR_INVALID_PARAMETER).
// ReadFile reads until toRead bytes or the end of the file; 0 bytes read at
// the end is success.
VX_PLATFORM_API BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* bytesRead,
                              OVERLAPPED* overlapped);
// Writes everything or fails (a full disk gives ERROR_DISK_FULL).
VX_PLATFORM_API BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* bytesWritten,
                               OVERLAPPED* overlapped);
VX_PLATFORM_API BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                      LARGE_INTEGER* newPosition, DWORD moveMethod);
VX_PLATFORM_API BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
VX_PLATFORM_API BOOL FlushFileBuffers(HANDLE file);

// Copies up to count bytes of source, from sourceOffset on, to target at its
// position, which moves past them; the source's position stays. The bytes do
// not pass through the caller's memory (a file system that shares blocks may
// share them). bytesCopied is 0 at the source's end. ERROR_NOT_SUPPORTED, with
// nothing copied, where the two files allow no such copy: the caller then reads
// and writes.
VX_PLATFORM_API BOOL CopyFileRange(HANDLE source, uint64_t sourceOffset, HANDLE target, DWORD count,
                                   DWORD* bytesCopied);

// A folder or a read-only file gives ERROR_ACCESS_DENIED.
VX_PLATFORM_API BOOL DeleteFileW(LPCWSTR fileName);
// A rename in one step. Without MOVEFILE_REPLACE_EXISTING an existing target
// gives ERROR_ALREADY_EXISTS; a folder or a read-only file is never replaced
// (ERROR_ACCESS_DENIED). Across file systems: ERROR_NOT_SAME_DEVICE (no
// copying move is offered).
VX_PLATFORM_API BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// Makes one folder; its parent must exist (ERROR_PATH_NOT_FOUND). An existing
// file or folder at the path gives ERROR_ALREADY_EXISTS. Security attributes
// are accepted and ignored; the folder gets the host's default permissions.
VX_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
// Removes an empty folder: one with content gives ERROR_DIR_NOT_EMPTY, a file
// ERROR_DIRECTORY; a link is never followed.
VX_PLATFORM_API BOOL RemoveDirectoryW(LPCWSTR pathName);
// "<path>\<prefix, at most 3 characters><hex number>.TMP". With unique 0 a
// number is chosen and the empty file created (never an existing one); else
// the name is only formed. The number, or 0 on failure.
VX_PLATFORM_API UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique,
                                      LPWSTR tempFileName);
}

// A file's status as the C runtime's 64-bit stat gives it: times are seconds
// since 1970-01-01 UTC.
struct FileStat64 {
    uint64_t sizeBytes = 0;
    int64_t accessTime = 0;
    int64_t modifyTime = 0;
    int64_t changeTime = 0;
    bool isDirectory = false;
    // Host permission bits and owner, sent with uploads as file metadata.
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
// ERROR_SUCCESS, or the Win32 error (also set as the last error).
VX_PLATFORM_API DWORD StatFileW(std::u16string_view fileName, FileStat64& status);
// A symbolic link is identified as itself. ERROR_SUCCESS, or the Win32 error
// (also set as the last error).
VX_PLATFORM_API DWORD GetFileIdentityW(std::u16string_view fileName, FileIdentity& identity);
// The same for an entry of an open folder by its host name (or a host path
// with AT_FDCWD): a folder listing asks this of each entry without mapping or
// walking the entry's whole path again.
VX_PLATFORM_API DWORD GetFileIdentityAt(int folderFd, const char* hostName, FileIdentity& identity);
// Gives the file (a link as itself) to the host user and group, as the
// service does with what it creates in a user's folder. ERROR_SUCCESS, or the
// Win32 error (also set as the last error): ERROR_ACCESS_DENIED without the
// right to do so.
VX_PLATFORM_API DWORD SetFileUnixOwner(std::u16string_view fileName, uint32_t uid, uint32_t gid);
// Sets the access and modification times (seconds since 1970-01-01 UTC).
VX_PLATFORM_API DWORD SetFileUnixTimes(std::u16string_view fileName, int64_t accessTime,
                                       int64_t modifyTime);

// The bytes of a whole file, refused with ERROR_FILE_TOO_LARGE above maxBytes
// (nothing is read then). ERROR_SUCCESS, or the Win32 error (also set as the
// last error); bytes is emptied on failure.
VX_PLATFORM_API DWORD ReadFileBounded(std::u16string_view fileName, size_t maxBytes,
                                      std::string& bytes);
