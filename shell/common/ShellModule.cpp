#include "shell/common/ShellModule.h"

#include <new>

#include "include/VorBaseImpl.h"
#include "platform/modules/Modules.h"
#include "platform/text/CaseMap.h"

namespace {

std::atomic<LONG> g_lockCount{0};

class CShellClassFactory final : public IClassFactory, public CShellObject {
public:
    explicit CShellClassFactory(const ShellClassEntry& entry) : m_entry(entry) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        if (iid != IID_IUnknown && iid != IID_IClassFactory) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        if (outer) {
            return CLASS_E_NOAGGREGATION;
        }
        return m_entry.create(iid, out);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ShellModuleLock();
        } else {
            ShellModuleUnlock();
        }
        return S_OK;
    }

private:
    const ShellClassEntry& m_entry;
};

RegReplacements Replacements() {
    const ShellModuleInfo& info = ThisShellModule();
    return {{u"MODULE", ShellModulePath()}, {u"APPID", info.appId}};
}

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
    return length > 0 && length <= MAX_PATH ? std::u16string(path, length) : std::u16string();
}

HRESULT ShellGetClassObject(REFCLSID classId, REFIID iid, void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    for (const ShellClassEntry& entry : ThisShellModule().classes) {
        if (entry.classId != classId) {
            continue;
        }
        auto* factory = new (std::nothrow) CShellClassFactory(entry);
        if (!factory) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = factory->QueryInterface(iid, out);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ShellCanUnloadNow() {
    return g_lockCount == 0 ? S_OK : S_FALSE;
}

HRESULT ShellRegisterServer() {
    const ShellModuleInfo& info = ThisShellModule();
    const RegReplacements map = Replacements();
    HRESULT hr = ApplyRegScript(info.appIdScript, map);
    for (size_t i = 0; SUCCEEDED(hr) && i < info.classes.size(); ++i) {
        hr = ApplyRegScript(info.classes[i].script, map);
    }
    return SUCCEEDED(hr) ? ApplyRegScript(info.typeLibScript, map) : hr;
}

HRESULT ShellUnregisterServer() {
    const ShellModuleInfo& info = ThisShellModule();
    const RegReplacements map = Replacements();
    HRESULT hr = S_OK;
    for (size_t i = 0; SUCCEEDED(hr) && i < info.classes.size(); ++i) {
        hr = RemoveRegScript(info.classes[i].script, map);
    }
    if (SUCCEEDED(hr)) {
        hr = RemoveRegScript(info.typeLibScript, map);
    }
    return SUCCEEDED(hr) ? RemoveRegScript(info.appIdScript, map) : hr;
}

HRESULT ShellInstall(BOOL install, const WCHAR* commandLine) {
    if (commandLine && EqualsNoCase(commandLine, u"user")) {
        SetPerUserRegistration(true);
    }
    if (!install) {
        return ShellUnregisterServer();
    }
    const HRESULT hr = ShellRegisterServer();
    if (FAILED(hr)) {
        ShellUnregisterServer();
    }
    return hr;
}

RegScript ClassScript(const std::u16string& classId, const std::u16string& description,
                      const std::u16string& progId, const std::u16string& versionIndependent,
                      const std::u16string& libId, bool programmable, bool appId) {
    RegScript script;
    script.push_back({HKEY_CLASSES_ROOT, progId, RegKeyKind::Owned, true, description, {}});
    script.push_back({HKEY_CLASSES_ROOT, progId + u"\\CLSID", RegKeyKind::Owned, true, classId, {}});
    script.push_back(
        {HKEY_CLASSES_ROOT, versionIndependent, RegKeyKind::Owned, true, description, {}});
    script.push_back({HKEY_CLASSES_ROOT, versionIndependent + u"\\CLSID", RegKeyKind::Owned, true,
                      classId, {}});
    script.push_back({HKEY_CLASSES_ROOT, versionIndependent + u"\\CurVer", RegKeyKind::Owned, true,
                      progId, {}});
    script.push_back({HKEY_CLASSES_ROOT, u"CLSID", RegKeyKind::NoRemove, false, {}, {}});
    const std::u16string key = u"CLSID\\" + classId;
    RegScriptKey classKey{HKEY_CLASSES_ROOT, key, RegKeyKind::ForceRemove, true, description, {}};
    if (appId) {
        classKey.values.push_back({u"AppID", u"%APPID%"});
    }
    script.push_back(classKey);
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\ProgID", RegKeyKind::Owned, true, progId, {}});
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\VersionIndependentProgID", RegKeyKind::Owned,
                      true, versionIndependent, {}});
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\InprocServer32", RegKeyKind::Owned, true,
                      u"%MODULE%", {{u"ThreadingModel", u"Apartment"}}});
    script.push_back({HKEY_CLASSES_ROOT, key + u"\\TypeLib", RegKeyKind::Owned, true, libId, {}});
    if (programmable) {
        script.push_back(
            {HKEY_CLASSES_ROOT, key + u"\\Programmable", RegKeyKind::ForceRemove, false, {}, {}});
    }
    return script;
}

RegScript AppIdScript(const std::u16string& name) {
    return {{HKEY_CLASSES_ROOT, u"AppID", RegKeyKind::NoRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, u"AppID\\%APPID%", RegKeyKind::Owned, true, name, {}},
            {HKEY_CLASSES_ROOT, u"AppID\\" + name + u".DLL", RegKeyKind::Owned, false, {},
             {{u"AppID", u"%APPID%"}}}};
}

RegScript TypeLibScript(const std::u16string& libId, const std::u16string& name) {
    const std::u16string key = u"TypeLib\\" + libId;
    return {{HKEY_CLASSES_ROOT, u"TypeLib", RegKeyKind::NoRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, key, RegKeyKind::ForceRemove, false, {}, {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0", RegKeyKind::Owned, true, name, {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0\\0\\win32", RegKeyKind::Owned, true, u"%MODULE%", {}},
            {HKEY_CLASSES_ROOT, key + u"\\1.0\\FLAGS", RegKeyKind::Owned, true, u"0", {}}};
}
