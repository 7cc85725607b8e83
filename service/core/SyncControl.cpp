// vxsyncctl: drives the sync service of this user from the command line, over
// the service's own channel, as the session's windows would.
//
//   vxsyncctl signin ACCOUNT BASEFOLDER
//       Signs the account in and binds its vault below BASEFOLDER (the
//       personal vault is made when the account has none); an account that is
//       bound already has its vaults refreshed and started instead. Prints
//       "vault=<id>" and "folder=<sync folder>" per bound vault.
//   vxsyncctl follow
//       Prints a line per finished transfer and per change applied, from the
//       client's event log (its paths in the host's form), and a progress
//       line each second while a large transfer moves, until SIGINT or
//       SIGTERM.
//
// Exit status: 0 done, 1 refused or failed (the reason on standard error),
// 2 bad arguments.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "include/EventLogReader.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "service/core/Binder.h"
#include "service/core/FollowText.h"
#include "service/core/KXSvcPlugin.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace {

namespace bk = binderkeys;

// How long a sign-in waits for the service's channel to appear.
constexpr DWORD kConnectRetries = 60;
constexpr DWORD kConnectIntervalMs = 1000;
// How often a follow looks at the transfer counters.
constexpr time_t kProgressIntervalS = 1;

constexpr size_t kRowListVaults = 0;
constexpr size_t kRowRefreshVaults = 13;
constexpr size_t kRowLogin = 29;
constexpr size_t kRowPersonalVault = 30;

std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("?");
}

bool SetText(IVorDataObject* data, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> object;
    object.Attach(vxLib::CreateStringFromWide(text.c_str()));
    return object && data->SetObject(key, object);
}

// The account's bound vaults and their sync folders (host paths).
std::vector<std::pair<std::u16string, std::string>> BoundVaults(const std::u16string& sid,
                                                                const std::u16string& account) {
    std::vector<std::pair<std::u16string, std::string>> bound;
    std::vector<std::u16string> vaults;
    if (FAILED(CUserSettingsKey(sid.c_str(), account.c_str()).EnumSubKeys(vaults))) {
        return bound;
    }
    for (const std::u16string& vault : vaults) {
        CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
        bool isBound = false;
        std::u16string folder;
        if (FAILED(settings.GetBindState(isBound)) || !isBound ||
            FAILED(settings.GetSyncFolderPath(folder)) || folder.empty()) {
            continue;
        }
        const HostPathResult host = WindowsPathToHost(folder);
        bound.emplace_back(vault, host.Ok() ? host.hostPath : Narrow(folder));
    }
    return bound;
}

