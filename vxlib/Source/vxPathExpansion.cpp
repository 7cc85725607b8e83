/*
 * Expands %name% tokens in paths and works out the isolation settings that say where the token
 * values are stored. ExpandPath takes values from a process-wide hook or, without one, from a
 * registry map below the isolation key root; ExpandTokens does the replacing and turns to a
 * built-in folder table for names those sources do not answer. The key root is a registry hive
 * joined with a silo id, both found through an isolate.ini near the library's module and cached in
 * one shared state on first success. The two silo data tokens lead back from the folder table into
 * ExpandPath and CIsolation. The functions towards the end build install, shared and runtime
 * folders on top of this.
 */
#include "vxlib/Source/vxPathExpansion.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <set>
#include <string>

#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/ShellFolders.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxIniFile.h"
#include "vxlib/Source/vxOSInfo.h"
#include "vxlib/Source/vxRegistry.h"
#include "vxlib/Source/vxStringConvert.h"
#include "vxlib/Source/vxSynchronize.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxPathExpansion";
constexpr const WCHAR* kDefaultHive = u"Software\\Vorlinde\\Isolation";
constexpr const WCHAR* kMapSuffix = u"\\Vx Client\\PathExpansionMap";
constexpr const WCHAR* kCurrentVersionKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion";

// Ids for rows that the shell has no folder for. GetFolderForToken must handle each one in its
// switch, because the default branch passes the id to SHGetFolderPathW as a CSIDL.
constexpr DWORD kCommonSiloData = 0xF0000000u;
constexpr DWORD kLocalSiloData = 0xF0000001u;
constexpr DWORD kProgramFilesX64 = 0xF0000002u;
constexpr DWORD kProgramFilesCommonX64 = 0xF0000003u;

TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxPathExpansion");
    return source;
}

struct TokenRow {
    const WCHAR* name;
    DWORD folderId;
};

// The order of the rows is free, since the lookup uses a sorted copy, but names must differ by
// more than case: the search stops at the first match.
constexpr TokenRow kTokens[] = {
    {u"COMMON_SILO_DATA", kCommonSiloData},
    {u"CSIDL_ADMINTOOLS", 0x30},
    {u"CSIDL_ALTSTARTUP", 0x1D},
    {u"CSIDL_APPDATA", 0x1A},
    {u"CSIDL_BITBUCKET", 0xA},
    {u"CSIDL_CDBURN_AREA", 0x3B},
    {u"CSIDL_COMMON_ADMINTOOLS", 0x2F},
    {u"CSIDL_COMMON_ALTSTARTUP", 0x1E},
    {u"CSIDL_COMMON_APPDATA", 0x23},
    {u"CSIDL_COMMON_DESKTOPDIRECTORY", 0x19},
    {u"CSIDL_COMMON_DOCUMENTS", 0x2E},
    {u"CSIDL_COMMON_FAVORITES", 0x1F},
    {u"CSIDL_COMMON_MUSIC", 0x35},
    {u"CSIDL_COMMON_OEM_LINKS", 0x3A},
    {u"CSIDL_COMMON_PICTURES", 0x36},
    {u"CSIDL_COMMON_PROGRAMS", 0x17},
    {u"CSIDL_COMMON_STARTMENU", 0x16},
    {u"CSIDL_COMMON_STARTUP", 0x18},
    {u"CSIDL_COMMON_TEMPLATES", 0x2D},
    {u"CSIDL_COMMON_VIDEO", 0x37},
    {u"CSIDL_COMPUTERSNEARME", 0x3D},
    {u"CSIDL_CONNECTIONS", 0x31},
    {u"CSIDL_CONTROLS", 0x3},
    {u"CSIDL_COOKIES", 0x21},
    {u"CSIDL_DESKTOP", 0x0},
    {u"CSIDL_DESKTOPDIRECTORY", 0x10},
    {u"CSIDL_DRIVES", 0x11},
    {u"CSIDL_FAVORITES", 0x6},
    {u"CSIDL_FONTS", 0x14},
    {u"CSIDL_HISTORY", 0x22},
    {u"CSIDL_INTERNET", 0x1},
    {u"CSIDL_INTERNET_CACHE", 0x20},
    {u"CSIDL_LOCAL_APPDATA", 0x1C},
    {u"CSIDL_MYMUSIC", 0xD},
    {u"CSIDL_MYPICTURES", 0x27},
    {u"CSIDL_MYVIDEO", 0xE},
    {u"CSIDL_NETHOOD", 0x13},
    {u"CSIDL_NETWORK", 0x12},
    {u"CSIDL_PERSONAL", 0x5},
    {u"CSIDL_PRINTERS", 0x4},
    {u"CSIDL_PRINTHOOD", 0x1B},
    {u"CSIDL_PROFILE", 0x28},
    {u"CSIDL_PROGRAM_FILES", 0x26},
    {u"CSIDL_PROGRAM_FILES_COMMON", 0x2B},
    {u"CSIDL_PROGRAM_FILES_COMMONX64", kProgramFilesCommonX64},
    {u"CSIDL_PROGRAM_FILES_COMMONX86", 0x2C},
    {u"CSIDL_PROGRAM_FILESX64", kProgramFilesX64},
    {u"CSIDL_PROGRAM_FILESX86", 0x2A},
    {u"CSIDL_PROGRAMS", 0x2},
    {u"CSIDL_RECENT", 0x8},
    {u"CSIDL_RESOURCES", 0x38},
    {u"CSIDL_RESOURCES_LOCALIZED", 0x39},
    {u"CSIDL_SENDTO", 0x9},
    {u"CSIDL_STARTMENU", 0xB},
    {u"CSIDL_STARTUP", 0x7},
    {u"CSIDL_SYSTEM", 0x25},
    {u"CSIDL_SYSTEMX86", 0x29},
    {u"CSIDL_TEMPLATES", 0x15},
    {u"CSIDL_WINDOWS", 0x24},
    {u"LOCAL_SILO_DATA", kLocalSiloData},
};
// A new or removed row needs this number changed with it.
static_assert(std::size(kTokens) == 60);

