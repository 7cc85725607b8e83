// The client utilities over the real settings store; the account commands
// reach the service's channel served by a second process (login_server_peer,
// which prints each request and answers with the line the test writes back).
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/tests/support/FaultInjection.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/UtilsTestSupport.h"
#include "include/tests/loginpeer/ServerPeer.h"
#include "platform/identity/Identity.h"
#include "platform/identity/Session.h"
#include "platform/registry/RegistryTestSupport.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

using namespace NS_TARVO_UTILS;
using utilstest::FreshSid;
using vxLib::CVorPtr;
namespace fs = std::filesystem;

// Attach takes over the reference that the creating call hands out. Assigning the raw pointer in a
// way that adds another would leave the object with one reference too many.
CVorPtr<IVorDataObject> NewObject() {
    CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    return object;
}

// Problems come back as marked text, so a failing comparison names what it found and no null
// pointer is followed. Tests also use "<absent>" as an expected value, to state that a key is not
// there.
std::u16string Str(IVorDataObject* object, DWORD key) {
    CVorPtr<IVorBase> value;
    if (!object || !GetDataObjectValueObject(object, key, &value)) {
        return u"<absent>";
    }
    CVorPtr<IVorString> text;
    // A string object without text is reported like a value of another type, because constructing
    // a string from a null pointer is not allowed.
    if (!vxLib::QueryInto(value.Get(), IID_IVorString, text) || !text->GetWide()) {
        return u"<not a string>";
    }
    return text->GetWide();
}

// Text has room for three answers, so a flag that was never sent is not mistaken for false. The
// type is checked first: a number under the key also reads as "<absent>".
std::string Flag(IVorDataObject* object, DWORD key) {
    bool value = false;
    if (!object || object->GetType(key) != VorTypeBool || !object->GetBool(key, &value)) {
        return "<absent>";
    }
    return value ? "true" : "false";
}

// The service's side: the peer serving "TARVOSERVERCHANNEL" with the account
// commands.
class CServiceSide : public logintest::CServerPeer {
public:
    // ServedCommands is static because it runs while the arguments for the base class are made,
    // before any part of this object exists.
    CServiceSide() : CServerPeer({ServedCommands()}) {}
    // Takes the peer's first line. StartService calls it before a command is sent, so that no test
    // talks to a channel that is not yet served.
    bool Ready() { return Line() == "ready"; }
    // Hides the base method to make the reply optional: without one the service's side answers
    // with a bare result.
    void Answer(HRESULT result, IVorDataObject* reply = nullptr) {
        CServerPeer::Answer(result, reply);
    }

private:
    // Builds the channel name, an equals sign and the command ids separated by commas. A command
    // that a new test wants to receive has to be added to this list.
    static std::string ServedCommands() {
        std::string serve = "TARVOSERVERCHANNEL=";
        for (const GUID& id :
             {kCmdDeleteAccountData, kCmdRemoveAccount, kCmdUnbind, kCmdReauthenticate,
              kCmdRebindService, kCmdCancelSsoRetry, kCmdDataFileCopy}) {
            serve += GuidToStringA(id) + ",";
        }
        // Drops the comma after the last id. This relies on the list above not being empty,
        // otherwise the equals sign would go.
        serve.pop_back();
        return serve;
    }
};

// A command sent on a thread of its own, so that the test can answer it.
class CSent {
public:
    // The send blocks until the service's side has answered, and the answer is given by the test
    // itself, so both cannot share one thread. Sending starts as soon as the object is made.
    explicit CSent(std::function<HRESULT()> send) : m_thread([this, send] { m_result = send(); }) {}
    // Waits for the send to end. Only after the join may m_result be read, as the thread writes
    // it. Call it once: joining a second time throws.
    HRESULT Result() {
        m_thread.join();
        return m_result;
    }
    // Covers a test that leaves early through an ASSERT. Destroying a thread that was not joined
    // ends the whole process.
    ~CSent() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    // Must stay declared before m_thread. Members are initialised in this order, and a thread
    // started first could write its result before this initial value was set, which would then
    // overwrite it.
    HRESULT m_result = E_UNEXPECTED;
    std::thread m_thread;
};

class TarvoUtilsTest : public utilstest::CUtilsTest {
protected:
    // The base class goes first, then the settings are opened. A failed ASSERT here is fatal, and
    // the test body is then not run.
    void SetUp() override {
        utilstest::CUtilsTest::SetUp();
        ASSERT_EQ(settings.Init(), S_OK);
    }
    // Kept out of SetUp because one test needs the channel to have no server. A failed ASSERT
    // leaves only this method, so the caller goes on.
    void StartService() {
        service = std::make_unique<CServiceSide>();
        ASSERT_TRUE(service->Ready());
    }
    // A user key with a name, as the product keeps them.
    void AddUser(const std::u16string& sid) {
        // The WinUserName value is what makes a user known to the walk over all users. A key that
        // holds other values only is passed over, as the test of the transfer counters shows.
        ASSERT_EQ(access.SetString((u"KX\\" + sid).c_str(), u"WinUserName", u"someone", true),
                  S_OK);
    }

    CSettingsUtils settings;
    CSettingsAccess access;
    std::unique_ptr<CServiceSide> service;
};

