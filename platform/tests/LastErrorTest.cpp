/*
 * Checks that the last error belongs to the calling thread and that errno values translate to
 * Win32 codes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "platform/error/LastError.h"

namespace {

TEST(LastError, IsPerThread) {
    SetLastError(ERROR_ACCESS_DENIED);
    // Starts non-zero, so the success seen later must come from the new thread's own fresh value.
    DWORD seenOnOther = 1;
    std::thread([&] { seenOnOther = GetLastError(); }).join();
    EXPECT_EQ(seenOnOther, ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(LastError, ErrnoMap) {
    struct Case {
        int errnoValue;
        DWORD win32;
    } cases[] = {
        {0, ERROR_SUCCESS},
        {ENOENT, ERROR_FILE_NOT_FOUND},
        {ENOTDIR, ERROR_PATH_NOT_FOUND},
        {EACCES, ERROR_ACCESS_DENIED},
        {EPERM, ERROR_ACCESS_DENIED},
        {EEXIST, ERROR_ALREADY_EXISTS},
        {ENOSPC, ERROR_DISK_FULL},
        {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
        {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
        {EINVAL, ERROR_INVALID_PARAMETER},
        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
        {EBADF, ERROR_INVALID_HANDLE},
        {12345, ERROR_INTERNAL_ERROR},  // unknown: a failure, never success
    };
    // Several errno values may share one code, as EACCES and EPERM do, so the mapping cannot be
    // reversed.
    for (const auto& c : cases) {
        EXPECT_EQ(Win32FromErrno(c.errnoValue), c.win32) << c.errnoValue;
    }
    // Set directly before the call, since library calls in between may change errno.
    errno = EEXIST;
    EXPECT_EQ(SetLastErrorFromErrno(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

}  // namespace
