/*
 * Turns user-session events into alerts, tray window states and shell refreshes. An event is
 * copied, sorted by the kind under key 5, and either acted on at once or queued; a timer tick then
 * takes one item, sets the tray state, fills the alert object and arms the next tick. The lock
 * guards the queue, the merge slot, the notify value and the signalled flag, and is not held while
 * the alert or the tray window is called. Start must read the user's SID before it subscribes,
 * since events are matched against it. A separate listener asks the shell to refresh each changed
 * path.
 */
#include "ui/host/Notifier.h"

#include "ui/host/HostSupport.h"

#include <cstdlib>
#include <functional>
#include <optional>

#include "include/DataObjectHelpers.h"
#include "include/ObjectManager.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/URLBuilder.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/VorBaseImpl.h"
#include "include/VorIpcClient.h"
#include "platform/files/Files.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "ui/host/TarvoStrings.h"
#include "ui/host/TrayWnd.h"
#include "ui/windows/MainWindowUtils.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("Notifier");

// Extends the notification to everything below the folder, not just the folder's own entry.
constexpr UINT SHCNF_NOTIFYRECURSIVE = 0x10000;

// The alert's title, level and action of a kind.
struct KindRow {
    DWORD kind;
    UINT title;
    DWORD level;
    // 0 gives no target, 1 the web home page, 2 the sync folder, 3 the path under key 10 or else
    // the sync folder.
    DWORD action;
};

// Titles are TarvoString ids. A kind without a row is still shown, with an empty title, level 0
// and action 0.
constexpr KindRow kKinds[] = {
    {1, 600, 1, 1},  {2, 636, 0, 2},  {3, 603, 1, 1},  {7, 608, 0, 1},  {8, 643, 0, 0},
    {9, 644, 0, 0},  {10, 615, 2, 0}, {11, 611, 0, 3}, {12, 633, 0, 3}, {13, 624, 1, 1},
    {14, 624, 0, 2}, {15, 624, 1, 1}, {16, 624, 0, 2}, {17, 624, 0, 1}, {20, 638, 2, 0},
    {22, 624, 0, 2}, {23, 624, 1, 1}, {24, 624, 0, 2}, {25, 624, 1, 0}, {26, 624, 1, 1},
};

// The message of a kind: a format filled with key 6, else the fallback (0: none).
struct TextRow {
    DWORD kind;
    UINT format;
    UINT fallback;
};

// Kind 3 with text under key 6 uses string 605, without it 604. Kinds 1, 2, 11 and 12 have no row
// because FormatNotificationText handles them before it searches this table.
constexpr TextRow kTexts[] = {
    {3, 605, 604},  {7, 610, 609}, {8, 621, 620}, {9, 623, 622}, {10, 616, 616}, {13, 625, 0},
    {14, 626, 0},   {15, 627, 0},  {16, 629, 0},  {17, 628, 0},  {20, 639, 639}, {22, 647, 0},
    {23, 645, 0},   {24, 646, 0},  {25, 648, 0},  {26, 649, 0},
};

// An absent key gives an empty text; callers that must tell absent from empty pass the flag.
std::u16string ReadText(IVorDataObject* object, DWORD key, bool* present = nullptr) {
    std::u16string text;
    const bool ok = ReadDataText(object, key, text);
    if (present) {
        *present = ok;
    }
    return text;
}

// The default is the caller's choice: merging counts an absent key 8 as 1, the display code as 0.
DWORD ReadCount(IVorDataObject* object, DWORD key, DWORD whenAbsent) {
    uint32_t value = whenAbsent;
    if (FAILED(DataObjectGetDword(object, key, value, E_FAIL))) {
        return whenAbsent;
    }
    return value;
}

bool SameSid(const std::u16string& a, const std::u16string& b) {
    return CompareNoCase(a, b) == 0;
}

