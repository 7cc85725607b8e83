/* A library a test preloads (LD_PRELOAD) into a process to make its file
 * calls fail, or stop, at a chosen point: the Nth call of the named kinds on
 * a path that matches a pattern. It makes the last steps of a write (the
 * flush, the rename into place, a write of the cache) fail on purpose, and
 * holds a thread inside such a step so that a test can kill the process
 * exactly there. Everything comes from the environment:
 *
 *   VX_FILE_FAULT_CALLS   kinds counted, comma-separated: fsync (also
 *                         fdatasync), rename (rename, renameat, renameat2;
 *                         the path is the new name), write (write, pwrite,
 *                         pwrite64)
 *   VX_FILE_FAULT_PATH    fnmatch pattern of the file's path ('*' matches '/')
 *   VX_FILE_FAULT_NTH     the first matching call affected (1 unless given)
 *   VX_FILE_FAULT_COUNT   how many calls from there are affected (1; 0: all)
 *   VX_FILE_FAULT_ACTION  "fail" (the call fails with VX_FILE_FAULT_ERRNO,
 *                         EIO unless given) or "hold" (the calling thread
 *                         stops in the call for good; the test kills it)
 *   VX_FILE_FAULT_MARK    a file that gets one line per affected call
 *                         ("fsync <path>"), written before the call fails or
 *                         stops, so that a test sees it was reached
 *   VX_FILE_FAULT_ARM     when given, calls are counted only while this file
 *                         exists: a test arms and disarms the fault at run
 *                         time
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { kFsync = 1, kRename = 2, kWrite = 4 };

static int g_kinds;
static const char* g_pattern;
static long g_nth = 1;
static long g_count = 1;
static int g_hold;
static int g_errno = EIO;
static const char* g_mark;
static const char* g_arm;
static atomic_long g_seen;

static pthread_once_t g_once = PTHREAD_ONCE_INIT;

static void ReadConfigOnce(void) {
    int kinds = 0;
    const char* calls = getenv("VX_FILE_FAULT_CALLS");
    g_pattern = getenv("VX_FILE_FAULT_PATH");
    if (calls && g_pattern) {
        kinds |= strstr(calls, "fsync") ? kFsync : 0;
        kinds |= strstr(calls, "rename") ? kRename : 0;
        kinds |= strstr(calls, "write") ? kWrite : 0;
    }
    const char* text = getenv("VX_FILE_FAULT_NTH");
    g_nth = text ? atol(text) : 1;
    text = getenv("VX_FILE_FAULT_COUNT");
    g_count = text ? atol(text) : 1;
    text = getenv("VX_FILE_FAULT_ACTION");
    g_hold = text && strcmp(text, "hold") == 0;
    text = getenv("VX_FILE_FAULT_ERRNO");
    g_errno = text ? atoi(text) : EIO;
    g_mark = getenv("VX_FILE_FAULT_MARK");
    g_arm = getenv("VX_FILE_FAULT_ARM");
    g_kinds = kinds;
}

static void ReadConfig(void) {
    pthread_once(&g_once, ReadConfigOnce);
}

/* The real functions, found once as the library loads: looked up on each
 * call, dlsym would take the dynamic loader's lock inside every write, and a
 * thread that writes under a lock of its own would then wait for a thread
 * whose dlopen runs initialisers that want that same lock. */
enum RealFunction {
    kRealWrite,
    kRealFsync,
    kRealFdatasync,
    kRealRename,
    kRealRenameat,
    kRealRenameat2,
    kRealPwrite,
    kRealPwrite64,
    kRealCount
};
static const char* const kRealNames[kRealCount] = {
    [kRealWrite] = "write",   [kRealFsync] = "fsync",       [kRealFdatasync] = "fdatasync",
    [kRealRename] = "rename", [kRealRenameat] = "renameat", [kRealRenameat2] = "renameat2",
    [kRealPwrite] = "pwrite", [kRealPwrite64] = "pwrite64"};
/* NULL until looked up; kAbsent once looked up and not there (renameat2 on
 * an older C library), so that such a call never goes back to dlsym. */
static char g_absentMark;
#define kAbsent ((void*)&g_absentMark)
static void* _Atomic g_real[kRealCount];

static void* LookUp(enum RealFunction which) {
    void* real = dlsym(RTLD_NEXT, kRealNames[which]);
    g_real[which] = real ? real : kAbsent;
    return real;
}

