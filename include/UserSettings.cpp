/*
 * Keeps one user's settings under a key below "KX": four values are cached in the record, while
 * the UI state, the extension version and the accounts go straight to the store. Construction runs
 * Load, which settles the user key name, has Open read cached values and then creates the events
 * object that Subscribe and Unsubscribe need. Setters write at once or mark a bit in m_dirty,
 * which Save works off, at the latest from the destructor. Changes come back through a callback
 * object bound to one operation of the subscriber. The account summaries build a temporary record
 * for the given SID and count its accounts.
 */
#include "include/UserSettings.h"

#include "include/SettingsAccess.h"

#include <new>
#include <vector>

#include "include/CatchConvention.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/TarvoUtils.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorPersist.h"
#include "vxlib/Include/VorStream.h"
#include "vxlib/Source/vxValueObjects.h"

using vxLib::CVorPtr;
using namespace NS_TARVO_UTILS;

namespace {

const TraceSource kTrace = RegisterTraceSource("UserSettingsUtils");
constexpr const WCHAR* kSourceFile = u"..\\include\\UserSettingsUtils";

// These names are the stored format: renaming one makes values already saved under the old name
// look absent. ListWindowsUserKeys reads "WinUserName" by its own literal, so the two must stay
// equal.
constexpr const WCHAR* kWinUserName = u"WinUserName";
constexpr const WCHAR* kUserProfileDir = u"UserProfileDir";
constexpr const WCHAR* kNotify = u"Notify";
constexpr const WCHAR* kListView = u"ListView";
constexpr const WCHAR* kUIState = u"UIState";
constexpr const WCHAR* kShellExtensionVersion = u"ShellExtensionVersion";
// The largest UI state kept as one settings value.
constexpr uint64_t kVorMaxValueBytes = 64u * 1024 * 1024;

// The caller's bit 2 and bit 4 trade places; every other bit stays.
DWORD ExchangeSubscriptionFlags(DWORD flags) {
    // Masks both bits out, then shifts each into the other's place: 3 (bits 1 and 2) becomes 1 | 4
    // = 5, 4 becomes 2, and 6 stays 6.
    return (flags & ~DWORD(6)) | ((flags & 2) << 1) | ((flags & 4) >> 1);
}

}  // namespace

// --- CSettingsChangeCallback ---------------------------------------------------

HRESULT CSettingsChangeCallback::QueryInterface(REFIID iid, void** out) {
    // Both interface ids get the same ISettingsChangeCallback pointer; any other id passes null to
    // AnswerQuery.
    const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
    return AnswerQuery(out, known ? static_cast<ISettingsChangeCallback*>(this) : nullptr);
}

// The key path is ignored: which operation runs was settled by Bind. Without a subscriber or
// handler the change is dropped and still answered with S_OK.
HRESULT CSettingsChangeCallback::OnSettingsChanged(const WCHAR*) {
    if (m_subscriber && m_handler) {
        (m_subscriber->*m_handler)();
    }
    return S_OK;
}

// --- CUserSettings -------------------------------------------------------------

CUserSettings::CUserSettings() {
    Load();
}

// A null name counts as empty, and Load then takes the SID of the process's own user, as with the
// default constructor.
CUserSettings::CUserSettings(const WCHAR* userKeyName) {
    try {
        m_userKeyName = userKeyName ? userKeyName : u"";
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"no memory for the user key name");
        // Load must not run here: with the name still empty it would open the process's own user
        // instead of the one asked for.
        return;
    }
    Load();
}

// Uncommitted values are written here and a failure is only traced, so a caller that must know the
// outcome calls Save itself first.
CUserSettings::~CUserSettings() {
    Save();
    m_events.Release();
}

// For the user key name "S-1-5-18" the result is "KX\S-1-5-18".
std::u16string CUserSettings::UserKeyPath() const {
    return u"KX\\" + m_userKeyName;
}

