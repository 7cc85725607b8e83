// The login helper against the service's side in a second process
// (login_server_peer, which prints each request and answers with what the test
// writes back) and a main window of this thread, whose queue the test reads.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "include/tests/TestRuntimeFolder.h"
#include "include/LoginHelper.h"
#include "include/ObjectManager.h"
#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/StatReporterHelper.h"
#include "include/tests/EventBroker.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "include/tests/loginpeer/ArchiveText.h"
#include "include/tests/loginpeer/ServerPeer.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/VorStatReporter.h"
#include "vxlib/Source/vxObjectBase.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace {

using NS_TARVO_UTILS::CopyWindowsUserName;
using NS_TARVO_UTILS::GetCurrentSessionId;
using NS_TARVO_UTILS::GetProcessUserSid;
using NS_TARVO_UTILS::kCmdDeleteAccountData;
using NS_TARVO_UTILS::kCmdReauthenticate;
using NS_TARVO_UTILS::kCmdRemoveAccount;
using vxLib::CVorPtr;

// Limits the waits for a message or an event, so that something that never arrives fails the test
// instead of hanging it.
constexpr int kFailsafeMs = logintest::kPeerFailsafeMs;

// Attach adopts the reference that the create function hands out, without adding another one.
CVorPtr<IVorDataObject> NewObject() {
    CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    return object;
}

// A null object or an unreadable key gives the marker text, so a missing key cannot pass for an
// empty string. The buffer's size is passed in bytes, not in characters.
std::u16string Str(IVorDataObject* object, DWORD key) {
    WCHAR buffer[512] = {};
    if (!object || !object->GetStringW(key, buffer, sizeof buffer)) {
        return u"<absent>";
    }
    return buffer;
}

// False covers a null object, a missing key and a stored false alike, so only a true result proves
// that the key was sent.
bool Bool(IVorDataObject* object, DWORD key) {
    bool value = false;
    return object && object->GetBool(key, &value) && value;
}

// A sign-in result as the single sign-on helper leaves it.
CVorPtr<IVorDataObject> SignInResult(HRESULT code, int32_t errorType, const char16_t* userName,
                                     const char16_t* accountId) {
    // Key 8 holds the result code, 9 the error type, 0 the user name and 7 the account id. A null
    // name or id leaves its key out, which is how a test presents an incomplete success.
    auto result = NewObject();
    result->SetInt32(8, code);
    result->SetInt32(9, errorType);
    if (userName) {
        result->SetStringW(0, userName);
    }
    if (accountId) {
        result->SetStringW(7, accountId);
    }
    return result;
}

// A list of data objects, each with one 64-bit id under idKey and the flags given.
struct ListedVault {
    uint64_t id;
    // The defaults let a test name a usable vault by its id alone, as in {{20}, {3}, {100}}.
    bool canBind = true;
    bool skip = false;
};
// The id's key is a parameter because the replies differ: a bind reply lists its vaults with the
// id under key 0, a login reply under key 1. The two flags stay under 2 and 4.
CVorPtr<IVorIndexValueCollection> VaultList(const std::vector<ListedVault>& vaults, DWORD idKey) {
    CVorPtr<IVorIndexValueCollection> list;
    list.Attach(vxLib::CreateIndexValueCollection());
    for (const auto& vault : vaults) {
        auto element = NewObject();
        element->SetUInt64(idKey, vault.id);
        element->SetBool(2, vault.canBind);
        element->SetBool(4, vault.skip);
        list->AppendObject(element);
    }
    return list;
}

// What reached the main window; the objects it carried are read and let go.
struct Posted {
    UINT message = 0;
    WPARAM code = 0;
    std::u16string text;  // the string value carried, or "<none>"
    CVorPtr<IVorDataObject> data;
};

// Takes over the reference the message carried. The text is copied before Release because the
// object may go with it, so a message may be passed here just once.
std::u16string TakeString(uintptr_t parameter) {
    if (!parameter) {
        return u"<none>";
    }
    auto* value = reinterpret_cast<IVorString*>(reinterpret_cast<IVorBase*>(parameter));
    std::u16string text = value->GetWide() ? value->GetWide() : u"";
    value->Release();
    return text;
}

