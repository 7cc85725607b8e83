/*
 * Carries out the Windows module calls on top of the dlfcn loader: a module handle is what dlopen
 * returned, read back as the loader's link_map. Requested names are first completed by ModuleName;
 * names of system libraries lead to the platform library itself, while others become host paths or
 * are matched against the loaded objects. Handles passed in by callers are looked up in the
 * loader's list before they are used. References follow dlopen's own count, except for the
 * program, whose single cached handle is given out and taken back without counting.
 */
#include "platform/modules/Modules.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"

namespace {

// System libraries whose functions the platform library provides.
constexpr std::u16string_view kSystemModules[] = {
    u"kernel32.dll", u"ntdll.dll",    u"shell32.dll",  u"user32.dll",
    u"psapi.dll",    u"wtsapi32.dll", u"iphlpapi.dll",
};

// LoadLibraryExW tests a request only for bits outside this set; the accepted flags do not change
// how the file is opened.
constexpr DWORD kLoadFlags = DONT_RESOLVE_DLL_REFERENCES | LOAD_LIBRARY_AS_DATAFILE |
                             LOAD_WITH_ALTERED_SEARCH_PATH | LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                             LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE;

template <typename T>
T Fail(DWORD error, T value) {
    SetLastError(error);
    return value;
}

// In glibc the handle from dlopen is the address of the object's link_map, so the two casts here
// are plain reinterpretations and handles can be compared as pointers.
link_map* ToMap(HMODULE module) {
    return reinterpret_cast<link_map*>(module);
}
HMODULE ToModule(void* handle) {
    return static_cast<HMODULE>(handle);
}

// The loader object that holds an address, or null.
link_map* MapOfAddress(const void* address) {
    Dl_info info;
    link_map* map = nullptr;
    // dladdr1 fills info as well, but the map it stores through the third argument is what counts
    // here; 0 means that no loaded object covers the address.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) {
        return nullptr;
    }
    return map;
}

// Opened once and kept, so that other code can recognise the program by comparing handles.
// FreeLibrary leaves this handle open.
HMODULE ProgramModule() {
    static HMODULE program = ToModule(dlopen(nullptr, RTLD_NOW));
    return program;
}

HMODULE PlatformModule() {
    // Taken through the loader, not from the address alone: only an object the
    // loader has opened answers dlsym (one that came in as a dependency would
    // crash it). The reference is never the last one, since the program links
    // this library.
    static HMODULE platform = [] {
        // ProgramModule has internal linkage, so its address lies in the library this code is
        // linked into. RTLD_NOLOAD then yields a handle to that loaded object instead of loading
        // another.
        link_map* map = MapOfAddress(reinterpret_cast<const void*>(&ProgramModule));
        return map ? ToModule(dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD)) : nullptr;
    }();
    return platform;
}

// The host file of a loaded object; the program's comes from /proc.
std::string HostFileOf(link_map* map) {
    if (map == ToMap(ProgramModule())) {
        char path[PATH_MAX];
        // readlink adds no terminating null, so the string is built from the returned length.
        ssize_t length = readlink("/proc/self/exe", path, sizeof(path));
        return length > 0 ? std::string(path, size_t(length)) : std::string();
    }
    if (map->l_name == nullptr || map->l_name[0] == '\0') {
        return {};
    }
    if (map->l_name[0] == '/') {
        return map->l_name;
    }
    // A name without a leading slash is resolved against the current directory. realpath allocates
    // the result, which has to be freed after the copy; a name with no file behind it gives an
    // empty string.
    char* real = realpath(map->l_name, nullptr);
    if (real == nullptr) {
        return {};
    }
    std::string result(real);
    free(real);
    return result;
}

// The folder where every module of the installation lives: the platform
// library's own.
std::string ModulesFolder() {
    std::string platform = HostFileOf(ToMap(PlatformModule()));
    // For example "/opt/app/libx.so" gives "/opt/app", without the final slash; LoadLibraryExW
    // adds it back.
    return platform.substr(0, platform.rfind('/'));
}

struct WalkArgs {
    link_map* wanted;
    bool found;
};

