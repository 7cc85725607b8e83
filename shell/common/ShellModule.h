// What the three in-process shell modules share: the module's lock count
// (live objects and class-object locks), the class table with one class
// object per class, and the entry points built from them (class objects,
// the unload test, registration through scripts, per-user install).
#pragma once

#include <atomic>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "shell/common/ShellRegistrar.h"
#include "vxlib/Include/ShellExtension.h"

#pragma GCC visibility push(hidden)

// The module's lock count.
void ShellModuleLock();
void ShellModuleUnlock();
LONG ShellModuleLockCount();

// Reference counting for the module's objects: each live object holds a lock.
// It is the first base of each class, so that the object starts with it.
class CShellObject {
public:
    CShellObject() { ShellModuleLock(); }
    CShellObject(const CShellObject&) = delete;
    CShellObject& operator=(const CShellObject&) = delete;
    virtual ~CShellObject() { ShellModuleUnlock(); }

protected:
    ULONG AddRefObject() { return ++m_refs; }
    ULONG ReleaseObject() {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// A new object of class T queried for iid; the creation's own reference is
// released, so a refused interface destroys the object.
template <class T, class... Args>
HRESULT CreateShellInstance(REFIID iid, void** out, Args&&... args) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    T* object = new (std::nothrow) T(std::forward<Args>(args)...);
    if (!object) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// One class of the module: its id, the creation of an instance (one
// reference, queried for iid) and its registration script.
struct ShellClassEntry {
    CLSID classId;
    HRESULT (*create)(REFIID iid, void** out);
    RegScript script;
};

struct ShellModuleInfo {
    std::u16string appId;  // empty for a module without an application-id script
    RegScript appIdScript;
    RegScript typeLibScript;
    std::vector<ShellClassEntry> classes;
};

// The module's description, defined once by each module.
const ShellModuleInfo& ThisShellModule();

HRESULT ShellGetClassObject(REFCLSID classId, REFIID iid, void** out);
HRESULT ShellCanUnloadNow();
HRESULT ShellRegisterServer();
HRESULT ShellUnregisterServer();
HRESULT ShellInstall(BOOL install, const WCHAR* commandLine);

// This module's file path, in Windows form.
std::u16string ShellModulePath();

// The keys every class script writes: the ProgIDs and the class key with its
// in-process server entry. programmable and appId add the Programmable key and
// the AppID value.
RegScript ClassScript(const std::u16string& classId, const std::u16string& description,
                      const std::u16string& progId, const std::u16string& versionIndependent,
                      const std::u16string& libId, bool programmable, bool appId);
RegScript AppIdScript(const std::u16string& name);
RegScript TypeLibScript(const std::u16string& libId, const std::u16string& name);

// Defines the module's exports from ThisShellModule().
#define VX_DEFINE_SHELL_MODULE_EXPORTS()                                              \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(      \
        REFCLSID classId, REFIID iid, void** out) {                                   \
        return ShellGetClassObject(classId, iid, out);                                \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {     \
        return ShellCanUnloadNow();                                                   \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {   \
        return ShellRegisterServer();                                                 \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() { \
        return ShellUnregisterServer();                                               \
    }

#define VX_DEFINE_SHELL_MODULE_INSTALL()                                  \
    extern "C" __attribute__((visibility("default"))) HRESULT DllInstall( \
        BOOL install, const WCHAR* commandLine) {                         \
        return ShellInstall(install, commandLine);                        \
    }

#pragma GCC visibility pop
