/*
 * Repeats a single sign-on request on a timer until the account is rebound or the retry ends. Init
 * reads the request, registers the timer and arms the first wait. Each tick runs OnTimer, which
 * asks for a token and then rebinds, calls ComputeNextInterval for another wait, or calls End to
 * tell the owner. The state that Init and the ticks share is guarded by m_lock, which is released
 * before the service callbacks run.
 */
#include "service/core/SSORetryRegisteredTimer.h"

#include "include/DataObjectHelpers.h"
#include "include/EventLogWriter.h"
#include "include/TarvoUtils.h"
#include "platform/trace/Trace.h"

using namespace NS_TARVO_UTILS;

namespace {

const TraceSource kTrace = RegisterTraceSource("SSORetryRegisteredTimer");
// The name the single sign-on service knows the service plug-in by.
constexpr const WCHAR* kClientName = u"KX_ServicePlugin";

bool ReadString(IVorDataObject* request, DWORD key, std::u16string& out) {
    vxLib::CVorPtr<IVorString> value;
    // A value whose wide pointer is null counts as missing, and out then keeps its old content.
    if (!DataObjectGetChild(request, key, value) || !value->GetWide())
        return false;
    out = value->GetWide();
    return true;
}

bool SetString(IVorDataObject* data, DWORD key, const std::u16string& text) {
    vxLib::CVorPtr<IVorString> value;
    return CreateStringValue(text.c_str(), &value) && data->SetObject(key, value);
}

}  // namespace

CSSORetryRegisteredTimer::CSSORetryRegisteredTimer(
    vxLib::CTimerManager& timers, const SsoRetryServices& services,
    std::function<void(CSSORetryRegisteredTimer*)> ended)
    : m_timers(timers), m_services(services), m_ended(std::move(ended)) {}

CSSORetryRegisteredTimer::~CSSORetryRegisteredTimer() {
    // The timer's callback captures a bare this. Members are destroyed in reverse order, so
    // m_timer's own destructor would run only after m_lock and the strings are gone; unregistering
    // here comes before that.
    m_timer.Unregister();
}

HRESULT CSSORetryRegisteredTimer::QueryInterface(REFIID iid, void** out) {
    return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
}

bool CSSORetryRegisteredTimer::Init(IVorDataObject* request) {
    std::unique_lock<std::mutex> guard(m_lock);
    // The numbers and flags go to locals first, so a request that lacks a key leaves the intervals
    // and limits as they were.
    uint32_t maxTime = 0, maxInterval = 0, multiplier = 0, interval = 0, shortInterval = 0;
    bool isShort = false, rebind = false;
    if (!request || !request->GetUInt32(kSsoRetryKeyMaxTime, &maxTime) ||
        !request->GetUInt32(kSsoRetryKeyMaxInterval, &maxInterval) ||
        !request->GetUInt32(kSsoRetryKeyMultiplier, &multiplier) ||
        !request->GetUInt32(kSsoRetryKeyInterval, &interval) ||
        !request->GetUInt32(kSsoRetryKeyShortInterval, &shortInterval) ||
        !ReadString(request, kSsoRetryKeyUserName, m_userName) ||
        !request->GetBool(kSsoRetryKeyShort, &isShort) ||
        !request->GetBool(kSsoRetryKeyRebindFlag, &rebind) ||
        !ReadString(request, kSsoRetryKeyUserSid, m_userSid) ||
        !ReadString(request, kSsoRetryKeyAccountId, m_accountId)) {
        TraceError(kTrace, u"the retry request lacks a key");
        return false;
    }
    m_maxRetryTime = maxTime;
    m_maxInterval = maxInterval;
    m_multiplier = multiplier;
    m_retryInterval = interval;
    m_shortInterval = shortInterval;
    m_short = isShort;
    m_rebindFlag = rebind;
    m_clientName = kClientName;
    // A second Init reuses the registration: the pending wait is disarmed and armed anew below,
    // instead of registering the callback twice.
    if (m_registered) {
        m_timer.Disarm();
    } else if (!m_timer.Register(m_timers, [this](HANDLE stop) { OnTimer(stop); })) {
        TraceError(kTrace, u"no retry timer for %s, %s", m_userSid, m_accountId);
        return false;
    }
    m_registered = true;
    m_currentInterval = m_short ? m_shortInterval : m_retryInterval;
    m_timer.Arm(m_currentInterval);
    // Copied while the lock is held, because once it is released a tick may already change
    // m_currentInterval.
    const uint32_t firstWait = m_currentInterval;
    guard.unlock();
    LogEventInformation(u"Creating initial SSO retry timer, trigger in: %d", int32_t(firstWait));
    if (m_services.armed)
        m_services.armed(firstWait);
    return true;
}

