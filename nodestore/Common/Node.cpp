/*
 * Keeps one path of the store as an in-memory copy: its revision and change marks plus a map of
 * named values. Initialize resolves the path and loads the rows; typed getters and setters then
 * work on the map under m_lock, and edits stay in memory as dirty, deleted or renamed marks until
 * Save turns them into SQL. The slots passed to Save carry prepared statements from one save to
 * the next and collect the notifications to send afterwards. Snapshot and Restore let a caller
 * take back what a save changed in memory; Write and Read carry the node through an archive.
 */
#include "nodestore/Common/Node.h"

#include <cstring>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SmallConstObject.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

// The static local registers the source once, on first use, however many threads trace.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("Node");
    return source;
}

}  // namespace

// A prepared statement belongs to the connection it was prepared on, so a change of database or
// connection drops all three. They go before the old connection is released, and Save prepares the
// value statements anew when it next needs them.
void CNodeSaveSlots::UseDatabase(const std::u16string& name,
                                 const std::shared_ptr<CNodeBankSQL>& db) {
    if (connection == db && dbName == name) {
        return;
    }
    nodeInsert.reset();
    valueInsert.reset();
    valueUpdate.reset();
    dbName = name;
    connection = db;
}

// Resolves the path to a database and hive, then loads the stored node or sets up a new one. With
// mustExist an absent node is an error, but a virtual path succeeds regardless, as a read-only
// node without values.
HRESULT CNode::Initialize(CNodeBankMgr* manager, std::u16string_view path, bool mustExist) {
    std::lock_guard guard(m_lock);
    if (!manager) {
        return E_INVALIDARG;
    }
    m_spMgr = manager;
    m_sKey = std::u16string(path);
    // Trailing slashes are cut so that "/A/B/" and "/A/B" name the same node; a lone "/" is left
    // as it is.
    if (m_sKey.size() > 1) {
        while (!m_sKey.empty() && m_sKey.back() == u'/') {
            m_sKey.pop_back();
        }
    }
    m_iRootIdx = -1;
    bool virtualPath = false;
    HRESULT hr =
        manager->ResolvePathDB(m_sKey, &m_sDBName, true, &virtualPath, &m_iRootIdx, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    // An index of -1 means the path lies in no hive. The user part is taken here, from the path as
    // given, because the mapping below may replace m_sKey.
    if (m_iRootIdx != -1 && g_hives[m_iRootIdx].userComponent != 0) {
        m_sPathUser = GetNodePathComponent(m_sKey, g_hives[m_iRootIdx].userComponent);
    }
    if (m_iRootIdx != -1) {
        std::u16string mapped;
        hr = manager->Database()->MapAllUsersPath(m_sKey, &mapped, uint32_t(m_iRootIdx));
        if (FAILED(hr)) {
            return hr;
        }
        m_sKey = mapped;
    }
    // A virtual path has no row to look up, so it goes straight to S_FALSE, the same result as a
    // path that is not stored. S_FALSE is a success code and passes the FAILED test.
    hr = virtualPath ? S_FALSE
                     : manager->PathGetAllNodeDetails(m_sKey, &m_ullServerRev, &m_eLocalMod,
                                                      &m_nNodeID, &m_sDBName, m_iRootIdx, false);
    if (FAILED(hr)) {
        return hr;
    }
    if (hr == S_FALSE) {
        // Only a path about to become a new node is checked for validity; a node already stored
        // loads without this test.
        if (!virtualPath && !IsValidInstancePath(m_sKey)) {
            return E_INVALIDARG;
        }
        // A new node starts as locally modified at revision 0.
        m_ullServerRev = 0;
        m_eLocalMod = 1;
        m_bIsNew = true;
        if (virtualPath) {
            m_bReadOnly = true;
            m_bIsMetaDirty = false;
            return S_OK;
        }
        if (mustExist) {
            return NB_E_PATH_NOT_FOUND;
        }
        // The mark makes Save create the node even when no value is ever set on it.
        m_bIsMetaDirty = true;
        return S_OK;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    hr = manager->GetConnection(m_sDBName, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankStatement> statement;
    hr = connection->Prepare(
        u"SELECT id, name, type, value FROM main.NodeValues WHERE nodeid = ?1;", &statement);
    if (SUCCEEDED(hr)) {
        hr = statement->BindInt64(1, m_nNodeID);
    }
    std::unique_ptr<CNodeBankCursor> cursor;
    if (SUCCEEDED(hr)) {
        hr = statement->ExecuteQuery(&cursor);
    }
    // The success test must come first: if preparing, binding or executing failed, there is no
    // cursor to ask.
    for (; SUCCEEDED(hr) && !cursor->IsEOF(); hr = cursor->Next()) {
        // In a value, -1 means "has no row yet", so a row that yields this id cannot be
        // represented and ends the load.
        const int64_t id = cursor->GetInt64(0, -1);
        if (id == -1) {
            return E_UNEXPECTED;
        }
        std::u16string name = cursor->GetText(1);
        // A row without a name is skipped, since setters refuse empty names too.
        if (name.empty()) {
            continue;
        }
        int size = 0;
        const uint8_t* bytes = cursor->GetBlob(3, &size);
        m_mapValues[name] = std::make_shared<CNodeValue>(name, uint32_t(cursor->GetInt(2, 0)),
                                                         bytes, size_t(size), id);
    }
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNode::Initialize: %s", connection->GetLastError());
        return hr;
    }
    m_bIsMetaDirty = false;
    return S_OK;
}

// Gives each value an object of its own, so that later edits to the node do not reach the saved
// state. The server revision is not part of it.
CNode::SavedState CNode::Snapshot() {
    std::lock_guard guard(m_lock);
    SavedState state{m_bIsMetaDirty, m_bIsNew, m_nNodeID, m_eLocalMod, {}};
    for (const auto& [name, value] : m_mapValues) {
        state.values[name] = std::make_shared<CNodeValue>(*value);
    }
    return state;
}

// Copies the values again instead of sharing them, so the same state can be restored more than
// once.
void CNode::Restore(const SavedState& state) {
    std::lock_guard guard(m_lock);
    m_bIsMetaDirty = state.isMetaDirty;
    m_bIsNew = state.isNew;
    m_nNodeID = state.nodeId;
    m_eLocalMod = state.localMod;
    m_mapValues.clear();
    for (const auto& [name, value] : state.values) {
        m_mapValues[name] = std::make_shared<CNodeValue>(*value);
    }
}

// Makes the next writes insert every remaining value: an id of -1 selects the INSERT in Save, and
// the dirty mark keeps the value from being skipped. Values marked deleted are dropped at once, as
// their old row no longer matters. The caller holds m_lock.
void CNode::RewriteAllValues() {
    for (auto value = m_mapValues.begin(); value != m_mapValues.end();) {
        if (value->second->m_bDeleted) {
            value = m_mapValues.erase(value);
            continue;
        }
        value->second->m_nID = -1;
        value->second->m_bDirty = true;
        ++value;
    }
}

// Takes no lock itself; Save calls it with m_lock held. A deleted value counts as a change because
// deleting sets its dirty mark.
bool CNode::IsDirty() const {
    if (m_bIsMetaDirty) {
        return true;
    }
    for (const auto& [name, value] : m_mapValues) {
        if (value->m_bDirty) {
            return true;
        }
    }
    return false;
}

namespace {

// The order of the tests decides: a value both renamed and deleted is reported as deleted. Without
// either mark, id -1 gives ValueCreate and id 17 gives ValueChange, so Save must ask before it
// resets the marks and fills in new ids.
uint32_t ValueNotifyType(const CNodeValue& value) {
    if (value.m_bDeleted) {
        return ValueDelete;
    }
    if (value.m_bRenamed) {
        return ValueRename;
    }
    return value.m_nID == -1 ? ValueCreate : ValueChange;
}

}  // namespace

// Tells watchers of the node first and then of each dirty value; the first failure ends the round
// and is what Save returns. It runs under the lock Save holds, and the node must be owned by a
// shared_ptr for shared_from_this to work.
HRESULT CNode::RaisePreSaveNotifications(bool exists, const std::u16string& user) {
    CNotificationMgr& notifications = CNotificationMgr::GetInstance();
    auto self = shared_from_this();
    HRESULT hr = exists ? notifications.PostNodeUpdate(m_spMgr, TimingBefore, &user, m_sKey, self)
                        : notifications.PostNodeCreate(m_spMgr, TimingBefore, &user, m_sKey, self);
    if (FAILED(hr)) {
        return hr;
    }
    for (const auto& [name, value] : m_mapValues) {
        if (!value->m_bDirty) {
            continue;
        }
        hr = notifications.PostValue(m_spMgr, ValueNotifyType(*value), TimingBefore, &user, m_sKey,
                                     name, value->m_sOrigName, self);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Writes the node row first, then the dirty values, and resets the marks only when all SQL has
// succeeded. It opens no transaction: rows written before a failure are not undone here, and ids
// or marks may already have changed in memory, which a Snapshot taken earlier can restore. S_FALSE
// means there was nothing to write.
HRESULT CNode::Save(CNodeSaveSlots* slots, bool silent, bool fromServer,
                    std::u16string_view userText) {
    // An owned copy, because the queued notifications capture it and run after the caller's text
    // may be gone.
    const std::u16string user(userText);
    std::lock_guard guard(m_lock);
    if (!m_spMgr) {
        return E_UNEXPECTED;
    }
    if (m_bReadOnly || !IsDirty()) {
        return S_FALSE;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    HRESULT hr = m_spMgr->GetConnection(m_sDBName, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    slots->UseDatabase(m_sDBName, connection);
    bool exists = m_nNodeID != -1;
    if (exists) {
        // The row this copy was read from may be gone since (a pull removed
        // the node, or it was deleted here) or stand for another node now:
        // the edit then writes the node whole instead of vanishing into a
        // row that is no more.
        bool live = false;
        int64_t liveId = -1;
        hr = m_spMgr->PathExists(m_sKey, &live, &liveId, &m_sDBName, m_iRootIdx);
        if (FAILED(hr)) {
            return hr;
        }
        // If this copy was read as row 12 and the path is now row 15, row 15 loses its values and
        // gets all of this copy's. If the path is gone, the id becomes -1 and the node is created
        // below.
        if (!live || liveId != m_nNodeID) {
            TraceWarning(Source(), "a node changed under an edit is written whole: %s", m_sKey);
            RewriteAllValues();
            if (live) {
                // The live row's own values must go first, since every value in memory is about to
                // be inserted and would otherwise stand beside them.
                hr = connection->Execute(
                    FormatW(u"DELETE FROM main.NodeValues WHERE nodeid = %I64d;", liveId));
                if (FAILED(hr)) {
                    return hr;
                }
            }
            m_nNodeID = live ? liveId : -1;
            exists = live;
        }
    }
    if (!exists) {
        // A node that was absent when loaded may have been created since; then its id is filled in
        // here and the save continues as an update.
        hr = m_spMgr->PathExists(m_sKey, &exists, &m_nNodeID, &m_sDBName, m_iRootIdx);
        if (FAILED(hr)) {
            return hr;
        }
        // A node first created by the server has no local edit, so its count starts at 0 and
        // keepInStep below becomes true.
        if (!exists && m_bServerModified) {
            m_eLocalMod = 0;
        }
    }
    // Without watchers there is nobody to tell: no records are built.
    const bool announce = !silent && CNotificationMgr::GetInstance().HasRegistrations();
    // Changes from the server cannot be vetoed, but they are still announced after the save.
    if (announce && !fromServer) {
        hr = RaisePreSaveNotifications(exists, user);
        if (FAILED(hr)) {
            return hr;  // vetoed: nothing is written
        }
    }
    // A change from the server to a node in step keeps it in step; every
    // other save counts local_mod up, so that a push that collected the node
    // before this save never marks this newer edit as synced.
    const bool keepInStep = m_bServerModified && m_eLocalMod == 0;
    if (!exists) {
        // Also fills m_nNodeID, which the value rows below are bound to.
        hr = m_spMgr->EnsurePathCreatedTransactional(slots, m_sKey, m_ullServerRev,
                                                     keepInStep ? 0 : 1, &m_sDBName, m_iRootIdx,
                                                     &m_nNodeID, true);
    } else {
        // Builds the assignments that apply, for example "revision = 7, local_mod = local_mod +
        // 1"; with none, no UPDATE is run. The count is raised in SQL, not written from
        // m_eLocalMod, so that it builds on what the row holds now.
        std::u16string set;
        if (m_bServerRevChanged) {
            AppendFormatW(set, u"revision = %I64u", m_ullServerRev);
        }
        if (!keepInStep) {
            set += set.empty() ? u"local_mod = local_mod + 1" : u", local_mod = local_mod + 1";
        }
        if (!set.empty()) {
            hr = connection->Execute(
                FormatW(u"UPDATE main.Nodes SET %s WHERE id=%I64d;", set, m_nNodeID));
        }
    }
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNode::Save: %s", connection->GetLastError());
        return hr;
    }
    // New row ids are held back here until every write has succeeded; setting them at once would
    // turn a ValueCreate notification into a ValueChange.
    std::map<std::u16string, int64_t> insertedIds;
    for (const auto& [name, value] : m_mapValues) {
        if (!value->m_bDirty) {
            continue;
        }
        if (value->m_bDeleted) {
            // A value that was added and deleted between two saves has no row, so there is nothing
            // to remove.
            if (value->m_nID != -1) {
                hr = connection->Execute(
                    FormatW(u"DELETE FROM main.NodeValues WHERE id = %I64d;", value->m_nID));
            }
        } else {
            const bool isNew = value->m_nID == -1;
            auto& slot = isNew ? slots->valueInsert : slots->valueUpdate;
            // Prepared at first need and then kept in the slots for later values and later nodes
            // on the same connection.
            if (!slot) {
                hr = connection->Prepare(
                    isNew ? u"INSERT INTO main.NodeValues (nodeid, name, type, value) VALUES (?1, "
                            u"?2, ?3, ?4);"
                          : u"UPDATE main.NodeValues SET nodeid = ?1, name = ?2, type = ?3, value "
                            u"= ?4 WHERE id = ?5;",
                    &slot);
            }
            if (SUCCEEDED(hr) && !slot) {
                hr = E_POINTER;
            }
            if (SUCCEEDED(hr)) {
                hr = slot->BindInt64(1, m_nNodeID);
            }
            if (SUCCEEDED(hr)) {
                // The name bound is the map key, which is how a rename reaches the database: the
                // same row is updated with its new name.
                hr = slot->BindText(2, name);
            }
            if (SUCCEEDED(hr)) {
                hr = slot->BindInt(3, int32_t(value->m_eType));
            }
            if (SUCCEEDED(hr)) {
                hr = slot->BindBlob(4, value->m_pValue.data(), uint32_t(value->m_iValueSize));
            }
            // Only the UPDATE has a fifth parameter, the id of the row it changes.
            if (SUCCEEDED(hr) && !isNew) {
                hr = slot->BindInt64(5, value->m_nID);
            }
            if (SUCCEEDED(hr)) {
                hr = slot->ExecuteNonQuery();
            }
            if (SUCCEEDED(hr) && isNew) {
                insertedIds[name] = slot->LastInsertRowId();
            }
        }
        if (FAILED(hr)) {
            TraceError(Source(), "Nimbol::CNode::Save: %s", connection->GetLastError());
            return hr;
        }
    }
    // All SQL has succeeded; from here on only memory and the notification queue change.
    m_bIsMetaDirty = false;
    // Follows in memory what was done to local_mod in the row: raised by one on an update, set to
    // 0 or 1 on a create.
    if (exists && !keepInStep) {
        ++m_eLocalMod;
    } else if (!exists) {
        m_eLocalMod = keepInStep ? 0 : 1;
    }
    // Names are collected and erased after the loop, because erasing inside a range-for would
    // invalidate its iterator.
    std::vector<std::u16string> removed;
    // Locals are captured by the queued calls instead of members, so these see the key and manager
    // of this save; self keeps the node alive until they have run.
    CNodeBankMgr* manager = m_spMgr;
    const std::u16string key = m_sKey;
    std::shared_ptr<CNode> self = shared_from_this();
    for (auto& [name, value] : m_mapValues) {
        if (!value->m_bDirty) {
            continue;
        }
        if (announce) {
            // Worked out now, as the lines below reset the marks and the id it depends on.
            const uint32_t type = ValueNotifyType(*value);
            slots->afterCommit.push_back([=, oldName = value->m_sOrigName, name = name] {
                CNotificationMgr::GetInstance().PostValue(manager, type, TimingAfter, &user, key,
                                                          name, oldName, self);
            });
        }
        value->m_bDirty = false;
        value->m_bRenamed = false;
        // The name just stored becomes the one that later renames are compared with.
        value->m_sOrigName = name;
        if (value->m_nID == -1) {
            auto it = insertedIds.find(name);
            if (it != insertedIds.end()) {
                // Without the new id the next save of this value would insert a second row.
                value->m_nID = it->second;
            }
        }
        if (value->m_bDeleted) {
            removed.push_back(name);
        }
    }
    for (const auto& name : removed) {
        m_mapValues.erase(name);
    }
    if (announce) {
        // Queued after the values, the reverse of the order before the save. The captured exists
        // tells whether the node was there before this save.
        slots->afterCommit.push_back([=] {
            CNotificationMgr& notifications = CNotificationMgr::GetInstance();
            if (exists) {
                notifications.PostNodeUpdate(manager, TimingAfter, &user, key, self);
            } else {
                notifications.PostNodeCreate(manager, TimingAfter, &user, key, self);
            }
        });
    }
    return S_OK;
}

// Looks up a value that is not marked deleted; NVT_NONE accepts any type. The pointer belongs to
// the map, so callers hold m_lock for as long as they use it.
const CNodeValue* CNode::FindLive(const std::u16string& name, uint32_t type, HRESULT* hr) {
    auto it = m_mapValues.find(name);
    if (it == m_mapValues.end() || it->second->m_bDeleted) {
        *hr = NB_E_NOT_FOUND;
        return nullptr;
    }
    if (type != NVT_NONE && it->second->m_eType != type) {
        *hr = NB_E_WRONG_TYPE;
        return nullptr;
    }
    *hr = S_OK;
    return it->second.get();
}

HRESULT CNode::GetValueType(const std::u16string& name, uint32_t* type) {
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    const CNodeValue* value = FindLive(name, NVT_NONE, &hr);
    if (value) {
        *type = value->m_eType;
    }
    return hr;
}

// The stored size must match exactly: three bytes under NVT_DWORD give E_UNEXPECTED and leave out
// untouched.
HRESULT CNode::GetFixed(const std::u16string& name, uint32_t type, void* out, size_t size) {
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    const CNodeValue* value = FindLive(name, type, &hr);
    if (!value) {
        return hr;
    }
    if (value->m_pValue.size() != size) {
        return E_UNEXPECTED;
    }
    std::memcpy(out, value->m_pValue.data(), size);
    return S_OK;
}

HRESULT CNode::GetDwordValue(const std::u16string& name, uint32_t* out) {
    return GetFixed(name, NVT_DWORD, out, sizeof(*out));
}

HRESULT CNode::GetQwordValue(const std::u16string& name, uint64_t* out) {
    return GetFixed(name, NVT_QWORD, out, sizeof(*out));
}

// Returns the text without its stored terminator.
HRESULT CNode::GetStringValue(const std::u16string& name, std::u16string* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    const CNodeValue* value = FindLive(name, NVT_STRING, &hr);
    if (!value) {
        return hr;
    }
    // Only whole units count, so 7 stored bytes give 3 units and the odd byte is ignored.
    const size_t units = value->m_pValue.size() / 2;
    out->resize(units);
    std::memcpy(out->data(), value->m_pValue.data(), units * 2);
    // All trailing zeros are cut, not just one; zeros inside the text stay.
    while (!out->empty() && out->back() == u'\0') {
        out->pop_back();
    }
    return S_OK;
}

// Copies a value out under a size protocol counted in units of unitBytes. The string "ab" is
// stored with its terminator and needs 3 units: a caller offering 2 gets 3 written back with
// NB_E_BUFFER_TOO_SMALL. Passing 0 units and a null buffer thus asks for the size, while an empty
// value succeeds at once.
HRESULT CNode::GetBuffer(const std::u16string& name, uint32_t type, uint32_t unitBytes,
                         void* buffer, uint32_t* units) {
    if (!units) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    const CNodeValue* value = FindLive(name, type, &hr);
    if (!value) {
        return hr;
    }
    const uint32_t needed = uint32_t(value->m_iValueSize / unitBytes);
    if (*units < needed) {
        *units = needed;
        return NB_E_BUFFER_TOO_SMALL;
    }
    // Reached only when the caller claimed enough room, so a null buffer is an error here and not
    // a size query.
    if (!buffer && needed) {
        return E_INVALIDARG;
    }
    *units = needed;
    if (needed) {
        std::memcpy(buffer, value->m_pValue.data(), size_t(needed) * unitBytes);
    }
    return S_OK;
}

// The length counts UTF-16 units, including the terminator that SetStringValue stores.
HRESULT CNode::GetStringValueBuffer(const std::u16string& name, char16_t* buffer,
                                    uint32_t* length) {
    return GetBuffer(name, NVT_STRING, 2, buffer, length);
}

HRESULT CNode::GetBinaryValue(const std::u16string& name, uint8_t* buffer, uint32_t* size) {
    return GetBuffer(name, NVT_BINARY, 1, buffer, size);
}

// Reads the binary value in two passes, size and then bytes, and puts the bytes into a new
// container. The lock is held over both so that the size cannot change in between; GetBinaryValue
// locks again, so m_lock has to allow re-entry by the same thread. The out parameter is set only
// on success.
HRESULT CNode::GetProtectedValue(const std::u16string& name,
                                 std::unique_ptr<CServicePluginObject>* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    uint32_t size = 0;
    HRESULT hr = GetBinaryValue(name, nullptr, &size);
    // Too small is the expected answer to the size query; an empty value gives success with size
    // 0.
    if (FAILED(hr) && hr != NB_E_BUFFER_TOO_SMALL) {
        return hr;
    }
    CSecureBuffer bytes;
    bytes.Allocate(size);
    hr = GetBinaryValue(name, bytes.Data(), &size);
    if (FAILED(hr)) {
        return hr;
    }
    auto container = std::make_unique<CServicePluginObject>();
    std::unique_ptr<CServicePluginObjectView> view;
    hr = container->OpenView(&view, true);
    if (FAILED(hr)) {
        return hr;
    }
    view->SetBytes(bytes.Data(), bytes.Size());
    view.reset();
    *out = std::move(container);
    return S_OK;
}

// Stores the container's bytes as an ordinary NVT_BINARY value, so GetBinaryValue can read it too.
// The view has to stay open until the bytes have been taken over.
HRESULT CNode::SetProtectedValue(const std::u16string& name, CServicePluginObject* container) {
    if (!container) {
        return E_INVALIDARG;
    }
    std::unique_ptr<CServicePluginObjectView> view;
    HRESULT hr = container->OpenView(&view, false);
    if (FAILED(hr)) {
        return hr;
    }
    return SetBinaryValue(name, view->GetData(), uint32_t(view->GetSize()));
}

// Never succeeds: a value of this type gives E_NOTIMPL, otherwise the lookup's own error comes
// back.
HRESULT CNode::GetUnsupportedValue(const std::u16string& name) {
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    return FindLive(name, NVT_UNSUPPORTED, &hr) ? E_NOTIMPL : hr;
}

HRESULT CNode::SetUnsupportedValue(const std::u16string&) {
    std::lock_guard guard(m_lock);
    return m_bReadOnly ? E_ACCESSDENIED : E_NOTIMPL;
}

// The common way in for all typed setters: it checks read-only state and name, then adds or
// changes the value in memory. Nothing reaches the database before Save.
HRESULT CNode::SetTyped(const std::u16string& name, uint32_t type, const uint8_t* bytes,
                        size_t size) {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return E_ACCESSDENIED;
    }
    if (name.empty() || name.size() > kMaxNodeName) {
        return E_INVALIDARG;
    }
    auto it = m_mapValues.find(name);
    if (it == m_mapValues.end()) {
        // The id -1 marks a value without a row, which Save will insert.
        m_mapValues[name] = std::make_shared<CNodeValue>(name, type, bytes, size, -1);
        return S_OK;
    }
    CNodeValue& value = *it->second;
    // Id, original name and rename mark are passed through unchanged, so that a new content does
    // not lose the link to the stored row or a rename still to be saved. Other success codes are
    // reduced to S_OK.
    HRESULT hr =
        value.SetValue(value.m_nID, value.m_sOrigName, type, bytes, size, false, value.m_bRenamed);
    return FAILED(hr) ? hr : S_OK;
}

// Bytes are kept in the machine's own order, and GetFixed copies them back the same way.
HRESULT CNode::SetDwordValue(const std::u16string& name, uint32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    return SetTyped(name, NVT_DWORD, bytes, 4);
}

HRESULT CNode::SetQwordValue(const std::u16string& name, uint64_t value) {
    uint8_t bytes[8];
    std::memcpy(bytes, &value, 8);
    return SetTyped(name, NVT_QWORD, bytes, 8);
}

// The terminator is stored as part of the value: "ab" takes 6 bytes and an empty string 2.
HRESULT CNode::SetStringValue(const std::u16string& name, const char16_t* text) {
    if (!text) {
        return E_INVALIDARG;
    }
    const size_t units = std::char_traits<char16_t>::length(text) + 1;
    return SetTyped(name, NVT_STRING, reinterpret_cast<const uint8_t*>(text), units * 2);
}

HRESULT CNode::SetBinaryValue(const std::u16string& name, const uint8_t* bytes, uint32_t size) {
    if (!bytes && size) {
        return E_INVALIDARG;
    }
    // Null with size 0 is a valid empty value; the static byte gives SetTyped a non-null pointer
    // for it.
    static const uint8_t kEmpty = 0;
    return SetTyped(name, NVT_BINARY, bytes ? bytes : &kEmpty, size);
}

// Marks the value instead of erasing it, because Save still needs its id to delete the row. Until
// then the getters treat it as absent, and a second delete gives NB_E_NOT_FOUND.
HRESULT CNode::DeleteValue(const std::u16string& name) {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return E_ACCESSDENIED;
    }
    auto it = m_mapValues.find(name);
    if (it == m_mapValues.end() || it->second->m_bDeleted) {
        return NB_E_NOT_FOUND;
    }
    CNodeValue& value = *it->second;
    value.m_bDirty = true;
    value.m_bDeleted = true;
    value.m_iValueSize = 0;
    value.m_eType = NVT_NONE;
    value.ClearBytes();
    return S_OK;
}

// Marks every value as DeleteValue does; on a read-only node it returns without a sign to the
// caller.
void CNode::DeleteAllValues() {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return;
    }
    for (auto& [name, value] : m_mapValues) {
        value->m_bDirty = true;
        value->m_bDeleted = true;
        value->m_iValueSize = 0;
        value->m_eType = NVT_NONE;
        value->ClearBytes();
    }
}

// Moves the value to a new key and leaves the stored row to Save. The original name is kept
// through several renames, so it stays the name the row has.
HRESULT CNode::RenameValue(const std::u16string& oldName, const char16_t* newName) {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return E_ACCESSDENIED;
    }
    auto it = m_mapValues.find(oldName);
    if (it == m_mapValues.end()) {
        return NB_E_NOT_FOUND;
    }
    if (!newName) {
        return E_FAIL;
    }
    const std::u16string target(newName);
    if (target.empty() || target.size() > kMaxNodeName) {
        return E_INVALIDARG;
    }
    // A value marked deleted still occupies its name until the next save, so it blocks the rename
    // as well.
    if (m_mapValues.count(target)) {
        return NB_E_ALREADY_EXISTS;
    }
    std::shared_ptr<CNodeValue> value = it->second;
    // Only a stored value whose name really differs counts as renamed. Stored as "A", renamed to
    // "B" and back to "A", it ends without the rename mark but dirty, so the save reports
    // ValueChange. ASCII case alone makes no difference, and a value without a row is reported as
    // created.
    if (!EqualsAsciiNoCase(target, value->m_sOrigName) && value->m_nID != -1) {
        value->m_bDirty = true;
        value->m_bRenamed = true;
    } else {
        value->m_bRenamed = false;
        value->m_bDirty = true;
    }
    m_mapValues[target] = value;
    m_mapValues.erase(oldName);
    return S_OK;
}

// Leaves out values whose deletion is still to be saved.
std::vector<std::u16string> CNode::EnumValues() {
    std::lock_guard guard(m_lock);
    std::vector<std::u16string> names;
    for (const auto& [name, value] : m_mapValues) {
        if (!value->m_bDeleted) {
            names.push_back(name);
        }
    }
    return names;
}

// Fills both lists in step, so one index names the same value in each. Unlike EnumValues it
// includes values marked deleted, which carry the type NVT_NONE.
void CNode::SnapshotValues(std::vector<std::u16string>* names, std::vector<CNodeValue>* values) {
    std::lock_guard guard(m_lock);
    names->clear();
    values->clear();
    for (const auto& [name, value] : m_mapValues) {
        names->push_back(name);
        values->emplace_back(*value, false);
    }
}

bool CNode::IsReadOnly() const {
    return m_bReadOnly;
}

uint64_t CNode::GetServerRevision() {
    std::lock_guard guard(m_lock);
    return m_ullServerRev;
}

// The same revision gives S_FALSE and leaves the node clean; a new one makes Save write it even if
// no value changed.
HRESULT CNode::SetServerRevision(uint64_t revision) {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return E_ACCESSDENIED;
    }
    if (revision == m_ullServerRev) {
        return S_FALSE;
    }
    m_ullServerRev = revision;
    m_bServerRevChanged = true;
    m_bIsMetaDirty = true;
    return S_OK;
}

