// The two channels the UI thread serves and its requests to the service.
#include "include/DataObjectHelpers.h"
#include "include/LoginHelper.h"
#include "include/ObjectManager.h"
#include "include/SsoHelper.h"
#include "include/TarvoUtils.h"
#include "include/URLBuilder.h"
#include "include/VaultSettings.h"
#include "include/VorIpcClient.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/host/TarvoStrings.h"
#include "ui/host/HostSupport.h"
#include "ui/host/UIAppThread.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("UIAppThread");

constexpr GUID kMessageWindowId = MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}");

// What the channel calls for one row: the row's member on the thread, which
// outlives its servers.
class CCommandHandler final : public IVorCommandCallback, public IVorBaseImpl {
public:
    // Has to run before the handler is registered. Until then both members are null, and Invoke
    // calls through them without a check.
    void Bind(UIAppThread* owner, UIAppThreadRow row) {
        m_owner = owner;
        m_row = row;
    }
    // Both ids get the same pointer, cast to IVorCommandCallback. For an unknown id AnswerQuery is
    // handed null.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The command id and the peer are ignored, because each handler object was bound to one row
    // when it was registered. The catch keeps a standard exception, such as a failed string
    // allocation in a row, from leaving through the channel's code; the sender gets E_OUTOFMEMORY
    // instead.
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase* request, IVorBase** reply) override {
        try {
            return (m_owner->*m_row)(request, reply);
        } catch (const std::exception&) {
            TraceError(kTrace, u"a channel row ran out of memory");
            return E_OUTOFMEMORY;
        }
    }

private:
    // A plain pointer that holds no reference, so a registered handler does not keep the thread
    // object alive.
    UIAppThread* m_owner = nullptr;
    UIAppThreadRow m_row = nullptr;
};

// False for a null request or one that is not a data object. On success the smart pointer owns the
// reference that QueryInterface added, so callers need no Release of their own.
bool AsData(IVorBase* request, CVorPtr<IVorDataObject>& data) {
    return request &&
           SUCCEEDED(request->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&data))) &&
           data;
}

// The raw pointer handed out needs its own AddRef: the caller's smart pointer drops its reference
// when the row returns, while the receiver of the reply will release one too. A sender that wants
// no reply passes null.
void ReplyWithRequest(IVorDataObject* data, IVorBase** reply) {
    if (reply) {
        *reply = data;
        data->AddRef();
    }
}

// Packs the texts into a data object under numbered keys: 2002 title, 2003 text, 2005 button. The
// link (2004) and the account id (2006) are set only when their pointers are not null, so the
// window can tell an absent value from an empty one.
bool ShowMessageWindow(const std::u16string& title, const std::u16string& text,
                       const std::u16string& button, const std::u16string* link,
                       const std::u16string* accountId) {
    CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data)) {
        return false;
    }
    data->SetStringW(2002, title.c_str());
    data->SetStringW(2003, text.c_str());
    data->SetStringW(2005, button.c_str());
    if (link) {
        data->SetStringW(2004, link->c_str());
    }
    if (accountId) {
        data->SetStringW(2006, accountId->c_str());
    }
    const HRESULT hr = ui::ShowUIElementWithData(kMessageWindowId, data.Get());
    if (FAILED(hr)) {
        TraceError(kTrace, u"message window not shown: 0x%08X", uint32_t(hr));
    }
    return SUCCEEDED(hr);
}

}  // namespace

