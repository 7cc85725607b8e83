#include "service/cache/NodeBankRef.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "include/EventLogWriter.h"
#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/files/Files.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("NodeBankRef");

namespace kavora = vxschema::kavora;
using ServiceItem = CNodeBankRef::ServiceItem;

bool IsType(const ServiceItem& item, kavora::ChangeType type) {
    return item.change_type() == type;
}

bool IsMoveOrRename(const ServiceItem& item) {
    return IsType(item, kavora::MOVED) || IsType(item, kavora::RENAMED);
}

std::u16string_view FolderOf(std::u16string_view path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash);
}

// A download takes the server's newest revision, which may also have renamed
// or moved the file: its row then holds that revision at the old name or in
// the old folder. The folder goes by the server's ids where both sides name
// one, else by path: the vault's root has id 0, as has a parent not known.
bool HoldsListedPlace(CFileFolderOperation* row, const ServiceItem& entry,
                      const std::u16string& listedPath) {
    if (CompareNoCase(row->GetName(), Utf8ToWide(entry.name())) != 0) {
        return false;
    }
    const uint64_t parent = entry.parent_serviceitem_id();
    if (parent != 0 && row->GetServerParentId() != 0) {
        return row->GetServerParentId() == parent;
    }
    return FolderOf(row->GetPath()) == FolderOf(listedPath);
}

// A download takes the newest revision, so the rows may be past a move or
// rename that they do not show yet. The move still holds when the item
// stays where it put it in every later entry of the listing.
bool StaysAtPlace(const std::vector<ServiceItem>& list, const ServiceItem& move) {
    return std::none_of(list.begin(), list.end(), [&](const ServiceItem& entry) {
        return entry.id() == move.id() && entry.revision() > move.revision() &&
               entry.path() != move.path();
    });
}

size_t Depth(const std::string& path) {
    return size_t(std::count(path.begin(), path.end(), '\\'));
}

// A name as the file system would take it: no separator, no colon, no
// control character, not "." or "..".
bool IsPlainName(std::u16string_view name) {
    if (name == u"." || name == u"..") {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](char16_t c) {
        return c == u'\\' || c == u'/' || c == u':' || c < 0x20;
    });
}

// The command a client's own pending change would have queued for an item
// that the server now reports with this change type; CMD_NONE when none.
int32_t OwnCommandFor(int32_t changeType, bool folder) {
    switch (changeType) {
        case kavora::CREATED:
            return folder ? CMD_SERVER_FOLDER_CREATE : CMD_UPLOAD_NEW_FILE;
        case kavora::RENAMED:
            return folder ? CMD_SERVER_FOLDER_RENAME : CMD_SERVER_FILE_RENAME;
        case kavora::UPDATED:
            return folder ? CMD_NONE : CMD_UPLOAD_CHANGED_FILE;
        case kavora::MOVED:
            return folder ? CMD_SERVER_FOLDER_MOVE : CMD_SERVER_FILE_MOVE;
        case kavora::DELETED:
            return folder ? CMD_SERVER_FOLDER_DELETE : CMD_SERVER_FILE_DELETE;
        default:
            return CMD_NONE;
    }
}

}  // namespace

CNodeBankRef::CNodeBankRef(IVorNodeBank* cache, IFileFolderOperationsManager* manager)
    : m_cache(cache), m_manager(manager) {
    if (m_cache) {
        m_cache->AddRef();
    } else {
        TraceError(kTrace, u"No cache for the listing merge");
    }
    if (m_manager) {
        m_manager->AddRef();
    }
}

// Tickets in the order the turns were asked for; the holder's thread may ask
// again while it holds its turn.
struct CNodeBankRef::CListingTurn::CQueue {
    std::mutex lock;
    std::condition_variable turnPassed;
    uint64_t nextTicket = 0;
    uint64_t serving = 0;
    std::thread::id holder;
    int32_t depth = 0;
};

CNodeBankRef::CListingTurn::CListingTurn(const std::u16string& userSid,
                                         const std::u16string& vaultId) {
    // One queue per vault for the life of the service: a few per account.
    static std::mutex registryLock;
    static std::map<std::u16string, std::unique_ptr<CQueue>> queues;
    {
        std::lock_guard guard(registryLock);
        auto& queue = queues[userSid + u'\\' + vaultId];
        if (!queue) {
            queue = std::make_unique<CQueue>();
        }
        m_queue = queue.get();
    }
    std::unique_lock guard(m_queue->lock);
    if (m_queue->depth > 0 && m_queue->holder == std::this_thread::get_id()) {
        ++m_queue->depth;
        return;
    }
    const uint64_t ticket = m_queue->nextTicket++;
    m_queue->turnPassed.wait(guard, [&] { return m_queue->serving == ticket; });
    m_queue->holder = std::this_thread::get_id();
    m_queue->depth = 1;
}

