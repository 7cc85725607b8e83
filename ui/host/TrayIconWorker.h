// CTrayIconWorker: issues every add, modify and delete of the tray window's
// notification-area icon on a thread of its own, so that a busy or missing
// notification area never blocks the UI thread. A failed call is retried
// every 500 ms; after every 20 retries the worker looks whether the icon is
// shown at all, and turns a modify of a vanished icon into an add.
#pragma once

#include <mutex>

#include "ui/host/TrayHost.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

class CTrayIconWorker final : public vxLib::CThread {
public:
    static constexpr DWORD kRetryIntervalMs = 500;
    static constexpr DWORD kRetriesBeforeCheck = 20;

    CTrayIconWorker() = default;
    ~CTrayIconWorker() override;

    // Creates the three events and starts the thread; 0x80010304 on failure.
    HRESULT Start();
    void Stop();

    // window: the pointed value, when not null and not 0, becomes the icon's
    // window. A callback message adds NIF_MESSAGE; an icon NIF_ICON; a
    // tooltip (at most 127 characters kept) NIF_TIP.
    void SetIconData(const HWND* window, HICON icon, UINT id, UINT flags, UINT callbackMessage,
                     const WCHAR* tooltip);
    void RequestAdd();
    // Only once the icon data has been set; either argument may be null.
    void RequestModify(HICON icon, const WCHAR* tooltip);
    void RequestDelete();

    // A copy of the icon data (for tests and the tray host's first show).
    NOTIFYICONDATAW GetIconData();
    bool IsAdded();

protected:
    DWORD Run() override;

private:
    // INFINITE after a success, the retry interval after a failure.
    DWORD CallShellNotifyIcon(DWORD operation);
    bool IsIconShownNow();
    void CopyTooltip(const WCHAR* tooltip);

    std::mutex m_lock;
    NOTIFYICONDATAW m_data{};
    bool m_initialised = false;
    bool m_added = false;
    HANDLE m_addEvent = nullptr;
    HANDLE m_modifyEvent = nullptr;
    HANDLE m_deleteEvent = nullptr;
};

#pragma GCC visibility pop