// The sort and the binary search both use this order, and it rests on the same CompareNoCase as
// the final equality test in GetFolderForToken. Changing one without the others would make
// existing names unfindable.
bool RowLess(const TokenRow& a, const TokenRow& b) {
    return CompareNoCase(a.name, b.name) < 0;
}

// The rows in the order of the case mapping, for the binary search.
const TokenRow* SortedTokens() {
    // Sorted once, on the first lookup; the static array lives on, so the returned pointer stays
    // valid.
    static const auto sorted = [] {
        std::array<TokenRow, std::size(kTokens)> rows;
        std::copy(std::begin(kTokens), std::end(kTokens), rows.begin());
        std::sort(rows.begin(), rows.end(), RowLess);
        return rows;
    }();
    return sorted.data();
}

// Atomic because it can be exchanged while other threads expand paths. ExpandTokens loads it once,
// so a single expansion keeps to one hook for all its tokens.
std::atomic<CPathExpansion::TokenHook> g_hook{nullptr};

// Repeats the replacement because one pass only halves a longer run. A leading pair marks a
// network path and is put back at the end: \\srv\\\a becomes \srv\\a, then \srv\a, and finally
// \\srv\a again.
void CollapseBackslashes(CStringW& path) {
    if (path.Find(u"\\\\") < 0) {
        return;
    }
    const bool unc = path.Left(2) == u"\\\\";
    while (path.Replace(u"\\\\", u"\\") > 0) {
    }
    if (unc) {
        path.Insert(0, u'\\');
    }
}