TEST_F(TarvoUtilsTest, IdentityIsThatOfTheProcess) {
    std::u16string sid, name;
    ASSERT_EQ(GetProcessUserSid(sid), S_OK);
    EXPECT_EQ(sid, vxplat::CurrentUserSid());
    ASSERT_EQ(CopyWindowsUserName(name), S_OK);
    // The account is looked up by effective user id, the same id that decides below whether the
    // process counts as the local system.
    const passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(name, Utf8ToUtf16(account->pw_name).value_or(u""));
    EXPECT_EQ(GetCurrentSessionId(), vxplat::SessionIdOfProcess(DWORD(getpid())).value_or(~0u));
    EXPECT_EQ(IsLocalSystemProcess(), geteuid() == 0);
}

TEST_F(TarvoUtilsTest, ProductValuesComeFromTheMachineProductKey) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    const std::u16string key = u"Software\\Test\\Product";
    // The path holds for the whole process and not only for this test, so it is put back at the
    // end.
    SetProductKeyPath(key.c_str());
    std::u16string text = u"untouched";
    EXPECT_EQ(GetProductVersionString(text), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // On failure the helper leaves the caller's text alone, so a caller must go by the result and
    // not by an empty string.
    EXPECT_EQ(text, u"untouched");
    EXPECT_FALSE(GetProductName(text));
    EXPECT_FALSE(GetMachineId(text));
    EXPECT_FALSE(IsPatchKeyPresent());

    // The version and the name are values of the product key itself. The machine id sits one level
    // down under "Identifiers", and for the patch key it is enough that it exists, so it is seeded
    // without values.
    ASSERT_EQ(registry.Seed({
                  vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key, u"PRODUCTVERSION", u"2.5.0.7"),
                  vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key, u"PRODUCTNAME", u"Orve Client"),
                  vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key + u"\\Identifiers", u"MID",
                                     u"{11111111-2222-3333-4444-555555555555}"),
                  vxreg::RegSeed::Key(HKEY_LOCAL_MACHINE, key + u"\\QUIB\\Patch\\KX"),
              }),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GetProductVersionString(text), S_OK);
    EXPECT_EQ(text, u"2.5.0.7");
    EXPECT_TRUE(GetProductName(text));
    EXPECT_EQ(text, u"Orve Client");
    EXPECT_TRUE(GetMachineId(text));
    EXPECT_EQ(text, u"{11111111-2222-3333-4444-555555555555}");
    EXPECT_TRUE(IsPatchKeyPresent());

    // A product key that cannot be found.
    SetProductKeyPath(u"");
    text.clear();
    // With an empty key path the code differs from the one above: 0x80070003 is Win32 error 3,
    // path not found, while a key without the value gave file not found.
    EXPECT_EQ(GetProductVersionString(text), HRESULT(0x80070003u));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(GetMachineId(text));
    EXPECT_FALSE(IsPatchKeyPresent());
    SetProductKeyPath(nullptr);
}

