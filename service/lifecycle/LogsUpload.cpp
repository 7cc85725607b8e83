/*
 * Collects diagnostic data for one user into a staging folder, packs the folder into a 7z archive
 * and hands the archive to the back-end client. Run drives the steps in a fixed order: copies
 * first, then the generated text and settings files, then packing, removal of the staging folder
 * and the upload. Gathering is best effort, so a part that fails is left out while the rest goes
 * on. The SID selects the accounts whose synced folders are listed and whose user name goes into
 * the archive name. Paths travel in Windows form and are turned into host paths just before a
 * system call.
 */
#include "service/lifecycle/LogsUpload.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>

#include "include/EventLogReader.h"
#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelClient.h"
#include "service/cache/VorNodeBank.h"
#include "vxlib/Include/VorArchiver.h"
#include "vxlib/Include/VorObjectManager.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

namespace fs = std::filesystem;

// An address that names no real account, and its domain.
constexpr const char16_t* kPlaceholderAddress = u"unknown@example.invalid";
constexpr const char16_t* kPlaceholderDomain = u"example.invalid";

// Gives an empty string when the path has no host form, so callers test for empty instead of a
// result code.
std::string HostPath(const CStringW& windowsPath) {
    const HostPathResult host = WindowsPathToHost(windowsPath.Str());
    return host.Ok() ? host.hostPath : std::string();
}

// UTF-16LE without a byte-order mark or terminator; never through a link.
HRESULT WriteUtf16File(const CStringW& path, const std::u16string& text) {
    // An unmapped path gives descriptor -1, so the one test below covers both the mapping and the
    // open. The mode 0600 applies only when the file is created here.
    const std::string host = HostPath(path);
    const int fd = host.empty() ? -1
                                : open(host.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return E_FAIL;
    }
    std::string bytes;
    // Taking the low byte first gives little-endian output whatever the host's byte order: u'A'
    // (0x0041) becomes 41 00. A surrogate pair is simply two units.
    for (const char16_t unit : text) {
        bytes += char(unit & 0xFF);
        bytes += char(unit >> 8);
    }
    const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    // close stands first in the condition so that it also runs after a failed or short write; the
    // other way round the descriptor would leak.
    return close(fd) == 0 && written ? S_OK : E_FAIL;
}

CStringW WithBackslash(CStringW path) {
    if (path.IsEmpty() || path[path.GetLength() - 1] != u'\\') {
        path += u'\\';
    }
    return path;
}

// The account keys of a Windows user, \KX\<SID>\<account>.
HRESULT AccountsOf(const WCHAR* sid, std::vector<std::u16string>& accounts) {
    CSettingsUtils settings;
    const HRESULT hr = settings.Init();
    return FAILED(hr) ? hr
                      : settings.EnumSubKeys((u"\\KX\\" + std::u16string(sid)).c_str(), accounts);
}

// Folders and files below a host folder in the order the file system gives
// them; each folder is listed, then entered.
void Walk(const std::string& host, const std::u16string& windows, std::u16string& folders,
          std::u16string& files) {
    // A folder that cannot be opened adds nothing and is no error, so the listing goes on with its
    // siblings.
    DIR* dir = opendir(host.c_str());
    if (!dir) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Entering these two would recurse into the same folder or climb out of the tree.
        if (name == "." || name == "..") {
            continue;
        }
        // A name without a Windows form is skipped, and with it everything below it.
        const WindowsPathResult wide = HostNameToWindows(name);
        if (!wide.Ok()) {
            continue;
        }
        const std::u16string path = windows + u"\\" + wide.windowsPath;
        struct stat info {};
        // lstat does not follow links, so a link to a folder is listed among the files and not
        // entered. With stat a link to a parent folder would recurse again and again.
        if (lstat((host + "/" + name).c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            folders += path + u"\r\n";
            Walk(host + "/" + name, path, folders, files);
        } else {
            files += path + u"\r\n";
        }
    }
    closedir(dir);
}

}  // namespace

