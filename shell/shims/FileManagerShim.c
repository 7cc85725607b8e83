/* The extension a Linux file manager loads: emblems for the items of sync
 * folders and our submenu, both from the extensions' core of the
 * installation. One source for the three file managers, whose extension
 * interfaces differ only in their prefix and in the menu call's window.
 *
 * Emblems are answered from a cache on the file manager's thread; an item
 * not in the cache is looked up on a worker thread, and the answer is stored
 * and reported back on the file manager's thread. Commands run on a worker
 * thread too. Every call of the core that reaches the service is bounded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdlib.h>
#include <string.h>

#include "shell/shims/ShellCore.h"

#include "shell/shims/FileManagerApi.h"

#define VX_EXPORT __attribute__((visibility("default")))

/* The emblem of each state, as the icon theme names them. */
static const char* const kEmblems[] = {NULL, "emblem-default", "emblem-synchronizing"};

/* --- the core, found beside this file or where the environment says ------- */

static struct {
    vxshell_path_state_fn path_state;
    vxshell_menu_build_fn menu_build;
    vxshell_menu_count_fn menu_count;
    vxshell_menu_item_fn menu_item;
    vxshell_menu_item_icon_fn menu_item_icon;
    vxshell_menu_invoke_fn menu_invoke;
    vxshell_menu_free_fn menu_free;
    vxshell_watch_fn watch;
    vxshell_unwatch_fn unwatch;
} core;

/* The installation folder: VX_SHELL_INSTALL_DIR, else the first line of the
 * file "<this module>.install" that the installation layout writes. */
static gchar* install_folder(void) {
    const char* given = g_getenv("VX_SHELL_INSTALL_DIR");
    if (given && *given) {
        return g_strdup(given);
    }
    Dl_info info;
    if (!dladdr((void*)&install_folder, &info) || !info.dli_fname) {
        return NULL;
    }
    gchar* marker = g_strconcat(info.dli_fname, ".install", NULL);
    gchar* text = NULL;
    g_file_get_contents(marker, &text, NULL, NULL);
    g_free(marker);
    if (text) {
        g_strchomp(text);
    }
    return text;
}

static gboolean load_core(void) {
    gchar* folder = install_folder();
    if (!folder) {
        return FALSE;
    }
    gchar* path = g_build_filename(folder, "libvxshellcore.so", NULL);
    g_free(folder);
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    g_free(path);
    if (!handle) {
        return FALSE;
    }
    core.path_state = (vxshell_path_state_fn)dlsym(handle, "vxshell_path_state");
    core.menu_build = (vxshell_menu_build_fn)dlsym(handle, "vxshell_menu_build");
    core.menu_count = (vxshell_menu_count_fn)dlsym(handle, "vxshell_menu_count");
    core.menu_item = (vxshell_menu_item_fn)dlsym(handle, "vxshell_menu_item");
    core.menu_item_icon = (vxshell_menu_item_icon_fn)dlsym(handle, "vxshell_menu_item_icon");
    core.menu_invoke = (vxshell_menu_invoke_fn)dlsym(handle, "vxshell_menu_invoke");
    core.menu_free = (vxshell_menu_free_fn)dlsym(handle, "vxshell_menu_free");
    core.watch = (vxshell_watch_fn)dlsym(handle, "vxshell_watch");
    core.unwatch = (vxshell_unwatch_fn)dlsym(handle, "vxshell_unwatch");
    return core.path_state && core.menu_build && core.menu_count && core.menu_item &&
           core.menu_invoke && core.menu_free;
}

/* --- emblems ---------------------------------------------------------------- */

/* uri -> Cached, on the file manager's thread only. An answer is kept for a
 * while: a synced or plain item longer than one still pending. */
typedef struct {
    int state;
    gint64 expiresUs;
} Cached;
static const gint64 kKeepUs = 30 * G_USEC_PER_SEC;
static const gint64 kKeepPendingUs = 3 * G_USEC_PER_SEC;
static GHashTable* state_cache;
static GThreadPool* workers;

