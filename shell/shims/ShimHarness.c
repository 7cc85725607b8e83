/* Loads a file manager's shim the way that file manager does and drives it
 * with file-info objects of its own, without a file manager:
 *
 *   vxshell_shimharness_<file manager> SHIM PATH...
 *
 * prints "types N", then "emblems PATH: E..." for each path once its answer
 * has come (asynchronously, on this program's main loop), then the menu the
 * shim offers for all the paths as "menu DEPTH LABEL" lines. Exit status 2
 * when an answer does not come within the guard. */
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
typedef struct {
    GObjectClass parent;
} FakeFileInfoClass;

static char* fake_get_uri(FM_TYPE(FileInfo) * file) {
    return g_filename_to_uri(((FakeFileInfo*)file)->path, NULL, NULL);
}

static void fake_add_emblem(FM_TYPE(FileInfo) * file, const char* emblem) {
    g_ptr_array_add(((FakeFileInfo*)file)->emblems, g_strdup(emblem));
}

static void fake_iface_init(gpointer g_iface, gpointer data G_GNUC_UNUSED) {
    FM_FILE_INFO_IFACE* iface = g_iface;
    iface->get_uri = fake_get_uri;
    iface->add_emblem = fake_add_emblem;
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

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s SHIM PATH...\n", argv[0]);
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
    if (!initialize || !list_types) {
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
        return 0;
    }
    GObject* provider = g_object_new(types[0], NULL);

    GList* files = NULL;
    for (int i = 2; i < argc; ++i) {
        FakeFileInfo* file = g_object_new(fake_file_info_get_type(), NULL);
        file->path = g_strdup(argv[i]);
        files = g_list_append(files, file);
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
                printf("no answer for %s\n", argv[i]);
                return 2;
            }
            g_source_remove(guard);
        }
        g_closure_unref(closure);
        printf("emblems %s:", argv[i]);
        for (guint e = 0; e < file->emblems->len; ++e) {
            printf(" %s", (const char*)g_ptr_array_index(file->emblems, e));
        }
        printf("\n");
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
    g_list_free_full(files, g_object_unref);
    fflush(stdout);
    return 0;
}
