// The named command channels of the runtime's IPC module vxIPC.dll: the IPC
// object, server channels, client channels and the handler callback.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

// Object id and interface id of the IPC object are the same.
inline constexpr CLSID CLSID_VorIpc = MakeGuid("{DD607EDE-E669-44B3-9A23-D0EAB41A2F57}");
inline constexpr IID IID_IVorIpc = CLSID_VorIpc;
inline constexpr IID IID_IVorCommandCallback = MakeGuid("{A0AA42A0-DC12-40F2-B3C3-A15013C20569}");
inline constexpr IID IID_IVorIpcPeer = MakeGuid("{5E0B8C41-2B7D-4F0E-9A61-3C9D7E21A4B8}");
inline constexpr IID IID_IVorIpcChannel = MakeGuid("{5E0B8C42-2B7D-4F0E-9A61-3C9D7E21A4B8}");
inline constexpr IID IID_IVorIpcServer = MakeGuid("{5E0B8C43-2B7D-4F0E-9A61-3C9D7E21A4B8}");

// Fixed failure codes of the channels.
inline constexpr HRESULT VORIPC_E_NOCHANNEL = HRESULT(0x80070002u);  // no server of that name
inline constexpr HRESULT VORIPC_E_DENIED = HRESULT(0x80070005u);     // untrusted peer or SID
inline constexpr HRESULT VORIPC_E_BADFRAME = HRESULT(0x8007000Du);   // a frame out of bounds
inline constexpr HRESULT VORIPC_E_BROKEN = HRESULT(0x8007006Du);     // the connection ended
inline constexpr HRESULT VORIPC_E_INUSE = HRESULT(0x800700B7u);      // a live server has the name
inline constexpr HRESULT VORIPC_E_TIMEOUT = HRESULT(0x800705B4u);    // the deadline passed
inline constexpr HRESULT VORIPC_E_UNKNOWNCOMMAND = HRESULT(0x80004001u);  // no handler (E_NOTIMPL)

// Default deadlines, on the process clock.
inline constexpr DWORD kVorIpcConnectTimeoutMs = 5000;
inline constexpr DWORD kVorIpcCallTimeoutMs = 30 * 60 * 1000;
// The largest frame either side reads or writes.
inline constexpr uint32_t kVorIpcMaxFrameBytes = 64u * 1024 * 1024;

// The other end of one connection, as a handler sees it.
struct IVorIpcPeer : IVorBase {
    virtual uint32_t GetUid() = 0;
    virtual uint32_t GetPid() = 0;
    // The peer's SID text; valid while the peer lives.
    virtual const WCHAR* GetSid() = 0;
    // The connection's name on its server channel, for SendTo.
    virtual const WCHAR* GetName() = 0;
};

// A handler of one command id. reply receives one reference, or stays null
// when the command has no reply.
struct IVorCommandCallback : IVorBase {
    virtual HRESULT Invoke(REFGUID commandId, IVorIpcPeer* peer, IVorBase* request,
                           IVorBase** reply) = 0;
};

// A handler added under this id on a client channel is told once, with no
// peer and no request, when the server ends the connection (it went away);
// never when the channel is closed here. On a server, it is told with the
// peer of each connection that its peer ended; never for the connections the
// server's own stop ends. No peer can send this id. It runs on the handler
// threads, so it must not close its channel or stop its server itself.
inline constexpr GUID VORIPC_CMD_ENDED = MakeGuid("{6E9D1A52-3C1F-4F0B-9A57-2E8C4B1D7F30}");

// The client end of a channel. Handlers added here serve calls the server
// makes back over this connection.
struct IVorIpcChannel : IVorBase {
    virtual HRESULT AddHandler(REFGUID commandId, IVorCommandCallback* handler) = 0;
    virtual HRESULT RemoveHandler(REFGUID commandId) = 0;
    // Synchronous: the handler's result; *reply null when it gave none.
    virtual HRESULT Send(REFGUID commandId, IVorBase* request, IVorBase** reply) = 0;
    virtual HRESULT Close() = 0;
};

// The server end of a channel.
struct IVorIpcServer : IVorBase {
    virtual HRESULT AddHandler(REFGUID commandId, IVorCommandCallback* handler) = 0;
    virtual HRESULT RemoveHandler(REFGUID commandId) = 0;
    // A call back over the connection of that name (IVorIpcPeer::GetName).
    virtual HRESULT SendTo(REFGUID commandId, const WCHAR* peerName, IVorBase* request,
                           IVorBase** reply) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
};

struct IVorIpc : IVorBase {
    // The deadlines of later connects and calls on channels this object opens.
    virtual HRESULT SetTimeouts(DWORD connectTimeoutMs, DWORD callTimeoutMs) = 0;
    virtual HRESULT CreateServer(const WCHAR* name, IVorIpcServer** server) = 0;
    // The one check of a SID a request names: S_OK when the peer is that
    // user or root, else VORIPC_E_DENIED.
    virtual HRESULT CheckPeerSid(IVorIpcPeer* peer, const WCHAR* sid) = 0;
    virtual HRESULT Connect(const WCHAR* name, IVorIpcChannel** channel) = 0;
};

// The client end of a named channel that every module's factory serves: it
// creates the IPC object from vxIPC.dll, connects once or with retries, sends
// synchronously and queues requests whose replies reach a sink.
inline constexpr CLSID CLSID_VorIpcClient = MakeGuid("{DC87BB5D-3CB7-4830-8057-9A219D87552C}");
inline constexpr IID IID_IVorIpcClient = CLSID_VorIpcClient;

// Receives the outcome of a queued request, on the client's queue thread. The
// sink must outlive the client's Disconnect, which ends that thread.
struct IVorIpcReplySink {
    virtual void OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) = 0;

protected:
    ~IVorIpcReplySink() = default;
};

struct IVorIpcClient : IVorBase {
    virtual bool SetRetryPolicy(DWORD retryCount, DWORD retryIntervalMs) = 0;
    // useOwnFolder: vxIPC.dll from the calling module's folder, else from the runtime's.
    virtual HRESULT Connect(const WCHAR* channelName, bool useOwnFolder) = 0;
    virtual HRESULT Connect(const WCHAR* channelName) = 0;
    // Retries as the policy says, waiting with messages flowing; a signalled
    // stopEvent ends the retries.
    virtual HRESULT ConnectWithRetry(const WCHAR* channelName, HANDLE stopEvent,
                                     bool useOwnFolder) = 0;
    virtual HRESULT ConnectWithRetry(const WCHAR* channelName, HANDLE stopEvent) = 0;
    virtual HRESULT Disconnect() = 0;
    // The sink may be null when the caller wants no reply.
    virtual HRESULT PostRequest(REFGUID commandId, IVorDataObject* request,
                                IVorIpcReplySink* sink) = 0;
    // *reply receives one reference, or stays null when the command gave none.
    virtual HRESULT Send(REFGUID commandId, IVorDataObject* request, IVorDataObject** reply) = 0;
};
