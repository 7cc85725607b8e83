/* The extension interface of the file manager a shim or its harness is
 * built for (VX_SHIM_NAUTILUS, VX_SHIM_CAJA or VX_SHIM_NEMO): the three
 * differ in their prefix, a few type names and the menu call's window. */
#ifndef VX_FILE_MANAGER_API_H
#define VX_FILE_MANAGER_API_H

#if defined(VX_SHIM_NAUTILUS)
#include <nautilus-extension.h>
/* The argument is pasted onto the prefix: FM(file_info_get_name) becomes
   nautilus_file_info_get_name, and FM_TYPE(FileInfo) becomes NautilusFileInfo. */
#define FM(name) nautilus_##name
#define FM_TYPE(name) Nautilus##name
#define FM_OPERATION_COMPLETE NAUTILUS_OPERATION_COMPLETE
#define FM_OPERATION_IN_PROGRESS NAUTILUS_OPERATION_IN_PROGRESS
#define FM_TYPE_INFO_PROVIDER NAUTILUS_TYPE_INFO_PROVIDER
#define FM_TYPE_MENU_PROVIDER NAUTILUS_TYPE_MENU_PROVIDER
#define FM_MENU_WINDOW_ARG
#define FM_MENU_WINDOW_VALUE
#define FM_PREFIX "nautilus"
/* The structure names have their own macros because their endings differ between the file
   managers, Interface or Iface, and FM_TYPE cannot supply that. */
#define FM_INFO_IFACE NautilusInfoProviderInterface
#define FM_MENU_IFACE NautilusMenuProviderInterface
#define FM_FILE_INFO_IFACE NautilusFileInfoInterface
#define FM_TYPE_FILE_INFO NAUTILUS_TYPE_FILE_INFO
/* GObject type names must be unique within a process, so each build has its own. */
#define FM_EXTENSION_TYPE_NAME "VorSyncNautilusExtension"
#elif defined(VX_SHIM_CAJA)
#include <libcaja-extension/caja-file-info.h>
#include <libcaja-extension/caja-menu.h>
#include <libcaja-extension/caja-info-provider.h>
#include <libcaja-extension/caja-menu-provider.h>
#define FM(name) caja_##name
#define FM_TYPE(name) Caja##name
#define FM_OPERATION_COMPLETE CAJA_OPERATION_COMPLETE
#define FM_OPERATION_IN_PROGRESS CAJA_OPERATION_IN_PROGRESS
#define FM_TYPE_INFO_PROVIDER CAJA_TYPE_INFO_PROVIDER
#define FM_TYPE_MENU_PROVIDER CAJA_TYPE_MENU_PROVIDER
/* The trailing comma belongs to the macro: it is written directly before the next parameter, and
   where the macro is empty, as for Nautilus, no stray comma remains. */
#define FM_MENU_WINDOW_ARG GtkWidget *window G_GNUC_UNUSED,
/* The caller's counterpart of the parameter above, again with its own comma. Both must be empty or
   both filled, or the argument counts would differ. */
#define FM_MENU_WINDOW_VALUE NULL,
#define FM_PREFIX "caja"
#define FM_INFO_IFACE CajaInfoProviderIface
#define FM_MENU_IFACE CajaMenuProviderIface
#define FM_FILE_INFO_IFACE CajaFileInfoIface
#define FM_TYPE_FILE_INFO CAJA_TYPE_FILE_INFO
#define FM_EXTENSION_TYPE_NAME "VorSyncCajaExtension"
#elif defined(VX_SHIM_NEMO)
#include <libnemo-extension/nemo-file-info.h>
#include <libnemo-extension/nemo-menu.h>
#include <libnemo-extension/nemo-info-provider.h>
#include <libnemo-extension/nemo-menu-provider.h>
#define FM(name) nemo_##name
#define FM_TYPE(name) Nemo##name
#define FM_OPERATION_COMPLETE NEMO_OPERATION_COMPLETE
#define FM_OPERATION_IN_PROGRESS NEMO_OPERATION_IN_PROGRESS
#define FM_TYPE_INFO_PROVIDER NEMO_TYPE_INFO_PROVIDER
#define FM_TYPE_MENU_PROVIDER NEMO_TYPE_MENU_PROVIDER
#define FM_MENU_WINDOW_ARG GtkWidget *window G_GNUC_UNUSED,
#define FM_MENU_WINDOW_VALUE NULL,
#define FM_PREFIX "nemo"
#define FM_INFO_IFACE NemoInfoProviderIface
#define FM_MENU_IFACE NemoMenuProviderIface
/* Nemo mixes the endings: Iface for the two providers above, but Interface for the file info.
   Copying the Caja spelling here would not compile. */
#define FM_FILE_INFO_IFACE NemoFileInfoInterface
#define FM_TYPE_FILE_INFO NEMO_TYPE_FILE_INFO
#define FM_EXTENSION_TYPE_NAME "VorSyncNemoExtension"
#else
#error "build with VX_SHIM_NAUTILUS, VX_SHIM_CAJA or VX_SHIM_NEMO"
#endif

#endif