// StartServer registers these by index, and the index is what its trace prints and what "rows 5
// and 6" below means, counted from 0. When adding a row, raise kPluginChannelRows too: too small a
// count does not compile, while too large a one leaves a zeroed entry with a null handler at the
// end.
const UIAppThreadCommand kPluginChannelCommands[kPluginChannelRows] = {
    {MakeGuid("{EE5D2B6C-1DE6-4A77-8CE2-CC1B88091094}"), &UIAppThread::OnReportMove},
    {MakeGuid("{1D2D1B9E-F93A-4E56-90E0-FC837C517050}"), &UIAppThread::OnReportFolderMove},
    {MakeGuid("{80F920BC-F1AC-402D-BC02-4BBA897351D0}"), &UIAppThread::OnSignInAgain},
    {MakeGuid("{4B48DCED-BAAA-44BF-A3C8-A30EB754F6EF}"), &UIAppThread::OnMoveIntoVault},
    {MakeGuid("{D3659F0E-7D68-40D6-B486-AA0A4600BD66}"), &UIAppThread::OnUnused},
    {MakeGuid("{F9B4204B-CE30-4926-A4F1-76C4F75CC5E3}"), &UIAppThread::OnWatchVault},
    {MakeGuid("{8758E33F-879C-41E7-8F63-220D8B4931FB}"), &UIAppThread::OnUnwatchVault},
    {MakeGuid("{B53CB31E-9E3F-462E-94E4-365385F86EED}"), &UIAppThread::OnVaultNotice},
    {MakeGuid("{2ED2C690-5BF7-4EB3-B929-98D30BFF296B}"), &UIAppThread::OnFolderMoveFailed},
    {MakeGuid("{9F6642A6-1DF8-47EC-8491-333F67913F3D}"), &UIAppThread::OnAccountRemoved},
};

// kSessionChannelRows has to match the number of entries here, for the same reason as in the table
// above.
const UIAppThreadCommand kSessionChannelCommands[kSessionChannelRows] = {
    {MakeGuid("{7558CD7E-89F0-4C84-BCDA-ED9713E0DF91}"), &UIAppThread::OnLaunchUIObject},
    {MakeGuid("{57063633-AC4D-464B-929A-BE516CAB80C6}"), &UIAppThread::OnChangeSyncFolder},
    {MakeGuid("{D633F054-EC47-4F37-96E2-52D242E2A692}"), &UIAppThread::OnShowSignIn},
};

// Creates the named server, gives it one handler object per table row, then starts it. The server
// is stored in the caller's member, which keeps it after the return.
HRESULT UIAppThread::StartServer(const WCHAR* format, const UIAppThreadCommand* rows, size_t count,
                                 CVorPtr<IVorIpcServer>& server) {
    // The IPC object is shared by both channels: whichever server starts first creates it and the
    // other reuses it. No lock is taken here, so the two servers should be started one after the
    // other.
    if (!m_ipc) {
        const HRESULT hr = CreateIpcObjectFromModuleDir(u"vxIPC.dll", 0, GetObjectManager(), &m_ipc);
        if (FAILED(hr) || !m_ipc) {
            TraceError(kTrace, u"no IPC object: 0x%08X", uint32_t(hr));
            return E_OUTOFMEMORY;
        }
    }
    // The session number keeps the channels of different sessions apart: in session 2,
    // "TARVOPLUGINCHANNEL%d" becomes TARVOPLUGINCHANNEL2. m_sessionId therefore has to be set
    // before either server starts.
    std::u16string name;
    TryFormatW(name, format, m_sessionId);
    TraceInfo(kTrace, u"serving %s", name);
    HRESULT hr = m_ipc->CreateServer(name.c_str(), &server);
    if (FAILED(hr) || !server) {
        TraceError(kTrace, u"no server %s: 0x%08X", name, uint32_t(hr));
        return E_FAIL;
    }
    for (size_t i = 0; i < count; ++i) {
        CCommandHandler* handler = nullptr;
        if (FAILED(CreateModuleObject(&handler))) {
            break;
        }
        handler->Bind(this, rows[i].handler);
        hr = server->AddHandler(rows[i].commandId, handler);
        // Drops only the reference from the creation; from here on the handler lives by the
        // server's own.
        handler->Release();
        if (FAILED(hr)) {
            TraceError(kTrace, u"row %u of %s refused: 0x%08X", uint32_t(i), name, uint32_t(hr));
            break;
        }
    }
    // Comes after the rows, so that no command can arrive before its handler is in place.
    hr = server->Start();
    if (FAILED(hr)) {
        TraceError(kTrace, u"%s did not start: 0x%08X", name, uint32_t(hr));
    }
    return hr;
}

