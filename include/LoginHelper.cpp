/*
 * Carries an account through sign-in: it takes the single sign-on result, records the account and
 * exchanges requests with the service over an IPC channel until the main window is told to close
 * or gets a message with a code. OnSignInResult starts the exchange with a bind, login or
 * re-authentication request; replies arrive through OnReply at OnCommandReply, whose handlers send
 * the next request or post a window message. Vaults still to be re-authenticated wait in
 * m_pendingVaults and go out one at a time. m_lock guards that list, the current account and the
 * closing flag. Initialize must have connected the channel before requests can be posted.
 */
#include "include/LoginHelper.h"

#include <charconv>
#include <vector>

#include "include/CatchConvention.h"
#include "include/DataObjectHelpers.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using NS_TARVO_UTILS::CopyWindowsUserName;
using NS_TARVO_UTILS::CUIUtils;
using NS_TARVO_UTILS::GetCurrentSessionId;
using NS_TARVO_UTILS::GetProcessUserSid;
using NS_TARVO_UTILS::kCmdDeleteAccountData;
using NS_TARVO_UTILS::kCmdReauthenticate;
using NS_TARVO_UTILS::kCmdRemoveAccount;
using NS_TARVO_UTILS::kServerChannelName;
using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("LoginHelper");
constexpr const WCHAR* kSourceFile = u"LoginHelper";

// Keys of the sign-in result.
constexpr DWORD kResultUserName = 0;
constexpr DWORD kResultAccountId = 7;
constexpr DWORD kResultCode = 8;
constexpr DWORD kResultErrorType = 9;

// Keys of the requests.
constexpr DWORD kReqSid = 0;
constexpr DWORD kReqAccountId = 1;
constexpr DWORD kReqVaultId = 2;
// Key 5 is text here but a bool in kReqDeleteData, and key 10 is text in kReqUserName but a list
// in kReqOtherVaults. What a key means depends on the command it is sent with.
constexpr DWORD kReqWinUserName = 5;
constexpr DWORD kReqDeleteData = 5;
constexpr DWORD kReqLoginUserName = 6;
constexpr DWORD kReqBindFlag = 7;
constexpr DWORD kReqProfileFolder = 8;
constexpr DWORD kReqLoginFlag = 9;
constexpr DWORD kReqUserName = 10;
constexpr DWORD kReqOtherVaults = 10;
constexpr DWORD kReqFolder = 12;
constexpr DWORD kReqReauthFlag = 15;

// Keys of the replies.
constexpr DWORD kRepSid = 0;
constexpr DWORD kRepAccountId = 1;
constexpr DWORD kRepUserName = 6;  // login reply; also the personal vault's key 6
constexpr DWORD kRepBindVaults = 8;
constexpr DWORD kRepBindUserName = 10;
constexpr DWORD kRepLoginResult = 11;
constexpr DWORD kRepState = 12;
constexpr DWORD kRepLoginVaults = 13;
// Shares key 13 with kRepLoginVaults: a number in a re-authentication reply, a vault list in a
// login reply.
constexpr DWORD kRepReauthResult = 13;
constexpr DWORD kRepReauthState = 17;

// Keys of a listed vault.
constexpr DWORD kBindVaultId = 0;
// The id sits under key 1 in a login reply's vaults, but under key 0 (kBindVaultId) in a bind
// reply's.
constexpr DWORD kLoginVaultId = 1;
constexpr DWORD kLoginVaultCanBind = 2;
constexpr DWORD kLoginVaultSkip = 4;

// Stands in m_pendingVaults like a vault id, but SendRebind looks up no vault name for it.
constexpr const WCHAR* kAllVaults = u"0";

// R is deduced from failure as well as from the body, so the two must agree in type:
// CountSignedOutAccounts passes DWORD(0) because its body returns a DWORD, not an HRESULT.
template <class R, class F>
R Guarded(LONG line, R failure, F&& body) {
    return CallRecordingFailures(kTrace, kSourceFile, line, failure, std::forward<F>(body));
}

// The sign-in code of the error type in key 9 of a sign-in result.
WPARAM CodeFromErrorType(int32_t errorType) {
    // An error type of 0 also ends in the default: that is the case where the sign-in itself
    // worked but a later step, such as posting the request, failed. Type 16 gives code 22.
    switch (errorType) {
        case 2:
            return 2;
        case 16:
            return 22;
        case 20:
            return 27;
        case 21:
            return 21;
        case 31:
            return 26;
        default:
            return kSignInCodeFailed;
    }
}

// The failure codes that the login, personal-vault and re-authentication
// replies share; 0 for another state.
WPARAM CodeFromSharedState(int32_t state) {
    // 0 means "no match" to the callers, which then try their own table or fall back to
    // kSignInCodeFailed, so no state may be mapped to code 0 here.
    switch (state) {
        case 9:
            return 4;
        case 10:
            return 12;
        case 11:
            return 13;
        case 13:
            return 3;
        default:
            return 0;
    }
}

// The failure code of a login reply's state.
WPARAM CodeFromLoginState(int32_t state) {
    // The shared table goes first. State 13 is answered there with 3; state 6 gets 0 there and
    // goes on to the switch, which gives 9. OnLoginReply handles states 1 to 5 itself, so they do
    // not reach this function.
    if (const WPARAM shared = CodeFromSharedState(state)) {
        return shared;
    }
    switch (state) {
        case 6:
            return 9;
        case 7:
            return 5;
        case 8:
            return 10;
        case 12:
            return 14;
        case 14:
            return 15;
        case 15:
            return 17;
        case 16:
            return 16;
        case 17:
            return 20;
        default:
            return kSignInCodeFailed;
    }
}

// Throws instead of returning null, so callers can fill the object without a check. Attach takes
// over the reference that the creation returned.
CVorPtr<IVorDataObject> NewDataObject() {
    CVorPtr<IVorDataObject> object;
    object.Attach(vxLib::CreateKeyValueCollection());
    if (!object) {
        ThrowResult(E_OUTOFMEMORY);
    }
    return object;
}

