// The push notifier and its update actions against the testbed of the CTest
// fixture: registrations with a recording push client, and the real push
// client (vxPush.dll) on the testbed's push feed, with the real back-end
// client, cache, operations manager and settings store of the command
// thread fixture. The rest of the service is a recording stand-in.
#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/RegisteredStandIns.h"
#include "platform/registry/RegistryTestSupport.h"
#include "service/core/tests/CommandThreadFixture.h"
#include "service/core/tests/PushClientSetup.h"
#include "service/core/VepoNotifier.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxVorPtr.h"

namespace cmdtest {
namespace {

constexpr const char16_t* kProductKey = u"Software\\Test\\VepoNotifier";
// The channel numbers the tests publish on (file update 1 ... user 8).
constexpr DWORD kNotification = 4, kServiceState = 5, kQuota = 6, kEndpoint = 7;

struct SessionEvent {
    int32_t kind;
    std::u16string text;
};

class CRecordingServices final : public IVepoNotifierServices {
public:
    HRESULT RefreshAccount(const std::u16string&, const std::u16string& accountId) override {
        std::lock_guard guard(lock);
        refreshedAccounts.push_back(accountId);
        return S_OK;
    }
    HRESULT RefreshVault(const std::u16string&, const std::u16string&,
                         const std::u16string& vaultId, uint8_t& quotaFlag) override {
        std::lock_guard guard(lock);
        refreshedVaults.push_back({vaultId, quotaFlag});
        if (quotaFlag) {
            quotaFlag = quotaGrew;
        }
        return S_OK;
    }
    HRESULT SendToUserSessionPlugin(REFGUID command, IVorDataObject*) override {
        std::lock_guard guard(lock);
        pluginCommands.push_back(command);
        return S_OK;
    }
    HRESULT SendSignOutCommand(const std::u16string&, const std::u16string& accountId,
                               bool deleteData) override {
        if (onSignOut) {
            onSignOut();
        }
        std::lock_guard guard(lock);
        signOuts.push_back({accountId, deleteData});
        return S_OK;
    }
    HRESULT SendUserSessionEventWithText(const std::u16string&, const std::u16string&,
                                         const std::u16string&, int32_t kind,
                                         const std::u16string& text) override {
        std::lock_guard guard(lock);
        events.push_back({kind, text});
        return S_OK;
    }
    HRESULT SendUserSessionEventWithFlag(const std::u16string&, const std::u16string&,
                                         const std::u16string&, int32_t kind, uint8_t) override {
        std::lock_guard guard(lock);
        events.push_back({kind, u""});
        return S_OK;
    }
    size_t VaultRefreshes() {
        std::lock_guard guard(lock);
        return refreshedVaults.size();
    }

