// The instance factory: a registry of object ids to class entries that create
// the objects, with the object repository for ids nobody registered.
#pragma once

#include <map>
#include <mutex>

#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Source/vxObjectBase.h"

namespace vxLib {

class CClassRegistration;

// The std::recursive_mutex member makes the class neither copyable nor movable, so callers share
// one factory through pointers or references.
class CVorInstanceFactoryImpl final : public IVorInstanceFactory, public CLibraryObjectBase {
public:
    CVorInstanceFactoryImpl() = default;
    // Destroying m_classes does nothing to the entries its plain pointers lead to, so any clean-up
    // of entries still registered has to happen in this destructor, before the map goes.
    ~CVorInstanceFactoryImpl() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    VX_LIBRARY_OBJECT_REFCOUNT

    HRESULT RegisterHostedClass(REFCLSID objectId, const WCHAR* modulePath, IVorObjectManager* host,
                                DWORD mode) override;
    HRESULT RegisterModuleHandle(REFCLSID objectId, HMODULE module) override;
    HRESULT RegisterModulePath(REFCLSID objectId, const WCHAR* modulePath) override;
    HRESULT RegisterExportHandle(REFCLSID objectId, HMODULE module,
                                 const char* exportName) override;
    HRESULT RegisterExportPath(REFCLSID objectId, const WCHAR* modulePath,
                               const char* exportName) override;
    HRESULT RegisterFunction(REFCLSID objectId, VorCreatorFunction creator) override;
    HRESULT UnregisterClass(REFCLSID objectId) override;
    HRESULT CreateInstance(REFCLSID objectId, REFIID iid, void** out) override;
    bool IsClassAvailable(REFCLSID objectId) override;
    HRESULT RegisterHostedFromRepository(REFCLSID objectId, IVorObjectManager* host,
                                         DWORD mode) override;
    bool IsClassRegistered(REFCLSID objectId) override;
    // The qualified name is needed: a plain GetOwner() would resolve to this override and call
    // itself without end. The same holds for the two owner methods below.
    IVorObjectOwner* GetOwner() override { return CLibraryObjectBase::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override {
        return CLibraryObjectBase::SetOwner(owner);
    }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return CLibraryObjectBase::AttachOwner(owner);
    }

    // The registration count of an id; 0 when it is not registered.
    LONG GetRegistrationCount(REFCLSID objectId);

private:
    // Copying or erasing a Holder leaves its entry untouched, so code that takes one out of the
    // map must read `entry` first.
    struct Holder {
        IVorClassEntry* entry;
        LONG count;
    };
    HRESULT AddRegistration(REFCLSID objectId, CClassRegistration& registration);
    HRESULT RegisterFromRepository(REFCLSID objectId);

    // The map has room for one Holder per id. A reference to a Holder survives the insertion of
    // other ids, but not the erasure of its own.
    std::map<GUID, Holder, GuidMemoryLess> m_classes;
    // Being recursive, it lets a thread that already holds it enter another method that locks it.
    std::recursive_mutex m_lock;
};

}  // namespace vxLib
