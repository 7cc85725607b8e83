// The plug-in's network, pause and service-event handling over the
// dispatcher fixture's engine: the network monitor on route tables the test
// makes and the test clock, the pause setting in the real settings store,
// and the host's and the engine's events.
#include <unistd.h>

#include "service/core/tests/DispatcherFixture.h"

#include "include/EventLogReader.h"
#include "include/EventLogWriter.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "service/core/Binder.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/ServerStatus.h"
#include "service/core/tests/FakeIpHelper.h"
#include "vxlib/Runtime/vxEventLog.h"
#include "vxlib/Source/vxValueObjects.h"

namespace {

using namespace dispatchertest;
using namespace fakeiphelper;

// The plug-in's own view of the operations manager: what it aborts and
// re-arms.
class PluginManager : public VaultCallManager {
public:
    explicit PluginManager(Log& log) : VaultCallManager(log), m_log(log) {}
    void AbortAll() override { m_log.Add("abort all"); }
    void ReactivateAllVaults() override { m_log.Add("reactivate all"); }

private:
    Log& m_log;
};

class KXSvcEventsTest : public DispatcherFixture {
protected:
    void SetUp() override {
        DispatcherFixture::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        dispatcher->SetPassRunners(
            [this](const VaultKey& key, const std::u16string&, IFileFolderOperationsManager*,
                   IVorNodeBank*) {
                log.Add("pass " + N(key.vaultId));
                return true;
            },
            [this](const VaultKey& key, IFileFolderOperationsManager*, IVorNodeBank*) {
                log.Add("pass " + N(key.vaultId));
                return true;
            });
        // The product's event source, so that the event log takes its records.
        ASSERT_TRUE(vxLib::CEventLog::RegisterSource(kEventLogSourceName, u"C:\\test.dll", 7));
        ASSERT_EQ(CreateModuleObject(&plugin), VOR_S_OK);
        ASSERT_EQ(CreateModuleObject(&binder), VOR_S_OK);
        plugin->AttachEngine(dispatcher, binder, &pluginManager, nullptr);
    }
    void TearDown() override {
        if (plugin) {
            plugin->Uninitialize();
            plugin->Release();
        }
        if (binder) {
            binder->Release();
        }
        DispatcherFixture::TearDown();
    }

    DWORD Published() {
        DWORD value = 99;
        CSettingsAccess().GetDword(NS_TARVO_UTILS::kNetworkStateKey,
                                   NS_TARVO_UTILS::kNetworkStateValue, value);
        return value;
    }
    void SetRoutes(std::vector<IpForwardRow> rows) {
        std::lock_guard guard(fake.lock);
        fake.rows = std::move(rows);
    }
    // A route change, then the settle time on the test clock: the monitor
    // tells the plug-in, which has published once its state is the wanted one.
    void RouteChange(std::vector<IpForwardRow> rows, int32_t expected) {
        SetRoutes(std::move(rows));
        {
            // The notice fires; once it is armed again the settle timer runs.
            std::unique_lock guard(fake.lock);
            ASSERT_FALSE(fake.armed.empty());
            const size_t before = fake.armed.size();
            SetEvent(fake.armed.front()->hEvent);
            ASSERT_TRUE(fake.changed.wait_for(guard, std::chrono::seconds(60),
                                              [&] { return fake.armed.size() > before; }));
        }
        clock.Advance(kNetworkSettleMs);
        ASSERT_TRUE(Eventually([&] { return plugin->GetNetworkState() == expected; }));
    }
    size_t Logged(const std::u16string& message) {
        CEventLogReader reader;
        std::vector<EventLogEntry> records;
        reader.ReadRecords(records, true);
        return size_t(std::count_if(records.begin(), records.end(),
                                    [&](const EventLogEntry& e) { return e.message == message; }));
    }
    vxLib::CVorPtr<IVorDataObject> Event(const std::u16string& vaultId) {
        return Request(vaultId);
    }

