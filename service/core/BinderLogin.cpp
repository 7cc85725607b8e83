// Sign-in of an account on this machine and its personal vault: the login
// call decides from the account the server returns what the user interface
// must do next (bind the one vault, offer several, create a personal vault,
// ...), and the personal vault call creates that vault and binds it at once.
#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/Binder.h"
#include "service/core/BinderShared.h"

using namespace binder;
namespace bk = binderkeys;
namespace kx = vxschema::kx;

namespace {

constexpr const WCHAR* kSourceFile = u"service\\core\\BinderLogin";

// Compares plain numbers, so one helper serves the actions of a user and those of a vault. An
// empty list gives false.
bool HasAction(const google::protobuf::RepeatedPtrField<kx::Action>& actions, int32_t type) {
    for (const kx::Action& action : actions) {
        if (int32_t(action.type()) == type) {
            return true;
        }
    }
    return false;
}

// "1" without regard to case, as the policy values are compared here.
bool PolicyIsOne(bool present, const kx::Orve_AttributeValue& value) {
    // An absent policy counts as not set. The match is exact: "1" is true, while "01", "true" and
    // an empty text are false.
    const std::string& text = value.value();
    return present && text.size() == 1 && text[0] == '1';
}

// The service ids of key 10: a collection of decimal texts.
bool ReadServiceIds(IVorDataObject* request, ServiceIdList& ids) {
    vxLib::CVorPtr<IVorBase> child;
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    // False means that no usable collection was given, and Login then passes no id list to the
    // request. An empty collection gives true and an empty list, which Login does pass on.
    if (!request->GetObject(bk::kServiceIds, &child) || !child ||
        !vxLib::QueryInto(child.Get(), IID_IVorIndexValueCollection, list)) {
        return false;
    }
    const DWORD count = list->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        std::u16string id;
        if (list->GetType(i) == VorTypeStringW) {
            // GetSize is taken as bytes: 8 bytes give 4 characters plus one for the terminator.
            // The buffer is zero-filled, and reading it back through c_str drops everything from
            // the first terminator on.
            std::u16string buffer(list->GetSize(i) / sizeof(WCHAR) + 1, u'\0');
            if (list->GetStringW(i, buffer.data(), DWORD(buffer.size() * sizeof(WCHAR)))) {
                id = buffer.c_str();
            }
        } else {
            vxLib::CVorPtr<IVorBase> item;
            vxLib::CVorPtr<IVorString> text;
            if (list->GetObject(i, &item) && item &&
                vxLib::QueryInto(item.Get(), IID_IVorString, text) && text->GetWide()) {
                id = text->GetWide();
            }
        }
        // Items that are empty or of another kind are left out without failing the whole list, so
        // ids may end up shorter than the collection.
        if (!id.empty()) {
            ids.push_back(std::move(id));
        }
    }
    return true;
}

// The vault keys of every account of every Windows user (keys under KX that
// name a SID); set when this account already has one of its own.
HRESULT CountMachineVaults(const std::u16string& accountId, uint32_t& others, bool& ownVault) {
    others = 0;
    ownVault = false;
    CSettingsAccess accessor;
    HRESULT hr = accessor.EnsureInit();
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<std::u16string> keys;
    // Failing to list the users fails the count, but a user or account that cannot be read further
    // down is skipped and adds nothing to it.
    if (FAILED(hr = accessor.Settings().EnumSubKeys(u"KX", keys))) {
        return hr;
    }
    for (const std::u16string& sid : keys) {
        if (sid.rfind(u"S-", 0) != 0) {
            continue;
        }
        std::vector<std::u16string> accounts;
        if (FAILED(CUserSettings(sid.c_str()).EnumAccounts(accounts))) {
            continue;
        }
        for (const std::u16string& account : accounts) {
            std::vector<std::u16string> vaults;
            if (FAILED(CUserSettingsKey(sid.c_str(), account.c_str()).EnumSubKeys(vaults))) {
                continue;
            }
            // An account key without vaults does not count as an own vault. The match ignores the
            // case of the account id and the Windows user it lies under. The early return leaves
            // others incomplete, so its value is meaningful only while ownVault is false.
            if (!vaults.empty() &&
                CompareNoCase(std::u16string_view(account), std::u16string_view(accountId)) == 0) {
                ownVault = true;
                return S_OK;
            }
            others += uint32_t(vaults.size());
        }
    }
    return S_OK;
}

