#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "include/UIUtils.h"
#include "platform/paths/PathMap.h"

using NS_TARVO_UTILS::CUIUtils;

namespace {

// A window class of this thread; the test reads what reaches its queue.
class PostToWindowClassTest : public ::testing::Test {
protected:
    static constexpr const char16_t* kClass = u"VxUIUtilsTestClass";

    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = kClass;
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void TearDown() override {
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
        if (window && IsWindow(window)) {
            DestroyWindow(window);
        }
        UnregisterClassW(kClass, nullptr);
    }
    HWND Create(HWND parent = nullptr) {
        window = CreateWindowExW(0, kClass, u"", 0, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
        return window;
    }

    HWND window = nullptr;
};

TEST_F(PostToWindowClassTest, NoClassNameOrNoWindowPostsNothing) {
    bool posted = true;
    EXPECT_EQ(CUIUtils::PostToWindowClass(nullptr, WM_USER, 1, 2, &posted), E_INVALIDARG);
    EXPECT_FALSE(posted);

    posted = true;
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_USER, 1, 2, &posted), 1);
    EXPECT_FALSE(posted);

    // A message-only window is not a top-level window of the class.
    ASSERT_NE(Create(HWND_MESSAGE), nullptr);
    posted = true;
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_USER, 1, 2, &posted), 1);
    EXPECT_FALSE(posted);
    MSG msg{};
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(PostToWindowClassTest, TheFirstWindowOfTheClassGetsTheMessage) {
    ASSERT_NE(Create(), nullptr);
    bool posted = false;
    // The class is found without regard to case.
    EXPECT_EQ(CUIUtils::PostToWindowClass(u"vxuiutilstestCLASS", 2049, 23, 77, &posted), 1);
    EXPECT_TRUE(posted);
    EXPECT_EQ(CUIUtils::PostToWindowClass(kClass, WM_CLOSE, 0, 0), 1);

    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, window);
    EXPECT_EQ(msg.message, 2049u);
    EXPECT_EQ(msg.wParam, WPARAM(23));
    EXPECT_EQ(msg.lParam, LPARAM(77));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_CLOSE));
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST(UserProfileFolder, IsTheHomeInWindowsForm) {
    std::u16string folder = u"stale";
    ASSERT_EQ(CUIUtils::GetUserProfileFolder(folder), S_OK);
    const char* root = std::getenv("VX_ROOT");
    ASSERT_NE(root, nullptr);
    const WindowsPathResult expected = HostPathToWindows(std::string(root) + "/home");
    ASSERT_TRUE(expected.Ok());
    EXPECT_EQ(folder, expected.windowsPath);
}

}  // namespace
