/*
 * Keeps one item's state and its queue of commands consistent while several threads read and
 * change them. Path, name and hash live twice, as UTF-8 text in the service item and as wide
 * strings beside it, and their setters write both under one lock. PushCommand appends a command,
 * PeekCommand marks the first one started but leaves it in place, and PopCommand removes it later.
 * The lock is recursive because methods call one another while they hold it. One atomic flag,
 * derived from the item's type and the queue, is readable without the lock.
 */
#include "service/fileops/FileFolderOperation.h"

#include <algorithm>

#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("FileFolderOperation");

constexpr int32_t kMaxAttempts = 8;

using Lock = std::lock_guard<std::recursive_mutex>;

}  // namespace

// The four values are named one by one because they form no single range: downloads are 0 and 1,
// uploads 11 and 12.
bool IsTransferCommandType(int32_t type) {
    return type == CMD_DOWNLOAD_NEW_FILE || type == CMD_DOWNLOAD_CHANGED_FILE ||
           type == CMD_UPLOAD_CHANGED_FILE || type == CMD_UPLOAD_NEW_FILE;
}

// The mutex member cannot be copied, so the copy starts with a fresh lock and default fields and
// then takes the values by assignment.
CFileFolderCommand::CFileFolderCommand(const CFileFolderCommand& other) {
    *this = other;
}

// The values pass through locals so that the two locks are never held together by this method.
// Otherwise a = b on one thread and b = a on another could each hold one lock and wait for the
// other.
CFileFolderCommand& CFileFolderCommand::operator=(const CFileFolderCommand& other) {
    if (this == &other) {
        return *this;
    }
    int32_t type, attempts;
    uint8_t started;
    uint32_t revision;
    uint64_t parent;
    {
        Lock theirs(other.m_lock);
        type = other.m_type;
        started = other.m_started;
        attempts = other.m_attempts;
        revision = other.m_revision;
        parent = other.m_newLocalParentId;
    }
    Lock mine(m_lock);
    m_type = type;
    m_started = started;
    m_attempts = attempts;
    m_revision = revision;
    m_newLocalParentId = parent;
    return *this;
}

bool CFileFolderCommand::operator==(const CFileFolderCommand& other) const {
    if (this == &other) {
        return true;
    }
    // The copy takes and releases the other command's lock before this one's is taken, for the
    // same reason as in the assignment. The local copy needs no lock, as no other thread can reach
    // it.
    const CFileFolderCommand copy(other);
    Lock mine(m_lock);
    return m_type == copy.m_type && m_started == copy.m_started && m_attempts == copy.m_attempts &&
           m_revision == copy.m_revision && m_newLocalParentId == copy.m_newLocalParentId;
}

int32_t CFileFolderCommand::GetType() const {
    Lock lock(m_lock);
    return m_type;
}
void CFileFolderCommand::SetType(int32_t type) {
    Lock lock(m_lock);
    m_type = type;
}
bool CFileFolderCommand::IsStarted() const {
    Lock lock(m_lock);
    return m_started != 0;
}
void CFileFolderCommand::MarkStarted() {
    Lock lock(m_lock);
    m_started = 1;
}
void CFileFolderCommand::ClearStarted() {
    Lock lock(m_lock);
    m_started = 0;
}
int32_t CFileFolderCommand::GetAttempts() const {
    Lock lock(m_lock);
    return m_attempts;
}
void CFileFolderCommand::ResetAttempts() {
    Lock lock(m_lock);
    m_attempts = 1;
}
// A new command starts at 0, so eight calls answer true (1 to 8) and the ninth answers false and
// leaves 1. After ResetAttempts or such a restart the count begins at 1, so seven calls answer
// true before the next false.
bool CFileFolderCommand::NextAttempt() {
    Lock lock(m_lock);
    if (m_attempts == kMaxAttempts) {
        m_attempts = 1;
        return false;
    }
    ++m_attempts;
    return true;
}
uint32_t CFileFolderCommand::GetRevision() const {
    Lock lock(m_lock);
    return m_revision;
}
void CFileFolderCommand::SetRevision(uint32_t revision) {
    Lock lock(m_lock);
    m_revision = revision;
}
uint64_t CFileFolderCommand::GetNewLocalParentId() const {
    Lock lock(m_lock);
    return m_newLocalParentId;
}
void CFileFolderCommand::SetNewLocalParentId(uint64_t id) {
    Lock lock(m_lock);
    m_newLocalParentId = id;
}

HRESULT CFileFolderOperation::QueryInterface(REFIID, void** out) {
    return AnswerQuery(out, nullptr);
}