// Each test that uses the peer plays the service. It gives the helper a sign-in result, reads the
// request that follows with peer->Next(), checks it, answers it, and then takes the outcome from
// this thread's message queue with NextMessage(). What the service would store itself, such as the
// signed-in state, the test writes into the settings before it answers.
class LoginHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        CSettingsUtils settings;
        ASSERT_EQ(settings.Init(), S_OK);
        // Accounts, vaults and the tutorial's mark are kept under this key, so every test starts
        // without them.
        settings.DeleteKey(u"\\KX", false);
        ASSERT_EQ(GetProcessUserSid(sid), S_OK);
        ASSERT_EQ(CopyWindowsUserName(winUserName), S_OK);
        ASSERT_EQ(NS_TARVO_UTILS::CUIUtils::GetUserProfileFolder(profile), S_OK);

        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // The tests take posted messages from the queue and do not dispatch them, so the default
        // procedure is enough, and a WM_CLOSE that is read leaves the window standing.
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kMainWindowClass;
        ASSERT_NE(RegisterClassExW(&wc), 0);
        // The helper is given only the class name, so the window has to exist before a test
        // initializes one.
        window = CreateWindowExW(0, kMainWindowClass, u"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        if (peer) {
            peer->CloseInput();  // nothing the helper still sends can wait on it
        }
        // The helper goes before the peer it talks to. The queue is drained after both, so that
        // messages posted during the shutdown are also caught, and before the window is destroyed,
        // while the references they carry can still be released.
        helper.reset();
        peer.reset();
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            Release(msg);
        }
        // A test may have destroyed the window already. The class can be unregistered only when no
        // window uses it, and the next SetUp needs the name free again.
        if (IsWindow(window)) {
            DestroyWindow(window);
        }
        UnregisterClassW(kMainWindowClass, nullptr);
    }

    // The peer is told to serve this name and the tests expect it in requests, so both come from
    // one place. A failed conversion gives an empty name.
    std::string SessionChannel() {
        return Utf16ToUtf8(FormatW(kSessionUIChannelFormat, GetCurrentSessionId())).value_or("");
    }

    // The peer serves the account commands and the session's UI channel; the
    // helper is connected without global events.
    void StartHelper() {
        // The peer has to report that it is ready first: Initialize fails while nobody serves the
        // channel.
        StartPeer();
        helper = std::make_unique<CLoginHelper>();
        // ASignInIsAnnouncedToOtherProcesses builds its helper without this call, because it needs
        // the events.
        helper->SetSkipEvent(true);
        ASSERT_EQ(helper->Initialize(kMainWindowClass), S_OK);
    }
    void StartPeer() {
        const std::string account =
            "TARVOSERVERCHANNEL=" + GuidToStringA(kCmdBind) + "," + GuidToStringA(kCmdLogin) + "," +
            GuidToStringA(kCmdPersonalVault) + "," + GuidToStringA(kCmdReauthenticate) + "," +
            GuidToStringA(kCmdDeleteAccountData) + "," + GuidToStringA(kCmdRemoveAccount);
        // Each argument has the form channel=id,id,... and names the commands the peer takes on
        // that channel. A test in which the helper sends a further command needs it added here.
        peer = std::make_unique<logintest::CServerPeer>(std::vector<std::string>{
            account, SessionChannel() + "=" + GuidToStringA(kCmdShowUIObject)});
        ASSERT_EQ(peer->Line(), "ready");
    }

    // The next message for the main window; status texts are collected aside.
    Posted NextMessage() {
        for (;;) {
            MSG msg{};
            // The queue is read before each wait, because MsgWaitForMultipleObjects wakes for
            // input that is new since the last look and would sleep past a message already seen. A
            // wake-up need not bring a posted message, hence the loop; the time limit starts again
            // with each wait.
            while (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (MsgWaitForMultipleObjects(0, nullptr, FALSE, kFailsafeMs, QS_ALLINPUT) ==
                    WAIT_TIMEOUT) {
                    ADD_FAILURE() << "no message";
                    return Posted{};
                }
            }
            Posted posted;
            posted.message = msg.message;
            // The message decides which parameter carries an object: wParam for status texts and
            // the signed-out notice, lParam for a failed sign-in and the start-vaults reply.
            // Release() has to know the same pairs, or a message drained there would leak its
            // reference.
            switch (msg.message) {
                case kMsgStatusText:
                    statusTexts.push_back(TakeString(msg.wParam));
                    // Continues the outer loop, so callers see just the messages that mark an
                    // outcome and can compare the collected texts afterwards.
                    continue;
                case kMsgSignInFailed:
                    posted.code = msg.wParam;
                    posted.text = TakeString(uintptr_t(msg.lParam));
                    break;
                case kMsgReauthenticateFailed:
                    posted.code = msg.wParam;
                    break;
                case kMsgSignedInOthersSignedOut:
                    posted.text = TakeString(msg.wParam);
                    break;
                case kMsgStartVaultsReply:
                    posted.code = msg.wParam;
                    // Adopts the message's reference; it is let go when the Posted is destroyed or
                    // its data is released.
                    posted.data.Attach(reinterpret_cast<IVorDataObject*>(msg.lParam));
                    break;
                default:
                    break;
            }
            return posted;
        }
    }
    // Does not wait, so an empty queue proves little while a reply is still on its way. Call
    // ExpectNothingSentBefore() first where replies may be pending. A message found is removed and
    // fails the test with its number.
    bool QueueIsEmpty() {
        MSG msg{};
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            return true;
        }
        Release(msg);
        ADD_FAILURE() << "message " << msg.message;
        return false;
    }
    // Lets go of the object in a message that nobody reads. TakeString copes with a zero parameter
    // itself; the other branch has to check for it.
    static void Release(const MSG& msg) {
        if (msg.message == kMsgStatusText || msg.message == kMsgSignedInOthersSignedOut) {
            TakeString(msg.wParam);
        } else if (msg.message == kMsgSignInFailed || msg.message == kMsgStartVaultsReply) {
            if (msg.lParam) {
                reinterpret_cast<IVorBase*>(msg.lParam)->Release();
            }
        }
    }

    // Sends a request the test did not expect from the helper itself: once
    // the peer sees it, every earlier request of the helper's queue has been
    // answered and its reply handled.
    void ExpectNothingSentBefore() {
        // Requests reach the peer in the order they were sent, so an unexpected earlier one would
        // come out here in place of the probe and fail the comparison of command or id.
        ASSERT_EQ(helper->SendRemoveAccount(u"probe"), S_OK);
        auto request = peer->Next();
        EXPECT_EQ(request.command, kCmdRemoveAccount);
        EXPECT_EQ(Str(request.data, 1), u"probe");
        peer->Answer(S_OK, nullptr);
    }

    // Can also be used on an account that exists, to change its state; the stored user name then
    // becomes "someone".
    void AddAccount(const char16_t* accountId, bool signedIn) {
        CUserSettingsKey key(sid.c_str(), accountId);
        ASSERT_EQ(key.SetUserNameAndLoginState(u"someone", signedIn), S_OK);
    }
    void AddVault(const char16_t* accountId, const char16_t* vaultId, const char16_t* name) {
        // The service makes the vault's key when it binds the vault.
        CSettingsAccess settings;
        // Writing the name is what creates the vault's key, for example \KX\<sid>\acct-b\20 with
        // the value VaultName. The helper takes the name in its status texts from here.
        ASSERT_EQ(
            settings.SetStringNoNotify(
                FormatW(u"\\KX\\%s\\%s\\%s", sid, accountId, vaultId).c_str(), u"VaultName", name),
            S_OK);
    }
    // The account must exist here: a missing key fails the test. AccountKeyExists() is the one to
    // use where absence is a valid answer.
    bool LoginState(const char16_t* accountId, std::u16string* userName = nullptr) {
        CUserSettingsKey key(sid.c_str(), accountId);
        std::u16string name;
        bool state = false;
        EXPECT_EQ(key.GetUserNameAndLoginState(name, state), S_OK);
        if (userName) {
            *userName = name;
        }
        return state;
    }
    bool AccountKeyExists(const char16_t* accountId) {
        CUserSettingsKey key(sid.c_str(), accountId);
        std::u16string name;
        bool state = false;
        return key.GetUserNameAndLoginState(name, state) == S_OK;
    }

    // A reply of the service naming the account, with the extra keys.
    CVorPtr<IVorDataObject> Reply(const char16_t* accountId) {
        // Key 0 is the user's SID and key 1 the account id, the same places as in the helper's
        // requests.
        auto reply = NewObject();
        reply->SetStringW(0, sid.c_str());
        reply->SetStringW(1, accountId);
        return reply;
    }
    CVorPtr<IVorDataObject> RebindReply(const char16_t* accountId, int32_t state) {
        auto reply = Reply(accountId);
        // Key 13 carries the result and key 17 the state that decides what happens next. State 1
        // is the plain success; ReauthenticationStatesThatFailCleanUpTheAccount goes through
        // others.
        reply->SetInt32(13, S_OK);
        reply->SetInt32(17, state);
        return reply;
    }

    // The numbering belongs to this command: the user name is under 10 and the profile folder
    // under 12, whereas the login request has them under 6 and 8. A vault id of "0" stands for the
    // whole account.
    void ExpectReauthenticate(const logintest::CServerPeer::Request& request,
                              const char16_t* accountId, const char16_t* userName,
                              const char16_t* vaultId) {
        EXPECT_EQ(request.command, kCmdReauthenticate);
        EXPECT_EQ(Str(request.data, 0), sid);
        EXPECT_EQ(Str(request.data, 1), accountId);
        EXPECT_EQ(Str(request.data, 2), vaultId);
        EXPECT_EQ(Str(request.data, 5), winUserName);
        EXPECT_EQ(Str(request.data, 10), userName);
        EXPECT_EQ(Str(request.data, 12), profile);
        EXPECT_TRUE(Bool(request.data, 15));
    }

    // Answers the tutorial request of the session's UI host.
    void ExpectTutorialRequest(HRESULT answer) {
        // The one peer serves this channel too, so the request arrives in sequence with the
        // account commands. A successful answer makes the helper remember the tutorial as shown, a
        // failed one does not.
        auto request = peer->Next();
        EXPECT_EQ(request.channel, SessionChannel());
        EXPECT_EQ(request.command, kCmdShowUIObject);
        GUID shown{};
        EXPECT_TRUE(request.data && request.data->GetGuid(1, &shown));
        EXPECT_EQ(shown, kTutorialObjectId);
        peer->Answer(answer, nullptr);
    }
    DWORD TutorialShown() {
        CSettingsAccess settings;
        DWORD shown = 0;
        // 99 marks a value that was never written and keeps it apart from a stored 0.
        return settings.GetDword(u"\\KX", u"TutorialShown", shown) == S_OK ? shown : 99;
    }

    // A new sign-in through bind whose reply lists three vaults.
    void RunBindSequence(bool otherAccountSignedOut);

    // Members are destroyed in reverse order, so the store, the manager and the runtime folder are
    // there for the whole life of the peer and the helper.
    CRealSettingsStore store;
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    std::u16string sid;
    std::u16string winUserName;
    std::u16string profile;
    HWND window = nullptr;
    std::unique_ptr<logintest::CServerPeer> peer;
    std::unique_ptr<CLoginHelper> helper;
    std::vector<std::u16string> statusTexts;
};

