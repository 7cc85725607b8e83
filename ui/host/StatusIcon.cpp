/*
 * Shows a tray icon and its menu through GTK and reports clicks and menu choices as window
 * messages. Start must find a display first; without one the other methods fail or do nothing. GTK
 * objects are touched only on the display thread, so each method hands its work to State::Run and
 * waits for the result. In the other direction, GTK signals arrive on the display thread and leave
 * through State::Post, using the icon data last given to NotifyIcon.
 */
#include "ui/host/StatusIcon.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Display.h"

// The plain status icon is GTK's older tray API; it stays here, behind the
// tray host port.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

const TraceSource kTrace = RegisterTraceSource("TrayStatusIcon");

constexpr int kIconPixels = 22;

// Text that cannot be converted becomes empty rather than failing the call.
std::string Narrow(const std::u16string& text) {
    return Utf16ToUtf8(text).value_or("");
}

// The product's picture for the icon's resource id: a round mark whose colour
// follows the state, so that the tray shows which picture it has.
GdkPixbuf* DrawIcon(UINT resourceId) {
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconPixels, kIconPixels);
    cairo_t* cr = cairo_create(surface);
    // The remainder 0 to 6 gives a shade of 0 to 0.5, moving the colour from blue towards red. Id
    // 10 leaves 3, so the shade is 0.25, red 0.35 and blue 0.5; ids that differ by a multiple of 7
    // look the same.
    const double shade = double(resourceId % 7) / 12.0;
    cairo_set_source_rgb(cr, 0.1 + shade, 0.45, 0.75 - shade);
    cairo_arc(cr, kIconPixels / 2.0, kIconPixels / 2.0, kIconPixels / 2.0 - 1, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_arc(cr, kIconPixels / 2.0, kIconPixels / 2.0, kIconPixels / 5.0, 0, 2 * G_PI);
    cairo_fill(cr);
    cairo_destroy(cr);
    // The pixels are copied, so the surface can go right after; the caller owns the returned
    // pixbuf and must unref it.
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, kIconPixels, kIconPixels);
    cairo_surface_destroy(surface);
    return pixbuf;
}

}  // namespace

// Shared by the owning object and by work under way on the display thread. The lock guards only
// the icon data; icon and menu need none because a single thread uses them.
struct CStatusIcon::State {
    std::mutex lock;
    NOTIFYICONDATAW data{};
    GtkStatusIcon* icon = nullptr;  // display thread only
    GtkWidget* menu = nullptr;      // display thread only
    vxweb::Display* display = nullptr;

    // Runs fn on the display thread and waits for it.
    void Run(std::function<void()> fn) {
        struct Call {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
        };
        // Shared ownership keeps the mutex and the condition alive until the display thread has
        // let go of them, even if the waiter has already woken and returned.
        auto call = std::make_shared<Call>();
        display->Post([fn = std::move(fn), call] {
            fn();
            // Setting the flag under the lock keeps the wake-up from falling between the waiter's
            // test and its sleep, which would leave it waiting forever.
            std::lock_guard<std::mutex> guard(call->lock);
            call->finished = true;
            call->done.notify_all();
        });
        std::unique_lock<std::mutex> guard(call->lock);
        call->done.wait(guard, [&] { return call->finished; });
    }

    void Post(UINT message, WPARAM wParam, LPARAM lParam) {
        PostToIconWindow(lock, data, message, wParam, lParam);
    }

    void Click(bool right) {
        UINT callback = 0;
        UINT id = 0;
        {
            // The two values are copied in a block of their own so that the lock is free again
            // before Post, which passes the same non-recursive mutex on.
            std::lock_guard<std::mutex> guard(lock);
            callback = data.uCallbackMessage;
            id = data.uID;
        }
        // The icon's id travels in wParam and the mouse message in lParam, as a tray callback
        // expects. A left click is reported as button down, a right click as button up.
        Post(callback, id, right ? WM_RBUTTONUP : WM_LBUTTONDOWN);
    }
};

