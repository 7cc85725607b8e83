// The texts of the user-session plug-in by string id, from its resource
// modules, and the two ways they are filled: printf style (the project's
// formatter) and message style ("%1", "%2" inserts).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/types/WinTypes.h"

#pragma GCC visibility push(hidden)

// The text of id: from the plug-in's resource modules in their order, then
// the product's resource module; empty (and false, traced) for an id none
// holds.
bool LoadTarvoString(UINT id, std::u16string& out);
std::u16string TarvoString(UINT id);

// Replaces "%1" to "%9" with the inserts (a missing insert leaves its marker
// as it stands) and "%%" with "%".
std::u16string FormatInserts(std::u16string_view format,
                             std::initializer_list<std::u16string_view> inserts);

#pragma GCC visibility pop