TEST_F(TarvoUtilsTest, NetworkAndPauseStateWithMissingValues) {
    // Sync is active only when the network is up and no pause is set, so "network up, paused"
    // gives false. An absent network value counts as down and an absent pause as not paused. The 7
    // shows that 1 is not the only number that means up.
    const struct {
        const char* name;
        int network;  // -1: the value is absent
        int pause;
        bool up, paused, active;
    } cases[] = {
        {"nothing stored", -1, -1, false, false, false},
        {"network up", 1, -1, true, false, true},
        {"network up, paused", 1, 1, true, true, false},
        {"network down, not paused", 0, 0, false, false, false},
        {"up, pause off", 7, 0, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store keeps its values between the rows. Without these two lines an absent value
        // would still hold what the row before had stored.
        settings.DeleteKey(kNetworkStateKey, false);
        settings.DeleteKey(kPauseSyncKey, false);
        if (c.network >= 0) {
            ASSERT_EQ(access.SetDword(kNetworkStateKey, kNetworkStateValue, DWORD(c.network), true),
                      S_OK);
        }
        if (c.pause >= 0) {
            ASSERT_EQ(access.SetDword(kPauseSyncKey, kPauseSyncValue, DWORD(c.pause), true), S_OK);
        }
        EXPECT_EQ(IsNetworkUp(), c.up);
        EXPECT_EQ(IsSyncPaused(), c.paused);
        EXPECT_EQ(IsSyncActive(), c.active);
        // Starts as true, the opposite of what an absent value means to IsNetworkUp, so the check
        // below can tell untouched from set to false.
        bool up = true;
        const HRESULT hr = GetNetworkState(up);
        if (c.network < 0) {
            EXPECT_EQ(hr, VXSETTINGS_E_NOTFOUND);
            EXPECT_TRUE(up) << "left untouched";
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(up, c.up);
        }
    }
}

TEST_F(TarvoUtilsTest, ValueObjectsOfDataObjectEntries) {
    CVorPtr<IVorString> value;
    EXPECT_FALSE(CreateStringValue(nullptr, &value));
    ASSERT_TRUE(CreateStringValue(u"text", &value));
    auto object = NewObject();
    auto child = NewObject();
    // The four entries cover the kinds of value: a nested object, a plain string, a string object
    // and a number.
    ASSERT_TRUE(object->SetObject(1, child));
    ASSERT_TRUE(object->SetStringW(2, u"plain"));
    ASSERT_TRUE(object->SetObject(3, value));
    ASSERT_TRUE(object->SetInt32(4, 5));

    CVorPtr<IVorBase> got;
    ASSERT_TRUE(GetDataObjectValueObject(object, 1, &got));
    CVorPtr<IVorDataObject> asData;
    EXPECT_TRUE(vxLib::QueryInto(got.Get(), IID_IVorDataObject, asData));
    // Key 2 was stored as a plain string and key 3 as an object, yet both come back as string
    // objects, so a caller need not know how a text was stored.
    EXPECT_EQ(Str(object, 2), u"plain");
    EXPECT_EQ(Str(object, 3), u"text");
    // A number has no object form, so the answer is the same false as for key 5, which was never
    // set.
    EXPECT_FALSE(GetDataObjectValueObject(object, 4, &got));
    EXPECT_FALSE(GetDataObjectValueObject(object, 5, &got));

    CVorPtr<IVorDataObject> created;
    ASSERT_TRUE(CreateDataObject(&created));
    EXPECT_EQ(created->GetCount(), 0u);
}

TEST_F(TarvoUtilsTest, RegisteredObjectsAreCreatedOnlyWhenAvailable) {
    const CLSID id = MakeGuid("{0B0B0B0B-1111-2222-3333-444444444444}");
    auto object = NewObject();
    bool available = false;
    HRESULT createResult = VOR_S_OK;
    // Both hooks read local variables by reference, so the test steers them by changing available
    // and createResult between the calls.
    manager->available = [&](REFCLSID asked) { return available && asked == id; };
    otherObjects = [&](const Creation&, void** out) -> HRESULT {
        if (FAILED(createResult)) {
            return createResult;
        }
        return object->QueryInterface(IID_IVorDataObject, out);
    };
    void* out = nullptr;
    EXPECT_FALSE(CreateRegisteredObject(id, IID_IVorDataObject, &out));
    // Availability is asked first, and a refusal there must end the matter: no creation was even
    // tried.
    EXPECT_TRUE(manager->creations.empty()) << "not asked without availability";
    available = true;
    createResult = VOR_E_NOTFOUND;
    EXPECT_FALSE(CreateRegisteredObject(id, IID_IVorDataObject, &out));
    createResult = VOR_S_OK;
    ASSERT_TRUE(CreateRegisteredObject(id, IID_IVorDataObject, &out));
    // The cast picks the same interface that was asked for, so the two addresses can be compared.
    EXPECT_EQ(out, static_cast<IVorDataObject*>(object.Get()));
    // The raw pointer carries a reference of its own from QueryInterface, which nothing else would
    // give back.
    static_cast<IVorBase*>(out)->Release();
}

// Each allocation a helper makes, failed in turn, ends in a result: nothing
// throws, what the helper catches itself becomes its failure value, and the
// catch is recorded with the helper's source unit. (An allocation that fails
// inside the settings layer ends in that layer's own result.)
TEST_F(TarvoUtilsTest, AFailedAllocationBecomesTheHelpersFailure) {
    vxreg::CRegistryTestStore registry;
    ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
    const std::u16string key = u"Software\\Test\\Product";
    SetProductKeyPath(key.c_str());
    ASSERT_EQ(registry.Seed({
                  vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key, u"PRODUCTVERSION", u"2.5.0.7"),
                  vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, key + u"\\Identifiers", u"MID", u"m"),
              }),
              DWORD(ERROR_SUCCESS));
    // From here to the vault's folder, everything is stored that the helpers in the table need to
    // succeed. BuildVaultRequest, for one, reads the sync folder and would otherwise report an
    // error even without a failed allocation.
    ASSERT_EQ(access.SetDword(kNetworkStateKey, kNetworkStateValue, 1, true), S_OK);
    const std::u16string sid = FreshSid();
    AddUser(sid);
    CVaultSettings vault(sid.c_str(), u"acct", u"vault");
    ASSERT_EQ(vault.StoreNew(CVaultRecord{}), S_OK);
    ASSERT_EQ(vault.SetSyncFolderPath(u"C:\\home\\ann\\Orve"), S_OK);
    auto object = NewObject();
    ASSERT_TRUE(object->SetStringW(2, u"plain"));
    // Gives the helpers that return a bool the same result type as the others, with S_FALSE for
    // their failure.
    auto truth = [](bool value) { return value ? S_OK : S_FALSE; };

    const struct {
        const char* name;
        std::function<HRESULT()> run;
        // The value differs between helpers: most use E_OUTOFMEMORY, GetProcessUserSid uses
        // E_FAIL, and those returning a bool show S_FALSE.
        HRESULT caught;  // what the helper answers after its catch
    } helpers[] = {
        {"CopyWindowsUserName",
         [] {
             std::u16string name;
             return CopyWindowsUserName(name);
         },
         E_OUTOFMEMORY},
        {"GetProcessUserSid",
         [] {
             std::u16string text;
             return GetProcessUserSid(text);
         },
         E_FAIL},
        {"GetMachineId",
         [&] {
             std::u16string text;
             return truth(GetMachineId(text));
         },
         S_FALSE},
        {"GetProductVersionString",
         [] {
             std::u16string text;
             return GetProductVersionString(text);
         },
         E_OUTOFMEMORY},
        {"GetNetworkState",
         [] {
             bool up = false;
             return GetNetworkState(up);
         },
         E_OUTOFMEMORY},
        {"CreateStringValue",
         [&] {
             CVorPtr<IVorString> value;
             return truth(CreateStringValue(u"text", &value));
         },
         S_FALSE},
        {"GetDataObjectValueObject",
         [&] {
             CVorPtr<IVorBase> value;
             return truth(GetDataObjectValueObject(object, 2, &value));
         },
         S_FALSE},
        {"BuildVaultRequest",
         [&] {
             CVorPtr<IVorDataObject> request;
             return BuildVaultRequest(false, sid.c_str(), u"acct", u"vault", &request);
         },
         E_OUTOFMEMORY},
    };
    std::vector<std::string> traced;
    // The capture writes into the vector above by reference and stays installed until it is
    // replaced, so it must be taken away before the vector is destroyed.
    SetTraceCapture([&](std::string_view line) { traced.emplace_back(line); });
    // A helper that lets its exception out ends the test here: the capture
    // must not outlive what it writes to.
    struct CaptureEnd {
        // Runs on each way out of the test, an exception or a failed ASSERT included. The guard is
        // declared after the vector and so is destroyed before it.
        ~CaptureEnd() {
            SetTraceCapture(nullptr);
            SetProductKeyPath(nullptr);
        }
    } captureEnd;
    for (const auto& helper : helpers) {
        SCOPED_TRACE(helper.name);
        // Run once undisturbed, so that the failures counted next can be put down to the
        // allocations.
        ASSERT_EQ(helper.run(), S_OK);
        size_t caught = 0;
        // Only the helper's own failure value is counted. Other results are let pass, because an
        // allocation inside the settings layer ends in a code of that layer.
        faults::ForEachFailedAllocation(
            helper.run, [&](HRESULT result, size_t) { caught += result == helper.caught ? 1 : 0; });
        EXPECT_GT(caught, 0u);
    }

    // One line is enough, but it must hold both the exception's name and the source unit. Two
    // separate lines with one part each would not do.
    EXPECT_TRUE(std::any_of(traced.begin(), traced.end(), [](const std::string& line) {
        return line.find("std::bad_alloc") != std::string::npos &&
               line.find("include\\TarvoUtils(") != std::string::npos;
    }));
}

