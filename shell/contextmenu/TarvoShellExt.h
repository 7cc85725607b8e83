// The context menu: one popup item for files, folders and shortcuts that
// copies the selection into a vault's folder, or opens the service's web page
// of one item inside a vault's folder.
#pragma once

#include <string>
#include <vector>

#include "shell/common/ShellModule.h"
#include "shell/common/ShellVaults.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_TarvoShellExtImpl = MakeGuid("{8C10E8D5-495E-4EEA-B134-71A36F157365}");
// The service's command that answers a path's web page (reply key 7).
inline constexpr GUID kCmdGetSharePage = MakeGuid("{7BD01917-BB50-4396-853D-79A9AAE45444}");
inline constexpr const WCHAR* kServerChannelName = u"TARVOSERVERCHANNEL";

// Texts of the menu, by resource id.
inline constexpr UINT kIdsMenuTitle = 124;
inline constexpr UINT kIdsCopyCommand = 142;
inline constexpr UINT kIdsOpenFilePage = 144;
inline constexpr UINT kIdsTargetLabel = 148;
inline constexpr UINT kIdsOpenFolderPage = 168;
// The menu's icon, by resource id.
inline constexpr UINT kIdiMenuIcon = 158;
// The size an item's icon is drawn at, and where in the item.
inline constexpr UINT kMenuIconSize = 16;
// The text of a resource id; empty for an unknown one.
std::u16string LoadMenuString(UINT id);

enum ContextMenuCommand : uint32_t {
    kCommandCopy = 0,
    kCommandOpenFilePage = 1,
    kCommandOpenFolderPage = 3,
};

// Where the selection lies.
struct SelectionClass {
    bool found = false;
    std::u16string account;
    std::u16string vault;
    bool isSyncFolder = false;
    bool inCacheFolder = false;
};
SelectionClass ClassifySelection(const std::vector<ShellVault>& vaults,
                                 const std::vector<std::u16string>& selection);

struct CopyTarget {
    std::u16string label;
    std::u16string account;
    std::u16string vault;
};

class TarvoShellExtImpl final : public CShellObject, public IShellExtInit, public IContextMenu3 {
public:
    TarvoShellExtImpl();
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    HRESULT Initialize(const ShellItemIdList* folder, IShellDropFiles* data, HKEY key) override;
    HRESULT QueryContextMenu(IShellMenu* menu, UINT index, UINT firstId, UINT lastId,
                             UINT flags) override;
    HRESULT InvokeCommand(const ShellInvokeInfo* info) override;
    HRESULT GetCommandString(uintptr_t id, UINT type, UINT* reserved, WCHAR* buffer,
                             UINT capacity) override;
    HRESULT HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) override;
    HRESULT HandleMenuMsg2(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    static HRESULT Create(REFIID iid, void** out);

private:
    HRESULT BuildTargets(const std::vector<ShellVault>& vaults);
    HRESULT CopyToSyncFolder(size_t target);
    HRESULT OpenServicePage();
    HRESULT LoadMenuIcon();
    // The item data that names this object's menu icon to the menu's owner.
    ULONG_PTR MenuIconData() const { return reinterpret_cast<ULONG_PTR>(&m_menuIcon); }

    std::u16string m_userSid;
    std::vector<std::u16string> m_selection;
    std::vector<CopyTarget> m_targets;
    std::vector<uint32_t> m_codes;
    // Picture files of the resource module, found once per object.
    std::u16string m_menuIcon;
    std::u16string m_menuBitmap;
};

#pragma GCC visibility pop
