/*
 * Finds the folder a vault is to sync into, so that it does not overlap the folder of another
 * vault of the same user. ResolveSyncFolder prefers the path in the settings; otherwise it joins
 * parent and base name and, on a clash, adds the account's user name and then a number.
 * ChooseSyncFolder starts from a given folder and adds the user name straight away. Both rest on
 * two tests: the settings tell which folders other vaults use, and a marker file inside a folder
 * tells which vault it belongs to. Nothing here creates a folder or stores the chosen path.
 */
#include "include/SyncFolderUtils.h"

#include <vector>

#include "include/CatchConvention.h"
#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxIniFile.h"

namespace {

TraceSource Source() {
    // Registered on first use and then shared; the language makes this initialization happen once
    // even with several threads.
    static const TraceSource source = RegisterTraceSource("SyncFolderUtils");
    return source;
}

constexpr const WCHAR* kSourceFile = u"..\\include\\SyncFolderUtils";
constexpr const WCHAR* kRefusedCharacters = u"\\/:*?\"<>|";
constexpr const WCHAR* kDefaultFolderName = u"Tolvak Orve";
// Numbering starts at 2 because the unnumbered name counts as the first. The limit is exclusive,
// so the last number tried is 1999.
constexpr int kFirstNumber = 2;
constexpr int kNumberLimit = 2000;

bool IsFolderOnDisk(const std::u16string& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool EqualNoCase(const std::u16string& a, const WCHAR* b) {
    // Neither side may be null: a string_view cannot be built from a null pointer.
    return CompareNoCase(std::u16string_view(a), std::u16string_view(b)) == 0;
}

// Whether another vault of the user has a folder that equals, holds or lies
// inside folder; a failed walk of the settings throws.
bool FindOtherVaultFolder(const WCHAR* user, const WCHAR* vault, const std::u16string& folder) {
    CUserSettings userSettings(user);
    std::vector<std::u16string> accounts;
    if (FAILED(userSettings.EnumAccounts(accounts))) {
        return false;  // no accounts: nothing uses the folder
    }
    const CStringW candidate(folder);
    for (const std::u16string& account : accounts) {
        CUserSettingsKey accountKey(user, account.c_str());
        std::vector<std::u16string> vaults;
        if (FAILED(accountKey.EnumSubKeys(vaults))) {
            continue;
        }
        for (const std::u16string& other : vaults) {
            // The vault's own entry is no conflict. Only the vault id is compared, so an entry
            // with the same id under another account is passed over too.
            if (EqualNoCase(other, vault)) {
                continue;
            }
            CVaultSettings settings(user, account.c_str(), other.c_str());
            std::u16string otherFolder;
            if (FAILED(settings.GetSyncFolderPath(otherFolder)) || otherFolder.empty()) {
                continue;
            }
            const CStringW used(otherFolder);
            // Tested both ways because nesting clashes in either direction: D:\Work against
            // D:\Work\Notes is refused whichever of the two is the candidate.
            if (IsSameOrSubPath(candidate, used) || IsSameOrSubPath(used, candidate)) {
                Trace(Source(), TraceLevel::Info, u"%s is used by vault %s (%s)", folder, other,
                      otherFolder);
                return true;
            }
        }
    }
    return false;
}

// The result of a check: used, free, or the walk failed.
HRESULT FolderUse(const WCHAR* user, const WCHAR* vault, const std::u16string& folder) {
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, E_OUTOFMEMORY, [&] {
        return FindOtherVaultFolder(user, vault, folder) ? SYNCFOLDER_E_INUSE : S_OK;
    });
}

// A suffix appended to folder, bounded by MAX_PATH.
HRESULT AppendSuffix(std::u16string& folder, const std::u16string& suffix) {
    // The sum must stay below MAX_PATH to leave room for the terminating null: with a MAX_PATH of
    // 260, 250 + 9 characters pass and 250 + 10 do not. On failure folder is unchanged.
    if (folder.size() + suffix.size() >= MAX_PATH) {
        return SYNCFOLDER_E_TOOLONG;
    }
    folder += suffix;
    return S_OK;
}

}  // namespace

HRESULT ValidateFolderName(const WCHAR* name) {
    if (name == nullptr || *name == 0) {
        return SYNCFOLDER_E_EMPTY;
    }
    const std::u16string_view text(name);
    // Tested before the full stops, so a name with both problems, such as ".a:b", reports
    // SYNCFOLDER_E_BADCHAR. ResolveSyncFolder depends on this: it replaces a name with bad
    // characters but keeps one that merely begins or ends with a full stop.
    if (text.find_first_of(kRefusedCharacters) != std::u16string_view::npos) {
        return SYNCFOLDER_E_BADCHAR;
    }
    if (text.front() == u'.' || text.back() == u'.') {
        return SYNCFOLDER_E_FULLSTOP;
    }
    return S_OK;
}

