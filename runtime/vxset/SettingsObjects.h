// The objects of the settings module: the key, the name lists, the settings
// manager (the daemon's client) and the file-backed settings object.
//
// A key object keeps its writes and deletes until the manager's PutKey stores
// them; its reads see those pending changes first, then the store. PutKey
// writes them silently and, unless asked to be silent, tells the key's
// subscribers once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "include/VorBaseImpl.h"
#include "runtime/vxset/SettingsBackend.h"
#include "vxlib/Include/SettingsManager.h"

namespace vxset {

// The manager asks a key given to PutKey for this, to know it is its own.
inline constexpr IID IID_CVxSettingsKey = MakeGuid("{6C0D2A61-3B5E-4F0B-9A57-1E5D0C7B4A21}");

// The store's Win32 code as the settings manager's result.
HRESULT ResultOfWin32(DWORD error);

class CVxSettingsList final : public ISettingsList,
                              public ISettingsKeyNameList,
                              public ISettingsValueNameList,
                              public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT GetCount(DWORD* count) override;
    HRESULT GetItemName(DWORD index, WCHAR* buffer, DWORD* lengthChars) override;
    HRESULT GetItem(DWORD index, IVorString** name) override;
    HRESULT GetItem(DWORD index, IVorString** name, DWORD* valueType) override;

    // Names and, for values, their types.
    std::vector<std::pair<std::u16string, DWORD>> m_items;
};

class CVxSettingsKey final : public ISettingsKey,
                             public ISettingsKeyValues,
                             public ISettingsKeyQword,
                             public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // ISettingsKey
    HRESULT GetDword(const WCHAR* name, DWORD* value) override;
    HRESULT PutDword(const WCHAR* name, DWORD value) override;
    HRESULT GetString(const WCHAR* name, WCHAR* buffer, DWORD* lengthChars) override;
    HRESULT PutString(const WCHAR* name, const WCHAR* text) override;
    HRESULT GetBinary(const WCHAR* name, BYTE* buffer, DWORD* sizeBytes) override;
    HRESULT PutBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes) override;
    HRESULT DeleteValue(const WCHAR* name) override;
    HRESULT EnumValues(ISettingsList** list) override;
    HRESULT GetStringA(const char* name, char* buffer, DWORD* lengthChars) override;
    HRESULT PutStringA(const char* name, const char* text) override;

    // ISettingsKeyValues
    HRESULT GetValue(const WCHAR* name, IVorBase** value) override;
    HRESULT PutValue(const WCHAR* name, IVorBase* value) override;
    HRESULT GetBlob(const WCHAR* name, IVorMemory** blob) override;
    HRESULT PutBlob(const WCHAR* name, IVorMemory* blob) override;

    // ISettingsKeyQword
    HRESULT GetQword(const WCHAR* name, ULONGLONG* value) override;
    HRESULT PutQword(const WCHAR* name, DWORD low, DWORD high) override;

    void Attach(std::shared_ptr<CSettingsBackend> backend, KeyId key, std::u16string path);
    const std::shared_ptr<CSettingsBackend>& Backend() const { return m_backend; }
    // Stores the pending changes; the key's subscribers are told unless silent.
    HRESULT Put(bool silent);

private:
    struct Pending {
        std::u16string name;
        std::optional<vxstore::Value> value;  // none: deleted
    };

    HRESULT Read(const WCHAR* name, vxstore::Value* value);
    HRESULT Write(const WCHAR* name, DWORD type, std::vector<BYTE> data);
    Pending* FindPending(std::u16string_view name);
    DWORD Apply(const Pending& change);

    std::mutex m_lock;
    std::shared_ptr<CSettingsBackend> m_backend;
    KeyId m_key = 0;
    std::u16string m_path;
    std::vector<Pending> m_pending;
};

// The settings manager over the daemon, and (fileBacked) the file-backed
// settings object, which has no store until OpenFile.
class CVxSettingsManager : public ISettingsManager,
                           public ISettingsManagerPutEx,
                           public ISettingsManagerDeleteEx,
                           public ISettingsEvents,
                           public ISettingsExport,
                           public IVorBaseImpl {
public:
    CVxSettingsManager() : CVxSettingsManager(false) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // ISettingsManager
    HRESULT CreateKey(const WCHAR* path, ISettingsKey** key) override;
    HRESULT GetKey(const WCHAR* path, ISettingsKey** key) override;
    HRESULT PutKey(ISettingsKey* key) override;
    HRESULT EnumSubKeys(const WCHAR* path, ISettingsList** list) override;
    HRESULT DeleteKey(const WCHAR* path) override;
    HRESULT OpenFile(const WCHAR* path, DWORD mode, DWORD reserved) override;
    HRESULT SaveFile() override;

    // ISettingsManagerPutEx, ISettingsManagerDeleteEx
    HRESULT PutKeyEx(ISettingsKey* key, bool silent) override;
    HRESULT DeleteKeyEx(const WCHAR* path, bool silent) override;

    // ISettingsEvents
    HRESULT Subscribe(const WCHAR* path, DWORD reserved, DWORD flags,
                      ISettingsChangeCallback* callback, DWORD reserved2, DWORD* cookie) override;
    HRESULT Unsubscribe(DWORD cookie) override;

    // ISettingsExport
    HRESULT ExportTree(const WCHAR* path, const WCHAR* filePath) override;

protected:
    explicit CVxSettingsManager(bool fileBacked);

private:
    std::shared_ptr<CSettingsBackend> Backend();
    HRESULT MakeKey(const WCHAR* path, bool create, ISettingsKey** key);

    const bool m_fileBacked;
    std::mutex m_lock;
    std::shared_ptr<CSettingsBackend> m_backend;
};

class CVxSettingsFile final : public CVxSettingsManager {
public:
    CVxSettingsFile() : CVxSettingsManager(true) {}
};

}  // namespace vxset
