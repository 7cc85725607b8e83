// The settings store of the runtime: its settings manager (vxSet.dll), and
// a short-lived wrapper that owns one manager and one open key, reads typed
// values of that key and turns the runtime's results into standard ones.
#pragma once

#include <string>

#include "include/ModuleLoader.h"
#include "vxlib/Include/SettingsManager.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

// No settings manager, or no open key.
inline constexpr HRESULT NB_E_NOT_OPEN = HRESULT(0x8007000Cu);

// The runtime's settings manager with one reference (released by the caller).
HRESULT OpenSettingsStore(ISettingsManager** out);

class CVxSettingsUtils {
public:
    CVxSettingsUtils() = default;
    ~CVxSettingsUtils();
    CVxSettingsUtils(const CVxSettingsUtils&) = delete;
    CVxSettingsUtils& operator=(const CVxSettingsUtils&) = delete;

    HRESULT Init();
    HRESULT Close();
    // Opens the key (creating it when asked). A key that could not be
    // opened is forgotten, so that opening its path again tries again.
    HRESULT OpenKey(const WCHAR* path, bool create);
    HRESULT GetDword(const WCHAR* name, DWORD* value);
    HRESULT GetString(const WCHAR* name, std::u16string* value);
    // The value as a runtime object with one reference.
    HRESULT GetValueObject(const WCHAR* name, IVorBase** value);

private:
    CSettingsManagerRef m_loader;
    ISettingsManager* m_manager = nullptr;
    ISettingsKey* m_key = nullptr;
    std::u16string m_keyPath;
    bool m_keyOpen = false;
};

}  // namespace Nimbol

#pragma GCC visibility pop
