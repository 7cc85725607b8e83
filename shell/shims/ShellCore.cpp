/*
 * Loads the overlay and context-menu modules beside this library and puts their COM objects behind
 * the plain C calls of the shims. A state question turns the host path into a Windows path and
 * asks the two overlay objects. A menu is filled by the handler into a CFlatMenu tree, then
 * flattened into a list that the vxshell_menu owns until it is freed. Changes travel the other
 * way: service events become shell change notices, and the sink that vxshell_watch sets turns
 * those into host paths for the shim. Loading happens on first use, under g_lock.
 */
#include "shell/shims/ShellCore.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include "include/ObjectManager.h"
#include "include/VorIpcClient.h"
#include "platform/paths/PathMap.h"
#include "platform/shellnotify/ShellNotify.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "shell/common/ShellFileList.h"
#include "shell/contextmenu/TarvoShellExt.h"
#include "shell/overlay/KXOverlay.h"
#include "ui/host/HostSupport.h"
#include "vxlib/Include/ShellExtension.h"
#include "vxlib/Include/UIProviderChannel.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

struct Loaded {
    // Stays null until LoadModule has found the entry point; CreateFrom takes null as a module
    // that cannot make objects.
    PFN_DllGetClassObject getClassObject = nullptr;
};

const TraceSource kTrace = RegisterTraceSource("vxshellcore");

// Held while the modules load and while g_events changes hands. The loaded modules and overlay
// objects are written under it before g_opened turns true and not afterwards, so code that saw
// vxshell_open return 0 reads them without the lock.
std::mutex g_lock;
bool g_opened = false;
Loaded g_overlay;
Loaded g_menu;
IShellIconOverlayIdentifier* g_synced = nullptr;
IShellIconOverlayIdentifier* g_pending = nullptr;
// The subscription to the service's item changes, under g_lock.
IVorGlobalEventManager* g_events = nullptr;

// Asks the loader which file holds the address of vxshell_open, which is this library wherever it
// was installed. "/opt/a/core.so" gives "/opt/a"; a name with no slash, or a failed query, gives
// the current folder.
std::string ThisFolder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&vxshell_open), &info) || !info.dli_fname) {
        return ".";
    }
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The handle is not kept and the module is not closed, because the entry point stored in out, and
// the objects made through it, need its code to stay mapped. RTLD_NOW makes an unresolved function
// fail here, at load, instead of at its first call.
bool LoadModule(const std::string& file, Loaded& out) {
    void* handle = dlopen((ThisFolder() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        return false;
    }
    out.getClassObject =
        reinterpret_cast<PFN_DllGetClassObject>(dlsym(handle, "DllGetClassObject"));
    return out.getClassObject != nullptr;
}

// Goes through the module's class factory, as COM clients do, and drops the factory once the
// object is made. The caller owns the reference it gets; object starts out null, so callers test
// the pointer and see no failure code.
template <class I>
I* CreateFrom(const Loaded& module, REFCLSID classId, REFIID iid) {
    IClassFactory* factory = nullptr;
    if (!module.getClassObject ||
        FAILED(module.getClassObject(classId, IID_IClassFactory,
                                     reinterpret_cast<void**>(&factory))) ||
        !factory) {
        return nullptr;
    }
    I* object = nullptr;
    factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&object));
    factory->Release();
    return object;
}

// An empty result stands both for a null path and for one with no Windows form. Callers test for
// empty and need no error of their own.
std::u16string WindowsForm(const char* hostPath) {
    if (!hostPath) {
        return {};
    }
    const WindowsPathResult path = HostPathToWindows(hostPath);
    return path.Ok() ? path.windowsPath : std::u16string();
}

// A menu as the shims see it, over the menu model the handler fills.
class CFlatMenu final : public IShellMenu {
public:
    // One line of the flattened menu. It has its own copies of the texts, so it outlives the
    // CFlatMenu it was taken from.
    struct Item {
        int depth;
        int offset;
        std::string label;
        // The host path of the item's picture; empty for none.
        std::string icon;
    };
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    // The count is a plain number, so a menu tree belongs to one thread at a time;
    // vxshell_menu_build makes, fills and releases it within one call.
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT CreateSubmenu(IShellMenu** out) override {
        // The new menu's first reference goes to m_children, not to the caller. A submenu that the
        // handler creates but does not insert is therefore still freed with this menu.
        auto* menu = new CFlatMenu();
        m_children.push_back(menu);
        *out = menu;
        return S_OK;
    }
    // The submenu has to come from CreateSubmenu, since the cast to CFlatMenu is unchecked. An
    // inserted submenu has two references, one from m_children and one from its entry, and the
    // destructor gives back both.
    HRESULT InsertItem(UINT position, UINT id, const WCHAR* text, IShellMenu* submenu) override {
        Entry entry{id, text ? text : u"", static_cast<CFlatMenu*>(submenu), {}, false, 0};
        if (submenu) {
            submenu->AddRef();
        }
        // A position past the end appends: with 3 entries, 0xFFFFFFFF becomes 3. Without the limit
        // the insert iterator would lie outside the vector.
        position = std::min<UINT>(position, UINT(m_entries.size()));
        m_entries.insert(m_entries.begin() + position, entry);
        return S_OK;
    }
    UINT GetItemCount() override { return UINT(m_entries.size()); }
    HRESULT SetItemBitmap(UINT position, const WCHAR* pictureFile, ULONG_PTR itemData) override {
        if (position >= m_entries.size()) {
            return E_INVALIDARG;
        }
        m_entries[position].picture = pictureFile ? pictureFile : u"";
        // No picture file means that the handler draws the item itself. TakeDrawnPictures looks
        // for this mark and passes itemData back, by which the handler can tell its items apart.
        m_entries[position].drawn = !pictureFile;
        m_entries[position].itemData = itemData;
        return S_OK;
    }

