/*
 * Publishes the tray icon and its menu on the session bus and turns what the panel sends back into
 * window messages. Start must succeed first: it gets the bus, picks the GLib context and registers
 * the object, its name and the menu server. NotifyIcon and TrackMenu then push new contents
 * through State::Run, which carries a function over to that context and blocks until it is done.
 * The panel reads the values through the property callback, and its calls and menu choices reach
 * the window through Post. State's mutex guards the icon data and the shown flag, which both sides
 * use.
 */
#include "ui/host/StatusNotifierItem.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Display.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("TrayItem");

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks the panel's requests against this text before the callbacks run, so a property
// declared here needs a branch in State::Property that builds a variant of the same type.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A null pointer and text that does not convert both give an empty string.
std::string Narrow(const WCHAR* text) {
    return Utf16ToUtf8(text ? std::u16string_view(text) : std::u16string_view()).value_or("");
}

}  // namespace

// Everything the GLib thread touches; shared with it so that it outlives the
// object while a call is on its way.
struct CStatusNotifierItem::State {
    std::mutex lock;
    NOTIFYICONDATAW data{};
    bool shown = false;
    std::string busName;
    // Null until Start has a session bus; Run and the destructor take null as nothing to do.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint registration = 0;
    guint owner = 0;
    DbusmenuServer* menuServer = nullptr;
    std::thread thread;

    // Runs fn on the GLib thread and waits for it.
    void Run(std::function<void()> fn) {
        if (!context) {
            return;
        }
        // The call lives on this stack frame, which works because Run does not return before
        // finished is set. The same wait lets callers capture their locals by reference.
        struct Call {
            std::function<void()> fn;
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
        } call;
        call.fn = std::move(fn);
        // GLib calls the function directly when this thread owns the context or can take it as its
        // default one, so a Run made from a callback there does not wait for itself; otherwise the
        // function is queued for the loop's thread. The caller must not hold State's lock, since
        // functions passed here take it.
        g_main_context_invoke(
            context,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Call*>(data);
                c->fn();
                // Notifying under the lock keeps the waiter from returning, and so from destroying
                // the condition variable, before notify_all is through.
                std::lock_guard<std::mutex> guard(c->lock);
                c->finished = true;
                c->done.notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock<std::mutex> guard(call.lock);
        call.done.wait(guard, [&] { return call.finished; });
    }

    void Post(UINT message, WPARAM wParam, LPARAM lParam) {
        PostToIconWindow(lock, data, message, wParam, lParam);
    }

    GVariant* Property(const char* name) {
        std::lock_guard<std::mutex> guard(lock);
        const std::string tip = Narrow(data.szTip);
        // The picture goes out as an icon name for the panel to look up: resource id 101 becomes
        // "tolvak-orve-101".
        const std::string icon = "tolvak-orve-" + std::to_string(ResourceIdOfIcon(data.hIcon));
        if (g_str_equal(name, "Category")) return g_variant_new_string("ApplicationStatus");
        if (g_str_equal(name, "Id")) return g_variant_new_string("tolvak-orve");
        if (g_str_equal(name, "Title")) return g_variant_new_string(tip.c_str());
        if (g_str_equal(name, "Status")) return g_variant_new_string(shown ? "Active" : "Passive");
        if (g_str_equal(name, "IconName")) return g_variant_new_string(icon.c_str());
        if (g_str_equal(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
        if (g_str_equal(name, "Menu")) return g_variant_new_object_path(kMenuPath);
        if (g_str_equal(name, "ToolTip")) {
            // The parts are icon name, pixmap list, title and body. Pixmaps and body stay empty,
            // and the @ takes the ready-made empty array as it is.
            return g_variant_new("(s@a(iiay)ss)", icon.c_str(),
                                 g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                                 tip.c_str(), "");
        }
        return nullptr;
    }

    void Emit(const char* signal, GVariant* parameters) {
        if (bus) {
            g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem",
                                          signal, parameters, nullptr);
        }
    }
};

namespace {

void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant*, GDBusMethodInvocation* invocation, gpointer user) {
    auto* state = static_cast<CStatusNotifierItem::State*>(user);
    UINT callback = 0;
    UINT id = 0;
    {
        // Copied out in a block of its own, because Post locks the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> guard(state->lock);
        callback = state->data.uCallbackMessage;
        id = state->data.uID;
    }
    // The icon's id travels in wParam and the mouse message in lParam. The coordinates are
    // dropped, and SecondaryActivate and Scroll are answered without posting anything.
    if (g_str_equal(method, "Activate")) {
        state->Post(callback, id, WM_LBUTTONDOWN);
    } else if (g_str_equal(method, "ContextMenu")) {
        state->Post(callback, id, WM_RBUTTONUP);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GError**, gpointer user) {
    return static_cast<CStatusNotifierItem::State*>(user)->Property(name);
}

const GDBusInterfaceVTable kItemTable = {OnMethod, OnGetProperty, nullptr, {}};

// Appends the items to parent in order and calls itself for a submenu's children. The handlers
// keep a bare state pointer, so State must outlive the menu.
void AddItems(CStatusNotifierItem::State* state, DbusmenuMenuitem* parent,
              const CTrayMenu& items) {
    for (const auto& item : items) {
        DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
        if (item.kind == CTrayMenuItem::Kind::Separator) {
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            const std::string label = Narrow(item.text.c_str());
            dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, label.c_str());
            dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED,
                                                !item.disabled);
        }
        if (item.kind == CTrayMenuItem::Kind::Submenu) {
            AddItems(state, entry, item.children);
        } else if (item.kind == CTrayMenuItem::Kind::Command && item.id != 0) {
            // The id is stored in the pointer value itself, so nothing has to be freed. A command
            // with id 0 gets no handler, and choosing it posts nothing.
            g_object_set_data(G_OBJECT(entry), "vx-command", GUINT_TO_POINTER(item.id));
            g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer user) {
                                 const UINT command = GPOINTER_TO_UINT(
                                     g_object_get_data(G_OBJECT(chosen), "vx-command"));
                                 static_cast<CStatusNotifierItem::State*>(user)->Post(
                                     WM_COMMAND, command, 0);
                             }),
                             state);
        }
        dbusmenu_menuitem_child_append(parent, entry);
        // The parent holds its own reference, so the one from creation is given up.
        g_object_unref(entry);
    }
}

}  // namespace