// Returns 1 when no token is left and 0 on failure. When a token cannot be expanded, out receives
// the original text, not the partly expanded one, with its doubled backslashes collapsed. The
// hook, if set, takes precedence over mapKey.
int ExpandTokens(HKEY mapKey, const WCHAR* path, CStringW& out) {
    CErrorInfo info;
    try {
        out = path;
        CStringW work(path);
        // The shortest token, such as %x%, has three characters, so shorter text is returned
        // unchanged and counts as success.
        if (work.GetLength() < 3) {
            return 1;
        }
        const CPathExpansion::TokenHook hook = g_hook.load();
        // Lower-case names already expanded in this call. A name may be expanded once only, so
        // values that refer to each other end in a failure instead of an endless loop.
        std::set<std::u16string> expanded;
        int result = 0;
        // Each round starts again from the beginning of the text, so a value may itself contain
        // tokens: with ROOT as %BASE%\y and BASE as C:\z, the path %ROOT%\x becomes %BASE%\y\x and
        // then C:\z\y\x.
        for (;;) {
            const int first = work.Find(u'%');
            if (first < 0) {
                out = work;
                result = 1;
                break;
            }
            if (first == work.GetLength() - 1) {
                TraceError(Source(), u"ExpandPath(%s): a lone %% at the end", path);
                break;
            }
            const int second = work.Find(u'%', first + 1);
            if (second < 0) {
                TraceError(Source(), u"ExpandPath(%s): a token is not closed", path);
                break;
            }
            // The token keeps its percent signs for the replacement, while the name loses them for
            // the lookup. In C:\%TEMP%\x the signs are at 3 and 8, so Mid(3, 6) gives %TEMP% and
            // the name is temp.
            const CStringW token = work.Mid(first, second - first + 1);
            CStringW name = token;
            name.Replace(u"%", u"");
            name.MakeLower();
            // Two adjacent percent signs are an error, not an escape for a literal one.
            if (name.IsEmpty()) {
                TraceError(Source(), u"ExpandPath(%s): an empty token", path);
                break;
            }
            CStringW value;
            bool resolved = false;
            // With a hook set the map is not consulted at all. Either source is asked before the
            // built-in table, so it can override a CSIDL name.
            if (hook != nullptr) {
                resolved = hook(name, value) != FALSE;
            } else if (mapKey != nullptr) {
                CRegKey map(mapKey);
                resolved = map.QueryString(name, value);
                map.Detach();  // the caller's key stays open
            }
            if (!resolved) {
                // Drops whatever a failed lookup may have left behind before the built-in table is
                // tried.
                value.Empty();
                if (!CPathExpansion::GetFolderForToken(name, value)) {
                    TraceError(Source(), u"ExpandPath(%s): the token %s is unknown", path, token);
                    break;
                }
            }
            if (!expanded.insert(name.Str()).second) {
                TraceError(Source(), u"ExpandPath(%s): the token %s comes back", path, token);
                break;
            }
            work.Replace(token, value);
        }
        CollapseBackslashes(out);
        return result;
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"ExpandPath: %s %s", info.GetTypeName(), info.GetDescription());
    return 0;
}

// A registry access mask for a view: 0 own, 1 the 32-bit one, 2 the 64-bit one.
REGSAM ViewAccess(int view) {
    return KEY_READ | (view == 1 ? KEY_WOW64_32KEY : view == 2 ? KEY_WOW64_64KEY : 0);
}

// The isolation settings shared by the whole process. The silo and the key root are written under
// the lock before initialised becomes true, which lets SetSilo and the getters test that flag
// without locking. The getters return pointers into these strings, so such a pointer holds only
// while its string is left unchanged.
struct CIsolationState {
    CCriticalSection lock;
    std::atomic<bool> initialised{false};
    std::atomic<bool> hiveOverridden{false};
    CStringW silo;
    CStringW keyRoot;
    CStringW localSiloData;
    CStringW commonSiloData;
};

CIsolationState& Isolation() {
    static CIsolationState* state = new CIsolationState;  // lives as long as the process
    return *state;
}