TEST_F(TarvoUtilsTest, TransferCountersAreClearedForEveryKnownUser) {
    // With the whole user list gone, the walk has nothing to go through, and the result says so
    // rather than reporting success.
    settings.DeleteKey(u"\\KX", false);
    EXPECT_EQ(ClearAllTransferCounters(), VXSETTINGS_E_NOTFOUND) << "no user list at all";

    const std::u16string known = FreshSid(), unnamed = FreshSid();
    AddUser(known);
    // This user gets a key and a value but no WinUserName, so the key exists without making the
    // user known.
    ASSERT_EQ(access.SetString((u"KX\\" + unnamed).c_str(), u"Notify", u"1", true), S_OK);
    // Both users get the same counters, so a difference afterwards can only come from whether they
    // are known. "Other" is no counter and must survive in the same key.
    for (const std::u16string& sid : {known, unnamed}) {
        const std::u16string counters = u"VOLATILE_DATA\\KX\\SyncState\\" + sid;
        ASSERT_EQ(access.SetQword(counters.c_str(), u"BytesTotal", 10, true), S_OK);
        ASSERT_EQ(access.SetQword(counters.c_str(), u"BytesTransferred", 4, true), S_OK);
        ASSERT_EQ(access.SetDword(counters.c_str(), u"TransferTimeInMS", 9, true), S_OK);
        ASSERT_EQ(access.SetDword(counters.c_str(), u"Other", 1, true), S_OK);
    }
    // FileCount is absent: its deletion fails and the others still go.
    EXPECT_EQ(ClearAllTransferCounters(), S_OK);
    const std::u16string cleared = u"VOLATILE_DATA\\KX\\SyncState\\" + known;
    const std::u16string kept = u"VOLATILE_DATA\\KX\\SyncState\\" + unnamed;
    ULONGLONG bytes = 0;
    DWORD number = 0;
    EXPECT_EQ(access.GetQword(cleared.c_str(), u"BytesTotal", bytes), VXSETTINGS_E_NOTFOUND);
    EXPECT_EQ(access.GetDword(cleared.c_str(), u"TransferTimeInMS", number), VXSETTINGS_E_NOTFOUND);
    // Proves that the counters are removed one by one: deleting the whole key would have taken
    // this value along.
    EXPECT_EQ(access.GetDword(cleared.c_str(), u"Other", number), S_OK);
    EXPECT_EQ(access.GetQword(kept.c_str(), u"BytesTotal", bytes), S_OK);

    EXPECT_EQ(ClearTransferCounters(nullptr), E_INVALIDARG);
    // A valid user who has no counters gives not found. This differs from the run over all users,
    // which succeeded although FileCount was absent.
    EXPECT_EQ(ClearTransferCounters(FreshSid().c_str()), VXSETTINGS_E_NOTFOUND);
}

TEST_F(TarvoUtilsTest, ClearingTheTransferCountersTellsTheirWatchers) {
    const std::u16string sid = FreshSid();
    const std::u16string counters = u"VOLATILE_DATA\\KX\\SyncState\\" + sid;
    // Stored before the subscription below, so that this change is not the one the callback
    // counts.
    ASSERT_EQ(access.SetQword(counters.c_str(), u"BytesTotal", 10, false), S_OK);
    ISettingsManager* manager = nullptr;
    CSettingsManagerRef loader;
    ASSERT_TRUE(SUCCEEDED(loader.Acquire(&manager)) && manager);
    CVorPtr<ISettingsManager> held;
    // Takes over the reference that Acquire returned, so the manager is released when the test
    // ends, also after a failed ASSERT.
    held.Attach(manager);
    CVorPtr<ISettingsEvents> events;
    ASSERT_TRUE(vxLib::QueryInto(manager, IID_ISettingsEvents, events));
    CCountingCallback seen;
    DWORD cookie = 0;
    ASSERT_EQ(events->Subscribe(counters.c_str(), 0, 0, &seen, 0, &cookie), VOR_S_OK);

    EXPECT_EQ(ClearTransferCounters(sid.c_str()), S_OK);
    // Waits for the notice instead of looking once, since it need not have arrived by the time the
    // clearing call returns.
    EXPECT_TRUE(seen.WaitFor(1)) << "the tray and the notifier learn of the cleared counters";
    // The callback lives on the stack, so the subscription has to end before the function does.
    EXPECT_EQ(events->Unsubscribe(cookie), VOR_S_OK);
}

