/*
 * Opens web addresses in the user's browser, starts programs in sessions of their own, and helps
 * windows with posting, activation and icon lookup. GoToURL carries the main path: it strips
 * quotes, admits only http and https, escapes the address, picks the first registered browser
 * command whose program exists, and hands a command line to StartProgram. That calls the starter
 * held in g_starter or, when none is set, LaunchMediumIntegrityProcess, which splits the line with
 * SplitCommandLine. Escaping and splitting belong together: a quote left in the address would
 * change how the line is split.
 */
#include "include/UIUtils.h"

#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <vector>

#include "include/TarvoUtilsFiles.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace NS_TARVO_UTILS {

namespace {

const TraceSource kTrace = RegisterTraceSource("CUIUtils");

}  // namespace

int CUIUtils::PostToWindowClass(const WCHAR* className, UINT message, WPARAM wParam, LPARAM lParam,
                                bool* posted) {
    // Cleared ahead of the checks, so the early returns below leave it false.
    if (posted) {
        *posted = false;
    }
    if (!className) {
        TraceError(kTrace, u"PostToWindowClass: no class name");
        return E_INVALIDARG;
    }
    HWND window = FindWindowW(className, nullptr);
    if (!window) {
        TraceVerbose(kTrace, u"PostToWindowClass: no window of class %s for message %u", className,
                     message);
        return 1;
    }
    const BOOL queued = PostMessageW(window, message, wParam, lParam);
    if (!queued) {
        // The window went away between the lookup and the post.
        TraceWarning(kTrace, u"PostToWindowClass: message %u to %s failed: %lu", message, className,
                     GetLastError());
        return queued;
    }
    TraceVerbose(kTrace, u"PostToWindowClass: message %u posted to %s", message, className);
    if (posted) {
        *posted = true;
    }
    return queued;
}

// The qualified name in the call matters: unqualified, it would find this member itself and
// recurse without end.
HRESULT CUIUtils::GetUserProfileFolder(std::u16string& out) {
    // The client utilities' query of the same folder.
    return NS_TARVO_UTILS::GetUserProfileFolder(out);
}

}  // namespace NS_TARVO_UTILS

extern char** environ;

namespace {

// The functions outside NS_TARVO_UTILS cannot see kTrace by its plain name, so they trace through
// this second registration under the same source name.
const TraceSource kLaunchTrace = RegisterTraceSource("CUIUtils");

// Windows command-line splitting: blanks separate, double quotes group,
// backslashes before a quote escape it.
std::vector<std::string> SplitCommandLine(std::u16string_view line) {
    std::vector<std::string> args;
    std::u16string current;
    bool inQuotes = false;
    // Set once the current argument has begun, even without characters, so that an empty pair of
    // quotes still yields an empty argument.
    bool any = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        // Backslashes are special only before a quote: two and a quote give one backslash and a
        // grouping quote, three and a quote give one backslash and a literal quote. Those in
        // C:\a\b stay as they are.
        if (c == u'\\') {
            size_t slashes = 0;
            while (i < line.size() && line[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == u'"') {
                current.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    current += u'"';
                    any = true;
                    // i stands on the escaped quote, which the loop's own increment then passes.
                    continue;
                }
            } else {
                current.append(slashes, u'\\');
            }
            // The scan ended one past the run. Stepping back lets the loop's increment land on the
            // next character, which may be a grouping quote that must still toggle inQuotes.
            --i;
            any = true;
            continue;
        }
        if (c == u'"') {
            inQuotes = !inQuotes;
            any = true;
            continue;
        }
        if ((c == u' ' || c == u'\t') && !inQuotes) {
            if (any) {
                // An argument that is not valid UTF-16 becomes an empty string instead of being
                // dropped, so the later ones keep their positions.
                args.push_back(Utf16ToUtf8(current).value_or(std::string()));
                current.clear();
                any = false;
            }
            continue;
        }
        current += c;
        any = true;
    }
    // The last argument has no blank after it to end it; a quote left open runs to the end of the
    // line.
    if (any) {
        args.push_back(Utf16ToUtf8(current).value_or(std::string()));
    }
    return args;
}