// Plays a bind from the sign-in result to its end. The parameter changes just the ending: with no
// other account signed out, the tutorial is requested and the window is told to close; otherwise
// the window gets a notice with the new account's id and no tutorial is asked for.
void LoginHelperTest::RunBindSequence(bool otherAccountSignedOut) {
    StartHelper();
    if (otherAccountSignedOut) {
        AddAccount(u"other", false);
    }
    // The names must be stored before the reply arrives, since re-authenticating a single vault
    // without a name fails.
    AddVault(u"acct-b", u"3", u"Three");
    AddVault(u"acct-b", u"20", u"Twenty");
    AddVault(u"acct-b", u"100", u"Hundred");

    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"bea", u"acct-b")), S_OK);
    std::u16string userName;
    // The helper stores the account with its user name but as not signed in; that state changes
    // only once the service has done its part.
    EXPECT_FALSE(LoginState(u"acct-b", &userName));
    EXPECT_EQ(userName, u"bea");

    auto bind = peer->Next();
    EXPECT_EQ(bind.channel, "TARVOSERVERCHANNEL");
    EXPECT_EQ(bind.command, kCmdBind);
    EXPECT_EQ(Str(bind.data, 0), sid);
    EXPECT_EQ(Str(bind.data, 1), u"acct-b");
    EXPECT_EQ(Str(bind.data, 5), winUserName);
    EXPECT_EQ(Str(bind.data, 10), u"bea");
    EXPECT_TRUE(Bool(bind.data, 7));

    // The ids are re-authenticated in ascending text order, one per reply.
    auto reply = Reply(u"acct-b");
    reply->SetStringW(10, u"bea");
    // The list is neither in text order nor in numeric order, so the sequence of requests shows
    // how it was sorted. As text "100" < "20" < "3", while by number it would be 3, 20, 100.
    reply->SetObject(8, VaultList({{20}, {3}, {100}}, 0));
    peer->Answer(S_OK, reply);
    const char16_t* order[] = {u"100", u"20", u"3"};
    for (const char16_t* vaultId : order) {
        auto request = peer->Next();
        ExpectReauthenticate(request, u"acct-b", u"bea", vaultId);
        // Written before the last answer goes out, so that the state is in place when the helper
        // handles that answer and picks the ending.
        if (vaultId == order[2]) {
            AddAccount(u"acct-b", true);  // the service has the account signed in now
        }
        peer->Answer(S_OK, RebindReply(u"acct-b", 1));
    }
    if (!otherAccountSignedOut) {
        ExpectTutorialRequest(S_OK);
        EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
        EXPECT_EQ(TutorialShown(), 1u);
    } else {
        const Posted posted = NextMessage();
        EXPECT_EQ(posted.message, kMsgSignedInOthersSignedOut);
        EXPECT_EQ(posted.text, u"acct-b");
        EXPECT_EQ(TutorialShown(), 99u);
    }
    // Complete by now, because NextMessage() gathered the texts on its way to the final message.
    EXPECT_EQ(statusTexts,
              (std::vector<std::u16string>{u"Setting up Hundred...", u"Setting up Twenty...",
                                           u"Setting up Three..."}));
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, BindReauthenticatesEachListedVaultThenShowsTheTutorialAndCloses) {
    RunBindSequence(false);
}

TEST_F(LoginHelperTest, BindEndsWithTheSignedOutAccountsNoticeWhenAnotherAccountIsSignedOut) {
    RunBindSequence(true);
}