HRESULT UIAppThread::StartSessionChannelServer() {
    return StartServer(kSessionUIChannelFormat, kSessionChannelCommands, kSessionChannelRows,
                       m_sessionServer);
}

HRESULT UIAppThread::StartPluginChannelServer() {
    return StartServer(u"TARVOPLUGINCHANNEL%d", kPluginChannelCommands, kPluginChannelRows,
                       m_pluginServer);
}

// Opens a new client for each call and closes it again, so calls share no connection. The reply
// goes straight to the caller, who owns it.
HRESULT UIAppThread::SendServerCommand(REFGUID commandId, IVorDataObject* request,
                                       IVorDataObject** reply) {
    CVorPtr<IVorIpcClient> client;
    if (FAILED(CVorIpcClient::Create(&client)) || !client) {
        return E_OUTOFMEMORY;
    }
    // Unlike the two channels served here, this name has no session number. The vault requests
    // therefore carry the user's SID in key 0 to say whose vault is meant.
    HRESULT hr = client->Connect(u"TARVOSERVERCHANNEL");
    if (FAILED(hr)) {
        TraceError(kTrace, u"TARVOSERVERCHANNEL not reached: 0x%08X", uint32_t(hr));
        return hr;
    }
    hr = client->Send(commandId, request, reply);
    if (FAILED(hr)) {
        TraceError(kTrace, u"service command failed: 0x%08X", uint32_t(hr));
    }
    // Reached after a failed Send too; the result returned is still that of Send.
    client->Disconnect();
    return hr;
}

HRESULT UIAppThread::RequestVaultListRefresh(const WCHAR* accountId) {
    if (!accountId) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> data;
    // The order matters: data is used only once its creation has succeeded. m_userSid must already
    // be filled in, as it tells the service which user is asking.
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data->SetStringW(0, m_userSid.c_str()) ||
        !data->SetStringW(1, accountId)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    // The reply is received and dropped; callers learn only whether the command went through.
    return SendServerCommand(kCmdRefreshVaults, data.Get(), &reply);
}

// Same keys as the refresh request, plus the vault id in key 2. Both ids are passed on without a
// check here, so callers must supply them.
HRESULT UIAppThread::RequestVaultStop(const WCHAR* accountId, const WCHAR* vaultId) {
    CVorPtr<IVorDataObject> data;
    if (!NS_TARVO_UTILS::CreateDataObject(&data) || !data->SetStringW(0, m_userSid.c_str()) ||
        !data->SetStringW(1, accountId) || !data->SetStringW(2, vaultId)) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorDataObject> reply;
    return SendServerCommand(kCmdStopVault, data.Get(), &reply);
}

// In effect this ends the session: the account is signed out through the single sign-on helper.
// String 641 supplies the server, and Init has to succeed with it before SignOutAccount is tried.
HRESULT UIAppThread::UpdateSsoSession(const WCHAR* accountId) {
    CVorPtr<CSsoHelper> sso;
    std::u16string server;
    if (!CreateSsoHelper(sso, nullptr) || !LoadTarvoString(641, server)) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = sso->Init(server.c_str());
    if (SUCCEEDED(hr)) {
        hr = sso->SignOutAccount(accountId);
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"single sign-on session of %s not updated: 0x%08X", accountId,
                   uint32_t(hr));
    }
    return hr;
}

namespace {

// Rows that hand a move (keys 5 and 6) to the vault's watcher (key 2).
template <class F>
HRESULT WithVaultWatcher(UIAppThread& thread, IVorBase* request, F&& hand) {
    CVorPtr<IVorDataObject> data;
    if (!AsData(request, data)) {
        return E_INVALIDARG;
    }
    std::u16string vault, first, second;
    ReadDataText(data.Get(), 2, vault);
    ReadDataText(data.Get(), 5, first);
    ReadDataText(data.Get(), 6, second);
    // This reference keeps the watcher alive while the move is handed over, even if another call
    // stops the vault's watcher meanwhile.
    CVorPtr<CFAMMgr> watcher;
    // For a vault without a watcher the lookup's error is the row's result and nothing is handed
    // over. Otherwise the lookup's success is returned, whatever the watcher then does with the
    // move.
    const HRESULT hr = thread.FindVaultWatcher(vault.c_str(), &watcher);
    if (SUCCEEDED(hr)) {
        hand(*watcher, first.c_str(), second.c_str());
    }
    return hr;
}

}  // namespace

