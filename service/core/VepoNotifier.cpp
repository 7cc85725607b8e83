/*
 * Subscribes vaults to push channels and turns the updates that arrive into refreshes, events and
 * commands. The constructor reads the channel numbers once; RegisterVault then keeps a
 * registration per vault and subscribes its channels, and UnregisterVault takes both back.
 * OnUpdate finds the registration by name, drops changes this machine made itself and passes the
 * rest on by channel number, mostly to the replaceable services object. Registrations, push client
 * and services are shared under m_lock, which one thread may take more than once.
 */
#include "service/core/VepoNotifier.h"

#include <new>
#include <stdexcept>

#include "include/EventLogWriter.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "schema/client/Schemas.h"
#include "service/core/ServerStatus.h"
#include "service/core/ServiceObjects.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VepoNotifier");

// Stands before vault ids and user ids alike: vault 1234 is subscribed as "kav-1234", and user 77
// as "kav-77".
constexpr const WCHAR* kServiceNamePrefix = u"kav-";

// One row per channel, in the order of subscription.
struct ChannelRow {
    // The channel's bit in the masks RegisteredChannels and m_numberedChannels; it is not the
    // number the push client is given.
    uint32_t bit;
    // Both texts are format strings that take exactly one value, the HRESULT.
    const char16_t* registerFailed;
    const char16_t* unregisterFailed;
};
constexpr ChannelRow kChannelRows[] = {
    {VEPO_CHANNEL_USER, u"spVEPOClient->RegisterSink() for user channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for User channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_FILE_UPDATE,
     u"spVEPOClient->RegisterSink() for file update channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for File Update channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_SHARE_UPDATE,
     u"spVEPOClient->RegisterSink() for share update channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for Share Update channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_FILE_CREATE,
     u"spVEPOClient->RegisterSink() for File Create channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for File Create channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_NOTIFICATION,
     u"spVEPOClient->RegisterSink() for Message channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for Message channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_SERVICE_STATE,
     u"spVEPOClient->RegisterSink() for ServiceState channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for Service state channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_QUOTA, u"spVEPOClient->RegisterSink() for Quota channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for Quota channel failed, hr=0x%08X"},
    {VEPO_CHANNEL_ENDPOINT, u"spVEPOClient->RegisterSink() for endpoint channel failed, hr=0x%08X",
     u"spVEPOClient->UnRegisterSink() for EndPoint channel failed, hr=0x%08X"},
};

// The settings values of the channel numbers, in bit order.
constexpr const WCHAR* kChannelValues[8] = {
    u"FileUpdateChannel",   u"ShareUpdateChannel", u"FileCreateChannel", u"NotificationChannel",
    u"ServiceStateChannel", u"QuotaChannel",       u"EndPointChannel",   u"UserChannel"};

// Gives the key of m_registrations as well as the name a vault's channels are subscribed under, so
// an update's name can be looked up directly.
std::u16string ServiceName(const std::u16string& vaultId) {
    return kServiceNamePrefix + vaultId;
}

// The events through the runtime; everything else waits for the plug-in.
class CDefaultServices final : public IVepoNotifierServices {
public:
    // This and the next three methods answer E_NOTIMPL and not S_OK, so that an update which
    // reached no real service is not reported as handled.
    HRESULT RefreshAccount(const std::u16string&, const std::u16string& accountId) override {
        TraceError(kTrace, u"No vault-list refresh for account %s", accountId);
        return E_NOTIMPL;
    }
    HRESULT RefreshVault(const std::u16string&, const std::u16string&,
                         const std::u16string& vaultId, uint8_t&) override {
        TraceError(kTrace, u"No vault refresh for vault %s", vaultId);
        return E_NOTIMPL;
    }
    HRESULT SendToUserSessionPlugin(REFGUID, IVorDataObject*) override {
        TraceError(kTrace, u"No user-session plug-in channel");
        return E_NOTIMPL;
    }
    HRESULT SendSignOutCommand(const std::u16string&, const std::u16string& accountId,
                               bool) override {
        TraceError(kTrace, u"No sign-out command for account %s", accountId);
        return E_NOTIMPL;
    }
    HRESULT SendUserSessionEventWithText(const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId, int32_t kind,
                                         const std::u16string& text) override {
        // The leading :: is needed. Without it the name would find this member, the text would
        // convert back to a string, and the call would recurse without end.
        return ::SendUserSessionEventWithText(userSid, accountId, vaultId, kind, text.c_str());
    }
    HRESULT SendUserSessionEventWithFlag(const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId, int32_t kind,
                                         uint8_t flag) override {
        // Qualified for the same reason as the text event above.
        return ::SendUserSessionEventWithFlag(userSid, accountId, vaultId, kind, flag);
    }
};

}  // namespace