namespace {

// Builds the GTK menu from the item tree, calling itself for submenus. The handlers hold a bare
// state pointer, which works because the destructor destroys the menu while the state still
// exists.
void AddItems(CStatusIcon::State* state, GtkWidget* menu, const CTrayMenu& items) {
    for (const auto& item : items) {
        if (item.kind == CTrayMenuItem::Kind::Separator) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* entry = gtk_menu_item_new_with_label(Narrow(item.text).c_str());
        gtk_widget_set_sensitive(entry, !item.disabled);
        if (item.kind == CTrayMenuItem::Kind::Submenu) {
            GtkWidget* submenu = gtk_menu_new();
            AddItems(state, submenu, item.children);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), submenu);
        } else if (item.id != 0) {
            // The command number is stored in the pointer value itself, so there is nothing to
            // allocate or free.
            g_object_set_data(G_OBJECT(entry), "vx-command", GUINT_TO_POINTER(item.id));
            g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer user) {
                                 const UINT command = GPOINTER_TO_UINT(
                                     g_object_get_data(G_OBJECT(chosen), "vx-command"));
                                 static_cast<CStatusIcon::State*>(user)->Post(WM_COMMAND,
                                                                              command, 0);
                             }),
                             state);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
}

}  // namespace

CStatusIcon::CStatusIcon() : m_state(std::make_shared<State>()) {}

CStatusIcon::~CStatusIcon() {
    State& state = *m_state;
    // Icon and menu are created only through a display, so without one there is nothing to
    // release.
    if (!state.display) {
        return;
    }
    // The state outlives a signal already on its way.
    std::shared_ptr<State> keep = m_state;
    state.Run([keep] {
        if (keep->menu) {
            gtk_widget_destroy(keep->menu);
            keep->menu = nullptr;
        }
        if (keep->icon) {
            g_object_unref(keep->icon);
            keep->icon = nullptr;
        }
    });
}

bool CStatusIcon::Start() {
    m_state->display = vxweb::Display::Get();
    if (!m_state->display) {
        TraceInfo(kTrace, u"no display: no status icon");
        return false;
    }
    return true;
}

BOOL CStatusIcon::NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) {
    State& state = *m_state;
    if (!state.display) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> guard(state.lock);
        // Stored before the GTK work, so that a click on a new icon already finds its callback
        // message and id.
        state.data = data;
    }
    const std::string tip = Narrow(data.szTip);
    const UINT picture = ResourceIdOfIcon(data.hIcon);
    bool ok = true;
    std::shared_ptr<State> keep = m_state;
    // The local result can be captured by reference because Run returns only after the lambda has
    // finished.
    state.Run([keep, operation, tip, picture, &ok] {
        if (operation == NIM_DELETE) {
            // Deleting only hides the icon. The object and its signal handlers stay, and a later
            // add shows it again; deleting an icon that was never made also succeeds.
            if (keep->icon) {
                gtk_status_icon_set_visible(keep->icon, FALSE);
            }
            return;
        }
        // Changing an icon that was never added is reported as not ready instead of creating one.
        if (operation == NIM_MODIFY && !keep->icon) {
            ok = false;
            return;
        }
        // The handlers are connected together with the creation, so repeated adds do not make one
        // click send several messages.
        if (!keep->icon) {
            keep->icon = gtk_status_icon_new();
            gtk_status_icon_set_title(keep->icon, "Tolvak Orve");
            g_signal_connect(keep->icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer user) {
                                 static_cast<State*>(user)->Click(false);
                             }),
                             keep.get());
            g_signal_connect(keep->icon, "popup-menu",
                             G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer user) {
                                 static_cast<State*>(user)->Click(true);
                             }),
                             keep.get());
        }
        GdkPixbuf* pixbuf = DrawIcon(picture);
        gtk_status_icon_set_from_pixbuf(keep->icon, pixbuf);
        // The status icon keeps its own reference to the picture, so this one must be dropped or
        // each update would leak a pixbuf.
        g_object_unref(pixbuf);
        gtk_status_icon_set_tooltip_text(keep->icon, tip.c_str());
        gtk_status_icon_set_visible(keep->icon, TRUE);
    });
    if (!ok) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    return TRUE;
}

