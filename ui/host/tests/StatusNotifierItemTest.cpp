// The tray's status-notifier item on a private session bus, seen by a
// watcher of the test's own: the item registers, its tooltip is the tray
// window's, activating it reaches the window, and choosing "Pause syncing"
// from its menu over D-Bus writes the pause setting the service follows.
#include <gtest/gtest.h>
#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/VaultSettings.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/TestRuntimeFolder.h"
#include "ui/host/StatusNotifierItem.h"
#include "ui/host/TrayWnd.h"
#include "ui/host/tests/TrayTestSupport.h"

#pragma GCC visibility push(hidden)

namespace {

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
                        self->m_items.push_back(service);
                    }
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr, nullptr, {}};
            g_dbus_connection_register_object(m_bus, "/StatusNotifierWatcher", node->interfaces[0],
                                              &table, this, nullptr, nullptr);
            g_dbus_node_info_unref(node);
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
        ready.wait(guard, [&] { return started; });
    }
    ~CTestWatcher() {
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_object_unref(m_bus);
    }
    std::string Item() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_items.empty() ? "" : m_items.front();
    }
    // A call to the item, from the watcher's side; the reply or null.
    GVariant* Call(const std::string& name, const char* path, const char* interface,
                   const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, name.c_str(), path, interface,
                                                      method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30000, nullptr,
                                                      &error);
        EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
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
int FindItem(GVariant* layout, const std::string& label) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    const gchar* text = nullptr;
    int found = -1;
    if (g_variant_lookup(properties, "label", "&s", &text) && label == text) {
        found = id;
    }
    for (gsize i = 0; found < 0 && i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        found = FindItem(child, label);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return found;
}

class CNoActions final : public ITrayActions {
public:
    bool OpenPath(const std::u16string&) override {
        ++opened;
        return true;
    }
    bool OpenUrl(const std::u16string&) override { return true; }
    bool ShowInFolder(const std::u16string&) override { return true; }
    HRESULT ShowMainWindow(IVorDataObject*) override { return S_OK; }
    void ReportUIAction(int32_t) override {}
    HRESULT LaunchErrorTool() override { return S_OK; }
    std::u16string GetServiceTicket(const std::u16string&) override { return {}; }
    HRESULT GetRecentFiles(DWORD, vxLib::CVorPtr<IVorIndexValueCollection>&) override {
        return E_FAIL;
    }
    int opened = 0;
};

// Handles this thread's messages until done holds.
template <class Done>
void PumpUntil(Done&& done) {
    MSG msg;
    while (!done() && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

TEST(StatusNotifierItemTest, PanelSeesTooltipMenuAndActivation) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    teststate::CRealRuntimeManager manager;
    testruntime::CScope runtimeFolder;
    std::u16string sid;
    ASSERT_EQ(NS_TARVO_UTILS::GetProcessUserSid(sid), S_OK);
    CSettingsAccess access;
    ASSERT_EQ(access.SetDword(NS_TARVO_UTILS::kNetworkStateKey, NS_TARVO_UTILS::kNetworkStateValue,
                              1, false),
              S_OK);
    ASSERT_EQ(CUserSettingsKey(sid.c_str(), u"acct").SetUserNameAndLoginState(u"Ann", true), S_OK);
    CVaultRecord record;
    record.VaultName = u"Docs";
    record.SyncFolderPath = u"C:\\sync\\Docs";
    record.BindState = 1;
    record.DesktopSyncState = 1;
    ASSERT_EQ(CVaultSettings(sid.c_str(), u"acct", u"v1").StoreNew(record), S_OK);

    CTestWatcher watcher;
    CStatusNotifierItem item;
    ASSERT_TRUE(item.Start());
    SetTrayHost(&item);
    traytest::CTaskbarWindow taskbar;
    CNoActions actions;
    {
        CTrayWnd tray;
        ASSERT_EQ(tray.Initialize(), VOR_S_OK);
        tray.SetActions(&actions);
        ASSERT_NE(tray.Create(), nullptr);
        // The window shows its icon on its first timer tick; the item then
        // registers and asks the window for its menu.
        PumpUntil([&] { return !watcher.Item().empty(); });
        EXPECT_EQ(watcher.Item(), item.BusName());

        GVariant* tip = watcher.Call(item.BusName(), "/StatusNotifierItem",
                                     "org.freedesktop.DBus.Properties", "Get",
                                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"));
        ASSERT_NE(tip, nullptr);
        GVariant* value = nullptr;
        g_variant_get(tip, "(v)", &value);
        const gchar* title = nullptr;
        g_variant_get_child(value, 2, "&s", &title);
        EXPECT_STREQ(title, "Tolvak Orve - connecting");
        g_variant_unref(value);
        g_variant_unref(tip);

        // The menu the panel shows is the tray window's.
        int pause = -1;
        PumpUntil([&] {
            GVariant* layout = watcher.Call(
                item.BusName(), "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            if (layout) {
                GVariant* root = g_variant_get_child_value(layout, 1);
                pause = FindItem(root, "Pause syncing");
                g_variant_unref(root);
                g_variant_unref(layout);
            }
            return pause >= 0;
        });
        GVariant* clicked = watcher.Call(
            item.BusName(), "/MenuBar", "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", pause, "clicked", g_variant_new_int32(0), 0u));
        if (clicked) {
            g_variant_unref(clicked);
        }
        DWORD paused = 0;
        PumpUntil([&] {
            access.GetDword(NS_TARVO_UTILS::kPauseSyncKey, NS_TARVO_UTILS::kPauseSyncValue, paused);
            return paused == 1;
        });
        EXPECT_EQ(tray.GetState(), 6u);

        GVariant* activated = watcher.Call(item.BusName(), "/StatusNotifierItem",
                                           "org.kde.StatusNotifierItem", "Activate",
                                           g_variant_new("(ii)", 0, 0));
        if (activated) {
            g_variant_unref(activated);
        }
        PumpUntil([&] { return actions.opened > 0; });
        EXPECT_EQ(actions.opened, 1);
    }
    SetTrayHost(nullptr);
}

}  // namespace

#pragma GCC visibility pop