CNodeBankRef::CListingTurn::~CListingTurn() {
    std::lock_guard guard(m_queue->lock);
    if (--m_queue->depth > 0) {
        return;
    }
    m_queue->holder = std::thread::id();
    ++m_queue->serving;
    m_queue->turnPassed.notify_all();
}

CNodeBankRef::~CNodeBankRef() {
    if (m_manager) {
        m_manager->Release();
    }
    if (m_cache) {
        m_cache->Release();
    }
}

bool CNodeBankRef::ToLocalPath(const std::string& serverPath, const std::string& name,
                               const std::u16string& syncFolder, std::u16string& localPath) {
    localPath.clear();
    const std::u16string path = Utf8ToWide(serverPath);
    const std::u16string leaf = Utf8ToWide(name);
    // Listing paths are '/'-separated below the vault's root and start with
    // one '/'. Anything else (another root, a drive, a share, a backslash,
    // a climbing or empty segment) could name a place outside the folder.
    if (path.empty() || path[0] != u'/' || (!name.empty() && leaf.empty())) {
        return false;
    }
    if (!leaf.empty() && !IsPlainName(leaf)) {
        return false;
    }
    std::u16string relative = path.substr(1);
    while (!relative.empty() && relative.back() == u'/') {
        relative.pop_back();
    }
    if (relative.empty()) {
        return false;  // the vault's root is the sync folder itself
    }
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find(u'/', start);
        if (end == std::u16string::npos) {
            end = relative.size();
        }
        if (!IsPlainName(std::u16string_view(relative).substr(start, end - start)) ||
            end == start) {
            return false;
        }
        start = end + 1;
    }
    std::replace(relative.begin(), relative.end(), u'/', u'\\');
    if (syncFolder.empty() || syncFolder.back() != u'\\') {
        return false;
    }
    std::u16string local = syncFolder + relative;
    const CStringW folder(syncFolder.substr(0, syncFolder.size() - 1).c_str());
    if (!IsSameOrSubPath(CStringW(local.c_str()), folder) ||
        !HasNoDotSegments(CStringW(relative.c_str()))) {
        return false;
    }
    localPath = std::move(local);
    return true;
}

void CNodeBankRef::ToLocalPaths(ServiceItemList& list, const std::u16string& syncFolder) const {
    ServiceItemList kept;
    kept.reserve(list.size());
    for (ServiceItem& entry : list) {
        std::u16string local;
        if (!ToLocalPath(entry.path(), entry.name(), syncFolder, local)) {
            const std::u16string path = Utf8ToWide(entry.path());
            const std::u16string name = Utf8ToWide(entry.name());
            TraceError(kTrace, u"Listing entry %I64u refused: path %s, name %s", entry.id(), path,
                       name);
            LogEventInformation(u"Refused a server item outside the sync folder: id %I64u, path %s",
                                entry.id(), path);
            continue;
        }
        entry.set_path(WideToUtf8(local));
        kept.push_back(std::move(entry));
    }
    list.swap(kept);
}

bool CNodeBankRef::IsServerItemKnown(uint64_t serverId, bool folder) {
    if (!m_cache) {
        TraceWarning(kTrace, u"No cache: %I64u taken as known", serverId);
        return true;
    }
    RowHolder ref;
    const HRESULT hr =
        folder ? m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, ref.row, true)
               : m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, ref.row, true);
    return SUCCEEDED(hr) && ref.row->HasServerPath();
}

void CNodeBankRef::CollapseEntries(ServiceItemList& list, bool folder) {
    // Positions of each id, in list order; ids taken in ascending order.
    std::map<uint64_t, std::vector<size_t>> groups;
    for (size_t i = 0; i < list.size(); ++i) {
        groups[list[i].id()].push_back(i);
    }
    std::vector<bool> removed(list.size(), false);
    for (const auto& group : groups) {
        // Named, not bound: the lambda below captures the positions.
        const uint64_t id = group.first;
        const std::vector<size_t>& positions = group.second;
        if (positions.size() < 2) {
            continue;
        }
        const bool known = IsServerItemKnown(id, folder) || IsOwnCreation(list, positions, folder);
        struct Collected {
            uint32_t revision;
            int32_t changeType;
        };
        std::vector<Collected> collected;
        for (const size_t i : positions) {
            const ServiceItem& entry = list[i];
            if (known || IsType(entry, kavora::DELETED) || IsType(entry, kavora::RESTORED)) {
                if (IsMoveOrRename(entry)) {
                    collected.push_back({entry.revision(), entry.change_type()});
                }
            } else {
                collected.push_back({entry.revision(), kavora::CREATED});
                if (IsMoveOrRename(entry) || IsType(entry, kavora::MOVE_RENAMED)) {
                    m_createdAndMoved.insert(id);
                }
            }
        }
        if (collected.empty()) {
            continue;
        }
        // Equal revisions keep their listing order, so the latest listed wins.
        std::stable_sort(
            collected.begin(), collected.end(),
            [](const Collected& a, const Collected& b) { return a.revision < b.revision; });
        auto firstWith = [&](uint32_t revision) -> ServiceItem* {
            for (const size_t i : positions) {
                if (!removed[i] && list[i].revision() == revision) {
                    return &list[i];
                }
            }
            return nullptr;
        };
        for (size_t c = 0; c + 1 < collected.size(); ++c) {
            for (const size_t i : positions) {
                if (!removed[i] && list[i].revision() == collected[c].revision) {
                    TraceVerbose(kTrace, u"Entry %I64u revision %u folded", id, list[i].revision());
                    removed[i] = true;
                    break;
                }
            }
        }
        if (ServiceItem* last = firstWith(collected.back().revision)) {
            TraceVerbose(kTrace, u"Entry %I64u revision %u stands as change %d", id,
                         last->revision(), collected.back().changeType);
            last->set_change_type(static_cast<kavora::ChangeType>(collected.back().changeType));
        }
    }
    ServiceItemList kept;
    kept.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        if (!removed[i]) {
            kept.push_back(std::move(list[i]));
        }
    }
    list.swap(kept);
}

