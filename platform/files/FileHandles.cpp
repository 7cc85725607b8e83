// File handles, delete, the replacing move and temporary file names, with the
// sharing modes of Windows kept in one table of this process (Files.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/KernelObject.h"
#include "platform/paths/PathMap.h"
#include "platform/settings_client/SettingsClient.h"

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kEpochDifferenceSeconds = 11644473600ull;

// Moves the seconds to the 1601 epoch and counts in units of 100 ns: 0 s and 250 ns give
// 116444736000000002. A time before 1970 also works, because the negative seconds wrap as unsigned
// and the addition wraps them back: -1 s becomes 11644473599 s.
uint64_t StatxToFileTime(const struct statx_timestamp& time) {
    return (uint64_t(time.tv_sec) + kEpochDifferenceSeconds) * 10000000ull + time.tv_nsec / 100;
}

// Asking for the generic right or for a specific data right counts the same in the sharing checks
// and in CanRead and CanWrite. Attribute rights are in neither mask.
constexpr DWORD kReadRights = GENERIC_READ | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | FILE_WRITE_DATA | FILE_APPEND_DATA;

using FileKey = std::pair<dev_t, ino_t>;

// One open handle's claim on a file. The id tells apart several handles that opened the same file
// with equal rights.
struct ShareEntry {
    uint64_t id;
    DWORD access;
    DWORD share;
};

// The sharing of every file handle open in this process.
class CShareTable {
public:
    // Handed out so that a caller can keep one hold over a check and the step that depends on it:
    // the insertion of an entry, an unlink or a rename.
    std::mutex& Lock() { return m_lock; }

    // Caller holds the lock.
    bool Conflicts(const FileKey& key, DWORD access, DWORD share) const {
        // Sharing is tested both ways: the handles already open must share what the new one asks,
        // and the new one must share what they hold. With a reader open that shares only reading,
        // a request for GENERIC_WRITE conflicts, and so does a second reader that shares nothing.
        const auto found = m_entries.find(key);
        if (found == m_entries.end()) {
            return false;
        }
        for (const ShareEntry& other : found->second) {
            // A handle without data or delete access takes no part in sharing.
            if ((other.access & (kReadRights | kWriteRights | DELETE)) == 0) {
                continue;
            }
            if (!Allows(other.share, access) || !Allows(share, other.access)) {
                return true;
            }
        }
        return false;
    }
    // Caller holds the lock: a handle holds the file without delete sharing.
    bool BlocksDelete(const FileKey& key) const { return Conflicts(key, DELETE, ~DWORD(0)); }

    // Caller holds the lock. Ids start at 1, which leaves 0 free to mean that an object has no
    // entry.
    uint64_t Insert(const FileKey& key, DWORD access, DWORD share) {
        const uint64_t id = ++m_nextId;
        m_entries[key].push_back({id, access, share});
        return id;
    }
    // Takes the lock itself, so it must not be called while the caller holds it: the mutex is not
    // recursive. An id of 0 matches no entry and removes nothing.
    void Remove(const FileKey& key, uint64_t id) {
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_entries.find(key);
        if (found == m_entries.end()) {
            return;
        }
        std::erase_if(found->second, [id](const ShareEntry& entry) { return entry.id == id; });
        // The file's list goes with its last entry, so the map does not keep growing with files
        // that were closed long ago.
        if (found->second.empty()) {
            m_entries.erase(found);
        }
    }

private:
    // Whether a handle that shares `share` lets another handle have `access`.
    static bool Allows(DWORD share, DWORD access) {
        // A right that is asked needs its own share bit, and one missing bit refuses the whole
        // request: GENERIC_READ with DELETE against FILE_SHARE_READ passes here and fails at the
        // last test. No data or delete access passes whatever is shared.
        if ((access & kReadRights) != 0 && (share & FILE_SHARE_READ) == 0) {
            return false;
        }
        if ((access & kWriteRights) != 0 && (share & FILE_SHARE_WRITE) == 0) {
            return false;
        }
        return (access & DELETE) == 0 || (share & FILE_SHARE_DELETE) != 0;
    }

    // Guards the entries and the id counter.
    std::mutex m_lock;
    std::map<FileKey, std::vector<ShareEntry>> m_entries;
    uint64_t m_nextId = 0;
};

CShareTable& ShareTable() {
    static CShareTable* table = new CShareTable();  // outlives handles closed at exit
    return *table;
}

