// From a push publication to the first byte of the first download: the
// push notifier on the push client (vxPush.dll) fetches the change listing,
// merges it and hands the records to the operations manager, whose command
// thread downloads. N files changed on the server as another device (the
// vault unregistered meanwhile, so nothing is published to it) are then
// announced by one publication; the time until the first downloaded file
// shows in the sync folder is set beside the time of the same listing
// request alone. One testbed in this process; the runs take turns within
// each round; each figure is the median of the rounds with its spread.
//
// push_bench [--repeat N] [--dir PATH]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench/CacheBenchRoots.h"
#include "bench/ServiceBench.h"
#include "bench/UploadBench.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/registry/RegistryTestSupport.h"
#include "runtime/vxset/tests/VxSetHarness.h"
#include "service/backend/PyrelClient.h"
#include "service/backend/PyrelRequest.h"
#include "service/cache/NodeBankRef.h"
#include "service/core/CommandThread.h"
#include "service/core/ServiceObjects.h"
#include "service/core/VepoNotifier.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "vxlib/Include/VorPush.h"
// After the platform's file header: the HTTP library's system headers define
// a macro of one of its names.
#include "platform/paths/ShellFolders.h"
#include "service/backend/tests/PyrelFixture.h"
#include "testbed/Server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kAccount = u"bench";
constexpr const char16_t* kProductKey = u"Software\\Bench\\Push";
// One identity used in three places: the registry's MID value, the token issued by the testbed and
// the listing request. They have to agree.
constexpr const char* kEndpoint = "bench-client";
// The loops over this array and the arrays of results use a literal 2, so a third count needs
// changes there as well.
constexpr size_t kCounts[] = {1, 1000};

// Set by main before SettingsSource is installed, because SettingsSource creates its objects
// through it.
PFN_GetFactory g_vxSet = nullptr;

HRESULT SettingsSource(ISettingsManager** out) {
    *out = vxsettest::CreateVxSetObject<ISettingsManager>(g_vxSet, CLSID_VxSettingsManager,
                                                          IID_ISettingsManager);
    return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
}

// Makes the path absolute first, so the result does not hang on how --dir was written.
std::u16string Windows(const fs::path& hostPath) {
    return HostPathToWindows(fs::absolute(hostPath).string()).windowsPath;
}

// The cache's roots, and the build's folder as the runtime folder.
BOOL Tokens(const WCHAR* name, CStringW& value) {
    const std::u16string token(name);
    if (token == u"vxroot" || token == u"muidir") {
        value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
        return TRUE;
    }
    return cachebench::Tokens(name, value);
}

