/*
 * Implements the Win32 registry functions on top of a replaceable CRegistryBackend. A call checks
 * its arguments, turns the HKEY into an OpenKey through Lookup, compares the rights recorded at
 * opening where the operation needs them, lets the backend do the work, and copies the result out
 * under the Win32 buffer rules. Predefined roots are resolved to paths in the store on each use,
 * while other handles live in a process-wide table. One mutex guards that table and the current
 * backend, but it is released before key and value operations run on the backend.
 */
#include "platform/registry/Registry.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "platform/identity/Identity.h"
#include "platform/registry/RegistryBackend.h"
#include "platform/registry/StoreRegistryBackend.h"
#include "platform/settings_client/DaemonRegistryBackend.h"

namespace vxreg {

namespace {

constexpr REGSAM kDeleteRight = 0x00010000;
constexpr REGSAM kGenericRead = 0x80000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kWowViews = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// Generic rights become key rights; the view flags are dropped (one view).
REGSAM KeyRights(REGSAM access) {
    // Specific rights given next to generic ones survive: kGenericRead | KEY_SET_VALUE becomes
    // KEY_READ | KEY_SET_VALUE. The generic bits must go, because LookupFor compares only specific
    // rights.
    REGSAM rights = access & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll |
                               kMaximumAllowed | kWowViews);
    if (access & (kGenericRead | kGenericExecute)) {
        rights |= KEY_READ;
    }
    if (access & kGenericWrite) {
        rights |= KEY_WRITE;
    }
    // A request for the maximum is taken as a request for everything; the backend then decides on
    // KEY_ALL_ACCESS, with no fallback to fewer rights here.
    if (access & (kGenericAll | kMaximumAllowed)) {
        rights |= KEY_ALL_ACCESS;
    }
    return rights;
}

// What a handle stands for. Lookup hands out copies, so an operation can go on with its copy while
// another thread closes the handle.
struct OpenKey {
    // Shared ownership keeps the backend alive for handles opened on it, even after
    // SetRegistryBackend has installed another.
    std::shared_ptr<CRegistryBackend> backend;
    KeyId key = 0;
    // The rights after KeyRights, fixed when the handle was opened; later calls are checked
    // against these.
    REGSAM access = 0;
    // Set by Lookup for the roots only; handles in the table carry false. DeleteWith uses it to
    // protect the roots.
    bool predefined = false;
};

// Process-wide state, created on first use and never destroyed, so that the
// earliest static constructors of modules and the last destructors can call
// the registry.
struct State {
    // Guards all members below. It is not recursive, so code holding it must not call
    // CurrentRegistryBackend, Lookup or AddHandle.
    std::mutex lock;
    std::shared_ptr<CRegistryBackend> backend;
    std::unordered_map<uintptr_t, OpenKey> handles;
    // Grows by 4 with each handle and is not set back on close or after a fork, so a stale handle
    // value does not come to mean a newer key.
    uintptr_t nextHandle = 0x1000;
    pid_t owner = getpid();