HRESULT AppendAccountSuffix(const WCHAR* user, const WCHAR* account, std::u16string& folder) {
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, E_OUTOFMEMORY, [&] {
        CUserSettingsKey accountKey(user, account);
        std::u16string userName;
        HRESULT hr = accountKey.GetUserName(userName);
        if (FAILED(hr)) {
            TraceError(Source(), u"AppendAccountSuffix(%s): no user name (0x%08X)", account,
                       uint32_t(hr));
            return hr;
        }
        // The user name becomes part of a folder name, so a name with a backslash, for instance,
        // is refused here. The callers treat a bad character or a full stop as "go on without the
        // suffix".
        hr = ValidateFolderName(userName.c_str());
        if (FAILED(hr)) {
            Trace(Source(), TraceLevel::Info, u"AppendAccountSuffix: %s is no folder name",
                  userName);
            return hr;
        }
        const std::u16string suffix = FormatW(u" - %s", userName);
        const size_t slash = folder.rfind(u'\\');
        const std::u16string_view last = slash == std::u16string::npos
                                             ? std::u16string_view(folder)
                                             : std::u16string_view(folder).substr(slash + 1);
        // Only the last path component is searched, so a parent folder with the same text does not
        // count. For user name "ann", "Notes - ann" has the suffix at position 5 and is refused,
        // and so is the numbered "Notes - ann (2)". Position 0 does not count, as nothing would
        // precede the suffix.
        const size_t at = last.find(suffix);
        if (at != std::u16string_view::npos && at > 0) {
            Trace(Source(), TraceLevel::Info, u"AppendAccountSuffix: %s has the suffix already",
                  folder);
            return SYNCFOLDER_E_HASSUFFIX;
        }
        return AppendSuffix(folder, suffix);
    });
}

bool IsVaultMarkerFolder(const WCHAR* vault, const std::u16string& folder) {
    if (vault == nullptr) {
        return false;
    }
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, false, [&] {
        CStringW marker(folder);
        if (!PathAppendInPlace(marker, u".kx.cache") || !PathAppendInPlace(marker, u"orve.ini")) {
            return false;
        }
        const DWORD attributes = GetFileAttributesW(marker);
        // The marker has to be an existing file; a directory of that name proves nothing.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return false;
        }
        WCHAR id[MAX_PATH] = {};
        vxLib::ReadIniFileString(u"Orve", u"VID", u"0", id, MAX_PATH, marker);
        return CompareNoCase(std::u16string_view(id), std::u16string_view(vault)) == 0;
    });
}

bool IsFolderUsedByOtherVault(const WCHAR* user, const WCHAR* vault, const std::u16string& folder) {
    // A check that failed also gives false here. Callers that must tell "free" from "could not be
    // checked" use CheckFolderFree.
    return FolderUse(user, vault, folder) == SYNCFOLDER_E_INUSE;
}

HRESULT CheckFolderFree(const WCHAR* user, const WCHAR* vault, const std::u16string& folder) {
    return FolderUse(user, vault, folder);
}

bool MakeUniqueFolderName(const WCHAR* user, const WCHAR* vault, std::u16string& folder) {
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, false, [&] {
        for (int n = kFirstNumber; n < kNumberLimit; ++n) {
            // Each round starts again from the original folder, so the numbers do not pile up as
            // "Notes (2) (3)".
            std::u16string candidate = folder;
            if (FAILED(AppendSuffix(candidate, FormatW(u" (%d)", n)))) {
                // Later numbers are at least as long, so trying on would be pointless.
                return false;
            }
            const HRESULT use = CheckFolderFree(user, vault, candidate);
            // A failed check says nothing about the candidate, and it ends the search instead of
            // being taken for "in use".
            if (use == E_OUTOFMEMORY) {
                return false;
            }
            // A folder on disk that is not this vault's would mix two trees.
            const bool onDisk = GetFileAttributesW(candidate.c_str()) != INVALID_FILE_ATTRIBUTES;
            // Anything on disk blocks the name, a plain file included, unless it is a folder with
            // this vault's marker, which is taken up again. If "Notes (2)" belongs to another
            // vault and "Notes (3)" exists without the marker, an unused "Notes (4)" is chosen.
            if (use == S_OK && (!onDisk || IsVaultMarkerFolder(vault, candidate))) {
                folder = std::move(candidate);
                return true;
            }
        }
        Trace(Source(), TraceLevel::Warning, u"MakeUniqueFolderName: no free name for %s", folder);
        return false;
    });
}