// Getters return by value: the result is built while the lock is held, so a caller never keeps a
// reference into a record that another thread changes.
#define VX_LOCKED_GET(type, name, expr)       \
    type CFileFolderOperation::name() const { \
        Lock lock(m_lock);                    \
        return expr;                          \
    }

CFileFolderOperation::ServiceItem CFileFolderOperation::GetServiceItem() const {
    Lock lock(m_lock);
    return m_item;
}

void CFileFolderOperation::SetServiceItem(const ServiceItem& item) {
    Lock lock(m_lock);
    m_item = item;
    // The new item may turn a file into a folder or back, which decides the flag. The call locks
    // again through IsFolder, which the recursive mutex allows.
    UpdateSimpleTransfer();
    m_path = Utf8ToWide(item.path());
    m_name = Utf8ToWide(item.name());
    // The hash is taken as the item gives it; only SetHash adds the prefix.
    m_hash = Utf8ToWide(item.hash());
}

CFileFolderOperation::ServiceItem CFileFolderOperation::GetUpdatedServiceItem() const {
    Lock lock(m_lock);
    return m_updatedItem;
}

void CFileFolderOperation::SetUpdatedServiceItem(const ServiceItem& item) {
    Lock lock(m_lock);
    m_updatedItem = item;
    // The wide copies are refreshed together with the item, since the getters for the updated
    // path, name and hash read only the copies.
    m_updatedPath = Utf8ToWide(item.path());
    m_updatedName = Utf8ToWide(item.name());
    m_updatedHash = Utf8ToWide(item.hash());
}

VX_LOCKED_GET(uint64_t, GetServerId, m_item.id())
void CFileFolderOperation::SetServerId(uint64_t id) {
    Lock lock(m_lock);
    m_item.set_id(id);
}
VX_LOCKED_GET(uint64_t, GetServerParentId, m_item.parent_serviceitem_id())
void CFileFolderOperation::SetServerParentId(uint64_t id) {
    Lock lock(m_lock);
    m_item.set_parent_serviceitem_id(id);
}
VX_LOCKED_GET(uint64_t, GetUpdatedServerParentId, m_updatedItem.parent_serviceitem_id())
VX_LOCKED_GET(bool, HasUpdatedServerParentId, m_updatedItem.has_parent_serviceitem_id())
VX_LOCKED_GET(int32_t, GetItemType, int32_t(m_item.type()))
void CFileFolderOperation::SetItemType(int32_t type) {
    Lock lock(m_lock);
    m_item.set_type(static_cast<vxschema::kavora::ServiceItemType>(type));
    // A folder's record is never a simple transfer, so the flag has to follow the type.
    UpdateSimpleTransfer();
}
VX_LOCKED_GET(uint64_t, GetOsUpdatedAt, m_item.os_updated_at())
void CFileFolderOperation::SetOsUpdatedAt(uint64_t value) {
    Lock lock(m_lock);
    m_item.set_os_updated_at(value);
}
VX_LOCKED_GET(uint64_t, GetServerUpdatedAt, m_item.updated_at())
void CFileFolderOperation::SetServerUpdatedAt(uint64_t value) {
    Lock lock(m_lock);
    m_item.set_updated_at(value);
}
VX_LOCKED_GET(int32_t, GetChangeType, int32_t(m_item.change_type()))
void CFileFolderOperation::SetChangeType(int32_t type) {
    Lock lock(m_lock);
    m_item.set_change_type(static_cast<vxschema::kavora::ChangeType>(type));
}
VX_LOCKED_GET(uint64_t, GetUpdatedOsUpdatedAt, m_updatedItem.os_updated_at())
VX_LOCKED_GET(uint32_t, GetRevision, m_item.revision())
void CFileFolderOperation::SetRevision(uint32_t revision) {
    Lock lock(m_lock);
    m_item.set_revision(revision);
}
VX_LOCKED_GET(bool, GetSharedFlag, m_item.shared())
void CFileFolderOperation::SetSharedFlag(bool shared) {
    Lock lock(m_lock);
    m_item.set_shared(shared);
}
VX_LOCKED_GET(int32_t, GetPermissions, int32_t(m_item.shared_item_permissions()))
void CFileFolderOperation::SetPermissions(int32_t permissions) {
    Lock lock(m_lock);
    m_item.set_shared_item_permissions(static_cast<vxschema::kavora::Permission>(permissions));
}
VX_LOCKED_GET(bool, HasServerPath, m_item.has_path())

#define VX_LOCKED_FIELD(type, getter, setter, field) \
    VX_LOCKED_GET(type, getter, field)               \
    void CFileFolderOperation::setter(type value) {  \
        Lock lock(m_lock);                           \
        field = value;                               \
    }