TEST_F(TarvoUtilsTest, SyncMarkersAreResetInEveryVaultOfEveryUser) {
    settings.DeleteKey(u"\\KX", false);
    EXPECT_EQ(ResetSyncMarkersForAllVaults(), VXSETTINGS_E_NOTFOUND);
    const std::u16string sid = FreshSid();
    AddUser(sid);
    // Two vaults for one user show that the walk does not stop after the first.
    for (const WCHAR* vaultId : {u"v1", u"v2"}) {
        CVaultSettings vault(sid.c_str(), u"acct", vaultId);
        ASSERT_EQ(vault.StoreNew(CVaultRecord{}), S_OK);
        ASSERT_EQ(vault.SetUseDeltaSyncForInitialSync(1), S_OK);
        ASSERT_EQ(vault.SetLastUpdateTime(u"2026-01-01"), S_OK);
    }
    EXPECT_EQ(ResetSyncMarkersForAllVaults(), S_OK);
    for (const WCHAR* vaultId : {u"v1", u"v2"}) {
        CVaultSettings vault(sid.c_str(), u"acct", vaultId);
        // Both variables start with values that the reset would never produce, so a read that
        // wrote nothing is noticed.
        DWORD delta = 9;
        std::u16string marker = u"x";
        EXPECT_EQ(vault.GetUseDeltaSyncForInitialSync(delta), S_OK);
        EXPECT_EQ(delta, 0u);
        // The marker is emptied and not deleted: reading it still succeeds and yields an empty
        // text.
        EXPECT_EQ(vault.GetLastUpdateTime(marker), S_OK);
        EXPECT_EQ(marker, u"");
    }
}

TEST_F(TarvoUtilsTest, VaultRequestsCarryTheSyncFolderOnlyWithoutTheFlag) {
    const std::u16string sid = FreshSid();
    CVaultSettings vault(sid.c_str(), u"acct", u"vault");
    // A new record has no sync folder yet. The first request below meets that state: the lookup
    // works, and the empty value is left out of the request.
    ASSERT_EQ(vault.StoreNew(CVaultRecord{}), S_OK);

    // An empty folder is not sent; a folder that cannot be read is the result,
    // with the request filled all the same.
    CVorPtr<IVorDataObject> request;
    EXPECT_EQ(BuildVaultRequest(false, sid.c_str(), u"acct", u"vault", &request), S_OK);
    ASSERT_TRUE(request);
    EXPECT_FALSE(request->Exists(kKeySyncFolderPath)) << "no folder yet";
    // The failed lookup of the folder is returned, but the request already holds the ids. A caller
    // must therefore not take a filled request as a sign of success.
    EXPECT_EQ(BuildVaultRequest(false, sid.c_str(), u"acct", u"unknown", &request),
              VXSETTINGS_E_NOTFOUND);
    ASSERT_TRUE(request);
    EXPECT_EQ(Str(request, kKeyVaultId), u"unknown");
    EXPECT_FALSE(request->Exists(kKeySyncFolderPath));
    ASSERT_EQ(vault.SetSyncFolderPath(u"C:\\home\\ann\\Orve"), S_OK);

    // The vault has a folder in both cases. Only the flag decides whether it goes into the
    // request, and "<absent>" is what Str returns for a key left out.
    const struct {
        bool flag;
        const WCHAR* folder;
    } cases[] = {{false, u"C:\\home\\ann\\Orve"}, {true, u"<absent>"}};
    for (const auto& c : cases) {
        ASSERT_EQ(BuildVaultRequest(c.flag, sid.c_str(), u"acct", u"vault", &request), S_OK);
        EXPECT_EQ(Flag(request, kKeyFlag), c.flag ? "true" : "false");
        EXPECT_EQ(Str(request, kKeyUserSid), sid);
        EXPECT_EQ(Str(request, kKeyAccountId), u"acct");
        EXPECT_EQ(Str(request, kKeyVaultId), u"vault");
        EXPECT_EQ(Str(request, kKeySyncFolderPath), c.folder);
    }
    // Without a vault id there is nothing to look up.
    ASSERT_EQ(BuildVaultRequest(false, sid.c_str(), u"acct", nullptr, &request), S_OK);
    // Success without a folder: with no vault id the lookup is skipped, so it cannot fail as it
    // did for the unknown vault.
    EXPECT_FALSE(request->Exists(kKeySyncFolderPath));
    EXPECT_FALSE(request->Exists(kKeyVaultId));
}

