/*
 * Keeps a table from class id to a counted class entry and creates objects through those entries.
 * Each Register call wraps its arguments in a registration object, and AddRegistration either
 * matches it against the existing entry and raises the count, or builds, loads and stores a new
 * entry. An entry creates objects through a creator function, a module's factory or a host.
 * CreateInstance finds the entry under the lock but creates outside it, and for an unknown id it
 * tries the object repository once. Registrations and entries borrow the caller's strings, so an
 * entry must finish with them in Load, before the Register call returns.
 */
#include "vxlib/Source/vxVorInstanceFactoryImpl.h"

#include <new>
#include <string>
#include <string_view>

#include "include/CatchConvention.h"
#include "platform/error/LastError.h"
#include "platform/modules/Modules.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "platform/paths/ShellFolders.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxModule.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxLib {

namespace {

const TraceSource kTrace = RegisterTraceSource("vxVorInstanceFactoryImpl");
constexpr const WCHAR* kSourceFile = u"..\\Source\\vxVorInstanceFactoryImpl";
constexpr DWORD kMaxHostMode = 3;

// The text after the last backslash, or the whole path.
std::u16string_view FileNamePart(std::u16string_view path) {
    // Only the backslash separates: "C:\lib\a.dll" gives "a.dll", while "C:/lib/a.dll" comes back
    // whole.
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// Directories are ignored, so a match says only that the files share a name. The path
// registrations follow it with a probe load to settle whether it is the same module.
bool SameFileName(std::u16string_view a, std::u16string_view b) {
    return EqualsNoCase(FileNamePart(a), FileNamePart(b));
}

bool IsEmpty(const WCHAR* text) {
    return !text || !*text;
}

// What every class entry shares: the base operations, and what the
// registrations compare.
class CClassEntry : public IVorClassEntry, public CLibraryObjectBase {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        if (iid != IID_IVorBase && iid != IID_IVorClassEntry) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        // The reference is taken for the caller, who must release it. On a refusal out is null and
        // the count unchanged.
        AddRef();
        *out = static_cast<IVorClassEntry*>(this);
        return VOR_S_OK;
    }
    VX_LIBRARY_OBJECT_REFCOUNT

    virtual VorCreatorFunction Creator() const { return nullptr; }
    // The handle from the entry's own load, which LoadsEntryModule compares with a probe load.
    HMODULE LoadedModule() const { return m_holder.GetHandle(); }
    // The handle the caller registered with; it stays null for an entry registered by path or by
    // function.
    HMODULE RegisteredHandle() const { return m_registeredHandle; }
    const WCHAR* PathBuffer() const { return m_path; }
    virtual IVorObjectManager* Host() const { return nullptr; }

protected:
    // The module's path into the entry's buffer, from the handle it was
    // registered with or from the registered path; then the entry's own load.
    HRESULT PrepareModule(const WCHAR* registeredPath) {
        // A handle is turned back into a path so that the load below can take a reference of the
        // entry's own. The module then stays loaded even if the registering caller frees its
        // handle.
        if (m_registeredHandle) {
            DWORD chars = GetModuleFileNameW(m_registeredHandle, m_path, MAX_PATH);
            // GetModuleFileNameW returns the buffer size when it had to cut the name, so a result
            // of MAX_PATH is a truncated path and not a usable one.
            if (chars == 0 || chars >= MAX_PATH) {
                TraceError(kTrace, u"GetModuleFileName failed: %lu", GetLastError());
                return VOR_E_WIN32;
            }
        } else {
            HRESULT hr = CopyPath(registeredPath);
            if (FAILED(hr)) {
                return hr;
            }
        }
        // This load keeps the module, and the code its objects run, in memory until FreeModule.
        if (!m_holder.Load(m_path)) {
            TraceError(kTrace, u"LoadLibrary(%s) failed: %lu", m_path, GetLastError());
            return VOR_E_WIN32;
        }
        return VOR_S_OK;
    }
    // At most MAX_PATH characters with the terminator.
    HRESULT CopyPath(const WCHAR* path) {
        if (!path) {
            return VOR_E_INVALIDARG;
        }
        size_t length = std::char_traits<WCHAR>::length(path);
        // MAX_PATH is 260, so a path of 259 characters still fits with its terminator and one of
        // 260 is refused.
        if (length >= MAX_PATH) {
            TraceError(kTrace, u"module path too long: %s", path);
            return VOR_E_INVALIDARG;
        }
        std::char_traits<WCHAR>::copy(m_path, path, length + 1);
        return VOR_S_OK;
    }
    void FreeModule() { m_holder.Free(); }

    HMODULE m_registeredHandle = nullptr;
    CModule m_holder;
    // Filled during Load; it stays empty for a function entry whose creator is in this library or
    // the program, so no path registration can match such an entry.
    WCHAR m_path[MAX_PATH] = {};
};

// Objects from a creator function; the base of the export entry.
class CFunctionClassEntry : public CClassEntry {
public:
    explicit CFunctionClassEntry(VorCreatorFunction creator) : m_creator(creator) {}
    // The module is let go only when the last reference to the entry goes, not when the class is
    // unregistered.
    ~CFunctionClassEntry() override { FreeModule(); }

