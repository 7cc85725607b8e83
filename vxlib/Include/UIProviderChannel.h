// The service's UI-provider channel: the ten queries that the file-manager
// extensions, the session plug-in and the windows ask of the sync cache, with
// their request and reply keys, the item objects the list queries answer, and
// the two global events that report folder and item changes. Server and
// clients both use these names; a value here is the one meaning of its key.
//
// Every request is a data object. Key 0 names the Windows user SID the query
// is about: the service answers for that user only, and refuses a SID other
// than the caller's own (VORIPC_E_DENIED) unless the caller is root. A reply
// is the request object itself with the answer keys added. A key read as a
// request key and written as an answer key may change type between the two
// (the answer replaces it).
#pragma once

#include <cstdint>

#include "vxlib/Include/VorBase.h"

inline constexpr const WCHAR* kUIProviderChannelName =
    u"UIProviderChannel_{B1A151BB-5A1B-44FF-B00D-019A4EAC9BF4}";

// Request keys shared by the queries.
inline constexpr DWORD kUIProviderKeySid = 0;      // string
inline constexpr DWORD kUIProviderKeyAccount = 1;  // string, passed on unread
inline constexpr DWORD kUIProviderKeyVault = 2;    // string

// The vault's root row. In: 0, 2. Out: 5 the root's server id (64-bit) and
// 8 its local id (64-bit), so that one cursor walks both the local children
// (by local parent id) and the server subfolders (by server parent id). A
// vault without a root row answers success without either key.
inline constexpr GUID kUIProviderGetVaultRoot = MakeGuid("{4D54BCA9-5B8A-48CD-9A1D-3E58A1D69749}");
inline constexpr DWORD kUIProviderRootServerIdKey = 5;
inline constexpr DWORD kUIProviderRootLocalIdKey = 8;

// A path's local id. In: 0, 2, 5 path (string). Out: 8 local id (64-bit).
inline constexpr GUID kUIProviderGetLocalIdByPath =
    MakeGuid("{DB3472C9-96B4-4E91-89C9-7CBFC67EC326}");
inline constexpr DWORD kUIProviderPathKey = 5;
inline constexpr DWORD kUIProviderLocalIdOutKey = 8;

// A local id's path. In: 0, 2, 6 local id (64-bit). Out: 7 path (string); a
// caller wanting the whole row asks for the children of its parent.
inline constexpr GUID kUIProviderGetPathByLocalId =
    MakeGuid("{FCDC4311-E53F-4216-A5B0-B815BD2D8C4A}");
inline constexpr DWORD kUIProviderLocalIdInKey = 6;
inline constexpr DWORD kUIProviderPathOutKey = 7;

// A local id's parent. In: 0, 2, 5 local id (64-bit). Out: 6 parent local id
// (64-bit); 0 at the vault's root.
inline constexpr GUID kUIProviderGetParentLocalId =
    MakeGuid("{D484CBC5-4867-4EB7-BB64-5A3AF62D9E27}");
inline constexpr DWORD kUIProviderIdKey = 5;
inline constexpr DWORD kUIProviderParentIdOutKey = 6;

// Whether a local row exists. In: 0, 2, 5 local id (64-bit); when the id is
// 0, 7 the path (string) names the row instead. Out: 6 a byte, 1 found, 0
// not (a missing row is an answer, not a failure).
inline constexpr GUID kUIProviderLocalItemExists =
    MakeGuid("{C4EECD24-5900-4DF4-B3B2-582673B0346F}");
inline constexpr DWORD kUIProviderExistsPathKey = 7;
inline constexpr DWORD kUIProviderExistsOutKey = 6;

// The local children of a folder. In: 0, 2, 5 parent local id (64-bit).
// Out: 6 a list of item objects.
inline constexpr GUID kUIProviderGetLocalChildren =
    MakeGuid("{8CF1EB3D-982B-4FBE-B00C-3C4B340B6CDF}");
inline constexpr DWORD kUIProviderListOutKey = 6;

// The sync state of a path, for overlays. In: 5 path (string); 0 the SID
// when the caller asks for another user (root only), else the caller's own.
// Out: 6 the state (64-bit, signed). A path without a row of that user fails
// (E_FAIL), as a path the cache does not know.
inline constexpr GUID kUIProviderGetPathState = MakeGuid("{9B23E1BB-BC73-4485-A472-2A2E95E66686}");
inline constexpr DWORD kUIProviderStateOutKey = 6;
// The states a client shows: 2 synced; 3 excluded (shows nothing); 0, 4, 5,
// any other state and any failure are pending. -1 is "unknown": the service
// has no cache yet (it is starting), and the overlays show nothing.
inline constexpr int64_t kUIProviderStatePending = 0;
inline constexpr int64_t kUIProviderStateSynced = 2;
inline constexpr int64_t kUIProviderStateExcluded = 3;
inline constexpr int64_t kUIProviderStateUnknown = -1;

