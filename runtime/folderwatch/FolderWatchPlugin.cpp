// vxFolderWatch.dll: the session host's plug-in until the session plug-in
// exists. It runs one folder watcher per vault of this session's user that
// the service has bound: the bound vaults in the settings at start-up, then
// the service's vault-state events (bound or started: watch; unbound:
// stop), and the two rows of "TARVOPLUGINCHANNEL<session>" by which the
// service stops and restarts watching around its sanity job.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "include/SessionModule.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "ui/host/FAMMgr.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorServicePlugin.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxFolderWatch");

// The service's commands to the user session that start and stop watching
// one vault, and its event of a vault bound, started or unbound.
constexpr GUID kWatchVaultCommand = MakeGuid("{F9B4204B-CE30-4926-A4F1-76C4F75CC5E3}");
constexpr GUID kUnwatchVaultCommand = MakeGuid("{8758E33F-879C-41E7-8F63-220D8B4931FB}");
constexpr GUID kVaultStateEvent = MakeGuid("{1FC5F79D-90CF-497A-A427-C21A8126FB67}");
// Events and channel rows carry SID, account and vault under the same keys; the state is read from
// events alone.
constexpr DWORD kKeySid = 0;
constexpr DWORD kKeyAccount = 1;
constexpr DWORD kKeyVault = 2;
constexpr DWORD kKeyState = 5;
// The service's own SID: the events it raises as root.
constexpr const WCHAR* kServiceSid = u"S-1-5-18";

// A string value, as a wide string or a string object.
bool ReadText(IVorDataObject* data, DWORD key, std::u16string& out) {
    if (!data || !data->Exists(key)) {
        return false;
    }
    // A string object is accepted only if it yields a wide string. The text is copied to the
    // caller's string, because the object is released on return.
    if (data->GetType(key) == VorTypeObject) {
        vxLib::CVorPtr<IVorBase> child;
        vxLib::CVorPtr<IVorString> text;
        if (!data->GetObject(key, &child) || !child ||
            FAILED(child->QueryInterface(IID_IVorString, reinterpret_cast<void**>(&text))) ||
            !text || !text->GetWide()) {
            return false;
        }
        out = text->GetWide();
        return true;
    }
    return data->GetType(key) == VorTypeStringW && vxLib::ReadStringW(data, key, out);
}

// The state of a vault-state event: a 32-bit value from the binder, a byte
// from the dispatcher.
bool ReadState(IVorDataObject* data, int32_t& state) {
    // The byte is widened to the 32-bit state. A value of any other type gives false, and OnEvent
    // then ignores the event.
    uint8_t small = 0;
    if (data->GetType(kKeyState) == VorTypeUInt8 && data->GetUInt8(kKeyState, &small)) {
        state = small;
        return true;
    }
    return data->GetType(kKeyState) == VorTypeInt32 && data->GetInt32(kKeyState, &state);
}

// Declared ahead because the row handler holds a pointer to the plug-in, while the plug-in creates
// the handlers.
class CFolderWatchPlugin;

// One row of the session channel.
class CRowHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    // One class serves both commands; the flag says whether its row starts or stops watching.
    CRowHandler(CFolderWatchPlugin* owner, bool watch) : m_owner(owner), m_watch(watch) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) override;

private:
    // A plain pointer without a reference, so the plug-in has to outlive the calls that reach this
    // handler. A counted one could form a ring through the server that holds the handlers.
    CFolderWatchPlugin* m_owner;
    bool m_watch;
};