TEST_F(LoginHelperTest, UnusableBindRepliesEndTheSignInWithCode25) {
    StartHelper();
    // Each case spoils one thing and leaves the rest usable: a failed result, a missing account
    // id, a missing list. Any one of them is enough to end the sign-in.
    struct Case {
        HRESULT result;
        bool withAccount;
        bool withList;
    } cases[] = {{E_FAIL, true, true}, {S_OK, false, true}, {S_OK, true, false}};
    for (const auto& c : cases) {
        ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"bea", u"acct-b")), S_OK);
        EXPECT_EQ(peer->Next().command, kCmdBind);
        auto reply = NewObject();
        reply->SetStringW(10, u"bea");
        if (c.withAccount) {
            reply->SetStringW(1, u"acct-b");
        }
        if (c.withList) {
            reply->SetObject(8, VaultList({{7}}, 0));
        }
        peer->Answer(c.result, reply);
        const Posted posted = NextMessage();
        EXPECT_EQ(posted.message, kMsgSignInFailed);
        EXPECT_EQ(posted.code, kSignInCodeBadBindReply);
        // Signed in by an earlier case: the next one starts afresh.
        CUserSettingsKey(sid.c_str(), u"acct-b").DeleteKey();
    }
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, AFailedSignInActsOnNothingAndReportsTheMappedCode) {
    StartHelper();
    // Kind 2 is a sign-in and kind 1 a re-authentication, each with its own failure message. A
    // failed code or a nonzero error type is enough for a failure: S_OK with type 2 posts code 2.
    // Types with a code of their own map to it, such as 16 to 22 and 31 to 26; type 5 has none
    // here and gives 1, as type 0 does.
    struct Case {
        DWORD kind;
        HRESULT code;
        int32_t errorType;
        UINT message;
        WPARAM expected;
    } cases[] = {
        {2, E_FAIL, 0, kMsgSignInFailed, 1},         {2, S_OK, 2, kMsgSignInFailed, 2},
        {2, E_FAIL, 16, kMsgSignInFailed, 22},       {2, S_OK, 20, kMsgSignInFailed, 27},
        {2, E_FAIL, 21, kMsgSignInFailed, 21},       {2, E_FAIL, 31, kMsgSignInFailed, 26},
        {2, E_FAIL, 5, kMsgSignInFailed, 1},         {1, E_FAIL, 0, kMsgReauthenticateFailed, 1},
        {1, S_OK, 16, kMsgReauthenticateFailed, 22},
    };
    for (const auto& c : cases) {
        // The result names the account, yet nothing is written, announced or sent.
        EXPECT_EQ(
            helper->OnSignInResult(c.kind, SignInResult(c.code, c.errorType, u"eve", u"acct-e")),
            E_FAIL);
        const Posted posted = NextMessage();
        EXPECT_EQ(posted.message, c.message);
        EXPECT_EQ(posted.code, c.expected);
        EXPECT_EQ(posted.text, c.message == kMsgSignInFailed ? u"<none>" : u"");
    }
    // Keys missing from a result that reports success are a failure too.
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, nullptr, u"acct-e")), E_UNEXPECTED);
    EXPECT_EQ(NextMessage().code, WPARAM(1));
    // The error type reports no error, but the result code under key 8 is missing. That counts as
    // a failed result and returns E_FAIL, while the missing user name above returns E_UNEXPECTED;
    // both post code 1.
    auto noCode = NewObject();
    noCode->SetInt32(9, 0);
    noCode->SetStringW(0, u"eve");
    noCode->SetStringW(7, u"acct-e");
    EXPECT_EQ(helper->OnSignInResult(2, noCode), E_FAIL);
    EXPECT_EQ(NextMessage().code, WPARAM(1));

    // One check after all cases suffices, since each of them named this account.
    EXPECT_FALSE(AccountKeyExists(u"acct-e"));
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, TheInstallersTokenFailsWithCode23OnlyForAFailedSignIn) {
    StartHelper();
    helper->SetInstallToken(true);
    // S_OK with error type 16 is still a failure. With the token flag set the call returns S_OK
    // and posts the token's code in place of the 22 that type 16 would give.
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 16, u"ivy", u"acct-i")), S_OK);
    Posted posted = NextMessage();
    EXPECT_EQ(posted.message, kMsgSignInFailed);
    EXPECT_EQ(posted.code, kSignInCodeInstallToken);
    // The flag is spent: the next failure has its own code.
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(E_FAIL, 16, u"ivy", u"acct-i")), E_FAIL);
    EXPECT_EQ(NextMessage().code, WPARAM(22));

    // A sign-in with the token that works goes on as any other.
    helper->SetInstallToken(true);
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"ivy", u"acct-i")), S_OK);
    // The bind request shows that the sign-in went the usual way; the failing answer merely brings
    // it to an end.
    EXPECT_EQ(peer->Next().command, kCmdBind);
    peer->Answer(E_FAIL, nullptr);
    EXPECT_EQ(NextMessage().code, kSignInCodeBadBindReply);
}

TEST_F(LoginHelperTest, AnAccountAlreadySignedInOnlyClosesTheSignIn) {
    StartHelper();
    // With the account stored as signed in there is nothing left to bind, so the window is closed
    // without any request. Tests that reuse an account id delete its key between rounds for this
    // reason.
    AddAccount(u"acct-s", true);
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"sam", u"acct-s")), S_OK);
    EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
    ExpectNothingSentBefore();
}

TEST_F(LoginHelperTest, ReauthenticationOfAKnownAccountCoversAllItsVaults) {
    StartHelper();
    AddAccount(u"acct-k", true);
    AddVault(u"acct-k", u"5", u"Five");
    EXPECT_EQ(helper->OnSignInResult(1, SignInResult(S_OK, 0, u"kim", u"acct-k")), S_OK);
    // A good re-authentication result first marks the account as signed out, although it was
    // signed in; the service's work has to confirm it again.
    EXPECT_FALSE(LoginState(u"acct-k"));
    auto request = peer->Next();
    // A single request with vault id "0" covers the account, rather than one request for vault 5.
    ExpectReauthenticate(request, u"acct-k", u"kim", u"0");
    // State 12 for an account with vault keys is a success.
    AddAccount(u"acct-k", true);
    // Without a vault key the same state fails with code 14, so the vault added at the start
    // decides this outcome.
    peer->Answer(S_OK, RebindReply(u"acct-k", 12));
    ExpectTutorialRequest(E_FAIL);  // not shown, so not remembered
    EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
    // A tutorial that could not be shown does not hold up the sign-in: the window is closed all
    // the same, and a later sign-in can ask again.
    EXPECT_EQ(TutorialShown(), 99u);
    EXPECT_EQ(statusTexts, std::vector<std::u16string>{u"Setting up your account..."});
}