uint8_t CLogsUpload::Run(const WCHAR* description, const WCHAR* sid) {
    // Static, so it is shared by every CLogsUpload object in the process and not just by calls on
    // one of them.
    static std::mutex runLock;
    std::lock_guard<std::mutex> serialised(runLock);
    CStringW appData, logDir, cacheDb;
    // All paths are expanded before anything is created, so this return leaves nothing behind. A
    // null SID stops the chain first.
    if (!sid || !vxLib::ExpandPath(u"%APPDATA%", appData) ||
        !vxLib::ExpandPath(u"%LOGDIR%", logDir) ||
        !vxLib::ExpandPath(kNodeBankDatabasePath, cacheDb)) {
        TraceError(kTrace, u"diagnostic bundle: paths not expanded");
        return 0;
    }
    appData = WithBackslash(appData);
    const CStringW staging = appData + u"RTBData\\";
    // The result is not acted on: CopyItem creates its destination itself, and the file writers
    // report their own failures.
    std::error_code ignored;
    fs::create_directories(HostPath(staging), ignored);

    // CopyItem results are not checked, because a missing source, such as an absent write-ahead
    // log, should only make the bundle smaller.
    CopyItem(cacheDb, staging, false);
    // The cache keeps a write-ahead log: its latest commits live there until
    // they are checkpointed into the database file.
    CopyItem(cacheDb + u"-wal", staging, false);
    // The content of the log folder lands directly beside the database copy. The generated files
    // are written after it, so a log file named Listing.txt cannot replace the real listing.
    CopyItem(logDir, staging, true);
    if (description && *description) {
        WriteUtf16File(staging + u"Issue.txt", description);
    }
    ExportEvents(staging + u"EventsExport.txt");
    std::u16string version;
    if (SUCCEEDED(NS_TARVO_UTILS::GetProductVersionString(version)) && !version.empty()) {
        WriteUtf16File(staging + u"Version.txt", version);
    }
    ExportSettings(staging + u"KXSettings.dat");
    HRESULT hr = WriteListingFile(staging + u"Listing.txt", sid);
    if (FAILED(hr)) {
        TraceError(kTrace, u"diagnostic listing: 0x%08X", uint32_t(hr));
    }
    CStringW archivePath;
    hr = CreateArchive(staging, archivePath, sid);
    if (FAILED(hr)) {
        TraceError(kTrace, u"diagnostic archive: 0x%08X", uint32_t(hr));
    }
    std::vector<std::u16string> failures;
    // The archive lies beside the staging folder, not in it, so the copies can go before the
    // upload. Removing them also keeps this run's files out of the next bundle.
    NS_TARVO_UTILS::DeleteFolderTree(staging, failures);
    hr = UploadArchive(archivePath);
    if (FAILED(hr)) {
        TraceError(kTrace, u"diagnostic upload: 0x%08X", uint32_t(hr));
        return 0;
    }
    return 1;
}

uint8_t CLogsUpload::RunForPeer(IVorIpcPeer* peer, const WCHAR* description) {
    const WCHAR* sid = peer ? peer->GetSid() : nullptr;
    if (!sid || !*sid) {
        TraceError(kTrace, u"diagnostic bundle: no peer to run for");
        return 0;
    }
    return Run(description, sid);
}

HRESULT CLogsUpload::CopyItem(const CStringW& source, const CStringW& destination, bool isFolder) {
    const std::string from = HostPath(source);
    const std::string to = HostPath(destination);
    if (from.empty() || to.empty()) {
        return E_FAIL;
    }
    std::error_code error;
    // This error is not looked at: the copy below reuses the variable and reports its own failure.
    fs::create_directories(to, error);
    const fs::copy_options options =
        fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks |
        (isFolder ? fs::copy_options::recursive : fs::copy_options::none);
    // A folder is copied onto the destination itself, so its content arrives without an extra
    // level. For a file the name is appended: /data/a.db into /stage gives /stage/a.db.
    fs::copy(from, isFolder ? fs::path(to) : fs::path(to) / fs::path(from).filename(), options,
             error);
    return error ? E_FAIL : S_OK;
}