// Walks the loader's list of objects; dl_iterate_phdr holds the loader's lock
// while it calls, so no object leaves the list meanwhile.
int WalkLoadedObjects(dl_phdr_info*, size_t, void* data) {
    auto* args = static_cast<WalkArgs*>(data);
    for (link_map* map = ToMap(ProgramModule()); map != nullptr; map = map->l_next) {
        if (map == args->wanted) {
            args->found = true;
            break;
        }
    }
    // One call already walks the whole list, so a nonzero result stops dl_iterate_phdr from
    // calling again for the next object.
    return 1;
}

// Compares the handle with the list entries as a pointer and does not read through it, so a stale
// or made-up handle can be tested without touching its memory. Callers do this before passing a
// handle to dlsym or dlclose or reading its map.
bool IsLoadedModule(HMODULE module) {
    WalkArgs args{ToMap(module), false};
    dl_iterate_phdr(WalkLoadedObjects, &args);
    return args.found;
}

// A reference on a loaded object, as another load of it would take.
HMODULE Reference(link_map* map, int extraFlags) {
    // The program's handle is returned as it is, with no count added; FreeLibrary matches this by
    // not closing it.
    if (map == ToMap(ProgramModule())) {
        return ProgramModule();
    }
    return ToModule(dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | extraFlags));
}

// A module name as Windows reads it: ".dll" added when the file name has no
// extension, a trailing "." meaning none.
struct ModuleName {
    // "C:\x\foo" has its last separator at 4, so Folder() is "C:\x" and base becomes "foo.dll".
    // "foo." becomes "foo", and "a.b" stays unchanged. Dots in the folder part are ignored,
    // because the search starts at the base name.
    explicit ModuleName(std::u16string_view name) : path(name) {
        size_t last = path.find_last_of(u"\\/");
        hasFolder = last != std::u16string::npos;
        folderLength = hasFolder ? last : 0;
        size_t baseStart = hasFolder ? last + 1 : 0;
        if (path.size() > baseStart && path.back() == u'.') {
            path.pop_back();
        } else if (path.find(u'.', baseStart) == std::u16string::npos) {
            path += u".dll";
        }
        // Must come after the changes to path, since appending may move its characters.
        base = std::u16string_view(path).substr(baseStart);
    }
    std::u16string_view Folder() const { return std::u16string_view(path).substr(0, folderLength); }

    std::u16string path;
    // A view into path of the same object: a copy of a ModuleName would still refer to the
    // source's text.
    std::u16string_view base;
    // Kept apart from folderLength because a name such as "\foo" has a folder part of length 0.
    bool hasFolder = false;
    size_t folderLength = 0;
};

// A loaded object by host path, without taking a reference; null when not loaded.
HMODULE LoadedWithoutReference(const std::string& hostPath) {
    // Even with RTLD_NOLOAD a successful dlopen adds a reference, which is dropped at once. The
    // returned handle therefore stays valid only while some other reference keeps the object
    // loaded.
    HMODULE module = ToModule(dlopen(hostPath.c_str(), RTLD_NOW | RTLD_NOLOAD));
    if (module != nullptr) {
        dlclose(module);
    }
    return module;
}

bool IsSystemModuleName(std::u16string_view baseName) {
    for (std::u16string_view system : kSystemModules) {
        if (EqualsNoCase(system, baseName)) {
            return true;
        }
    }
    return false;
}

// Both folders are compared in the Windows form given by the drive map, without regard to case, so
// different spellings can still meet. If either conversion fails the answer is false, and the name
// is then treated as an ordinary path.
bool IsSystemFolder(std::u16string_view folder) {
    std::optional<std::string> system = SpecialFolderHostPath(CSIDL_SYSTEM);
    WindowsPathResult systemForm = ProcessDriveMap().ToWindows(system.value_or(""));
    HostPathResult given = ProcessDriveMap().ToHost(folder);
    return systemForm.Ok() && given.Ok() && EqualsNoCase(systemForm.windowsPath, given.windowsPath);
}