// Makes a new object on each call. It is handed out shared, so OnUpdate can hold on to it after
// giving up the lock.
std::shared_ptr<IVepoNotifierServices> CreateDefaultVepoServices() {
    return std::make_shared<CDefaultServices>();
}

// Takes a snapshot of the settings. A sync folder or user id that changes later is seen only once
// a new registration is built and passed to RegisterVault.
CVepoRegistration::CVepoRegistration(const std::u16string& userSid, const std::u16string& accountId,
                                     const std::u16string& vaultId)
    : UserSid(userSid), AccountId(accountId), VaultId(vaultId) {
    if (!NS_TARVO_UTILS::GetMachineId(MachineId)) {
        // With an empty machine id IsOwnChange never answers true, so all updates for this vault
        // are processed, including those this machine caused.
        MachineId.clear();
        TraceWarning(kTrace, u"No machine id for vault %s", vaultId);
    }
    CVaultSettings settings(userSid.c_str(), accountId.c_str(), vaultId.c_str());
    settings.GetSyncFolderPath(SyncFolderPath);
    std::u16string userId;
    CUserSettingsKey user(userSid.c_str(), accountId.c_str());
    user.GetUserID(userId);
    // The name the user channel is subscribed under; OnUpdate compares the incoming name with it
    // to find the account.
    UserChannelName = kServiceNamePrefix + userId;
}

CVepoNotifier::CVepoNotifier() : m_services(CreateDefaultVepoServices()) {
    CSettingsAccess settings;
    settings.GetString(u"WMB\\kx\\Urls", u"PyrelURL", m_pyrelUrl);
    settings.GetString(u"WMB\\kx\\Urls", u"MultiServiceURL", m_multiServiceUrl);
    // The index links three things: the settings name, the slot in m_channels and the bit 1u << i.
    // For i = 2 the value of FileCreateChannel goes to m_channels[2] and sets bit 4, so the order
    // of kChannelValues must match the channel bits.
    for (size_t i = 0; i < 8; ++i) {
        DWORD number = 0;
        if (FAILED(settings.GetDword(u"WMB\\kx\\vepo_channels", kChannelValues[i], number))) {
            // No default: a channel without a number is never subscribed.
            TraceError(kTrace, u"No channel number %s", kChannelValues[i]);
            continue;
        }
        m_channels[i] = number;
        // Marks the number as really read, which a look at m_channels alone could not tell.
        m_numberedChannels |= 1u << i;
    }
    if (!NS_TARVO_UTILS::GetMachineId(m_machineId)) {
        m_machineId.clear();
        TraceWarning(kTrace, u"No machine id");
    }
}

// Both pointers are raw and own one reference each, so they are given back by hand.
CVepoNotifier::~CVepoNotifier() {
    if (m_pushClient) {
        m_pushClient->Release();
    }
    if (m_manager) {
        m_manager->Release();
    }
}

HRESULT CVepoNotifier::Init() {
    std::lock_guard guard(m_lock);
    // A manager already held marks a finished Init, so repeated calls succeed without fetching and
    // leaking a second reference.
    if (m_manager) {
        return S_OK;
    }
    const HRESULT hr = CServiceObjects::GetOperationsManager(&m_manager);
    if (FAILED(hr)) {
        TraceError(kTrace, u"No operations manager: 0x%08X", uint32_t(hr));
    }
    return hr;
}