// Key 5 is the old path and key 6 the new one. The move is only noted with the watcher as pending;
// nothing is moved here.
HRESULT UIAppThread::OnReportMove(IVorBase* request, IVorBase**) {
    return WithVaultWatcher(*this, request, [](CFAMMgr& watcher, const WCHAR* from, const WCHAR* to) {
        watcher.AddPendingMove(from, to);
    });
}

HRESULT UIAppThread::OnReportFolderMove(IVorBase* request, IVorBase**) {
    return WithVaultWatcher(*this, request, [](CFAMMgr& watcher, const WCHAR* from, const WCHAR* to) {
        watcher.AddPendingFolderMove(from, to);
    });
}

HRESULT UIAppThread::OnSignInAgain(IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    std::u16string accountId;
    if (!AsData(request, data) || !ReadDataText(data.Get(), 1, accountId)) {
        return E_INVALIDARG;
    }
    // Created before the sign-out, so that running out of memory here leaves the account as it
    // was.
    CVorPtr<IVorDataObject> show;
    if (!NS_TARVO_UTILS::CreateDataObject(&show)) {
        return E_OUTOFMEMORY;
    }
    // Signs out first, so the sign-in that follows starts from a signed-out account. The result is
    // ignored: the user is asked to sign in even if the local sign-out failed.
    SignOutAccountLocally(false, accountId.c_str(), m_userSid.c_str(), true);
    if (CVorPtr<ISignInLauncher> launcher = SignInLauncher()) {
        // The embedded sign-in asks for the account again, with the list.
        if (!show->SetUInt32(kLaunchSourceKey, kLaunchSourceSignInAgain) ||
            !show->SetBool(kLaunchListKey, true)) {
            return E_FAIL;
        }
        return launcher->Show(show.Get());
    }
    // No embedded sign-in here: the main window signs in.
    show->SetBool(2002, false);
    show->SetGuid(2, &kMainWindowObjectId);
    return ui::LaunchUIObjectWithData(kShowMainWindowObjectId, show.Get());
}

HRESULT UIAppThread::OnMoveIntoVault(IVorBase* request, IVorBase**) {
    return WithVaultWatcher(*this, request, [](CFAMMgr& watcher, const WCHAR* from, const WCHAR* to) {
        watcher.MarkFolderForScan(from, to);
    });
}

// Keeps the command id registered, so a sender gets a definite E_NOTIMPL.
HRESULT UIAppThread::OnUnused(IVorBase*, IVorBase**) {
    return E_NOTIMPL;
}

namespace {

// Rows 5 and 6: keys 0, 1 and 2 are required, and the request is the reply.
template <class F>
HRESULT WithVaultKeys(IVorBase* request, IVorBase** reply, F&& act) {
    // All three keys must be readable, but the SID is not passed on to the action. A request that
    // fails this check gets no reply object.
    CVorPtr<IVorDataObject> data;
    std::u16string sid, account, vault;
    if (!AsData(request, data) || !ReadDataText(data.Get(), 0, sid) ||
        !ReadDataText(data.Get(), 1, account) || !ReadDataText(data.Get(), 2, vault)) {
        return E_INVALIDARG;
    }
    const HRESULT hr = act(account.c_str(), vault.c_str());
    // The request is returned as the reply even when the action failed, so senders must look at
    // the result code and not at the presence of a reply.
    ReplyWithRequest(data.Get(), reply);
    return hr;
}

}  // namespace