// A private copy of an event's data, so that the queue owns what it holds.
bool CopyData(IVorDataObject* source, CVorPtr<IVorDataObject>& copy) {
    // A failed copy may leave the new object partly filled, so the caller must drop it when this
    // returns false.
    if (!source || !NS_TARVO_UTILS::CreateDataObject(&copy)) {
        return false;
    }
    for (DWORD position = 0; position < source->GetCount(); ++position) {
        DWORD key = 0;
        if (!source->GetKeyAt(position, &key)) {
            return false;
        }
        switch (source->GetType(key)) {
            case VorTypeObject: {
                // The service raises its texts as string objects; other
                // objects are nothing the notifier reads.
                CVorPtr<IVorString> text;
                // The text is stored as a plain string under the same key, so later readers need
                // only one way to read it. An object that gives no text is left out, and the copy
                // goes on.
                if (DataObjectGetChild(source, key, text) && text->GetWide() &&
                    !copy->SetStringW(key, text->GetWide())) {
                    return false;
                }
                break;
            }
            case VorTypeStringW: {
                bool present = false;
                const std::u16string text = ReadText(source, key, &present);
                if (!present || !copy->SetStringW(key, text.c_str())) {
                    return false;
                }
                break;
            }
            case VorTypeBool: {
                bool value = false;
                if (!source->GetBool(key, &value) || !copy->SetBool(key, value)) {
                    return false;
                }
                break;
            }
            default: {
                uint32_t value = 0;
                // Numbers of any width the notifier reads come as 32-bit values.
                if (SUCCEEDED(DataObjectGetDword(source, key, value, E_FAIL))) {
                    // A value that cannot be read as a number is left out without failing the
                    // copy; readers then get their default.
                    copy->SetUInt32(key, value);
                }
                break;
            }
        }
    }
    return true;
}

// Both pointers go back to the caller because Unsubscribe needs the same manager and the same
// sink. They can be set even when the result is a failure.
HRESULT Subscribe(REFGUID eventId, CEventSink::Handler handler,
                  CVorPtr<IVorGlobalEventManager>& events, CVorPtr<IVorGlobalEventSink>& sink) {
    HRESULT hr = CreateGlobalEventObject(GetObjectManager(), &events);
    if (FAILED(hr) || !events) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    CEventSink* created = nullptr;
    if (FAILED(CreateModuleObject(&created))) {
        return E_OUTOFMEMORY;
    }
    // Bound before subscribing, so that the first event already finds its handler.
    created->Bind(std::move(handler));
    sink.Attach(created);
    return events->Subscribe(eventId, 1, sink.Get());
}

}  // namespace

CNotifier::CNotifier() = default;

CNotifier::~CNotifier() {
    Stop();
}

// An alert given before Start is used as it is; Start creates one only when none is set.
void CNotifier::SetAlert(IAlertUI* alert) {
    m_alert = alert;
}

// Without a SID, an alert object or a timer this fails. A failed subscription is only traced, and
// the start goes on.
bool CNotifier::Start() {
    if (FAILED(NS_TARVO_UTILS::GetProcessUserSid(m_userSid))) {
        TraceError(kTrace, u"no user SID");
        return false;
    }
    DWORD timeout = 0;
    if (SUCCEEDED(CSettingsAccess().GetDword(u"WMB\\kx", u"notification_timeout", timeout))) {
        // The setting can only lengthen the time: a value below the minimum is raised to it.
        m_displayTimeMs = std::max(timeout, kMinDisplayTimeMs);
    }
    if (!m_alert &&
        !NS_TARVO_UTILS::CreateRegisteredObject(CLSID_AlertUI, IID_IAlertUI,
                                                reinterpret_cast<void**>(&m_alert))) {
        TraceError(kTrace, u"no alert object");
        return false;
    }
    const HRESULT hr = Subscribe(
        kUserSessionEventId, [this](IVorDataObject* data) { OnUserSessionEvent(data); },
        m_events, m_sink);
    if (FAILED(hr)) {
        TraceError(kTrace, u"user-session events not heard: 0x%08X", uint32_t(hr));
    }
    ReadNotifySetting();
    if (!m_timerManager.Start()) {
        TraceError(kTrace, u"no timer thread");
        return false;
    }
    m_timerRegistered =
        m_timer.Register(m_timerManager, [this](HANDLE stop) { OnTick(stop); });
    return m_timerRegistered;
}

