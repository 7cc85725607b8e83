// The one interface between the registry functions and the store that holds
// the keys. Here the store is opened in process (CStoreRegistryBackend); behind
// the settings daemon the same interface becomes its client, so the switch is
// one class.
//
// Keys are named by store key ids (vxstore::KeyId); kRootKey is the unnamed
// root above HKEY_LOCAL_MACHINE and HKEY_USERS. The backend decides access: it
// refuses an open or create whose access it does not grant, and a delete of a
// tree holding a key it protects.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"
#include "platform/store/Store.h"

namespace vxreg {

using vxstore::KeyId;

class VX_PLATFORM_API CRegistryBackend {
public:
    virtual ~CRegistryBackend() = default;

    virtual DWORD OpenKey(KeyId base, std::u16string_view subKey, REGSAM access, KeyId* key) = 0;
    virtual DWORD CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile, REGSAM access,
                            KeyId* key, bool* created) = 0;
    virtual DWORD DeleteKey(KeyId base, std::u16string_view subKey, vxstore::DeleteMode mode) = 0;

    virtual DWORD QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) = 0;
    virtual DWORD SetValue(KeyId key, std::u16string_view name, DWORD type,
                           std::span<const BYTE> data) = 0;
    virtual DWORD DeleteValue(KeyId key, std::u16string_view name) = 0;

    virtual DWORD EnumKey(KeyId key, DWORD index, std::u16string* name,
                          uint64_t* lastWriteTime) = 0;
    virtual DWORD EnumValue(KeyId key, DWORD index, vxstore::Value* value) = 0;
    virtual DWORD QueryInfo(KeyId key, vxstore::KeyInfo* info) = 0;
};

// The backend the registry functions use. Without one installed, the first
// call uses the settings daemon when one answers at its socket, else opens the
// store file at DefaultRegistryStorePath() in process. Installing another
// (or none, to go back to the default) leaves open handles on the backend they
// were opened with. A process started by fork() never touches the connection
// of its parent: it drops the inherited backend and handles and starts over.
VX_PLATFORM_API DWORD CurrentRegistryBackend(std::shared_ptr<CRegistryBackend>* backend);
VX_PLATFORM_API void SetRegistryBackend(std::shared_ptr<CRegistryBackend> backend);

// $VX_ROOT/var/lib/vorsync/registry.db, else
// $XDG_STATE_HOME/vorsync/registry.db (default ~/.local/state).
VX_PLATFORM_API std::string DefaultRegistryStorePath();

// The store path of a predefined key ("HKEY_LOCAL_MACHINE",
// "HKEY_USERS\S-1-22-1-1000" for the caller's SID, ...); false for any other
// handle.
VX_PLATFORM_API bool PredefinedKeyPath(HKEY key, std::u16string* path);

}  // namespace vxreg
