// The tray icon worker against a recording notification area on the test
// clock: failed calls are retried every 500 ms, a modify of an icon that has
// vanished becomes an add after the check pass, a request made while another
// is handled is kept, and stopping deletes the icon.
#include <gtest/gtest.h>

#include <string>

#include "platform/clock/Clock.h"
#include "platform/messages/Messages.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "ui/host/TrayIconWorker.h"
#include "ui/host/tests/TrayTestSupport.h"

namespace {

using traytest::CRecordingTrayHost;
using traytest::IconCall;

// A window of the tray window's class while it lives, so that the worker can
// ask whether the icon is shown. The class is taken away again when this made
// it, since the tray window's own tests register it with their procedure.
class CTrayClassWindow {
public:
    CTrayClassWindow() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = &DefWindowProcW;
        windowClass.lpszClassName = kClass;
        m_registered = RegisterClassExW(&windowClass) != 0;
        m_window =
            CreateWindowExW(0, kClass, nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        EXPECT_NE(m_window, nullptr);
    }
    ~CTrayClassWindow() {
        if (m_window) {
            DestroyWindow(m_window);
        }
        if (m_registered) {
            UnregisterClassW(kClass, nullptr);
        }
    }

private:
    static constexpr const WCHAR* kClass = u"TOrve.Tray";
    bool m_registered = false;
    HWND m_window = nullptr;
};

class TrayIconWorkerTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(m_worker.Start(), S_OK); }
    void TearDown() override { m_worker.Stop(); }

    void SetData(const WCHAR* tip = u"tip") {
        HWND window = reinterpret_cast<HWND>(uintptr_t(0x1234));
        m_worker.SetIconData(&window, IconFromResourceId(101), 101, NIF_ICON | NIF_TIP, 0xC001,
                             tip);
    }
    // Advances until the host has seen count calls.
    std::vector<IconCall> DriveUntil(size_t count) {
        EXPECT_TRUE(faults::AdvanceUntil(
            m_clock, [&] { return m_host.Calls().size() >= count; }, 500));
        return m_host.Calls();
    }

    vxplat::CTestClock m_clock;
    CRecordingTrayHost m_host;
    CTrayIconWorker m_worker;
};

TEST_F(TrayIconWorkerTest, AFailingAddIsRetriedEvery500MsUntilItWorks) {
    SetData();
    m_host.FailNext(5);
    m_worker.RequestAdd();
    const auto calls = DriveUntil(6);
    ASSERT_EQ(calls.size(), 6u);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].operation, NIM_ADD);
        EXPECT_EQ(calls[i].ok, i == 5);
        if (i > 0) {
            // Each retry waits out its interval on the process clock.
            EXPECT_GE(calls[i].atMs - calls[i - 1].atMs, 500u) << "call " << i;
        }
    }
    EXPECT_TRUE(m_worker.IsAdded());
    // A success waits without limit: the clock moving on makes no call.
    m_clock.Advance(60000);
    EXPECT_EQ(m_host.Calls().size(), 6u);
    EXPECT_EQ(calls[5].flags, UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP));
}

TEST_F(TrayIconWorkerTest, AModifyOfAVanishedIconBecomesAnAddAfterTwentyRetries) {
    SetData();
    m_worker.RequestAdd();
    m_host.WaitForCalls(1);
    // The icon vanished with the notification area: every modify fails.
    m_host.SetShown(false);
    m_host.FailNext(21);
    m_worker.RequestModify(IconFromResourceId(130), nullptr);
    const auto calls = DriveUntil(23);
    ASSERT_GE(calls.size(), 23u);
    for (size_t i = 1; i <= 21; ++i) {
        EXPECT_EQ(calls[i].operation, NIM_MODIFY) << "call " << i;
        EXPECT_FALSE(calls[i].ok);
    }
    EXPECT_EQ(calls[22].operation, NIM_ADD);
    EXPECT_TRUE(calls[22].ok);
    EXPECT_EQ(calls[22].icon, 130u);
}

TEST_F(TrayIconWorkerTest, TooltipsAreCutTo127CharactersAndModifiesNeedIconData) {
    m_worker.RequestModify(nullptr, u"before any data");
    m_worker.RequestAdd();
    const std::u16string longTip(200, u'x');
    SetData(longTip.c_str());
    EXPECT_EQ(std::u16string(m_worker.GetIconData().szTip), std::u16string(127, u'x'));
    m_worker.RequestAdd();
    const auto calls = m_host.WaitForCalls(1);
    EXPECT_EQ(calls[0].operation, NIM_ADD);
    EXPECT_EQ(calls[0].tip.size(), 127u);
}

TEST_F(TrayIconWorkerTest, AddIsSkippedWhileShownAndStoppingDeletesTheIcon) {
    SetData();
    m_worker.RequestDelete();  // not added: nothing to delete
    m_worker.RequestAdd();
    m_host.WaitForCalls(1);
    m_worker.Stop();
    const auto calls = m_host.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].operation, NIM_ADD);
    EXPECT_EQ(calls[1].operation, NIM_DELETE);
}

TEST_F(TrayIconWorkerTest, ARequestMadeWhileOneIsHandledIsNotLost) {
    CTrayClassWindow trayWindow;
    SetData();
    m_host.SetShown(true);
    // The first add finds the icon shown; the taskbar goes away and a second
    // add is asked for before the worker is done with the first.
    m_host.AfterNextShownQuery([&] {
        m_host.SetShown(false);
        m_worker.RequestAdd();
    });
    m_worker.RequestAdd();
    const auto calls = m_host.WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].operation, NIM_ADD);
}

}  // namespace
