/*
 * Offers the vault commands in the file manager's menu and carries them out. The calls build on
 * each other: Initialize stores the selected paths, QueryContextMenu classifies them, fills
 * m_targets and m_codes and hands out ids, and InvokeCommand turns an id's offset back into a
 * command through those two lists. Changing the order in which ids are given out therefore means
 * changing the decoding too. The vault settings are read again when a command runs, since they may
 * have changed while the menu was open. When the item has no bitmap, HandleMenuMsg2 draws the
 * icon.
 */
#include "shell/contextmenu/TarvoShellExt.h"

#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "include/MUIResourceLoader.h"
#include "include/TarvoUtilsFiles.h"
#include "include/UIUtils.h"
#include "include/VaultSettings.h"
#include "platform/files/Files.h"
#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "shell/common/ShellChannel.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxOSInfo.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

using vxLib::CVorPtr;

namespace {

const TraceSource kTrace = RegisterTraceSource("TarvoShellExtImpl");

constexpr const WCHAR* kCacheFolderName = u".kx.cache";
// The reply key of the page request: the page's address.
constexpr DWORD kSharePageUrlKey = 7;
constexpr UINT kUserNameChars = 256;

// The limit of 3 keeps the backslash of a drive root: "C:\" stays as it is, while "C:\A\" becomes
// "C:\A".
std::u16string WithoutTrailingBackslash(std::u16string path) {
    while (path.size() > 3 && path.back() == u'\\') {
        path.pop_back();
    }
    return path;
}

// "X:", "X:\", "\\server\share" (with or without its backslash), or "\".
bool IsRootPath(const std::u16string& path) {
    if (path == u"\\") {
        return true;
    }
    if ((path.size() == 2 || (path.size() == 3 && path[2] == u'\\')) && path[1] == u':') {
        return true;
    }
    // Searching backwards from position 0 tests the prefix only.
    if (path.rfind(u"\\\\", 0) != 0) {
        return false;
    }
    const size_t server = path.find(u'\\', 2);
    if (server == std::u16string::npos || server == 2) {
        return false;
    }
    // In "\\srv\share\" the backslash after the share is at 11, the last character, so it is a
    // root; in "\\srv\share\a" more text follows, so it is not.
    const size_t share = path.find(u'\\', server + 1);
    return share == std::u16string::npos || share == path.size() - 1;
}

std::u16string Trimmed(const std::u16string& text) {
    const size_t first = text.find_first_not_of(u" \t\r\n");
    if (first == std::u16string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(u" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Only the first %1 is replaced; a format without one comes back unchanged.
std::u16string InsertName(const std::u16string& format, const std::u16string& name) {
    std::u16string text = format;
    const size_t at = text.find(u"%1");
    if (at != std::u16string::npos) {
        text.replace(at, 2, name);
    }
    return text;
}

}  // namespace

std::u16string LoadMenuString(UINT id) {
    std::u16string text;
    LoadProductString(id, text);
    return text;
}

// The first vault that holds any selected path decides, and the flags describe that one path only;
// the rest of the selection may lie elsewhere. A result with found false means that no selected
// path is in a vault with a known folder.
SelectionClass ClassifySelection(const std::vector<ShellVault>& vaults,
                                 const std::vector<std::u16string>& selection) {
    SelectionClass result;
    for (const ShellVault& vault : vaults) {
        if (vault.syncFolder.empty()) {
            continue;
        }
        // Stripped so that the cache path is joined with a single backslash: "C:\V\" gives
        // "C:\V\.kx.cache".
        const std::u16string folder = WithoutTrailingBackslash(vault.syncFolder);
        const std::u16string cache = folder + u"\\" + kCacheFolderName;
        for (const std::u16string& path : selection) {
            if (!IsPathInVault(path, folder)) {
                continue;
            }
            result.found = true;
            result.account = vault.account;
            result.vault = vault.vault;
            // Both sides are compared without a trailing backslash, so "C:\V\" still counts as the
            // folder "C:\V".
            result.isSyncFolder = EqualsNoCase(WithoutTrailingBackslash(path), folder);
            result.inCacheFolder = IsPathInVault(path, cache);
            return result;
        }
    }
    return result;
}

TarvoShellExtImpl::TarvoShellExtImpl() : m_userSid(ShellUserSid()) {}

HRESULT TarvoShellExtImpl::Create(REFIID iid, void** out) {
    return CreateShellInstance<TarvoShellExtImpl>(iid, out);
}

HRESULT TarvoShellExtImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return E_POINTER;
    }
    *out = nullptr;
    // COM requires the same pointer for every IUnknown request on an object. There is more than
    // one interface base here, so one of them has to be chosen and kept.
    if (iid == IID_IUnknown || iid == IID_IShellExtInit) {
        *out = static_cast<IShellExtInit*>(this);
    } else if (iid == IID_IContextMenu || iid == IID_IContextMenu2 || iid == IID_IContextMenu3) {
        *out = static_cast<IContextMenu3*>(this);
    } else {
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT TarvoShellExtImpl::Initialize(const ShellItemIdList*, IShellDropFiles* data, HKEY) {
    UINT count = 0;
    if (!data || FAILED(data->GetFileCount(&count))) {
        return E_INVALIDARG;
    }
    try {
        m_selection.clear();
        // A name that cannot be fetched is left out and the others are kept; the call fails only
        // when no name remains.
        for (UINT i = 0; i < count; ++i) {
            WCHAR name[MAX_PATH] = {};
            if (SUCCEEDED(data->GetFileName(i, name, MAX_PATH))) {
                m_selection.emplace_back(name);
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return m_selection.empty() ? E_INVALIDARG : S_OK;
}

HRESULT TarvoShellExtImpl::BuildTargets(const std::vector<ShellVault>& vaults) {
    m_targets.clear();
    const std::u16string format = LoadMenuString(kIdsTargetLabel);
    for (const ShellVault& vault : vaults) {
        // Inactive vaults are skipped, so an index into m_targets is not an index into vaults. The
        // submenu and InvokeCommand both count in m_targets.
        if (vault.IsActive()) {
            m_targets.push_back(
                {Trimmed(InsertName(format, vault.name)), vault.account, vault.vault});
        }
    }
    return S_OK;
}

HRESULT TarvoShellExtImpl::QueryContextMenu(IShellMenu* menu, UINT index, UINT firstId, UINT lastId,
                                            UINT flags) {
    try {
        if (!menu || (flags & CMF_VERBSONLY) || m_selection.empty()) {
            return 1;
        }
        // One root anywhere in the selection is enough to leave the menu out.
        for (const std::u16string& path : m_selection) {
            if (IsRootPath(path)) {
                return 1;
            }
        }
        WCHAR startMenu[MAX_PATH] = {};
        if (!(flags & CMF_NOVERBS) &&
            SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_STARTMENU, nullptr, 0, startMenu)) &&
            EqualsNoCase(m_selection[0], startMenu)) {
            return 1;
        }
        std::vector<ShellVault> vaults;
        if (FAILED(ListUserVaults(m_userSid, vaults))) {
            return 1;
        }
        const SelectionClass where = ClassifySelection(vaults, m_selection);
        const bool single = m_selection.size() == 1;
        // The 0 for several items never reaches a page command, because pageable requires a single
        // item.
        const DWORD attributes = single ? GetFileAttributesW(m_selection[0].c_str()) : 0;
        const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
        // A path whose attributes cannot be read counts as a folder, so it can get the folder page
        // but not the file page.
        const bool isFolder = !exists || (attributes & FILE_ATTRIBUTE_DIRECTORY);
        const bool pageable = single && where.found && !where.inCacheFolder;
        // Copying is offered only when nothing selected is in a vault, while a page needs an item
        // that is. At most one of copy, filePage and folderPage is therefore true.
        const bool copy = !where.found;
        const bool filePage = pageable && !isFolder;
        const bool folderPage = pageable && isFolder && !where.isSyncFolder;

        BuildTargets(vaults);
        // The page commands also need at least one active vault, although they do not use
        // m_targets.
        if (m_targets.empty() || (!copy && !filePage && !folderPage)) {
            return 1;
        }
        // The ids needed: the commands, the submenu's items and the popup's own.
        const size_t needed = (copy ? (m_targets.size() >= 2 ? 1 + m_targets.size() : 1) : 0) +
                              (filePage ? 1 : 0) + (folderPage ? 1 : 0) + 1;
        // The first test keeps the unsigned subtraction from wrapping. Copying with three targets
        // needs 1 + 3 + 1 = 5 ids, so a firstId of 100 requires a lastId of at least 104.
        if (lastId < firstId || lastId - firstId + 1 < needed) {
            return 1;
        }
        // The texts come from the resource module: without it, no menu.
        const std::u16string title = LoadMenuString(kIdsMenuTitle);
        if (title.empty()) {
            return 1;
        }
        // From here on, the index in m_codes must equal id - firstId. Each id taken below is
        // paired with one push_back, except the popup's own id, which comes last and has no
        // command.
        m_codes.clear();
        if (FAILED(LoadMenuIcon())) {
            return 1;
        }
        CVorPtr<IShellMenu> popup;
        if (FAILED(menu->CreateSubmenu(&popup)) || !popup) {
            return 1;
        }
        UINT id = firstId;
        UINT position = 0;
        if (copy && m_targets.size() < 2) {
            popup->InsertItem(position++, id++, (LoadMenuString(kIdsCopyCommand) + title).c_str(),
                              nullptr);
            m_codes.push_back(kCommandCopy);
        } else if (copy) {
            CVorPtr<IShellMenu> targets;
            if (FAILED(popup->CreateSubmenu(&targets)) || !targets) {
                return 1;
            }
            // The parent takes its id before its items, so target i sits at offset i + 1, which is
            // what InvokeCommand expects. With firstId 100 and two targets, the parent is 100, the
            // items are 101 and 102, and the popup is 103.
            const UINT parentId = id++;
            m_codes.push_back(kCommandCopy);
            for (size_t i = 0; i < m_targets.size(); ++i) {
                targets->InsertItem(UINT(i), id++, m_targets[i].label.c_str(), nullptr);
                m_codes.push_back(kCommandCopy);
            }
            popup->InsertItem(position++, parentId, LoadMenuString(kIdsCopyCommand).c_str(),
                              targets);
        }
        if (filePage) {
            popup->InsertItem(position++, id++, LoadMenuString(kIdsOpenFilePage).c_str(), nullptr);
            m_codes.push_back(kCommandOpenFilePage);
        }
        if (folderPage) {
            popup->InsertItem(position++, id++, LoadMenuString(kIdsOpenFolderPage).c_str(),
                              nullptr);
            m_codes.push_back(kCommandOpenFolderPage);
        }
        // Clamped so that the position is that of the new item even when index lies past the end;
        // the bitmap calls below address the item by it.
        const UINT at = std::min(index, menu->GetItemCount());
        menu->InsertItem(at, id++, (title + u" ").c_str(), popup);
        // Without a bitmap of its own, the item's owner has this object
        // draw the icon.
        if (!m_menuBitmap.empty()) {
            menu->SetItemBitmap(at, m_menuBitmap.c_str(), 0);
        } else {
            menu->SetItemBitmap(at, nullptr, MenuIconData());
        }
        // The shell reads the success code as the number of ids used, so that the next handler
        // starts behind them. For the popup with two targets this is 104 - 100 = 4.
        return HRESULT(id - firstId);
    } catch (const std::exception&) {
        TraceError(kTrace, u"QueryContextMenu failed");
        return 1;
    }
}

HRESULT TarvoShellExtImpl::InvokeCommand(const ShellInvokeInfo* info) {
    // Only a numeric offset is accepted; by the shell's convention, a nonzero upper part means the
    // verb was given by name.
    if (!info || (info->verb >> 16) != 0) {
        return E_INVALIDARG;
    }
    const size_t offset = info->verb & 0xFFFF;
    // This also refuses the popup's own id, whose offset is exactly m_codes.size().
    if (offset >= m_codes.size()) {
        return E_INVALIDARG;
    }
    try {
        switch (m_codes[offset]) {
            case kCommandCopy: {
                // Offset 0 is either the single copy command or the submenu's parent, and both
                // stand for the first target. Submenu items start at offset 1, so offset 2 gives
                // m_targets[1].
                const size_t target = offset == 0 ? 0 : offset - 1;
                if (target >= m_targets.size()) {
                    return E_UNEXPECTED;
                }
                return CopyToSyncFolder(target);
            }
            // Both commands run the same way: the request carries the path and does not say
            // whether it is a file or a folder.
            case kCommandOpenFilePage:
            case kCommandOpenFolderPage:
                return OpenServicePage();
            default:
                return E_FAIL;
        }
    } catch (const std::exception&) {
        TraceError(kTrace, u"InvokeCommand failed");
        return E_OUTOFMEMORY;
    }
}

HRESULT TarvoShellExtImpl::GetCommandString(uintptr_t, UINT type, UINT*, WCHAR* buffer,
                                            UINT capacity) {
    // Only the help text is answered; any other request is refused rather
    // than answered with a buffer the caller would read unwritten.
    if (type != GCS_HELPTEXTW) {
        return E_INVALIDARG;
    }
    if (!buffer || capacity == 0) {
        return E_INVALIDARG;
    }
    const std::u16string text = LoadMenuString(kIdsMenuTitle);
    // One place is kept for the null, so a capacity of 4 takes three characters. Capacity 0 has to
    // be refused above, or the subtraction would wrap to a huge length.
    const size_t length = std::min(text.size(), size_t(capacity - 1));
    std::copy_n(text.begin(), length, buffer);
    buffer[length] = 0;
    return S_OK;
}

// This older form of the call has no way to return a result, so the value is dropped.
HRESULT TarvoShellExtImpl::HandleMenuMsg(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = FALSE;
    return HandleMenuMsg2(message, wParam, lParam, &result);
}

HRESULT TarvoShellExtImpl::HandleMenuMsg2(UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
    LRESULT handled = FALSE;
    if (message == WM_MEASUREITEM) {
        // Room for the icon beside the text.
        if (auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)) {
            item->itemWidth += 4;
            item->itemHeight = std::max(item->itemHeight, kMenuIconSize);
        }
        handled = TRUE;
    } else if (message == WM_DRAWITEM) {
        auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
        // The item data is the address of this object's m_menuIcon, which tells its item apart
        // from those of other handlers. It matches only while this same object is alive.
        if (item && item->canvas && item->itemData == MenuIconData() && !m_menuIcon.empty()) {
            item->canvas->DrawPicture(2, 1, kMenuIconSize, kMenuIconSize, m_menuIcon.c_str());
        }
        handled = TRUE;
    }
    if (result) {
        *result = handled;
    }
    return S_OK;
}

// A failed lookup leaves m_menuIcon empty, so the next call tries again; QueryContextMenu shows no
// menu in that case.
HRESULT TarvoShellExtImpl::LoadMenuIcon() {
    if (m_menuIcon.empty()) {
        const CResourceModule* module = ProductResourceLoader().GetResourceModule();
        std::u16string file;
        if (!module || !module->GetPicturePath(kIdiMenuIcon, file)) {
            TraceError(kTrace, u"the menu icon %u cannot be loaded", kIdiMenuIcon);
            return E_FAIL;
        }
        m_menuIcon = file;
    }
    // Menus that show pictures of their own take the icon's picture as it
    // is: the file carries its own transparency.
    if (m_menuBitmap.empty() && vxLib::COSInfo::IsWindowsVista(true)) {
        m_menuBitmap = m_menuIcon;
    }
    return S_OK;
}

HRESULT TarvoShellExtImpl::CopyToSyncFolder(size_t target) {
    if (m_targets.empty() || target >= m_targets.size()) {
        return E_FAIL;
    }
    const CopyTarget& chosen = m_targets[target];
    CVaultSettings settings(m_userSid.c_str(), chosen.account.c_str(), chosen.vault.c_str());
    std::u16string folder;
    // The folder is read now rather than kept from the menu, so a change made in between is
    // respected.
    const HRESULT hr = settings.GetSyncFolderPath(folder);
    if (FAILED(hr) || folder.empty()) {
        // An empty folder can come with a success code, which must not be returned as if the copy
        // had been made.
        return FAILED(hr) ? hr : E_FAIL;
    }
    const HostPathResult destination = WindowsPathToHost(folder);
    if (!destination.Ok()) {
        return HRESULT_FROM_WIN32(destination.error);
    }
    // One bad item does not stop the others. The failure is reported at the end, and the items
    // already copied stay.
    bool failed = false;
    for (const std::u16string& path : m_selection) {
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;  // gone since the selection was made
        }
        const HostPathResult source = WindowsPathToHost(path);
        if (!source.Ok()) {
            failed = true;
            continue;
        }
        const std::filesystem::path from(source.hostPath);
        // Only the last component is kept: /a/b/c.txt copied into /v becomes /v/c.txt.
        const std::filesystem::path to =
            std::filesystem::path(destination.hostPath) / from.filename();
        std::error_code error;
        // An item of that name in the folder is kept: nothing is overwritten.
        if (std::filesystem::exists(to, error)) {
            TraceWarning(kTrace, u"copy: the target already has %s", path.c_str());
            failed = true;
            continue;
        }
        // Without the recursive option, the subfolders of a selected folder would be left out. The
        // overload with an error code reports file system errors there instead of throwing, so the
        // loop can go on.
        std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, error);
        if (error) {
            TraceError(kTrace, u"copy of %s failed", path.c_str());
            failed = true;
        }
    }
    return failed ? E_FAIL : S_OK;
}

HRESULT TarvoShellExtImpl::OpenServicePage() {
    if (m_selection.size() != 1) {
        return E_FAIL;
    }
    CVorPtr<IVorDataObject> request;
    // A failed creation shows up in the null test further down, before the first value is set.
    request.Attach(vxLib::CreateKeyValueCollection());
    WCHAR userName[kUserNameChars + 1] = {};
    DWORD size = kUserNameChars + 1;
    // The user name is not essential: when it cannot be read, an empty one is sent.
    if (!GetUserNameW(userName, &size)) {
        userName[0] = 0;
    }
    // The request is keyed by number: 0 the SID, 5 the user name, 6 the path, and below 1 the
    // account and 2 the vault. Both ends of the channel have to agree on these.
    if (!request || !request->SetStringW(0, m_userSid.c_str()) ||
        !request->SetStringW(5, userName) || !request->SetStringW(6, m_selection[0].c_str())) {
        return E_OUTOFMEMORY;
    }
    std::vector<ShellVault> vaults;
    HRESULT hr = ListUserVaults(m_userSid, vaults);
    if (FAILED(hr)) {
        return hr;
    }
    const SelectionClass where = ClassifySelection(vaults, m_selection);
    // The item may have left the vault since the menu was shown; there is then no page to open,
    // and this is not treated as an error.
    if (!where.found) {
        return S_OK;
    }
    if (!request->SetStringW(1, where.account.c_str()) ||
        !request->SetStringW(2, where.vault.c_str())) {
        return E_OUTOFMEMORY;
    }
    CVorPtr<IVorIpc> ipc;
    if (FAILED(hr = CreateBoundedIpc(&ipc))) {
        return hr;
    }
    CVorPtr<IVorIpcChannel> channel;
    // A connection that reports success but yields no channel is turned into E_FAIL.
    if (FAILED(hr = ipc->Connect(kServerChannelName, &channel)) || !channel) {
        return FAILED(hr) ? hr : E_FAIL;
    }
    CVorPtr<IVorBase> answer;
    hr = channel->Send(kCmdGetSharePage, request, &answer);
    // Closed before hr is tested, so the channel is released after a failed send too.
    channel->Close();
    if (FAILED(hr)) {
        return hr;
    }
    CVorPtr<IVorDataObject> reply;
    WCHAR url[2048] = {};
    if (!answer || !vxLib::QueryInto(answer.Get(), IID_IVorDataObject, reply) ||
        !reply->GetStringW(kSharePageUrlKey, url, sizeof(url))) {
        return E_FAIL;
    }
    return NS_TARVO_UTILS::GoToURL(url) ? S_OK : E_FAIL;
}
