// The sign-in launcher of the sign-in module KXLogin.dll: the session's UI
// thread creates it once by its id (which is also its interface id), starts
// it, hands it every sign-in launch request and stops it when the thread
// ends. It keeps one sign-in window (class "KX.KXLogin") at a time.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

inline constexpr CLSID CLSID_SignInLauncher = MakeGuid("{C44BA838-3352-4AF3-970C-EEDF4FECE7ED}");
inline constexpr IID IID_ISignInLauncher = CLSID_SignInLauncher;
// The sign-in document, the other object of the module.
inline constexpr CLSID CLSID_LoginDocument = MakeGuid("{91C156A6-AD26-406A-944D-5FA060D333D1}");

// The module's file in the install folder and its window's class.
inline constexpr const WCHAR* kSignInModuleFile = u"KXLogin.dll";
inline constexpr const WCHAR* kSignInWindowClass = u"KX.KXLogin";

// Keys of a launch request (all optional).
inline constexpr DWORD kLaunchAccountIdKey = 2002;   // string
inline constexpr DWORD kLaunchSourceKey = 2003;      // DWORD
// Sources of a launch: an account that must sign in again, the progress plug-in.
inline constexpr DWORD kLaunchSourceSignInAgain = 9;
inline constexpr DWORD kLaunchSourceProgress = 3;
inline constexpr DWORD kLaunchListKey = 2004;        // bool: show the account list
inline constexpr DWORD kLaunchErrorTypeKey = 2005;   // DWORD
inline constexpr DWORD kLaunchCleanUpKey = 2006;     // bool

struct ISignInLauncher : IVorBase {
    // Starts the embedded browser and the window thread; E_FAIL when either
    // cannot start.
    virtual HRESULT Start() = 0;
    virtual void Stop() = 0;
    // Brings an open sign-in window to the front (the request is not used),
    // else queues a sign-in window for the request (may be null).
    virtual HRESULT Show(IVorDataObject* request) = 0;
    // As Show, but an open sign-in window is handed the request.
    virtual HRESULT ShowWithData(IVorDataObject* request) = 0;
};
