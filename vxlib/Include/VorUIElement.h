// The UI objects the session shows by object id, and the element objects
// that publish data about one numbered element to registered client sinks.
#pragma once

#include "platform/messages/Messages.h"
#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

inline constexpr IID IID_IVorUIElement = MakeGuid("{EA4720D3-AAB7-4200-9423-3D1C32C77D1E}");
inline constexpr IID IID_IVorElement = MakeGuid("{2CDBEA33-DEAF-4579-B8FD-04805590BACF}");

struct IVorUIElement : IVorBase {
    // 0 when a window was shown; its handle in window.
    virtual HRESULT Show(HWND parent, IVorDataObject* request, HWND* window) = 0;
};

// A client of an element: slot 3 receives a notification with its cookie.
struct IVorElementClient : IVorBase {
    virtual HRESULT OnNotify(DWORD cookie) = 0;
};

struct IVorElement : IVorBase {
    // The element's data replaces what data holds.
    virtual HRESULT GetData(IVorDataObject** data) = 0;
    virtual HRESULT Reserved(DWORD first, DWORD second) = 0;
    virtual HRESULT Register(IVorBase* client, DWORD cookie) = 0;
    virtual HRESULT Unregister(IVorBase* client) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT OnFirstClient() = 0;
    virtual HRESULT OnLastClient() = 0;
};
