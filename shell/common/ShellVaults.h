// The Windows user's vaults as the file-manager extensions see them: every
// account key under "KX\<SID>" with its LoginState, and every vault under it
// with its record, in the order the settings store lists them. Membership of
// a path is one rule for every extension: the path is the vault's folder or
// lies below it, comparing whole components without regard to case, however
// the stored folder ends.
#pragma once

#include <string>
#include <vector>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

struct ShellVault {
    std::u16string account;
    std::u16string vault;
    std::u16string name;
    // As stored; empty when the record could not be read or holds none.
    std::u16string syncFolder;
    bool loggedIn = false;
    bool bound = false;
    bool deleted = false;
    bool desktopSync = false;

    // Signed in, bound, not deleted and synced to this computer.
    bool IsActive() const { return loggedIn && bound && !deleted && desktopSync; }
};

// The process user's string SID; empty when it cannot be read.
std::u16string ShellUserSid();

// Every vault of the user's accounts. Reads that fail are traced and leave
// the vault's fields empty; only a failure to list the accounts fails.
HRESULT ListUserVaults(const std::u16string& sid, std::vector<ShellVault>& out);

// Whether path is folder or lies below it.
bool IsPathInVault(const std::u16string& path, const std::u16string& folder);

// The first vault (of those with a folder) that holds path; null for none.
const ShellVault* FindVaultOf(const std::vector<ShellVault>& vaults, const std::u16string& path);

#pragma GCC visibility pop