void CLogsUpload::ExportEvents(const CStringW& path) {
    auto* reader = new (std::nothrow) CEventLogReader;
    if (!reader) {
        return;
    }
    // The reader is reference counted. This reference keeps it alive through Start, ReadRecords
    // and Stop, and Release gives it up.
    reader->AddRef();
    std::vector<EventLogEntry> records;
    reader->Start(nullptr);
    const bool read = reader->ReadRecords(records, true);
    reader->Stop();
    reader->Release();
    std::u16string text;
    for (const EventLogEntry& record : records) {
        std::u16string when, kind;
        CEventLogReader::FormatEventTime(record.time, when);
        CEventLogReader::GetEventTypeName(record.severity, kind);
        text += when + u" " + kind + u" " + record.message + u"\r\n";
    }
    // A failed read does not end the export: the file is still written with whatever records
    // arrived, possibly none.
    if (!read) {
        TraceInfo(kTrace, u"diagnostic bundle: no events read");
    }
    if (FAILED(WriteUtf16File(path, text))) {
        TraceError(kTrace, u"diagnostic bundle: events not written");
    }
}

void CLogsUpload::ExportSettings(const CStringW& path) {
    ISettingsExport* exporter = nullptr;
    HRESULT hr = CreateRuntimeModuleObject(kRuntimeModuleSettings, CLSID_VxSettingsManager,
                                           IID_ISettingsExport, 0, GetObjectManager(),
                                           reinterpret_cast<void**>(&exporter));
    // A success code with a null pointer also counts as failure, since the exporter is used right
    // below.
    if (FAILED(hr) || !exporter) {
        TraceError(kTrace, u"diagnostic bundle: no settings manager: 0x%08X", uint32_t(hr));
        return;
    }
    hr = exporter->ExportTree(u"", path.GetString());
    if (FAILED(hr)) {
        TraceError(kTrace, u"diagnostic bundle: settings not exported: 0x%08X",
                   uint32_t(FactoryResultToHResult(hr)));
    }
    exporter->Release();
}

HRESULT CLogsUpload::WriteListingBlock(const std::u16string& syncFolder, std::u16string& text) {
    // Walk fills both lists in one pass; two strings are needed so that all folders can be printed
    // before all files.
    std::u16string folders, files;
    const HostPathResult host = WindowsPathToHost(syncFolder);
    // A folder without a host path still gets its block, with both lists empty, so the listing
    // shows that the vault is configured.
    if (host.Ok()) {
        Walk(host.hostPath, syncFolder, folders, files);
    }
    text += u"Vault Path: " + syncFolder + u"\r\nFolders:\r\n" + folders + u"\r\nFiles:\r\n" +
            files + u"\r\n\r\n";
    return S_OK;
}

HRESULT CLogsUpload::WriteListingFile(const CStringW& path, const WCHAR* sid) {
    std::vector<std::u16string> accounts;
    // Every sync folder is gathered before the file is opened, so a failed enumeration, even for
    // one account, returns without creating a listing.
    HRESULT hr = AccountsOf(sid, accounts);
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<std::u16string> syncFolders;
    for (const std::u16string& account : accounts) {
        CSettingsUtils settings;
        std::vector<std::u16string> vaults;
        hr = settings.Init();
        hr = FAILED(hr) ? hr
                        : settings.EnumSubKeys(
                              (u"\\KX\\" + std::u16string(sid) + u"\\" + account).c_str(), vaults);
        if (FAILED(hr)) {
            return hr;
        }
        for (const std::u16string& vault : vaults) {
            std::u16string folder;
            // A vault whose sync folder cannot be read is skipped and does not fail the listing.
            if (SUCCEEDED(CVaultSettings(sid, account.c_str(), vault.c_str())
                              .GetSyncFolderPath(folder))) {
                syncFolders.push_back(folder);
            }
        }
    }
    std::u16string text;
    for (const std::u16string& folder : syncFolders) {
        WriteListingBlock(folder, text);
    }
    return WriteUtf16File(path, text);
}

