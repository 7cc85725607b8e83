/*
 * Decides which overlay a path gets, in two steps: IsMemberOf asks the base whether the path lies
 * under a cached sync folder, and only then asks the provider for its state. Settings changes
 * arrive through a forwarder object, mark the cache dirty and may send folder notices; the cache
 * itself is reloaded by the next IsUnderSyncFolder call. Init subscribes first and then connects
 * the provider, and is retried on use until both have succeeded. The base's recursive lock guards
 * the cache, the user id and the provider pointer, while the dirty flag is atomic and is set
 * outside it.
 */
#include "shell/overlay/KXOverlay.h"

#include <new>

#include "include/Preamble.h"
#include "include/UserSettings.h"
#include "include/VorBaseImpl.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "shell/common/ShellVaults.h"
#include "vxlib/Include/ModuleVersion.h"
#include "vxlib/Source/vxPathExpansion.h"

using vxLib::CVorPtr;

// The version the session compares with the one the shell last loaded.
VX_MODULE_VERSION(KXOVERLAY_FILE_VERSION)

namespace {

const TraceSource kTrace = RegisterTraceSource("KXOverlay");

constexpr const WCHAR* kProviderModulePath = u"%INSTALLDIR%\\Panefeed.dll";
// Both subscriptions: the key itself and its sub keys.
constexpr DWORD kSubscriptionFlags = 3;

// Atomic because it may be set while another thread is creating a provider; CreateProvider reads
// it once into a local and uses that copy.
std::atomic<KXOverlayBase::ProviderSource> g_providerSource{nullptr};

// The settings store's callback: forwards each change to the base until the
// base detaches it (the store may still hold the callback).
class CSettingsForwarder final : public ISettingsChangeCallback, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
        return AnswerQuery(out, known ? static_cast<ISettingsChangeCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override {
        // The lock is held during the whole call into the base. Attach(nullptr) therefore waits
        // for a running callback, and once it returns no later callback can reach the base.
        std::lock_guard guard(m_lock);
        if (m_base) {
            m_base->OnSettingsChange(kSettingsChangeValues, keyPath);
        }
        return S_OK;
    }
    void Attach(KXOverlayBase* base) {
        std::lock_guard guard(m_lock);
        m_base = base;
    }

private:
    std::mutex m_lock;
    KXOverlayBase* m_base = nullptr;
};

void NotifyFolder(const std::u16string& folder) {
    SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW | SHCNF_FLUSH | SHCNF_FLUSHNOWAIT, folder.c_str(),
                   nullptr);
}

// The components of a key path after its first "KX" component.
std::vector<std::u16string> ComponentsAfterKx(const std::u16string& path) {
    // Empty components are dropped, so \KX\S-1\acct splits into KX, S-1, acct and the result is
    // S-1, acct.
    std::vector<std::u16string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string::npos) {
            end = path.size();
        }
        if (end > start) {
            parts.emplace_back(path, start, end - start);
        }
        // After the last component end equals the size, so start becomes size + 1 and the loop
        // stops.
        start = end + 1;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        // Only the first match counts; a later component that is also called KX stays in the
        // result.
        if (EqualsNoCase(parts[i], u"KX")) {
            return std::vector<std::u16string>(parts.begin() + long(i) + 1, parts.end());
        }
    }
    // A path without KX gives the same empty result as one that ends in KX, and OnSettingsChanged
    // ignores both.
    return {};
}

}  // namespace

void KXOverlayBase::SetProviderSource(ProviderSource source) {
    g_providerSource = source;
}

KXOverlayBase::KXOverlayBase() = default;

KXOverlayBase::~KXOverlayBase() {
    // Teardown goes from the outside in: disconnect the provider, end the subscriptions, then
    // detach the forwarder, which can outlive this object if the store still holds a reference.
    if (m_provider) {
        m_provider->Disconnect();
    }
    if (m_events) {
        m_events->Unsubscribe(m_keyCookie);
        m_events->Unsubscribe(m_subKeyCookie);
    }
    if (m_callback) {
        // The cast holds because Subscribe is the only place that fills m_callback, and it stores
        // a CSettingsForwarder.
        static_cast<CSettingsForwarder*>(m_callback.Get())->Attach(nullptr);
    }
    m_callback.Release();
    m_events.Release();
    // Released by hand because m_providerModule is declared after m_provider and would otherwise
    // be destroyed first, while the object made from that module was still held.
    m_provider.Release();
}