TEST_F(TarvoUtilsTest, MissingArgumentsSendNothing) {
    // No service is running in this test. A command that got as far as sending would fail with the
    // channel's error, so E_INVALIDARG shows that the arguments are checked before. An empty vault
    // id counts as none, as the third entry has it.
    const HRESULT results[] = {
        SendDeleteAccountDataCommand(u"S-1-22-1-5", nullptr, true),
        SendDeleteAccountDataCommand(nullptr, u"acct", true),
        SendUnbindCommand(u"S-1-22-1-5", u"acct", u"", false),
        SendUnbindCommand(nullptr, u"acct", u"vault", false),
        SendUserSidCommand(nullptr, true),
        SendReauthenticateCommand(u"S-1-22-1-5", u"acct", nullptr),
        SendRebindServiceCommand(nullptr, u"x", true),
        SendDataFileCopyCommand(u"a", nullptr, u"c", false),
        SendToServerChannel(kCmdUnbind, nullptr, nullptr),
    };
    for (HRESULT hr : results) {
        EXPECT_EQ(hr, E_INVALIDARG);
    }
}

TEST_F(TarvoUtilsTest, WithoutTheServiceACommandFailsAtOnce) {
    // Only failure is asked for, not a certain code, because the error comes from the channel and
    // not from these helpers.
    EXPECT_TRUE(FAILED(SendUnbindCommand(u"S-1-22-1-5", u"acct", u"vault", false)));
    EXPECT_TRUE(FAILED(SendUserSidCommand(u"acct", false)));
    auto request = NewObject();
    EXPECT_TRUE(FAILED(SendRebindServiceCommand(request, u"svc", true)));
}

// Each command arrives with the keys of its table row.
TEST_F(TarvoUtilsTest, AccountCommandsReachTheServiceWithTheirKeys) {
    StartService();
    // Needed for the command that fills in the user itself; the others are told the SID by their
    // caller.
    std::u16string ownSid;
    ASSERT_EQ(GetProcessUserSid(ownSid), S_OK);
    {
        // The steps of each block have a fixed order: start the send, take the request, answer it,
        // then collect the result. Asking for the result before the answer would wait for a send
        // that cannot end. The block's end also ends the thread before the next command starts.
        CSent sent([] { return SendDeleteAccountDataCommand(u"S-1-22-1-5", u"acct", true); });
        auto request = service->Next();
        EXPECT_EQ(request.command, kCmdDeleteAccountData);
        EXPECT_EQ(Str(request.data, 0), u"S-1-22-1-5");
        EXPECT_EQ(Str(request.data, 1), u"acct");
        EXPECT_EQ(Flag(request.data, 5), "true");
        // The count makes sure that nothing beyond the three checked keys was sent.
        EXPECT_EQ(request.data->GetCount(), 3u);
        service->Answer(S_OK);
        EXPECT_EQ(sent.Result(), S_OK);
    }
    {
        CSent sent([] { return SendUnbindCommand(u"S-1-22-1-5", u"acct", u"vault", false); });
        auto request = service->Next();
        EXPECT_EQ(request.command, kCmdUnbind);
        EXPECT_EQ(Str(request.data, 2), u"vault");
        EXPECT_EQ(Flag(request.data, 5), "false");
        // Keys 0, 1, 2 and 5: the vault id is the one entry more than in the command before.
        EXPECT_EQ(request.data->GetCount(), 4u);
        service->Answer(HRESULT(0x80070005u));
        EXPECT_EQ(sent.Result(), HRESULT(0x80070005u)) << "the service's result comes back";
    }
    {
        // Key 0 is this process's own SID, whoever the account belongs to.
        CSent sent([] { return SendUserSidCommand(u"acct", true); });
        auto request = service->Next();
        EXPECT_EQ(request.command, kCmdRemoveAccount);
        EXPECT_EQ(Str(request.data, 0), ownSid);
        EXPECT_EQ(Str(request.data, 1), u"acct");
        // This command carries its flag under key 14, not under key 5 like the two before it.
        EXPECT_EQ(Flag(request.data, 14), "true");
        service->Answer(S_OK);
        EXPECT_EQ(sent.Result(), S_OK);
    }
    {
        CSent sent([] { return SendDataFileCopyCommand(u"C:\\i", u"C:\\w", u"C:\\s", true); });
        auto request = service->Next();
        EXPECT_EQ(request.command, kCmdDataFileCopy);
        // The three paths are all strings, so a mix-up would go unnoticed by the compiler.
        // Distinct values under keys 6, 7 and 8 tie each argument to its place.
        EXPECT_EQ(Str(request.data, 6), u"C:\\i");
        EXPECT_EQ(Str(request.data, 7), u"C:\\w");
        EXPECT_EQ(Str(request.data, 8), u"C:\\s");
        EXPECT_EQ(Flag(request.data, 9), "true");
        service->Answer(S_OK);
        EXPECT_EQ(sent.Result(), S_OK);
    }
}

