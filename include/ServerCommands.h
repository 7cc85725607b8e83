// Command ids of the service's channel "TARVOSERVERCHANNEL" that more than
// one module sends: the nine change reports of a sync folder's watcher and
// the folder request that makes the service scan a vault. The change reports
// carry 0 user SID, 1 account id, 2 vault id, 5 the path (the old path of a
// rename or move), 6 the new path (empty otherwise) and, when not 0, 8.
#pragma once

#include "platform/types/Guid.h"

inline constexpr GUID kCmdFileCreated = MakeGuid("{4F8F2593-DBC3-42F9-84BB-8340E0634DCF}");
inline constexpr GUID kCmdFolderCreated = MakeGuid("{6C7DB46B-188F-431B-A027-3CDBE4EC15AE}");
inline constexpr GUID kCmdFileDeleted = MakeGuid("{4A005749-EA72-477C-B8A0-487C003E7319}");
inline constexpr GUID kCmdFolderDeleted = MakeGuid("{9E0B72EE-A530-429C-8305-6F9E8D8D87C0}");
inline constexpr GUID kCmdFileRenamed = MakeGuid("{2A06DE6F-C5E8-4664-BE79-A52CBAE4F426}");
inline constexpr GUID kCmdFolderRenamed = MakeGuid("{7A9D51E5-5ED2-43C9-9986-8D9FD061345F}");
inline constexpr GUID kCmdFileMoved = MakeGuid("{AB86D45B-627D-46C8-8C8C-34625877D985}");
inline constexpr GUID kCmdFolderMoved = MakeGuid("{6359735A-8429-487F-973E-B67369F47B34}");
inline constexpr GUID kCmdFileUpdated = MakeGuid("{32965BC1-E0AF-47B3-B4A1-7FA925D7CFCB}");
// Keys 0, 1 and 2 name the vault whose folder the service scans.
inline constexpr GUID kCmdFolderRequest = MakeGuid("{23D2B57F-A163-4E22-B13B-E47CD430FB27}");
