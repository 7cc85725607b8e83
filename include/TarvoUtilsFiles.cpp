/*
 * Gives the client Windows-style file, process, address and stream helpers on a POSIX host. The
 * recursive helpers carry both forms of a path side by side: the host form for system calls, the
 * Windows form for traces and results. Opening an address joins several parts: the registry yields
 * a browser command, the address is canonicalized, and the launcher splits the command line, finds
 * the program and starts it, with a replaceable opener as the fallback. That opener is kept
 * between calls and guarded by a mutex. Several inner helpers preserve errno across their clean-up
 * because their callers read it afterwards.
 */
#include "include/TarvoUtilsFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "include/CatchConvention.h"
#include "include/PathUtils.h"
#include "include/Preamble.h"
#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

// Spawn hands this environment on unchanged, while SpawnAs builds an edited copy with the
// account's own HOME, USER and LOGNAME.
extern char** environ;

namespace NS_TARVO_UTILS {

namespace {

const TraceSource kTrace = RegisterTraceSource("TarvoUtils");
const WCHAR* const kSourceFile = u"TarvoUtilsFiles.cpp";

// The buffer the canonical address must fit in, terminator included.
constexpr size_t kMaxUrlChars = 2084;
// A registered command longer than this is not a browser command.
constexpr DWORD kMaxCommandBytes = 32768;

// The host form of a Windows-form path; traced and the last error set when
// it has none.
std::optional<std::string> ToHost(const WCHAR* path, const char* operation) {
    HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        TraceError(kTrace, u"%S: %s has no host path: %u", operation, path, host.error);
        return std::nullopt;
    }
    return std::move(host.hostPath);
}

std::u16string WithBackslash(std::u16string path) {
    if (path.empty() || path.back() != u'\\') {
        path += u'\\';
    }
    return path;
}

void ReportFailure() {
    void* caller = nullptr;
    GetCallerAddress(&caller);
    vxLib::CErrorReport().Report(caller, E_FAIL, 0);
}

// One entry of a host folder, by its host name and its Windows-form name.
struct FolderEntry {
    // The name as the folder holds it. DeleteTree and ListInto descend with this one and use the
    // Windows-form name for the paths they report.
    std::string hostName;
    std::u16string name;
    bool isFolder = false;  // a real folder, never a link to one
    FileIdentity identity;  // when asked for
};

// Opens a folder for reading; a link in its place is refused when asked, so
// that a folder swapped for a link after its check is not entered either.
DIR* OpenFolder(const std::string& hostFolder, bool refuseLink) {
    const int file = open(hostFolder.c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0));
    if (file < 0) {
        return nullptr;
    }
    // On success the stream owns the descriptor and closedir closes it, so it is closed by hand
    // only when fdopendir fails. errno is kept across that close because the callers report it.
    DIR* folder = fdopendir(file);
    if (!folder) {
        const int saved = errno;
        close(file);
        errno = saved;
    }
    return folder;
}

}  // namespace

// The type from the listing costs no extra call, but some file systems give DT_UNKNOWN, and then
// the entry's own status decides. AT_SYMLINK_NOFOLLOW keeps both ways in agreement: a link to a
// folder is not a folder. A failed status call answers false, so such an entry is handled as a
// file.
bool IsListedFolder(int folderFd, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) {
        return entry.d_type == DT_DIR;
    }
    struct stat status {};
    return fstatat(folderFd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(status.st_mode);
}

namespace {

// Reads the whole folder before anything is done to it, so that deep trees do
// not hold one descriptor per level. False when the folder cannot be opened
// (error says why) or its reading stopped early (listed holds what was read).
bool ReadFolder(const std::string& hostFolder, const std::u16string& windowsFolder, bool refuseLink,
                std::vector<FolderEntry>& listed, int& error, bool identify = false) {
    DIR* folder = OpenFolder(hostFolder, refuseLink);
    if (!folder) {
        error = errno;
        return false;
    }
    error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call
        // tells the two apart: 0 after a null means the listing is complete.
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        WindowsPathResult windowsName = HostNameToWindows(name);
        if (!windowsName.Ok()) {
            // Never altered: it stays where it is, and its folder with it.
            TraceWarning(kTrace, u"%s holds a name without Windows form: %S", windowsFolder.c_str(),
                         std::string(name).c_str());
            // The entry is left out of listed without making the result false. DeleteTree
            // therefore never touches it, and its later rmdir fails on the folder that still holds
            // it, which puts the folder among the failures.
            continue;
        }
        if (!identify) {
            const bool isFolder = IsListedFolder(dirfd(folder), *entry);
            listed.push_back({std::string(name), std::move(windowsName.windowsPath), isFolder, {}});
            continue;
        }
        // The identity's own status gives the type: one call per entry.
        FileIdentity identity;
        // An entry whose identity cannot be read, for instance one deleted in the meantime, is
        // skipped and not listed with an empty identity.
        if (GetFileIdentityAt(dirfd(folder), entry->d_name, identity) != ERROR_SUCCESS) {
            TraceWarning(kTrace, u"%s\\%s has no identity: %u", windowsFolder.c_str(),
                         windowsName.windowsPath.c_str(), GetLastError());
            continue;
        }
        const bool isFolder = identity.isDirectory;
        listed.push_back(
            {std::string(name), std::move(windowsName.windowsPath), isFolder, identity});
    }
    closedir(folder);
    return error == 0;
}

// The read-only attribute is the owner's write bit; resetting the attributes
// gives it back.
bool ResetAttributes(const std::string& hostPath) {
    struct stat status {};
    if (lstat(hostPath.c_str(), &status) != 0) {
        return false;
    }
    // chmod follows links, so without the link test the deletion of a link could change the mode
    // of the file it points to.
    if (S_ISLNK(status.st_mode) || (status.st_mode & S_IWUSR)) {
        return true;
    }
    // Only the owner's write bit is added and the other bits stay: mode 0444 becomes 0644.
    return chmod(hostPath.c_str(), (status.st_mode & 07777) | S_IWUSR) == 0;
}

