// The overlay identifiers: synced, pending and excluded. Each object holds
// one KXOverlayBase, which answers from the cached sync folders of the
// user's signed-in accounts (reloaded after a settings change) and, for paths
// under them, from the state the service reports through the provider.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "include/ModuleLoader.h"
#include "shell/common/ShellModule.h"
#include "vxlib/Include/Panefeed.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_KXOverlaySynced = MakeGuid("{a9e700bc-92b0-403e-96b3-b87b06ff9d3a}");
inline constexpr CLSID CLSID_KXOverlayPending = MakeGuid("{2cfec48b-08ec-4361-8575-7c0da17ab7a5}");
inline constexpr CLSID CLSID_KXOverlayExcluded = MakeGuid("{32427327-aea5-4bef-811a-b1bd00daf4b4}");

// The kind of a change record whose key's values changed (the only kind the
// settings store reports).
inline constexpr int32_t kSettingsChangeValues = 1;

// The folder notice that makes the file manager ask the identifiers again.
inline constexpr LONG SHCNE_UPDATEDIR = 0x00001000;

class KXOverlayBase {
public:
    KXOverlayBase();
    KXOverlayBase(const KXOverlayBase&) = delete;
    KXOverlayBase& operator=(const KXOverlayBase&) = delete;
    virtual void OnSettingsChange(int32_t kind, const WCHAR* keyPath) {
        OnSettingsChanged(kind, keyPath);
    }
    virtual void OnSettingsChanged(int32_t kind, const WCHAR* keyPath);
    virtual ~KXOverlayBase();
    virtual HRESULT GetPathState(const WCHAR* path, int32_t* state);

    HRESULT Init();
    bool IsUnderSyncFolder(const WCHAR* path);

    // Where the provider comes from (tests); null restores Panefeed.dll from
    // the installation folder.
    using ProviderSource = HRESULT (*)(IPanefeedProvider** out);
    static void SetProviderSource(ProviderSource source);

private:
    HRESULT Subscribe();
    HRESULT CreateProvider();
    HRESULT Reload();
    HRESULT LoadSyncFolders();
    void RefreshAllFolders();

    std::recursive_mutex m_lock;
    vxLib::CVorPtr<IPanefeedProvider> m_provider;
    std::map<std::u16string, std::vector<std::u16string>> m_syncFolders;
    bool m_initialized = false;
    std::atomic<LONG> m_dirty{1};
    std::u16string m_userSid;
    CModuleLoader m_providerModule;
    CSettingsManagerRef m_settingsModule;
    vxLib::CVorPtr<ISettingsEvents> m_events;
    DWORD m_keyCookie = 0;
    DWORD m_subKeyCookie = 0;
    vxLib::CVorPtr<ISettingsChangeCallback> m_callback;
};

// Which identifier a class is.
enum class OverlayKind { Synced, Pending, Excluded };

class KXOverlayIdentifier final : public CShellObject, public IShellIconOverlayIdentifier {
public:
    explicit KXOverlayIdentifier(OverlayKind kind);
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }
    HRESULT IsMemberOf(const WCHAR* path, DWORD attributes) override;
    HRESULT GetOverlayInfo(WCHAR* iconFile, int capacity, int* index, DWORD* flags) override;
    HRESULT GetPriority(int* priority) override;

    template <OverlayKind kKind>
    static HRESULT Create(REFIID iid, void** out);

private:
    OverlayKind m_kind;
    KXOverlayBase m_base;
};

// Whether a process of that executable name may load the overlays: the file
// managers and our own shell hosts.
bool IsOverlayHostAllowed(const std::u16string& executableName);

#pragma GCC visibility pop