// Can be called again, or after a Start that failed midway: pointers are tested and the timer is
// unregistered only once. The destructor relies on this.
void CNotifier::Stop() {
    if (m_events && m_sink) {
        // The subscription goes first, because the handler holds a plain pointer to this object
        // and would otherwise go on queueing and arming the timer during the teardown.
        m_events->Unsubscribe(kUserSessionEventId, m_sink.Get());
    }
    m_sink.Release();
    m_events.Release();
    if (m_timerRegistered) {
        m_timer.Unregister();
        m_timerRegistered = false;
    }
    m_timerManager.Stop(INFINITE);
}

// When the value cannot be read, m_notify keeps what it had.
void CNotifier::ReadNotifySetting() {
    DWORD notify = 1;
    const std::u16string key = u"KX\\" + m_userSid;
    if (SUCCEEDED(CSettingsAccess().GetDword(key.c_str(), u"Notify", notify))) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_notify = notify;
    }
}

// Only stores the value. Items already queued stay until the next Enqueue finds it at zero and
// clears them.
void CNotifier::OnNotifySettingChanged(DWORD notify) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_notify = notify;
}

// Read without the lock when an event of kind 6 comes, so it must be set before Start.
void CNotifier::SetNetworkUpHandler(std::function<void()> handler) {
    m_networkUp = std::move(handler);
}

size_t CNotifier::QueuedCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

// Keys used from here on: 0 SID, 1 account, 2 vault, 5 kind, 6 the message's value, 8 count, 9
// file name, 10 path, 13 sign-out flag.
HRESULT CNotifier::OnUserSessionEvent(IVorDataObject* data) {
    CVorPtr<IVorDataObject> copy;
    if (!CopyData(data, copy)) {
        TraceError(kTrace, u"event not copied");
        return E_FAIL;
    }
    const DWORD kind = ReadCount(copy.Get(), 5, 0);
    if (kind == 0) {
        TraceError(kTrace, u"event without a kind");
        return E_INVALIDARG;
    }
    // Handled before the SID check, so these two kinds count for whichever user they name, or
    // none. They are never queued and raise no alert.
    if (kind == 5 || kind == 6) {
        UpdateTrayState(kind);
        if (kind == 6 && m_networkUp) {
            m_networkUp();
        }
        return S_OK;
    }
    bool present = false;
    const std::u16string sid = ReadText(copy.Get(), 0, &present);
    if (!present || !SameSid(sid, m_userSid)) {
        TraceInfo(kTrace, u"event of kind %u for another user", kind);
        return S_FALSE;
    }
    if (kind == 18) {
        return OnAccountSignedOut(copy.Get());
    }
    if (kind == 4) {
        return RefreshVaultFolder(copy.Get());
    }
    return Enqueue(kind, copy.Get());
}

// The caller holds m_lock.
void CNotifier::PushLocked(CVorPtr<IVorDataObject> item) {
    // While alerts may not be shown the queue would grow for the whole
    // session: the oldest give way.
    while (m_queue.size() >= kMaxQueued) {
        m_queue.pop_front();
    }
    m_queue.push_back(std::move(item));
}

// The caller holds m_lock. While the flag is set a tick is already due, so a burst of events arms
// the timer once, and an item arriving while an alert is up does not cut its display time short.
void CNotifier::SignalQueueLocked() {
    if (m_queueSignalled) {
        return;
    }
    m_queueSignalled = true;
    m_timer.Arm(kRetryMs);
}

