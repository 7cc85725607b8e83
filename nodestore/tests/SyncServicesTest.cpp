// The services beside the sync: acting for a request's caller, the
// error-event reporter, and the machine as the settings store knows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/NodeBankDB.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/sync/StoreAccounts.h"
#include "nodestore/utils/CommUtils.h"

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
    // It knows no accounts.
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