typedef struct {
    gchar* uri;
    gchar* path;
    FM_TYPE(FileInfo) * file;
    GClosure* update_complete;
    FM_TYPE(InfoProvider) * provider;
    int state;
    gboolean cancelled;
} Lookup;

static gboolean deliver_lookup(gpointer data) {
    Lookup* lookup = data;
    Cached* cached = g_new0(Cached, 1);
    cached->state = lookup->state;
    cached->expiresUs =
        g_get_monotonic_time() + (lookup->state == VXSHELL_PENDING ? kKeepPendingUs : kKeepUs);
    g_hash_table_replace(state_cache, g_strdup(lookup->uri), cached);
    if (!lookup->cancelled) {
        const char* emblem = kEmblems[lookup->state];
        if (emblem) {
            FM(file_info_add_emblem)(lookup->file, emblem);
        }
        FM(info_provider_update_complete_invoke)
        (lookup->update_complete, lookup->provider, (FM_TYPE(OperationHandle)*)lookup,
         FM_OPERATION_COMPLETE);
    }
    g_closure_unref(lookup->update_complete);
    g_object_unref(lookup->file);
    g_free(lookup->uri);
    g_free(lookup->path);
    g_free(lookup);
    return G_SOURCE_REMOVE;
}

typedef struct {
    vxshell_menu* menu;
    int refs; /* the menu's items and the commands running */
} MenuHold;

static gboolean command_done(gpointer data);
static void forget_states(void);

typedef struct {
    int kind; /* 0 lookup, 1 command */
    gpointer data;
    int offset;
} Work;

static void run_work(gpointer data, gpointer user G_GNUC_UNUSED) {
    Work* work = data;
    if (work->kind == 0) {
        Lookup* lookup = work->data;
        const int state = lookup->path ? core.path_state(lookup->path) : VXSHELL_NONE;
        lookup->state = state >= 0 && state <= 2 ? state : VXSHELL_NONE;
        g_idle_add(deliver_lookup, lookup);
    } else {
        MenuHold* hold = work->data;
        core.menu_invoke(hold->menu, work->offset);
        g_idle_add(command_done, hold);
    }
    g_free(work);
}

static FM_TYPE(OperationResult)
    update_file_info(FM_TYPE(InfoProvider) * provider, FM_TYPE(FileInfo) * file,
                     GClosure* update_complete, FM_TYPE(OperationHandle) * *handle) {
    gchar* uri = FM(file_info_get_uri)(file);
    const Cached* cached = g_hash_table_lookup(state_cache, uri);
    if (cached && cached->expiresUs > g_get_monotonic_time()) {
        const char* emblem = kEmblems[cached->state];
        if (emblem) {
            FM(file_info_add_emblem)(file, emblem);
        }
        g_free(uri);
        return FM_OPERATION_COMPLETE;
    }
    Lookup* lookup = g_new0(Lookup, 1);
    lookup->uri = uri;
    GFile* location = g_file_new_for_uri(uri);
    lookup->path = g_file_get_path(location);
    g_object_unref(location);
    lookup->file = g_object_ref(file);
    lookup->update_complete = g_closure_ref(update_complete);
    lookup->provider = provider;
    Work* work = g_new0(Work, 1);
    work->kind = 0;
    work->data = lookup;
    g_thread_pool_push(workers, work, NULL);
    *handle = (FM_TYPE(OperationHandle)*)lookup;
    return FM_OPERATION_IN_PROGRESS;
}

static void cancel_update(FM_TYPE(InfoProvider) * provider G_GNUC_UNUSED,
                          FM_TYPE(OperationHandle) * handle) {
    ((Lookup*)handle)->cancelled = TRUE;
}

/* A folder's content changed: its items are looked up again. */
static void forget_states(void) {
    g_hash_table_remove_all(state_cache);
}

/* An item whose emblem may have changed, from a thread of the core. */
typedef struct {
    gchar* uri;
    gboolean folder;
} Change;