    VorCreatorFunction Creator() const override { return m_creator; }

    // Pins the module that holds the creator, unless it is this library or the
    // program.
    HRESULT Load() override {
        WCHAR kernel32[MAX_PATH] = {};
        UINT chars = GetSystemDirectoryW(kernel32, MAX_PATH);
        constexpr std::u16string_view kName = u"\\kernel32.dll";
        // The name is 13 characters long. A directory of 246 gives 259 and leaves room for the
        // terminator; 247 gives 260 and is refused.
        if (chars == 0 || chars + kName.size() >= MAX_PATH) {
            return VOR_E_WIN32;
        }
        // string_view::copy writes no terminator. The string ends properly because the buffer was
        // zeroed at its definition.
        kName.copy(kernel32 + chars, kName.size());
        CKernel32Module kernel;
        if (!kernel.LoadEx(kernel32, LOAD_WITH_ALTERED_SEARCH_PATH) ||
            !kernel.GetModuleHandleExWProc()) {
            // The platform always offers GetModuleHandleExW; the walk over
            // the process's modules that stands in for it is not needed.
            return VOR_E_NOTFOUND;
        }
        static const HMODULE program = GetModuleHandleW(nullptr);
        if (!program) {
            return VOR_E_WIN32;
        }
        HMODULE holder = nullptr;
        // With the from-address flag the name parameter carries an address, hence the cast. The
        // other flag leaves the module's reference count alone, so there is nothing to free for
        // this handle and the later load is the only pin.
        if (!kernel.GetModuleHandleExWProc()(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                             reinterpret_cast<const WCHAR*>(m_creator), &holder)) {
            return VOR_E_INVALIDARG;
        }
        // The program stays loaded for the life of the process, and this library must be loaded
        // for this code to run, so neither needs a pin.
        if (holder == GetLibraryModule() || holder == program) {
            return VOR_S_OK;
        }
        DWORD nameChars = GetModuleFileNameW(holder, m_path, MAX_PATH);
        if (nameChars == 0 || nameChars >= MAX_PATH) {
            return VOR_E_WIN32;
        }
        m_holder.Load(m_path);
        return VOR_S_OK;
    }
    HRESULT CreateInstance(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = nullptr;
        IVorBase* object = m_creator();
        if (!object) {
            return VOR_E_OUTOFMEMORY;
        }
        // QueryInterface takes the caller's reference and Release drops the one the creator
        // returned. If the interface is not offered, that Release is what destroys the new object.
        HRESULT hr = object->QueryInterface(iid, out);
        object->Release();
        return hr;
    }
    HRESULT Unload() override {
        FreeModule();
        return VOR_S_OK;
    }
    LONG GetKind() override { return VorClassKindFunction; }

protected:
    // Set by the constructor for a plain function, but only by Load for an export, so
    // CreateInstance must not run before Load has succeeded.
    VorCreatorFunction m_creator;
};

// A creator exported by name from a module given by path or handle.
class CExportClassEntry final : public CFunctionClassEntry {
public:
    // One of path and handle is null; PrepareModule prefers the handle. The creator starts as null
    // because the export can be looked up only once the module is loaded.
    CExportClassEntry(const WCHAR* path, HMODULE handle, const char* exportName)
        : CFunctionClassEntry(nullptr), m_registeredPath(path), m_exportName(exportName) {
        m_registeredHandle = handle;
    }
    HRESULT Load() override {
        HRESULT hr = PrepareModule(m_registeredPath);
        if (FAILED(hr)) {
            return hr;
        }
        m_creator = reinterpret_cast<VorCreatorFunction>(m_holder.GetProc(m_exportName));
        if (!m_creator) {
            TraceError(kTrace, u"no export %S in %s", m_exportName, m_path);
            // The module was loaded just for this export, so the entry lets it go again before
            // reporting failure.
            FreeModule();
            return VOR_E_NOENTRY;
        }
        return VOR_S_OK;
    }

private:
    // Both pointers are borrowed from the registering caller and are read only in Load. After that
    // the entry relies on m_path and m_creator.
    const WCHAR* m_registeredPath;
    const char* m_exportName;
};

// Objects from the module's GetFactory.
class CModuleClassEntry final : public CClassEntry {
public:
    CModuleClassEntry(REFCLSID objectId, const WCHAR* path, HMODULE handle)
        : m_objectId(objectId), m_registeredPath(path) {
        m_registeredHandle = handle;
    }
    // Unload goes through the factory first, which the base class knows nothing about.
    ~CModuleClassEntry() override { Unload(); }

