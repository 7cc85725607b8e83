// The manager's remote calls: the call id of each operation carried over the
// manager's channel. Requests hold the instance id at position 0 and then the
// operation's inputs in parameter order; replies hold only outputs, and the
// operation's result is the call's.
//
// The calls carry the channel's own names. Where one differs from the name
// the manager's interface gives the slot it reaches, the slot is named
// beside it: the interface keeps one name per slot for every caller.
#pragma once

#include "vxlib/Include/VorBase.h"

namespace Nimbol {

inline constexpr char16_t kNodeBankMgrChannel[] = u"_INodeBankMgr_";

inline constexpr GUID kCallGetNode = MakeGuid("{495AB0BD-EA54-4249-B9AC-9399D814BD1B}");
inline constexpr GUID kCallOpenNode = MakeGuid("{3ACB1FA8-2950-46E4-BC7D-49D8AECFA954}");
inline constexpr GUID kCallPutNodesFromDataCopy =
    MakeGuid("{93C447D0-2536-4D8C-97CF-4E76080DB921}");
inline constexpr GUID kCallDeleteNode = MakeGuid("{6DD96FE7-FFFB-4808-9859-498DE4E413FB}");
inline constexpr GUID kCallCopyNode = MakeGuid("{DD309BF5-A9BC-4A82-AAE6-580F0674ED83}");
inline constexpr GUID kCallMoveNode = MakeGuid("{8A5726BF-4AFE-4EE1-ADD9-671053556335}");
// GetSyncState (slot 11)
inline constexpr GUID kCallGetPathSyncState = MakeGuid("{E82D0F41-385D-495C-9130-4E828E4A1B66}");
inline constexpr GUID kCallEnumNodes = MakeGuid("{AB5F92C0-2639-4556-9EF4-023CF2901207}");
inline constexpr GUID kCallAdviseSink = MakeGuid("{BE15CC36-4FAC-41BE-998A-9866EBBFFF33}");
inline constexpr GUID kCallUnadviseSink = MakeGuid("{99FC885E-DA40-4022-86C2-D7828751447B}");
inline constexpr GUID kCallUnadviseAllSinks = MakeGuid("{EE9FB7A2-4ADF-449E-929E-FE76D0238690}");
inline constexpr GUID kCallExportNodes = MakeGuid("{206398A8-CD79-4429-ABAB-BFF7F029F30E}");
// SyncAllDatabases (slot 18)
inline constexpr GUID kCallSyncLoadedDatabases = MakeGuid("{36F00B5A-BD80-45AF-9BC0-8775F9529F7C}");
// SetSyncSuspended (slot 19)
inline constexpr GUID kCallRequestSync = MakeGuid("{BA0FC6EF-F2EA-4242-9F01-FEBF3AF50F76}");
// DeleteSecureData (slot 20)
inline constexpr GUID kCallSendAppNodeBankCommand =
    MakeGuid("{D120DAE0-A773-457D-9CA9-28C91A952525}");
// PutSecureData (slot 21)
inline constexpr GUID kCallSetSecureData = MakeGuid("{BDAD6710-440C-4023-927F-AAC862DF1C9D}");
inline constexpr GUID kCallGetSecureData = MakeGuid("{DAF5A941-5C36-4749-B9C2-12CF3E22FE87}");
inline constexpr GUID kCallAdviseSecureSyncSink =
    MakeGuid("{1C5A4819-B105-4D9B-896B-700E4F3A25CF}");
inline constexpr GUID kCallUnadviseSecureSyncSink =
    MakeGuid("{4E85E529-BCB5-4740-A65A-18358613B9F0}");
inline constexpr GUID kCallPutNodesDirect = MakeGuid("{C9197DC8-6CE9-4AE6-BD70-F61362A48370}");
// SyncDatabases (slot 31)
inline constexpr GUID kCallSyncPaths = MakeGuid("{D70C4F13-2A3B-4422-951B-841DD273073D}");
inline constexpr GUID kCallForceResync = MakeGuid("{1150769F-D617-41BC-9FBF-D384C9263C7E}");
// DeleteMachineData (slot 35)
inline constexpr GUID kCallRunTasks = MakeGuid("{765EA016-5D49-4189-AD75-A03C1669D773}");
inline constexpr GUID kCallAutoDeleteUsers = MakeGuid("{A177237B-CE13-4DF4-A452-62CCE6F093AF}");
inline constexpr GUID kCallUnloadUserDBs = MakeGuid("{CF9E5A8B-4BA2-4898-9763-598B302C18DE}");

}  // namespace Nimbol
