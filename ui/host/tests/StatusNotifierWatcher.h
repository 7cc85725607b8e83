// A status-notifier watcher of the tests' own on the session bus: it takes
// the items that register, and calls them as a panel would.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#pragma GCC visibility push(hidden)

namespace traytest {

// Gives an item under test something to register with, and lets the test act as the panel.
// Registrations come in on the watcher's own loop thread and are kept under a lock. The test
// thread polls Item() until a name appears, then passes that name to Call(), which sends over the
// same connection and hands back a reply the caller must unref. FindItem searches such a reply,
// when it is a menu layout, for the id to click.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>)xml";

// A status-notifier watcher on its own connection and loop thread.
class CTestWatcher {
public:
    CTestWatcher() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        EXPECT_NE(address, nullptr) << "no private session bus";
        // The message-bus flag makes the connection say Hello to the bus, which gives it a unique
        // name; without that the bus would route no calls to or from it.
        m_bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_free(address);
        EXPECT_NE(m_bus, nullptr);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        std::mutex lock;
        std::condition_variable ready;
        bool started = false;
        m_thread = std::thread([&] {
            // GDBus delivers method calls in the context that is the thread default when the
            // object is registered, so this push has to come before the registration below.
            g_main_context_push_thread_default(m_context);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            static const GDBusInterfaceVTable table = {
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
                    const gchar* service = nullptr;
                    g_variant_get(parameters, "(&s)", &service);
                    auto* self = static_cast<CTestWatcher*>(user);
                    {
                        std::lock_guard<std::mutex> guard(self->m_lock);
                        // The "&s" text is borrowed from parameters, and the string made here is
                        // the copy that outlives the call.
                        self->m_items.push_back(service);
                    }
                    // The method has no out arguments, so null serves as the empty reply. This
                    // also gives up the invocation.
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0],
                                              &table, this, nullptr, nullptr);
            // The registration holds its own reference to the interface description, so the parsed
            // node can go.
            g_dbus_node_info_unref(node);
            // The name is asked for only after the object is registered, so an item that sees the
            // name appear finds the object behind it. Calls that arrive before the loop runs wait
            // in the context.
            GVariant* owned = g_dbus_connection_call_sync(
                m_bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (owned) {
                g_variant_unref(owned);
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                started = true;
            }
            ready.notify_all();
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
        std::unique_lock<std::mutex> guard(lock);
        // The constructor returns only after the name request has been answered, so an item
        // started next can look for the watcher at once.
        ready.wait(guard, [&] { return started; });
    }
    ~CTestWatcher() {
        // Quitting goes through the context so that it happens inside the running loop. A direct
        // quit that came before g_main_loop_run would be lost, and the join below would then wait
        // for good.
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        // The thread uses the loop, context and connection until it ends, so they are released
        // only after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_object_unref(m_bus);
    }
    std::string Item() {
        std::lock_guard<std::mutex> guard(m_lock);
        // An empty string means nobody has registered yet. Later registrations do not change the
        // answer.
        return m_items.empty() ? "" : m_items.front();
    }
    // A call to the item, from the watcher's side; the reply or null (a
    // failure of the test unless the caller expects refusals).
    GVariant* Call(const std::string& name, const char* path, const char* interface,
                   const char* method, GVariant* parameters, bool mayFail = false) {
        GError* error = nullptr;
        // Blocks the calling thread for up to 30 seconds without handling its window messages. A
        // floating parameters value is consumed by the call, so callers pass a fresh one each
        // time.
        GVariant* reply = g_dbus_connection_call_sync(m_bus, name.c_str(), path, interface,
                                                      method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                                      &error);
        if (!mayFail) {
            EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
        }
        g_clear_error(&error);
        return reply;
    }

private:
    GDBusConnection* m_bus = nullptr;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::thread m_thread;
    std::mutex m_lock;
    std::vector<std::string> m_items;
};

// The id of the first menu item with that label in a GetLayout answer.
inline int FindItem(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    // The "@" formats return new references to both containers, which are released at the end.
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    const gchar* text = nullptr;
    // -1 stands for not found, since 0 is a possible id.
    int found = -1;
    // An entry without a label simply does not match. The text belongs to properties, so it is
    // compared before the unref.
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) {
        found = id;
    }
    // Searches depth first and stops at the first match, so a parent wins over its children and an
    // earlier sibling over a later one.
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // Each child is wrapped in a variant of its own, so both the wrapper and its content need
        // an unref.
        GVariant* child = g_variant_get_variant(boxed);
        found = FindItem(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

}  // namespace traytest

#pragma GCC visibility pop
