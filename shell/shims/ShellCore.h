/* The extensions' core for the Linux file managers' shims: it loads the
 * overlay and context-menu modules of the installation it lies in, and
 * answers with host paths in plain C, so that a shim needs nothing of ours
 * but this header. Every call that reaches the service is bounded in time;
 * shims still make them off their file manager's thread. */
#ifndef VX_SHELL_CORE_H
#define VX_SHELL_CORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* What an item shows. */
enum { VXSHELL_NONE = 0, VXSHELL_SYNCED = 1, VXSHELL_PENDING = 2 };

/* 0 when the modules loaded; safe to call again. */
int vxshell_open(void);
/* The overlay of an item, by its host path. */
int vxshell_path_state(const char* hostPath);

/* The context menu for a selection; null when it offers nothing. Items come
 * in display order: depth 0 is the popup's title, 1 its commands, 2 the items
 * of a command's submenu; offset is the command to invoke, -1 for an item
 * that only opens a submenu. */
typedef struct vxshell_menu vxshell_menu;
vxshell_menu* vxshell_menu_build(const char* const* hostPaths, int count);
int vxshell_menu_count(const vxshell_menu* menu);
int vxshell_menu_item(const vxshell_menu* menu, int index, int* depth, int* offset,
                      const char** label);
/* The host path of the picture the item shows; null for none. */
const char* vxshell_menu_item_icon(const vxshell_menu* menu, int index);
/* The command's result (0 or a failure code). */
int vxshell_menu_invoke(vxshell_menu* menu, int offset);
void vxshell_menu_free(vxshell_menu* menu);

/* Told that an item's emblem may have changed (folder: the items below it
 * too), by host path, on a thread of the core. */
typedef void (*vxshell_changed_fn)(const char* hostPath, int folder, void* context);
/* From now on changed hears of the overlays' settings changes and of the
 * service's item changes; 0 when both are followed. Called once. */
int vxshell_watch(vxshell_changed_fn changed, void* context);
/* Stops what vxshell_watch started; once it returns, changed is not called
 * again. For a file manager that unloads its extensions, or exits. */
void vxshell_unwatch(void);

/* The function table a shim looks up by name. */
typedef int (*vxshell_open_fn)(void);
typedef int (*vxshell_path_state_fn)(const char*);
typedef vxshell_menu* (*vxshell_menu_build_fn)(const char* const*, int);
typedef int (*vxshell_menu_count_fn)(const vxshell_menu*);
typedef int (*vxshell_menu_item_fn)(const vxshell_menu*, int, int*, int*, const char**);
typedef const char* (*vxshell_menu_item_icon_fn)(const vxshell_menu*, int);
typedef int (*vxshell_menu_invoke_fn)(vxshell_menu*, int);
typedef void (*vxshell_menu_free_fn)(vxshell_menu*);
typedef int (*vxshell_watch_fn)(vxshell_changed_fn, void*);
typedef void (*vxshell_unwatch_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
