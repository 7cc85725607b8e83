/*
 * Keeps a map of running sign-on retries and turns queued requests into changes of it.
 * LoadSettings starts the worker thread and comes first; Post then queues an item, whose Run calls
 * StartRetry or CancelRetry on that thread. A retry that ends by itself comes back through
 * OnRetryEnded. The map is guarded by m_lock, and the user's marker is written under the same
 * lock, so that markers follow the order of the map's changes. Timers are unregistered only after
 * the lock is released.
 */
#include "service/core/SSORetryHandler.h"

#include "include/CatchConvention.h"
#include "include/DataObjectHelpers.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/SsoHelper.h"
#include "include/TarvoClient.h"
#include "include/TarvoUtils.h"
#include "include/UserStore.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Runtime/vxErrorReport.h"

using namespace NS_TARVO_UTILS;

namespace {

const TraceSource kTrace = RegisterTraceSource("SSORetryHandler");
constexpr const WCHAR* kSourceFile = u"SSORetryHandler";
constexpr const WCHAR* kSettingsKey = u"WMB\\kx";

// False for a null request, a missing child or a string without text, and out then keeps its
// value. An empty string still counts as read.
bool ReadString(IVorDataObject* request, DWORD key, std::u16string& out) {
    vxLib::CVorPtr<IVorString> value;
    if (!request || !DataObjectGetChild(request, key, value) || !value->GetWide())
        return false;
    out = value->GetWide();
    return true;
}

// A start or cancel, run on the handler's thread.
class CSSORetryWorkItem final : public vxLib::CWorkItem {
public:
    CSSORetryWorkItem(CSSORetryHandler* handler, uint32_t kind, IVorDataObject* request)
        : m_handler(handler), m_kind(kind), m_request(request) {}
    void Run(HANDLE stopSignal) override {
        // A request still queued when the thread stops is dropped here, so that no retry starts
        // during shutdown.
        if (stopSignal && vxLib::IsSignalled(stopSignal)) {
            TraceInfo(kTrace, u"the retry queue stops: request %u dropped", m_kind);
            return;
        }
        if (m_kind == CSSORetryHandler::kStart)
            m_handler->StartRetry(m_request);
        else if (m_kind == CSSORetryHandler::kCancel)
            m_handler->CancelRetry(m_request);
    }

private:
    // A bare pointer that keeps nothing alive: the handler must outlive its queued items, which is
    // why its destructor stops the thread first. The request, in contrast, is held by a smart
    // pointer until the item goes.
    CSSORetryHandler* m_handler;
    uint32_t m_kind;
    vxLib::CVorPtr<IVorDataObject> m_request;
};

}  // namespace

SsoRetryServices MakeSsoRetryServices(decltype(SsoRetryServices::authorize) authorize) {
    SsoRetryServices services;
    services.authorize = std::move(authorize);
    services.rebind = [](IVorDataObject* data, const std::u16string& token, bool flag) {
        return SendRebindServiceCommand(data, token.c_str(), flag);
    };
    services.promptSignIn = [](const std::u16string& accountId) -> HRESULT {
        vxLib::CVorPtr<CTarvoClient> client;
        vxLib::CVorPtr<IVorDataObject> data;
        vxLib::CVorPtr<IVorString> account;
        // The steps run left to right and stop at the first failure; whichever one fails, the
        // answer is E_OUTOFMEMORY and nothing is sent.
        if (!CreateTarvoClient(client) || !CreateDataObject(&data) ||
            !CreateStringValue(accountId.c_str(), &account) ||
            !data->SetObject(kSsoRetryKeyAccountId, account))
            return E_OUTOFMEMORY;
        vxLib::CVorPtr<IVorDataObject> reply;
        const HRESULT hr = client->SendToPlugin(kPromptForCredentialsCommand, data, reply);
        if (FAILED(hr)) {
            TraceError(kTrace, u"the sign-in prompt was not sent: 0x%08X", uint32_t(hr));
            void* site = nullptr;
            GetCallerAddress(&site);
            vxLib::CErrorReport().Report(site, E_FAIL, 1);
        }
        return hr;
    };
    return services;
}

