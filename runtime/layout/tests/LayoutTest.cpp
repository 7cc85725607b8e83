// The installation layout program, run as a process against a daemon of the
// test's own (or none), and programs run from the installation it lays out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "runtime/layout/InstallLayout.h"
#include "runtime/layout/tests/LayoutHarness.h"

namespace {

namespace fs = std::filesystem;
using vxlayouttest::CInstallation;
using vxlayouttest::CProgram;
using vxsettings::Hive;

// The registration test gives this id to --object and then asks the probe for it, so both uses
// have to name the same object.
constexpr const char* kPluginId = "{A3386E26-46D7-44ED-9122-4CA5730E3710}";

// Every key below path with its values (names, types and data), one line each.
void DumpKey(vxsettings::CSettingsClient& client, Hive hive, vxstore::KeyId key,
             const std::string& path, std::string* out) {
    // There is no count to ask for: indexes run up from zero until the client answers with
    // anything but success. The key loop below ends the same way.
    for (DWORD index = 0;; ++index) {
        vxstore::Value value;
        if (client.EnumValue(hive, key, index, true, &value) != ERROR_SUCCESS) {
            break;
        }
        *out += path + " " + Utf16ToUtf8(value.name).value_or("?") + " " +
                std::to_string(value.type) + " " +
                std::string(value.data.begin(), value.data.end()) + "\n";
    }
    for (DWORD index = 0;; ++index) {
        std::u16string name;
        uint64_t lastWrite = 0;
        if (client.EnumKey(hive, key, index, &name, &lastWrite) != ERROR_SUCCESS) {
            break;
        }
        vxstore::KeyId child = 0;
        // A fatal gtest assertion can only stand in a function returning void, which is why the
        // text leaves through out. A failure returns from this level alone; the callers carry on
        // with their next key.
        ASSERT_EQ(client.OpenKey(hive, key, name, KEY_READ, &child), DWORD(ERROR_SUCCESS));
        // Goes depth first, each level adding a backslash and the key's name. The root starts with
        // an empty path, so key A below it is written as \A and its child B as \A\B.
        DumpKey(client, hive, child, path + "\\" + Utf16ToUtf8(name).value_or("?"), out);
    }
}

// The installation as a whole: its files, isolate.ini, both stores.
std::string Snapshot(const CInstallation& installation) {
    std::string out;
    // Directory iteration comes in no fixed order. The map sorts by path, so two equal trees give
    // the same text.
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(installation.Root())) {
        struct stat info {};
        stat(entry.path().c_str(), &info);
        // Only mode and size are taken, so a file written again with the same length still
        // compares equal. Contents are compared just for isolate.ini and the two stores.
        files[entry.path().string()] =
            std::to_string(info.st_mode) + " " + std::to_string(info.st_size);
    }
    for (const auto& [name, attributes] : files) {
        out += name + " " + attributes + "\n";
    }
    std::ifstream ini(installation.Folder() + "/isolate.ini", std::ios::binary);
    out += std::string(std::istreambuf_iterator<char>(ini), {}) + "\n";
    vxsettings::CSettingsClient client(installation.Socket());
    DumpKey(client, Hive::Registry, vxstore::kRootKey, "", &out);
    DumpKey(client, Hive::Settings, vxstore::kRootKey, "", &out);
    return out;
}

// Reads a value as UTF-8. A key or value that cannot be read gives "<missing>" instead of ending
// the test, so a failed comparison shows which entry is absent.
std::string StringValue(vxsettings::CSettingsClient& client, Hive hive, std::u16string_view path,
                        std::u16string_view name) {
    vxstore::KeyId key = 0;
    vxstore::Value value;
    if (client.OpenKey(hive, vxstore::kRootKey, path, KEY_READ, &key) != ERROR_SUCCESS ||
        client.QueryValue(hive, key, name, &value) != ERROR_SUCCESS) {
        return "<missing>";
    }
    std::u16string text;
    // Joins little-endian byte pairs into UTF-16 units and stops at the first null: 41 00 42 00 00
    // 00 gives "AB". Comparing i + 1 with the size leaves out an odd last byte and also holds for
    // empty data, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t unit = char16_t(value.data[i] | (value.data[i + 1] << 8));
        if (unit == 0) {
            break;
        }
        text.push_back(unit);
    }
    return Utf16ToUtf8(text).value_or("?");
}

// The harness hands out host paths while the stores hold Windows ones, so expected values pass
// through the same path mapping first.
std::string WindowsForm(const std::string& hostPath) {
    return Utf16ToUtf8(HostPathToWindows(hostPath).windowsPath).value_or("?");
}

