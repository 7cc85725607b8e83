/*
 * Checks who keeps a module loaded at each point of a holder's life, by asking the process about
 * the fixture libraries as well as the holder itself. Further tests look up entry points by name
 * and ordinal and bind a kernel32 function whose pointer must not outlive its module. The checks
 * need the fixtures to be loaded by nothing else, since another reference would keep them visible
 * after a free.
 */
#include <gtest/gtest.h>

#include "platform/error/LastError.h"
#include "platform/modules/Modules.h"
#include "vxlib/Source/vxModule.h"

namespace {

using vxLib::CKernel32Module;
using vxLib::CModule;

bool IsLoaded(const WCHAR* name) {
    // GetModuleHandleW adds no reference, so asking cannot keep the module loaded.
    return GetModuleHandleW(name) != nullptr;
}

TEST(ModuleHolderTest, LoadFreesTheHeldModuleFirst) {
    {
        CModule holder;
        ASSERT_TRUE(holder.Load(u"FixtureA.dll"));
        EXPECT_TRUE(IsLoaded(u"FixtureA.dll"));
        // The name has no extension, and the loader adds ".dll". The holder gives up FixtureA in
        // the same call.
        ASSERT_TRUE(holder.LoadEx(u"FixtureB", LOAD_WITH_ALTERED_SEARCH_PATH));
        EXPECT_FALSE(IsLoaded(u"FixtureA.dll"));
        EXPECT_TRUE(holder.IsLoaded());
        // A failed load leaves the holder empty, and the old module freed.
        EXPECT_FALSE(holder.Load(u"NoSuchModule.dll"));
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        EXPECT_FALSE(holder.IsLoaded());
        EXPECT_FALSE(IsLoaded(u"FixtureB.dll"));
        EXPECT_FALSE(holder.Free());
    }
    CModule holder;
    ASSERT_TRUE(holder.Load(u"FixtureA.dll"));
    EXPECT_TRUE(holder.Free());
    EXPECT_FALSE(IsLoaded(u"FixtureA.dll"));
}

TEST(ModuleHolderTest, DetachKeepsTheModuleAndAttachFreesTheOldOne) {
    HMODULE detached = nullptr;
    {
        CModule holder;
        ASSERT_TRUE(holder.Load(u"FixtureA.dll"));
        // Detach hands the reference to the caller, so the holder's destructor has nothing to free
        // and the module stays loaded.
        detached = holder.Detach();
        EXPECT_FALSE(holder.IsLoaded());
    }
    EXPECT_TRUE(IsLoaded(u"FixtureA.dll"));
    {
        CModule holder(detached);
        EXPECT_EQ(holder.GetHandle(), detached);
        EXPECT_TRUE(holder.Attach(detached));  // the same handle stays held
        EXPECT_TRUE(IsLoaded(u"FixtureA.dll"));
        // Assigning a raw handle takes over the reference from LoadLibraryW and frees FixtureA.
        // The end of the scope then frees FixtureB.
        holder = LoadLibraryW(u"FixtureB.dll");
        EXPECT_FALSE(IsLoaded(u"FixtureA.dll"));
        EXPECT_TRUE(IsLoaded(u"FixtureB.dll"));
    }
    EXPECT_FALSE(IsLoaded(u"FixtureB.dll"));
}

TEST(ModuleHolderTest, EntryPointsByNameAndOrdinal) {
    CModule holder;
    ASSERT_TRUE(holder.Load(u"FixtureA.dll"));
    using CountFn = LONG (*)();
    auto count = reinterpret_cast<CountFn>(holder.GetProc("FixtureCount"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(reinterpret_cast<CountFn>(holder.GetProc(u"FixtureCount")), count);

    // Clearing the last error first shows that the code below comes from the failed lookup.
    SetLastError(0);
    EXPECT_EQ(holder.GetProc("Missing"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    // The cast picks the overload, since a bare nullptr would fit both the narrow and the wide
    // one.
    EXPECT_EQ(holder.GetProc(static_cast<const char*>(nullptr)), nullptr);
    EXPECT_EQ(holder.GetProc(static_cast<const WCHAR*>(nullptr)), nullptr);
    EXPECT_EQ(holder.GetProc(u"Fixture\xD800"), nullptr);  // not convertible to the code page
    EXPECT_EQ(holder.GetProcByOrdinal(1), nullptr);        // ELF modules have no ordinals
}

TEST(ModuleHolderTest, Kernel32BindsGetModuleHandleEx) {
    CKernel32Module kernel;
    EXPECT_TRUE(kernel.Bind(false));  // forgetting needs no module
    EXPECT_FALSE(kernel.Bind(true));
    ASSERT_TRUE(kernel.LoadEx(u"kernel32.dll", LOAD_WITH_ALTERED_SEARCH_PATH));
    auto getModuleHandleEx = kernel.GetModuleHandleExWProc();
    ASSERT_NE(getModuleHandleEx, nullptr);
    HMODULE self = nullptr;
    // With the unchanged-refcount flag the call adds no reference, so the handle it returns must
    // not be freed.
    EXPECT_TRUE(
        getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, u"kernel32.dll", &self));
    EXPECT_EQ(self, kernel.GetHandle());
    EXPECT_TRUE(kernel.Bind(false));
    EXPECT_EQ(kernel.GetModuleHandleExWProc(), nullptr);
    // Bound once more so that Free has a pointer to clear. A pointer kept past Free would lead
    // into an unloaded module.
    EXPECT_TRUE(kernel.Bind(true));
    kernel.Free();
    EXPECT_EQ(kernel.GetModuleHandleExWProc(), nullptr);
    // A module without the entry point loads but does not bind.
    EXPECT_FALSE(kernel.Load(u"FixtureA.dll"));
    EXPECT_TRUE(kernel.IsLoaded());
}

}  // namespace
