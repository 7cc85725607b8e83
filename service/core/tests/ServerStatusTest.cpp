// The server's vault and account states: what they write into the vault
// settings and which service events they raise, the user-session event, and
// both as the command threads meet them.
#include "service/core/tests/CommandThreadFixture.h"

#include <condition_variable>
#include <mutex>

#include "include/DataObjectHelpers.h"
#include "include/ObjectManager.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "include/tests/EventBroker.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "service/core/ServerStatus.h"

namespace cmdtest {
namespace {

struct Event {
    GUID id;
    std::map<DWORD, std::string> values;  // texts, and numbers as decimal text
};

// Receives the global events it is subscribed to, in the order they come.
class RecordingEvents final : public IVorGlobalEventSink {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorGlobalEventSink;
        *out = known ? this : nullptr;
        return known ? S_OK : E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnEvent(REFGUID eventId, uint32_t, IVorDataObject* data) override {
        Event event{eventId, {}};
        // The texts travel as string values.
        for (DWORD key : {0u, 1u, 2u, 6u, 9u, 10u}) {
            vxLib::CVorPtr<IVorString> text;
            if (data && DataObjectGetChild(data, key, text) && text && text->GetWide()) {
                event.values[key] = WideToUtf8(text->GetWide());
            }
        }
        int32_t kind = 0;
        if (data && SUCCEEDED(DataObjectGetInt(data, kEventKeyKind, kind, E_FAIL))) {
            event.values[kEventKeyKind] = std::to_string(kind);
        }
        uint32_t flag = 0;
        if (data && SUCCEEDED(DataObjectGetDword(data, kEventKeyFlag, flag, E_FAIL))) {
            event.values[kEventKeyFlag] = std::to_string(flag);
        }
        std::lock_guard guard(m_lock);
        m_events.push_back(event);
        m_arrived.notify_all();
        return S_OK;
    }
    // The first event not taken yet, waiting for it.
    Event Next() {
        std::unique_lock guard(m_lock);
        m_arrived.wait(guard, [&] { return m_taken < m_events.size(); });
        return m_events[m_taken++];
    }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Event> m_events;
    size_t m_taken = 0;
};

class ServerStatusTest : public CommandThreadTest {
protected:
    void SetUp() override {
        CommandThreadTest::SetUp();
        ASSERT_TRUE(broker.Ready());
        ASSERT_EQ(CreateGlobalEventObject(GetObjectManager(), &events), VOR_S_OK);
        for (const GUID& id : {kDeleteAccountDataEvent, kTokenNoticeEvent, kPauseVaultEvent,
                               kRemoveAccountEvent, kUserSessionEvent}) {
            ASSERT_TRUE(SUCCEEDED(events->Subscribe(id, 0, &received)));
        }
    }
    void TearDown() override {
        if (events) {
            events->UnsubscribeAll();
            events.Release();
        }
        CommandThreadTest::TearDown();
    }
    // A bound vault of the account with a token and a delta-sync state.
    void BoundVault(const std::u16string& account, const std::u16string& vault) {
        CVaultSettings settings(kSid, account.c_str(), vault.c_str());
        CVaultRecord record;
        record.BindState = 1;
        record.DesktopSyncState = 1;
        ASSERT_EQ(settings.StoreNew(record), S_OK);
        ASSERT_EQ(settings.SetAuthToken(u"token"), S_OK);
        ASSERT_EQ(settings.SetUseDeltaSyncForInitialSync(1), S_OK);
        ASSERT_EQ(settings.SetLastUpdateTime(u"mark"), S_OK);
    }