HRESULT CNotifier::Enqueue(DWORD kind, IVorDataObject* item) {
    if (!item) {
        return E_INVALIDARG;
    }
    std::unique_lock<std::mutex> guard(m_lock);
    // With alerts off, everything waiting is dropped but the tray state still follows the event.
    if (m_notify == 0) {
        m_queue.clear();
        m_merged.Release();
        // SendMessageW waits for the tray window to answer, so the lock must be free before that
        // call.
        guard.unlock();
        if (!UpdateTrayState(kind)) {
            TraceInfo(kTrace, u"tray state of kind %u not sent", kind);
        }
        return S_OK;
    }
    // Items of kind 11 are gathered in one slot and wait there, without arming the timer, until
    // kind 21 arrives. The first item is kept whole, so its name and path stay with the sum.
    if (kind == 11) {
        if (!m_merged) {
            m_merged = item;
            return S_OK;
        }
        // Three items without key 8 give 1 + 1 = 2, then 2 + 1 = 3. A lone item keeps its key 8
        // absent, and its alert can then name the file.
        const DWORD sum = ReadCount(m_merged.Get(), 8, 1) + ReadCount(item, 8, 1);
        m_merged->SetUInt32(8, sum);
        return S_OK;
    }
    if (kind == 21) {
        if (!m_merged) {
            return S_OK;
        }
        // A kind 11 alert still waiting takes the new count and keeps its place: 3 queued and 2
        // merged become one alert for 5.
        for (auto& queued : m_queue) {
            if (ReadCount(queued.Get(), 5, 0) == 11) {
                const DWORD sum = ReadCount(queued.Get(), 8, 1) + ReadCount(m_merged.Get(), 8, 1);
                queued->SetUInt32(8, sum);
                m_merged.Release();
                return S_OK;
            }
        }
        PushLocked(std::move(m_merged));
        // The slot must be empty after the hand-over, so that the next item of kind 11 starts a
        // new count.
        m_merged.Release();
        SignalQueueLocked();
        return S_OK;
    }
    PushLocked(CVorPtr<IVorDataObject>(item));
    SignalQueueLocked();
    return S_OK;
}

void CNotifier::OnTick(HANDLE stopSignal) {
    if (stopSignal && vxLib::IsSignalled(stopSignal)) {
        TraceInfo(kTrace, u"tick while stopping");
        return;
    }
    const HRESULT hr = ProcessQueue();
    if (FAILED(hr)) {
        TraceError(kTrace, u"alert not shown: 0x%08X", uint32_t(hr));
    }
}

// Shows at most one item per tick. Every path that leaves work waiting arms the timer again; only
// an empty queue lets it rest.
HRESULT CNotifier::ProcessQueue() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Clearing the flag here lets the next Enqueue arm the timer itself, even if the check
        // below finds that alerts cannot be shown now.
        if (m_queue.empty()) {
            m_queueSignalled = false;
        }
    }
    if (!CanShowNow()) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_timer.Arm(kRetryMs);
        return S_FALSE;
    }
    CVorPtr<IVorDataObject> item;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Tested again because the queue can be cleared while the lock is free, by a sign-out or
        // by an event that finds alerts turned off.
        if (m_queue.empty()) {
            m_queueSignalled = false;
            return S_OK;
        }
        // The item leaves the queue before it is shown, so an alert that fails is not tried again.
        item = std::move(m_queue.front());
        m_queue.pop_front();
    }
    const DWORD kind = ReadCount(item.Get(), 5, 0);
    if (!UpdateTrayState(kind)) {
        TraceInfo(kTrace, u"tray state of kind %u not sent", kind);
    }
    const HRESULT hr = ShowNotification(kind, item.Get());
    std::lock_guard<std::mutex> guard(m_lock);
    // The next tick comes 500 ms before the display time ends: with 5000 ms it comes after 4500.
    // It is armed even after a failure, so the rest of the queue still moves.
    m_timer.Arm(m_displayTimeMs - 500);
    return hr;
}