    std::mutex lock;
    // Runs as the command's handler would, on another thread.
    std::function<void()> onSignOut;
    uint8_t quotaGrew = 0;
    std::vector<std::u16string> refreshedAccounts;
    std::vector<std::pair<std::u16string, uint8_t>> refreshedVaults;
    std::vector<GUID> pluginCommands;
    std::vector<std::pair<std::u16string, bool>> signOuts;
    std::vector<SessionEvent> events;
};

// Records the calls; the call numbered failAt (from 1) fails.
class CRecordingPushClient final : public IVorPushClient {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT RegisterSink(IVorPushSink*, BYTE channelByte, const WCHAR* name,
                         DWORD channel) override {
        return Call('+', channelByte, name, channel);
    }
    HRESULT UnRegisterSink(IVorPushSink*, BYTE channelByte, const WCHAR* name,
                           DWORD channel) override {
        return Call('-', channelByte, name, channel);
    }
    HRESULT Call(char kind, BYTE channelByte, const WCHAR* name, DWORD channel) {
        EXPECT_EQ(channelByte, BYTE(channel));
        calls.push_back(std::string(1, kind) + std::to_string(channel) + " " + WideToUtf8(name));
        return ++count == failAt ? E_FAIL : S_OK;
    }
    std::vector<std::string> Take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    int count = 0;
    int failAt = 0;
};

class CBytes final : public IVorByteBuffer {
public:
    explicit CBytes(std::string bytes) : m_bytes(std::move(bytes)) {}
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    DWORD GetSize() override { return DWORD(m_bytes.size()); }
    const BYTE* GetBytes() override {
        return m_bytes.empty() ? nullptr : reinterpret_cast<const BYTE*>(m_bytes.data());
    }

private:
    std::string m_bytes;
};

std::string Payload(const std::string& guid, std::optional<uint64_t> vault) {
    vxschema::vepo::VepoPayload payload;
    payload.set_version(1);
    if (!guid.empty()) {
        payload.set_source_endpoint_guid(guid);
    }
    if (vault) {
        payload.set_source_service_id(*vault);
    }
    return payload.SerializePartialAsString();
}

class VepoNotifierTest : public CommandThreadTest {
protected:
    void SetUp() override {
        CommandThreadTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        ASSERT_EQ(registry.Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                                    std::u16string(kProductKey) + u"\\Identifiers",
                                                    u"MID", endpointId)}),
                  DWORD(ERROR_SUCCESS));
        CUserSettingsKey user(kSid, kAccount);
        ASSERT_EQ(user.SetUserNameAndLoginState(u"ann@example.test", true), S_OK);
        ASSERT_EQ(user.SetUserID(W(userId)), S_OK);
        pushtest::SetUpPushClient(testbed->endpoint.at("push_port"));
        ASSERT_FALSE(HasFatalFailure());

        ASSERT_EQ(CreateModuleObject(&notifier), VOR_S_OK);
        EXPECT_EQ(notifier->Init(), S_OK);
        notifier->SetServices(services);
    }
    void TearDown() override {
        if (notifier) {
            notifier->UnregisterVault(vaultId, false, false);
            notifier->Release();
        }
        NS_TARVO_UTILS::SetProductKeyPath(nullptr);
        CommandThreadTest::TearDown();
    }

    static std::u16string W(const std::string& text) { return Utf8ToWide(text); }
    CVepoRegistration Registration() { return CVepoRegistration(kSid, kAccount, vaultId); }
    HRESULT Update(DWORD channel, const std::string& payload = "") {
        CBytes bytes(payload);
        return notifier->OnUpdate((u"kav-" + vaultId).c_str(), 0, channel, &bytes);
    }
    std::u16string Stored(HRESULT (CVaultSettings::*read)(std::u16string&)) {
        CVaultSettings settings(kSid, kAccount, vaultId.c_str());
        std::u16string value;
        (settings.*read)(value);
        return value;
    }
    size_t Listings() { return Logged("listings/delta").size(); }
    // Waits for a condition the notifier's threads bring about.
    template <class F>
    static bool Eventually(F&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    }

    void RegisterWithRecorder() {
        notifier->SetPushClient(&recorder);
        notifier->RegisterVault(Registration());
    }

    vxreg::CRegistryTestStore registry;
    CStandInRuntime runtime;
    CRecordingPushClient recorder;
    std::shared_ptr<CRecordingServices> services = std::make_shared<CRecordingServices>();
    CVepoNotifier* notifier = nullptr;
};

