// The plug-in interface that the service host and the session host drive, and
// the host object they hand to a plug-in's Initialize.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorIpc.h"

// The common plug-in object id: a host creates the plug-in object of a module
// by this id and asks it for IVorServicePlugin, whose id is the same.
inline constexpr CLSID CLSID_VorServicePlugin = MakeGuid("{A3386E26-46D7-44ED-9122-4CA5730E3710}");
inline constexpr IID IID_IVorServicePlugin = CLSID_VorServicePlugin;
inline constexpr IID IID_IVorServiceHost = MakeGuid("{7C2E5A10-6B3D-4E8F-A1C4-2D9B0E6F3A71}");

// Reasons a plug-in's Stop is given: the host unloading it, or the plug-in
// stopping itself after its Initialize failed.
inline constexpr DWORD VOR_STOP_REASON_UNLOAD = 0;
inline constexpr DWORD VOR_STOP_REASON_INIT_FAILED = 3;

// What GetHostInfo answers: the plug-in runs in the service host, or in a
// user's session host.
inline constexpr HRESULT VOR_HOST_SERVICE = 0;
inline constexpr HRESULT VOR_HOST_SESSION = 1;

struct IVorServiceHost;

// Initialize once after creation; at unload Stop (first phase: workers,
// timers, notification managers), then Shutdown (channels, host, members),
// then the last Release.
struct IVorServicePlugin : IVorBase {
    virtual HRESULT Initialize(IVorServiceHost* host) = 0;
    // Service plug-ins ignore the reason.
    virtual HRESULT Stop(DWORD reason) = 0;
    virtual HRESULT Shutdown() = 0;
};

// The host object. Its callbacks receive the host's events as
// Invoke(event id, null peer, data object or null, null reply).
struct IVorServiceHost : IVorBase {
    // The host keeps a reference until the callback is unregistered or the
    // host unloads the plug-in.
    virtual HRESULT RegisterCallback(IVorCommandCallback* callback) = 0;
    virtual HRESULT UnregisterCallback(IVorCommandCallback* callback) = 0;
    // The hosted service's name (valid for the host's life); E_FAIL with a
    // null name in a session host, which hosts no service.
    virtual HRESULT GetServiceName(const WCHAR** name) = 0;
    // The session the host runs in (0 for the service host).
    virtual HRESULT GetSessionId(DWORD* sessionId) = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    virtual HRESULT Reserved9() = 0;
    virtual HRESULT Reserved10() = 0;
    virtual HRESULT Reserved11() = 0;
    // VOR_HOST_SERVICE or VOR_HOST_SESSION, or a failure; context receives a
    // runtime text object (IVorString) describing the host, with one reference.
    virtual HRESULT GetHostInfo(IVorBase** context) = 0;
};
