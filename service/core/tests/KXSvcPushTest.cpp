// The plug-in object in this process against the testbed of the CTest
// fixture and its push feed: a vault that the plug-in starts registers with
// the runtime's push client (vxPush.dll), and a change made on the server
// arrives as a push that makes the service fetch the vault's changes; a
// service event of the engine reaches it through the global-event broker.
#include "service/core/tests/DispatcherTestbedFixture.h"

#include "include/tests/EventBroker.h"
#include "service/core/KXSvcPlugin.h"
#include "service/core/ServerStatus.h"
#include "service/core/tests/PushClientSetup.h"
#include "service/core/tests/TestServiceHost.h"

namespace {

using namespace dispatchertest;

class KXSvcPushTest : public DispatcherTestbedTest {
protected:
    void SetUp() override {
        DispatcherTestbedTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(CUserSettingsKey(kSid, kAccount).SetUserID(pyreltest::W(userId)), S_OK);
        pushtest::SetUpPushClient(testbed->endpoint.at("push_port"));
        ASSERT_FALSE(HasFatalFailure());

        // The broker of the service events the plug-in subscribes to.
        broker.emplace();
        ASSERT_TRUE(broker->Ready());
        ASSERT_EQ(CreateModuleObject(&plugin), VOR_S_OK);
        ASSERT_EQ(plugin->Initialize(&host), S_OK);
    }
    void TearDown() override {
        if (plugin) {
            plugin->Stop(0);
            plugin->Shutdown();
            host.ReleaseCallback();
            plugin->Release();
        }
        DispatcherTestbedTest::TearDown();
    }

    size_t Listings() { return testbed->Logged(endpoint, "listings/delta").size(); }

    CStandInRuntime runtime;
    std::optional<teststate::CEventBroker> broker;
    CTestHost host;
    CKXSvcPlugin* plugin = nullptr;
};

// The account's vaults are refreshed as a signed-in user's session asks: the
// vault starts and registers its channels; a file another device puts on the
// server is pushed, and the push makes the service list the vault's changes
// and hand the new file to the operations manager.
TEST_F(KXSvcPushTest, AServerChangeArrivesAsAPushAndIsFetched) {
    vxLib::CVorPtr<IVorPushClientControl> control;
    ASSERT_EQ(GetObjectManager()->CreateObject(CLSID_VorPushClient, IID_IVorPushClientControl,
                                               reinterpret_cast<void**>(&control)),
              VOR_S_OK);
    ASSERT_EQ(plugin->CmdRefreshVaults(nullptr, Request(u""), nullptr), S_OK);
    ASSERT_TRUE(control->WaitUntilRegistered(60000));
    ASSERT_TRUE(Eventually([&] { return !LastUpdateTime().empty(); }))
        << "the start-up pass completed";

    const size_t listings = Listings();
    ASSERT_TRUE(ServerFile("/pushed.txt", "from another device").count("id"));
    ASSERT_TRUE(Eventually([&] { return Listings() > listings; }));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard guard(vaultManager.lock);
        return std::any_of(vaultManager.submitted.begin(), vaultManager.submitted.end(),
                           [](const auto& change) { return change.path.ends_with(u"pushed.txt"); });
    }));
}

// The engine's service event reaches the plug-in through the runtime's
// global events: the server's pause of a vault pauses it.
TEST_F(KXSvcPushTest, TheServersPauseOfAVaultArrivesAsAServiceEvent) {
    ASSERT_EQ(RaisePauseVaultEvent(kSid, kAccount, vault.c_str()), S_OK);
    ASSERT_TRUE(Eventually([&] { return PauseSyncState(vault) == 1; }));
}

}  // namespace