// Works depth first, since rmdir removes only an empty folder. A failure does not stop the walk;
// it is recorded and the siblings are still tried. One file that cannot be unlinked therefore
// yields its own path and then that of each folder above it up to the starting one. Folder paths
// in failures end in a backslash, file paths do not.
void DeleteTree(const std::string& hostFolder, const std::u16string& folder,
                std::vector<std::u16string>& failures) {
    const std::u16string prefix = WithBackslash(folder);
    std::vector<FolderEntry> entries;
    int error = 0;
    const bool complete = ReadFolder(hostFolder, folder, true, entries, error);
    // With nothing listed, a folder that is missing or is no folder counts as already deleted.
    // Other errors, such as a refused access, go on and are recorded below.
    if (!complete && entries.empty() && (error == ENOENT || error == ENOTDIR)) {
        return;  // nothing there to remove
    }
    for (const FolderEntry& entry : entries) {
        const std::string hostPath = hostFolder + "/" + entry.hostName;
        const std::u16string path = prefix + entry.name;
        if (entry.isFolder) {
            DeleteTree(hostPath, path, failures);
            continue;
        }
        // An entry whose attributes cannot be reset is not unlinked and not recorded itself. If it
        // still exists, it shows up through its folder, because the rmdir below then finds the
        // folder not empty.
        if (!ResetAttributes(hostPath)) {
            TraceWarning(kTrace, u"DeleteFolderTree: attributes of %s not reset: %d", path.c_str(),
                         errno);
            continue;
        }
        if (unlink(hostPath.c_str()) != 0) {
            TraceWarning(kTrace, u"DeleteFolderTree: %s not deleted: %d", path.c_str(), errno);
            failures.push_back(path);
        }
    }
    // After a listing that broke off, the folder may hold entries that were never seen, so its
    // removal is not tried and the folder is reported instead.
    if (!complete) {
        TraceWarning(kTrace, u"DeleteFolderTree: listing %s stopped: %d", folder.c_str(), error);
        failures.push_back(prefix);
        return;
    }
    if (!ResetAttributes(hostFolder)) {
        TraceWarning(kTrace, u"DeleteFolderTree: attributes of %s not reset", folder.c_str());
    }
    if (rmdir(hostFolder.c_str()) != 0) {
        TraceWarning(kTrace, u"DeleteFolderTree: %s not removed: %d", folder.c_str(), errno);
        failures.push_back(prefix);
    }
}

// Copies the bytes, then the mode and times, and only then moves the finished file into place.
// status is the caller's lstat of the source; O_NOFOLLOW refuses a link that took the file's place
// since then.
bool CopyFileContents(const std::string& source, const std::string& destination,
                      const struct stat& status) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        return false;
    }
    // Written beside the destination and then renamed over it, so that a
    // failed copy never leaves a half-written file in the place of a whole one.
    std::string temporary = destination + ".vxcopy-XXXXXX";
    // mkostemp replaces the six X characters in the string itself and creates a file under a name
    // not yet in use. It has to sit beside the destination because rename works only within one
    // file system.
    const int out = mkostemp(temporary.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        // write may take fewer bytes than offered, so the loop goes on from where it stopped: if
        // 4096 of 65536 bytes were taken, the next call offers the other 61440.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                ok = false;
                break;
            }
            done += put;
        }
        if (!ok) {
            break;
        }
    }
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    // mkostemp creates the file for its owner alone, so the source's mode is put on here. The
    // times are set after the last write, because a later write would move the modification time
    // again.
    ok = ok && fchmod(out, status.st_mode & 07777) == 0 && futimens(out, times) == 0;
    // close stands before the && so that it runs even after a failure. An error that shows up only
    // at close also prevents the rename.
    ok = close(out) == 0 && ok;
    close(in);
    ok = ok && rename(temporary.c_str(), destination.c_str()) == 0;
    if (!ok) {
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
    }
    return ok;
}

// Copies a file, a link (as a link) or a folder with everything in it.
bool CopyTree(const std::string& source, const std::string& destination) {
    // Decides by the type of the source itself, without following a link. A folder's names are all
    // read and its stream closed before the first child is copied, so deep trees do not hold a
    // descriptor per level. A false result can leave a partial copy behind.
    struct stat status {};
    if (lstat(source.c_str(), &status) != 0) {
        return false;
    }
    if (S_ISLNK(status.st_mode)) {
        // st_size of a link is the length of its target, and one byte more is offered so that
        // truncation can be seen. For a target of 3 characters the buffer holds 4; a readlink that
        // fills all 4 means the link has grown, and the copy fails. readlink writes no terminator,
        // so the returned length sets the size.
        std::string target(size_t(status.st_size) + 1, '\0');
        const ssize_t length = readlink(source.c_str(), target.data(), target.size());
        if (length < 0 || size_t(length) >= target.size()) {
            return false;
        }
        target.resize(size_t(length));
        // symlink does not replace an existing name, so a file or link at the destination is
        // removed first. The result needs no check: if something stays there, symlink fails.
        unlink(destination.c_str());
        return symlink(target.c_str(), destination.c_str()) == 0;
    }
    if (S_ISREG(status.st_mode)) {
        return CopyFileContents(source, destination, status);
    }
    if (!S_ISDIR(status.st_mode)) {
        errno = EINVAL;  // devices, pipes and sockets are not copied
        return false;
    }
    // S_IRWXU lets the owner create the children below even when the source folder is read-only:
    // for 0555 the call asks for 0755. A folder that already exists is accepted, and the copy is
    // merged into it.
    if (mkdir(destination.c_str(), (status.st_mode & 07777) | S_IRWXU) != 0) {
        // Only a real folder takes the copy, never a link that leads elsewhere.
        struct stat existing {};
        if (errno != EEXIST || lstat(destination.c_str(), &existing) != 0 ||
            !S_ISDIR(existing.st_mode)) {
            errno = errno == EEXIST ? ENOTDIR : errno;
            return false;
        }
    }
    DIR* folder = OpenFolder(source, true);
    if (!folder) {
        return false;
    }
    bool ok = true;
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    closedir(folder);
    for (const std::string& name : names) {
        // CopyTree stands before the && so that it runs for each name, even after an earlier one
        // failed.
        ok = CopyTree(source + "/" + name, destination + "/" + name) && ok;
    }
    return ok;
}

