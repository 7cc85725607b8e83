/*
 * Binds a user's vaults to this machine in two steps, with caller-owned data objects carrying both
 * input and results. The first step asks the account service for the account's vaults, writes
 * their settings and returns a list of them; the second trades a user token for a vault token,
 * stores it, marks the vault bound and may set up its sync folder. The second step needs the
 * settings that the first one wrote. Configuration and the replaceable callbacks are shared under
 * one lock and copied out before use, so requests and callbacks run without it. The free functions
 * convert between data objects, numbers and text.
 */
#include "service/core/Binder.h"

#include <unistd.h>

#include "include/EventLogWriter.h"
#include "include/SettingsAccess.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/UserStore.h"
#include "include/VaultSettings.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "service/backend/PyrelRequest.h"
#include "service/core/BinderShared.h"
#include "service/core/ServerStatus.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

using namespace binder;
namespace bk = binderkeys;
namespace kx = vxschema::kx;

namespace binder {

const TraceSource kTrace = RegisterTraceSource("Binder");

// Accepts both forms a string can have in a data object, a string object or an inline wide string.
// Any other type counts as absent, and on false the target keeps its old value.
bool ReadString(IVorDataObject* object, DWORD key, std::u16string& out) {
    if (!object || !object->Exists(key)) {
        return false;
    }
    const BYTE type = object->GetType(key);
    if (type == VorTypeObject) {
        vxLib::CVorPtr<IVorBase> child;
        vxLib::CVorPtr<IVorString> text;
        if (!object->GetObject(key, &child) || !child ||
            !vxLib::QueryInto(child.Get(), IID_IVorString, text)) {
            return false;
        }
        // A string object without text is present but empty, so the caller gets true and "".
        const WCHAR* wide = text->GetWide();
        out = wide ? wide : u"";
        return true;
    }
    if (type == VorTypeStringW) {
        const DWORD sizeBytes = object->GetSize(key);
        // The size is in bytes. One extra unit leaves room for a terminator whether or not the
        // size includes it: "ab" stored in 6 bytes gives 6 / 2 + 1 = 4 units, and the resize below
        // cuts them back to 2.
        std::u16string buffer(sizeBytes / sizeof(WCHAR) + 1, u'\0');
        if (!object->GetStringW(key, buffer.data(), DWORD(buffer.size() * sizeof(WCHAR)))) {
            return false;
        }
        buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
        out = std::move(buffer);
        return true;
    }
    return false;
}

// Stops at the first missing key. Targets before it are already filled, so on false the caller
// must not use any of them.
bool ReadStrings(IVorDataObject* object,
                 std::initializer_list<std::pair<DWORD, std::u16string*>> keys) {
    for (const auto& [key, target] : keys) {
        if (!ReadString(object, key, *target)) {
            return false;
        }
    }
    return true;
}

// A failure is traced and goes no further: binding can continue without the stored id.
void StoreUserId(const std::u16string& userSid, const std::u16string& accountId, int64_t userId) {
    const HRESULT hr =
        CUserSettingsKey(userSid.c_str(), accountId.c_str()).SetUserID(FormatW(u"%I64d", userId));
    if (FAILED(hr)) {
        TraceError(kTrace, u"UserID of %s not stored: 0x%08X", accountId, uint32_t(hr));
    }
}

// The list is put into the request last, so the request never holds one that is still without its
// entry.
bool SetSingleEntryList(IVorDataObject* request, DWORD key, IVorDataObject* entry) {
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    return NewList(list) && list->AppendObject(entry) && request->SetObject(key, list);
}

namespace {

// T follows from the getter that is passed in, so the local variable has exactly the width the
// getter writes.
template <class T>
bool ReadAs(IVorDataObject* object, DWORD key, int64_t& out,
            bool (IVorValueCollection::*get)(DWORD, T*)) {
    T value{};
    if (!(object->*get)(key, &value)) {
        return false;
    }
    out = int64_t(value);
    return true;
}

}  // namespace

// The stored type picks the getter, and the result is widened to 64 bits. Strings and objects are
// not converted: a "1" stored as text gives false.
bool ReadNumber(IVorDataObject* object, DWORD key, int64_t& out) {
    if (!object || !object->Exists(key)) {
        return false;
    }
    switch (object->GetType(key)) {
        case VorTypeBool:
            return ReadAs(object, key, out, &IVorValueCollection::GetBool);
        case VorTypeInt8:
            return ReadAs(object, key, out, &IVorValueCollection::GetInt8);
        case VorTypeUInt8:
            return ReadAs(object, key, out, &IVorValueCollection::GetUInt8);
        case VorTypeInt16:
            return ReadAs(object, key, out, &IVorValueCollection::GetInt16);
        case VorTypeUInt16:
            return ReadAs(object, key, out, &IVorValueCollection::GetUInt16);
        case VorTypeInt32:
            return ReadAs(object, key, out, &IVorValueCollection::GetInt32);
        case VorTypeUInt32:
            return ReadAs(object, key, out, &IVorValueCollection::GetUInt32);
        case VorTypeInt64:
            return ReadAs(object, key, out, &IVorValueCollection::GetInt64);
        case VorTypeUInt64:
            return ReadAs(object, key, out, &IVorValueCollection::GetUInt64);
        default:
            return false;
    }
}

// Missing, non-numeric and zero all read as false; any other number, -1 included, is true.
bool ReadFlag(IVorDataObject* object, DWORD key) {
    int64_t value = 0;
    return ReadNumber(object, key, value) && value != 0;
}

// There is one error for every cause, so a refused SetObject is also reported as E_OUTOFMEMORY.
HRESULT WriteString(IVorDataObject* object, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> value;
    if (!NS_TARVO_UTILS::CreateStringValue(text.c_str(), &value) || !value ||
        !object->SetObject(key, value)) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool NewDataObject(vxLib::CVorPtr<IVorDataObject>& out) {
    // Drops whatever the pointer held first, so a failed creation leaves it empty and not with an
    // object from earlier use.
    out.Release();
    return NS_TARVO_UTILS::CreateDataObject(&out) && out;
}

bool NewList(vxLib::CVorPtr<IVorIndexValueCollection>& out) {
    out.Release();
    IVorIndexValueCollection* list = vxLib::CreateIndexValueCollection();
    if (!list) {
        return false;
    }
    out.Attach(list);
    return true;
}

std::u16string FormatVaultId(uint64_t id) {
    return FormatW(u"%I64u", id);
}

// Reads leniently: leading blanks and one sign are skipped and reading stops at the first other
// character, so " +42x" gives 42. Zero doubles as "no id" and is the result for empty text, for
// "-5" and for numbers that do not fit.
uint64_t ParseVaultId(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    uint64_t value = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - u'0');
        // Tests before multiplying, as the product could wrap around. For 18446744073709551615 the
        // last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is equal, so it
        // passes; a final 6 lowers the bound by one and gives 0.
        if (value > (UINT64_MAX - digit) / 10) {
            return 0;  // more than any vault id can be
        }
        value = value * 10 + digit;
        any = true;
    }
    return any && !negative ? value : 0;
}

