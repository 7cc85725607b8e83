// The store of keys and typed values under the registry functions and the
// settings manager: one SQLite file in WAL mode, shared by threads and
// processes.
//
// Keys form a tree below one unnamed root. A key path is a list of names
// separated by "\"; leading and trailing backslashes are ignored, names are
// compared without regard to case (the one case mapping) and kept as written,
// so enumeration answers them as they were created. Value names are compared
// the same way; the empty name is the key's default value. Values carry a
// registry type code and raw bytes (strings as UTF-16LE, exactly as written).
//
// Volatile keys are stamped with the boot id and dropped by the first open
// after a reboot; a non-volatile key cannot be created below a volatile one.
//
// Every operation is one transaction and answers a Win32 code. A key id names
// one key for its lifetime: ids are never reused, and an operation on the id
// of a deleted key answers ERROR_KEY_DELETED.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types/Export.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vxstore {

using KeyId = int64_t;
// The unnamed root of the tree; it cannot be deleted.
inline constexpr KeyId kRootKey = 1;

// Bounds. A value of 1 MiB is far above anything the system stores (the
// largest are serialized UI state and tokens) and keeps one read bounded.
inline constexpr size_t kMaxKeyNameUnits = 255;
inline constexpr size_t kMaxValueNameUnits = 16383;
inline constexpr size_t kMaxValueSizeBytes = 1024 * 1024;
inline constexpr size_t kMaxKeyDepth = 512;

// How DeleteKey treats what lies below the key.
enum class DeleteMode {
    KeyWithoutSubKeys,  // refused (ERROR_ACCESS_DENIED) while the key has sub keys
    EmptyKey,           // refused (ERROR_KEY_HAS_CHILDREN) while it has sub keys or values
    Tree,               // the key with everything below it
    Contents,           // everything below the key; the key itself stays
};

struct KeyInfo {
    DWORD subKeyCount = 0;
    DWORD maxSubKeyNameUnits = 0;
    DWORD valueCount = 0;
    DWORD maxValueNameUnits = 0;
    DWORD maxValueSizeBytes = 0;
    uint64_t lastWriteTime = 0;  // 100 ns units since 1601-01-01 UTC
    bool isVolatile = false;
};

struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct StoreOptions {
    // Identity of the running boot; empty reads /proc/sys/kernel/random/boot_id.
    // Tests give their own to simulate a reboot.
    std::string bootId;
    // How long a writer waits for another process's transaction before the
    // operation fails with ERROR_BUSY.
    int busyTimeoutMs = 30000;
};

class VX_PLATFORM_API CStore {
public:
    // Opens (creating when missing) the store file and drops the volatile keys
    // of earlier boots.
    static DWORD Open(const std::string& filePath, const StoreOptions& options,
                      std::unique_ptr<CStore>* store);
    ~CStore();
    CStore(const CStore&) = delete;
    CStore& operator=(const CStore&) = delete;

    DWORD OpenKey(KeyId base, std::u16string_view subKey, KeyId* key);
    // Creates the missing keys of the path (all volatile or all not) and opens
    // the last; existing keys keep what they are. created tells whether the
    // last key is new.
    DWORD CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile, KeyId* key,
                    bool* created);
    // An empty sub key names the base itself.
    DWORD DeleteKey(KeyId base, std::u16string_view subKey, DeleteMode mode);

    DWORD QueryValue(KeyId key, std::u16string_view name, Value* value);
    DWORD SetValue(KeyId key, std::u16string_view name, DWORD type, std::span<const BYTE> data);
    DWORD DeleteValue(KeyId key, std::u16string_view name);

    // Sub keys in the order of their upper-cased names, values in the order of
    // creation (a value written again keeps its place).
    DWORD EnumKey(KeyId key, DWORD index, std::u16string* name, uint64_t* lastWriteTime);
    DWORD EnumValue(KeyId key, DWORD index, Value* value);
    DWORD QueryInfo(KeyId key, KeyInfo* info);

    // The key's path from the root, names as written.
    DWORD KeyPath(KeyId key, std::u16string* path);

    // Removes every key and value (tests reset the store with it).
    DWORD Clear();

    const std::string& FilePath() const { return m_filePath; }
    const std::string& BootId() const { return m_bootId; }

private:
    CStore(sqlite3* db, std::string filePath, std::string bootId);
    class CStatement;
    class CTransaction;

    DWORD Prepare();
    DWORD Purge();
    DWORD FindChild(KeyId parent, std::u16string_view name, KeyId* child);
    DWORD CheckKey(KeyId key);
    DWORD Resolve(KeyId base, std::u16string_view subKey, KeyId* key);
    DWORD Touch(KeyId key);
    DWORD Exists(const char* sql, KeyId key, bool* exists);
    DWORD ReadValue(const char* sql, KeyId key, int64_t selector, DWORD absent, Value* value);
    template <class Body>
    DWORD Transact(bool write, Body body);

    sqlite3* m_db;
    // Statements kept prepared between operations, by their text: preparing
    // costs more than most operations themselves. One in use is taken out.
    std::multimap<std::string, sqlite3_stmt*> m_prepared;
    std::string m_filePath;
    std::string m_bootId;
    // One connection serves every thread of the process; each operation holds
    // the lock for its whole transaction.
    std::mutex m_lock;
};

// Splits a key path into its names: leading and trailing backslashes ignored;
// an empty name inside the path or a name longer than kMaxKeyNameUnits is
// ERROR_INVALID_PARAMETER. An empty path gives no names.
VX_PLATFORM_API DWORD SplitKeyPath(std::u16string_view path,
                                   std::vector<std::u16string_view>* names);

// The boot id of the running system, or empty when it cannot be read.
VX_PLATFORM_API std::string CurrentBootId();

}  // namespace vxstore
