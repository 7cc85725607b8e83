/*
 * Brings an account's vaults and their stored values into line with the user record read from the
 * back end. RefreshAccount obtains a sign-on authorization, reads the record, and then either
 * raises pause events for the account's vaults or stores the ones not known yet. RefreshVault
 * reads the record with the vault's own token, renews that token once on a 401, and writes the
 * changed values before it asks for a rebind. The source of authorizations is shared by all
 * callers and guarded by g_sourceLock, so it can be exchanged while refreshes run.
 */
#include "service/core/VaultList.h"

#include <mutex>

#include "include/EventLogWriter.h"
#include "include/SettingsAccess.h"
#include "include/SsoHelper.h"
#include "include/TarvoClient.h"
#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorBaseImpl.h"
#include "platform/trace/Trace.h"
#include "schema/client/AccountAnswers.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/ServerStatus.h"
#include "service/core/TokenRenewal.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvcUtils");

// The new-vault notice of the user session.
constexpr int32_t kUserSessionVaultAdded = 22;

// Guards g_source for the time of a copy or an exchange only; the source itself is called without
// it.
std::mutex g_sourceLock;
AuthorizationSource g_source;

// Level 0 is the return address of this function, so the report carries the place of the call and
// not that of this helper.
void ReportFailure(HRESULT code, DWORD severity) {
    vxLib::CErrorReport report;
    report.Report(__builtin_return_address(0), code, severity);
}

std::u16string ReadBaseUrl() {
    std::u16string url;
    CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"MultiServiceURL", url);
    return url;
}

// Writes the record's user id when it differs from the stored one.
void UpdateUserId(CUserSettingsKey& account, const vxschema::kx::User& user) {
    const std::u16string userId = vxschema::UserIdOf(user);
    std::u16string stored;
    account.GetUserID(stored);
    if (userId != stored) {
        const HRESULT hr = account.SetUserID(userId);
        if (FAILED(hr)) {
            TraceWarning(kTrace, u"UserID not written: 0x%08X", uint32_t(hr));
        }
    }
}

// Raises a pause event for each vault stored under the account. An account that is logged out, or
// whose login state cannot be read, has nothing to pause and counts as success.
HRESULT PauseAccountVaults(const std::u16string& userSid, const std::u16string& accountId) {
    CUserSettingsKey account(userSid.c_str(), accountId.c_str());
    bool loggedIn = false;
    if (FAILED(account.GetLoginState(loggedIn)) || !loggedIn) {
        return S_OK;
    }
    std::vector<std::u16string> vaults;
    // The subkeys of the account's key are named by vault id, so they serve as the list of known
    // vaults here and in AddNewVaults.
    account.EnumSubKeys(vaults);
    HRESULT result = S_OK;
    for (const std::u16string& vaultId : vaults) {
        result = RaisePauseVaultEvent(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        if (FAILED(result)) {
            // A failure is logged and the loop goes on, so one vault cannot keep the others from
            // getting their event.
            TraceWarning(kTrace, u"Pause of %s not raised: 0x%08X", vaultId, uint32_t(result));
        }
    }
    return result;
}

// Stores the vaults of the record that have no subkey yet, then has each one bound and announced.
// With vaults 1 and 2 stored and 1, 2 and 3 in the record, only 3 is written. The result tells
// about storing only; binding and announcing do not change it.
HRESULT AddNewVaults(const std::u16string& userSid, const std::u16string& accountId,
                     const vxschema::kx::User& user) {
    CUserSettingsKey account(userSid.c_str(), accountId.c_str());
    std::vector<std::u16string> known;
    account.EnumSubKeys(known);
    HRESULT result = S_OK;
    for (const vxschema::kx::Orve& orve : user.orves()) {
        const std::u16string vaultId = vxschema::VaultIdOf(orve);
        if (std::find(known.begin(), known.end(), vaultId) != known.end()) {
            continue;
        }
        TraceInfo(kTrace, u"New vault %s", vaultId);
        UpdateUserId(account, user);
        CVaultRecord record;
        record.VaultName = NS_TARVO_UTILS::Utf8ToWide(orve.name());
        record.VaultType = DWORD(orve.type());
        record.TotalQuota = ULONGLONG(orve.storage_quota());
        record.VaultHasUnlimitedStorage = orve.unlimited_total_storage() ? 1 : 0;
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        // Storing comes first because the two calls below name the vault by its id alone. A
        // failure here ends the loop, and the vaults added before it stay.
        result = settings.StoreNew(record);
        if (FAILED(result)) {
            TraceError(kTrace, u"Vault %s not stored: 0x%08X", vaultId, uint32_t(result));
            break;
        }
        // Keeps a vault that the record lists twice from being stored and announced a second time.
        known.push_back(vaultId);
        const HRESULT sent = NS_TARVO_UTILS::SendReauthenticateCommand(
            userSid.c_str(), accountId.c_str(), vaultId.c_str());
        if (FAILED(sent)) {
            // The vault stays stored without its binding; only the notice to the user session is
            // left out.
            TraceWarning(kTrace, u"Vault %s not bound: 0x%08X", vaultId, uint32_t(sent));
            continue;
        }
        SendUserSessionEventWithText(userSid, accountId, vaultId, kUserSessionVaultAdded,
                                     record.VaultName.c_str());
    }
    return result;
}

}  // namespace

