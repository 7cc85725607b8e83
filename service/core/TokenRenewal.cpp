/*
 * Renews a vault's access token, either through an installed callback or over the service's
 * command channel. RenewToken copies the callback from shared state and runs it. RenewTokenEx asks
 * single sign-on first, then sends a rebind and reads the new token from the vault settings; most
 * failures lead to a pause-and-retry request instead. BuildRenewalData makes the common part of
 * both requests, and SendRenewalRebind and SendRenewalRetry add their own keys to it, so each
 * request needs a fresh object.
 */
#include "service/core/TokenRenewal.h"

#include <mutex>

#include "include/EventLogWriter.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/trace/Trace.h"

using namespace NS_TARVO_UTILS;

namespace {

const TraceSource kTrace = RegisterTraceSource("TokenRenewal");

// Guards g_renewer. It is held only to copy or swap the callback, never while the callback runs.
std::mutex g_lock;
TokenRenewer g_renewer;

// The single sign-on answers after which a retry soon may succeed.
constexpr HRESULT kRetrySoon = HRESULT(0x80040002u);
constexpr HRESULT kSignInAgain = HRESULT(0x80040004u);

// Keys of the two requests.
constexpr DWORD kKeyRebindUserName = 5;
constexpr DWORD kKeyRebindThird = 10;
constexpr DWORD kKeyRebindProfile = 12;
// Holds the inverse of the caller's flag: flag 0 is sent as 1, any other flag as 0.
constexpr DWORD kKeyRebindResume = 14;
// Read from the reply, not set in the request.
constexpr DWORD kKeyRebindResult = 13;
// The same number as kKeyRebindUserName, but with an integer instead of a string, so one object
// cannot serve both requests.
constexpr DWORD kKeyRetryShort = 5;
constexpr DWORD kKeyRetryUserName = 6;
constexpr DWORD kKeyRetryFlag = 7;

// False when the string value cannot be made or stored; the callers here turn both cases into
// E_OUTOFMEMORY.
bool SetString(IVorDataObject* data, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> value;
    return CreateStringValue(text.c_str(), &value) && data->SetObject(key, value);
}

}  // namespace

