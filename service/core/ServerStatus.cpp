/*
 * Turns status codes of the back end into settings changes and service events, and raises the
 * events meant for user sessions. HandleServerStatus picks the reaction; its events pass through
 * RaiseVaultServiceEvent, which packs the ids, to RaiseServiceEvent, which connects and raises.
 * The user-session senders instead go through SendWith, which fills a fresh data object, to
 * SendUserSessionEvent, which adds ids and kind. Nothing is cached between calls: lasting state
 * lives in the settings, and each raise uses its own connection.
 */
#include "service/core/ServerStatus.h"

#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ServerStatus");

// To unbind: the bind state off, then the token cleared.
void Unbind(CVaultSettings& settings) {
    // The two steps are independent: if the bind state cannot be cleared, the failure is traced
    // and the token is still cleared.
    HRESULT hr = settings.SetBindState(false);
    if (FAILED(hr)) {
        TraceError(kTrace, u"BindState not cleared: 0x%08X", uint32_t(hr));
    }
    hr = settings.ClearAuthToken();
    if (FAILED(hr)) {
        TraceError(kTrace, u"AuthToken not cleared: 0x%08X", uint32_t(hr));
    }
}

// For steps whose failure must not change what the caller does next: the result is logged and
// dropped.
void Traced(const char16_t* what, HRESULT hr) {
    if (FAILED(hr)) {
        TraceError(kTrace, u"%s failed: 0x%08X", what, uint32_t(hr));
    }
}