    HRESULT Load() override {
        HRESULT hr = PrepareModule(m_registeredPath);
        if (FAILED(hr)) {
            return hr;
        }
        auto getFactory = reinterpret_cast<PFN_GetFactory>(m_holder.GetProc("GetFactory"));
        if (!getFactory) {
            TraceError(kTrace, u"no GetFactory in %s", m_path);
            Unload();
            return VOR_E_NOENTRY;
        }
        // The factory is asked for this one class id, so a module that serves several classes gets
        // a separate entry and a separate factory request for each.
        hr = getFactory(m_objectId, &m_factory);
        if (SUCCEEDED(hr) && !m_factory) {
            hr = VOR_E_NOINTERFACE;  // success without a factory is none
        }
        // Unload also releases a factory that was handed out together with a failure code, then
        // frees the module.
        if (FAILED(hr)) {
            Unload();
        }
        return hr;
    }
    HRESULT CreateInstance(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = nullptr;
        // Without a factory, before Load or after Unload, creation is refused with out already
        // null.
        return m_factory ? m_factory->CreateInstance(iid, out) : VOR_E_INVALIDARG;
    }
    HRESULT Unload() override {
        // The factory's code lives in the module, so it must be released before the module is
        // freed. Clearing the pointer lets Unload run twice, as happens when the table's
        // destructor calls it and the entry's destructor calls it again.
        if (m_factory) {
            m_factory->Release();
            m_factory = nullptr;
        }
        FreeModule();
        return VOR_S_OK;
    }
    LONG GetKind() override { return VorClassKindModule; }

private:
    CLSID m_objectId;
    const WCHAR* m_registeredPath;
    IVorFactory* m_factory = nullptr;
};

// Objects that a host creates from a module path.
class CHostedClassEntry final : public CClassEntry {
public:
    CHostedClassEntry(REFCLSID objectId, const WCHAR* path, IVorObjectManager* host, DWORD mode)
        : m_objectId(objectId), m_registeredPath(path), m_host(host), m_mode(mode) {
        // The entry holds its own reference to the host until it is destroyed. The host cannot be
        // null here, because an entry is created only after Validate has passed.
        m_host->AddRef();
    }
    ~CHostedClassEntry() override { m_host->Release(); }

