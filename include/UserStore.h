// The Windows users known to the product (the sub keys of "\KX" that hold a
// "WinUserName"), and the settings accessor over the user store's own
// settings file.
#pragma once

#include <string>
#include <vector>

#include "include/SettingsAccess.h"

#pragma GCC visibility push(hidden)

// The user store's folder below %AppData% and its file name (".dat" added).
inline constexpr const WCHAR* kUserStoreFolderName = u"Tolvak Orve";
inline constexpr const WCHAR* kUserStoreFileName = u"UserStore";

// The SIDs of the user keys through accessor; the enumeration's result.
HRESULT ListWindowsUserKeys(CSettingsAccess& accessor, std::vector<std::u16string>& userKeys);

// The accessor of CSettingsAccess over the user store's settings file
// "%AppData%\<folder>\<file>.dat" instead of the runtime's settings store.
class CUIPluginSettingsAccessor : public CSettingsAccess {
public:
    CUIPluginSettingsAccessor() = default;
    ~CUIPluginSettingsAccessor() override;
    HRESULT EnsureInit() override;

private:
    CModuleLoader m_loader;
    vxLib::CVorPtr<ISettingsManager> m_settingsObject;
};

#pragma GCC visibility pop
