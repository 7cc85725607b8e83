// The vault binder: connects a signed-in account's vaults on the back end with
// this machine. The command handlers of the service's channel hand it the
// request object of a command and send that object back as the reply, so
// every result is written into the request under a numbered key. It lists and
// refreshes the account's vaults, binds one vault (vault token, bound state,
// sync folder), signs an account in and creates its personal vault, re-binds
// every vault of an account, renames this machine's endpoint and unbinds a
// vault. Its one lock guards the configuration strings and is never held
// across a call; operations run on several handler threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "schema/client/Schemas.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

class PyrelRequest;

// Raised when a vault becomes bound (reason 1) or unbound (reason 0).
inline constexpr GUID kVaultBindEvent = MakeGuid("{1FC5F79D-90CF-497A-A427-C21A8126FB67}");
inline constexpr int32_t kVaultEventUnbound = 0;
inline constexpr int32_t kVaultEventBound = 1;
// Keys of the event's data object besides the three ids (0, 1, 2).
inline constexpr DWORD kVaultEventKeySyncFolder = 3;
inline constexpr DWORD kVaultEventKeyReason = 5;

// Keys of the binder's requests and replies. Several numbers mean different
// things in different commands; each name says which.
namespace binderkeys {
inline constexpr DWORD kUserSid = 0;
inline constexpr DWORD kAccountId = 1;
inline constexpr DWORD kVaultId = 2;
inline constexpr DWORD kWinUserName = 5;
inline constexpr DWORD kUserToken = 6;        // list, login, personal vault, re-bind
inline constexpr DWORD kResetFlag = 7;        // list
inline constexpr DWORD kVaultList = 8;        // list: reply
inline constexpr DWORD kLoginBaseFolder = 8;  // login, personal vault
inline constexpr DWORD kLoginResetFlag = 9;   // login
inline constexpr DWORD kServiceIds = 10;      // login: collection of decimal ids
inline constexpr DWORD kUserName = 10;        // bind command sent to the service
inline constexpr DWORD kEndpointName = 11;    // endpoint update
inline constexpr DWORD kBindBaseFolder = 12;  // bind one vault
inline constexpr DWORD kLoginResult = 12;     // login, personal vault: reply
inline constexpr DWORD kVaultEntries = 13;    // login, personal vault: reply
inline constexpr DWORD kCommandResult = 13;   // bind command's reply
inline constexpr DWORD kRetryMode = 14;       // bind one vault
inline constexpr DWORD kVaultCount = 14;      // login, personal vault: reply
inline constexpr DWORD kBindToken = 16;       // bind one vault
inline constexpr DWORD kBindResult = 17;      // bind one vault: reply
inline constexpr DWORD kNormalMode = 19;      // re-bind

// A vault entry of the list reply (list: 0 id, 1 desktop sync allowed).
inline constexpr DWORD kListEntryVaultId = 0;
inline constexpr DWORD kListEntryDesktopSync = 1;
// A vault entry of sign-in and personal vault.
inline constexpr DWORD kEntryName = 0;
inline constexpr DWORD kEntryVaultId = 1;
inline constexpr DWORD kEntryDesktopSync = 2;
inline constexpr DWORD kEntryPublicShares = 3;
}  // namespace binderkeys

// Codes the user interface receives for account and vault operations.
namespace bindcodes {
inline constexpr int32_t kOther = 0;
inline constexpr int32_t kBound = 1;
inline constexpr int32_t kCreatePersonalVault = 2;
inline constexpr int32_t kTeamInvite = 3;
inline constexpr int32_t kChooseVaults = 4;
inline constexpr int32_t kResolutionPending = 5;  // also: refused with minor 53 or 57
inline constexpr int32_t kLoginAsOtherUser = 6;
inline constexpr int32_t kNoVault = 7;
inline constexpr int32_t kForbidden = 8;
inline constexpr int32_t kUnavailable = 9;
inline constexpr int32_t kStatus505 = 10;
inline constexpr int32_t kServerError = 11;
inline constexpr int32_t kStatus435 = 13;
inline constexpr int32_t kDesktopSyncDisabled = 14;  // also status 432
inline constexpr int32_t kVaultDeleted = 16;
inline constexpr int32_t kVaultLimit = 17;
}  // namespace bindcodes

// The orve may not be bound by this account.
inline constexpr HRESULT BINDER_E_NOT_BINDABLE = HRESULT(0x80040005u);
// A retried bind failed with a status that the caller decides on.
inline constexpr HRESULT BINDER_E_BIND_FAILED = HRESULT(0x80040006u);

// The endpoint name of this machine (its host name); false when it cannot be
// read.
bool GetHostName(std::u16string& name);

class CBinder final : public IVorBase, public IVorBaseImpl {
public:
    // The user's access token by single sign-on for a Windows user name and an
    // account id; a failure, or success with an empty token, ends the caller.
    using SsoTokenSource = std::function<HRESULT(
        const std::u16string& winUserName, const std::u16string& accountId, std::u16string& token)>;
    // One command to the service's own channel and its reply (which may stay
    // null); the send's result.
    using CommandSender =
        std::function<HRESULT(REFGUID command, IVorDataObject* request, IVorDataObject** reply)>;
    // Raises the vault event with its data object.
    using EventRaiser = std::function<HRESULT(IVorDataObject* data)>;