    // A child of fork() must not use its parent's connection: keep the
    // inherited objects alive forever and start over.
    void ForgetParent() {
        // Call with the lock held, before touching the backend or the handles. In the process that
        // made the state the ids match and nothing happens.
        if (owner == getpid()) {
            return;
        }
        // The heap copies are left undeleted on purpose: destroying them would run the backend's
        // destructor in the child, on resources it shares with the parent.
        new std::shared_ptr<CRegistryBackend>(std::move(backend));
        new std::unordered_map<uintptr_t, OpenKey>(std::move(handles));
        backend.reset();
        // A moved-from map has no guaranteed content, so it is emptied explicitly. Handles
        // inherited from the parent then give ERROR_INVALID_HANDLE in the child.
        handles.clear();
        owner = getpid();
    }
};

State& TheState() {
    static State* state = new State;
    return *state;
}

std::u16string_view NameOf(LPCWSTR text) {
    // Building a view from a null pointer is undefined, so null becomes an empty name.
    return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

DWORD Lookup(HKEY handle, OpenKey* open) {
    std::u16string rootPath;
    // Roots are handled before the lock is taken, because CurrentRegistryBackend locks the same
    // mutex and would deadlock otherwise.
    if (PredefinedKeyPath(handle, &rootPath)) {
        if (const DWORD error = CurrentRegistryBackend(&open->backend)) {
            return error;
        }
        // The roots always exist; creating one is not subject to access.
        KeyId key = 0;
        // Opening first means that only the first use of a root in a new store has to create it.
        DWORD error = open->backend->OpenKey(vxstore::kRootKey, rootPath, 0, &key);
        if (error == ERROR_FILE_NOT_FOUND) {
            error = open->backend->CreateKey(vxstore::kRootKey, rootPath, false, 0, &key, nullptr);
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
        open->key = key;
        // A root passes every handle check in this layer; access to the keys below it is still put
        // to the backend.
        open->access = KEY_ALL_ACCESS;
        open->predefined = true;
        return ERROR_SUCCESS;
    }
    State& state = TheState();
    std::lock_guard lock(state.lock);
    state.ForgetParent();
    const auto found = state.handles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == state.handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    *open = found->second;
    return ERROR_SUCCESS;
}

// Looks the handle up and checks that it was opened with every right in `needed`.
DWORD LookupFor(HKEY handle, REGSAM needed, OpenKey* open) {
    if (const DWORD error = Lookup(handle, open)) {
        return error;
    }
    // Every needed bit must be present: a handle with only KEY_QUERY_VALUE fails a check for
    // KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS. A need of 0 passes for any valid handle.
    return (open->access & needed) == needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The first handle is 0x1000, the next 0x1004. The table entry holds a reference to the backend
// until RegCloseKey removes it.
HKEY AddHandle(const OpenKey& open) {
    State& state = TheState();
    std::lock_guard lock(state.lock);
    state.ForgetParent();
    const uintptr_t value = state.nextHandle;
    state.nextHandle += 4;
    state.handles.emplace(value, open);
    return reinterpret_cast<HKEY>(value);
}

// Copies bytes out under the size rules: no size pointer, nothing asked; no
// buffer, the size only; a buffer too small, ERROR_MORE_DATA and the size.
DWORD CopyOut(const std::vector<BYTE>& bytes, LPBYTE data, LPDWORD dataSizeBytes) {
    if (dataSizeBytes == nullptr) {
        return ERROR_SUCCESS;
    }
    const DWORD size = DWORD(bytes.size());
    // For a 10-byte value and a 4-byte buffer the size becomes 10, and no byte is copied.
    if (data != nullptr && *dataSizeBytes < size) {
        *dataSizeBytes = size;
        return ERROR_MORE_DATA;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (data != nullptr && size != 0) {
        std::memcpy(data, bytes.data(), size);
    }
    *dataSizeBytes = size;
    return ERROR_SUCCESS;
}

// Copies a name with its terminator when it fits the buffer (length in
// characters, terminator included); the length out excludes the terminator.
DWORD CopyName(std::u16string_view name, LPWSTR buffer, LPDWORD length) {
    if (buffer == nullptr || length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // "abc" needs a length of 4 and comes back with 3. On ERROR_MORE_DATA both the buffer and the
    // length stay as they were, so the caller does not learn the needed size here.
    if (name.size() + 1 > *length) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = u'\0';
    *length = DWORD(name.size());
    return ERROR_SUCCESS;
}

void ToFileTime(uint64_t time, FILETIME* fileTime) {
    // Only splits the number, without changing unit or epoch: 0x100000002 gives low 2 and high 1.
    if (fileTime != nullptr) {
        fileTime->dwLowDateTime = DWORD(time & 0xFFFFFFFFu);
        fileTime->dwHighDateTime = DWORD(time >> 32);
    }
}

// The deletes: the key of the handle itself needs DELETE on the handle and is
// never a root; a sub key is checked by the backend.
DWORD DeleteWith(HKEY key, LPCWSTR subKey, vxstore::DeleteMode mode, REGSAM neededOnSelf) {
    const std::u16string_view sub = NameOf(subKey);
    // A null or empty name, or one made only of backslashes, means the key of the handle itself.
    const bool self = sub.find_first_not_of(u'\\') == std::u16string_view::npos;
    OpenKey open;
    // For a sub key no right is asked of the handle, only that it is valid.
    if (const DWORD error = LookupFor(key, self ? neededOnSelf : 0, &open)) {
        return error;
    }
    // Contents mode is let through on a root, so RegDeleteTreeW can be used on one without a sub
    // key.
    if (self && open.predefined && mode != vxstore::DeleteMode::Contents) {
        return ERROR_ACCESS_DENIED;
    }
    return open.backend->DeleteKey(open.key, sub, mode);
}

}  // namespace

// The backend is chosen once, under the lock, so threads arriving together share one. If opening
// the store fails nothing is remembered, and the next call tries again.
DWORD CurrentRegistryBackend(std::shared_ptr<CRegistryBackend>* backend) {
    State& state = TheState();
    std::lock_guard lock(state.lock);
    state.ForgetParent();
    if (state.backend == nullptr) {
        // Where the settings daemon runs it alone opens the store.
        state.backend = vxsettings::DaemonRegistryBackendIfRunning();
    }
    if (state.backend == nullptr) {
        const std::string path = DefaultRegistryStorePath();
        std::error_code ignored;
        // The error is ignored because opening the store comes next, and its result is the one
        // returned.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        std::shared_ptr<CStoreRegistryBackend> opened;
        if (const DWORD error = CStoreRegistryBackend::Open(path, {}, &opened)) {
            return error;
        }
        state.backend = std::move(opened);
    }
    *backend = state.backend;
    return ERROR_SUCCESS;
}

// Affects roots and handles opened from now on; open handles keep their old backend. A null
// backend makes the next use choose afresh.
void SetRegistryBackend(std::shared_ptr<CRegistryBackend> backend) {
    State& state = TheState();
    std::lock_guard lock(state.lock);
    state.ForgetParent();
    state.backend = std::move(backend);
}

// Tries VX_ROOT first, then XDG_STATE_HOME, then .local/state below HOME, and last the temporary
// folder. VX_ROOT may be relative and is made absolute, while relative values of the other two
// variables are skipped.
std::string DefaultRegistryStorePath() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (const char* root = std::getenv("VX_ROOT"); root != nullptr && root[0] != '\0') {
        return (fs::absolute(root, ignored) / "var/lib/vorsync/registry.db").string();
    }
    fs::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        state = fs::path(home) / ".local/state";
    } else {
        state = fs::temp_directory_path(ignored);
    }
    return (state / "vorsync/registry.db").string();
}

// HKEY_CURRENT_USER and HKEY_CLASSES_ROOT have no storage of their own: they are paths inside the
// other two roots, so a change made through either is seen through both. For any other handle the
// path is left untouched.
bool PredefinedKeyPath(HKEY key, std::u16string* path) {
    if (key == HKEY_LOCAL_MACHINE) {
        *path = u"HKEY_LOCAL_MACHINE";
    } else if (key == HKEY_USERS) {
        *path = u"HKEY_USERS";
    } else if (key == HKEY_CURRENT_USER) {
        *path = u"HKEY_USERS\\" + vxplat::CurrentUserSid();
    } else if (key == HKEY_CLASSES_ROOT) {
        *path = u"HKEY_LOCAL_MACHINE\\Software\\Classes";
    } else {
        return false;
    }
    return true;
}

}  // namespace vxreg

using namespace vxreg;

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    OpenKey open;
    // No right is asked of the parent handle; the backend judges the requested rights on the key
    // being opened.
    if (const DWORD error = Lookup(key, &open)) {
        return LSTATUS(error);
    }
    const REGSAM rights = KeyRights(access);
    KeyId found = 0;
    if (const DWORD error = open.backend->OpenKey(open.key, NameOf(subKey), rights, &found)) {
        return LSTATUS(error);
    }
    *result = AddHandle({open.backend, found, rights, false});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/,
                        DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* /*securityAttributes*/, PHKEY result,
                        LPDWORD disposition) {
    // Unlike RegOpenKeyExW, a null sub key is refused here, as is any option bit other than the
    // volatile one.
    if (result == nullptr || subKey == nullptr ||
        (options & ~(REG_OPTION_NON_VOLATILE | REG_OPTION_VOLATILE)) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    OpenKey open;
    if (const DWORD error = Lookup(key, &open)) {
        return LSTATUS(error);
    }
    const REGSAM rights = KeyRights(access);
    KeyId found = 0;
    bool created = false;
    // An existing key is opened first, so a caller without KEY_CREATE_SUB_KEY on the parent can
    // still reach it through this function. Only a missing key leads on to creation; other errors
    // end the call.
    DWORD error = open.backend->OpenKey(open.key, subKey, rights, &found);
    if (error == ERROR_FILE_NOT_FOUND) {
        // Creating below the handle's key takes KEY_CREATE_SUB_KEY on it.
        if ((open.access & KEY_CREATE_SUB_KEY) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        error = open.backend->CreateKey(open.key, subKey, (options & REG_OPTION_VOLATILE) != 0,
                                        rights, &found, &created);
    }
    if (error != ERROR_SUCCESS) {
        return LSTATUS(error);
    }
    *result = AddHandle({open.backend, found, rights, false});
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    std::u16string ignored;
    // Roots are not in the handle table, so closing one does nothing and succeeds, however often
    // it is done.
    if (PredefinedKeyPath(key, &ignored)) {
        return ERROR_SUCCESS;
    }
    State& state = TheState();
    std::lock_guard lock(state.lock);
    state.ForgetParent();
    // Erasing also drops the entry's reference to its backend. Closing the same handle twice gives
    // ERROR_INVALID_HANDLE the second time.
    return state.handles.erase(reinterpret_cast<uintptr_t>(key)) == 1 ? ERROR_SUCCESS
                                                                      : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSizeBytes) {
    // A buffer without a size is refused, since its capacity is unknown; a size without a buffer
    // asks for the size only.
    if (reserved != nullptr || (data != nullptr && dataSizeBytes == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_QUERY_VALUE, &open)) {
        return LSTATUS(error);
    }
    vxstore::Value value;
    if (const DWORD error = open.backend->QueryValue(open.key, NameOf(valueName), &value)) {
        return LSTATUS(error);
    }
    // Written before the data is copied, so the type is known even when the call ends with
    // ERROR_MORE_DATA.
    if (type != nullptr) {
        *type = value.type;
    }
    return LSTATUS(CopyOut(value.data, data, dataSizeBytes));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type,
                       const BYTE* data, DWORD dataSizeBytes) {
    // Null data with size 0 is allowed and stores an empty value.
    if (data == nullptr && dataSizeBytes != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_SET_VALUE, &open)) {
        return LSTATUS(error);
    }
    const std::span<const BYTE> bytes(data, data == nullptr ? 0 : dataSizeBytes);
    return LSTATUS(open.backend->SetValue(open.key, NameOf(valueName), type, bytes));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_SET_VALUE, &open)) {
        return LSTATUS(error);
    }
    return LSTATUS(open.backend->DeleteValue(open.key, NameOf(valueName)));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // Only null is refused; an empty name goes on to DeleteWith and means the handle's own key.
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    return LSTATUS(DeleteWith(key, subKey, vxstore::DeleteMode::KeyWithoutSubKeys, kDeleteRight));
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
    // Without a sub key the handle's key is emptied in Contents mode, which asks the handle for
    // enumerate and query rights besides delete. With one, Tree mode is used on the named key.
    if (NameOf(subKey).empty()) {
        return LSTATUS(DeleteWith(key, nullptr, vxstore::DeleteMode::Contents,
                                  kDeleteRight | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE));
    }
    return LSTATUS(DeleteWith(key, subKey, vxstore::DeleteMode::Tree, kDeleteRight));
}