/* The file manager reads the item's emblems again; nothing happens for an
 * item it does not show. */
static void invalidate(const gchar* uri) {
    FM_TYPE(FileInfo)* file = FM(file_info_lookup_for_uri)(uri);
    if (file) {
        FM(file_info_invalidate_extension_info)(file);
        g_object_unref(file);
    }
}

/* On the file manager's thread: the item's answer is dropped, and for a
 * folder those of the items below it, and each is read again. */
static gboolean apply_change(gpointer data) {
    Change* change = data;
    gchar* below = g_strconcat(change->uri, "/", NULL);
    GPtrArray* stale = g_ptr_array_new_with_free_func(g_free);
    GHashTableIter iter;
    gpointer key = NULL;
    g_hash_table_iter_init(&iter, state_cache);
    while (g_hash_table_iter_next(&iter, &key, NULL)) {
        if (change->folder && g_str_has_prefix(key, below)) {
            g_ptr_array_add(stale, g_strdup(key));
            g_hash_table_iter_remove(&iter);
        }
    }
    g_hash_table_remove(state_cache, change->uri);
    invalidate(change->uri);
    for (guint i = 0; i < stale->len; ++i) {
        invalidate(g_ptr_array_index(stale, i));
    }
    g_ptr_array_free(stale, TRUE);
    g_free(below);
    g_free(change->uri);
    g_free(change);
    return G_SOURCE_REMOVE;
}

static void item_changed(const char* hostPath, int folder, void* context G_GNUC_UNUSED) {
    gchar* uri = g_filename_to_uri(hostPath, NULL, NULL);
    if (!uri) {
        return;
    }
    Change* change = g_new0(Change, 1);
    change->uri = uri;
    change->folder = folder != 0;
    g_main_context_invoke(NULL, apply_change, change);
}

/* --- the menu --------------------------------------------------------------- */

static void release_hold(gpointer data, GClosure* closure G_GNUC_UNUSED) {
    MenuHold* hold = data;
    if (--hold->refs == 0) {
        core.menu_free(hold->menu);
        g_free(hold);
    }
}

static gboolean command_done(gpointer data) {
    release_hold(data, NULL);
    forget_states();
    return G_SOURCE_REMOVE;
}

static void activate(FM_TYPE(MenuItem) * item, gpointer data) {
    MenuHold* hold = data;
    Work* work = g_new0(Work, 1);
    work->kind = 1;
    work->data = hold;
    work->offset = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vx-offset"));
    ++hold->refs; /* the running command's, dropped when it is done */
    g_thread_pool_push(workers, work, NULL);
}

