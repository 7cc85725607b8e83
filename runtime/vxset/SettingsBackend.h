// Where the settings manager's keys live: the settings daemon's store (the
// manager object) or a store file of the caller's own opened in this process
// (the file-backed object). Both answer Win32 codes; key paths are relative to
// the store's root.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/settings_client/SettingsClient.h"
#include "platform/store/Store.h"

namespace vxset {

using vxstore::KeyId;

class CSettingsBackend {
public:
    virtual ~CSettingsBackend() = default;

    virtual DWORD CreateKey(std::u16string_view path, KeyId* key) = 0;
    virtual DWORD OpenKey(std::u16string_view path, KeyId* key) = 0;
    // The key with everything below it.
    virtual DWORD DeleteKey(std::u16string_view path, bool notify) = 0;
    virtual DWORD QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) = 0;
    // Silent: a put tells the subscribers once, after all its writes.
    virtual DWORD SetValue(KeyId key, std::u16string_view name, DWORD type,
                           std::span<const BYTE> data) = 0;
    virtual DWORD DeleteValue(KeyId key, std::u16string_view name) = 0;
    virtual DWORD EnumKey(KeyId key, DWORD index, std::u16string* name) = 0;
    // Name and type only.
    virtual DWORD EnumValue(KeyId key, DWORD index, vxstore::Value* value) = 0;
    virtual DWORD NotifyKey(KeyId key) = 0;
};

// The daemon's settings store through the process's client.
class CDaemonBackend final : public CSettingsBackend {
public:
    explicit CDaemonBackend(std::shared_ptr<vxsettings::CSettingsClient> client);

    DWORD CreateKey(std::u16string_view path, KeyId* key) override;
    DWORD OpenKey(std::u16string_view path, KeyId* key) override;
    DWORD DeleteKey(std::u16string_view path, bool notify) override;
    DWORD QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) override;
    DWORD SetValue(KeyId key, std::u16string_view name, DWORD type,
                   std::span<const BYTE> data) override;
    DWORD DeleteValue(KeyId key, std::u16string_view name) override;
    DWORD EnumKey(KeyId key, DWORD index, std::u16string* name) override;
    DWORD EnumValue(KeyId key, DWORD index, vxstore::Value* value) override;
    DWORD NotifyKey(KeyId key) override;

    vxsettings::CSettingsClient& Client() { return *m_client; }

private:
    std::shared_ptr<vxsettings::CSettingsClient> m_client;
};

// A store file of the caller's own; nobody else is told of its changes.
class CFileBackend final : public CSettingsBackend {
public:
    explicit CFileBackend(std::unique_ptr<vxstore::CStore> store);

    DWORD CreateKey(std::u16string_view path, KeyId* key) override;
    DWORD OpenKey(std::u16string_view path, KeyId* key) override;
    DWORD DeleteKey(std::u16string_view path, bool notify) override;
    DWORD QueryValue(KeyId key, std::u16string_view name, vxstore::Value* value) override;
    DWORD SetValue(KeyId key, std::u16string_view name, DWORD type,
                   std::span<const BYTE> data) override;
    DWORD DeleteValue(KeyId key, std::u16string_view name) override;
    DWORD EnumKey(KeyId key, DWORD index, std::u16string* name) override;
    DWORD EnumValue(KeyId key, DWORD index, vxstore::Value* value) override;
    DWORD NotifyKey(KeyId key) override;

private:
    std::unique_ptr<vxstore::CStore> m_store;
};

}  // namespace vxset
