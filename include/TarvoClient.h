// The client of the user-session plug-in's command channel
// "TARVOPLUGINCHANNEL<session>": connects on the first send, sends one
// command, and disconnects when the last reference goes. Each use creates
// its own client on the thread that uses it.
#pragma once

#include "include/ModuleLoader.h"
#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// The channel name without its session number.
inline constexpr const WCHAR* kTarvoPluginChannelPrefix = u"TARVOPLUGINCHANNEL";

class CTarvoClient final : public IVorBase, public IVorBaseImpl {
public:
    CTarvoClient() = default;
    ~CTarvoClient() override;

    // The client answers no interface: it is used through its own members.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Loads vxIPC.dll and creates its object when missing, then opens the
    // plug-in channel of this session when not open. A step that reports
    // success without giving its object is a failure (E_POINTER).
    HRESULT Connect();

    // Connects when needed and sends command with request (kept by the
    // caller). A reply data object replaces what reply held; any other reply
    // leaves it as it was. The result is the send's, or the failed connect's.
    HRESULT SendToPlugin(REFGUID commandId, IVorDataObject* request,
                         vxLib::CVorPtr<IVorDataObject>& reply);

    // The channel name for a caller in session sessionId: the session
    // itself, or the active console session when it is 0 (the service).
    static std::u16string ChannelNameFor(DWORD sessionId);

    // Replaces where clients of this module get the IPC object from (tests);
    // null restores vxIPC.dll from the runtime folder.
    using IpcSource = HRESULT (*)(IVorIpc** out);
    static void SetIpcSource(IpcSource source);

private:
    HRESULT AcquireIpc();

    CModuleLoader m_ipcLoader;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcChannel> m_channel;
};

// Releases what holder held and creates a client into it; owner, when given,
// is attached, and a refused attach still leaves an ownerless client. True
// when holder holds a client afterwards.
bool CreateTarvoClient(vxLib::CVorPtr<CTarvoClient>& holder, IVorObjectOwner* owner = nullptr);

#pragma GCC visibility pop