// Looks for isolate.ini in the module's folder and each parent folder:
// 0 with its path; 2 when there is none; 1359 when a path cannot be composed.
DWORD FindIsolateIni(HMODULE module, CStringW& iniPath) {
    WCHAR name[MAX_PATH] = {};
    // Cleared first so that a truncated module name, which need not set an error, is told apart
    // from a real failure and reported as ERROR_INSUFFICIENT_BUFFER.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_INSUFFICIENT_BUFFER;
    }
    CStringW folder(name);
    // For C:\vx\bin\a.dll the folders tried are C:\vx\bin, C:\vx and C:, the last giving
    // C:\isolate.ini; then no backslash is left and the search ends with ERROR_FILE_NOT_FOUND.
    for (;;) {
        const int cut = folder.ReverseFind(u'\\');
        if (cut < 0) {
            return ERROR_FILE_NOT_FOUND;
        }
        folder = folder.Left(cut);
        // For \\srv\share\a.dll the share is still tried, but the next cut leaves \\srv, which
        // cannot hold a file.
        if (folder.Left(2) == u"\\\\" && folder.Find(u'\\', 2) < 0) {
            return ERROR_FILE_NOT_FOUND;  // only a server is left
        }
        CStringW candidate = folder + u"\\isolate.ini";
        // The suffix adds 12 characters, so a folder of 250 gives 262, above the 260 of MAX_PATH.
        // This ends the whole search, although a parent folder would be shorter.
        if (candidate.GetLength() > int(MAX_PATH)) {
            return ERROR_INTERNAL_ERROR;
        }
        const DWORD attributes = GetFileAttributesW(candidate);
        // A directory that happens to be called isolate.ini is passed over and the search goes on
        // upwards.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            iniPath = std::move(candidate);
            return ERROR_SUCCESS;
        }
    }
}

// Copies all of the text or nothing; capacity counts the terminating null as well.
DWORD CopyText(const WCHAR* text, WCHAR* buffer, DWORD capacity) {
    const size_t length = std::char_traits<WCHAR>::length(text);
    if (length + 1 > capacity) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::char_traits<WCHAR>::copy(buffer, text, length + 1);
    return ERROR_SUCCESS;
}

// Fills the given field on first use and returns its text. Without isolation the result is the
// still empty field, not null as from GetSilo. A failed expansion also leaves the field empty, so
// the next call tries again.
const WCHAR* SiloData(CStringW CIsolationState::*field, const WCHAR* token) {
    CIsolationState& state = Isolation();
    if (!CIsolation::SetSilo(nullptr)) {
        return (state.*field).GetString();
    }
    // Held during the expansion below. That path calls SetSilo again, but initialised is already
    // true by then, so the nested calls return before they reach this lock.
    CLockGuard guard(state.lock, kInfinite, FALSE);
    if ((state.*field).IsEmpty()) {
        CStringW folder;
        if (ExpandPath(token, folder) == 1) {
            state.*field = std::move(folder);
        }
    }
    return (state.*field).GetString();
}

bool ExpandInto(const WCHAR* path, CStringW& out) {
    return ExpandPath(path, out) == 1;
}

}  // namespace

// Returns 1 on success and 0 on failure. Without a hook, isolation must be available and its map
// key must open, even for a path that has no tokens; if not, out is left untouched.
int ExpandPath(const WCHAR* path, CStringW& out) {
    if (path == nullptr) {
        TraceError(Source(), "ExpandPath: no path");
        return 0;
    }
    if (g_hook.load() != nullptr) {
        return ExpandTokens(nullptr, path, out);
    }
    const WCHAR* keyRoot = CIsolation::GetKeyRoot();
    if (keyRoot == nullptr || *keyRoot == 0) {
        TraceError(Source(), u"ExpandPath(%s): neither isolation nor a hook", path);
        return 0;
    }
    CRegKey map;
    CStringW mapPath;
    if (!FormatString(mapPath, u"%s%s", keyRoot, kMapSuffix) ||
        !map.Open(HKEY_LOCAL_MACHINE, mapPath, KEY_READ)) {
        return 0;
    }
    return ExpandTokens(map.GetHandle(), path, out);
}