std::u16string CLogsUpload::ArchiveUserPart(const std::u16string& userName) {
    std::u16string part;
    for (const char16_t c : userName) {
        part += (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\' || c == u':') ? u'_' : c;
    }
    // No leading dots: the name must not climb or hide.
    size_t dots = 0;
    while (dots < part.size() && part[dots] == u'.') {
        part[dots++] = u'_';
    }
    if (part.find(u'@') == std::u16string::npos) {
        part += u"@";
        part += kPlaceholderDomain;
    }
    return part;
}

HRESULT CLogsUpload::CreateArchive(const CStringW& stagingFolder, CStringW& archivePath,
                                   const WCHAR* sid) {
    // Cleared first, so the caller never sees an old path after an early return.
    archivePath.Empty();
    std::u16string user = kPlaceholderAddress;
    std::vector<std::u16string> accounts;
    // The first account names the archive when there are several. The placeholder address stays
    // when the accounts cannot be read or there are none, but a failure to read the name of an
    // existing account is returned.
    if (SUCCEEDED(AccountsOf(sid, accounts)) && !accounts.empty()) {
        std::u16string name;
        const HRESULT hr = CUserSettingsKey(sid, accounts.front().c_str()).GetUserName(name);
        if (FAILED(hr)) {
            return hr;
        }
        user = ArchiveUserPart(name);
    }
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The stamp is a four-digit year and five two-digit fields, 14 characters, so with its
    // terminator it fits into 16.
    char stamp[16] = {};
    strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    CStringW appData;
    if (!vxLib::ExpandPath(u"%APPDATA%", appData)) {
        return E_FAIL;
    }
    archivePath = WithBackslash(appData) +
                  CStringW(user + u"." + Utf8ToUtf16(stamp).value_or(u"") + u".Windows.7z");
    TraceInfo(kTrace, u"diagnostic archive %s", archivePath.GetString());
    return PackFolder(stagingFolder + u"*.*", archivePath);
}

HRESULT CLogsUpload::PackFolder(const CStringW& sourcePattern, const CStringW& archivePath) {
    IVorObjectManager* manager = GetObjectManager();
    if (!manager) {
        return E_UNEXPECTED;
    }
    IVorArchiver* archiver = nullptr;
    HRESULT hr = manager->CreateObject(CLSID_VorArchiver, IID_IVorArchiver,
                                       reinterpret_cast<void**>(&archiver));
    // Success without an object is turned into a failure code, so the caller is not told that an
    // archive was made.
    if (FAILED(hr) || !archiver) {
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    struct stat existing {};
    const std::string host = HostPath(archivePath);
    if (!host.empty() && lstat(host.c_str(), &existing) == 0) {
        // A repeat within the same second uploads the archive already made.
        archiver->Release();
        return S_OK;
    }
    // CREATE_NEW asks for a file that does not exist yet; the test above has already turned a
    // repeat into success.
    hr = archiver->CreateArchive(archivePath, GENERIC_WRITE, CREATE_NEW);
    if (SUCCEEDED(hr)) {
        // The options interface is optional: an archiver without it packs with its own defaults.
        IVorArchiverOptions* options = nullptr;
        if (SUCCEEDED(archiver->QueryInterface(IID_IVorArchiverOptions,
                                               reinterpret_cast<void**>(&options))) &&
            options) {
            options->SetCompressionLevel(3);
            options->SetVolumeSize(0);
            options->Release();
        }
        hr = archiver->AddFiles(sourcePattern);
    }
    // The archive is finished only when all files were added. The first failure is kept and
    // returned, and the archiver is released either way.
    if (SUCCEEDED(hr)) {
        hr = archiver->Finish();
    }
    archiver->Release();
    return hr;
}

HRESULT CLogsUpload::UploadArchive(const CStringW& archivePath) {
    IPyrelClient* client = nullptr;
    const HRESULT hr = PyrelClientHolder::GetClient(&client, nullptr);
    if (FAILED(hr)) {
        TraceError(kTrace, u"diagnostic upload: no back-end client: 0x%08X", uint32_t(hr));
        return hr;
    }
    std::u16string url;
    CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"RTBURL", url);
    const int32_t result = client->UploadLogFile(url, archivePath.Str());
    // Released before the result is tested, so both ways out give up the reference.
    client->Release();
    // The client reports with a plain number, 0 for success. The number goes to the trace only;
    // callers see E_FAIL.
    if (result != 0) {
        TraceError(kTrace, u"diagnostic upload failed: %d", result);
        return E_FAIL;
    }
    return S_OK;
}
