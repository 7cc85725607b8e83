// The question boxes and the folder dialog on a display, answered with the
// keyboard as a person would (xdotool), while the asking thread goes on
// running its messages. Run by the "gui" test on a virtual display; skipped
// without a display or without xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "include/tests/ProcessStateScopes.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "runtime/webkit/Display.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIDisplayDialogs.h"
#include "ui/windows/UIFolderBrowseHelper.h"
#include "ui/windows/tests/DisplayTestSupport.h"

namespace {

namespace fs = std::filesystem;

using displaytest::RunXdotool;

// The whole screen, as a PNG in the build's screenshot folder.
bool Screenshot(const std::string& name) {
    fs::create_directories(VX_SCREENSHOT_DIR);
    return displaytest::SaveScreen(std::string(VX_SCREENSHOT_DIR) + "/" + name + ".png");
}

// Waits for the window of that title, keeps a picture of it, gives it the
// keyboard and presses the keys.
void Answer(const std::string& title, const std::string& screenshot,
            const std::vector<std::string>& keys, std::promise<bool>& done) {
    if (RunXdotool({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", title}) != 0) {
        done.set_value(false);
        return;
    }
    bool ok = Screenshot(screenshot);
    ok = RunXdotool({"search", "--sync", "--onlyvisible", "--limit", "1", "--name", title,
                     "windowfocus", "--sync"}) == 0 &&
         ok;
    // Typed as the keyboard types, to the window that has the focus.
    std::vector<std::string> args{"key", "--delay", "100"};
    args.insert(args.end(), keys.begin(), keys.end());
    ok = RunXdotool(args) == 0 && ok;
    done.set_value(ok);
}

class DisplayDialogs : public testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = displaytest::WhyNoDisplay(); !why.empty()) {
            GTEST_SKIP() << why;
        }
        SetUIMessageBoxHandler(nullptr, nullptr);
        SetUIFolderDialog(nullptr, nullptr);
        ASSERT_TRUE(UseDisplayDialogs());
    }
    void TearDown() override {
        SetUIMessageBoxHandler(nullptr, nullptr);
        SetUIFolderDialog(nullptr, nullptr);
    }
};

TEST_F(DisplayDialogs, AQuestionIsAnsweredFromTheKeyboard) {
    const struct {
        const char* name;
        UINT type;
        std::vector<std::string> keys;
        int answer;
    } cases[] = {
        {"Enter takes Yes", MB_YESNO, {"Return"}, IDYES},
        {"Escape is No", MB_YESNO, {"Escape"}, IDNO},
        {"Tab then Enter takes No", MB_YESNO, {"shift+Tab", "Return"}, IDNO},
        {"Enter takes OK", MB_OKCANCEL, {"Return"}, IDOK},
        {"Escape is Cancel", MB_OKCANCEL, {"Escape"}, IDCANCEL},
    };
    int round = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string caption = "Question " + std::to_string(++round);
        std::promise<bool> answered;
        std::thread user(Answer, caption, "dialog-question-" + std::to_string(round), test.keys,
                         std::ref(answered));
        const int answer = UIMessageBox(nullptr, u"Do you want to restart the service now?",
                                        Utf8ToUtf16(caption).value_or(u"?"), test.type);
        user.join();
        EXPECT_TRUE(answered.get_future().get());
        EXPECT_EQ(answer, test.answer);
    }
}

TEST_F(DisplayDialogs, TheFolderDialogOffersTheInitialFolderAndCancelsWithEscape) {
    const fs::path root = fs::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
                          "folder-dialog" / "Orve";
    fs::create_directories(root);
    const std::u16string initial = HostPathToWindows(root.string()).windowsPath;
    const struct {
        const char* name;
        std::vector<std::string> keys;
        int result;
    } cases[] = {
        {"Enter chooses it", {"Return"}, 1},
        {"Escape chooses nothing", {"Escape"}, 0},
    };
    // The dialog's title is a text of the product's resource module.
    teststate::CMuiFolderScope muiFolder{HostPathToWindows(VX_BIN_DIR).windowsPath};
    int round = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        std::promise<bool> answered;
        std::thread user(Answer, "Choose the folder for this vault",
                         "dialog-folder-" + std::to_string(++round), test.keys,
                         std::ref(answered));
        UIFolderBrowseHelper helper(u"", u"");
        std::u16string chosen;
        const int result = helper.Browse(nullptr, initial.c_str(), chosen);
        user.join();
        EXPECT_TRUE(answered.get_future().get());
        EXPECT_EQ(result, test.result);
        EXPECT_EQ(chosen, test.result ? initial : u"");
    }
}

}  // namespace
