// The parent and the name of a path, also of a cache path in the unique
// placeholder form (name, colon, GUID) that a new server item gets when its
// name collided.
#pragma once

#include <string>

#pragma GCC visibility push(hidden)

// S_OK with the text before the last backslash; E_INVALIDARG when the path
// has none.
int32_t GetParentOfUniquePath(const std::u16string& path, std::u16string& parent);

#pragma GCC visibility pop