// Needs no isolation for the map itself, as the caller supplies the key. A hook set with
// SetTokenHook still replaces that key.
int ExpandPathFromKey(HKEY mapKey, const WCHAR* path, CStringW& out) {
    if (mapKey == nullptr || path == nullptr) {
        TraceError(Source(), "ExpandPathFromKey: no key or no path");
        return 0;
    }
    return ExpandTokens(mapKey, path, out);
}

// Null removes the hook and brings back the lookup in the registry map.
void CPathExpansion::SetTokenHook(TokenHook hook) {
    g_hook.store(hook);
}

CPathExpansion::TokenHook CPathExpansion::GetTokenHook() {
    return g_hook.load();
}

// Takes the name without percent signs, in any case.
bool CPathExpansion::GetFolderForToken(const WCHAR* name, CStringW& out) {
    const TokenRow* rows = SortedTokens();
    const TokenRow* end = rows + std::size(kTokens);
    const TokenRow key{name, 0};
    const TokenRow* row = std::lower_bound(rows, end, key, RowLess);
    // lower_bound gives the first row not below the name, so an unknown name lands on a neighbour:
    // csidl_foo would stop at CSIDL_HISTORY. Only the comparison tells a match from that.
    if (row == end || CompareNoCase(row->name, name) != 0) {
        return false;
    }
    switch (row->folderId) {
        case kCommonSiloData:
            return GetAppDataFolder(CSIDL_COMMON_APPDATA, out);
        case kLocalSiloData:
            return GetAppDataFolder(CSIDL_LOCAL_APPDATA, out);
        case kProgramFilesX64:
            return SUCCEEDED(ReadCurrentVersionValue(u"ProgramFilesDir", out));
        case kProgramFilesCommonX64:
            return SUCCEEDED(ReadCurrentVersionValue(u"CommonFilesDir", out));
        default:
            break;
    }
    WCHAR folder[MAX_PATH] = {};
    // SHGFP_TYPE_DEFAULT asks for the folder's default location, not for one it may have been
    // redirected to.
    const HRESULT result =
        SHGetFolderPathW(nullptr, int(row->folderId), nullptr, SHGFP_TYPE_DEFAULT, folder);
    if (FAILED(result)) {
        TraceError(Source(), u"no folder for %s (0x%08X)", name, uint32_t(result));
        return false;
    }
    out = folder;
    return true;
}

bool CPathExpansion::GetAppDataFolder(int csidl, CStringW& out) {
    CErrorInfo info;
    try {
        CStringW extension;
        // This token is not in the built-in table, so only the hook or the map can supply it. A
        // failed expansion may leave the token's own text in extension, which the default then
        // overwrites.
        if (ExpandPath(u"%APPDATAEXTENSION%", extension) != 1) {
            extension = u"Vorlinde";
        }
        extension = extension.Left(49);
        WCHAR special[MAX_PATH + 1] = {};
        const WCHAR* silo = nullptr;
        CStringW folder;
        // The order matters: silo is assigned inside the condition and must be known not to be
        // null before the last AppendPath uses it.
        if (SHGetSpecialFolderPathW(nullptr, special, csidl, FALSE) &&
            (silo = CIsolation::GetSilo()) != nullptr && CopyString(special, folder) &&
            AppendPath(folder, extension) && AppendPath(folder, silo)) {
            out = std::move(folder);
            return true;
        }
        TraceError(Source(), "GetAppDataFolder(0x%X) failed", csidl);
    }
    VX_CATCH_INTO(info, kSource)
    if (info.HasError()) {
        // A plain failure above also arrives here, so the details are traced only when info holds
        // an error.
        TraceError(Source(), u"GetAppDataFolder: %s %s", info.GetTypeName(), info.GetDescription());
    }
    out.Empty();
    return false;
}

