// The folder browser of the main window: the user picks a new folder for a
// vault; the dialog's OK is enabled only for a folder that can hold a vault.
#pragma once

#include <string>

#include "platform/messages/Messages.h"

#pragma GCC visibility push(hidden)

inline constexpr int CSIDL_DRIVES = 0x0011;

// Kinds of volume, as the drive-type query answers them.
enum UIDriveType : UINT {
    kDriveUnknown = 0,
    kDriveNoRootDir = 1,
    kDriveRemovable = 2,
    kDriveFixed = 3,
    kDriveRemote = 4,
    kDriveCdRom = 5,
    kDriveRamDisk = 6,
};

class UIFolderBrowseHelper;

// The dialog that shows the folders: it preselects the initial folder,
// asks the helper on every selection whether OK may be enabled, and gives
// the folder chosen (false for Cancel). The session's display or a test
// provides it; without one nothing can be chosen.
using UIFolderDialog = bool (*)(void* context, HWND owner, const std::u16string& title,
                                UIFolderBrowseHelper& helper, std::u16string& chosen);
void SetUIFolderDialog(UIFolderDialog dialog, void* context);
bool HasUIFolderDialog();
// The kind of the volume that holds a Windows-form path.
using UIDriveTypeQuery = UINT (*)(const std::u16string& path);
void SetUIDriveTypeQuery(UIDriveTypeQuery query);

class UIFolderBrowseHelper {
public:
    UIFolderBrowseHelper(const WCHAR* userSid, const WCHAR* vaultId);

    // Only the computer's root (the drives) is known; false for any other.
    bool SetRoot(int csidl);
    // Non-zero with the chosen folder in path.
    int Browse(HWND owner, const WCHAR* initialFolder, std::u16string& path);

    // What the dialog calls on its start and on each selection (an empty
    // path for an item that is no folder of the file system).
    const std::u16string& GetInitialFolder() const { return m_initialFolder; }
    bool IsAcceptable(const std::u16string& path) const;

private:
    std::u16string m_initialFolder;
    bool m_hasRoot = false;
    std::u16string m_userSid;
    std::u16string m_vaultId;
};

#pragma GCC visibility pop
