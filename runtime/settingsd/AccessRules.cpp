/*
 * Decides who may read or write a settings or registry key. FoldPath turns a path into upper-case
 * names, ClassifyKey sorts those into a machine, shared or user area, and MayRead and MayWrite
 * weigh that area against the caller. The literals here are upper case, so unfolded names would
 * miss them and mostly land in the machine area. AreaCoversSubtree restates the branches of the
 * classifiers, so a change to one needs the same change in the other.
 */
#include "runtime/settingsd/AccessRules.h"

#include "platform/identity/Identity.h"
#include "platform/store/Store.h"
#include "platform/text/CaseMap.h"

namespace vxsettingsd {

namespace {

KeyArea UserArea(const std::u16string& sid) {
    return {Area::User, vxplat::UidForSidString(sid)};
}

KeyArea ClassifySettings(const FoldedPath& names) {
    if (names.empty()) {
        return {Area::Machine, {}};
    }
    if (names[0] == u"KX") {
        // KX\S-1-5-21-7 and all below it belong to that user, while KX\OPENID or KX alone is
        // shared.
        if (names.size() >= 2 && names[1].starts_with(u"S-1-")) {
            return UserArea(names[1]);
        }
        return {Area::Shared, {}};
    }
    if (names[0] == u"CONNECTIONS") {
        return {Area::Shared, {}};
    }
    if (names[0] == u"VOLATILE_DATA") {
        if (names.size() >= 2 && names[1] == u"KX") {
            // SYNCSTATE itself has three names and stays shared. From the fourth name on, the key
            // belongs to the user that name stands for.
            if (names.size() >= 4 && names[2] == u"SYNCSTATE") {
                return UserArea(names[3]);
            }
            return {Area::Shared, {}};
        }
        // VOLATILE_DATA itself is read by all and holds the shared branch.
        return {Area::Machine, {}};
    }
    return {Area::Machine, {}};
}

KeyArea ClassifyRegistry(const FoldedPath& names) {
    if (names.size() >= 2 && names[0] == u"HKEY_USERS") {
        return UserArea(names[1]);
    }
    return {Area::Machine, {}};
}

}  // namespace

KeyArea ClassifyKey(Hive hive, const FoldedPath& names) {
    return hive == Hive::Registry ? ClassifyRegistry(names) : ClassifySettings(names);
}

bool MayRead(Hive hive, const FoldedPath& names, const Caller& caller) {
    if (caller.privileged) {
        return true;
    }
    const KeyArea area = ClassifyKey(hive, names);
    if (area.area != Area::User) {
        return true;
    }
    // A user key without a known owner matches no uid, so only a privileged caller gets past this.
    return area.ownerUid.has_value() && *area.ownerUid == caller.uid;
}

bool MayWrite(Hive hive, const FoldedPath& names, const Caller& caller) {
    if (caller.privileged) {
        return true;
    }
    const KeyArea area = ClassifyKey(hive, names);
    switch (area.area) {
        case Area::Machine:
            return false;
        case Area::Shared:
            return true;
        case Area::User:
            return area.ownerUid.has_value() && *area.ownerUid == caller.uid;
    }
    return false;
}

bool AreaCoversSubtree(Hive hive, const FoldedPath& names) {
    if (hive == Hive::Registry) {
        if (names.empty()) {
            return false;
        }
        // HKEY_USERS alone is a machine key with user keys below it, so a right on it does not
        // cover its tree.
        return names[0] != u"HKEY_USERS" || names.size() >= 2;
    }
    if (names.empty()) {
        return false;
    }
    if (names[0] == u"KX") {
        // KX is shared but KX\S-1-... is not. One level down the area is settled for good.
        return names.size() >= 2;
    }
    if (names[0] == u"VOLATILE_DATA") {
        if (names.size() == 1) {
            return false;
        }
        if (names[1] != u"KX") {
            return true;
        }
        if (names.size() == 2) {
            return false;
        }
        // SYNCSTATE with three names is shared above user keys; with a fourth name the whole
        // branch has one owner.
        return names[2] != u"SYNCSTATE" || names.size() >= 4;
    }
    return true;
}

bool IsSecretValue(Hive hive, const FoldedPath& names, std::u16string_view foldedValueName) {
    if (hive != Hive::Settings) {
        return false;
    }
    // The proxy's password, under Connections\Proxy\HTTP and \HTTPS.
    if (names.size() == 3 && names[0] == u"CONNECTIONS" && names[1] == u"PROXY") {
        return foldedValueName == u"PASSWORD";
    }
    // The MAC key of the OpenID association.
    if (names.size() == 2 && names[0] == u"KX" && names[1] == u"OPENID") {
        return foldedValueName == u"OPENID.MAC_KEY";
    }
    return false;
}

bool FoldPath(std::u16string_view path, FoldedPath* names) {
    std::vector<std::u16string_view> split;
    if (vxstore::SplitKeyPath(path, &split) != ERROR_SUCCESS) {
        return false;
    }
    names->clear();
    for (const auto& name : split) {
        names->push_back(ToUpper(name));
    }
    return true;
}

bool IsBelow(const FoldedPath& inner, const FoldedPath& outer) {
    // Equal paths stop here too, so a key is not below itself.
    if (inner.size() <= outer.size()) {
        return false;
    }
    for (size_t i = 0; i < outer.size(); ++i) {
        // Whole names are compared, so KX\AB is not below KX\A.
        if (inner[i] != outer[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace vxsettingsd