// Text that is not valid UTF-8 becomes empty, which callers cannot tell from text that was empty
// to begin with.
std::u16string FromUtf8(const std::string& text) {
    std::optional<std::u16string> wide = Utf8ToUtf16(text);
    return wide ? std::move(*wide) : std::u16string();
}

}  // namespace binder

namespace {

constexpr const WCHAR* kSourceFile = u"service\\core\\Binder";

// A value that cannot be read leaves the target alone; Start passes empty strings and takes "still
// empty" as "keep the present value".
void ReadSetting(CSettingsAccess& settings, const WCHAR* path, const WCHAR* name,
                 std::u16string& member) {
    std::u16string value;
    if (SUCCEEDED(settings.GetString(path, name, value))) {
        member = std::move(value);
    }
}

// Whether a policy value of the orve says "1" exactly; absent is not.
bool PolicyIsOne(bool present, const kx::Orve_AttributeValue& value) {
    return present && value.value() == "1";
}

}  // namespace

bool GetHostName(std::u16string& name) {
    // The buffer is zeroed and one byte longer than the length passed on, so the name is
    // terminated even where gethostname cuts a long name without a terminator.
    char buffer[1026] = {};
    if (gethostname(buffer, 1025) != 0 || buffer[0] == '\0') {
        TraceError(kTrace, u"The host name cannot be read");
        return false;
    }
    std::optional<std::u16string> wide = Utf8ToUtf16(buffer);
    if (!wide) {
        return false;
    }
    name = std::move(*wide);
    return true;
}