CSSORetryHandler::CSSORetryHandler(SsoRetryServices services) : m_services(std::move(services)) {}

CSSORetryHandler::~CSSORetryHandler() {
    // The thread stops before the map is emptied; otherwise a queued start could add a retry after
    // the swap.
    m_thread.Stop(INFINITE);
    std::map<Key, vxLib::CVorPtr<CSSORetryRegisteredTimer>> retries;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The retries are moved out so that Unregister runs without m_lock. OnRetryEnded takes
        // that lock, which is not recursive, so unregistering under it could deadlock with a retry
        // that is just ending.
        retries.swap(m_retries);
    }
    for (auto& [key, timer] : retries) timer->Unregister();
}

HRESULT CSSORetryHandler::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

HRESULT CSSORetryHandler::LoadSettings() {
    if (!m_thread.Start()) {
        TraceError(kTrace, u"the retry thread did not start");
        return E_FAIL;
    }
    CSettingsAccess settings;
    struct Setting {
        const WCHAR* name;
        uint32_t* member;
    } values[] = {{u"SSO_Retry_Interval", &m_retryInterval},
                  {u"SSO_Retry_Max_Interval", &m_maxInterval},
                  {u"SSO_MaxRetry_Time", &m_maxRetryTime},
                  {u"SSO_Retry_Multiplier", &m_multiplier},
                  {u"SSO_Short_Retry_Interval", &m_shortInterval}};
    // Each setting stands alone: one that cannot be read keeps its member's initial value, such as
    // 60000 for the retry interval, and the loop goes on.
    for (const Setting& setting : values) {
        DWORD value = 0;
        if (FAILED(settings.GetDword(kSettingsKey, setting.name, value))) {
            TraceInfo(kTrace, u"%s\\%s not read: the default stays", kSettingsKey, setting.name);
            continue;
        }
        *setting.member = value;
    }
    std::vector<std::u16string> users;
    if (SUCCEEDED(ListWindowsUserKeys(settings, users))) {
        // Writes 0 without looking at the map, so this has to run before retries start; a running
        // one would be shown as idle. If the users cannot be listed, the markers stay as they are
        // and the result is still S_OK.
        for (const std::u16string& sid : users) WriteSSORetrying(sid, false);
    }
    return S_OK;
}

// True means only that the request was queued: Run discards the results of StartRetry and
// CancelRetry, so their failures never reach the poster.
bool CSSORetryHandler::Post(WorkKind kind, IVorDataObject* request) {
    auto* item = new (std::nothrow) CSSORetryWorkItem(this, kind, request);
    return item && m_thread.AddWorkItem(item, nullptr, true);
}

HRESULT CSSORetryHandler::StartRetry(IVorDataObject* request) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string sid, account, vault;
        if (!ReadString(request, kSsoRetryKeyUserSid, sid) ||
            !ReadString(request, kSsoRetryKeyAccountId, account) ||
            !ReadString(request, kSsoRetryKeyVaultId, vault)) {
            TraceError(kTrace, u"a retry start lacks its user, account or vault");
            return E_INVALIDARG;
        }
        if (IsSyncPaused()) {
            TraceInfo(kTrace, u"no retry while sync is paused");
            return S_OK;
        }
        // Held from the duplicate check to the insertion, so two starts of one account cannot both
        // pass. It also makes a retry that ends on another thread right after Init wait in
        // OnRetryEnded until its map entry exists; without that the entry would stay behind and
        // block later starts.
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_retries.count({sid, account}))
            return S_OK;  // one retry per account
        vxLib::CVorPtr<CSSORetryRegisteredTimer> timer(new (std::nothrow) CSSORetryRegisteredTimer(
            m_thread, m_services,
            [this](CSSORetryRegisteredTimer* ended) { OnRetryEnded(ended); }));
        if (!timer)
            return E_OUTOFMEMORY;
        // The limits are written into the caller's own request, replacing values it may carry, and
        // must be there before Init receives it.
        if (!request->SetUInt32(kSsoRetryKeyMaxTime, m_maxRetryTime) ||
            !request->SetUInt32(kSsoRetryKeyMaxInterval, m_maxInterval) ||
            !request->SetUInt32(kSsoRetryKeyMultiplier, m_multiplier) ||
            !request->SetUInt32(kSsoRetryKeyInterval, m_retryInterval) ||
            !request->SetUInt32(kSsoRetryKeyShortInterval, m_shortInterval))
            return E_OUTOFMEMORY;
        if (!timer->Init(request)) {
            TraceError(kTrace, u"the retry of %s, %s did not start", sid, account);
            return E_FAIL;
        }
        // Only a timer whose Init succeeded enters the map, so a failed start leaves no entry and
        // the account can be tried again.
        m_retries.emplace(Key{sid, account}, std::move(timer));
        PublishLocked(sid);
        return S_OK;
    });
}

