// The push-notification client of the runtime: a sink registers for a
// (name, channel) pair and is called with every notification published for
// it. The control interface belongs to the runtime's stand-in (runtime/push):
// tests wait there until the feed has taken every registration and read how
// often the client connected.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_VorPushClient = MakeGuid("{76373B86-DAF7-4A66-AC8A-0DCB3620477A}");
inline constexpr IID IID_IVorPushClient = MakeGuid("{FB78514E-BEE7-4B59-9AA9-36AB84862F2D}");
inline constexpr IID IID_IVorPushSink = MakeGuid("{142AFA93-D975-4032-A2CF-DF1B2C6E8EDE}");
inline constexpr IID IID_IVorByteBuffer = MakeGuid("{3B8E0F4C-6A1D-4E57-9C2B-7D15A0E36F91}");
inline constexpr IID IID_IVorPushClientControl = MakeGuid("{C2F5A7D1-40B8-4E6A-8D93-15E7B2C04A6F}");

// The bytes of one notification.
struct IVorByteBuffer : IVorBase {
    virtual DWORD GetSize() = 0;
    // Null when the size is 0.
    virtual const BYTE* GetBytes() = 0;
};

struct IVorObjectOwner;

struct IVorPushSink : IVorBase {
    // name: the name the sink registered; value: not used by the sinks.
    virtual HRESULT OnUpdate(const WCHAR* name, DWORD value, DWORD channel,
                             IVorByteBuffer* payload) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};

struct IVorPushClient : IVorBase {
    // Registrations are counted per (name, channel, sink): a second
    // RegisterSink of the same three needs a second UnRegisterSink. The
    // channel is given twice, as its low byte and whole.
    virtual HRESULT RegisterSink(IVorPushSink* sink, BYTE channelByte, const WCHAR* name,
                                 DWORD channel) = 0;
    // E_INVALIDARG for a registration it does not hold.
    virtual HRESULT UnRegisterSink(IVorPushSink* sink, BYTE channelByte, const WCHAR* name,
                                   DWORD channel) = 0;
};

struct IVorPushClientControl : IVorBase {
    // Waits until the client is connected to the feed and the feed has taken
    // every registration made before the call; false at the deadline.
    virtual bool WaitUntilRegistered(DWORD timeoutMs) = 0;
    // Connections made to the feed since the first client object of the
    // process was made (after the last one had gone), the first included.
    virtual DWORD GetConnectionCount() = 0;
    // Notifications handed to sinks in the same time.
    virtual DWORD GetDeliveryCount() = 0;
};