// The object behind a file handle. It owns the descriptor and the share entry, and both are given
// back when the last reference to it goes.
class CFileObject : public vxplat::CKernelObject {
public:
    CFileObject(int fd, FileKey key, DWORD access) : m_fd(fd), m_key(key), m_access(access) {}
    // Never while the share table's lock is held: it takes it.
    ~CFileObject() override {
        // The entry goes first, while the descriptor still keeps the inode in use. In the other
        // order the file system could give the number of a deleted file to a new one, which would
        // then meet this stale entry.
        ShareTable().Remove(m_key, m_shareId);
        close(m_fd);
    }
    // Its entry in the share table, given back with the object (0: none yet).
    void SetShareId(uint64_t shareId) { m_shareId = shareId; }
    // Borrowed: valid only while the caller keeps its reference to the object.
    int Fd() const { return m_fd; }
    bool CanRead() const { return (m_access & kReadRights) != 0; }
    bool CanWrite() const { return (m_access & kWriteRights) != 0; }

private:
    int m_fd;
    FileKey m_key;
    uint64_t m_shareId = 0;
    // The access as the opener asked for it, generic bits included; the handle table gets the form
    // made by HandleAccess.
    DWORD m_access;
};

// The rights the handle table checks: generic rights as the specific ones.
DWORD HandleAccess(DWORD access) {
    // GENERIC_READ | DELETE, for example, becomes DELETE | FILE_READ_DATA | FILE_READ_ATTRIBUTES:
    // the generic bits are taken out and replaced, the others pass through.
    DWORD rights = access & ~(GENERIC_READ | GENERIC_WRITE);
    if ((access & GENERIC_READ) != 0) {
        rights |= FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    }
    if ((access & GENERIC_WRITE) != 0) {
        rights |= FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES;
    }
    return rights;
}

// The caller's reference keeps the descriptor open for the length of its call, even if another
// thread closes the handle meanwhile. Callers return at once on null without setting an error of
// their own.
std::shared_ptr<CFileObject> FileFromHandle(HANDLE file) {
    return vxplat::ReferenceHandleAs<CFileObject>(file);
}

// Either fills host with a usable path or returns false with the last error set, so callers just
// return their failure value.
bool MapPath(LPCWSTR path, HostPathResult& host) {
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    host = WindowsPathToHost(path);
    return host.Ok();  // the map set the last error
}

// ERROR_PATH_NOT_FOUND when the folder of a missing file is missing too.
DWORD OpenError(const std::string& hostPath, int error) {
    // ENOENT does not tell which part of the path is missing, so the folder is looked up: for
    // /data/a/b.txt the answer is ERROR_PATH_NOT_FOUND if /data/a cannot be reached and
    // ERROR_FILE_NOT_FOUND if it can. The errno value comes as a parameter because this stat may
    // overwrite errno.
    if (error == ENOENT) {
        const size_t slash = hostPath.rfind('/');
        struct stat status {};
        // A path without a slash, or with its only slash in front, has no folder to look up.
        if (slash != std::string::npos && slash != 0 &&
            stat(hostPath.substr(0, slash).c_str(), &status) != 0) {
            return ERROR_PATH_NOT_FOUND;
        }
        return ERROR_FILE_NOT_FOUND;
    }
    return error == EEXIST ? ERROR_FILE_EXISTS : Win32FromErrno(error);
}