HRESULT CPathExpansion::ReadCurrentVersionValue(const WCHAR* name, CStringW& out) {
    CRegKey key;
    // Without the 64-bit view, a 32-bit process on 64-bit Windows would be redirected to the
    // 32-bit branch and get the x86 folders for the X64 tokens.
    const REGSAM access = KEY_READ | (COSInfo::Is64BitWindows() ? KEY_WOW64_64KEY : 0);
    if (!key.Open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, access)) {
        TraceError(Source(), "the CurrentVersion key cannot be opened (error %u)",
                   key.GetLastError());
        return E_FAIL;
    }
    if (!key.QueryString(name, out)) {
        TraceError(Source(), u"CurrentVersion has no value %s (error %u)", name,
                   key.GetLastError());
        return E_FAIL;
    }
    return S_OK;
}

// Yields the hive's path below HKEY_LOCAL_MACHINE. With no isolate.ini, or no reghive entry in it,
// the default hive is the answer; its 27 characters fit the required minimum capacity of 100.
DWORD CIsolation::GetRegistryHive(HMODULE module, WCHAR* buffer, DWORD capacity) {
    if (module == nullptr || buffer == nullptr || capacity < 100) {
        return ERROR_INVALID_PARAMETER;
    }
    buffer[0] = 0;
    CStringW iniPath;
    const DWORD found = FindIsolateIni(module, iniPath);
    if (found == ERROR_FILE_NOT_FOUND) {
        return CopyText(kDefaultHive, buffer, capacity);
    }
    if (found != ERROR_SUCCESS) {
        return found;
    }
    const DWORD length =
        ReadIniFileString(u"isolation", u"reghive", kDefaultHive, buffer, capacity, iniPath);
    // A length of capacity - 1 is taken as a truncated value, so with a capacity of 100 a hive of
    // exactly 99 characters is refused too.
    if (length + 1 == capacity) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    HKEY hive = nullptr;
    // Only probes the path. A key that is missing or may not be read is still accepted; other
    // errors clear the buffer and so end in ERROR_INVALID_DATA.
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, buffer, 0, KEY_READ, &hive);
    if (opened == ERROR_SUCCESS) {
        RegCloseKey(hive);
    } else if (opened == ERROR_ACCESS_DENIED) {
        TraceInfo(Source(),
                  "CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_ACCESS_DENIED");
    } else if (opened == ERROR_FILE_NOT_FOUND) {
        TraceInfo(Source(),
                  "CIsolation::GetRegistryHive(): RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND");
    } else {
        buffer[0] = 0;
    }
    return buffer[0] != 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Unlike the hive, the silo id has no default: a missing isolate.ini is returned as
