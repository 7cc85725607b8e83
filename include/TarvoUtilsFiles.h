// The client utilities that deal with files, paths, processes and the
// browser: file identity and size, silent copy and delete, recursive removal
// and listing, path joining, UTF-8 conversion, the environment, launching a
// program for the interactive user, opening a web address in the user's
// browser, and the bridge between persistable objects and memory streams.
// Stateless; callable from any thread. Nothing throws to the caller.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FileIdentity.h"
#include "platform/types/HResult.h"
#include "platform/types/WinTypes.h"
#include "vxlib/Include/VorPersist.h"

struct dirent;

#pragma GCC visibility push(hidden)

namespace NS_TARVO_UTILS {

// Files.

// The file's index (inode), last-write time as FILETIME and volume serial
// (low 32 bits of the device). Folders work too; a symbolic link is
// identified as itself, never as its target.
bool GetFileIdentity(const WCHAR* path, ULONGLONG& fileIndex, ULONGLONG& lastWriteTime,
                     DWORD& volumeSerial);
bool GetFileSize64(const WCHAR* path, ULONGLONG& sizeBytes);
// True only when both the ids and the 64-bit times differ.
bool IsDifferentFileVersion(ULONGLONG idA, DWORD timeALow, DWORD timeAHigh, ULONGLONG idB,
                            DWORD timeBLow, DWORD timeBHigh);
// The tick count in 5-second buckets.
DWORD TickBucket5s();
bool PathExists(const WCHAR* path);
// Removes a file, a link or a whole folder permanently, without asking.
bool DeletePathSilently(const WCHAR* path);
// Copies a file or a whole folder (links as links), without asking.
bool CopyPathSilently(const WCHAR* source, const WCHAR* destination);
// Removes the folder and everything in it, never descending into a link;
// appends what could not be removed to failures (folders with a final '\').
// False only when memory ran out.
bool DeleteFolderTree(const WCHAR* folder, std::vector<std::u16string>& failures);
// Whether an entry read from an open folder is a real folder (a link to one
// is not): the type the folder reports, or where the file system reports
// none, the entry's own status without following a link.
bool IsListedFolder(int folderFd, const struct dirent& entry);
// Full paths of the folder's entries, depth-first when recursive (a link to
// a folder is listed as a file and never entered).
void ListFolder(const WCHAR* folder, bool recursive, std::vector<std::u16string>& folders,
                std::vector<std::u16string>& files);
// One entry of a folder with who it is (its type in identity.isDirectory; a
// link is itself, never its target).
struct ListedItem {
    std::u16string path;
    std::u16string name;
    FileIdentity identity;
};
// The folder's entries, not recursive, each with its identity read from the
// open folder: one status call per entry and no second walk of its path. An
// entry whose identity cannot be read is traced and left out.
void ListFolderIdentities(const WCHAR* folder, std::vector<ListedItem>& items);
HRESULT GetUserProfileFolder(std::u16string& out);

// Paths and strings.

// folder + '\' + name (one backslash between); false for a null argument.
bool JoinPath(const WCHAR* folder, const WCHAR* name, std::u16string& out);
// A server path ('/'-separated) below a local base folder, or a path already
// below the base, as a local path; with the flag it ends in '\'. False, with
// out empty, for a null argument or a path that would leave the base.
bool MakeLocalPath(std::u16string& out, const WCHAR* path, const WCHAR* base,
                   bool trailingBackslash);
// Empty when the text is not valid UTF-8 (or UTF-16).
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);
// False, with out empty, for an unknown variable.
bool GetEnvironmentString(std::u16string& out, const WCHAR* name);

// Processes and browser.

// Starts the command line's program (no shell; the arguments split by the
// command-line rules) for the interactive user: a caller running as root
// starts it as the user of its login session, and refuses when there is none.
// 0, or the Windows error as 0x8007xxxx.
HRESULT LaunchMediumIntegrityProcess(const WCHAR* commandLine, const WCHAR* currentFolder);
// Whether the program a command line names (up to ".exe", or its first
// quoted or blank-separated element) exists.
bool CommandExecutableExists(const WCHAR* commandLine);
// Opens an http or https address in the user's browser; false for any other
// address or when nothing could open it.
bool GoToURL(const WCHAR* url);

// What opens an address when no browser command is registered: the desktop's
// opener, started without a shell. Tests put a recorder in its place; an
// empty function restores the default.
using UrlOpener = std::function<bool(const std::u16string& url)>;
void SetUrlOpener(UrlOpener opener);

// Persistable objects.

HRESULT SavePersistableToStream(IVorBase* object, IVorStream* stream);
// A new memory stream holding the object, handed out with a reference.
HRESULT SavePersistableToMemoryStream(IVorBase* object, IVorStream** stream);
HRESULT LoadPersistableFromStream(IVorStream* stream, IVorBase* object);

}  // namespace NS_TARVO_UTILS

#pragma GCC visibility pop