TEST_F(LoginHelperTest, EachReauthenticationResultIsReportedAsAServerCall) {
    teststate::CTokenHookScope tokens(&BuildOutputAsRuntimeRoot);
    ASSERT_TRUE(RegisterStandIn(CLSID_VorStatReporter, "vxStatRep.dll"));
    CVorPtr<IVorStatReporterControl> control;
    ASSERT_EQ(GetObjectManager()->CreateObject(CLSID_VorStatReporter, IID_IVorStatReporterControl,
                                               reinterpret_cast<void**>(&control)),
              VOR_S_OK);
    // The helper's reports are read back through this separately created object, so the records
    // are shared. Clearing them at both ends keeps other reports out of the count.
    control->Clear();
    StartHelper();
    AddAccount(u"acct-q", true);
    EXPECT_EQ(helper->OnSignInResult(1, SignInResult(E_FAIL, 31, u"quin", u"acct-q")), E_FAIL);
    EXPECT_EQ(NextMessage().code, WPARAM(26));
    EXPECT_EQ(helper->OnSignInResult(1, SignInResult(S_OK, 0, u"quin", u"acct-q")), S_OK);
    // Left unanswered: the report is made when the sign-in result arrives and does not depend on
    // the service's reply.
    EXPECT_EQ(peer->Next().command, kCmdReauthenticate);

    // The two reports differ in b, which is 1 for the failure and 0 for the success, and in e,
    // which holds the error type: 31, then 0.
    const std::vector<std::u16string> expected[] = {{u"a=1", u"b=1", u"c=0", u"d=0", u"e=31"},
                                                    {u"a=1", u"b=0", u"c=0", u"d=0", u"e=0"}};
    ASSERT_EQ(control->GetReportCount(), 2u);
    for (DWORD i = 0; i < 2; ++i) {
        DWORD reportId = 0, statistic = 0, number3 = 0, number4 = 0, count = 0;
        ASSERT_TRUE(control->GetReport(i, &reportId, &statistic, &number3, &number4, &count));
        EXPECT_EQ(reportId, kUsageReportId);
        EXPECT_EQ(statistic, kServerCallStat);
        std::vector<std::u16string> fields;
        for (DWORD field = 0; field < count; ++field) {
            BSTR name = nullptr;
            BSTR value = nullptr;
            // The strings belong to the caller and are freed below; SysFreeString accepts null, so
            // a field that could not be read needs no special case.
            EXPECT_TRUE(control->GetField(i, field, &name, &value));
            fields.push_back(std::u16string(name ? name : u"") + u"=" + (value ? value : u""));
            SysFreeString(name);
            SysFreeString(value);
        }
        // Sorting makes the comparison independent of the order in which the fields were added.
        std::sort(fields.begin(), fields.end());
        EXPECT_EQ(fields, expected[i]);
    }
    control->Clear();
}

TEST_F(LoginHelperTest, ReauthenticationStatesThatFailCleanUpTheAccount) {
    StartHelper();
    CSettingsAccess settings;
    // With the tutorial marked as shown, the successful case ends in WM_CLOSE without a tutorial
    // request that would have to be answered.
    ASSERT_EQ(settings.SetDword(u"\\KX", u"TutorialShown", 1, false), S_OK);
    // Vault keys can turn a state round: 14 fails with code 15 without them and succeeds with
    // them. State 2 has no code of its own here and gives the general 1.
    struct Case {
        int32_t state;
        bool withVaults;
        WPARAM code;  // 0: a success
    } cases[] = {{9, false, 4},   {10, true, 12},  {11, false, 13}, {13, false, 3}, {16, true, 16},
                 {12, false, 14}, {14, false, 15}, {15, false, 17}, {14, true, 0},  {2, false, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Removes the previous case's vault as well. Otherwise {11, false} would still find the
        // vault that {10, true} added and would expect the wrong clean-up.
        CUserSettingsKey(sid.c_str(), u"acct-r").DeleteKey();
        AddAccount(u"acct-r", true);
        if (c.withVaults) {
            AddVault(u"acct-r", u"8", u"Eight");
        }
        ASSERT_EQ(helper->SendRebind(u"acct-r", u"rae", u"0", nullptr), S_OK);
        auto request = peer->Next();
        // The last argument of SendRebind is the profile folder; null leaves key 12 out of the
        // request.
        EXPECT_EQ(Str(request.data, 12), u"<absent>");
        peer->Answer(S_OK, RebindReply(u"acct-r", c.state));
        if (c.code == 0) {
            EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
            continue;
        }
        const Posted posted = NextMessage();
        EXPECT_EQ(posted.message, kMsgSignInFailed);
        EXPECT_EQ(posted.code, c.code);
        EXPECT_EQ(posted.text, u"acct-r");
        // Without vault keys the service deletes the account's data, else it
        // forgets the account.
        auto cleanUp = peer->Next();
        EXPECT_EQ(cleanUp.command, c.withVaults ? kCmdRemoveAccount : kCmdDeleteAccountData);
        EXPECT_EQ(Str(cleanUp.data, 0), sid);
        EXPECT_EQ(Str(cleanUp.data, 1), u"acct-r");
        if (!c.withVaults) {
            EXPECT_TRUE(Bool(cleanUp.data, 5));
        }
        peer->Answer(S_OK, nullptr);
        // Deleting the data reports its completion to the window, removing the account does not.
        // The message has to be taken here, or the next case would read it as its own outcome.
        if (!c.withVaults) {
            EXPECT_EQ(NextMessage().message, kMsgDeleteAccountDataDone);
        }
    }
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, ARebindOfAVaultNeedsItsName) {
    StartHelper();
    // The three refusals differ: no vault key gives the settings' not-found error, an empty name
    // E_FAIL, a null account id E_INVALIDARG. All come back from the call itself, with no request
    // sent and no message posted. Vault id "0" needs no stored name, as the test before this one
    // shows.
    EXPECT_EQ(helper->SendRebind(u"acct-n", u"nia", u"42", u"C:\\x"), VXSETTINGS_E_NOTFOUND);
    AddVault(u"acct-n", u"42", u"");
    EXPECT_EQ(helper->SendRebind(u"acct-n", u"nia", u"42", u"C:\\x"), E_FAIL);
    EXPECT_EQ(helper->SendRebind(nullptr, u"nia", u"42", nullptr), E_INVALIDARG);
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, LoginSendsTheOtherAccountsVaultsAndFollowsItsReply) {
    StartHelper();
    helper->SetLoginInsteadOfBind(true);
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetDword(u"\\KX", u"TutorialShown", 1, false), S_OK);
    AddAccount(u"other", true);
    AddVault(u"other", u"71", u"Seventy-one");
    AddVault(u"ACCT-L", u"9", u"Nine");  // the same account in other case: not listed

    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"lou", u"acct-l")), S_OK);
    auto login = peer->Next();
    EXPECT_EQ(login.command, kCmdLogin);
    EXPECT_EQ(Str(login.data, 0), sid);
    EXPECT_EQ(Str(login.data, 1), u"acct-l");
    EXPECT_EQ(Str(login.data, 5), winUserName);
    EXPECT_EQ(Str(login.data, 6), u"lou");
    EXPECT_EQ(Str(login.data, 8), profile);
    EXPECT_TRUE(Bool(login.data, 9));
    CVorPtr<IVorIndexValueCollection> others;
    ASSERT_TRUE(DataObjectGetChildList(login.data, 10, others));
    // The request lists vault ids as plain strings, not as objects like the lists in replies. A
    // single entry, 71, shows that vault 9 was recognized as the signing-in account's own.
    ASSERT_EQ(others->GetCount(), 1u);
    WCHAR vault[16] = {};
    EXPECT_TRUE(others->GetStringW(0, vault, sizeof vault));
    EXPECT_EQ(std::u16string(vault), u"71");

    // State 4: the vaults that can be bound and are not skipped.
    auto reply = Reply(u"acct-l");
    reply->SetInt32(11, S_OK);
    reply->SetInt32(12, 4);
    reply->SetStringW(6, u"lou");
    // Vault 9 alone passes: 12 cannot be bound, and 13 could be but is marked to be skipped. So
    // one re-authentication follows, not three.
    reply->SetObject(13, VaultList({{9}, {12, false}, {13, true, true}}, 1));
    peer->Answer(S_OK, reply);
    ExpectReauthenticate(peer->Next(), u"acct-l", u"lou", u"9");
    AddAccount(u"acct-l", true);
    peer->Answer(S_OK, RebindReply(u"acct-l", 1));
    EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
    ExpectNothingSentBefore();
}

