// What the client-utility tests share: the real settings store, the process's
// object manager answering the settings module's objects (and whatever a test
// adds) from vxSet.dll of the build, and a runtime folder.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "include/ModuleLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Include/VorIpc.h"
#include "platform/text/Utf.h"
#include "vxlib/tests/support/FakeObjectManager.h"

namespace utilstest {

// An object of vxSet.dll of the build; the settings manager talks to the
// test's own daemon.
inline HRESULT CreateSettingsModuleObject(REFCLSID objectId, REFIID iid, void** out) {
    static const PFN_GetFactory getFactory = vxsettest::LoadVxSet(VX_BIN_DIR);
    *out = vxsettest::CreateVxSetObject<IVorBase>(getFactory, objectId, iid);
    return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
}

class CUtilsTest : public ::testing::Test {
protected:
    using Creation = vxfake::CFakeObjectManager::Creation;
    // Objects of other modules a test answers; VOR_E_INVALIDARG by default.
    std::function<HRESULT(const Creation&, void**)> otherObjects;

    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        manager->create = [this](const Creation& creation, void** out) -> HRESULT {
            if (creation.objectId == CLSID_VxSettingsManager ||
                creation.objectId == CLSID_VxSettingsFile) {
                return CreateSettingsModuleObject(creation.objectId, creation.iid, out);
            }
            if (creation.objectId == CLSID_VorIpc) {
                // The channels are the real ones, from the module the path names.
                static IVorObjectManager* const channels = vxLib::CreateObjectManager();
                return channels->CreateObjectFromModule(creation.modulePath.c_str(),
                                                        creation.objectId, creation.iid,
                                                        creation.flags, out);
            }
            return otherObjects ? otherObjects(creation, out) : VOR_E_INVALIDARG;
        };
    }

    CRealSettingsStore store;
    teststate::CFakeRuntimeManager manager;
    testruntime::CScope runtimeFolder;
};

// A user SID no other test of the process uses.
inline std::u16string FreshSid() {
    static int next = 70000;
    return u"S-1-22-1-" + Utf8ToUtf16(std::to_string(++next)).value_or(u"0");
}

}  // namespace utilstest
