/*
 * Builds an installation under a root folder and writes the settings and registry values that
 * describe it. LayOut drives the work: it checks the silo id, makes the folders, places the files,
 * and only then writes keys, because the object registrations depend on which modules are in the
 * install folder. Helpers that can fail return false and leave a message in the caller's error
 * string. The registry and settings writer shares that string and takes an empty one to mean no
 * failure so far. A second run over the same root refreshes files and values but keeps a valid
 * machine id.
 */
#include "runtime/layout/InstallLayout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>

#include "platform/paths/PathMap.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/VorArchiver.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Include/VorDSSQL.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Include/VorSso.h"
#include "vxlib/Include/VorStatReporter.h"
#include "vxlib/Include/NodeBank.h"

namespace vxlayout {
namespace {

namespace fs = std::filesystem;
using vxsettings::Hive;
using vxstore::KeyId;
using vxstore::kRootKey;

// The object ids each module of an installation serves, registered when the
// module is there. The common plug-in id is served by several modules and
// is never looked up by id: the hosts load plug-ins by path.
struct ModuleObjects {
    // Used both to look for the file in the install folder and as the tail of the registered path,
    // so its case must match the file on disk.
    const char16_t* file;
    std::vector<GUID> ids;
};

// The job worker's object, which runs the problem report.
constexpr GUID kJobWorkerObject = MakeGuid("{06C52211-328C-48C0-B160-907F786965FC}");

// The jobs the client starts by a job id of their own, and the object that
// runs each; registered when that object is.
struct JobObject {
    // Becomes the last part of the job's settings key, in the text form GuidToString gives.
    GUID jobId;
    // Must be among the objects being registered, or LayOut leaves the job out.
    GUID objectId;
};
constexpr JobObject kKnownJobs[] = {
    {MakeGuid("{59D782ED-F38A-4679-8327-EB8804313EF0}"), kJobWorkerObject},  // problem report
};

// The table is built at the first call and lives until the process exits, so callers may keep the
// reference.
const std::vector<ModuleObjects>& KnownModules() {
    static const std::vector<ModuleObjects> modules = {
        {u"vxSet.dll", {CLSID_VxSettingsManager, CLSID_VxSettingsFile}},
        {u"vxIPC.dll", {CLSID_VorIpc}},
        {u"vxGEvt.dll", {CLSID_VorGlobalEvents}},
        {u"vxJobMgr.dll", {CLSID_VorJobManager}},
        // Stand-ins of the outside sign-on service, statistics reporter, push
        // client and archiver.
        {u"vxSsoSvc.dll", {CLSID_VorSsoSession}},
        {u"vxStatRep.dll", {CLSID_VorStatReporter}},
        {u"vxPush.dll", {CLSID_VorPushClient}},
        {u"vxArchiver.dll", {CLSID_VorArchiver}},
        // The stand-in of the outside HTML UI engine.
        {u"VORHTML.DLL", {CLSID_VorHtmlEngine, CLSID_VorHtmlHelper}},
        {u"Stowcli.dll", {CLSID_VorDSSQL}},
        {u"KXSvc.dll",
         {MakeGuid("{859ADED8-D9D6-4C23-8C36-47C6126EF25A}"),
          MakeGuid("{5903243D-C671-4F49-97B7-9FB3CF858A61}"),
          MakeGuid("{094BB116-8263-4227-BBC3-072AB2A16B30}"),
          MakeGuid("{8CAF140C-B295-4A0D-B2B2-D9C1D3BDE046}"),
          MakeGuid("{A593ACC3-9E57-49F2-8983-ED48056033EA}"),
          MakeGuid("{A14C009E-AFCE-47B8-A5B3-CC9DC10D0BCC}")}},
        {u"tarvoPlugin.dll",
         {MakeGuid("{43D83996-0F0B-4AA9-BE07-CB572FDFBD2C}"),
          MakeGuid("{4701BA03-D379-4D8B-9B88-C3C272D4FF56}"),
          MakeGuid("{6AFEDB27-41A3-4307-8962-B5C7429976D1}"),
          MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}"),
          MakeGuid("{A433081F-DF20-454D-9F79-3CC88C6D3368}"),
          MakeGuid("{4F716EEB-1877-4324-AE76-332713A5BB52}"),
          MakeGuid("{D803B0AB-29D2-4562-85B6-246F575DB3F5}"),
          MakeGuid("{EC1CFBA1-34BA-4A7C-8BFB-634B1632BF4A}"),
          MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}"),
          MakeGuid("{F9771EDD-37DD-466A-9F3A-08301109C9B9}"),
          MakeGuid("{DC87BB5D-3CB7-4830-8057-9A219D87552C}")}},
        {u"KALMOJob.dll", {kJobWorkerObject}},
        // The data-store platform's transport and what configures it, which
        // its sync agent asks the runtime for by id.
        {u"Hoardlet.dll",
         {CLSID_VorTransport, CLSID_MachineCredentials, CLSID_AccountCredentials,
          CLSID_TransportOptionsFactory}},
    };
    return modules;
}

