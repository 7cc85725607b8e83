/*
 * Translates paths between Windows form and host form through a table of drive letters and network
 * shares, each tied to a host directory. ToHost recognises the form of a Windows path, finds its
 * root in the table and lets MapComponents build both results; a relative path is first made
 * absolute from the current directory, which ToWindows supplies. ToWindows goes the other way and
 * picks the deepest mapped root that holds the path. The CDriveMap methods only return errors,
 * while the free functions at the end use one process-wide map and also set the last error. The
 * work is done on the text of the path: apart from getcwd, nothing here asks the file system.
 */
#include "platform/paths/PathMap.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/error/LastError.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"

extern char** environ;

namespace {

constexpr std::u16string_view kLiteralPrefix = u"\\\\?\\";
constexpr std::u16string_view kLiteralUnc = u"UNC\\";

bool IsSeparator(char16_t c) {
    return c == u'\\' || c == u'/';
}

bool IsDriveLetter(char16_t c) {
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

char16_t UpperAscii(char16_t c) {
    return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

HostPathResult HostFailure(DWORD error) {
    HostPathResult result;
    result.error = error;
    return result;
}

// badName carries the host name that has no Windows form, so that a caller can report it; it stays
// empty for other failures.
WindowsPathResult WindowsFailure(DWORD error, std::string_view badName = {}) {
    WindowsPathResult result;
    result.error = error;
    result.badHostName = std::string(badName);
    return result;
}

// Splits a host path into its names; "." is dropped and ".." goes up (never
// above the root).
std::vector<std::string_view> SplitHostPath(std::string_view path) {
    // The names are views into path, so the caller must keep that text alive while it uses them.
    std::vector<std::string_view> names;
    size_t pos = 0;
    // pos may equal the size once, after a trailing "/" or for empty text; that pass yields an
    // empty name, which is dropped, and then moves pos past the end.
    while (pos <= path.size()) {
        size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        std::string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
            continue;
        }
        names.push_back(name);
    }
    return names;
}

// An absolute host root in normal form ("/" or "/a/b"); empty when not absolute.
std::string NormalHostRoot(std::string_view root) {
    if (root.empty() || root[0] != '/') {
        return {};
    }
    std::string normal;
    for (std::string_view name : SplitHostPath(root)) {
        normal += '/';
        normal += name;
    }
    // "/srv//data/../files/" becomes "/srv/files", and "/.." becomes "/". Only the bare root ends
    // in a slash, which MapComponents allows for when it joins names.
    return normal.empty() ? std::string("/") : normal;
}

// "server" and "share" of "\\server\share" (one trailing backslash allowed).
bool ParseUncRoot(std::u16string_view unc, std::u16string_view& server,
                  std::u16string_view& share) {
    if (unc.size() < 2 || unc[0] != u'\\' || unc[1] != u'\\') {
        return false;
    }
    unc.remove_prefix(2);
    if (!unc.empty() && unc.back() == u'\\') {
        unc.remove_suffix(1);
    }
    size_t slash = unc.find(u'\\');
    if (slash == std::u16string_view::npos) {
        return false;
    }
    // Both results are views into unc and mean something only when the function returns true.
    server = unc.substr(0, slash);
    share = unc.substr(slash + 1);
    return !server.empty() && !share.empty() && share.find(u'\\') == std::u16string_view::npos;
}

std::string CurrentHostDirectory() {
    // With a null buffer getcwd allocates the result itself, which is why it is freed here. On
    // failure the empty string is returned with errno untouched, for CurrentDirectoryWindows to
    // read.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        return {};
    }
    std::string result(cwd);
    free(cwd);
    return result;
}

}  // namespace

// An empty string marks an unmapped drive. At first only C: is mapped, to the host root, so every
// absolute host path has a Windows form until C: is changed.
CDriveMap::CDriveMap() {
    m_drives[u'C' - u'A'].push_back('/');
}