class CChannel {
public:
    ~CChannel() {
        if (m_client) {
            m_client->Disconnect();
            m_client->Release();
        }
    }
    HRESULT Connect() {
        HRESULT hr = CVorIpcClient::Create(&m_client);
        if (FAILED(hr) || !m_client) {
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        m_client->SetRetryPolicy(kConnectRetries, kConnectIntervalMs);
        return m_client->ConnectWithRetry(kServerChannel, nullptr);
    }
    HRESULT Send(size_t row, IVorDataObject* request, vxLib::CVorPtr<IVorDataObject>& reply) {
        IVorDataObject* answer = nullptr;
        const HRESULT hr = m_client->Send(*kServerCommands[row].commandId, request, &answer);
        reply.Attach(answer);
        return hr;
    }

private:
    IVorIpcClient* m_client = nullptr;
};

int SignIn(const std::string& accountText, const std::string& baseText) {
    std::u16string sid;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        std::fprintf(stderr, "vxsyncctl: this process's user is unknown\n");
        return 1;
    }
    const std::u16string account = Utf8ToUtf16(accountText).value_or(u"");
    const WindowsPathResult base = HostPathToWindows(baseText);
    if (account.empty() || !base.Ok()) {
        std::fprintf(stderr, "vxsyncctl: no account or no usable folder %s\n", baseText.c_str());
        return 2;
    }
    const char* user = std::getenv("USER");
    CChannel channel;
    HRESULT hr = channel.Connect();
    if (FAILED(hr)) {
        std::fprintf(stderr, "vxsyncctl: the service does not answer: 0x%08X\n", unsigned(hr));
        return 1;
    }
    // What the sign-in window writes before it hands over: the Windows user
    // and the signed-in account.
    const std::u16string winUser = Utf8ToUtf16(user ? user : "user").value_or(u"user");
    const std::u16string userKey = u"\\KX\\" + sid;
    const std::u16string accountKey = userKey + u"\\" + account;
    const char* home = std::getenv("HOME");
    const WindowsPathResult profile = HostPathToWindows(home ? home : "/");
    CSettingsAccess settings;
    if (FAILED(settings.SetString(userKey.c_str(), u"WinUserName", winUser, false)) ||
        FAILED(settings.SetString(userKey.c_str(), u"UserProfileDir",
                                  profile.Ok() ? profile.windowsPath : base.windowsPath, false)) ||
        FAILED(settings.SetString(accountKey.c_str(), u"UserID", account, false)) ||
        FAILED(settings.SetString(accountKey.c_str(), u"UserName", account, false)) ||
        FAILED(CUserSettingsKey(sid.c_str(), account.c_str()).SetLoginState(true))) {
        std::fprintf(stderr, "vxsyncctl: the account is not written to the settings\n");
        return 1;
    }
    vxLib::CVorPtr<IVorDataObject> request;
    if (!NS_TARVO_UTILS::CreateDataObject(&request) || !request) {
        return 1;
    }
    if (!SetText(request, bk::kUserSid, sid) || !SetText(request, bk::kAccountId, account) ||
        !SetText(request, bk::kWinUserName, winUser) ||
        !SetText(request, bk::kUserToken, u"") ||
        !SetText(request, bk::kLoginBaseFolder, base.windowsPath) ||
        // A sign-in on this machine writes the vault's settings anew.
        !request->SetInt32(bk::kLoginResetFlag, 1)) {
        return 1;
    }
    vxLib::CVorPtr<IVorDataObject> reply;
    if (!BoundVaults(sid, account).empty()) {
        // Signed in before: start what is bound.
        hr = channel.Send(kRowRefreshVaults, request, reply);
        if (FAILED(hr)) {
            std::fprintf(stderr, "vxsyncctl: the vaults were not started: 0x%08X\n", unsigned(hr));
            return 1;
        }
    } else {
        // The account's vaults first: a sign-in binds the vaults it names.
        if (!request->SetInt32(bk::kResetFlag, 1)) {
            return 1;
        }
        hr = channel.Send(kRowListVaults, request, reply);
        vxLib::CVorPtr<IVorIndexValueCollection> ids;
        ids.Attach(vxLib::CreateIndexValueCollection());
        if (FAILED(hr) || !reply || !ids) {
            std::fprintf(stderr, "vxsyncctl: the account's vaults are not listed: 0x%08X\n",
                         unsigned(hr));
            return 1;
        }
        vxLib::CVorPtr<IVorBase> listed;
        vxLib::CVorPtr<IVorIndexValueCollection> list;
        if (reply->GetObject(bk::kVaultList, &listed) && listed &&
            SUCCEEDED(listed->QueryInterface(IID_IVorIndexValueCollection,
                                             reinterpret_cast<void**>(&list))) &&
            list) {
            for (DWORD i = 0; i < list->GetCount(); ++i) {
                vxLib::CVorPtr<IVorBase> item;
                vxLib::CVorPtr<IVorDataObject> entry;
                uint64_t id = 0;
                if (list->GetObject(i, &item) && item &&
                    SUCCEEDED(item->QueryInterface(IID_IVorDataObject,
                                                   reinterpret_cast<void**>(&entry))) &&
                    entry && entry->GetUInt64(bk::kListEntryVaultId, &id)) {
                    ids->AppendStringW(Utf8ToUtf16(std::to_string(id)).value_or(u"").c_str());
                }
            }
        }
        if (ids->GetCount() != 0 && !request->SetObject(bk::kServiceIds, ids)) {
            return 1;
        }
        for (size_t row : {kRowLogin, kRowPersonalVault}) {
            hr = channel.Send(row, request, reply);
            uint32_t result = 0;
            int32_t code = 0;
            if (SUCCEEDED(hr) && reply) {
                reply->GetUInt32(kKeyLoginResult, &result);
                reply->GetInt32(bk::kLoginResult, &code);
            }
            if (FAILED(hr) || FAILED(HRESULT(result))) {
                std::fprintf(stderr, "vxsyncctl: sign-in failed: 0x%08X 0x%08X, code %d\n",
                             unsigned(hr), unsigned(result), int(code));
                return 1;
            }
            if (code == bindcodes::kBound) {
                break;
            }
            if (code != bindcodes::kCreatePersonalVault || row == kRowPersonalVault) {
                std::fprintf(stderr, "vxsyncctl: the account cannot be bound here (code %d)\n",
                             int(code));
                return 1;
            }
        }
    }
    const auto bound = BoundVaults(sid, account);
    if (bound.empty()) {
        std::fprintf(stderr, "vxsyncctl: no vault of the account is bound\n");
        return 1;
    }
    for (const auto& [vault, folder] : bound) {
        std::printf("vault=%s\nfolder=%s\n", Narrow(vault).c_str(), folder.c_str());
    }
    std::fflush(stdout);
    return 0;
}

