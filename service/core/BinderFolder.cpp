// The sync folder of a bound vault: reuse of the vault's own folder, a
// foreign folder of the same name moved aside, the client's hidden folder
// inside it with the marker that ties the folder to the vault, and the
// vault's SyncFolderPath. What the service creates in a user's folder belongs
// to the owner of the folder it was created in.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "include/SettingsAccess.h"
#include "include/SyncFolderUtils.h"
#include "include/VaultSettings.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "service/core/Binder.h"
#include "service/core/BinderShared.h"
#include "vxlib/Runtime/vxErrorReport.h"

using namespace binder;
namespace bk = binderkeys;

namespace {

constexpr const WCHAR* kSourceFile = u"service\\core\\BinderFolder";
constexpr const WCHAR* kCacheFolderName = u".kx.cache";
constexpr const WCHAR* kMarkerName = u"orve.ini";

// A plain file at path counts as much as a folder, and a failed query reads as absent. The answer
// is a snapshot, so callers must still cope with a path that appears or vanishes before their next
// step.
bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Adds a backslash unless folder already ends in a separator: "D:\Docs" and "orve.ini" give
// "D:\Docs\orve.ini", while "D:\" gets no second one. An empty folder gives the bare name.
std::u16string Child(const std::u16string& folder, const WCHAR* name) {
    std::u16string path = folder;
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') {
        path += u'\\';
    }
    return path + name;
}

// ERROR_SUCCESS when made, ERROR_ALREADY_EXISTS when something is there, else
// the Win32 error.
DWORD MakeFolder(const std::u16string& path) {
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        return host.error;
    }
    // mkdir makes a single level, so the parent must exist already. The process umask narrows the
    // mode.
    if (mkdir(host.hostPath.c_str(), 0777) == 0) {
        return ERROR_SUCCESS;
    }
    // errno has to be read before another call can change it.
    return Win32FromErrno(errno);
}

// Gives path to the owner of folder, as a file made there by its owner would
// be; a failure is only traced (the service may not have the right).
void GiveToOwnerOf(const std::u16string& path, const std::u16string& folder) {
    FileStat64 owner;
    // Without the owner of folder there is nobody to give path to, so it keeps the owner it was
    // created with.
    if (StatFileW(folder, owner) != ERROR_SUCCESS) {
        return;
    }
    const DWORD error = SetFileUnixOwner(path, owner.uid, owner.gid);
    if (error != ERROR_SUCCESS) {
        TraceWarning(kTrace, u"%s not given to its folder's owner: %u", path, error);
    }
}

// "D:\Sync\Docs" gives "D:\Sync". Both separators count; text without one gives an empty parent,
// and a trailing separator is merely cut off, so "D:\Sync\" also gives "D:\Sync".
std::u16string ParentOf(const std::u16string& path) {
    const size_t last = path.find_last_of(u"\\/");
    return last == std::u16string::npos ? std::u16string() : path.substr(0, last);
}

}  // namespace

// SetUpSyncFolder asks this before it touches an existing folder: true keeps the folder in place,
// false makes it a foreign one to be moved aside.
bool CBinder::IsFolderOfVault(const std::u16string& vaultId, const std::u16string& folder) {
    return IsVaultMarkerFolder(vaultId.c_str(), folder);
}

// Takes the first free name made of the folder's path, ".old-" and a number from 0 up: with
// "Docs.old-0" taken, "Docs" becomes "Docs.old-1". One move is attempted; if it fails, the error
// goes back to SetUpSyncFolder, which then looks for another path.
HRESULT CBinder::RenameFolderAside(const std::u16string& folder) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        for (int n = 0; n < INT_MAX; ++n) {
            std::u16string candidate;
            if (!TryFormatW(candidate, u"%s.old-%d", folder, n)) {
                return E_OUTOFMEMORY;
            }
            if (Exists(candidate)) {
                continue;
            }
            // Flags of 0 forbid replacing a target, so a candidate that appears after the check
            // makes the move fail instead of being overwritten.
            if (MoveFileExW(folder.c_str(), candidate.c_str(), 0)) {
                TraceInfo(kTrace, u"%s moved aside to %s", folder, candidate);
                return S_OK;
            }
            // Read before the report and the trace, either of which could change the thread's last
            // error.
            const DWORD error = GetLastError();
            const HRESULT hr = HRESULT_FROM_WIN32(error);
            vxLib::CErrorReport().Report(__builtin_return_address(0), hr, 1);
            TraceError(kTrace, u"%s not moved aside: %u", folder, error);
            return hr;
        }
        return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    });
}