// environment must end with a null pointer. Entries that do not parse are skipped without a
// report.
CDriveMap CDriveMap::FromEnvironment(const char* const* environment) {
    CDriveMap map;
    if (environment == nullptr) {
        return map;
    }
    constexpr std::string_view kDrive = "VX_DRIVE_";
    constexpr std::string_view kShare = "VX_SHARE_";
    for (const char* const* entry = environment; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        std::string_view name = text.substr(0, equals);
        std::string_view value = text.substr(equals + 1);
        // The name must be the prefix plus one capital letter: "VX_DRIVE_D=/mnt/data" maps D:,
        // while "VX_DRIVE_d" is ignored. An empty or relative value unmaps the drive, so
        // "VX_DRIVE_C=" takes away the default C:.
        if (name.size() == kDrive.size() + 1 && name.starts_with(kDrive) && name.back() >= 'A' &&
            name.back() <= 'Z') {
            map.MapDrive(char16_t(name.back()), value);
            continue;
        }
        if (name.starts_with(kShare)) {
            // "\\server\share=/host/dir": share names cannot hold "=".
            size_t split = value.find('=');
            if (split == std::string_view::npos) {
                continue;
            }
            std::optional<std::u16string> unc = Utf8ToUtf16(value.substr(0, split));
            if (unc) {
                map.MapShare(*unc, value.substr(split + 1));
            }
        }
    }
    return map;
}

// False means a bad letter only. A host root that is not absolute becomes empty in NormalHostRoot
// and so unmaps the drive, still with true.
bool CDriveMap::MapDrive(char16_t letter, std::string_view hostRoot) {
    if (!IsDriveLetter(letter)) {
        return false;
    }
    m_drives[UpperAscii(letter) - u'A'] = NormalHostRoot(hostRoot);
    return true;
}

bool CDriveMap::MapShare(std::u16string_view uncRoot, std::string_view hostRoot) {
    std::u16string_view server;
    std::u16string_view share;
    if (!ParseUncRoot(uncRoot, server, share)) {
        return false;
    }
    std::string root = NormalHostRoot(hostRoot);
    for (auto it = m_shares.begin(); it != m_shares.end(); ++it) {
        if (EqualsNoCase(it->server, server) && EqualsNoCase(it->share, share)) {
            // The erase invalidates the iterator, so the loop must stop here; one match is enough
            // because each server and share pair is kept once. The replacement goes to the end of
            // the list, which matters when ToWindows breaks ties.
            m_shares.erase(it);
            break;
        }
    }
    // An empty or relative host root ends here with the old mapping removed and none added.
    if (!root.empty()) {
        m_shares.push_back({std::u16string(server), std::u16string(share), root});
    }
    return true;
}

// The pointer leads into m_shares and is valid only until MapShare next changes the list.
const CDriveMap::Share* CDriveMap::FindShare(std::u16string_view server,
                                             std::u16string_view share) const {
    for (const Share& entry : m_shares) {
        if (EqualsNoCase(entry.server, server) && EqualsNoCase(entry.share, share)) {
            return &entry;
        }
    }
    return nullptr;
}

