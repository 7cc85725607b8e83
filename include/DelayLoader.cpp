/*
 * Finds out which silo and registry hive this module belongs to and checks that the runtime bound
 * to it is the one installed for that silo. The constructor starts the work by calling the
 * notification hook with the runtime's library name. The hook looks for isolate.ini from the
 * module's own folder upwards, reads silo and hive from it, looks up the runtime root in the
 * registry and compares that path with the file actually bound. The results stay in module-wide
 * variables, from which the constructor sets up the runtime's isolation and the functions at the
 * end answer.
 */
#include "include/DelayLoader.h"

#include <cstring>
#include <string_view>

#include "include/PathUtils.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxIniFile.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

// Debug output of the loader: it runs before anything else of the module.
TraceSource Debug() {
    // A local static registers the source on first use, so tracing does not depend on the order in
    // which the module's globals are initialised.
    static const TraceSource source = RegisterTraceSource("DelayLoader");
    return source;
}

// Module-wide state, written only while the module initialises.
WCHAR g_siloId[kDelayLoadSiloChars] = {};
// Filled only after the silo was read successfully, because the hook stops at the first of the two
// that fails.
WCHAR g_registryHive[kDelayLoadHiveChars] = {};
// The constructor must set this before it calls the hook, which passes it on to choose the
// registry value of the runtime root.
int g_moduleBits = 32;
bool g_fromRuntimeRoot = false;

// This module: the one whose copy of this unit holds the address.
HMODULE ThisModule() {
    // The reference count stays unchanged, so the handle needs no FreeLibrary. It stays null when
    // the lookup fails.
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<const WCHAR*>(&ThisModule), &module);
    return module;
}

// The runtime module the system loader bound for this module.
HMODULE BoundRuntime() {
    HMODULE module = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<const WCHAR*>(&vxLib::CIsolation::SetSilo), &module);
    return module;
}

// The module's full file name; the Win32 error when it cannot be had whole.
DWORD ModuleFileName(HMODULE module, CStringW& out) {
    WCHAR name[MAX_PATH + 1] = {};
    // Cleared so that an error left by an earlier call is not reported as the reason for this one.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, name, MAX_PATH + 1);
    // The buffer holds one character more than MAX_PATH, and a cut name returns the full buffer
    // size. With MAX_PATH at 260 a cut name returns 261 and is refused, while a name of 260
    // characters still passes.
    if (length == 0 || length > MAX_PATH) {
        const DWORD error = GetLastError();
        return error != ERROR_SUCCESS ? error : ERROR_INSUFFICIENT_BUFFER;
    }
    out = name;
    return ERROR_SUCCESS;
}

// "\\server" and nothing after it: a UNC path with only its server left.
bool IsUncServerOnly(const CStringW& path) {
    // The search for a further backslash starts behind the leading two: \\server is true,
    // \\server\share is false.
    return path.GetLength() > 2 && path.Left(2) == u"\\\\" && path.Find(u'\\', 2) < 0;
}

// The module's isolate.ini: FindIsolateIni over the module's own file name.
DWORD LocateIsolateIni(HMODULE module, CStringW& iniPath, const char* caller, bool debug) {
    // caller and debug serve only the trace lines. A missing isolate.ini is not traced even with
    // debug set, since ERROR_FILE_NOT_FOUND is the plain answer for a module outside any silo.
    CStringW moduleFile;
    const DWORD error = ModuleFileName(module, moduleFile);
    if (error != ERROR_SUCCESS) {
        if (debug) {
            Trace(Debug(), TraceLevel::Info, u"%S(): GetModuleFileName() failed", caller);
        }
        return error;
    }
    const DWORD found = CDelayLoader::FindIsolateIni(moduleFile, iniPath);
    if (found == ERROR_INTERNAL_ERROR && debug) {
        Trace(Debug(), TraceLevel::Info, u"%S(): returning ERROR_INTERNAL_ERROR", caller);
    }
    return found;
}

// The base name of a library name, which may carry a folder and an extension.
std::string_view BaseName(std::string_view name) {
    // The last dot counts, and only after the folder is gone, so a dot in a folder name does no
    // harm: lib.d/core.so gives core, and core.1.so gives core.1.
    const size_t slash = name.find_last_of("\\/:");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

}  // namespace

CDelayLoader::CDelayLoader(int moduleBits) {
    g_moduleBits = moduleBits;
    // The library name, composed as the module imports it.
    char library[MAX_PATH] = {};
    const size_t baseLength = std::strlen(kDelayLoadRuntimeBaseName);
    const size_t extensionLength = std::strlen(kDelayLoadRuntimeExtension);
    // The comparison with >= keeps one character for the terminator, which the zeroed array
    // already supplies behind the two copies.
    if (baseLength + extensionLength >= sizeof(library)) {
        return;
    }
    std::memcpy(library, kDelayLoadRuntimeBaseName, baseLength);
    std::memcpy(library + baseLength, kDelayLoadRuntimeExtension, extensionLength);
    // The system loader has bound the runtime already; what stays of binding
    // is the notification that picks (here: checks) the folder.
    DelayLoadInfo info;
    info.libraryName = library;
    // The returned handle is not needed. What counts here is that the hook fills the silo, the
    // hive and the runtime root flag.
    DelayLoadNotifyHook(DelayLoadNotification::PreLoadLibrary, &info);
    if (BoundRuntime() == nullptr) {
        return;
    }
    // Silo and hive are passed on when they were filled, even if the hook returned null later, for
    // example because the bound file is not the one in the runtime root.
    if (g_siloId[0] != 0) {
        vxLib::CIsolation::SetSilo(g_siloId);
    }
    if (g_registryHive[0] != 0) {
        vxLib::CIsolation::SetRegistryHive(g_registryHive);
    }
}

