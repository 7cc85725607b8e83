// The installation layout: everything an install puts in place, under one root
// folder, so that tests and the demo run from a real installation.
//
//   <root>/install   the modules and programs (runtime folder and install
//                    folder alike) and isolate.ini naming the silo
//   <root>/data      %VXDATA%
//   <root>/temp      %VORTEMP%
//
// and, through the settings daemon: the runtime root and the path-expansion
// map under the silo's key, the object registrations (registry and settings
// store), the event source, the product key with the machine id, and the
// settings an install writes under WMB\kx (working defaults, URLs of the
// testbed). Laying out twice gives the same installation.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/settings_client/SettingsClient.h"
#include "platform/types/Guid.h"

namespace vxlayout {

// The silo of an installation laid out without one.
inline constexpr const char16_t* kDefaultSilo = u"{6F1D2C3B-8A4E-4B7C-9D21-0E5F3A7B9C14}";
inline constexpr const char16_t* kDefaultRegistryHive = u"Software\\Vorlinde\\Isolation";
// The product key (HKEY_LOCAL_MACHINE) with the product's values and, below
// it, "Identifiers" with the machine id "MID".
inline constexpr const char16_t* kProductKey = u"Software\\Vorlinde\\Tolvak Orve";
// Where an event source is registered (HKEY_LOCAL_MACHINE), one key per
// source with "EventMessageFile" and "TypesSupported".
inline constexpr const char16_t* kEventSourcesKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr const char16_t* kProductEventSource = u"Tolvak Orve";
inline constexpr const char* kDefaultTestbedUrl = "https://127.0.0.1:8443";

// A 32-bit value of the settings written over the install's default (short
// timers for tests).
struct SettingOverride {
    std::u16string path;
    std::u16string name;
    DWORD value = 0;
};

struct LayoutOptions {
    std::string root;    // host path
    std::string binDir;  // the build's output folder
    std::string testbedUrl = kDefaultTestbedUrl;
    std::u16string silo = kDefaultSilo;
    // The push feed the push client connects to, host:port; none when empty.
    std::string pushFeed;
    std::vector<SettingOverride> settings;
    // Further object registrations: object id and module file name.
    std::vector<std::pair<GUID, std::u16string>> objects;
    // Where each file manager's extension goes ("caja", "nautilus", "nemo"),
    // by default root/extensions/<file manager>.
    std::vector<std::pair<std::string, std::string>> extensionFolders;
};

// The file managers whose extension an installation carries.
inline constexpr const char* kFileManagers[] = {"nautilus", "caja", "nemo"};

// The folder of the installed modules under root.
std::string InstallFolder(const std::string& root);

// Lays the installation out; false with a message in error.
bool LayOut(const LayoutOptions& options, vxsettings::CSettingsClient& client, std::string* error);

}  // namespace vxlayout
