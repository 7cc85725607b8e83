// The file-manager extension interfaces that the shell modules serve and the
// shell harness (or a file manager's shim) calls: in-process class objects,
// overlay identifiers, extension initialisation with a folder and a drop's
// files, context menus over a menu model, and the copy hook. Declared by us,
// each with only the operations and values the modules use.
#pragma once

#include "platform/messages/Messages.h"
#include "platform/registry/Registry.h"
#include "vxlib/Include/VorBase.h"

// The ids are ours: these are stand-ins, not another system's interfaces.

// Class objects of an in-process server.
inline constexpr IID IID_IClassFactory = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E03}");
inline constexpr IID IID_IUnknown = GUID_NULL;
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = HRESULT(0x80040111u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = HRESULT(0x80040110u);

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// Overlay identifiers: asked for every item a folder view shows.
inline constexpr IID IID_IShellIconOverlayIdentifier =
    MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E04}");
inline constexpr DWORD ISIOI_ICONFILE = 1;
inline constexpr DWORD ISIOI_ICONINDEX = 2;

struct IShellIconOverlayIdentifier : IUnknown {
    virtual HRESULT IsMemberOf(const WCHAR* path, DWORD attributes) = 0;
    virtual HRESULT GetOverlayInfo(WCHAR* iconFile, int capacity, int* index, DWORD* flags) = 0;
    virtual HRESULT GetPriority(int* priority) = 0;
};

// A folder as the file manager names it (an item id list); here it carries
// the folder's path, empty for a folder without one.
struct ShellItemIdList {
    const WCHAR* path;
};

// The files of a selection or a drop (the file-drop format of the clipboard).
inline constexpr IID IID_IShellDropFiles = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E01}");
struct IShellDropFiles : IUnknown {
    // Fails when the object carries no file-drop data.
    virtual HRESULT GetFileCount(UINT* count) = 0;
    // The name at index into buffer (capacity characters with the
    // terminator); fails when it does not fit.
    virtual HRESULT GetFileName(UINT index, WCHAR* buffer, UINT capacity) = 0;
};

inline constexpr IID IID_IShellExtInit = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E05}");
struct IShellExtInit : IUnknown {
    virtual HRESULT Initialize(const ShellItemIdList* folder, IShellDropFiles* data, HKEY key) = 0;
};

// The menu a context menu handler fills: items by position, each with an id
// (none for an item that opens a submenu of its own), a text and an optional
// submenu.
inline constexpr IID IID_IShellMenu = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E02}");
struct IShellMenu : IUnknown {
    virtual HRESULT CreateSubmenu(IShellMenu** out) = 0;
    virtual HRESULT InsertItem(UINT position, UINT id, const WCHAR* text, IShellMenu* submenu) = 0;
    virtual UINT GetItemCount() = 0;
    // The picture beside the item at position: a picture file the menu shows
    // as it is, or, with pictureFile null, one the menu's owner has the
    // handler measure and draw (IContextMenu2), handing itemData back.
    virtual HRESULT SetItemBitmap(UINT position, const WCHAR* pictureFile, ULONG_PTR itemData) = 0;
};

inline constexpr UINT CMF_NORMAL = 0x0;
inline constexpr UINT CMF_VERBSONLY = 0x2;
inline constexpr UINT CMF_NOVERBS = 0x8;
inline constexpr UINT GCS_VERBA = 0x0;
inline constexpr UINT GCS_HELPTEXTA = 0x1;
inline constexpr UINT GCS_HELPTEXTW = 0x5;

// What the file manager hands InvokeCommand: verb is a command offset in its
// low word (high word 0), or else the address of a verb string.
struct ShellInvokeInfo {
    uintptr_t verb;
    HWND window;
};

inline constexpr IID IID_IContextMenu = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E06}");
struct IContextMenu : IUnknown {
    virtual HRESULT QueryContextMenu(IShellMenu* menu, UINT index, UINT firstId, UINT lastId,
                                     UINT flags) = 0;
    virtual HRESULT InvokeCommand(const ShellInvokeInfo* info) = 0;
    virtual HRESULT GetCommandString(uintptr_t id, UINT type, UINT* reserved, WCHAR* buffer,
                                     UINT capacity) = 0;
};

// An item the handler measures and draws itself (WM_MEASUREITEM and
// WM_DRAWITEM).
inline constexpr UINT ODT_MENU = 1;

struct MEASUREITEMSTRUCT {
    UINT CtlType;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};

// Where an item is drawn: the menu owner's surface of the item.
struct IShellMenuCanvas {
    // Draws the picture file scaled to width by height at (x, y) of the item.
    virtual BOOL DrawPicture(INT x, INT y, INT width, INT height, const WCHAR* pictureFile) = 0;

protected:
    ~IShellMenuCanvas() = default;
};

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT itemID;
    IShellMenuCanvas* canvas;
    ULONG_PTR itemData;
};

// Context menus whose items the menu's owner has the handler measure and
// draw: wParam is 0, lParam the MEASUREITEMSTRUCT or DRAWITEMSTRUCT.
inline constexpr IID IID_IContextMenu2 = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E08}");
struct IContextMenu2 : IContextMenu {
    virtual HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) = 0;
};
inline constexpr IID IID_IContextMenu3 = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E09}");
struct IContextMenu3 : IContextMenu2 {
    virtual HRESULT HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
};

// The copy hook: told of folder operations before they run.
inline constexpr IID IID_ICopyHookW = MakeGuid("{7A8C3E10-5B1D-4C62-9E0F-2D4A6B8C1E07}");
inline constexpr UINT FO_MOVE = 1;
inline constexpr UINT FO_COPY = 2;
inline constexpr UINT FO_DELETE = 3;
inline constexpr UINT FO_RENAME = 4;
inline constexpr UINT IDYES = 6;
struct ICopyHookW : IUnknown {
    virtual UINT CopyCallback(HWND window, UINT operation, UINT flags, const WCHAR* source,
                              DWORD sourceAttributes, const WCHAR* destination,
                              DWORD destinationAttributes) = 0;
};

// The exports of an in-process server module.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID classId, REFIID iid, void** out);
using PFN_DllCanUnloadNow = HRESULT (*)();
using PFN_DllRegisterServer = HRESULT (*)();
using PFN_DllInstall = HRESULT (*)(BOOL install, const WCHAR* commandLine);