HRESULT CBinder::WriteOrveIni(const std::u16string& vaultId, const std::u16string& cacheFolder) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        const std::u16string marker = Child(cacheFolder, kMarkerName);
        const HostPathResult host = WindowsPathToHost(marker);
        if (!host.Ok()) {
            return HRESULT_FROM_WIN32(host.error);
        }
        // An id that cannot be converted is refused before a file is opened, so an earlier marker
        // stays as it was.
        const std::optional<std::string> id = Utf16ToUtf8(vaultId);
        if (!id) {
            return E_INVALIDARG;
        }
        // The marker is the binder's alone: written whole beside the old one
        // and renamed over it, so that a failed write never leaves a marker
        // that names no vault.
        const std::string text = "[Orve]\r\nVID=" + *id + "\r\n";
        const std::string temporary = host.hostPath + ".new";
        DWORD error = ERROR_SUCCESS;
        {
            // Binary mode writes the line ends exactly as they stand in text.
            std::FILE* file = std::fopen(temporary.c_str(), "wb");
            if (!file) {
                error = Win32FromErrno(errno);
            } else {
                const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
                // fclose can overwrite errno, so the reason for a short write is saved first.
                // fclose is checked as well, because buffered data may reach the disk only then
                // and fail there.
                const int savedErrno = errno;
                if (std::fclose(file) != 0 || !written) {
                    error = Win32FromErrno(written ? errno : savedErrno);
                    if (error == ERROR_SUCCESS) {
                        error = ERROR_DISK_FULL;  // a short write without a reason
                    }
                }
            }
        }
        // The temporary lies in the same folder as the marker, so this is a rename within one file
        // system, which replaces the old marker in one step.
        if (error == ERROR_SUCCESS && std::rename(temporary.c_str(), host.hostPath.c_str()) != 0) {
            error = Win32FromErrno(errno);
        }
        if (error != ERROR_SUCCESS) {
            std::remove(temporary.c_str());
            TraceError(kTrace, u"Marker %s not written: %u", marker, error);
            return HRESULT_FROM_WIN32(error);
        }
        return S_OK;
    });
}

HRESULT CBinder::StoreSyncFolderPath(const std::u16string& userSid, const std::u16string& accountId,
                                     const std::u16string& vaultId, const std::u16string& folder) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string stored;
        // An unreadable setting ends the call before the comparison, so nothing is written over a
        // value that could not be seen.
        const HRESULT hr = settings.GetSyncFolderPath(stored);
        if (FAILED(hr)) {
            TraceError(kTrace, u"SyncFolderPath of vault %s not read: 0x%08X", vaultId,
                       uint32_t(hr));
            return hr;
        }
        // Case is ignored: with "D:\Docs" stored, a folder of "d:\docs" causes no write and the
        // stored spelling stays.
        if (CompareNoCase(std::u16string_view(stored), std::u16string_view(folder)) == 0) {
            return S_OK;
        }
        return settings.SetSyncFolderPath(folder.c_str());
    });
}