    // The file managers show pictures, not items drawn by the handler: the
    // picture an owner-drawn item draws, caught on a canvas of ours, is the
    // one they show.
    void TakeDrawnPictures(IContextMenu* handler) {
        vxLib::CVorPtr<IContextMenu2> drawer;
        for (Entry& entry : m_entries) {
            // Submenus come first, before the test of the entry itself, since an entry that is not
            // drawn may still open a menu with drawn items.
            if (entry.submenu) {
                entry.submenu->TakeDrawnPictures(handler);
            }
            if (!entry.drawn) {
                continue;
            }
            // The interface is asked for once, at the first drawn item of this menu. A handler
            // without it leaves the drawn items with no picture, but they stay in the menu.
            if (!drawer && !vxLib::QueryInto(handler, IID_IContextMenu2, drawer)) {
                return;
            }
            // Measure comes before draw, the order in which Windows sends these messages for an
            // owner-drawn item. The measured size is not used, only the picture's file name.
            MEASUREITEMSTRUCT measure{ODT_MENU, entry.id, 0, 0, entry.itemData};
            drawer->HandleMenuMsg(WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
            CPictureCatcher canvas;
            DRAWITEMSTRUCT draw{ODT_MENU, entry.id, &canvas, entry.itemData};
            drawer->HandleMenuMsg(WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
            entry.picture = canvas.picture;
        }
    }

    // Writes an item and then at once the items of its submenu, one level deeper, so the order of
    // the list and the depths are enough to rebuild the tree. With firstId 1, id 1 gives offset 0
    // and id 5 gives offset 4. Text that cannot be converted gives an empty label, and a picture
    // with no host path gives no icon; the item is kept in both cases.
    void Flatten(UINT firstId, int depth, std::vector<Item>& out) const {
        for (const Entry& entry : m_entries) {
            const std::optional<std::string> label = Utf16ToUtf8(entry.text);
            // A command id with a submenu stands for the submenu only.
            const int offset = entry.submenu ? -1 : int(entry.id) - int(firstId);
            std::string icon;
            if (!entry.picture.empty()) {
                HostPathResult host = WindowsPathToHost(entry.picture);
                if (host.Ok()) {
                    icon = std::move(host.hostPath);
                }
            }
            out.push_back({depth, offset, label.value_or(""), std::move(icon)});
            if (entry.submenu) {
                entry.submenu->Flatten(firstId, depth + 1, out);
            }
        }
    }
    ~CFlatMenu() {
        for (Entry& entry : m_entries) {
            if (entry.submenu) {
                entry.submenu->Release();
            }
        }
        for (CFlatMenu* child : m_children) {
            child->Release();
        }
    }

private:
    // Copies of an entry share the submenu pointer without counting it. InsertItem takes the one
    // reference and the destructor of the menu releases it.
    struct Entry {
        UINT id;
        std::u16string text;
        CFlatMenu* submenu;
        std::u16string picture;
        bool drawn = false;
        ULONG_PTR itemData = 0;
    };
    // A canvas that paints nothing: it notes the file name the handler asks to draw and ignores
    // place and size. If the handler draws several, the last one stays.
    struct CPictureCatcher final : IShellMenuCanvas {
        BOOL DrawPicture(INT, INT, INT, INT, const WCHAR* pictureFile) override {
            picture = pictureFile ? pictureFile : u"";
            return TRUE;
        }
        std::u16string picture;
    };
    ULONG m_refs = 1;
    std::vector<Entry> m_entries;
    std::vector<CFlatMenu*> m_children;
};

// The service's item changes, told to the file manager as the desktop tells
// it of any change: through the process's shell change notices, which the
// overlays' settings changes use too.
void OnItemChanges(IVorDataObject* data) {
    // An event without a list is dropped whole, while an entry without a readable path is passed
    // over and the rest are still told.
    vxLib::CVorPtr<IVorBase> child;
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    if (!data || !data->GetObject(kUIProviderEventListKey, &child) || !child ||
        FAILED(
            child->QueryInterface(IID_IVorIndexValueCollection, reinterpret_cast<void**>(&list)))) {
        return;
    }
    for (DWORD i = 0; i < list->GetCount(); ++i) {
        vxLib::CVorPtr<IVorBase> element;
        vxLib::CVorPtr<IVorDataObject> entry;
        std::u16string path;
        if (list->GetObject(i, &element) && element &&
            SUCCEEDED(
                element->QueryInterface(IID_IVorDataObject, reinterpret_cast<void**>(&entry))) &&
            ReadDataText(entry.Get(), kItemChangePathKey, path) && !path.empty()) {
            // Sent as an item update, so the sink in vxshell_watch reports it with folder 0.
            SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW | SHCNF_FLUSHNOWAIT, path.c_str(),
                           nullptr);
        }
    }
}

// The id range offered to the handler. Flatten subtracts the first id to get the offsets that
// vxshell_menu_invoke takes, so both must use the same value.
constexpr UINT kFirstId = 1;
constexpr UINT kLastId = 0x7FFF;

}  // namespace

