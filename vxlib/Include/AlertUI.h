// The user-session plug-in's alert object: the notifier fills it with one
// alert through typed setters and shows it in a small popup near the tray.
// The object id is the interface id; the all-zero id answers it too.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr CLSID CLSID_AlertUI = MakeGuid("{D803B0AB-29D2-4562-85B6-246F575DB3F5}");
inline constexpr IID IID_IAlertUI = CLSID_AlertUI;

// What a click on the alert does.
enum AlertActionKind : DWORD {
    AlertActionNone = 0,
    AlertActionOpenWebPage = 1,
    AlertActionOpenTarget = 2,
    AlertActionRevealInExplorer = 3,
};

struct IAlertUI : IVorBase {
    virtual HRESULT Show() = 0;                                                   // 3
    virtual HRESULT Reserved() = 0;                                               // 4
    virtual HRESULT SetTitle(const WCHAR* title) = 0;                             // 5
    virtual HRESULT SetDetails(const WCHAR* details) = 0;                         // 6
    virtual HRESULT SetLevel(DWORD level) = 0;                                    // 7
    virtual HRESULT SetDisplayTime(DWORD displayTimeMs) = 0;                      // 8
    virtual HRESULT SetAction(DWORD kind, const WCHAR* target) = 0;               // 9
    virtual HRESULT SetTicketParams(const WCHAR* service, const WCHAR* clientId) = 0;  // 10
    virtual HRESULT SetFileName(const WCHAR* fileName) = 0;                       // 11
};
