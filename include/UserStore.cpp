/*
 * Finds the Windows users that have a key in the settings, and opens a settings store kept in a
 * file of its own. ListWindowsUserKeys works through whatever CSettingsAccess it is given: it has
 * the accessor initialize itself, then probes the sub keys one by one. CUIPluginSettingsAccessor
 * is such an accessor; its EnsureInit loads the settings object, settles the folder and opens the
 * file.
 */
#include "include/UserStore.h"

#include <sys/stat.h>

#include "include/CatchConvention.h"
#include "include/Preamble.h"
#include "include/TarvoUtils.h"
#include "platform/paths/PathMap.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("UserStore");

constexpr const WCHAR* kUsersKey = u"\\KX";
constexpr const WCHAR* kSourceFile = u"..\\include\\UserStore";

}  // namespace

// userKeys is emptied first, so after a failed enumeration it holds nothing from an earlier call.
HRESULT ListWindowsUserKeys(CSettingsAccess& accessor, std::vector<std::u16string>& userKeys) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        userKeys.clear();
        HRESULT hr = accessor.EnsureInit();
        if (FAILED(hr)) {
            TraceError(kTrace, u"ListWindowsUserKeys: no settings: 0x%08X", uint32_t(hr));
            return hr;
        }
        CSettingsUtils& settings = accessor.Settings();
        std::vector<std::u16string> subKeys;
        hr = settings.EnumSubKeys(kUsersKey, subKeys);
        if (FAILED(hr)) {
            TraceError(kTrace, u"EnumSubKeys %s failed: 0x%08X", kUsersKey, uint32_t(hr));
            return hr;
        }
        for (std::u16string& subKey : subKeys) {
            const std::u16string path = u"KX\\" + subKey;
            std::u16string name;
            // Only the keys of Windows users hold a name; the others are skipped.
            if (FAILED(settings.OpenKey(path.c_str(), false)) ||
                FAILED(settings.GetString(u"WinUserName", name))) {
                continue;
            }
            // The sub key is moved out only after path was built from it; subKeys is not used
            // again afterwards.
            userKeys.push_back(std::move(subKey));
        }
        // The loop leaves the last opened key in the accessor's shared settings object, so it is
        // let go before returning.
        settings.ReleaseKey();
        return hr;
    });
}

// m_loader, through which the object was loaded, is a member and is destroyed after this body, so
// it outlives the object released here.
CUIPluginSettingsAccessor::~CUIPluginSettingsAccessor() {
    // The store closes before the object it was opened through goes.
    Settings().Close();
    m_settingsObject.Release();
}

// May be called repeatedly: once the settings are initialized it returns S_OK without touching
// folder or file.
HRESULT CUIPluginSettingsAccessor::EnsureInit() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (Settings().IsInitialized()) {
            return S_OK;
        }
        HRESULT hr = NS_TARVO_UTILS::LoadSettingsObject(m_loader, &m_settingsObject);
        if (FAILED(hr)) {
            TraceError(kTrace, u"no settings object: 0x%08X", uint32_t(hr));
            return FactoryResultToHResult(hr);
        }
        // The host sets no "AppData" variable of its own: its application data
        // folder stands in when the variable is absent.
        std::u16string appData;
        // An empty variable counts as absent.
        if (!NS_TARVO_UTILS::GetEnvironmentString(appData, u"AppData") || appData.empty()) {
            CStringW expanded;
            if (vxLib::ExpandPath(u"%APPDATA%", expanded) != 1 || expanded.GetLength() == 0) {
                TraceError(kTrace, u"no AppData folder");
                return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
            }
            appData.assign(expanded.GetString(), size_t(expanded.GetLength()));
        }
        std::u16string folder;
        if (!NS_TARVO_UTILS::JoinPath(appData.c_str(), kUserStoreFolderName, folder)) {
            return E_OUTOFMEMORY;
        }
        // An existing folder is fine.
        const HostPathResult host = WindowsPathToHost(folder, MAX_PATH);
        if (!host.Ok()) {
            TraceError(kTrace, u"no host form of %s", folder.c_str());
            return HRESULT_FROM_WIN32(host.error);
        }
        // Mode 0700 gives access to the owner alone. Only the last folder of the path is created,
        // and the result is not examined.
        mkdir(host.hostPath.c_str(), 0700);
        const std::u16string fileName = std::u16string(kUserStoreFileName) + u".dat";
        return Settings().OpenFileStore(folder.c_str(), fileName.c_str(), false);
    });
}
