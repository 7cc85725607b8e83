// The other process of the service plug-in's channel tests: sends one command
// of "TARVOSERVERCHANNEL" and prints the result and the reply.
//
//   kxsvc_peer <row> <request>...
//   kxsvc_peer lifecycle
//   kxsvc_peer seed <account> <vault>...
//   kxsvc_peer account <account>
//   kxsvc_peer item <path> <file|folder> <server id> <vault>
//
// <row> indexes the command table. The request is "none" (no request),
// "string" (a request that is not a data object), or keys: "K=s:text" a
// string value, "K=w:text" a plain wide string, "K=self" this process's SID,
// "K=sid:<user name>" that user's SID, "K=b:0|1" a byte flag, "K=d:N" a
// 32-bit value. Output: "<result> none" or "<result> reply" and then one
// "K=text" for every string value of the reply and "K=#hex" for every
// unsigned 32-bit value.
//
// "lifecycle" (run from an installation, beside KXSvc.dll) loads the plug-in
// into this process twice: Initialize, one command on the channel, Stop,
// Shutdown and the last Release, and prints to standard error what each
// step answered and the threads and descriptors of the process before and
// after each round. "seed" (from an installation) makes the account of this
// process's user with its vaults in the settings; "account" prints to standard
// error whether the account's key can be read and its vault list. "item"
// puts a synced item of this process's user into the service's cache (while
// no service holds it).
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/text/Utf.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "runtime/tests/ProcessCounts.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/ServiceObjects.h"
#include "service/core/tests/TestServiceHost.h"
#include "service/fileops/FileFolderOperation.h"
#include "service/fileops/SanityJob/RunSanity.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxValueObjects.h"

using namespace ipctest;