// Adds a folder's path before the paths of what lies below it. top is true only for the folder the
// caller named, which may itself be a link. Below it links are refused, and as they are listed as
// files, the walk cannot run in a circle through them. A folder that could be read only in part
// contributes what was read.
void ListInto(const std::string& hostFolder, const std::u16string& folder, bool top, bool recursive,
              std::vector<std::u16string>& folders, std::vector<std::u16string>& files) {
    const std::u16string prefix = WithBackslash(folder);
    std::vector<FolderEntry> entries;
    int error = 0;
    if (!ReadFolder(hostFolder, folder, !top, entries, error) && entries.empty()) {
        TraceVerbose(kTrace, u"ListFolder: %s not listed: %d", folder.c_str(), error);
        return;
    }
    for (const FolderEntry& entry : entries) {
        const std::u16string path = prefix + entry.name;
        if (!entry.isFolder) {
            files.push_back(path);
            continue;
        }
        folders.push_back(path);
        if (recursive) {
            ListInto(hostFolder + "/" + entry.hostName, path, false, recursive, folders, files);
        }
    }
}

// Splits a command line into its arguments by the command-line rules:
// blanks separate, quotes group, 2n backslashes before a quote are n
// backslashes and the quote groups, 2n+1 are n backslashes and a literal quote.
std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
    // For example, a\\\"b "c d" gives two arguments: the three backslashes before the quote become
    // one backslash and a literal quote, so the first is a\"b, and the quotes around c d keep its
    // blank. Backslashes that do not precede a quote stay as they are, so C:\dir\x needs no
    // doubling. A pair of quotes with nothing inside gives an empty argument, and an unclosed
    // quote runs to the end of the line.
    std::vector<std::u16string> arguments;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) {
            ++i;
        }
        if (i >= line.size()) {
            return arguments;
        }
        std::u16string argument;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const WCHAR c = line[i];
            if (!quoted && (c == u' ' || c == u'\t')) {
                break;
            }
            if (c == u'\\') {
                size_t count = 0;
                while (i < line.size() && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < line.size() && line[i] == u'"') {
                    argument.append(count / 2, u'\\');
                    if (count % 2) {
                        argument += u'"';
                        // i stands on the literal quote here, and the loop's own ++i steps over
                        // it.
                        continue;
                    }
                    --i;  // the quote is read by the next round
                    continue;
                }
                argument.append(count, u'\\');
                // The inner loop stopped one past the backslashes, so this step back makes the
                // outer ++i land on the character that follows them.
                --i;
                continue;
            }
            if (c == u'"') {
                quoted = !quoted;
                continue;
            }
            argument += c;
        }
        arguments.push_back(std::move(argument));
    }
}

// The host program a command names: a Windows-form path through the drive
// map, a bare name through PATH.
std::optional<std::string> ProgramHostPath(const std::u16string& program, DWORD& error) {
    // A backslash, colon or slash makes the text a path, and PATH is then not searched. A path has
    // only to exist at this point; whether it can be run shows when it is started. A bare name
    // must be executable already, or the next PATH folder is tried.
    if (program.find_first_of(u"\\:/") != std::u16string::npos) {
        HostPathResult host = WindowsPathToHost(program);
        error = host.error;
        if (host.Ok() && access(host.hostPath.c_str(), F_OK) != 0) {
            error = Win32FromErrno(errno);
        }
        return error == ERROR_SUCCESS ? std::optional<std::string>(std::move(host.hostPath))
                                      : std::nullopt;
    }
    const std::optional<std::string> name = Utf16ToUtf8(program);
    const char* path = std::getenv("PATH");
    error = ERROR_FILE_NOT_FOUND;
    if (!name || name->empty() || !path) {
        return std::nullopt;
    }
    for (std::string_view rest = path; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string_view folder = rest.substr(0, colon);
        // With PATH set to /usr/bin:/bin, the first round takes /usr/bin and leaves /bin. The
        // second finds no colon, so rest becomes empty and the loop ends after it.
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') {
            continue;  // never a relative folder
        }
        std::string candidate = std::string(folder) + "/" + *name;
        if (access(candidate.c_str(), X_OK) == 0) {
            error = ERROR_SUCCESS;
            return candidate;
        }
    }
    return std::nullopt;
}

// The user a root caller starts programs as: the user of its login session.
std::optional<uid_t> LoginSessionUser() {
    const int file = open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    char text[32] = {};
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    if (got <= 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    const unsigned long long uid = std::strtoull(text, &end, 10);
    // The kernel gives 4294967295, which is 0xFFFFFFFF, when no login user is set. Rejecting that
    // and 0 leaves the launcher without a user, and it then answers ERROR_ACCESS_DENIED.
    if (end == text || uid == 0 || uid >= 0xFFFFFFFFull) {
        return std::nullopt;  // unset, or root itself
    }
    return uid_t(uid);
}

// What SpawnAs needs to become another user, gathered in full before the fork because the child
// must not look anything up.
struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home;
    std::string name;
};

std::optional<Account> AccountOf(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // A missing user gives 0 with a null result, hence both tests. The strings entry points to
    // live in buffer, so the account takes copies of them before buffer goes away.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    Account account{uid,
                    entry.pw_gid,
                    {},
                    entry.pw_dir ? entry.pw_dir : "/",
                    entry.pw_name ? entry.pw_name : ""};
    int count = 64;
    account.groups.resize(size_t(count));
    // When the array is too small, getgrouplist returns a negative value and sets count to the
    // number needed. A user in 70 groups fails here with room for 64 and succeeds in the second
    // call with 70.
    if (getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
        account.groups.resize(size_t(count));
        if (getgrouplist(entry.pw_name, entry.pw_gid, account.groups.data(), &count) < 0) {
            return std::nullopt;
        }
    }
    account.groups.resize(size_t(count));
    return account;
}

