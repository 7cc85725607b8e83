#include "runtime/vxset/SettingsBackend.h"

#include "platform/registry/Registry.h"

namespace vxset {

using vxsettings::Hive;
using vxstore::kRootKey;

CDaemonBackend::CDaemonBackend(std::shared_ptr<vxsettings::CSettingsClient> client)
    : m_client(std::move(client)) {}

DWORD CDaemonBackend::CreateKey(std::u16string_view path, KeyId* key) {
    return m_client->CreateKey(Hive::Settings, kRootKey, path, false, KEY_ALL_ACCESS, key, nullptr);
}

DWORD CDaemonBackend::OpenKey(std::u16string_view path, KeyId* key) {
    // Writes are checked when they come; a reader of a key it may not write
    // still opens it.
    return m_client->OpenKey(Hive::Settings, kRootKey, path, KEY_READ, key);
}

DWORD CDaemonBackend::DeleteKey(std::u16string_view path, bool notify) {
    return m_client->DeleteKey(Hive::Settings, kRootKey, path, vxstore::DeleteMode::Tree, notify);
}

DWORD CDaemonBackend::QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) {
    return m_client->QueryValue(Hive::Settings, key, name, value);
}

DWORD CDaemonBackend::SetValue(KeyId key, std::u16string_view name, DWORD type,
                               std::span<const BYTE> data) {
    return m_client->SetValue(Hive::Settings, key, name, type, data, false);
}

DWORD CDaemonBackend::DeleteValue(KeyId key, std::u16string_view name) {
    return m_client->DeleteValue(Hive::Settings, key, name, false);
}

DWORD CDaemonBackend::EnumKey(KeyId key, DWORD index, std::u16string* name) {
    return m_client->EnumKey(Hive::Settings, key, index, name, nullptr);
}

DWORD CDaemonBackend::EnumValue(KeyId key, DWORD index, vxstore::Value* value) {
    return m_client->EnumValue(Hive::Settings, key, index, false, value);
}

DWORD CDaemonBackend::NotifyKey(KeyId key) {
    return m_client->NotifyKey(Hive::Settings, key);
}

CFileBackend::CFileBackend(std::unique_ptr<vxstore::CStore> store) : m_store(std::move(store)) {}

DWORD CFileBackend::CreateKey(std::u16string_view path, KeyId* key) {
    return m_store->CreateKey(kRootKey, path, false, key, nullptr);
}

DWORD CFileBackend::OpenKey(std::u16string_view path, KeyId* key) {
    return m_store->OpenKey(kRootKey, path, key);
}

DWORD CFileBackend::DeleteKey(std::u16string_view path, bool) {
    return m_store->DeleteKey(kRootKey, path, vxstore::DeleteMode::Tree);
}

DWORD CFileBackend::QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) {
    return m_store->QueryValue(key, name, value);
}

DWORD CFileBackend::SetValue(KeyId key, std::u16string_view name, DWORD type,
                             std::span<const BYTE> data) {
    return m_store->SetValue(key, name, type, data);
}

DWORD CFileBackend::DeleteValue(KeyId key, std::u16string_view name) {
    return m_store->DeleteValue(key, name);
}

DWORD CFileBackend::EnumKey(KeyId key, DWORD index, std::u16string* name) {
    return m_store->EnumKey(key, index, name, nullptr);
}

DWORD CFileBackend::EnumValue(KeyId key, DWORD index, vxstore::Value* value) {
    return m_store->EnumValue(key, index, value);
}

DWORD CFileBackend::NotifyKey(KeyId) {
    return ERROR_SUCCESS;
}

}  // namespace vxset