void CVepoNotifier::SetServices(std::shared_ptr<IVepoNotifierServices> services) {
    std::lock_guard guard(m_lock);
    // An empty pointer brings back the defaults, so m_services is never null and OnUpdate can use
    // it unchecked.
    m_services = services ? std::move(services) : CreateDefaultVepoServices();
}

void CVepoNotifier::SetPushClient(IVorPushClient* client) {
    std::lock_guard guard(m_lock);
    if (client) {
        // The new reference is taken before the old one is dropped. If the same client is passed
        // again and this object held its last reference, the other order would destroy it. Null is
        // allowed: RegisterChannels then creates a client when it next needs one.
        client->AddRef();
    }
    if (m_pushClient) {
        m_pushClient->Release();
    }
    m_pushClient = client;
}

HRESULT CVepoNotifier::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorPushSink;
    // Both interfaces are answered with the same IVorPushSink pointer; an unknown id passes null
    // on to AnswerQuery.
    return AnswerQuery(out, known ? static_cast<IVorPushSink*>(this) : nullptr);
}

// Translates a channel bit into the configured number: bit 4 is 1u << 2 and gives m_channels[2]. A
// mask with no bit or several bits set matches no slot and gives 0.
uint32_t CVepoNotifier::ChannelNumber(uint32_t bit) const {
    for (size_t i = 0; i < 8; ++i) {
        if (bit == (1u << i)) {
            return m_channels[i];
        }
    }
    return 0;
}

// Adds a vault or replaces its registration, then subscribes the channels it still lacks.
// Exceptions are logged and end here, so the caller gets no sign of a failure.
void CVepoNotifier::RegisterVault(const CVepoRegistration& registration) {
    std::lock_guard guard(m_lock);
    try {
        const std::u16string name = ServiceName(registration.VaultId);
        uint32_t kept = 0;
        if (const auto found = m_registrations.find(name); found != m_registrations.end()) {
            // The new registration brings fresh paths and ids but does not know what is already
            // subscribed. Carrying the bits over keeps those channels from being subscribed twice.
            kept = found->second.RegisteredChannels;
            m_registrations.erase(found);
        }
        // A reference into the map, so the bits RegisterChannels sets are kept in the stored
        // registration.
        CVepoRegistration& entry = m_registrations.emplace(name, registration).first->second;
        if (kept != 0) {
            entry.RegisteredChannels = kept;
        }
        if (entry.RegisteredChannels == kVepoAllChannels) {
            return;
        }
        // The vault stays registered even when some channels fail. Calling RegisterVault again for
        // it picks up the missing ones.
        RegisterChannels(name, entry.UserChannelName, entry.RegisteredChannels);
        TraceInfo(kTrace, u"%u vaults registered", uint32_t(m_registrations.size()));
        LogEventInformation(u"Vepo Total Orves registered, %u", uint32_t(m_registrations.size()));
    } catch (const std::exception& error) {
        TraceError(kTrace, u"Registration of vault %s failed: %S", registration.VaultId,
                   error.what());
    }
}

