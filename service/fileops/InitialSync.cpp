/*
 * Prepares one vault for a scan and turns its sync folder on disk into a tree of nodes that can be
 * matched with the server's items by relative path. Init must come first: it loads the sync
 * folder, whose stored form ends in a backslash, and path normalization and the tree walk both
 * rely on that form. The walk goes depth first, hashes the files it keeps and enters its nodes in
 * the caller's map.
 */
#include "service/fileops/InitialSync.h"

#include "include/TarvoUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/fileops/PathFilter.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("InitialSync");

}  // namespace

CInitialSync::CInitialSync() : m_syncFolderReader(&ReadSyncFolderFromSettings) {}

CInitialSync::~CInitialSync() {
    if (m_manager) {
        m_manager->Release();
    }
    if (m_cache) {
        m_cache->Release();
    }
}

// Takes effect only if called before Init, which is where the reader runs.
void CInitialSync::SetSyncFolderReader(SyncFolderReader reader) {
    m_syncFolderReader = std::move(reader);
}

void CInitialSync::Init(const std::u16string& userSid, const std::u16string& accountId,
                        const std::u16string& vaultId, IFileFolderOperationsManager* manager,
                        IVorNodeBank* cache) {
    m_userSid = userSid;
    m_accountId = accountId;
    m_vaultId = vaultId;
    m_localRoot.reset();
    m_serverRoot.reset();
    m_files.clear();
    m_folders.clear();
    const HRESULT read = m_syncFolderReader({userSid, accountId, vaultId}, m_syncFolder);
    if (FAILED(read) || m_syncFolder.empty()) {
        TraceError(kTrace, u"No sync folder for vault %s (0x%08X)", vaultId.c_str(),
                   uint32_t(read));
        // A failed read may have left text behind; an empty folder makes NormalizePath cut no
        // prefix.
        m_syncFolder.clear();
    }
    if (!NS_TARVO_UTILS::GetMachineId(m_machineId)) {
        TraceError(kTrace, u"The machine id cannot be read");
    }
    if (!m_syncFolder.empty() && m_syncFolder.back() != u'\\') {
        m_syncFolder += u'\\';
    }
    m_manager = manager;
    // This reference is paired with the Release in the destructor; a null manager or cache is
    // accepted.
    if (m_manager) {
        m_manager->AddRef();
    }
    m_cache = cache;
    if (m_cache) {
        m_cache->AddRef();
    }
}

std::u16string CInitialSync::NormalizePath(const std::u16string& path, bool trailing) const {
    std::u16string result = path;
    for (char16_t& c : result) {
        c = c == u'/' ? u'\\' : c;
    }
    const size_t length = m_syncFolder.size();
    if (length != 0) {
        // The sync folder's own path has no trailing backslash in it.
        const std::u16string_view folder(m_syncFolder.data(), length - 1);
        const bool isFolder = EqualsNoCase(result, folder);
        const bool isBelow =
            result.size() >= length && EqualsNoCase(std::u16string_view(result).substr(0, length),
                                                    std::u16string_view(m_syncFolder));
        if (isFolder) {
            result = u"\\";
        } else if (isBelow) {
            result = u"\\" + result.substr(length);
        }
    }
    if (trailing && !result.empty() && result.back() != u'\\') {
        result += u'\\';
    }
    if (!result.empty() && result.front() != u'\\') {
        result.insert(result.begin(), u'\\');
    }
    return result;
}

void CInitialSync::BuildLocalTree(const std::u16string& folderPath, const std::u16string& name,
                                  const std::shared_ptr<CSyncNode>& parent, SyncNodeMap& nodes) {
    auto folder = std::make_shared<CSyncNode>();
    folder->Name = name;
    folder->RelativePath = NormalizePath(folderPath, true);
    folder->FullPath = folderPath;
    folder->IsFolder = 1;
    if (parent) {
        folder->ParentRelativePath = parent->RelativePath;
    } else {
        // Set before the exclusion test, so an excluded top folder is still the local root, though
        // it is absent from the map.
        m_localRoot = folder;
    }
    if (GetPathFilter().IsExcludedOrTooLong(folderPath, true)) {
        TraceInfo(kTrace, u"Excluded folder %s", folderPath.c_str());
        // Nothing below an excluded folder is visited.
        return;
    }
    nodes[folder->RelativePath] = folder;
    std::vector<std::u16string> folders, files;
    NS_TARVO_UTILS::ListFolder(folderPath.c_str(), false, folders, files);
    for (const std::u16string& child : folders) {
        // Subfolders are not added to Children; they are tied to their parent by
        // ParentRelativePath and the map.
        BuildLocalTree(child, child.substr(child.find_last_of(u'\\') + 1), folder, nodes);
    }
    for (const std::u16string& fullPath : files) {
        if (GetPathFilter().IsExcludedOrTooLong(fullPath, false)) {
            TraceInfo(kTrace, u"Excluded file %s", fullPath.c_str());
            continue;
        }
        auto file = std::make_shared<CSyncNode>();
        file->Name = fullPath.substr(fullPath.find_last_of(u'\\') + 1);
        file->RelativePath = folder->RelativePath + file->Name;
        file->FullPath = fullPath;
        if (ComputeFileSha256(fullPath, file->Hash) != FILE_HASH_OK) {
            TraceError(kTrace, u"No hash of %s", fullPath.c_str());
            // The file keeps its node, so it still counts as present on disk, with an empty hash
            // marking it unreadable.
            file->Hash.clear();
        }
        ULONGLONG sizeBytes = 0;
        if (NS_TARVO_UTILS::GetFileSize64(fullPath.c_str(), sizeBytes)) {
            file->Size = sizeBytes;
        }
        folder->Children.push_back(file);
        nodes[file->RelativePath] = file;
    }
}