HRESULT CUserSettings::Load() {
    if (m_loaded) {
        return S_OK;
    }
    const HRESULT result =
        CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_FAIL, [&]() -> HRESULT {
            const bool localSystem = IsLocalSystemProcess();
            if (m_userKeyName.empty()) {
                // The process's own SID would be that of the system account, not of the user whose
                // settings are wanted, so there is no fallback here.
                if (localSystem) {
                    TraceError(kTrace, u"Load: a process of the local system must name the user");
                    return E_INVALIDARG;
                }
                const HRESULT sidResult = GetProcessUserSid(m_userKeyName);
                if (FAILED(sidResult)) {
                    return sidResult;
                }
            }
            // A failure of Open does not end Load: the events object is still created, and Open's
            // result is returned at the end.
            HRESULT hr = Open();
            // A system process takes the name from the store, since its own account is not the
            // user. Otherwise the name comes from Windows straight into the cache; no dirty bit is
            // set, so Save does not write it.
            if (localSystem) {
                GetWinUserName(true);
            } else {
                CopyWindowsUserName(m_winUserName);
            }
            // Held in a local until creation has succeeded, so that a failure leaves m_events as
            // it was.
            vxLib::CVorPtr<ISettingsEvents> events;
            const HRESULT created = CreateRuntimeModuleObject(
                kRuntimeModuleSettings, CLSID_VxSettingsManager, IID_ISettingsEvents, 0,
                GetObjectManager(), reinterpret_cast<void**>(&events));
            if (FAILED(created)) {
                TraceError(kTrace, u"no settings events: 0x%08X", uint32_t(created));
                return FactoryResultToHResult(created);
            }
            if (!events) {
                return E_POINTER;
            }
            m_events = std::move(events);
            return hr;
        });
    // E_FAIL is also the value handed to CallRecordingFailures above. The record then counts as
    // not loaded, and a later Load starts over instead of returning S_OK at once.
    if (result == E_FAIL) {
        m_loaded = false;
    }
    return result;
}

// Opens the user key and fills the profile folder, Notify and ListView from it; the Windows user
// name is left to Load. A value that cannot be read is traced inside the refresh and does not make
// Open fail.
HRESULT CUserSettings::Open() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_FAIL, [&]() -> HRESULT {
        HRESULT hr = m_settings.Init();
        if (FAILED(hr)) {
            TraceError(kTrace, u"Open: Init failed: 0x%08X", uint32_t(hr));
            return hr;
        }
        const std::u16string path = UserKeyPath();
        hr = m_settings.OpenKey(path.c_str(), true);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Open: OpenKey %s failed: 0x%08X", path.c_str(), uint32_t(hr));
            return hr;
        }
        // Refreshing needs the key opened above. It also drops uncommitted changes to these three
        // values, because the getters clear their dirty bits.
        GetUserProfileDir(true);
        GetNotify(true);
        GetListView(true);
        m_loaded = true;
        return S_OK;
    });
}