// No hooks to put back: the system loader has none.
CDelayLoader::~CDelayLoader() = default;

DWORD CDelayLoader::FindIsolateIni(const WCHAR* moduleFile, CStringW& iniPath) {
    try {
        CStringW folder(moduleFile);
        for (;;) {
            if (!PathRemoveFileSpecInPlace(folder) || folder.IsEmpty() || IsUncServerOnly(folder)) {
                return ERROR_FILE_NOT_FOUND;
            }
            CStringW candidate = folder;
            if (candidate[candidate.GetLength() - 1] != u'\\') {
                candidate += u'\\';
            }
            candidate += u"isolate.ini";
            // A candidate that is too long ends the whole search, and the shorter parent folders
            // are not tried.
            if (candidate.GetLength() > int(MAX_PATH)) {
                return ERROR_INTERNAL_ERROR;
            }
            const DWORD attributes = GetFileAttributesW(candidate);
            // A folder that happens to be called isolate.ini is passed over, and the walk goes on
            // to the parent.
            if (attributes != INVALID_FILE_ATTRIBUTES &&
                (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                iniPath = std::move(candidate);
                return ERROR_SUCCESS;
            }
        }
    } catch (...) {
        return ERROR_INTERNAL_ERROR;
    }
}

DWORD CDelayLoader::GetRegistryHive(HMODULE module, WCHAR* buffer, DWORD capacity) {
    if (module == nullptr || buffer == nullptr || capacity < kDelayLoadHiveChars) {
        Trace(Debug(), TraceLevel::Info,
              u"CDelayLoader::GetRegistryHive(): returning ERROR_INVALID_PARAMETER");
        return ERROR_INVALID_PARAMETER;
    }
    buffer[0] = 0;
    CStringW iniPath;
    const DWORD found = LocateIsolateIni(module, iniPath, "CDelayLoader::GetRegistryHive", true);
    if (found != ERROR_SUCCESS) {
        return found;
    }
    const DWORD length = vxLib::ReadIniFileString(u"isolation", u"reghive", kDelayLoadDefaultHive,
                                                  buffer, capacity, iniPath);
    // A returned length of capacity - 1 is taken as a cut value. With a capacity of 100, a result
    // of 99 is refused, even if the value happened to fit exactly.
    if (length + 1 == capacity) {
        Trace(Debug(), TraceLevel::Info,
              u"CDelayLoader::GetRegistryHive(): returning ERROR_INSUFFICIENT_BUFFER");
        return ERROR_INSUFFICIENT_BUFFER;
    }
    HKEY hive = nullptr;
    // The key is opened only to test the name. Success, access denied and not found all keep it;
    // any other error clears it, which makes the function return ERROR_INVALID_DATA.
    const LSTATUS opened =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, buffer, 0, KEY_READ | KEY_WOW64_32KEY, &hive);
    if (opened == ERROR_SUCCESS) {
        RegCloseKey(hive);
    } else if (opened == ERROR_ACCESS_DENIED) {
        Trace(Debug(), TraceLevel::Info,
              u"CDelayLoader::GetRegistryHive(): RegOpenKeyEx() returned ERROR_ACCESS_DENIED");
    } else if (opened == ERROR_FILE_NOT_FOUND) {
        Trace(Debug(), TraceLevel::Info,
              u"CDelayLoader::GetRegistryHive(): RegOpenKeyEx() returned ERROR_FILE_NOT_FOUND");
    } else {
        buffer[0] = 0;
    }
    return buffer[0] != 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

DWORD CDelayLoader::GetSiloId(HMODULE module, WCHAR* buffer, DWORD capacity) {
    if (module == nullptr || buffer == nullptr || capacity < 38) {
        return ERROR_INVALID_PARAMETER;
    }
    buffer[0] = 0;
    CStringW iniPath;
    const DWORD found = LocateIsolateIni(module, iniPath, "CDelayLoader::GetSiloId", false);
    if (found != ERROR_SUCCESS) {
        return found;
    }
    // Unlike the hive, the silo has no default: a missing entry gives an empty text, which is no
    // GUID and ends in ERROR_INVALID_DATA.
    const DWORD length =
        vxLib::ReadIniFileString(u"isolation", u"silo", u"", buffer, capacity, iniPath);
    if (length + 1 == capacity) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    if (!vxLib::IsGuidString(buffer)) {
        buffer[0] = 0;
    }
    return buffer[0] != 0 ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Reads the root folder from the key hive\silo\Vx Client below HKEY_LOCAL_MACHINE. sizeBytes
// counts bytes, not characters. An empty value counts as success and leaves an empty text.
bool CDelayLoader::ReadRuntimeRoot(const WCHAR* hive, const WCHAR* silo, WCHAR* buffer,
                                   DWORD sizeBytes, int moduleBits) {
    if (hive == nullptr || silo == nullptr || buffer == nullptr || sizeBytes < sizeof(WCHAR)) {
        return false;
    }
    try {
        CStringW keyPath;
        keyPath.Format(u"%s\\%s\\Vx Client", hive, silo);
        if (keyPath.GetLength() >= int(MAX_PATH)) {
            return false;
        }
        // Every build reads the 32-bit view.
        const bool is64 = moduleBits == 64;
        HKEY key = nullptr;
        // A 64-bit build has to ask for the 32-bit view; a 32-bit one gets it without the flag.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | (is64 ? KEY_WOW64_32KEY : 0),
                          &key) != ERROR_SUCCESS) {
            return false;
        }
        DWORD type = REG_NONE;
        DWORD size = sizeBytes;
        const LSTATUS queried = RegQueryValueExW(key, is64 ? u"VXRootX64" : u"VXRoot", nullptr,
                                                 &type, reinterpret_cast<BYTE*>(buffer), &size);
        RegCloseKey(key);
        if (queried != ERROR_SUCCESS || type != REG_SZ) {
            return false;
        }
        // A stored value need not end in a terminator: one must fit.
        const DWORD chars = size / sizeof(WCHAR);
        const DWORD capacity = sizeBytes / sizeof(WCHAR);
        if (chars > 0 && buffer[chars - 1] == 0) {
            return true;
        }
        if (chars >= capacity) {
            buffer[0] = 0;
            return false;
        }
        buffer[chars] = 0;
        return true;
    } catch (...) {
        return false;
    }
}

