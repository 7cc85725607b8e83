/*
 * Builds a snapshot of a user's vaults from the settings store and finds the vault a path lies in.
 * ListUserVaults walks the accounts and then the subkeys of each, making one entry per subkey;
 * FindVaultOf searches such a list without going back to the store. A caller that needs the
 * current state has to list again.
 */
#include "shell/common/ShellVaults.h"

#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ShellVaults");

}  // namespace

std::u16string ShellUserSid() {
    std::u16string sid;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        sid.clear();
    }
    return sid;
}

HRESULT ListUserVaults(const std::u16string& sid, std::vector<ShellVault>& out) {
    out.clear();
    CUserSettings user(sid.c_str());
    std::vector<std::u16string> accounts;
    HRESULT hr = user.EnumAccounts(accounts);
    if (FAILED(hr)) {
        // A user without a key has no accounts.
        TraceWarning(kTrace, u"no accounts listed: 0x%08X", uint32_t(hr));
        return hr;
    }
    CSettingsUtils settings;
    if (FAILED(hr = settings.Init())) {
        return hr;
    }
    for (const std::u16string& account : accounts) {
        CUserSettingsKey key(sid.c_str(), account.c_str());
        bool loggedIn = false;
        // An unreadable login state counts as signed out, which makes IsActive() false for every
        // vault of this account.
        if (FAILED(key.GetLoginState(loggedIn))) {
            loggedIn = false;
        }
        std::vector<std::u16string> vaults;
        const std::u16string accountPath = u"\\KX\\" + sid + u"\\" + account;
        // An account whose subkeys cannot be listed adds no vaults; the other accounts are still
        // read.
        if (FAILED(settings.EnumSubKeys(accountPath.c_str(), vaults))) {
            continue;
        }
        for (const std::u16string& vaultId : vaults) {
            ShellVault entry;
            entry.account = account;
            entry.vault = vaultId;
            entry.loggedIn = loggedIn;
            CVaultSettings vaultSettings(sid.c_str(), account.c_str(), vaultId.c_str());
            CVaultRecord record;
            // A failure here stays with this one vault: the entry is still added, and the function
            // ends with S_OK.
            hr = vaultSettings.Load(record);
            if (FAILED(hr)) {
                // The folder alone still places paths; the vault is not active.
                TraceWarning(kTrace, u"vault %s not read: 0x%08X", vaultId.c_str(), uint32_t(hr));
                if (FAILED(vaultSettings.GetSyncFolderPath(entry.syncFolder))) {
                    entry.syncFolder.clear();
                }
            } else {
                entry.name = record.VaultName;
                entry.syncFolder = record.SyncFolderPath;
                entry.bound = record.BindState != 0;
                entry.deleted = record.VaultDeleted != 0;
                entry.desktopSync = record.DesktopSyncState != 0;
            }
            out.push_back(std::move(entry));
        }
    }
    return S_OK;
}

bool IsPathInVault(const std::u16string& path, const std::u16string& folder) {
    // The test for an empty folder keeps a vault with no known folder from matching a path.
    return !folder.empty() && !path.empty() && IsSameOrSubPath(CStringW(path), CStringW(folder));
}

// The result points into the caller's vector, so it is valid only while that vector lives
// unchanged. List order decides, not depth: with C:\A listed before C:\A\B, the path C:\A\B\f
// gives the vault of C:\A.
const ShellVault* FindVaultOf(const std::vector<ShellVault>& vaults, const std::u16string& path) {
    for (const ShellVault& vault : vaults) {
        if (IsPathInVault(path, vault.syncFolder)) {
            return &vault;
        }
    }
    return nullptr;
}
