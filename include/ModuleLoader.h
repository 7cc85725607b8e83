// Loading a module of the object scheme and creating objects in it by object
// id, through its GetFactory export; the runtime's own modules are loaded from
// the runtime folder.
#pragma once

#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorFactory.h"

#pragma GCC visibility push(hidden)

// The runtime's modules that the client code loads (positions 1, 24, 25 and 26
// of the runtime's module table).
inline constexpr const WCHAR* kRuntimeModuleSettings = u"vxSet.dll";
inline constexpr const WCHAR* kRuntimeModuleIpc = u"vxIPC.dll";
inline constexpr const WCHAR* kRuntimeModuleGlobalEvents = u"vxGEvt.dll";
inline constexpr const WCHAR* kRuntimeModuleJobManager = u"vxJobMgr.dll";

// The runtime-folder query: the folder into buffer, sizeBytes the buffer's size
// going in and the size needed (terminator included) coming back; false on
// failure, with the size needed when the buffer was too small.
using RuntimeRootQuery = bool (*)(WCHAR* buffer, DWORD* sizeBytes);
// Replaces the query of this module (null restores the runtime's).
void SetRuntimeRootQuery(RuntimeRootQuery query);
// The runtime folder as text without a trailing backslash; false when unknown.
bool GetRuntimeFolder(std::u16string& folder);

class CModuleLoader {
public:
    CModuleLoader() = default;
    CModuleLoader(const CModuleLoader&) = delete;
    CModuleLoader& operator=(const CModuleLoader&) = delete;
    virtual ~CModuleLoader();

    HRESULT Load(const WCHAR* path);
    HRESULT LoadFromRuntimeFolder(const WCHAR* fileName);
    HRESULT CreateObject(REFCLSID objectId, REFIID iid, void** out);
    void Unload();

    bool IsLoaded() const { return m_getFactory != nullptr; }
    HMODULE GetModule() const { return m_module; }
    // The loaded module's GetObjectCount; -1 when not loaded.
    LONG GetObjectCount() const { return m_getObjectCount ? m_getObjectCount() : -1; }

protected:
    // The file's path in the runtime's folder; the result codes of
    // LoadFromRuntimeFolder (it may throw std::bad_alloc).
    static HRESULT RuntimeModulePath(const WCHAR* fileName, std::u16string& path);

private:
    HMODULE m_module = nullptr;
    PFN_GetFactory m_getFactory = nullptr;
    PFN_GetObjectCount m_getObjectCount = nullptr;
};

// A loader bound to the settings module.
class CSettingsManagerRef : public CModuleLoader {
public:
    // Creates a settings manager of vxSet.dll, which the first call of the
    // process loads from the runtime folder and which stays loaded.
    HRESULT Acquire(ISettingsManager** out);

    // Replaces where this module's settings managers come from (tests);
    // null restores vxSet.dll.
    using Source = HRESULT (*)(ISettingsManager** out);
    static void SetSource(Source source);
};

#pragma GCC visibility pop