static GList* get_file_items(FM_TYPE(MenuProvider) * provider G_GNUC_UNUSED,
                             FM_MENU_WINDOW_ARG GList* files) {
    const guint count = g_list_length(files);
    if (count == 0) {
        return NULL;
    }
    gchar** paths = g_new0(gchar*, count + 1);
    guint used = 0;
    for (GList* node = files; node; node = node->next) {
        gchar* uri = FM(file_info_get_uri)(node->data);
        GFile* location = g_file_new_for_uri(uri);
        gchar* path = g_file_get_path(location);
        g_object_unref(location);
        g_free(uri);
        if (path) {
            paths[used++] = path;
        }
    }
    vxshell_menu* menu = used ? core.menu_build((const char* const*)paths, (int)used) : NULL;
    g_strfreev(paths);
    if (!menu) {
        return NULL;
    }
    MenuHold* hold = g_new0(MenuHold, 1);
    hold->menu = menu;
    FM_TYPE(MenuItem)* top = NULL;
    FM_TYPE(MenuItem)* parent = NULL;
    FM_TYPE(Menu)* commands = NULL;
    FM_TYPE(Menu)* targets = NULL;
    for (int i = 0; i < core.menu_count(menu); ++i) {
        int depth = 0, offset = -1;
        const char* label = NULL;
        if (core.menu_item(menu, i, &depth, &offset, &label) != 0 || depth < 0 || depth > 2 ||
            (depth > 0 && !top) || (depth == 2 && !parent)) {
            continue;
        }
        gchar* name = g_strdup_printf("VorSync::item%d", i);
        /* The file managers want a tip: the item says what it does. */
        const char* icon = core.menu_item_icon ? core.menu_item_icon(menu, i) : NULL;
        FM_TYPE(MenuItem)* item = FM(menu_item_new)(name, label, label, icon);
        g_free(name);
        if (offset >= 0) {
            g_object_set_data(G_OBJECT(item), "vx-offset", GINT_TO_POINTER(offset));
            ++hold->refs;
            g_signal_connect_data(item, "activate", G_CALLBACK(activate), hold, release_hold, 0);
        }
        if (depth == 0) {
            top = item;
            continue;
        }
        if (depth == 1) {
            if (!commands) {
                commands = FM(menu_new)();
                FM(menu_item_set_submenu)(top, commands);
            }
            FM(menu_append_item)(commands, item);
            parent = item;
            if (targets) {
                g_object_unref(targets);
                targets = NULL;
            }
        } else {
            if (!targets) {
                targets = FM(menu_new)();
                FM(menu_item_set_submenu)(parent, targets);
            }
            FM(menu_append_item)(targets, item);
        }
        g_object_unref(item);
    }
    if (commands) {
        g_object_unref(commands);
    }
    if (targets) {
        g_object_unref(targets);
    }
    if (hold->refs == 0) {
        core.menu_free(menu);
        g_free(hold);
    }
    return top ? g_list_append(NULL, top) : NULL;
}

/* --- the type --------------------------------------------------------------- */

typedef struct {
    GObject parent;
} VorSyncExtension;
typedef struct {
    GObjectClass parent;
} VorSyncExtensionClass;

static GType extension_type;

static void info_provider_init(gpointer g_iface, gpointer data G_GNUC_UNUSED) {
    FM_INFO_IFACE* iface = g_iface;
    iface->update_file_info = update_file_info;
    iface->cancel_update = cancel_update;
}

static void menu_provider_init(gpointer g_iface, gpointer data G_GNUC_UNUSED) {
    FM_MENU_IFACE* iface = g_iface;
    iface->get_file_items = get_file_items;
}

static void register_type(GTypeModule* module) {
    static const GTypeInfo info = {sizeof(VorSyncExtensionClass), NULL, NULL, NULL, NULL, NULL,
                                   sizeof(VorSyncExtension),      0,    NULL, NULL};
    extension_type =
        g_type_module_register_type(module, G_TYPE_OBJECT, FM_EXTENSION_TYPE_NAME, &info, 0);
    static const GInterfaceInfo info_iface = {info_provider_init, NULL, NULL};
    g_type_module_add_interface(module, extension_type, FM_TYPE_INFO_PROVIDER, &info_iface);
    static const GInterfaceInfo menu_iface = {menu_provider_init, NULL, NULL};
    g_type_module_add_interface(module, extension_type, FM_TYPE_MENU_PROVIDER, &menu_iface);
}

VX_EXPORT void FM(module_initialize)(GTypeModule* module) {
    if (!load_core()) {
        g_warning("VorSync: the extensions' core was not found");
        return;
    }
    state_cache = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    workers = g_thread_pool_new(run_work, NULL, 4, FALSE, NULL);
    register_type(module);
    /* Without the service's changes emblems still come, only later. */
    if (!core.watch || core.watch(item_changed, NULL) != 0) {
        g_warning("VorSync: item changes are not followed");
    }
}

VX_EXPORT void FM(module_shutdown)(void) {
    /* No change comes in once the file manager lets us go. */
    if (core.unwatch) {
        core.unwatch();
    }
    if (workers) {
        g_thread_pool_free(workers, FALSE, TRUE);
        workers = NULL;
    }
}

VX_EXPORT void FM(module_list_types)(const GType** types, int* count) {
    static GType list[1];
    list[0] = extension_type;
    *types = list;
    *count = extension_type ? 1 : 0;
}