bool CStatusIcon::IsIconShown(HWND, UINT) {
    State& state = *m_state;
    if (!state.display) {
        return false;
    }
    bool shown = false;
    std::shared_ptr<State> keep = m_state;
    state.Run([keep, &shown] {
        // Visible only says that showing was requested; embedded says that a tray has really taken
        // the icon in.
        shown = keep->icon && gtk_status_icon_get_visible(keep->icon) &&
                gtk_status_icon_is_embedded(keep->icon);
    });
    return shown;
}

bool CStatusIcon::GetIconRect(HWND, UINT, RECT& rect) {
    State& state = *m_state;
    if (!state.display) {
        return false;
    }
    bool known = false;
    std::shared_ptr<State> keep = m_state;
    state.Run([keep, &rect, &known] {
        GdkRectangle area{};
        // The rectangle is written only when the icon sits in a tray and has a width; otherwise
        // the caller's values stay untouched.
        if (keep->icon && gtk_status_icon_is_embedded(keep->icon) &&
            gtk_status_icon_get_geometry(keep->icon, nullptr, &area, nullptr) && area.width > 0) {
            rect.left = area.x;
            rect.top = area.y;
            // Right and bottom lie just past the icon: x 100 with width 22 gives left 100 and
            // right 122.
            rect.right = area.x + area.width;
            rect.bottom = area.y + area.height;
            known = true;
        }
    });
    return known;
}

void CStatusIcon::TrackMenu(HWND, const CTrayMenu& menu) {
    State& state = *m_state;
    if (!state.display) {
        return;
    }
    std::shared_ptr<State> keep = m_state;
    state.Run([keep, &menu] {
        // The previous menu is released here and not when it closes, since the call returns once
        // the popup has been started and the choice comes later as WM_COMMAND.
        if (keep->menu) {
            gtk_widget_destroy(keep->menu);
        }
        keep->menu = gtk_menu_new();
        AddItems(keep.get(), keep->menu, menu);
        // GTK widgets start hidden, so the entries and submenus must be shown before the popup.
        gtk_widget_show_all(keep->menu);
        if (keep->icon) {
            gtk_menu_popup(GTK_MENU(keep->menu), nullptr, nullptr, gtk_status_icon_position_menu,
                           keep->icon, 0, gtk_get_current_event_time());
        }
    });
}

std::u16string CStatusIcon::Tooltip() {
    State& state = *m_state;
    std::string tip;
    if (state.display) {
        std::shared_ptr<State> keep = m_state;
        state.Run([keep, &tip] {
            if (keep->icon) {
                // GTK returns a copy that must be freed, or null when no tooltip is set; g_free
                // accepts null.
                gchar* text = gtk_status_icon_get_tooltip_text(keep->icon);
                tip = text ? text : "";
                g_free(text);
            }
        });
    }
    return Utf8ToUtf16(tip).value_or(u"");
}

void CStatusIcon::ClickForTest(bool right) {
    State& state = *m_state;
    if (!state.display) {
        return;
    }
    std::shared_ptr<State> keep = m_state;
    state.Run([keep, right] {
        if (!keep->icon) {
            return;
        }
        // Emits the real GTK signals, so a test runs through the same handlers as a user's click.
        // The numbers 3 and 0 are the mouse button and the event time that "popup-menu" carries.
        if (right) {
            g_signal_emit_by_name(keep->icon, "popup-menu", 3u, 0u);
        } else {
            g_signal_emit_by_name(keep->icon, "activate");
        }
    });
}

// Asks the session bus whether a process owns the watcher's name. The call blocks the calling
// thread for up to five seconds once connected; no bus, an error or a timeout all give false.
bool HasStatusNotifierWatcher() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}
