// The single sign-on retries of the service, one per (Windows user SID,
// account id). Starts and cancels arrive as work items on the handler's own
// thread, which also runs the retries' timers. Per Windows user the handler
// publishes whether a retry runs ("SSORetrying"), for the user interface.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "service/core/SSORetryRegisteredTimer.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kSsoRetryingKeyFormat = u"\\VOLATILE_DATA\\KX\\SyncState\\%s";
inline constexpr const WCHAR* kSsoRetryingValue = u"SSORetrying";

// The service's own ways for a retry: authorize is the single sign-on lookup
// the plug-in uses; the rebind goes through the service's channel and the
// sign-in prompt to the user's session.
SsoRetryServices MakeSsoRetryServices(decltype(SsoRetryServices::authorize) authorize);

class CSSORetryHandler final : public IVorBase, public IVorBaseImpl {
public:
    enum WorkKind : uint32_t { kStart = 0, kCancel = 1 };

    explicit CSSORetryHandler(SsoRetryServices services);
    ~CSSORetryHandler() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Starts the handler's thread, reads the settings and clears every
    // user's marker.
    HRESULT LoadSettings();
    // Queues a start (kStart) or cancel (kCancel) of the request's retry.
    bool Post(WorkKind kind, IVorDataObject* request);

    HRESULT StartRetry(IVorDataObject* request);
    HRESULT CancelRetry(IVorDataObject* request);
    HRESULT CancelAll();

    // Writes the user's marker with change notification.
    static HRESULT WriteSSORetrying(const std::u16string& userSid, bool retrying);

private:
    using Key = std::pair<std::u16string, std::u16string>;
    // A retry that stopped for good leaves the map, so that the next start of
    // its account makes a new one.
    void OnRetryEnded(CSSORetryRegisteredTimer* timer);
    // The user's marker from the retries in the map.
    void PublishLocked(const std::u16string& userSid);

    SsoRetryServices m_services;
    vxLib::CWorkerQueueThread m_thread;
    std::mutex m_lock;
    std::map<Key, vxLib::CVorPtr<CSSORetryRegisteredTimer>> m_retries;
    uint32_t m_retryInterval = 60000;
    uint32_t m_maxInterval = 0;
    uint32_t m_maxRetryTime = 0;
    uint32_t m_multiplier = 1;
    uint32_t m_shortInterval = 15000;
};

#pragma GCC visibility pop
