/* Loads a file manager's shim the way that file manager does and drives it
 * with file-info objects of its own, without a file manager:
 *
 *   vxshell_shimharness_<file manager> SHIM [--until EMBLEM] PATH...
 *
 * prints "types N", then "emblems PATH: E..." for each path once its answer
 * has come (asynchronously, on this program's main loop), then the menu the
 * shim offers for all the paths as "menu DEPTH LABEL" lines. Exit status 2
 * when an answer does not come within the guard.
 *
 * With --until it then prints "watching" and goes on: each time the shim
 * tells that an item changed, it prints "changed PATH" and the item's new
 * emblems, and it ends once an item shows EMBLEM (exit status 2 when none
 * does within the guard). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <stdio.h>

#include "shell/shims/FileManagerApi.h"

/* --- a file-info object: its path, and the emblems it is given ------------ */

typedef struct {
    GObject parent;
    gchar* path;
    GPtrArray* emblems;
} FakeFileInfo;

static void item_invalidated(FakeFileInfo* file);
typedef struct {
    GObjectClass parent;
} FakeFileInfoClass;

static char* fake_get_uri(FM_TYPE(FileInfo) * file) {
    return g_filename_to_uri(((FakeFileInfo*)file)->path, NULL, NULL);
}

static void fake_add_emblem(FM_TYPE(FileInfo) * file, const char* emblem) {
    g_ptr_array_add(((FakeFileInfo*)file)->emblems, g_strdup(emblem));
}

static void fake_invalidate(FM_TYPE(FileInfo) * file) {
    item_invalidated((FakeFileInfo*)file);
}

static void fake_iface_init(gpointer g_iface, gpointer data G_GNUC_UNUSED) {
    FM_FILE_INFO_IFACE* iface = g_iface;
    iface->get_uri = fake_get_uri;
    iface->add_emblem = fake_add_emblem;
    iface->invalidate_extension_info = fake_invalidate;
}

static void fake_file_info_init(FakeFileInfo* self) {
    self->emblems = g_ptr_array_new_with_free_func(g_free);
}
static void fake_file_info_class_init(FakeFileInfoClass* klass G_GNUC_UNUSED) {}
G_DEFINE_TYPE_WITH_CODE(FakeFileInfo, fake_file_info, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(FM_TYPE_FILE_INFO, fake_iface_init))

/* --- the type module the shim registers its type in ------------------------- */

typedef struct {
    GTypeModule parent;
} HarnessModule;
typedef struct {
    GTypeModuleClass parent;
} HarnessModuleClass;

static gboolean harness_load(GTypeModule* module G_GNUC_UNUSED) {
    return TRUE;
}
static void harness_unload(GTypeModule* module G_GNUC_UNUSED) {}
static void harness_module_init(HarnessModule* self G_GNUC_UNUSED) {}
static void harness_module_class_init(HarnessModuleClass* klass) {
    G_TYPE_MODULE_CLASS(klass)->load = harness_load;
    G_TYPE_MODULE_CLASS(klass)->unload = harness_unload;
}
G_DEFINE_TYPE(HarnessModule, harness_module, G_TYPE_TYPE_MODULE)

/* --- the file manager's side: its items by location -------------------------- */

/* How the extension library finds the file manager's item of a location; the
 * file manager sets it, and so does this program. */
extern FM_TYPE(FileInfo) * (*FM(file_info_getter))(GFile* location, gboolean create);

static GList* known_files;

static FM_TYPE(FileInfo) * find_file(GFile* location, gboolean create G_GNUC_UNUSED) {
    gchar* path = g_file_get_path(location);
    FM_TYPE(FileInfo)* found = NULL;
    for (GList* node = known_files; node && path && !found; node = node->next) {
        if (g_strcmp0(((FakeFileInfo*)node->data)->path, path) == 0) {
            found = g_object_ref(node->data);
        }
    }
    g_free(path);
    return found;
}

/* --- driving it --------------------------------------------------------------- */

static void mark_done(GClosure* closure, GValue* result G_GNUC_UNUSED, guint count G_GNUC_UNUSED,
                      const GValue* params G_GNUC_UNUSED, gpointer hint G_GNUC_UNUSED,
                      gpointer data G_GNUC_UNUSED) {
    *(gboolean*)closure->data = TRUE;
}

static gboolean give_up(gpointer data) {
    *(gboolean*)data = TRUE;
    return G_SOURCE_REMOVE;
}

static GObject* provider;
static const char* until_emblem;
static int watch_result = -1;

/* Asks the shim for the item's emblems as the file manager does, waiting for
 * an answer that comes later; FALSE when none comes within the guard. */
static gboolean ask(FakeFileInfo* file) {
    g_ptr_array_set_size(file->emblems, 0);
    gboolean done = FALSE;
    GClosure* closure = g_closure_new_simple(sizeof(GClosure), &done);
    g_closure_set_marshal(closure, mark_done);
    g_closure_ref(closure);
    g_closure_sink(closure);
    FM_TYPE(OperationHandle)* handle = NULL;
    const int result = FM(info_provider_update_file_info)(
        (FM_TYPE(InfoProvider)*)provider, (FM_TYPE(FileInfo)*)file, closure, &handle);
    if (result == FM_OPERATION_IN_PROGRESS) {
        gboolean expired = FALSE;
        const guint guard = g_timeout_add_seconds(60, give_up, &expired);
        while (!done && !expired) {
            g_main_context_iteration(NULL, TRUE);
        }
        if (!done) {
            g_closure_unref(closure);
            return FALSE;
        }
        g_source_remove(guard);
    }
    g_closure_unref(closure);
    printf("emblems %s:", file->path);
    for (guint e = 0; e < file->emblems->len; ++e) {
        printf(" %s", (const char*)g_ptr_array_index(file->emblems, e));
    }
    printf("\n");
    fflush(stdout);
    return TRUE;
}