// Expects a colon and a separator after the first character, which is itself not checked. Host
// paths and bare program names do not match and are used unconverted.
bool LooksLikeWindowsPath(const std::string& path) {
    return path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
}

// Null means the default starter. Atomic, because it may be set on one thread while another opens
// an address.
std::atomic<NS_TARVO_UTILS::CUIUtils::ProgramStarter> g_starter{nullptr};

HRESULT StartProgram(const std::u16string& commandLine) {
    // Loaded once, so the null test and the call see the same pointer even if the starter is
    // replaced in between.
    NS_TARVO_UTILS::CUIUtils::ProgramStarter starter = g_starter.load();
    return starter ? starter(commandLine) : LaunchMediumIntegrityProcess(commandLine.c_str(), nullptr);
}

// The desktop's opener of web addresses, where the registry names no browser.
constexpr const char16_t* kDesktopOpener = u"xdg-open";

// Only web addresses may reach a browser or the desktop's opener: a page's
// link to a file, a share or another program's scheme is refused.
bool IsWebAddress(std::u16string_view url) {
    // The first colon must begin the "://", so text with an earlier colon is refused.
    const size_t colon = url.find(u':');
    if (colon == std::u16string_view::npos || url.substr(colon, 3) != u"://") {
        return false;
    }
    const std::u16string scheme = ToLower(url.substr(0, colon));
    return (scheme == u"http" || scheme == u"https") && url.size() > colon + 3;
}

// The URL with unsafe characters percent-escaped (UTF-8 bytes for the rest
// of Unicode), existing escapes kept, and a stray '%' escaped.
bool CanonicalizeUrl(std::u16string_view url, std::u16string& out) {
    const auto bytes = Utf16ToUtf8(url);
    if (!bytes || bytes->size() >= 2084) {
        return false;
    }
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    std::string escaped;
    for (size_t i = 0; i < bytes->size(); ++i) {
        // Unsigned, so that bytes of 0x80 and above compare as greater than 0x7F and are escaped;
        // a negative char would print as more than two digits.
        const unsigned char c = static_cast<unsigned char>((*bytes)[i]);
        // A '%' is kept only with two hex digits after it: "%20" stays, while "%zz" becomes
        // "%25zz" and a final "%4" becomes "%254".
        const bool strayPercent =
            c == '%' && !(i + 2 < bytes->size() && isHex((*bytes)[i + 1]) && isHex((*bytes)[i + 2]));
        // The double quote has to be in this list, since GoToURL puts the result between quotes on
        // a command line. A space becomes "%20" and a quote "%22".
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}' || strayPercent) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", unsigned(c));
            escaped += hex;
        } else {
            escaped += char(c);
        }
    }
    // Checked again because each escaped byte grows to three: 1000 spaces pass the first test but
    // come to 3000 here.
    if (escaped.size() >= 2084) {
        return false;
    }
    out = Utf8ToUtf16(escaped).value_or(u"");
    return true;
}

// The default value of a key under root, or empty.
std::u16string ReadString(HKEY root, const std::u16string& key, const WCHAR* value) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) {
        return {};
    }
    WCHAR buffer[1024] = {};
    // One character is held back from the query, so the zeroed buffer stays terminated even if the
    // stored text is not. A value that does not fit makes the query fail and reads as empty.
    DWORD size = sizeof buffer - sizeof(WCHAR);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(opened, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return {};
    }
    return std::u16string(buffer);
}

// The executable part of an open command.
std::u16string CutToExecutable(std::u16string command) {
    // The earliest option wins, then the quoted placeholder, then the bare one. Looking for the
    // bare %1 before the quoted form would leave its opening quote behind. With "C:\b.exe" "%1"
    // the cut falls before the second quoted part, and the blank left at the end is trimmed below.
    size_t cut = command.find(u" -");
    if (cut == std::u16string::npos) {
        cut = command.find(u"\"%1\"");
    }
    if (cut == std::u16string::npos) {
        cut = command.find(u"%1");
    }
    if (cut != std::u16string::npos) {
        command.resize(cut);
    }
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
    while (!command.empty() && blank(command.back())) {
        command.pop_back();
    }
    size_t start = 0;
    while (start < command.size() && blank(command[start])) {
        ++start;
    }
    return command.substr(start);
}