HRESULT RenewToken(const std::u16string& userSid, const std::u16string& accountId,
                   const std::u16string& vaultId, std::u16string& newToken) {
    newToken.clear();
    TokenRenewer renewer;
    {
        std::lock_guard guard(g_lock);
        // The copy lets the renewer run without the lock, so it may take long or call
        // SetTokenRenewer itself without a deadlock.
        renewer = g_renewer;
    }
    if (!renewer) {
        TraceError(kTrace, u"No token renewal for vault %s", vaultId);
        return E_NOTIMPL;
    }
    const HRESULT hr = renewer(userSid, accountId, vaultId, newToken);
    // Success with an empty token counts as a failure. Since hr holds no error then, E_FAIL is
    // returned, and a token left behind by a failed renewer is wiped.
    if (FAILED(hr) || newToken.empty()) {
        TraceError(kTrace, u"Token of vault %s not renewed: 0x%08X", vaultId, uint32_t(hr));
        newToken.clear();
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

TokenRenewer SetTokenRenewer(TokenRenewer renewer) {
    std::lock_guard guard(g_lock);
    // After the swap the parameter holds the previous renewer, which is what the caller gets back.
    std::swap(g_renewer, renewer);
    return renewer;
}

HRESULT BuildRenewalData(const std::u16string& userSid, const std::u16string& accountId,
                         const std::u16string& vaultId, vxLib::CVorPtr<IVorDataObject>& data) {
    data.Release();
    if (!CreateDataObject(&data) || !SetString(data, 0, userSid) ||
        !SetString(data, 1, accountId) || !SetString(data, 2, vaultId)) {
        // A partly filled request is dropped, so the caller has either all three keys or a null
        // pointer.
        data.Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SendRenewalRebind(const std::u16string& userName, const std::u16string& profileFolder,
                          const std::u16string& third, DWORD flag, IVorDataObject* data) {
    if (!data || !SetString(data, kKeyRebindUserName, userName) ||
        !SetString(data, kKeyRebindProfile, profileFolder) ||
        !SetString(data, kKeyRebindThird, third) ||
        !data->SetUInt32(kKeyRebindResume, flag == 0 ? 1 : 0))
        return E_OUTOFMEMORY;
    vxLib::CVorPtr<IVorDataObject> reply;
    const HRESULT sent = SendToServerChannel(kCmdReauthenticate, data, &reply);
    // A failed send is only traced. The return value depends on the reply: without one, or without
    // its result key, it is E_FAIL.
    if (FAILED(sent))
        TraceError(kTrace, u"the rebind was not sent: 0x%08X", uint32_t(sent));
    int32_t result = 0;
    if (!reply || !reply->GetInt32(kKeyRebindResult, &result))
        return E_FAIL;
    // The signed reply value is cast back, so a caller can compare it with codes such as
    // RENEW_E_VAULT_REFUSED.
    return HRESULT(result);
}

HRESULT SendRenewalRetry(bool isShort, const std::u16string& userName, DWORD flag,
                         IVorDataObject* data) {
    if (!data || !data->SetUInt32(kKeyRetryShort, isShort ? 1 : 0) ||
        !SetString(data, kKeyRetryUserName, userName) || !data->SetUInt32(kKeyRetryFlag, flag))
        return E_OUTOFMEMORY;
    // The reply is received but not read; success means only that the send succeeded.
    vxLib::CVorPtr<IVorDataObject> reply;
    return SendToServerChannel(kCmdPauseForSsoRetry, data, &reply);
}

HRESULT RenewTokenEx(const std::u16string& userSid, const std::u16string& accountId,
                     const std::u16string& vaultId, std::u16string& newToken, DWORD flag,
                     const RenewalAuthorizer& authorize) {
    newToken.clear();
    CUserSettings user(userSid.c_str());
    const std::u16string userName = user.GetWinUserName(true);
    const std::u16string profile = user.GetUserProfileDir(true);
    bool retrySoon = false;
    bool retryLater = false;
    std::u16string authorization;
    // Without an authorizer the result is E_NOTIMPL, which takes the same path as a refused
    // authorization.
    HRESULT result = authorize ? authorize(userName, accountId, authorization) : E_NOTIMPL;
    if (FAILED(result)) {
        LogEventError(u"Renew Token Failed to get new authorization: %s", userSid);
        // The two listed codes ask for a short retry; any other failure asks for the long form.
        // Either way a retry request follows.
        retrySoon = result == kRetrySoon || result == kSignInAgain;
        retryLater = !retrySoon;
    } else {
        vxLib::CVorPtr<IVorDataObject> data;
        result = BuildRenewalData(userSid, accountId, vaultId, data);
        if (FAILED(result))
            return result;
        result = SendRenewalRebind(userName, profile, u"", flag, data);
        if (FAILED(result)) {
            LogEventError(u"Renew Token Failed to bind orve: %s", userSid);
            // A refused vault sets neither retry flag, so its code is returned as it is. Any other
            // rebind failure asks for a short retry.
            retrySoon = result != RENEW_E_VAULT_REFUSED;
        } else {
            // The rebind reply carries only a result, so the token is read from the vault settings
            // afterwards. A failed read is returned directly and starts no retry.
            CVaultSettings vault(userSid.c_str(), accountId.c_str(), vaultId.c_str());
            result = vault.GetAuthToken(newToken);
            if (FAILED(result)) {
                TraceError(kTrace, u"the renewed token of vault %s was not read: 0x%08X", vaultId,
                           uint32_t(result));
                newToken.clear();
            }
            return result;
        }
    }
    if (!retrySoon && !retryLater)
        return result;
    // A new object is needed, because after a rebind attempt the first one already holds the
    // rebind keys.
    vxLib::CVorPtr<IVorDataObject> data;
    HRESULT hr = BuildRenewalData(userSid, accountId, vaultId, data);
    if (SUCCEEDED(hr))
        hr = SendRenewalRetry(retrySoon, userName, flag, data);
    if (FAILED(hr)) {
        LogEventError(u"Renew Token Failed to Add Retry: %s", userSid);
        // The error of the retry request replaces the one that led to it.
        return hr;
    }
    return RENEW_E_RETRY_STARTED;
}
