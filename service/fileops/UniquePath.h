// The parent and the name of a path, also of a cache path in the unique
// placeholder form (name, colon, GUID) that a new server item gets when its
// name collided. Host names holding a colon never reach the service (they
// have no Windows form), so a colon after the drive's always marks this form.
#pragma once

#include <string>

#pragma GCC visibility push(hidden)

class CFileFolderInfo;

// A colon at index 2 or later (the drive's colon does not count).
bool IsUniquePath(const std::u16string& path);

// The path without its placeholder suffix (colon and GUID), when it has one.
std::u16string WithoutUniqueSuffix(const std::u16string& path);

// Appends ":" and a new GUID to the change's item path unless it is unique
// already. S_OK, or E_OUTOFMEMORY.
int32_t MakeUniqueServerPath(CFileFolderInfo& change);

// S_OK with the text before the last backslash; E_INVALIDARG when the path
// has none.
int32_t GetParentOfUniquePath(const std::u16string& path, std::u16string& parent);

// The name between the last backslash and the suffix (the last component of a
// path without one). E_INVALIDARG without a backslash, with a trailing one,
// or without any colon.
int32_t GetNameOfUniquePath(const std::u16string& path, std::u16string& name);

// Whether an item last seen at path is the one its row now puts at rowPath:
// the same name at another place, and there on the disk. The rows below a
// folder follow the folder's move at once; records waiting there do not.
bool MovedWithItsFolder(const std::u16string& path, const std::u16string& rowPath);

// "name (conflict copy).ext", then "name (conflict copy 2).ext" and so on:
// the first such path next to fullPath that is not on disk. The extension is
// the last component's; a dot in a folder name above does not count.
std::u16string ConflictCopyPath(const std::u16string& fullPath);

#pragma GCC visibility pop
