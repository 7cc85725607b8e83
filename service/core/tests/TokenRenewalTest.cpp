// The service's token renewal, with single sign-on played by the test and the
// service's channel served by a second process that records the requests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/tests/loginpeer/ServerPeer.h"
#include "service/core/TokenRenewal.h"

using namespace NS_TARVO_UTILS;

namespace {

constexpr const char16_t* kSid = u"S-1-22-1-5151";
constexpr const char16_t* kAccount = u"acct-r";
constexpr const char16_t* kVault = u"9001";

// Gives "<absent>" for a null object, a missing key, a value that is not a string or a string
// without text. An expectation of u"" therefore holds only when the key is present and really
// empty.
std::u16string Str(IVorDataObject* object, DWORD key) {
    vxLib::CVorPtr<IVorBase> value;
    vxLib::CVorPtr<IVorString> text;
    if (!object || !GetDataObjectValueObject(object, key, &value) ||
        !vxLib::QueryInto(value.Get(), IID_IVorString, text) || !text->GetWide())
        return u"<absent>";
    return text->GetWide();
}

// Starts from 999 so that a null object is not mistaken for an answer of 0 or 1.
uint32_t Number(IVorDataObject* object, DWORD key) {
    uint32_t value = 999;
    if (object)
        object->GetUInt32(key, &value);
    return value;
}

// Each test calls Renew, which runs the renewal against a real settings store and the peer
// process. The sign-on callback notes who was asked for in asked, the peer's requests are gathered
// in seen, and token receives what the renewal hands out.
class TokenRenewalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        CUserSettings user(kSid);
        // These two values come back in the checks: the name as the user in asked, key 5 of the
        // rebind and key 6 of the pause, the folder as key 12 of the rebind.
        user.SetWinUserName(u"rita", true);
        user.SetUserProfileDir(u"C:\\home\\rita", true);
        ASSERT_EQ(CVaultSettings(kSid, kAccount, kVault).StoreNew(CVaultRecord{}), S_OK);
        // The peer serves just the two commands in this comma-separated list.
        const std::string commands =
            GuidToStringA(kCmdReauthenticate) + "," + GuidToStringA(kCmdPauseForSsoRetry);
        peer = std::make_unique<logintest::CServerPeer>(
            std::vector<std::string>{"TARVOSERVERCHANNEL=" + commands});
        // Blocks until the peer reports that it is ready, so no test starts a renewal before that.
        ASSERT_EQ(peer->Line(), "ready");
    }
    void TearDown() override {
        // TearDown also runs when SetUp stopped early, before the peer was made, hence the null
        // check.
        if (peer)
            peer->CloseInput();
        peer.reset();
    }

    // Runs the renewal on a thread of its own while the test answers the
    // peer's requests with answer(request).
    template <class Answer>
    HRESULT Renew(HRESULT authorization, Answer answer, size_t requests) {
        HRESULT result = E_UNEXPECTED;
        // The renewal waits for the peer's answers, and those are given by the loop below, so both
        // cannot share one thread.
        std::thread renewal([&] {
            result = RenewTokenEx(kSid, kAccount, kVault, token, 0,
                                  [&](const std::u16string& user, const std::u16string& account,
                                      std::u16string& out) {
                                      // The text is set even when the scripted result is a
                                      // failure, so the renewal has to go by the result and not by
                                      // the text.
                                      asked.push_back(user + u"/" + account);
                                      out = u"authorization";
                                      return authorization;
                                  });
        });
        // The number of requests must match what the renewal sends: with too many expected, Next
        // waits for one that never comes, and with too few, a request stays unanswered while join
        // waits.
        for (size_t i = 0; i < requests; ++i) {
            logintest::CServerPeer::Request request = peer->Next();
            seen.push_back(request);
            vxLib::CVorPtr<IVorDataObject> reply = answer(request);
            peer->Answer(S_OK, reply);
        }
        // After the join, result, token and asked are no longer written by the other thread and
        // can be read without a lock.
        renewal.join();
        return result;
    }

    // Builds a reply whose key 13 holds the rebind's result. The channel call itself is answered
    // S_OK by Renew, so a failure of the rebind shows only in this value.
    static vxLib::CVorPtr<IVorDataObject> Result(int32_t code) {
        vxLib::CVorPtr<IVorDataObject> reply;
        EXPECT_TRUE(CreateDataObject(&reply));
        EXPECT_TRUE(reply->SetInt32(13, code));
        return reply;
    }

    CRealSettingsStore store;
    CStandInRuntime runtime;
    std::unique_ptr<logintest::CServerPeer> peer;
    std::u16string token;
    std::vector<std::u16string> asked;
    std::vector<logintest::CServerPeer::Request> seen;
};