// Turns a failed write into an exception, so that a request lacking one of its fields is not sent.
// A failed write to the object counts as lack of memory; other failures keep their own code.
void Put(HRESULT hr) {
    if (FAILED(hr)) {
        ThrowResult(hr == VXDATA_E_WRITE ? E_OUTOFMEMORY : hr);
    }
}

void PutString(IVorDataObject* object, DWORD key, const std::u16string& text) {
    Put(DataObjectSetString(object, key, text.c_str()));
}

void PutBool(IVorDataObject* object, DWORD key, bool value) {
    if (!object->SetBool(key, value)) {
        ThrowResult(E_OUTOFMEMORY);
    }
}

// The string under key; false when it is absent or not text.
bool GetString(IVorDataObject* object, DWORD key, std::u16string& out) {
    CWideText text;
    // S_OK alone counts as found; absence is reported as E_UNEXPECTED. On false, out keeps what it
    // held, and a null object is allowed, so reply handlers can pass a missing reply straight in.
    if (!object || DataObjectGetString(object, key, text, E_UNEXPECTED) != S_OK || !text) {
        return false;
    }
    out = text.get();
    return true;
}

// A null object answers false without touching out, so the values callers preset (E_FAIL for a
// result, 0 for a state) stand when there is no reply.
bool GetInt(IVorDataObject* object, DWORD key, int32_t& out) {
    return object && DataObjectGetInt(object, key, out, E_UNEXPECTED) == S_OK;
}

// A new string value with one reference for a window message.
IVorString* NewStringValue(const std::u16string& text) {
    // The caller owns the returned reference and has to pass the pointer to PostToMainWindow as
    // handedOver, which settles who releases it.
    IVorString* value = vxLib::CreateStringFromWide(text.c_str());
    if (!value) {
        ThrowResult(E_OUTOFMEMORY);
    }
    return value;
}

// The SID of the process user and the Windows user name of the calling
// thread, which every request carries.
struct Caller {
    std::u16string sid;
    std::u16string winUserName;
};

// The SID is fetched first and stays in caller even when the user name then fails, so callers must
// go by the result and not by whether a field is filled.
HRESULT GetCaller(Caller& caller) {
    HRESULT hr = GetProcessUserSid(caller.sid);
    if (FAILED(hr)) {
        TraceError(kTrace, u"GetProcessUserSid failed: 0x%08X", DWORD(hr));
        return hr;
    }
    hr = CopyWindowsUserName(caller.winUserName);
    if (FAILED(hr)) {
        TraceError(kTrace, u"CopyWindowsUserName failed: 0x%08X", DWORD(hr));
    }
    return hr;
}

}  // namespace

// An unknown id returns false and leaves out unchanged.
bool LoadResourceString(UINT id, std::u16string& out) {
    switch (id) {
        case kIdsDefaultStatus:
            out = u"your account";
            return true;
        case kIdsStatusFormat:
            out = u"Setting up %s...";
            return true;
        case kIdsSsoServer:
            out = u"https://signin.tolvak.com/sso";
            return true;
        default:
            return false;
    }
}

// Empties out first, so that a list from an earlier call cannot be mistaken for this one's after a
// failure. A child that is not an indexed collection counts as absent.
bool DataObjectGetChildList(IVorDataObject* object, DWORD key,
                            CVorPtr<IVorIndexValueCollection>& out) {
    out.Release();
    CVorPtr<IVorBase> child;
    if (!object || !object->GetObject(key, &child) || !child) {
        return false;
    }
    return vxLib::QueryInto(child.Get(), IID_IVorIndexValueCollection, out);
}

// The holder's old helper is released before the new one is made, so on failure the holder is
// empty rather than unchanged.
bool CreateSsoHelper(CVorPtr<CSsoHelper>& holder, IVorObjectOwner* owner) {
    holder.Release();
    CSsoHelper* helper = nullptr;
    if (FAILED(CreateModuleObject(&helper, owner))) {
        return false;
    }
    holder.Attach(helper);
    return true;
}

bool CreateChannelClient(CVorPtr<IVorIpcClient>& holder) {
    holder.Release();
    IVorIpcClient* client = nullptr;
    // A success code without a client also counts as failure, so a true answer means that the
    // holder can be used.
    if (FAILED(CVorIpcClient::Create(&client)) || !client) {
        return false;
    }
    holder.Attach(client);
    return true;
}

// --- CLoginHelper -------------------------------------------------------------

CLoginHelper::CLoginHelper() = default;

// The channel was given this object as the receiver of replies (see SendRequest), so it is
// disconnected and released first, while the other members still exist.
CLoginHelper::~CLoginHelper() {
    if (m_channel) {
        m_channel->Disconnect();
        m_channel.Release();
    }
    m_events.Reset();
    ReleaseSsoHelper();
}

// May be called again: a channel or single sign-on helper that is already there is kept, and just
// the missing one is made. Failing to create either object ends the call at once, while a failed
// connection lets the remaining steps run.
HRESULT CLoginHelper::Initialize(const WCHAR* mainWindowClass) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!mainWindowClass) {
            return E_INVALIDARG;
        }
        m_mainWindowClass = mainWindowClass;
        // A service that is not there yet leaves the rest usable; the first
        // failure is the answer, and a later call tries the channel again.
        HRESULT result = S_OK;
        if (!m_channel) {
            if (!CreateChannelClient(m_channel)) {
                return E_OUTOFMEMORY;
            }
            const HRESULT hr = m_channel->Connect(kServerChannelName);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Initialize: connecting to %s failed: 0x%08X",
                           kServerChannelName, DWORD(hr));
                // A null m_channel is what makes a later call try again, and what makes
                // SendRequest answer E_UNEXPECTED until then.
                m_channel.Release();
                result = hr;
            }
        }
        if (!m_sso) {
            std::u16string server;
            if (!CreateSsoHelper(m_sso, nullptr) || !LoadResourceString(kIdsSsoServer, server)) {
                return E_OUTOFMEMORY;
            }
            const HRESULT hr = m_sso->SetServerUrl(server.c_str(), false);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Initialize: SetServerUrl failed: 0x%08X", DWORD(hr));
                // Keeps an earlier channel failure as the answer; this failure is returned only
                // when nothing went wrong before it.
                result = SUCCEEDED(result) ? hr : result;
            }
        }
        // With m_skipEvent set the event connection is not opened, and NotifySignedIn in turn
        // raises nothing.
        if (!m_skipEvent) {
            const HRESULT hr = m_events.Connect();
            if (FAILED(hr)) {
                TraceError(kTrace, u"Initialize: global events: 0x%08X", DWORD(hr));
                result = SUCCEEDED(result) ? hr : result;
            }
        }
        return result;
    });
}