// channels goes in as the set already subscribed and comes out with each success added. When three
// channels succeed and the fourth fails, the three bits are set, the rest are not tried, and the
// next call begins with the fourth.
HRESULT CVepoNotifier::RegisterChannels(const std::u16string& serviceName,
                                        const std::u16string& userChannelName, uint32_t& channels) {
    // RegisterVault already holds m_lock when it calls this, so the mutex has to be a recursive
    // one.
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    // The client is created on first use and then kept for all vaults. One set earlier through
    // SetPushClient is used as it is.
    if (!m_pushClient) {
        IVorObjectManager* objects = GetObjectManager();
        IVorPushClient* client = nullptr;
        if (!objects ||
            FAILED(objects->CreateObject(CLSID_VorPushClient, IID_IVorPushClient,
                                         reinterpret_cast<void**>(&client))) ||
            !client) {
            hr = E_UNEXPECTED;
            TraceError(kTrace, u"No push client");
        } else {
            // The reference that came from CreateObject is taken over, so there is no AddRef here;
            // the destructor releases it.
            m_pushClient = client;
        }
    }
    if (m_pushClient) {
        for (const ChannelRow& row : kChannelRows) {
            // Passes over channels that are subscribed already and those that have no number in
            // the settings.
            if ((channels & row.bit) || !(m_numberedChannels & row.bit)) {
                continue;
            }
            const uint32_t number = ChannelNumber(row.bit);
            // The user channel goes by the user's name and all others by the vault's, which is why
            // OnUpdate looks them up in two ways.
            const std::u16string& name =
                row.bit == VEPO_CHANNEL_USER ? userChannelName : serviceName;
            hr = m_pushClient->RegisterSink(this, BYTE(number), name.c_str(), number);
            if (FAILED(hr)) {
                LogEventError(row.registerFailed, uint32_t(hr));
                break;
            }
            // Set only after the client accepted the sink, so the mask never claims a channel that
            // failed.
            channels |= row.bit;
        }
    }
    LogEventInformation(u"RegisterForVEPOUpdates completed, hr=0x%08X", uint32_t(hr));
    return hr;
}

// Answers false at once when there is no push client yet or it offers no control interface.
bool CVepoNotifier::WaitUntilRegistered(DWORD timeoutMs) {
    vxLib::CVorPtr<IVorPushClientControl> control;
    {
        std::lock_guard guard(m_lock);
        if (!m_pushClient ||
            FAILED(m_pushClient->QueryInterface(IID_IVorPushClientControl,
                                                reinterpret_cast<void**>(&control))) ||
            !control) {
            return false;
        }
    }
    // The wait runs without m_lock; otherwise updates and registrations would stand still for up
    // to the whole timeout. The pointer fetched above keeps its own reference, so replacing the
    // client meanwhile does no harm.
    return control->WaitUntilRegistered(timeoutMs);
}

// Unsubscribes a vault's channels and forgets the vault once none is left. With keepServiceState a
// subscribed service state channel stays, and the registration with it, so OnUpdate still knows
// the vault when its state changes. An unknown vault is ignored.
void CVepoNotifier::UnregisterVault(const std::u16string& vaultId, bool keepServiceState,
                                    bool trace) {
    std::lock_guard guard(m_lock);
    const std::u16string name = ServiceName(vaultId);
    const auto found = m_registrations.find(name);
    if (found == m_registrations.end()) {
        return;
    }
    if (trace) {
        TraceInfo(kTrace, u"Unregistering vault %s", vaultId);
    }
    CVepoRegistration& entry = found->second;
    if (entry.RegisteredChannels != 0) {
        UnregisterChannels(name, entry.UserChannelName, entry.RegisteredChannels, keepServiceState);
    }
    // The call above clears bits through the reference. Any that remain, kept on purpose or left
    // by a failure, keep the registration for a later call.
    if (entry.RegisteredChannels == 0) {
        m_registrations.erase(found);
    }
}

// Takes no lock itself: the caller has to hold m_lock, as UnregisterVault does. It stops at the
// first failure with the bits of finished channels cleared, so a repeated call goes on with the
// channel that failed.
HRESULT CVepoNotifier::UnregisterChannels(const std::u16string& serviceName,
                                          const std::u16string& userChannelName, uint32_t& channels,
                                          bool keepServiceState) {
    if (!m_pushClient) {
        TraceError(kTrace, u"No push client to unregister %s", serviceName);
        vxLib::CErrorReport().Report(reinterpret_cast<const void*>(&ServiceName), E_FAIL, 1);
        return E_FAIL;
    }
    for (const ChannelRow& row : kChannelRows) {
        if (!(channels & row.bit) || (keepServiceState && row.bit == VEPO_CHANNEL_SERVICE_STATE)) {
            continue;
        }
        const uint32_t number = ChannelNumber(row.bit);
        const std::u16string& name = row.bit == VEPO_CHANNEL_USER ? userChannelName : serviceName;
        const HRESULT hr = m_pushClient->UnRegisterSink(this, BYTE(number), name.c_str(), number);
        if (FAILED(hr)) {
            LogEventError(row.unregisterFailed, uint32_t(hr));
            return hr;
        }
        channels &= ~row.bit;
    }
    LogEventInformation(u"UnRegisterVEPOUpdates completed, hr=0x%08X", uint32_t(S_OK));
    return S_OK;
}