// Eight channels in order, the user channel under the account's name; the
// first failure stops, a second registration tries only what is missing,
// and a stop keeps the service-state channel.
TEST_F(VepoNotifierTest, RegistrationsSubscribeTheMissingChannelsInOrder) {
    CRecordingPushClient& client = recorder;
    notifier->SetPushClient(&client);
    const std::string vault = WideToUtf8(vaultId);
    const std::string user = "kav-" + userId;
    client.failAt = 3;
    notifier->RegisterVault(Registration());
    EXPECT_EQ(client.Take(),
              (std::vector<std::string>{"+8 " + user, "+1 kav-" + vault, "+2 kav-" + vault}));
    CVepoRegistration held;
    ASSERT_TRUE(notifier->FindRegistration(vaultId, held));
    EXPECT_EQ(held.RegisteredChannels, uint32_t(VEPO_CHANNEL_USER | VEPO_CHANNEL_FILE_UPDATE));

    notifier->RegisterVault(Registration());
    EXPECT_EQ(client.Take().size(), 6u) << "share update to endpoint";
    notifier->RegisterVault(Registration());
    EXPECT_TRUE(client.Take().empty()) << "all eight held";

    notifier->UnregisterVault(vaultId, true, false);
    const std::vector<std::string> removed = client.Take();
    EXPECT_EQ(removed.size(), 7u);
    EXPECT_EQ(std::count(removed.begin(), removed.end(), "-5 kav-" + vault), 0);
    ASSERT_TRUE(notifier->FindRegistration(vaultId, held));
    EXPECT_EQ(held.RegisteredChannels, uint32_t(VEPO_CHANNEL_SERVICE_STATE));
    notifier->RegisterVault(Registration());
    EXPECT_EQ(client.Take().size(), 7u);

    notifier->UnregisterVault(vaultId, false, true);
    EXPECT_EQ(client.Take().size(), 8u);
    EXPECT_FALSE(notifier->FindRegistration(vaultId, held));

    // A channel the installation gives no number is never subscribed.
    CSettingsUtils settings;
    ASSERT_EQ(settings.Init(), S_OK);
    ASSERT_EQ(settings.OpenKey(u"WMB\\kx\\vepo_channels", false), S_OK);
    ASSERT_EQ(settings.DeleteValue(u"QuotaChannel"), S_OK);
    ASSERT_EQ(settings.PutKey(false), S_OK);
    CVepoNotifier* unnumbered = nullptr;
    ASSERT_EQ(CreateModuleObject(&unnumbered), VOR_S_OK);
    unnumbered->SetPushClient(&client);
    unnumbered->RegisterVault(Registration());
    const std::vector<std::string> subscribed = client.Take();
    EXPECT_EQ(subscribed.size(), 7u);
    EXPECT_EQ(std::count(subscribed.begin(), subscribed.end(), "+6 kav-" + vault), 0);
    unnumbered->UnregisterVault(vaultId, false, false);
    EXPECT_EQ(client.Take().size(), 7u);
    unnumbered->Release();
}

// Only a payload naming this machine (in any letter case) and this vault is
// the service's own change; anything else is work. Updates for an unknown
// name fail; a quota refresh raises the alert only when the quota grew.
TEST_F(VepoNotifierTest, OwnChangesAreDroppedAndOtherUpdatesDispatched) {
    RegisterWithRecorder();
    const uint64_t vault = std::stoull(vaultIdText);
    std::string upper = WideToUtf8(endpointId);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const struct {
        std::string payload;
        bool own;
    } cases[] = {
        {Payload(upper, vault), true},
        {Payload(WideToUtf8(endpointId), vault), true},
        {Payload(WideToUtf8(endpointId), vault + 1), false},
        {Payload(WideToUtf8(endpointId), std::nullopt), false},
        {Payload("another-machine", vault), false},
        {Payload("", vault), false},
        {"", false},
        {"\xff\xff\xff", false},
    };
    for (const auto& c : cases) {
        const size_t before = services->VaultRefreshes();
        EXPECT_EQ(Update(kServiceState, c.payload), S_OK);
        EXPECT_EQ(services->VaultRefreshes() - before, c.own ? 0u : 1u) << c.payload.size();
    }
    CBytes none("");
    EXPECT_EQ(notifier->OnUpdate(u"kav-0", 0, kServiceState, &none), E_FAIL);

    EXPECT_EQ(Update(kQuota), S_OK);
    EXPECT_TRUE(services->events.empty());
    services->quotaGrew = 1;
    EXPECT_EQ(Update(kQuota), S_OK);
    ASSERT_EQ(services->events.size(), 1u);
    EXPECT_EQ(services->events[0].kind, kUserSessionQuotaChanged);
}