VX_LOCKED_FIELD(uint64_t, GetFsId, SetFsId, m_fsId)
VX_LOCKED_FIELD(uint64_t, GetPreviousFsId, SetPreviousFsId, m_previousFsId)
VX_LOCKED_FIELD(uint32_t, GetBatchKey, SetBatchKey, m_batchKey)
VX_LOCKED_FIELD(int32_t, GetParameter, SetParameter, m_parameter)
VX_LOCKED_FIELD(int32_t, GetState, SetState, m_state)
VX_LOCKED_FIELD(uint64_t, GetLocalId, SetLocalId, m_localId)
VX_LOCKED_FIELD(uint64_t, GetLocalParentId, SetLocalParentId, m_localParentId)
VX_LOCKED_FIELD(uint64_t, GetNewLocalParentId, SetNewLocalParentId, m_newLocalParentId)
VX_LOCKED_FIELD(int32_t, GetSelectiveSync, SetSelectiveSync, m_selectiveSync)

bool CFileFolderOperation::IsIncluded() const {
    Lock lock(m_lock);
    return m_included != 0;
}
void CFileFolderOperation::SetIncluded(bool included) {
    Lock lock(m_lock);
    m_included = included ? 1 : 0;
}

VX_LOCKED_GET(std::u16string, GetPath, m_path)
void CFileFolderOperation::SetPath(const std::u16string& path) {
    Lock lock(m_lock);
    // Both forms change under the same lock, so GetPath and the path inside GetServiceItem stay in
    // step. The pin is not checked here; FollowMove does that before it calls this method.
    m_item.set_path(WideToUtf8(path));
    m_path = path;
}
// Setting the pin and reading the path under one lock leaves no gap in which FollowMove could
// change the path. The pin is a flag, not a count: one UnpinPath ends it however many times it was
// set.
std::u16string CFileFolderOperation::PinPath() {
    Lock lock(m_lock);
    m_pathPinned = true;
    return m_path;
}
void CFileFolderOperation::UnpinPath() {
    Lock lock(m_lock);
    m_pathPinned = false;
}
// The check and the change share one lock, so a PinPath on another thread comes either wholly
// before (the move is refused) or wholly after (it gets the new path).
bool CFileFolderOperation::FollowMove(const std::u16string& path) {
    Lock lock(m_lock);
    if (m_pathPinned) {
        return false;
    }
    SetPath(path);
    return true;
}
VX_LOCKED_GET(std::u16string, GetName, m_name)
void CFileFolderOperation::SetName(const std::u16string& name) {
    Lock lock(m_lock);
    m_item.set_name(WideToUtf8(name));
    m_name = name;
}
VX_LOCKED_GET(std::u16string, GetHash, m_hash)
void CFileFolderOperation::SetHash(const std::u16string& hash) {
    const std::u16string prefixed = EnsureSha256Prefix(hash);
    Lock lock(m_lock);
    m_item.set_hash(WideToUtf8(prefixed));
    m_hash = prefixed;
}
VX_LOCKED_GET(std::u16string, GetUpdatedPath, m_updatedPath)
VX_LOCKED_GET(std::u16string, GetUpdatedName, m_updatedName)
VX_LOCKED_GET(std::u16string, GetUpdatedHash, m_updatedHash)

#define VX_LOCKED_TEXT(getter, setter, field)                       \
    VX_LOCKED_GET(std::u16string, getter, field)                    \
    void CFileFolderOperation::setter(const std::u16string& text) { \
        Lock lock(m_lock);                                          \
        field = text;                                               \
    }

VX_LOCKED_TEXT(GetChangedPath, SetChangedPath, m_changedPath)
VX_LOCKED_TEXT(GetSentHash, SetSentHash, m_sentHash)

std::u16string CFileFolderOperation::GetSentPath() const {
    Lock lock(m_lock);
    // An empty string means that no place has been recorded yet.
    return m_sentPaths.empty() ? std::u16string() : m_sentPaths.back();
}

void CFileFolderOperation::AddSentPath(const std::u16string& path) {
    // A move and a rename queued back to back are the most a report can lag.
    constexpr size_t kKeptPlaces = 4;
    Lock lock(m_lock);
    // With A, B, C and D kept, adding E drops A. Repeats are not merged, so the same path added
    // twice takes two of the four places.
    if (m_sentPaths.size() == kKeptPlaces) {
        m_sentPaths.pop_front();
    }
    m_sentPaths.push_back(path);
}

