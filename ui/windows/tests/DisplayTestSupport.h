// What the tests on a display share: the keyboard and window searches
// through xdotool, and pictures of the whole screen taken on the display
// thread (the one thread that calls GTK).
#pragma once

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "runtime/tests/SpawnChild.h"
#include "runtime/webkit/Display.h"

namespace displaytest {

inline const char* const kXdotool = "/usr/bin/xdotool";

// Why a test on the display cannot run here, or "" when it can.
inline std::string WhyNoDisplay() {
    if (access(kXdotool, X_OK) != 0) {
        return "xdotool is not installed (scripts/setup.sh installs it)";
    }
    if (!std::getenv("DISPLAY") || !vxweb::Display::Get()) {
        return "no display: the gui run of this test has one";
    }
    return {};
}

// xdotool's exit status, -1 when it did not run to its end; what it printed
// goes to output when one is given.
inline int RunXdotool(std::vector<std::string> args, std::string* output = nullptr) {
    int pipeFds[2] = {-1, -1};
    vxtest::SpawnOptions options;
    if (output) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return -1;
        }
        options.stdoutFd = pipeFds[1];
    } else {
        options.stdoutFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    // Each call ends within a failsafe, so that a window that never comes
    // fails the test instead of hanging it.
    args.insert(args.begin(), {"60", kXdotool});
    const pid_t pid = vxtest::SpawnChild("/usr/bin/timeout", std::move(args), options);
    close(options.stdoutFd);
    if (output) {
        output->clear();
        char buffer[512];
        for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) {
            output->append(buffer, size_t(got));
        }
        close(pipeFds[0]);
    }
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The whole screen as a PNG file.
inline bool SaveScreen(const std::string& path) {
    vxweb::Display* display = vxweb::Display::Get();
    if (!display) {
        return false;
    }
    std::promise<bool> saved;
    display->Post([&saved, path] {
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                                        gdk_window_get_height(root));
        const bool ok = picture && gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
        if (picture) {
            g_object_unref(picture);
        }
        saved.set_value(ok);
    });
    return saved.get_future().get();
}

// The colour of one pixel of the screen as 0xRRGGBB; -1 when it cannot be
// read.
inline long ScreenPixel(int x, int y) {
    vxweb::Display* display = vxweb::Display::Get();
    if (!display) {
        return -1;
    }
    std::promise<long> colour;
    display->Post([&colour, x, y] {
        GdkPixbuf* picture = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
        long rgb = -1;
        if (picture && gdk_pixbuf_get_n_channels(picture) >= 3) {
            const guchar* pixel = gdk_pixbuf_read_pixels(picture);
            rgb = (long(pixel[0]) << 16) | (long(pixel[1]) << 8) | long(pixel[2]);
        }
        if (picture) {
            g_object_unref(picture);
        }
        colour.set_value(rgb);
    });
    return colour.get_future().get();
}

}  // namespace displaytest
