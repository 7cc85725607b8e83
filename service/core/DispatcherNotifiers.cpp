// The push notifier the dispatcher keeps for each Windows user, with the
// rest of the service behind it: the vault-list refreshes, the user-session
// plug-in's channel, the service's own delete-account-data command and the
// user-session events.
#include <set>

#include "include/TarvoUtils.h"
#include "platform/trace/Trace.h"
#include "service/core/Dispatcher.h"
#include "service/core/VaultList.h"
#include "service/core/VepoNotifier.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("Dispatcher");

class CServiceVepoServices final : public IVepoNotifierServices {
public:
    HRESULT RefreshAccount(const std::u16string& userSid,
                           const std::u16string& accountId) override {
        return ::RefreshAccount(userSid, accountId);
    }
    HRESULT RefreshVault(const std::u16string& userSid, const std::u16string& accountId,
                         const std::u16string& vaultId, uint8_t& quotaFlag) override {
        return ::RefreshVault(userSid, accountId, vaultId, quotaFlag);
    }
    HRESULT SendToUserSessionPlugin(REFGUID command, IVorDataObject* data) override {
        return ::SendToUserSessionPlugin(command, data);
    }
    HRESULT SendSignOutCommand(const std::u16string& userSid, const std::u16string& accountId,
                               bool deleteData) override {
        return NS_TARVO_UTILS::SendDeleteAccountDataCommand(userSid.c_str(), accountId.c_str(),
                                                            deleteData);
    }
    // The user-session events go through the runtime, as the notifier's own.
    HRESULT SendUserSessionEventWithText(const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId, int32_t kind,
                                         const std::u16string& text) override {
        return m_events->SendUserSessionEventWithText(userSid, accountId, vaultId, kind, text);
    }
    HRESULT SendUserSessionEventWithFlag(const std::u16string& userSid,
                                         const std::u16string& accountId,
                                         const std::u16string& vaultId, int32_t kind,
                                         uint8_t flag) override {
        return m_events->SendUserSessionEventWithFlag(userSid, accountId, vaultId, kind, flag);
    }

private:
    const std::shared_ptr<IVepoNotifierServices> m_events = CreateDefaultVepoServices();
};

// One user's notifier. The push client holds the notifier while any channel
// is subscribed, so whatever is still registered when the dispatcher lets go
// is unregistered here.
class CVaultPushNotifier final : public IVaultPushNotifier {
public:
    explicit CVaultPushNotifier(CVepoNotifier* notifier) : m_notifier(notifier) {}
    ~CVaultPushNotifier() override {
        for (const std::u16string& vaultId : m_vaults) {
            m_notifier->UnregisterVault(vaultId, false, false);
        }
        m_notifier->Release();
    }

    HRESULT RegisterVault(const VaultKey& vault) override {
        {
            std::lock_guard hold(m_lock);
            m_vaults.insert(vault.vaultId);
        }
        m_notifier->RegisterVault(CVepoRegistration(vault.userSid, vault.accountId, vault.vaultId));
        return S_OK;
    }
    HRESULT UnregisterVault(const std::u16string& vaultId, bool keepServiceState) override {
        m_notifier->UnregisterVault(vaultId, keepServiceState, true);
        return S_OK;
    }
    bool WaitUntilRegistered(DWORD timeoutMs) override {
        return m_notifier->WaitUntilRegistered(timeoutMs);
    }

private:
    CVepoNotifier* m_notifier;
    std::mutex m_lock;
    std::set<std::u16string> m_vaults;
};

}  // namespace

PushNotifierFactory CreateVepoNotifierFactory() {
    const auto services = std::make_shared<CServiceVepoServices>();
    return [services](const std::u16string& userSid, std::shared_ptr<IVaultPushNotifier>& out) {
        CVepoNotifier* notifier = nullptr;
        const HRESULT hr = CreateModuleObject(&notifier);
        if (FAILED(hr) || !notifier) {
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        // A notifier without the operations manager still handles the
        // channels that need none; the failure is only traced.
        const HRESULT initialized = notifier->Init();
        if (FAILED(initialized)) {
            TraceError(kTrace, u"Push notifier of %s: 0x%08X", userSid, uint32_t(initialized));
        }
        notifier->SetServices(services);
        try {
            out = std::make_shared<CVaultPushNotifier>(notifier);
        } catch (const std::bad_alloc&) {
            notifier->Release();
            return E_OUTOFMEMORY;
        }
        return S_OK;
    };
}
