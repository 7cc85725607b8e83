// The registry backend that opens the store file in this process. Besides the
// store it keeps a set of denied keys, so that tests can make a key refuse
// access the way a key with a restrictive ACL does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/registry/RegistryBackend.h"

namespace vxreg {

class VX_PLATFORM_API CStoreRegistryBackend : public CRegistryBackend {
public:
    static DWORD Open(const std::string& filePath, const vxstore::StoreOptions& options,
                      std::shared_ptr<CStoreRegistryBackend>* backend);

    DWORD OpenKey(KeyId base, std::u16string_view subKey, REGSAM access, KeyId* key) override;
    DWORD CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile, REGSAM access,
                    KeyId* key, bool* created) override;
    DWORD DeleteKey(KeyId base, std::u16string_view subKey, vxstore::DeleteMode mode) override;
    DWORD QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) override;
    DWORD SetValue(KeyId key, std::u16string_view name, DWORD type,
                   std::span<const BYTE> data) override;
    DWORD DeleteValue(KeyId key, std::u16string_view name) override;
    DWORD EnumKey(KeyId key, DWORD index, std::u16string* name, uint64_t* lastWriteTime) override;
    DWORD EnumValue(KeyId key, DWORD index, vxstore::Value* value) override;
    DWORD QueryInfo(KeyId key, vxstore::KeyInfo* info) override;

    // The key at this store path (from the root, e.g.
    // "HKEY_LOCAL_MACHINE\Software\X") and every key below it refuse the given
    // rights: an open or create asking for any of them, and (with DELETE, part
    // of KEY_ALL_ACCESS) a delete reaching them, answer ERROR_ACCESS_DENIED.
    void DenyAccess(std::u16string_view storePath, REGSAM deniedAccess);
    void ClearDenials();

    vxstore::CStore& Store() { return *m_store; }

private:
    explicit CStoreRegistryBackend(std::unique_ptr<vxstore::CStore> store);

    struct Denial {
        std::u16string foldedPath;
        REGSAM access;
    };
    // ERROR_ACCESS_DENIED when a denial covers the key at base\subKey for
    // these rights; with coversSubtree, denials on keys below it count too.
    DWORD CheckDenials(KeyId base, std::u16string_view subKey, REGSAM access, bool coversSubtree);

    std::unique_ptr<vxstore::CStore> m_store;
    std::mutex m_lock;
    std::vector<Denial> m_denials;
};

}  // namespace vxreg