// The code of a refused login or personal-vault call in the reply; the
// mapping's result.
HRESULT ReportRefusal(IVorDataObject* request, int32_t status, int32_t minor) {
    // kOther stands unless MapServerStatus sets another code. The mapped result is returned as it
    // is, so a refusal reaches the caller both as a code in the reply and as the HRESULT.
    int32_t code = bindcodes::kOther;
    const HRESULT mapped = CBinder::MapServerStatus(status, minor, code);
    return request->SetInt32(bk::kLoginResult, code) ? mapped : E_FAIL;
}

}  // namespace

bool CBinder::UserHasAction(int32_t actionType, const kx::User& user) {
    return HasAction(user.actions(), actionType);
}

bool CBinder::OrveHasBindAction(const kx::Orve& orve) {
    return HasAction(orve.actions(), kx::BIND_TO_ORVE);
}

// ProcessLoginResult uses this when there are several vaults, to decide whether each must be
// bindable by itself. A user without vaults gives false.
bool CBinder::AnyOrveBindable(const kx::User& user) {
    for (const kx::Orve& orve : user.orves()) {
        if (OrveHasBindAction(orve)) {
            return true;
        }
    }
    return false;
}

// Needs an entry that already carries its vault id, so BuildVaultEntry has to run first. The token
// is not checked for content here; BindOnlyVault refuses an empty one before it calls.
HRESULT CBinder::StoreVaultToken(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& token, IVorDataObject* entry) {
    if (userSid.empty() || accountId.empty() || !entry) {
        return E_INVALIDARG;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        int64_t id = 0;
        if (!ReadNumber(entry, bk::kEntryVaultId, id)) {
            return E_FAIL;
        }
        const std::u16string vaultId = FormatVaultId(uint64_t(id));
        return CVaultSettings(userSid.c_str(), accountId.c_str(), vaultId.c_str())
            .SetAuthToken(token.c_str());
    });
}

// Merges what the server says about one vault into its stored record and returns a small entry for
// the reply. saveWithReset stores the record as new and tolerates an unreadable old one; offerOnly
// leaves BindState as loaded unless policy clears it; skipActionCheck admits a vault without the
// bind action.
HRESULT CBinder::BuildVaultEntry(const std::u16string& userSid, const std::u16string& accountId,
                                 bool saveWithReset, bool offerOnly, bool skipActionCheck,
                                 const kx::Orve& orve, vxLib::CVorPtr<IVorDataObject>& entry) {
    // Released first and assigned at the very end, so a failed call leaves entry null rather than
    // half filled.
    entry.Release();
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        vxLib::CVorPtr<IVorDataObject> made;
        const std::u16string name = FromUtf8(orve.name());
        if (!NewDataObject(made) || FAILED(WriteString(made, bk::kEntryName, name))) {
            return E_OUTOFMEMORY;
        }
        // Stands before the settings are opened, so a vault that may not be bound leaves no record
        // behind.
        if (!skipActionCheck && !OrveHasBindAction(orve)) {
            return BINDER_E_NOT_BINDABLE;
        }
        const uint64_t id = uint64_t(orve.service_id());
        if (!made->SetUInt64(bk::kEntryVaultId, id)) {
            return E_OUTOFMEMORY;
        }
        const std::u16string vaultId = FormatVaultId(id);
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        CVaultRecord record = NewVaultRecord();
        // Loading first keeps the fields the server does not supply. With saveWithReset, a record
        // that cannot be read is replaced by a fresh one; without it the failure ends the call, as
        // there is nothing to update.
        HRESULT hr = settings.Load(record);
        if (FAILED(hr)) {
            if (!saveWithReset) {
                return hr;
            }
            record = NewVaultRecord();
            hr = S_OK;
        }
        record.VaultName = name;
        record.TotalQuota = ULONGLONG(orve.storage_quota());
        record.VaultType = DWORD(orve.type());
        record.VaultHasUnlimitedStorage = orve.unlimited_total_storage() ? 1 : 0;
        // Must come before the policy check, which sets BindState back to 0 when desktop sync is
        // disabled. In the other order a disabled vault would be stored as bound.
        if (!offerOnly) {
            record.BindState = 1;
        }
        const kx::Orve_Attributes& attributes = orve.attributes();
        if (PolicyIsOne(attributes.has_desktop_sync_disabled(),
                        attributes.desktop_sync_disabled())) {
            record.DesktopSyncState = 0;
            record.ClearToken = 1;
            record.BindState = 0;
        } else {
            record.DesktopSyncState = 1;
        }
        // Without this attribute the loaded value stays. When present, "1" gives a state of 0 and
        // any other text gives 1, since the policy disables what the field allows.
        if (attributes.has_external_sharing_disabled()) {
            record.PublicSharesState =
                PolicyIsOne(true, attributes.external_sharing_disabled()) ? 0 : 1;
        }
        if (saveWithReset) {
            // A new record is skipped in one case: a vault to be bound at once whose desktop sync
            // is disabled. Its entry is still returned with a desktop sync of 0, from which
            // ProcessLoginResult picks its code.
            if (offerOnly || record.DesktopSyncState != 0) {
                hr = settings.StoreNew(record);
            }
        } else {
            hr = settings.StoreUpdate(record);
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"Vault %s not stored: 0x%08X", vaultId, uint32_t(hr));
            return hr;
        }
        if (!made->SetInt32(bk::kEntryPublicShares, record.PublicSharesState) ||
            !made->SetInt32(bk::kEntryDesktopSync, record.DesktopSyncState)) {
            return E_FAIL;
        }
        entry = std::move(made);
        return S_OK;
    });
}