// The count is raised by local saves and is 0 for a node in step with the server.
bool CNode::IsLocallyModified() {
    std::lock_guard guard(m_lock);
    return m_eLocalMod != 0;
}

int32_t CNode::GetLocalMod() {
    std::lock_guard guard(m_lock);
    return m_eLocalMod;
}

// Tells whether Initialize found no stored node; Save leaves the flag as it is.
bool CNode::IsNew() {
    std::lock_guard guard(m_lock);
    return m_bIsNew;
}

// Must be set before Save to matter: with it, a node whose local count is 0, or one not stored
// yet, is written without being counted as a local edit.
HRESULT CNode::SetServerModified(bool flag) {
    std::lock_guard guard(m_lock);
    if (m_bReadOnly) {
        return E_ACCESSDENIED;
    }
    if (flag == m_bServerModified) {
        return S_FALSE;
    }
    m_bServerModified = flag;
    m_bIsMetaDirty = true;
    return S_OK;
}

// Needed after Read, which does not restore the manager; without one Save and GetSyncState give
// E_UNEXPECTED.
void CNode::SetManager(CNodeBankMgr* manager) {
    std::lock_guard guard(m_lock);
    m_spMgr = manager;
}

std::u16string CNode::GetKey() {
    std::lock_guard guard(m_lock);
    return m_sKey;
}

