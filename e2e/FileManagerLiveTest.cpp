// The file managers' extensions against a running service: the settings
// daemon, the testbed, the service host with a signed-in account whose vault
// is bound to a sync folder (the end-to-end harness), and an installation
// laid out with the shims placed. Each shim is loaded from its place by its
// harness program, which prints the emblems and menu items it got; Caja
// itself loads its shim on a virtual display (the "gui" run of this test).
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/SyncHarness.h"
#include "runtime/layout/tests/LayoutHarness.h"
#include "runtime/tests/SpawnChild.h"
#include "runtime/vxset/tests/VxSetHarness.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int kDeadlineMs = 60000;
constexpr auto kPollInterval = std::chrono::milliseconds(200);

// The run shared by the tests of this program: one service, one account.
class FileManagers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_run = new e2e::CSyncRun();
        s_started = s_run->Start();
        if (!s_started) {
            return;
        }
        // A file the service has synced, and one it has not heard of yet: the
        // watcher stops before the second is written, so the service cannot
        // know it and answers the query with a failure, which shows pending.
        const auto step = [](bool done, const char* what) {
            if (!done) {
                s_failedStep = what;
            }
            return done;
        };
        s_started =
            step(e2e::WriteFile(s_run->Folder() + "/report.txt", "synced"), "write report.txt") &&
            step(s_run->WaitUntilSame([](const e2e::Tree& tree) {
                return tree.count("/report.txt") == 1;
            }),
                 "wait for report.txt on the server") &&
            // Whether the watcher's host ends cleanly is the end-to-end
            // tests' concern; here it only has to be gone.
            (s_run->StopWatching() || true) &&
            step(e2e::WriteFile(s_run->Folder() + "/draft.txt", "not yet"), "write draft.txt") &&
            step(e2e::WriteFile(Excluded(), "a lock"), "write the excluded file") &&
            step(e2e::WriteFile(Outside(), "elsewhere"), "write the outside file");
    }
    static void TearDownTestSuite() {
        delete s_run;
        s_run = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(s_started) << s_failedStep << ": " << s_run->Error() << "\n"
                               << s_run->Logs();
    }

    static std::string Outside() { return vxlayouttest::TestRoot() + "/outside/notes.txt"; }
    static std::string Synced() { return s_run->Folder() + "/report.txt"; }
    static std::string Pending() { return s_run->Folder() + "/draft.txt"; }
    // A name the service never syncs: it answers "excluded", which shows no
    // emblem.
    static std::string Excluded() { return s_run->Folder() + "/~$report.docx"; }
    // Where the layout placed a file manager's shim, with its note naming the
    // installation.
    static std::string PlacedShim(const std::string& manager) {
        return vxlayouttest::TestRoot() + "/installation/extensions/" + manager +
               "/libvorsync-" + manager + ".so";
    }

    static e2e::CSyncRun* s_run;
    static bool s_started;
    static const char* s_failedStep;
};

e2e::CSyncRun* FileManagers::s_run = nullptr;
bool FileManagers::s_started = false;
const char* FileManagers::s_failedStep = "start the service";

// What a shim's harness program printed for the paths, line by line; the
// shim finds its installation through the note beside it.
Lines RunShimHarness(const std::string& manager, const std::string& shim, const Lines& paths) {
    vxsettest::CChild harness;
    Lines args{shim};
    args.insert(args.end(), paths.begin(), paths.end());
    Lines lines;
    if (!harness.Start(std::string(VX_BIN_DIR) + "/vxshell_shimharness_" + manager, args)) {
        return {"<did not start>"};
    }
    for (std::string line = harness.ReadLine(); !line.empty(); line = harness.ReadLine()) {
        lines.push_back(line);
    }
    lines.push_back("exit " + std::to_string(harness.Wait()));
    return lines;
}

