// CNotifier: turns the service's user-session events into alerts, one at a
// time and a display time apart, quiet until the tutorial has been shown and
// while it is open. Bursts of file notices are merged into one; some kinds
// only move the tray icon's state or refresh a sync folder in the file
// manager. CShellRefreshListener asks the file manager to redraw the items
// whose sync state the service reports as changed.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "vxlib/Include/AlertUI.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

inline constexpr GUID kUserSessionEventId = MakeGuid("{F16C6343-3B54-4F6D-B2F8-D08A2046EA31}");
inline constexpr GUID kItemChangesEventId = MakeGuid("{DF24B481-411C-415D-BB92-685904C4C497}");

class CNotifier {
public:
    static constexpr DWORD kDefaultDisplayTimeMs = 10000;
    // A shorter setting would leave no gap between two alerts.
    static constexpr DWORD kMinDisplayTimeMs = 1000;
    static constexpr DWORD kRetryMs = 1000;
    // Alerts waiting while they may not be shown; the oldest go first.
    static constexpr size_t kMaxQueued = 50;

    CNotifier();
    ~CNotifier();
    CNotifier(const CNotifier&) = delete;
    CNotifier& operator=(const CNotifier&) = delete;

    // Tests hand in their own alert (before Start); else Start creates it by id.
    void SetAlert(IAlertUI* alert);
    bool Start();
    void Stop();

    HRESULT OnUserSessionEvent(IVorDataObject* data);
    // The caller keeps its reference to item.
    HRESULT Enqueue(DWORD kind, IVorDataObject* item);
    void OnTick(HANDLE stopSignal);
    HRESULT ProcessQueue();
    bool CanShowNow();
    bool UpdateTrayState(DWORD kind);
    HRESULT ShowNotification(DWORD kind, IVorDataObject* item);
    HRESULT FormatNotificationText(DWORD kind, IVorDataObject* item, std::u16string& text);
    HRESULT OnAccountSignedOut(IVorDataObject* item);
    HRESULT RefreshVaultFolder(IVorDataObject* item);
    void OnNotifySettingChanged(DWORD notify);

    // Told when the service reports the network back (on the event thread).
    void SetNetworkUpHandler(std::function<void()> handler);

    size_t QueuedCount();
    DWORD GetDisplayTime() const { return m_displayTimeMs; }

private:
    void ReadNotifySetting();
    void PushLocked(vxLib::CVorPtr<IVorDataObject> item);
    void SignalQueueLocked();

    std::mutex m_lock;
    std::deque<vxLib::CVorPtr<IVorDataObject>> m_queue;
    vxLib::CVorPtr<IVorDataObject> m_merged;
    bool m_queueSignalled = false;
    DWORD m_displayTimeMs = kDefaultDisplayTimeMs;
    DWORD m_notify = 1;
    std::u16string m_userSid;
    vxLib::CVorPtr<IAlertUI> m_alert;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    vxLib::CVorPtr<IVorGlobalEventSink> m_sink;
    vxLib::CTimerManager m_timerManager;
    vxLib::CRegisteredTimer m_timer;
    std::function<void()> m_networkUp;
    bool m_timerRegistered = false;
};

class CShellRefreshListener {
public:
    CShellRefreshListener() = default;
    ~CShellRefreshListener();
    HRESULT Start();
    HRESULT Stop();
    HRESULT OnItemChanges(IVorDataObject* data);

private:
    std::mutex m_lock;
    vxLib::CVorPtr<IVorGlobalEventManager> m_events;
    vxLib::CVorPtr<IVorGlobalEventSink> m_sink;
};

#pragma GCC visibility pop