HRESULT UIAppThread::OnWatchVault(IVorBase* request, IVorBase** reply) {
    return WithVaultKeys(request, reply, [this](const WCHAR* account, const WCHAR* vault) {
        return StartVaultWatcher(account, vault);
    });
}

HRESULT UIAppThread::OnUnwatchVault(IVorBase* request, IVorBase** reply) {
    return WithVaultKeys(request, reply, [this](const WCHAR* account, const WCHAR* vault) {
        // The result is dropped, so asking to unwatch a vault that has no watcher still counts as
        // success.
        StopVaultWatcher(account, vault);
        return S_OK;
    });
}

// Takes one of two ways: with an embedded sign-in, each code is passed to it; without one, only
// code 3 leads to a message window.
HRESULT UIAppThread::OnVaultNotice(IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    if (!AsData(request, data)) {
        return E_INVALIDARG;
    }
    std::u16string sid, account;
    uint32_t code = 0;
    if (!ReadDataText(data.Get(), 0, sid) || !ReadDataText(data.Get(), 1, account) ||
        FAILED(DataObjectGetDword(data.Get(), 5, code, E_FAIL))) {
        return E_FAIL;
    }
    // A notice for another user is not an error. S_FALSE still passes SUCCEEDED, yet lets the
    // sender see that nothing was done.
    if (!IsProcessSid(sid)) {
        return S_FALSE;
    }
    if (CVorPtr<ISignInLauncher> launcher = SignInLauncher()) {
        // Key 6 is optional; when it is absent the flag stays false.
        bool cleanUp = false;
        data->GetBool(6, &cleanUp);
        CVorPtr<IVorDataObject> show;
        if (!NS_TARVO_UTILS::CreateDataObject(&show)) {
            return E_OUTOFMEMORY;
        }
        if (!show->SetStringW(kLaunchAccountIdKey, account.c_str()) ||
            !show->SetUInt32(kLaunchErrorTypeKey, code) ||
            !show->SetBool(kLaunchCleanUpKey, cleanUp)) {
            return E_FAIL;
        }
        // An open sign-in window takes the notice; what it answers changes
        // nothing for the service.
        const HRESULT shown = launcher->ShowWithData(show.Get());
        if (FAILED(shown)) {
            TraceError(kTrace, u"sign-in for the notice not shown: 0x%08X", uint32_t(shown));
        }
        return S_OK;
    }
    // For example, code 2 ends here with S_OK and nothing on screen, while code 3 goes on to build
    // the web link and show the window.
    if (code != 3) {
        return S_OK;
    }
    std::u16string link;
    const HRESULT hr = BuildWebPageUrl(u"orve_web_home", u"", link);
    if (FAILED(hr)) {
        return hr;
    }
    ShowMessageWindow(TarvoString(169), TarvoString(170), TarvoString(180), &link, &account);
    return S_OK;
}

HRESULT UIAppThread::OnFolderMoveFailed(IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    if (!AsData(request, data)) {
        return E_INVALIDARG;
    }
    std::u16string sid, account, vault;
    uint32_t kind = 0;
    if (!ReadDataText(data.Get(), 0, sid) || !ReadDataText(data.Get(), 1, account) ||
        !ReadDataText(data.Get(), 2, vault) || FAILED(DataObjectGetDword(data.Get(), 5, kind, E_FAIL))) {
        return E_FAIL;
    }
    if (!IsProcessSid(sid)) {
        return S_FALSE;
    }
    // Only kind 1 has texts of its own, 615 and 632. Another kind opens the window with an empty
    // title and text, and the account id is then the only content it is given.
    const bool known = kind == 1;
    const bool shown = ShowMessageWindow(known ? TarvoString(615) : u"",
                                         known ? TarvoString(632) : u"", u"", nullptr, &account);
    return shown ? S_OK : E_FAIL;
}

HRESULT UIAppThread::OnAccountRemoved(IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    std::u16string sid, account;
    if (!AsData(request, data) || !ReadDataText(data.Get(), 0, sid) ||
        !ReadDataText(data.Get(), 1, account)) {
        return E_INVALIDARG;
    }
    return UpdateSsoSession(account.c_str());
}