// Keeps the handler alive because a command is invoked on it long after the menu was built. The
// items do not change after the build, so the label and icon pointers given out stay valid until
// vxshell_menu_free.
struct vxshell_menu {
    IContextMenu* handler = nullptr;
    std::vector<CFlatMenu::Item> items;
};

extern "C" {

__attribute__((visibility("default"))) int vxshell_open(void) {
    std::lock_guard guard(g_lock);
    if (g_opened) {
        return 0;
    }
    if (!LoadModule("KXOverlay.dll", g_overlay) || !LoadModule("tarvoShellExt.dll", g_menu)) {
        return -1;
    }
    g_synced = CreateFrom<IShellIconOverlayIdentifier>(g_overlay, CLSID_KXOverlaySynced,
                                                       IID_IShellIconOverlayIdentifier);
    g_pending = CreateFrom<IShellIconOverlayIdentifier>(g_overlay, CLSID_KXOverlayPending,
                                                        IID_IShellIconOverlayIdentifier);
    // Both overlay objects are needed. After a failure this stays false, so the next call tries
    // again.
    g_opened = g_synced && g_pending;
    return g_opened ? 0 : -1;
}

__attribute__((visibility("default"))) int vxshell_path_state(const char* hostPath) {
    if (vxshell_open() != 0) {
        return VXSHELL_NONE;
    }
    const std::u16string path = WindowsForm(hostPath);
    if (path.empty()) {
        return VXSHELL_NONE;
    }
    // Compared with S_OK because S_FALSE, the answer for an item that is not a member, also counts
    // as success. Synced is asked first, and pending only when that says no.
    if (g_synced->IsMemberOf(path.c_str(), 0) == S_OK) {
        return VXSHELL_SYNCED;
    }
    return g_pending->IsMemberOf(path.c_str(), 0) == S_OK ? VXSHELL_PENDING : VXSHELL_NONE;
}

__attribute__((visibility("default"))) vxshell_menu* vxshell_menu_build(
    const char* const* hostPaths, int count) {
    if (vxshell_open() != 0 || !hostPaths || count <= 0) {
        return nullptr;
    }
    std::vector<std::u16string> names;
    for (int i = 0; i < count; ++i) {
        std::u16string name = WindowsForm(hostPaths[i]);
        // Paths with no Windows form are left out, and the menu is built for the rest of the
        // selection.
        if (!name.empty()) {
            names.push_back(std::move(name));
        }
    }
    IShellExtInit* init =
        CreateFrom<IShellExtInit>(g_menu, CLSID_TarvoShellExtImpl, IID_IShellExtInit);
    if (!init) {
        return nullptr;
    }
    CShellFileList selection(std::move(names));
    IContextMenu* handler = nullptr;
    // Initialize has to come before the menu is asked for, since it tells the handler which items
    // are selected. The handler then gets a reference of its own, so init can be released.
    if (FAILED(init->Initialize(nullptr, &selection, nullptr)) ||
        FAILED(init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&handler)))) {
        init->Release();
        return nullptr;
    }
    init->Release();
    auto* root = new CFlatMenu();
    auto* menu = new vxshell_menu();
    menu->handler = handler;
    // A successful result is the highest id offset used plus one, and a failure is negative. 4
    // goes on, while 1, a lone first id, leaves the list empty and the caller gets null.
    if (handler->QueryContextMenu(root, 0, kFirstId, kLastId, CMF_NORMAL) > 1) {
        root->TakeDrawnPictures(handler);
        root->Flatten(kFirstId, 0, menu->items);
    }
    // The tree is no longer needed, since Flatten copied what the shims read.
    root->Release();
    if (menu->items.empty()) {
        vxshell_menu_free(menu);
        return nullptr;
    }
    return menu;
}