CBinder::CBinder() = default;

// A destructor cannot return the failure, so tracing is all that is left.
CBinder::~CBinder() {
    const HRESULT hr = m_events.Reset();
    if (FAILED(hr)) {
        TraceError(kTrace, u"The event client did not disconnect: 0x%08X", uint32_t(hr));
    }
}

HRESULT CBinder::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

// As with the other callbacks, a replacement affects later calls: one already running works with
// the copy it took under the lock.
void CBinder::SetSsoTokenSource(SsoTokenSource source) {
    std::lock_guard guard(m_lock);
    m_sso = std::move(source);
}

void CBinder::SetCommandSender(CommandSender sender) {
    std::lock_guard guard(m_lock);
    m_sender = std::move(sender);
}

// Has to come before Start to have its full effect: Start connects the event client only if no
// raiser is set by then.
void CBinder::SetEventRaiser(EventRaiser raiser) {
    std::lock_guard guard(m_lock);
    m_raiser = std::move(raiser);
}

void CBinder::SetRetryPause(std::function<void(DWORD)> pause) {
    std::lock_guard guard(m_lock);
    m_pause = std::move(pause);
}

// Collects everything before it takes the lock. The machine id is the one value that must exist,
// and it is checked before any member changes, so a start that fails there leaves the earlier
// configuration whole.
HRESULT CBinder::Start() {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        CSettingsAccess settings;
        std::u16string storageUrl, appId, accountUrl;
        ReadSetting(settings, u"WMB\\kx\\Urls", u"PyrelURL", storageUrl);
        ReadSetting(settings, u"WMB\\kx\\AppID", u"PyrelID", appId);
        ReadSetting(settings, u"WMB\\kx\\Urls", u"MultiServiceURL", accountUrl);
        DWORD limit = 0;
        // Presence decides here and not the value: a stored limit of 0 is taken over, while an
        // empty address or application id is ignored.
        const bool hasLimit = SUCCEEDED(settings.GetDword(u"WMB\\kx", u"VepoMaxOrves", limit));
        std::u16string machineId;
        if (!NS_TARVO_UTILS::GetMachineId(machineId)) {
            TraceError(kTrace, u"No machine id");
            return E_UNEXPECTED;
        }
        bool connect = false;
        {
            std::lock_guard guard(m_lock);
            if (!storageUrl.empty()) {
                m_storageUrl = std::move(storageUrl);
            }
            if (!appId.empty()) {
                m_appId = std::move(appId);
            }
            if (!accountUrl.empty()) {
                m_accountUrl = std::move(accountUrl);
            }
            if (hasLimit) {
                m_vaultLimit = limit;
            }
            m_machineId = std::move(machineId);
            // Decided under the lock but carried out after it, so nobody waits for the lock while
            // the event client connects. If connecting fails, the new configuration stays in
            // place.
            connect = !m_raiser;
        }
        if (connect) {
            const HRESULT hr = m_events.Connect();
            if (FAILED(hr)) {
                TraceError(kTrace, u"No event client: 0x%08X", uint32_t(hr));
                return hr;
            }
        }
        return S_OK;
    });
}

// Hands out a copy, so a request works on one consistent set of values without holding the lock.
// The initializers must follow the field order of Config: most are strings, and a swapped pair
// would still compile.
CBinder::Config CBinder::CopyConfig() {
    std::lock_guard guard(m_lock);
    return Config{m_storageUrl, m_accountUrl, m_appId, m_machineId, m_vaultLimit};
}

void CBinder::PrepareRequest(PyrelRequest& request) {
    std::function<void(DWORD)> pause;
    {
        std::lock_guard guard(m_lock);
        pause = m_pause;
    }
    // Without a pause function the request keeps its own way of waiting between attempts.
    if (pause) {
        request.SetSleeper(std::move(pause));
    }
}