// Called by the push client for each update. The user channel is handled first, because its name
// holds a user id and would not be found among the vault names.
HRESULT CVepoNotifier::OnUpdate(const WCHAR* name, DWORD, DWORD channel, IVorByteBuffer* payload) {
    std::unique_lock guard(m_lock);
    // A string must not be built from a null pointer, so a missing name becomes an empty one.
    const std::u16string updateName = name ? name : u"";
    // Without the test of the mask, a user channel that has no configured number could still be
    // compared with the incoming one.
    if ((m_numberedChannels & VEPO_CHANNEL_USER) && channel == ChannelNumber(VEPO_CHANNEL_USER)) {
        LogEventInformation(u"Received update from server on channel: %lu, for userID: %s",
                            uint32_t(channel), updateName);
        for (const auto& [key, registration] : m_registrations) {
            if (CompareNoCase(registration.UserChannelName, updateName) == 0) {
                // Several vaults of one account carry the same user channel name. The first match
                // is enough, since the refresh covers the account as a whole.
                return m_services->RefreshAccount(registration.UserSid, registration.AccountId);
            }
        }
        TraceWarning(kTrace, u"No registration for user channel %s", updateName);
        return E_FAIL;
    }
    const auto found = m_registrations.find(updateName);
    if (found == m_registrations.end()) {
        TraceError(kTrace, u"Update for unknown service %s on channel %u", updateName,
                   uint32_t(channel));
        vxLib::CErrorReport().Report(reinterpret_cast<const void*>(&ServiceName), E_FAIL, 1);
        return E_FAIL;
    }
    // A copy: the update may unregister the vault.
    const CVepoRegistration registration = found->second;
    // Comes before the dispatch, so an own change is dropped on every vault channel and still
    // answered with success.
    if (IsOwnChange(payload, registration)) {
        return S_OK;
    }
    LogEventInformation(u"Received update from server on channel: %lu, for service: %s",
                        uint32_t(channel), updateName);
    // New, changed and shared files all lead to the same handling; the channel makes no further
    // difference.
    if (channel == ChannelNumber(VEPO_CHANNEL_FILE_UPDATE) ||
        channel == ChannelNumber(VEPO_CHANNEL_FILE_CREATE) ||
        channel == ChannelNumber(VEPO_CHANNEL_SHARE_UPDATE)) {
        const HRESULT hr = OnFileChange(registration);
        if (FAILED(hr)) {
            TraceError(kTrace, u"File change of vault %s failed: 0x%08X", registration.VaultId,
                       uint32_t(hr));
        }
        return hr;
    }
    if (channel == ChannelNumber(VEPO_CHANNEL_NOTIFICATION)) {
        return OnNotification(registration);
    }
    if (channel == ChannelNumber(VEPO_CHANNEL_SERVICE_STATE)) {
        // Zero tells RefreshVault to leave the quota alone, since a state change concerns the
        // other values.
        uint8_t quotaFlag = 0;
        return m_services->RefreshVault(registration.UserSid, registration.AccountId,
                                        registration.VaultId, quotaFlag);
    }
    if (channel == ChannelNumber(VEPO_CHANNEL_QUOTA)) {
        // One asks for the quota to be refreshed too, and the same variable brings back the
        // outcome. A quota that went from 5 to 15 leaves 1 and the user session is told; one that
        // stayed at 15 comes back as 0 and nothing is sent.
        uint8_t quotaFlag = 1;
        const HRESULT hr = m_services->RefreshVault(registration.UserSid, registration.AccountId,
                                                    registration.VaultId, quotaFlag);
        if (quotaFlag) {
            return m_services->SendUserSessionEventWithFlag(
                registration.UserSid, registration.AccountId, registration.VaultId,
                kUserSessionQuotaChanged, 0);
        }
        return hr;
    }
    if (channel == ChannelNumber(VEPO_CHANNEL_ENDPOINT)) {
        if (OnEndpointUpdate(registration)) {
            // The command's handler unregisters the account's vaults here,
            // so it is sent once the lock is free.
            const std::shared_ptr<IVepoNotifierServices> services = m_services;
            guard.unlock();
            services->SendSignOutCommand(registration.UserSid, registration.AccountId, true);
        }
        return S_OK;
    }
    // An unknown channel is no error: it is traced and answered with success.
    TraceInfo(kTrace, u"Update on channel %u not handled", uint32_t(channel));
    return S_OK;
}

