// The work of a push update once the notifier has found the vault and ruled
// out the service's own change: the vault's change listing merged and handed
// to the operations manager, the account's notifications raised as alerts,
// and the check whether this machine's endpoint was removed on the server.
#include <algorithm>
#include <exception>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "service/backend/PyrelRequest.h"
#include "service/cache/NodeBankRef.h"
#include "service/core/ServerStatus.h"
#include "service/core/ServiceObjects.h"
#include "service/core/TokenRenewal.h"
#include "service/core/VepoNotifier.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

// Three update paths share one shape: read the vault's token from its settings, send a request
// with it, and act on the answer. The listing and the notification request go through
// RunRenewingOnce, which may repeat them once with a fresh token, while the endpoint check runs
// its request directly and treats doubt as "not removed". Progress lives in the vault settings as
// a last update time and a latest notification time. Each is written after the answer has been
// worked through, so an early failure leaves the old starting point for the next update.
const TraceSource kTrace = RegisterTraceSource("VepoNotifier");

namespace kavora = vxschema::kavora;

// The user-session event kind of a notification type; 0: no event.
int32_t EventKindOf(int32_t type) {
    // The numbers returned are the user session's own event kinds and do not follow the
    // notification types, so a type added here needs a kind that the session knows. A type without
    // a case gives 0, which OnNotification skips.
    switch (type) {
        case kavora::LOW_STORAGE_SPACE:
            return 1;
        case kavora::NEW_SHARE_INVITATION:
            return 7;
        case kavora::NEW_SHARE_INVITATION_ACCEPTED:
            return 8;
        case kavora::NEW_SHARE_INVITATION_DECLINED:
            return 9;
        default:
            return 0;
    }
}

void ReportFailure(HRESULT code) {
    vxLib::CErrorReport().Report(reinterpret_cast<const void*>(&EventKindOf), code, 2);
}