    IVorObjectManager* Host() const override { return m_host; }
    // No module is loaded here. The path is only copied, and the host receives it at each
    // creation.
    HRESULT Load() override { return CopyPath(m_registeredPath); }
    HRESULT CreateInstance(REFIID iid, void** out) override {
        // Mode 0 selects the host operation that takes no mode; 1 to 3 are passed on unchanged.
        // Argument checks, including the one for out, are left to the host.
        if (m_mode != 0) {
            return m_host->CreateObjectFromModule(m_path, m_objectId, iid, m_mode, out);
        }
        return m_host->CreateObjectFromModuleNoFlags(m_path, m_objectId, iid, out);
    }
    // There is nothing to undo: the host reference is dropped in the destructor.
    HRESULT Unload() override { return VOR_S_OK; }
    LONG GetKind() override { return VorClassKindHosted; }

private:
    CLSID m_objectId;
    const WCHAR* m_registeredPath;
    IVorObjectManager* m_host;
    DWORD m_mode;
};

// The module a path loads is the entry's module; the probe load is freed again.
bool LoadsEntryModule(const WCHAR* path, const CClassEntry& entry, const char* exportName) {
    // Loading a module that is already in the process returns its existing handle and raises its
    // count, so equal handles mean the same module.
    HMODULE module = LoadLibraryW(path);
    if (!module) {
        return false;
    }
    bool same = module == entry.LoadedModule();
    // Module entries pass null and need only the handle test. For exports, the address found must
    // also equal the entry's creator, so another export of the same module does not match.
    if (same && exportName) {
        same = reinterpret_cast<VorCreatorFunction>(GetProcAddress(module, exportName)) ==
               entry.Creator();
    }
    // This balances the probe load only. The entry's own load still holds the module when the two
    // are the same.
    FreeLibrary(module);
    return same;
}

}  // namespace

// A registering operation's arguments, checked against an existing entry or
// turned into a new one.
class CClassRegistration {
public:
    // An instance lives on the stack of one Register call and keeps the arguments as plain
    // pointers.
    CClassRegistration(LONG kind, REFCLSID objectId) : m_kind(kind), m_objectId(objectId) {}
    virtual ~CClassRegistration() = default;
    LONG Kind() const { return m_kind; }
    // Checks the arguments alone, without touching a module; AddRegistration calls it before
    // CreateEntry.
    virtual HRESULT Validate() = 0;
    // Called when the id is already taken, without a Validate before it. Implementations that
    // would use a null argument therefore check it themselves.
    virtual HRESULT Matches(CClassEntry& entry) = 0;
    // Returns an entry that is not loaded yet; it may throw, which AddRegistration turns into a
    // result code.
    virtual CClassEntry* CreateEntry() = 0;

protected:
    LONG m_kind;
    CLSID m_objectId;
};