// Reports each failure as E_OUTOFMEMORY, because the calls it wraps answer only true or false.
HRESULT SetStringKey(IVorDataObject* data, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> value;
    if (!NS_TARVO_UTILS::CreateStringValue(text.c_str(), &value) || !value) {
        return E_OUTOFMEMORY;
    }
    return data->SetObject(key, value) ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

bool HandleServerStatus(int32_t httpStatus, int32_t minorCode, const std::u16string& userSid,
                        const std::u16string& accountId, const std::u16string& vaultId) {
    CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
    // The result depends on the status alone. A settings write or an event that fails is traced,
    // yet the case still returns false, so the caller stops its operation either way. The minor
    // code is only logged.
    switch (httpStatus) {
        // Nothing is stored or raised for this status; the caller's operation just fails.
        case 403:
            TraceWarning(kTrace, u"Forbidden for vault %s (minor %d)", vaultId, minorCode);
            return false;
        case 430:
            TraceWarning(kTrace, u"Vault %s deleted on the server", vaultId);
            Traced(u"VaultDeleted", settings.SetVaultDeleted(true));
            return false;
        // Only the settings change here: sync is switched off first, then the vault is unbound,
        // and no event is raised.
        case 432:
            TraceWarning(kTrace, u"Desktop sync off for vault %s", vaultId);
            Traced(u"DesktopSyncState", settings.SetDesktopSyncState(false));
            Unbind(settings);
            return false;
        case 434:
            Traced(u"Delete-account-data event",
                   RaiseDeleteAccountDataEvent(userSid.c_str(), accountId.c_str(), vaultId.c_str()));
            return false;
        case 435:
            // The token notice resets the account's vaults to the full scan.
            Traced(u"Token notice event",
                   RaiseTokenNoticeEvent(userSid.c_str(), accountId.c_str(), vaultId.c_str()));
            return false;
        case 437:
            Traced(u"Pause event",
                   RaisePauseVaultEvent(userSid.c_str(), accountId.c_str(), vaultId.c_str()));
            return false;
        // Unbinds before raising the event, so that a receiver which reads the settings does not
        // find the old bind state and token, provided the writes succeeded.
        case 505:
            Unbind(settings);
            Traced(u"Remove-account event",
                   RaiseRemoveAccountEvent(userSid.c_str(), accountId.c_str(), vaultId.c_str()));
            return false;
        // Covers success codes as well as errors such as 401, so true does not mean that the
        // request succeeded.
        default:
            return true;
    }
}

HRESULT ResetAccountVaultsToFullSync(const std::u16string& userSid,
                                     const std::u16string& accountId) {
    // An empty id would shift the key path below: without an account it would name the user's key,
    // and the accounts listed there would be taken for vaults.
    if (userSid.empty() || accountId.empty()) {
        return E_INVALIDARG;
    }
    CSettingsUtils settings;
    HRESULT hr = settings.Init();
    if (FAILED(hr)) {
        return hr;
    }
    // For user S-1 and account 42 this is \KX\S-1\42, whose subkeys are taken as the vault ids.
    const std::u16string accountKey = u"\\KX\\" + userSid + u"\\" + accountId;
    std::vector<std::u16string> vaults;
    hr = settings.EnumSubKeys(accountKey.c_str(), vaults);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Vaults of %s not listed: 0x%08X", accountId, uint32_t(hr));
        return hr;
    }
    // Stays S_OK when the account has no vaults, as there is nothing to reset.
    HRESULT result = S_OK;
    for (const std::u16string& vaultId : vaults) {
        CVaultSettings vault(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        // Both writes are tried before either result is looked at, so one failure does not keep
        // the other value from being reset.
        const HRESULT flag = vault.SetUseDeltaSyncForInitialSync(0);
        const HRESULT time = vault.SetLastUpdateTime(u"");
        if (FAILED(flag) || FAILED(time)) {
            TraceError(kTrace, u"Vault %s not reset: 0x%08X 0x%08X", vaultId, uint32_t(flag),
                       uint32_t(time));
            // The loop goes on after a failure so that the remaining vaults are still reset. The
            // last failing vault decides the result, and within a vault the flag's error wins over
            // the time's. If the first vault fails on the flag and the third on the time, the
            // third's time error is returned and both are traced.
            result = FAILED(flag) ? flag : time;
        }
    }
    return result;
}

HRESULT RaiseServiceEvent(REFGUID eventId, IVorDataObject* data, uint32_t kind) {
    if (!data) {
        TraceError(kTrace, u"Service event without data");
        return E_INVALIDARG;
    }
    // A connection is made for this one event and let go right after the raise, so threads raising
    // events share no client here.
    CLockedInterfacePair events;
    HRESULT hr = events.Connect();
    if (FAILED(hr)) {
        TraceError(kTrace, u"No event client: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = events.RaiseEvent(eventId, data, kind, false);
    events.Reset();
    return hr;
}

HRESULT RaiseVaultServiceEvent(REFGUID eventId, const WCHAR* userSid, const WCHAR* accountId,
                               const WCHAR* vaultId) {
    // Must come before the ids are used: SetStringKey takes a std::u16string, and building one
    // from a null pointer is undefined. Empty ids pass and are sent, unlike in
    // SendUserSessionEvent.
    if (!userSid || !accountId || !vaultId) {
        TraceError(kTrace, u"Service event without its ids");
        return E_INVALIDARG;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(SetStringKey(data, NS_TARVO_UTILS::kKeyUserSid, userSid)) ||
        FAILED(SetStringKey(data, NS_TARVO_UTILS::kKeyAccountId, accountId)) ||
        FAILED(SetStringKey(data, NS_TARVO_UTILS::kKeyVaultId, vaultId))) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = RaiseServiceEvent(eventId, data, 2);
    // Logged here for callers that ignore the result. A failure met under HandleServerStatus is
    // therefore traced again there, under the event's own name.
    Traced(u"Service event", hr);
    return hr;
}

HRESULT RaiseDeleteAccountDataEvent(const WCHAR* userSid, const WCHAR* accountId,
                                    const WCHAR* vaultId) {
    return RaiseVaultServiceEvent(kDeleteAccountDataEvent, userSid, accountId, vaultId);
}

HRESULT RaiseTokenNoticeEvent(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId) {
    // Checked here although RaiseVaultServiceEvent checks too, because the reset below already
    // turns two of the pointers into strings.
    if (!userSid || !accountId || !vaultId) {
        return E_INVALIDARG;
    }
    // Only the account whose token was refused loses its delta state: the
    // full scan of a vault must not be forced on every other account.
    Traced(u"Reset to full sync", ResetAccountVaultsToFullSync(userSid, accountId));
    // Raised after the reset and even if that failed. The vault id serves only this event; the
    // reset covers all vaults listed for the account.
    return RaiseVaultServiceEvent(kTokenNoticeEvent, userSid, accountId, vaultId);
}

HRESULT RaisePauseVaultEvent(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId) {
    return RaiseVaultServiceEvent(kPauseVaultEvent, userSid, accountId, vaultId);
}

HRESULT RaiseRemoveAccountEvent(const WCHAR* userSid, const WCHAR* accountId,
                                const WCHAR* vaultId) {
    return RaiseVaultServiceEvent(kRemoveAccountEvent, userSid, accountId, vaultId);
}

HRESULT SendUserSessionEvent(const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, int32_t kind, IVorDataObject* data) {
    // The data object belongs to the caller and is changed here: ids and kind are written over
    // values already stored under those keys.
    if (!data) {
        TraceError(kTrace, u"User-session event without data");
        return E_INVALIDARG;
    }
    const std::pair<DWORD, const std::u16string*> ids[] = {
        {NS_TARVO_UTILS::kKeyUserSid, &userSid}, {NS_TARVO_UTILS::kKeyAccountId, &accountId}, {NS_TARVO_UTILS::kKeyVaultId, &vaultId}};
    for (const auto& [key, text] : ids) {
        // An empty id is left out rather than sent as empty text. A value the caller had already
        // put under that key stays.
        if (!text->empty() && FAILED(SetStringKey(data, key, *text))) {
            return E_OUTOFMEMORY;
        }
    }
    if (!data->SetInt32(kEventKeyKind, kind)) {
        return E_OUTOFMEMORY;
    }
    CLockedInterfacePair events;
    HRESULT hr = events.Connect();
    if (FAILED(hr)) {
        TraceError(kTrace, u"No event client: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = events.RaiseEvent(kUserSessionEvent, data, 2, false);
    Traced(u"User-session event", hr);
    events.Reset();
    return hr;
}

namespace {

// Common path of the senders below: fill adds the extra values to a new data object before the ids
// and kind go in. When fill returns false the event is not raised and the caller gets
// E_OUTOFMEMORY.
template <class F>
HRESULT SendWith(const std::u16string& userSid, const std::u16string& accountId,
                 const std::u16string& vaultId, int32_t kind, F&& fill) {
    vxLib::CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data) {
        return E_OUTOFMEMORY;
    }
    if (!fill(static_cast<IVorDataObject*>(data))) {
        return E_OUTOFMEMORY;
    }
    return SendUserSessionEvent(userSid, accountId, vaultId, kind, data);
}

}  // namespace

HRESULT SendUserSessionEventWithText(const std::u16string& userSid,
                                     const std::u16string& accountId,
                                     const std::u16string& vaultId, int32_t kind,
                                     const WCHAR* text) {
    return SendWith(userSid, accountId, vaultId, kind, [&](IVorDataObject* data) {
        // A null text is no error: the event goes out without the text key. An empty text is still
        // written.
        return !text || SUCCEEDED(SetStringKey(data, kEventKeyText, text));
    });
}

HRESULT SendUserSessionEventWithTexts(const std::u16string& userSid,
                                      const std::u16string& accountId,
                                      const std::u16string& vaultId, int32_t kind,
                                      const WCHAR* text1, const WCHAR* text2) {
    return SendWith(userSid, accountId, vaultId, kind, [&](IVorDataObject* data) {
        // Each text has its own key and may be null by itself: with only text2 given, just
        // kEventKeyText2 is set.
        return (!text1 || SUCCEEDED(SetStringKey(data, kEventKeyText1, text1))) &&
               (!text2 || SUCCEEDED(SetStringKey(data, kEventKeyText2, text2)));
    });
}

HRESULT SendUserSessionEventWithFlag(const std::u16string& userSid,
                                     const std::u16string& accountId,
                                     const std::u16string& vaultId, int32_t kind, uint8_t flag) {
    return SendWith(userSid, accountId, vaultId, kind,
                    [&](IVorDataObject* data) { return data->SetUInt8(kEventKeyFlag, flag); });
}

HRESULT SendUserSessionKindEvent(int32_t kind) {
    // The empty ids are dropped by SendUserSessionEvent, so the data holds nothing but the kind.
    return SendWith(u"", u"", u"", kind, [](IVorDataObject*) { return true; });
}
