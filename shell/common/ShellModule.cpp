/*
 * Keeps the module's lock count, finds the module's own path and builds the registry scripts for a
 * class, an application id and a type library. The builders touch no registry: they return lists
 * of keys, with shared roots and parents ahead of the keys below them. %MODULE% and %APPID% stay
 * in the text as placeholders, to be replaced when a script is applied or removed.
 */
#include "shell/common/ShellModule.h"

#include "include/VorBaseImpl.h"
#include "platform/modules/Modules.h"

namespace {

// Atomic, because objects may be created and released on different threads without a common lock.
std::atomic<LONG> g_lockCount{0};

}  // namespace

void ShellModuleLock() {
    ++g_lockCount;
}

void ShellModuleUnlock() {
    --g_lockCount;
}

LONG ShellModuleLockCount() {
    return g_lockCount;
}

std::u16string ShellModulePath() {
    WCHAR path[MAX_PATH + 1] = {};
    const DWORD length = GetModuleFileNameW(GetThisModule(), path, MAX_PATH + 1);
    // A length of 0 means failure, and one above MAX_PATH means the name filled the whole buffer
    // and may be cut off. Both give an empty string instead of a partial path.
    return length > 0 && length <= MAX_PATH ? std::u16string(path, length) : std::u16string();
}

RegScript ClassScript(const std::u16string& classId, const std::u16string& description,
                      const std::u16string& progId, const std::u16string& versionIndependent,
                      const std::u16string& libId, bool programmable, bool appId) {
    RegScript script;
    // The fourth field is true just where the key has a default value, which is the text after it.
    script.push_back({HKEY_CLASSES_ROOT, progId, RegKeyKind::Owned, true, description, {}});
    script.push_back(
        {HKEY_CLASSES_ROOT, progId + u"\\CLSID", RegKeyKind::Owned, true, classId, {}});
    script.push_back(
        {HKEY_CLASSES_ROOT, versionIndependent, RegKeyKind::Owned, true, description, {}});
    script.push_back(
        {HKEY_CLASSES_ROOT, versionIndependent + u"\\CLSID", RegKeyKind::Owned, true, classId, {}});
    script.push_back(
        {HKEY_CLASSES_ROOT, versionIndependent + u"\\CurVer", RegKeyKind::Owned, true, progId, {}});
    // All registered classes share this root, so it is marked NoRemove and gets no value.
    script.push_back({HKEY_CLASSES_ROOT, u"CLSID", RegKeyKind::NoRemove, false, {}, {}});
    const std::u16string key = u"CLSID\\" + classId;
    RegScriptKey classKey{HKEY_CLASSES_ROOT, key, RegKeyKind::ForceRemove, true, description, {}};
    // Ties the class to the AppID\%APPID% key that AppIdScript writes.
    if (appId) {
        classKey.values.push_back({u"AppID", u"%APPID%"});
    }
    script.push_back(classKey);
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\ProgID", RegKeyKind::Owned, true, progId, {}});
    script.push_back({HKEY_CLASSES_ROOT,
                      key + u"\\VersionIndependentProgID",
                      RegKeyKind::Owned,
                      true,
                      versionIndependent,
                      {}});
    // COM finds the server through the default value, the module's path. Apartment asks for its
    // objects to be created in a single-threaded apartment.
    script.push_back({HKEY_CLASSES_ROOT,
                      key + u"\\InprocServer32",
                      RegKeyKind::Owned,
                      true,
                      u"%MODULE%",
                      {{u"ThreadingModel", u"Apartment"}}});
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\TypeLib", RegKeyKind::Owned, true, libId, {}});
    if (programmable) {
        script.push_back(
            {HKEY_CLASSES_ROOT, key + u"\\Programmable", RegKeyKind::ForceRemove, false, {}, {}});
    }
    return script;
}

RegScript AppIdScript(const std::u16string& name) {
    // The last key leads from the file name to the id: for the name "Foo" it is AppID\Foo.DLL with
    // the id as its AppID value.
    return {{HKEY_CLASSES_ROOT, u"AppID", RegKeyKind::NoRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, u"AppID\\%APPID%", RegKeyKind::Owned, true, name, {}},
            {HKEY_CLASSES_ROOT,
             u"AppID\\" + name + u".DLL",
             RegKeyKind::Owned,
             false,
             {},
             {{u"AppID", u"%APPID%"}}}};
}

RegScript TypeLibScript(const std::u16string& libId, const std::u16string& name) {
    const std::u16string key = u"TypeLib\\" + libId;
    // Below the version 1.0, the 0 is the neutral language and win32 the platform. The library's
    // path is the module itself.
    return {{HKEY_CLASSES_ROOT, u"TypeLib", RegKeyKind::NoRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, key, RegKeyKind::ForceRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0", RegKeyKind::Owned, true, name, {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0\\0\\win32", RegKeyKind::Owned, true, u"%MODULE%", {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0\\FLAGS", RegKeyKind::Owned, true, u"0", {}}};
}
