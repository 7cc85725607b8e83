/*
 * Lets the user pick a folder for a vault through a dialog that is plugged in from outside, and
 * decides which folders will do. Browse loads the title, runs the registered dialog and checks the
 * choice again; the dialog gets the helper itself, so it can put the same IsAcceptable question
 * during selection. The dialog and its context are process-wide and guarded by one lock, while the
 * drive-type query is a replaceable atomic function pointer.
 */
#include "ui/windows/UIFolderBrowseHelper.h"

#include <sys/statfs.h>

#include <atomic>
#include <mutex>
#include <new>

#include "include/SyncFolderUtils.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/trace/Trace.h"
#include "ui/windows/UIStrings.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("UIFolderBrowseHelper");

std::mutex g_dialogLock;
UIFolderDialog g_dialog = nullptr;
void* g_dialogContext = nullptr;

// The file-system kind of the mount that holds the path: network file
// systems are remote, disc file systems CD-ROMs, memory ones RAM disks.
UINT QueryDriveType(const std::u16string& path) {
    // statfs needs a host path, so the Windows form is mapped first. A path that cannot be mapped
    // or examined becomes kDriveNoRootDir, which IsAcceptable refuses.
    const HostPathResult host = WindowsPathToHost(path);
    struct statfs info {};
    if (!host.Ok() || statfs(host.hostPath.c_str(), &info) != 0) {
        return kDriveNoRootDir;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x6969:      // nfs
        case 0xFF534D42:  // cifs
        case 0xFE534D42:  // smb2
        case 0x517B:      // smb
        // Every FUSE mount counts as remote, even one backed by a local disc, so folders on it are
        // refused.
        case 0x65735546:  // fuse
            return kDriveRemote;
        case 0x9660:      // iso9660
        case 0x15013346:  // udf
            return kDriveCdRom;
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
            return kDriveRamDisk;
        default:
            return kDriveFixed;
    }
}

std::atomic<UIDriveTypeQuery> g_driveType{&QueryDriveType};

}  // namespace

// Both values change under one lock, so Browse cannot pair a new dialog with the context of an
// earlier one.
void SetUIFolderDialog(UIFolderDialog dialog, void* context) {
    std::lock_guard guard(g_dialogLock);
    g_dialog = dialog;
    g_dialogContext = context;
}

bool HasUIFolderDialog() {
    std::lock_guard guard(g_dialogLock);
    return g_dialog != nullptr;
}

void SetUIDriveTypeQuery(UIDriveTypeQuery query) {
    // Null brings back the built-in statfs query, so the pointer that IsAcceptable calls is never
    // null.
    g_driveType = query ? query : &QueryDriveType;
}

UIFolderBrowseHelper::UIFolderBrowseHelper(const WCHAR* userSid, const WCHAR* vaultId)
    : m_userSid(userSid ? userSid : u""), m_vaultId(vaultId ? vaultId : u"") {}

bool UIFolderBrowseHelper::SetRoot(int csidl) {
    m_hasRoot = csidl == CSIDL_DRIVES;
    if (!m_hasRoot) {
        TraceError(kTrace, u"SetRoot: folder %d is not known", csidl);
    }
    return m_hasRoot;
}

int UIFolderBrowseHelper::Browse(HWND owner, const WCHAR* initialFolder, std::u16string& path) {
    // Cleared first, so each return of 0 below leaves the caller with an empty path.
    path.clear();
    if (!initialFolder) {
        TraceError(kTrace, u"Browse: no initial folder");
        return 0;
    }
    m_initialFolder = initialFolder;
    std::u16string title;
    if (!LoadLocalizedString(kIdsChooseFolder, title)) {
        TraceError(kTrace, u"Browse: no title");
        return 0;
    }
    UIFolderDialog dialog = nullptr;
    void* context = nullptr;
    {
        // The pair is copied under the lock and called after it is freed: the dialog may stay open
        // for long, and it could not call HasUIFolderDialog while this thread held the mutex.
        std::lock_guard guard(g_dialogLock);
        dialog = g_dialog;
        context = g_dialogContext;
    }
    if (!dialog) {
        TraceWarning(kTrace, u"Browse: no folder dialog on this display");
        return 0;
    }
    std::u16string chosen;
    if (!dialog(context, owner, title, *this, chosen)) {
        return 0;
    }
    // The dialog's OK was enabled only for an acceptable folder; a choice that
    // is not one anymore (the folder went meanwhile) is refused here too.
    if (!IsAcceptable(chosen)) {
        TraceWarning(kTrace, u"Browse: the choice is not acceptable");
        return 0;
    }
    path = chosen;
    return 1;
}

bool UIFolderBrowseHelper::IsAcceptable(const std::u16string& path) const {
    try {
        if (path.empty()) {
            return false;
        }
        // With either id empty the check against other vaults is skipped, and only the folder and
        // its volume decide.
        if (!m_userSid.empty() && !m_vaultId.empty() &&
            IsFolderUsedByOtherVault(m_userSid.c_str(), m_vaultId.c_str(), path)) {
            return false;
        }
        // A path that cannot be read is no folder either.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return false;
        }
        // Fixed discs, RAM disks and unknown kinds pass. For example, a folder on tmpfs gives
        // kDriveRamDisk and is accepted, while one on nfs gives kDriveRemote and is refused.
        switch (g_driveType.load()(path)) {
            case kDriveNoRootDir:
            case kDriveRemovable:
            case kDriveRemote:
            case kDriveCdRom:
                return false;
            default:
                return true;
        }
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"IsAcceptable: out of memory");
        return false;
    }
}