// The queue is cancelled while the helper is still held. A second call finds m_sso empty and does
// nothing, so the destructor can call this at any time.
void CLoginHelper::ReleaseSsoHelper() {
    if (m_sso) {
        m_sso->CancelQueue();
        m_sso.Release();
    }
}

// Once set, OnSignInResult, NotifySignedIn and OnCommandReply answer E_ABORT, so replies that
// still arrive start no further request or message.
void CLoginHelper::SetClosing(bool closing) {
    std::lock_guard lock(m_lock);
    m_closing = closing;
}

bool CLoginHelper::IsClosing() {
    std::lock_guard lock(m_lock);
    return m_closing;
}

// Both strings are read under one lock, so that the id and the name come from the same
// StoreAccount call.
void CLoginHelper::CopyAccount(std::u16string& accountId, std::u16string& userName) {
    std::lock_guard lock(m_lock);
    accountId = m_accountId;
    userName = m_userName;
}

void CLoginHelper::StoreAccount(const std::u16string& accountId, const std::u16string& userName) {
    std::lock_guard lock(m_lock);
    m_accountId = accountId;
    m_userName = userName;
}

// A null result or an unknown kind is refused without a message to the window. Otherwise success
// needs both fields present, a code that is not a failure and error type 0. A code of 0 with type
// 0 stores the account, raises the event and sends the first request; a code of 0 with type 16
// posts code 22.
HRESULT CLoginHelper::OnSignInResult(DWORD kind, IVorDataObject* result) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (IsClosing()) {
            return E_ABORT;
        }
        if (!result || (kind != kSsoSignInUser && kind != kSsoSignInToken)) {
            TraceError(kTrace, u"OnSignInResult: kind %lu, result %s", kind,
                       result ? u"given" : u"none");
            return E_INVALIDARG;
        }
        int32_t code = E_FAIL;
        int32_t errorType = 1;
        const bool haveCode = GetInt(result, kResultCode, code);
        const bool haveType = GetInt(result, kResultErrorType, errorType);
        // Nothing is written, announced or sent for a sign-in that failed.
        const bool failed = !haveCode || !haveType || FAILED(code) || errorType != 0;

        // Clearing the flag makes this a one-time answer: the next failed token sign-in takes the
        // general path below. S_OK is returned because the failure has already been posted.
        if (kind == kSsoSignInToken && failed && m_installToken) {
            PostToMainWindow(kMsgSignInFailed, kSignInCodeInstallToken, 0, nullptr);
            m_installToken = false;
            return S_OK;
        }

        HRESULT hr = failed ? E_FAIL : S_OK;
        if (!failed) {
            std::u16string userName;
            std::u16string accountId;
            Caller caller;
            if (!GetString(result, kResultUserName, userName) ||
                !GetString(result, kResultAccountId, accountId)) {
                hr = E_UNEXPECTED;
            } else {
                hr = GetCaller(caller);
            }
            // Built before hr is looked at, so both strings may still be empty here; the key is
            // used only after a check of hr.
            CUserSettingsKey accountKey(caller.sid.c_str(), accountId.c_str());
            bool signedIn = false;
            // An account that is signed in already needs no request: the window is closed, and
            // neither the stored account nor the settings are changed.
            if (SUCCEEDED(hr) && kind == kSsoSignInToken &&
                accountKey.GetLoginState(signedIn) == S_OK && signedIn) {
                PostToMainWindow(WM_CLOSE, 0, 0, nullptr);
                return S_OK;
            }
            if (SUCCEEDED(hr)) {
                // Must come before the requests below, since RebindNextVault reads the account id
                // and user name back from the members.
                StoreAccount(accountId, userName);
                hr = accountKey.SetUserNameAndLoginState(userName, false);
            }
            if (SUCCEEDED(hr)) {
                // The result is dropped on purpose of the flow: a failed event is traced, and the
                // sign-in goes on.
                NotifySignedIn(accountId);
                hr = kind == kSsoSignInUser ? RebindAll() : SendBindOrLogin(accountId, userName);
            }
        }

        // Reported for success and failure alike, but only for the user kind; a token sign-in
        // reports nothing.
        if (kind == kSsoSignInUser) {
            CStatReporterHelper::ReportServerCallStat(1, FAILED(code) ? 1 : 0, 0,
                                                      uint32_t(errorType), 0);
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"OnSignInResult: kind %lu, result 0x%08X, error type %d: 0x%08X",
                       kind, DWORD(code), errorType, DWORD(hr));
            // The kind selects the message and the error type selects the code. When a step after
            // a good sign-in failed, the type is 0 and the code becomes kSignInCodeFailed.
            PostToMainWindow(kind == kSsoSignInUser ? kMsgReauthenticateFailed : kMsgSignInFailed,
                             CodeFromErrorType(errorType), 0, nullptr);
        }
        return hr;
    });
}

// S_FALSE tells that events are switched off and none was raised. Failures to fill the data object
// are thrown, not returned, so the caller has to run inside Guarded, as OnSignInResult does.
HRESULT CLoginHelper::NotifySignedIn(const std::u16string& accountId) {
    if (IsClosing()) {
        return E_ABORT;
    }
    if (m_skipEvent) {
        return S_FALSE;
    }
    Caller caller;
    HRESULT hr = GetProcessUserSid(caller.sid);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> data = NewDataObject();
    PutBool(data, 5, true);
    PutString(data, 1, accountId);
    PutString(data, 0, caller.sid);
    hr = m_events.RaiseEvent(kAccountSignedInOutEvent, data, kGlobalEventDefaultNumber, false);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"NotifySignedIn: raising the event failed: 0x%08X", DWORD(hr));
    }
    return hr;
}

