// The client utilities every module carries (the first half of the unit;
// TarvoUtilsFiles.h is the second): who the process runs as, the
// installed product, the shared network and pause state, data objects and
// runtime objects, the account commands sent to the service on
// "TARVOSERVERCHANNEL", the data-file copy, the problem-report job, and the
// clearing of transfer counters and sync markers. Every helper is stateless:
// each call opens and closes what it uses. Results are 0 or an HRESULT unless
// a function answers a truth value; nothing throws.
#pragma once

#include <string>

#include "include/ModuleLoader.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/types/Guid.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO_UTILS {

// The service's command channel.
inline constexpr const WCHAR* kServerChannelName = u"TARVOSERVERCHANNEL";

// Shared state values.
inline constexpr const WCHAR* kNetworkStateKey = u"\\VOLATILE_DATA\\KX\\NetworkState";
inline constexpr const WCHAR* kNetworkStateValue = u"NetworkState";
inline constexpr const WCHAR* kPauseSyncKey = u"KX\\PauseSync";
inline constexpr const WCHAR* kPauseSyncValue = u"PauseSyncState";

// Account commands on the service's channel.
inline constexpr GUID kCmdDeleteAccountData = MakeGuid("{C7B73494-3B5C-4A80-9DDF-2151C447C965}");
inline constexpr GUID kCmdRemoveAccount = MakeGuid("{58949359-9C75-4288-9223-A39750408461}");
inline constexpr GUID kCmdUnbind = MakeGuid("{241296F2-ABB0-49E3-AA10-EE9C20B36775}");
inline constexpr GUID kCmdReauthenticate = MakeGuid("{35EA9887-38E7-4177-A0AC-21FC269416D1}");
inline constexpr GUID kCmdRebindService = MakeGuid("{2AE4DAEA-0CED-4597-8AAE-09940E3E0CD3}");
inline constexpr GUID kCmdCancelSsoRetry = MakeGuid("{AB7A32BD-A467-4016-A0FA-FCA1CD5DB8A2}");
inline constexpr GUID kCmdDataFileCopy = MakeGuid("{B8E2670F-A7BA-4B71-88D2-32B58667406E}");

// The problem-report job that StartJob hands to the job manager.
inline constexpr GUID kProblemReportJobId = MakeGuid("{59D782ED-F38A-4679-8327-EB8804313EF0}");

// Keys of the account command requests and replies.
inline constexpr DWORD kKeyUserSid = 0;
inline constexpr DWORD kKeyAccountId = 1;
inline constexpr DWORD kKeyVaultId = 2;
inline constexpr DWORD kKeySyncFolderPath = 3;
inline constexpr DWORD kKeyFlag = 5;
inline constexpr DWORD kKeyWinUserName = 5;
inline constexpr DWORD kKeyRebindText = 6;
inline constexpr DWORD kKeyRebindFlag = 19;
inline constexpr DWORD kKeyInstalledPath = 6;
inline constexpr DWORD kKeyWorkingPath = 7;
inline constexpr DWORD kKeySavedPath = 8;
inline constexpr DWORD kKeyCopyFlag = 9;
inline constexpr DWORD kKeyUserName = 10;
inline constexpr DWORD kKeyProfileDir = 12;
inline constexpr DWORD kKeyResult = 13;
inline constexpr DWORD kKeyRemoveFlag = 14;

// --- Identity and product ---------------------------------------------------

// The session of this process; 0 when it cannot be found.
DWORD GetCurrentSessionId();
// E_FAIL when the name cannot be had, E_OUTOFMEMORY when it cannot be copied.
HRESULT CopyWindowsUserName(std::u16string& name);
// The string SID of the process's user.
HRESULT GetProcessUserSid(std::u16string& sid);
// True when the process runs as the local system account.
bool IsLocalSystemProcess();

// The product key under HKEY_LOCAL_MACHINE; 0x80070003 when it is unknown.
HRESULT GetProductKeyPath(std::u16string& path);
// Replaces the product key lookup of this module (tests); null restores the
// installed product's, an empty text makes the product key unknown.
void SetProductKeyPath(const WCHAR* path);

bool GetMachineId(std::u16string& machineId);
// 0x80070003 for an unknown product key; a registry failure as 0x8007xxxx.
HRESULT GetProductVersionString(std::u16string& version);
bool GetProductName(std::u16string& name);
bool IsPatchKeyPresent();

// --- Shared state ----------------------------------------------------------

bool IsNetworkUp();
bool IsSyncPaused();
// The read's result; up is set only on success.
HRESULT GetNetworkState(bool& up);
bool IsSyncActive();

// --- Data objects and runtime objects ----------------------------------------

// out receives a new, empty data object (released first when it held one).
bool CreateDataObject(IVorDataObject** out);
// False for a null text.
bool CreateStringValue(const WCHAR* text, IVorString** out);
// The child object of a type-17 entry, or a type-14 string wrapped as a value.
bool GetDataObjectValueObject(IVorDataObject* object, DWORD key, IVorBase** out);
// Through the runtime's object manager, only for ids it reports available.
bool CreateRegisteredObject(REFCLSID objectId, REFIID iid, void** out);
// The file-backed settings object of vxSet.dll, loaded through loader.
HRESULT LoadSettingsObject(CModuleLoader& loader, ISettingsManager** out);

// --- Channel and commands ---------------------------------------------------

// One connection to the service's channel for one send; reply may be null.
HRESULT SendToServerChannel(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply);

// A missing required string gives E_INVALIDARG and sends nothing.
HRESULT SendDeleteAccountDataCommand(const WCHAR* userSid, const WCHAR* accountId, bool deleteData);
HRESULT SendUnbindCommand(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId,
                          bool flag);
// Key 0 is always the calling process's own SID.
HRESULT SendUserSidCommand(const WCHAR* accountId, bool flag);
// The service's result from reply key 13; E_UNEXPECTED without one.
HRESULT SendReauthenticateCommand(const WCHAR* userSid, const WCHAR* accountId,
                                  const WCHAR* vaultId);
HRESULT SendRebindServiceCommand(IVorDataObject* request, const WCHAR* text, bool flag);
HRESULT SendDataFileCopyCommand(const WCHAR* installedPath, const WCHAR* workingPath,
                                const WCHAR* savedPath, bool flag);

// Fills *out (a new data object) with a vault request without sending it.
HRESULT BuildVaultRequest(bool flag, const WCHAR* userSid, const WCHAR* accountId,
                          const WCHAR* vaultId, IVorDataObject** out);

// False only when the update engine's "HOST/0/PATH" is "/ET" (any case).
bool CheckUpdateHostPath();
// True when the copy is suppressed; false after sending it or on failure.
bool RequestDataFileCopy(bool flag);

// The three data-file paths of the copy request, from the path tokens.
struct DataFilePaths {
    std::u16string installed;
    std::u16string working;
    std::u16string saved;
};
HRESULT BuildDataFilePaths(DataFilePaths& paths);

// Creates the job manager, requests the data-file copy, starts the problem
// report job; the start's result.
HRESULT StartJob();

// --- Transfer counters and vault markers --------------------------------------

HRESULT ClearTransferCounters(const WCHAR* userSid);
HRESULT ClearAllTransferCounters();
HRESULT ResetSyncMarkersForAllVaults();

}  // namespace NS_TARVO_UTILS

#pragma GCC visibility pop
