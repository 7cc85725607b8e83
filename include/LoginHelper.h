// The road of a signed-in account from the end of the sign-in page to running
// vaults: after the sign-in result, the account commands go to the service in
// order (bind or login, personal vault, one re-authentication per vault), each
// reply is read, and the main window learns what happened through private
// messages posted to the first top-level window of its class. A sign-in that
// fails for good has the service forget the half-created account.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "include/SsoHelper.h"
#include "include/VorIpcClient.h"
#include "platform/messages/Messages.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// Private messages of the main window. A value object passed in wParam or
// lParam carries one reference that the window takes over.
inline constexpr UINT kMsgDeleteAccountDataDone = 2048;
inline constexpr UINT kMsgSignInFailed = 2049;             // wParam code, lParam account id or 0
inline constexpr UINT kMsgReauthenticateFailed = 2050;     // wParam code
inline constexpr UINT kMsgSignedInOthersSignedOut = 2052;  // wParam account id
inline constexpr UINT kMsgStartVaultsReply = 1334;         // wParam result, lParam reply
inline constexpr UINT kMsgStatusText = 1335;               // wParam status text

// Sign-in codes (wParam of 2049 and 2050) that do not come from a reply.
inline constexpr WPARAM kSignInCodeFailed = 1;
inline constexpr WPARAM kSignInCodeNotice = 6;
inline constexpr WPARAM kSignInCodeInstallToken = 23;
inline constexpr WPARAM kSignInCodeBadBindReply = 25;

// Account commands on the service's channel, and the session's own.
inline constexpr GUID kCmdBind = MakeGuid("{7934DD95-B43C-408F-81D9-89B74CAA7C8B}");
inline constexpr GUID kCmdLogin = MakeGuid("{0A5F1FB2-CC31-4BAC-B0CC-71FAFF65B38F}");
inline constexpr GUID kCmdPersonalVault = MakeGuid("{F355DFDB-02A8-46BC-9E49-FBB19FFB2AA4}");
inline constexpr GUID kCmdStartSessionVaults = MakeGuid("{57063633-AC4D-464B-929A-BE516CAB80C6}");

// The session UI host's command that shows a UI object, on the session's
// second channel (%d = the session id), and the tutorial it shows once.
inline constexpr GUID kCmdShowUIObject = MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}");
inline constexpr const WCHAR* kSessionUIChannelFormat = u"{436E95FE-192E-469f-8F34-5038FBA89BF4}%d";
inline constexpr GUID kTutorialObjectId = MakeGuid("{4F716EEB-1877-4324-AE76-332713A5BB52}");

// The main window's class in the user-session plug-in.
inline constexpr const WCHAR* kMainWindowClass = u"QRLMainDialogClass";

// Texts of the resource modules that the helper uses.
inline constexpr UINT kIdsDefaultStatus = 185;
inline constexpr UINT kIdsStatusFormat = 208;  // one string argument
inline constexpr UINT kIdsSsoServer = 641;
// The compiled-in text of id; false for an id without one.
bool LoadResourceString(UINT id, std::u16string& out);

// What the helper uses of the HTML engine's JSON value of the main window's
// account listing. A member comes back valid as long as its parent is.
class IEngineJsonValue {
public:
    virtual HRESULT GetMember(const char* name, IEngineJsonValue** member) = 0;
    virtual HRESULT GetMemberText(const char* name, std::u16string& text) = 0;
    virtual HRESULT SetMemberInt(const char* name, int32_t value) = 0;

protected:
    ~IEngineJsonValue() = default;
};

class CLoginHelper : public ISsoSignInSink, private IVorIpcReplySink {
public:
    CLoginHelper();
    CLoginHelper(const CLoginHelper&) = delete;
    CLoginHelper& operator=(const CLoginHelper&) = delete;
    // Disconnects the channel client, lets go of the global-event client and
    // the single sign-on helper.
    ~CLoginHelper() override;

    // Kind 1: re-authentication of a known account; kind 2: a new sign-in.
    HRESULT OnSignInResult(DWORD kind, IVorDataObject* result) override;

    // The class name is kept as a pointer to the owner's text.
    HRESULT Initialize(const WCHAR* mainWindowClass);
    // Reply sink of every request; dropped while closing.
    void OnCommandReply(REFGUID commandId, HRESULT result, IVorDataObject* reply);
    // Stops the single sign-on helper's queue and lets go of it.
    void ReleaseSsoHelper();

