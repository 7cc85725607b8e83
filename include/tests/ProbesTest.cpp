#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "include/ModuleLoader.h"
#include "include/Preamble.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxSynchronize.h"

namespace {

std::u16string g_rootFolder;

bool TestRoot(WCHAR* buffer, DWORD* sizeBytes) {
    DWORD needed = DWORD((g_rootFolder.size() + 1) * sizeof(WCHAR));
    if (*sizeBytes < needed) {
        *sizeBytes = needed;
        return false;
    }
    std::copy(g_rootFolder.begin(), g_rootFolder.end(), buffer);
    buffer[g_rootFolder.size()] = 0;
    *sizeBytes = needed;
    return true;
}

TEST(SettingsProbes, ModulePresentWhenTheRuntimeFolderHoldsIt) {
    std::filesystem::path folder =
        std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
        "probe-runtime";
    std::filesystem::create_directories(folder);
    g_rootFolder = HostPathToWindows(folder.string()).windowsPath + u"\\";
    SetRuntimeRootQuery(&TestRoot);
    std::filesystem::remove(folder / "vxSet.dll");
    EXPECT_FALSE(IsSettingsModulePresent());
    std::ofstream(folder / "vxSet.dll") << "module";
    EXPECT_TRUE(IsSettingsModulePresent());
    SetRuntimeRootQuery(nullptr);
    EXPECT_FALSE(IsSettingsModulePresent());  // no runtime folder
}

TEST(SettingsProbes, TerminateSignalsTheEventWhenItExists) {
    vxLib::testing::ResetIsolation();
    ASSERT_TRUE(vxLib::CIsolation::SetSilo(u"{5E1F0000-0000-4000-8000-000000000002}"));
    EXPECT_FALSE(SignalSettingsManagerTerminate());
    vxLib::CEvent terminate(nullptr, TRUE, FALSE, u"vxSetMgr_Terminate_Lock", true, true);
    ASSERT_TRUE(terminate.IsValid());
    EXPECT_TRUE(SignalSettingsManagerTerminate());
    EXPECT_TRUE(terminate.IsSignaled());
    vxLib::testing::ResetIsolation();
}

TEST(SettingsProbes, ManagerNotRunningWithoutItsPipe) {
    EXPECT_FALSE(IsSettingsManagerRunning());
}

TEST(ExpandProductIsolationPath, UsesTheRuntimesSilo) {
    vxLib::testing::ResetIsolation();
    ASSERT_TRUE(vxLib::CIsolation::SetSilo(u"{5E1F0000-0000-4000-8000-000000000001}"));
    std::u16string out;
    EXPECT_EQ(ExpandProductIsolationPath(u"Vx\\%PRODUCTISOLATION%\\a", out), S_OK);
    EXPECT_EQ(out, u"Vx\\{5E1F0000-0000-4000-8000-000000000001}\\a");
    vxLib::testing::ResetIsolation();
}

}  // namespace