// Success means only that the request was posted; its outcome comes later through OnReply, because
// this object is passed as the receiver.
HRESULT CLoginHelper::SendRequest(REFGUID commandId, IVorDataObject* request) {
    if (!m_channel) {
        return E_UNEXPECTED;
    }
    const HRESULT hr = m_channel->PostRequest(commandId, request, this);
    if (FAILED(hr)) {
        TraceError(kTrace, u"posting %s failed: 0x%08X", GuidToString(commandId), DWORD(hr));
    }
    return hr;
}

// m_loginInsteadOfBind selects the command. The user name goes under key 10 in a bind request but
// under key 6 in a login request, where key 10 holds the other accounts' vaults.
HRESULT CLoginHelper::SendBindOrLogin(const std::u16string& accountId,
                                      const std::u16string& userName) {
    Caller caller;
    HRESULT hr = GetCaller(caller);
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> request = NewDataObject();
    if (!m_loginInsteadOfBind) {
        PutString(request, kReqAccountId, accountId);
        PutString(request, kReqSid, caller.sid);
        PutString(request, kReqUserName, userName);
        PutString(request, kReqWinUserName, caller.winUserName);
        PutBool(request, kReqBindFlag, true);
        return SendRequest(kCmdBind, request);
    }
    std::u16string profile;
    hr = CUIUtils::GetUserProfileFolder(profile);
    if (FAILED(hr)) {
        return hr;
    }
    PutString(request, kReqAccountId, accountId);
    PutString(request, kReqLoginUserName, userName);
    PutBool(request, kReqLoginFlag, true);
    PutString(request, kReqSid, caller.sid);
    PutString(request, kReqWinUserName, caller.winUserName);
    PutString(request, kReqProfileFolder, profile);
    CVorPtr<IVorIndexValueCollection> others;
    hr = CollectOtherAccountsVaults(accountId, others);
    if (FAILED(hr)) {
        return hr;
    }
    // The key is left out altogether when no other account has a vault; no empty list is sent.
    if (others && !request->SetObject(kReqOtherVaults, others)) {
        ThrowResult(E_OUTOFMEMORY);
    }
    return SendRequest(kCmdLogin, request);
}

// Gathers the vault ids of the user's accounts other than accountId, compared without regard to
// case. With accounts A (vaults 1 and 2), B and C (none), signing in B gives the list 1, 2. A
// vault found under two accounts is listed twice.
HRESULT CLoginHelper::CollectOtherAccountsVaults(const std::u16string& accountId,
                                                 CVorPtr<IVorIndexValueCollection>& list) {
    list.Release();
    Caller caller;
    HRESULT hr = GetProcessUserSid(caller.sid);
    if (FAILED(hr)) {
        return hr;
    }
    CUserSettings user(caller.sid.c_str());
    std::vector<std::u16string> accounts;
    if (FAILED(user.EnumAccounts(accounts))) {
        return S_OK;  // no accounts, no list
    }
    for (const auto& other : accounts) {
        if (EqualsNoCase(other, accountId)) {
            continue;
        }
        CUserSettingsKey key(caller.sid.c_str(), other.c_str());
        std::vector<std::u16string> vaults;
        if (FAILED(key.EnumSubKeys(vaults))) {
            // An account whose vaults cannot be listed is passed over, and the others still count.
            continue;
        }
        for (const auto& vault : vaults) {
            // Created at the first vault found, so a null list with S_OK means that there are
            // none.
            if (!list) {
                list.Attach(vxLib::CreateIndexValueCollection());
                if (!list) {
                    ThrowResult(E_OUTOFMEMORY);
                }
            }
            if (!list->AppendStringW(vault.c_str())) {
                ThrowResult(E_OUTOFMEMORY);
            }
        }
    }
    return S_OK;
}

// Drops what an earlier sequence left waiting and queues the single entry kAllVaults, so the
// sequence is one request long unless a later reply adds vaults.
HRESULT CLoginHelper::RebindAll() {
    {
        std::lock_guard lock(m_lock);
        m_pendingVaults.clear();
        m_pendingVaults.insert(kAllVaults);
    }
    return RebindNextVault();
}

// Sends one waiting entry; OnRebindSucceeded calls this again for the next. The entry and the
// account are copied under the lock, and the request is built and posted after it is released.
HRESULT CLoginHelper::RebindNextVault() {
    std::u16string vaultId;
    std::u16string accountId;
    std::u16string userName;
    {
        std::lock_guard lock(m_lock);
        // An empty list is a failure, not a finished sequence: callers that may have reached the
        // end check first, as OnRebindSucceeded does. A bind reply without a usable vault
        // therefore ends in a failure message.
        if (m_pendingVaults.empty()) {
            return E_FAIL;
        }
        vaultId = *m_pendingVaults.begin();
        // Removed before it is sent, so a failed request does not put the entry back.
        m_pendingVaults.erase(m_pendingVaults.begin());
        accountId = m_accountId;
        userName = m_userName;
    }
    std::u16string folder;
    const HRESULT hr = CUIUtils::GetUserProfileFolder(folder);
    if (FAILED(hr)) {
        return hr;
    }
    return SendRebind(accountId.c_str(), userName.c_str(), vaultId.c_str(), folder.c_str());
}