// ERROR_FILE_NOT_FOUND, and text that is not a GUID as ERROR_INVALID_DATA.
DWORD CIsolation::GetSiloId(HMODULE module, WCHAR* buffer, DWORD capacity) {
    if (module == nullptr || buffer == nullptr || capacity < 38) {
        return ERROR_INVALID_PARAMETER;
    }
    buffer[0] = 0;
    CStringW iniPath;
    const DWORD found = FindIsolateIni(module, iniPath);
    if (found != ERROR_SUCCESS) {
        return found;
    }
    const DWORD length = ReadIniFileString(u"isolation", u"silo", u"", buffer, capacity, iniPath);
    if (length + 1 == capacity) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (!IsGuidString(buffer)) {
        buffer[0] = 0;
    }
    return buffer[0] != 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Sets the silo once per process. After the first success every call returns true and ignores its
// argument, so a particular id must be set before anything asks for isolation. Null takes the id
// from isolate.ini. A failure stores nothing, and a later call tries again.
bool CIsolation::SetSilo(const WCHAR* silo) {
    CIsolationState& state = Isolation();
    if (state.initialised.load()) {
        return true;
    }
    CLockGuard guard(state.lock, kInfinite, FALSE);
    // Another thread may have finished the work while this one waited for the lock.
    if (state.initialised.load()) {
        return true;
    }
    CErrorInfo info;
    try {
        CStringW id;
        if (silo != nullptr) {
            if (!IsGuidString(silo)) {
                TraceError(Source(), u"SetSilo(%s): not a silo id", silo);
                return false;
            }
            id = silo;
        } else {
            // A GUID in braces has 38 characters. GetSiloId treats length + 1 == capacity as
            // truncation, so 39 places would be refused and 40 are needed.
            WCHAR found[40] = {};
            const DWORD result = GetSiloId(LibraryModule(), found, 40);
            if (result != ERROR_SUCCESS) {
                TraceInfo(Source(), "SetSilo: no silo id (error %u)", result);
                return false;
            }
            id = found;
        }
        WCHAR hive[100] = {};
        const DWORD result = GetRegistryHive(LibraryModule(), hive, 100);
        if (result != ERROR_SUCCESS) {
            TraceError(Source(), "SetSilo: no registry hive (error %u)", result);
            return false;
        }
        CStringW keyRoot;
        if (!FormatString(keyRoot, u"%s\\%s", hive, id)) {
            return false;
        }
        state.silo = std::move(id);
        state.keyRoot = std::move(keyRoot);
        // Stored last: a thread that sees true reads the silo and the key root without the lock.
        state.initialised.store(true);
        return true;
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"SetSilo: %s %s", info.GetTypeName(), info.GetDescription());
    return false;
}

// Replaces the hive part of the key root, once; later calls return true without a change. Null
// looks the hive up again, while a given hive is used as it is, without the probe in
// GetRegistryHive.
bool CIsolation::SetRegistryHive(const WCHAR* hive) {
    // Done before the lock is taken below, because SetSilo takes the same lock, and because the
    // new key root needs the silo id.
    if (!SetSilo(nullptr)) {
        TraceError(Source(), "SetRegistryHive: isolation is not initialised");
        return false;
    }
    CIsolationState& state = Isolation();
    if (state.hiveOverridden.load()) {
        return true;
    }
    CLockGuard guard(state.lock, kInfinite, FALSE);
    if (state.hiveOverridden.load()) {
        return true;
    }
    CErrorInfo info;
    try {
        WCHAR found[100] = {};
        if (hive == nullptr) {
            if (GetRegistryHive(LibraryModule(), found, 100) != ERROR_SUCCESS) {
                return false;
            }
            hive = found;
        }
        CStringW keyRoot;
        if (!FormatString(keyRoot, u"%s\\%s", hive, state.silo)) {
            return false;
        }
        state.keyRoot = std::move(keyRoot);
        state.hiveOverridden.store(true);
        return true;
    }
    VX_CATCH_INTO(info, kSource)
    TraceError(Source(), u"SetRegistryHive: %s %s", info.GetTypeName(), info.GetDescription());
    return false;
}

const WCHAR* CIsolation::GetSilo() {
    if (!SetSilo(nullptr)) {
        TraceError(Source(), "GetSilo: isolation is not initialised");
        return nullptr;
    }
    return Isolation().silo.GetString();
}

const WCHAR* CIsolation::GetKeyRoot() {
    if (!SetSilo(nullptr)) {
        TraceError(Source(), "GetKeyRoot: isolation is not initialised");
        return nullptr;
    }
    return Isolation().keyRoot.GetString();
}

const WCHAR* CIsolation::GetLocalSiloData() {
    return SiloData(&CIsolationState::localSiloData, u"%LOCAL_SILO_DATA%");
}

const WCHAR* CIsolation::GetCommonSiloData() {
    return SiloData(&CIsolationState::commonSiloData, u"%COMMON_SILO_DATA%");
}

// Finds the module by the address of a function in it, so isolate.ini is searched for from the
// library's own folder, not the program's. The reference count is unchanged, so the handle must
// not be freed. Null on failure, which GetSiloId and GetRegistryHive reject as an invalid
// parameter.
HMODULE CIsolation::LibraryModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<const WCHAR*>(&ExpandTokens), &module);
    return module;
}

// An empty value counts as missing. Trailing backslashes are removed so that callers can append to
// the result, and out changes only on success.
bool CVorInstalledApps::GetInstallFolder(const WCHAR* name, CStringW& out, int view) {
    CRegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\InstalledApps", ViewAccess(view))) {
        TraceError(Source(), "the installed applications cannot be read (error %u)",
                   key.GetLastError());
        return false;
    }
    CStringW folder;
    if (!key.QueryString(name, folder) || folder.IsEmpty()) {
        TraceError(Source(), u"no install folder for %s", name);
        return false;
    }
    folder.TrimRight(u'\\');
    out = std::move(folder);
    return true;
}