HRESULT KXOverlayBase::Subscribe() {
    // Subscribe can be resumed: whatever an earlier attempt obtained is kept in the members, and a
    // retry makes only the missing parts.
    if (m_events && m_keyCookie && m_subKeyCookie) {
        return S_OK;
    }
    if (!m_events) {
        CVorPtr<ISettingsManager> manager;
        if (FAILED(m_settingsModule.Acquire(&manager)) || !manager ||
            !vxLib::QueryInto(manager.Get(), IID_ISettingsEvents, m_events)) {
            return E_FAIL;
        }
    }
    if (!m_callback) {
        CSettingsForwarder* forwarder = nullptr;
        if (FAILED(CreateModuleObject(&forwarder)) || !forwarder) {
            return E_FAIL;
        }
        // Attached before the first subscription, so that the first notification already finds the
        // base. The caller holds the base's lock here, and no callback can yet hold the
        // forwarder's.
        forwarder->Attach(this);
        m_callback.Attach(forwarder);
    }
    // Two subscriptions share one callback. For the user id S-1-5-21 they are \KX\S-1-5-21 and
    // \KX\S-1-5-21\*.
    const std::u16string key = u"\\KX\\" + m_userSid;
    if (!m_keyCookie && FAILED(m_events->Subscribe(key.c_str(), 0, kSubscriptionFlags, m_callback,
                                                   0, &m_keyCookie))) {
        return E_FAIL;
    }
    const std::u16string below = key + u"\\*";
    if (!m_subKeyCookie && FAILED(m_events->Subscribe(below.c_str(), 0, kSubscriptionFlags,
                                                      m_callback, 0, &m_subKeyCookie))) {
        return E_FAIL;
    }
    return S_OK;
}

HRESULT KXOverlayBase::CreateProvider() {
    CVorPtr<IPanefeedProvider> provider;
    HRESULT hr = S_OK;
    if (ProviderSource source = g_providerSource) {
        hr = source(&provider);
    } else {
        CStringW path;
        if (!vxLib::ExpandPath(kProviderModulePath, path)) {
            return VOR_E_NOTFOUND;
        }
        if (path.GetLength() > int(MAX_PATH)) {
            return VOR_E_PATHTOOLONG;
        }
        hr = m_providerModule.Load(path.GetString());
        if (SUCCEEDED(hr)) {
            hr = m_providerModule.CreateObject(CLSID_PanefeedProvider, IID_IPanefeedProvider,
                                               reinterpret_cast<void**>(&provider));
        }
    }
    // Success without an object counts as failure too, so the code below can rely on a provider.
    if (FAILED(hr) || !provider) {
        TraceError(kTrace, u"no provider: 0x%08X", uint32_t(hr));
        return E_FAIL;
    }
    hr = provider->Connect();
    if (FAILED(hr)) {
        TraceError(kTrace, u"the provider did not connect: 0x%08X", uint32_t(hr));
        return hr;
    }
    // Stored only once connected: a non-null m_provider is a connected one, and after a failure it
    // stays null so that the next Init tries again.
    m_provider = std::move(provider);
    return S_OK;
}

HRESULT KXOverlayBase::Init() {
    std::lock_guard guard(m_lock);
    // The flag is set only after both steps below succeed. Until then each call starts again but
    // keeps a user id, subscriptions or provider it already has.
    if (m_initialized) {
        return S_OK;
    }
    if (m_userSid.empty()) {
        m_userSid = ShellUserSid();
    }
    if (FAILED(Subscribe())) {
        TraceError(kTrace, u"no settings notifications");
        return E_FAIL;
    }
    if (!m_provider) {
        const HRESULT hr = CreateProvider();
        if (FAILED(hr)) {
            return hr;
        }
    }
    m_initialized = true;
    return m_userSid.empty() ? E_FAIL : S_OK;
}