// maxChars limits the resulting Windows path, terminator included, and 0 means no limit. The forms
// are tested from the most special to the plainest, because a literal or device path also begins
// with two separators and would otherwise be read as a share.
HostPathResult CDriveMap::ToHost(std::u16string_view path, size_t maxChars) const {
    if (path.empty()) {
        return HostFailure(ERROR_PATH_NOT_FOUND);
    }
    if (path.find(u'\0') != std::u16string_view::npos) {
        return HostFailure(ERROR_INVALID_NAME);
    }

    // "\\?\": taken literally, never limited to MAX_PATH.
    if (path.starts_with(kLiteralPrefix)) {
        std::u16string_view rest = path.substr(kLiteralPrefix.size());
        if (StartsWithNoCase(rest, kLiteralUnc)) {
            rest.remove_prefix(kLiteralUnc.size());
            size_t serverEnd = rest.find(u'\\');
            size_t shareEnd = serverEnd == std::u16string_view::npos
                                  ? std::u16string_view::npos
                                  : rest.find(u'\\', serverEnd + 1);
            // For "\\?\UNC\srv\data\a", rest is "srv\data\a", serverEnd is 3 and shareEnd is 8,
            // which gives the root "srv\data" and the tail "\a".
            std::u16string_view root = rest.substr(0, shareEnd);
            // server and share will be views into this string, so it must live until FindShare has
            // used them.
            std::u16string uncRoot = u"\\\\" + std::u16string(root);
            std::u16string_view server;
            std::u16string_view share;
            if (!ParseUncRoot(uncRoot, server, share)) {
                return HostFailure(ERROR_BAD_NETPATH);
            }
            const Share* entry = FindShare(server, share);
            if (entry == nullptr) {
                return HostFailure(ERROR_BAD_NETPATH);
            }
            std::u16string rootForm =
                std::u16string(kLiteralPrefix) + std::u16string(kLiteralUnc) + std::u16string(root);
            std::u16string_view tail =
                shareEnd == std::u16string_view::npos ? u"" : rest.substr(shareEnd);
            return MapComponents(rootForm, entry->hostRoot, tail, true, 0);
        }
        // Only a backslash may follow the colon here, since "/" is no separator in a literal path;
        // "\\?\C:/x" is therefore refused.
        if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == u':' &&
            (rest.size() == 2 || rest[2] == u'\\')) {
            const std::string& hostRoot = m_drives[UpperAscii(rest[0]) - u'A'];
            if (hostRoot.empty()) {
                return HostFailure(ERROR_PATH_NOT_FOUND);
            }
            return MapComponents(path.substr(0, kLiteralPrefix.size() + 2), hostRoot,
                                 rest.substr(2), true, 0);
        }
        return HostFailure(ERROR_PATH_NOT_FOUND);  // another namespace: no host form
    }

    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // Device paths ("\\.\pipe\...", "//?/...") are no files.
        if (path.size() >= 3 && (path[2] == u'.' || path[2] == u'?') &&
            (path.size() == 3 || IsSeparator(path[3]))) {
            return HostFailure(ERROR_PATH_NOT_FOUND);
        }
        std::u16string_view rest = path.substr(2);
        size_t serverEnd = 0;
        while (serverEnd < rest.size() && !IsSeparator(rest[serverEnd])) {
            ++serverEnd;
        }
        size_t shareEnd = serverEnd + 1;
        while (shareEnd < rest.size() && !IsSeparator(rest[shareEnd])) {
            ++shareEnd;
        }
        // The three tests refuse an empty server, nothing after the server, and an empty share as
        // in "\\srv\\x".
        if (serverEnd == 0 || serverEnd + 1 >= rest.size() || shareEnd == serverEnd + 1) {
            return HostFailure(ERROR_BAD_NETPATH);
        }
        std::u16string_view server = rest.substr(0, serverEnd);
        std::u16string_view share = rest.substr(serverEnd + 1, shareEnd - serverEnd - 1);
        const Share* entry = FindShare(server, share);
        if (entry == nullptr || share == u"." || share == u"..") {
            return HostFailure(ERROR_BAD_NETPATH);
        }
        std::u16string rootForm = u"\\\\" + std::u16string(server) + u"\\" + std::u16string(share);
        std::u16string_view tail = shareEnd < rest.size() ? rest.substr(shareEnd) : u"";
        return MapComponents(rootForm, entry->hostRoot, tail, false, maxChars);
    }

    if (path.size() >= 3 && IsDriveLetter(path[0]) && path[1] == u':' && IsSeparator(path[2])) {
        const std::string& hostRoot = m_drives[UpperAscii(path[0]) - u'A'];
        if (hostRoot.empty()) {
            return HostFailure(ERROR_PATH_NOT_FOUND);
        }
        // The caller's letter keeps its case, so "c:/x" comes back as "c:\x".
        std::u16string rootForm{path[0], u':'};
        return MapComponents(rootForm, hostRoot, path.substr(2), false, maxChars);
    }
    // What is left depends on the current directory: "name", "\name", "C:name" and a bare "C:".
    return ResolveRelative(path, maxChars);
}