// Returns the bound runtime only when its path equals the one in the registry, and null in every
// other case, exceptions included. It loads nothing itself.
HMODULE DelayLoadNotifyHook(DelayLoadNotification notification, const DelayLoadInfo* info) {
    if (notification != DelayLoadNotification::PreLoadLibrary || info == nullptr ||
        info->libraryName == nullptr) {
        return nullptr;
    }
    try {
        const std::string_view base = BaseName(info->libraryName);
        if (base.size() > 256 || CompareNoCase(base, kDelayLoadRuntimeBaseName) != 0) {
            return nullptr;
        }
        const HMODULE self = ThisModule();
        // The order matters: the silo is read first, and both texts go straight into the
        // module-wide buffers, where they remain if a later step fails.
        if (CDelayLoader::GetSiloId(self, g_siloId, kDelayLoadSiloChars) != ERROR_SUCCESS ||
            CDelayLoader::GetRegistryHive(self, g_registryHive, kDelayLoadHiveChars) !=
                ERROR_SUCCESS) {
            return nullptr;
        }
        WCHAR root[MAX_PATH] = {};
        if (!CDelayLoader::ReadRuntimeRoot(g_registryHive, g_siloId, root, sizeof(root),
                                           g_moduleBits)) {
            return nullptr;
        }
        CStringW path(root);
        const int fileNameChars =
            int(std::strlen(kDelayLoadRuntimeBaseName) + std::strlen(kDelayLoadRuntimeExtension));
        // The 2 stands for a backslash and the terminator. With a file name of 12 characters, a
        // root of up to 246 fits into 260.
        if (path.GetLength() + fileNameChars + 2 > int(MAX_PATH)) {
            return nullptr;
        }
        if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') {
            path += u'\\';
        }
        path += CStringW(kDelayLoadRuntimeBaseName);
        path += CStringW(kDelayLoadRuntimeExtension);
        // The system loader bound the runtime through the module's own folder:
        // "loading from the root" is the check that it is that file.
        const HMODULE runtime = BoundRuntime();
        CStringW boundPath;
        if (runtime == nullptr || ModuleFileName(runtime, boundPath) != ERROR_SUCCESS) {
            return nullptr;
        }
        // Letter case is ignored. A mismatch is only a warning: the bound runtime stays in use,
        // and the flag below stays false.
        if (boundPath.CompareNoCase(path) != 0) {
            Trace(Debug(), TraceLevel::Warning,
                  u"the runtime was loaded from %s, but the runtime root of silo %s names %s",
                  boundPath, g_siloId, path);
            return nullptr;
        }
        g_fromRuntimeRoot = true;
        return runtime;
    } catch (...) {
        return nullptr;
    }
}

// Points into the module-wide buffer, so it is never null and must not be freed. Before the hook
// has run, the text is empty.
const WCHAR* DelayLoadedSiloId() {
    return g_siloId;
}

const WCHAR* DelayLoadedRegistryHive() {
    return g_registryHive;
}

// True only after the hook has run to its end, so false can mean a different runtime file as well
// as a missing isolate.ini or registry value.
bool DelayLoadedFromRuntimeRoot() {
    return g_fromRuntimeRoot;
}
