/*
 * Starts GTK on a detached thread and gives other threads a way to queue work there. The first
 * Display::Get blocks until GTK has initialised or failed; that outcome is kept, so a failed start
 * is not tried again. Post then wraps each piece of work in a GLib source on the default main
 * context, which gtk_main serves. SnapshotToPng reports through its callback, after the call
 * itself has returned.
 */
#include "runtime/webkit/Display.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <memory>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/trace/Trace.h"

namespace vxweb {
namespace {

const TraceSource kTrace = RegisterTraceSource("vxweb.display");

std::thread::id g_threadId;

bool Start() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland)) {
        return false;
    }
    std::mutex lock;
    std::condition_variable ready;
    int state = 0;  // 1 running, -1 failed
    std::thread([&] {
        // gtk_init_check returns false where gtk_init would end the process, and GTK must be
        // initialised on the thread that runs its loop.
        const bool ok = gtk_init_check(nullptr, nullptr);
        if (ok) {
            g_threadId = std::this_thread::get_id();
        }
        {
            std::lock_guard guard(lock);
            state = ok ? 1 : -1;
        }
        ready.notify_all();
        if (ok) {
            gtk_main();
        }
    }).detach();
    std::unique_lock guard(lock);
    // The predicate covers spurious wake-ups and a state set before the wait began.
    ready.wait(guard, [&] { return state != 0; });
    if (state < 0) {
        TraceError(kTrace, u"no display: GTK cannot start");
        return false;
    }
    return true;
}

}  // namespace

Display* Display::Get() {
    static Display display;
    static const bool started = Start();
    return started ? &display : nullptr;
}

void Display::Post(std::function<void()> work) {
    auto* item = new std::function<void()>(std::move(work));
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority; this one keeps posted work from waiting behind
    // redraws.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        item, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

bool Display::OnThread() const {
    return std::this_thread::get_id() == g_threadId;
}

void SnapshotToPng(WebKitWebView* view, const std::string& pngPath, std::function<void(bool)> done) {
    struct Job {
        std::string path;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            // The error is dropped: a failed snapshot gives a null surface, so done gets false.
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool written = false;
            if (surface) {
                written = cairo_surface_write_to_png(surface, job->path.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            job->done(written);
        },
        new Job{pngPath, std::move(done)});
}

}  // namespace vxweb