// With m_dirty 5, for example, only the Windows user name (1) and Notify (4) are set before
// PutKey.
HRESULT CUserSettings::Save() {
    if (m_dirty == 0) {
        return S_OK;
    }
    // Only what this record changed goes back: the other values may have been
    // changed meanwhile by someone else.
    struct Pending {
        DirtyBits bit;
        const WCHAR* name;
    };
    for (const Pending& pending :
         {Pending{kDirtyWinUserName, kWinUserName}, Pending{kDirtyProfileDir, kUserProfileDir},
          Pending{kDirtyNotify, kNotify}, Pending{kDirtyListView, kListView}}) {
        if (!(m_dirty & pending.bit)) {
            continue;
        }
        HRESULT hr = S_OK;
        switch (pending.bit) {
            case kDirtyWinUserName:
                hr = m_settings.SetCString(pending.name, m_winUserName);
                break;
            case kDirtyProfileDir:
                hr = m_settings.SetCString(pending.name, m_profileDir);
                break;
            case kDirtyNotify:
                hr = m_settings.SetBool(pending.name, m_notify);
                break;
            case kDirtyListView:
                hr = m_settings.SetBool(pending.name, m_listView);
                break;
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"Save: writing %s failed: 0x%08X", pending.name, uint32_t(hr));
            // Leaving early keeps the bits as they are, including those of values already set in
            // this pass, so the next Save repeats them all.
            return hr;
        }
    }
    const HRESULT hr = m_settings.PutKey(true);
    if (FAILED(hr)) {
        TraceError(kTrace, u"Save: PutKey failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    // Cleared only once PutKey has succeeded; until then the changes still count as unwritten.
    m_dirty = 0;
    return S_OK;
}

// Reads the value into cache and returns cache itself, so the reference shows later refreshes and
// setter calls too. A missing value is created as an empty string; after any other failure the
// cache is emptied but nothing is written, so the stored value is not overwritten.
const std::u16string& CUserSettings::RefreshString(const WCHAR* name, std::u16string& cache) {
    const HRESULT hr = m_settings.GetString(name, cache);
    if (hr == VXSETTINGS_E_NOTFOUND) {
        cache.clear();
        // From now on the value exists.
        if (SUCCEEDED(m_settings.SetCString(name, cache))) {
            m_settings.PutKey(true);
        }
    } else if (FAILED(hr)) {
        cache.clear();
        TraceError(kTrace, u"reading %s failed: 0x%08X", name, uint32_t(hr));
    }
    return cache;
}

// Unlike RefreshString, a failed read keeps the cached value. A missing value is created from the
// cache, so on a fresh record Notify is stored as true and ListView as false, the members' initial
// values.
bool CUserSettings::RefreshBool(const WCHAR* name, bool& cache) {
    // Read into a copy, so that a failing GetBool cannot disturb the cache.
    bool stored = cache;
    const HRESULT hr = m_settings.GetBool(name, stored);
    if (SUCCEEDED(hr)) {
        cache = stored;
    } else if (hr == VXSETTINGS_E_NOTFOUND) {
        if (SUCCEEDED(m_settings.SetBool(name, cache))) {
            m_settings.PutKey(true);
        }
    } else {
        TraceError(kTrace, u"reading %s failed: 0x%08X", name, uint32_t(hr));
    }
    return cache;
}

const std::u16string& CUserSettings::GetWinUserName(bool refresh) {
    if (refresh) {
        // A refresh discards a change not yet committed. The bit must go with it, or Save would
        // later write back the value just read as if it were a change.
        m_dirty &= ~DWORD(kDirtyWinUserName);
        return RefreshString(kWinUserName, m_winUserName);
    }
    return m_winUserName;
}

const std::u16string& CUserSettings::GetUserProfileDir(bool refresh) {
    if (refresh) {
        m_dirty &= ~DWORD(kDirtyProfileDir);
        return RefreshString(kUserProfileDir, m_profileDir);
    }
    return m_profileDir;
}

bool CUserSettings::GetNotify(bool refresh) {
    if (refresh) {
        m_dirty &= ~DWORD(kDirtyNotify);
        return RefreshBool(kNotify, m_notify);
    }
    return m_notify;
}

bool CUserSettings::GetListView(bool refresh) {
    if (refresh) {
        m_dirty &= ~DWORD(kDirtyListView);
        return RefreshBool(kListView, m_listView);
    }
    return m_listView;
}

// Shared by the string setters. Null is stored as an empty string. Without commit only the cache
// changes and the bit leaves the write to Save; with commit the value is written now and the bit
// goes only if both the set and PutKey succeed.
void CUserSettings::SetString(const WCHAR* name, std::u16string& cache, const WCHAR* value,
                              bool commit, DirtyBits bit) {
    try {
        cache = value ? value : u"";
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"no memory for %s", name);
        return;
    }
    if (!commit) {
        m_dirty |= bit;
        return;
    }
    if (SUCCEEDED(m_settings.SetCString(name, cache)) && SUCCEEDED(m_settings.PutKey(true))) {
        m_dirty &= ~DWORD(bit);
    }
}

// The bool counterpart of SetString: the getter returns the new value at once, whether or not it
// has been committed.
void CUserSettings::SetBoolValue(const WCHAR* name, bool& cache, bool value, bool commit,
                                 DirtyBits bit) {
    cache = value;
    if (!commit) {
        m_dirty |= bit;
        return;
    }
    if (SUCCEEDED(m_settings.SetBool(name, cache)) && SUCCEEDED(m_settings.PutKey(true))) {
        m_dirty &= ~DWORD(bit);
    }
}

void CUserSettings::SetWinUserName(const WCHAR* name, bool commit) {
    SetString(kWinUserName, m_winUserName, name, commit, kDirtyWinUserName);
}

void CUserSettings::SetUserProfileDir(const WCHAR* folder, bool commit) {
    SetString(kUserProfileDir, m_profileDir, folder, commit, kDirtyProfileDir);
}

void CUserSettings::SetNotify(bool value, bool commit) {
    SetBoolValue(kNotify, m_notify, value, commit, kDirtyNotify);
}

void CUserSettings::SetListView(bool value, bool commit) {
    SetBoolValue(kListView, m_listView, value, commit, kDirtyListView);
}

// Not cached and without a dirty bit: the call reads the store directly, and a missing value comes
// back as the read's failure.
HRESULT CUserSettings::GetShellExtensionVersion(std::u16string& version) {
    return m_settings.GetString(kShellExtensionVersion, version);
}

HRESULT CUserSettings::SetShellExtensionVersion(const WCHAR* version) {
    m_settings.SetCString(kShellExtensionVersion, version ? version : u"");
    return m_settings.PutKey(false);
}

