// The registry functions' backend when the settings daemon keeps the store:
// every operation is one call to the daemon, which checks it against the
// caller's identity.
#pragma once

#include <memory>

#include "platform/registry/RegistryBackend.h"
#include "platform/settings_client/SettingsClient.h"

namespace vxsettings {

class VX_PLATFORM_API CDaemonRegistryBackend : public vxreg::CRegistryBackend {
public:
    explicit CDaemonRegistryBackend(std::shared_ptr<CSettingsClient> client);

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

private:
    std::shared_ptr<CSettingsClient> m_client;
};

// The daemon's backend when a daemon answers at SettingsDaemonSocketPath();
// null otherwise.
VX_PLATFORM_API std::shared_ptr<vxreg::CRegistryBackend> DaemonRegistryBackendIfRunning();

}  // namespace vxsettings