void CNodeBankRef::PairSharedMoves(ServiceItemList& list, std::map<uint64_t, uint32_t>& moves,
                                   bool folder) {
    // The deleted shared entries by id, in list order.
    std::unordered_map<uint64_t, std::vector<size_t>> deleted;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].shared() && IsType(list[i], kavora::DELETED)) {
            deleted[list[i].id()].push_back(i);
        }
    }
    std::set<uint64_t> dropDeleted;
    for (ServiceItem& entry : list) {
        if (!entry.shared() ||
            !(IsType(entry, kavora::CREATED) || IsType(entry, kavora::RENAMED))) {
            continue;
        }
        const auto found = deleted.find(entry.id());
        if (found == deleted.end()) {
            continue;
        }
        for (const size_t i : found->second) {
            const ServiceItem& gone = list[i];
            if (gone.revision() != entry.revision() || gone.path() == entry.path()) {
                continue;
            }
            if (IsServerItemKnown(entry.id(), folder)) {
                if (IsType(entry, kavora::CREATED)) {
                    TraceInfo(kTrace, u"Shared item %I64u moved", entry.id());
                    entry.set_change_type(kavora::MOVED);
                }
                dropDeleted.insert(entry.id());
            } else {
                TraceInfo(kTrace, u"Shared item %I64u listed at two paths but not known",
                          entry.id());
            }
            moves.emplace(entry.id(), entry.revision());
            break;
        }
    }
    if (dropDeleted.empty()) {
        return;
    }
    ServiceItemList kept;
    kept.reserve(list.size());
    for (ServiceItem& entry : list) {
        if (IsType(entry, kavora::DELETED) && dropDeleted.erase(entry.id()) != 0) {
            TraceVerbose(kTrace, u"Deleted entry of moved shared item %I64u dropped", entry.id());
            continue;
        }
        kept.push_back(std::move(entry));
    }
    list.swap(kept);
}

void CNodeBankRef::CollectDeletedIds(const ServiceItemList& list, std::set<uint64_t>& ids) {
    for (const ServiceItem& entry : list) {
        if (IsType(entry, kavora::DELETED) || entry.deleted()) {
            ids.insert(entry.id());
        }
    }
}

// An item whose first listed change is our upload of it, still in flight
// (its rows are not written yet): the changes after it are of our item, and
// fold as a known item's do. Folded as a new item's they would make it
// anew at its last place, a second copy beside ours.
bool CNodeBankRef::IsOwnCreation(const ServiceItemList& list, const std::vector<size_t>& positions,
                                 bool folder) {
    const auto first = std::min_element(
        positions.begin(), positions.end(),
        [&](size_t a, size_t b) { return list[a].revision() < list[b].revision(); });
    return first != positions.end() && IsType(list[*first], kavora::CREATED) &&
           IsOwnQueuedChange(list[*first], folder, 0);
}

bool CNodeBankRef::FindCreatedEntry(const ServiceItemList& list, uint64_t id, ServiceItem& out) {
    for (const ServiceItem& entry : list) {
        if (entry.id() == id && IsType(entry, kavora::CREATED)) {
            out = entry;
            return true;
        }
    }
    return false;
}