CStatusNotifierItem::CStatusNotifierItem() : m_state(std::make_shared<State>()) {}

CStatusNotifierItem::~CStatusNotifierItem() {
    State& state = *m_state;
    if (!state.context) {
        return;
    }
    // Withdrawn in the context that serves the callbacks, so that none of them is halfway through
    // while its object goes.
    state.Run([&state] {
        if (state.registration) {
            g_dbus_connection_unregister_object(state.bus, state.registration);
        }
        if (state.owner) {
            g_bus_unown_name(state.owner);
        }
        if (state.menuServer) {
            g_object_unref(state.menuServer);
        }
        if (state.loop) {
            g_main_loop_quit(state.loop);
        }
    });
    // The thread uses the loop and the context until it ends, so it is joined before they are
    // released.
    if (state.thread.joinable()) {
        state.thread.join();
    }
    if (state.bus) {
        g_object_unref(state.bus);
    }
    if (state.loop) {
        g_main_loop_unref(state.loop);
    }
    g_main_context_unref(state.context);
}

std::string CStatusNotifierItem::BusName() const {
    return m_state->busName;
}

bool CStatusNotifierItem::Start() {
    State& state = *m_state;
    GError* error = nullptr;
    state.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!state.bus) {
        TraceError(kTrace, u"no session bus");
        g_clear_error(&error);
        return false;
    }
    // The menu server hands its events to the default context, so the item
    // lives there too. One thread only may run that context: with a display
    // it is GTK's, whose web views must never be run by another thread; a
    // loop of the item's own would hold the context from the display thread
    // until the item goes. Without a display the item runs a loop of its own.
    state.context = g_main_context_ref(g_main_context_default());
    state.busName = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    if (!vxweb::Display::Get()) {
        state.loop = g_main_loop_new(state.context, FALSE);
        state.thread = std::thread([&state] { g_main_loop_run(state.loop); });
    }
    bool ok = false;
    state.Run([&state, &ok] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        state.registration = g_dbus_connection_register_object(
            state.bus, kItemPath, node->interfaces[0], &kItemTable, &state, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The name is requested without waiting for the outcome; Start's result rests on the
        // object registration alone.
        state.owner = g_bus_own_name_on_connection(state.bus, state.busName.c_str(),
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                   nullptr, nullptr);
        state.menuServer = dbusmenu_server_new(kMenuPath);
        // An empty root is served until TrackMenu replaces it.
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        dbusmenu_server_set_root(state.menuServer, root);
        g_object_unref(root);
        ok = state.registration != 0;
    });
    return ok;
}