// Runs the request; after a 401 the token is renewed, the outputs are
// emptied and the request runs once more. S_OK when a run succeeded; else
// E_FAIL (a status dealt with or not a 401, or a second failure, whose
// answer is never used) or the failed renewal's code.
template <class ClearOutputs>
HRESULT RunRenewingOnce(PyrelRequest& request, const int32_t& status, const int32_t& minorCode,
                        const CVepoRegistration& vault, const char16_t* what,
                        ClearOutputs&& clearOutputs) {
    // The request holds pointers to the same integers that status and minorCode refer to, so after
    // each run both show the answer of that run.
    if (request.ExecuteWithRetry() == 0) {
        return S_OK;
    }
    // HandleServerStatus comes first in the condition and so sees every first failure, not just a
    // 401. The code goes on to the renewal only when the handler returns true and the status is
    // 401: a 500 ends here with E_FAIL whatever the handler returned.
    if (!HandleServerStatus(status, minorCode, vault.UserSid, vault.AccountId, vault.VaultId) ||
        status != 401) {
        TraceError(kTrace, u"%s of vault %s failed with status %d", what, vault.VaultId, status);
        return E_FAIL;
    }
    std::u16string token;
    // The new token is used for the second run through SetAuthToken below, because the request was
    // built with the old one. A failed renewal is the one case in which the caller gets a code
    // other than E_FAIL.
    if (const HRESULT hr = RenewToken(vault.UserSid, vault.AccountId, vault.VaultId, token);
        FAILED(hr)) {
        TraceError(kTrace, u"Token of vault %s not renewed: 0x%08X", vault.VaultId, uint32_t(hr));
        ReportFailure(hr);
        return hr;
    }
    // Must come before the second run: records which the first run had already put into the
    // caller's lists would otherwise stand beside those of the second.
    clearOutputs();
    request.SetAuthToken(token);
    if (request.ExecuteWithRetry() != 0) {
        // The second failure is still passed to the handler for its status, but the result is not
        // looked at, as there is no third run even when the status is 401 again.
        HandleServerStatus(status, minorCode, vault.UserSid, vault.AccountId, vault.VaultId);
        TraceError(kTrace, u"%s of vault %s failed again with status %d", what, vault.VaultId,
                   status);
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace

// Looks at the pause switch for the whole product first, then at the one kept for this user and
// vault. A value that cannot be read counts as not paused, and any value other than 0 as paused.
// The account id plays no part in the key.
bool CVepoNotifier::IsVaultPaused(const std::u16string& userSid, const std::u16string&,
                                  const std::u16string& vaultId) {
    CSettingsAccess settings;
    DWORD state = 0;
    if (SUCCEEDED(settings.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue,
                                    state)) &&
        state != 0) {
        TraceInfo(kTrace, u"Sync is paused by the user");
        return true;
    }
    // Reset so that the second test rests on the vault's own value alone.
    state = 0;
    const std::u16string vaultKey = u"VOLATILE_DATA\\KX\\SyncState\\" + userSid + u"\\" + vaultId;
    if (SUCCEEDED(settings.GetDword(vaultKey.c_str(), NS_TARVO_UTILS::kPauseSyncValue, state)) &&
        state != 0) {
        TraceInfo(kTrace, u"Vault %s is paused", vaultId);
        return true;
    }
    return false;
}

// Brings the server's changes since the stored LastUpdateTime to the operations manager: fetch the
// listing, merge it against the node bank into records, queue the records, then move the time on.
// The order matters, because the stored time is the only mark of what has been handled; writing it
// earlier would lose the changes of a merge or hand-over that failed.
HRESULT CVepoNotifier::OnFileChange(const CVepoRegistration& registration) {
    const std::u16string& sid = registration.UserSid;
    const std::u16string& account = registration.AccountId;
    const std::u16string& vault = registration.VaultId;
    // LastUpdateTime is untouched here, so a listing asked for after the pause still starts at the
    // old time and covers this change.
    if (IsVaultPaused(sid, account, vault)) {
        TraceInfo(kTrace, u"Vault %s paused: update left for later", vault);
        return S_OK;
    }
    CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
    std::u16string token;
    if (const HRESULT hr = settings.GetAuthToken(token); FAILED(hr)) {
        TraceError(kTrace, u"No token for vault %s: 0x%08X", vault, uint32_t(hr));
        return hr;
    }
    std::u16string lastUpdateTime;
    // A failed read does not end the update; the request is then built with the string as it
    // stands.
    settings.GetLastUpdateTime(lastUpdateTime);

    CNodeBankRef::ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string newLastUpdateTime, renewedToken;
    int32_t status = 0, minorCode = 0;
    GetDeltaListingRequest request(m_pyrelUrl, token, lastUpdateTime, m_machineId, &files, &folders,
                                   &quota, &newLastUpdateTime, &renewedToken, &status, &minorCode);
    // A failed run's lists are never merged, whatever the status.
    if (const HRESULT hr = RunRenewingOnce(request, status, minorCode, registration, u"Listing",
                                           [&] {
                                               files.clear();
                                               folders.clear();
                                           });
        FAILED(hr)) {
        return hr;
    }
    // Until its records are queued and its end time stored.
    const CNodeBankRef::CListingTurn turn(sid, vault);
    // An answer may carry a new token without any 401 having occurred. Failing to store it, or the
    // quota below, is traced and does not hold back the file changes.
    if (!renewedToken.empty()) {
        if (const HRESULT hr = settings.SetAuthToken(renewedToken.c_str()); FAILED(hr)) {
            TraceError(kTrace, u"Token of vault %s not stored: 0x%08X", vault, uint32_t(hr));
        }
    }
    if (const HRESULT hr = settings.SetUsedQuota(quota); FAILED(hr)) {
        TraceError(kTrace, u"Quota of vault %s not stored: 0x%08X", vault, uint32_t(hr));
    }

    IVorNodeBank* cache = nullptr;
    CServiceObjects::GetNodeBank(&cache);
    CNodeBankRef merge(cache, m_manager);
    CNodeBankRef::RecordList records;
    const int32_t merged = merge.MergeServerItems(files, folders, sid, account, vault, m_machineId,
                                                  registration.SyncFolderPath, records);
    // Released before the merge result is examined, so the early return below needs no release of
    // its own. The pointer stays null when no node bank was obtained.
    if (cache) {
        cache->Release();
    }
    if (merged != CNodeBankRef::kMergeDone) {
        TraceError(kTrace, u"Listing of vault %s not merged: %d", vault, merged);
        return E_FAIL;
    }
    // The time moves on only when every record was taken (or refused for
    // good by the item's rules): otherwise the next listing brings the
    // changes again.
    bool allTaken = true;
    for (const CFileFolderInfo& record : records) {
        TraceInfo(kTrace, u"Server change %d: %s", record.GetKind(), record.GetPath());
        // Without an operations manager each record is answered with FFOM_NO_CACHE. The update
        // then ends with the time unchanged instead of dropping the changes.
        const int32_t result = m_manager ? m_manager->AddOperation(record) : FFOM_NO_CACHE;
        if (result != FFOM_ACCEPTED) {
            TraceWarning(kTrace, u"Change %d of %s answered %d", record.GetKind(), record.GetPath(),
                         result);
            // Once false, the flag stays false, while the loop still offers the remaining records.
            // Answers of accepted, rejected, accepted leave it true and the time moves on;
            // accepted, FFOM_NO_CACHE, rejected leave it false, and the next listing brings all
            // three again, including the one already accepted.
            allTaken = allTaken && result == FFOM_REJECTED;
        }
    }
    if (!allTaken) {
        TraceWarning(kTrace, u"Vault %s: changes not taken, LastUpdateTime stays %s", vault,
                     lastUpdateTime);
        return S_OK;
    }
    // An answer without an end time keeps the stored one, since an empty value would lose the
    // starting point.
    if (!newLastUpdateTime.empty()) {
        if (const HRESULT hr = settings.SetLastUpdateTime(newLastUpdateTime.c_str()); FAILED(hr)) {
            TraceError(kTrace, u"LastUpdateTime of vault %s not stored: 0x%08X", vault,
                       uint32_t(hr));
            return hr;
        }
    }
    return S_OK;
}

// Asks for the notifications since the stored time, raises alerts for the types that have an event
// kind, and stores the newest creation time as the next starting point. Exceptions end here as
// E_FAIL and do not reach the caller.
HRESULT CVepoNotifier::OnNotification(const CVepoRegistration& registration) {
    const std::u16string& sid = registration.UserSid;
    const std::u16string& account = registration.AccountId;
    const std::u16string& vault = registration.VaultId;
    try {
        CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
        std::u16string token;
        if (const HRESULT hr = settings.GetAuthToken(token); FAILED(hr)) {
            TraceError(kTrace, u"No token for vault %s: 0x%08X", vault, uint32_t(hr));
            return hr;
        }
        ULONGLONG storedTime = 0;
        // An unreadable time is treated like a first run, which the value 0 stands for in the rest
        // of the method.
        if (FAILED(settings.GetLatestNotificationTime(storedTime))) {
            storedTime = 0;
        }
        kavora::NotificationList list;
        std::u16string renewedToken;
        int32_t status = 0, minorCode = 0;
        GetNotificationRequest request(m_multiServiceUrl, token, m_machineId, storedTime, &list,
                                       &renewedToken, &status, &minorCode);
        // A failed run's list is never shown.
        if (FAILED(RunRenewingOnce(request, status, minorCode, registration, u"Notifications",
                                   [&] { list.Clear(); }))) {
            return E_FAIL;
        }
        if (list.notifications_size() == 0) {
            return S_OK;
        }
        // The maximum is taken over the whole list, skipped types included, so the result does not
        // depend on the order of the list: times 100, 300 and 200 give 300.
        uint64_t newest = 0;
        for (const kavora::Notification& notification : list.notifications()) {
            newest = std::max<uint64_t>(newest, notification.created_at());
        }
        // On a first run no alerts are raised and just the starting point is stored, so a user is
        // not flooded with old notifications. With 0 stored and times 100 and 300 in the list, 300
        // is stored and the next request asks from there.
        if (storedTime != 0) {
            for (const kavora::Notification& notification : list.notifications()) {
                const int32_t kind = EventKindOf(notification.type());
                if (kind == 0) {
                    TraceVerbose(kTrace, u"Notification type %d skipped",
                                 int32_t(notification.type()));
                    continue;
                }
                // A text that cannot be converted becomes empty and the alert is still raised.
                const std::u16string text = Utf8ToUtf16(notification.text()).value_or(u"");
                const HRESULT hr =
                    m_services->SendUserSessionEventWithText(sid, account, vault, kind, text);
                // A failed alert does not stop the others, and the time stored below moves past it
                // all the same.
                if (FAILED(hr)) {
                    TraceWarning(kTrace, u"Alert %d of vault %s not raised: 0x%08X", kind, vault,
                                 uint32_t(hr));
                }
            }
        }
        if (const HRESULT hr = settings.SetLatestNotificationTime(newest); FAILED(hr)) {
            TraceError(kTrace, u"Notification time of vault %s not stored: 0x%08X", vault,
                       uint32_t(hr));
        }
        return S_OK;
    } catch (const std::exception& error) {
        TraceError(kTrace, u"Notifications of vault %s: %S", vault, error.what());
        return E_FAIL;
    }
}

// True needs a clear answer: status 434, or an endpoint record with this machine's id that is
// marked deleted. A missing token, another status or an exception gives false, because
// OnEndpointUpdate marks the account and its data for deletion on true.
bool CVepoNotifier::IsEndpointRemoved(const std::u16string& userSid,
                                      const std::u16string& accountId,
                                      const std::u16string& vaultId) {
    try {
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string token;
        if (const HRESULT hr = settings.GetAuthToken(token); FAILED(hr)) {
            // Not knowing is no reason to remove an account and its data.
            TraceError(kTrace, u"No token for vault %s: 0x%08X", vaultId, uint32_t(hr));
            return false;
        }
        EndpointInfo endpoint;
        std::u16string renewedToken;
        int32_t status = 0, minorCode = 0;
        GetEndpointByGuidRequest request(m_pyrelUrl, token, m_machineId, &endpoint, &renewedToken,
                                         &status, &minorCode);
        if (request.ExecuteWithRetry() != 0) {
            if (status == 434) {
                return true;
            }
            TraceWarning(kTrace, u"Endpoint check of vault %s: status %d", vaultId, status);
            return false;
        }
        if (!renewedToken.empty()) {
            settings.SetAuthToken(renewedToken.c_str());
        }
        // The empty check comes first because an empty machine id would equal an empty guid in the
        // answer and let a record of no machine count as this one.
        return !m_machineId.empty() && CompareNoCase(endpoint.guid, m_machineId) == 0 &&
               endpoint.deleted;
    } catch (const std::exception& error) {
        TraceError(kTrace, u"Endpoint check of vault %s: %S", vaultId, error.what());
        return false;
    }
}

// Sends the three ids under keys 0, 1 and 2. The return value tells whether the data object could
// be made and filled; an object filled in part is not sent. The reference is released on both
// paths after the send.
HRESULT CVepoNotifier::NotifyEndpointRemoved(const std::u16string& userSid,
                                             const std::u16string& accountId,
                                             const std::u16string& vaultId) {
    IVorDataObject* data = nullptr;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        TraceError(kTrace, u"No data object for the endpoint notice");
        return E_OUTOFMEMORY;
    }
    HRESULT hr = S_OK;
    if (!data->SetStringW(0, userSid.c_str()) || !data->SetStringW(1, accountId.c_str()) ||
        !data->SetStringW(2, vaultId.c_str())) {
        TraceError(kTrace, u"Endpoint notice not filled");
        hr = E_FAIL;
    } else {
        m_services->SendToUserSessionPlugin(kPluginEndpointRemoved, data);
    }
    data->Release();
    return hr;
}

// Tells the user session and its plug-in first, then marks the account for deletion together with
// its data. Both marks are stored before true is returned, so they are in place when the caller
// sends its command.
bool CVepoNotifier::OnEndpointUpdate(const CVepoRegistration& registration) {
    const std::u16string& sid = registration.UserSid;
    const std::u16string& account = registration.AccountId;
    const std::u16string& vault = registration.VaultId;
    if (!IsEndpointRemoved(sid, account, vault)) {
        return false;
    }
    CUserSettingsKey user(sid.c_str(), account.c_str());
    // Read before the account is marked for deletion; the name is the text of the alert.
    std::u16string userName;
    user.GetUserName(userName);
    m_services->SendUserSessionEventWithText(sid, account, vault, kUserSessionEndpointRemoved,
                                             userName);
    NotifyEndpointRemoved(sid, account, vault);
    user.SetPendingDelete(true);
    user.SetDeleteData(true);
    return true;
}