CFileFolderOperation* CNodeBankRef::FindPendingOfItem(const ServiceItem& entry, bool folder,
                                                      uint64_t localId, bool& byPath) {
    CFileFolderOperation* pending = nullptr;
    byPath = true;
    if (m_manager->FindOperation(Utf8ToWide(entry.path()), &pending) == FFOM_FOUND && pending) {
        return pending;
    }
    // Renamed or moved here again while our change of it was on its way: the
    // item's row is no longer at the place the server reports.
    byPath = false;
    if (folder && localId == 0 &&
        m_manager->FindCreationSentTo(Utf8ToWide(entry.path()), &pending) == FFOM_FOUND &&
        pending) {
        return pending;
    }
    RowHolder local;
    if (localId == 0 || !local.row ||
        FAILED(folder ? m_cache->GetFolderById(localId, m_vaultId, m_userSid, local.row, false)
                      : m_cache->GetFileById(localId, m_vaultId, m_userSid, local.row, false)) ||
        !local.row->HasServerPath() ||
        m_manager->FindOperation(local.row->GetPath(), &pending) != FFOM_FOUND) {
        return nullptr;
    }
    return pending;
}

bool CNodeBankRef::OurNewFileUploadRuns(const ServiceItem& entry) {
    bool byPath = true;
    CFileFolderOperation* pending = FindPendingOfItem(entry, false, 0, byPath);
    if (!pending) {
        return false;
    }
    CFileFolderCommand front;
    const bool uploading = byPath && pending->PeekCommandIfAny(front) &&
                           front.GetType() == CMD_UPLOAD_NEW_FILE && front.IsStarted();
    pending->Release();
    return uploading;
}

bool CNodeBankRef::MadeByOurRunningUpload(const ServiceItem& deleted, bool folder,
                                          const ServiceItemList& list) {
    if (folder || !m_manager) {
        return false;
    }
    // The record first, one read like the entry's own: the listing is only
    // searched for the creation when our upload runs there, so a listing of
    // many short-lived items stays linear.
    ServiceItem created;
    if (!OurNewFileUploadRuns(deleted) || !FindCreatedEntry(list, deleted.id(), created) ||
        created.path() != deleted.path()) {
        return false;
    }
    TraceInfo(kTrace, u"%s: made by our upload and deleted on the server at once",
              Utf8ToWide(deleted.path()));
    return true;
}

bool CNodeBankRef::IsOwnQueuedChange(const ServiceItem& entry, bool folder, uint64_t localId) {
    if (!m_manager) {
        return false;
    }
    bool byPath = true;
    CFileFolderOperation* pending = FindPendingOfItem(entry, folder, localId, byPath);
    if (!pending) {
        return false;
    }
    const std::list<CFileFolderCommand> queue = pending->CopyCommands();
    const std::u16string sentHash = pending->GetSentHash();
    const bool sentThere = pending->WasSentTo(Utf8ToWide(entry.path()));
    pending->Release();
    if (queue.empty()) {
        return false;
    }
    const int32_t own = OwnCommandFor(entry.change_type(), folder);
    if (own == CMD_NONE) {
        TraceVerbose(kTrace, u"No own change gives change %d", int32_t(entry.change_type()));
        return false;
    }
    const int32_t front = queue.front().GetType();
    // A move or rename is ours at a place one of ours sent the item to,
    // whichever of our moves and renames is at the front (the server may
    // report the one before it late), also while that one still waits for
    // its thread: taken for theirs, the report would turn a rename queued
    // behind our move back to the place the move left. Found by its id only
    // (the item has moved here since), another move of it is theirs, and
    // other work is ours only once our command has gone to the server.
    const bool placeChange =
        entry.change_type() == kavora::MOVED || entry.change_type() == kavora::RENAMED;
    const bool placeCommand =
        folder ? front == CMD_SERVER_FOLDER_MOVE || front == CMD_SERVER_FOLDER_RENAME
               : front == CMD_SERVER_FILE_MOVE || front == CMD_SERVER_FILE_RENAME;
    if (placeChange && placeCommand && sentThere) {
        return true;
    }
    if (!byPath && (placeChange || !queue.front().IsStarted())) {
        return false;
    }
    if (front != own) {
        return false;
    }
    if (own != CMD_UPLOAD_CHANGED_FILE || !entry.has_hash() || entry.hash().empty()) {
        return true;
    }
    // An edit on the server right after our upload went up finds the upload
    // still at the front: only content that we sent is our own change. The
    // disk may hold a later edit by now, so it is not asked.
    return !sentHash.empty() && HashStringsEqual(Utf8ToWide(entry.hash()), sentHash);
}

bool CNodeBankRef::ReadCacheRow(uint64_t serverId, bool folder, CFileFolderOperation* row) {
    const HRESULT server =
        folder ? m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, row, true)
               : m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, row, true);
    if (SUCCEEDED(server) && row->HasServerPath()) {
        return true;
    }
    TraceVerbose(kTrace, u"No server row of %I64u; the local one is asked", serverId);
    const HRESULT local =
        folder ? m_cache->GetFolderByServerId(serverId, m_vaultId, m_userSid, row, false)
               : m_cache->GetFileByServerId(serverId, m_vaultId, m_userSid, row, false);
    return SUCCEEDED(local) && row->HasServerPath();
}