HRESULT KXOverlayBase::GetPathState(const WCHAR* path, int32_t* state) {
    bool initialized = false;
    {
        std::lock_guard guard(m_lock);
        initialized = m_initialized;
    }
    if (!initialized) {
        // The result is dropped on purpose of the check below: m_initialized, not the HRESULT,
        // decides whether to go on. S_FALSE tells IsMemberOf that the state is unknown.
        Init();
        std::lock_guard guard(m_lock);
        if (!m_initialized) {
            return S_FALSE;
        }
    }
    CVorPtr<IPanefeedProvider> provider;
    {
        std::lock_guard guard(m_lock);
        // The local reference keeps the provider alive while it is called without the lock, so a
        // slow answer does not hold up other threads that need the base.
        provider = m_provider;
    }
    return provider ? provider->GetPathState(path, state) : S_FALSE;
}

bool KXOverlayBase::IsUnderSyncFolder(const WCHAR* path) {
    // Init, Reload and LoadSyncFolders take this lock again on the same thread, which works only
    // because the mutex is recursive.
    std::lock_guard guard(m_lock);
    if (!m_initialized) {
        Init();
    }
    if (!path || !m_initialized) {
        return false;
    }
    LONG expected = 1;
    // The flag is cleared before the reload, not after it. A change that arrives meanwhile sets it
    // again, and the next call reloads once more. It starts at 1, so the first call fills the
    // cache.
    if (m_dirty.compare_exchange_strong(expected, 0)) {
        Reload();
    }
    for (const auto& [account, folders] : m_syncFolders) {
        for (const std::u16string& folder : folders) {
            if (IsPathInVault(path, folder)) {
                return true;
            }
        }
    }
    return false;
}

HRESULT KXOverlayBase::Reload() {
    std::lock_guard guard(m_lock);
    return LoadSyncFolders();
}

HRESULT KXOverlayBase::LoadSyncFolders() {
    std::lock_guard guard(m_lock);
    m_syncFolders.clear();
    std::vector<ShellVault> vaults;
    // A failed listing is treated as having no folders: the cache stays empty and no path is
    // claimed until a later change marks it dirty.
    if (FAILED(ListUserVaults(m_userSid, vaults))) {
        return S_OK;
    }
    try {
        for (const ShellVault& vault : vaults) {
            if (vault.IsActive() && !vault.syncFolder.empty()) {
                m_syncFolders[vault.account].push_back(vault.syncFolder);
            }
        }
    } catch (const std::bad_alloc&) {
        // A half-filled map is emptied, so the cache never holds only some of the listed folders.
        m_syncFolders.clear();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void KXOverlayBase::RefreshAllFolders() {
    std::vector<ShellVault> vaults;
    // The vaults are listed afresh instead of taken from the cache, and inactive ones are
    // included, so folders the cache leaves out are redrawn as well.
    if (FAILED(ListUserVaults(m_userSid, vaults))) {
        return;
    }
    for (const ShellVault& vault : vaults) {
        if (!vault.syncFolder.empty()) {
            NotifyFolder(vault.syncFolder);
        }
    }
}

void KXOverlayBase::OnSettingsChanged(int32_t kind, const WCHAR* keyPath) {
    if (!keyPath) {
        return;
    }
    // For \KX\S-1\acct the parts are S-1 and acct, and acct's folders get a notice. \KX\S-1 alone,
    // or a value change deeper than the account, only marks the cache dirty.
    const std::vector<std::u16string> parts = ComponentsAfterKx(keyPath);
    if (parts.empty()) {
        return;
    }
    std::u16string sid;
    {
        std::lock_guard guard(m_lock);
        sid = m_userSid;
    }
    if (!EqualsNoCase(parts[0], sid)) {
        return;  // another Windows user's key
    }
    // Set before any notice goes out, so that the questions a notice provokes find the flag and
    // reload first.
    m_dirty.exchange(1);
    if (parts.size() == 1) {
        return;
    }
    if (kind != kSettingsChangeValues) {
        RefreshAllFolders();
        return;
    }
    if (parts.size() != 2) {
        return;
    }
    // Copied under the lock and notified after its release, because NotifyFolder calls out of this
    // class. The map is keyed by account, the same name as the second part of the key path.
    std::vector<std::u16string> folders;
    {
        std::lock_guard guard(m_lock);
        auto found = m_syncFolders.find(parts[1]);
        if (found != m_syncFolders.end()) {
            folders = found->second;
        }
    }
    for (const std::u16string& folder : folders) {
        NotifyFolder(folder);
    }
}

// --- the identifiers -----------------------------------------------------------

KXOverlayIdentifier::KXOverlayIdentifier(OverlayKind kind) : m_kind(kind) {
    // Failure does not stop construction; IsUnderSyncFolder and GetPathState call Init again when
    // they are used.
    if (FAILED(m_base.Init())) {
        TraceWarning(kTrace, u"overlay started without its provider; retried on use");
    }
    // Only the pending identifier records the version, so creating all three writes it once.
    if (kind != OverlayKind::Pending) {
        return;
    }
    CUserSettings user(ShellUserSid().c_str());
    // The empty u"" literal joins the version macro's literal and makes the whole a UTF-16 string.
    const HRESULT hr = user.SetShellExtensionVersion(u"" KXOVERLAY_FILE_VERSION);
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"ShellExtensionVersion not recorded: 0x%08X", uint32_t(hr));
    }
}