// A file made on the server by another device: the listing is fetched, the
// merge is handed to the manager, the file is downloaded and the time moves
// on. A paused vault asks nothing; a 401 renews the token and asks again.
TEST_F(VepoNotifierTest, FileChangesAreListedMergedAndQueued) {
    ServerFile("/pushed.txt", "from elsewhere");
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                         NS_TARVO_UTILS::kPauseSyncValue, 1, false),
              S_OK);
    const CVepoRegistration registration = Registration();
    EXPECT_EQ(notifier->OnFileChange(registration), S_OK);
    EXPECT_EQ(Listings(), 0u);
    ASSERT_EQ(CSettingsAccess().SetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                         NS_TARVO_UTILS::kPauseSyncValue, 0, false),
              S_OK);

    Fault("kind=status&status=401&path=/pyrel/listings/delta");
    EXPECT_EQ(notifier->OnFileChange(registration), S_OK);
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(Listings(), 2u);
    const std::u16string mark = Stored(&CVaultSettings::GetLastUpdateTime);
    EXPECT_FALSE(mark.empty());
    RunQueued();
    EXPECT_EQ(ReadLocal("pushed.txt"), "from elsewhere");
}

// Changes the manager does not take keep the time where it was, so the next
// update lists them again; a failed second run is never merged.
TEST_F(VepoNotifierTest, TheTimeMovesOnlyPastChangesThatWereTaken) {
    const CVepoRegistration registration = Registration();
    EXPECT_EQ(notifier->OnFileChange(registration), S_OK);
    const std::u16string start = Stored(&CVaultSettings::GetLastUpdateTime);
    ServerFile("/later.txt", "later");

    ASSERT_EQ(manager->RemoveVaultContext(kSid, vaultId), S_OK);
    EXPECT_EQ(notifier->OnFileChange(registration), S_OK);
    EXPECT_EQ(Stored(&CVaultSettings::GetLastUpdateTime), start) << "refused with 310";

    ASSERT_EQ(manager->EnsureVaultContext(kSid, vaultId), S_OK);
    Fault("kind=status&status=401&path=/pyrel/listings/delta");
    Fault("kind=status&status=500&count=20&path=/pyrel/listings/delta");
    EXPECT_EQ(notifier->OnFileChange(registration), E_FAIL);
    EXPECT_EQ(pool.QueuedCount(), 0u) << "nothing of the failed run merged";
    EXPECT_EQ(Stored(&CVaultSettings::GetLastUpdateTime), start);

    testbed->Admin("DELETE", "/faults?endpoint=" + WideToUtf8(endpointId));
    EXPECT_EQ(notifier->OnFileChange(registration), S_OK);
    EXPECT_NE(Stored(&CVaultSettings::GetLastUpdateTime), start);
    RunQueued();
    EXPECT_EQ(ReadLocal("later.txt"), "later");
}

// The first fetch only remembers the newest time; later ones raise an alert
// per notification of the four alerting types, in order.
TEST_F(VepoNotifierTest, NotificationsBecomeAlertsAfterTheFirstFetch) {
    auto post = [&](int type, const std::string& text) {
        const Values made =
            testbed->Admin("POST", "/notifications?vault=" + vaultIdText +
                                       "&type=" + std::to_string(type) + "&text=" + text);
        ASSERT_TRUE(made.count("id")) << made.at("_body");
    };
    RegisterWithRecorder();
    post(9, "first");
    EXPECT_EQ(Update(kNotification), S_OK);
    EXPECT_TRUE(services->events.empty());
    CVaultSettings settings(kSid, kAccount, vaultId.c_str());
    ULONGLONG first = 0;
    ASSERT_EQ(settings.GetLatestNotificationTime(first), S_OK);
    EXPECT_NE(first, 0u);

    post(5, "invited");
    post(2, "synced");
    post(6, "accepted");
    EXPECT_EQ(Update(kNotification), S_OK);
    ASSERT_EQ(services->events.size(), 2u);
    EXPECT_EQ(services->events[0].kind, 7);
    EXPECT_EQ(services->events[0].text, u"invited");
    EXPECT_EQ(services->events[1].kind, 8);
    ULONGLONG newest = 0;
    ASSERT_EQ(settings.GetLatestNotificationTime(newest), S_OK);
    EXPECT_GE(newest, first);
}