TEST_F(TarvoUtilsTest, ReauthenticationReadsTheUserAndReturnsTheServicesResult) {
    const std::u16string sid = FreshSid();
    ASSERT_EQ(access.SetString((u"KX\\" + sid).c_str(), u"WinUserName", u"ann", true), S_OK);
    ASSERT_EQ(access.SetString((u"KX\\" + sid).c_str(), u"UserProfileDir", u"C:\\home\\ann", true),
              S_OK);
    StartService();
    // No account user name: nothing is sent, as the next request shows.
    EXPECT_EQ(SendReauthenticateCommand(sid.c_str(), u"acct", u"vault"), VXSETTINGS_E_NOTFOUND);
    // Supplies the one thing the call above lacked. If that call had sent something after all, the
    // first request taken in the loop would be the wrong one.
    CUserSettingsKey account(sid.c_str(), u"acct");
    ASSERT_EQ(account.SetUserNameAndLoginState(u"ann@example.com", true), S_OK);

    // The result inside the reply counts when the send worked: S_OK with 0x80040001 under the key
    // gives 0x80040001. A send that worked but brought no such value is E_UNEXPECTED, never
    // success. A send that failed gives its own code.
    const struct {
        const char* name;
        HRESULT sendResult;
        bool withReply;
        bool withKey13;
        HRESULT expected;
    } cases[] = {
        {"the service's result", S_OK, true, true, HRESULT(0x80040001u)},
        {"no reply", S_OK, false, false, E_UNEXPECTED},
        {"a reply without key 13", S_OK, true, false, E_UNEXPECTED},
        {"a failed send", HRESULT(0x80004005u), false, false, HRESULT(0x80004005u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSent sent([&] { return SendReauthenticateCommand(sid.c_str(), u"acct", u"vault"); });
        auto request = service->Next();
        ASSERT_EQ(request.command, kCmdReauthenticate);
        EXPECT_EQ(Str(request.data, 0), sid);
        EXPECT_EQ(Str(request.data, 1), u"acct");
        EXPECT_EQ(Str(request.data, 2), u"vault");
        // The caller passes three ids only. The Windows name, the account's name and the profile
        // folder are read from the settings on the sending side.
        EXPECT_EQ(Str(request.data, 5), u"ann");
        EXPECT_EQ(Str(request.data, 10), u"ann@example.com");
        EXPECT_EQ(Str(request.data, 12), u"C:\\home\\ann");
        auto reply = NewObject();
        if (c.withKey13) {
            // The value does not fit a positive 32-bit number. The cast keeps its bits, so the
            // same HRESULT comes out at the other end.
            reply->SetInt32(kKeyResult, int32_t(0x80040001u));
        }
        service->Answer(c.sendResult, c.withReply ? reply.Get() : nullptr);
        EXPECT_EQ(sent.Result(), c.expected);
    }
}

TEST_F(TarvoUtilsTest, RebindCancelsTheRetryOnlyAfterItWorked) {
    StartService();
    auto request = NewObject();
    // The caller's own entry must still be there when the request arrives, next to the service
    // name and the flag that the helper adds.
    request->SetStringW(0, u"S-1-22-1-5");
    {
        CSent sent([&] { return SendRebindServiceCommand(request, u"svc", true); });
        auto first = service->Next();
        EXPECT_EQ(first.command, kCmdRebindService);
        EXPECT_EQ(Str(first.data, 0), u"S-1-22-1-5");
        EXPECT_EQ(Str(first.data, 6), u"svc");
        EXPECT_EQ(Flag(first.data, 19), "true");
        auto reply = NewObject();
        reply->SetInt32(kKeyResult, 5);
        // The send result and the reply disagree on purpose. The 5 in the reply wins over E_FAIL,
        // and Result returns without a second answer, so no cancel followed.
        service->Answer(E_FAIL, reply);
        EXPECT_EQ(sent.Result(), HRESULT(5));
    }
    {
        CSent sent([&] { return SendRebindServiceCommand(request, u"svc", false); });
        // Requests are taken in the order they were sent. Had the cancel gone out first, it would
        // turn up here.
        EXPECT_EQ(service->Next().command, kCmdRebindService) << "the cancel was not sent before";
        service->Answer(S_OK);
        auto second = service->Next();
        EXPECT_EQ(second.command, kCmdCancelSsoRetry);
        EXPECT_EQ(Flag(second.data, 19), "false");
        // The rebind succeeded and the cancel fails, and it is the cancel's code that the caller
        // gets.
        service->Answer(HRESULT(0x80070057u));
        EXPECT_EQ(sent.Result(), HRESULT(0x80070057u));
    }
}

// The data-file paths come from the installation's path tokens.
class DataFileTest : public TarvoUtilsTest {
protected:
    void SetUp() override {
        TarvoUtilsTest::SetUp();
        // The folder has a fixed name, so what an earlier test left in it is removed before the
        // new tree is made.
        root = fs::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") / "datafiles";
        fs::remove_all(root);
        fs::create_directories(root / "appdata" / "ErrMgmt" / "WMB");
        fs::create_directories(root / "appdata" / "KX");
        fs::create_directories(root / "install");
        appData = HostPathToWindows((root / "appdata").string()).windowsPath;
        install = HostPathToWindows((root / "install").string()).windowsPath;
        // Copies in static members, because the hook is a plain function and has no fixture object
        // to read from.
        s_appData = appData;
        s_install = install;
    }
    // Stands in for the installation's path tokens and knows just two names. For any other it
    // returns FALSE and leaves the value as it was.
    static BOOL Tokens(const WCHAR* name, CStringW& value) {
        const std::u16string token(name);
        if (token == u"appdata" || token == u"installdir") {
            value = (token == u"appdata" ? s_appData : s_install).c_str();
            return TRUE;
        }
        return FALSE;
    }
    void SetHostPath(const WCHAR* value) {
        ASSERT_EQ(access.SetString(u"WRX\\Dynamic\\Settings", u"HOST/0/PATH", value, true), S_OK);
    }
    static void Write(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The expected places of the one data file, in the order installed, working and saved. They
    // are spelled out here from the same two roots that Tokens hands out, so the helper's own
    // derivation is checked against an independent one.
    DataFilePaths Derived() const {
        return {install + u"\\ZRWMB.dat", appData + u"\\ErrMgmt\\WMB\\ZRWMB.dat",
                appData + u"\\KX\\ZRWMB.dat"};
    }

    fs::path root;
    std::u16string appData, install;
    static inline std::u16string s_appData, s_install;
    // Made together with the fixture, thus before SetUp fills the two static paths that Tokens
    // answers with.
    teststate::CTokenHookScope tokens{&Tokens};
};

TEST_F(DataFileTest, TheCopyRequestIsSuppressedOnlyByTheUpdateHostPath) {
    StartService();
    // This value suppresses the copy. RequestDataFileCopy then answers true without sending, which
    // also means that the test needs no answer for it.
    SetHostPath(u"/et");
    EXPECT_FALSE(CheckUpdateHostPath());
    EXPECT_TRUE(RequestDataFileCopy(false));
    settings.DeleteKey(u"WRX\\Dynamic\\Settings", false);
    EXPECT_TRUE(CheckUpdateHostPath());

    // The first request the service sees is this one: the suppressed one
    // sent nothing.
    CSent sent([] { return HRESULT(RequestDataFileCopy(true) ? S_OK : S_FALSE); });
    // The paths arrive without the caller having named one: the request is built from the path
    // tokens alone.
    auto request = service->Next();
    EXPECT_EQ(request.command, kCmdDataFileCopy);
    const DataFilePaths paths = Derived();
    EXPECT_EQ(Str(request.data, 6), paths.installed);
    EXPECT_EQ(Str(request.data, 7), paths.working);
    EXPECT_EQ(Str(request.data, 8), paths.saved);
    EXPECT_EQ(Flag(request.data, 9), "true");
    service->Answer(E_FAIL);
    EXPECT_EQ(sent.Result(), S_FALSE) << "false after sending, whatever the answer";

    SetHostPath(u"/elsewhere");
    // A path that is set but different does not suppress the copy, so it is the value that matters
    // and not that one is present.
    EXPECT_TRUE(CheckUpdateHostPath());
}

// The job manager's side: records the calls in their order.
class CRecordingJobManager final : public vxfake::CRefCounted<IVorJobManager> {
public:
    std::vector<std::string> calls;
    GUID jobId{};
    HRESULT setIdResult = S_OK;
    HRESULT startResult = S_OK;

    // Knows its base interface and its own. For any other id a null pointer goes to the shared
    // answer routine.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorJobManager;
        return Answer(out, known ? this : nullptr);
    }
    // The call is noted before the chosen result is returned, so a refused id still shows up in
    // the list.
    HRESULT SetJobId(REFCLSID id) override {
        calls.push_back("SetJobId");
        jobId = id;
        return setIdResult;
    }
    HRESULT StartJob() override {
        calls.push_back("StartJob");
        return startResult;
    }
    // This and the next two only satisfy the interface. They leave no entry in the call list, so
    // the comparisons below say nothing about them.
    HRESULT CancelJob() override { return S_FALSE; }
    LONG GetJobStatus(HRESULT*) override { return 0; }
    bool WaitForJobEnd(DWORD) override { return true; }
};

TEST_F(DataFileTest, TheProblemReportJobIsHandedOverThenStarted) {
    SetHostPath(u"/ET");  // no copy request, so no service is needed
    auto* jobs = new CRecordingJobManager();
    HRESULT createResult = VOR_S_OK;
    // Checks what is asked for as well as supplying it: the class id and the module path must be
    // those of the job manager. Its failure is switched on through createResult, read by reference
    // at each call.
    otherObjects = [&](const Creation& creation, void** out) -> HRESULT {
        EXPECT_EQ(creation.objectId, CLSID_VorJobManager);
        EXPECT_EQ(creation.modulePath,
                  HostPathToWindows(VX_BIN_DIR).windowsPath + u"\\vxJobMgr.dll");
        return FAILED(createResult) ? createResult : jobs->QueryInterface(creation.iid, out);
    };
    // The result of starting is passed on unchanged, the failure 0x80070020 no less than success.
    // The list is cleared each time so that one round's calls are not counted in the next.
    for (HRESULT start : {S_OK, HRESULT(0x80070020u)}) {
        jobs->calls.clear();
        jobs->startResult = start;
        EXPECT_EQ(StartJob(), start);
        EXPECT_EQ(jobs->calls, (std::vector<std::string>{"SetJobId", "StartJob"}));
        EXPECT_EQ(jobs->jobId, kProblemReportJobId);
    }
    // A job manager that refuses the id is not asked to start.
    jobs->calls.clear();
    jobs->setIdResult = E_INVALIDARG;
    EXPECT_EQ(StartJob(), E_INVALIDARG);
    EXPECT_EQ(jobs->calls, std::vector<std::string>{"SetJobId"});
    jobs->calls.clear();
    createResult = VOR_E_NOTFOUND;
    EXPECT_EQ(StartJob(), VOR_E_NOTFOUND);
    // If the job manager could not be created, nothing was called on it and the creation's own
    // code is returned.
    EXPECT_TRUE(jobs->calls.empty());
    // The hook refers to local variables of this test and to the object released next, so it has
    // to go first.
    otherObjects = nullptr;
    // Gives back the test's own reference, which kept the object alive while its recorded calls
    // were being read.
    jobs->Release();
}

}  // namespace
