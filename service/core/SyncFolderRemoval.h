// Deleting a vault's sync folder when the user asked for the local data to go.
// The folder's path comes from the settings, which another process may have
// written, and the service runs with every right on the disk: a path is
// deleted only when it is an absolute folder strictly below the user's home
// (never the home itself or a root), and only when it carries the marker of
// that vault. Anything else is refused and logged.
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

// The folder may not be deleted: not below the home, the home or a root, no
// marker of the vault, or a link.
inline constexpr HRESULT SYNCFOLDER_E_REFUSED = HRESULT(0x80070005u);

// The home folder (Windows form) of the user of a SID; false when the SID
// names no user of this machine.
bool GetUserHomeFolder(const std::u16string& userSid, std::u16string& home);

// S_OK when folder may be deleted as the vault's sync folder below home;
// SYNCFOLDER_E_REFUSED otherwise.
HRESULT CheckSyncFolderDeletable(const std::u16string& folder, const std::u16string& home,
                                 const std::u16string& vaultId);

// Deletes the folder with everything below it after the check; a folder that
// no longer exists is S_OK. The first failure is returned (what could be
// deleted is gone, the rest stays).
HRESULT DeleteSyncFolder(const std::u16string& folder, const std::u16string& home,
                         const std::u16string& vaultId);

#pragma GCC visibility pop