HRESULT UIAppThread::OnLaunchUIObject(IVorBase* request, IVorBase**) {
    CVorPtr<IVorDataObject> data;
    if (!AsData(request, data)) {
        return E_INVALIDARG;
    }
    CVorPtr<CUIHostWindow> host;
    {
        // The lock covers only the copy of the pointer. The copy keeps the window object alive for
        // PostRequest, which runs without the lock and so cannot block other users of it.
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        host = m_hostWindow;
    }
    // Without a window the request is dropped and still answered with S_OK, as is a failed post
    // below. Success therefore tells the sender nothing about whether the object was shown.
    if (!host || !host->GetHandle()) {
        return S_OK;
    }
    const HRESULT hr = host->PostRequest(data.Get());
    if (FAILED(hr)) {
        TraceError(kTrace, u"UI request not handed over: 0x%08X", uint32_t(hr));
        return S_OK;
    }
    return hr;
}

HRESULT UIAppThread::OnChangeSyncFolder(IVorBase* request, IVorBase** reply) {
    CVorPtr<IVorDataObject> data;
    std::u16string sid, account, vault;
    if (!AsData(request, data) || !ReadDataText(data.Get(), 0, sid) ||
        !ReadDataText(data.Get(), 1, account) || !ReadDataText(data.Get(), 2, vault)) {
        return E_INVALIDARG;
    }
    // Stopped before the service is asked, so that no watcher is running on the old folder while
    // it is being moved.
    StopVaultWatcher(account.c_str(), vault.c_str());
    CVorPtr<IVorDataObject> serviceReply;
    // The sender's data object is forwarded unchanged, so any further keys in it reach the service
    // too.
    HRESULT hr = SendServerCommand(kCmdMoveSyncFolder, data.Get(), &serviceReply);
    if (SUCCEEDED(hr)) {
        std::u16string folder;
        // Read only after the service has answered, to find out where the folder is now.
        CVaultSettings settings(sid.c_str(), account.c_str(), vault.c_str());
        hr = settings.GetSyncFolderPath(folder);
        if (FAILED(hr) || folder.empty()) {
            // The folder's watcher starts from whatever path can be read; with
            // none there is nothing to watch.
            TraceError(kTrace, u"no sync folder of %s after the move: 0x%08X", vault,
                       uint32_t(hr));
            return hr;
        }
    } else {
        TraceError(kTrace, u"folder move of %s refused: 0x%08X", vault, uint32_t(hr));
    }
    // Also runs when the service refused the move, because the watcher was stopped above and the
    // vault would otherwise stay unwatched. A failure here is only traced: the sender gets the
    // result of the move.
    const HRESULT started = StartVaultWatcher(account.c_str(), vault.c_str());
    if (FAILED(started)) {
        TraceError(kTrace, u"watcher of %s not started: 0x%08X", vault, uint32_t(started));
    }
    ReplyWithRequest(data.Get(), reply);
    return hr;
}

// Returns a counted copy, so the launcher stays alive for the caller even if the member is
// replaced or cleared meanwhile. Null means there is no embedded sign-in, and each caller has to
// handle that case.
CVorPtr<ISignInLauncher> UIAppThread::SignInLauncher() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_signInLauncher;
}

// Passing null sends the rows down the paths they take without an embedded sign-in.
void UIAppThread::SetSignInLauncherForTest(ISignInLauncher* launcher) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_signInLauncher = launcher;
}

HRESULT UIAppThread::OnShowSignIn(IVorBase* request, IVorBase**) {
    CVorPtr<ISignInLauncher> launcher = SignInLauncher();
    if (!launcher) {
        return E_UNEXPECTED;
    }
    CVorPtr<IVorDataObject> data;
    // The result is ignored because the data is optional: without a usable request the launcher is
    // called with a null pointer.
    AsData(request, data);
    return launcher->Show(data.Get());
}
