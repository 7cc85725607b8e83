// The three in-process modules as a file manager or a registration tool
// loads them: class objects, the unload test, and registration as data in
// the registry, machine-wide and per user.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "include/tests/RealSettingsStore.h"
#include "platform/registry/Registry.h"
#include "shell/overlay/KXOverlay.h"
#include "vxlib/Include/ShellExtension.h"

namespace {

// An entry point the module does not export stays null, so a test asserts the ones it needs before
// calling them. Nothing here closes the handle, so a looked-up pointer stays valid for the rest of
// the run.
struct Module {
    void* handle = nullptr;
    PFN_DllGetClassObject getClassObject = nullptr;
    PFN_DllCanUnloadNow canUnloadNow = nullptr;
    PFN_DllRegisterServer registerServer = nullptr;
    PFN_DllRegisterServer unregisterServer = nullptr;
    PFN_DllInstall install = nullptr;
};

Module Load(const std::string& file) {
    Module module;
    // RTLD_NOW resolves the module's symbols at once, so an unresolved function fails here and not
    // in the middle of a test. RTLD_LOCAL keeps the equally named Dll* exports of the modules
    // apart.
    module.handle = dlopen((std::string(VX_BIN_DIR) + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module.handle) {
        // ADD_FAILURE is used because the fatal ASSERT macros cannot leave a function that returns
        // a value. The caller stops at its own ASSERT_TRUE on the null entry points.
        ADD_FAILURE() << dlerror();
        return module;
    }
    module.getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(dlsym(module.handle, "DllGetClassObject"));
    module.canUnloadNow =
        reinterpret_cast<PFN_DllCanUnloadNow>(dlsym(module.handle, "DllCanUnloadNow"));
    module.registerServer =
        reinterpret_cast<PFN_DllRegisterServer>(dlsym(module.handle, "DllRegisterServer"));
    module.unregisterServer =
        reinterpret_cast<PFN_DllRegisterServer>(dlsym(module.handle, "DllUnregisterServer"));
    module.install = reinterpret_cast<PFN_DllInstall>(dlsym(module.handle, "DllInstall"));
    return module;
}

// The key's default value, "<no key>" when it does not exist, "" without one.
std::string DefaultOf(HKEY root, const std::u16string& path, const WCHAR* name = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "<no key>";
    }
    // Zero-filled, so a value stored without a terminator still ends for the length() below. The
    // size passed in is in bytes: 512 two-byte characters give 1024.
    WCHAR value[512] = {};
    DWORD size = sizeof(value);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    // The key is there but the value is not, which callers must be able to tell from "<no key>".
    if (status != ERROR_SUCCESS) {
        return "";
    }
    // Each UTF-16 unit is cut to one char, which is exact for the ASCII texts compared here.
    return std::string(value, value + std::char_traits<char16_t>::length(value));
}

// The test framework makes a new fixture object for each test, so each one starts with a settings
// store of its own.
class RegistrationTest : public ::testing::Test {
protected:
    CRealSettingsStore store;
};

// One table drives both halves: after the install each entry must hold its value, after the
// uninstall each must read "<no key>". The HKEY_CURRENT_USER entry expects "<no key>" both times,
// which shows that the machine-wide mode writes no class for the user.
TEST_F(RegistrationTest, ContextMenuRegistersAndUnregistersMachineWide) {
    ASSERT_TRUE(store.Ok());
    Module module = Load("tarvoShellExt.dll");
    ASSERT_TRUE(module.install && module.getClassObject);
    // Neither a longer command line nor an empty one selects per-user mode.
    ASSERT_EQ(module.install(TRUE, u"user2"), S_OK);
    // This second install runs over the keys of the first, so registering again must succeed as
    // well.
    ASSERT_EQ(module.install(TRUE, u""), S_OK);
    const std::u16string clsid = u"CLSID\\{8C10E8D5-495E-4EEA-B134-71A36F157365}";
    // A null name reads the key's default value, any other name the value so called.
    struct Key {
        HKEY root;
        std::u16string path;
        const WCHAR* name;
        std::string value;
    } keys[] = {
        {HKEY_CLASSES_ROOT, clsid, nullptr, "TarvoShellExtImpl Class"},
        {HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32", u"ThreadingModel", "Apartment"},
        {HKEY_CLASSES_ROOT, u"*\\shellex\\ContextMenuHandlers\\TarvoShellExtImpl", nullptr,
         "{8C10E8D5-495E-4EEA-B134-71A36F157365}"},
        {HKEY_CLASSES_ROOT, u"lnkfile\\shellex\\ContextMenuHandlers\\TarvoShellExtImpl", nullptr,
         "{8C10E8D5-495E-4EEA-B134-71A36F157365}"},
        {HKEY_CLASSES_ROOT, u"tarvoShellExt.TarvoShellExtImpl\\CurVer", nullptr,
         "tarvoShellExt.TarvoShellExtImpl.1"},
        {HKEY_CLASSES_ROOT, u"AppID\\tarvoShellExt.DLL", u"AppID",
         "{7B420B94-B77F-43D3-A83A-DA33EB1619E3}"},
        {HKEY_CURRENT_USER, u"Software\\Classes\\" + clsid, nullptr, "<no key>"},
    };
    for (const Key& k : keys) {
        EXPECT_EQ(DefaultOf(k.root, k.path, k.name), k.value)
            << std::string(k.path.begin(), k.path.end());
    }
    // The value carries the folder the module was loaded from, which differs between builds, so
    // only the file name is looked for.
    EXPECT_NE(DefaultOf(HKEY_CLASSES_ROOT, clsid + u"\\InprocServer32").find("tarvoShellExt.dll"),
              std::string::npos);

    ASSERT_EQ(module.install(FALSE, u""), S_OK);
    // Expecting "<no key>" rather than "" demands that the keys themselves go, not just the values
    // in them.
    for (const Key& k : keys) {
        EXPECT_EQ(DefaultOf(k.root, k.path, k.name), "<no key>")
            << std::string(k.path.begin(), k.path.end());
    }
    // The shared parents stay.
    for (const char16_t* parent : {u"CLSID", u"AppID", u"*\\shellex\\ContextMenuHandlers"}) {
        EXPECT_NE(DefaultOf(HKEY_CLASSES_ROOT, parent), "<no key>");
    }
}

// The command line selects the per-user mode without regard to case: "USER" installs here and
// "user" uninstalls. The class moves below the user's Software\Classes, while the overlay
// identifier stays under HKEY_LOCAL_MACHINE in both directions.
TEST_F(RegistrationTest, OverlaysRegisterPerUser) {
    ASSERT_TRUE(store.Ok());
    Module module = Load("KXOverlay.dll");
    ASSERT_TRUE(module.install);
    ASSERT_EQ(module.install(TRUE, u"USER"), S_OK);
    const std::u16string classes =
        u"Software\\Classes\\CLSID\\{a9e700bc-92b0-403e-96b3-b87b06ff9d3a}";
    const std::u16string hook =
        u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers\\"
        u"KXOverlayPending";
    EXPECT_EQ(DefaultOf(HKEY_CURRENT_USER, classes), "KXOverlaySynced Class");
    EXPECT_EQ(DefaultOf(HKEY_CURRENT_USER, classes, u"AppID"),
              "{E0891E84-9F67-46D6-A44D-83314E2A7D1F}");
    // Relies on HKEY_CLASSES_ROOT not showing the user's own classes. The key was just found under
    // HKEY_CURRENT_USER, so a hit here would mean that it was written for the machine too.
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"CLSID\\{a9e700bc-92b0-403e-96b3-b87b06ff9d3a}"),
              "<no key>");
    // Machine keys stay machine keys, per user too.
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, hook), "{2cfec48b-08ec-4361-8575-7c0da17ab7a5}");
    ASSERT_EQ(module.install(FALSE, u"user"), S_OK);
    EXPECT_EQ(DefaultOf(HKEY_CURRENT_USER, classes), "<no key>");
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, hook), "<no key>");
}