// Three sources lead to the same pair of methods: the settings scan at start, OnEvent, and OnRow
// through the row handlers all end in Watch or Unwatch. These keep one watcher per account and
// vault in m_watchers, under m_lock, as calls may arrive on different threads.
class CFolderWatchPlugin final : public IVorServicePlugin,
                                 public IVorGlobalEventSink,
                                 public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        IVorBase* answer = nullptr;
        if (iid == IID_IVorBase || iid == IID_IVorServicePlugin) {
            answer = static_cast<IVorServicePlugin*>(this);
        } else if (iid == IID_IVorGlobalEventSink) {
            answer = static_cast<IVorGlobalEventSink*>(this);
        }
        return AnswerQuery(out, answer);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Initialize(IVorServiceHost* host) override {
        if (!host) {
            return E_INVALIDARG;
        }
        // The session number becomes part of the channel's name, session 2 giving
        // "TARVOPLUGINCHANNEL2". The user's SID is needed before events arrive, because OnEvent
        // compares against it.
        DWORD session = 0;
        HRESULT hr = host->GetSessionId(&session);
        if (SUCCEEDED(hr)) {
            hr = NS_TARVO_UTILS::GetProcessUserSid(m_userSid);
        }
        if (FAILED(hr)) {
            return hr;
        }
        hr = CreateIpcObjectFromModuleDir(u"vxIPC.dll", 0, GetVxModuleObject(), &m_ipc);
        if (SUCCEEDED(hr) && m_ipc) {
            hr = m_ipc->CreateServer(FormatW(u"TARVOPLUGINCHANNEL%u", session).c_str(), &m_server);
        }
        if (FAILED(hr) || !m_server) {
            TraceError(kTrace, u"no session channel: 0x%08X", uint32_t(hr));
            // A success code without a server object still counts as a failure, so the caller
            // never sees success without a channel.
            return FAILED(hr) ? hr : E_FAIL;
        }
        for (const auto& [command, watch] :
             {std::pair{kWatchVaultCommand, true}, std::pair{kUnwatchVaultCommand, false}}) {
            vxLib::CVorPtr<CRowHandler> handler;
            // Attach takes the pointer without counting it, so the reference added by hand below
            // is the one that the smart pointer gives back at the end of the loop body.
            handler.Attach(new (std::nothrow) CRowHandler(this, watch));
            if (!handler) {
                return E_OUTOFMEMORY;
            }
            handler->InternalAddRef();
            if (FAILED(hr = m_server->AddHandler(command, handler))) {
                return hr;
            }
        }
        // Started only after both rows are in place, so an early command finds its handler.
        if (FAILED(hr = m_server->Start())) {
            return hr;
        }
        hr = CreateGlobalEventObject(GetVxModuleObject(), &m_events);
        if (SUCCEEDED(hr) && m_events) {
            // Subscribing comes before the scan of the settings, so a vault bound in between is
            // not missed. If both report the same vault, Watch finds its key and leaves the
            // running watcher alone.
            hr = m_events->Subscribe(kVaultStateEvent, 0, this);
        }
        if (FAILED(hr)) {
            // The bound vaults and the channel's rows still start watchers.
            TraceError(kTrace, u"vault-state events not followed: 0x%08X", uint32_t(hr));
        }
        WatchBoundVaults();
        return S_OK;
    }

    HRESULT Stop(DWORD) override {
        // The sources of new work are shut first, then the watchers. Shutdown stops no watcher, so
        // this call has to come before it.
        if (m_events) {
            m_events->Unsubscribe(kVaultStateEvent, this);
        }
        if (m_server) {
            m_server->Stop();
        }
        std::map<std::u16string, CFAMMgr*> watchers;
        {
            // The map is emptied under the lock, but the watchers are stopped outside it. A Watch
            // already under way finishes first and its watcher is in the swapped map; one that
            // comes later sees m_stopped and gets E_UNEXPECTED.
            std::lock_guard guard(m_lock);
            watchers.swap(m_watchers);
            m_stopped = true;
        }
        for (auto& [key, watcher] : watchers) {
            watcher->StopWatch();
            watcher->Release();
        }
        return S_OK;
    }

    // The server is released before the IPC object that created it.
    HRESULT Shutdown() override {
        m_server.Release();
        m_events.Release();
        m_ipc.Release();
        return S_OK;
    }

    HRESULT OnEvent(REFGUID, uint32_t, IVorDataObject* data) override {
        std::u16string raiser, sid, account, vault;
        int32_t state = 0;
        // An event that lacks a field, or has one of the wrong type, is ignored with S_OK and not
        // reported as an error.
        if (!data || !ReadText(data, kKeySid, sid) || !ReadText(data, kKeyAccount, account) ||
            !ReadText(data, kKeyVault, vault) || !ReadState(data, state)) {
            return S_OK;
        }
        // Only the service (root, or this user's own) speaks for this user.
        ReadText(data, kGlobalEventRaiserSidKey, raiser);
        // The vault must belong to this user, with case ignored, and the raiser must be this user
        // or the service, compared exactly. An event without a raiser leaves that string empty,
        // which does not match the service's SID.
        if (CompareNoCase(std::u16string_view(sid), std::u16string_view(m_userSid)) != 0 ||
            (raiser != m_userSid && raiser != kServiceSid)) {
            return S_OK;
        }
        // Any state other than 0 starts watching, and 0 stops it. Repeated events do no harm, as
        // both methods return S_OK when there is nothing to do.
        return state != 0 ? Watch(account, vault) : Unwatch(account, vault);
    }

    // Carries out a channel command. Unlike OnEvent, it answers a malformed request with
    // E_INVALIDARG, because a caller is waiting for the result.
    HRESULT OnRow(bool watch, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
        vxLib::CVorPtr<IVorDataObject> data;
        if (!request ||
            FAILED(request->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data))) ||
            !data) {
            return E_INVALIDARG;
        }
        std::u16string sid, account, vault;
        if (!ReadText(data, kKeySid, sid) || !ReadText(data, kKeyAccount, account) ||
            !ReadText(data, kKeyVault, vault)) {
            return E_INVALIDARG;
        }
        // The SID checked is the one named in the request; a failed check ends the call before any
        // watcher is touched.
        if (m_ipc && peer && FAILED(m_ipc->CheckPeerSid(peer, sid.c_str()))) {
            return E_ACCESSDENIED;
        }
        const HRESULT hr = watch ? Watch(account, vault) : Unwatch(account, vault);
        // The request object itself serves as the reply, and Detach passes the reference taken
        // above to the caller. It is set even when Watch has failed.
        if (reply) {
            *reply = data.Detach();
        }
        return watch ? hr : S_OK;
    }