    teststate::CRealRuntimeManager runtime;
    testruntime::CScope runtimeFolder;
    teststate::CEventBroker broker;
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    RecordingEvents received;
};

TEST_F(ServerStatusTest, VaultAndAccountStatesAreDealtWithHere) {
    const struct {
        int32_t status;
        bool callerGoesOn;
        bool deleted, bound, desktopSync;
        const GUID* event;
    } cases[] = {
        {401, true, false, true, true, nullptr},
        {404, true, false, true, true, nullptr},
        {500, true, false, true, true, nullptr},
        {403, false, false, true, true, nullptr},
        {430, false, true, true, true, nullptr},
        {432, false, false, false, false, nullptr},
        {434, false, false, true, true, &kDeleteAccountDataEvent},
        {437, false, false, true, true, &kPauseVaultEvent},
        {505, false, false, false, true, &kRemoveAccountEvent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::u16string vault = u"v" + Utf8ToWide(std::to_string(c.status));
        BoundVault(kAccount, vault);
        EXPECT_EQ(HandleServerStatus(c.status, 7, kSid, kAccount, vault), c.callerGoesOn);
        CVaultSettings settings(kSid, kAccount, vault.c_str());
        bool deleted = false, bound = false, desktopSync = false;
        settings.GetVaultDeleted(deleted);
        settings.GetBindState(bound);
        settings.GetDesktopSyncState(desktopSync);
        EXPECT_EQ(deleted, c.deleted);
        EXPECT_EQ(bound, c.bound);
        EXPECT_EQ(desktopSync, c.desktopSync);
        std::u16string storedToken;
        settings.GetAuthToken(storedToken);
        EXPECT_EQ(storedToken.empty(), !c.bound);
        if (c.event) {
            Event event = received.Next();
            EXPECT_EQ(event.id, *c.event);
            EXPECT_EQ(event.values[0], WideToUtf8(kSid));
            EXPECT_EQ(event.values[1], WideToUtf8(kAccount));
            EXPECT_EQ(event.values[2], WideToUtf8(vault));
        }
    }
}

// A refused token resets the failing account's vaults to the full scan; the
// vaults of other accounts keep their delta state.
TEST_F(ServerStatusTest, ATokenNoticeResetsOnlyTheFailingAccountsVaults) {
    BoundVault(u"acct-a", u"v1");
    BoundVault(u"acct-a", u"v2");
    BoundVault(u"acct-b", u"v3");
    EXPECT_FALSE(HandleServerStatus(435, 0, kSid, u"acct-a", u"v1"));
    Event event = received.Next();
    EXPECT_EQ(event.id, kTokenNoticeEvent);
    EXPECT_EQ(event.values[2], "v1");
    for (const auto& [account, vault, reset] :
         {std::tuple{u"acct-a", u"v1", true}, {u"acct-a", u"v2", true}, {u"acct-b", u"v3", false}}) {
        CVaultSettings settings(kSid, account, vault);
        DWORD delta = 9;
        std::u16string mark;
        settings.GetUseDeltaSyncForInitialSync(delta);
        settings.GetLastUpdateTime(mark);
        EXPECT_EQ(delta, reset ? 0u : 1u) << WideToUtf8(vault);
        EXPECT_EQ(mark, reset ? u"" : u"mark") << WideToUtf8(vault);
    }
}

// The user-session event carries the ids that are given and leaves out the
// empty ones, so that no session takes an event without a SID for its own.
TEST_F(ServerStatusTest, UserSessionEventsCarryOnlyTheIdsGiven) {
    ASSERT_EQ(SendUserSessionKindEvent(6), S_OK);
    Event event = received.Next();
    EXPECT_EQ(event.id, kUserSessionEvent);
    EXPECT_EQ(event.values, (std::map<DWORD, std::string>{{kEventKeyKind, "6"}}));

    ASSERT_EQ(SendUserSessionEventWithTexts(u"", kAccount, u"v9", 11, u"name", u"path"), S_OK);
    event = received.Next();
    EXPECT_EQ(event.values, (std::map<DWORD, std::string>{{1, WideToUtf8(kAccount)},
                                                          {2, "v9"},
                                                          {kEventKeyKind, "11"},
                                                          {kEventKeyText1, "name"},
                                                          {kEventKeyText2, "path"}}));
    EXPECT_EQ(SendUserSessionEvent(kSid, kAccount, u"v9", 1, nullptr), E_INVALIDARG);
}

// A download tells the user session of the file, and the last operation of a
// batch tells it that the batch is done.
TEST_F(ServerStatusTest, ADownloadAndTheEndOfItsBatchAreToldToTheUserSession) {
    const ServiceItem item = ServerFile("/told.txt", "content");
    CFileFolderInfo change = Change(CMD_DOWNLOAD_NEW_FILE, item);
    change.SetAuxValue2(77);
    SubmitAndRun(change);
    ASSERT_EQ(ReadLocal("told.txt"), "content");
    // Raised one after the other but without waiting, the two events may
    // reach the session in either order.
    Event download = received.Next();
    Event batch = received.Next();
    if (download.values[kEventKeyKind] == "21") {
        std::swap(download, batch);
    }
    EXPECT_EQ(download.values[kEventKeyKind], "11");
    EXPECT_EQ(download.values[kEventKeyText1], "told.txt");
    EXPECT_EQ(download.values[kEventKeyText2], WideToUtf8(Local("told.txt")));
    EXPECT_EQ(batch.values[kEventKeyKind], "21");
    EXPECT_EQ(batch.values[kEventKeyFlag], "0");
    EXPECT_EQ(batch.values[0], WideToUtf8(kSid));
}

// A vault state met by an upload is dealt with for the vault: it is unbound
// and the upload is not tried again; the file stays.
TEST_F(ServerStatusTest, AVaultStateMetByAnUploadUnbindsTheVault) {
    WriteLocal("late.txt", "made here");
    Fault("kind=status&status=432&method=PUT&count=100");
    SubmitAndRun(Change(CMD_UPLOAD_NEW_FILE, LocalFileItem("late.txt")));
    EXPECT_EQ(Logged("PUT").size(), 1u);
    CVaultSettings settings(kSid, kAccount, vaultId.c_str());
    bool bound = true;
    settings.GetBindState(bound);
    EXPECT_FALSE(bound);
    EXPECT_TRUE(StoredToken().empty());
    EXPECT_EQ(ReadLocal("late.txt"), "made here");
    EXPECT_EQ(manager->GetPendingCount(), 0u);
}

}  // namespace
}  // namespace cmdtest
