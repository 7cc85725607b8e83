// Who may read and write which keys of the daemon's stores, by the caller's
// uid:
//
//   machine keys (HKEY_LOCAL_MACHINE; WMB, VxClient, and every settings key
//     not named below): written by root, read by all;
//   a user's keys (HKEY_USERS\<SID>; KX\<SID> and
//     VOLATILE_DATA\KX\SyncState\<SID>, and below): that user and root;
//   shared keys (the other KX keys, Connections, VOLATILE_DATA\KX): all;
//   secret values (the proxy password, the OpenID association key): written
//     as their key, read by their writer and root.
//
// "Root" is the privileged caller: uid 0, or the daemon's own user when it
// runs unprivileged (and then serves no one else). Names are folded (upper
// case) key names from the root of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings_client/SettingsProtocol.h"

namespace vxsettingsd {

using vxsettings::Hive;
using FoldedPath = std::vector<std::u16string>;

enum class Area { Machine, User, Shared };

struct KeyArea {
    Area area = Area::Machine;
    // For Area::User: the user whose SID names the key; none for a SID that
    // names no user of this machine (only root may touch it).
    std::optional<uint32_t> ownerUid;
};

struct Caller {
    uint32_t uid = 0;
    bool privileged = false;
    // The process that connected (SO_PEERCRED); 0 when unknown.
    uint32_t pid = 0;
};

KeyArea ClassifyKey(Hive hive, const FoldedPath& names);
bool MayRead(Hive hive, const FoldedPath& names, const Caller& caller);
bool MayWrite(Hive hive, const FoldedPath& names, const Caller& caller);
// True when every key below names falls in the same area as names itself, so
// that a right on names covers its whole tree.
bool AreaCoversSubtree(Hive hive, const FoldedPath& names);
// Whether the value (folded name) of this key is a secret one.
bool IsSecretValue(Hive hive, const FoldedPath& names, std::u16string_view foldedValueName);

// Splits and folds a key path; false when it is not a valid path.
bool FoldPath(std::u16string_view path, FoldedPath* names);
// True when inner lies strictly below outer.
bool IsBelow(const FoldedPath& inner, const FoldedPath& outer);

}  // namespace vxsettingsd