namespace {

HRESULT MatchResult(bool same) {
    return same ? VOR_S_OK : VOR_E_INVALIDARG;
}

class CFunctionRegistration final : public CClassRegistration {
public:
    CFunctionRegistration(REFCLSID id, VorCreatorFunction creator)
        : CClassRegistration(VorClassKindFunction, id), m_creator(creator) {}
    HRESULT Validate() override { return m_creator ? VOR_S_OK : VOR_E_INVALIDARG; }
    HRESULT Matches(CClassEntry& entry) override {
        // Only the address counts, and exports share the function kind. A class first registered
        // by export is therefore matched by a function registration for the address that export
        // resolved to.
        return MatchResult(entry.Creator() == m_creator);
    }
    CClassEntry* CreateEntry() override { return new CFunctionClassEntry(m_creator); }

private:
    VorCreatorFunction m_creator;
};

class CExportPathRegistration final : public CClassRegistration {
public:
    CExportPathRegistration(REFCLSID id, const WCHAR* path, const char* exportName)
        : CClassRegistration(VorClassKindFunction, id), m_path(path), m_exportName(exportName) {}
    HRESULT Validate() override {
        return IsEmpty(m_path) || !m_exportName ? VOR_E_INVALIDARG : VOR_S_OK;
    }
    HRESULT Matches(CClassEntry& entry) override {
        // Without this check a null path would reach the string comparison, since AddRegistration
        // skips Validate for an id it already knows.
        HRESULT hr = Validate();
        if (FAILED(hr)) {
            return hr;
        }
        // The cheap name comparison comes first, so a path with another file name is turned down
        // without loading anything.
        return MatchResult(SameFileName(m_path, entry.PathBuffer()) &&
                           LoadsEntryModule(m_path, entry, m_exportName));
    }
    CClassEntry* CreateEntry() override {
        return new CExportClassEntry(m_path, nullptr, m_exportName);
    }

private:
    const WCHAR* m_path;
    const char* m_exportName;
};

class CExportHandleRegistration final : public CClassRegistration {
public:
    CExportHandleRegistration(REFCLSID id, HMODULE module, const char* exportName)
        : CClassRegistration(VorClassKindFunction, id),
          m_module(module),
          m_exportName(exportName) {}
    HRESULT Validate() override { return !m_module || !m_exportName ? VOR_E_INVALIDARG : VOR_S_OK; }
    HRESULT Matches(CClassEntry& entry) override {
        HRESULT hr = Validate();
        if (FAILED(hr)) {
            return hr;
        }
        // An entry registered by path has a null registered handle, so a handle registration does
        // not match it even when both mean the same module.
        return MatchResult(entry.RegisteredHandle() == m_module &&
                           reinterpret_cast<VorCreatorFunction>(
                               GetProcAddress(m_module, m_exportName)) == entry.Creator());
    }
    CClassEntry* CreateEntry() override {
        return new CExportClassEntry(nullptr, m_module, m_exportName);
    }

private:
    HMODULE m_module;
    const char* m_exportName;
};

class CModulePathRegistration final : public CClassRegistration {
public:
    CModulePathRegistration(REFCLSID id, const WCHAR* path)
        : CClassRegistration(VorClassKindModule, id), m_path(path) {}
    HRESULT Validate() override { return IsEmpty(m_path) ? VOR_E_INVALIDARG : VOR_S_OK; }
    HRESULT Matches(CClassEntry& entry) override {
        HRESULT hr = Validate();
        if (FAILED(hr)) {
            return hr;
        }
        // No export name is given, so the file name and the loaded handle decide alone.
        return MatchResult(SameFileName(m_path, entry.PathBuffer()) &&
                           LoadsEntryModule(m_path, entry, nullptr));
    }
    CClassEntry* CreateEntry() override {
        return new CModuleClassEntry(m_objectId, m_path, nullptr);
    }

private:
    const WCHAR* m_path;
};

class CModuleHandleRegistration final : public CClassRegistration {
public:
    CModuleHandleRegistration(REFCLSID id, HMODULE module)
        : CClassRegistration(VorClassKindModule, id), m_module(module) {}
    HRESULT Validate() override { return m_module ? VOR_S_OK : VOR_E_INVALIDARG; }
    HRESULT Matches(CClassEntry& entry) override {
        HRESULT hr = Validate();
        // Plain handle equality is enough, as Validate has just ruled out null, which is what path
        // entries hold.
        return FAILED(hr) ? hr : MatchResult(entry.RegisteredHandle() == m_module);
    }
    CClassEntry* CreateEntry() override {
        return new CModuleClassEntry(m_objectId, nullptr, m_module);
    }

private:
    HMODULE m_module;
};

class CHostedRegistration final : public CClassRegistration {
public:
    CHostedRegistration(REFCLSID id, const WCHAR* path, IVorObjectManager* host, DWORD mode)
        : CClassRegistration(VorClassKindHosted, id), m_path(path), m_host(host), m_mode(mode) {}
    HRESULT Validate() override {
        // Modes 0 to 3 are accepted; 4 and above are refused.
        return IsEmpty(m_path) || !m_host || m_mode > kMaxHostMode ? VOR_E_INVALIDARG : VOR_S_OK;
    }
    HRESULT Matches(CClassEntry& entry) override {
        // The mode takes no part in the comparison. Registering again with another mode raises the
        // count, and creation goes on with the mode of the first registration.
        return MatchResult(entry.Host() == m_host && SameFileName(m_path, entry.PathBuffer()));
    }
    CClassEntry* CreateEntry() override {
        return new CHostedClassEntry(m_objectId, m_path, m_host, m_mode);
    }

private:
    const WCHAR* m_path;
    IVorObjectManager* m_host;
    DWORD m_mode;
};

}  // namespace

