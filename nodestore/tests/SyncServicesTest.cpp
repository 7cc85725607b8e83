// The services beside the sync: acting for a request's caller, the
// error-event reporter, and the machine and its signed-in users as the
// settings store knows them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/NodeBankDB.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/sync/StoreAccounts.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/text/Format.h"

using namespace Nimbol;

TEST(SyncServicesTest, ImpersonationAndErrorEvents) {
    CRpcImpersonation outside;
    EXPECT_TRUE(outside.Impersonate());
    EXPECT_FALSE(outside.IsImpersonating());
    outside.Revert();
    SetRpcCaller(::geteuid(), ::getegid());
    CRpcImpersonation self;
    EXPECT_TRUE(self.Impersonate());
    EXPECT_FALSE(self.IsImpersonating());
    ClearRpcCaller();

    const char16_t* names[] = {u"E", u"S"};
    const char16_t* values[] = {u"0x80004005", u"context"};
    EXPECT_EQ(ReportErrorEvent(9202, 3, 2, names, values), S_OK);  // no reporter: nothing
    std::vector<std::u16string> seen;
    SetErrorEventSink([&](uint32_t id, uint32_t, const std::vector<std::u16string>& n,
                          const std::vector<std::u16string>& v) {
        seen.push_back(std::u16string(1, char16_t(u'0' + id % 10)) + n[1] + v[1]);
        return HRESULT(0x80004005u);
    });
    EXPECT_EQ(ReportErrorEvent(9202, 3, 2, names, values), HRESULT(0x80004005u));
    SetErrorEventSink(nullptr);
    EXPECT_EQ(seen, std::vector<std::u16string>{u"2Scontext"});
}

// The machine as the settings store knows it: no registration, then one;
// forgetting it keeps the key, so that the machine's database still opens.
TEST(SyncServicesTest, TheStoresMachineAndItsForgottenRegistration) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    CStoreAccounts machine;
    uint64_t id = 1;
    ASSERT_EQ(machine.GetNodeBankId(u"", &id), S_OK);
    EXPECT_EQ(id, 0u) << "not registered";
    std::u16string token;
    EXPECT_TRUE(FAILED(machine.GetToken(u"", &token)));

    const uint64_t registered = 7001;
    ASSERT_EQ(WriteMachineRegistration(&registered, std::string("\x01\xab", 2), false), S_OK);
    ASSERT_EQ(machine.GetNodeBankId(u"", &id), S_OK);
    EXPECT_EQ(id, registered);
    ASSERT_EQ(machine.GetToken(u"", &token), S_OK);
    EXPECT_EQ(token, u"01ab");
    // No user has signed in.
    ASSERT_EQ(machine.GetNodeBankId(u"ann", &id), S_OK);
    EXPECT_EQ(id, 0u);
    uint32_t handle = 0;
    EXPECT_EQ(machine.GetAccountHandle(u"ann", &handle), NB_E_ACCOUNT_UNUSABLE);
    std::u16string user;
    EXPECT_EQ(machine.GetSessionUser(1, &user), NB_E_NOT_FOUND);

    ASSERT_EQ(machine.ForgetMachineRegistration(), S_OK);
    ASSERT_EQ(machine.GetNodeBankId(u"", &id), S_OK);
    EXPECT_EQ(id, 0u);
    CServicePluginObject key;
    ASSERT_EQ(machine.GetMachineKey(true, &key), S_OK);
    std::vector<uint8_t> stored;
    ASSERT_EQ(ReadStoredMachineKey(&stored), S_OK);
    EXPECT_EQ(stored, (std::vector<uint8_t>{0x01, 0xab}));
    EXPECT_EQ(machine.ForgetMachineRegistration(), S_FALSE) << "nothing left to forget";
}

namespace {

// The bytes of a key as the database layer sees them.
std::vector<uint8_t> KeyBytes(CStoreAccounts& accounts, uint32_t handle) {
    CServicePluginObject key;
    std::unique_ptr<CServicePluginObjectView> view;
    if (FAILED(accounts.GetAccountKey(handle, &key)) || FAILED(key.OpenView(&view, false))) {
        return {};
    }
    return std::vector<uint8_t>(view->GetData(), view->GetData() + view->GetSize());
}

}  // namespace