HRESULT CBinder::CountVaultLimit(const std::u16string& accountId, const kx::User& user,
                                 uint32_t limit, bool& exceeded) {
    exceeded = false;
    uint32_t wanted = uint32_t(user.orves_size());
    // A user without vaults who may create a personal one is counted as wanting one, so the limit
    // applies before that vault is made.
    if (wanted == 0 && UserHasAction(kx::CREATE_PERSONAL_ORVE, user)) {
        wanted = 1;
    }
    uint32_t others = 0;
    bool ownVault = false;
    const HRESULT hr = CountMachineVaults(accountId, others, ownVault);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Vaults of this machine not counted: 0x%08X", uint32_t(hr));
        return hr;
    }
    // With 2 vaults of other accounts, 2 wanted and a limit of 3, 4 > 3 is exceeded; a limit of 4
    // is not. An account that already has vaults here is let through whatever the numbers. The
    // 64-bit sum cannot wrap round.
    exceeded = !ownVault && uint64_t(others) + wanted > limit;
    return S_OK;
}

// Picks one code for the reply, and the order of the tests sets the priority: a pending resolution
// first, then the vault limit, then the number of vaults. A single vault is bound at once, several
// are only offered. Most failures further down still write kLoginResult before their HRESULT is
// returned.
HRESULT CBinder::ProcessLoginResult(const std::u16string& userSid, const std::u16string& accountId,
                                    bool reset, const std::u16string& vaultToken,
                                    const kx::User& user, IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        StoreUserId(userSid, accountId, user.id());
        HRESULT hr = S_OK;
        int32_t code = bindcodes::kOther;
        HRESULT result = S_OK;
        const uint32_t limit = CopyConfig().vaultLimit;
        bool exceeded = false;
        if (user.has_resolution_pending() && user.resolution_pending() != kx::User::NONE) {
            const kx::User::ResolutionStatus pending = user.resolution_pending();
            code = pending == kx::User::NON_BLOCKING || pending == kx::User::BLOCKING
                       ? bindcodes::kResolutionPending
                       : bindcodes::kOther;
        } else if (limit != 0 && SUCCEEDED(CountVaultLimit(accountId, user, limit, exceeded)) &&
                   exceeded) {
            code = bindcodes::kVaultLimit;
        } else if (user.orves_size() == 0) {
            if (user.has_team_invite()) {
                code = bindcodes::kTeamInvite;
            } else if (UserHasAction(kx::LOGIN_AS_OTHER_USER, user)) {
                code = bindcodes::kLoginAsOtherUser;
            } else if (UserHasAction(kx::CREATE_PERSONAL_ORVE, user)) {
                code = bindcodes::kCreatePersonalVault;
            } else {
                code = bindcodes::kNoVault;
            }
        } else if (user.orves_size() == 1) {
            vxLib::CVorPtr<IVorDataObject> entry;
            // The arguments ask for a vault to be bound, with its bind action checked.
            // BINDER_E_NOT_BINDABLE is an expected answer that becomes a code for the user
            // interface, unlike other failures, which become the result.
            hr = BuildVaultEntry(userSid, accountId, reset, false, false, user.orves(0), entry);
            int64_t desktopSync = 0;
            if (hr == BINDER_E_NOT_BINDABLE) {
                code = user.has_team_invite() ? bindcodes::kTeamInvite : bindcodes::kNoVault;
            } else if (FAILED(hr)) {
                result = hr;
            } else if (!ReadNumber(entry, bk::kEntryDesktopSync, desktopSync) || desktopSync == 0) {
                code = bindcodes::kDesktopSyncDisabled;
            } else {
                result = BindOnlyVault(userSid, accountId, vaultToken, entry, request);
                if (SUCCEEDED(result)) {
                    code = bindcodes::kBound;
                }
            }
        } else {
            // One bindable vault is enough for the check to be skipped, so the list also shows
            // vaults without the action. With none, the first entry fails with
            // BINDER_E_NOT_BINDABLE, and the call returns before a code is written.
            const bool bindable = AnyOrveBindable(user);
            vxLib::CVorPtr<IVorIndexValueCollection> list;
            if (!NewList(list)) {
                return E_OUTOFMEMORY;
            }
            for (const kx::Orve& orve : user.orves()) {
                vxLib::CVorPtr<IVorDataObject> entry;
                // Each vault is built with offerOnly, so listing it does not mark it bound;
                // binding waits for the user's choice.
                hr = BuildVaultEntry(userSid, accountId, reset, true, bindable, orve, entry);
                if (FAILED(hr)) {
                    return hr;
                }
                if (!list->AppendObject(entry)) {
                    return E_OUTOFMEMORY;
                }
            }
            if (!request->SetInt32(bk::kVaultCount, user.orves_size())) {
                result = E_OUTOFMEMORY;
            } else if (list->GetCount() != 0) {
                code = bindcodes::kChooseVaults;
                if (!request->SetObject(bk::kVaultEntries, list)) {
                    result = E_OUTOFMEMORY;
                }
            }
        }
        if (!request->SetInt32(bk::kLoginResult, code)) {
            return E_FAIL;
        }
        return result;
    });
}