// Lists one level only, by name. A fixed entry such as .kx.cache is in each snapshot and so makes
// no difference when two of them are compared.
std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    UploadBenchSettings settings;
    // The folder and the repeat count are set before Parse, so they act as defaults that the
    // command line can replace.
    settings.dir = (fs::temp_directory_path() / "vx-push-bench").string();
    settings.repeat = 5;
    if (!settings.Parse(argc, argv, "push_bench")) {
        return 2;
    }
    std::error_code ec;
    // The overload with an error code does not throw; a folder that cannot be removed is not
    // reported here.
    fs::remove_all(settings.dir, ec);
    const fs::path root = fs::absolute(settings.dir);
    const fs::path sync = root / "sync";
    fs::create_directories(sync / ".kx.cache");
    fs::create_directories(TempHostPath());

    vxsettest::CDaemon daemon;
    g_vxSet = vxsettest::LoadVxSet(VX_BIN_DIR);
    if (!g_vxSet || !daemon.Start(VX_BIN_DIR, (root / "settings").string())) {
        std::fprintf(stderr, "push_bench: no settings daemon\n");
        return 1;
    }
    cachebench::Roots roots;
    // Comes after the daemon has started and g_vxSet is loaded, since the settings objects made
    // from here on need both.
    CSettingsManagerRef::SetSource(&SettingsSource);
    vxLib::CPathExpansion::SetTokenHook(&Tokens);
    teststate::CRealRuntimeManager objects;
    vxreg::CRegistryTestStore registry;
    NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
    // Puts the endpoint's identity under the bench's own product key, in the test store that
    // stands in for the registry.
    registry.Seed(
        {vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, std::u16string(kProductKey) + u"\\Identifiers",
                            u"MID", Utf8ToWide(kEndpoint))});

    testbed::Testbed server;
    testbed::Options options;
    options.stateDir = (root / "testbed").string();
    std::string error;
    if (!server.Start(options, &error)) {
        std::fprintf(stderr, "testbed: %s\n", error.c_str());
        return 1;
    }
    const fs::path endpointFile = root / "endpoint";
    // The temporary stream is destroyed at the end of this statement, so the text is written out
    // and the file closed before the fixture on the next line is given its path.
    std::ofstream(endpointFile) << server.EndpointText();
    pyreltest::Testbed admin(endpointFile.string());
    std::string token, vault, userId;
    {
        // The server's state is shared with its threads, so it is read and changed under its
        // mutex. The braces end the lock before any request is sent.
        std::lock_guard lock(server.state.mutex);
        const auto& account = server.state.Accounts().begin()->second;
        const uint64_t vaultNumber = server.state.VaultsOf(account.userId).front()->id;
        vault = std::to_string(vaultNumber);
        userId = std::to_string(account.userId);
        token = server.state.IssueToken(testbed::TokenKind::Vault, account.userId, vaultNumber,
                                        kEndpoint);
        // Half the 64-bit range, far beyond what the rounds store, so quota plays no part in the
        // result and adding the bytes in use to it does not overflow.
        server.state.FindVault(vaultNumber)->quotaBytes = UINT64_MAX / 2;
    }
    const std::u16string vaultId = Utf8ToWide(vault);
    const std::u16string baseUrl = Utf8ToWide(admin.Url() + "/pyrel");
    {
        // All these settings are written before the client, the manager and the notifier are made,
        // so they find the testbed's addresses from the start.
        CSettingsAccess access;
        access.SetString(u"WMB\\kx\\Urls", u"PyrelURL", baseUrl, false);
        access.SetString(u"WMB\\kx\\Urls", u"SyncServiceURL", Utf8ToWide(admin.Url() + "/sync"),
                         false);
        access.SetString(u"WMB\\kx\\Urls", u"MultiServiceURL", Utf8ToWide(admin.Url() + "/multi"),
                         false);
        access.SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue, 1,
                        false);
        const char16_t* channels[] = {u"FileUpdateChannel",   u"ShareUpdateChannel",
                                      u"FileCreateChannel",   u"NotificationChannel",
                                      u"ServiceStateChannel", u"QuotaChannel",
                                      u"EndPointChannel",     u"UserChannel"};
        for (DWORD i = 0; i < 8; ++i) {
            // Numbers the channels from 1 in the order listed, which makes FileUpdateChannel 1,
            // the channel the timed publication names.
            access.SetDword(u"WMB\\kx\\vepo_channels", channels[i], i + 1, false);
        }
        access.SetString(u"VxClient\\PushClient", u"Server",
                         Utf8ToWide("127.0.0.1:" + admin.endpoint.at("push_port")), false);
        // Registers the push client's library under its class id; the CreateObject call for that
        // class further down depends on it.
        access.SetString((u"VxClient\\OBJID\\" + GuidToString(CLSID_VorPushClient)).c_str(),
                         u"InProc32", Windows(fs::path(VX_BIN_DIR) / "vxPush.dll"), false);
        // The folder is stored with a trailing backslash, and the token is the one issued above
        // for this vault and endpoint.
        servicebench::StoreBoundVault(kSid, kAccount, vaultId, Windows(sync) + u"\\",
                                      Utf8ToWide(token));
    }

    CPyrelClient* client = servicebench::StartPyrelClient(u"push-bench");
    CVorNodeBank* bank = cachebench::OpenCacheIn(root / "appdata");
    // Set again after the cache is opened, so that from here on the runtime folder's tokens are
    // sure to be answered by this file's hook.
    vxLib::CPathExpansion::SetTokenHook(&Tokens);
    if (!bank) {
        std::fprintf(stderr, "push_bench: no cache\n");
        return 1;
    }
    // A single command thread, so the downloads of a 1000-file run go one after another.
    CCommandThreadPool pool(1);
    CFileFolderOperationsManager* manager = servicebench::StartManager(bank, &pool, kSid, vaultId);

    CVepoNotifier* notifier = nullptr;
    CreateModuleObject(&notifier);
    notifier->Init();
    IVorPushClientControl* control = nullptr;
    if (FAILED(GetObjectManager()->CreateObject(CLSID_VorPushClient, IID_IVorPushClientControl,
                                                reinterpret_cast<void**>(&control)))) {
        std::fprintf(stderr, "push_bench: no push client\n");
        return 1;
    }
    const CVepoRegistration registration(kSid, kAccount, vaultId);
    // Brings the vault's LastUpdateTime up to date.
    notifier->OnFileChange(registration);

    int failures = 0;
    std::vector<double> pushMs[2], listingMs[2];
    for (int round = 0; round < settings.repeat; ++round) {
        for (size_t k = 0; k < 2; ++k) {
            // The changes, made while the vault hears nothing.
            notifier->UnregisterVault(vaultId, false, false);
            control->WaitUntilRegistered(60000);
            // Gives each run its own file names, such as r2n1-57.txt for round 2, the 1000-file
            // case and file 57. The timed wait looks for new names, so a name used before would go
            // unseen.
            const std::string prefix = "r" + std::to_string(round) + "n" + std::to_string(k);
            for (size_t i = 0; i < kCounts[k]; ++i) {
                admin.Admin(
                    "PUT",
                    "/files?vault=" + vault + "&path=/" + prefix + "-" + std::to_string(i) + ".txt",
                    "content " + std::to_string(i));
            }
            notifier->RegisterVault(registration);
            control->WaitUntilRegistered(60000);
            std::u16string since;
            // Read before the publication, because handling it moves the stored mark on. The lone
            // listing below needs the old mark to ask for the same changes again.
            CVaultSettings(kSid, kAccount, vaultId.c_str()).GetLastUpdateTime(since);
            const std::set<std::string> before = Names(sync);

            // The clock starts before the publishing request, so that request's own round trip is
            // part of the figure.
            const auto start = std::chrono::steady_clock::now();
            admin.Admin("POST", "/publish?channel=1&vault=" + vault);
            // Any new name in the folder ends the wait. Yielding instead of sleeping keeps the
            // resolution fine, but each pass lists the whole folder, which gains 1001 files a
            // round: the last run of five rounds starts with about 4000.
            while (Names(sync) == before) {
                std::this_thread::yield();
            }
            pushMs[k].push_back(SecondsSince(start) * 1000);
            // Lets the remaining downloads finish, so they neither slow the listing timed below
            // nor run on into the next case.
            while (manager->GetPendingCount() != 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            failures += int(manager->GetErrorCount());

            // The same listing alone.
            CNodeBankRef::ServiceItemList files, folders;
            uint64_t quota = 0;
            std::u16string mark, renewed;
            int32_t status = 0, minor = 0;
            // Uses the same token, endpoint and starting mark as the bench's vault, but only fills
            // local lists: nothing is merged or downloaded.
            GetDeltaListingRequest listing(baseUrl, Utf8ToWide(token), since, Utf8ToWide(kEndpoint),
                                           &files, &folders, &quota, &mark, &renewed, &status,
                                           &minor);
            const auto listed = std::chrono::steady_clock::now();
            // Adds at most 1. The request runs first, as the left side of the ||, so files is
            // already filled when its size is checked; a listing shorter than the changes just
            // made counts as a failure.
            failures += listing.ExecuteWithRetry() != 0 || files.size() < kCounts[k];
            listingMs[k].push_back(SecondsSince(listed) * 1000);
        }
    }
    std::printf("push_bench: %d rounds (median [lowest..highest])\n", settings.repeat);
    for (size_t k = 0; k < 2; ++k) {
        const BenchStats p = Summarize(pushMs[k]), l = Summarize(listingMs[k]);
        std::vector<double> ratios;
        for (size_t i = 0; i < pushMs[k].size(); ++i) {
            // Pairs the two times of the same round, so a slow spell of the machine touches both.
            // The median of these ratios can differ from the ratio of the medians: 30, 40, 50 over
            // 10, 20, 10 give ratios 3, 2, 5 and a median of 3, not 4.
            ratios.push_back(pushMs[k][i] / listingMs[k][i]);
        }
        const BenchStats r = Summarize(ratios);
        std::printf(
            "%4zu changed files  publication to first download byte %8.1f ms [%.1f..%.1f]   "
            "listing alone %8.1f ms [%.1f..%.1f]   ratio %.2f [%.2f..%.2f]\n",
            kCounts[k], p.median, p.low, p.high, l.median, l.low, l.high, r.median, r.low, r.high);
    }

    // Taken down from the users to what they use: the notifier and push client go first, then the
    // command thread stops, and only then are the manager and the cache released.
    notifier->UnregisterVault(vaultId, false, false);
    notifier->Release();
    control->Release();
    pool.Stop();
    // The shared pointers are cleared before the objects are released, so nothing can fetch a
    // released manager or bank through them.
    CServiceObjects::SetOperationsManager(nullptr);
    CServiceObjects::SetNodeBank(nullptr);
    manager->Release();
    bank->Release();
    client->Release();
    server.Stop();
    NS_TARVO_UTILS::SetProductKeyPath(nullptr);
    // The source is removed while the daemon still runs, so no later settings access asks a
    // stopped one.
    CSettingsManagerRef::SetSource(nullptr);
    daemon.Stop();
    fs::remove_all(settings.dir, ec);
    // Checked after the cleanup, so a run with failures still prints its figures and leaves no
    // folder behind, but exits with 1.
    if (failures) {
        std::fprintf(stderr, "push_bench: %d failures\n", failures);
        return 1;
    }
    return 0;
}