// Stores the data before announcing it, since the tooltip and icon signals carry no values and the
// panel reads them back through Property. Only NIM_ADD can fail here; NIM_MODIFY reports success
// whether or not the icon is shown.
BOOL CStatusNotifierItem::NotifyIcon(DWORD operation, const NOTIFYICONDATAW& data) {
    State& state = *m_state;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        state.data = data;
    }
    bool ok = true;
    state.Run([&state, operation, &ok] {
        if (operation == NIM_ADD) {
            GError* error = nullptr;
            // Waits up to five seconds for the watcher, holding up whatever else the context
            // serves; State's lock stays free meanwhile.
            GVariant* reply = g_dbus_connection_call_sync(
                state.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                g_variant_new("(s)", state.busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                nullptr, &error);
            ok = reply != nullptr;
            if (reply) {
                g_variant_unref(reply);
            }
            g_clear_error(&error);
            // This guard ends with the branch, because the status block below locks the same mutex
            // again.
            std::lock_guard<std::mutex> guard(state.lock);
            state.shown = ok;
        } else if (operation == NIM_DELETE) {
            // The watcher is not told: the item stays registered and hides by reporting itself
            // Passive.
            std::lock_guard<std::mutex> guard(state.lock);
            state.shown = false;
        }
        state.Emit("NewToolTip", nullptr);
        state.Emit("NewIcon", nullptr);
        std::string status;
        {
            std::lock_guard<std::mutex> guard(state.lock);
            status = state.shown ? "Active" : "Passive";
        }
        state.Emit("NewStatus", g_variant_new("(s)", status.c_str()));
    });
    if (!ok) {
        // Set after Run and not inside its function, which may be on another thread than the
        // caller reading the error.
        SetLastError(ERROR_NOT_READY);
    }
    // A shown item asks the window for its menu, so that the panel has one
    // before the first click.
    if (ok && operation == NIM_ADD) {
        state.Post(data.uCallbackMessage, data.uID, WM_RBUTTONUP);
    }
    return ok ? TRUE : FALSE;
}

// Gives the outcome of the last add or delete whichever window and id are asked, since the host
// holds one icon.
bool CStatusNotifierItem::IsIconShown(HWND, UINT) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    return m_state->shown;
}

bool CStatusNotifierItem::GetIconRect(HWND, UINT, RECT&) {
    return false;
}

void CStatusNotifierItem::TrackMenu(HWND, const CTrayMenu& menu) {
    State& state = *m_state;
    // Keeps State alive until Run returns, even if the object drops its own reference meanwhile.
    const std::shared_ptr<State> keep = m_state;
    state.Run([&state, &menu] {
        DbusmenuMenuitem* root = dbusmenu_menuitem_new();
        AddItems(&state, root, menu);
        // The tree is complete before it becomes the root, so the panel is not given a half-built
        // menu.
        dbusmenu_server_set_root(state.menuServer, root);
        g_object_unref(root);
    });
}