private:
    // Upper case makes spellings that differ only in case share one watcher: "ann" and "Docs" give
    // "ANN\DOCS". The backslash keeps "ab" with "c" apart from "a" with "bc".
    static std::u16string Key(const std::u16string& account, const std::u16string& vault) {
        return ToUpper(account) + u"\\" + ToUpper(vault);
    }

    // Walks the accounts of this user and the vaults stored below each. An account that cannot be
    // read is skipped and the others go on; vaults whose bind state is false or unreadable are
    // left alone.
    void WatchBoundVaults() {
        std::vector<std::u16string> accounts;
        if (FAILED(CUserSettings(m_userSid.c_str()).EnumAccounts(accounts))) {
            return;
        }
        for (const std::u16string& account : accounts) {
            std::vector<std::u16string> vaults;
            if (FAILED(CUserSettingsKey(m_userSid.c_str(), account.c_str()).EnumSubKeys(vaults))) {
                continue;
            }
            for (const std::u16string& vault : vaults) {
                bool bound = false;
                CVaultSettings settings(m_userSid.c_str(), account.c_str(), vault.c_str());
                if (SUCCEEDED(settings.GetBindState(bound)) && bound) {
                    Watch(account, vault);
                }
            }
        }
    }

    HRESULT Watch(const std::u16string& account, const std::u16string& vault) {
        // Held across StartWatch, so two callers cannot both create a watcher for one vault, and
        // Stop cannot slip in between the start and the entry in the map.
        std::lock_guard guard(m_lock);
        if (m_stopped) {
            return E_UNEXPECTED;
        }
        const std::u16string key = Key(account, vault);
        if (m_watchers.count(key) != 0) {
            return S_OK;
        }
        CFAMMgr* watcher = nullptr;
        HRESULT hr = CFAMMgr::Create(&watcher);
        if (FAILED(hr) || !watcher) {
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        // The reference from Create goes into the map only when the watcher has started; otherwise
        // it is released here, so the map holds running watchers only and a later call can try
        // again.
        hr = watcher->StartWatch(account.c_str(), vault.c_str());
        if (FAILED(hr)) {
            TraceError(kTrace, u"vault %s not watched: 0x%08X", vault.c_str(), uint32_t(hr));
            watcher->Release();
            return hr;
        }
        TraceInfo(kTrace, u"watching vault %s", vault.c_str());
        m_watchers[key] = watcher;
        return S_OK;
    }

    // Finding and erasing under one lock means that a single caller gets the watcher, so it is
    // stopped and released once. The stop itself runs outside the lock and does not hold up other
    // vaults.
    HRESULT Unwatch(const std::u16string& account, const std::u16string& vault) {
        CFAMMgr* watcher = nullptr;
        {
            std::lock_guard guard(m_lock);
            auto found = m_watchers.find(Key(account, vault));
            if (found == m_watchers.end()) {
                return S_OK;
            }
            watcher = found->second;
            m_watchers.erase(found);
        }
        watcher->StopWatch();
        watcher->Release();
        return S_OK;
    }

    std::u16string m_userSid;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcServer> m_server;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    std::mutex m_lock;
    // Holds one owned reference per watcher, under the form made by Key; whoever takes an entry
    // out must stop and release it.
    std::map<std::u16string, CFAMMgr*> m_watchers;
    // Guarded by m_lock. Stop sets it and nothing sets it back, so a stopped plug-in starts no
    // more watchers.
    bool m_stopped = false;
};

// Defined after the plug-in class because the call to OnRow needs its full definition.
HRESULT CRowHandler::Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) {
    return m_owner->OnRow(m_watch, peer, request, reply);
}

}  // namespace

// Hands out a factory for the service plug-in class alone; for any other class the out pointer is
// left null.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorServicePlugin) {
        return CreateFactoryOf<CFolderWatchPlugin>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
