#pragma once

#include <cstddef>
#include <string>

// Where the temporary files of downloads and patches go, and their removal
// once a crash left them behind.

// The sync folder's cache folder when the target lies below one on the same
// file system: the final move stays one rename, and what a killed transfer
// leaves there is swept at the vault's next start. Otherwise the target's
// own folder.
std::u16string TransferTemporaryFolder(const std::u16string& targetPath);

// Removes the transfers' temporary files (kx<hex>.TMP) from a cache folder;
// other files are left as they are. Returns how many went.
size_t SweepTransferTemporaries(const std::u16string& cacheFolder);