// folder may be null, and its key is then left out; the other three strings are required.
HRESULT CLoginHelper::SendRebind(const WCHAR* accountId, const WCHAR* userName,
                                 const WCHAR* vaultId, const WCHAR* folder) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!accountId || !userName || !vaultId) {
            return E_INVALIDARG;
        }
        Caller caller;
        HRESULT hr = GetCaller(caller);
        if (FAILED(hr)) {
            return hr;
        }
        std::u16string vaultName;
        // A single vault must have a name that can be read, or nothing is sent. For kAllVaults the
        // name stays empty, and ShowStatusText then shows its default text.
        if (!EqualsNoCase(vaultId, kAllVaults)) {
            CVaultSettings vault(caller.sid.c_str(), accountId, vaultId);
            hr = vault.GetVaultName(vaultName);
            if (FAILED(hr) || vaultName.empty()) {
                TraceError(kTrace, u"SendRebind: no name for vault %s: 0x%08X", vaultId, DWORD(hr));
                return FAILED(hr) ? hr : E_FAIL;
            }
        }
        ShowStatusText(vaultName);
        CVorPtr<IVorDataObject> request = NewDataObject();
        PutString(request, kReqSid, caller.sid);
        PutString(request, kReqAccountId, accountId);
        PutString(request, kReqWinUserName, caller.winUserName);
        PutString(request, kReqUserName, userName);
        if (folder) {
            PutString(request, kReqFolder, folder);
        }
        PutString(request, kReqVaultId, vaultId);
        PutBool(request, kReqReauthFlag, true);
        return SendRequest(kCmdReauthenticate, request);
    });
}

HRESULT CLoginHelper::SendDeleteAccountData(const WCHAR* accountId, bool deleteData) {
    return SendAccountCommand(kCmdDeleteAccountData, accountId, &deleteData);
}

HRESULT CLoginHelper::SendRemoveAccount(const WCHAR* accountId) {
    return SendAccountCommand(kCmdRemoveAccount, accountId, nullptr);
}

// deleteData is a pointer so that "false" differs from "not part of this command":
// SendRemoveAccount passes null and its request carries no key 5, while SendDeleteAccountData
// sends the key with either value. It is read during the call and not kept.
HRESULT CLoginHelper::SendAccountCommand(REFGUID commandId, const WCHAR* accountId,
                                         const bool* deleteData) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!accountId) {
            return E_INVALIDARG;
        }
        Caller caller;
        HRESULT hr = GetProcessUserSid(caller.sid);
        if (FAILED(hr)) {
            return hr;
        }
        // The account is signed out of the single sign-on service first.
        if (m_sso) {
            // No outcome is checked here; the request to the service follows in either case.
            m_sso->SignOutAccount(accountId);
        }
        CVorPtr<IVorDataObject> request = NewDataObject();
        PutString(request, kReqSid, caller.sid);
        PutString(request, kReqAccountId, accountId);
        if (deleteData) {
            PutBool(request, kReqDeleteData, *deleteData);
        }
        return SendRequest(commandId, request);
    });
}

// Without a main window there is nothing to update, and that counts as success. An empty text is
// replaced by the default, so it gives "Setting up your account...".
HRESULT CLoginHelper::ShowStatusText(const std::u16string& text) {
    if (!m_mainWindowClass || !FindWindowW(m_mainWindowClass, nullptr)) {
        return S_OK;
    }
    std::u16string shown = text;
    std::u16string format;
    if ((shown.empty() && !LoadResourceString(kIdsDefaultStatus, shown)) ||
        !LoadResourceString(kIdsStatusFormat, format)) {
        return E_FAIL;
    }
    std::u16string status;
    if (!TryFormatW(status, format, shown)) {
        return E_FAIL;
    }
    PostText(kMsgStatusText, status);
    return S_OK;
}

void CLoginHelper::PostText(UINT message, const std::u16string& text) {
    IVorString* value = NewStringValue(text);
    // The cast to IVorBase comes before the cast to an integer because the pointer value may
    // differ between interfaces; the window has to turn the number back into an IVorBase pointer.
    // The same object is passed as handedOver.
    PostToMainWindow(message, reinterpret_cast<WPARAM>(static_cast<IVorBase*>(value)), 0, value);
}

// Settles the ownership of an object whose pointer travels in wParam or lParam. If the message was
// posted, the reference belongs to the window that receives it; if not, or if there is no window
// class, it is released here. Callers must not touch the object after this call.
void CLoginHelper::PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam,
                                    IVorBase* handedOver) {
    bool posted = false;
    if (m_mainWindowClass) {
        CUIUtils::PostToWindowClass(m_mainWindowClass, message, wParam, lParam, &posted);
    }
    if (!posted && handedOver) {
        handedOver->Release();
    }
}

void CLoginHelper::OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) {
    OnCommandReply(commandId, result, reply);
}

// Picks the handler by command id. The handlers for re-authentication, login and personal vault
// get just the reply, because they read their result or state from its keys.
void CLoginHelper::OnCommandReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) {
    Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (IsClosing()) {
            TraceInfo(kTrace, u"OnCommandReply: closing, %s dropped", GuidToString(commandId));
            return E_ABORT;
        }
        if (commandId == kCmdReauthenticate) {
            // Only S_OK carries the sequence on. After a failure OnRebindReply has dealt with the
            // reply, and no further vault is sent.
            if (OnRebindReply(reply) == S_OK) {
                OnRebindSucceeded();
            }
        } else if (commandId == kCmdBind) {
            OnBindReply(result, reply);
        } else if (commandId == kCmdDeleteAccountData) {
            PostToMainWindow(kMsgDeleteAccountDataDone, 0, 0, nullptr);
        } else if (commandId == kCmdStartSessionVaults) {
            // The posted message is handled after this call has returned, so it needs a reference
            // of its own. PostToMainWindow releases that one if the post fails.
            if (reply) {
                reply->AddRef();
            }
            // The step through uint32_t stops sign extension: where WPARAM has 64 bits, 0x80004005
            // arrives as 0x0000000080004005.
            PostToMainWindow(kMsgStartVaultsReply, WPARAM(uint32_t(result)),
                             reinterpret_cast<LPARAM>(static_cast<IVorBase*>(reply)), reply);
        } else if (commandId == kCmdLogin) {
            OnLoginReply(reply);
        } else if (commandId == kCmdPersonalVault) {
            OnPersonalVaultReply(reply);
        } else {
            // Replies to kCmdRemoveAccount end here too: that command has no branch above.
            TraceInfo(kTrace, u"OnCommandReply: %s ignored (0x%08X)", GuidToString(commandId),
                      DWORD(result));
        }
        return S_OK;
    });
}

