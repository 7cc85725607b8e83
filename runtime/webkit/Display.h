// The display thread of a process: the one thread that runs GTK's loop, shared
// by the HTML UI engine's web views and the embedded browser. Other threads
// never call GTK; they post their work here.
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace vxweb {

class Display {
public:
    // The process's display thread, started on first use; null when no
    // display can be opened.
    static Display* Get();
    // Runs work on the display thread: always queued to its loop, never run by
    // the caller, even before the loop has started.
    void Post(std::function<void()> work);
    bool OnThread() const;

private:
    Display() = default;
};

// On the display thread: writes the visible part of the view as a PNG file;
// done tells whether it was written.
void SnapshotToPng(WebKitWebView* view, const std::string& pngPath, std::function<void(bool)> done);

}  // namespace vxweb
