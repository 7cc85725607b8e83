// The accessor of the runtime's settings store: one settings manager (or a
// settings file of the caller's own), one open key at a time, typed values,
// key writes with or without change notification, deletes and lists.
// Every result is 0 or an HRESULT; the manager's codes pass through
// FactoryResultToHResult, so an absent key or value is 0x80070490.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "include/ModuleLoader.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// No manager, or no open key.
inline constexpr HRESULT VXSETTINGS_E_NOTOPEN = HRESULT(0x8007000Cu);
// What a read of an absent value answers.
inline constexpr HRESULT VXSETTINGS_E_NOTFOUND = HRESULT(0x80070490u);

class CSettingsUtils {
public:
    CSettingsUtils() = default;
    CSettingsUtils(const CSettingsUtils&) = delete;
    CSettingsUtils& operator=(const CSettingsUtils&) = delete;
    virtual ~CSettingsUtils();

    HRESULT Init();
    HRESULT OpenFileStore(const WCHAR* folder, const WCHAR* fileName, bool create);
    bool IsInitialized() const { return m_initialized; }
    HRESULT OpenKey(const WCHAR* path, bool create);
    HRESULT GetKey(const WCHAR* path) { return OpenKey(path, false); }
    void ReleaseKey();
    HRESULT Close();

    HRESULT GetDword(const WCHAR* name, DWORD& value);
    HRESULT GetBool(const WCHAR* name, bool& value);
    HRESULT GetString(const WCHAR* name, std::u16string& value);
    HRESULT GetQword(const WCHAR* name, ULONGLONG& value);
    HRESULT SetDword(const WCHAR* name, DWORD value);
    HRESULT SetBool(const WCHAR* name, bool value);
    // The translated result of the put itself: the manager's second success
    // code comes back as 1.
    HRESULT SetString(const WCHAR* name, const WCHAR* value);
    // 0 on any success.
    HRESULT SetCString(const WCHAR* name, const std::u16string& value);
    HRESULT SetBinary(const WCHAR* name, const BYTE* data, DWORD sizeBytes);
    HRESULT SetQword(const WCHAR* name, ULONGLONG value);
    // Writes only when the stored value differs; sets changed when it wrote.
    HRESULT SetDwordIfChanged(const WCHAR* name, DWORD value, bool& changed);
    HRESULT DeleteValue(const WCHAR* name);
    HRESULT PutKey(bool notify);
    HRESULT DeleteKey(const WCHAR* path, bool notify);
    HRESULT EnumSubKeys(const WCHAR* path, std::vector<std::u16string>& names);
    HRESULT EnumValues(std::vector<std::pair<std::u16string, DWORD>>& values);
    // The returned object replaces (and releases) the one value holds.
    HRESULT GetValueObject(const WCHAR* name, IVorBase*& value);
    HRESULT GetBlobObject(const WCHAR* name, IVorMemory*& blob);
    HRESULT SetValueObject(const WCHAR* name, IVorBase* value);
    HRESULT SetBlobObject(const WCHAR* name, IVorMemory* blob);

private:
    HRESULT KeyValues(const WCHAR* name, bool write, const void* object,
                      vxLib::CVorPtr<ISettingsKeyValues>& values);
    HRESULT EnumNames(ISettingsList* list, bool withTypes, std::vector<std::u16string>* names,
                      std::vector<std::pair<std::u16string, DWORD>>* values);

    CSettingsManagerRef m_managerLoader;
    vxLib::CVorPtr<ISettingsManager> m_manager;
    vxLib::CVorPtr<ISettingsKey> m_key;
    std::u16string m_keyPath;
    vxLib::CVorPtr<ISettingsManager> m_fileStore;
    std::u16string m_filePath;
    bool m_initialized = false;
};

#pragma GCC visibility pop