HostPathResult CDriveMap::ResolveRelative(std::u16string_view path, size_t maxChars) const {
    // If the current directory cannot be read, the empty string makes ToWindows fail with
    // ERROR_BAD_PATHNAME.
    WindowsPathResult current = ToWindows(CurrentHostDirectory());
    if (!current.Ok()) {
        return HostFailure(current.error);
    }
    const std::u16string& cwd = current.windowsPath;
    // The root of the current directory: "X:" or "\\server\share".
    std::u16string_view cwdRoot = cwd;
    if (cwd.size() >= 2 && cwd[1] == u':') {
        cwdRoot = cwdRoot.substr(0, 2);
    } else {
        // The search starts behind the two leading backslashes. In "\\srv\data\sub" it finds 5,
        // the next backslash is at 10, and the first ten characters are the root.
        size_t serverEnd = cwd.find(u'\\', 2);
        cwdRoot = cwdRoot.substr(0, cwd.find(u'\\', serverEnd + 1));
    }

    std::u16string absolute;
    if (IsSeparator(path[0])) {
        absolute = std::u16string(cwdRoot) + std::u16string(path);
    } else if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == u':') {
        std::u16string_view drive = path.substr(0, 2);
        // No current directory is kept for each drive. From "C:\work", "C:a" becomes "C:\work\a",
        // but "D:a" starts at the root and becomes "D:\a".
        if (EqualsNoCase(drive, cwdRoot)) {
            absolute = cwd + u"\\" + std::u16string(path.substr(2));
        } else {
            absolute = std::u16string(drive) + u"\\" + std::u16string(path.substr(2));
        }
    } else {
        absolute = cwd + u"\\" + std::u16string(path);
    }
    // The text now starts with a drive and separator or with a server and share, so ToHost cannot
    // come back here. Doubled backslashes, as when cwd is "C:\", vanish in MapComponents.
    return ToHost(absolute, maxChars);
}

// hostRoot must not be empty, since its last character is read below; the callers refuse unmapped
// roots first.
HostPathResult CDriveMap::MapComponents(std::u16string_view rootForm, const std::string& hostRoot,
                                        std::u16string_view rest, bool literal,
                                        size_t maxChars) const {
    std::vector<std::u16string_view> names;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t end = pos;
        while (end < rest.size() && !(literal ? rest[end] == u'\\' : IsSeparator(rest[end]))) {
            ++end;
        }
        std::u16string_view name = rest.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty()) {
            continue;
        }
        if (name == u"." || name == u"..") {
            if (literal) {
                return HostFailure(ERROR_INVALID_NAME);
            }
            // ".." at the top is dropped, so it never leads above the mapped root. It removes the
            // name before it as text, without regard to links on the host.
            if (name == u".." && !names.empty()) {
                names.pop_back();
            }
            continue;
        }
        // A colon past the drive would name a stream or a second drive, which has no host form. In
        // a literal path "/" belongs to the name, yet the host would take it as a separator.
        if (name.find(u':') != std::u16string_view::npos ||
            (literal && name.find(u'/') != std::u16string_view::npos)) {
            return HostFailure(ERROR_INVALID_NAME);
        }
        names.push_back(name);
    }

    HostPathResult result;
    result.windowsPath = rootForm;
    result.hostPath = hostRoot;
    for (std::u16string_view name : names) {
        result.windowsPath += u'\\';
        result.windowsPath += name;
        std::optional<std::string> hostName = Utf16ToUtf8(name);
        if (!hostName) {
            return HostFailure(ERROR_NO_UNICODE_TRANSLATION);
        }
        if (result.hostPath.back() != '/') {
            result.hostPath += '/';
        }
        result.hostPath += *hostName;
    }
    if (names.empty()) {
        result.windowsPath += u'\\';
    }
    // The limit applies to the finished, absolute path and not to the caller's text: with 260, at
    // most 259 characters pass.
    if (maxChars != 0 && result.windowsPath.size() >= maxChars) {
        return HostFailure(ERROR_FILENAME_EXCED_RANGE);
    }
    return result;
}