    vxplat::CTestClock clock;
    FakeIpHelper fake;
    CFakeIpHelperScope fakeScope{fake};
    PluginManager pluginManager{log};
    CBinder* binder = nullptr;
    CKXSvcPlugin* plugin = nullptr;
};

// Down at the start: 0 is written and nobody is told. Up later: 1, the event
// log line and the engine told; a second report of the same direction
// changes nothing; down again aborts the transfers.
TEST_F(KXSvcEventsTest, TheNetworkStateIsPublishedAndOnlyItsChangesAreTold) {
    EXPECT_EQ(NetworkStateToResult(kNetworkUnknown), HRESULT(0x80070015u));
    SetRoutes({});
    ASSERT_EQ(plugin->StartNetworkMonitor(), S_OK);
    EXPECT_EQ(plugin->GetNetworkState(), kNetworkDown);
    EXPECT_EQ(Published(), 0u);
    EXPECT_FALSE(plugin->SyncCanRun());
    EXPECT_TRUE(log.Lines().empty());
    const size_t enabled = Logged(u"Network state is enabled");

    RouteChange({DefaultRoute()}, kNetworkUp);
    EXPECT_EQ(Published(), 1u);
    EXPECT_TRUE(plugin->SyncCanRun());
    EXPECT_EQ(Logged(u"Network state is enabled"), enabled + 1);
    EXPECT_TRUE(log.WaitFor("event 6"));
    EXPECT_EQ(log.Count("reactivate all"), 1u);
    EXPECT_TRUE(log.WaitFor("pass " + N(vault)));

    RouteChange({}, kNetworkDown);
    EXPECT_EQ(Published(), 0u);
    EXPECT_FALSE(plugin->SyncCanRun());
    EXPECT_EQ(log.Count("abort all"), 1u);
    EXPECT_TRUE(log.WaitFor("event 5"));

    // The same direction again: nothing written, nobody told.
    CSettingsAccess().SetDwordNoNotify(NS_TARVO_UTILS::kNetworkStateKey,
                                       NS_TARVO_UTILS::kNetworkStateValue, 7);
    log.Clear();
    EXPECT_EQ(plugin->PublishNetworkState(kNetworkAskMonitor), kNetworkDown);
    EXPECT_EQ(Published(), 7u);
    // Lines of the earlier change may still arrive: none of them tells anyone.
    EXPECT_EQ(log.Count("event "), 0u);
    EXPECT_EQ(log.Count("abort all"), 0u);
    EXPECT_EQ(log.Count("reactivate all"), 0u);
}

// Sign-in and re-authentication answer the network's state while it does not
// work, without asking the back end.
TEST_F(KXSvcEventsTest, AccountCommandsAnswerANetworkThatIsDown) {
    struct Row {
        HRESULT (CKXSvcPlugin::*command)(IVorIpcPeer*, IVorBase*, IVorBase**);
        DWORD resultKey;
    } rows[] = {{&CKXSvcPlugin::CmdLogin, kKeyLoginResult},
                {&CKXSvcPlugin::CmdPersonalVault, kKeyLoginResult},
                {&CKXSvcPlugin::CmdReauthenticate, kKeyReauthResult}};
    auto answers = [&](const Row& row) {
        vxLib::CVorPtr<IVorBase> reply;
        EXPECT_EQ((plugin->*row.command)(nullptr, Request(vault), &reply), S_OK);
        vxLib::CVorPtr<IVorDataObject> data;
        uint32_t result = 0;
        if (!reply || !vxLib::QueryInto(reply.Get(), IID_IVorDataObject, data) ||
            !data->GetUInt32(row.resultKey, &result)) {
            return HRESULT(E_POINTER);
        }
        return HRESULT(result);
    };
    for (const Row& row : rows) {
        EXPECT_EQ(answers(row), HRESULT(0x80070015u)) << "not yet known";
    }
    SetRoutes({});
    ASSERT_EQ(plugin->StartNetworkMonitor(), S_OK);
    for (const Row& row : rows) {
        EXPECT_EQ(answers(row), HRESULT(0x800704CFu));
    }
    EXPECT_TRUE(log.Lines().empty()) << "no vault was started";
}

// A route table that cannot be read counts as connected.
TEST_F(KXSvcEventsTest, AMonitorThatCannotTellCountsAsConnected) {
    fake.tableAnswer = ERROR_NOT_SUPPORTED;
    ASSERT_EQ(plugin->StartNetworkMonitor(), S_OK);
    EXPECT_EQ(plugin->GetNetworkState(), kNetworkUp);
    EXPECT_EQ(Published(), 1u);
    EXPECT_TRUE(log.Lines().empty()) << "the first publication is silent";
}

// PauseSyncState absent: created as 0 and sync runs. Set by the user: every
// vault pauses and the transfers stop; the same value again does nothing;
// other keys are ignored; cleared: the vaults resume.
TEST_F(KXSvcEventsTest, ThePauseSettingPausesAndResumesEveryVault) {
    ASSERT_EQ(plugin->PublishPauseState(), S_OK);
    DWORD stored = 99;
    ASSERT_EQ(CSettingsAccess().GetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                         NS_TARVO_UTILS::kPauseSyncValue, stored),
              S_OK);
    EXPECT_EQ(stored, 0u);
    EXPECT_FALSE(plugin->IsPaused());
    EXPECT_FALSE(dispatcher->IsPausedAll());
    SetRoutes({DefaultRoute()});
    ASSERT_EQ(plugin->StartNetworkMonitor(), S_OK);
    EXPECT_TRUE(plugin->SyncCanRun());

    auto setPause = [](DWORD value) {
        return CSettingsAccess().SetDword(NS_TARVO_UTILS::kPauseSyncKey,
                                          NS_TARVO_UTILS::kPauseSyncValue, value, true);
    };
    ASSERT_EQ(setPause(1), S_OK);
    ASSERT_TRUE(Eventually([&] { return plugin->IsPaused(); }));
    EXPECT_TRUE(dispatcher->IsPausedAll());
    // What the command threads read follows, before the running ones are aborted.
    EXPECT_FALSE(plugin->SyncCanRun());
    EXPECT_EQ(log.Count("abort all"), 1u);