TEST_F(LoginHelperTest, LoginWithoutOtherAccountsSendsNoListAndMayAskForThePersonalVault) {
    StartHelper();
    helper->SetLoginInsteadOfBind(true);
    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"pat", u"acct-p")), S_OK);
    auto login = peer->Next();
    EXPECT_EQ(login.command, kCmdLogin);
    // With nothing to list the key is left out altogether; an empty list is not sent.
    EXPECT_FALSE(login.data->Exists(10));

    auto reply = Reply(u"acct-p");
    reply->SetInt32(11, S_OK);
    // State 2 makes the helper ask for the personal vault next. The text under key 6 of this reply
    // is passed on under key 6 of that request.
    reply->SetInt32(12, 2);
    reply->SetStringW(6, u"personal-token");
    peer->Answer(S_OK, reply);
    auto personal = peer->Next();
    EXPECT_EQ(personal.command, kCmdPersonalVault);
    EXPECT_EQ(Str(personal.data, 0), sid);
    EXPECT_EQ(Str(personal.data, 1), u"acct-p");
    EXPECT_EQ(Str(personal.data, 5), winUserName);
    EXPECT_EQ(Str(personal.data, 6), u"personal-token");
    EXPECT_EQ(Str(personal.data, 8), profile);
    auto done = Reply(u"acct-p");
    // This reply has its state under key 12, as the login reply does, and state 1 completes the
    // sign-in.
    done->SetInt32(12, 1);
    peer->Answer(S_OK, done);
    ExpectTutorialRequest(S_OK);
    EXPECT_EQ(NextMessage().message, UINT(WM_CLOSE));
    EXPECT_EQ(TutorialShown(), 1u);
    EXPECT_EQ(statusTexts, std::vector<std::u16string>{u"Setting up your account..."});
}