namespace {

// Whether the file holds what the server's row says the server has, at the
// place the server has it. The listing may name that place before the rows
// do: our move of the file reached the server, which then deleted it there,
// before our command had written its rows. The file's hash is given when it
// was read already.
bool HoldsServersCopy(CFileFolderOperation* local, CFileFolderOperation* server,
                      const std::u16string* listedPlace, std::u16string hash = {}) {
    if (!server || !server->HasServerPath() || server->GetHash().empty()) {
        return false;
    }
    if (server->GetPath() != local->GetPath() &&
        !(listedPlace && EqualsNoCase(*listedPlace, local->GetPath()))) {
        return false;
    }
    return (!hash.empty() || ComputeFileSha256(local->GetPath(), hash) == FILE_HASH_OK) &&
           HashStringsEqual(hash, server->GetHash());
}

// A file row whose file on the disk was changed, renamed or made since the
// row was last in step with the server. Out of step for work that changed
// nothing (a save of the same content reported late) it holds the server's
// copy, when the server's row is given.
bool FileHasUnsentChange(CFileFolderOperation* local, CFileFolderOperation* server = nullptr,
                         const std::u16string* listedPlace = nullptr) {
    FileIdentity identity;
    if (GetFileIdentityW(local->GetPath(), identity) != ERROR_SUCCESS) {
        return false;  // nothing on the disk to lose
    }
    const int32_t state = local->GetState();
    const bool inStep = state == NODEBANK_STATE_IN_STEP || state == NODEBANK_STATE_SKIPPED ||
                        state == NODEBANK_STATE_DELETE;
    if (!inStep || local->GetServerId() == 0) {
        return !HoldsServersCopy(local, server, listedPlace);
    }
    if (identity.lastWriteTime == local->GetOsUpdatedAt()) {
        return false;
    }
    // Written since, but a save of the same content changes nothing the
    // server has not seen.
    std::u16string hash;
    if (ComputeFileSha256(local->GetPath(), hash) != FILE_HASH_OK) {
        return true;
    }
    if (!local->GetHash().empty() && HashStringsEqual(hash, local->GetHash())) {
        return false;
    }
    // Nor does a file that holds the server's copy: the server's deletion of
    // it, accepted already, has written the listed item into the local row.
    return !HoldsServersCopy(local, server, listedPlace, hash);
}

}  // namespace

// A row is out of step also while the server's own change of the file (a
// move, a rename or a download from there) waits to be applied here, and
// the file on the disk may be that download's already. With only such work
// queued the deletion queues behind it: the deletion's command keeps a file
// whose content is not what the rows last saw.
bool CNodeBankRef::OnlyServerWorkPending(CFileFolderOperation* local) {
    if (!m_manager || local->GetServerId() == 0) {
        return false;
    }
    CFileFolderOperation* pending = nullptr;
    if (m_manager->FindOperation(local->GetPath(), &pending) != FFOM_FOUND || !pending) {
        return false;
    }
    const std::list<CFileFolderCommand> queue = pending->CopyCommands();
    pending->Release();
    // A record with nothing left is ending its last command, its rows still
    // being written: the deletion joins it, and its command keeps the file
    // aside when it does not hold the server's copy then.
    if (queue.empty()) {
        return true;
    }
    return std::all_of(queue.begin(), queue.end(), [](const auto& command) {
        const int32_t type = command.GetType();
        return type == CMD_LOCAL_FILE_MOVE || type == CMD_LOCAL_FILE_RENAME ||
               type == CMD_DOWNLOAD_CHANGED_FILE || type == CMD_DOWNLOAD_NEW_FILE;
    });
}

