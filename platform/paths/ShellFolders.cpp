/*
 * Maps CSIDL ids to host folders and answers the Win32 folder queries with their Windows forms. A
 * query finds its id in kFolders, joins the row's relative path to one of the base folders from
 * CurrentRoots, and passes the host path through HostPathToWindows. The environment is read again
 * on each lookup and nothing is cached, so a changed variable counts from the next call.
 * SpecialFolderWindows reports failures as HRESULTs, and the entry points that return a length or
 * BOOL turn these into the thread's last error.
 */
#include "platform/paths/ShellFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"

namespace {

// The host folders every special folder lies below.
struct Roots {
    std::string home;
    std::string configHome;
    std::string dataHome;
    // Either "/" or the normalised VX_ROOT without a trailing slash.
    std::string machine;
    std::string temp;
};

// An absolute value of the variable, or empty (XDG says relative ones are ignored).
std::string AbsoluteVariable(const char* name) {
    const char* value = getenv(name);
    // Testing for null first matters, since value[0] is read next; an empty value fails the '/'
    // test and counts as unset.
    if (value == nullptr || value[0] != '/') {
        return {};
    }
    return value;
}

std::string Below(const std::string& folder, const char* name) {
    // The host root already is a slash, so it is dropped before joining: "/" and "opt" give
    // "/opt", not "//opt", while "/srv/t" and "opt" give "/srv/t/opt".
    std::string path = folder == "/" ? std::string() : folder;
    path += '/';
    path += name;
    return path;
}

Roots CurrentRoots() {
    Roots roots;
    if (const char* root = getenv("VX_ROOT"); root != nullptr && root[0] != '\0') {
        std::error_code error;
        // A relative VX_ROOT is taken from the current directory, so the same value can name
        // another folder after a directory change.
        std::filesystem::path absolute = std::filesystem::absolute(root, error);
        roots.machine = absolute.lexically_normal().string();
        // lexically_normal keeps a trailing slash, so "/srv/t/" is cut to "/srv/t"; the size test
        // keeps a bare "/" whole.
        if (roots.machine.size() > 1 && roots.machine.back() == '/') {
            roots.machine.pop_back();
        }
        roots.home = Below(roots.machine, "home");
        roots.configHome = roots.home + "/.config";
        roots.dataHome = roots.home + "/.local/share";
        roots.temp = Below(roots.machine, "tmp");
        return roots;
    }
    roots.home = AbsoluteVariable("HOME");
    if (roots.home.empty()) {
        const passwd* entry = getpwuid(getuid());
        roots.home = entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "/";
    }
    roots.configHome = AbsoluteVariable("XDG_CONFIG_HOME");
    if (roots.configHome.empty()) {
        roots.configHome = Below(roots.home, ".config");
    }
    roots.dataHome = AbsoluteVariable("XDG_DATA_HOME");
    if (roots.dataHome.empty()) {
        roots.dataHome = Below(roots.home, ".local/share");
    }
    roots.machine = '/';
    roots.temp = AbsoluteVariable("TMPDIR");
    if (roots.temp.empty()) {
        roots.temp = "/tmp";
    }
    return roots;
}

// The temporary folder has no entry because no CSIDL row lies below it; TempHostPath reads it
// directly.
enum class Base { Home, ConfigHome, DataHome, Machine };

struct FolderRow {
    int csidl;
    Base base;
    const char* below;  // empty: the base itself
};

// Searched from the top by id. Several ids may share one folder, as the X86 rows do, but each id
// should appear once, since the first match wins.
constexpr FolderRow kFolders[] = {
    {CSIDL_DESKTOP, Base::Home, "Desktop"},
    {CSIDL_PERSONAL, Base::Home, "Documents"},
    {CSIDL_STARTMENU, Base::ConfigHome, "Start Menu"},
    {CSIDL_MYMUSIC, Base::Home, "Music"},
    {CSIDL_MYVIDEO, Base::Home, "Videos"},
    {CSIDL_DESKTOPDIRECTORY, Base::Home, "Desktop"},
    {CSIDL_APPDATA, Base::ConfigHome, ""},
    {CSIDL_LOCAL_APPDATA, Base::DataHome, ""},
    {CSIDL_COMMON_APPDATA, Base::Machine, "var/lib"},
    {CSIDL_WINDOWS, Base::Machine, "Windows"},
    {CSIDL_SYSTEM, Base::Machine, "Windows/System32"},
    {CSIDL_PROGRAM_FILES, Base::Machine, "opt"},
    {CSIDL_MYPICTURES, Base::Home, "Pictures"},
    {CSIDL_PROFILE, Base::Home, ""},
    {CSIDL_SYSTEMX86, Base::Machine, "Windows/System32"},
    {CSIDL_PROGRAM_FILESX86, Base::Machine, "opt"},
    {CSIDL_PROGRAM_FILES_COMMON, Base::Machine, "opt/Common Files"},
    {CSIDL_PROGRAM_FILES_COMMONX86, Base::Machine, "opt/Common Files"},
};

// The Windows form of a CSIDL folder, creating it when asked.
HRESULT SpecialFolderWindows(int csidl, bool create, std::u16string& out) {
    std::optional<std::string> host = SpecialFolderHostPath(csidl);
    if (!host) {
        return E_INVALIDARG;
    }
    WindowsPathResult windows = HostPathToWindows(*host);
    if (!windows.Ok()) {
        return HRESULT_FROM_WIN32(windows.error);
    }
    // The terminator needs a place too: with MAX_PATH at 260, 259 characters pass and 260 are
    // refused. This runs before the creation, so a folder that cannot be returned is not made
    // either.
    if (windows.windowsPath.size() >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    if (create) {
        std::error_code error;
        std::filesystem::create_directories(*host, error);
        if (error) {
            return HRESULT_FROM_WIN32(Win32FromErrno(error.value()));
        }
    }
    out = std::move(windows.windowsPath);
    return S_OK;
}

UINT FolderQuery(int csidl, WCHAR* buffer, UINT bufferChars) {
    std::u16string folder;
    HRESULT hr = SpecialFolderWindows(csidl, false, folder);
    if (FAILED(hr)) {
        // The low 16 bits of these HRESULTs hold the Win32 code: E_INVALIDARG, 0x80070057, becomes
        // 0x57, ERROR_INVALID_PARAMETER.
        SetLastError(DWORD(hr) & 0xFFFF);
        return 0;
    }
    return CopyPathToBuffer(folder, buffer, bufferChars);
}

}  // namespace

std::optional<std::string> SpecialFolderHostPath(int csidl) {
    // Clears the flag byte so that 0x801A, APPDATA with the create flag, finds the row for 0x1A.
    csidl &= ~CSIDL_FLAG_MASK;
    for (const FolderRow& row : kFolders) {
        if (row.csidl != csidl) {
            continue;
        }
        Roots roots = CurrentRoots();
        const std::string& base = row.base == Base::Home         ? roots.home
                                  : row.base == Base::ConfigHome ? roots.configHome
                                  : row.base == Base::DataHome   ? roots.dataHome
                                                                 : roots.machine;
        return row.below[0] == '\0' ? base : Below(base, row.below);
    }
    return std::nullopt;
}

std::string TempHostPath() {
    return CurrentRoots().temp;
}

extern "C" HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, WCHAR* path) {
    if (path == nullptr) {
        return E_INVALIDARG;
    }
    // Emptied before any work, so each later failure leaves an empty string.
    path[0] = u'\0';
    std::u16string folder;
    HRESULT hr = SpecialFolderWindows(csidl, (csidl & CSIDL_FLAG_CREATE) != 0, folder);
    if (SUCCEEDED(hr)) {
        // Always fits, because SpecialFolderWindows refuses anything that would not leave room for
        // the terminator.
        CopyPathToBuffer(folder, path, MAX_PATH);
    }
    return hr;
}