// The child is reaped in the background: nobody waits for the program.
void ReapInBackground(pid_t child) {
    // An ended child stays a zombie until it is waited for. The thread is detached so that the
    // launcher returns at once, and it takes the process id by value because it outlives this
    // call.
    std::thread([child] {
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts the program as another user: the child takes on the account before
// it runs the program, and tells its failure back through a pipe.
DWORD SpawnAs(const Account& account, const std::string& program, char* const* argv,
              const std::string* folder) {
    // The environment is built before the fork, because the child must not allocate memory:
    // another thread may hold the heap's lock at the moment of the fork, and in the child nobody
    // would release it.
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        if (text.starts_with("HOME=") || text.starts_with("USER=") ||
            text.starts_with("LOGNAME=")) {
            continue;
        }
        environment.emplace_back(text);
    }
    environment.push_back("HOME=" + account.home);
    environment.push_back("USER=" + account.name);
    environment.push_back("LOGNAME=" + account.name);
    std::vector<char*> envp;
    // Pointers are taken only after the last push_back, since a growing vector moves its strings
    // and would leave earlier pointers dangling.
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    int report[2];
    // The pipe tells a failed start from a good one. Both ends are close-on-exec, so a successful
    // execve closes the child's write end and the parent reads 0 bytes; after a failure the child
    // writes its errno first.
    if (pipe2(report, O_CLOEXEC) != 0) {
        return Win32FromErrno(errno);
    }
    const pid_t child = fork();
    if (child < 0) {
        const int saved = errno;
        close(report[0]);
        close(report[1]);
        return Win32FromErrno(saved);
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        close_range(3, unsigned(report[1]) - 1, 0);
        // Together the two calls close the descriptors from 3 up, except the write end of the
        // pipe. With report[1] at 7 they cover 3 to 6 and 8 upward.
        close_range(unsigned(report[1]) + 1, ~0u, 0);
        int failure = 0;
        // The order matters: the groups and the group id must change while the process is still
        // root, since setuid gives that right up. The folder is entered last, under the new user's
        // rights. The first failure ends the chain, so the program never runs with only part of
        // the account taken on.
        if (setgroups(account.groups.size(), account.groups.data()) != 0 ||
            setgid(account.gid) != 0 || setuid(account.uid) != 0 ||
            (folder && chdir(folder->c_str()) != 0)) {
            failure = errno;
        } else {
            execve(program.c_str(), argv, envp.data());
            failure = errno;
        }
        (void)!write(report[1], &failure, sizeof failure);
        // _exit skips the exit handlers and buffered output that the child inherited as copies,
        // which exit would run and write a second time.
        _exit(127);
    }
    // The parent must drop its own write end before it reads. Otherwise the pipe would never reach
    // its end, and a successful start would block here.
    close(report[1]);
    int failure = 0;
    ssize_t got;
    while ((got = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    ReapInBackground(child);
    return got == ssize_t(sizeof failure) ? Win32FromErrno(failure) : ERROR_SUCCESS;
}

// Starts the program under this process's own account and environment. The posix_spawn functions
// return the error number and do not report it through errno, so the return value is what gets
// converted.
DWORD Spawn(const std::string& program, char* const* argv, const std::string* folder) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // No handle of this process goes to the program.
    int error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0 && folder) {
        error = posix_spawn_file_actions_addchdir_np(&actions, folder->c_str());
    }
    pid_t child = 0;
    if (error == 0) {
        error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return Win32FromErrno(error);
    }
    ReapInBackground(child);
    return ERROR_SUCCESS;
}

HRESULT FromWin32(DWORD error) {
    return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error);
}

bool IsHexDigit(WCHAR c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        WCHAR c = text[i];
        if (c >= u'A' && c <= u'Z') {
            c = WCHAR(c + (u'a' - u'A'));
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// The canonical form of an http or https address: the scheme in lower case,
// and every character that is unsafe in an address (blanks, controls, quotes,
// angle brackets, braces, '|', '\', '^', '`', and all beyond ASCII as UTF-8)
// and every '%' that does not begin an escape written as %XX. Nothing in the
// result can split a command line. None for any other address, an address
// without a host, or one that does not fit the address buffer.
std::optional<std::u16string> CanonicalizeUrl(std::u16string_view url) {
    std::u16string_view scheme;
    if (StartsWithNoCase(url, u"http://")) {
        scheme = u"http://";
    } else if (StartsWithNoCase(url, u"https://")) {
        scheme = u"https://";
    } else {
        return std::nullopt;
    }
    const std::u16string_view rest = url.substr(scheme.size());
    if (rest.empty() || rest.front() == u'/') {
        return std::nullopt;
    }
    const std::optional<std::string> bytes = Utf16ToUtf8(rest);
    if (!bytes) {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::u16string out(scheme);
    for (size_t i = 0; i < bytes->size(); ++i) {
        const unsigned char c = static_cast<unsigned char>((*bytes)[i]);
        // The bound is checked before the two bytes after the '%' are read. An address that ends
        // in %4 has only one, and comes out ending in %254.
        const bool escapeStarts = c == '%' && i + 2 < bytes->size() &&
                                  IsHexDigit(WCHAR((*bytes)[i + 1])) &&
                                  IsHexDigit(WCHAR((*bytes)[i + 2]));
        // c is unsigned so that UTF-8 bytes compare as 0x80 and above. The low range is tested
        // first, which also keeps a zero byte from matching the terminator of the strchr list.
        const bool unsafe = c <= 0x20 || c >= 0x7F || std::strchr("\"<>{}|\\^`", c) != nullptr ||
                            (c == '%' && !escapeStarts);
        if (unsafe) {
            out += u'%';
            out += WCHAR(kHex[c >> 4]);
            out += WCHAR(kHex[c & 0xF]);
        } else {
            out += WCHAR(c);
        }
    }
    // The limit includes the terminator, so the longest result has 2083 characters. It is tested
    // after escaping, which turns one byte into three.
    if (out.size() >= kMaxUrlChars) {
        return std::nullopt;
    }
    return out;
}

// The default value of an HKCR (or HKCU) key, bounded.
std::optional<std::u16string> ReadDefaultValue(HKEY root, const std::u16string& subKey,
                                               const WCHAR* valueName) {
    // A null valueName reads the key's default value, and a name reads that value. None covers a
    // missing key or value, a type other than the two string types, and data above the bound.
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, subKey.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::u16string> result;
    DWORD type = 0;
    DWORD sizeBytes = 0;
    if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &sizeBytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && sizeBytes <= kMaxCommandBytes) {
        // Stored strings need not end in a terminator, so one extra zero character is provided and
        // the text is cut at the first zero. For 10 bytes the buffer has 6 characters.
        std::u16string text(sizeBytes / sizeof(WCHAR) + 1, u'\0');
        DWORD capacity = DWORD(text.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                             &capacity) == ERROR_SUCCESS) {
            text.resize(std::char_traits<WCHAR>::length(text.c_str()));
            result = std::move(text);
        }
    }
    RegCloseKey(key);
    return result;
}

// The browser's command: the first candidate whose program exists.
std::optional<std::u16string> FindBrowserCommand() {
    // The user's own choice for .html comes first when it is set, then the entries for http, https
    // and .htm. A candidate whose program is gone is passed over, so the leftovers of a removed
    // browser do not block the ones after it.
    std::optional<std::u16string> progId = ReadDefaultValue(
        HKEY_CURRENT_USER,
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.html\\UserChoice",
        u"Progid");
    std::vector<std::u16string> candidates;
    if (progId && !progId->empty()) {
        candidates.push_back(*progId + u"\\shell\\open\\command");
    }
    for (const WCHAR* key : {u"http\\shell\\open\\command", u"https\\shell\\open\\command",
                             u".htm\\shell\\open\\command"}) {
        candidates.emplace_back(key);
    }
    for (const std::u16string& candidate : candidates) {
        std::optional<std::u16string> command =
            ReadDefaultValue(HKEY_CLASSES_ROOT, candidate, nullptr);
        if (command && CommandExecutableExists(command->c_str())) {
            return command;
        }
    }
    return std::nullopt;
}

// The program part of a browser command: before " -", else before a quoted
// "%1", else before "%1"; trimmed.
std::u16string BrowserProgram(const std::u16string& command) {
    // In "C:\B\b.exe" -url "%1" the cut falls before -url, and in C:\B\b.exe "%1" before the
    // quoted placeholder. Quotes around the program are kept, because SplitCommandLine reads them
    // again at the launch. When nothing matches, cut stays npos and substr takes the whole
    // command.
    size_t cut = command.find(u" -");
    if (cut == std::u16string::npos) {
        cut = command.find(u"\"%1\"");
    }
    if (cut == std::u16string::npos) {
        cut = command.find(u"%1");
    }
    std::u16string program = command.substr(0, cut);
    const size_t first = program.find_first_not_of(u" \t\r\n");
    if (first == std::u16string::npos) {
        return {};
    }
    const size_t last = program.find_last_not_of(u" \t\r\n");
    return program.substr(first, last - first + 1);
}

// xdg-open is a bare name, so it is looked up through PATH, and it goes through the same launcher
// as a browser, with the same switch of user for a root caller. True means that the opener
// started, not that a page appeared.
bool OpenWithDesktopOpener(const std::u16string& url) {
    // The address holds no quote or blank (it is canonical), so it stays one
    // argument.
    const HRESULT hr =
        LaunchMediumIntegrityProcess((u"xdg-open \"" + url + u"\"").c_str(), nullptr);
    if (FAILED(hr)) {
        TraceError(kTrace, u"GoToURL: the desktop opener did not start: 0x%08X", DWORD(hr));
    }
    return SUCCEEDED(hr);
}

std::mutex g_openerLock;
UrlOpener g_opener;

// The opener is copied under the lock and called after its release. If the lock were held during
// the call, an opener that calls SetUrlOpener would deadlock, and a slow one would block other
// threads.
bool OpenThroughShell(const std::u16string& url) {
    UrlOpener opener;
    {
        std::lock_guard guard(g_openerLock);
        opener = g_opener;
    }
    return opener ? opener(url) : OpenWithDesktopOpener(url);
}

}  // namespace

// The three outputs are written together and only on success; otherwise they keep the caller's
// values. The device number is converted to a DWORD, so compare volumeSerial only with values
// obtained the same way.
bool GetFileIdentity(const WCHAR* path, ULONGLONG& fileIndex, ULONGLONG& lastWriteTime,
                     DWORD& volumeSerial) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        if (!path) {
            return false;
        }
        FileIdentity identity;
        if (GetFileIdentityW(path, identity) != ERROR_SUCCESS) {
            TraceError(kTrace, u"GetFileIdentity: %s: %u", path, GetLastError());
            return false;
        }
        fileIndex = identity.inode;
        lastWriteTime = identity.lastWriteTime;
        volumeSerial = DWORD(identity.device);
        return true;
    });
}

