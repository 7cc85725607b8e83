/*
 * Serves the registry backend interface from a store in this process and adds access denials on
 * top. Opens, creates and deletes pass through CheckDenials, which compares normalized,
 * upper-cased paths against the list guarded by m_lock; everything else is forwarded to the store
 * unchanged. Access is therefore decided when a key is opened, and the key id handed out carries
 * no rights of its own.
 */
#include "platform/registry/StoreRegistryBackend.h"

#include "platform/text/CaseMap.h"

namespace vxreg {

namespace {

constexpr REGSAM kDeleteRight = 0x00010000;
// The rights a denial is compared on. READ_CONTROL is left out: KEY_READ and
// KEY_WRITE both carry it, and denying writes must not deny reads.
constexpr REGSAM kComparedRights = 0x3F | kDeleteRight | 0x00040000 | 0x00080000;

// Compares exactly, so both paths must already be folded. The backslash test keeps siblings apart:
// A\BC starts with A\B but is not below it. An empty ancestor is the root and matches every path.
bool IsSameOrBelow(std::u16string_view path, std::u16string_view ancestor) {
    if (ancestor.empty()) {
        return true;
    }
    return path.size() >= ancestor.size() && path.substr(0, ancestor.size()) == ancestor &&
           (path.size() == ancestor.size() || path[ancestor.size()] == u'\\');
}

std::u16string NormalizedFolded(std::u16string_view path) {
    std::vector<std::u16string_view> names;
    if (vxstore::SplitKeyPath(path, &names) != ERROR_SUCCESS) {
        return ToUpper(path);
    }
    std::u16string joined;
    for (const auto& name : names) {
        if (!joined.empty()) {
            joined.push_back(u'\\');
        }
        joined.append(name);
    }
    return ToUpper(joined);
}

}  // namespace

CStoreRegistryBackend::CStoreRegistryBackend(std::unique_ptr<vxstore::CStore> store)
    : m_store(std::move(store)) {}

// On failure the caller's pointer is left untouched.
DWORD CStoreRegistryBackend::Open(const std::string& filePath, const vxstore::StoreOptions& options,
                                  std::shared_ptr<CStoreRegistryBackend>* backend) {
    std::unique_ptr<vxstore::CStore> store;
    if (const DWORD error = vxstore::CStore::Open(filePath, options, &store)) {
        return error;
    }
    backend->reset(new CStoreRegistryBackend(std::move(store)));
    return ERROR_SUCCESS;
}

// Entries add up, and each is checked separately. Keys already open are not affected, because
// reading and writing values does not look at the list.
void CStoreRegistryBackend::DenyAccess(std::u16string_view storePath, REGSAM deniedAccess) {
    std::lock_guard lock(m_lock);
    m_denials.push_back({NormalizedFolded(storePath), deniedAccess});
}

void CStoreRegistryBackend::ClearDenials() {
    std::lock_guard lock(m_lock);
    m_denials.clear();
}

DWORD CStoreRegistryBackend::CheckDenials(KeyId base, std::u16string_view subKey, REGSAM access,
                                          bool coversSubtree) {
    std::vector<Denial> denials;
    {
        // Works on a copy, so the lock is not held during the store call below.
        std::lock_guard lock(m_lock);
        denials = m_denials;
    }
    if (denials.empty()) {
        return ERROR_SUCCESS;
    }
    std::u16string basePath;
    if (const DWORD error = m_store->KeyPath(base, &basePath)) {
        return error;
    }
    const std::u16string target = NormalizedFolded(basePath + u"\\" + std::u16string(subKey));
    for (const auto& denial : denials) {
        // Denying KEY_WRITE (0x00020006) leaves KEY_READ (0x00020019) alone: they share only
        // 0x00020000, which the mask removes. A request with none of the compared rights is never
        // refused.
        if ((denial.access & access & kComparedRights) == 0) {
            continue;
        }
        // A denial on A\B refuses opening A\B\C but not A. Deleting the tree of A is refused as
        // well, since it would take A\B with it.
        if (IsSameOrBelow(target, denial.foldedPath) ||
            (coversSubtree && IsSameOrBelow(denial.foldedPath, target))) {
            return ERROR_ACCESS_DENIED;
        }
    }
    return ERROR_SUCCESS;
}

DWORD CStoreRegistryBackend::OpenKey(KeyId base, std::u16string_view subKey, REGSAM access,
                                     KeyId* key) {
    KeyId found = 0;
    // The lookup comes first, so a missing key answers the store's own error even below a denied
    // path. The caller's id is set only once both steps pass.
    if (const DWORD error = m_store->OpenKey(base, subKey, &found)) {
        return error;
    }
    if (const DWORD error = CheckDenials(base, subKey, access, false)) {
        return error;
    }
    *key = found;
    return ERROR_SUCCESS;
}

DWORD CStoreRegistryBackend::CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile,
                                       REGSAM access, KeyId* key, bool* created) {
    // Checked before the store is touched, unlike in OpenKey, because a refused create must not
    // leave new keys behind.
    if (const DWORD error = CheckDenials(base, subKey, access, false)) {
        return error;
    }
    return m_store->CreateKey(base, subKey, isVolatile, key, created);
}

DWORD CStoreRegistryBackend::DeleteKey(KeyId base, std::u16string_view subKey,
                                       vxstore::DeleteMode mode) {
    // These two modes also remove keys below the target, so denials there count too. Only denials
    // that include the delete right matter: KEY_ALL_ACCESS does, KEY_WRITE does not.
    const bool coversSubtree =
        mode == vxstore::DeleteMode::Tree || mode == vxstore::DeleteMode::Contents;
    if (const DWORD error = CheckDenials(base, subKey, kDeleteRight, coversSubtree)) {
        return error;
    }
    return m_store->DeleteKey(base, subKey, mode);
}

// No denial check here or in the functions below: they take the id of a key whose access was
// settled when it was opened.
DWORD CStoreRegistryBackend::QueryValue(KeyId key, std::u16string_view name,
                                        vxstore::Value* value) {
    return m_store->QueryValue(key, name, value);
}

DWORD CStoreRegistryBackend::SetValue(KeyId key, std::u16string_view name, DWORD type,
                                      std::span<const BYTE> data) {
    return m_store->SetValue(key, name, type, data);
}

DWORD CStoreRegistryBackend::DeleteValue(KeyId key, std::u16string_view name) {
    return m_store->DeleteValue(key, name);
}

DWORD CStoreRegistryBackend::EnumKey(KeyId key, DWORD index, std::u16string* name,
                                     uint64_t* lastWriteTime) {
    return m_store->EnumKey(key, index, name, lastWriteTime);
}

DWORD CStoreRegistryBackend::EnumValue(KeyId key, DWORD index, vxstore::Value* value) {
    return m_store->EnumValue(key, index, value);
}

DWORD CStoreRegistryBackend::QueryInfo(KeyId key, vxstore::KeyInfo* info) {
    return m_store->QueryInfo(key, info);
}

}  // namespace vxreg