WindowsPathResult CDriveMap::ToWindows(std::string_view hostPath) const {
    if (hostPath.empty() || hostPath[0] != '/') {
        return WindowsFailure(ERROR_BAD_PATHNAME);
    }
    std::vector<std::string_view> names = SplitHostPath(hostPath);

    // The longest mapped root that holds the path; drives before shares.
    std::u16string rootForm;
    size_t rootDepth = 0;
    bool found = false;
    auto consider = [&](const std::string& root, std::u16string form) {
        if (root.empty()) {
            return;
        }
        std::vector<std::string_view> rootNames = SplitHostPath(root);
        // Only a strictly deeper root replaces the one found, so at equal depth the lower drive
        // letter wins, then the earlier share. found is needed because a root of "/" has depth 0
        // and is still a match.
        if (rootNames.size() > names.size() || (found && rootNames.size() <= rootDepth)) {
            return;
        }
        // Whole names are compared, with case, so "/data" does not hold "/database". With C: on
        // "/" and D: on "/mnt/data", "/mnt/data/x" becomes "D:\x".
        for (size_t i = 0; i < rootNames.size(); ++i) {
            if (rootNames[i] != names[i]) {
                return;
            }
        }
        found = true;
        rootDepth = rootNames.size();
        rootForm = std::move(form);
    };
    for (size_t letter = 0; letter < m_drives.size(); ++letter) {
        consider(m_drives[letter], std::u16string{char16_t(u'A' + letter), u':'});
    }
    for (const Share& share : m_shares) {
        consider(share.hostRoot, u"\\\\" + share.server + u"\\" + share.share);
    }
    if (!found) {
        return WindowsFailure(ERROR_PATH_NOT_FOUND);
    }

    WindowsPathResult result;
    result.windowsPath = rootForm;
    for (size_t i = rootDepth; i < names.size(); ++i) {
        WindowsPathResult name = HostNameToWindows(names[i]);
        // One name without a Windows form fails the whole path, and the result returned names it
        // in badHostName.
        if (!name.Ok()) {
            return name;
        }
        result.windowsPath += u'\\';
        result.windowsPath += name.windowsPath;
    }
    if (rootDepth == names.size()) {
        result.windowsPath += u'\\';
    }
    return result;
}

// The environment is read on the first call only; later changes to the variables have no effect on
// the map.
const CDriveMap& ProcessDriveMap() {
    static const CDriveMap map = CDriveMap::FromEnvironment(environ);
    return map;
}

HostPathResult WindowsPathToHost(std::u16string_view windowsPath, size_t maxChars) {
    HostPathResult result = ProcessDriveMap().ToHost(windowsPath, maxChars);
    if (!result.Ok()) {
        SetLastError(result.error);
    }
    return result;
}

WindowsPathResult HostPathToWindows(std::string_view hostPath) {
    WindowsPathResult result = ProcessDriveMap().ToWindows(hostPath);
    if (!result.Ok()) {
        SetLastError(result.error);
    }
    return result;
}

WindowsPathResult HostNameToWindows(std::string_view hostName) {
    // These characters would be read as separators or a drive mark on the way back through ToHost.
    // The NUL is searched for separately because it would end the character list.
    if (hostName.empty() || hostName.find_first_of("\\:/") != std::string_view::npos ||
        hostName.find('\0') != std::string_view::npos) {
        return WindowsFailure(ERROR_INVALID_NAME, hostName);
    }
    std::optional<std::u16string> name = Utf8ToUtf16(hostName);
    if (!name) {
        return WindowsFailure(ERROR_NO_UNICODE_TRANSLATION, hostName);
    }
    WindowsPathResult result;
    result.windowsPath = std::move(*name);
    return result;
}

WindowsPathResult CurrentDirectoryWindows() {
    std::string cwd = CurrentHostDirectory();
    if (cwd.empty()) {
        // This must directly follow the failed getcwd, before another call can change errno.
        return WindowsFailure(SetLastErrorFromErrno());
    }
    return HostPathToWindows(cwd);
}

// A result smaller than bufferChars means the text was copied; otherwise nothing was written and
// the result is the room needed. "C:\" returns 3 with room for 4, but 4 with room for 3.
DWORD CopyPathToBuffer(std::u16string_view text, WCHAR* buffer, DWORD bufferChars) {
    if (buffer == nullptr || text.size() >= bufferChars) {
        return DWORD(text.size() + 1);
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(WCHAR));
    buffer[text.size()] = u'\0';
    return DWORD(text.size());
}

// 0 can only mean failure, since even a bare drive root has three characters.
extern "C" DWORD GetCurrentDirectoryW(DWORD bufferChars, WCHAR* buffer) {
    WindowsPathResult current = CurrentDirectoryWindows();
    if (!current.Ok()) {
        SetLastError(current.error);
        return 0;
    }
    return CopyPathToBuffer(current.windowsPath, buffer, bufferChars);
}