__attribute__((visibility("default"))) int vxshell_watch(vxshell_changed_fn changed,
                                                         void* context) {
    if (!changed) {
        return -1;
    }
    // Set before the subscription, so that the first event already finds it. It stays when a later
    // step fails and -1 is returned: overlay settings changes are still told, and vxshell_unwatch
    // removes it.
    SetShellChangeSink([changed, context](const ShellChangeNotice& notice) {
        const HostPathResult host = WindowsPathToHost(notice.item1);
        if (notice.item1.empty() || !host.Ok()) {
            return;
        }
        // The path is a temporary of this call, so the receiver must copy what it keeps.
        changed(host.hostPath.c_str(), notice.eventId == SHCNE_UPDATEDIR ? 1 : 0, context);
    });
    // The core hosts our modules in the file manager's process: it gives the
    // process the runtime's object manager when no one has.
    if (!GetObjectManager()) {
        IVorObjectManager* manager = vxLib::CreateObjectManager();
        vxLib::SetRuntimeObjectManager(manager);
        if (manager) {
            manager->Release();
        }
    }
    vxLib::CVorPtr<IVorGlobalEventManager> events;
    HRESULT hr = CreateGlobalEventObject(GetObjectManager(), &events);
    if (FAILED(hr) || !events) {
        TraceError(kTrace, u"no global events: 0x%08X", uint32_t(hr));
        return -1;
    }
    CEventSink* sink = nullptr;
    if (FAILED(CreateModuleObject(&sink))) {
        return -1;
    }
    // Bound before Subscribe, because an event may arrive on another thread as soon as the
    // subscription stands.
    sink->Bind(&OnItemChanges);
    // The subscription holds the sink, until vxshell_unwatch.
    hr = events->Subscribe(kItemChangesEvent, 1, sink);
    sink->Release();
    if (FAILED(hr)) {
        TraceError(kTrace, u"item changes not followed: 0x%08X", uint32_t(hr));
        return -1;
    }
    std::lock_guard guard(g_lock);
    // The reference moves to g_events, and vxshell_unwatch gives it back.
    g_events = events.Detach();
    return 0;
}

__attribute__((visibility("default"))) void vxshell_unwatch(void) {
    IVorGlobalEventManager* events = nullptr;
    {
        std::lock_guard guard(g_lock);
        // Taken out under the lock but ended outside it, so that waiting for a running delivery
        // does not hold up threads in vxshell_open. A second call finds null and only clears the
        // sink.
        std::swap(events, g_events);
    }
    // The last reference ends the delivery thread, after any delivery that
    // runs; a process that exits with it running may have it call into
    // modules being torn down.
    if (events) {
        events->UnsubscribeAll();
        events->Release();
    }
    SetShellChangeSink({});
}

__attribute__((visibility("default"))) int vxshell_menu_count(const vxshell_menu* menu) {
    return menu ? int(menu->items.size()) : 0;
}

__attribute__((visibility("default"))) int vxshell_menu_item(const vxshell_menu* menu, int index,
                                                             int* depth, int* offset,
                                                             const char** label) {
    // The out values are written only when 0 is returned.
    if (!menu || index < 0 || size_t(index) >= menu->items.size()) {
        return -1;
    }
    const CFlatMenu::Item& item = menu->items[size_t(index)];
    *depth = item.depth;
    *offset = item.offset;
    *label = item.label.c_str();
    return 0;
}

__attribute__((visibility("default"))) const char* vxshell_menu_item_icon(const vxshell_menu* menu,
                                                                          int index) {
    if (!menu || index < 0 || size_t(index) >= menu->items.size()) {
        return nullptr;
    }
    const CFlatMenu::Item& item = menu->items[size_t(index)];
    return item.icon.empty() ? nullptr : item.icon.c_str();
}

__attribute__((visibility("default"))) int vxshell_menu_invoke(vxshell_menu* menu, int offset) {
    // Refuses the -1 of an item that only opens a submenu. Other offsets go to the handler as they
    // are, counted from 0 and not as menu ids.
    if (!menu || offset < 0) {
        return int(E_INVALIDARG);
    }
    const ShellInvokeInfo info{uintptr_t(offset), nullptr};
    return int(menu->handler->InvokeCommand(&info));
}

// Must not run while a command of this menu is still running, as it drops the handler and the
// texts; the shim counts its references for that.
__attribute__((visibility("default"))) void vxshell_menu_free(vxshell_menu* menu) {
    if (!menu) {
        return;
    }
    if (menu->handler) {
        menu->handler->Release();
    }
    delete menu;
}

}  // extern "C"