// Tells whether this machine caused the update for this very vault. Every doubtful case answers
// false, because a wrong true would lose a real change while a wrong false only costs an extra
// pass.
bool CVepoNotifier::IsOwnChange(IVorByteBuffer* payload, const CVepoRegistration& registration) {
    if (!payload || payload->GetSize() == 0 || !payload->GetBytes()) {
        TraceVerbose(kTrace, u"Update without a payload");
        return false;
    }
    vxschema::vepo::VepoPayload message;
    if (!message.ParseFromArray(payload->GetBytes(), int(payload->GetSize()))) {
        TraceWarning(kTrace, u"Payload not readable");
        return false;
    }
    if (!message.has_source_endpoint_guid()) {
        TraceVerbose(kTrace, u"Payload without an endpoint");
        return false;
    }
    const std::u16string guid = Utf8ToUtf16(message.source_endpoint_guid()).value_or(u"");
    // The test for an empty guid matters when the machine id is empty too: the two would compare
    // equal, and another machine's change would be dropped as an own one.
    if (guid.empty() || CompareNoCase(guid, registration.MachineId) != 0) {
        TraceVerbose(kTrace, u"Change of another endpoint");
        return false;
    }
    if (!message.has_source_service_id()) {
        TraceVerbose(kTrace, u"Own endpoint, no service id");
        return false;
    }
    // The payload carries the service id as a number while the registration holds text, so the
    // text is converted before the two are compared.
    const std::string vault = Utf16ToUtf8(registration.VaultId).value_or("");
    uint64_t vaultNumber = 0;
    try {
        size_t used = 0;
        vaultNumber = std::stoull(vault, &used, 10);
        // stoull stops at the first character that is no digit. For "12x" it returns 12 with used
        // at 2 while the size is 3, so the id is rejected instead of being taken for vault 12.
        if (used != vault.size()) {
            return false;
        }
    } catch (const std::exception&) {
        // Reached for text that does not start with a number, such as an empty id, and for values
        // too large for the type.
        TraceVerbose(kTrace, u"Vault id %s is not a number", registration.VaultId);
        return false;
    }
    // One machine can hold several vaults, so a matching endpoint alone does not make the change
    // this vault's own.
    if (message.source_service_id() != vaultNumber) {
        TraceVerbose(kTrace, u"Own endpoint, another vault");
        return false;
    }
    return true;
}

// Hands out a copy made under the lock, which stays valid after the vault is unregistered. When
// the vault is unknown, out is left as it was.
bool CVepoNotifier::FindRegistration(const std::u16string& vaultId, CVepoRegistration& out) {
    std::lock_guard guard(m_lock);
    const auto found = m_registrations.find(ServiceName(vaultId));
    if (found == m_registrations.end()) {
        return false;
    }
    out = found->second;
    return true;
}

// Counts registrations and not subscriptions: a vault with failed channels, or with only its
// service state channel left, is included.
size_t CVepoNotifier::GetRegistrationCount() {
    std::lock_guard guard(m_lock);
    return m_registrations.size();
}