// A missing TutorialShown value leaves 0, which holds alerts back. They also wait while the
// tutorial dialog is open or the taskbar window does not exist.
bool CNotifier::CanShowNow() {
    DWORD shown = 0;
    CSettingsAccess().GetDword(u"\\KX", u"TutorialShown", shown);
    return shown != 0 && !FindWindowW(u"TutorialDialogClass", nullptr) &&
           FindWindowW(u"Shell_TrayWnd", nullptr) != nullptr;
}

// True also for a kind that has no tray state. False means that no tray window was found or that
// it answered with something other than zero.
bool CNotifier::UpdateTrayState(DWORD kind) {
    DWORD state = 0;
    switch (kind) {
        case 1: state = 5; break;
        case 5: state = 3; break;
        case 6: state = 2; break;
        case 18: state = 10; break;
        case 19: state = 1; break;
        default: return true;
    }
    const HWND tray = FindWindowW(CTrayWnd::kClassName, nullptr);
    if (!tray) {
        TraceInfo(kTrace, u"no tray window for state %u", state);
        return false;
    }
    return SendMessageW(tray, CTrayWnd::kStateMessage, state, 0) == 0;
}

// The alert object is reused from one item to the next, so every property is set or reset here. A
// failed title or text returns before Show.
HRESULT CNotifier::ShowNotification(DWORD kind, IVorDataObject* item) {
    if (!item) {
        return E_INVALIDARG;
    }
    if (!m_alert) {
        return E_FAIL;
    }
    KindRow row{kind, 0, 0, 0};
    for (const KindRow& candidate : kKinds) {
        if (candidate.kind == kind) {
            row = candidate;
        }
    }
    DWORD action = row.action;
    // An alert that stands for several items has no single file to open, so it leads to the sync
    // folder: kind 11 with a count of 3 gets action 2 instead of 3.
    if (ReadCount(item, 8, 0) > 1) {
        action = 2;
    }
    m_alert->SetLevel(row.level);
    HRESULT hr = m_alert->SetTitle(row.title ? TarvoString(row.title).c_str() : u"");
    if (FAILED(hr)) {
        return hr;
    }
    std::u16string text;
    hr = FormatNotificationText(kind, item, text);
    if (FAILED(hr)) {
        return hr;
    }
    hr = m_alert->SetDetails(text.c_str());
    if (FAILED(hr)) {
        return hr;
    }
    m_alert->SetDisplayTime(m_displayTimeMs);
    std::u16string target;
    bool haveIds = false;
    bool webHome = false;
    bool hasSid = false;
    bool hasAccount = false;
    bool hasVault = false;
    const std::u16string sid = ReadText(item, 0, &hasSid);
    const std::u16string accountId = ReadText(item, 1, &hasAccount);
    const std::u16string vaultId = ReadText(item, 2, &hasVault);
    // All three ids are needed to find the vault's settings. Without them the action is kept but
    // goes out with no target.
    if (action != 0 && hasSid && hasAccount && hasVault) {
        haveIds = true;
        if (action == 1) {
            webHome = SUCCEEDED(BuildWebPageUrl(u"orve_web_home", u"", target));
        } else {
            std::u16string folder;
            CVaultSettings(sid.c_str(), accountId.c_str(), vaultId.c_str())
                .GetSyncFolderPath(folder);
            bool hasPath = false;
            const std::u16string path = ReadText(item, 10, &hasPath);
            // The path counts only if it still exists at this moment; a file removed since the
            // event gives the sync folder instead.
            target = action == 3 && hasPath && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? path : folder;
        }
    } else if (action != 0) {
        TraceInfo(kTrace, u"alert of kind %u without its ids: no target", kind);
    }
    // An empty target, such as a sync folder that could not be read, is passed as null.
    m_alert->SetAction(action, target.empty() ? nullptr : target.c_str());
    if (webHome && haveIds) {
        // Ticket parameters go only with a web page target; otherwise they are reset so that those
        // of an earlier alert do not remain.
        m_alert->SetTicketParams(accountId.c_str(), vaultId.c_str());
    } else {
        m_alert->SetTicketParams(nullptr, nullptr);
    }
    return m_alert->Show();
}