// stat follows links, so the size is that of the target. status starts zeroed: when stat fails,
// the folder test is false and the error comes from errno, while a folder that was found gives
// ERROR_ACCESS_DENIED.
bool GetFileSize64(const WCHAR* path, ULONGLONG& sizeBytes) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        if (!path) {
            return false;
        }
        const std::optional<std::string> host = ToHost(path, "GetFileSize64");
        if (!host) {
            return false;
        }
        struct stat status {};
        if (stat(host->c_str(), &status) != 0 || S_ISDIR(status.st_mode)) {
            // A folder cannot be opened as a file.
            SetLastError(S_ISDIR(status.st_mode) ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
            TraceError(kTrace, u"GetFileSize64: %s: %u", path, GetLastError());
            return false;
        }
        sizeBytes = ULONGLONG(status.st_size);
        return true;
    });
}

bool IsDifferentFileVersion(ULONGLONG idA, DWORD timeALow, DWORD timeAHigh, ULONGLONG idB,
                            DWORD timeBLow, DWORD timeBHigh) {
    // The halves are joined so that a time compares as one number: high 1 and low 2 give
    // 4294967298.
    const ULONGLONG timeA = (ULONGLONG(timeAHigh) << 32) | timeALow;
    const ULONGLONG timeB = (ULONGLONG(timeBHigh) << 32) | timeBLow;
    return idA != idB && timeA != timeB;
}