// The last error for a failed dlopen of an existing file.
DWORD LoadError(const char* message) {
    // dlopen reports no error number, so the cause is read from the loader's message text. The
    // undefined symbol test comes first and wins if the text also contains "ELF", for instance in
    // a file name.
    std::string_view text = message != nullptr ? message : "";
    if (text.find("undefined symbol") != std::string_view::npos) {
        return ERROR_PROC_NOT_FOUND;
    }
    if (text.find("ELF") != std::string_view::npos ||
        text.find("file too short") != std::string_view::npos) {
        return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_MOD_NOT_FOUND;
}

// A loaded module by name, without a new reference; null when none is loaded.
HMODULE FindLoadedModule(std::u16string_view moduleName) {
    ModuleName name(moduleName);
    // With a folder, a system library name counts only if that folder is the system folder;
    // elsewhere it is looked up as an ordinary file. LoadLibraryExW applies the same rule, so both
    // calls agree on a name.
    if (IsSystemModuleName(name.base) && (!name.hasFolder || IsSystemFolder(name.Folder()))) {
        return PlatformModule();
    }
    if (name.hasFolder) {
        HostPathResult host = ProcessDriveMap().ToHost(name.path);
        return host.Ok() ? LoadedWithoutReference(host.hostPath) : nullptr;
    }
    // Any loaded object of that file name, compared without regard to case.
    struct Search {
        std::u16string_view base;
        std::string host;
    } search{name.base, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
            // If the path has no slash, rfind gives npos and adding 1 wraps to 0, so the whole
            // name is taken.
            std::optional<std::u16string> file = Utf8ToUtf16(path.substr(path.rfind('/') + 1));
            // Objects the loader lists with an empty name are passed over; an empty host therefore
            // means that nothing matched.
            if (!path.empty() && file && EqualsNoCase(*file, s->base)) {
                s->host = std::string(path);
                return 1;
            }
            return 0;
        },
        &search);
    return search.host.empty() ? nullptr : LoadedWithoutReference(search.host);
}

}  // namespace