// Leaves a token behind only on S_OK. With no source set the result is E_NOTIMPL, a failing
// source's own error is passed on, and a source that succeeds without giving a token counts as
// E_FAIL.
HRESULT CBinder::SsoToken(const std::u16string& winUserName, const std::u16string& accountId,
                          std::u16string& token) {
    SsoTokenSource source;
    {
        std::lock_guard guard(m_lock);
        source = m_sso;
    }
    token.clear();
    if (!source) {
        TraceError(kTrace, u"No single sign-on for account %s", accountId);
        return E_NOTIMPL;
    }
    const HRESULT hr = source(winUserName, accountId, token);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Single sign-on for account %s failed: 0x%08X", accountId,
                   uint32_t(hr));
        // The source may have written something before it failed, and the caller must not take
        // that for a token.
        token.clear();
        return hr;
    }
    if (token.empty()) {
        TraceError(kTrace, u"Single sign-on gave account %s no token", accountId);
        return E_FAIL;
    }
    return S_OK;
}

// S_OK means that the status has a known meaning, not that the server agreed. Minor codes matter
// for 403 alone: 403 with 53 is a pending resolution, 403 with 1 is plain forbidden. For an
// unknown status such as 401 the result is E_FAIL and code keeps what the caller put there.
HRESULT CBinder::MapServerStatus(int32_t httpStatus, int32_t minorCode, int32_t& code) {
    switch (httpStatus) {
        case 403:
            code = minorCode == 53 || minorCode == 57 ? bindcodes::kResolutionPending
                                                      : bindcodes::kForbidden;
            return S_OK;
        case 430:
            code = bindcodes::kVaultDeleted;
            return S_OK;
        case 432:
            code = bindcodes::kDesktopSyncDisabled;
            return S_OK;
        case 435:
            code = bindcodes::kStatus435;
            return S_OK;
        case 437:
            code = bindcodes::kTeamInvite;
            return S_OK;
        case 500:
            code = bindcodes::kServerError;
            return S_OK;
        case 503:
            code = bindcodes::kUnavailable;
            return S_OK;
        case 505:
            code = bindcodes::kStatus505;
            return S_OK;
        default:
            return E_FAIL;
    }
}

HRESULT CBinder::RaiseVaultEvent(int32_t reason, const std::u16string& userSid,
                                 const std::u16string& accountId, const std::u16string& vaultId) {
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        vxLib::CVorPtr<IVorDataObject> data;
        if (!NewDataObject(data)) {
            return E_OUTOFMEMORY;
        }
        if (!data->SetInt32(kVaultEventKeyReason, reason) ||
            FAILED(WriteString(data, bk::kUserSid, userSid)) ||
            FAILED(WriteString(data, bk::kAccountId, accountId)) ||
            FAILED(WriteString(data, bk::kVaultId, vaultId))) {
            return E_OUTOFMEMORY;
        }
        // An unbound vault's event also names its sync folder, read from the settings at this
        // moment, so it has to be raised while they still hold the path. An unreadable or empty
        // path is left out and does not stop the event.
        if (reason == kVaultEventUnbound) {
            std::u16string folder;
            CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
            if (SUCCEEDED(settings.GetSyncFolderPath(folder)) && !folder.empty() &&
                FAILED(WriteString(data, kVaultEventKeySyncFolder, folder))) {
                return E_OUTOFMEMORY;
            }
        }
        EventRaiser raiser;
        {
            std::lock_guard guard(m_lock);
            raiser = m_raiser;
        }
        // The event client is the fallback, and it is connected only if Start ran without a
        // raiser.
        const HRESULT hr =
            raiser ? raiser(data) : m_events.RaiseEvent(kVaultBindEvent, data, 0, false);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Vault event %d of vault %s not raised: 0x%08X", reason, vaultId,
                       uint32_t(hr));
        }
        return hr;
    });
}

