/*
 * Checks the probes that ask about the settings module and its manager, and the expansion of the
 * isolation token with the runtime's silo. Each test first builds the state it asks about, a
 * folder, a silo or an event, and scope objects undo the process-wide part. The pipe test alone
 * relies on nothing having been started.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "include/ModuleLoader.h"
#include "include/Preamble.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxSynchronize.h"

namespace {

TEST(SettingsProbes, ModulePresentWhenTheRuntimeFolderHoldsIt) {
    std::filesystem::path folder =
        std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
        "probe-runtime";
    std::filesystem::create_directories(folder);
    {
        testruntime::CScope runtimeFolder(HostPathToWindows(folder.string()).windowsPath + u"\\");
        // The folder persists between runs, so a file from an earlier one would spoil the first
        // check.
        std::filesystem::remove(folder / "vxSet.dll");
        EXPECT_FALSE(IsSettingsModulePresent());
        // Plain text is enough, as the probe does not need a loadable module. The temporary stream
        // closes the file before the next check.
        std::ofstream(folder / "vxSet.dll") << "module";
        EXPECT_TRUE(IsSettingsModulePresent());
    }
    EXPECT_FALSE(IsSettingsModulePresent());  // no runtime folder
}

TEST(SettingsProbes, TerminateSignalsTheEventWhenItExists) {
    teststate::CFreshIsolation isolation;
    ASSERT_TRUE(vxLib::CIsolation::SetSilo(u"{5E1F0000-0000-4000-8000-000000000002}"));
    EXPECT_FALSE(SignalSettingsManagerTerminate());
    vxLib::CEvent terminate(nullptr, TRUE, FALSE, u"vxSetMgr_Terminate_Lock", true, true);
    ASSERT_TRUE(terminate.IsValid());
    EXPECT_TRUE(SignalSettingsManagerTerminate());
    EXPECT_TRUE(terminate.IsSignaled());
}

TEST(SettingsProbes, ManagerNotRunningWithoutItsPipe) {
    EXPECT_FALSE(IsSettingsManagerRunning());
}

TEST(ExpandProductIsolationPath, UsesTheRuntimesSilo) {
    teststate::CFreshIsolation isolation;
    ASSERT_TRUE(vxLib::CIsolation::SetSilo(u"{5E1F0000-0000-4000-8000-000000000001}"));
    std::u16string out;
    EXPECT_EQ(ExpandProductIsolationPath(u"Vx\\%PRODUCTISOLATION%\\a", out), S_OK);
    EXPECT_EQ(out, u"Vx\\{5E1F0000-0000-4000-8000-000000000001}\\a");
}

}  // namespace