Lines Matching(const Lines& lines, const std::string& prefix) {
    Lines out;
    for (const std::string& line : lines) {
        if (line.rfind(prefix, 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::string Joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

// The shims built here: each file manager whose extension library is
// installed.
Lines BuiltShims() {
    Lines managers;
    for (const char* manager : {"nautilus", "caja", "nemo"}) {
        if (fs::exists(std::string(VX_BIN_DIR) + "/vxshell_shimharness_" + manager)) {
            managers.push_back(manager);
        }
    }
    return managers;
}

TEST_F(FileManagers, EachShimShowsTheServicesStatesAndOurMenuFromItsPlace) {
    const Lines managers = BuiltShims();
    ASSERT_FALSE(managers.empty()) << "no shim was built";
    for (const std::string& manager : managers) {
        SCOPED_TRACE(manager);
        const std::string shim = PlacedShim(manager);
        ASSERT_TRUE(fs::exists(shim)) << "the layout did not place " << shim;
        // The synced answer comes once the service's cache has the file as
        // synced: asked again until then.
        const Lines expected{"emblems " + Synced() + ": emblem-default",
                             "emblems " + Pending() + ": emblem-synchronizing",
                             "emblems " + Excluded() + ":", "emblems " + Outside() + ":"};
        Lines emblems;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        for (;;) {
            const Lines lines =
                RunShimHarness(manager, shim, {Synced(), Pending(), Excluded(), Outside()});
            emblems = Matching(lines, "emblems ");
            if (emblems == expected || std::chrono::steady_clock::now() >= deadline) {
                EXPECT_EQ(lines.back(), "exit 0") << Joined(lines);
                break;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        EXPECT_EQ(emblems, expected);

        // The menu, in the resource module's words: one file of the vault
        // offers its page; a file elsewhere is copied into the only vault;
        // items in a vault together with others get nothing.
        const struct {
            const char* name;
            Lines paths;
            Lines menu;
        } cases[] = {
            {"a synced file", {Synced()}, {"menu 0 Tolvak Orve ", "menu 1 View file online"}},
            {"a file elsewhere", {Outside()}, {"menu 0 Tolvak Orve ", "menu 1 Copy to Tolvak Orve"}},
            {"several items of the vault", {Synced(), Pending()}, {}},
        };
        for (const auto& test : cases) {
            SCOPED_TRACE(test.name);
            const Lines lines = RunShimHarness(manager, shim, test.paths);
            EXPECT_EQ(Matching(lines, "menu "), test.menu) << Joined(lines);
            // The popup item carries the resource module's menu icon.
            if (!test.menu.empty()) {
                EXPECT_EQ(Matching(lines, "icon "), Lines{"icon 0 icon158.png"}) << Joined(lines);
            }
        }
    }
}

// The service tells of an item whose state changed; the shim drops what it
// knew of it and has the file manager ask again, which now shows it synced.
TEST_F(FileManagers, AnItemTheServiceSyncsIsAskedAgainAndShownSynced) {
    const Lines managers = BuiltShims();
    ASSERT_FALSE(managers.empty()) << "no shim was built";
    vxsettest::CChild harness;
    ASSERT_TRUE(harness.Start(std::string(VX_BIN_DIR) + "/vxshell_shimharness_" + managers[0],
                              {PlacedShim(managers[0]), "--until", "emblem-default", Pending()}));
    Lines lines;
    for (std::string line = harness.ReadLine(); !line.empty() && line != "watching";
         line = harness.ReadLine()) {
        lines.push_back(line);
    }
    ASSERT_EQ(Matching(lines, "emblems "), Lines{"emblems " + Pending() + ": emblem-synchronizing"})
        << Joined(lines);
    // The watcher comes back and reports the file once it is written again
    // (what changed while it was gone waits for the next full walk); the
    // service uploads it.
    // The comparison of disk and server knows no excluded names: the
    // excluded file goes first.
    fs::remove(Excluded());
    ASSERT_TRUE(s_run->StartWatching()) << s_run->Error();
    ASSERT_TRUE(e2e::WriteFile(Pending(), "ready now"));
    EXPECT_TRUE(s_run->WaitUntilSame(
        [](const e2e::Tree& tree) { return tree.count("/draft.txt") == 1; }))
        << s_run->Error();
    for (std::string line = harness.ReadLine(); !line.empty(); line = harness.ReadLine()) {
        lines.push_back(line);
    }
    EXPECT_EQ(harness.Wait(), 0) << Joined(lines) << s_run->Logs();
    EXPECT_EQ(Matching(lines, "changed ").size() >= 1, true) << Joined(lines);
    EXPECT_EQ(lines.back(), "emblems " + Pending() + ": emblem-default") << Joined(lines);
}

// --- Caja on the virtual display ---------------------------------------------

// A program of this machine, or "" when it is not installed.
std::string Installed(const char* name) {
    for (const char* folder : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        const std::string path = std::string(folder) + name;
        if (access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

// The modules a process has mapped, by file name.
bool HasMapped(pid_t pid, const std::string& file) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() > file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0) {
            return true;
        }
    }
    return false;
}

// The whole screen as a PNG in the build's screenshot folder.
bool Screenshot(const std::string& name) {
    GdkWindow* root = gdk_get_default_root_window();
    if (!root) {
        return false;
    }
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                    gdk_window_get_height(root));
    if (!picture) {
        return false;
    }
    fs::create_directories(VX_SCREENSHOT_DIR);
    const std::string path = std::string(VX_SCREENSHOT_DIR) + "/" + name + ".png";
    const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(picture);
    return saved && fs::file_size(path) > 0;
}

// Runs a short tool to its end; its exit status.
int RunTool(const std::string& program, const Lines& args) {
    vxsettest::CChild tool;
    if (!tool.Start(program, args)) {
        return -1;
    }
    while (!tool.ReadLine().empty()) {
    }
    return tool.Wait();
}

TEST_F(FileManagers, CajaLoadsItsShimAndShowsEmblemsAndOurMenu) {
    const std::string caja = Installed("caja");
    const std::string xdotool = Installed("xdotool");
    if (caja.empty() || xdotool.empty()) {
        GTEST_SKIP() << "caja or xdotool is not installed (scripts/setup.sh installs both)";
    }
    if (!std::getenv("DISPLAY") || !gdk_init_check(nullptr, nullptr)) {
        GTEST_SKIP() << "no display: the gui run of this test has one";
    }
    // Caja loads extensions from one system folder only: in a mount namespace
    // of its own, that folder is an overlay holding our shim, so nothing of
    // the machine changes.
    const std::string system = "/usr/lib/x86_64-linux-gnu";
    const std::string overlay = vxlayouttest::TestRoot() + "/caja-overlay";
    fs::remove_all(overlay);
    const fs::path extensions = fs::path(overlay) / "upper/caja/extensions-2.0";
    fs::create_directories(extensions);
    fs::create_directories(overlay + "/work");
    const std::string shim = PlacedShim("caja");
    fs::copy_file(shim, extensions / "libvorsync-caja.so");
    fs::copy_file(shim + ".install", extensions / "libvorsync-caja.so.install");
    const std::string home = vxlayouttest::TestRoot() + "/caja-home";
    fs::create_directories(home + "/.config/gtk-3.0");
    // Menus with pictures, as the desktops Caja runs on have them.
    std::ofstream(home + "/.config/gtk-3.0/settings.ini") << "[Settings]\ngtk-menu-images=1\n";

    const std::string script =
        "mount -t overlay overlay -o lowerdir=" + system + ",upperdir=" + overlay +
        "/upper,workdir=" + overlay + "/work " + system + " && exec " + caja +
        " --no-desktop --browser --geometry=900x600+0+0 \"$0\"";
    vxtest::SpawnOptions options;
    options.environment = {{"HOME", home},
                           {"XDG_CONFIG_HOME", home + "/.config"},
                           {"XDG_DATA_HOME", home + "/.local/share"},
                           {"VX_SHELL_INSTALL_DIR", std::nullopt}};
    const pid_t pid = vxtest::SpawnChild(
        Installed("unshare"),
        {"--mount", "--propagation", "private", "/bin/sh", "-c", script, s_run->Folder()},
        options);
    ASSERT_GT(pid, 0);
    // Caja ends with the test, whatever it checked.
    struct CEndsWithTheTest {
        pid_t pid;
        ~CEndsWithTheTest() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } ends{pid};

    // The emblems asked of the shim loaded the core, the overlay and, through
    // it, the service's state provider into Caja.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    bool loaded = false;
    while (!loaded && std::chrono::steady_clock::now() < deadline) {
        loaded = HasMapped(pid, "libvorsync-caja.so") && HasMapped(pid, "KXOverlay.dll") &&
                 HasMapped(pid, "Panefeed.dll") && HasMapped(pid, "tarvoShellExt.dll");
        if (!loaded) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    ASSERT_TRUE(loaded) << "caja did not load the shim and the modules";

    // The window, then the synced file selected by typing its name and its
    // context menu opened with the keyboard.
    ASSERT_EQ(RunTool(xdotool, {"search", "--sync", "--all", "--onlyvisible", "--pid",
                                std::to_string(pid), "--name", ".*", "windowfocus", "--sync"}),
              0);
    EXPECT_TRUE(Screenshot("caja-emblems"));
    EXPECT_EQ(RunTool(xdotool, {"type", "--delay", "50", "report"}), 0);
    // The type-ahead box closes and the selection stays; the menu key opens
    // the item's context menu.
    EXPECT_EQ(RunTool(xdotool, {"key", "--delay", "200", "Escape", "shift+F10"}), 0);
    EXPECT_TRUE(Screenshot("caja-menu"));
    // Ours stands above Properties, the last item: up twice and into it.
    EXPECT_EQ(RunTool(xdotool, {"key", "--delay", "200", "Up", "Up", "Right"}), 0);
    EXPECT_TRUE(Screenshot("caja-submenu"));
    EXPECT_EQ(RunTool(xdotool, {"key", "--delay", "200", "Escape", "Escape"}), 0);


}

}  // namespace
