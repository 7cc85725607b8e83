// The stand-in of the runtime's archiver: one 7-Zip archive per object,
// written by libarchive into a temporary file beside its destination and
// renamed into place without replacing anything when it is finished, so that
// a failed or abandoned archive never appears under the destination name.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorArchiver.h"

namespace {

// The name under which this module's traces are registered; the TraceError calls in this part pass
// it.
const TraceSource kTrace = RegisterTraceSource("vxArchiver");

// Used unless SetCompressionLevel is called before the first write; Open hands it to libarchive as
// text.
constexpr DWORD kDefaultCompressionLevel = 5;
// Upper bound of one read in AddEntry. A file of 200003 bytes takes at least four reads: three of
// 65536 bytes and one of 3395.
constexpr size_t kReadChunkBytes = 64 * 1024;

// An errno of 0 becomes E_FAIL, because a Win32 error of 0 would turn into S_OK and hide the
// failure from callers that test FAILED.
HRESULT FromErrno(int error) {
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(Win32FromErrno(error));
}

// Windows "*.*" matches every name, with a dot or without.
bool NameMatches(const std::string& pattern, const std::string& name) {
    // fnmatch would want a real dot for "*.*" and so miss a name like README; both match-all forms
    // are answered before it is asked.
    if (pattern == "*" || pattern == "*.*") {
        return true;
    }
    // Case is ignored as on Windows. FNM_PERIOD means a leading dot must be written in the
    // pattern: "*.txt" takes "A.TXT" but not ".hidden.txt", while the match-all forms above take
    // both.
    return fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD | FNM_PERIOD) == 0;
}

// The stage of the work is read from three members: m_fd is set by CreateArchive, m_archive by the
// first AddFiles or Finish, and m_finished once the rename has succeeded. Each public step tests
// these before it acts, so calls out of order get E_UNEXPECTED.
class CArchiver final : public IVorArchiver, public IVorArchiverOptions, public IVorBaseImpl {
public:
    // Dropping the last reference to an unfinished archive deletes its temporary file. After a
    // successful Finish the members are already reset and this does nothing.
    ~CArchiver() override { Abandon(); }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        // Both interfaces derive from IVorBase, so the base is answered through IVorArchiver each
        // time and callers can compare identity by pointer. An unknown iid leaves the answer null.
        if (iid == IID_IVorBase || iid == IID_IVorArchiver) {
            answer = static_cast<IVorArchiver*>(this);
        } else if (iid == IID_IVorArchiverOptions) {
            answer = static_cast<IVorArchiverOptions*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // The reserved slots answer E_NOTIMPL and leave the archive's state as it is.
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    HRESULT Reserved12() override { return E_NOTIMPL; }
    HRESULT Reserved13() override { return E_NOTIMPL; }
    HRESULT Reserved14() override { return E_NOTIMPL; }
    HRESULT Reserved15() override { return E_NOTIMPL; }
    HRESULT Reserved16() override { return E_NOTIMPL; }
    HRESULT Reserved17() override { return E_NOTIMPL; }

    HRESULT CreateArchive(const WCHAR* path, DWORD access, DWORD disposition) override {
        // Write access must be among the bits asked for, and CREATE_NEW is the one disposition
        // taken, in keeping with the rule that nothing is replaced.
        if (!path || !(access & GENERIC_WRITE) || disposition != CREATE_NEW) {
            return E_INVALIDARG;
        }
        if (m_fd >= 0 || m_finished) {
            return E_UNEXPECTED;
        }
        const HostPathResult host = WindowsPathToHost(path);
        if (!host.Ok()) {
            return HRESULT_FROM_WIN32(host.error);
        }
        // lstat sees the name itself, so even a link that points nowhere counts as an existing
        // file. This is an early answer; the rename in Finish is what enforces the rule.
        struct stat existing {};
        if (lstat(host.hostPath.c_str(), &existing) == 0) {
            return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
        }
        // The temporary file shares the destination's folder, so the later rename stays within one
        // file system. For "/data/out.7z" the slash is at 5 and the template becomes
        // "/data/kxarcXXXXXX".
        const size_t slash = host.hostPath.rfind('/');
        std::string temporary = host.hostPath.substr(0, slash + 1) + "kxarcXXXXXX";
        // mkostemp writes the chosen name over the six X's, hence the writable string. It creates
        // the file readable and writable by its owner alone, and the rename keeps that mode.
        const int fd = mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0) {
            return FromErrno(errno);
        }
        // The members are set only after every step has succeeded, so a refused CreateArchive can
        // be tried again on the same object.
        m_fd = fd;
        m_temporary = temporary;
        m_destination = host.hostPath;
        return S_OK;
    }

    // Counts regular files whose data was written in full; folders, links and special files do not
    // add to it.
    DWORD GetFileCount() override { return m_fileCount; }