LSTATUS SHDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // Without a sub key this still uses Tree mode, unlike RegDeleteTreeW, so it is refused on a
    // root.
    return LSTATUS(DeleteWith(key, subKey, vxstore::DeleteMode::Tree, kDeleteRight));
}

LSTATUS SHDeleteEmptyKeyW(HKEY key, LPCWSTR subKey) {
    return LSTATUS(DeleteWith(key, subKey, vxstore::DeleteMode::EmptyKey, kDeleteRight));
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime) {
    if (name == nullptr || nameLength == nullptr || reserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_ENUMERATE_SUB_KEYS, &open)) {
        return LSTATUS(error);
    }
    std::u16string found;
    uint64_t written = 0;
    // The caller walks the keys by raising the index until the backend reports an error.
    if (const DWORD error = open.backend->EnumKey(open.key, index, &found, &written)) {
        return LSTATUS(error);
    }
    // A name buffer that is too small ends the call here, with class and time not yet written.
    if (const DWORD error = CopyName(found, name, nameLength)) {
        return LSTATUS(error);
    }
    if (keyClass != nullptr && classLength != nullptr) {
        // Keys have no class, so an empty one is given; a class buffer without room for the
        // terminator does not fail the enumeration.
        CopyName(u"", keyClass, classLength);
    }
    ToFileTime(written, lastWriteTime);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                      LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD dataSizeBytes) {
    if (valueName == nullptr || valueNameLength == nullptr || reserved != nullptr ||
        (data != nullptr && dataSizeBytes == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_QUERY_VALUE, &open)) {
        return LSTATUS(error);
    }
    vxstore::Value value;
    if (const DWORD error = open.backend->EnumValue(open.key, index, &value)) {
        return LSTATUS(error);
    }
    // The name goes first: if it does not fit, type and data stay untouched. If only the data does
    // not fit, name and type have already been written.
    if (const DWORD error = CopyName(value.name, valueName, valueNameLength)) {
        return LSTATUS(error);
    }
    if (type != nullptr) {
        *type = value.type;
    }
    return LSTATUS(CopyOut(value.data, data, dataSizeBytes));
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved,
                         LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                         LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueSizeBytes,
                         LPDWORD securityDescriptorSizeBytes, FILETIME* lastWriteTime) {
    if (reserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    OpenKey open;
    if (const DWORD error = LookupFor(key, KEY_QUERY_VALUE, &open)) {
        return LSTATUS(error);
    }
    vxstore::KeyInfo info;
    if (const DWORD error = open.backend->QueryInfo(open.key, &info)) {
        return LSTATUS(error);
    }
    if (keyClass != nullptr && classLength != nullptr) {
        // Here, unlike in RegEnumKeyExW, a class length of 0 fails the call with ERROR_MORE_DATA,
        // before any count is written.
        if (const DWORD error = CopyName(u"", keyClass, classLength)) {
            return LSTATUS(error);
        }
    }
    // Each output is optional, so a caller can pass null for what it does not want.
    const auto put = [](LPDWORD out, DWORD value) {
        if (out != nullptr) {
            *out = value;
        }
    };
    put(subKeys, info.subKeyCount);
    put(maxSubKeyLength, info.maxSubKeyNameUnits);
    put(maxClassLength, 0);
    put(values, info.valueCount);
    put(maxValueNameLength, info.maxValueNameUnits);
    put(maxValueSizeBytes, info.maxValueSizeBytes);
    // No security descriptor size is tracked, so 0 is reported, as for the class length above.
    put(securityDescriptorSizeBytes, 0);
    ToFileTime(info.lastWriteTime, lastWriteTime);
    return ERROR_SUCCESS;
}
