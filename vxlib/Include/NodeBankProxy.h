// The node store's interfaces carried over the runtime's channels: the proxy
// side and the server side of one interface, and the object ids of the
// manager's proxy, its server and the two sink pairs.
#pragma once

#include <string>

#include "vxlib/Include/NodeBank.h"

inline constexpr IID IID_IInterfaceProxyClient = MakeGuid("{69B02DE8-9BFA-498B-B0CB-50883B16A0DC}");
inline constexpr IID IID_IInterfaceProxyServer = MakeGuid("{59B7FF64-D06D-441F-ABAC-C55FEF085D99}");

inline constexpr CLSID CLSID_NodeBankSinkClient =
    MakeGuid("{9F7490F3-8ECE-48CE-B854-DF7E71C7D2B5}");
inline constexpr CLSID CLSID_NodeBankSinkServer =
    MakeGuid("{00F3C749-8F47-44E5-A078-455567B251ED}");
inline constexpr CLSID CLSID_NodeBankSecureSyncSinkClient =
    MakeGuid("{29061210-D343-4077-8EF3-F3517D76F9CC}");
inline constexpr CLSID CLSID_NodeBankSecureSyncSinkServer =
    MakeGuid("{67A75192-583D-4C91-97D8-39B85542BA5F}");

// The proxy of one interface: each operation is one call (a call id and a
// value list) on a channel. channel: the own channel's client end, or (shared
// mode) a borrowed server channel whose peer of the peer name is called.
struct IInterfaceProxyClient : IVorBase {
    virtual HRESULT SetSharedChannel(bool shared, IVorBase* channel) = 0;
    virtual HRESULT SetPeerName(const WCHAR* name) = 0;
    virtual HRESULT SetInstanceId(REFGUID instanceId) = 0;
    // Reads a call map from *position on, advancing it past what was read.
    virtual HRESULT ReadCallMap(IVorBase* list, DWORD* position) = 0;
    // interfaceId null: the proxy's own.
    virtual HRESULT Connect(const GUID* interfaceId) = 0;
    virtual HRESULT EnsureConnected() = 0;
    virtual HRESULT Disconnect() = 0;
    // *reply receives one reference, or stays null when the call gave none.
    virtual HRESULT Call(REFGUID callId, IVorBase* request, IVorBase** reply) = 0;
    virtual HRESULT CreateRemoteInstance(REFGUID instanceId, REFGUID interfaceId) = 0;
    virtual HRESULT ReleaseRemoteInstance(REFGUID instanceId, REFGUID interfaceId) = 0;
    virtual GUID GetInterfaceId() = 0;
    virtual HRESULT GetChannelName(std::u16string* name) = 0;
};

// The server of one interface: its handlers on a channel of its own, or
// (shared mode) on a borrowed client channel under fresh ids, and the object
// behind each client instance.
struct IInterfaceProxyServer : IVorBase {
    virtual HRESULT SetSharedChannel(bool shared, IVorBase* channel) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT CreateInstance(REFGUID instanceId, REFGUID interfaceId) = 0;
    virtual HRESULT RegisterInstance(GUID* instanceId, REFGUID interfaceId, IVorBase* object) = 0;
    virtual HRESULT FindInstanceId(GUID* instanceId, REFGUID interfaceId, IVorBase* object) = 0;
    virtual HRESULT ReleaseInstance(REFGUID instanceId, REFGUID interfaceId) = 0;
    virtual HRESULT GetChannelName(std::u16string* name) = 0;
    // Appends the call map of a started shared-mode server.
    virtual HRESULT WriteCallMap(IVorBase* list) = 0;
    virtual HRESULT CreateTarget(REFGUID interfaceId, IVorBase** object) = 0;
    virtual HRESULT RegisterHandlers() = 0;
    virtual HRESULT Stop() = 0;
};