// The previous source is moved out to the caller, who can put it back later with a second call.
AuthorizationSource SetAuthorizationSource(AuthorizationSource source) {
    std::lock_guard hold(g_sourceLock);
    return std::exchange(g_source, std::move(source));
}

// The installed source decides alone when there is one; its failure does not fall back to the
// sign-on helper. Without a source the account id serves as the address and the user name is not
// used.
HRESULT GetAuthorizationForUser(const std::u16string& userName, const std::u16string& accountId,
                                std::u16string& authorization) {
    AuthorizationSource source;
    {
        // The source is copied under the lock and called after it is released. A slow source then
        // blocks nobody, and one that calls SetAuthorizationSource itself does not deadlock.
        std::lock_guard hold(g_sourceLock);
        source = g_source;
    }
    if (source) {
        return source(userName, accountId, authorization);
    }
    return GetSignOnAuthorization(accountId, authorization);
}

HRESULT GetSignOnAuthorization(const std::u16string& address, std::u16string& authorization) {
    CSsoHelper* helper = nullptr;
    HRESULT hr = CreateModuleObject(&helper);
    if (FAILED(hr) || !helper) {
        TraceError(kTrace, u"No sign-on helper: 0x%08X", uint32_t(hr));
        // Success without an object is turned into a failure code, so the caller never takes an
        // unfilled authorization for a good one.
        return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    vxLib::CVorPtr<CSsoHelper> held;
    // From here on the holder owns the helper's reference, which is why the returns below release
    // nothing themselves.
    held.Attach(helper);
    hr = helper->Init(u"KX_ServicePlugin");
    if (FAILED(hr)) {
        TraceError(kTrace, u"Sign-on helper not initialised: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = helper->GetAuthorization(address.c_str(), 0, authorization);
    if (FAILED(hr)) {
        TraceError(kTrace, u"No authorization for %s: 0x%08X", address, uint32_t(hr));
    }
    return hr;
}

// The plug-in's reply is received and dropped; the caller learns only whether the command went
// through.
HRESULT SendToUserSessionPlugin(REFGUID command, IVorDataObject* data) {
    CTarvoClient client;
    vxLib::CVorPtr<IVorDataObject> reply;
    const HRESULT hr = client.SendToPlugin(command, data, reply);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"Command to the user session not sent: 0x%08X", uint32_t(hr));
    }
    return hr;
}

// A vault that is not found also answers S_OK, so callers have to test the has_ fields of the
// copy. The copy does not depend on the record's lifetime.
HRESULT FindOrveById(const std::u16string& vaultId, const vxschema::kx::User* user,
                     vxschema::kx::Orve* out) {
    if (!user || !out) {
        return E_INVALIDARG;
    }
    if (const vxschema::kx::Orve* orve = vxschema::FindOrveForVault(*user, vaultId)) {
        out->CopyFrom(*orve);
    }
    return S_OK;
}

// Reads the record with a sign-on authorization and no vault token, since it speaks for the
// account and not for one vault. A blocked account only gets its vaults paused: new ones are not
// added until a later refresh finds the block gone.
HRESULT RefreshAccount(const std::u16string& userSid, const std::u16string& accountId) {
    try {
        CUserSettings userSettings(userSid.c_str());
        const std::u16string userName = userSettings.GetWinUserName(true);
        std::u16string authorization;
        HRESULT hr = GetAuthorizationForUser(userName, accountId, authorization);
        if (FAILED(hr)) {
            return hr;
        }
        vxschema::kx::User user;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        // The request writes its answer through these pointers, so the variables have to outlive
        // it.
        GetUserSelfRequest request(ReadBaseUrl(), authorization, u"", u"", nullptr, &user, &renewed,
                                   &status, &minor);
        const int32_t result = request.ExecuteWithRetry();
        if (result != 0) {
            TraceError(kTrace, u"Account %s not read: %d, status %d, minor %d", accountId, result,
                       status, minor);
            return E_FAIL;
        }
        // Presence is tested first, so that a record without the field is not judged by the
        // field's default value.
        if (user.has_resolution_pending() &&
            user.resolution_pending() == vxschema::kx::User::BLOCKING) {
            return PauseAccountVaults(userSid, accountId);
        }
        return AddNewVaults(userSid, accountId, user);
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"Out of memory refreshing %s", accountId);
        return E_OUTOFMEMORY;
    }
}