CVorInstanceFactoryImpl::~CVorInstanceFactoryImpl() {
    // Each entry is unloaded and released once, whatever its registration count, because the table
    // holds a single reference per entry.
    for (auto& [id, holder] : m_classes) {
        holder.entry->Unload();
        holder.entry->Release();
    }
}

HRESULT CVorInstanceFactoryImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    if (iid != IID_IVorBase && iid != IID_IVorInstanceFactory && iid != IID_IVorInstanceFactory2) {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IVorInstanceFactory*>(this);
    return VOR_S_OK;
}

HRESULT CVorInstanceFactoryImpl::AddRegistration(REFCLSID objectId,
                                                 CClassRegistration& registration) {
    // The lock is held across Load, which runs code in the loaded module. Being recursive, it lets
    // that code call back into this factory on the same thread; other threads wait.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return CallRecordingFailures(
        kTrace, kSourceFile, __LINE__, VOR_E_OUTOFMEMORY, [&]() -> HRESULT {
            auto found = m_classes.find(objectId);
            if (found != m_classes.end()) {
                // The downcast holds because the entries stored below come from CreateEntry, which
                // returns a CClassEntry.
                auto* entry = static_cast<CClassEntry*>(found->second.entry);
                // The kind is compared first, so Matches is asked only about entries of its own
                // kind.
                if (entry->GetKind() != registration.Kind()) {
                    TraceError(kTrace, u"%s is registered with another kind",
                               GuidToString(objectId).c_str());
                    return VOR_E_INVALIDARG;
                }
                HRESULT hr = registration.Matches(*entry);
                if (FAILED(hr)) {
                    TraceError(kTrace, u"%s is registered otherwise",
                               GuidToString(objectId).c_str());
                    return hr;
                }
                // A repeated registration adds no second entry. It only means that one more
                // UnregisterClass is needed before the class goes.
                ++found->second.count;
                return VOR_S_OK;
            }
            HRESULT hr = registration.Validate();
            if (FAILED(hr)) {
                return hr;
            }
            // Until Detach the smart pointer owns the entry, so a failed Load or an exception
            // drops it and the table stays as it was.
            CVorPtr<IVorClassEntry> entry(registration.CreateEntry());
            hr = entry->Load();
            if (FAILED(hr)) {
                return hr;
            }
            // Only a loaded entry enters the table, so a lookup never finds one that still lacks
            // its creator or factory.
            m_classes.emplace(objectId, Holder{entry.Detach(), 1});
            return VOR_S_OK;
        });
}