extern "C" HMODULE LoadLibraryExW(const WCHAR* fileName, HANDLE file, DWORD flags) {
    if (fileName == nullptr || file != nullptr || (flags & ~kLoadFlags) != 0) {
        return Fail<HMODULE>(ERROR_INVALID_PARAMETER, nullptr);
    }
    ModuleName name(fileName);
    // An empty name, or one ending in a separator, has become ".dll" by now, and "." has become
    // empty; neither names a file.
    if (name.base.empty() || name.base == u".dll") {
        return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    if (IsSystemModuleName(name.base) && (!name.hasFolder || IsSystemFolder(name.Folder()))) {
        // Takes a real reference on the platform library, so that a later FreeLibrary on this
        // handle is balanced.
        return Reference(ToMap(PlatformModule()), 0);
    }

    std::string hostPath;
    if (!name.hasFolder) {
        std::optional<std::string> hostName = Utf16ToUtf8(name.base);
        if (!hostName) {
            return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
        }
        // The path contains a slash, so dlopen opens exactly this file and does not search its
        // library folders. A bare name is thus sought in the modules folder alone.
        hostPath = ModulesFolder() + "/" + *hostName;
    } else {
        HostPathResult host = WindowsPathToHost(name.path);
        if (!host.Ok()) {
            return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
        }
        hostPath = std::move(host.hostPath);
    }

    struct stat status;
    // Checked before dlopen so that a missing file and a directory get their own errors, leaving
    // LoadError to deal with files that exist.
    if (stat(hostPath.c_str(), &status) != 0) {
        return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    if (S_ISDIR(status.st_mode)) {
        return Fail<HMODULE>(ERROR_ACCESS_DENIED, nullptr);
    }
    // Opening an object that is already loaded returns the same handle with one more reference.
    // RTLD_LOCAL keeps its symbols from resolving references in objects loaded later.
    void* handle = dlopen(hostPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Fail<HMODULE>(LoadError(dlerror()), nullptr);
    }
    return ToModule(handle);
}

extern "C" HMODULE LoadLibraryW(const WCHAR* fileName) {
    return LoadLibraryExW(fileName, nullptr, 0);
}

extern "C" FARPROC GetProcAddress(HMODULE module, const char* procName) {
    // Names below 0x10000 are ordinals, which ELF modules do not have.
    if (reinterpret_cast<uintptr_t>(procName) <= 0xFFFF) {
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    }
    if (module == nullptr) {
        module = ProgramModule();
    }
    if (!IsLoadedModule(module)) {
        return Fail<FARPROC>(ERROR_INVALID_HANDLE, nullptr);
    }
    void* symbol = dlsym(module, procName);
    // dlsym also searches the module's dependencies: only its own exports count.
    if (symbol == nullptr || MapOfAddress(symbol) != ToMap(module)) {
        return Fail<FARPROC>(ERROR_PROC_NOT_FOUND, nullptr);
    }
    return reinterpret_cast<FARPROC>(symbol);
}

extern "C" BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr || !IsLoadedModule(module)) {
        return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    // Succeeds without dlclose, since references to the program are not counted and the cached
    // handle must stay open.
    if (module == ProgramModule()) {
        return TRUE;
    }
    if (dlclose(module) != 0) {
        return Fail<BOOL>(ERROR_INVALID_HANDLE, FALSE);
    }
    return TRUE;
}

extern "C" DWORD GetModuleFileNameW(HMODULE module, WCHAR* buffer, DWORD bufferChars) {
    if (module == nullptr) {
        module = ProgramModule();
    }
    if (!IsLoadedModule(module)) {
        return Fail<DWORD>(ERROR_INVALID_HANDLE, 0);
    }
    std::string host = HostFileOf(ToMap(module));
    if (host.empty()) {
        return Fail<DWORD>(ERROR_MOD_NOT_FOUND, 0);
    }
    WindowsPathResult windows = HostPathToWindows(host);
    if (!windows.Ok()) {
        return 0;
    }
    const std::u16string& path = windows.windowsPath;
    if (buffer == nullptr || bufferChars == 0) {
        return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
    }
    // The terminating null needs room too: a path of 10 characters fits in 11. With bufferChars
    // 10, 9 characters and a null are written and 10 is returned along with the error.
    if (path.size() >= bufferChars) {
        path.copy(buffer, bufferChars - 1);
        buffer[bufferChars - 1] = u'\0';
        return Fail<DWORD>(ERROR_INSUFFICIENT_BUFFER, bufferChars);
    }
    path.copy(buffer, path.size());
    buffer[path.size()] = u'\0';
    return DWORD(path.size());
}

// Adds no reference, so the caller must not pass the result to FreeLibrary on its own account.
extern "C" HMODULE GetModuleHandleW(const WCHAR* moduleName) {
    if (moduleName == nullptr) {
        return ProgramModule();
    }
    HMODULE module = FindLoadedModule(moduleName);
    if (module == nullptr) {
        return Fail<HMODULE>(ERROR_MOD_NOT_FOUND, nullptr);
    }
    return module;
}

extern "C" BOOL GetModuleHandleExW(DWORD flags, const WCHAR* moduleName, HMODULE* module) {
    constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    if (module == nullptr) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }
    *module = nullptr;
    // The output is already null here, so the failures below leave the caller with no stale
    // handle. Pinning and leaving the count unchanged exclude each other.
    bool pin = (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) != 0;
    bool unchanged = (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) != 0;
    if ((flags & ~kKnown) != 0 || (pin && unchanged)) {
        return Fail<BOOL>(ERROR_INVALID_PARAMETER, FALSE);
    }

    link_map* map = nullptr;
    if ((flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) != 0) {
        // With this flag moduleName is not a string but any address inside the wanted module.
        map = MapOfAddress(moduleName);
    } else {
        HMODULE found = moduleName == nullptr ? ProgramModule() : FindLoadedModule(moduleName);
        map = ToMap(found);
    }
    if (map == nullptr) {
        return Fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
    }
    // The reference is taken and dropped again, which confirms that the object is still loaded.
    // The program is left out because Reference added nothing for it.
    if (unchanged) {
        *module = Reference(map, 0);
        if (*module != nullptr && *module != ProgramModule()) {
            dlclose(*module);
        }
    } else {
        *module = Reference(map, pin ? RTLD_NODELETE : 0);
    }
    if (*module == nullptr) {
        return Fail<BOOL>(ERROR_MOD_NOT_FOUND, FALSE);
    }
    return TRUE;
}