// Stores the token before the folder is set up, because SetUpVaultFolder ends by raising the bound
// event, and the token must be in the settings by then.
HRESULT CBinder::BindOnlyVault(const std::u16string& userSid, const std::u16string& accountId,
                               const std::u16string& vaultToken, IVorDataObject* entry,
                               IVorDataObject* request) {
    int64_t id = 0;
    ReadNumber(entry, bk::kEntryVaultId, id);
    const std::u16string vaultId = FormatVaultId(uint64_t(id));
    // The entry's store marked the vault bound; every failure below undoes
    // that, so that no vault stays bound without a token or a folder.
    auto unbind = [&](HRESULT failure) {
        CVaultSettings(userSid.c_str(), accountId.c_str(), vaultId.c_str()).SetBindState(false);
        return failure;
    };
    if (vaultToken.empty()) {
        // A login that bound no vault gave no vault token.
        TraceError(kTrace, u"Login gave no token for vault %s", vaultId);
        return unbind(E_FAIL);
    }
    HRESULT hr = StoreVaultToken(userSid, accountId, vaultToken, entry);
    if (FAILED(hr)) {
        return unbind(hr);
    }
    std::u16string baseFolder;
    if (!ReadString(request, bk::kLoginBaseFolder, baseFolder)) {
        return unbind(E_FAIL);
    }
    // When the folder itself cannot be set up, SetUpVaultFolder has already cleared BindState, so
    // that failure is returned without unbind.
    if (FAILED(hr = SetUpVaultFolder(userSid, accountId, baseFolder, entry))) {
        return hr;
    }
    if (!SetSingleEntryList(request, bk::kVaultEntries, entry) ||
        !request->SetInt32(bk::kVaultCount, 1)) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CBinder::HostAndSsoToken(const std::u16string& winUserName, const std::u16string& accountId,
                                 std::u16string& hostName, std::u16string& token) {
    if (!GetHostName(hostName)) {
        return E_FAIL;
    }
    return SsoToken(winUserName, accountId, token);
}

// Reads the request, signs in with a single sign-on token and leaves the decision to
// ProcessLoginResult. The request object is also the reply: codes, counts and entries are written
// back into it.
HRESULT CBinder::Login(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        // The user token of the request goes into unused; the server is given the token from
        // SsoToken instead.
        std::u16string userSid, winUserName, accountId, unused;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kWinUserName, &winUserName},
                                   {bk::kUserToken, &unused},
                                   {bk::kAccountId, &accountId}})) {
            return E_INVALIDARG;
        }
        ServiceIdList serviceIds;
        const bool hasIds = ReadServiceIds(request, serviceIds);
        const bool reset = ReadFlag(request, bk::kLoginResetFlag);
        const Config config = CopyConfig();
        std::u16string hostName, token;
        HRESULT hr = HostAndSsoToken(winUserName, accountId, hostName, token);
        if (FAILED(hr)) {
            return hr;
        }
        kx::User user;
        std::u16string vaultToken;
        int32_t status = 0, minor = 0;
        // The request fills user, vaultToken, status and minor through these pointers, so they are
        // declared before it and must outlive it.
        LoginRequest login(config.accountUrl, token, config.appId, hostName, config.machineId,
                           hasIds ? &serviceIds : nullptr, &user, &vaultToken, &status, &minor);
        if (login.Execute() != 0) {
            TraceError(kTrace, u"Login of %s failed: status %d, minor %d", accountId, status,
                       minor);
            return ReportRefusal(request, status, minor);
        }
        return ProcessLoginResult(userSid, accountId, reset, vaultToken, user, request);
    });
}