bool ChooseSyncFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                      std::u16string& folder) {
    const HRESULT suffixed = AppendAccountSuffix(user, account, folder);
    // A user name that cannot be part of a folder name is tolerated, and folder goes on without
    // it. Other failures end the choice, among them a missing user name, a path that is too long
    // and a suffix already present.
    if (FAILED(suffixed) && suffixed != SYNCFOLDER_E_BADCHAR && suffixed != SYNCFOLDER_E_FULLSTOP) {
        return false;
    }
    const HRESULT use = CheckFolderFree(user, vault, folder);
    if (use == S_OK) {
        return true;
    }
    // Numbers are added to the folder as it now stands, so the result can be "Notes - ann (2)".
    // When this returns false, folder may already carry the suffix.
    return use == SYNCFOLDER_E_INUSE && MakeUniqueFolderName(user, vault, folder);
}

bool IsOwnSuffixedFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                         const std::u16string& folder) {
    if (user == nullptr || account == nullptr || vault == nullptr) {
        return false;
    }
    // Works on a copy: the question is about the suffixed neighbour of folder, and the caller's
    // path stays as it is.
    std::u16string suffixed = folder;
    if (FAILED(AppendAccountSuffix(user, account, suffixed))) {
        return false;
    }
    // True only if no other vault uses the suffixed folder, it exists, and its marker names this
    // vault.
    return CheckFolderFree(user, vault, suffixed) == S_OK && IsFolderOnDisk(suffixed) &&
           IsVaultMarkerFolder(vault, suffixed);
}

bool ResolveSyncFolder(const WCHAR* user, const WCHAR* account, const WCHAR* vault,
                       const WCHAR* parent, const WCHAR* baseName, std::u16string& out) {
    if (user == nullptr || account == nullptr || vault == nullptr || parent == nullptr ||
        baseName == nullptr) {
        return false;
    }
    return CallRecordingFailures(Source(), kSourceFile, __LINE__, false, [&] {
        CVaultSettings settings(user, account, vault);
        std::u16string stored;
        // A stored path is returned as it is, without a look at the disk or at other vaults, so a
        // vault keeps its folder once one is recorded.
        if (SUCCEEDED(settings.GetSyncFolderPath(stored)) && !stored.empty()) {
            out = std::move(stored);
            return true;
        }
        if (!IsFolderOnDisk(parent)) {
            Trace(Source(), TraceLevel::Info, u"ResolveSyncFolder: no parent folder %s", parent);
            return false;
        }
        CStringW name(baseName);
        name.Trim();
        const HRESULT valid = ValidateFolderName(name);
        // A name of full stops alone would name the parent or its parent.
        const bool onlyFullStops =
            !name.IsEmpty() && name.Str().find_first_not_of(u'.') == std::u16string::npos;
        // SYNCFOLDER_E_FULLSTOP alone does not lead to the default name: ".notes" is kept, while
        // "..", "a/b" and a name of blanks are replaced.
        if (name.IsEmpty() || valid == SYNCFOLDER_E_BADCHAR || onlyFullStops) {
            std::u16string fallback;
            if (!LoadDefaultFolderName(fallback)) {
                return false;
            }
            name = fallback;
        }
        CStringW joined(parent);
        if (!PathAppendInPlace(joined, name)) {
            return false;
        }
        std::u16string candidate = joined.Str();
        const HRESULT use = CheckFolderFree(user, vault, candidate);
        // Only "free" and "in use" are answers to work with; on any other result out stays
        // untouched.
        if (use != S_OK && use != SYNCFOLDER_E_INUSE) {
            return false;
        }
        // The suffix is needed when another vault uses the plain folder. It is also needed when
        // the plain folder exists without this vault's marker while the suffixed one carries it,
        // which leads the vault back to its earlier folder. An existing folder without a marker is
        // otherwise accepted as it is.
        const bool needsSuffix =
            use == SYNCFOLDER_E_INUSE ||
            (IsFolderOnDisk(candidate) && !IsVaultMarkerFolder(vault, candidate) &&
             IsOwnSuffixedFolder(user, account, vault, candidate));
        if (!needsSuffix) {
            out = std::move(candidate);
            return true;
        }
        const HRESULT suffixed = AppendAccountSuffix(user, account, candidate);
        if (FAILED(suffixed) && suffixed != SYNCFOLDER_E_BADCHAR &&
            suffixed != SYNCFOLDER_E_FULLSTOP) {
            return false;
        }
        // For parent D:\Vaults, base name "Notes" and user name "ann", this tries "D:\Vaults\Notes
        // - ann" and then "D:\Vaults\Notes - ann (2)". If the suffix could not be added, candidate
        // is still the folder in use, the check fails again, and numbering starts from the plain
        // name.
        if (CheckFolderFree(user, vault, candidate) == S_OK ||
            MakeUniqueFolderName(user, vault, candidate)) {
            out = std::move(candidate);
            return true;
        }
        return false;
    });
}

bool LoadDefaultFolderName(std::u16string& name) {
    // The module's string table holds one text for this unit.
    name = kDefaultFolderName;
    return true;
}