HRESULT CSSORetryHandler::CancelRetry(IVorDataObject* request) {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        std::u16string sid, account;
        if (!ReadString(request, kSsoRetryKeyUserSid, sid) ||
            !ReadString(request, kSsoRetryKeyAccountId, account)) {
            TraceError(kTrace, u"a retry cancel lacks its user or account");
            return E_INVALIDARG;
        }
        vxLib::CVorPtr<CSSORetryRegisteredTimer> cancelled;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto found = m_retries.find({sid, account});
            if (found != m_retries.end()) {
                // Taken out of the map before Unregister, so a late OnRetryEnded of this timer
                // finds no entry for it and changes nothing.
                cancelled = std::move(found->second);
                m_retries.erase(found);
            }
            // Runs even when no retry was found, so a cancel also corrects a stale marker.
            PublishLocked(sid);
        }
        if (cancelled)
            cancelled->Unregister();
        return S_OK;
    });
}

HRESULT CSSORetryHandler::CancelAll() {
    std::map<Key, vxLib::CVorPtr<CSSORetryRegisteredTimer>> retries;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        retries.swap(m_retries);
        // Written under the lock, so a start that follows publishes its 1 after this 0 and not
        // before it.
        for (const auto& [key, timer] : retries) WriteSSORetrying(key.first, false);
    }
    for (auto& [key, timer] : retries) timer->Unregister();
    return S_OK;
}

void CSSORetryHandler::OnRetryEnded(CSSORetryRegisteredTimer* timer) {
    // Declared before the guard and therefore destroyed after it: if this is the last reference,
    // the timer dies with m_lock already released. Until then it keeps the timer alive for the
    // UserSid call below.
    vxLib::CVorPtr<CSSORetryRegisteredTimer> ended;
    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_retries.find({timer->UserSid(), timer->AccountId()});
    // The key alone is not enough. After a cancel and a new start the same key holds another
    // timer, which the late end of the old one must not remove.
    if (found == m_retries.end() || found->second.Get() != timer)
        return;
    ended = std::move(found->second);
    m_retries.erase(found);
    PublishLocked(timer->UserSid());
}

void CSSORetryHandler::PublishLocked(const std::u16string& userSid) {
    // Counted from the map, so a cancel of an account without a retry cannot
    // make the user look idle while another account still retries.
    bool retrying = false;
    // With retries for accounts A and B of one user, ending A leaves B's key, so the marker stays
    // 1; ending B as well makes it 0. The caller must hold m_lock while the map is read.
    for (const auto& [key, timer] : m_retries) retrying = retrying || key.first == userSid;
    WriteSSORetrying(userSid, retrying);
}

// A failed write is traced and returned, but the callers here ignore it: the marker only informs,
// and retries go on without it.
HRESULT CSSORetryHandler::WriteSSORetrying(const std::u16string& userSid, bool retrying) {
    CSettingsAccess settings;
    const std::u16string key = FormatW(kSsoRetryingKeyFormat, userSid);
    const HRESULT hr = settings.SetDword(key.c_str(), kSsoRetryingValue, retrying ? 1 : 0, true);
    if (FAILED(hr))
        TraceError(kTrace, u"%s not written: 0x%08X", key, uint32_t(hr));
    return hr;
}