HRESULT CNode::GetMaxSizes(uint64_t* maxName, uint64_t* maxValue) {
    if (!maxName || !maxValue) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    *maxName = m_iMaxName;
    *maxValue = m_iMaxValue;
    return S_OK;
}

// The out parameter is cleared first, so a failure leaves null there. Whatever the cause, a failed
// creation is reported as E_OUTOFMEMORY.
HRESULT CNode::GetReservedObject(INodeReserved** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    CSmallConstObject* object = nullptr;
    if (FAILED(CreateModuleObject(&object)) || !object) {
        return E_OUTOFMEMORY;
    }
    *out = object;
    return S_OK;
}

HRESULT CNode::GetSyncState(uint32_t* state) {
    if (!m_spMgr) {
        return E_UNEXPECTED;
    }
    // GetKey takes the lock and lets it go again, so this method does not hold m_lock while the
    // manager works.
    return m_spMgr->GetSyncState(GetKey(), state);
}

namespace {
constexpr char kNodeUnit[] = "Common\\Node";
}

// Splits the map into a list of names and a list of value objects in the same order, which Read
// pairs up again by position. Values marked deleted are included. The manager, the node id and the
// new flag are not archived.
bool CNode::Write(vxLib::CArchive& archive) {
    std::lock_guard guard(m_lock);
    std::vector<std::u16string> names;
    vxLib::CVorPtr<IVorIndexValueCollection> values;
    values.Attach(CreateNodeValueCollection());
    if (!values) {
        TraceError(Source(), "%S: CPersist::Write(spValues) == false", kNodeUnit);
        return false;
    }
    for (const auto& [name, value] : m_mapValues) {
        names.push_back(name);
        vxLib::CVorPtr<CNodeValueObject> item;
        item.Attach(new (std::nothrow) CNodeValueObject());
        if (!item) {
            return false;
        }
        item->InternalAddRef();
        item->Value() = *value;
        if (!values->AppendObject(static_cast<IVorPersist*>(item.Get()))) {
            TraceError(Source(), "%S: CPersist::Write(spValues) == false", kNodeUnit);
            return false;
        }
    }
    // The order of the fields is the format: Read must take them in exactly this order. The chain
    // stops at the first write that fails.
    return Persist::WriteVersion(archive, kNodeUnit) &&
           Persist::Write(archive, m_sDBName, u"m_sDBName", kNodeUnit) &&
           Persist::Write(archive, m_iRootIdx, u"(SIZE_T_SERIALIZE_TYPE)m_iRootIdx", kNodeUnit) &&
           Persist::Write(archive, m_sKey, u"m_sKey", kNodeUnit) &&
           Persist::Write(archive, m_bReadOnly, u"m_bReadOnly", kNodeUnit) &&
           Persist::Write(archive, m_ullServerRev, u"m_ullServerRev", kNodeUnit) &&
           Persist::Write(archive, uint32_t(m_eLocalMod), u"(DWORD)m_eLocalMod", kNodeUnit) &&
           Persist::Write(archive, m_bServerModified, u"m_bServerModified", kNodeUnit) &&
           Persist::Write(archive, m_iMaxName, u"(SIZE_T_SERIALIZE_TYPE)m_iMaxName", kNodeUnit) &&
           Persist::Write(archive, m_iMaxValue, u"(SIZE_T_SERIALIZE_TYPE)m_iMaxValue", kNodeUnit) &&
           Persist::Write(archive, m_bServerRevChanged, u"m_bServerRevChanged", kNodeUnit) &&
           Persist::Write(archive, m_bIsMetaDirty, u"m_bIsMetaDirty", kNodeUnit) &&
           Persist::WriteTexts(archive, names, true, u"spValueNames", kNodeUnit) &&
           Persist::WriteObject(archive, values.Get(), u"spValues", kNodeUnit);
}