// A file of the output folder that belongs in an installation: modules,
// shared libraries and programs, not the build's tests, fuzz targets or
// benchmarks.
bool BelongsInInstallation(const fs::directory_entry& entry) {
    // Folders are turned away here, so nothing below the top level of the output folder is
    // considered.
    if (!entry.is_regular_file()) {
        return false;
    }
    const std::string name = entry.path().filename().string();
    // Module names keep their own case ("VORHTML.DLL").
    auto endsWith = [&](std::string_view tail) {
        // Only the file name's characters are lowered, so the tail must be given in lower case.
        // The size check keeps the start of the comparison inside the name: for "VORHTML.DLL", 11
        // characters against 4, it compares from index 7.
        return name.size() >= tail.size() &&
               std::equal(tail.begin(), tail.end(), name.end() - tail.size(), [](char a, char b) {
                   return a == std::tolower(static_cast<unsigned char>(b));
               });
    };
    // A versioned library such as "libx.so.1" ends in ".1", so it is found by the ".so." inside
    // its name instead.
    if (endsWith(".dll") || endsWith(".exe") || endsWith(".so") ||
        name.find(".so.") != std::string::npos) {
        return true;
    }
    // Reached only by names that are not modules or libraries. Programs here carry no extension,
    // so a name with a dot left at this point, such as "notes.txt", is some other build output.
    if (endsWith("_tests") || name.rfind("fuzz_", 0) == 0 || name.rfind("bench_", 0) == 0 ||
        name.find('.') != std::string::npos) {
        return false;
    }
    // A name without a dot may still be plain data; the owner's execute bit tells a program from
    // it.
    return (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Puts source at target: a hard link where the file system allows, else a
// copy; replaced in one step, so a target in use is never half written.
bool PlaceFile(const fs::path& source, const fs::path& target, std::string* error) {
    std::error_code ec;
    // True when an earlier run already linked this file. Going on would leave litter: POSIX rename
    // does nothing when both names are links to the same file, so the temporary would stay beside
    // the target. A target that was copied is a different file and is placed again.
    if (fs::exists(target, ec) && fs::equivalent(source, target, ec)) {
        return true;
    }
    // In the target's own folder, so that the rename stays within one file system and can replace
    // the target in one step.
    const fs::path temporary = target.string() + ".vxlayout";
    // A temporary left by an interrupted run would make the link fail, since a hard link does not
    // replace an existing name. Finding none is no error.
    fs::remove(temporary, ec);
    fs::create_hard_link(source, temporary, ec);
    // Linking fails, for example, when source and target are on different file systems. The error
    // is cleared so that the copy alone decides the outcome.
    if (ec) {
        ec.clear();
        fs::copy_file(source, temporary, fs::copy_options::overwrite_existing, ec);
        if (!ec) {
            // Gives the copy the source's mode, so a copied program keeps its execute bits. A hard
            // link shares the mode already.
            fs::permissions(temporary, fs::status(source).permissions(), ec);
        }
    }
    if (!ec) {
        fs::rename(temporary, target, ec);
    }
    if (ec) {
        fs::remove(temporary, ec);
        *error = "cannot place " + target.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Also succeeds for a folder that exists, and sets its mode again. The mode is set separately
// because creation is subject to the umask: under 077 a new folder would be 0700 and closed to the
// test users. Missing parents do not get this mode, so a caller makes them first.
bool MakeFolder(const fs::path& folder, fs::perms mode, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (!ec) {
        fs::permissions(folder, mode, ec);
    }
    if (ec) {
        *error = "cannot make " + folder.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// isolate.ini as the library reads it: UTF-16LE with a byte-order mark, CR LF
// lines; written beside and renamed over the old one.
bool WriteIsolateIni(const fs::path& folder, std::u16string_view silo, std::string* error) {
    // The silo text goes in unchanged; LayOut has checked that it parses as an id and uses the
    // same text in the registry key, so the two agree.
    const std::u16string text = u"[isolation]\r\nsilo=" + std::u16string(silo) + u"\r\nreghive=" +
                                kDefaultRegistryHive + u"\r\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        // Low byte first: "[" is 0x005B and becomes 5B 00. The bytes are added one by one because
        // the zero high bytes would end a C string.
        bytes.push_back(char(unit & 0xFF));
        bytes.push_back(char(unit >> 8));
    }
    const fs::path target = folder / "isolate.ini";
    const std::string temporary = target.string() + ".vxlayout";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    bool written = file && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The close comes before the test of the earlier result, so the file is closed after a short
    // write too. Its own result counts, because buffered bytes may fail to reach the disk only
    // now.
    written = file && std::fclose(file) == 0 && written;
    std::error_code ec;
    if (written) {
        // Done before the rename, so the file never appears under its final name with a mode
        // narrowed by the umask.
        chmod(temporary.c_str(), 0644);
        fs::rename(temporary, target, ec);
    }
    if (!written || ec) {
        fs::remove(temporary, ec);
        *error = "cannot write " + target.string();
        return false;
    }
    return true;
}

// An empty result means that the host path has no Windows form; LayOut refuses to go on with one.
std::u16string WindowsForm(const fs::path& hostPath) {
    WindowsPathResult mapped = HostPathToWindows(hostPath.string());
    return mapped.Ok() ? mapped.windowsPath : std::u16string();
}

// Writes through the daemon, remembering the first failure.
class CWriter {
public:
    // Keeps references to both, so client and string must outlive the writer. The string must be
    // empty at the start, or every write is skipped.
    CWriter(vxsettings::CSettingsClient& client, std::string* error)
        : m_client(client), m_error(error) {}

    // The key, created when missing; 0 after a failure.
    KeyId Key(Hive hive, std::u16string_view path) {
        KeyId key = 0;
        const DWORD status =
            m_client.CreateKey(hive, kRootKey, path, false, KEY_ALL_ACCESS, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            Failed("create the key " + Utf16ToUtf8(path).value_or("?"), status);
            return 0;
        }
        return key;
    }
    void String(Hive hive, std::u16string_view path, std::u16string_view name,
                std::u16string_view value, DWORD type = REG_SZ) {
        // The stored form is UTF-16LE with a terminating zero unit that counts towards the size:
        // "KX" becomes the six bytes 4B 00 58 00 00 00.
        std::vector<BYTE> data;
        for (char16_t unit : value) {
            data.push_back(BYTE(unit & 0xFF));
            data.push_back(BYTE(unit >> 8));
        }
        data.push_back(0);
        data.push_back(0);
        Set(hive, path, name, type, data);
    }
    void Dword(Hive hive, std::u16string_view path, std::u16string_view name, DWORD value) {
        // Lowest byte first, whatever the host's own order: 3000 is 0x0BB8 and is stored as B8 0B
        // 00 00.
        const std::vector<BYTE> data{BYTE(value), BYTE(value >> 8), BYTE(value >> 16),
                                     BYTE(value >> 24)};
        Set(hive, path, name, REG_DWORD, data);
    }
    // The string value when the key and value exist.
    std::optional<std::u16string> ReadString(Hive hive, std::u16string_view path,
                                             std::u16string_view name) {
        KeyId key = 0;
        vxstore::Value value;
        // A missing key, a missing value and a value of another type all give nullopt. None is
        // recorded as a failure, so asking for a value that is not there yet does not stop later
        // writes.
        if (m_client.OpenKey(hive, kRootKey, path, KEY_READ, &key) != ERROR_SUCCESS ||
            m_client.QueryValue(hive, key, name, &value) != ERROR_SUCCESS || value.type != REG_SZ) {
            return std::nullopt;
        }
        std::u16string text;
        // Reads whole two-byte units, so an odd last byte is ignored, and stops at the first zero
        // unit, which takes off the terminator that String adds.
        for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
            const char16_t unit = char16_t(value.data[i] | (value.data[i + 1] << 8));
            if (unit == 0) {
                break;
            }
            text.push_back(unit);
        }
        return text;
    }
    bool Ok() const { return m_error->empty(); }

private:
    void Set(Hive hive, std::u16string_view path, std::u16string_view name, DWORD type,
             std::span<const BYTE> data) {
        // After the first failure each further write is skipped. Callers can therefore list their
        // writes without checking them and ask Ok once at the end.
        if (!Ok()) {
            return;
        }
        const KeyId key = Key(hive, path);
        // Key has already recorded why it failed.
        if (!key) {
            return;
        }
        const DWORD status = m_client.SetValue(hive, key, name, type, data, false);
        if (status != ERROR_SUCCESS) {
            Failed(
                "write " + Utf16ToUtf8(path).value_or("?") + "\\" + Utf16ToUtf8(name).value_or("?"),
                status);
        }
    }
    void Failed(const std::string& what, DWORD status) {
        if (Ok()) {
            *m_error = "cannot " + what + " (error " + std::to_string(status) + ")";
        }
    }

    vxsettings::CSettingsClient& m_client;
    // Belongs to LayOut's caller; it is both the message and the failed state.
    std::string* m_error;
};

constexpr Hive kRegistry = Hive::Registry;
constexpr Hive kSettings = Hive::Settings;

// Registry paths name their root key in the text, so those under the machine's root go through
// here. Settings paths are passed without such a prefix.
std::u16string Machine(std::u16string_view path) {
    return u"HKEY_LOCAL_MACHINE\\" + std::u16string(path);
}

// The settings an install writes, with working defaults.
void WriteInstallSettings(CWriter& writer, const std::u16string& testbed) {
    writer.Dword(kSettings, u"WMB\\kx\\maxThreads", u"MaximumCommandThreads", 4);
    writer.Dword(kSettings, u"WMB\\kx\\cooldown", u"cooldown_time", 3000);
    writer.Dword(kSettings, u"WMB\\kx\\cooldown", u"cooldown_timer_interval", 1000);
    writer.Dword(kSettings, u"WMB\\kx", u"SSO_Retry_Interval", 60000);
    writer.Dword(kSettings, u"WMB\\kx", u"SSO_Retry_Max_Interval", 0);
    writer.Dword(kSettings, u"WMB\\kx", u"SSO_MaxRetry_Time", 0);
    writer.Dword(kSettings, u"WMB\\kx", u"SSO_Retry_Multiplier", 1);
    writer.Dword(kSettings, u"WMB\\kx", u"SSO_Short_Retry_Interval", 60000);
    writer.Dword(kSettings, u"WMB\\kx", u"notification_timeout", 10000);
    writer.Dword(kSettings, u"WMB\\kx", u"login_retry_interval", 30000);
    // The application id the account calls name.
    writer.String(kSettings, u"WMB\\kx\\AppID", u"PyrelID", u"kx-desktop");
    // The testbed address is joined to these paths as it stands, so one that ends in a slash would
    // give a double slash.
    const std::u16string urls = u"WMB\\kx\\Urls";
    writer.String(kSettings, urls, u"PyrelURL", testbed + u"/pyrel");
    writer.String(kSettings, urls, u"SyncServiceURL", testbed + u"/sync");
    writer.String(kSettings, urls, u"MultiServiceURL", testbed + u"/multi");
    writer.String(kSettings, urls, u"TarvoURL", testbed + u"/tarvo");
    writer.String(kSettings, urls, u"BaseWebURL", testbed + u"/web?app=kx");
    writer.String(kSettings, urls, u"EnvParam", u"testbed");
    writer.String(kSettings, urls, u"RTBURL", testbed + u"/rtb");
    writer.String(kSettings, urls, u"AuthenticationURL", testbed + u"/auth");
    // One distinct number per push channel.
    const char16_t* channels[] = {
        u"FileUpdateChannel",   u"ShareUpdateChannel", u"FileCreateChannel", u"NotificationChannel",
        u"ServiceStateChannel", u"QuotaChannel",       u"EndPointChannel",   u"UserChannel"};
    // Numbers follow the order of the list, from FileUpdateChannel as 1 to UserChannel as 8, so
    // moving or inserting an entry renumbers those after it.
    DWORD number = 1;
    for (const char16_t* channel : channels) {
        writer.Dword(kSettings, u"WMB\\kx\\vepo_channels", channel, number++);
    }
}

}  // namespace

// Does not make the root absolute; LayOut passes one that already is.
std::string InstallFolder(const std::string& root) {
    return (fs::path(root) / "install").string();
}

// Each file manager's extension, where that file manager loads it from, with
// a note beside it naming the installation it belongs to.
static bool PlaceExtensions(const LayoutOptions& options, const fs::path& root,
                            const fs::path& install, std::string* error) {
    std::error_code ec;
    for (const char* manager : kFileManagers) {
        const std::string file = std::string("libvorsync-") + manager + ".so";
        // An extension that is not in the install folder is skipped, not an error. The modules
        // must have been placed before this runs, since the copy here is the source.
        if (!fs::exists(install / file, ec)) {
            continue;
        }
        fs::path folder = root / "extensions" / manager;
        // A folder given in the options replaces the default under the root. The search does not
        // stop at a match, so the last entry for a file manager wins.
        for (const auto& [name, given] : options.extensionFolders) {
            if (name == manager) {
                folder = given;
            }
        }
        fs::create_directories(folder, ec);
        if (ec) {
            *error = "cannot create " + folder.string() + ": " + ec.message();
            return false;
        }
        if (!PlaceFile(install / file, folder / file, error)) {
            return false;
        }
        // Written anew on each run, so a folder shared by several installations names the one laid
        // out last.
        std::ofstream note(folder / (file + ".install"), std::ios::trunc);
        note << install.string() << "\n";
        // The flush brings out a failed open or write while it can still be reported; the stream's
        // destructor would drop it.
        if (!note.flush()) {
            *error = "cannot write the note beside " + (folder / file).string();
            return false;
        }
    }
    return true;
}

bool LayOut(const LayoutOptions& options, vxsettings::CSettingsClient& client, std::string* error) {
    // A message left from an earlier call would make the writer below skip all its work.
    error->clear();
    // Checked before anything is created, so a bad id leaves the disk untouched.
    if (!GuidFromString(options.silo)) {
        *error = "not a silo id: " + Utf16ToUtf8(options.silo).value_or("?");
        return false;
    }
    std::error_code ec;
    const fs::path root = fs::absolute(options.root, ec);
    const fs::path install = InstallFolder(root.string());
    const fs::path data = root / "data";
    const fs::path temp = root / "temp";
    // Reachable by every user: tests run programs of it as test users.
    const fs::perms open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
    // The root comes first so that it gets its mode explicitly and not as a missing parent. The
    // temp folder is open to writing by every user; its sticky bit keeps them from removing each
    // other's files.
    if (!MakeFolder(root, open, error) || !MakeFolder(install, open, error) ||
        !MakeFolder(data, open, error) || !MakeFolder(data / "Logs", open, error) ||
        !MakeFolder(temp, fs::perms::all | fs::perms::sticky_bit, error)) {
        return false;
    }

    // The modules and programs.
    const fs::path bin = fs::absolute(options.binDir, ec);
    if (!fs::is_directory(bin, ec)) {
        *error = "not a folder: " + options.binDir;
        return false;
    }
    // When the build already writes into the install folder, its files are in place and nothing is
    // copied.
    if (!fs::equivalent(bin, install, ec)) {
        // If the folder cannot be opened the range is empty and the loop does not run; the check
        // after it reports the error.
        for (const fs::directory_entry& entry : fs::directory_iterator(bin, ec)) {
            if (BelongsInInstallation(entry) &&
                !PlaceFile(entry.path(), install / entry.path().filename(), error)) {
                return false;
            }
        }
        if (ec) {
            *error = "cannot list " + bin.string() + ": " + ec.message();
            return false;
        }
        // The product's resource module is a folder of pages beside the modules.
        std::error_code pagesError;
        const fs::path resources = bin / "tarvoRes.loc";
        // Has an error code of its own because these pages are optional: a build without the
        // folder still lays out.
        if (fs::is_directory(resources, pagesError)) {
            fs::create_directories(install / "tarvoRes.loc", pagesError);
            for (const fs::directory_entry& entry :
                 fs::directory_iterator(resources, pagesError)) {
                if (entry.is_regular_file() &&
                    !PlaceFile(entry.path(), install / "tarvoRes.loc" / entry.path().filename(),
                               error)) {
                    return false;
                }
            }
        }
    }
    if (!WriteIsolateIni(install, options.silo, error) ||
        !PlaceExtensions(options, root, install, error)) {
        return false;
    }

    const std::u16string installWin = WindowsForm(install);
    const std::u16string dataWin = WindowsForm(data);
    const std::u16string tempWin = WindowsForm(temp);
    if (installWin.empty() || dataWin.empty() || tempWin.empty()) {
        *error = "the root has no Windows form: " + root.string();
        return false;
    }
    const std::optional<std::u16string> testbed = Utf8ToUtf16(options.testbedUrl);
    // An empty address would convert without error but leave service URLs such as "/pyrel" with no
    // host.
    if (!testbed || testbed->empty()) {
        *error = "not a testbed URL: " + options.testbedUrl;
        return false;
    }

    // Shares the error string, still empty here. The calls below return no result; the final Ok
    // reports the first that failed.
    CWriter writer(client, error);
    const std::u16string keyRoot =
        Machine(std::u16string(kDefaultRegistryHive) + u"\\" + options.silo);
    // The runtime root the delay loader reads, and the path-expansion map.
    const std::u16string vxClient = keyRoot + u"\\Vx Client";
    writer.String(kRegistry, vxClient, u"VXRoot", installWin);
    writer.String(kRegistry, vxClient, u"VXRootX64", installWin);
    const std::u16string map = vxClient + u"\\PathExpansionMap";
    // These tokens all stand for the install folder, since modules, programs and resources lie
    // together there.
    for (const char16_t* token : {u"VXROOT", u"INSTALLDIR", u"INSTALLDIR64", u"VorDS", u"MUIDIR"}) {
        writer.String(kRegistry, map, token, installWin);
    }
    writer.String(kRegistry, map, u"VXDATA", dataWin);
    writer.String(kRegistry, map, u"VORTEMP", tempWin);
    // The product's log folder, which a diagnostic bundle takes along.
    writer.String(kRegistry, map, u"LOGDIR", dataWin + u"\\Logs");
    // Each user's own application data folder.
    writer.String(kRegistry, map, u"APPDATA", u"%CSIDL_APPDATA%");
    writer.String(kRegistry, map, u"APPDATAEXTENSION", u"Vorlinde");

    // Object registrations, in both places the repository reads.
    std::vector<std::pair<GUID, std::u16string>> objects;
    for (const ModuleObjects& module : KnownModules()) {
        // Looks in the install folder, not the build output, so a module placed by an earlier run
        // is registered as well.
        if (fs::exists(install / Utf16ToUtf8(module.file).value_or(""), ec)) {
            for (const GUID& id : module.ids) {
                objects.emplace_back(id, module.file);
            }
        }
    }
    // The caller's own objects are taken without looking for their files, and they count when the
    // jobs are matched below.
    objects.insert(objects.end(), options.objects.begin(), options.objects.end());
    for (const auto& [id, file] : objects) {
        const std::u16string name = GuidToString(id);
        // Kept relative to the token, which the expansion map above resolves: vxIPC.dll is
        // registered as %VXROOT%\vxIPC.dll.
        const std::u16string modulePath = u"%VXROOT%\\" + file;
        writer.String(kSettings, u"VxClient\\OBJID\\" + name, u"InProc32", modulePath);
        writer.String(kRegistry, keyRoot + u"\\OBJID\\" + name, u"InProc32", modulePath);
    }
    for (const JobObject& job : kKnownJobs) {
        // The problem report is therefore registered only when KALMOJob.dll was found or the
        // caller's objects include the worker's id.
        const bool registered =
            std::any_of(objects.begin(), objects.end(),
                        [&](const auto& object) { return object.first == job.objectId; });
        if (!registered) {
            continue;
        }
        // The job manager reads this value when it starts a job and creates the object named here;
        // without it, it takes the job id itself as the object id.
        writer.String(kSettings,
                      std::u16string(kJobRegistrationsKey) + u"\\" + GuidToString(job.jobId),
                      kJobObjectValue, GuidToString(job.objectId));
    }

    // The product's event source, its message file in %MUIDIR%.
    const std::u16string source =
        Machine(std::u16string(kEventSourcesKey) + u"\\" + kProductEventSource);
    writer.String(kRegistry, source, u"EventMessageFile", installWin + u"\\tarvoRes.loc",
                  REG_EXPAND_SZ);
    writer.Dword(kRegistry, source, u"TypesSupported", 7);

    // The product key; the machine id is made once and kept.
    const std::u16string product = Machine(kProductKey);
    writer.String(kRegistry, product, u"PRODUCTID", u"KX");
    writer.String(kRegistry, product, u"PRODUCTNAME", kProductEventSource);
    writer.String(kRegistry, product, u"PRODUCTVERSION", u"1.0.0.0");
    const std::u16string identifiers = product + u"\\Identifiers";
    std::optional<std::u16string> machineId = writer.ReadString(kRegistry, identifiers, u"MID");
    // A value that does not parse as an id is treated like a missing one and replaced.
    if (!machineId || !GuidFromString(*machineId)) {
        uint8_t bytes[16];
        if (getentropy(bytes, sizeof(bytes)) != 0) {
            *error = "no random bytes for the machine id";
            return false;
        }
        machineId = GuidToString(GuidFromBytes(bytes));
    }
    // Also runs when the id was kept, and then writes the same text again.
    writer.String(kRegistry, identifiers, u"MID", *machineId);

    WriteInstallSettings(writer, *testbed);
    // Comes after the defaults, so an override with the same path and name, such as cooldown_time,
    // has the last word. Overrides can only be numbers.
    for (const SettingOverride& setting : options.settings) {
        writer.Dword(kSettings, setting.path, setting.name, setting.value);
    }
    // Without a feed nothing is written or removed, so an address from an earlier run stays.
    if (!options.pushFeed.empty()) {
        const std::optional<std::u16string> feed = Utf8ToUtf16(options.pushFeed);
        // The files and values written up to here remain in place when this fails; nothing is
        // rolled back.
        if (!feed) {
            *error = "not a push feed address: " + options.pushFeed;
            return false;
        }
        writer.String(kSettings, u"VxClient\\PushClient", u"Server", *feed);
    }
    return writer.Ok();
}

}  // namespace vxlayout