    // The same value, and a key that is not the pause key: no engine call.
    EXPECT_EQ(plugin->OnPauseSyncSettingChanged(u"kx\\pausesync"), S_OK);
    EXPECT_EQ(plugin->OnPauseSyncSettingChanged(u"KX\\Other"), S_OK);
    EXPECT_EQ(log.Count("abort all"), 1u);

    // Read again on a change notice whose path differs only in case.
    ASSERT_EQ(CSettingsAccess().SetDwordNoNotify(NS_TARVO_UTILS::kPauseSyncKey,
                                                 NS_TARVO_UTILS::kPauseSyncValue, 0),
              S_OK);
    EXPECT_EQ(plugin->OnPauseSyncSettingChanged(u"\\kx\\PAUSESYNC"), S_OK);
    EXPECT_FALSE(plugin->IsPaused());
    EXPECT_TRUE(plugin->SyncCanRun());
    EXPECT_FALSE(dispatcher->IsPausedAll());
    EXPECT_TRUE(log.WaitFor("pass " + N(vault)));

    // Once unsubscribed, the user's setting no longer reaches the engine.
    plugin->Uninitialize();
    ASSERT_EQ(setPause(1), S_OK);
    ASSERT_EQ(setPause(0), S_OK);
    ASSERT_EQ(setPause(1), S_OK);
    EXPECT_FALSE(plugin->IsPaused());
}

TEST_F(KXSvcEventsTest, HostEventsMustCarryTheirValue) {
    const GUID other = MakeGuid("{6F05E72F-3B2B-4B4C-9DD1-3588EE74EC52}");
    const HRESULT notFound = HRESULT(0x80070490u);
    struct Case {
        GUID event;
        int key3;  // 0 none, 1 a signed 32-bit value, 2 an unsigned one
        HRESULT result;
    } cases[] = {
        {kHostEventSessionChange, 1, S_OK},  {kHostEventSessionChange, 0, notFound},
        {kHostEventSessionChange, 2, notFound}, {kHostEventPowerChange, 1, S_OK},
        {kHostEventPowerChange, 0, notFound}, {other, 0, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(GuidToString(c.event)) + " " + std::to_string(c.key3));
        vxLib::CVorPtr<IVorDataObject> data;
        ASSERT_TRUE(NS_TARVO_UTILS::CreateDataObject(&data));
        if (c.key3 == 1) {
            data->SetInt32(kHostEventKeyValue, 2);
        } else if (c.key3 == 2) {
            data->SetUInt32(kHostEventKeyValue, 2);
        }
        EXPECT_EQ(plugin->Invoke(c.event, nullptr, data, nullptr), c.result);
    }
    vxLib::CVorPtr<IVorBase> text;
    text.Attach(vxLib::CreateStringFromWide(u"not data"));
    EXPECT_EQ(plugin->Invoke(kHostEventSessionChange, nullptr, text, nullptr), E_INVALIDARG);
    EXPECT_EQ(plugin->Invoke(kHostEventSessionChange, nullptr, nullptr, nullptr), E_INVALIDARG);
}

// The server's pause of a vault pauses it in the engine; an event without
// its ids, or raised by another user, does nothing.
TEST_F(KXSvcEventsTest, ServiceEventsActOnlyOnCompleteEventsOfTheService) {
    EXPECT_EQ(plugin->HandleServiceEvent(kPauseVaultEvent, Event(vault)), S_OK);
    EXPECT_EQ(log.Count("abort " + N(vault)), 1u);
    EXPECT_EQ(PauseSyncState(vault), 1u);
    EXPECT_TRUE(dispatcher->IsVaultPaused(kSid, kAccount, vault));

    const std::u16string other = u"4712";
    AddVault(other);
    EXPECT_EQ(plugin->HandleServiceEvent(kPauseVaultEvent, Event(u"")), E_FAIL);
    EXPECT_EQ(plugin->HandleServiceEvent(MakeGuid("{00000000-0000-0000-0000-000000000042}"),
                                         Event(other)),
              S_OK);
    EXPECT_EQ(plugin->HandleServiceEvent(kTokenNoticeEvent, Event(other)), S_OK);

    // As the broker delivers it: stamped with the raiser's uid.
    vxLib::CVorPtr<IVorDataObject> foreign = Event(other);
    foreign->SetUInt32(kGlobalEventRaiserUidKey, geteuid() + 1);
    EXPECT_EQ(plugin->OnServiceEvent(kPauseVaultEvent, foreign), KXSVC_E_DENIED);
    vxLib::CVorPtr<IVorDataObject> unstamped = Event(other);
    EXPECT_EQ(plugin->OnServiceEvent(kPauseVaultEvent, unstamped), KXSVC_E_DENIED);
    EXPECT_FALSE(dispatcher->IsVaultPaused(kSid, kAccount, other));
    EXPECT_EQ(log.Count("abort " + N(other)), 0u);

    vxLib::CVorPtr<IVorDataObject> own = Event(other);
    own->SetUInt32(kGlobalEventRaiserUidKey, geteuid());
    EXPECT_EQ(plugin->OnServiceEvent(kPauseVaultEvent, own), S_OK);
    EXPECT_TRUE(dispatcher->IsVaultPaused(kSid, kAccount, other));
}

}  // namespace
