/*
 * Wraps one file handle and keeps two things beside it: the error of the last operation and a
 * running position. Operations end in Fail or Succeed, which set m_lastError, and the position is
 * counted here so that GetPosition needs no system call. ReadAt is built from Seek and Read, and
 * IsUsable from GetSize. The version test at the end is independent of the file object.
 */
#include "vxlib/Runtime/vxFile.h"

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "vxlib/Source/vxOSInfo.h"

namespace vxLib {

CFile::~CFile() {
    Close();
}

bool CFile::Fail() {
    // The :: is needed: the plain name would find the member function, which returns the stored
    // m_lastError. Call Fail straight after the failing function, before another call can replace
    // the thread's error.
    m_lastError = ::GetLastError();
    if (m_lastError == ERROR_SUCCESS) {
        m_lastError = ERROR_INTERNAL_ERROR;  // a failure is never reported as success
    }
    return false;
}

bool CFile::Succeed() {
    m_lastError = ERROR_SUCCESS;
    return true;
}

bool CFile::Open(const WCHAR* path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    // Also resets the position, so a failed Open leaves the object closed at position 0 and not on
    // the former file.
    Close();
    m_handle = CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE) {
        return Fail();
    }
    return Succeed();
}

void CFile::Close() {
    // Makes a second Close harmless, which the destructor relies on after an explicit one.
    if (m_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
    }
    m_position = 0;
}

bool CFile::IsUsable() {
    // No system call has failed here, so the error is set directly instead of through Fail.
    if (!IsOpen()) {
        m_lastError = ERROR_INVALID_HANDLE;
        return false;
    }
    uint64_t sizeBytes = 0;
    return GetSize(sizeBytes);
}

bool CFile::GetSize(uint64_t& sizeBytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(m_handle, &size)) {
        return Fail();
    }
    sizeBytes = uint64_t(size.QuadPart);
    return Succeed();
}

bool CFile::Seek(uint64_t offset) {
    LARGE_INTEGER distance{};
    distance.QuadPart = LONGLONG(offset);
    if (offset > uint64_t(INT64_MAX) ||
        !SetFilePointerEx(m_handle, distance, nullptr, FILE_BEGIN)) {
        return Fail();
    }
    m_position = offset;
    return Succeed();
}

bool CFile::ReadAt(uint64_t offset, void* buffer, DWORD count) {
    if (!Seek(offset)) {
        return false;
    }
    DWORD bytesRead = 0;
    if (!Read(buffer, count, bytesRead)) {
        return false;
    }
    // Read counts a short read as success, so the amount is tested here: 64 bytes asked at offset
    // 100 of a 120-byte file deliver 20 and end in ERROR_HANDLE_EOF.
    if (bytesRead != count) {
        m_lastError = ERROR_HANDLE_EOF;
        return false;
    }
    return true;
}

bool CFile::Read(void* buffer, DWORD count, DWORD& bytesRead) {
    bytesRead = 0;
    if (!ReadFile(m_handle, buffer, count, &bytesRead, nullptr)) {
        return Fail();
    }
    m_position += bytesRead;
    return Succeed();
}

bool CFile::Write(const void* buffer, DWORD count) {
    DWORD written = 0;
    const BOOL ok = WriteFile(m_handle, buffer, count, &written, nullptr);
    // Added before the result is tested, so bytes reported as written ahead of a failure still
    // count.
    m_position += written;
    if (!ok) {
        return Fail();
    }
    return Succeed();
}

bool CFile::Flush() {
    if (!FlushFileBuffers(m_handle)) {
        return Fail();
    }
    return Succeed();
}

bool IsWindowsAtLeast(DWORD level) {
    switch (level) {
        case 0:
            return COSInfo::IsWindowsXP(true);
        case 1:
            return COSInfo::IsWindowsVista(true);
        case 2:
            return COSInfo::IsWindows7(true);
        case 3:
            return COSInfo::IsWindows8(true);
        case 4:
            return COSInfo::IsWindows8_1(true);
        default:
            return false;
    }
}

}  // namespace vxLib
