// Registration of the shell modules as data: a script is a list of keys, each
// under a root, with its default value, its named values and how
// unregistration treats it. Registering writes every key in order (a
// force-remove key is deleted first); unregistering goes backwards, deletes
// each key the module owns with its tree and, of a key it shares
// (no-remove), only the values the script writes there.
//
// Per-user mode writes the scripts' class-root keys under
// HKCU\Software\Classes; machine keys stay where they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/registry/Registry.h"

#pragma GCC visibility push(hidden)

enum class RegKeyKind { Owned, ForceRemove, NoRemove };

struct RegScriptKey {
    HKEY root;
    std::u16string path;
    RegKeyKind kind = RegKeyKind::Owned;
    // Written when hasDefault.
    bool hasDefault = false;
    std::u16string defaultValue;
    std::vector<std::pair<std::u16string, std::u16string>> values;
};

using RegScript = std::vector<RegScriptKey>;

// %NAME% in each text is replaced by its value.
using RegReplacements = std::vector<std::pair<std::u16string, std::u16string>>;

// Whether the process registers per user (set by DllInstall("user")).
void SetPerUserRegistration(bool perUser);
bool IsPerUserRegistration();

// The Win32 error as an HRESULT at the first failure; nothing is undone.
HRESULT ApplyRegScript(const RegScript& script, const RegReplacements& replacements);
HRESULT RemoveRegScript(const RegScript& script, const RegReplacements& replacements);

#pragma GCC visibility pop
