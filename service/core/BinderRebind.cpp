// Keeping a bound account in step with the back end: re-binding every vault
// of the account through the service's own bind command, renaming this
// machine's endpoint (with a new vault token when the server refuses the old
// one), and unbinding a vault, which always ends its bound state here and
// never touches its folder.
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/Binder.h"
#include "service/core/BinderShared.h"
#include "vxlib/Runtime/vxErrorReport.h"

using namespace binder;
namespace bk = binderkeys;

namespace {

constexpr const WCHAR* kSourceFile = u"service\\core\\BinderRebind";

// Stores a token the server renewed; an answer without one keeps the token.
void KeepRenewedToken(CVaultSettings& settings, const std::u16string& renewed,
                      const std::u16string& vaultId) {
    // Storing an empty text would wipe a token that still works. A failed store is traced alone,
    // since the server has already carried out the request that brought the new token.
    if (renewed.empty()) {
        return;
    }
    const HRESULT hr = settings.SetAuthToken(renewed.c_str());
    if (FAILED(hr)) {
        TraceError(kTrace, u"Renewed token of vault %s not stored: 0x%08X", vaultId, uint32_t(hr));
    }
}

}  // namespace

// Lists the account's vaults through BindVaults, then sends one bind command for each that has
// desktop sync and a usable id. A vault that fails does not keep the next ones from being tried.
HRESULT CBinder::RebindService(IVorDataObject* request) {
    if (!request) {
        return E_INVALIDARG;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, accountId, token;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kAccountId, &accountId},
                                   {bk::kUserToken, &token}})) {
            return E_INVALIDARG;
        }
        const bool normalMode = ReadFlag(request, bk::kNormalMode);
        vxLib::CVorPtr<IVorDataObject> listing;
        // The listing gets an object of its own, so the vault list that BindVaults adds does not
        // end up in the caller's request.
        if (!NewDataObject(listing) || FAILED(WriteString(listing, bk::kUserSid, userSid)) ||
            FAILED(WriteString(listing, bk::kAccountId, accountId)) ||
            FAILED(WriteString(listing, bk::kUserToken, token))) {
            return E_OUTOFMEMORY;
        }
        HRESULT result = BindVaults(listing);
        if (FAILED(result)) {
            return result;
        }
        vxLib::CVorPtr<IVorBase> child;
        vxLib::CVorPtr<IVorIndexValueCollection> list;
        if (!listing->GetObject(bk::kVaultList, &child) || !child ||
            !vxLib::QueryInto(child.Get(), IID_IVorIndexValueCollection, list)) {
            return E_FAIL;
        }
        const DWORD count = list->GetCount();
        for (DWORD i = 0; i < count; ++i) {
            vxLib::CVorPtr<IVorBase> item;
            vxLib::CVorPtr<IVorDataObject> entry;
            if (!list->GetObject(i, &item) || !item ||
                !vxLib::QueryInto(item.Get(), IID_IVorDataObject, entry)) {
                continue;
            }
            int64_t id = 0;
            // Entries without desktop sync, or with a missing or zero id, are passed over. If this
            // skips all of them, the success of BindVaults is what the call returns.
            if (!ReadFlag(entry, bk::kListEntryDesktopSync) ||
                !ReadNumber(entry, bk::kListEntryVaultId, id) || id == 0) {
                continue;
            }
            // Each command overwrites result, so the value returned is that of the last one sent:
            // a failure followed by a success shows in the trace and not in the HRESULT.
            result =
                SendBindVaultCommand(userSid, accountId, FormatVaultId(uint64_t(id)), normalMode);
            if (FAILED(result)) {
                TraceError(kTrace, u"Re-bind of vault %I64u failed: 0x%08X", id, uint32_t(result));
            }
        }
        return result;
    });
}

// Gathers from the settings what the bind command needs, sends it, and returns the outcome the
// receiver put in its reply. Nothing else of the reply is handed on, so a caller that wants the
// new vault token reads it from the settings afterwards.
HRESULT CBinder::SendBindVaultCommand(const std::u16string& userSid,
                                      const std::u16string& accountId,
                                      const std::u16string& vaultId, bool normalMode) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string winUserName, profileDir, userName;
        {
            CUserSettings user(userSid.c_str());
            winUserName = user.GetWinUserName(false);
            profileDir = user.GetUserProfileDir(false);
        }
        // The account's user name is required, and nothing is sent without it.
        HRESULT hr = CUserSettingsKey(userSid.c_str(), accountId.c_str()).GetUserName(userName);
        if (FAILED(hr)) {
            TraceError(kTrace, u"No UserName of %s: 0x%08X", accountId, uint32_t(hr));
            return hr;
        }
        vxLib::CVorPtr<IVorDataObject> command;
        if (!NewDataObject(command) || FAILED(WriteString(command, bk::kUserSid, userSid)) ||
            FAILED(WriteString(command, bk::kWinUserName, winUserName)) ||
            FAILED(WriteString(command, bk::kBindBaseFolder, profileDir)) ||
            FAILED(WriteString(command, bk::kAccountId, accountId)) ||
            FAILED(WriteString(command, bk::kVaultId, vaultId)) ||
            FAILED(WriteString(command, bk::kUserName, userName)) ||
            !command->SetInt32(bk::kRetryMode, normalMode ? 0 : 1)) {
            return E_OUTOFMEMORY;
        }
        CommandSender sender;
        {
            // The sender is copied under the lock and called after its release. Calling it inside
            // would hold m_lock for the whole exchange and could deadlock if handling the command
            // needs the same lock.
            std::lock_guard guard(m_lock);
            sender = m_sender;
        }
        vxLib::CVorPtr<IVorDataObject> reply;
        // A sender that was set takes the place of the service's own channel; an empty one falls
        // back to that channel.
        hr = sender ? sender(NS_TARVO_UTILS::kCmdReauthenticate, command, &reply)
                    : NS_TARVO_UTILS::SendToServerChannel(NS_TARVO_UTILS::kCmdReauthenticate,
                                                          command, &reply);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Bind command for vault %s not sent: 0x%08X", vaultId,
                       uint32_t(hr));
            return hr;
        }
        if (!reply) {
            return E_UNEXPECTED;
        }
        int64_t result = 0;
        ReadNumber(reply, bk::kCommandResult, result);
        // Narrowing to 32 bits restores the HRESULT however the number was widened: 2147500037
        // becomes -2147467259, which is 0x80004005, E_FAIL.
        return HRESULT(int32_t(result));
    });
}