// A read-only file (FILE_ATTRIBUTE_READONLY: no write permission) is neither
// deleted nor replaced, as on Windows.
bool IsReadOnlyFile(const struct stat& status) {
    // One write bit of the three is enough to make the file writable: 0444 is read-only, 0644 and
    // 0464 are not. Folders and links do not count as read-only.
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Opens the host file for the disposition; existed tells whether it was there.
int OpenForDisposition(const char* hostPath, int accessFlags, DWORD disposition, bool& existed) {
    // On failure the result is -1 with the reason in errno, and existed has no meaning. The
    // descriptor is closed on exec so that child programs do not inherit it.
    const int base = accessFlags | O_CLOEXEC;
    switch (disposition) {
        case CREATE_NEW:
            existed = false;
            // O_EXCL lets the kernel check and create in one step, so of two concurrent creators
            // only one succeeds. The mode 0666 is reduced by the process's umask.
            return open(hostPath, base | O_CREAT | O_EXCL, 0666);
        case OPEN_EXISTING:
        // No O_TRUNC here: the caller empties the file itself, after its sharing check.
        case TRUNCATE_EXISTING:
            existed = true;
            return open(hostPath, base);
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            // Created by us or opened as it was: retried when another creator or
            // deleter races between the two attempts.
            for (int attempt = 0; attempt < 8; ++attempt) {
                // The exclusive attempt comes first because its success proves that the file is
                // new; a plain O_CREAT would not tell whether it had been there.
                int fd = open(hostPath, base | O_CREAT | O_EXCL, 0666);
                if (fd >= 0 || errno != EEXIST) {
                    existed = false;
                    return fd;
                }
                fd = open(hostPath, base);
                // ENOENT means the file was deleted after the exclusive attempt had found it, so
                // the next round tries to create it again.
                if (fd >= 0 || errno != ENOENT) {
                    existed = true;
                    return fd;
                }
            }
            // The rounds are bounded because the two answers can alternate for good: a link whose
            // target is missing gives EEXIST to the exclusive create and ENOENT to the plain open.
            errno = EEXIST;
            return -1;
        default:
            errno = EINVAL;
            return -1;
    }
}

}  // namespace

BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes) {
    HostPathResult host;
    if (!MapPath(fileName, host)) {
        return FALSE;
    }
    struct stat status {};
    if (stat(host.hostPath.c_str(), &status) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // FILE_ATTRIBUTE_READONLY is the one attribute that has an effect. Setting it turns 0644 into
    // 0444; clearing it gives write permission back to the owner alone, so 0444 becomes 0644. stat
    // and chmod both follow a link to its target.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0
                            ? status.st_mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)
                            : status.st_mode | S_IWUSR;
    // st_mode also holds the file type; the mask leaves the permission bits and the set-id and
    // sticky bits.
    if (chmod(host.hostPath.c_str(), mode & 07777) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

namespace {

// The order of the steps matters: the file is opened, identified by its descriptor, checked
// against the share table and entered there, and only then emptied and given a handle.
// INVALID_HANDLE_VALUE is the result on failure.
HANDLE OpenFileHandle(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                      DWORD creationDisposition, DWORD flagsAndAttributes) {
    // The settings manager's pipe is the settings daemon's socket.
    if (std::string pipe; fileName && vxsettings::SettingsPipeHostPath(fileName, &pipe)) {
        return vxsettings::OpenSettingsPipe(pipe);
    }
    HostPathResult host;
    if (!MapPath(fileName, host)) {
        return INVALID_HANDLE_VALUE;
    }
    const bool read = (desiredAccess & kReadRights) != 0;
    const bool write = (desiredAccess & kWriteRights) != 0;
    const bool truncate =
        creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING;
    // ftruncate needs a descriptor opened for writing, so this is refused before a file is opened
    // or created.
    if (truncate && !write) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int accessFlags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (!read && !write && creationDisposition == OPEN_EXISTING) {
        // O_PATH needs no read or write permission on the file itself, and fstat still works on
        // such a descriptor.
        accessFlags = O_PATH;  // attributes or delete only: no data access asked
    }
    bool existed = false;
    const int fd =
        OpenForDisposition(host.hostPath.c_str(), accessFlags, creationDisposition, existed);
    if (fd < 0) {
        SetLastError(OpenError(host.hostPath, errno));
        return INVALID_HANDLE_VALUE;
    }
    struct stat status {};
    // The key is taken from the open descriptor and not from the path, so it names the file that
    // was really opened even if the path is replaced meanwhile. Hard links to one file give the
    // same key and so share its entries.
    if (fstat(fd, &status) != 0) {
        SetLastErrorFromErrno();
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    // A folder is opened only for callers that ask for it with FILE_FLAG_BACKUP_SEMANTICS.
    if (S_ISDIR(status.st_mode) && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const FileKey key{status.st_dev, status.st_ino};
    std::shared_ptr<CFileObject> object;
    try {
        object = std::make_shared<CFileObject>(fd, key, desiredAccess);
    } catch (const std::bad_alloc&) {
        // No object exists yet to own the descriptor, so it is closed by hand.
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // From here the object closes the descriptor and gives back its share
    // entry on every way out, a failed allocation included.
    HANDLE handle = INVALID_HANDLE_VALUE;
    try {
        CShareTable& table = ShareTable();
        {
            // The check and the insertion share one hold; otherwise two threads could both find no
            // conflict and both enter. The object is declared outside this block, so a return from
            // here releases the lock before the object's destructor takes it.
            std::lock_guard<std::mutex> hold(table.Lock());
            if (table.Conflicts(key, desiredAccess, shareMode)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
            object->SetShareId(table.Insert(key, desiredAccess, shareMode));
        }
        // Emptied only after the sharing check, so an open that ends in ERROR_SHARING_VIOLATION
        // leaves the content as it was. A file that was just created is empty already.
        if (truncate && existed && ftruncate(fd, 0) != 0) {
            SetLastErrorFromErrno();
            return INVALID_HANDLE_VALUE;
        }
        handle = vxplat::InsertHandle(std::move(object), HandleAccess(desiredAccess));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // The last error is set on success too: with CREATE_ALWAYS or OPEN_ALWAYS it is how the caller
    // learns that the file was already there, and otherwise a leftover value must not suggest it.
    const bool reportExisting =
        existed && (creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                   LPSECURITY_ATTRIBUTES /*securityAttributes*/, DWORD creationDisposition,
                   DWORD flagsAndAttributes, HANDLE /*templateFile*/) {
    // Building path strings may run out of memory; the exception is turned into an error here so
    // that it does not leave the exported function. The security attributes and the template file
    // are ignored.
    try {
        return OpenFileHandle(fileName, desiredAccess, shareMode, creationDisposition,
                              flagsAndAttributes);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* bytesRead, OVERLAPPED* overlapped) {
    if (bytesRead != nullptr) {
        *bytesRead = 0;
    }
    // Overlapped requests are refused, so the transfer is finished when the call returns. A null
    // buffer is accepted only for 0 bytes.
    if (overlapped != nullptr || (buffer == nullptr && toRead != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto object = FileFromHandle(file);
    if (!object) {
        return FALSE;
    }
    if (!object->CanRead()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    DWORD done = 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // read may return less than was asked, so it is repeated until the request is filled or the
    // file ends. With 100 bytes asked and 30 left, the rounds give 30 and then 0, and the call
    // succeeds with 30; at the end of the file it succeeds with 0.
    while (done < toRead) {
        const ssize_t got = read(object->Fd(), bytes + done, toRead - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno();
            return FALSE;
        }
        if (got == 0) {
            break;
        }
        done += DWORD(got);
    }
    if (bytesRead != nullptr) {
        *bytesRead = done;
    }
    return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* bytesWritten,
               OVERLAPPED* overlapped) {
    if (bytesWritten != nullptr) {
        *bytesWritten = 0;
    }
    if (overlapped != nullptr || (buffer == nullptr && toWrite != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto object = FileFromHandle(file);
    if (!object) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    DWORD done = 0;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // A partial write continues where it stopped, so TRUE means that the whole buffer was handed
    // to the kernel.
    while (done < toWrite) {
        const ssize_t put = write(object->Fd(), bytes + done, toWrite - done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastErrorFromErrno();
            // The part written before the error is in the file, and the caller is told its size.
            if (bytesWritten != nullptr) {
                *bytesWritten = done;
            }
            return FALSE;
        }
        done += DWORD(put);
    }
    if (bytesWritten != nullptr) {
        *bytesWritten = done;
    }
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition,
                      DWORD moveMethod) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    // Guards the table index: FILE_BEGIN, FILE_CURRENT and FILE_END are 0, 1 and 2, in the order
    // of kWhence.
    if (moveMethod > FILE_END) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto object = FileFromHandle(file);
    if (!object) {
        return FALSE;
    }
    // FILE_END with a distance of -10 on a file of 100 bytes gives position 90. Since the method
    // is already checked, EINVAL is taken as a position before the start of the file.
    const off_t position = lseek(object->Fd(), off_t(distance.QuadPart), kWhence[moveMethod]);
    if (position < 0) {
        return Fail(errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32FromErrno(errno));
    }
    if (newPosition != nullptr) {
        newPosition->QuadPart = position;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    if (size == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // No read or write right is needed, so this also works on a handle opened for attributes only.
    const auto object = FileFromHandle(file);
    if (!object) {
        return FALSE;
    }
    struct stat status {};
    if (fstat(object->Fd(), &status) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    size->QuadPart = status.st_size;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    const auto object = FileFromHandle(file);
    if (!object) {
        return FALSE;
    }
    if (!object->CanWrite()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // fsync returns only after the kernel has passed the file's data and metadata to the storage
    // device, so this call may take long.
    if (fsync(object->Fd()) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

// Copies inside the kernel, from an explicit offset in the source, whose own file position stays
// put, to the current position of the target, which moves on. The result may be TRUE with fewer
// bytes than count when the source ends.
BOOL CopyFileRange(HANDLE source, uint64_t sourceOffset, HANDLE target, DWORD count,
                   DWORD* bytesCopied) {
    if (bytesCopied != nullptr) {
        *bytesCopied = 0;
    }
    // The kernel's offset is signed, so a larger value would turn negative.
    if (sourceOffset > uint64_t(INT64_MAX)) {
        return Fail(ERROR_NEGATIVE_SEEK);
    }
    const auto from = FileFromHandle(source);
    const auto to = FileFromHandle(target);
    if (!from || !to) {
        return FALSE;
    }
    if (!from->CanRead() || !to->CanWrite()) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    loff_t offset = loff_t(sourceOffset);
    DWORD done = 0;
    while (done < count) {
        // The kernel advances offset by what it copied, so the next round continues there.
        const ssize_t copied =
            copy_file_range(from->Fd(), &offset, to->Fd(), nullptr, count - done, 0);
        if (copied < 0) {
            if (errno == EINTR) {
                continue;
            }
            const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                                     errno == EOPNOTSUPP || errno == ETXTBSY;
            // ERROR_NOT_SUPPORTED is given only while nothing has been copied, so a caller can
            // start over with reads and writes. If 400 of 1000 bytes were copied before the error,
            // the call fails with the mapped errno and reports 400.
            if (unsupported && done == 0) {
                return Fail(ERROR_NOT_SUPPORTED);
            }
            SetLastErrorFromErrno();
            if (bytesCopied != nullptr) {
                *bytesCopied = done;
            }
            return FALSE;
        }
        if (copied == 0) {
            // Some file systems answer 0 for a copy they cannot make: only the
            // source's size tells that from its end. After a part was copied
            // the next call finds out.
            struct stat status {};
            if (done == 0 && fstat(from->Fd(), &status) != 0) {
                SetLastErrorFromErrno();
                return FALSE;
            }
            // An answer of 0 at offset 0 of a file with 500 bytes is a refusal; at offset 500 it
            // is the end, and the call succeeds with 0 bytes.
            if (done == 0 && offset < status.st_size) {
                return Fail(ERROR_NOT_SUPPORTED);
            }
            break;
        }
        done += DWORD(copied);
    }
    if (bytesCopied != nullptr) {
        *bytesCopied = done;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName) {
    HostPathResult host;
    if (!MapPath(fileName, host)) {
        return FALSE;
    }
    CShareTable& table = ShareTable();
    // Held until the unlink is done, so no handle can be entered for the file between the check
    // and its removal.
    std::lock_guard<std::mutex> hold(table.Lock());
    struct stat status {};
    // lstat describes a link itself, and unlink removes the link and not its target, so the checks
    // look at what is deleted.
    if (lstat(host.hostPath.c_str(), &status) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (S_ISDIR(status.st_mode) || IsReadOnlyFile(status)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // The check asks for DELETE while sharing everything, so only the share modes of the open
    // handles can refuse it. With delete sharing the name goes at once, and open handles keep
    // using the file.
    if (table.BlocksDelete({status.st_dev, status.st_ino})) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    if (unlink(host.hostPath.c_str()) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    HostPathResult from;
    HostPathResult to;
    if (!MapPath(existingFileName, from) || !MapPath(newFileName, to)) {
        return FALSE;
    }
    CShareTable& table = ShareTable();
    // One hold covers the checks of both files and the rename.
    std::lock_guard<std::mutex> hold(table.Lock());
    struct stat source {};
    if (lstat(from.hostPath.c_str(), &source) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    // The move takes the old name away, so it needs delete sharing from the handles of the source,
    // as a deletion does.
    if (table.BlocksDelete({source.st_dev, source.st_ino})) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    const bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
    struct stat target {};
    // These checks are for a different file at the target. If both names lead to the same file
    // they are passed over, and without the replace flag RENAME_NOREPLACE still refuses the move.
    if (lstat(to.hostPath.c_str(), &target) == 0 &&
        !(target.st_dev == source.st_dev && target.st_ino == source.st_ino)) {
        if (!replace) {
            return Fail(ERROR_ALREADY_EXISTS);
        }
        if (S_ISDIR(target.st_mode) || IsReadOnlyFile(target)) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        if (table.BlocksDelete({target.st_dev, target.st_ino})) {
            return Fail(ERROR_SHARING_VIOLATION);
        }
    }
    // The lstat above cannot see a target that another process creates a moment later.
    // RENAME_NOREPLACE makes the kernel refuse it in the same step as the move, while rename
    // replaces a target atomically.
    const int result = replace ? rename(from.hostPath.c_str(), to.hostPath.c_str())
                               : renameat2(AT_FDCWD, from.hostPath.c_str(), AT_FDCWD,
                                           to.hostPath.c_str(), RENAME_NOREPLACE);
    if (result != 0) {
        // A rename cannot cross file systems, and no copy is made in its place.
        if (errno == EXDEV) {
            return Fail(ERROR_NOT_SAME_DEVICE);
        }
        return Fail(errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32FromErrno(errno));
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    HostPathResult host;
    if (!MapPath(pathName, host)) {
        return FALSE;
    }
    if (mkdir(host.hostPath.c_str(), 0777) != 0) {
        // For mkdir ENOENT means that a parent folder is missing, as only the last part of the
        // path is created.
        return Fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32FromErrno(errno));
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
    HostPathResult host;
    if (!MapPath(pathName, host)) {
        return FALSE;
    }
    struct stat status {};
    // Not followed, so a link to a folder counts as no directory and gives ERROR_DIRECTORY.
    if (lstat(host.hostPath.c_str(), &status) != 0) {
        SetLastErrorFromErrno();
        return FALSE;
    }
    if (!S_ISDIR(status.st_mode)) {
        return Fail(ERROR_DIRECTORY);
    }
    if (rmdir(host.hostPath.c_str()) != 0) {
        return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : Win32FromErrno(errno));
    }
    return TRUE;
}

// The name is the folder, at most three characters of the prefix, the number in hexadecimal and
// ".TMP": C:\T with prefix "abcd" and number 0x1A gives C:\T\abc1A.TMP. The result is the number
// used, or 0 on failure.
UINT GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefixString, UINT unique, LPWSTR tempFileName) {
    if (pathName == nullptr || tempFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(pathName);
    if (!base.empty() && base.back() != u'\\') {
        base += u'\\';
    }
    if (prefixString != nullptr) {
        base += std::u16string_view(prefixString).substr(0, 3);
    }
    const auto nameFor = [&base](UINT number) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%X.TMP", number);
        std::u16string name = base;
        for (const char* c = hex; *c != 0; ++c) {
            name += char16_t(*c);
        }
        return name;
    };
    const auto giveName = [tempFileName](const std::u16string& name) -> bool {
        // MAX_PATH counts the closing null. The caller's buffer must have room for that many
        // characters, since its size is not passed in.
        if (name.size() + 1 > MAX_PATH) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return false;
        }
        std::copy(name.begin(), name.end(), tempFileName);
        tempFileName[name.size()] = 0;
        return true;
    };
    // With a number from the caller only the name is built: no file is created and none is looked
    // for. The low 16 bits are used, so 0x12345 gives 2345.TMP.
    if (unique != 0) {
        return giveName(nameFor(unique & 0xFFFF)) ? unique & 0xFFFF : 0;
    }
    // Numbers from 1 to 0xFFFF, starting at a place of this process's own so
    // that concurrent creators rarely collide.
    static std::atomic<UINT> next{std::random_device{}()};
    for (UINT attempt = 0; attempt < 0xFFFF; ++attempt) {
        // The remainder runs from 0 to 0xFFFE, so the number runs from 1 to 0xFFFF and cannot be
        // 0, the failure result. The counter is atomic, so threads draw different values.
        const UINT number = next.fetch_add(1) % 0xFFFF + 1;
        const std::u16string name = nameFor(number);
        const HostPathResult host = WindowsPathToHost(name, MAX_PATH);
        if (!host.Ok()) {
            return 0;
        }
        // Creating the file is what reserves the name: O_EXCL fails if it is taken, and the next
        // number is tried. The empty file stays for the caller.
        const int fd = open(host.hostPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;
            }
            SetLastError(OpenError(host.hostPath, errno));
            return 0;
        }
        close(fd);
        // The caller cannot learn a name that does not fit, so the file just created is removed
        // again.
        if (!giveName(name)) {
            unlink(host.hostPath.c_str());
            return 0;
        }
        return number;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// The status is reset first, so a failure does not leave old values in it. Links are followed, and
// the times are whole seconds since 1970.
DWORD StatFileW(std::u16string_view fileName, FileStat64& status) {
    status = FileStat64{};
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return host.error;
    }
    struct stat hostStatus {};
    if (stat(host.hostPath.c_str(), &hostStatus) != 0) {
        return SetLastErrorFromErrno();
    }
    status.sizeBytes = uint64_t(hostStatus.st_size);
    status.accessTime = hostStatus.st_atim.tv_sec;
    status.modifyTime = hostStatus.st_mtim.tv_sec;
    status.changeTime = hostStatus.st_ctim.tv_sec;
    status.isDirectory = S_ISDIR(hostStatus.st_mode);
    status.mode = uint32_t(hostStatus.st_mode);
    status.uid = uint32_t(hostStatus.st_uid);
    status.gid = uint32_t(hostStatus.st_gid);
    return ERROR_SUCCESS;
}

DWORD GetFileIdentityW(std::u16string_view fileName, FileIdentity& identity) {
    identity = FileIdentity{};
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return host.error;
    }
    return GetFileIdentityAt(AT_FDCWD, host.hostPath.c_str(), identity);
}

// A relative hostName is looked up in folderFd, which spares a caller walking a folder the full
// path. A link is identified itself and not its target.
DWORD GetFileIdentityAt(int folderFd, const char* hostName, FileIdentity& identity) {
    identity = FileIdentity{};
    struct statx status {};
    if (statx(folderFd, hostName, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) !=
        0) {
        return SetLastErrorFromErrno();
    }
    // Joined into the form that stat gives in st_dev.
    identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    identity.inode = status.stx_ino;
    identity.lastWriteTime = StatxToFileTime(status.stx_mtime);
    identity.sizeBytes = status.stx_size;
    identity.isDirectory = S_ISDIR(status.stx_mode);
    // stx_mask tells which fields the file system really filled in; a birth time without its bit
    // must not be used.
    if ((status.stx_mask & STATX_BTIME) != 0) {
        identity.birthStamp = StatxToFileTime(status.stx_btime);
        return ERROR_SUCCESS;
    }
    // Without a birth time the generation the file system gave the inode
    // tells a reused number apart; a link or an unreadable file has none here.
    if (S_ISREG(status.stx_mode) || S_ISDIR(status.stx_mode)) {
        // The name may have been replaced since statx: O_NOFOLLOW refuses a link, and O_NONBLOCK
        // keeps the open from hanging on a pipe. A failure here is no error, as the rest of the
        // identity stands without the stamp.
        const int fd = openat(folderFd, hostName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            unsigned int generation = 0;
            if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
                identity.birthStamp = generation;
            }
            close(fd);
        }
    }
    return ERROR_SUCCESS;
}

DWORD SetFileUnixOwner(std::u16string_view fileName, uint32_t uid, uint32_t gid) {
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return host.error;
    }
    // Changes the owner of a link itself. As with chown, an id of 0xFFFFFFFF leaves that one
    // unchanged.
    if (fchownat(AT_FDCWD, host.hostPath.c_str(), uid_t(uid), gid_t(gid), AT_SYMLINK_NOFOLLOW) !=
        0) {
        return SetLastErrorFromErrno();
    }
    return ERROR_SUCCESS;
}

DWORD SetFileUnixTimes(std::u16string_view fileName, int64_t accessTime, int64_t modifyTime) {
    const HostPathResult host = WindowsPathToHost(fileName);
    if (!host.Ok()) {
        return host.error;
    }
    // Whole seconds only: the nanosecond parts are set to 0. Unlike the owner change, this follows
    // a link to its target.
    const struct timespec times[2] = {{time_t(accessTime), 0}, {time_t(modifyTime), 0}};
    if (utimensat(AT_FDCWD, host.hostPath.c_str(), times, 0) != 0) {
        return SetLastErrorFromErrno();
    }
    return ERROR_SUCCESS;
}