HRESULT KXOverlayIdentifier::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return E_POINTER;
    }
    if (iid != IID_IUnknown && iid != IID_IShellIconOverlayIdentifier) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IShellIconOverlayIdentifier*>(this);
    return S_OK;
}

HRESULT KXOverlayIdentifier::IsMemberOf(const WCHAR* path, DWORD) {
    // The cached check comes first and spares the provider call for paths outside the sync
    // folders. It also turns away a null path.
    if (m_kind == OverlayKind::Excluded || !m_base.IsUnderSyncFolder(path)) {
        return S_FALSE;
    }
    int32_t state = 0;
    const HRESULT hr = m_base.GetPathState(path, &state);
    if (m_kind == OverlayKind::Synced) {
        return hr == S_OK && state == 2 ? S_OK : S_FALSE;
    }
    // An unknown state shows as pending. With S_OK, state 2 gives synced, states 0, 4 and 5 give
    // pending, and state 1 gives neither.
    if (hr != S_OK) {
        return S_OK;
    }
    return state == 0 || state == 4 || state == 5 ? S_OK : S_FALSE;
}

HRESULT KXOverlayIdentifier::GetOverlayInfo(WCHAR* iconFile, int capacity, int* index,
                                            DWORD* flags) {
    if (!iconFile || capacity <= 0 || !index || !flags) {
        return E_INVALIDARG;
    }
    const std::u16string path = ShellModulePath();
    // One unit is kept for the terminator: with capacity 10 and a longer path, 9 units are copied
    // and iconFile[9] is zero. A path that is too long is cut, not refused.
    const size_t length = std::min(path.size(), size_t(capacity - 1));
    std::copy_n(path.begin(), length, iconFile);
    iconFile[length] = 0;
    *index = m_kind == OverlayKind::Synced ? 0 : m_kind == OverlayKind::Pending ? 2 : 1;
    *flags = ISIOI_ICONFILE | ISIOI_ICONINDEX;
    return S_OK;
}

HRESULT KXOverlayIdentifier::GetPriority(int* priority) {
    // In the shell's scheme a lower number wins, so pending (5) goes before synced (6), and
    // excluded (7) comes last.
    if (!priority) {
        return E_INVALIDARG;
    }
    *priority = m_kind == OverlayKind::Synced ? 6 : m_kind == OverlayKind::Pending ? 5 : 7;
    return S_OK;
}

template <OverlayKind kKind>
HRESULT KXOverlayIdentifier::Create(REFIID iid, void** out) {
    // The kind is a template argument because the class table stores a plain function taking only
    // iid and out.
    return CreateShellInstance<KXOverlayIdentifier>(iid, out, kKind);
}

// The template's body is visible only here, so the three kinds used by the module's class table
// must be instantiated here to link.
template HRESULT KXOverlayIdentifier::Create<OverlayKind::Synced>(REFIID, void**);
template HRESULT KXOverlayIdentifier::Create<OverlayKind::Pending>(REFIID, void**);
template HRESULT KXOverlayIdentifier::Create<OverlayKind::Excluded>(REFIID, void**);

bool IsOverlayHostAllowed(const std::u16string& executableName) {
    // These names must match whole, ignoring case, so nemo-desktop is refused. The vxshell test
    // below is a prefix match, so VxShellHost passes.
    static const char16_t* const kHosts[] = {u"nautilus", u"caja", u"nemo", u"regsvr32"};
    for (const char16_t* host : kHosts) {
        if (EqualsNoCase(executableName, host)) {
            return true;
        }
    }
    // Our own hosts: the shell harness and the extensions' core.
    return ToLower(executableName).rfind(u"vxshell", 0) == 0;
}
