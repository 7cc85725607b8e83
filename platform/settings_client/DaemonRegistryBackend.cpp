/*
 * Carries registry operations to the settings daemon by passing each one to a shared
 * CSettingsClient with Hive::Registry. The methods hand back the client's error code unchanged and
 * keep no state beyond the client pointer. DaemonRegistryBackendIfRunning probes the socket, makes
 * a client, has it connect and only then wraps it, so a caller gets a backend whose daemon has
 * already answered.
 */
#include "platform/settings_client/DaemonRegistryBackend.h"

namespace vxsettings {

CDaemonRegistryBackend::CDaemonRegistryBackend(std::shared_ptr<CSettingsClient> client)
    : m_client(std::move(client)) {}

DWORD CDaemonRegistryBackend::OpenKey(KeyId base, std::u16string_view subKey, REGSAM access,
                                      KeyId* key) {
    return m_client->OpenKey(Hive::Registry, base, subKey, access, key);
}

DWORD CDaemonRegistryBackend::CreateKey(KeyId base, std::u16string_view subKey, bool isVolatile,
                                        REGSAM access, KeyId* key, bool* created) {
    return m_client->CreateKey(Hive::Registry, base, subKey, isVolatile, access, key, created);
}

DWORD CDaemonRegistryBackend::DeleteKey(KeyId base, std::u16string_view subKey,
                                        vxstore::DeleteMode mode) {
    // The last argument asks for change notices, as in SetValue and DeleteValue, so that
    // subscribers hear of changes made through this backend.
    return m_client->DeleteKey(Hive::Registry, base, subKey, mode, true);
}

DWORD CDaemonRegistryBackend::QueryValue(KeyId key, std::u16string_view name,
                                         vxstore::Value* value) {
    return m_client->QueryValue(Hive::Registry, key, name, value);
}

DWORD CDaemonRegistryBackend::SetValue(KeyId key, std::u16string_view name, DWORD type,
                                       std::span<const BYTE> data) {
    return m_client->SetValue(Hive::Registry, key, name, type, data, true);
}

DWORD CDaemonRegistryBackend::DeleteValue(KeyId key, std::u16string_view name) {
    return m_client->DeleteValue(Hive::Registry, key, name, true);
}

DWORD CDaemonRegistryBackend::EnumKey(KeyId key, DWORD index, std::u16string* name,
                                      uint64_t* lastWriteTime) {
    return m_client->EnumKey(Hive::Registry, key, index, name, lastWriteTime);
}

DWORD CDaemonRegistryBackend::EnumValue(KeyId key, DWORD index, vxstore::Value* value) {
    // The true asks for each value's data along with its name and type.
    return m_client->EnumValue(Hive::Registry, key, index, true, value);
}

DWORD CDaemonRegistryBackend::QueryInfo(KeyId key, vxstore::KeyInfo* info) {
    return m_client->QueryInfo(Hive::Registry, key, info);
}

std::shared_ptr<vxreg::CRegistryBackend> DaemonRegistryBackendIfRunning() {
    const std::string socketPath = SettingsDaemonSocketPath();
    // Most processes without a daemon pay one failed connect, not a thread.
    if (!SettingsDaemonAnswers(socketPath)) {
        return nullptr;
    }
    auto client = std::make_shared<CSettingsClient>(socketPath);
    // The probe shows only that something accepts connections; Connect also checks which user runs
    // the daemon and exchanges a first request with it. The connection then stays in the client
    // for the first call.
    if (client->Connect() != ERROR_SUCCESS) {
        return nullptr;
    }
    return std::make_shared<CDaemonRegistryBackend>(std::move(client));
}

}  // namespace vxsettings