namespace {

std::u16string Wide(const std::string& text) {
    return Utf8ToUtf16(text).value_or(u"");
}

bool AddKey(IVorDataObject* request, const std::string& spec) {
    const size_t equals = spec.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    const DWORD key = DWORD(std::strtoul(spec.substr(0, equals).c_str(), nullptr, 10));
    const std::string value = spec.substr(equals + 1);
    auto setString = [&](const std::u16string& text) {
        CVorPtr<IVorString> object;
        object.Attach(vxLib::CreateStringFromWide(text.c_str()));
        return object && request->SetObject(key, object);
    };
    if (value == "self") {
        return setString(vxplat::SidStringForUid(getuid()));
    }
    const std::string kind = value.substr(0, value.find(':') + 1);
    const std::string text = value.substr(kind.size());
    if (kind == "s:") {
        return setString(Wide(text));
    }
    if (kind == "w:") {
        return request->SetStringW(key, Wide(text).c_str());
    }
    if (kind == "sid:") {
        const passwd* user = getpwnam(text.c_str());
        return user && setString(vxplat::SidStringForUid(user->pw_uid));
    }
    if (kind == "b:") {
        return request->SetUInt8(key, uint8_t(std::atoi(text.c_str())));
    }
    if (kind == "d:") {
        return request->SetUInt32(key, uint32_t(std::strtoul(text.c_str(), nullptr, 10)));
    }
    return false;
}

HRESULT SendOnce(IVorIpc* ipc, size_t row) {
    CVorPtr<IVorIpcChannel> channel;
    HRESULT hr = ipc->Connect(kServerChannel, &channel);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorBase> reply;
    hr = channel->Send(*kServerCommands[row].commandId, nullptr, &reply);
    channel->Close();
    return hr;
}

int Lifecycle(IVorIpc* ipc) {
    vxLib::CObjectManager* manager = vxLib::InstallObjectManager();
    const std::string folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    WindowsPathResult module = HostPathToWindows(folder + "/KXSvc.dll");
    if (!manager || !module.Ok()) {
        std::fprintf(stderr, "no object manager or module\n");
        return 1;
    }
    for (int round = 0; round < 2; ++round) {
        const size_t threads = vxtest::CountThreads();
        const size_t descriptors = vxtest::CountDescriptors();
        IVorServicePlugin* plugin = nullptr;
        HRESULT hr = manager->CreateObjectFromModule(
            module.windowsPath.c_str(), CLSID_VorServicePlugin, IID_IVorServicePlugin,
            VOR_CREATE_DEFAULT_FLAGS, reinterpret_cast<void**>(&plugin));
        if (FAILED(hr) || !plugin) {
            std::fprintf(stderr, "create 0x%08X\n", unsigned(hr));
            return 1;
        }
        CTestHost host;
        const HRESULT noHost = plugin->Initialize(nullptr);
        const HRESULT initialized = plugin->Initialize(&host);
        const HRESULT served = SendOnce(ipc, 25);
        const HRESULT stopped = plugin->Stop(VOR_STOP_REASON_UNLOAD);
        const HRESULT shut = plugin->Shutdown();
        const HRESULT after = SendOnce(ipc, 25);
        host.ReleaseCallback();
        plugin->Release();
        manager->FreeUnusedModules();
        // The runtime's threads signal their end just before the system
        // thread goes: the counts are read once those have gone.
        const size_t remaining = round == 0 ? vxtest::CountThreads()
                                            : vxtest::SettledCount(vxtest::CountThreads, threads);
        const size_t descriptorsAfter =
            round == 0 ? vxtest::CountDescriptors()
                       : vxtest::SettledCount(vxtest::CountDescriptors, descriptors);
        std::fprintf(stderr,
                     "round %d: null host 0x%08X, initialize 0x%08X, command 0x%08X, stop "
                     "0x%08X, shutdown 0x%08X, command after 0x%08X, host references %d, "
                     "threads %zu %zu, descriptors %zu %zu\n",
                     round, unsigned(noHost), unsigned(initialized), unsigned(served),
                     unsigned(stopped), unsigned(shut), unsigned(after), int(host.References()),
                     threads, remaining, descriptors, descriptorsAfter);
    }
    // The objects the module serves by id: the sanity job for the job
    // manager, and the one cache and operations manager of the process.
    CVorPtr<IVorJobEx> job;
    const HRESULT jobMade =
        manager->CreateObject(CLSID_SanityJob, IID_IVorJobEx, reinterpret_cast<void**>(&job));
    CVorPtr<IVorNodeBank> cache1, cache2;
    CVorPtr<IFileFolderOperationsManager> ops1, ops2;
    manager->CreateObject(CLSID_VorNodeBank, IID_IVorNodeBank, reinterpret_cast<void**>(&cache1));
    manager->CreateObject(CLSID_VorNodeBank, IID_IVorNodeBank, reinterpret_cast<void**>(&cache2));
    manager->CreateObject(CLSID_FileFolderOperationsManager, IID_IFileFolderOperationsManager,
                          reinterpret_cast<void**>(&ops1));
    manager->CreateObject(CLSID_FileFolderOperationsManager, IID_IFileFolderOperationsManager,
                          reinterpret_cast<void**>(&ops2));
    std::fprintf(stderr, "objects: sanity job 0x%08X, one cache %d, one operations manager %d\n",
                 unsigned(jobMade), cache1 && cache1 == cache2, ops1 && ops1 == ops2);
    return 0;
}

int Seed(const std::string& account, const std::vector<std::string>& vaults) {
    const std::u16string key =
        u"\\KX\\" + vxplat::SidStringForUid(getuid()) + u"\\" + Wide(account);
    CSettingsAccess settings;
    const HRESULT user = settings.SetString(key.c_str(), u"UserName", u"someone", false);
    HRESULT named = S_OK;
    for (const std::string& vault : vaults) {
        const HRESULT hr =
            settings.SetString((key + u"\\" + Wide(vault)).c_str(), u"VaultName", u"v", false);
        named = FAILED(named) ? named : hr;
    }
    std::fprintf(stderr, "seed 0x%08X 0x%08X\n", unsigned(user), unsigned(named));
    return FAILED(user) || FAILED(named) ? 1 : 0;
}

int AddItem(const std::string& path, bool isFolder, uint64_t serverId, const std::string& vault) {
    // The cache's folder, as the service makes it when it starts.
    CStringW folder;
    if (vxLib::ExpandPath(u"%APPDATA%\\kx", folder) == 1) {
        HostPathResult host =
            WindowsPathToHost(std::u16string_view(folder.GetString(), size_t(folder.GetLength())));
        std::error_code ec;
        std::filesystem::create_directories(host.hostPath, ec);
    }
    CVorPtr<IVorNodeBank> cache;
    HRESULT hr = CServiceObjects::GetNodeBank(&cache);
    bool reset = false;
    if (SUCCEEDED(hr)) {
        cache->Open();
        hr = cache->EnsureSchema(reset);
    }
    CFileFolderOperation* record = nullptr;
    if (SUCCEEDED(hr) && !CreateFileFolderOperation(record)) {
        hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) {
        CVorPtr<CFileFolderOperation> held;
        held.Attach(record);
        const std::u16string wide = Wide(path);
        record->SetPath(wide);
        record->SetName(wide.substr(wide.find_last_of(u'\\') + 1));
        record->SetItemType(isFolder ? vxschema::kavora::FOLDER : vxschema::kavora::FILE);
        record->SetState(2);
        record->SetServerId(serverId);
        record->SetUserSid(vxplat::SidStringForUid(getuid()));
        record->SetVaultId(Wide(vault));
        hr = isFolder ? cache->AddLocalFolder(record, true) : cache->AddLocalFile(record, true);
    }
    if (cache) {
        cache->Stop();
    }
    std::fprintf(stderr, "item 0x%08X\n", unsigned(hr));
    return FAILED(hr) ? 1 : 0;
}

int ShowAccount(const std::string& account) {
    const std::u16string sid = vxplat::SidStringForUid(getuid());
    CUserSettingsKey key(sid.c_str(), Wide(account).c_str());
    std::u16string name;
    std::vector<std::u16string> vaults;
    const HRESULT read = key.GetUserName(name);
    const HRESULT listed = key.EnumSubKeys(vaults);
    std::fprintf(stderr, "account read 0x%08X list 0x%08X vaults", unsigned(read),
                 unsigned(listed));
    for (const std::u16string& vault : vaults) {
        std::fprintf(stderr, " %s", Utf16ToUtf8(vault).value_or("?").c_str());
    }
    std::fprintf(stderr, "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "seed") {
        return Seed(argv[2], std::vector<std::string>(argv + 3, argv + argc));
    }
    if (argc == 6 && std::string(argv[1]) == "item") {
        return AddItem(argv[2], std::string(argv[3]) == "folder",
                       std::strtoull(argv[4], nullptr, 10), argv[5]);
    }
    if (argc == 3 && std::string(argv[1]) == "account") {
        return ShowAccount(argv[2]);
    }
    if (argc == 2 && std::string(argv[1]) == "lifecycle") {
        auto ipc = LoadIpc();
        return ipc ? Lifecycle(ipc) : 1;
    }
    if (argc < 3) {
        return 2;
    }
    const size_t row = size_t(std::atoi(argv[1]));
    if (row >= kServerCommandCount) {
        return 2;
    }
    auto ipc = LoadIpc();
    if (!ipc) {
        std::printf("load-failed\n");
        return 1;
    }
    CVorPtr<IVorIpcChannel> channel;
    const HRESULT connected = ipc->Connect(kServerChannel, &channel);
    if (FAILED(connected) || !channel) {
        std::printf("connect-failed 0x%08X\n", unsigned(connected));
        return 1;
    }
    CVorPtr<IVorBase> request;
    const std::string first = argv[2];
    if (first == "string") {
        request.Attach(vxLib::CreateStringFromWide(u"not a request"));
    } else if (first != "none") {
        auto data = NewObject();
        for (int i = 2; i < argc; ++i) {
            if (!AddKey(data, argv[i])) {
                std::printf("bad-key %s\n", argv[i]);
                return 2;
            }
        }
        request = data.Get();
    }
    CVorPtr<IVorBase> reply;
    const HRESULT hr = channel->Send(*kServerCommands[row].commandId, request, &reply);
    std::printf("0x%08X %s\n", unsigned(hr), reply ? "reply" : "none");
    if (auto data = reply ? AsData(reply) : CVorPtr<IVorDataObject>()) {
        for (DWORD key = 0; key < 32; ++key) {
            std::u16string text;
            uint32_t number = 0;
            if (ReadRequestString(data, key, text)) {
                std::printf("%u=%s\n", unsigned(key), Utf16ToUtf8(text).value_or("?").c_str());
            } else if (data->GetType(key) == VorTypeUInt32 && data->GetUInt32(key, &number)) {
                std::printf("%u=#%08X\n", unsigned(key), unsigned(number));
            }
        }
    }
    channel->Close();
    return 0;
}