__attribute__((constructor)) static void FindRealFunctions(void) {
    for (int i = 0; i < kRealCount; ++i) {
        LookUp((enum RealFunction)i);
    }
}

/* The real function; NULL when the C library has none. */
static void* Next(enum RealFunction which) {
    void* real = g_real[which];
    if (!real) {
        /* Called before the library's own initialiser: still one thread. */
        return LookUp(which);
    }
    return real == kAbsent ? NULL : real;
}

static void Mark(const char* what, const char* path) {
    if (!g_mark) {
        return;
    }
    ssize_t (*realWrite)(int, const void*, size_t) = Next(kRealWrite);
    if (!realWrite) {
        return;
    }
    const int fd = open(g_mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    char line[4200];
    const int length = snprintf(line, sizeof(line), "%s %s\n", what, path);
    if (length > 0) {
        realWrite(fd, line, (size_t)length < sizeof(line) ? (size_t)length : sizeof(line) - 1);
    }
    close(fd);
}

/* 1 when this call is to fail (errno set); a held call never returns. */
static int Affected(int kind, const char* what, const char* path) {
    ReadConfig();
    if ((g_kinds & kind) == 0 || !path) {
        return 0;
    }
    if (fnmatch(g_pattern, path, 0) != 0) {
        return 0;
    }
    struct stat armed;
    if (g_arm && stat(g_arm, &armed) != 0) {
        return 0;
    }
    const long seen = atomic_fetch_add(&g_seen, 1) + 1;
    if (seen < g_nth || (g_count > 0 && seen >= g_nth + g_count)) {
        return 0;
    }
    Mark(what, path);
    if (g_hold) {
        for (;;) {
            pause();
        }
    }
    errno = g_errno;
    return 1;
}

/* The path of an open descriptor, or NULL. */
static const char* FdPath(int fd, char* buffer, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, buffer, size - 1);
    if (length <= 0) {
        return NULL;
    }
    buffer[length] = '\0';
    return buffer;
}

/* The absolute form of a path given to a rename (relative to dirfd). */
static const char* AtPath(int dirfd, const char* path, char* buffer, size_t size) {
    if (!path || path[0] == '/') {
        return path;
    }
    char folder[4096];
    const char* base =
        dirfd == AT_FDCWD ? getcwd(folder, sizeof(folder)) : FdPath(dirfd, folder, sizeof(folder));
    if (!base) {
        return path;
    }
    snprintf(buffer, size, "%s/%s", base, path);
    return buffer;
}

static int FdAffected(int kind, const char* what, int fd) {
    ReadConfig();
    if ((g_kinds & kind) == 0) {
        return 0;
    }
    char path[4096];
    return Affected(kind, what, FdPath(fd, path, sizeof(path)));
}

int fsync(int fd) {
    if (FdAffected(kFsync, "fsync", fd)) {
        return -1;
    }
    int (*real)(int) = Next(kRealFsync);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

int fdatasync(int fd) {
    if (FdAffected(kFsync, "fdatasync", fd)) {
        return -1;
    }
    int (*real)(int) = Next(kRealFdatasync);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

int rename(const char* from, const char* to) {
    char path[8192];
    if (Affected(kRename, "rename", AtPath(AT_FDCWD, to, path, sizeof(path)))) {
        return -1;
    }
    int (*real)(const char*, const char*) = Next(kRealRename);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    char path[8192];
    if (Affected(kRename, "rename", AtPath(toDir, to, path, sizeof(path)))) {
        return -1;
    }
    int (*real)(int, const char*, int, const char*) = Next(kRealRenameat);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    char path[8192];
    if (Affected(kRename, "rename", AtPath(toDir, to, path, sizeof(path)))) {
        return -1;
    }
    int (*real)(int, const char*, int, const char*, unsigned int) = Next(kRealRenameat2);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

ssize_t write(int fd, const void* buffer, size_t count) {
    if (FdAffected(kWrite, "write", fd)) {
        return -1;
    }
    ssize_t (*real)(int, const void*, size_t) = Next(kRealWrite);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (FdAffected(kWrite, "write", fd)) {
        return -1;
    }
    ssize_t (*real)(int, const void*, size_t, off_t) = Next(kRealPwrite);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
    if (FdAffected(kWrite, "write", fd)) {
        return -1;
    }
    ssize_t (*real)(int, const void*, size_t, off64_t) = Next(kRealPwrite64);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buffer, count, offset);
}