// Like the other Register operations it only picks the registration class; the pointers need to
// stay valid just for the duration of this call.
HRESULT CVorInstanceFactoryImpl::RegisterHostedClass(REFCLSID objectId, const WCHAR* modulePath,
                                                     IVorObjectManager* host, DWORD mode) {
    CHostedRegistration registration(objectId, modulePath, host, mode);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::RegisterModuleHandle(REFCLSID objectId, HMODULE module) {
    CModuleHandleRegistration registration(objectId, module);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::RegisterModulePath(REFCLSID objectId, const WCHAR* modulePath) {
    CModulePathRegistration registration(objectId, modulePath);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::RegisterExportHandle(REFCLSID objectId, HMODULE module,
                                                      const char* exportName) {
    CExportHandleRegistration registration(objectId, module, exportName);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::RegisterExportPath(REFCLSID objectId, const WCHAR* modulePath,
                                                    const char* exportName) {
    CExportPathRegistration registration(objectId, modulePath, exportName);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::RegisterFunction(REFCLSID objectId, VorCreatorFunction creator) {
    CFunctionRegistration registration(objectId, creator);
    return AddRegistration(objectId, registration);
}

HRESULT CVorInstanceFactoryImpl::UnregisterClass(REFCLSID objectId) {
    IVorClassEntry* removed = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        auto found = m_classes.find(objectId);
        if (found == m_classes.end()) {
            return VOR_E_INVALIDARG;
        }
        // A class registered three times survives two calls here; the third takes the count to 0
        // and removes the entry.
        if (--found->second.count > 0) {
            return VOR_S_OK;
        }
        // The entry leaves the table under the lock but is released after it, so the unloading
        // that may follow does not hold up other threads.
        removed = found->second.entry;
        m_classes.erase(found);
    }
    // The entry unloads when its last reference goes: a creation running on
    // it meanwhile keeps its module and factory.
    removed->Release();
    return VOR_S_OK;
}

HRESULT CVorInstanceFactoryImpl::CreateInstance(REFCLSID objectId, REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // There are at most two passes. For an unknown id the first finds no entry and registers the
    // class from the repository, and the second finds it. If another thread has removed it in
    // between, the second pass gives up instead of looping.
    for (bool askedRepository = false;; askedRepository = true) {
        CVorPtr<IVorClassEntry> entry;
        {
            std::lock_guard<std::recursive_mutex> guard(m_lock);
            auto found = m_classes.find(objectId);
            if (found != m_classes.end()) {
                // The smart pointer takes a reference of its own, which keeps the entry and its
                // module alive once the lock is gone.
                entry = found->second.entry;
            }
        }
        if (entry) {
            // Creation runs outside the lock, so a slow creator does not block other threads'
            // lookups and registrations.
            return entry->CreateInstance(iid, out);
        }
        if (askedRepository) {
            return VOR_E_INVALIDARG;
        }
        // This is an ordinary registration: it stays after the object is created and is counted,
        // so one UnregisterClass undoes it.
        HRESULT hr = RegisterFromRepository(objectId);
        if (FAILED(hr)) {
            return hr;
        }
    }
}

// The repository's module path for an id; VOR_E_INVALIDARG when unknown.
static HRESULT RepositoryPath(REFCLSID objectId, std::u16string& path) {
    // Building the path may throw. Both exception types are turned into a result code here,
    // because the callers below have no handler of their own.
    try {
        if (!RepositoryGetModulePath(objectId, path)) {
            TraceError(kTrace, u"%s is not in the object repository",
                       GuidToString(objectId).c_str());
            return VOR_E_INVALIDARG;
        }
        return VOR_S_OK;
    } catch (const std::bad_alloc&) {
        return VOR_E_OUTOFMEMORY;
    } catch (const CResultException&) {
        return VOR_E_OUTOFMEMORY;
    }
}

HRESULT CVorInstanceFactoryImpl::RegisterFromRepository(REFCLSID objectId) {
    std::u16string path;
    HRESULT hr = RepositoryPath(objectId, path);
    // The local string outlives the call, and the new entry has copied the path by the time it
    // returns.
    return FAILED(hr) ? hr : RegisterModulePath(objectId, path.c_str());
}

bool CVorInstanceFactoryImpl::IsClassAvailable(REFCLSID objectId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // True means registered or known to the repository. Nothing is loaded to find out, so a later
    // creation can still fail.
    return m_classes.count(objectId) != 0 || RepositoryIsKnown(objectId);
}

// Takes only the path from the repository. The host and mode come from the caller and are checked
// by the registration.
HRESULT CVorInstanceFactoryImpl::RegisterHostedFromRepository(REFCLSID objectId,
                                                              IVorObjectManager* host, DWORD mode) {
    std::u16string path;
    HRESULT hr = RepositoryPath(objectId, path);
    return FAILED(hr) ? hr : RegisterHostedClass(objectId, path.c_str(), host, mode);
}

bool CVorInstanceFactoryImpl::IsClassRegistered(REFCLSID objectId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Looks at the table alone, so a class that only the repository knows is not registered until
    // a first creation or an explicit call adds it.
    return m_classes.count(objectId) != 0;
}

LONG CVorInstanceFactoryImpl::GetRegistrationCount(REFCLSID objectId) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    auto found = m_classes.find(objectId);
    // An unknown id gives 0, which no stored entry has, since an entry is removed when its count
    // reaches 0.
    return found == m_classes.end() ? 0 : found->second.count;
}

}  // namespace vxLib