HRESULT RefreshVault(const std::u16string& userSid, const std::u16string& accountId,
                     const std::u16string& vaultId, uint8_t& quotaFlag) {
    // A failure code, so that no caller takes missing ids for success.
    if (userSid.empty() || accountId.empty() || vaultId.empty()) {
        TraceError(kTrace, u"Vault refresh without its ids");
        return E_INVALIDARG;
    }
    try {
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string token;
        HRESULT hr = settings.GetAuthToken(token);
        if (FAILED(hr)) {
            TraceError(kTrace, u"No token for %s: 0x%08X", vaultId, uint32_t(hr));
            return hr;
        }
        std::u16string machineId;
        // A missing machine id is only logged; the request then goes out with whatever the call
        // left in the string.
        if (!NS_TARVO_UTILS::GetMachineId(machineId)) {
            TraceWarning(kTrace, u"No machine id");
        }
        vxschema::kx::User user;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        GetUserSelfRequest request(ReadBaseUrl(), u"", token, machineId, nullptr, &user, &renewed,
                                   &status, &minor);
        if (request.ExecuteWithRetry() != 0) {
            // HandleServerStatus sees a failed request first. When it answers false the refresh
            // ends with a code of its own, which callers can tell from an ordinary failure.
            if (!HandleServerStatus(status, minor, userSid, accountId, vaultId)) {
                return kVaultRefusedByBackEnd;
            }
            bool failed = true;
            // Only a 401 gets a second attempt, with a renewed token. A 500 that passes
            // HandleServerStatus leaves failed at true and ends in E_FAIL.
            if (status == 401) {
                std::u16string newToken;
                hr = RenewToken(userSid, accountId, vaultId, newToken);
                if (FAILED(hr) || newToken.empty()) {
                    ReportFailure(hr, 2);
                    // A renewal that reports success but yields an empty token counts as a failure
                    // too.
                    return FAILED(hr) ? hr : E_FAIL;
                }
                request.SetAuthToken(newToken);
                // The second attempt fills the same record, so anything the first one left there
                // has to go before.
                user.Clear();
                failed = request.ExecuteWithRetry() != 0;
            }
            if (failed) {
                TraceError(kTrace, u"Vault %s not read: status %d", vaultId, status);
                ReportFailure(E_FAIL, 2);
                return E_FAIL;
            }
        }
        // Collects failures that do not stop the refresh. The later one wins: a failed rebind
        // replaces a failed quota read.
        HRESULT result = S_OK;
        if (!renewed.empty()) {
            // The server may hand out a new token with its answer. It is stored before the sync
            // check below, which clears the token when the vault may not sync.
            settings.SetAuthToken(renewed.c_str());
        }
        CUserSettingsKey account(userSid.c_str(), accountId.c_str());
        UpdateUserId(account, user);
        vxschema::kx::Orve orve;
        // Both pointers are valid, so the result carries nothing. For an unlisted vault orve stays
        // empty, and the has_ tests below leave quota and name alone.
        FindOrveById(vaultId, &user, &orve);
        if (quotaFlag) {
            if (orve.has_unlimited_total_storage()) {
                settings.SetHasUnlimitedStorage(orve.unlimited_total_storage());
            }
            if (orve.has_storage_quota()) {
                ULONGLONG stored = 0;
                // Growth can only be judged against the stored value. When that cannot be read,
                // nothing is written and quotaFlag keeps its value from entry.
                hr = settings.GetTotalQuota(stored);
                if (FAILED(hr)) {
                    TraceWarning(kTrace, u"TotalQuota of %s not read: 0x%08X", vaultId,
                                 uint32_t(hr));
                    result = hr;
                } else {
                    const ULONGLONG quota = ULONGLONG(orve.storage_quota());
                    if (quota != stored) {
                        settings.SetTotalQuota(quota);
                    }
                    // With 5 stored and 15 in the record, 15 is written and the flag is 1. With 15
                    // stored and 10 in the record, 10 is written and the flag is 0. Equal values
                    // write nothing and give 0.
                    quotaFlag = quota > stored ? 1 : 0;
                }
            }
        }
        bool rebind = false;
        const auto& attributes = orve.attributes();
        // Sync counts as disabled only when the attribute is present and set. The vault is then
        // unbound and loses its token.
        if (attributes.has_desktop_sync_disabled() &&
            vxschema::IsAttributeSet(attributes.desktop_sync_disabled())) {
            settings.SetDesktopSyncState(false);
            settings.SetBindState(false);
            settings.ClearAuthToken();
        } else {
            bool desktopSync = false;
            // Sync is allowed but the stored state is off or unreadable, so the vault needs
            // binding again. The state is not written here; the command below is sent instead.
            if (FAILED(settings.GetDesktopSyncState(desktopSync)) || !desktopSync) {
                LogEventInformation(u"Desktop sync state change for vault: %s, state: %d", vaultId,
                                    1);
                rebind = true;
            }
        }
        // Sharing is allowed unless the attribute is present and set, so a record that says
        // nothing about it stores true.
        settings.SetPublicSharesState(
            !(attributes.has_external_sharing_disabled() &&
              vxschema::IsAttributeSet(attributes.external_sharing_disabled())));
        // A vault the record does not list keeps its stored name.
        if (orve.has_name()) {
            const std::u16string name = NS_TARVO_UTILS::Utf8ToWide(orve.name());
            std::u16string stored;
            settings.GetVaultName(stored);
            if (name != stored) {
                settings.SetVaultName(name.c_str());
            }
        }
        // Sent last, after the token, quota, sharing state and name are stored, so whoever handles
        // the command finds the new values.
        if (rebind) {
            hr = NS_TARVO_UTILS::SendReauthenticateCommand(userSid.c_str(), accountId.c_str(),
                                                           vaultId.c_str());
            if (FAILED(hr)) {
                TraceWarning(kTrace, u"Vault %s not rebound: 0x%08X", vaultId, uint32_t(hr));
                result = hr;
            }
        }
        return result;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"Out of memory refreshing %s", vaultId);
        return E_OUTOFMEMORY;
    }
}
