// The text vxsyncctl follow prints for a record of the client's event log.
#pragma once
#include <string>
#include <string_view>

// The message with every Windows-form path in it ("C:\home\ann\Orve\a.txt")
// turned into its host form ("/home/ann/Orve/a.txt") through the process's
// drive map, so that the user sees the paths of their own system. Names on
// the host never hold "\" (such a name has no Windows form), so every
// backslash after a mapped drive's root is a separator; a drive that is not
// mapped is left as it stands.
std::u16string HostFormMessage(std::u16string_view message);