// Reads most fields straight into the members, so a failed read can leave some of them already
// replaced. The values and the local count change only once the whole archive has been read.
bool CNode::Read(vxLib::CArchive& archive) {
    std::lock_guard guard(m_lock);
    uint32_t localMod = 0;
    std::vector<std::optional<std::u16string>> names;
    vxLib::CVorPtr<IVorIndexValueCollection> values;
    values.Attach(CreateNodeValueCollection());
    if (!values) {
        TraceError(Source(), "%S: CPersist::Read(spValues) == false", kNodeUnit);
        return false;
    }
    if (!Persist::ReadVersion(archive, kNodeUnit) ||
        !Persist::Read(archive, m_sDBName, u"m_sDBName", kNodeUnit) ||
        !Persist::Read(archive, m_iRootIdx, u"(SIZE_T_SERIALIZE_TYPE&)m_iRootIdx", kNodeUnit) ||
        !Persist::Read(archive, m_sKey, u"m_sKey", kNodeUnit) ||
        !Persist::Read(archive, m_bReadOnly, u"m_bReadOnly", kNodeUnit) ||
        !Persist::Read(archive, m_ullServerRev, u"m_ullServerRev", kNodeUnit) ||
        !Persist::Read(archive, localMod, u"(DWORD&)m_eLocalMod", kNodeUnit) ||
        !Persist::Read(archive, m_bServerModified, u"m_bServerModified", kNodeUnit) ||
        !Persist::Read(archive, m_iMaxName, u"(SIZE_T_SERIALIZE_TYPE&)m_iMaxName", kNodeUnit) ||
        !Persist::Read(archive, m_iMaxValue, u"(SIZE_T_SERIALIZE_TYPE&)m_iMaxValue", kNodeUnit) ||
        !Persist::Read(archive, m_bServerRevChanged, u"m_bServerRevChanged", kNodeUnit) ||
        !Persist::Read(archive, m_bIsMetaDirty, u"m_bIsMetaDirty", kNodeUnit) ||
        !Persist::ReadTexts(archive, &names, u"spValueNames", kNodeUnit) ||
        !Persist::ReadObject(archive, values.Get(), u"spValues", kNodeUnit)) {
        return false;
    }
    m_eLocalMod = int32_t(localMod);
    // Names and values pair by position, up to the shorter list; a pair with
    // an item that is missing or of another kind is left out.
    std::map<std::u16string, std::shared_ptr<CNodeValue>> read;
    const size_t count = std::min<size_t>(names.size(), values->GetCount());
    for (size_t i = 0; i < count; ++i) {
        vxLib::CVorPtr<IVorBase> object;
        // A failed fetch and an object of another class both end as null and are handled together
        // below.
        auto* item = values->GetObject(DWORD(i), &object)
                         ? dynamic_cast<CNodeValueObject*>(object.Get())
                         : nullptr;
        if (!names[i] || !item) {
            TraceWarning(Source(), "%S: value %u skipped: no name or no value", kNodeUnit,
                         uint32_t(i));
            continue;
        }
        // If a name occurs twice in the archive, the later value replaces the earlier one.
        read[*names[i]] = std::make_shared<CNodeValue>(item->Value(), true);
    }
    m_mapValues = std::move(read);
    return true;
}

}  // namespace Nimbol