// Creates the vault on the server first, then records, authorises and gives it a folder here. A
// failure after the server call leaves the created vault in place on the server.
HRESULT CBinder::SetUpPersonalVault(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, winUserName, accountId, unused;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kWinUserName, &winUserName},
                                   {bk::kUserToken, &unused},
                                   {bk::kAccountId, &accountId}})) {
            return E_INVALIDARG;
        }
        const Config config = CopyConfig();
        std::u16string hostName, token;
        HRESULT hr = HostAndSsoToken(winUserName, accountId, hostName, token);
        if (FAILED(hr)) {
            return hr;
        }
        kx::Orve orve;
        std::u16string vaultToken;
        int32_t status = 0, minor = 0;
        OrvesRequest orves(config.accountUrl, token, config.appId, hostName, config.machineId,
                           &orve, &vaultToken, &status, &minor);
        if (orves.Execute() != 0) {
            TraceError(kTrace, u"Personal vault of %s not made: status %d, minor %d", accountId,
                       status, minor);
            return ReportRefusal(request, status, minor);
        }

        vxLib::CVorPtr<IVorDataObject> entry;
        // Stored as new, marked bound and still checked for the bind action. On failure entry
        // stays null, and StoreVaultToken then refuses it with E_INVALIDARG, which is what the
        // caller gets.
        hr = BuildVaultEntry(userSid, accountId, true, false, false, orve, entry);
        if (FAILED(hr)) {
            TraceError(kTrace, u"No entry for the personal vault of %s: 0x%08X", accountId,
                       uint32_t(hr));
        }
        if (FAILED(hr = StoreVaultToken(userSid, accountId, vaultToken, entry))) {
            return hr;
        }
        std::u16string baseFolder;
        if (!ReadString(request, bk::kLoginBaseFolder, baseFolder)) {
            return E_FAIL;
        }
        // Fetches the single sign-on token again for the next request, replacing the one used to
        // create the vault.
        if (FAILED(hr = SsoToken(winUserName, accountId, token))) {
            return hr;
        }
        kx::User user;
        std::u16string renewed;
        GetUserSelfRequest self(config.accountUrl, token, u"", u"", nullptr, &user, &renewed,
                                &status, &minor);
        // Supplies just the user id to be stored. The folder setup below does not use it, so a
        // failure is traced and the bind continues.
        if (self.Execute() == 0) {
            StoreUserId(userSid, accountId, user.id());
        } else {
            TraceError(kTrace, u"GetUserSelf for %s failed: status %d", accountId, status);
        }
        if (FAILED(hr = SetUpVaultFolder(userSid, accountId, baseFolder, entry))) {
            return hr;
        }
        // The vault is bound by now, so missing entries or a missing count are traced without
        // failing the call. The count is written only after the entries, so it does not announce a
        // list that is absent. The login code is required.
        if (!SetSingleEntryList(request, bk::kVaultEntries, entry)) {
            TraceError(kTrace, u"Entries of the personal vault not written");
        } else if (!request->SetInt32(bk::kVaultCount, 1)) {
            TraceError(kTrace, u"Count of the personal vault's entries not written");
        }
        if (!request->SetInt32(bk::kLoginResult, bindcodes::kBound)) {
            return E_FAIL;
        }
        return S_OK;
    });
}