// Copies the stored bytes into a memory stream and lets state load itself from it.
HRESULT CUserSettings::GetUIState(IVorBase* state) {
    if (!state) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorMemory> blob;
    HRESULT hr = m_settings.GetBlobObject(kUIState, *reinterpret_cast<IVorMemory**>(&blob));
    if (FAILED(hr)) {
        TraceError(kTrace, u"reading %s failed: 0x%08X", kUIState, uint32_t(hr));
        return hr;
    }
    // A successful read without a blob object means there is nothing to restore: state is left
    // untouched and the call succeeds.
    if (!blob) {
        return S_OK;
    }
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!stream) {
        return E_OUTOFMEMORY;
    }
    const DWORD sizeBytes = blob->GetSize();
    // A blob of size 0 skips the write, so state is then loaded from an empty stream.
    if (sizeBytes > 0 && (!blob->GetData() || !stream->Write(blob->GetData(), sizeBytes))) {
        return E_OUTOFMEMORY;
    }
    // Writing left the position at the end; loading has to start at the first byte.
    if (!stream->SetPosition(0)) {
        TraceWarning(kTrace, u"rewinding the %s stream failed", kUIState);
    }
    CVorPtr<IVorBase> base;
    if (!vxLib::QueryInto(state, IID_IVorBase, base)) {
        return E_NOINTERFACE;
    }
    return LoadPersistableFromStream(stream, base);
}

// The reverse of GetUIState: state saves itself to a memory stream, whose whole content becomes
// one binary value.
HRESULT CUserSettings::SetUIState(IVorBase* state) {
    if (!state) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorBase> base;
    if (!vxLib::QueryInto(state, IID_IVorBase, base)) {
        return E_NOINTERFACE;
    }
    CVorPtr<IVorStream> stream;
    HRESULT hr = SavePersistableToMemoryStream(base, &stream);
    if (FAILED(hr) || !stream) {
        TraceError(kTrace, u"saving the UI state failed: 0x%08X", uint32_t(hr));
        return FAILED(hr) ? hr : E_POINTER;
    }
    uint64_t sizeBytes = 0;
    // Checked before the buffer is allocated and before the size is narrowed to DWORD. Exactly 64
    // MiB (67108864 bytes) still passes, one byte more is refused.
    if (!stream->GetSize(&sizeBytes) || sizeBytes > kVorMaxValueBytes) {
        return E_OUTOFMEMORY;
    }
    std::vector<BYTE> bytes(static_cast<size_t>(sizeBytes));
    // The stream is rewound because saving has moved its position. An empty stream skips the read
    // and is stored as a value of length 0.
    if (!stream->SetPosition(0) ||
        (!bytes.empty() && !stream->Read(bytes.data(), DWORD(sizeBytes)))) {
        return E_OUTOFMEMORY;
    }
    hr = m_settings.SetBinary(kUIState, bytes.data(), DWORD(bytes.size()));
    if (FAILED(hr)) {
        TraceError(kTrace, u"writing %s failed: 0x%08X", kUIState, uint32_t(hr));
        return hr;
    }
    return m_settings.PutKey(true);
}

// The names of the sub keys directly serve as account ids.
HRESULT CUserSettings::EnumAccounts(std::vector<std::u16string>& accountIds) {
    return m_settings.EnumSubKeys(UserKeyPath().c_str(), accountIds);
}

HRESULT CUserSettings::DeleteAccountKey(const WCHAR* accountId) {
    // An empty id would leave a path that ends at the user's own key and names no account.
    if (!accountId || !*accountId) {
        return E_INVALIDARG;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        const std::u16string path = u"\\KX\\" + m_userKeyName + u"\\" + accountId;
        TraceInfo(kTrace, u"DeleteAccountKey %s", path.c_str());
        return m_settings.DeleteKey(path.c_str(), true);
    });
}

// Creates one callback object and registers it for path; cookie is changed only on success. The
// callback keeps a plain pointer, so subscriber must outlive the subscription.
HRESULT CUserSettings::SubscribeOne(IUserSettingsSubscriber* subscriber,
                                    CSettingsChangeCallback::Handler handler,
                                    const std::u16string& path, DWORD flags, DWORD& cookie) {
    CSettingsChangeCallback* callback = nullptr;
    HRESULT hr = CreateModuleObject(&callback);
    if (FAILED(hr) || !callback) {
        return E_OUTOFMEMORY;
    }
    // Bound before Subscribe, because a change may be reported on another thread as soon as the
    // registration exists.
    callback->Bind(subscriber, handler);
    DWORD newCookie = 0;
    hr = m_events->Subscribe(path.c_str(), 0, flags, callback, 0, &newCookie);
    // The settings manager holds its own reference.
    callback->Release();
    if (FAILED(hr)) {
        TraceError(kTrace, u"Subscribe %s failed: 0x%08X", path.c_str(), uint32_t(hr));
        return FactoryResultToHResult(hr);
    }
    cookie = newCookie;
    return S_OK;
}