bool CNodeBankRef::HasUnsentLocalChanges(CFileFolderOperation* row, bool folder) {
    RowHolder local;
    const HRESULT read =
        folder ? m_cache->GetFolderById(row->GetLocalId(), m_vaultId, m_userSid, local.row, false)
               : m_cache->GetFileById(row->GetLocalId(), m_vaultId, m_userSid, local.row, false);
    if (FAILED(read)) {
        return true;
    }
    if (!local.row->HasServerPath()) {
        return false;
    }
    if (!folder) {
        return FileRowHasUnsentChange(local.row);
    }
    if (GetFileAttributesW(local.row->GetPath().c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    NodeBankOperationMap below;
    const HRESULT listed = m_cache->GetDescendants(local.row->GetPath().c_str(), below, false);
    bool changed = FAILED(listed);
    for (auto& [path, item] : below) {
        if (!changed && !item->IsFolder()) {
            // The listing of descendants is brief: the whole row is read.
            RowHolder file;
            // A file keeps its folder as it would keep itself: not when out
            // of step only for the server's own work on it (its download
            // still coming), nor when it holds the server's copy.
            // Nor a new file the server had from our upload and deleted
            // with the folder, the answer still on its way here.
            changed = FAILED(m_cache->GetFileByPath(path.c_str(), file.row, false)) ||
                      (file.row->HasServerPath() && FileRowHasUnsentChange(file.row) &&
                       !MadeAndDeletedWithOurUpload(path));
        }
        item->Release();
    }
    return changed;
}

bool CNodeBankRef::MadeAndDeletedWithOurUpload(const std::u16string& path) {
    const auto listed = m_madeAndDeletedFiles.find(path);
    if (listed == m_madeAndDeletedFiles.end() || !m_manager ||
        !OurNewFileUploadRuns(listed->second)) {
        return false;
    }
    TraceInfo(kTrace, u"%s: made by our upload and deleted on the server with its folder", path);
    return true;
}

bool CNodeBankRef::FileRowHasUnsentChange(CFileFolderOperation* local) {
    RowHolder server;
    const bool serverRead = SUCCEEDED(
        m_cache->GetFileById(local->GetLocalId(), m_vaultId, m_userSid, server.row, true));
    const auto deleted = m_deletedFilePlaces.find(local->GetServerId());
    const std::u16string* listedPlace =
        deleted == m_deletedFilePlaces.end() ? nullptr : &deleted->second;
    if (!FileHasUnsentChange(local, serverRead ? server.row : nullptr, listedPlace) ||
        OnlyServerWorkPending(local)) {
        return false;
    }
    // Our upload may have reached the server, and the server deleted what it
    // sent, before the upload wrote its rows: the file then holds the content
    // the server deleted, nothing it has not seen.
    const auto deletedHash = m_deletedFileHashes.find(local->GetServerId());
    std::u16string hash;
    return deletedHash == m_deletedFileHashes.end() ||
           ComputeFileSha256(local->GetPath(), hash) != FILE_HASH_OK ||
           !HashStringsEqual(hash, deletedHash->second);
}

void CNodeBankRef::MergeEntry(ServiceItem v, bool folder, const ServiceItemList& list,
                              const std::set<uint64_t>& deletedIds,
                              const std::map<uint64_t, uint32_t>& sharedMoves,
                              RecordList& records) {
    const std::u16string path = Utf8ToWide(v.path());
    if (folder) {
        v.set_type(kavora::FOLDER);
    }
    if (v.deleted()) {
        v.set_change_type(kavora::DELETED);
    }
    RowHolder w;
    const bool found = ReadCacheRow(v.id(), folder, w.row);
    if (!found) {
        TraceVerbose(kTrace, u"%s (%I64u) not in the cache", path, v.id());
    }
    const bool isDeleted = IsType(v, kavora::DELETED);
    if (found && v.has_revision() && w.row->GetRevision() >= v.revision()) {
        const bool samePath = w.row->GetPath() == path;
        if (isDeleted && w.row->GetVaultId() != Utf8ToWide(std::to_string(v.service_id()))) {
            if (!samePath) {
                TraceInfo(kTrace, u"Deletion of %s in another vault skipped", path);
                return;
            }
        } else if (v.shared()) {
            if ((w.row->GetRevision() == v.revision() && samePath) ||
                w.row->GetRevision() > v.revision()) {
                TraceVerbose(kTrace, u"Shared %s already at revision %u", path,
                             w.row->GetRevision());
                return;
            }
        } else if (!folder &&
                   (IsMoveOrRename(v) || IsType(v, kavora::MOVE_RENAMED) ||
                    (IsType(v, kavora::CREATED) && m_createdAndMoved.count(v.id()) != 0)) &&
                   (w.row->GetRevision() == v.revision() || StaysAtPlace(list, v)) &&
                   !HoldsListedPlace(w.row, v, path)) {
            TraceInfo(kTrace, u"%s: revision %u came down without its move or rename", path,
                      v.revision());
            // Made known by its download since the listing was folded (which
            // then took the newest revision at the creation's place), the
            // file goes where the listing puts it.
            if (IsType(v, kavora::CREATED)) {
                v.set_change_type(FolderOf(w.row->GetPath()) == FolderOf(path) ? kavora::RENAMED
                                                                               : kavora::MOVED);
            }
        } else {
            TraceVerbose(kTrace, u"%s already at revision %u", path, w.row->GetRevision());
            return;
        }
    }
    // A folder's creation came down (from an earlier listing) while this
    // one was folded: the creation and the moves or renames that followed
    // it, folded as one creation, take the folder where the listing puts it.
    if (found && folder && IsType(v, kavora::CREATED) && m_createdAndMoved.count(v.id()) != 0 &&
        !HoldsListedPlace(w.row, v, path)) {
        TraceInfo(kTrace, u"%s: made here already at %s, and moved since", path, w.row->GetPath());
        v.set_change_type(FolderOf(w.row->GetPath()) == FolderOf(path) ? kavora::RENAMED
                                                                       : kavora::MOVED);
    }
    const bool inDeletedIds = deletedIds.count(v.id()) != 0;
    const auto move = sharedMoves.find(v.id());
    const bool movedShared = move != sharedMoves.end() && move->second <= v.revision();
    if ((!found && isDeleted && !MadeByOurRunningUpload(v, folder, list)) ||
        (inDeletedIds && !isDeleted && !IsType(v, kavora::RESTORED) && !movedShared)) {
        TraceVerbose(kTrace, u"%s (%I64u, change %d) skipped", path, v.id(),
                     int32_t(v.change_type()));
        return;
    }
    if (IsOwnQueuedChange(v, folder, found ? w.row->GetLocalId() : 0)) {
        TraceInfo(kTrace, u"%s: the server reports our own pending change", path);
        return;
    }
    CFileFolderInfo r;
    if (found) {
        r.SetLocalId(w.row->GetLocalId());
        r.SetLocalParentId(w.row->GetLocalParentId());
        if (!folder && IsType(v, kavora::UPDATED) && w.row->GetRevision() == 0) {
            TraceVerbose(kTrace, u"%s never downloaded: taken as new", path);
            v.set_change_type(kavora::CREATED);
        }
    }
    // A move or rename starts from the item as the cache knows it, else as
    // this listing created it; a shared item not known before is new here.
    auto moveOrRename = [&](int32_t kind) {
        ServiceItem base;
        if (found) {
            base = w.row->GetServiceItem();
        } else if (!FindCreatedEntry(list, v.id(), base)) {
            if (v.shared()) {
                r.SetServiceItem(v);
                r.SetKind(folder ? CMD_LOCAL_FOLDER_CREATE : CMD_DOWNLOAD_NEW_FILE);
                return true;
            }
            TraceWarning(kTrace, u"%s moved or renamed but not known", path);
            return false;
        }
        r.SetServiceItem(base);
        r.SetUpdatedServiceItem(v);
        r.SetKind(kind);
        return true;
    };
    bool made = false;
    switch (v.change_type()) {
        case kavora::CREATED:
            r.SetServiceItem(v);
            r.SetKind(folder ? CMD_LOCAL_FOLDER_CREATE : CMD_DOWNLOAD_NEW_FILE);
            r.SetMovedSinceMade(!folder && m_createdAndMoved.count(v.id()) != 0);
            made = true;
            break;
        case kavora::RENAMED:
            made = moveOrRename(folder ? CMD_LOCAL_FOLDER_RENAME : CMD_LOCAL_FILE_RENAME);
            break;
        case kavora::MOVED:
        case kavora::MOVE_RENAMED:
            made = moveOrRename(folder ? CMD_LOCAL_FOLDER_MOVE : CMD_LOCAL_FILE_MOVE);
            break;
        case kavora::DELETED:
            // A deletion never takes local changes that the server has not
            // seen: they stay, and go up as local changes.
            if (found && HasUnsentLocalChanges(w.row, folder)) {
                TraceInfo(kTrace, u"%s deleted on the server but changed here: kept", path);
                LogEventInformation(
                    u"Kept %s: deleted on the server with local changes not "
                    u"yet uploaded",
                    path);
                return;
            }
            r.SetServiceItem(v);
            r.SetKind(CMD_LOCAL_DELETE);
            made = true;
            break;
        case kavora::RESTORED:
            r.SetServiceItem(v);
            r.SetKind(folder ? CMD_LOCAL_FOLDER_CREATE : CMD_DOWNLOAD_NEW_FILE);
            if (found) {
                TraceInfo(kTrace, u"%s restored over a known item", path);
                if (!folder) {
                    r.SetAuxValue(2);
                }
            }
            made = true;
            break;
        case kavora::UPDATED:
            if (!folder) {
                r.SetServiceItem(v);
                r.SetKind(CMD_DOWNLOAD_CHANGED_FILE);
                made = true;
            } else {
                TraceVerbose(kTrace, u"Folder %s updated: nothing to do", path);
            }
            break;
        default:
            TraceWarning(kTrace, u"%s: change %d not handled", path, int32_t(v.change_type()));
            break;
    }
    if (!made) {
        return;
    }
    r.SetSyncFolder(m_syncFolder);
    r.SetMachineId(m_machineId);
    r.SetUserSid(m_userSid);
    r.SetAccountId(m_accountId);
    r.SetVaultId(m_vaultId);
    r.SetAuxValue2(m_batchBucket);
    records.push_back(std::move(r));
}

namespace {

bool IsPlaceChange(int32_t kind) {
    return kind == CMD_LOCAL_FILE_MOVE || kind == CMD_LOCAL_FILE_RENAME ||
           kind == CMD_LOCAL_FOLDER_MOVE || kind == CMD_LOCAL_FOLDER_RENAME;
}

}  // namespace

// Folders come before files, so a folder's deletion would come before the
// move of a file out of it that the server did first: the deletion would
// take the file with it, and the move would find neither file nor rows.
void CNodeBankRef::DeferFolderDeletions(RecordList& records, size_t first) {
    if (std::none_of(records.begin() + first, records.end(),
                     [](const CFileFolderInfo& r) { return IsPlaceChange(r.GetKind()); })) {
        return;
    }
    // A deletion only ever moves on, so this ends.
    for (size_t i = first; i < records.size();) {
        const CFileFolderInfo& deletion = records[i];
        if (deletion.GetKind() != CMD_LOCAL_DELETE || !deletion.IsFolder()) {
            ++i;
            continue;
        }
        const CStringW folder(deletion.GetPath().c_str());
        size_t last = i;
        for (size_t j = i + 1; j < records.size(); ++j) {
            if (IsPlaceChange(records[j].GetKind()) &&
                IsSameOrSubPath(CStringW(records[j].GetPath().c_str()), folder)) {
                last = j;
            }
        }
        if (last == i) {
            ++i;
            continue;
        }
        TraceVerbose(kTrace, u"Deletion of %s waits for the moves out of it", deletion.GetPath());
        std::rotate(records.begin() + i, records.begin() + i + 1, records.begin() + last + 1);
    }
}

int32_t CNodeBankRef::MergeServerItems(const ServiceItemList& files, const ServiceItemList& folders,
                                       const std::u16string& userSid,
                                       const std::u16string& accountId,
                                       const std::u16string& vaultId,
                                       const std::u16string& machineId,
                                       const std::u16string& syncFolder, RecordList& records) {
    if (!m_cache) {
        TraceError(kTrace, u"No cache: listing of vault %s not merged", vaultId);
        return kMergeNoCache;
    }
    m_userSid = userSid;
    m_accountId = accountId;
    m_vaultId = vaultId;
    m_machineId = machineId;
    m_syncFolder = syncFolder;
    if (!m_syncFolder.empty() && m_syncFolder.back() != u'\\') {
        m_syncFolder += u'\\';
    }
    const size_t first = records.size();
    ServiceItemList folderList = folders;
    ServiceItemList fileList = files;
    ToLocalPaths(folderList, m_syncFolder);
    ToLocalPaths(fileList, m_syncFolder);
    m_deletedFilePlaces.clear();
    m_deletedFileHashes.clear();
    m_madeAndDeletedFiles.clear();
    m_createdAndMoved.clear();
    const auto isDeleted = [](const ServiceItem& entry) {
        return entry.deleted() || IsType(entry, kavora::DELETED);
    };
    for (const ServiceItem& entry : fileList) {
        if (isDeleted(entry)) {
            m_deletedFilePlaces[entry.id()] = Utf8ToWide(entry.path());
            if (entry.has_hash() && !entry.hash().empty()) {
                m_deletedFileHashes[entry.id()] = Utf8ToWide(entry.hash());
            }
        }
    }
    // The creations are looked at only for the few items deleted: a first
    // listing creates every file of the vault.
    if (!m_deletedFilePlaces.empty()) {
        std::map<uint64_t, std::string> createdPlaces;
        for (const ServiceItem& entry : fileList) {
            if (IsType(entry, kavora::CREATED) && m_deletedFilePlaces.count(entry.id()) != 0) {
                createdPlaces.emplace(entry.id(), entry.path());
            }
        }
        for (const ServiceItem& entry : fileList) {
            const auto created = createdPlaces.find(entry.id());
            if (isDeleted(entry) && created != createdPlaces.end() &&
                created->second == entry.path()) {
                m_madeAndDeletedFiles[Utf8ToWide(entry.path())] = entry;
            }
        }
    }
    m_batchBucket = NS_TARVO_UTILS::TickBucket5s();

    std::map<uint64_t, uint32_t> sharedFolderMoves, sharedFileMoves;
    std::set<uint64_t> deletedFolderIds, deletedFileIds;
    CollapseEntries(folderList, true);
    PairSharedMoves(folderList, sharedFolderMoves, true);
    // Shallow folders first; entries of one depth keep the listing's order.
    std::stable_sort(folderList.begin(), folderList.end(),
                     [](const ServiceItem& a, const ServiceItem& b) {
                         return Depth(a.path()) < Depth(b.path());
                     });
    CollectDeletedIds(folderList, deletedFolderIds);
    for (const ServiceItem& entry : folderList) {
        MergeEntry(entry, true, folderList, deletedFolderIds, sharedFolderMoves, records);
    }

    CollapseEntries(fileList, false);
    PairSharedMoves(fileList, sharedFileMoves, false);
    CollectDeletedIds(fileList, deletedFileIds);
    for (const ServiceItem& entry : fileList) {
        MergeEntry(entry, false, fileList, deletedFileIds, sharedFileMoves, records);
    }
    DeferFolderDeletions(records, first);
    return kMergeDone;
}