// The users as the session service keeps them: each session's user and each
// user's current id. A user is usable while signed in; the user's database
// key is the same on every ask, and no two users share one.
TEST(SyncServicesTest, TheStoresSignedInUsers) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    const uint64_t registered = 7001;
    ASSERT_EQ(WriteMachineRegistration(&registered, "machine-key", false), S_OK);
    CSettingsAccess settings;
    auto signIn = [&](const std::u16string& user, uint32_t session, uint64_t id) {
        ASSERT_EQ(
            settings.SetString(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\Machine\\UserSessionNames",
                               FormatW(u"%lu", session).c_str(), user, false),
            S_OK);
        ASSERT_EQ(settings.SetQword(FormatW(u"\\VOLATILE_DATA\\Nimbol\\SessionInfo\\AllUsers\\%"
                                            u"s\\ActiveSessions\\CurrentUser",
                                            user)
                                        .c_str(),
                                    u"ID", id, false),
                  S_OK);
    };
    signIn(u"ann", 3, 8001);
    signIn(u"bob", 4, 8002);
    signIn(u"cid", 5, 0);  // a session whose user id is not known yet

    CStoreAccounts accounts;
    std::u16string user;
    ASSERT_EQ(accounts.GetSessionUser(4, &user), S_OK);
    EXPECT_EQ(user, u"bob");
    EXPECT_EQ(accounts.GetSessionUser(9, &user), NB_E_NOT_FOUND);
    std::vector<std::u16string> users;
    ASSERT_EQ(accounts.GetUsers(&users), S_OK);
    std::sort(users.begin(), users.end());
    EXPECT_EQ(users, (std::vector<std::u16string>{u"ann", u"bob"}));

    uint64_t id = 0;
    ASSERT_EQ(accounts.GetNodeBankId(u"bob", &id), S_OK);
    EXPECT_EQ(id, 8002u);
    ASSERT_EQ(accounts.GetAccountForId(8001, &user), S_OK);
    EXPECT_EQ(user, u"ann");
    EXPECT_EQ(accounts.GetAccountForId(7001, &user), NB_E_NOT_FOUND) << "the machine's";

    uint32_t ann = 0;
    uint32_t bob = 0;
    uint32_t handle = 0;
    ASSERT_EQ(accounts.GetAccountHandle(u"ann", &ann), S_OK);
    ASSERT_EQ(accounts.GetAccountHandle(u"bob", &bob), S_OK);
    EXPECT_EQ(accounts.GetAccountHandle(u"cid", &handle), NB_E_ACCOUNT_UNUSABLE);
    EXPECT_EQ(accounts.GetAccountHandle(u"", &handle), NB_E_ACCOUNT_UNUSABLE);
    ASSERT_EQ(accounts.GetAccountHandle(u"ann", &handle), S_OK);
    EXPECT_EQ(handle, ann);
    const std::vector<uint8_t> annKey = KeyBytes(accounts, ann);
    EXPECT_EQ(annKey.size(), 32u);
    CStoreAccounts later;  // as after a restart of the service
    ASSERT_EQ(later.GetAccountHandle(u"ann", &handle), S_OK);
    EXPECT_EQ(KeyBytes(later, handle), annKey);
    EXPECT_NE(KeyBytes(accounts, bob), annKey);
    EXPECT_TRUE(KeyBytes(accounts, 99).empty()) << "no such handle";

    std::u16string annToken;
    std::u16string token;
    ASSERT_EQ(accounts.GetToken(u"ann", &annToken), S_OK);
    EXPECT_EQ(annToken.size(), 64u);
    ASSERT_EQ(accounts.GetToken(u"bob", &token), S_OK);
    EXPECT_NE(token, annToken);
    EXPECT_EQ(accounts.GetToken(u"cid", &token), NB_E_ACCOUNT_UNUSABLE);
}