    HRESULT AddFiles(const WCHAR* pattern) override {
        if (!pattern) {
            return E_INVALIDARG;
        }
        // The archive is started before the pattern is taken apart, so even a call that then fails
        // on its pattern fixes the compression level.
        HRESULT hr = Open();
        if (FAILED(hr)) {
            return hr;
        }
        const std::u16string text(pattern);
        const size_t backslash = text.rfind(u'\\');
        if (backslash == std::u16string::npos) {
            return E_INVALIDARG;
        }
        // The backslash stays with the folder: "C:\tmp\*.*" splits into "C:\tmp\" and "*.*", and
        // "C:\*.*" gives the root "C:\" and not a bare "C:".
        const HostPathResult folder = WindowsPathToHost(text.substr(0, backslash + 1));
        const std::optional<std::string> namePattern = Utf16ToUtf8(text.substr(backslash + 1));
        if (!folder.Ok() || !namePattern) {
            return HRESULT_FROM_WIN32(folder.Ok() ? ERROR_NO_UNICODE_TRANSLATION : folder.error);
        }
        std::vector<std::string> names;
        hr = ListFolder(folder.hostPath, names);
        if (FAILED(hr)) {
            return hr;
        }
        // The pattern selects only among the names directly in the folder; AddEntry takes a
        // matching folder with its whole content. The first failure ends the call, and entries
        // written before it stay in the archive.
        for (const std::string& name : names) {
            if (!NameMatches(*namePattern, name)) {
                continue;
            }
            hr = AddEntry(folder.hostPath + "/" + name, name);
            if (FAILED(hr)) {
                return hr;
            }
        }
        return S_OK;
    }

    HRESULT Finish() override {
        if (m_finished) {
            return E_UNEXPECTED;
        }
        // Finishing without any AddFiles is allowed: Open starts the archive here and an empty one
        // is written.
        HRESULT hr = Open();
        if (FAILED(hr)) {
            return hr;
        }
        if (archive_write_close(m_archive) != ARCHIVE_OK) {
            // The error text belongs to the archive object, so Failure must read it before Abandon
            // frees that object.
            hr = Failure(u"close");
            Abandon();
            return hr;
        }
        // Freeing the archive leaves the descriptor open, which is why it is synced and closed
        // separately. The sync comes before the rename so that the destination name is given only
        // to data already flushed.
        archive_write_free(m_archive);
        m_archive = nullptr;
        const bool synced = fsync(m_fd) == 0;
        // Saved at once, since close and the calls in Abandon may overwrite errno.
        const int syncError = errno;
        close(m_fd);
        m_fd = -1;
        if (!synced) {
            Abandon();
            return FromErrno(syncError);
        }
        // Never over a file that appeared since the archive was created.
        if (renameat2(AT_FDCWD, m_temporary.c_str(), AT_FDCWD, m_destination.c_str(),
                      RENAME_NOREPLACE) != 0) {
            const int error = errno;
            TraceError(kTrace, u"the archive could not take its name: %d", int(error));
            Abandon();
            return error == EEXIST ? HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) : FromErrno(error);
        }
        // With the temporary name cleared, the destructor has nothing to unlink. m_finished then
        // bars a second CreateArchive or Finish, and AddFiles fails in Open because m_fd is -1.
        m_temporary.clear();
        m_finished = true;
        return S_OK;
    }

    // Takes 0 to 9 and must come before the first AddFiles or Finish, because Open passes the
    // level on once. The range is tested first, so 10 gives E_INVALIDARG even when the archive is
    // already open.
    HRESULT SetCompressionLevel(DWORD level) override {
        if (level > 9) {
            return E_INVALIDARG;
        }
        if (m_archive) {
            return E_UNEXPECTED;
        }
        m_compressionLevel = level;
        return S_OK;
    }
    // Zero, meaning no split into volumes, is the one size accepted.
    HRESULT SetVolumeSize(DWORD bytes) override { return bytes == 0 ? S_OK : E_NOTIMPL; }