// With vaults still waiting the next one is sent and nothing is shown yet. After the last one the
// window gets exactly one message: kMsgSignedInOthersSignedOut with the account id if some account
// is signed out, or else WM_CLOSE.
void CLoginHelper::OnRebindSucceeded() {
    bool pending = false;
    {
        std::lock_guard lock(m_lock);
        pending = !m_pendingVaults.empty();
    }
    if (pending) {
        if (FAILED(RebindNextVault())) {
            PostToMainWindow(kMsgSignInFailed, kSignInCodeFailed, 0, nullptr);
        }
        return;
    }
    std::u16string accountId;
    std::u16string userName;
    CopyAccount(accountId, userName);
    std::u16string sid;
    if (SUCCEEDED(GetProcessUserSid(sid)) && CountSignedOutAccounts(sid.c_str()) > 0) {
        IVorString* value = NewStringValue(accountId);
        PostToMainWindow(kMsgSignedInOthersSignedOut,
                         reinterpret_cast<WPARAM>(static_cast<IVorBase*>(value)), 0, value);
        return;
    }
    // The result is not looked at, so the window closes even when the tutorial could not be shown.
    ShowTutorialOnce(accountId.c_str());
    PostToMainWindow(WM_CLOSE, 0, 0, nullptr);
}

// Turns the vaults of the reply into the waiting list and sends the first. The bind has no
// sequence of its own before this point, so each failure here is posted with
// kSignInCodeBadBindReply.
void CLoginHelper::OnBindReply(HRESULT result, IVorDataObject* reply) {
    if (FAILED(result) || !reply) {
        TraceError(kTrace, u"bind failed: 0x%08X", DWORD(result));
        PostToMainWindow(kMsgSignInFailed, kSignInCodeBadBindReply, 0, nullptr);
        return;
    }
    std::u16string accountId;
    std::u16string userName;
    CVorPtr<IVorIndexValueCollection> vaults;
    if (!GetString(reply, kRepAccountId, accountId) ||
        !GetString(reply, kRepBindUserName, userName) ||
        !DataObjectGetChildList(reply, kRepBindVaults, vaults)) {
        // Without them there is nothing to re-authenticate: the sign-in ends here.
        TraceError(kTrace, u"bind reply without account id, user name or vault list");
        PostToMainWindow(kMsgSignInFailed, kSignInCodeBadBindReply, 0, nullptr);
        return;
    }
    // A set, so a vault listed twice is re-authenticated once.
    std::set<std::u16string> ids;
    const DWORD count = vaults->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        CVorPtr<IVorBase> element;
        CVorPtr<IVorDataObject> vault;
        uint64_t vaultId = 0;
        if (!vaults->GetObject(i, &element) ||
            !vxLib::QueryInto(element.Get(), IID_IVorDataObject, vault) ||
            DataObjectGetQword(vault, kBindVaultId, vaultId, E_UNEXPECTED) != S_OK) {
            // One unreadable vault does not end the sign-in, unlike in OnBindVaultList, where it
            // does.
            TraceWarning(kTrace, u"bind reply: vault %lu skipped", i);
            continue;
        }
        ids.insert(FormatW(u"%I64u", vaultId));
    }
    {
        // The account and its vaults change under one lock, so RebindNextVault cannot pair a vault
        // with the previous account. The ids are added to entries already waiting.
        std::lock_guard lock(m_lock);
        m_accountId = accountId;
        m_userName = userName;
        m_pendingVaults.insert(ids.begin(), ids.end());
    }
    if (FAILED(RebindNextVault())) {
        PostToMainWindow(kMsgSignInFailed, kSignInCodeBadBindReply, 0, nullptr);
    }
}

// S_OK lets the sequence go on. A missing reply keeps the preset E_FAIL and fails the sign-in,
// while a reply with a good result still needs a state and an account id.
HRESULT CLoginHelper::OnRebindReply(IVorDataObject* reply) {
    int32_t result = E_FAIL;
    GetInt(reply, kRepReauthResult, result);
    if (FAILED(result)) {
        FailSignIn(kSignInCodeFailed, reply);
        return result;
    }
    int32_t state = 0;
    std::u16string accountId;
    if (!GetInt(reply, kRepReauthState, state)) {
        FailSignIn(kSignInCodeFailed, reply);
        return E_INVALIDARG;
    }
    if (!GetString(reply, kRepAccountId, accountId)) {
        TraceError(kTrace, u"re-authentication reply without account id");
        return E_INVALIDARG;
    }
    WPARAM code = CodeFromSharedState(state);
    switch (state) {
        case 1:
            return S_OK;
        case 16:
            code = 16;
            break;
        case 12:
        case 14:
        // These three states end the sign-in only when the account has no vault left: if others
        // are waiting or are in the settings, S_OK moves on to the next. Otherwise state 12 gives
        // code 14, state 14 gives 15 and state 15 gives 17, the same pairs as in
        // CodeFromLoginState.
        case 15: {
            std::u16string sid;
            GetString(reply, kRepSid, sid);
            if (!HasNoLocalVaults(sid, accountId)) {
                return S_OK;
            }
            code = state == 12 ? 14 : state == 14 ? 15 : 17;
            break;
        }
        default:
            // A shared state keeps its code, such as 4 for state 9; a state known to neither table
            // becomes kSignInCodeFailed.
            code = code != 0 ? code : kSignInCodeFailed;
            break;
    }
    FailSignIn(code, reply);
    return E_FAIL;
}