    CBinder();
    ~CBinder() override;
    CBinder(const CBinder&) = delete;
    CBinder& operator=(const CBinder&) = delete;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Reads the URLs, the application id, the vault limit and the machine id,
    // and connects the event client (unless a raiser was installed).
    HRESULT Start();

    // The wiring the plug-in does before Start; tests install their own.
    void SetSsoTokenSource(SsoTokenSource source);
    void SetCommandSender(CommandSender sender);
    void SetEventRaiser(EventRaiser raiser);
    // The pause between attempts of the retried back-end calls.
    void SetRetryPause(std::function<void(DWORD)> pause);

    // --- Listing and binding -------------------------------------------------

    // Lists the account's vaults into key 8 and creates or refreshes their
    // settings.
    HRESULT BindVaults(IVorDataObject* request);
    // Binds (or re-binds) one vault to this machine; the code in key 17.
    HRESULT Reauthenticate(IVorDataObject* request);
    // The code of a refused back-end call; E_FAIL (and code untouched) for a
    // status without one.
    static HRESULT MapServerStatus(int32_t httpStatus, int32_t minorCode, int32_t& code);
    HRESULT RaiseVaultEvent(int32_t reason, const std::u16string& userSid,
                            const std::u16string& accountId, const std::u16string& vaultId);
    // Windows users, signed-in accounts and bound vaults in the settings.
    static void CountAccountsAndVaults(uint32_t& users, uint32_t& accounts, uint32_t& vaults);

    // --- Sync folder set-up --------------------------------------------------

    HRESULT SetUpSyncFolder(const std::u16string& userSid, const std::u16string& accountId,
                            const std::u16string& vaultId, const std::u16string& vaultName,
                            const std::u16string& baseFolder);
    // For an entry of sign-in or personal vault (0 name, 1 vault id): the
    // folder, then the bookkeeping of a bind (login state, statistic, event).
    HRESULT SetUpVaultFolder(const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& baseFolder, IVorDataObject* entry);
    static bool IsFolderOfVault(const std::u16string& vaultId, const std::u16string& folder);
    static HRESULT RenameFolderAside(const std::u16string& folder);
    static HRESULT WriteOrveIni(const std::u16string& vaultId, const std::u16string& cacheFolder);
    static HRESULT StoreSyncFolderPath(const std::u16string& userSid,
                                       const std::u16string& accountId,
                                       const std::u16string& vaultId, const std::u16string& folder);

    // --- Sign-in and personal vault --------------------------------------------

    HRESULT Login(IVorDataObject* request);
    HRESULT ProcessLoginResult(const std::u16string& userSid, const std::u16string& accountId,
                               bool reset, const std::u16string& vaultToken,
                               const vxschema::kx::User& user, IVorDataObject* request);
    HRESULT SetUpPersonalVault(IVorDataObject* request);
    HRESULT BuildVaultEntry(const std::u16string& userSid, const std::u16string& accountId,
                            bool saveWithReset, bool offerOnly, bool skipActionCheck,
                            const vxschema::kx::Orve& orve, vxLib::CVorPtr<IVorDataObject>& entry);
    static HRESULT StoreVaultToken(const std::u16string& userSid, const std::u16string& accountId,
                                   const std::u16string& token, IVorDataObject* entry);
    static bool UserHasAction(int32_t actionType, const vxschema::kx::User& user);
    static bool OrveHasBindAction(const vxschema::kx::Orve& orve);
    static bool AnyOrveBindable(const vxschema::kx::User& user);

    // --- Re-binding, endpoint update and unbinding -----------------------------

    HRESULT RebindService(IVorDataObject* request);
    HRESULT SendBindVaultCommand(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& vaultId, bool normalMode);
    HRESULT UpdateEndpoint(IVorDataObject* request);
    HRESULT Unbind(IVorDataObject* request);

private:
    struct Config {
        std::u16string storageUrl;
        std::u16string accountUrl;
        std::u16string appId;
        std::u16string machineId;
        uint32_t vaultLimit = 0;
    };
    Config CopyConfig();
    void PrepareRequest(PyrelRequest& request);
    HRESULT SsoToken(const std::u16string& winUserName, const std::u16string& accountId,
                     std::u16string& token);
    // The endpoint name (E_FAIL without one), then the user's token.
    HRESULT HostAndSsoToken(const std::u16string& winUserName, const std::u16string& accountId,
                            std::u16string& hostName, std::u16string& token);
    HRESULT CountVaultLimit(const std::u16string& accountId, const vxschema::kx::User& user,
                            uint32_t limit, bool& exceeded);
    void ReportBind(bool bound);
    // The one vault of a sign-in: its token, its folder and the reply's list.
    HRESULT BindOnlyVault(const std::u16string& userSid, const std::u16string& accountId,
                          const std::u16string& vaultToken, IVorDataObject* entry,
                          IVorDataObject* request);

    std::mutex m_lock;
    std::u16string m_storageUrl;
    std::u16string m_accountUrl;
    std::u16string m_appId;
    std::u16string m_machineId;
    uint32_t m_vaultLimit = 0;
    CLockedInterfacePair m_events;
    SsoTokenSource m_sso;
    CommandSender m_sender;
    EventRaiser m_raiser;
    std::function<void(DWORD)> m_pause;
};

#pragma GCC visibility pop