// Sends the new name under the vault's stored token. A 401 leads to one re-bind and one more
// attempt, so a token that is refused again ends the call instead of looping.
HRESULT CBinder::UpdateEndpoint(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, accountId, vaultId, endpointName;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kAccountId, &accountId},
                                   {bk::kVaultId, &vaultId},
                                   {bk::kEndpointName, &endpointName}})) {
            return E_INVALIDARG;
        }
        const Config config = CopyConfig();
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string token;
        HRESULT hr = settings.GetAuthToken(token);
        if (FAILED(hr)) {
            // Nothing is sent without the vault's token.
            TraceError(kTrace, u"No token of vault %s: 0x%08X", vaultId, uint32_t(hr));
            return hr;
        }
        EndpointInfo endpoint;
        // The machine's own id is the endpoint's key, so this changes the name of this machine's
        // endpoint and not that of another.
        endpoint.guid = config.machineId;
        endpoint.name = endpointName;
        endpoint.deleted = false;
        endpoint.online = false;
        EndpointInfo answer;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        UpdateEndpointRequest update(config.storageUrl, token, config.machineId, endpoint, &answer,
                                     &renewed, &status, &minor);
        PrepareRequest(update);
        if (update.ExecuteWithRetry() == 0) {
            KeepRenewedToken(settings, renewed, vaultId);
            return S_OK;
        }
        // Only 401 points to the token. With another status a new token would not help, so the
        // vault is not bound again.
        if (status != 401) {
            TraceError(kTrace, u"Endpoint of vault %s not renamed: status %d", vaultId, status);
            return E_FAIL;
        }
        // The vault token is stale: bind again, then once more with the new one.
        hr = SendBindVaultCommand(userSid, accountId, vaultId, false);
        if (FAILED(hr)) {
            vxLib::CErrorReport().Report(__builtin_return_address(0), hr, 1);
            return E_FAIL;
        }
        // The bind command returns no token, so it is read again from the vault's settings.
        // Clearing first keeps the refused one from being mistaken for it.
        token.clear();
        if (FAILED(hr = settings.GetAuthToken(token))) {
            TraceError(kTrace, u"No token of vault %s after the bind: 0x%08X", vaultId,
                       uint32_t(hr));
            return E_FAIL;
        }
        // The same request object is sent again and still writes to renewed and status. renewed is
        // emptied so that a token left by the first attempt is not stored after the second.
        update.SetAuthToken(token);
        renewed.clear();
        if (update.ExecuteWithRetry() != 0) {
            TraceError(kTrace, u"Endpoint of vault %s not renamed after the bind: status %d",
                       vaultId, status);
            return E_FAIL;
        }
        KeepRenewedToken(settings, renewed, vaultId);
        return S_OK;
    });
}

// Removes this machine's endpoint on the server, then clears the local state whatever the server
// said. The result reflects the server step alone: a status of 500 gives E_FAIL although the vault
// is unbound here, while 401 gives S_OK.
HRESULT CBinder::Unbind(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, accountId, vaultId;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kAccountId, &accountId},
                                   {bk::kVaultId, &vaultId}})) {
            return E_INVALIDARG;
        }
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string token;
        HRESULT hr = settings.GetAuthToken(token);
        if (FAILED(hr)) {
            TraceError(kTrace, u"No token of vault %s: 0x%08X", vaultId, uint32_t(hr));
            return hr;
        }
        const Config config = CopyConfig();
        // A token renewed by this request is not stored, since the vault's token is cleared below
        // anyway.
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        DeleteEndpointRequest remove(config.storageUrl, token, config.machineId, &renewed, &status,
                                     &minor);
        PrepareRequest(remove);
        HRESULT result = S_OK;
        if (remove.ExecuteWithRetry() != 0 && status != 401) {
            // A token the server no longer takes (or none) leaves nothing to
            // delete there; anything else is a failure, but the vault is
            // unbound here all the same.
            TraceError(kTrace, u"Endpoint of vault %s not deleted: status %d", vaultId, status);
            result = E_FAIL;
        }
        // The two clearing steps do not depend on each other: if one fails it is traced and the
        // other still runs.
        if (FAILED(hr = settings.SetBindState(false))) {
            TraceError(kTrace, u"BindState of vault %s not cleared: 0x%08X", vaultId, uint32_t(hr));
        }
        if (FAILED(hr = settings.ClearAuthToken())) {
            TraceError(kTrace, u"Token of vault %s not cleared: 0x%08X", vaultId, uint32_t(hr));
        }
        // Raised after both clearing steps, so that whoever reacts to it and reads the settings
        // finds the vault already unbound. Its result is not used.
        RaiseVaultEvent(kVaultEventUnbound, userSid, accountId, vaultId);
        return result;
    });
}