TEST_F(LoginHelperTest, LoginRepliesThatFailPostTheirCodes) {
    StartHelper();
    helper->SetLoginInsteadOfBind(true);
    struct Case {
        GUID stage;  // the reply that carries the state
        int32_t state;
        WPARAM code;
    } cases[] = {
        {kCmdLogin, 6, 9},           {kCmdLogin, 7, 5},          {kCmdLogin, 8, 10},
        {kCmdLogin, 9, 4},           {kCmdLogin, 10, 12},        {kCmdLogin, 11, 13},
        {kCmdLogin, 12, 14},         {kCmdLogin, 13, 3},         {kCmdLogin, 14, 15},
        {kCmdLogin, 15, 17},         {kCmdLogin, 16, 16},        {kCmdLogin, 17, 20},
        {kCmdLogin, 0, 1},           {kCmdPersonalVault, 9, 4},  {kCmdPersonalVault, 10, 12},
        {kCmdPersonalVault, 11, 13}, {kCmdPersonalVault, 13, 3}, {kCmdPersonalVault, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << GuidToStringA(c.stage) << " " << c.state);
        // The peer merely answers the clean-up request and deletes nothing, so what the previous
        // case stored is removed here.
        CUserSettingsKey(sid.c_str(), u"acct-f").DeleteKey();
        ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"fay", u"acct-f")), S_OK);
        EXPECT_EQ(peer->Next().command, kCmdLogin);
        auto reply = Reply(u"acct-f");
        reply->SetInt32(11, S_OK);
        // A case for the personal vault first needs a login reply with state 2, since that is what
        // brings the second request. For {kCmdPersonalVault, 9, 4} the login reply says 2, the
        // personal reply says 9 and the window gets code 4. State 2 in the personal reply itself
        // is a failure with code 1.
        reply->SetInt32(12, c.stage == kCmdLogin ? c.state : 2);
        reply->SetStringW(6, u"t");
        peer->Answer(S_OK, reply);
        if (c.stage == kCmdPersonalVault) {
            EXPECT_EQ(peer->Next().command, kCmdPersonalVault);
            auto personal = Reply(u"acct-f");
            personal->SetInt32(12, c.state);
            peer->Answer(S_OK, personal);
        }
        const Posted posted = NextMessage();
        EXPECT_EQ(posted.message, kMsgSignInFailed);
        EXPECT_EQ(posted.code, c.code);
        EXPECT_EQ(posted.text, u"acct-f");
        auto cleanUp = peer->Next();
        EXPECT_EQ(cleanUp.command, kCmdDeleteAccountData);
        peer->Answer(S_OK, nullptr);
        // Must be read before the next case, which would otherwise take it for its own result.
        EXPECT_EQ(NextMessage().message, kMsgDeleteAccountDataDone);
    }
    // States 3 and 5 are notices: nothing is cleaned up.
    for (int32_t state : {3, 5}) {
        ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"fay", u"acct-f")), S_OK);
        EXPECT_EQ(peer->Next().command, kCmdLogin);
        auto reply = Reply(u"acct-f");
        reply->SetInt32(11, S_OK);
        reply->SetInt32(12, state);
        peer->Answer(S_OK, reply);
        const Posted posted = NextMessage();
        // Both states post the same code, together with the account id.
        EXPECT_EQ(posted.code, kSignInCodeNotice);
        EXPECT_EQ(posted.text, u"acct-f");
        EXPECT_TRUE(helper->IsNoticePosted());
        CUserSettingsKey(sid.c_str(), u"acct-f").DeleteKey();
    }
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, NothingIsSentOrPostedOnceClosing) {
    StartHelper();
    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"cy", u"acct-c")), S_OK);
    EXPECT_EQ(peer->Next().command, kCmdBind);
    // Closing does not stop SendRemoveAccount, which is why that request can serve as a marker
    // below.
    helper->SetClosing(true);
    // Queued behind the bind: once the peer sees it, the late reply was handled.
    ASSERT_EQ(helper->SendRemoveAccount(u"first"), S_OK);
    auto reply = Reply(u"acct-c");
    reply->SetStringW(10, u"cy");
    // Has an account and a list, so it is a reply the helper would otherwise act on. That "first"
    // is the next request shows that it was dropped.
    reply->SetObject(8, VaultList({{1}}, 0));
    peer->Answer(S_OK, reply);  // a late reply
    EXPECT_EQ(Str(peer->Next().data, 1), u"first");
    peer->Answer(S_OK, nullptr);
    // Uses an id not seen before: acct-c got its key from the sign-in above, so only a new id can
    // show that nothing was written.
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"cy", u"acct-d")), E_ABORT);
    ExpectNothingSentBefore();
    EXPECT_TRUE(QueueIsEmpty());
    EXPECT_FALSE(AccountKeyExists(u"acct-d"));
}

TEST_F(LoginHelperTest, PostedObjectsBelongToTheWindowOrAreLetGo) {
    StartHelper();
    auto reply = Reply(u"acct-o");
    reply->SetInt32(11, S_OK);
    reply->SetInt32(12, 3);

    // With the window: it receives the start-vaults reply with a reference of its own.
    helper->OnCommandReply(kCmdStartSessionVaults, HRESULT(0x80070005u), reply);
    Posted posted = NextMessage();
    EXPECT_EQ(posted.message, kMsgStartVaultsReply);
    EXPECT_EQ(posted.code, WPARAM(0x80070005u));
    EXPECT_EQ(posted.data.Get(), reply.Get());
    // Gives up the window's reference now, so that it does not count in the figures below.
    posted.data.Release();

    // Without it nothing is posted and nothing is kept.
    DestroyWindow(window);
    // Release returns the remaining count, so adding a reference and dropping it reads the count
    // without changing it.
    reply->AddRef();
    const ULONG references = reply->Release();
    // The reply's own count would not reveal an object made for a message, such as the string with
    // the account id; the library's total does.
    const LONG objects = vxLib::GetLibraryObjectCount();
    helper->OnCommandReply(kCmdStartSessionVaults, S_OK, reply);
    helper->OnCommandReply(kCmdLogin, S_OK, reply);  // a notice carrying the account id
    helper->OnCommandReply(kCmdDeleteAccountData, S_OK, nullptr);
    EXPECT_EQ(vxLib::GetLibraryObjectCount(), objects);
    reply->AddRef();
    EXPECT_EQ(reply->Release(), references);
    EXPECT_TRUE(QueueIsEmpty());
}

TEST_F(LoginHelperTest, WithoutTheServiceRequestsFailAndTheSignInIsReported) {
    helper = std::make_unique<CLoginHelper>();
    helper->SetSkipEvent(true);
    EXPECT_EQ(helper->Initialize(nullptr), E_INVALIDARG);
    // Fails for lack of a service, yet the window is known from then on: the failed sign-in below
    // still reaches it.
    EXPECT_TRUE(FAILED(helper->Initialize(kMainWindowClass)));
    EXPECT_NE(helper->GetSsoHelper(), nullptr);
    EXPECT_EQ(helper->SendRemoveAccount(u"acct-x"), E_UNEXPECTED);
    // The sign-in result is good, but the request cannot be sent. The caller gets the error and
    // the window the general failure code.
    EXPECT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"xia", u"acct-x")), E_UNEXPECTED);
    const Posted posted = NextMessage();
    EXPECT_EQ(posted.message, kMsgSignInFailed);
    EXPECT_EQ(posted.code, kSignInCodeFailed);
    // Kinds other than 1 and 2 and a null result are rejected as bad arguments, and nothing is
    // posted for them.
    EXPECT_EQ(helper->OnSignInResult(3, SignInResult(S_OK, 0, u"xia", u"acct-x")), E_INVALIDARG);
    EXPECT_EQ(helper->OnSignInResult(2, nullptr), E_INVALIDARG);
    EXPECT_TRUE(QueueIsEmpty());

    // Once the service runs, a second call connects.
    StartPeer();
    EXPECT_EQ(helper->Initialize(kMainWindowClass), S_OK);
    ExpectNothingSentBefore();
}

TEST_F(LoginHelperTest, TheTutorialIsAskedForOnlyUntilItWasShown) {
    // Nobody serves the session's UI channel here: a request fails.
    EXPECT_EQ(ShowTutorialOnce(u""), E_INVALIDARG);
    EXPECT_EQ(ShowTutorialOnce(nullptr), E_INVALIDARG);
    // With no one to answer, a failure is the sign that a request was tried. By the same token the
    // S_OK at the end shows that none was made.
    EXPECT_TRUE(FAILED(ShowTutorialOnce(u"acct-t")));
    EXPECT_EQ(TutorialShown(), 99u);  // not shown, so not remembered
    CSettingsAccess settings;
    ASSERT_EQ(settings.SetDword(u"\\KX", u"TutorialShown", 1, false), S_OK);
    EXPECT_EQ(ShowTutorialOnce(u"acct-t"), S_OK);  // no request at all
}