// The two subscriptions are independent: when the first fails, the second is still tried. After a
// failure one of them may therefore be active, and its cookie is kept for Unsubscribe.
HRESULT CUserSettings::Subscribe(IUserSettingsSubscriber* subscriber, DWORD which, DWORD flags) {
    if (!m_events) {
        return E_FAIL;
    }
    if (!subscriber) {
        return E_INVALIDARG;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        const DWORD exchanged = ExchangeSubscriptionFlags(flags);
        const std::u16string path = UserKeyPath();
        HRESULT result = S_OK;
        if (which & kUserSettingsKey) {
            const HRESULT hr = SubscribeOne(subscriber, &IUserSettingsSubscriber::OnUserKeyChanged,
                                            path, exchanged, m_keyCookie);
            if (FAILED(hr)) {
                result = hr;
            }
        }
        if (which & kUserSettingsSubKeys) {
            const HRESULT hr =
                SubscribeOne(subscriber, &IUserSettingsSubscriber::OnUserSubKeyChanged,
                             path + u"\\*", exchanged, m_subKeyCookie);
            if (FAILED(hr)) {
                result = hr;
            }
        }
        return result;
    });
}

// A failure for the sub keys does not stop the attempt for the user key; if both fail, the
// latter's result is returned. A cookie is reset only on success, so a failed removal can be
// repeated.
HRESULT CUserSettings::Unsubscribe(DWORD which) {
    if (!m_events) {
        return E_FAIL;
    }
    HRESULT result = S_OK;
    if (which & kUserSettingsSubKeys) {
        const HRESULT hr = m_events->Unsubscribe(m_subKeyCookie);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Unsubscribe of the sub keys failed: 0x%08X", uint32_t(hr));
            result = FactoryResultToHResult(hr);
        } else {
            m_subKeyCookie = 0;
        }
    }
    if (which & kUserSettingsKey) {
        const HRESULT hr = m_events->Unsubscribe(m_keyCookie);
        if (FAILED(hr)) {
            TraceError(kTrace, u"Unsubscribe of the user key failed: 0x%08X", uint32_t(hr));
            return FactoryResultToHResult(hr);
        }
        m_keyCookie = 0;
    }
    return result;
}

namespace {

struct AccountCounts {
    size_t live = 0;
    size_t signedIn = 0;
};

// Counts the accounts that are not pending deletion, and how many of them are signed in. If they
// cannot be enumerated both counts stay 0, which the summaries report as 2.
AccountCounts CountAccounts(const WCHAR* userSid) {
    AccountCounts counts;
    // An empty SID must stop here: the CUserSettings constructor would take it as a request for
    // the process's own user.
    if (!userSid || !*userSid) {
        return counts;
    }
    CUserSettings user(userSid);
    std::vector<std::u16string> accounts;
    if (FAILED(user.EnumAccounts(accounts))) {
        return counts;
    }
    for (const auto& accountId : accounts) {
        CUserSettingsKey key(userSid, accountId.c_str());
        // Skipped before either count, so an account awaiting deletion affects neither summary,
        // even if it is still signed in.
        if (key.GetPendingDelete()) {
            continue;
        }
        ++counts.live;
        bool signedIn = false;
        if (SUCCEEDED(key.GetLoginState(signedIn)) && signedIn) {
            ++counts.signedIn;
        }
    }
    return counts;
}

}  // namespace

// One signed-in account is enough for 0: with three live accounts and one signed in this returns
// 0, while GetAccountsLogoutSummary returns 1.
DWORD GetAccountsLoginSummary(const WCHAR* userSid) {
    const AccountCounts counts = CountAccounts(userSid);
    if (counts.live == 0) {
        return 2;
    }
    return counts.signedIn > 0 ? 0 : 1;
}

DWORD GetAccountsLogoutSummary(const WCHAR* userSid) {
    const AccountCounts counts = CountAccounts(userSid);
    if (counts.live == 0) {
        return 2;
    }
    // The test for no live account has to come first, since 0 == 0 would otherwise report that all
    // are signed in.
    return counts.signedIn == counts.live ? 0 : 1;
}
