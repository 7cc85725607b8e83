// The process-wide instance factory: object ids mapped to class entries that
// create the objects, with the object repository's registration data for ids
// that nobody registered.
#pragma once

#include <string>

#include "platform/types/Export.h"
#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorObjectManager.h"

inline constexpr IID IID_IVorInstanceFactory = MakeGuid("{88E4C84C-092E-4A86-B8CA-4C3611B9A31E}");
inline constexpr IID IID_IVorInstanceFactory2 = MakeGuid("{89A94F96-90E0-4B03-8DF2-1248E42CEE96}");
inline constexpr IID IID_IVorClassEntry = MakeGuid("{00000001-0000-0000-0000-000000000000}");

// A creator function: a new object's main interface with one reference, or
// null when it could not be allocated.
using VorCreatorFunction = IVorBase* (*)();

// Where a class's instances come from.
enum VorClassKind : LONG {
    VorClassKindFunction = 1,  // a creator function, given or exported by name
    VorClassKindModule = 2,    // the module's GetFactory
    VorClassKindHosted = 3,    // a host object that creates from a module path
};

struct IVorClassEntry : IVorBase {
    virtual HRESULT CreateInstance(REFIID iid, void** out) = 0;
    virtual HRESULT Load() = 0;
    virtual HRESULT Unload() = 0;
    virtual LONG GetKind() = 0;
};

struct IVorInstanceFactory : IVorBase {
    // mode 0 to 3; 0 uses the host's creation without mode.
    virtual HRESULT RegisterHostedClass(REFCLSID objectId, const WCHAR* modulePath,
                                        IVorObjectManager* host, DWORD mode) = 0;
    virtual HRESULT RegisterModuleHandle(REFCLSID objectId, HMODULE module) = 0;
    virtual HRESULT RegisterModulePath(REFCLSID objectId, const WCHAR* modulePath) = 0;
    virtual HRESULT RegisterExportHandle(REFCLSID objectId, HMODULE module,
                                         const char* exportName) = 0;
    virtual HRESULT RegisterExportPath(REFCLSID objectId, const WCHAR* modulePath,
                                       const char* exportName) = 0;
    virtual HRESULT RegisterFunction(REFCLSID objectId, VorCreatorFunction creator) = 0;
    virtual HRESULT UnregisterClass(REFCLSID objectId) = 0;
    virtual HRESULT CreateInstance(REFCLSID objectId, REFIID iid, void** out) = 0;
    virtual bool IsClassAvailable(REFCLSID objectId) = 0;
    virtual HRESULT RegisterHostedFromRepository(REFCLSID objectId, IVorObjectManager* host,
                                                 DWORD mode) = 0;
    virtual bool IsClassRegistered(REFCLSID objectId) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};

// Which module serves an object id, from the installation's registration data.
// Not reference counted.
struct IVorObjectRepository {
    virtual bool IsKnown(REFCLSID objectId) = 0;
    virtual bool GetModulePath(REFCLSID objectId, std::u16string& modulePath) = 0;
};

namespace vxLib {
// The process-wide factory, created on first use with the library's own
// classes registered; null when it could not be created. No reference is added.
VX_PLATFORM_API IVorInstanceFactory* GetInstanceFactory();
// A new factory with one reference and the library's classes registered.
VX_PLATFORM_API IVorInstanceFactory* CreateInstanceFactory();

// The repository the factory asks; null puts the built-in one back. The hook
// does not own the repository.
VX_PLATFORM_API void SetObjectRepository(IVorObjectRepository* repository);
VX_PLATFORM_API bool RepositoryIsKnown(REFCLSID objectId);
VX_PLATFORM_API bool RepositoryGetModulePath(REFCLSID objectId, std::u16string& modulePath);
}  // namespace vxLib