// Records the account events this process receives.
class CEventRecorder final : public IVorGlobalEventSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    // The recorder lives on the test's stack, so reference counting must not destroy it. In return
    // the subscription has to end before the recorder goes out of scope.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnEvent(REFGUID, uint32_t number, IVorDataObject* data) override {
        // Next() blocks the test's thread without reading messages, so an event has to come in on
        // another thread; the lock guards the list between the two.
        std::lock_guard lock(m_lock);
        m_events.push_back(
            FormatW(u"%u %s %s %d", number, Str(data, 1), Str(data, 0), int(Bool(data, 5))));
        m_changed.notify_all();
        return S_OK;
    }
    std::u16string Next() {
        std::unique_lock lock(m_lock);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kFailsafeMs),
                                [&] { return !m_events.empty(); })) {
            return u"<none>";
        }
        std::u16string event = m_events.front();
        m_events.erase(m_events.begin());
        return event;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::u16string> m_events;
};

TEST_F(LoginHelperTest, ASignInIsAnnouncedToOtherProcesses) {
    teststate::CEventBroker broker;
    ASSERT_TRUE(broker.Ready());
    CVorPtr<IVorGlobalEventManager> events;
    ASSERT_TRUE(SUCCEEDED(CreateGlobalEventObject(GetVxModuleObject(), &events)));
    CEventRecorder recorder;
    // Subscribed before the helper exists, so that its first announcement cannot slip by.
    ASSERT_EQ(events->Subscribe(kAccountSignedInOutEvent, 1, &recorder), S_OK);

    peer = std::make_unique<logintest::CServerPeer>(
        std::vector<std::string>{"TARVOSERVERCHANNEL=" + GuidToStringA(kCmdBind)});
    ASSERT_EQ(peer->Line(), "ready");
    helper = std::make_unique<CLoginHelper>();
    ASSERT_EQ(helper->Initialize(kMainWindowClass), S_OK);
    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"gus", u"acct-g")), S_OK);
    // The text is event number, account id, SID and the flag from key 5, in the order OnEvent()
    // formats them.
    EXPECT_EQ(recorder.Next(), u"2 acct-g " + sid + u" 1");
    EXPECT_EQ(peer->Next().command, kCmdBind);
    peer->Answer(E_FAIL, nullptr);
    EXPECT_EQ(NextMessage().code, kSignInCodeBadBindReply);

    // A failed sign-in is not announced: the next event is that of the next success.
    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(E_FAIL, 0, u"gus", u"acct-h")), E_FAIL);
    EXPECT_EQ(NextMessage().message, kMsgSignInFailed);
    ASSERT_EQ(helper->OnSignInResult(2, SignInResult(S_OK, 0, u"gus", u"acct-i")), S_OK);
    EXPECT_EQ(recorder.Next(), u"2 acct-i " + sid + u" 1");
    EXPECT_EQ(peer->Next().command, kCmdBind);
    peer->Answer(E_FAIL, nullptr);
    EXPECT_EQ(NextMessage().code, kSignInCodeBadBindReply);
    // The helper is shut down first, so it can announce nothing more, and the subscription ends
    // while the recorder is still alive.
    helper->SetClosing(true);
    helper.reset();
    events->UnsubscribeAll();
}

// The engine's JSON value as a map of members.
class CFakeValue : public IEngineJsonValue {
public:
    // One class plays both levels: the outer value has a child and the inner one a text. The child
    // is not owned, so the test keeps it alive during the call.
    HRESULT GetMember(const char* name, IEngineJsonValue** member) override {
        if (std::string(name) != "listAccounts" || !child) {
            return HRESULT(0x80020006u);
        }
        *member = child;
        return S_OK;
    }
    HRESULT GetMemberText(const char* name, std::u16string& text) override {
        if (std::string(name) != "loggedOut" || !hasText) {
            return HRESULT(0x80020006u);
        }
        text = this->text;
        return S_OK;
    }
    HRESULT SetMemberInt(const char* name, int32_t value) override {
        // -100 records a write to the wrong member and -99 no write at all; neither can be
        // mistaken for a count.
        written = std::string(name) == "loggedOut" ? value : -100;
        return S_OK;
    }

    CFakeValue* child = nullptr;
    bool hasText = false;
    std::u16string text;
    int32_t written = -99;  // nothing written
};

TEST(DecrementLoggedOutCount, CountsDownTheSignedOutAccounts) {
    // Starts at 7, a value the function does not give here, so the 0 after a failed call shows
    // that the answer is reset even then.
    DWORD answer = 7;
    EXPECT_EQ(DecrementLoggedOutCount(nullptr, answer), E_INVALIDARG);
    EXPECT_EQ(answer, 0u);
    CFakeValue noListing;
    EXPECT_EQ(DecrementLoggedOutCount(&noListing, answer), HRESULT(0x80020006u));
    EXPECT_EQ(answer, 0u);

    // The answer is 1 while signed-out accounts remain and 2 when none does: "3" is written back
    // as 2 with answer 1, "1" as 0 with answer 2. "0" is not taken below zero, so nothing is
    // written. A missing text succeeds with answer 0, while an empty or non-numeric one is an
    // error.
    struct Case {
        bool hasText;
        const char16_t* text;
        HRESULT result;
        DWORD answer;
        int32_t written;
    } cases[] = {
        {false, u"", S_OK, 0, -99},        {true, u"3", S_OK, 1, 2},
        {true, u"2", S_OK, 1, 1},          {true, u"1", S_OK, 2, 0},
        {true, u"0", S_OK, 2, -99},        {true, u"x1", E_INVALIDARG, 0, -99},
        {true, u"", E_INVALIDARG, 0, -99},
    };
    for (const auto& c : cases) {
        CFakeValue listing;
        CFakeValue accounts;
        listing.child = &accounts;
        accounts.hasText = c.hasText;
        accounts.text = c.text;
        answer = 7;
        EXPECT_EQ(DecrementLoggedOutCount(&listing, answer), c.result) << c.hasText;
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(accounts.written, c.written);
    }
}

}  // namespace