// State 1 ends the sign-in, 2 asks for a personal vault, 3 and 5 post a notice, 4 starts
// re-authenticating the listed vaults, and other states fail with their code.
void CLoginHelper::OnLoginReply(IVorDataObject* reply) {
    int32_t result = E_FAIL;
    GetInt(reply, kRepLoginResult, result);
    int32_t state = 0;
    if (FAILED(result) || !GetInt(reply, kRepState, state)) {
        FailSignIn(kSignInCodeFailed, reply);
        return;
    }
    std::u16string accountId;
    // The id is optional here: if it is absent in state 1, ShowTutorialOnce refuses the empty
    // string and the window still closes.
    GetString(reply, kRepAccountId, accountId);
    switch (state) {
        case 1:
            ShowTutorialOnce(accountId.c_str());
            PostToMainWindow(WM_CLOSE, 0, 0, nullptr);
            return;
        case 2: {
            // The text under key 6 of the reply goes back unchanged under key 6 of the next
            // request.
            std::u16string key6;
            Caller caller;
            std::u16string profile;
            if (!GetString(reply, kRepUserName, key6) || FAILED(GetCaller(caller)) ||
                FAILED(CUIUtils::GetUserProfileFolder(profile))) {
                FailSignIn(kSignInCodeFailed, reply);
                return;
            }
            ShowStatusText(std::u16string());
            CVorPtr<IVorDataObject> request = NewDataObject();
            PutString(request, kReqAccountId, accountId);
            PutString(request, kReqLoginUserName, key6);
            PutString(request, kReqSid, caller.sid);
            PutString(request, kReqWinUserName, caller.winUserName);
            PutString(request, kReqProfileFolder, profile);
            if (FAILED(SendRequest(kCmdPersonalVault, request))) {
                FailSignIn(kSignInCodeFailed, reply);
            }
            return;
        }
        case 3:
        case 5:
            PostSignInNotice(kSignInCodeNotice, reply);
            return;
        case 4:
            if (FAILED(OnBindVaultList(reply))) {
                FailSignIn(kSignInCodeFailed, reply);
            }
            return;
        default:
            FailSignIn(CodeFromLoginState(state), reply);
            return;
    }
}

// A missing reply leaves the state at 0, which is in no table, so it fails with kSignInCodeFailed.
void CLoginHelper::OnPersonalVaultReply(IVorDataObject* reply) {
    int32_t state = 0;
    GetInt(reply, kRepState, state);
    if (state != 1) {
        const WPARAM code = CodeFromSharedState(state);
        FailSignIn(code != 0 ? code : kSignInCodeFailed, reply);
        return;
    }
    std::u16string accountId;
    // Falls back on the account stored at sign-in when the reply names none.
    if (!GetString(reply, kRepAccountId, accountId)) {
        std::u16string userName;
        CopyAccount(accountId, userName);
    }
    ShowTutorialOnce(accountId.c_str());
    PostToMainWindow(WM_CLOSE, 0, 0, nullptr);
}

// Queues the vaults that can be bound and are not marked to be skipped, then sends the first. A
// vault that cannot be read fails the whole list, and so does a list that leaves nothing waiting,
// since RebindNextVault then answers E_FAIL.
HRESULT CLoginHelper::OnBindVaultList(IVorDataObject* reply) {
    CVorPtr<IVorIndexValueCollection> vaults;
    if (!DataObjectGetChildList(reply, kRepLoginVaults, vaults)) {
        TraceError(kTrace, u"login reply without its vault list");
        return E_FAIL;
    }
    std::u16string accountId;
    std::u16string userName;
    // The stored account is replaced only when the reply has both parts; otherwise the requests go
    // out for the account stored before.
    if (GetString(reply, kRepAccountId, accountId) && GetString(reply, kRepUserName, userName)) {
        StoreAccount(accountId, userName);
    }
    std::set<std::u16string> ids;
    const DWORD count = vaults->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        CVorPtr<IVorBase> element;
        CVorPtr<IVorDataObject> vault;
        bool skip = false;
        bool canBind = false;
        uint64_t vaultId = 0;
        if (!vaults->GetObject(i, &element) ||
            !vxLib::QueryInto(element.Get(), IID_IVorDataObject, vault) ||
            DataObjectGetByte(vault, kLoginVaultSkip, skip, E_UNEXPECTED) != S_OK ||
            DataObjectGetByte(vault, kLoginVaultCanBind, canBind, E_UNEXPECTED) != S_OK) {
            TraceError(kTrace, u"login reply: vault %lu cannot be read", i);
            return E_FAIL;
        }
        // Tested before the id is read, so a vault that is passed over may lack one.
        if (skip || !canBind) {
            continue;
        }
        if (DataObjectGetQword(vault, kLoginVaultId, vaultId, E_UNEXPECTED) != S_OK) {
            TraceError(kTrace, u"login reply: vault %lu has no id", i);
            return E_FAIL;
        }
        ids.insert(FormatW(u"%I64u", vaultId));
    }
    {
        std::lock_guard lock(m_lock);
        m_pendingVaults.insert(ids.begin(), ids.end());
    }
    return RebindNextVault();
}

// Ends the sequence: undoes the account at the service, empties the waiting list and posts the
// code. A null reply is allowed; no request is sent then, and the message carries 0 instead of an
// account id.
void CLoginHelper::FailSignIn(WPARAM code, IVorDataObject* reply) {
    m_noticePosted = false;
    std::u16string sid;
    std::u16string accountId;
    const bool haveSid = GetString(reply, kRepSid, sid);
    const bool haveAccount = GetString(reply, kRepAccountId, accountId);
    if (haveSid && haveAccount) {
        // Has to run before the list is cleared below: vaults still waiting make HasNoLocalVaults
        // answer false, so the account is removed without a request to delete its data. After
        // clearing, the same case could lead to the deletion.
        if (HasNoLocalVaults(sid, accountId)) {
            SendDeleteAccountData(accountId.c_str(), true);
        } else {
            SendRemoveAccount(accountId.c_str());
        }
    }
    {
        // The sequence ends here: no later sign-in re-authenticates its vaults.
        std::lock_guard lock(m_lock);
        m_pendingVaults.clear();
    }
    // The window gets the account id as a string object in lParam, or 0 when the reply had none,
    // and so must test for 0.
    IVorString* value = haveAccount ? NewStringValue(accountId) : nullptr;
    PostToMainWindow(kMsgSignInFailed, code,
                     reinterpret_cast<LPARAM>(static_cast<IVorBase*>(value)), value);
}