std::atomic<bool> g_stop{false};

// A line of progress while a large transfer moves: the service's counters of
// this user's pending transfers, printed when they moved since the last look.
class CProgress {
public:
    explicit CProgress(std::u16string sid) : m_key(u"VOLATILE_DATA\\KX\\SyncState\\" + sid) {}
    void Print() {
        CSettingsAccess settings;
        ULONGLONG total = 0, moved = 0;
        if (FAILED(settings.GetQword(m_key.c_str(), u"BytesTotal", total)) ||
            FAILED(settings.GetQword(m_key.c_str(), u"BytesTransferred", moved))) {
            m_lastMoved = 0;
            return;
        }
        if (const std::optional<std::string> line = ProgressLine(total, moved, &m_lastMoved)) {
            std::printf("%s\n", line->c_str());
            std::fflush(stdout);
        }
    }

private:
    std::u16string m_key;
    uint64_t m_lastMoved = 0;
};

class CPrinter final : public IEventLogSink {
public:
    explicit CPrinter(CEventLogReader* reader) : m_reader(reader) {}
    void OnEventLogChanged() override { Print(false); }
    void Print(bool fromStart) {
        std::vector<EventLogEntry> records;
        m_reader->ReadRecords(records, fromStart);
        for (const EventLogEntry& record : records) {
            if (!fromStart && IsTransferRecord(record.message)) {
                std::printf("%s\n", Narrow(HostFormMessage(record.message)).c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    CEventLogReader* m_reader;
};

int Follow() {
    vxLib::CVorPtr<CEventLogReader> reader;
    reader.Attach(new (std::nothrow) CEventLogReader());
    if (!reader) {
        return 1;
    }
    reader->InternalAddRef();
    CPrinter printer(reader);
    printer.Print(true);  // what was logged before is not news
    if (!reader->Start(&printer)) {
        std::fprintf(stderr, "vxsyncctl: the event log cannot be watched\n");
        return 1;
    }
    std::u16string sid;
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(sid))) {
        std::fprintf(stderr, "vxsyncctl: this process's user is unknown\n");
        reader->Stop();
        return 1;
    }
    CProgress progress(sid);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // A look at the transfer counters each second, until a signal comes.
    const timespec interval{kProgressIntervalS, 0};
    for (;;) {
        const int received = sigtimedwait(&signals, nullptr, &interval);
        if (received == SIGINT || received == SIGTERM) {
            break;
        }
        progress.Print();
    }
    reader->Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // The runtime's modules are found through the process's object manager.
    if (!vxLib::InstallObjectManager()) {
        std::fprintf(stderr, "vxsyncctl: no object manager\n");
        return 1;
    }
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "signin" && argc == 4) {
        return SignIn(argv[2], argv[3]);
    }
    if (command == "follow" && argc == 2) {
        // The signals are taken by sigwait, on every thread.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
        return Follow();
    }
    std::fprintf(stderr, "usage: vxsyncctl signin ACCOUNT BASEFOLDER | vxsyncctl follow\n");
    return 2;
}