TEST_F(TokenRenewalTest, ARebindGivesTheVaultsNewToken) {
    const HRESULT hr = Renew(
        S_OK,
        [](const logintest::CServerPeer::Request&) {
            // The service rebinds and stores the vault's new token.
            CVaultSettings vault(kSid, kAccount, kVault);
            // The reply carries only a result code, so "token-2" can reach the caller only if the
            // renewal reads the vault's settings again after the answer.
            EXPECT_EQ(vault.SetAuthToken(u"token-2"), S_OK);
            return Result(0);
        },
        1);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(token, u"token-2");
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"rita/acct-r"}));
    ASSERT_EQ(seen.size(), 1u);
    IVorDataObject* request = seen[0].data;
    EXPECT_EQ(seen[0].command, kCmdReauthenticate);
    EXPECT_EQ(Str(request, 0), kSid);
    EXPECT_EQ(Str(request, 1), kAccount);
    EXPECT_EQ(Str(request, 2), kVault);
    EXPECT_EQ(Str(request, 5), u"rita");
    EXPECT_EQ(Str(request, 12), u"C:\\home\\rita");
    // Key 10 is sent with an empty string; a missing key would read as "<absent>".
    EXPECT_EQ(Str(request, 10), u"");
    EXPECT_EQ(Number(request, 14), 1u);  // flag 0: the vault is resumed
}

// When sign-on fails, no rebind is sent and the pause request is the only one. When sign-on
// succeeds, the rebind goes first, and a pause follows only if its reply has no result.
TEST_F(TokenRenewalTest, WhatFollowsAFailure) {
    const auto none = [](const logintest::CServerPeer::Request&) {
        return vxLib::CVorPtr<IVorDataObject>();
    };
    struct Case {
        const char* what;
        HRESULT authorization;
        int32_t rebindAnswer;  // 1: a reply without a result
        std::vector<GUID> commands;
        // Expected in key 5 of the pause request. The 999 of the refused vault is not compared,
        // because that row ends with the rebind.
        uint32_t shortRetry;
        HRESULT result;
    } cases[] = {
        {"retry soon", HRESULT(0x80040002u), 0, {kCmdPauseForSsoRetry}, 1, RENEW_E_RETRY_STARTED},
        {"sign in again",
         HRESULT(0x80040004u),
         0,
         {kCmdPauseForSsoRetry},
         1,
         RENEW_E_RETRY_STARTED},
        {"other", E_FAIL, 0, {kCmdPauseForSsoRetry}, 0, RENEW_E_RETRY_STARTED},
        {"vault refused",
         S_OK,
         int32_t(RENEW_E_VAULT_REFUSED),
         {kCmdReauthenticate},
         999,
         RENEW_E_VAULT_REFUSED},
        {"no result",
         S_OK,
         1,
         {kCmdReauthenticate, kCmdPauseForSsoRetry},
         1,
         RENEW_E_RETRY_STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Renew appends to seen, so requests of the previous row would otherwise be counted again.
        seen.clear();
        const HRESULT hr = Renew(
            c.authorization,
            [&](const logintest::CServerPeer::Request& r) {
                // The pause request gets an empty reply, and the renewal still reports
                // RENEW_E_RETRY_STARTED.
                if (r.command != kCmdReauthenticate)
                    return none(r);
                return c.rebindAnswer == 1 ? none(r) : Result(c.rebindAnswer);
            },
            c.commands.size());
        EXPECT_EQ(hr, c.result);
        EXPECT_TRUE(token.empty());
        // Fatal on purpose: the loop indexes both lists together and seen.back() needs at least
        // one request.
        ASSERT_EQ(seen.size(), c.commands.size());
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].command, c.commands[i]);
        const logintest::CServerPeer::Request& last = seen.back();
        if (last.command == kCmdPauseForSsoRetry) {
            EXPECT_EQ(Str(last.data, 2), kVault);
            EXPECT_EQ(Number(last.data, 5), c.shortRetry);
            EXPECT_EQ(Str(last.data, 6), u"rita");
            EXPECT_EQ(Number(last.data, 7), 0u);
        }
    }
}

}  // namespace