// A URL for the trace: scheme and host only, so that tickets and other
// query values never reach it.
std::u16string ForTrace(std::u16string_view url) {
    const size_t hostStart = url.find(u"://");
    if (hostStart == std::u16string_view::npos) {
        return u"<not a web address>";
    }
    const size_t hostEnd = url.find_first_of(u"/?#", hostStart + 3);
    // With nothing after the host, hostEnd is npos and the whole text is kept.
    return std::u16string(url.substr(0, hostEnd));
}

}  // namespace

// Splits the line, maps a Windows-form program and folder to host paths, and spawns the program
// without waiting for it. S_OK therefore says that it started, not that it did its work. Arguments
// after the first are passed on without path conversion.
HRESULT LaunchMediumIntegrityProcess(const WCHAR* commandLine, const WCHAR* currentFolder) {
    if (!commandLine) {
        return E_INVALIDARG;
    }
    if (geteuid() == 0) {
        TraceError(kLaunchTrace, u"no program is started for a user from a process of root");
        return E_ACCESSDENIED;
    }
    std::vector<std::string> args = SplitCommandLine(commandLine);
    // The first argument can exist and still be empty, from a pair of quotes or text that could
    // not be converted.
    if (args.empty() || args[0].empty()) {
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    if (LooksLikeWindowsPath(args[0])) {
        const HostPathResult host = WindowsPathToHost(Utf8ToUtf16(args[0]).value_or(u""));
        if (!host.Ok()) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        args[0] = host.hostPath;
    }
    std::string folder;
    if (currentFolder) {
        const HostPathResult host = WindowsPathToHost(currentFolder);
        if (!host.Ok()) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        folder = host.hostPath;
    }
    // argv points into the strings of args, so args must not change from here until the spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing of this process stays open in the program but the standard three.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!folder.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own detaches the program from this process's terminal and its signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    // Searches PATH when the name has no slash. The error is the return value, not errno, and the
    // program inherits this process's environment.
    const int error = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        TraceError(kLaunchTrace, u"program not started: %d", error);
        if (error == ENOENT) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        return error == EACCES ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : E_FAIL;
    }
    return S_OK;
}