// Fills the three counts by walking the settings from users to accounts to vaults. When a listing
// fails, the counts reached so far stand, and the caller is not told that they are partial.
void CBinder::CountAccountsAndVaults(uint32_t& users, uint32_t& accounts, uint32_t& vaults) {
    users = accounts = vaults = 0;
    CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() -> bool {
        CSettingsAccess accessor;
        std::vector<std::u16string> sids;
        HRESULT hr = ListWindowsUserKeys(accessor, sids);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Counting: users not listed: 0x%08X", uint32_t(hr));
            return false;
        }
        // Counts every user key, signed in or not.
        users = uint32_t(sids.size());
        for (const std::u16string& sid : sids) {
            std::vector<std::u16string> accountIds;
            CUserSettings user(sid.c_str());
            hr = user.EnumAccounts(accountIds);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Counting: accounts of %s not listed: 0x%08X", sid,
                           uint32_t(hr));
                return false;
            }
            for (const std::u16string& accountId : accountIds) {
                CUserSettingsKey account(sid.c_str(), accountId.c_str());
                bool signedIn = false;
                if (FAILED(hr = account.GetLoginState(signedIn))) {
                    TraceError(kTrace, u"Counting: no LoginState of %s: 0x%08X", accountId,
                               uint32_t(hr));
                    continue;
                }
                // Being signed in decides about the account count alone; bound vaults of a
                // signed-out account still count. One signed-in and one signed-out account with a
                // bound vault each give 1 account and 2 vaults.
                if (signedIn) {
                    ++accounts;
                }
                std::vector<std::u16string> vaultIds;
                if (FAILED(hr = account.EnumSubKeys(vaultIds))) {
                    TraceError(kTrace, u"Counting: vaults of %s not listed: 0x%08X", accountId,
                               uint32_t(hr));
                    break;
                }
                for (const std::u16string& vaultId : vaultIds) {
                    CVaultSettings vault(sid.c_str(), accountId.c_str(), vaultId.c_str());
                    bool bound = false;
                    if (FAILED(hr = vault.GetBindState(bound))) {
                        TraceError(kTrace, u"Counting: no BindState of %s: 0x%08X", vaultId,
                                   uint32_t(hr));
                        continue;
                    }
                    if (bound) {
                        ++vaults;
                    }
                }
            }
        }
        return true;
    });
}

void CBinder::ReportBind(bool bound) {
    uint32_t users = 0, accounts = 0, vaults = 0;
    CountAccountsAndVaults(users, accounts, vaults);
    // The report takes accounts, vaults, users, while the counting fills users, accounts, vaults.
    // All are plain 32-bit numbers, so the compiler would not notice a mix-up.
    CStatReporterHelper::ReportBindStat(accounts, vaults, users, bound);
}