// The account is removed only on the server's word: a 434, or this
// endpoint marked deleted; a token that cannot be read removes nothing.
TEST_F(VepoNotifierTest, TheEndpointCheckRemovesTheAccountOnlyOnTheServersWord) {
    RegisterWithRecorder();
    EXPECT_EQ(Update(kEndpoint), S_OK);
    EXPECT_TRUE(services->signOuts.empty()) << "the endpoint is not deleted";
    EXPECT_FALSE(notifier->IsEndpointRemoved(kSid, kAccount, u"no-such-vault")) << "no token";

    // The command's handler removes the account's vaults from the notifier
    // on its own thread while the update waits for its answer.
    services->onSignOut = [&] {
        std::thread([&] { notifier->UnregisterVault(vaultId, false, false); }).join();
    };
    Fault("kind=status&status=434&path=/pyrel/endpoint");
    EXPECT_EQ(Update(kEndpoint), S_OK);
    EXPECT_EQ(notifier->GetRegistrationCount(), 0u);
    ASSERT_EQ(services->events.size(), 1u);
    EXPECT_EQ(services->events[0].kind, kUserSessionEndpointRemoved);
    EXPECT_EQ(services->events[0].text, u"ann@example.test");
    ASSERT_EQ(services->pluginCommands.size(), 1u);
    EXPECT_EQ(services->pluginCommands[0], kPluginEndpointRemoved);
    CUserSettingsKey user(kSid, kAccount);
    EXPECT_TRUE(user.GetPendingDelete());
    EXPECT_TRUE(user.GetDeleteData());
    ASSERT_EQ(services->signOuts.size(), 1u);
    EXPECT_TRUE(services->signOuts[0].second);
}

// End to end on the push feed with the command threads on the pool's own
// threads: another device's change is downloaded, the client's own push is
// ignored, the user channel outlives a second vault of the account, and a
// dropped feed is reconnected with nothing missed.
TEST_F(VepoNotifierTest, ChangesOfAnotherDeviceArriveThroughThePushFeed) {
    pool.UseThreads();
    vxLib::CVorPtr<IVorPushClientControl> control;
    ASSERT_EQ(GetObjectManager()->CreateObject(CLSID_VorPushClient, IID_IVorPushClientControl,
                                               reinterpret_cast<void**>(&control)),
              VOR_S_OK);
    notifier->RegisterVault(Registration());
    // A second vault of the account shares the user channel; it goes again.
    notifier->RegisterVault(CVepoRegistration(kSid, kAccount, u"1"));
    notifier->UnregisterVault(u"1", false, false);
    ASSERT_TRUE(control->WaitUntilRegistered(60000));
    EXPECT_EQ(notifier->GetRegistrationCount(), 1u);

    testbed->Admin("POST", "/publish?channel=8&name=kav-" + userId);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard guard(services->lock);
        return !services->refreshedAccounts.empty();
    })) << "the user channel is still held";

    ServerFile("/one.txt", "first change");
    ASSERT_TRUE(Eventually([&] { return ReadLocal("one.txt") == "first change"; }));

    // The client's own push, then another channel's: once the second has
    // run, the first has been dropped without a listing.
    const size_t listings = Listings();
    testbed->Admin(
        "POST", "/publish?channel=1&vault=" + vaultIdText + "&endpoint=" + WideToUtf8(endpointId));
    testbed->Admin("POST", "/publish?channel=5&vault=" + vaultIdText);
    ASSERT_TRUE(Eventually([&] { return services->VaultRefreshes() >= 1; }));
    EXPECT_EQ(Listings(), listings);

    // The feed drops this client; a change made meanwhile is not published
    // to it, and still arrives once it is back.
    const DWORD connections = control->GetConnectionCount();
    const Values dropped = testbed->Admin("DELETE", "/push?name=kav-" + vaultIdText);
    EXPECT_EQ(dropped.at("dropped"), "1");
    ServerFile("/gap.txt", "made while away");
    ASSERT_TRUE(Eventually([&] { return ReadLocal("gap.txt") == "made while away"; }));
    EXPECT_GT(control->GetConnectionCount(), connections);
    ServerFile("/after.txt", "after");
    ASSERT_TRUE(Eventually([&] { return ReadLocal("after.txt") == "after"; }));
}

}  // namespace
}  // namespace cmdtest