extern "C" BOOL SHGetSpecialFolderPathW(HWND owner, WCHAR* path, int csidl, BOOL create) {
    HRESULT hr = SHGetFolderPathW(owner, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr,
                                  SHGFP_TYPE_CURRENT, path);
    if (FAILED(hr)) {
        SetLastError(DWORD(hr) & 0xFFFF);
        return FALSE;
    }
    return TRUE;
}

extern "C" DWORD GetTempPathW(DWORD bufferChars, WCHAR* buffer) {
    WindowsPathResult temp = HostPathToWindows(TempHostPath());
    if (!temp.Ok()) {
        return 0;
    }
    // A temporary folder mapped to a drive root already ends with a backslash; others get one
    // here, before the length is measured, so the returned size counts it.
    if (temp.windowsPath.back() != u'\\') {
        temp.windowsPath += u'\\';
    }
    return CopyPathToBuffer(temp.windowsPath, buffer, bufferChars);
}

extern "C" UINT GetWindowsDirectoryW(WCHAR* buffer, UINT bufferChars) {
    return FolderQuery(CSIDL_WINDOWS, buffer, bufferChars);
}

extern "C" UINT GetSystemDirectoryW(WCHAR* buffer, UINT bufferChars) {
    return FolderQuery(CSIDL_SYSTEM, buffer, bufferChars);
}