// Ticks 10000 to 14999 all give 2. The tick count is 32 bits of milliseconds and starts again at 0
// after about 49.7 days, so the highest bucket is 858993. Compare buckets for equality, not for
// order.
DWORD TickBucket5s() {
    return GetTickCount() / 5000;
}

// A failure to read the attributes counts as not there, even a refused access;
// CommandExecutableExists treats that case the other way.
bool PathExists(const WCHAR* path) {
    return path && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// lstat looks at the entry itself, so a link is unlinked and its target left alone. A path that
// does not exist answers false. In a folder the walk goes on past entries that cannot be removed,
// and the result is true only if none were recorded.
bool DeletePathSilently(const WCHAR* path) {
    if (!path) {
        TraceError(kTrace, u"DeletePathSilently: no path");
        ReportFailure();
        return false;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::optional<std::string> host = ToHost(path, "DeletePathSilently");
        if (!host) {
            return false;
        }
        struct stat status {};
        if (lstat(host->c_str(), &status) != 0) {
            TraceError(kTrace, u"DeletePathSilently: %s: %d", path, errno);
            return false;
        }
        if (!S_ISDIR(status.st_mode)) {
            if (unlink(host->c_str()) != 0) {
                TraceError(kTrace, u"DeletePathSilently: %s not deleted: %d", path, errno);
                return false;
            }
            return true;
        }
        std::vector<std::u16string> failures;
        DeleteTree(*host, path, failures);
        return failures.empty();
    });
}

// If /c is a folder, copying /a/b to /c creates /c/b. Otherwise the destination is the new name
// itself, and its parent folder must exist, as it is not created here.
bool CopyPathSilently(const WCHAR* source, const WCHAR* destination) {
    if (!source || !destination) {
        TraceError(kTrace, u"CopyPathSilently: no path");
        return false;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::optional<std::string> from = ToHost(source, "CopyPathSilently");
        std::optional<std::string> to = ToHost(destination, "CopyPathSilently");
        if (!from || !to) {
            return false;
        }
        // Into an existing folder, the source keeps its name.
        struct stat status {};
        // stat follows links here, so a link to a folder also counts as an existing folder and the
        // copy goes inside it.
        if (stat(to->c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            const size_t slash = from->find_last_of('/');
            to->push_back('/');
            to->append(*from, slash == std::string::npos ? 0 : slash + 1);
        }
        // A folder copied into itself would never end.
        if (*to == *from || to->starts_with(*from + "/")) {
            // The added slash limits the test to whole names: /a/b to /a/b/c is refused, /a/b to
            // /a/bc is not. The comparison is on the text of the host paths and resolves no links.
            TraceError(kTrace, u"CopyPathSilently: %s into itself at %s", source, destination);
            return false;
        }
        if (!CopyTree(*from, *to)) {
            TraceError(kTrace, u"CopyPathSilently: %s to %s failed: %d", source, destination,
                       errno);
            return false;
        }
        return true;
    });
}

// The result stays true when entries could not be removed, so a caller must look at failures to
// learn whether the folder is gone. Null and a path without a host form also answer true and add
// nothing. The list is appended to, not cleared.
bool DeleteFolderTree(const WCHAR* folder, std::vector<std::u16string>& failures) {
    if (!folder) {
        return true;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        HostPathResult host = WindowsPathToHost(folder);
        if (!host.Ok()) {
            TraceWarning(kTrace, u"DeleteFolderTree: %s has no host path", folder);
            return true;
        }
        // A link in the folder's place is removed as itself.
        struct stat status {};
        if (lstat(host.hostPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            if (unlink(host.hostPath.c_str()) != 0) {
                failures.emplace_back(folder);
            }
            return true;
        }
        DeleteTree(host.hostPath, folder, failures);
        return true;
    });
}

// Appends to both lists without clearing them. A null or unconvertible path or an unreadable
// folder adds nothing, and the caller gets no sign of it. Links are among the files, even those
// that lead to folders.
void ListFolder(const WCHAR* folder, bool recursive, std::vector<std::u16string>& folders,
                std::vector<std::u16string>& files) {
    if (!folder) {
        return;
    }
    CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::optional<std::string> host = ToHost(folder, "ListFolder");
        if (host) {
            ListInto(*host, folder, true, recursive, folders, files);
        }
        return true;
    });
}

// Lists the direct children only, files and folders together, and appends to items. An entry whose
// identity could not be read is missing from the result.
void ListFolderIdentities(const WCHAR* folder, std::vector<ListedItem>& items) {
    if (!folder) {
        return;
    }
    CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::optional<std::string> host = ToHost(folder, "ListFolderIdentities");
        if (!host) {
            return true;
        }
        const std::u16string prefix = WithBackslash(folder);
        std::vector<FolderEntry> entries;
        int error = 0;
        if (!ReadFolder(*host, folder, false, entries, error, true) && entries.empty()) {
            TraceVerbose(kTrace, u"ListFolderIdentities: %s not listed: %d", folder, error);
            return true;
        }
        items.reserve(items.size() + entries.size());
        for (FolderEntry& entry : entries) {
            ListedItem& item = items.emplace_back();
            // path is built before name is moved out of the entry; the other order would append an
            // emptied name.
            item.path = prefix + entry.name;
            item.name = std::move(entry.name);
            item.identity = entry.identity;
        }
        return true;
    });
}

HRESULT GetUserProfileFolder(std::u16string& out) {
    out.clear();
    WCHAR path[MAX_PATH] = {};
    const HRESULT hr = SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path);
    if (FAILED(hr)) {
        TraceError(kTrace, u"GetUserProfileFolder: SHGetFolderPathW failed: 0x%08X", DWORD(hr));
        return hr;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&] {
        out = path;
        return hr;
    });
}

