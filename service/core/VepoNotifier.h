// The push notifier of one Windows user: it subscribes the user's vaults to
// the runtime's push client and turns each notification into work: a fetch
// and merge of the vault's change listing, a refresh of the vault list or of
// one vault, alerts in the user session, or the removal of the account when
// the server reports this machine's endpoint deleted.
//
// One lock per notifier is held through every update, including the back-end
// calls and the hand-over to the operations manager, so updates of one user
// run one at a time and a registration change waits for the update under way.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorPush.h"
#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

// The command that tells the user-session plug-in this machine's endpoint
// was removed (keys 0, 1 and 2 the ids).
inline constexpr GUID kPluginEndpointRemoved = MakeGuid("{9F6642A6-1DF8-47EC-8491-333F67913F3D}");

// User-session event kinds the notifier raises.
inline constexpr int32_t kUserSessionQuotaChanged = 2;
inline constexpr int32_t kUserSessionEndpointRemoved = 26;

// The channels in the order in which they are subscribed, with their bits.
enum VepoChannel : uint32_t {
    VEPO_CHANNEL_FILE_UPDATE = 0x01,
    VEPO_CHANNEL_SHARE_UPDATE = 0x02,
    VEPO_CHANNEL_FILE_CREATE = 0x04,
    VEPO_CHANNEL_NOTIFICATION = 0x08,
    VEPO_CHANNEL_SERVICE_STATE = 0x10,
    VEPO_CHANNEL_QUOTA = 0x20,
    VEPO_CHANNEL_ENDPOINT = 0x40,
    VEPO_CHANNEL_USER = 0x80,
};
inline constexpr uint32_t kVepoAllChannels = 0xFF;

// One vault's registration.
struct CVepoRegistration {
    CVepoRegistration() = default;
    // Reads the machine id, the sync folder and the account's user id.
    CVepoRegistration(const std::u16string& userSid, const std::u16string& accountId,
                      const std::u16string& vaultId);

    std::u16string MachineId;
    std::u16string UserSid;
    std::u16string AccountId;
    std::u16string VaultId;
    std::u16string SyncFolderPath;
    std::u16string UserChannelName;
    uint32_t RegisteredChannels = 0;
};

// What the notifier asks of the rest of the service: the vault-list refresh,
// the commands to the user-session plug-in and to the service's own channel,
// and the user-session events. The plug-in installs the service's own; until
// then the refreshes and commands fail with E_NOTIMPL, and the events go
// through the runtime's global events.
class IVepoNotifierServices {
public:
    virtual ~IVepoNotifierServices() = default;
    virtual HRESULT RefreshAccount(const std::u16string& userSid,
                                   const std::u16string& accountId) = 0;
    // quotaFlag: on entry whether to refresh the quota; 1 on return when the
    // stored total quota grew.
    virtual HRESULT RefreshVault(const std::u16string& userSid, const std::u16string& accountId,
                                 const std::u16string& vaultId, uint8_t& quotaFlag) = 0;
    virtual HRESULT SendToUserSessionPlugin(REFGUID command, IVorDataObject* data) = 0;
    // The service's own delete-account-data command.
    virtual HRESULT SendSignOutCommand(const std::u16string& userSid,
                                       const std::u16string& accountId, bool deleteData) = 0;
    virtual HRESULT SendUserSessionEventWithText(const std::u16string& userSid,
                                                 const std::u16string& accountId,
                                                 const std::u16string& vaultId, int32_t kind,
                                                 const std::u16string& text) = 0;
    virtual HRESULT SendUserSessionEventWithFlag(const std::u16string& userSid,
                                                 const std::u16string& accountId,
                                                 const std::u16string& vaultId, int32_t kind,
                                                 uint8_t flag) = 0;
};
std::shared_ptr<IVepoNotifierServices> CreateDefaultVepoServices();

class CVepoNotifier final : public IVorPushSink, public IVorBaseImpl {
public:
    // Reads the URLs, the channel numbers and the machine id.
    CVepoNotifier();
    ~CVepoNotifier() override;

    // Fetches the operations manager; the notifier is usable even when it fails.
    HRESULT Init();
    void SetServices(std::shared_ptr<IVepoNotifierServices> services);
    // The push client to use in place of one created by id (tests).
    void SetPushClient(IVorPushClient* client);

    void RegisterVault(const CVepoRegistration& registration);
    void UnregisterVault(const std::u16string& vaultId, bool keepServiceState, bool trace);
    // Waits until the push feed has taken every registration made so far;
    // false at the deadline or without a push client.
    bool WaitUntilRegistered(DWORD timeoutMs);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnUpdate(const WCHAR* name, DWORD value, DWORD channel,
                     IVorByteBuffer* payload) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    // The update actions.
    HRESULT OnFileChange(const CVepoRegistration& registration);
    HRESULT OnNotification(const CVepoRegistration& registration);
    bool IsEndpointRemoved(const std::u16string& userSid, const std::u16string& accountId,
                           const std::u16string& vaultId);
    bool IsVaultPaused(const std::u16string& userSid, const std::u16string& accountId,
                       const std::u16string& vaultId);
    HRESULT NotifyEndpointRemoved(const std::u16string& userSid, const std::u16string& accountId,
                                  const std::u16string& vaultId);

    // The registration of a vault, when the map holds one (tests).
    bool FindRegistration(const std::u16string& vaultId, CVepoRegistration& out);
    size_t GetRegistrationCount();

private:
    HRESULT RegisterChannels(const std::u16string& serviceName,
                             const std::u16string& userChannelName, uint32_t& channels);
    HRESULT UnregisterChannels(const std::u16string& serviceName,
                               const std::u16string& userChannelName, uint32_t& channels,
                               bool keepServiceState);
    bool IsOwnChange(IVorByteBuffer* payload, const CVepoRegistration& registration);
    // True when the account is to be removed: the caller sends the
    // delete-account-data command after it has let go of the lock.
    bool OnEndpointUpdate(const CVepoRegistration& registration);
    uint32_t ChannelNumber(uint32_t bit) const;

    std::recursive_mutex m_lock;
    std::map<std::u16string, CVepoRegistration> m_registrations;
    IVorPushClient* m_pushClient = nullptr;
    std::u16string m_pyrelUrl;
    std::u16string m_multiServiceUrl;
    std::u16string m_machineId;
    // Channel numbers by bit order: file update, share update, file
    // create, notification, service state, quota, endpoint, user.
    uint32_t m_channels[8] = {};
    // The bits of the channels the settings give a number.
    uint32_t m_numberedChannels = 0;
    IFileFolderOperationsManager* m_manager = nullptr;
    std::shared_ptr<IVepoNotifierServices> m_services;
};

#pragma GCC visibility pop
