/*
 * Answers questions about a Windows-form path by mapping it to a host path and asking the host
 * file system. The attribute and path-form calls share StatWindowsPath, which needs the file to
 * exist and leaves the last error set when it fails. ReadFileBounded maps the path itself, then
 * does the rest on one open descriptor and returns its error as well as setting it.
 */
#include "platform/files/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"

namespace {

// The host path of an existing file or folder, with its status.
bool StatWindowsPath(LPCWSTR fileName, struct stat& status) {
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return false;  // the map set the last error
    }
    if (stat(host.hostPath.c_str(), &status) != 0) {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}

DWORD PathForm(LPCWSTR path, LPWSTR buffer, DWORD bufferChars) {
    struct stat status {};
    if (!StatWindowsPath(path, status)) {
        return 0;
    }
    // The status served only as a test of existence; the path is copied exactly as given.
    return CopyPathToBuffer(std::u16string_view(path), buffer, bufferChars);
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR fileName) {
    struct stat status {};
    if (!StatWindowsPath(fileName, status)) {
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(status.st_mode)) {
        return FILE_ATTRIBUTE_DIRECTORY;
    }
    return (status.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

DWORD GetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD bufferChars) {
    return PathForm(shortPath, longPath, bufferChars);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD bufferChars) {
    return PathForm(longPath, shortPath, bufferChars);
}

DWORD ReadFileBounded(std::u16string_view fileName, size_t maxBytes, std::string& bytes) {
    bytes.clear();
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return host.error;
    }
    const int fd = open(host.hostPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return SetLastErrorFromErrno();
    }
    // Failures past this point are kept in error instead of returned, so that each of them reaches
    // the close below.
    DWORD error = ERROR_SUCCESS;
    struct stat status {};
    // Asked of the descriptor, so type and size belong to the very file being read. A folder must
    // be refused here because a read-only open of one succeeds.
    if (fstat(fd, &status) != 0) {
        error = Win32FromErrno(errno);
    } else if (S_ISDIR(status.st_mode)) {
        error = ERROR_ACCESS_DENIED;
    } else if (uint64_t(status.st_size) > maxBytes) {
        error = ERROR_FILE_TOO_LARGE;
    } else {
        try {
            // Read to the end, never past the bound, even if the file grows meanwhile.
            char chunk[8192];
            for (;;) {
                const ssize_t got = read(fd, chunk, sizeof chunk);
                if (got < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    error = Win32FromErrno(errno);
                    break;
                }
                if (got == 0) {
                    break;
                }
                // Tested before appending: with maxBytes 10000 and a file grown to 10001, reads of
                // 8192 and 1809 bytes add up to 10001, so the second chunk is refused.
                if (bytes.size() + size_t(got) > maxBytes) {
                    error = ERROR_FILE_TOO_LARGE;
                    break;
                }
                bytes.append(chunk, size_t(got));
            }
        } catch (const std::bad_alloc&) {
            error = ERROR_NOT_ENOUGH_MEMORY;
        }
    }
    close(fd);
    if (error != ERROR_SUCCESS) {
        bytes.clear();
        SetLastError(error);
    }
    return error;
}