namespace NS_TARVO_UTILS {

void CUIUtils::BringWindowToFront(HWND window) {
    if (!IsWindow(window)) {
        return;
    }
    // The foreground is the process's own record, open to every thread: no
    // input needs attaching to the window's thread first.
    if (IsIconic(window)) {
        ShowWindow(window, SW_RESTORE);
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
}

std::u16string IconResourceFile(const std::u16string& resourceModule, UINT iconId) {
    std::u16string file = resourceModule;
    if (!file.empty() && file.back() != u'\\') {
        file += u'\\';
    }
    std::u16string name;
    // Digits come lowest first and are inserted at the front: 700 builds "0", "00", "700". The
    // test follows the insertion, so id 0 still gives "0".
    for (UINT rest = iconId;; rest /= 10) {
        name.insert(name.begin(), char16_t(u'0' + rest % 10));
        if (rest < 10) {
            break;
        }
    }
    return file + u"icon" + name + u".png";
}

bool CUIUtils::LoadAppIcon(const std::vector<std::u16string>& resourceModules,
                           std::u16string& iconFile) {
    iconFile.clear();
    for (const std::u16string& module : resourceModules) {
        const std::u16string file = IconResourceFile(module, kAppIconId);
        const DWORD attributes = GetFileAttributesW(file.c_str());
        // A folder that happens to bear the icon's name does not count, and the search goes on to
        // the next module.
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            iconFile = file;
            return true;
        }
    }
    TraceError(kTrace, u"LoadAppIcon: no resource module holds icon %u", kAppIconId);
    return false;
}

void CUIUtils::SetProgramStarter(ProgramStarter starter) {
    g_starter = starter;
}

bool CUIUtils::ValidateBrowserCommand(const WCHAR* command) {
    if (!command) {
        return false;
    }
    // The upper-case copy serves only to find positions; the path is cut from the original text.
    // This relies on ToUpper keeping the length.
    const std::u16string upper = ToUpper(command);
    std::u16string path;
    const size_t exe = upper.find(u".EXE");
    if (exe != std::u16string::npos) {
        const size_t end = exe + 4;
        const size_t quote = upper.find(u'"');
        // Only a quote before the end of ".exe" can open the path. In "C:\A\b.exe" -x the quote is
        // at 0 and end is 11, so the 10 characters from index 1 are taken.
        if (quote != std::u16string::npos && quote < end) {
            path = std::u16string(command).substr(quote + 1, end - quote - 1);
        } else {
            path = std::u16string(command).substr(0, end);
        }
    } else {
        // A command of this system names its program without ".exe": the
        // first word of it, quoted or not.
        const std::vector<std::string> args = SplitCommandLine(command);
        if (args.empty()) {
            return false;
        }
        path = Utf8ToUtf16(args[0]).value_or(u"");
    }
    // Clears an older error, so that the access-denied test below can only see one from this
    // lookup.
    SetLastError(0);
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // A denied lookup counts as existing: the program may be there though its attributes cannot be
    // read.
    return GetLastError() == ERROR_ACCESS_DENIED;
}

bool CUIUtils::GoToURL(const WCHAR* url) {
    if (!url) {
        return false;
    }
    std::u16string text(url);
    // Quotes around the address would otherwise fail the scheme check or be escaped into it.
    while (!text.empty() && text.front() == u'"') {
        text.erase(0, 1);
    }
    while (!text.empty() && text.back() == u'"') {
        text.pop_back();
    }
    TraceInfo(kLaunchTrace, u"NS_TARVO_UTILS::CUIUtils::GoToURL %s", ForTrace(text));
    if (!IsWebAddress(text)) {
        TraceError(kLaunchTrace, u"GoToURL: only web addresses are opened");
        return false;
    }
    std::u16string canonical;
    if (!CanonicalizeUrl(text, canonical)) {
        TraceError(kLaunchTrace, u"GoToURL: the address cannot be canonicalised");
        return false;
    }
    const std::u16string quoted = u"\"" + canonical + u"\"";

    std::u16string command;
    const std::u16string progId = ReadString(
        HKEY_CURRENT_USER,
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\.html\\UserChoice",
        u"Progid");
    std::vector<std::u16string> candidates;
    // The user's own choice goes first, as the order of candidates is the order of preference.
    // Keys that are missing add empty strings, which the loop below skips.
    if (!progId.empty()) {
        candidates.push_back(ReadString(HKEY_CLASSES_ROOT, progId + u"\\shell\\open\\command", nullptr));
    }
    for (const char16_t* key : {u"http\\shell\\open\\command", u"https\\shell\\open\\command",
                                u".htm\\shell\\open\\command"}) {
        candidates.push_back(ReadString(HKEY_CLASSES_ROOT, key, nullptr));
    }
    for (const std::u16string& candidate : candidates) {
        if (!candidate.empty() && ValidateBrowserCommand(candidate.c_str())) {
            command = candidate;
            break;
        }
    }
    if (!command.empty()) {
        // The address replaces the command's placeholder and options, as one quoted argument after
        // the program.
        const std::u16string line = CutToExecutable(command) + u" " + quoted;
        const HRESULT hr = StartProgram(line);
        if (SUCCEEDED(hr)) {
            return true;
        }
        TraceWarning(kLaunchTrace, u"GoToURL: the browser did not start: 0x%08X", uint32_t(hr));
    }
    // Reached when no command qualified and also when the chosen browser failed to start.
    if (FAILED(StartProgram(std::u16string(kDesktopOpener) + u" " + quoted))) {
        TraceError(kLaunchTrace, u"GoToURL: the desktop did not open the address");
        return false;
    }
    return true;
}

}  // namespace NS_TARVO_UTILS