private:
    // Call it while m_archive is still alive, as code and text both come from there. It returns a
    // failure even when libarchive reports no error code, through FromErrno's E_FAIL.
    HRESULT Failure(const char16_t* step) {
        const int error = m_archive ? archive_errno(m_archive) : 0;
        const char* text = m_archive ? archive_error_string(m_archive) : nullptr;
        TraceError(kTrace, u"%s failed: %S", step, text ? text : "");
        return FromErrno(error);
    }

    // The archive is written from the first file on, with the options set by
    // then.
    HRESULT Open() {
        if (m_archive) {
            return S_OK;
        }
        if (m_fd < 0) {
            return E_UNEXPECTED;
        }
        m_archive = archive_write_new();
        if (!m_archive) {
            return E_OUTOFMEMORY;
        }
        const std::string level = std::to_string(m_compressionLevel);
        // libarchive needs the format before its options and both before the open. On failure the
        // archive is freed and reset, so a later call starts afresh on the same descriptor.
        if (archive_write_set_format_7zip(m_archive) != ARCHIVE_OK ||
            archive_write_set_format_option(m_archive, "7zip", "compression-level",
                                            level.c_str()) != ARCHIVE_OK ||
            archive_write_open_fd(m_archive, m_fd) != ARCHIVE_OK) {
            const HRESULT hr = Failure(u"open");
            archive_write_free(m_archive);
            m_archive = nullptr;
            return hr;
        }
        return S_OK;
    }

    // The whole listing is read and the folder closed before anything is added, so recursion into
    // deep trees does not hold a folder open per level. Sorting by bytes makes the entry order
    // independent of the file system's.
    static HRESULT ListFolder(const std::string& folder, std::vector<std::string>& names) {
        DIR* dir = opendir(folder.c_str());
        if (!dir) {
            return FromErrno(errno);
        }
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            // A host name with no Windows form is left out, never altered.
            if (!HostNameToWindows(name).Ok()) {
                TraceError(kTrace, u"skipped a name with no Windows form");
                continue;
            }
            names.push_back(name);
        }
        closedir(dir);
        std::sort(names.begin(), names.end());
        return S_OK;
    }

    // Folders with everything under them; links and special files are not
    // followed or stored.
    HRESULT AddEntry(const std::string& hostPath, const std::string& relative) {
        struct stat info {};
        if (lstat(hostPath.c_str(), &info) != 0) {
            return FromErrno(errno);
        }
        // Skipping returns S_OK, so one link or socket does not end the walk of the folder around
        // it.
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            return S_OK;
        }
        archive_entry* entry = archive_entry_new();
        if (!entry) {
            return E_OUTOFMEMORY;
        }
        archive_entry_set_pathname_utf8(entry, relative.c_str());
        // The modification time is kept from the host, but permissions are not: folders are stored
        // as 0755 and files as 0644.
        archive_entry_set_mtime(entry, info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        if (S_ISDIR(info.st_mode)) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
            const int written = archive_write_header(m_archive, entry);
            archive_entry_free(entry);
            if (written != ARCHIVE_OK) {
                return Failure(u"folder header");
            }
            std::vector<std::string> names;
            HRESULT hr = ListFolder(hostPath, names);
            // Both paths grow together: "/x/logs" stored as "logs" leads to "/x/logs/old" stored
            // as "logs/old". The loop ends at the first failure.
            for (size_t i = 0; SUCCEEDED(hr) && i < names.size(); ++i) {
                hr = AddEntry(hostPath + "/" + names[i], relative + "/" + names[i]);
            }
            return hr;
        }
        // O_NOFOLLOW makes the open fail if the file was exchanged for a link after the lstat
        // above.
        const int fd = open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            archive_entry_free(entry);
            return FromErrno(errno);
        }
        // The size is taken from the opened file, because the header states it before the data and
        // the path may have changed since lstat.
        struct stat opened {};
        fstat(fd, &opened);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, opened.st_size);
        HRESULT hr = S_OK;
        if (archive_write_header(m_archive, entry) != ARCHIVE_OK) {
            hr = Failure(u"file header");
        }
        archive_entry_free(entry);
        std::vector<char> buffer(kReadChunkBytes);
        int64_t left = opened.st_size;
        while (SUCCEEDED(hr) && left > 0) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got <= 0) {
                // A file that shrank while it was read would leave a short entry.
                hr = got < 0 ? FromErrno(errno) : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
                break;
            }
            // Never more than the header promised: if the size was 100 and the file has since
            // grown to 150, a read of 150 bytes writes 100 and the loop ends.
            const size_t take = size_t(std::min<int64_t>(got, left));
            if (archive_write_data(m_archive, buffer.data(), take) != ssize_t(take)) {
                hr = Failure(u"file data");
            }
            left -= int64_t(take);
        }
        close(fd);
        if (SUCCEEDED(hr)) {
            ++m_fileCount;
        }
        return hr;
    }

    // Can be called in any state and more than once, since each member is reset as it is dealt
    // with. The archive goes first: freeing an open one may still write to the descriptor, which
    // must not be closed yet.
    void Abandon() {
        if (m_archive) {
            archive_write_free(m_archive);
            m_archive = nullptr;
        }
        if (m_fd >= 0) {
            close(m_fd);
            m_fd = -1;
        }
        if (!m_temporary.empty()) {
            unlink(m_temporary.c_str());
            m_temporary.clear();
        }
    }

    archive* m_archive = nullptr;
    int m_fd = -1;
    // Not empty exactly while there is a temporary file that Abandon has to delete.
    std::string m_temporary;
    std::string m_destination;
    DWORD m_compressionLevel = kDefaultCompressionLevel;
    DWORD m_fileCount = 0;
    bool m_finished = false;
};

}  // namespace

// The module's entry point: the out pointer is cleared before the class is compared, so an unknown
// class leaves null with the error.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorArchiver) {
        return CreateFactoryOf<CArchiver>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
