// The alert object of the user-session plug-in: one user alert in a small
// popup near the tray, filled through typed setters and shown with Show.
#pragma once

#include "vxlib/Include/VorBase.h"

// The object id is also the interface id.
inline constexpr CLSID CLSID_AlertUI = MakeGuid("{D803B0AB-29D2-4562-85B6-246F575DB3F5}");
inline constexpr IID IID_IAlertUI = CLSID_AlertUI;

struct IAlertUI : IVorBase {
    virtual HRESULT Show() = 0;
    virtual HRESULT Reserved() = 0;
    virtual HRESULT SetTitle(const WCHAR* title) = 0;
    virtual HRESULT SetDetails(const WCHAR* details) = 0;
    virtual HRESULT SetLevel(DWORD level) = 0;
    virtual HRESULT SetDisplayTime(DWORD displayTimeMs) = 0;
    // A null target removes the target.
    virtual HRESULT SetAction(DWORD kind, const WCHAR* target) = 0;
    // Both null: no ticket parameters.
    virtual HRESULT SetTicketParams(const WCHAR* service, const WCHAR* clientId) = 0;
    // Null removes the file name.
    virtual HRESULT SetFileName(const WCHAR* fileName) = 0;
};
