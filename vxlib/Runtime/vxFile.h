// The runtime's file object and its Windows version test. The file object is
// a handle of the platform's file functions with the calls the transfers and
// the file hashing make: open with access, sharing and disposition, the 64-bit
// size, reads at a 64-bit offset that deliver exactly what was asked or fail,
// the position after a read, writes, close, and the last Windows error.
#pragma once

#include <cstdint>

#include "platform/files/Files.h"
#include "platform/types/WinTypes.h"

namespace vxLib {

class CFile {
public:
    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile();

    // CreateFileW with the given access, sharing and disposition; a file that
    // was open is closed first. False with GetLastError() on failure.
    bool Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition,
              DWORD flags = FILE_ATTRIBUTE_NORMAL);
    void Close();
    bool IsOpen() const { return m_handle != INVALID_HANDLE_VALUE; }
    // An open handle on a file (not a folder) whose size can be read: what a
    // destination must be before anything is written to it.
    bool IsUsable();

    bool GetSize(uint64_t& sizeBytes);
    // Exactly count bytes at offset, or false: a file that ends first gives
    // ERROR_HANDLE_EOF and nothing is counted as read. The position is then
    // offset + count.
    bool ReadAt(uint64_t offset, void* buffer, DWORD count);
    // Up to count bytes from the position; 0 at the end.
    bool Read(void* buffer, DWORD count, DWORD& bytesRead);
    // All count bytes at the position, or false.
    bool Write(const void* buffer, DWORD count);
    bool Seek(uint64_t offset);
    uint64_t GetPosition() const { return m_position; }
    bool Flush();

    // The Windows error of the last call that failed (ERROR_SUCCESS after one
    // that succeeded).
    DWORD GetLastError() const { return m_lastError; }
    HANDLE GetHandle() const { return m_handle; }

private:
    bool Fail();
    bool Succeed();

    HANDLE m_handle = INVALID_HANDLE_VALUE;
    uint64_t m_position = 0;
    DWORD m_lastError = ERROR_SUCCESS;
};

// Windows version levels: 0 Windows XP, 1 Windows Vista (large payloads, the
// message filter, the medium-integrity launch), 2 Windows 7, 3 Windows 8,
// 4 Windows 8.1. True when the system is at that level or later; false for an
// unknown level.
bool IsWindowsAtLeast(DWORD level);

}  // namespace vxLib
