/*
 * Answers message boxes and folder dialogs with GTK dialogs on the display thread while the asking
 * thread waits and keeps handling its own messages. The asker posts a lambda that builds the
 * dialog; signal handlers put responses and selections into a shared Exchange and set its event,
 * and WaitForAnswer returns once an answer is there. UseDisplayDialogs installs both handlers, and
 * UseDisplayFor does so for an engine with the web view back end and then copies the monitor's
 * work area into the desktop layout.
 */
#include "ui/windows/UIDisplayDialogs.h"

#include <gtk/gtk.h>

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "include/VorHTMLLoader.h"
#include "platform/handles/Handles.h"
#include "platform/messages/Messages.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Display.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIFolderBrowseHelper.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("UIDisplayDialogs");

// One dialog between the asking thread and the display thread. The display
// thread only sets what it saw and wakes the asker; the asker judges folders
// (that reads files and settings, which the display thread must not wait for)
// and takes the answer.
struct Exchange {
    // An auto-reset event, unset at first. Several SetEvent calls before a wait merge into one
    // wake, so the asker must take the whole selection queue each time.
    Exchange() : wake(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    ~Exchange() { CloseHandle(wake); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The fields are written under the lock before the event is set, so an asker woken by it finds
    // done and the answer together.
    void Answer(int value, std::string folder = {}) {
        {
            std::lock_guard guard(lock);
            done = true;
            answer = value;
            chosen = std::move(folder);
        }
        SetEvent(wake);
    }
    void Selected(std::string folder) {
        {
            std::lock_guard guard(lock);
            selections.push_back(std::move(folder));
        }
        SetEvent(wake);
    }

    HANDLE wake;
    std::mutex lock;
    bool done = false;
    int answer = 0;
    std::string chosen;
    std::deque<std::string> selections;
    GtkWidget* dialog = nullptr;  // display thread only
};

// Runs the calling thread's messages until the exchange is answered; each
// wake without an answer runs onWake (on the calling thread).
template <class OnWake>
void WaitForAnswer(Exchange& exchange, OnWake onWake) {
    // The answer is looked for before each wait, so one given before the first wait, or by the
    // quit branch below, ends the loop without blocking.
    for (;;) {
        {
            std::lock_guard guard(exchange.lock);
            if (exchange.done) {
                return;
            }
        }
        const DWORD woken =
            MsgWaitForMultipleObjects(1, &exchange.wake, FALSE, INFINITE, QS_ALLINPUT);
        // The event does not tell a selection from an answer, so onWake also runs for the wake
        // that brings the answer and must cope with an empty queue.
        if (woken == WAIT_OBJECT_0) {
            onWake();
            continue;
        }
        MSG msg;
        // The queue is emptied on each wake, because MsgWaitForMultipleObjects does not return
        // again for messages that were already seen and left there.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // The thread's loop ends after the box: the quit is kept.
                PostQuitMessage(INT(msg.wParam));
                // Zero is no button id and not GTK_RESPONSE_ACCEPT, so both dialogs read it as a
                // refusal. The break keeps this loop from taking the quit message just posted
                // again.
                exchange.Answer(0);
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

// Text that cannot be converted becomes an empty string, and the dialog is still shown.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("");
}

int DisplayMessageBox(void*, HWND, const std::u16string& text, const std::u16string& caption,
                      UINT type) {
    vxweb::Display* display = vxweb::Display::Get();
    const bool yesNo = (type & 0xF) == MB_YESNO;
    const bool okCancel = (type & 0xF) == MB_OKCANCEL;
    const int refused = yesNo ? IDNO : IDCANCEL;
    // On the display thread the wait would block the very loop that has to run the dialog, so the
    // question is refused at once.
    if (!display || display->OnThread()) {
        TraceError(kTrace, u"\"%s\" cannot be asked on this thread", caption);
        return refused;
    }
    // Shared, because on WM_QUIT the asker returns while the dialog may still be open; a later
    // response then writes into an Exchange that the signal handlers keep alive.
    auto exchange = std::make_shared<Exchange>();
    display->Post([exchange, text = Narrow(text), caption = Narrow(caption), yesNo, okCancel] {
        // The text goes in as an argument of "%s", so percent signs in it are shown as they are.
        GtkWidget* dialog = gtk_message_dialog_new(
            nullptr, GTK_DIALOG_MODAL, yesNo ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
            GTK_BUTTONS_NONE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        if (yesNo) {
            // The ids returned to the caller double as GTK response ids, so the response handler
            // can store its value without a translation.
            gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_No", IDNO, "_Yes", IDYES, nullptr);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), IDYES);
        } else {
            if (okCancel) {
                gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", IDCANCEL);
            }
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", IDOK);
            gtk_dialog_set_default_response(GTK_DIALOG(dialog), IDOK);
        }
        // Signal data is a plain pointer, so the shared pointer is put on the heap; GTK runs the
        // deleter when the connection goes away with the dialog.
        auto* held = new std::shared_ptr<Exchange>(exchange);
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                (*static_cast<std::shared_ptr<Exchange>*>(data))->Answer(response);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            held,
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Exchange>*>(data); },
            GConnectFlags(0));
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_widget_show_all(dialog);
    });
    WaitForAnswer(*exchange, [] {});
    std::lock_guard guard(exchange->lock);
    // Closing the box is the choice that changes nothing.
    const int answer = exchange->answer;
    // GTK's own responses are negative. Closing a yes/no box gives GTK_RESPONSE_DELETE_EVENT, -4,
    // which matches no id and becomes IDNO.
    if (answer == IDYES || answer == IDNO || answer == IDOK || answer == IDCANCEL) {
        return answer;
    }
    return refused;
}

// Returns true and sets chosen only when a folder was accepted and has a Windows path; otherwise
// chosen stays as it was. The helper is called on the asking thread alone.
bool DisplayFolderDialog(void*, HWND, const std::u16string& title, UIFolderBrowseHelper& helper,
                         std::u16string& chosen) {
    vxweb::Display* display = vxweb::Display::Get();
    if (!display || display->OnThread()) {
        TraceError(kTrace, u"the folder dialog cannot be shown on this thread");
        return false;
    }
    std::string initial;
    if (!helper.GetInitialFolder().empty()) {
        // An initial folder without a host path leaves initial empty: the chooser then opens where
        // GTK likes, with OK off until a selection is judged acceptable.
        const HostPathResult host = WindowsPathToHost(helper.GetInitialFolder());
        initial = host.Ok() ? host.hostPath : std::string();
    }
    // The dialog opens on the initial folder, judged here before it shows.
    const bool initialAcceptable =
        !initial.empty() && helper.IsAcceptable(helper.GetInitialFolder());
    auto exchange = std::make_shared<Exchange>();
    display->Post([exchange, title = Narrow(title), initial, initialAcceptable] {
        GtkWidget* dialog = gtk_file_chooser_dialog_new(
            title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
            GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_ACCEPT, nullptr);
        exchange->dialog = dialog;
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_response_sensitive(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT,
                                          initialAcceptable);
        if (!initial.empty()) {
            gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), initial.c_str());
        }
        auto* held = new std::shared_ptr<Exchange>(exchange);
        const auto release = [](gpointer data, GClosure*) {
            delete static_cast<std::shared_ptr<Exchange>*>(data);
        };
        // Each selection goes to the asker, which says whether OK may be used.
        g_signal_connect_data(
            dialog, "selection-changed", G_CALLBACK(+[](GtkFileChooser* self, gpointer data) {
                // GTK returns a newly allocated string, or null when the selection has no local
                // path, so it is copied into the Exchange and then freed.
                gchar* folder = gtk_file_chooser_get_filename(self);
                (*static_cast<std::shared_ptr<Exchange>*>(data))
                    ->Selected(folder ? folder : "");
                g_free(folder);
            }),
            new std::shared_ptr<Exchange>(exchange), release, GConnectFlags(0));
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                auto& exchange = *static_cast<std::shared_ptr<Exchange>*>(data);
                gchar* folder = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self));
                // Cleared before the widget is destroyed, so a verdict on a selection that arrives
                // later finds null and leaves the dead dialog alone. Both run on the display
                // thread and need no lock for it.
                exchange->dialog = nullptr;
                exchange->Answer(response, folder && response == GTK_RESPONSE_ACCEPT ? folder : "");
                g_free(folder);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            held, release, GConnectFlags(0));
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_widget_show_all(dialog);
        // Enter takes the folder offered; the list is a Tab away.
        if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog),
                                                               GTK_RESPONSE_ACCEPT)) {
            gtk_widget_grab_focus(ok);
        }
    });
    WaitForAnswer(*exchange, [&] {
        std::deque<std::string> selections;
        {
            std::lock_guard guard(exchange->lock);
            // The queue is swapped out under the lock and judged after it, so the display thread
            // can add selections while the helper reads files.
            selections.swap(exchange->selections);
        }
        if (selections.empty()) {
            return;
        }
        // Only the newest selection matters: with A, B and C queued, C alone decides whether OK is
        // enabled.
        const WindowsPathResult folder = HostPathToWindows(selections.back());
        const bool acceptable = folder.Ok() && helper.IsAcceptable(folder.windowsPath);
        // Widgets are touched on the display thread only, so the verdict is posted back instead of
        // applied here.
        display->Post([exchange, acceptable] {
            if (exchange->dialog) {
                gtk_dialog_set_response_sensitive(GTK_DIALOG(exchange->dialog),
                                                  GTK_RESPONSE_ACCEPT, acceptable);
            }
        });
    });
    std::lock_guard guard(exchange->lock);
    // Cancel, a closed dialog and a quit all end here, as does an accept without a folder name.
    if (exchange->answer != GTK_RESPONSE_ACCEPT || exchange->chosen.empty()) {
        return false;
    }
    const WindowsPathResult folder = HostPathToWindows(exchange->chosen);
    if (!folder.Ok()) {
        return false;
    }
    chosen = folder.windowsPath;
    return true;
}

}  // namespace

