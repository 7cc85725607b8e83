// The entry points of one shell module, over its ThisShellModule(). Each
// module compiles this file itself: the description is the module's own.
#include <new>

#include "platform/text/CaseMap.h"
#include "shell/common/ShellModule.h"

namespace {

// Makes instances of one class entry. As a CShellObject the factory holds a module lock itself, so
// the module cannot report that it may unload while a client keeps one.
class CShellClassFactory final : public CShellObject, public IClassFactory {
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
        // The cast after this matters: IClassFactory is the second base, so a plain "this" stored
        // as void* would point at the CShellObject part.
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
    // Calls must be paired: a lock stays in the module's count until it is undone, even after this
    // factory is gone.
    HRESULT LockServer(BOOL lock) override {
        if (lock) {
            ShellModuleLock();
        } else {
            ShellModuleUnlock();
        }
        return S_OK;
    }

private:
    // Refers into the classes of ThisShellModule(), which must therefore outlive each factory and
    // not be reallocated.
    const ShellClassEntry& m_entry;
};

RegReplacements Replacements() {
    const ShellModuleInfo& info = ThisShellModule();
    return {{u"MODULE", ShellModulePath()}, {u"APPID", info.appId}};
}

}  // namespace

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
        // The factory starts with one reference. An accepted iid takes it to 2 and Release back to
        // 1, the caller's; a refused iid leaves 1, and Release destroys it.
        const HRESULT hr = factory->QueryInterface(iid, out);
        factory->Release();
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ShellCanUnloadNow() {
    return ShellModuleLockCount() == 0 ? S_OK : S_FALSE;
}

HRESULT ShellRegisterServer() {
    const ShellModuleInfo& info = ThisShellModule();
    const RegReplacements map = Replacements();
    // The first failure ends the sequence and is returned. Keys already written stay; ShellInstall
    // is what undoes them.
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
    // The application id goes last, since the class keys can refer to it.
    for (size_t i = 0; SUCCEEDED(hr) && i < info.classes.size(); ++i) {
        hr = RemoveRegScript(info.classes[i].script, map);
    }
    if (SUCCEEDED(hr)) {
        hr = RemoveRegScript(info.typeLibScript, map);
    }
    return SUCCEEDED(hr) ? RemoveRegScript(info.appIdScript, map) : hr;
}

HRESULT ShellInstall(BOOL install, const WCHAR* commandLine) {
    // Must come before either branch, so that registration and removal work on the same place.
    // Other command lines leave the setting as it is.
    if (commandLine && EqualsNoCase(commandLine, u"user")) {
        SetPerUserRegistration(true);
    }
    if (!install) {
        return ShellUnregisterServer();
    }
    const HRESULT hr = ShellRegisterServer();
    if (FAILED(hr)) {
        // Clears a partial registration. Its result is dropped so that the caller gets the
        // original error.
        ShellUnregisterServer();
    }
    return hr;
}