static gboolean ask_again(gpointer data) {
    FakeFileInfo* file = data;
    if (!ask(file)) {
        watch_result = 2;
    }
    for (guint e = 0; until_emblem && e < file->emblems->len; ++e) {
        if (g_strcmp0(g_ptr_array_index(file->emblems, e), until_emblem) == 0) {
            watch_result = 0;
        }
    }
    g_object_unref(file);
    return G_SOURCE_REMOVE;
}

/* The shim tells that an item changed: it is asked again, as the file
 * manager would, once the shim's call has returned. */
static void item_invalidated(FakeFileInfo* file) {
    printf("changed %s\n", file->path);
    fflush(stdout);
    g_idle_add(ask_again, g_object_ref(file));
}

/* The shim's module_shutdown, called before the program ends as a file
 * manager lets its extensions go: threads of the shim and of its core must
 * not run on while the process is torn down. */
static void (*shim_shutdown)(void);

static int finish(int status) {
    shim_shutdown();
    return status;
}

int main(int argc, char** argv) {
    int first_path = 2;
    if (argc > 3 && g_strcmp0(argv[2], "--until") == 0) {
        until_emblem = argv[3];
        first_path = 4;
    }
    if (argc <= first_path) {
        fprintf(stderr, "usage: %s SHIM [--until EMBLEM] PATH...\n", argv[0]);
        return 1;
    }
    void* shim = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!shim) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    void (*initialize)(GTypeModule*) =
        (void (*)(GTypeModule*))dlsym(shim, FM_PREFIX "_module_initialize");
    void (*list_types)(const GType**, int*) =
        (void (*)(const GType**, int*))dlsym(shim, FM_PREFIX "_module_list_types");
    shim_shutdown = (void (*)(void))dlsym(shim, FM_PREFIX "_module_shutdown");
    if (!initialize || !list_types || !shim_shutdown) {
        fprintf(stderr, "not an extension of this file manager\n");
        return 1;
    }
    GTypeModule* module = g_object_new(harness_module_get_type(), NULL);
    g_type_module_use(module);
    initialize(module);
    const GType* types = NULL;
    int count = 0;
    list_types(&types, &count);
    printf("types %d\n", count);
    if (count < 1) {
        return finish(0);
    }
    provider = g_object_new(types[0], NULL);
    FM(file_info_getter) = find_file;

    GList* files = NULL;
    for (int i = first_path; i < argc; ++i) {
        FakeFileInfo* file = g_object_new(fake_file_info_get_type(), NULL);
        file->path = g_strdup(argv[i]);
        files = g_list_append(files, file);
        known_files = files;
        if (!ask(file)) {
            printf("no answer for %s\n", argv[i]);
            return finish(2);
        }
    }

    GList* items = FM(menu_provider_get_file_items)((FM_TYPE(MenuProvider)*)provider,
                                                    FM_MENU_WINDOW_VALUE files);
    /* Walk the items and their submenus, depth first. */
    GList* stack = NULL;
    for (GList* node = items; node; node = node->next) {
        stack = g_list_append(stack, g_object_ref(node->data));
        g_object_set_data(G_OBJECT(node->data), "vx-depth", GINT_TO_POINTER(0));
    }
    while (stack) {
        GObject* item = stack->data;
        stack = g_list_delete_link(stack, stack);
        gchar* label = NULL;
        FM_TYPE(Menu)* submenu = NULL;
        g_object_get(item, "label", &label, "menu", &submenu, NULL);
        const int depth = GPOINTER_TO_INT(g_object_get_data(item, "vx-depth"));
        printf("menu %d %s\n", depth, label ? label : "");
        g_free(label);
        /* Not every file manager's items still carry a picture. */
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(item), "icon")) {
            gchar* icon = NULL;
            g_object_get(item, "icon", &icon, NULL);
            if (icon) {
                gchar* name = g_path_get_basename(icon);
                printf("icon %d %s\n", depth, name);
                g_free(name);
            }
            g_free(icon);
        }
        if (submenu) {
            GList* children = FM(menu_get_items)(submenu);
            GList* reversed = g_list_reverse(g_list_copy(children));
            for (GList* child = reversed; child; child = child->next) {
                g_object_set_data(G_OBJECT(child->data), "vx-depth", GINT_TO_POINTER(depth + 1));
                stack = g_list_prepend(stack, g_object_ref(child->data));
            }
            g_list_free(reversed);
            FM(menu_item_list_free)(children);
            g_object_unref(submenu);
        }
        g_object_unref(item);
    }
    g_list_free_full(items, g_object_unref);
    fflush(stdout);
    if (until_emblem) {
        printf("watching\n");
        fflush(stdout);
        gboolean expired = FALSE;
        g_timeout_add_seconds(120, give_up, &expired);
        while (watch_result < 0 && !expired) {
            g_main_context_iteration(NULL, TRUE);
        }
        if (watch_result != 0) {
            printf("no change to %s\n", until_emblem);
            return finish(2);
        }
    }
    g_list_free_full(files, g_object_unref);
    return finish(0);
}
