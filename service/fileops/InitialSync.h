// The base of the scanners that compare a vault's sync folder with the
// server's view of it: the vault's identity, relative path keys, and the walk
// of the sync folder into a tree of nodes (every file hashed).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/fileops/FileFolderInfo.h"
#include "service/fileops/FileFolderOperationsManager.h"
#include "vxlib/Include/VorNodeBank.h"

#pragma GCC visibility push(hidden)

// One file or folder of either side.
struct CSyncNode {
    std::u16string Name;
    // The files directly inside a folder.
    std::list<std::shared_ptr<CSyncNode>> Children;
    uint64_t ServerId = 0;
    uint64_t ServerParentId = 0;
    uint64_t Size = 0;
    // Below the sync folder: folders \a\b\, files \a\b\name.
    std::u16string RelativePath;
    std::u16string ParentRelativePath;
    std::u16string FullPath;
    // Empty for folders and for a file that could not be read.
    std::u16string Hash;
    uint32_t Revision = 0;
    uint8_t IsFolder = 0;
    int32_t Permissions = 0;
    uint8_t Shared = 0;
    // The reconciliation's records of the item: work on the server (up) and
    // work on the disk (down).
    std::vector<CFileFolderInfo> UpList;
    std::vector<CFileFolderInfo> DownList;
};

using SyncNodeMap = std::map<std::u16string, std::shared_ptr<CSyncNode>>;

class CInitialSync {
public:
    using SyncFolderReader = CFileFolderOperationsManager::SyncFolderReader;

    CInitialSync();
    virtual ~CInitialSync();
    CInitialSync(const CInitialSync&) = delete;
    CInitialSync& operator=(const CInitialSync&) = delete;

    virtual bool Run() = 0;

    // The manager and the cache stay referenced until destruction; a missing
    // sync folder is traced and left empty.
    void Init(const std::u16string& userSid, const std::u16string& accountId,
              const std::u16string& vaultId, IFileFolderOperationsManager* manager,
              IVorNodeBank* cache);
    void SetSyncFolderReader(SyncFolderReader reader);

    // The path below the sync folder with a leading backslash (and a trailing
    // one when asked); the sync folder itself is "\". Only a leading sync
    // folder is cut off, compared as the platform compares paths.
    std::u16string NormalizePath(const std::u16string& path, bool trailing) const;
    // Walks the folder into nodes, each also put in the map by relative path.
    void BuildLocalTree(const std::u16string& folderPath, const std::u16string& name,
                        const std::shared_ptr<CSyncNode>& parent, SyncNodeMap& nodes);

    const std::u16string& GetSyncFolder() const { return m_syncFolder; }
    const std::shared_ptr<CSyncNode>& GetLocalRoot() const { return m_localRoot; }

protected:
    virtual bool RunFolderPass() = 0;
    virtual bool RunFilePass() = 0;

    IFileFolderOperationsManager* m_manager = nullptr;
    IVorNodeBank* m_cache = nullptr;
    std::u16string m_syncFolder;
    std::u16string m_machineId;
    std::u16string m_userSid, m_accountId, m_vaultId;
    std::shared_ptr<CSyncNode> m_localRoot;
    std::shared_ptr<CSyncNode> m_serverRoot;
    std::list<CFileFolderInfo::ServiceItem> m_files, m_folders;

private:
    SyncFolderReader m_syncFolderReader;
};

#pragma GCC visibility pop
