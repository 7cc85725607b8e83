// The session host's tray item seen from a status-notifier watcher of the
// test's own, as a panel sees it: its menu is asked for as a right click on
// the icon would, and an item chosen by its label.
#pragma once

#include <string>

#include "e2e/SyncHarness.h"
#include "ui/host/tests/StatusNotifierWatcher.h"

#pragma GCC visibility push(hidden)

namespace e2e {

class CTrayMenu {
public:
    explicit CTrayMenu(traytest::CTestWatcher& watcher) : m_watcher(watcher) {}

    bool Shown() {
        if (!WaitUntil([&] { return !m_watcher.Item().empty(); })) {
            return false;
        }
        m_item = m_watcher.Item();
        return true;
    }

    // Asks for the menu and chooses the item once the menu holds it. The
    // window may hand over a new menu between the look and the click: then
    // it looks again.
    bool Choose(const std::string& label) {
        Release(m_watcher.Call(m_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                               "ContextMenu", g_variant_new("(ii)", 0, 0)));
        return WaitUntil([&] {
            GVariant* layout =
                m_watcher.Call(m_item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
            int id = -1;
            if (layout) {
                GVariant* root = g_variant_get_child_value(layout, 1);
                id = traytest::FindItem(root, label);
                g_variant_unref(root);
                g_variant_unref(layout);
            }
            if (id < 0) {
                return false;
            }
            GVariant* clicked = m_watcher.Call(
                m_item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), true);
            const bool taken = clicked != nullptr;
            Release(clicked);
            return taken;
        });
    }

private:
    static void Release(GVariant* value) {
        if (value) {
            g_variant_unref(value);
        }
    }

    traytest::CTestWatcher& m_watcher;
    std::string m_item;
};

}  // namespace e2e

#pragma GCC visibility pop
