// The maker's single sign-on service: the session object that connects to a
// single sign-on server, signs accounts in and out and hands out
// authorizations and service tickets; the sink of its events; and the
// control of the runtime's scriptable stand-in (runtime/ssosvc), through
// which tests script every answer and read back what was asked.
//
// Every operation returns a result code; where it names a state, 0 means no
// error. Texts come back as new BSTRs (SysFreeString them), null when absent.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

inline constexpr CLSID CLSID_VorSsoSession = MakeGuid("{ADCB350D-BD96-4C87-97C7-6673D9CA7485}");
// The session object's id is also its interface id.
inline constexpr IID IID_IVorSsoSession = CLSID_VorSsoSession;
inline constexpr IID IID_IVorSsoEventSink = MakeGuid("{5C5711D7-69E3-44F8-9E6E-159ECB281BBB}");
inline constexpr IID IID_IVorSsoEventSource = MakeGuid("{2D4B8E61-7C3A-4F0E-B15D-93A6E0C47F28}");
inline constexpr IID IID_IVorSsoControl = MakeGuid("{8F1C6A52-0E7D-4B39-A4C8-5D2E91B7F360}");

// The event of an account signed out.
inline constexpr DWORD VOR_SSO_EVENT_SIGNED_OUT = 4;

// Entries of ListAccounts are data objects with these keys.
inline constexpr DWORD VOR_SSO_ACCOUNT_NAME = 0;    // text
inline constexpr DWORD VOR_SSO_ACCOUNT_HIDDEN = 3;  // byte: not to be offered

struct IVorSsoSession : IVorBase {
    // The scheme's result codes (0x00010000 on success).
    virtual HRESULT Connect(const WCHAR* serverUrl) = 0;
    virtual HRESULT SelectAccount(const WCHAR* accountName) = 0;
    // Opens a session for a web address.
    virtual HRESULT SetSession(const WCHAR* url, DWORD flags) = 0;
    virtual HRESULT GetAuthorization(REFGUID appId, DWORD* state, BSTR* authorization) = 0;
    virtual HRESULT GetServiceTicket(REFGUID appId, DWORD* state, BSTR* ticket) = 0;
    // fields holds the four further sign-in fields (empty texts when unused).
    virtual HRESULT SignIn(REFGUID appId, const WCHAR* userName, const WCHAR* secret,
                           const WCHAR* const fields[4], DWORD* state, BSTR* accountId) = 0;
    virtual HRESULT SignInWithCredentials(REFGUID appId, const WCHAR* first, const WCHAR* second,
                                          DWORD* state, BSTR* accountId) = 0;
    // value: the account's name as the service knows it.
    virtual HRESULT SignInWithToken(REFGUID appId, const WCHAR* token, DWORD* state, BSTR* value,
                                    BSTR* accountId) = 0;
    // Signs the selected account out of the application.
    virtual HRESULT SignOut(REFGUID appId) = 0;
    // An index collection of data objects (keys above).
    virtual HRESULT ListAccounts(IVorIndexValueCollection** accounts) = 0;
    // The details of the selected account.
    virtual HRESULT GetAccountDetails(REFGUID appId, DWORD* state, BSTR* details) = 0;
    virtual HRESULT GetAccountIdentity(REFGUID appId, const WCHAR* account, DWORD* state,
                                       BSTR* first, BSTR* second) = 0;
    virtual HRESULT GetAccountToken(REFGUID appId, const WCHAR* account, const WCHAR* value,
                                    DWORD* state, BSTR* token) = 0;
};

struct IVorSsoEventSink : IVorBase {
    // An event of the service about an account of the application appId.
    virtual HRESULT OnEvent(REFGUID appId, DWORD eventType, const WCHAR* accountId) = 0;
};

// Where sinks are registered for the service's events.
struct IVorSsoEventSource : IVorBase {
    virtual HRESULT Advise(IVorSsoEventSink* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
};

// The operations of IVorSsoSession, as the stand-in's control names them.
enum VorSsoOperation : DWORD {
    VOR_SSO_CONNECT,
    VOR_SSO_SELECT_ACCOUNT,
    VOR_SSO_SET_SESSION,
    VOR_SSO_GET_AUTHORIZATION,
    VOR_SSO_GET_SERVICE_TICKET,
    VOR_SSO_SIGN_IN,
    VOR_SSO_SIGN_IN_WITH_CREDENTIALS,
    VOR_SSO_SIGN_IN_WITH_TOKEN,
    VOR_SSO_SIGN_OUT,
    VOR_SSO_LIST_ACCOUNTS,
    VOR_SSO_GET_ACCOUNT_DETAILS,
    VOR_SSO_GET_ACCOUNT_IDENTITY,
    VOR_SSO_GET_ACCOUNT_TOKEN,
    VOR_SSO_OPERATION_COUNT
};

// The stand-in's script, shared by all its objects in one process.
struct IVorSsoControl : IVorBase {
    // The answer of an operation from now on: result, state, first and second
    // out text (null: none). At start every operation succeeds with state 0
    // and no texts.
    virtual HRESULT Script(DWORD operation, HRESULT result, DWORD state, const WCHAR* first,
                           const WCHAR* second) = 0;
    virtual HRESULT AddAccount(const WCHAR* name, bool hidden) = 0;
    // Calls of an operation, and the text arguments of its last call
    // (index 0 first); the application id of the last call that passed one.
    virtual DWORD GetCallCount(DWORD operation) = 0;
    virtual bool GetLastArgument(DWORD operation, DWORD index, BSTR* text) = 0;
    virtual bool GetLastAppId(GUID* appId) = 0;
    // While held, each sign-in (of any kind) waits inside the service until
    // released. WaitForHeldSignIn returns once a sign-in waits.
    virtual void HoldSignIns(bool hold) = 0;
    virtual void WaitForHeldSignIn() = 0;
    // The most sign-ins that ran at one time.
    virtual DWORD GetMaxConcurrentSignIns() = 0;
    // Delivers an event to every advised sink; the last sink's result.
    virtual HRESULT RaiseEvent(REFGUID appId, DWORD eventType, const WCHAR* accountId) = 0;
    // Back to the start: default answers, no calls, no accounts, no hold, no
    // sinks.
    virtual void Reset() = 0;
};