// Also sets the alert's file name, so it must run before Show. A kind that has no text of its own
// gives an empty text and success.
HRESULT CNotifier::FormatNotificationText(DWORD kind, IVorDataObject* item, std::u16string& text) {
    text.clear();
    // Removes the name an earlier alert may have left.
    m_alert->SetFileName(nullptr);
    if (kind == 2) {
        bool a = false, b = false, c = false;
        const std::u16string sid = ReadText(item, 0, &a);
        const std::u16string accountId = ReadText(item, 1, &b);
        const std::u16string vaultId = ReadText(item, 2, &c);
        if (!a || !b || !c) {
            return E_UNEXPECTED;
        }
        ULONGLONG quota = 0;
        const HRESULT hr = CVaultSettings(sid.c_str(), accountId.c_str(), vaultId.c_str())
                               .GetTotalQuota(quota);
        if (FAILED(hr)) {
            return hr;
        }
        uint64_t scaled = quota;
        // Scales the count in place and returns the string id of the unit that goes with it.
        const UINT unit = ScaleByteCount(scaled);
        std::u16string value;
        TryFormatW(value, u"%u", uint32_t(scaled));
        text = FormatInserts(TarvoString(637), {value, TarvoString(unit)});
        return S_OK;
    }
    if (kind == 11 || kind == 12) {
        const DWORD count = ReadCount(item, 8, 0);
        const std::u16string subject = TarvoString(kind == 11 ? 634 : 635);
        // An absent count reads as 0 and takes the single-item text, just as 1 does.
        if (count >= 2) {
            TryFormatW(text, TarvoString(614), count, subject);
            return S_OK;
        }
        bool hasName = false;
        const std::u16string name = ReadText(item, 9, &hasName);
        const bool named = hasName && SUCCEEDED(m_alert->SetFileName(name.c_str()));
        // String 613 is used only when the alert accepted the file name; otherwise 612 gives the
        // message without it.
        TryFormatW(text, TarvoString(named ? 613 : 612), subject);
        return S_OK;
    }
    if (kind == 1) {
        bool present = false;
        const std::u16string value = ReadText(item, 6, &present);
        if (!present) {
            text = TarvoString(601);
            return S_OK;
        }
        const std::optional<std::string> narrow = Utf16ToUtf8(value);
        const double number = narrow ? std::atof(narrow->c_str()) : 0.0;
        // Text that is not a number also ends up as 0, and the error keeps the alert from being
        // shown.
        if (number == 0) {
            return E_INVALIDARG;
        }
        // Key 6 holds a fraction and the message gets the rest in percent: 0.25 gives (1 - 0.25) *
        // 100 = 75.
        TryFormatW(text, TarvoString(602), (1 - number) * 100);
        return S_OK;
    }
    for (const TextRow& row : kTexts) {
        if (row.kind != kind) {
            continue;
        }
        bool present = false;
        const std::u16string value = ReadText(item, 6, &present);
        // An empty value, or a format that cannot be filled, falls back just as an absent value
        // does.
        if (present && !value.empty() && TryFormatW(text, TarvoString(row.format), value)) {
            return S_OK;
        }
        text = row.fallback ? TarvoString(row.fallback) : std::u16string();
        return S_OK;
    }
    return S_OK;
}