// out keeps its earlier value on false, unlike in MakeLocalPath, which clears it first.
bool JoinPath(const WCHAR* folder, const WCHAR* name, std::u16string& out) {
    if (!folder || !name) {
        return false;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        CStringW path(folder);
        if (!PathAppendInPlace(path, CStringW(name))) {
            return false;
        }
        out = path.Str();
        return true;
    });
}

// Puts path below base: with base C:\Sync, /a/b becomes C:\Sync\a\b. out is cleared before path
// and base are read, so neither may point into out.
bool MakeLocalPath(std::u16string& out, const WCHAR* path, const WCHAR* base,
                   bool trailingBackslash) {
    out.clear();
    if (!path || !base || !*base) {
        return false;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::u16string_view given = path;
        const std::u16string_view folder = base;
        // No element below the base may climb out of it or stand for it.
        auto staysBelowBase = [&](std::u16string_view local) {
            // Only the part after the base is checked, so dot segments within base itself do not
            // count. Cutting at folder.size() stays in range because both callers pass a text that
            // begins with folder.
            if (HasNoDotSegments(CStringW(std::u16string(local.substr(folder.size()))))) {
                return true;
            }
            TraceError(kTrace, u"MakeLocalPath: %s leaves %s", path, base);
            return false;
        };
        // A path already below the base is kept as it is.
        if (given.starts_with(folder) &&
            IsSameOrSubPath(CStringW(std::u16string(given)), CStringW(base))) {
            if (!staysBelowBase(given)) {
                return false;
            }
            out = given;
            return true;
        }
        std::u16string local(folder);
        if (local.back() != u'\\' && local.back() != u'/') {
            local += u'\\';
        }
        const size_t start = given.find_first_not_of(u"/\\");
        // A path of nothing but slashes has no such position and yields the base with a separator.
        if (start != std::u16string_view::npos) {
            local += given.substr(start);
        }
        for (WCHAR& c : local) {
            if (c == u'/') {
                c = u'\\';
            }
        }
        if (!staysBelowBase(local)) {
            return false;
        }
        // This applies to joined paths only; a path already below the base was returned above
        // without it.
        if (trailingBackslash && local.back() != u'\\') {
            local += u'\\';
        }
        out = std::move(local);
        return true;
    });
}

// Text that cannot be converted gives an empty string, just as empty input does, so a caller who
// must tell them apart has to check the input.
std::u16string Utf8ToWide(std::string_view text) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, std::u16string(),
                                 [&]() -> std::u16string {
                                     std::optional<std::u16string> wide = Utf8ToUtf16(text);
                                     return wide ? std::move(*wide) : std::u16string();
                                 });
}

std::string WideToUtf8(std::u16string_view text) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, std::string(),
                                 [&]() -> std::string {
                                     std::optional<std::string> narrow = Utf16ToUtf8(text);
                                     return narrow ? std::move(*narrow) : std::string();
                                 });
}

// out is cleared before name is read, so name must not point into it. A variable set to an empty
// text answers true with an empty out, while an unset one answers false.
bool GetEnvironmentString(std::u16string& out, const WCHAR* name) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        out.clear();
        if (!name || !*name) {
            return false;
        }
        const std::optional<std::string> narrowName = Utf16ToUtf8(name);
        // Environment entries have the form name=value. With A=B=C set, a lookup of A=B could
        // match into the value and give C, so such names are refused.
        if (!narrowName || narrowName->find('=') != std::string::npos) {
            return false;
        }
        const char* value = std::getenv(narrowName->c_str());
        if (!value) {
            return false;
        }
        std::optional<std::u16string> wide = Utf8ToUtf16(value);
        if (!wide) {
            TraceError(kTrace, u"GetEnvironmentString: %s is not UTF-8", name);
            return false;
        }
        out = std::move(*wide);
        return true;
    });
}

// Splits the command line, resolves the first argument to a host program and starts it with all
// the arguments, the first as it was written. S_OK means that the program started; its exit code
// is not seen.
HRESULT LaunchMediumIntegrityProcess(const WCHAR* commandLine, const WCHAR* currentFolder) {
    if (!commandLine) {
        TraceError(kTrace, u"LaunchMediumIntegrityProcess: no command line");
        return E_INVALIDARG;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        const std::vector<std::u16string> arguments = SplitCommandLine(commandLine);
        if (arguments.empty() || arguments.front().empty()) {
            TraceError(kTrace, u"LaunchMediumIntegrityProcess: no program in %s", commandLine);
            return FromWin32(ERROR_INVALID_PARAMETER);
        }
        DWORD error = ERROR_SUCCESS;
        const std::optional<std::string> program = ProgramHostPath(arguments.front(), error);
        if (!program) {
            TraceError(kTrace, u"LaunchMediumIntegrityProcess: %s not found: %u",
                       arguments.front().c_str(), error);
            return FromWin32(error);
        }
        std::vector<std::string> narrow;
        for (const std::u16string& argument : arguments) {
            std::optional<std::string> text = Utf16ToUtf8(argument);
            if (!text) {
                return FromWin32(ERROR_NO_UNICODE_TRANSLATION);
            }
            narrow.push_back(std::move(*text));
        }
        // argv points into the strings of narrow, so narrow must be complete before this loop and
        // must outlive the start.
        std::vector<char*> argv;
        for (std::string& argument : narrow) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::optional<std::string> folder;
        if (currentFolder) {
            folder = ToHost(currentFolder, "LaunchMediumIntegrityProcess");
            // A folder that was asked for but has no host form is an error; the program is not
            // started in another folder instead.
            if (!folder) {
                return FromWin32(ERROR_DIRECTORY);
            }
        }
        const std::string* folderPtr = folder ? &*folder : nullptr;
        if (geteuid() != 0) {
            error = Spawn(*program, argv.data(), folderPtr);
        } else {
            // Root never starts a desktop program as itself.
            const std::optional<uid_t> user = LoginSessionUser();
            const std::optional<Account> account =
                user ? AccountOf(*user) : std::optional<Account>();
            error =
                account ? SpawnAs(*account, *program, argv.data(), folderPtr) : ERROR_ACCESS_DENIED;
        }
        if (error != ERROR_SUCCESS) {
            TraceError(kTrace, u"LaunchMediumIntegrityProcess: %s did not start: %u", commandLine,
                       error);
        }
        return FromWin32(error);
    });
}