// The server's subfolders of a folder. In: 0, 2, 5 server parent id
// (64-bit). Out: 6 a list of item objects.
inline constexpr GUID kUIProviderGetServerSubfolders =
    MakeGuid("{76A9D97D-872B-4D4D-B117-71965C075C4C}");

// The user's choice of folders to sync. In: 0, 1, 2, 5 a list of choice
// objects. No answer keys.
inline constexpr GUID kUIProviderApplySelectiveSync =
    MakeGuid("{934AE032-9CB4-466D-B47E-A5F18A9A108F}");
inline constexpr DWORD kUIProviderChoicesKey = 5;
// A choice object: 0 the folder's server id (64-bit), 6 the choice (32-bit).
inline constexpr DWORD kUIProviderChoiceServerIdKey = 0;
inline constexpr DWORD kUIProviderChoiceKey = 6;
inline constexpr int32_t kUIProviderChoiceLeaveOut = 0;
inline constexpr int32_t kUIProviderChoiceSync = 1;

// The user's files synced last, newest first. In: 0, 5 the most to answer
// (32-bit, above 0). Out: 6 a list of objects {0 name, 1 path} (strings).
inline constexpr GUID kUIProviderGetRecentFiles =
    MakeGuid("{99B49B18-AB43-4F3E-A535-142CC415161B}");
inline constexpr DWORD kUIProviderCountKey = 5;
inline constexpr DWORD kUIProviderRecentNameKey = 0;
inline constexpr DWORD kUIProviderRecentPathKey = 1;

// An item object of the two list queries. Items the server does not know
// (server id 0) are never listed.
inline constexpr DWORD kUIProviderItemServerId = 0;        // 64-bit
inline constexpr DWORD kUIProviderItemServerParentId = 1;  // 64-bit
inline constexpr DWORD kUIProviderItemIsFolder = 2;        // 32-bit, 1 folder, 0 file
inline constexpr DWORD kUIProviderItemPath = 3;            // string
inline constexpr DWORD kUIProviderItemName = 4;            // string
inline constexpr DWORD kUIProviderItemState = 5;           // 32-bit row state, 0 while pending
inline constexpr DWORD kUIProviderItemShared = 8;          // 32-bit, 0 or 1
inline constexpr DWORD kUIProviderItemReadOnly = 9;        // 32-bit, 1 when permissions are 0
// Folders only: the selective-sync value, which says whether the folder is
// LEFT OUT (1) or synced (0); a "sync this folder" box is checked for 0.
inline constexpr DWORD kUIProviderItemSelectiveSync = 6;  // 32-bit
inline constexpr int32_t kUIProviderSelectiveSyncLeftOut = 1;
inline constexpr int32_t kUIProviderSelectiveSyncSynced = 0;
// Folders only, when the service has its cache: whether the server has
// subfolders below it.
inline constexpr DWORD kUIProviderItemHasSubfolders = 7;  // byte

// Global events, each raised with one data object whose key 0 is a list.
inline constexpr DWORD kUIProviderEventListKey = 0;
// Folders whose content changed: entries {0 parent local id (64-bit), 1 path
// (string), 2 kind (32-bit)}.
inline constexpr GUID kFolderChangesEvent = MakeGuid("{305282FA-654B-442F-8577-FD40AD8AA8DE}");
inline constexpr DWORD kFolderChangeParentIdKey = 0;
inline constexpr DWORD kFolderChangePathKey = 1;
inline constexpr DWORD kFolderChangeKindKey = 2;
enum UIProviderFolderChangeKind : int32_t {
    kFolderChangeFileWritten = 0,
    kFolderChangeFolderWritten = 1,
    kFolderChangeFilesRenamed = 2,
    kFolderChangeFoldersRenamed = 3,
    kFolderChangeFileDeleted = 4,
    kFolderChangeFolderDeleted = 5,
};
// Items whose state changed: entries {0 id (64-bit), 1 path (string), 2 flag
// (32-bit, 0 file, 1 folder), 3 state (32-bit)}.
inline constexpr GUID kItemChangesEvent = MakeGuid("{DF24B481-411C-415D-BB92-685904C4C497}");
inline constexpr DWORD kItemChangeIdKey = 0;
inline constexpr DWORD kItemChangePathKey = 1;
inline constexpr DWORD kItemChangeFolderKey = 2;
inline constexpr DWORD kItemChangeStateKey = 3;
// The event number both events are raised with.
inline constexpr uint32_t kUIProviderEventNumber = 2;