// The tray state changes and the queue is cleared only when no other account of the user is signed
// in. An account whose login state cannot be read counts as signed out.
HRESULT CNotifier::OnAccountSignedOut(IVorDataObject* item) {
    bool hasAccount = false;
    const std::u16string accountId = ReadText(item, 1, &hasAccount);
    bool signOut = false;
    if (!hasAccount || !item->GetBool(13, &signOut)) {
        TraceError(kTrace, u"sign-out event without its keys");
        return E_FAIL;
    }
    CUserSettings user(m_userSid.c_str());
    std::vector<std::u16string> accounts;
    user.EnumAccounts(accounts);
    for (const auto& other : accounts) {
        if (CompareNoCase(other, accountId) == 0) {
            continue;
        }
        bool signedIn = false;
        if (SUCCEEDED(CUserSettingsKey(m_userSid.c_str(), other.c_str()).GetLoginState(signedIn)) &&
            signedIn) {
            return S_OK;
        }
    }
    // The flag under key 13 picks the tray state: true gives kind 18 and state 10, false gives
    // kind 19 and state 1.
    if (!UpdateTrayState(signOut ? 18 : 19)) {
        TraceInfo(kTrace, u"tray state after sign-out not sent");
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_queue.clear();
    return S_OK;
}

HRESULT CNotifier::RefreshVaultFolder(IVorDataObject* item) {
    bool hasAccount = false;
    bool hasVault = false;
    const std::u16string accountId = ReadText(item, 1, &hasAccount);
    const std::u16string vaultId = ReadText(item, 2, &hasVault);
    if (!hasAccount || !hasVault) {
        return E_INVALIDARG;
    }
    std::u16string folder;
    const HRESULT hr =
        CVaultSettings(ReadText(item, 0).c_str(), accountId.c_str(), vaultId.c_str())
            .GetSyncFolderPath(folder);
    if (FAILED(hr)) {
        TraceError(kTrace, u"no sync folder for %s: 0x%08X", vaultId, uint32_t(hr));
        return hr;
    }
    // FLUSHNOWAIT returns without waiting for the shell to deal with the notification.
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT | SHCNF_NOTIFYRECURSIVE,
                   folder.c_str(), nullptr);
    return S_OK;
}

CShellRefreshListener::~CShellRefreshListener() {
    // The bound handler holds a plain pointer to this object, so the subscription must end before
    // the object does.
    Stop();
}

HRESULT CShellRefreshListener::Start() {
    std::lock_guard<std::mutex> guard(m_lock);
    return Subscribe(
        kItemChangesEventId, [this](IVorDataObject* data) { OnItemChanges(data); }, m_events,
        m_sink);
}

// Fails when there is no event manager, as before Start or after an earlier Stop.
HRESULT CShellRefreshListener::Stop() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_events) {
        return E_FAIL;
    }
    // The manager can exist without a sink when Start failed between the two; then there is
    // nothing to take back.
    const HRESULT hr = m_sink ? m_events->Unsubscribe(kItemChangesEventId, m_sink.Get()) : S_OK;
    m_sink.Release();
    m_events.Release();
    return hr;
}

// Expects a list under key 0 whose entries are data objects with a path under key 1. It uses no
// members and takes no lock, so it cannot block against Stop, which holds the lock while it
// unsubscribes.
HRESULT CShellRefreshListener::OnItemChanges(IVorDataObject* data) {
    CVorPtr<IVorBase> child;
    CVorPtr<IVorIndexValueCollection> list;
    if (!data || !data->GetObject(0, &child) || !child ||
        FAILED(child->QueryInterface(IID_IVorIndexValueCollection,
                                     reinterpret_cast<void**>(&list)))) {
        TraceError(kTrace, u"item changes without a list");
        return E_INVALIDARG;
    }
    for (DWORD i = 0; i < list->GetCount(); ++i) {
        CVorPtr<IVorBase> element;
        CVorPtr<IVorDataObject> entry;
        bool present = false;
        std::u16string path;
        if (list->GetObject(i, &element) && element &&
            SUCCEEDED(element->QueryInterface(IID_IVorDataObject,
                                              reinterpret_cast<void**>(&entry)))) {
            path = ReadText(entry.Get(), 1, &present);
        }
        // One bad entry is skipped and the rest of the list is still refreshed.
        if (!present) {
            TraceInfo(kTrace, u"changed item %u without a path", i);
            continue;
        }
        // Not recursive, unlike the vault folder's refresh: only the listed path itself is
        // reported.
        SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, path.c_str(), nullptr);
    }
    return S_OK;
}
