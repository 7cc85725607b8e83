// The client side of the maker's single sign-on service: sessions against
// the sign-on server, sign-ins at once or one at a time on the helper's own
// work queue, sign-outs, authorizations and service tickets with the retry
// decisions of their failures, the credentials prompt, the sink that forwards
// sign-outs made elsewhere, and two summaries of the Windows user's accounts.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Include/VorSso.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// The application id every call into the session service passes.
inline constexpr GUID kSsoClientAppId = MakeGuid("{08EBE88E-D517-44A9-B20D-B7AC892B19FC}");

// The retry decisions of a failed authorization.
inline constexpr HRESULT SSO_E_LONG_RETRY = HRESULT(0x80040001u);
inline constexpr HRESULT SSO_E_SHORT_RETRY = HRESULT(0x80040002u);
// The user is to be signed out and asked for credentials.
inline constexpr HRESULT SSO_E_EXPIRED = HRESULT(0x80040004u);
inline constexpr HRESULT SSO_E_SHUTDOWN = HRESULT(0x8007045Bu);

// The kinds of sign-in a work item runs.
inline constexpr DWORD kSsoSignInUser = 1;
inline constexpr DWORD kSsoSignInToken = 2;

// Keys of a sign-in request and its results.
inline constexpr DWORD kSsoKeyUserName = 0;  // kind 2: first credential
inline constexpr DWORD kSsoKeySecret = 1;    // kind 2: second credential
inline constexpr DWORD kSsoKeyField2 = 2;
inline constexpr DWORD kSsoKeyField5 = 5;
inline constexpr DWORD kSsoKeyToken = 6;
inline constexpr DWORD kSsoKeyAccountId = 7;
inline constexpr DWORD kSsoKeyResult = 8;
inline constexpr DWORD kSsoKeyState = 9;

// The command that asks the user-session plug-in to prompt for credentials.
inline constexpr GUID kPromptForCredentialsCommand =
    MakeGuid("{80F920BC-F1AC-402D-BC02-4BBA897351D0}");
// The global event of an account signed in (key 5 true) or out (false).
inline constexpr GUID kAccountSignedInOutEvent = MakeGuid("{A7BE5327-DDF1-43B7-9A16-CC8EC44FFDB9}");

// Where an asynchronous sign-in reports: its kind and the request object,
// which then holds the results. Called on the helper's queue thread.
class ISsoSignInSink {
public:
    virtual HRESULT OnSignInResult(DWORD kind, IVorDataObject* result) = 0;
    virtual ~ISsoSignInSink() = default;
};

class CSsoHelper final : public IVorBase, public IVorBaseImpl {
public:
    CSsoHelper();
    // Stops the work queue, then lets go of the session.
    ~CSsoHelper() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT SetServerUrl(const WCHAR* address, bool connect);
    HRESULT Init(const WCHAR* address);

    // 0 with a non-empty authorization, else the retry decision.
    HRESULT GetAuthorization(const WCHAR* address, DWORD flags, std::u16string& authorization);
    HRESULT GetServiceTicket(const WCHAR* address, std::u16string& ticket);
    HRESULT SignOutAccount(const WCHAR* accountId);
    // Keys 0 to 5 must all be there.
    HRESULT SignIn(IVorDataObject* request, std::u16string& accountId);
    HRESULT GetAccountIdentity(const WCHAR* account, std::u16string& first, std::u16string& second);
    HRESULT GetAccountToken(const WCHAR* account, const WCHAR* value, std::u16string& token);
    HRESULT FindAccountDetails(std::u16string& value);

    HRESULT SignInAsync(IVorDataObject* request, ISsoSignInSink* sink);
    HRESULT SignInWithTokenAsync(const WCHAR* token, ISsoSignInSink* sink);
    HRESULT SignInWithAccountTokenAsync(const WCHAR* first, const WCHAR* second,
                                        ISsoSignInSink* sink);
    // Items not yet run end without calling their sink. From the queue's own
    // thread (a sink) it only asks the queue to end after the running item.
    void CancelQueue();

    HRESULT PromptForCredentials(const WCHAR* accountId);

private:
    HRESULT ObtainSession(vxLib::CVorPtr<IVorSsoSession>& session);
    HRESULT Queue(DWORD kind, IVorDataObject* request, ISsoSignInSink* sink);
    HRESULT RefuseAccountState(const WCHAR* account, DWORD state);

    std::mutex m_lock;  // the address, the session and the queue
    std::u16string m_serverUrl;
    vxLib::CVorPtr<IVorSsoSession> m_session;
    bool m_connected = false;
    std::unique_ptr<vxLib::CWorkerQueueThread> m_queue;
};

// One sign-in on the helper's queue, with a fresh session of its own.
class CSsoSignInItem final : public vxLib::CWorkItem {
public:
    CSsoSignInItem(DWORD kind, IVorDataObject* request, ISsoSignInSink* sink,
                   std::u16string serverUrl);
    void Run(HANDLE stopSignal) override;

private:
    DWORD m_kind;
    vxLib::CVorPtr<IVorDataObject> m_request;
    ISsoSignInSink* m_sink;
    std::u16string m_serverUrl;
};

// Forwards the service's sign-out events of this Windows user's accounts as
// the global account-signed-out event.
class CSsoEventSink final : public IVorSsoEventSink, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnEvent(REFGUID appId, DWORD eventType, const WCHAR* accountId) override;

private:
    CLockedInterfacePair m_events;
};

// Creates the session service object and connects it to address.
HRESULT CreateSsoSession(const WCHAR* address, vxLib::CVorPtr<IVorSsoSession>& session);
// Whether accountId names one of the account keys of the current Windows user.
bool IsOwnAccount(const WCHAR* accountId);
// 0: an account not pending deletion is signed in; 1: there are such
// accounts and none is; 2: there is none (or no SID).
DWORD GetAccountsSignedInState(const WCHAR* userSid);
// 1: an account not pending deletion is signed out; 0: there are such
// accounts and all are signed in; 2: there is none (or no SID).
DWORD GetAccountsSignedOutState(const WCHAR* userSid);

#pragma GCC visibility pop