TEST(InstallLayout, LayingOutTwiceGivesTheSameInstallation) {
    CInstallation installation;
    ASSERT_TRUE(installation.Create({"--testbed-url", "https://127.0.0.1:9999"}))
        << installation.Error();
    const std::string first = Snapshot(installation);
    ASSERT_TRUE(installation.LayOut({"--testbed-url", "https://127.0.0.1:9999"}))
        << installation.Error();
    // The dump includes the machine id checked at the end of this test, so a second run that made
    // a new id would fail here.
    EXPECT_EQ(Snapshot(installation), first);

    // What the runtime and the client read of it.
    for (const char* file :
         {"vxL120U.dll", "VORHTML.DLL", "libvxplatform.so", "vxsvchost", "vxsetd"}) {
        EXPECT_TRUE(fs::exists(installation.Folder() + "/" + file)) << file;
    }
    EXPECT_FALSE(fs::exists(installation.Folder() + "/runtime_layout_tests"));
    std::ifstream ini(installation.Folder() + "/isolate.ini", std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(ini), {});
    ASSERT_GE(bytes.size(), 4u);
    // FF FE is the byte order mark of little-endian UTF-16. The four bytes asked for above are the
    // mark and at least one more unit.
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    vxsettings::CSettingsClient client(installation.Socket());
    // The settings client opens from the store's root, so the hive's name is part of the path
    // here, unlike with RegOpenKeyExW further down.
    const std::u16string vxClient = u"HKEY_LOCAL_MACHINE\\Software\\Vorlinde\\Isolation\\" +
                                    std::u16string(vxlayout::kDefaultSilo) + u"\\Vx Client";
    EXPECT_EQ(StringValue(client, Hive::Registry, vxClient, u"VXRoot"),
              WindowsForm(installation.Folder()));
    EXPECT_EQ(StringValue(client, Hive::Registry, vxClient + u"\\PathExpansionMap", u"VXDATA"),
              WindowsForm(installation.Root() + "/data"));
    // The address given as --testbed-url, with the service's own path appended.
    EXPECT_EQ(StringValue(client, Hive::Settings, u"WMB\\kx\\Urls", u"PyrelURL"),
              "https://127.0.0.1:9999/pyrel");
    EXPECT_EQ(StringValue(client, Hive::Settings,
                          u"VxClient\\OBJID\\{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}", u"InProc32"),
              "%VXROOT%\\vxSet.dll");
    // The problem report's job id names the job worker's object.
    EXPECT_EQ(StringValue(client, Hive::Settings,
                          u"VxClient\\JOBID\\{59D782ED-F38A-4679-8327-EB8804313EF0}", u"ObjectId"),
              "{06C52211-328C-48C0-B160-907F786965FC}");
    EXPECT_EQ(StringValue(client, Hive::Registry,
                          u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\"
                          u"Application\\Tolvak Orve",
                          u"EventMessageFile"),
              WindowsForm(installation.Folder()) + "\\tarvoRes.loc");
    // Only the form of the id can be tested, as its value is not known beforehand.
    EXPECT_TRUE(GuidFromStringA(
        StringValue(client, Hive::Registry,
                    u"HKEY_LOCAL_MACHINE\\Software\\Vorlinde\\Tolvak Orve\\Identifiers", u"MID")));
}

// A setting given on the command line is written over the install's default.
TEST(InstallLayout, SettingsGivenReplaceTheDefaults) {
    CInstallation installation;
    ASSERT_TRUE(installation.Create({"--setting", "WMB\\kx\\cooldown:cooldown_time=300"}))
        << installation.Error();
    vxsettings::CSettingsClient client(installation.Socket());
    // Answers 0 for a missing value, a wrong type or a wrong size, so only a nonzero expectation
    // proves that the setting is there.
    auto dword = [&](std::u16string_view name) {
        vxstore::KeyId key = 0;
        vxstore::Value value;
        if (client.OpenKey(Hive::Settings, vxstore::kRootKey, u"WMB\\kx\\cooldown", KEY_READ,
                           &key) != ERROR_SUCCESS ||
            client.QueryValue(Hive::Settings, key, name, &value) != ERROR_SUCCESS ||
            value.type != REG_DWORD || value.data.size() != 4) {
            return uint32_t(0);
        }
        // Little-endian: 300 is stored as 2C 01 00 00, which is 44 + 1 * 256. The top byte is made
        // unsigned before its shift, because from 0x80 up it would reach the sign bit of an int.
        return uint32_t(value.data[0] | value.data[1] << 8 | value.data[2] << 16 |
                        uint32_t(value.data[3]) << 24);
    };
    EXPECT_EQ(dword(u"cooldown_time"), 300u);
    // This one was not on the command line: replacing one value must leave its neighbour in the
    // same key at the default.
    EXPECT_EQ(dword(u"cooldown_timer_interval"), 1000u);
}