TEST_F(RegistrationTest, DropHandlerApprovalIsAValueOfASharedKey) {
    ASSERT_TRUE(store.Ok());
    Module module = Load("Shellpane.dll");
    ASSERT_TRUE(module.registerServer && module.unregisterServer);
    // This module has no DllInstall, so there is no per-user mode to ask for and the test goes
    // through DllRegisterServer and DllUnregisterServer.
    EXPECT_EQ(dlsym(module.handle, "DllInstall"), nullptr);
    ASSERT_EQ(module.registerServer(), S_OK);
    const std::u16string approved =
        u"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, approved, u"{9B39E194-B6F2-49C1-93F0-115D24B73DDC}"),
              "Shellpane");
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"Drive\\shellex\\DragDropHandlers\\Shellpane"),
              "{9B39E194-B6F2-49C1-93F0-115D24B73DDC}");
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"Directory\\shellex\\CopyHookHandlers\\Shellpane"),
              "{9B39E194-B6F2-49C1-93F0-115D24B73DDC}");
    ASSERT_EQ(module.unregisterServer(), S_OK);
    // DefaultOf returns "" when the key exists without the value. "<no key>" would mean that
    // unregistering took the whole Approved key away, along with the entries of other extensions.
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, approved, u"{9B39E194-B6F2-49C1-93F0-115D24B73DDC}"),
              "");
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, u"Directory\\shellex\\CopyHookHandlers\\Shellpane"),
              "<no key>");
}

// Follows the module's answer to the unload question through the life of its objects: S_OK with
// none alive, S_FALSE while a factory or a menu is held, S_OK again after the last release.
TEST_F(RegistrationTest, ClassObjectsAndTheUnloadTest) {
    Module module = Load("tarvoShellExt.dll");
    ASSERT_TRUE(module.getClassObject && module.canUnloadNow);
    EXPECT_EQ(module.canUnloadNow(), S_OK);
    IClassFactory* factory = nullptr;
    const CLSID unknown = MakeGuid("{00000000-1111-2222-3333-444444444444}");
    EXPECT_EQ(module.getClassObject(unknown, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              CLASS_E_CLASSNOTAVAILABLE);
    ASSERT_EQ(module.getClassObject(MakeGuid("{8C10E8D5-495E-4EEA-B134-71A36F157365}"),
                                    IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    IContextMenu* menu = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&menu)),
              S_OK);
    // The factory goes first, so the next check shows that the menu alone keeps the module loaded.
    factory->Release();
    EXPECT_EQ(module.canUnloadNow(), S_FALSE);
    menu->Release();
    // Also shows that the refused request for the unknown class left nothing counted.
    EXPECT_EQ(module.canUnloadNow(), S_OK);
}

// "Nemo" shows that case is ignored, and "nautilus-helper" that the whole name has to match and
// not just its beginning. An empty name is refused.
TEST(OverlayHostGate, OnlyFileManagersAndOurHosts) {
    struct Case {
        const char16_t* name;
        bool allowed;
    } cases[] = {{u"nautilus", true},
                 {u"caja", true},
                 {u"nemo", true},
                 {u"Nemo", true},
                 {u"vxshell_tests", true},
                 {u"bash", false},
                 {u"nautilus-helper", false},
                 {u"", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(IsOverlayHostAllowed(c.name), c.allowed);
    }
}

}  // namespace