// Settles the path first, then makes the sync folder, the cache folder in it and the marker in
// that, since each needs the one before. The path is stored last, so the settings are not pointed
// at a folder that could not be made.
HRESULT CBinder::SetUpSyncFolder(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& vaultId, const std::u16string& vaultName,
                                 const std::u16string& baseFolder) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string path;
        if (!ResolveSyncFolder(userSid.c_str(), accountId.c_str(), vaultId.c_str(),
                               baseFolder.c_str(), vaultName.c_str(), path)) {
            TraceError(kTrace, u"No sync folder path for vault %s", vaultId);
            return E_FAIL;
        }
        bool alternativeTaken = false;
        // Runs at most twice. A foreign folder is moved aside; if that fails, the second pass
        // examines the alternative path in the same way, and alternativeTaken turns a second
        // failed move into the result of the call.
        while (Exists(path)) {
            if (IsFolderOfVault(vaultId, path)) {
                break;  // the vault's own folder, whatever it holds
            }
            CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
            // Cleared before the move is tried, so it applies whether the foreign folder is moved,
            // avoided or taken over. A failure here does not stop the setup.
            const HRESULT reset = settings.SetUseDeltaSyncForInitialSync(0);
            if (FAILED(reset)) {
                TraceError(kTrace, u"UseDeltaSyncForInitialSync of %s not cleared: 0x%08X", vaultId,
                           uint32_t(reset));
            }
            const HRESULT moved = RenameFolderAside(path);
            if (SUCCEEDED(moved)) {
                break;
            }
            if (alternativeTaken) {
                return moved;
            }
            // Starts as a copy, so path still names the original folder if no alternative is found
            // and that folder is taken over.
            std::u16string alternative = path;
            if (!ChooseSyncFolder(userSid.c_str(), accountId.c_str(), vaultId.c_str(),
                                  alternative)) {
                TraceWarning(kTrace, u"%s can neither be moved nor avoided: taken over", path);
                break;
            }
            path = std::move(alternative);
            alternativeTaken = true;
        }

        // Ownership is handed on just for a folder made here; a reused or taken-over one keeps its
        // owner. A folder that appears between the check and mkdir is treated like one that was
        // there before.
        DWORD error = Exists(path) ? ERROR_ALREADY_EXISTS : MakeFolder(path);
        if (error == ERROR_SUCCESS) {
            GiveToOwnerOf(path, ParentOf(path));
        } else if (error != ERROR_ALREADY_EXISTS) {
            TraceError(kTrace, u"Sync folder %s not made: %u", path, error);
            return HRESULT_FROM_WIN32(error);
        }

        const std::u16string cacheFolder = Child(path, kCacheFolderName);
        error = Exists(cacheFolder) ? ERROR_ALREADY_EXISTS : MakeFolder(cacheFolder);
        if (error == ERROR_SUCCESS) {
            // Its leading full stop is what hides a folder on this system.
            GiveToOwnerOf(cacheFolder, path);
        } else if (error != ERROR_ALREADY_EXISTS) {
            TraceError(kTrace, u"Cache folder %s not made: %u", cacheFolder, error);
            return HRESULT_FROM_WIN32(error);
        }

        // A missing marker does not fail the setup. The marker is a new file after each write, so
        // it needs its owner set even in a reused cache folder. The owner comes from path, which
        // gives the right one even if the cache folder still belongs to the service.
        if (SUCCEEDED(WriteOrveIni(vaultId, cacheFolder))) {
            GiveToOwnerOf(Child(cacheFolder, kMarkerName), path);
        }
        return StoreSyncFolderPath(userSid, accountId, vaultId, path);
    });
}

// Takes the entry made by BuildVaultEntry, sets up the folder and then settles the account's and
// vault's state. A folder failure clears BindState here, so callers need not undo it for that
// case.
HRESULT CBinder::SetUpVaultFolder(const std::u16string& userSid, const std::u16string& accountId,
                                  const std::u16string& baseFolder, IVorDataObject* entry) {
    if (userSid.empty() || accountId.empty() || baseFolder.empty() || !entry) {
        return E_INVALIDARG;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string name;
        int64_t id = 0;
        if (!ReadString(entry, bk::kEntryName, name) || !ReadNumber(entry, bk::kEntryVaultId, id)) {
            return E_FAIL;
        }
        // The id was stored as an unsigned number, hence the cast back. The formatted text is part
        // of the settings key, so it must be built the same way wherever the vault is addressed.
        const std::u16string vaultId = FormatVaultId(uint64_t(id));
        HRESULT result = SetUpSyncFolder(userSid, accountId, vaultId, name, baseFolder);
        const bool bound = SUCCEEDED(result);
        if (bound) {
            // A failure to set the login state is traced and leaves the bind successful.
            const HRESULT hr =
                CUserSettingsKey(userSid.c_str(), accountId.c_str()).SetLoginState(true);
            if (FAILED(hr)) {
                TraceError(kTrace, u"LoginState of %s not set: 0x%08X", accountId, uint32_t(hr));
            }
        } else {
            TraceError(kTrace, u"No sync folder for vault %s: 0x%08X", vaultId, uint32_t(result));
            CVaultSettings(userSid.c_str(), accountId.c_str(), vaultId.c_str()).SetBindState(false);
        }
        // Both outcomes are reported, but the event is raised for a bound vault alone, after its
        // path and login state were handled. The event's own result becomes the result of the
        // call.
        ReportBind(bound);
        if (bound) {
            result = RaiseVaultEvent(kVaultEventBound, userSid, accountId, vaultId);
        }
        return result;
    });
}