TEST(InstallLayout, RegistrationsLetTheRepositoryFindAModulesObject) {
    CInstallation installation;
    ASSERT_TRUE(installation.Create({"--object", std::string(kPluginId) + "=HostFixture.dll"}))
        << installation.Error();
    struct Case {
        const char* id;
        std::string module;
        bool created;
    };
    // The first row depends on the --object argument above; the others must be registered without
    // being asked for.
    const Case cases[] = {
        {kPluginId, "HostFixture.dll", true},
        {"{4F3E0BE1-5FE1-4C22-859B-A6FB7586B828}", "vxSet.dll", true},
        // The data-store platform's transport, credential sources and options.
        {"{2AC5F3CA-12D3-421E-AC21-3BCD47A1CD04}", "Hoardlet.dll", true},
        {"{F5C0186E-02E7-4804-9F39-774FEF93CF90}", "Hoardlet.dll", true},
        {"{4C2BA369-EA83-42D5-AEBC-91EAA6D42810}", "Hoardlet.dll", true},
        {"{231880BB-1A0A-4DC0-90FA-AA1D6A2D17DB}", "Hoardlet.dll", true},
    };
    for (const Case& c : cases) {
        // A new process for each id, so that no case can lean on a module an earlier one loaded.
        CProgram probe;
        ASSERT_TRUE(probe.Start(installation.Folder() + "/layout_probe", {c.id}, {}, false));
        // The probe also exits with 0 when creation fails, and with 2 only for an argument that is
        // no id. The outcome has to be read from its standard error.
        EXPECT_EQ(probe.Wait(), 0);
        // The newline is part of the search, so the path must end with exactly this module name.
        EXPECT_NE(probe.Stderr().find("path=" + WindowsForm(installation.Folder()) + "\\" +
                                      c.module + "\n"),
                  std::string::npos)
            << probe.Stderr();
        EXPECT_NE(probe.Stderr().find("created\n"), std::string::npos) << probe.Stderr();
    }
    // An id nobody registered is not found.
    CProgram probe;
    // The id is well formed, so the probe gets past its argument check and fails at the lookup
    // itself.
    ASSERT_TRUE(probe.Start(installation.Folder() + "/layout_probe",
                            {"{0F0F0F0F-1111-2222-3333-444455556666}"}, {}, false));
    EXPECT_EQ(probe.Wait(), 0);
    EXPECT_EQ(probe.Stderr().find("path="), std::string::npos) << probe.Stderr();
    EXPECT_NE(probe.Stderr().find("failed="), std::string::npos) << probe.Stderr();
}

TEST(InstallLayout, StartsAndEndsADaemonOfItsOwnWhenNoneAnswers) {
    // A socket left in the environment could lead to a daemon that is already running, and this
    // test needs none to answer.
    unsetenv("VX_SETTINGS_SOCKET");
    const std::string root = vxlayouttest::TestRoot() + "/own";
    CProgram layout;
    ASSERT_TRUE(layout.Start(std::string(VX_BIN_DIR) + "/vxlayout",
                             {"--root", root, "--bin", VX_BIN_DIR}, {}, false));
    ASSERT_EQ(layout.Wait(), 0) << layout.Stderr();
    // Its daemon is gone, so the registry functions open the store here.
    EXPECT_FALSE(vxsettings::SettingsDaemonAnswers(vxsettings::SettingsDaemonSocketPath()));
    HKEY key = nullptr;
    const std::u16string path = u"Software\\Vorlinde\\Isolation\\" +
                                std::u16string(vxlayout::kDefaultSilo) + u"\\Vx Client";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    WCHAR buffer[300] = {};
    // The size is in bytes, not characters: 300 units make 600. The buffer is zeroed so that
    // shorter text ends in a null even if the stored data has none.
    DWORD sizeBytes = sizeof(buffer);
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, u"VXRoot", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                               &sizeBytes),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(Utf16ToUtf8(buffer).value_or("?"), WindowsForm(root + "/install"));
}

// Apart from the first two lists, which lack a root, each has a single fault: a silo that is no
// GUID, a module name with a path, a setting without a value name, data that is no number, a
// number above the 32-bit limit of 4294967295, and an unknown option.
TEST(InstallLayout, RefusesBadArguments) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {},
             {"--root"},
             {"--root", "/tmp/x", "--silo", "not-a-guid"},
             {"--root", "/tmp/x", "--object", "{A3386E26-46D7-44ED-9122-4CA5730E3710}=..\\x.dll"},
             {"--root", "/tmp/x", "--setting", "WMB\\kx\\cooldown=300"},
             {"--root", "/tmp/x", "--setting", "WMB\\kx\\cooldown:cooldown_time=fast"},
             {"--root", "/tmp/x", "--setting", "WMB\\kx\\cooldown:cooldown_time=99999999999"},
             {"--root", "/tmp/x", "--bogus", "1"}}) {
        CProgram layout;
        ASSERT_TRUE(layout.Start(std::string(VX_BIN_DIR) + "/vxlayout", args, {}, false));
        // Asks for exactly 2, so a run that accepts the arguments and fails later with another
        // code does not pass.
        EXPECT_EQ(layout.Wait(), 2) << layout.Stderr();
    }
}

}  // namespace