void CSSORetryRegisteredTimer::OnTimer(HANDLE stopSignal) {
    if (stopSignal && vxLib::IsSignalled(stopSignal))
        return;
    // Ending the retry may let go of its last reference: hold one meanwhile.
    vxLib::CVorPtr<CSSORetryRegisteredTimer> self(this);
    LogEventInformation(u"SSO Retry timer triggered, attempting authentication");
    std::u16string userSid, accountId, userName;
    bool rebindFlag = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Adds the wait that has just finished, whatever the outcome of this tick, so offline and
        // short waits use up retry time too. Waits of 60000 and 120000 ms bring it to 180000.
        m_elapsed += m_currentInterval;
        userSid = m_userSid;
        accountId = m_accountId;
        userName = m_userName;
        rebindFlag = m_rebindFlag;
    }
    // Starts as true so that a failed network query does not hold up the retry; only a successful
    // answer of "down" skips the request.
    bool up = true;
    if (SUCCEEDED(GetNetworkState(up)) && !up) {
        // Asked now, the service could only fail: wait for the next interval.
        LogEventInformation(u"Network disconnected, SSO Retry waits for the next interval");
        if (!ComputeNextInterval())
            End();
        return;
    }
    // Unlike a lost network, a pause ends the retry for good rather than waiting for the next
    // interval.
    if (IsSyncPaused()) {
        LogEventInformation(u"SSO Retry System in Paused state aborting retry");
        m_timer.Disarm();
        End();
        return;
    }
    std::u16string token;
    const HRESULT hr =
        m_services.authorize ? m_services.authorize(userName, accountId, token) : E_NOTIMPL;
    if (hr == SSO_E_RETRY_LATER || hr == SSO_E_RETRY_SOON) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The answer picks the kind of the next wait: "soon" repeats the fixed short interval,
            // "later" goes back to the growing one.
            m_short = hr == SSO_E_RETRY_SOON;
        }
        if (!ComputeNextInterval())
            End();
        return;
    }
    if (hr == SSO_E_SIGN_IN_AGAIN) {
        // The retry ends whether or not the prompt could be sent, since asking again without the
        // user would not help.
        if (FAILED(SendLoginCommandToUser()))
            LogEventInformation(u"Sending Login prompt failed");
        End();
        return;
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"authorization for %s failed: 0x%08X", accountId, uint32_t(hr));
        End();
        return;
    }
    vxLib::CVorPtr<IVorDataObject> data;
    // Preset to a failure so that a data object that cannot be built takes the same path as a
    // failed rebind.
    HRESULT bound = E_OUTOFMEMORY;
    if (CreateDataObject(&data) && SetString(data, kSsoRetryKeyUserSid, userSid) &&
        SetString(data, kSsoRetryKeyAccountId, accountId)) {
        bound = m_services.rebind ? m_services.rebind(data, token, rebindFlag) : E_NOTIMPL;
    }
    if (SUCCEEDED(bound)) {
        LogEventInformation(u"SSO Retry timer authentication succeeded, orve rebound");
        // Neither arms the timer nor calls End: by its declaration the rebind callback cancels the
        // retry itself.
        return;
    }
    LogEventInformation(u"SSO Retry timer authentication succeeded, but binding of orves failed");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A failed rebind waits on the growing schedule, and the next tick authorizes again to get
        // a token.
        m_short = false;
    }
    if (!ComputeNextInterval())
        End();
}

// Takes m_lock itself, so callers must not hold it. On false nothing was armed and the caller has
// to call End.
bool CSSORetryRegisteredTimer::ComputeNextInterval() {
    uint32_t interval = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_short) {
            m_currentInterval = m_shortInterval;
        } else {
            // The limit is checked only for growing waits, and 0 means no limit. With a first wait
            // of 60000, multiplier 2 and limit 420000, the waits are 60000, 120000 and 240000; the
            // sum then reaches 420000 and the retry stops.
            if (m_maxRetryTime != 0 && m_elapsed >= m_maxRetryTime) {
                TraceInfo(kTrace, u"retry time %u used up after %u ms", m_maxRetryTime, m_elapsed);
                return false;
            }
            // Grows from the last wait, even a short one: after 5000 ms with multiplier 2 the next
            // is 10000, not m_retryInterval. The 64-bit product keeps 3000000000 times 2 from
            // wrapping; it is cut to UINT32_MAX, then to m_maxInterval unless that is 0.
            const uint64_t next = uint64_t(m_multiplier) * m_currentInterval;
            m_currentInterval = uint32_t(std::min<uint64_t>(next, UINT32_MAX));
            if (m_maxInterval != 0 && m_maxInterval < m_currentInterval)
                m_currentInterval = m_maxInterval;
        }
        interval = m_currentInterval;
        m_timer.Arm(interval);
    }
    LogEventInformation(u"SSO Retry timer reauthenticate failed, resetting timer to trigger in: %d",
                        int32_t(interval));
    if (m_services.armed)
        m_services.armed(interval);
    return true;
}

HRESULT CSSORetryRegisteredTimer::SendLoginCommandToUser() {
    LogEventInformation(u"Sending Login Command to User:");
    std::u16string accountId;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        accountId = m_accountId;
    }
    return m_services.promptSignIn ? m_services.promptSignIn(accountId) : E_NOTIMPL;
}

void CSSORetryRegisteredTimer::End() {
    // The owner may drop its reference in this call, so OnTimer returns right after End and
    // touches no member.
    if (m_ended)
        m_ended(this);
}