// Posts the same message as FailSignIn, but sends no request to the service and leaves the waiting
// vaults alone. m_noticePosted tells the two cases apart afterwards.
void CLoginHelper::PostSignInNotice(WPARAM code, IVorDataObject* reply) {
    m_noticePosted = true;
    std::u16string accountId;
    IVorString* value =
        GetString(reply, kRepAccountId, accountId) ? NewStringValue(accountId) : nullptr;
    PostToMainWindow(kMsgSignInFailed, code,
                     reinterpret_cast<LPARAM>(static_cast<IVorBase*>(value)), value);
}

bool CLoginHelper::HasNoLocalVaults(const std::u16string& userSid,
                                    const std::u16string& accountId) {
    {
        std::lock_guard lock(m_lock);
        // Vaults waiting for re-authentication count as present even if the settings do not list
        // them yet. The list is not kept per account, so an entry in it answers false for
        // whichever account is asked about.
        if (!m_pendingVaults.empty()) {
            return false;
        }
    }
    CUserSettingsKey key(userSid.c_str(), accountId.c_str());
    std::vector<std::u16string> vaults;
    key.EnumSubKeys(vaults);
    return vaults.empty();
}

// --- Free functions -------------------------------------------------------------

DWORD CountSignedOutAccounts(const WCHAR* userSid) {
    // A null SID, or accounts that cannot be listed, gives 0, which OnRebindSucceeded takes as "no
    // account is signed out".
    return Guarded(__LINE__, DWORD(0), [&]() -> DWORD {
        if (!userSid) {
            return 0;
        }
        CUserSettings user(userSid);
        std::vector<std::u16string> accounts;
        if (FAILED(user.EnumAccounts(accounts))) {
            return 0;
        }
        DWORD count = 0;
        for (const auto& account : accounts) {
            CUserSettingsKey key(userSid, account.c_str());
            // Preset to true, and S_OK is required as well, so an account whose state cannot be
            // read is not counted. One signed in, one signed out and one unreadable give 1.
            bool signedIn = true;
            if (key.GetLoginState(signedIn) == S_OK && !signedIn) {
                ++count;
            }
        }
        return count;
    });
}

HRESULT ShowUIObject(REFGUID objectId, DWORD showFlag) {
    // The channel name is made from the current session id, so the request goes to the UI of this
    // session. The connection is separate from CLoginHelper's and lasts for this one request.
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        const std::u16string channelName = FormatW(kSessionUIChannelFormat, GetCurrentSessionId());
        CVorPtr<IVorIpcClient> channel;
        if (!CreateChannelClient(channel)) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = channel->Connect(channelName.c_str());
        if (FAILED(hr)) {
            TraceError(kTrace, u"ShowUIObject: %s: 0x%08X", channelName, DWORD(hr));
            return hr;
        }
        CVorPtr<IVorDataObject> request = NewDataObject();
        if (!request->SetGuid(1, &objectId)) {
            ThrowResult(E_OUTOFMEMORY);
        }
        CVorPtr<IVorDataObject> reply;
        // Send, unlike PostRequest, gives its result and reply to this call, so the channel can be
        // disconnected right after it, on success and failure alike.
        hr = channel->Send(kCmdShowUIObject, request, &reply);
        channel->Disconnect();
        if (FAILED(hr)) {
            TraceError(kTrace, u"ShowUIObject %s (show %lu) failed: 0x%08X", GuidToString(objectId),
                       showFlag, DWORD(hr));
        }
        return hr;
    });
}

// The flag is not stored per account: once set, it stops the tutorial for other accounts too. The
// account id is only required to be non-empty.
HRESULT ShowTutorialOnce(const WCHAR* accountId) {
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        if (!accountId || !*accountId) {
            return E_INVALIDARG;
        }
        CSettingsAccess settings;
        DWORD shown = 0;
        const HRESULT read = settings.GetDword(u"\\KX", u"TutorialShown", shown);
        // A flag that cannot be read counts as not set, so the tutorial is then shown.
        if (SUCCEEDED(read) && shown != 0) {
            return S_OK;
        }
        HRESULT hr = ShowUIObject(kTutorialObjectId, 1);
        if (FAILED(hr)) {
            return hr;
        }
        // Written only after the tutorial was shown, so a failed attempt is repeated at the next
        // sign-in.
        return settings.SetDword(u"\\KX", u"TutorialShown", 1, true);
    });
}

// Lowers the "loggedOut" count by one and reports in answer what is left: 1 when some remain, 2
// when none do, 0 when the count is absent or the call fails. A count of 3 is stored as 2 with
// answer 1; a count of 1 is stored as 0 with answer 2.
HRESULT DecrementLoggedOutCount(IEngineJsonValue* listing, DWORD& answer) {
    answer = 0;
    if (!listing) {
        return E_INVALIDARG;
    }
    return Guarded(__LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        IEngineJsonValue* accounts = nullptr;
        HRESULT hr = listing->GetMember("listAccounts", &accounts);
        if (FAILED(hr) || !accounts) {
            return FAILED(hr) ? hr : E_FAIL;
        }
        std::u16string text;
        // A listing without the count is not an error: S_OK with answer 0.
        if (FAILED(accounts->GetMemberText("loggedOut", text))) {
            return S_OK;
        }
        std::string digits;
        for (char16_t c : text) {
            // Characters outside ASCII become '?', which from_chars does not accept, so they make
            // the check below fail instead of being cut down to a digit.
            digits += c < 0x80 ? char(c) : '?';
        }
        int32_t count = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), count);
        // The whole text must be one number: "2x" stops early, an empty text has no digits, and a
        // value beyond int32_t is reported as out of range. All three are refused.
        if (error != std::errc() || end != digits.data() + digits.size()) {
            TraceError(kTrace, u"DecrementLoggedOutCount: \"loggedOut\" is not a number");
            return E_INVALIDARG;
        }
        if (count <= 0) {
            // Nothing is counted as signed out: the count stays as it is.
            answer = 2;
            return S_OK;
        }
        hr = accounts->SetMemberInt("loggedOut", count - 1);
        if (FAILED(hr)) {
            return hr;
        }
        // Set only after the new count was stored, so a failed write leaves the answer at 0. count
        // still holds the old value, hence the comparison with 2.
        answer = count >= 2 ? 1 : 2;
        return S_OK;
    });
}
