// The object repository: which module file serves an object id, from the
// installation's registration data in the settings store ("VxClient\OBJID")
// and in the registry (the isolation's key + "\OBJID"). The settings store
// wins where both name an id.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "include/ModuleLoader.h"
#include "vxlib/Include/VorInstanceFactory.h"

namespace vxLib {

class VX_PLATFORM_API CVorObjectRepository : public IVorObjectRepository {
public:
    CVorObjectRepository() = default;
    virtual ~CVorObjectRepository();

    bool IsKnown(REFCLSID objectId) override;
    bool GetModulePath(REFCLSID objectId, std::u16string& modulePath) override;

protected:
    // Where the sources are; tests put their own in place.
    virtual HRESULT AcquireSettingsManager(CSettingsManagerRef& loader, ISettingsManager** out);
    virtual bool GetRegistryKeyRoot(std::u16string& keyRoot);
    virtual bool ExpandModulePath(const std::u16string& stored, std::u16string& expanded);

private:
    // The stored path of the id, reading the sources again once on a miss.
    const std::u16string* Lookup(REFCLSID objectId);
    bool EnsureLoaded();
    bool ReadSettingsStore();
    bool ReadRegistry();

    std::map<GUID, std::u16string, GuidMemoryLess> m_table;
    bool m_loaded = false;
    std::recursive_mutex m_lock;
};

}  // namespace vxLib