bool CommandExecutableExists(const WCHAR* commandLine) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        if (!commandLine) {
            return false;
        }
        const std::u16string_view line = commandLine;
        // Only the search uses the upper-case copy. Folding a to z keeps each position, so an
        // index found in it is valid in line.
        std::u16string upper(line);
        for (WCHAR& c : upper) {
            if (c >= u'a' && c <= u'z') {
                c = WCHAR(c - (u'a' - u'A'));
            }
        }
        const size_t exe = upper.find(u".EXE");
        const size_t quote = line.find(u'"');
        std::u16string program;
        if (exe != std::u16string::npos) {
            // In "C:\A\b.exe" "%1" the extension begins at 7, so end is 11; the quote is at 0, and
            // the 10 characters from 1 on are the path. In C:\b.exe "%1" the quote at 9 lies
            // beyond end 8, so the first 8 characters are taken. This way an unquoted path may
            // hold blanks.
            const size_t end = exe + 4;
            program = quote == std::u16string_view::npos || quote > end
                          ? std::u16string(line.substr(0, end))
                          : std::u16string(line.substr(quote + 1, end - quote - 1));
        } else {
            // No ".exe": the program is the first argument, quoted or not.
            const std::vector<std::u16string> arguments = SplitCommandLine(line);
            if (arguments.empty()) {
                return false;
            }
            program = arguments.front();
        }
        if (program.empty()) {
            return false;
        }
        if (GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES) {
            return true;
        }
        // A refused access shows that something is there, so it counts as existing.
        return GetLastError() == ERROR_ACCESS_DENIED;
    });
}

// Tries the registered browser first and the shell opener second, so a browser that is missing or
// does not start is not yet a failure. An address that CanonicalizeUrl refuses ends the call
// before anything is started.
bool GoToURL(const WCHAR* url) {
    if (!url) {
        TraceError(kTrace, u"GoToURL: no address");
        return false;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&] {
        const std::optional<std::u16string> browser = FindBrowserCommand();

        std::u16string_view text = url;
        // A leading quote would make the scheme test fail, and a trailing one would be written as
        // %22, so surrounding quotes go first.
        while (!text.empty() && text.front() == u'"') {
            text.remove_prefix(1);
        }
        while (!text.empty() && text.back() == u'"') {
            text.remove_suffix(1);
        }
        const std::optional<std::u16string> canonical = CanonicalizeUrl(text);
        if (!canonical) {
            TraceError(kTrace, u"GoToURL: %s is not an http or https address", url);
            return false;
        }
        const std::u16string quoted = u"\"" + *canonical + u"\"";

        if (browser) {
            const std::u16string program = BrowserProgram(*browser);
            // Started for the interactive user, as on every system since
            // the one that brought integrity levels.
            const HRESULT hr = program.empty() ? E_FAIL
                                               : LaunchMediumIntegrityProcess(
                                                     (program + u" " + quoted).c_str(), nullptr);
            if (SUCCEEDED(hr)) {
                return true;
            }
            TraceWarning(kTrace, u"GoToURL: the browser did not start: 0x%08X", DWORD(hr));
        }
        if (!OpenThroughShell(*canonical)) {
            TraceError(kTrace, u"GoToURL: %s not opened", canonical->c_str());
            return false;
        }
        return true;
    });
}

// An empty opener brings back the desktop opener. A call already inside OpenThroughShell goes on
// with the copy it took.
void SetUrlOpener(UrlOpener opener) {
    std::lock_guard guard(g_openerLock);
    g_opener = std::move(opener);
}

// The stream gets the size the object reports before anything is written, and it is rewound both
// before and after the save, so that a reader can begin at once. A refused size becomes
// E_OUTOFMEMORY and other refusals E_FAIL. After a failure the stream's size and position are not
// restored.
HRESULT SavePersistableToStream(IVorBase* object, IVorStream* stream) {
    vxLib::CVorPtr<IVorPersist> persist;
    if (!object || !vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return E_NOINTERFACE;
    }
    if (!stream) {
        return E_INVALIDARG;
    }
    uint64_t sizeBytes = 0;
    if (!persist->GetSizeMax(&sizeBytes)) {
        return E_FAIL;
    }
    if (!stream->SetSize(sizeBytes)) {
        return E_OUTOFMEMORY;
    }
    if (!stream->SetPosition(0) || !persist->Save(stream) || !stream->SetPosition(0)) {
        return E_FAIL;
    }
    return S_OK;
}

// The stream is built in a local pointer and handed out only once the object is saved, so a failed
// save leaves the caller's pointer null.
HRESULT SavePersistableToMemoryStream(IVorBase* object, IVorStream** stream) {
    if (!stream) {
        return E_POINTER;
    }
    *stream = nullptr;
    vxLib::CVorPtr<IVorStream> created;
    created.Attach(vxLib::CreateMemoryStream());
    if (!created) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = SavePersistableToStream(object, created.Get());
    if (FAILED(hr)) {
        return hr;
    }
    return FactoryResultToHResult(
        created->QueryInterface(IID_IVorStream, reinterpret_cast<void**>(stream)));
}

// Nothing is rewound here: loading begins at the stream's current position.
// SavePersistableToStream leaves its stream at 0, so that stream can be passed in directly.
HRESULT LoadPersistableFromStream(IVorStream* stream, IVorBase* object) {
    if (!stream) {
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorPersist> persist;
    if (!object || !vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return E_NOINTERFACE;
    }
    return persist->Load(stream) ? S_OK : E_FAIL;
}

}  // namespace NS_TARVO_UTILS
