// Registers a stand-in module of the runtime for an object id the way an
// installation does ("VxClient\OBJID\{id}" InProc32 in the settings store),
// so that the object manager finds it through the object repository.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "include/SettingsAccess.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/paths/PathMap.h"
#include "platform/types/Guid.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Source/vxPathExpansion.h"

inline BOOL BuildOutputFolder(CStringW& value) {
    const WindowsPathResult folder = HostPathToWindows(VX_BIN_DIR);
    value = folder.windowsPath.c_str();
    return folder.Ok();
}

// %VXROOT%, the runtime folder, is the build's output folder: the runtime
// library finds vxSet.dll there to read the registrations. %MUIDIR%, where
// the product's event messages are, is the same folder.
inline BOOL BuildOutputAsRuntimeRoot(const WCHAR* name, CStringW& value) {
    const std::u16string_view token(name);
    if (token != u"vxroot" && token != u"muidir") {
        return FALSE;
    }
    return BuildOutputFolder(value);
}

// A test process that acts as a program of the installation: its runtime,
// install and resource folders are all the build's output folder.
inline BOOL BuildOutputFolders(const WCHAR* name, CStringW& value) {
    if (std::u16string_view(name) != u"installdir") {
        return BuildOutputAsRuntimeRoot(name, value);
    }
    return BuildOutputFolder(value);
}

// Registers moduleFile of the build's output folder for objectId; the
// registration goes with the test's store. The test provides the object
// manager and the %VXROOT% that the registration needs (CStandInRuntime).
inline ::testing::AssertionResult RegisterStandIn(REFCLSID objectId, const char* moduleFile) {
    const WindowsPathResult path = HostPathToWindows(std::string(VX_BIN_DIR) + "/" + moduleFile);
    if (!path.Ok()) {
        return ::testing::AssertionFailure() << "no Windows form for " << moduleFile;
    }
    if (!vxLib::GetRuntimeObjectManager()) {
        return ::testing::AssertionFailure() << "no object manager";
    }
    if (vxLib::CPathExpansion::GetTokenHook() != &BuildOutputAsRuntimeRoot) {
        return ::testing::AssertionFailure() << "no runtime folder for the registrations";
    }
    CSettingsAccess access;
    const std::u16string key = u"VxClient\\OBJID\\" + GuidToString(objectId);
    const HRESULT hr = access.SetString(key.c_str(), u"InProc32", path.windowsPath, false);
    if (FAILED(hr)) {
        return ::testing::AssertionFailure() << "registration failed: " << std::hex << hr;
    }
    return ::testing::AssertionSuccess();
}

// The runtime as an installation gives it while it lives: a real object
// manager of its own, and the build's output folder as %VXROOT% and %MUIDIR%.
struct CStandInRuntime {
    teststate::CRealRuntimeManager manager;
    teststate::CTokenHookScope tokens{&BuildOutputAsRuntimeRoot};
};

// While it lives, the installation registers no object at all: creations by
// id find nothing (the repository keeps what it read, so a registration
// removed from the store would still be seen).
class CNoRegistrations final : public IVorObjectRepository {
public:
    CNoRegistrations() { vxLib::SetObjectRepository(this); }
    ~CNoRegistrations() { vxLib::SetObjectRepository(nullptr); }
    CNoRegistrations(const CNoRegistrations&) = delete;
    CNoRegistrations& operator=(const CNoRegistrations&) = delete;
    bool IsKnown(REFCLSID) override { return false; }
    bool GetModulePath(REFCLSID, std::u16string&) override { return false; }
};