    HRESULT SendDeleteAccountData(const WCHAR* accountId, bool deleteData);
    HRESULT SendRemoveAccount(const WCHAR* accountId);
    // vaultId "0" stands for every vault of the account; folder may be null.
    HRESULT SendRebind(const WCHAR* accountId, const WCHAR* userName, const WCHAR* vaultId,
                       const WCHAR* folder);

    // The owner's switches.
    void SetClosing(bool closing);
    void SetInstallToken(bool underWay) { m_installToken = underWay; }
    void SetLoginInsteadOfBind(bool login) { m_loginInsteadOfBind = login; }
    void SetSkipEvent(bool skip) { m_skipEvent = skip; }
    bool IsNoticePosted() const { return m_noticePosted; }

    CSsoHelper* GetSsoHelper() const { return m_sso.Get(); }

private:
    void OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) override;

    bool IsClosing();
    HRESULT NotifySignedIn(const std::u16string& accountId);
    HRESULT SendBindOrLogin(const std::u16string& accountId, const std::u16string& userName);
    HRESULT RebindAll();
    HRESULT RebindNextVault();
    HRESULT ShowStatusText(const std::u16string& text);
    void OnBindReply(HRESULT result, IVorDataObject* reply);
    HRESULT OnRebindReply(IVorDataObject* reply);
    void OnRebindSucceeded();
    void OnLoginReply(IVorDataObject* reply);
    void OnPersonalVaultReply(IVorDataObject* reply);
    HRESULT OnBindVaultList(IVorDataObject* reply);
    void FailSignIn(WPARAM code, IVorDataObject* reply);
    void PostSignInNotice(WPARAM code, IVorDataObject* reply);
    bool HasNoLocalVaults(const std::u16string& userSid, const std::u16string& accountId);
    HRESULT CollectOtherAccountsVaults(const std::u16string& accountId,
                                       vxLib::CVorPtr<IVorIndexValueCollection>& list);
    HRESULT SendRequest(REFGUID commandId, IVorDataObject* request);
    // Delete account data (with its flag) or remove account.
    HRESULT SendAccountCommand(REFGUID commandId, const WCHAR* accountId, const bool* deleteData);
    void CopyAccount(std::u16string& accountId, std::u16string& userName);
    void StoreAccount(const std::u16string& accountId, const std::u16string& userName);
    // Posts to the main window; handedOver (one reference, or null) goes to
    // the window, or is released when nothing was posted.
    void PostToMainWindow(UINT message, WPARAM wParam, LPARAM lParam, IVorBase* handedOver);
    void PostText(UINT message, const std::u16string& text);

    std::mutex m_lock;  // the closing flag, the pending vaults and the two account strings
    bool m_closing = false;
    std::set<std::u16string> m_pendingVaults;  // "0" stands for every vault of the account
    std::u16string m_accountId;
    std::u16string m_userName;
    vxLib::CVorPtr<IVorIpcClient> m_channel;
    const WCHAR* m_mainWindowClass = nullptr;
    vxLib::CVorPtr<CSsoHelper> m_sso;
    std::atomic<bool> m_installToken{false};
    std::atomic<bool> m_noticePosted{false};
    std::atomic<bool> m_loginInsteadOfBind{false};
    CLockedInterfacePair m_events;
    std::atomic<bool> m_skipEvent{false};
};

// Shows the tutorial the first time an account has signed in ("TutorialShown"
// under "\KX").
HRESULT ShowTutorialOnce(const WCHAR* accountId);
// Asks the session's UI host to create and show a UI object.
HRESULT ShowUIObject(REFGUID objectId, DWORD showFlag);
// Decreases "loggedOut" of the member "listAccounts"; answer 1 when it was 2
// or more, else 2, and 0 when the listing cannot be read.
HRESULT DecrementLoggedOutCount(IEngineJsonValue* listing, DWORD& answer);
// The accounts of the Windows user whose LoginState is 0.
DWORD CountSignedOutAccounts(const WCHAR* userSid);

// The holder gets a new object (what it held is let go first); false, the
// holder empty, when none can be made. owner, when given, is the new
// helper's owner.
bool CreateSsoHelper(vxLib::CVorPtr<CSsoHelper>& holder, IVorObjectOwner* owner);
bool CreateChannelClient(vxLib::CVorPtr<IVorIpcClient>& holder);

// The child under key as a value list; false when the key is absent or holds
// something else. (DataObjectGetChildRaw gives it as a data object.)
bool DataObjectGetChildList(IVorDataObject* object, DWORD key,
                            vxLib::CVorPtr<IVorIndexValueCollection>& out);

#pragma GCC visibility pop