// Handlers that are already set stay in place, so a test or another host keeps its own and
// repeated calls change nothing. True means that a display exists, not that these handlers are the
// ones in use.
bool UseDisplayDialogs() {
    if (!vxweb::Display::Get()) {
        return false;
    }
    if (!HasUIMessageBoxHandler()) {
        SetUIMessageBoxHandler(&DisplayMessageBox, nullptr);
    }
    if (!HasUIFolderDialog()) {
        SetUIFolderDialog(&DisplayFolderDialog, nullptr);
    }
    return true;
}

// UseDisplayDialogs stands last in the condition because it has an effect: the handlers are
// installed only once the engine is known to use the web view.
void UseDisplayFor(IVorHtmlEngine* engine) {
    vxLib::CVorPtr<IVorHtmlEngineTest> backEnds;
    if (!engine ||
        FAILED(
            engine->QueryInterface(IID_IVorHtmlEngineTest, reinterpret_cast<void**>(&backEnds))) ||
        !backEnds || backEnds->GetBackEnd() != VorHtmlBackEndWebView || !UseDisplayDialogs()) {
        return;
    }
    vxweb::Display* display = vxweb::Display::Get();
    // Waiting here for a lambda posted to this same thread would not end. The dialogs are
    // installed by now; only the work area is left as it was.
    if (display->OnThread()) {
        return;
    }
    std::promise<GdkRectangle> answer;
    // The lambda may hold answer by reference, since get() below keeps this frame until the value
    // is set. Each path through it must reach set_value, or the caller would hang.
    display->Post([&answer] {
        GdkRectangle area{0, 0, 0, 0};
        GdkDisplay* screen = gdk_display_get_default();
        GdkMonitor* monitor = screen ? gdk_display_get_primary_monitor(screen) : nullptr;
        // Some displays name no primary monitor; the first one is used then. With no monitor the
        // area stays empty and the layout is not changed.
        if (!monitor && screen) {
            monitor = gdk_display_get_monitor(screen, 0);
        }
        if (monitor) {
            gdk_monitor_get_workarea(monitor, &area);
        }
        answer.set_value(area);
    });
    const GdkRectangle area = answer.get_future().get();
    if (area.width <= 0 || area.height <= 0) {
        TraceWarning(kTrace, u"the display has no work area");
        return;
    }
    // The layout is read first so that only its work area changes. Size becomes edges: x 0, y 30,
    // width 1920 and height 1050 give 0, 30, 1920, 1080.
    UIDesktopLayout desktop = GetDesktopLayout();
    desktop.workArea = UIRect{area.x, area.y, area.x + area.width, area.y + area.height};
    SetDesktopLayout(desktop);
}
