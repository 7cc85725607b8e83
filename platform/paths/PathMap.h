// Windows-form paths to host paths and back, at the file-system boundary only.
//
// Inside the system every path is in Windows form: a drive letter or a UNC
// share, backslashes, the "\\?\" and "\\?\UNC\" prefixes. One drive map turns
// it into a host path: by default C: is the host root "/", so
// "C:\home\ann\Orve" is "/home/ann/Orve". Further drives and shares come from
// the environment:
//   VX_DRIVE_<letter>=/host/dir       (letter A-Z; VX_DRIVE_C replaces "/";
//                                      an empty or relative value leaves the
//                                      drive unmapped)
//   VX_SHARE_<anything>=\\server\share=/host/dir
//
// Rules of Windows form to host:
// - "/" is accepted as a separator, except after "\\?\", where nothing is
//   normalised (as Windows does) and "/", "." and ".." are refused as names.
// - "." and ".." are resolved as Windows resolves an absolute path: ".." never
//   climbs above the drive root or the share.
// - Every name keeps its exact case and its exact characters (no trimming of
//   trailing dots or spaces), so that every host name that has a Windows form
//   comes back to the same host path. Drive letters, server and share names
//   are compared without regard to case.
// - Relative paths are resolved against the process's current directory in
//   Windows form (the host current directory mapped back): "a\b" is below it,
//   "\a" is below the root of its drive, "X:a" is below it when X is its
//   drive and below "X:\" otherwise.
// - Refused, with the Win32 error as result and as the thread's last error:
//   a UNC path no map covers or one without a share (ERROR_BAD_NETPATH); an
//   unmapped drive, a device path "\\.\..." or another "\\?\" namespace
//   (ERROR_PATH_NOT_FOUND); a name holding ":" or NUL, or "/", "." or ".."
//   after "\\?\" (ERROR_INVALID_NAME); text that is not UTF-16
//   (ERROR_NO_UNICODE_TRANSLATION); a full path of maxChars characters or
//   more when the caller sets a limit (ERROR_FILENAME_EXCED_RANGE; "\\?\"
//   paths are never limited).
//
// Host to Windows form: the longest mapped root that holds the path names its
// drive or share. A host name holding "\" or ":" (ERROR_INVALID_NAME) or bytes
// that are not UTF-8 (ERROR_NO_UNICODE_TRANSLATION) has no Windows form: it is
// reported in the result, never altered. Folder listers use HostNameToWindows
// for each entry and skip and report the ones that fail.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"

// A Windows-form path mapped to the host.
struct HostPathResult {
    DWORD error = ERROR_SUCCESS;
    std::string hostPath;        // absolute host path
    std::u16string windowsPath;  // the full, normalised Windows form (prefix kept)
    bool Ok() const { return error == ERROR_SUCCESS; }
};

// A host path or name given its Windows form.
struct WindowsPathResult {
    DWORD error = ERROR_SUCCESS;
    std::u16string windowsPath;
    std::string badHostName;  // the host name that has no Windows form, as it is
    bool Ok() const { return error == ERROR_SUCCESS; }
};

class VX_PLATFORM_API CDriveMap {
public:
    // C: is the host root; nothing else is mapped.
    CDriveMap();
    // The default map with the VX_DRIVE_* and VX_SHARE_* entries of the given
    // environment (a null-terminated "NAME=value" array).
    static CDriveMap FromEnvironment(const char* const* environment);

    // An empty or relative host root unmaps the drive. False for a letter
    // outside A-Z.
    bool MapDrive(char16_t letter, std::string_view hostRoot);
    // uncRoot is "\\server\share"; false when it is not of that form.
    bool MapShare(std::u16string_view uncRoot, std::string_view hostRoot);

    // Windows form to host. maxChars 0 means no limit; MAX_PATH asks for the
    // Windows limit (the path and its terminator fit in MAX_PATH characters).
    HostPathResult ToHost(std::u16string_view windowsPath, size_t maxChars = 0) const;
    WindowsPathResult ToWindows(std::string_view hostPath) const;

private:
    struct Share {
        std::u16string server;
        std::u16string share;
        std::string hostRoot;
    };
    HostPathResult MapComponents(std::u16string_view rootForm, const std::string& hostRoot,
                                 std::u16string_view rest, bool literal, size_t maxChars) const;
    HostPathResult ResolveRelative(std::u16string_view path, size_t maxChars) const;
    const Share* FindShare(std::u16string_view server, std::u16string_view share) const;

    std::array<std::string, 26> m_drives;  // host root per letter, empty when unmapped
    std::vector<Share> m_shares;
};

// The process's drive map, read from the environment on first use.
VX_PLATFORM_API const CDriveMap& ProcessDriveMap();

// Through the process's drive map. A failure also sets the thread's last error.
VX_PLATFORM_API HostPathResult WindowsPathToHost(std::u16string_view windowsPath,
                                                 size_t maxChars = 0);
VX_PLATFORM_API WindowsPathResult HostPathToWindows(std::string_view hostPath);

// One name of a host folder listing in Windows form; no map involved.
VX_PLATFORM_API WindowsPathResult HostNameToWindows(std::string_view hostName);

// The process's current directory in Windows form (no trailing backslash but
// on a root), as the relative-path rule above uses it.
VX_PLATFORM_API WindowsPathResult CurrentDirectoryWindows();

// Copies a text into a caller's buffer with the rule of the Win32 folder
// queries: the length without terminator when it fits, else the size needed
// with the terminator (the buffer is then left as it was).
VX_PLATFORM_API DWORD CopyPathToBuffer(std::u16string_view text, WCHAR* buffer, DWORD bufferChars);

extern "C" {
VX_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD bufferChars, WCHAR* buffer);
}