// Needs the account id and the user's SID, and either a token or the Windows user name to get one
// with. The vault list is put into the same request object.
HRESULT CBinder::BindVaults(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, accountId, token, winUserName;
        if (!ReadStrings(request, {{bk::kAccountId, &accountId}, {bk::kUserSid, &userSid}})) {
            return E_INVALIDARG;
        }
        // An empty token counts as none and leads to single sign-on, which in turn needs the user
        // name.
        const bool hasToken = ReadString(request, bk::kUserToken, token) && !token.empty();
        if (!hasToken && !ReadString(request, bk::kWinUserName, winUserName)) {
            return E_INVALIDARG;
        }
        const bool reset = ReadFlag(request, bk::kResetFlag);
        const std::u16string accountUrl = CopyConfig().accountUrl;
        if (!hasToken) {
            const HRESULT hr = SsoToken(winUserName, accountId, token);
            if (FAILED(hr)) {
                return hr;
            }
        }

        kx::User user;
        std::u16string renewed;
        int32_t status = 0, minor = 0;
        GetUserSelfRequest self(accountUrl, token, u"", u"", nullptr, &user, &renewed, &status,
                                &minor);
        PrepareRequest(self);
        const int32_t called = self.ExecuteWithRetry();
        if (called != 0) {
            // Without the account's vaults there is nothing to list: the
            // caller must not take an absent list for an account without vaults.
            TraceError(kTrace, u"GetUserSelf for %s failed: %d, status %d, minor %d", accountId,
                       called, status, minor);
            return E_FAIL;
        }

        StoreUserId(userSid, accountId, user.id());

        vxLib::CVorPtr<IVorIndexValueCollection> list;
        if (!NewList(list)) {
            return E_OUTOFMEMORY;
        }
        HRESULT result = S_OK;
        for (const kx::Orve& orve : user.orves()) {
            vxLib::CVorPtr<IVorDataObject> entry;
            if (!NewDataObject(entry)) {
                result = E_OUTOFMEMORY;
                break;
            }
            const uint64_t id = uint64_t(orve.service_id());
            const std::u16string vaultId = FormatVaultId(id);
            const std::u16string name = FromUtf8(orve.name());
            CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
            CVaultRecord record = NewVaultRecord();
            // The stored record is loaded first and then changed, so fields that the server says
            // nothing about survive the update. With the reset flag an unreadable record is
            // replaced by a fresh one instead of skipping the vault.
            HRESULT hr = settings.Load(record);
            if (FAILED(hr)) {
                if (!reset) {
                    TraceError(kTrace, u"Vault %s skipped: settings not loaded: 0x%08X", vaultId,
                               uint32_t(hr));
                    result = hr;
                    continue;
                }
                record = NewVaultRecord();
            }
            record.TotalQuota = ULONGLONG(orve.storage_quota());
            record.VaultType = DWORD(orve.type());
            record.VaultHasUnlimitedStorage = orve.unlimited_total_storage() ? 1 : 0;
            const kx::Orve_Attributes& attributes = orve.attributes();
            if (PolicyIsOne(attributes.has_desktop_sync_disabled(),
                            attributes.desktop_sync_disabled())) {
                // A vault whose policy forbids desktop sync loses its token and its bound state at
                // once. The other branch only allows sync again; becoming bound takes a call to
                // Reauthenticate.
                record.DesktopSyncState = 0;
                record.ClearToken = 1;
                record.BindState = 0;
            } else {
                record.DesktopSyncState = 1;
            }
            if (!entry->SetInt32(bk::kListEntryDesktopSync, record.DesktopSyncState)) {
                result = E_OUTOFMEMORY;
                break;
            }
            record.PublicSharesState = PolicyIsOne(attributes.has_external_sharing_disabled(),
                                                   attributes.external_sharing_disabled())
                                           ? 0
                                           : 1;
            // The server's name fills a gap but never replaces a stored name, so a vault renamed
            // on the server keeps its earlier name here.
            if (record.VaultName.empty()) {
                record.VaultName = name;
            }
            hr = reset ? settings.StoreNew(record) : settings.StoreUpdate(record);
            if (FAILED(hr)) {
                TraceError(kTrace, u"Vault %s not stored: 0x%08X", vaultId, uint32_t(hr));
                result = hr;
                break;
            }
            // Comes after the store, so the list names only vaults whose settings were written.
            if (!entry->SetUInt64(bk::kListEntryVaultId, id) || !list->AppendObject(entry)) {
                result = E_OUTOFMEMORY;
                break;
            }
            result = S_OK;
        }
        // Reached after a break too: the caller then gets an error together with the vaults
        // finished before it.
        if (!request->SetObject(bk::kVaultList, list)) {
            return E_OUTOFMEMORY;
        }
        return result;
    });
}

