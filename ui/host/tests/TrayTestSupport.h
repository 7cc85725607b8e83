// A notification area of the test's own: it records every icon operation with
// the icon data and the process clock's time, fails the next operations on
// demand, says whether the icon is shown, and keeps the last menu it was
// asked to show.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/MUIResourceLoader.h"
#include "include/tests/ProcessStateScopes.h"
#include "platform/clock/Clock.h"
#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "ui/host/TrayHost.h"

#pragma GCC visibility push(hidden)

namespace traytest {

struct IconCall {
    DWORD operation = 0;
    bool ok = false;
    UINT icon = 0;
    std::u16string tip;
    UINT flags = 0;
    uint64_t atMs = 0;
};

class CRecordingTrayHost final : public ITrayHost {
public:
    CRecordingTrayHost() { SetTrayHost(this); }
    ~CRecordingTrayHost() override { SetTrayHost(nullptr); }

    BOOL NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) override {
        std::lock_guard<std::mutex> guard(m_lock);
        IconCall call;
        call.operation = operation;
        call.ok = m_failures == 0;
        call.icon = ResourceIdOfIcon(data.hIcon);
        call.tip = data.szTip;
        call.flags = data.uFlags;
        call.atMs = vxplat::ClockNowMs();
        if (m_failures > 0) {
            --m_failures;
        } else if (operation == NIM_ADD) {
            m_shown = true;
        } else if (operation == NIM_DELETE) {
            m_shown = false;
        }
        calls.push_back(call);
        m_changed.notify_all();
        if (!call.ok) {
            SetLastError(ERROR_TIMEOUT);
        }
        return call.ok ? TRUE : FALSE;
    }
    bool IsIconShown(HWND, UINT) override {
        std::function<void()> hook;
        bool shown = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            shown = m_shown;
            ++m_shownQueries;
            hook = std::move(m_afterShownQuery);
            m_afterShownQuery = nullptr;
            m_changed.notify_all();
        }
        if (hook) {
            hook();
        }
        return shown;
    }
    bool GetIconRect(HWND, UINT, RECT& rect) override {
        rect = RECT{10, 20, 30, 40};
        return true;
    }
    void TrackMenu(HWND window, const CTrayMenu& shown) override {
        std::lock_guard<std::mutex> guard(m_lock);
        menuWindow = window;
        menu = shown;
        ++menus;
    }

    void FailNext(int count) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_failures = count;
    }
    void SetShown(bool shown) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_shown = shown;
    }
    // Runs once, on the asking thread, after the next "is it shown" has been
    // answered and before the answer is returned.
    void AfterNextShownQuery(std::function<void()> hook) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_afterShownQuery = std::move(hook);
    }
    // Waits until "is it shown" was asked count times.
    void WaitForShownQueries(size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        const bool done = m_changed.wait_for(guard, std::chrono::seconds(60),
                                             [&] { return m_shownQueries >= count; });
        EXPECT_TRUE(done) << "only " << m_shownQueries << " of " << count << " shown queries";
    }
    // Waits until count calls were made; a copy of them.
    std::vector<IconCall> WaitForCalls(size_t count) {
        std::unique_lock<std::mutex> guard(m_lock);
        const bool done = m_changed.wait_for(guard, std::chrono::seconds(60),
                                             [&] { return calls.size() >= count; });
        EXPECT_TRUE(done) << "only " << calls.size() << " of " << count << " icon calls";
        return calls;
    }
    std::vector<IconCall> Calls() {
        std::lock_guard<std::mutex> guard(m_lock);
        return calls;
    }

    std::vector<IconCall> calls;
    CTrayMenu menu;
    HWND menuWindow = nullptr;
    int menus = 0;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_failures = 0;
    bool m_shown = false;
    size_t m_shownQueries = 0;
    std::function<void()> m_afterShownQuery;
};

// A taskbar window of this thread while it lives, as the shell has one.
class CTaskbarWindow {
public:
    CTaskbarWindow() {
        static const bool registered = [] {
            WNDCLASSEXW windowClass{};
            windowClass.cbSize = sizeof(windowClass);
            windowClass.lpfnWndProc = &DefWindowProcW;
            windowClass.lpszClassName = u"Shell_TrayWnd";
            return RegisterClassExW(&windowClass) != 0;
        }();
        EXPECT_TRUE(registered);
        m_window = CreateWindowExW(0, u"Shell_TrayWnd", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr,
                                   nullptr, nullptr);
        EXPECT_NE(m_window, nullptr);
    }
    ~CTaskbarWindow() {
        if (m_window) {
            DestroyWindow(m_window);
        }
    }

private:
    HWND m_window = nullptr;
};

// Handles what the calling thread's queue holds now.
inline void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The item ids of a menu's layout, top level only.
inline std::vector<UINT> Layout(const CTrayMenu& menu) {
    std::vector<UINT> items;
    for (const auto& item : menu) {
        items.push_back(item.item);
    }
    return items;
}

// The test process's product resource module is the build's. It is loaded
// before the first test and kept, so the texts do not depend on the token
// hooks that tests set later.
class CBuildResourceModule final : public ::testing::Environment {
public:
    void SetUp() override {
        teststate::CMuiFolderScope folder(HostPathToWindows(VX_BIN_DIR).windowsPath);
        ASSERT_NE(ProductResourceLoader().GetResourceModule(), nullptr);
    }
};
inline ::testing::Environment* const kBuildResourceModule =
    ::testing::AddGlobalTestEnvironment(new CBuildResourceModule);

}  // namespace traytest

#pragma GCC visibility pop