// Looks through all the kept places, not just the latest, and ignores letter case.
bool CFileFolderOperation::WasSentTo(const std::u16string& path) const {
    Lock lock(m_lock);
    return std::any_of(m_sentPaths.begin(), m_sentPaths.end(),
                       [&](const std::u16string& sent) { return EqualsNoCase(sent, path); });
}
VX_LOCKED_TEXT(GetItemText1, SetItemText1, m_machineId)
VX_LOCKED_GET(std::u16string, GetItemText2, m_syncFolder)
VX_LOCKED_TEXT(GetItemText4, SetItemText4, m_accountId)
VX_LOCKED_TEXT(GetUserSid, SetUserSid, m_userSid)
VX_LOCKED_TEXT(GetVaultId, SetVaultId, m_vaultId)

void CFileFolderOperation::SetItemText2(const std::u16string& text) {
    Lock lock(m_lock);
    m_syncFolder = text;
    if (!m_syncFolder.empty() && m_syncFolder.back() != u'\\') {
        m_syncFolder += u'\\';
    }
}

bool CFileFolderOperation::HasCommands() const {
    Lock lock(m_lock);
    return !m_queue.empty();
}

size_t CFileFolderOperation::GetCommandCount() const {
    Lock lock(m_lock);
    return m_queue.size();
}

std::list<CFileFolderCommand> CFileFolderOperation::CopyCommands() const {
    Lock lock(m_lock);
    // The caller gets its own commands with their own locks; changing them does not touch the
    // record's queue.
    return m_queue;
}

// On an empty queue the output is left as the caller passed it, so its content must not be taken
// for a command.
void CFileFolderOperation::PeekCommand(CFileFolderCommand& out) {
    Lock lock(m_lock);
    if (m_queue.empty()) {
        TraceError(kTrace, u"PeekCommand on an empty queue");
        return;
    }
    CFileFolderCommand& first = m_queue.front();
    // Marked before the copy is made, so the copy also says started. From here on
    // DropReachedDownloads leaves the command alone and PeekCommandIfAny reports it.
    first.MarkStarted();
    out = first;
    // Zero means the command carries no new parent; the value the record already has is then kept.
    if (const uint64_t parent = first.GetNewLocalParentId(); parent != 0) {
        m_newLocalParentId = parent;
    }
}

// Changes nothing in the queue. A first command that is still waiting gives false, just like an
// empty queue, and the output is then untouched.
bool CFileFolderOperation::PeekCommandIfAny(CFileFolderCommand& out) const {
    Lock lock(m_lock);
    if (m_queue.empty() || !m_queue.front().IsStarted()) {
        return false;
    }
    out = m_queue.front();
    return true;
}

bool CFileFolderOperation::HasCommand(int32_t type, bool notStartedOnly) const {
    Lock lock(m_lock);
    for (const CFileFolderCommand& command : m_queue) {
        if (command.GetType() == type && (!notStartedOnly || !command.IsStarted())) {
            return true;
        }
    }
    return false;
}