// Binds one vault in one of two modes. In retry mode the request is repeated as needed, a refusal
// goes to HandleServerStatus, and neither statistics nor an event follow. Otherwise there is one
// attempt, and a refusal is written into the request as a result code.
HRESULT CBinder::Reauthenticate(IVorDataObject* request) {
    if (!request) {
        return E_POINTER;
    }
    return Guarded(kSourceFile, __LINE__, [&]() -> HRESULT {
        std::u16string userSid, winUserName, accountId, token, idText, baseFolder;
        if (!ReadStrings(request, {{bk::kUserSid, &userSid},
                                   {bk::kWinUserName, &winUserName},
                                   {bk::kAccountId, &accountId}})) {
            return E_INVALIDARG;
        }
        const bool retryMode = ReadFlag(request, bk::kRetryMode);
        // The token is optional, so the result is not checked; an empty one is replaced through
        // single sign-on further down.
        ReadString(request, bk::kBindToken, token);
        const Config config = CopyConfig();

        std::u16string hostName;
        if (!GetHostName(hostName)) {
            return E_FAIL;
        }
        // A missing, malformed or oversized id ends up as 0 here, so a single test covers them
        // all.
        const uint64_t id = ReadString(request, bk::kVaultId, idText) ? ParseVaultId(idText) : 0;
        if (id == 0) {
            TraceError(kTrace, u"Bind without a vault id");
            return E_FAIL;
        }
        // Formatting the parsed number again gives the one spelling that BindVaults used as its
        // settings key: "042" becomes "42".
        const std::u16string vaultId = FormatVaultId(id);
        HRESULT hr = S_OK;
        if (token.empty() && FAILED(hr = SsoToken(winUserName, accountId, token))) {
            return hr;
        }
        CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
        std::u16string vaultName;
        // Doubles as the check that the vault is known: without stored settings the server is not
        // even asked.
        if (FAILED(hr = settings.GetVaultName(vaultName))) {
            TraceError(kTrace, u"Vault %s has no settings: 0x%08X", vaultId, uint32_t(hr));
            return hr;
        }
        LogEventInformation(u"Binding service id: %I64u, service name: %s", id, vaultName);

        std::u16string vaultToken;
        int32_t status = 0, minor = 0;
        BindRequest bind(config.storageUrl, token, config.appId, hostName, config.machineId, id,
                         &vaultToken, &status, &minor);
        PrepareRequest(bind);
        const int32_t called = retryMode ? bind.ExecuteWithRetry() : bind.Execute();
        if (called != 0) {
            TraceError(kTrace, u"Bind of vault %s failed: %d, status %d, minor %d", vaultId, called,
                       status, minor);
            if (retryMode) {
                // The caller can tell the cases apart: BINDER_E_BIND_FAILED when the server's
                // status was dealt with, E_FAIL when it was not.
                return HandleServerStatus(status, minor, userSid, accountId, vaultId)
                           ? BINDER_E_BIND_FAILED
                           : E_FAIL;
            }
            // Set beforehand because MapServerStatus leaves it alone for an unknown status. With a
            // known one the method returns S_OK although the bind failed: status 430 gives
            // kVaultDeleted and S_OK, so callers must read the result code too.
            int32_t code = bindcodes::kOther;
            const HRESULT mapped = MapServerStatus(status, minor, code);
            if (!request->SetInt32(bk::kBindResult, code)) {
                return E_OUTOFMEMORY;
            }
            return mapped;
        }

        // The token first: a vault marked bound without one could not sync.
        if (FAILED(hr = settings.SetAuthToken(vaultToken.c_str()))) {
            TraceError(kTrace, u"Token of vault %s not stored: 0x%08X", vaultId, uint32_t(hr));
            if (!request->SetInt32(bk::kBindResult, bindcodes::kOther)) {
                return E_OUTOFMEMORY;
            }
            return hr;
        }
        if (!request->SetInt32(bk::kBindResult, bindcodes::kBound) ||
            FAILED(WriteString(request, bk::kVaultId, vaultId))) {
            return E_OUTOFMEMORY;
        }
        // A failure here or in the next step is traced and the bind goes on, since the token is
        // already stored.
        if (FAILED(hr = settings.SetBindState(true))) {
            TraceError(kTrace, u"BindState of vault %s not set: 0x%08X", vaultId, uint32_t(hr));
        }
        if (FAILED(hr = settings.SetDesktopSyncState(true))) {
            TraceError(kTrace, u"DesktopSyncState of vault %s not set: 0x%08X", vaultId,
                       uint32_t(hr));
        }
        bool bound = true;
        HRESULT result = S_OK;
        // Without a base folder in the request no sync folder is set up and the login state is not
        // touched, and the bind still counts as successful.
        if (ReadString(request, bk::kBindBaseFolder, baseFolder)) {
            result = SetUpSyncFolder(userSid, accountId, vaultId, vaultName, baseFolder);
            if (FAILED(result)) {
                TraceError(kTrace, u"No sync folder for vault %s: 0x%08X", vaultId,
                           uint32_t(result));
                // Takes back the state set above, so a vault without a folder is not left marked
                // as bound.
                settings.SetBindState(false);
                bound = false;
            } else if (FAILED(hr = CUserSettingsKey(userSid.c_str(), accountId.c_str())
                                       .SetLoginState(true))) {
                TraceError(kTrace, u"LoginState of %s not set: 0x%08X", accountId, uint32_t(hr));
            }
        }
        if (!retryMode) {
            // Counts bound vaults from the settings, so it has to run after the state has reached
            // its final value. A failed folder setup is reported as well, but raises no event.
            ReportBind(bound);
            if (bound) {
                RaiseVaultEvent(kVaultEventBound, userSid, accountId, vaultId);
            }
        }
        return result;
    });
}