bool CVorInstalledApps::GetSharedFolder(CStringW& out, int view) {
    CErrorInfo info;
    try {
        CStringW folder;
        // View 2 skips the shell and reads CommonFilesDir from the 64-bit registry view. The same
        // value, in the requested view, is the fallback when the shell gives no folder.
        if (view == 0 || view == 1) {
            WCHAR special[MAX_PATH + 1] = {};
            if (SHGetSpecialFolderPathW(nullptr, special, CSIDL_PROGRAM_FILES_COMMON, FALSE)) {
                folder = special;
            }
        }
        if (folder.IsEmpty()) {
            CRegKey key;
            if (key.Open(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion",
                         ViewAccess(view))) {
                key.QueryString(u"CommonFilesDir", folder);
            }
        }
        if (folder.IsEmpty()) {
            TraceError(Source(), "GetSharedFolder: no common files folder");
            return false;
        }
        folder.TrimRight(u'\\');
        folder += u"\\Vorlinde Shared";
        out = std::move(folder);
        return true;
    }
    VX_CATCH_INTO(info, u"..\\Source\\vxVorInstalledApps")
    TraceError(Source(), u"GetSharedFolder: %s %s", info.GetTypeName(), info.GetDescription());
    return false;
}

// Prefers the registered install folder and otherwise uses Decomposers below the shared folder.
// The first lookup traces an error even when the fallback then succeeds.
bool CVorInstalledApps::GetDecomposersFolder(CStringW& out, int view) {
    if (GetInstallFolder(u"Vx Client Decomposers", out, view)) {
        return true;
    }
    CStringW shared;
    if (!GetSharedFolder(shared, view)) {
        return false;
    }
    shared.TrimRight(u'\\');
    return AppendString(shared, u"\\Decomposers") && CopyString(shared, out);
}

// The result ends in one backslash even if the value of VXROOT already has its own, since
// ExpandTokens collapses the pair. VXROOT is not in the built-in table, so the hook or the map
// must supply it.
bool GetRuntimeRoot(CStringW& out) {
    return ExpandInto(u"%VXROOT%\\", out);
}

bool GetRuntimeDataRoot(CStringW& out) {
    return ExpandInto(u"%VXDATA%\\", out);
}

// No backslash is added here, unlike in GetRuntimeRoot. If the expansion fails, buffer and size
// are not touched.
bool GetRuntimeRootBuffer(WCHAR* buffer, DWORD& size) {
    CStringW folder;
    return ExpandInto(u"%VXROOT%", folder) && CopyToBuffer(folder, buffer, size);
}

bool GetWindowsFolderBuffer(WCHAR* buffer, DWORD& size) {
    CStringW folder;
    return GetWindowsFolder(folder) && CopyToBuffer(folder, buffer, size);
}

bool GetSystemFolderBuffer(WCHAR* buffer, DWORD& size) {
    CStringW folder;
    return GetSystemFolder(folder) && CopyToBuffer(folder, buffer, size);
}

bool GetProcessFolderBuffer(WCHAR* buffer, DWORD& size) {
    CStringW folder;
    return GetProcessFolder(folder) && CopyToBuffer(folder, buffer, size);
}

namespace testing {
// Also makes pointers obtained earlier from the getters unusable. The token hook is not part of
// this state and has to be removed with SetTokenHook.
void ResetIsolation() {
    CIsolationState& state = Isolation();
    CLockGuard guard(state.lock, kInfinite, FALSE);
    state.silo.Empty();
    state.keyRoot.Empty();
    state.localSiloData.Empty();
    state.commonSiloData.Empty();
    state.initialised.store(false);
    state.hiveOverridden.store(false);
}
}  // namespace testing

}  // namespace vxLib
