// The folder in which a vault's files live: its name from the chosen parent
// and the vault's name, refused names, a name made unique against the folders
// of the Windows user's other vaults (the account's user name, then a number),
// and the marker file ".kx.cache\orve.ini" ([Orve] VID) by which the binder
// recognises a folder that already belongs to the vault.
//
// "user" is the Windows user's string SID, "account" an account id, "vault" a
// vault id. Sync roots never nest: a folder that lies inside another vault's
// folder, or holds one, is in use.
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT SYNCFOLDER_E_BADCHAR = HRESULT(0x8007000Bu);
inline constexpr HRESULT SYNCFOLDER_E_FULLSTOP = HRESULT(0x8007007Bu);
inline constexpr HRESULT SYNCFOLDER_E_EMPTY = HRESULT(0x8007000Eu);
inline constexpr HRESULT SYNCFOLDER_E_INUSE = HRESULT(0x80070055u);
inline constexpr HRESULT SYNCFOLDER_E_HASSUFFIX = HRESULT(0x800700B7u);
// A folder with a suffix that would reach MAX_PATH.
inline constexpr HRESULT SYNCFOLDER_E_TOOLONG = HRESULT(0x800700CEu);

inline constexpr UINT kIdsDefaultFolderName = 103;

// 0 when usable; SYNCFOLDER_E_BADCHAR for one of \ / : * ? " < > |;
// SYNCFOLDER_E_FULLSTOP when it begins or ends with "."; SYNCFOLDER_E_EMPTY
// for an empty (or null) name.
HRESULT ValidateFolderName(const WCHAR* name);
// Appends " - <the account's UserName>" to folder; SYNCFOLDER_E_HASSUFFIX when
// its last component holds that suffix after its first character; the user
// name's validation failure; the settings read's failure. folder is unchanged
// on failure.
HRESULT AppendAccountSuffix(const WCHAR* user, const WCHAR* account, std::u16string& folder);
// True when "<folder>\.kx.cache\orve.ini" names the vault.
bool IsVaultMarkerFolder(const WCHAR* vault, const std::u16string& folder);
// True when another vault of the Windows user has that folder, a folder that
// holds it, or a folder inside it. False also when the settings cannot be
// walked.
bool IsFolderUsedByOtherVault(const WCHAR* user, const WCHAR* vault, const std::u16string& folder);
// 0 when free, SYNCFOLDER_E_INUSE when used, E_OUTOFMEMORY when the settings
// could not be walked.
HRESULT CheckFolderFree(const WCHAR* user, const WCHAR* vault, const std::u16string& folder);
// Appends " (n)" with the first n from 2 to 1999 whose folder is free and
// does not exist on disk (unless it carries the vault's marker).
bool MakeUniqueFolderName(const WCHAR* user, const WCHAR* vault, std::u16string& folder);
bool ChooseSyncFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                      std::u16string& folder);
bool IsOwnSuffixedFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                         const std::u16string& folder);
// The vault's folder: the one its settings hold, else one below parent named
// from baseName (see ChooseSyncFolder for clashes).
bool ResolveSyncFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                       const WCHAR* parent, const WCHAR* baseName, std::u16string& out);
bool LoadDefaultFolderName(std::u16string& name);

#pragma GCC visibility pop
