/*
 * Checks the platform's Windows-style module calls against two fixture libraries, the platform
 * library and the test program itself. A test loads a module, uses the handle to look up names,
 * exports, paths or addresses, and gives back the fixture references it took. That matters because
 * loaded modules are shared by the whole process, and some tests expect a fixture to be gone or to
 * start afresh. The last error is often reset before a call that should fail, so that the code
 * compared comes from that call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/error/LastError.h"
#include "platform/modules/Modules.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"

namespace {

using CountFn = LONG (*)();
using AddressFn = const void* (*)();

// The Windows form of a file in the output folder.
std::u16string OutputFile(const char* name) {
    // VX_BIN_DIR is a host path fixed at build time; the loader calls take Windows paths, so it is
    // converted to one that begins with a drive.
    return HostPathToWindows(std::string(VX_BIN_DIR) + "/" + name).windowsPath;
}

// Returns null when the export is missing, so check before calling. Fn must match the real
// signature, as the cast verifies nothing, and the pointer is dead once the module is unloaded.
template <typename Fn>
Fn Export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(GetProcAddress(module, name));
}

TEST(ModuleLoad, FoundByNameAndByPath) {
    HMODULE byName = LoadLibraryW(u"FixtureA.dll");
    ASSERT_NE(byName, nullptr) << GetLastError();
    // ".dll" is added to a name without extension; any case of the name finds
    // the loaded module.
    HMODULE noExtension = LoadLibraryW(u"FixtureA");
    // A full path leads to the module already loaded, not to a second copy, yet still takes a
    // reference of its own.
    HMODULE byPath =
        LoadLibraryExW(OutputFile("FixtureA.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_EQ(noExtension, byName);
    EXPECT_EQ(byPath, byName);
    EXPECT_EQ(GetModuleHandleW(u"fixturea.DLL"), byName);
    EXPECT_EQ(GetModuleHandleW(OutputFile("FixtureA.dll").c_str()), byName);
    // Three loads need three frees. The GetModuleHandleW lookups took no reference.
    EXPECT_TRUE(FreeLibrary(byPath));
    EXPECT_TRUE(FreeLibrary(noExtension));
    EXPECT_TRUE(FreeLibrary(byName));
}

TEST(ModuleLoad, Failures) {
    struct Case {
        std::u16string name;
        DWORD error;
    } cases[] = {
        {u"NoSuchModule.dll", ERROR_MOD_NOT_FOUND},
        {u"NoSuchModule", ERROR_MOD_NOT_FOUND},
        {OutputFile("NoSuchModule.dll"), ERROR_MOD_NOT_FOUND},
        {u"\\\\nowhere\\share\\x.dll", ERROR_MOD_NOT_FOUND},
        {u"C:\\elsewhere\\kernel32.dll", ERROR_MOD_NOT_FOUND},
        {u"", ERROR_MOD_NOT_FOUND},
    };
    // The case with kernel32.dll in another folder matters: a path must not match a system module
    // by its file name alone.
    for (const Case& c : cases) {
        // Without the reset, an error left by the row before could make this row pass.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(LoadLibraryW(c.name.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }

    // A file that is no module.
    std::string text = std::string(getenv("VX_ROOT")) + "/NotAModule.dll";
    // The folder may not exist yet; if it does, this changes nothing.
    std::filesystem::create_directories(getenv("VX_ROOT"));
    int fd = open(text.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a module\n", 13), 13);
    close(fd);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(HostPathToWindows(text).windowsPath.c_str()), nullptr);
    // The file exists, so the error is about its format and no longer about a module that was not
    // found.
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    unlink(text.c_str());

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The second parameter of LoadLibraryExW is reserved and must be null; the address of this
    // variable is merely something that is not null.
    int fileHandle = 0;
    EXPECT_EQ(LoadLibraryExW(u"FixtureA.dll", &fileHandle, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A plain dlsym on a module also searches the libraries it depends on, so a symbol found there has
// to be told apart from the module's own exports.
TEST(ModuleLoad, ExportsOfThatModuleOnly) {
    HMODULE module = LoadLibraryW(u"FixtureA.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "FixtureCount"), nullptr);
    struct Case {
        const char* name;
        DWORD error;
    } cases[] = {
        {"NoSuchExport", ERROR_PROC_NOT_FOUND},
        // Exported by the platform library the module links, not by the module.
        {"LoadLibraryW", ERROR_PROC_NOT_FOUND},
        // Ordinals: ELF modules have none.
        {reinterpret_cast<const char*>(uintptr_t(1)), ERROR_PROC_NOT_FOUND},
        {nullptr, ERROR_PROC_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(FreeLibrary(module));
}

// Each load takes a reference; the module goes when the last one is freed.
TEST(ModuleLoad, ReferenceCountThroughFreeLibrary) {
    HMODULE first = LoadLibraryW(u"FixtureB.dll");
    ASSERT_NE(first, nullptr);
    auto bump = Export<CountFn>(first, "FixtureBump");
    ASSERT_NE(bump, nullptr);
    // The count lives in a static of the module, so its value shows whether the same loaded copy
    // is still in use.
    EXPECT_EQ(bump(), 1);
    HMODULE second = LoadLibraryW(u"FixtureB.dll");
    EXPECT_EQ(second, first);

    EXPECT_TRUE(FreeLibrary(second));
    // One of two references is left, so the module stays at the same handle.
    EXPECT_EQ(GetModuleHandleW(u"FixtureB.dll"), first);
    EXPECT_EQ(bump(), 2);  // still loaded, same statics

    EXPECT_TRUE(FreeLibrary(first));
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetModuleHandleW(u"FixtureB.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // The handle is stale from here on. It must be recognised as unknown and refused, not followed
    // as a pointer.
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(first, "FixtureBump"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // Loaded again: fresh statics.
    HMODULE again = LoadLibraryW(u"FixtureB.dll");
    ASSERT_NE(again, nullptr);
    // The old copy had reached 2; zero shows that the library was really unloaded in between.
    EXPECT_EQ(Export<CountFn>(again, "FixtureCount")(), 0);
    EXPECT_TRUE(FreeLibrary(again));
}

TEST(ModuleLoad, FileNameNamesOutputFolder) {
    HMODULE module = LoadLibraryW(u"FixtureA.dll");
    ASSERT_NE(module, nullptr);
    const std::u16string expected = OutputFile("FixtureA.dll");
    ASSERT_EQ(expected.substr(0, 3), u"C:\\");

    WCHAR buffer[MAX_PATH];
    // The returned length leaves out the terminator, while the size passed in has to include it.
    EXPECT_EQ(GetModuleFileNameW(module, buffer, MAX_PATH), expected.size());
    EXPECT_EQ(std::u16string(buffer), expected);

    // Too small by one (no room for the terminator) and by more: truncated,
    // terminated, the size given back, ERROR_INSUFFICIENT_BUFFER.
    const DWORD exact = DWORD(expected.size());
    // With size 5, four characters and the terminator are written and 5 is returned. With exact,
    // only the last letter is lost. One more than exact fits, as checked after the loop.
    for (DWORD size : {exact, DWORD(5)}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetModuleFileNameW(module, buffer, size), size);
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(std::u16string(buffer), expected.substr(0, size - 1));
    }
    EXPECT_EQ(GetModuleFileNameW(module, buffer, exact + 1), exact);

    // The program itself.
    DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    EXPECT_EQ(std::u16string(buffer, length), OutputFile("platform_tests"));
    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(ModuleLoad, HandleFromAddress) {
    HMODULE module = LoadLibraryW(u"FixtureA.dll");
    ASSERT_NE(module, nullptr);
    const void* inside = Export<AddressFn>(module, "FixtureCodeAddress")();

    HMODULE found = nullptr;
    // With FROM_ADDRESS the name parameter carries an address, not text, hence the cast.
    // UNCHANGED_REFCOUNT takes no reference, so found needs no FreeLibrary.
    EXPECT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        static_cast<const WCHAR*>(inside), &found));
    EXPECT_EQ(found, module);

    // Without UNCHANGED_REFCOUNT the handle holds its own reference.
    HMODULE held = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   static_cast<const WCHAR*>(inside), &held));
    EXPECT_EQ(held, module);
    // Gives back the load's reference; the one in held keeps the module until it is freed too.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(GetModuleHandleW(u"FixtureA.dll"), module);
    EXPECT_TRUE(FreeLibrary(held));
    EXPECT_EQ(GetModuleHandleW(u"FixtureA.dll"), nullptr);

    // The platform library and the program are found alike.
    EXPECT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<const WCHAR*>(&LoadLibraryW), &found));
    EXPECT_EQ(found, GetModuleHandleW(u"kernel32"));
    // No flags and no name stand for the program, as with GetModuleHandleW(nullptr).
    EXPECT_TRUE(GetModuleHandleExW(0, nullptr, &found));
    EXPECT_EQ(found, GetModuleHandleW(nullptr));

    // An address in no module, and bad arguments.
    auto heap = std::make_unique<int>(0);
    // Set to a real handle first, so the check below shows that a failed lookup clears it.
    found = module;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<const WCHAR*>(heap.get()), &found));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    // Pinning a module and leaving its count alone contradict each other, so the pair is refused.
    EXPECT_FALSE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr,
        &found));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetModuleHandleExW(0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The system libraries are the platform library, by bare name or in the
// system folder, so their functions are found by name.
TEST(ModuleLoad, SystemModulesArePlatform) {
    WCHAR system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    // The upper-case name also checks that case does not matter in a full path.
    std::u16string kernel = std::u16string(system, length) + u"\\KERNEL32.DLL";
    HMODULE module = LoadLibraryExW(kernel.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << GetLastError();
    // The lookup must give the very function this program is linked to, not another copy of it.
    EXPECT_EQ(GetProcAddress(module, "GetModuleHandleExW"),
              reinterpret_cast<FARPROC>(&GetModuleHandleExW));
    EXPECT_EQ(GetModuleHandleW(u"ntdll"), module);
    EXPECT_EQ(GetModuleHandleW(kernel.c_str()), module);
    HMODULE shell = LoadLibraryW(u"Shell32.dll");
    EXPECT_EQ(shell, module);
    EXPECT_TRUE(FreeLibrary(shell));
    EXPECT_TRUE(FreeLibrary(module));
    // The frees above balanced the loads, but the platform library must not unload, since the
    // program itself runs on it.
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), module);  // the platform stays
    SetLastError(ERROR_SUCCESS);
    // Not every Windows library name stands for the platform library; an unknown one is simply not
    // loaded.
    EXPECT_EQ(GetModuleHandleW(u"d2d1.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// Looked up by name alone, without a load first: the platform library came
// in as the program's dependency, and its exports are still found.
TEST(ModuleLoad, SystemExportsWithoutALoadFirst) {
    // GetModuleHandleW takes no reference, so nothing has to be freed here.
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"ntdll"), "GetModuleHandleExW"),
              reinterpret_cast<FARPROC>(&GetModuleHandleExW));
}

}  // namespace