// Not a plain read: each call counts an attempt on the first command. A count of 3 gives true and
// 4, a count of 8 gives false and 1. An empty queue gives false and leaves attempts unwritten.
bool CFileFolderOperation::GetCommandProgress(int32_t& attempts) {
    Lock lock(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    const bool answer = m_queue.front().NextAttempt();
    attempts = m_queue.front().GetAttempts();
    return answer;
}

bool CFileFolderOperation::IsSimpleTransfer() const {
    // The acquire load pairs with the release store in UpdateSimpleTransfer. The answer is a
    // snapshot: the queue may change right after it.
    return m_simpleTransfer.load(std::memory_order_acquire);
}

void CFileFolderOperation::UpdateSimpleTransfer() {
    m_simpleTransfer.store(
        !IsFolder() && m_queue.size() == 1 && IsTransferCommandType(m_queue.front().GetType()),
        std::memory_order_release);
}

bool CFileFolderOperation::BothAreSimpleTransfers(const CFileFolderOperation* first,
                                                  const CFileFolderOperation* second) {
    return first && second && first->IsSimpleTransfer() && second->IsSimpleTransfer();
}

// Works on the list it is given and takes no record lock, so a caller that passes a record's own
// queue has to hold that record's lock.
size_t CFileFolderOperation::CountTransferCommands(const std::list<CFileFolderCommand>& queue) {
    size_t count = 0;
    for (const CFileFolderCommand& command : queue) {
        count += IsTransferCommandType(command.GetType()) ? 1 : 0;
    }
    return count;
}

void CFileFolderOperation::PopCommand() {
    Lock lock(m_lock);
    if (m_queue.empty()) {
        TraceError(kTrace, u"PopCommand on an empty queue");
        return;
    }
    m_queue.pop_front();
    // Called after the removal, because the count depends on what is still queued: once no
    // transfer is left, the counted share is given back.
    SyncTransferCount();
}

void CFileFolderOperation::DropReachedDownloads(uint32_t revision) {
    Lock lock(m_lock);
    const size_t before = m_queue.size();
    // With revision 7, waiting downloads for 5 and 7 go, while one for 9 stays. Revision 0 names
    // no revision to compare, so it stays too. A started command is kept because the later
    // PopCommand removes whatever is first, and would otherwise take the wrong one.
    std::erase_if(m_queue, [&](const CFileFolderCommand& command) {
        return command.GetType() == CMD_DOWNLOAD_CHANGED_FILE && !command.IsStarted() &&
               command.GetRevision() != 0 && command.GetRevision() <= revision;
    });
    if (m_queue.size() != before) {
        TraceInfo(kTrace, u"%s: %d queued downloads reached by revision %d", m_path,
                  int(before - m_queue.size()), int(revision));
        SyncTransferCount();
    }
}

void CFileFolderOperation::ClearCommands() {
    Lock lock(m_lock);
    m_queue.clear();
    SyncTransferCount();
}

// Appends without looking for duplicates or merging.
void CFileFolderOperation::PushCommand(const CFileFolderCommand& command) {
    Lock lock(m_lock);
    m_queue.push_back(command);
    SyncTransferCount();
}

uint64_t CFileFolderOperation::TransferSizeBytes() const {
    uint64_t size = 0;
    std::u16string path;
    {
        // The size and path are copied in a short lock scope, so this method does not itself hold
        // the lock while it asks the disk.
        Lock lock(m_lock);
        size = m_item.size();
        path = m_path;
    }
    // Zero is treated as size unknown. A file that really is empty also goes on to the disk check
    // and ends up as 0 there.
    if (size != 0) {
        return size;
    }
    FileStat64 status{};
    // A file that cannot be examined, for example one not on disk yet, counts as 0 bytes rather
    // than as an error.
    if (StatFile64(path, status) != STAT_FILE_OK) {
        return 0;
    }
    return status.sizeBytes;
}

namespace {

// The path with the folder's leading part replaced, when the path lies below it.
void ReplaceLeadingFolder(std::u16string& path, const std::u16string& oldFolder,
                          const std::u16string& newFolder) {
    std::u16string oldWithSlash = oldFolder;
    // Trailing backslashes are cut and exactly one is put back, so the folder may be given with or
    // without one and the match ends at a whole folder name: D:\A matches D:\A\x.txt but not
    // D:\AB\x.txt.
    while (!oldWithSlash.empty() && oldWithSlash.back() == u'\\') {
        oldWithSlash.pop_back();
    }
    // The length without the backslash, so the kept rest begins with one. For D:\A it is 4;
    // D:\A\x.txt leaves \x.txt, and the new folder D:\B gives D:\B\x.txt.
    const size_t keep = oldWithSlash.size();
    oldWithSlash += u'\\';
    // The comparison is exact in letter case. A path shorter than the prefix, or equal to the
    // folder itself, does not match and stays unchanged.
    if (path.compare(0, oldWithSlash.size(), oldWithSlash) != 0) {
        return;
    }
    std::u16string replacement = newFolder;
    while (!replacement.empty() && replacement.back() == u'\\') {
        replacement.pop_back();
    }
    path = replacement + path.substr(keep);
}

}  // namespace

void CFileFolderOperation::ReplacePathPrefix(const std::u16string& oldFolder,
                                             const std::u16string& newFolder) {
    Lock lock(m_lock);
    // The replacement runs on a copy, so that the item's path is written only when it really
    // changed and an item without a path is not given one.
    std::u16string path = m_path;
    ReplaceLeadingFolder(path, oldFolder, newFolder);
    if (path != m_path) {
        SetPath(path);
    }
    // The target is handled apart from the current path, since a pending move may have only one of
    // its two ends below the renamed folder. The name is not touched: only leading folders change.
    std::u16string updated = m_updatedPath;
    ReplaceLeadingFolder(updated, oldFolder, newFolder);
    if (updated != m_updatedPath) {
        m_updatedItem.set_path(WideToUtf8(updated));
        m_updatedPath = updated;
    }
}

// The pointer must be null or hold a reference on entry, because a non-null one is released. It is
// cleared before the new record is made, so the old record is not reachable through it if that
// fails.
bool CreateFileFolderOperation(CFileFolderOperation*& record, IVorObjectOwner* owner) {
    if (record) {
        record->Release();
        record = nullptr;
    }
    return SUCCEEDED(CreateModuleObject(&record, owner)) && record != nullptr;
}
