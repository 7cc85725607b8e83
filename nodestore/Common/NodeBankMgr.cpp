/*
 * Carries out the node store's operations on trees of nodes. A path is first resolved to a hive, a
 * user and a loaded database (ResolvePathDB, ResolveTarget); the SQL then runs on that database's
 * connection, with writes inside a transaction. In the Nodes table local_mod holds the state: -1
 * is a deletion ghost, 0 is in step with the server, above 0 waits to be pushed; revision 0 means
 * never synced. Moves and deletes check first, ask the watchers, commit, tell the watchers and
 * then request a push. Recovery, caller sessions and secure-sync sinks are kept outside the
 * manager object, per process or per thread.
 */
#include "nodestore/Common/NodeBankMgr.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>

#include "DSExport.pb.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SmallConstObject.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace fs = std::filesystem;

namespace {

// The function-local static registers the trace source on first use; C++ makes that initialization
// run once even when several threads log at the same time.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankMgr");
    return source;
}

// Session of the caller served by this thread. -1 means none was set, and GetSessionUserId then
// falls back to session 0. Being thread-local, the value does not follow work handed to another
// thread.
thread_local int64_t t_callerSession = -1;
// Set by the first RecoverHiveDatabase of the process and not cleared again, so a database that
// keeps failing cannot be set aside and pulled afresh in a loop. It is shared by all managers and
// hives.
std::atomic<bool> g_recoveryUsed{false};

// Counts the waits, not the attempts: ResolvePathDB tries to load at attempts 0, 1, 2 and 3, so
// four loads with up to three waits between them.
constexpr int kBusyRetries = 3;

// The engine's substr counts characters, not UTF-16 units.
size_t CodePointCount(std::u16string_view text) {
    size_t count = 0;
    for (char16_t unit : text) {
        // The second unit of a surrogate pair lies in 0xDC00 to 0xDFFF and is skipped, so a pair
        // counts once. The units 0061 D83D DE00 (a letter and an emoji) give 2, not 3. MoveNode
        // needs this count to cut paths at the right place.
        if (unit < 0xDC00 || unit > 0xDFFF) {
            ++count;
        }
    }
    return count;
}

// Compares the low 16 bits of a failed result, whatever its facility: 0x80072EE7 gives 0x2EE7,
// which is 12007, and matches. ResolvePathDB uses the answer to leave a database file in place
// when a load failed for a reason that may pass.
bool IsNetworkUnreachable(HRESULT hr) {
    const uint32_t code = uint32_t(hr) & 0xFFFF;
    return FAILED(hr) && (code == 12002 || code == 12007 || code == 12029 || code == 12030);
}

// The delete of a node and its subtree, as set statements over the indexed
// range of stored paths (never a statement per row):
// - a synced node stays as a deletion ghost and its live descendants go;
// - a node never synced goes with its live descendants, except the highest
//   synced ones, which stay as ghosts so that their deletion is pushed;
// - deletion ghosts already below stay, and a node never synced that has
//   such a ghost at its path or below takes the ghost's revision, so that it
//   is kept as a deletion too.
// Values go with their rows; a ghost keeps its values until it is purged.
HRESULT DeleteSubtree(CNodeBankSQL& connection, const std::u16string& stored) {
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    HRESULT hr = connection.Select(kSqlFindLiveNode, &statement, &cursor, stored);
    if (FAILED(hr)) {
        return hr;
    }
    // No row to delete at this path, which the caller sees as a failure; its transaction is then
    // dropped without a commit.
    if (cursor->IsEOF()) {
        return NB_E_PATH_NOT_FOUND;
    }
    const int64_t id = cursor->GetInt64(0, 0);
    int64_t revision = cursor->GetInt64(1, 0);
    // The cursor goes before the statement it reads from, and both go before the rows are changed
    // and the two pointers are filled again.
    cursor.reset();
    statement.reset();
    std::u16string low;
    std::u16string high;
    // The bounds are used in two ways: path >= low takes in the node itself, path > low only what
    // lies below it. Stored paths end in a slash, which keeps siblings with a common prefix apart:
    // "/a/bc/" is not in the range of "/a/b/".
    DescendantRange(stored, &low, &high);
    // A node the server has not seen needs no ghost of its own, unless a ghost at its path or
    // below shows that the server did know something here.
    if (revision == 0) {
        // MAX without GROUP BY yields one row even when no ghost matches, so there is no IsEOF
        // check; the NULL then reads as the default 0.
        hr = connection.Select(
            u"SELECT MAX(revision) FROM main.Nodes WHERE path >= ?1 AND path < ?2 AND "
            u"local_mod = -1;",
            &statement, &cursor, low, high);
        if (FAILED(hr)) {
            return hr;
        }
        revision = cursor->GetInt64(0, 0);
        cursor.reset();
        statement.reset();
        // With ghosts of revisions 7 and 12 in the range, the node takes 12 and is kept as a
        // ghost. Without ghosts the highest synced rows become ghosts instead. For synced "/a/x/",
        // "/a/x/y/" and "/a/z/", "above" is NULL for the first, and "/a/x0" for the other two, as
        // '0' is the character after '/'. "/a/x/y/" sorts below "/a/x0" and is left to be deleted,
        // while "/a/z/" sorts after it and becomes a ghost.
        hr = revision != 0
                 ? connection.Run(u"UPDATE main.Nodes SET revision = ?2 WHERE id = ?1;", id,
                                  revision)
                 // A synced row is highest when no synced row before it in
                 // path order holds it in its range.
                 : connection.Run(
                       u"UPDATE main.Nodes SET local_mod = -1 WHERE id IN (SELECT id FROM "
                       u"(SELECT id, path, MAX(substr(path, 1, length(path) - 1) || '0' COLLATE "
                       u"NOCASE) OVER (ORDER BY path ROWS BETWEEN UNBOUNDED PRECEDING AND 1 "
                       u"PRECEDING) AS above FROM main.Nodes WHERE path > ?1 AND path < ?2 AND "
                       u"revision != 0 AND local_mod != -1) WHERE above IS NULL OR path >= above);",
                       low, high);
    }
    // The rows that go: the live rows below, and the node itself unless it
    // stays as a ghost.
    const int32_t keepNode = revision != 0 ? 1 : 0;
    // Values, rows and ghost mark follow in this order, a step running only if the one before
    // succeeded. The caller owns the transaction, so a failure halfway leaves the subtree as it
    // was once that transaction is dropped.
    if (SUCCEEDED(hr)) {
        hr = connection.Run(kSqlDeleteSubtreeValues, low, high, keepNode);
    }
    if (SUCCEEDED(hr)) {
        hr = connection.Run(kSqlDeleteSubtreeNodes, low, high, keepNode);
    }
    // Reached with keepNode set when the node was synced itself or took over a ghost's revision
    // above; a node with revision 0 has already been deleted with its subtree.
    if (SUCCEEDED(hr) && keepNode) {
        hr = connection.Run(kSqlMakeGhost, id);
    }
    return hr;
}

}  // namespace

// Sets the session for the calling thread alone. Code that serves callers on pooled threads has to
// set it per call, since the value stays until the next set; -1 clears it.
void SetCallerSessionId(int64_t sessionId) {
    t_callerSession = sessionId;
}

int64_t CallerSessionId() {
    return t_callerSession;
}

// A null database layer is accepted here and answered later: OnCreate turns it into
// NB_E_CREATE_FAILED, and ResolvePathDB and others into E_UNEXPECTED.
CNodeBankMgr::CNodeBankMgr(std::shared_ptr<CNodeBankDB> db) : m_spDB(std::move(db)) {}

CNodeBankMgr::~CNodeBankMgr() = default;

// Loads the main database and narrows the outcome to three results: NB_E_CREATE_FAILED when there
// is no database layer or the file is unreadable, VOR_E_NOINTERFACE for other failures, VOR_S_OK
// for success codes of whatever kind.
HRESULT CNodeBankMgr::OnCreate() {
    if (!m_spDB) {
        return NB_E_CREATE_FAILED;
    }
    HRESULT hr = m_spDB->EnsureMainDBLoaded(this);
    if (hr == NB_E_UNREADABLE) {
        TraceError(Source(), "the main database cannot be used");
        return NB_E_CREATE_FAILED;
    }
    return FAILED(hr) ? VOR_E_NOINTERFACE : VOR_S_OK;
}

// Takes the text from the connection's last error, so it belongs right after the failing step,
// before another statement runs on that connection. A null connection or operation is allowed and
// replaced by a general text.
void CNodeBankMgr::LogSqlError(const char* operation, CNodeBankSQL* connection) {
    const std::u16string text = connection ? connection->GetLastError() : std::u16string();
    TraceError(Source(), "%S: %s", operation ? operation : "SQLite error",
               text.empty() ? std::u16string(u"No error message") : text);
}

// Hands out the connection of a database that is already loaded; it does not load one. Callers go
// through ResolvePathDB or ResolveAndLoadDB first.
HRESULT CNodeBankMgr::GetConnection(std::u16string_view dbName,
                                    std::shared_ptr<CNodeBankSQL>* out) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    return m_spDB->GetConnection(dbName, out);
}

// ---- resolution ----

HRESULT CNodeBankMgr::MakeHiveDBName(uint32_t hive, std::u16string_view user, std::u16string* out) {
    std::u16string account(user);
    // A per-user hive without a given account means the user of the calling session. For
    // machine-wide hives the account goes on as it came; ResolvePathDB empties it beforehand.
    if (g_hives[hive].perUser && account.empty()) {
        HRESULT hr = GetSessionUserId(-1, &account);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return m_spDB->MakeHashedDBName(account, hive, out, 3);
}

// Finds the hive a path belongs to, the user whose database holds it and that database's name, and
// loads it when asked. A given user wins over the one in the path or session. The hive comes back
// as -1 when the path lies above the hives or in none. The name comes back as "main" for the main
// hive, since that is what GetConnection expects, although the load itself uses the made name.
HRESULT CNodeBankMgr::ResolvePathDB(std::u16string_view path, std::u16string* dbName, bool load,
                                    bool* rootFlag, int64_t* hiveOut, const std::u16string* user) {
    if (!m_spDB || !dbName) {
        return E_UNEXPECTED;
    }
    if (rootFlag) {
        *rootFlag = false;
    }
    if (hiveOut) {
        *hiveOut = -1;
    }
    // Answer for paths that exist without a database, such as "/" or the root of an all-users
    // hive. Callers that pass rootFlag get S_OK, the flag and an empty name; callers that do not
    // are told E_INVALIDARG, so they cannot take the empty name for a database.
    auto virtualPath = [&]() {
        if (!rootFlag) {
            return E_INVALIDARG;
        }
        *rootFlag = true;
        dbName->clear();
        return S_OK;
    };
    try {
        if (CountNodePathComponents(path) == 0) {
            return virtualPath();
        }
        uint32_t hive = kHiveCount;
        // kHiveCount doubles as "none found yet" and ends the loop at the first match. Table order
        // matters: a row that lies below the path answers "virtual" at once, before later rows are
        // looked at.
        for (uint32_t i = 0; i < kHiveCount && hive == kHiveCount; ++i) {
            const HiveInfo& row = g_hives[i];
            if (IsDescendantNodePath(row.path, path)) {
                hive = i;
            } else if (NodePathEquals(path, row.path)) {
                // The path of an all-users hive names no user yet, so there is no single database
                // for it; its children are the users, listed by EnumVirtualChildNames.
                if (row.userComponent != 0) {
                    return virtualPath();
                }
                hive = i;
            } else if (IsDescendantNodePath(path, row.path)) {
                // The path is a parent of a hive, so it has children but no row of its own that
                // could be read here.
                return virtualPath();
            }
        }
        if (hive == kHiveCount) {
            return NB_E_NO_HIVE;
        }
        if (hiveOut) {
            *hiveOut = hive;
        }
        const HiveInfo& row = g_hives[hive];
        std::u16string account = user ? *user : std::u16string();
        if (row.perUser && account.empty()) {
            // An all-users path carries its user as a component, at the index the hive row gives;
            // other per-user hives take the signed-in user of the session.
            if (row.userComponent != 0) {
                account = GetNodePathComponent(path, row.userComponent);
            } else {
                HRESULT hr = GetSessionUserId(-1, &account);
                if (FAILED(hr)) {
                    return hr;
                }
            }
        }
        // A machine-wide hive has one database, so a user passed in must not find its way into the
        // name.
        if (!row.perUser) {
            account.clear();
        }
        std::u16string name;
        HRESULT hr = MakeHiveDBName(hive, account, &name);
        if (FAILED(hr)) {
            return hr;
        }
        HRESULT result = S_OK;
        if (load) {
            for (int attempt = 0;; ++attempt) {
                hr = m_spDB->EnsureDBLoaded(name, hive, account, this);
                // NB_E_BUSY says that another call is loading the same name; other results end the
                // loop at once. When the tries are used up, NB_E_BUSY itself falls through to the
                // failure handling below.
                if (hr != NB_E_BUSY || attempt >= kBusyRetries) {
                    break;
                }
                // Another thread is loading this database: wait for it
                // rather than spinning.
                m_spDB->WaitWhileLoading(name);
            }
            if (FAILED(hr)) {
                // A failure of the moment leaves the file as it is: setting
                // it aside would drop the changes it holds that are not pushed.
                if (row.localOnly || IsNetworkUnreachable(hr) || hr == HRESULT(0x80070015u) ||
                    hr == HRESULT(0x8FA20001u) || hr == NB_E_BUSY || IsPassingFileFault(hr)) {
                    return hr;
                }
                // S_OK comes back when this call was the one to recover and the resync was
                // requested; the caller then gets NB_E_BUSY and can come again later. If the
                // recovery was used before or failed, the load's own error is returned.
                HRESULT recovered = RecoverHiveDatabase(hive, account);
                // A database that is not loaded is never reported as usable.
                return recovered == S_OK ? NB_E_BUSY : hr;
            }
        }
        *dbName = row.main ? std::u16string(u"main") : name;
        return result;
    } catch (const CNodePathError& error) {
        // The path helpers report malformed paths by throwing; the exception stops here and
        // callers see a plain result.
        return error.hr;
    }
}

// Sets the database of one hive and user aside and asks for a full resync. Runs once per process:
// later calls return S_FALSE and touch nothing.
HRESULT CNodeBankMgr::RecoverHiveDatabase(uint32_t hive, std::u16string_view user) {
    // Test and set are one atomic step, so of two threads that fail at the same moment one
    // recovers and the other returns.
    if (g_recoveryUsed.exchange(true)) {
        return S_FALSE;
    }
    // The database of this user (not of nobody) is kept aside, never
    // deleted (it may hold changes not yet pushed), and starts afresh; the
    // full resync pulls it again.
    HRESULT hr = m_spDB->QuarantineDB(user, hive);
    // A failed quarantine is logged and the resync is still asked for; the result handed back is
    // that of ForceResync.
    if (FAILED(hr)) {
        TraceWarning(Source(), "Nimbol::CNodeBankMgr::RecoverHiveDatabase: 0x%08X", uint32_t(hr));
    }
    return ForceResync();
}

// Common first step of the path operations: database, hive, stored path and connection in one
// struct. For a virtual path it returns S_OK with virtualPath set and no connection, so a caller
// has to test the flag before it uses the connection.
HRESULT CNodeBankMgr::ResolveTarget(std::u16string_view path, const std::u16string* dbName,
                                    int64_t hive, PathTarget* target) {
    target->virtualPath = false;
    HRESULT hr = S_OK;
    // A caller that has resolved the path already passes name and hive together and skips the
    // lookup and the load; the database must then be loaded. With an empty name or hive -1 the
    // path is resolved from scratch.
    if (dbName && !dbName->empty() && hive != -1) {
        target->dbName = *dbName;
        target->hive = hive;
    } else {
        hr = ResolvePathDB(path, &target->dbName, true, &target->virtualPath, &target->hive,
                           nullptr);
    }
    if (FAILED(hr) || target->virtualPath) {
        return hr;
    }
    // The stored form: a path below an all-users hive is kept under the
    // user's own hive (mapping a stored path again changes nothing).
    m_spDB->MapAllUsersPath(path, &target->mapped, uint32_t(target->hive));
    return GetConnection(target->dbName, &target->connection);
}

// Names the user a path belongs to: nobody (an empty text and S_OK) for machine-wide hives and for
// an index out of range, the user component for all-users hives, otherwise the session's user. An
// all-users path must come in its full form, as the stored form no longer holds the user.
HRESULT CNodeBankMgr::HiveUser(std::u16string_view path, int64_t hive, std::u16string* user) {
    user->clear();
    if (hive < 0 || hive >= int64_t(kHiveCount) || !g_hives[hive].perUser) {
        return S_OK;
    }
    if (g_hives[hive].userComponent != 0) {
        *user = GetNodePathComponent(path, g_hives[hive].userComponent);
        return S_OK;
    }
    return GetSessionUserId(-1, user);
}

// Finds the user a node is saved for. The user recorded on the node comes first, then the owner of
// the database that holds it, and last what HiveUser makes of its key.
HRESULT CNodeBankMgr::NodeUser(CNode& node, std::u16string* user) {
    if (!node.PathUser().empty()) {
        *user = node.PathUser();
        return S_OK;
    }
    const int64_t hive = node.RootIndex();
    // A node that came over a channel carries only its stored path, where an
    // all-users path has lost its user: the user is the one whose database
    // holds it.
    if (hive >= 0 && hive < int64_t(kHiveCount) && g_hives[hive].userComponent != 0 &&
        !IsDescendantNodePath(g_hives[hive].path, node.GetKey())) {
        return m_spDB->GetDBUser(node.DBName(), user);
    }
    return HiveUser(node.GetKey(), hive, user);
}

// Session -1 stands for the calling thread's own session. On a thread where none was set,
// CallerSessionId is -1 as well and session 0 is asked. Without a key provider, which may be
// absent early on, the answer is E_FAIL.
HRESULT CNodeBankMgr::GetSessionUserId(int64_t session, std::u16string* user) {
    if (!m_spDB || !m_spDB->GetKeyProvider()) {
        return E_FAIL;
    }
    int64_t id = session == -1 ? CallerSessionId() : session;
    if (id < 0) {
        id = 0;  // no caller: the process's session
    }
    HRESULT hr = m_spDB->GetKeyProvider()->GetSessionUser(uint32_t(id), user);
    // Nobody signed in to the session is reported as a lack of access, not as something that was
    // not found.
    return hr == NB_E_NOT_FOUND ? E_ACCESSDENIED : hr;
}

// ---- node details ----

HRESULT CNodeBankMgr::PathExists(std::u16string_view path, bool* exists, int64_t* nodeId,
                                 const std::u16string* dbName, int64_t hive) {
    *exists = false;
    PathTarget target;
    HRESULT hr = ResolveTarget(path, dbName, hive, &target);
    if (FAILED(hr)) {
        return hr;
    }
    // Paths above the hives count as existing although no row stands for them, hence the id -1.
    if (target.virtualPath) {
        *exists = true;
        if (nodeId) {
            *nodeId = -1;
        }
        return S_OK;
    }
    const std::u16string& mapped = target.mapped;
    CNodeBankSQL* connection = target.connection.get();
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    // A ghost and a live row can share one path, so the ghost has to be excluded here. When no
    // live row is found, *nodeId keeps what the caller put there.
    hr = connection->Select(
        u"SELECT id FROM main.Nodes WHERE path = ?1 AND local_mod != -1 LIMIT 1;", &statement,
        &cursor, StoredNodePath(mapped));
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathExists", connection);
        return hr;
    }
    if (!cursor->IsEOF()) {
        *exists = true;
        if (nodeId) {
            *nodeId = cursor->GetInt64(0, 0);
        }
    }
    return S_OK;
}

// Writes revision and local_mod to the live row without asking what they were before; where a
// local edit might have come in between, PathSetServerDetailsSync compares first. A path with no
// live row, or a virtual one, is not an error: nothing is written.
HRESULT CNodeBankMgr::PathSetServerDetails(std::u16string_view path, uint64_t revision,
                                           int32_t localMod, std::u16string_view dbName,
                                           int64_t hive) {
    // ResolveTarget takes the name by pointer and treats an empty one as "not given", so the view
    // is copied and may be empty.
    const std::u16string given(dbName);
    PathTarget target;
    HRESULT hr = ResolveTarget(path, &given, hive, &target);
    if (FAILED(hr) || target.virtualPath) {
        return hr;
    }
    const std::u16string& mapped = target.mapped;
    CNodeBankSQL* connection = target.connection.get();
    std::unique_ptr<CNodeBankTransaction> transaction;
    hr = connection->BeginTransaction(0, &transaction);
    if (SUCCEEDED(hr)) {
        hr = connection->Run(
            u"UPDATE main.Nodes SET revision = ?2, local_mod = ?3 WHERE path "
            u"= ?1 AND local_mod != -1;",
            StoredNodePath(mapped), int64_t(revision), localMod);
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathSetServerDetails", connection);
    }
    return hr;
}

// A batch of one. The database name and hive are not used, because the batch resolves each path
// itself.
HRESULT CNodeBankMgr::PathSetServerDetailsSync(std::u16string_view path, uint64_t revision,
                                               int32_t expectedLocalMod,
                                               const std::u16string* /*dbName*/, int64_t /*hive*/) {
    // The statement compares local_mod itself, which covers both the check
    // before it and a save made between the check and the write.
    return PathSetServerDetailsSyncBatch({PushedNode{std::u16string(path), expectedLocalMod}},
                                         revision);
}

HRESULT CNodeBankMgr::PathSetServerDetailsSyncBatch(const std::vector<PushedNode>& nodes,
                                                    uint64_t revision) {
    // One transaction per database for the whole batch: one commit (and its
    // syncs) instead of one per node. The statement marks a node only while
    // its local_mod is still the one the push collected, so an edit saved
    // meanwhile (which always counts local_mod up) stays to be pushed.
    struct Target {
        // Members are destroyed in reverse order: statement, then transaction, then connection. An
        // early return relies on this, as the statement and the transaction both need the
        // connection while they are taken down.
        std::shared_ptr<CNodeBankSQL> connection;
        std::unique_ptr<CNodeBankTransaction> transaction;
        std::unique_ptr<CNodeBankStatement> statement;
    };
    std::map<std::u16string, Target> targets;
    HRESULT hr = S_OK;
    // Nothing is committed inside this loop, so a return from it drops the open transactions and
    // leaves the databases as they were.
    for (const PushedNode& node : nodes) {
        std::u16string name;
        int64_t hiveIndex = -1;
        bool virtualPath = false;
        hr = ResolvePathDB(node.path, &name, true, &virtualPath, &hiveIndex, nullptr);
        if (FAILED(hr)) {
            return hr;
        }
        if (virtualPath) {
            continue;
        }
        // The lookup creates an empty entry for a new name; its null connection marks the first
        // node of that database, and the set-up below runs once.
        Target& target = targets[name];
        if (!target.connection) {
            hr = GetConnection(name, &target.connection);
            if (SUCCEEDED(hr)) {
                hr = target.connection->BeginTransaction(0, &target.transaction);
            }
            if (SUCCEEDED(hr)) {
                // Prepared once per database and bound anew for each node. If the push collected
                // local_mod 2 and an edit has raised it to 3 since, the WHERE matches no row and
                // the edit waits for the next push; if it is still 2, the row gets the new
                // revision and local_mod 0.
                hr = target.connection->Prepare(
                    u"UPDATE main.Nodes SET revision = ?2, local_mod "
                    u"= 0 WHERE path = ?1 AND local_mod = ?3;",
                    &target.statement);
            }
            if (FAILED(hr)) {
                LogSqlError("Nimbol::CNodeBankMgr::PathSetServerDetailsSync", target.connection);
                return hr;
            }
        }
        std::u16string mapped;
        m_spDB->MapAllUsersPath(node.path, &mapped, uint32_t(hiveIndex));
        hr = target.statement->BindText(1, StoredNodePath(mapped));
        if (SUCCEEDED(hr)) {
            hr = target.statement->BindInt64(2, int64_t(revision));
        }
        if (SUCCEEDED(hr)) {
            hr = target.statement->BindInt(3, node.expectedLocalMod);
        }
        if (SUCCEEDED(hr)) {
            // An update that matches no row succeeds too, so the caller is not told which nodes
            // were edited meanwhile.
            hr = target.statement->ExecuteNonQuery();
        }
        if (FAILED(hr)) {
            LogSqlError("Nimbol::CNodeBankMgr::PathSetServerDetailsSync", target.connection);
            return hr;
        }
    }
    // Each statement is released before its transaction commits. The databases commit one after
    // the other, and a failure stops at that one: earlier commits stand.
    for (auto& [name, target] : targets) {
        target.statement.reset();
        hr = target.transaction->Commit();
        if (FAILED(hr)) {
            LogSqlError("Nimbol::CNodeBankMgr::PathSetServerDetailsSync", target.connection);
            return hr;
        }
    }
    return S_OK;
}

// Makes sure a live row exists for the path, creating missing ancestors on the way, and returns
// its id. It opens no transaction: the caller must hold one, or a failure midway would leave part
// of the chain. The slots keep the prepared insert for the next call. An existing row is left as
// it is, with its own revision and local_mod.
HRESULT CNodeBankMgr::EnsurePathCreatedTransactional(CNodeSaveSlots* slots,
                                                     std::u16string_view path, uint64_t revision,
                                                     int32_t localMod, const std::u16string* dbName,
                                                     int64_t hive, int64_t* nodeId,
                                                     bool knownMissing) {
    PathTarget target;
    HRESULT hr = ResolveTarget(path, dbName, hive, &target);
    if (FAILED(hr)) {
        return hr;
    }
    if (target.virtualPath) {
        return E_ACCESSDENIED;
    }
    const std::u16string& name = target.dbName;
    const int64_t hiveIndex = target.hive;
    const std::shared_ptr<CNodeBankSQL>& connection = target.connection;
    // A prepared statement works on one connection, so the slots learn which database is in use
    // before nodeInsert is looked at below.
    slots->UseDatabase(name, connection);
    // Walk up to the first ancestor that exists, then create the missing
    // rows from the top down: no recursion, however deep a server's tree.
    std::vector<std::u16string> missing;
    std::u16string current = target.mapped;
    while (!current.empty() && current.back() == u'/') {
        current.pop_back();
    }
    int64_t parentId = -1;
    bool parentExists = false;
    while (!current.empty()) {
        bool exists = false;
        int64_t id = -1;
        // The caller may just have found the node itself missing.
        const bool skip = knownMissing && missing.empty();
        // Name and hive are passed along so that the check skips resolution. With knownMissing the
        // first round takes the caller's word and saves a query; the ancestors are still checked.
        hr = skip ? S_OK : PathExists(current, &exists, &id, &name, hiveIndex);
        if (FAILED(hr)) {
            return hr;
        }
        if (exists) {
            parentId = id;
            parentExists = true;
            break;
        }
        // For "/r/a/b/c" with "/r/a" present, the list becomes "/r/a/b/c", "/r/a/b", and the
        // insert loop reads it backwards, so that "b" has its id before "c" needs it as parent.
        missing.push_back(current);
        current = GetParentNodePath(current);
    }
    // The target itself was found in the first round, and parentId is its id.
    if (missing.empty()) {
        if (nodeId) {
            *nodeId = parentId;
        }
        return S_OK;
    }
    if (!slots->nodeInsert) {
        hr = connection->Prepare(
            u"INSERT INTO main.Nodes (parent_id, name, owning_fc, revision, "
            u"local_mod, path) VALUES (?1, ?2, 0, ?3, ?4, ?5);",
            &slots->nodeInsert);
        if (FAILED(hr)) {
            LogSqlError("Nimbol::CNodeBankMgr::EnsurePathCreatedTransactional", connection);
            return hr;
        }
    }
    const char16_t* hiveRoot = g_hives[hiveIndex].path;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::u16string& rowPath = *it;
        const bool isTarget = std::next(it) == missing.rend();
        const std::u16string leaf = GetNodeLeafName(rowPath);
        // The extra one is the slash that closes a stored path. The check is made row by row; a
        // row that is too long fails the call, and the caller's transaction takes back those
        // already inserted.
        if (leaf.size() > kMaxNodeName || rowPath.size() + 1 > kMaxStoredPath) {
            return E_INVALIDARG;
        }
        // Rows above the hive root (such as "/SPS") are in step with the server.
        const int32_t rowLocalMod = IsDescendantNodePath(rowPath, hiveRoot) ? 0 : localMod;
        CNodeBankStatement& insert = *slots->nodeInsert;
        // The topmost row of a tree has no parent and stores NULL, not -1.
        hr = parentExists && parentId != -1 ? insert.BindInt64(1, parentId) : insert.BindNull(1);
        if (SUCCEEDED(hr)) {
            hr = insert.BindText(2, leaf);
        }
        if (SUCCEEDED(hr)) {
            // The revision belongs to the target. Ancestors created on the way get 0, as the
            // server gave no revision for them.
            hr = insert.BindInt64(3, isTarget ? int64_t(revision) : 0);
        }
        if (SUCCEEDED(hr)) {
            hr = insert.BindInt(4, rowLocalMod);
        }
        if (SUCCEEDED(hr)) {
            hr = insert.BindText(5, StoredNodePath(rowPath));
        }
        if (SUCCEEDED(hr)) {
            hr = insert.ExecuteNonQuery();
        }
        if (FAILED(hr)) {
            LogSqlError("Nimbol::CNodeBankMgr::EnsurePathCreatedTransactional", connection);
            return hr;
        }
        // The new row is the parent of the next one down, and after the last round parentId is the
        // id of the target.
        parentId = insert.LastInsertRowId();
        parentExists = true;
    }
    if (nodeId) {
        *nodeId = parentId;
    }
    return S_OK;
}

// Reads revision, local_mod and id of the live row or, with deleted set, of the ghost at the same
// path. S_FALSE with zeros and id -1 means there is no such row. A virtual path gives zeros and
// S_OK and leaves *nodeId alone.
HRESULT CNodeBankMgr::PathGetAllNodeDetails(std::u16string_view path, uint64_t* revision,
                                            int32_t* localMod, int64_t* nodeId,
                                            const std::u16string* dbName, int64_t hive,
                                            bool deleted) {
    PathTarget target;
    HRESULT hr = ResolveTarget(path, dbName, hive, &target);
    if (FAILED(hr)) {
        return hr;
    }
    if (target.virtualPath) {
        *revision = 0;
        *localMod = 0;
        return S_OK;
    }
    const std::u16string& mapped = target.mapped;
    CNodeBankSQL* connection = target.connection.get();
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    hr = connection->Select(
        deleted ? u"SELECT revision, local_mod, id FROM main.Nodes WHERE path = ?1 AND local_mod "
                  u"== -1;"
                : u"SELECT revision, local_mod, id FROM main.Nodes WHERE path = ?1 AND local_mod "
                  u"!= -1;",
        &statement, &cursor, StoredNodePath(mapped));
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathGetAllNodeDetails", connection);
        return hr;
    }
    if (cursor->IsEOF()) {
        *revision = 0;
        *localMod = 0;
        if (nodeId) {
            *nodeId = -1;
        }
        return S_FALSE;
    }
    *revision = uint64_t(cursor->GetInt64(0, 0));
    *localMod = cursor->GetInt(1, 1);
    if (nodeId) {
        *nodeId = cursor->GetInt64(2, -1);
    }
    return S_OK;
}

// Folds "no such row" into success: a missing node reads as revision 0 and local_mod 0, the same
// as a virtual path. Code that has to tell them apart needs PathGetAllNodeDetails and its S_FALSE.
HRESULT CNodeBankMgr::GetNodeDetails(std::u16string_view path, uint64_t* revision,
                                     int32_t* localMod, const std::u16string* dbName, int64_t hive,
                                     bool deleted) {
    HRESULT hr = PathGetAllNodeDetails(path, revision, localMod, nullptr, dbName, hive, deleted);
    return hr == S_FALSE ? S_OK : hr;
}

// ---- tracking data ----

namespace {

// Only the two tracking columns may be named: the name goes into the text.
bool IsTrackingColumn(std::u16string_view column) {
    return column == u"last_seen" || column == u"svr_getchanges";
}

}  // namespace

HRESULT CNodeBankMgr::DeleteTrackingData(std::u16string_view user) {
    std::shared_ptr<CNodeBankSQL> connection;
    // Tracking data lives in the main database. While that is not open, the call does nothing and
    // says S_FALSE, which is not a failure.
    if (FAILED(GetConnection(u"main", &connection)) || !connection->IsOpen()) {
        return S_FALSE;
    }
    std::unique_ptr<CNodeBankTransaction> transaction;
    HRESULT hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        hr = connection->Run(u"DELETE FROM main.TrackingData WHERE user = ?1;", user);
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::DeleteTrackingData", connection);
    }
    return hr;
}

// Stores one of the two per-user counters, creating the user's row on first use. Other column
// names are refused with E_INVALIDARG before any text is built from them.
HRESULT CNodeBankMgr::SetTrackingData(std::u16string_view user, std::u16string_view column,
                                      uint64_t value) {
    if (!IsTrackingColumn(column)) {
        return E_INVALIDARG;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    if (FAILED(GetConnection(u"main", &connection)) || !connection->IsOpen()) {
        return S_FALSE;
    }
    std::unique_ptr<CNodeBankTransaction> transaction;
    HRESULT hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        // A column name cannot be a bound parameter, so it is formatted into the text twice. On
        // conflict the update names that column alone: storing svr_getchanges for a user who has a
        // row leaves last_seen as it was.
        hr = connection->Run(FormatW(u"INSERT INTO main.TrackingData (user, %s) VALUES (?1, "
                                     u"?2) ON CONFLICT(user) DO UPDATE SET %s = ?2;",
                                     std::u16string(column), std::u16string(column)),
                             user, int64_t(value));
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::SetTrackingData", connection);
    }
    return hr;
}

// Reads one counter. *value is set to the default before the database is asked, so it holds a
// usable number even when the call fails later on or the user has no row.
HRESULT CNodeBankMgr::GetTrackingData(std::u16string_view user, std::u16string_view column,
                                      uint64_t* value, uint64_t defaultValue) {
    if (!IsTrackingColumn(column) || !value) {
        return E_INVALIDARG;
    }
    *value = defaultValue;
    std::shared_ptr<CNodeBankSQL> connection;
    HRESULT hr = GetConnection(u"main", &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    hr = connection->Select(
        FormatW(u"SELECT %s FROM main.TrackingData WHERE user = ?1;", std::u16string(column)),
        &statement, &cursor, user);
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::GetTrackingData", connection);
        return hr;
    }
    // The default is passed again for a row that exists but holds NULL in this column, as when
    // only the other counter has been stored.
    if (!cursor->IsEOF()) {
        *value = uint64_t(cursor->GetInt64(0, int64_t(defaultValue)));
    }
    return S_OK;
}

// Stores the wall-clock time of the host as std::time gives it, so it can jump when the clock is
// set.
HRESULT CNodeBankMgr::UpdateLastSeen(std::u16string_view user) {
    return SetTrackingData(user, u"last_seen", uint64_t(std::time(nullptr)));
}

HRESULT CNodeBankMgr::GetLastSeen(std::u16string_view user, uint64_t* value) {
    return GetTrackingData(user, u"last_seen", value, 0);
}

// 0 is the answer both for a user without a stored revision and after ForceResync, so the two
// cases look the same to the pull.
HRESULT CNodeBankMgr::GetServerChangeRevision(std::u16string_view user, uint64_t* value) {
    return GetTrackingData(user, u"svr_getchanges", value, 0);
}

HRESULT CNodeBankMgr::SetServerChangeRevision(std::u16string_view user, uint64_t value) {
    return SetTrackingData(user, u"svr_getchanges", value);
}

// Puts the server change revision of every user back to 0 and then requests a sync of the
// databases. The order matters: a sync that started before the commit could still read the old
// revision. Returns S_FALSE, without a request, while the main database is not open.
HRESULT CNodeBankMgr::ForceResync() {
    std::shared_ptr<CNodeBankSQL> connection;
    if (FAILED(GetConnection(u"main", &connection)) || !connection->IsOpen()) {
        return S_FALSE;
    }
    std::unique_ptr<CNodeBankTransaction> transaction;
    HRESULT hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        // No WHERE clause: one failing hive makes the pulls of all users start over, not just
        // those of its owner.
        hr = connection->Execute(u"UPDATE main.TrackingData SET svr_getchanges = 0;");
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::ForceResync", connection);
        return hr;
    }
    // The transaction object is let go before the sync layer is called, so it is not held while
    // the requests go out.
    transaction.reset();
    return SyncAllDatabases();
}

// ---- nodes and batches ----

HRESULT CNodeBankMgr::GetNode(std::u16string_view path, std::shared_ptr<CNode>* out) {
    if (!out) {
        return E_POINTER;
    }
    auto node = std::make_shared<CNode>();
    // The last argument is what separates this from OpenNode. CopyNodeTree uses this form for a
    // destination that does not exist yet. *out is set on success alone.
    HRESULT hr = node->Initialize(this, path, false);
    if (SUCCEEDED(hr)) {
        *out = std::move(node);
    }
    return hr;
}

// Like GetNode, but with the last argument of Initialize set; CopyNodeTree and ExportNodeTree use
// it for nodes they have to read. *out keeps its old content on failure.
HRESULT CNodeBankMgr::OpenNode(std::u16string_view path, std::shared_ptr<CNode>* out) {
    if (!out) {
        return E_POINTER;
    }
    auto node = std::make_shared<CNode>();
    HRESULT hr = node->Initialize(this, path, true);
    if (SUCCEEDED(hr)) {
        *out = std::move(node);
    }
    return hr;
}

// A batch of one local change: the empty user makes PutNodes work out the owner from the node, and
// a push is requested afterwards.
HRESULT CNodeBankMgr::PutNodesFromDataCopy(const std::shared_ptr<CNode>& node, bool silent) {
    const std::vector<std::shared_ptr<CNode>> nodes{node};
    return PutNodes(&nodes, silent, false, {});
}

HRESULT CNodeBankMgr::SaveNode(const std::shared_ptr<CNode>& node) {
    return PutNodesFromDataCopy(node, false);
}

HRESULT CNodeBankMgr::PutNodesDirect(const std::vector<std::shared_ptr<CNode>>& nodes,
                                     bool silent) {
    return PutNodes(&nodes, silent, false, {});
}

// Saves a batch of nodes. Each is written through CNode::Save inside the transaction of its
// database; after the commits the collected announcements run and a push is requested. fromServer
// leaves the push out, since such changes came from there. An empty user means that the owner is
// found node by node. A failure before the commits rolls the rows back and restores the node
// objects.
HRESULT CNodeBankMgr::PutNodes(const std::vector<std::shared_ptr<CNode>>* nodes, bool silent,
                               bool fromServer, std::u16string_view user) {
    if (!nodes) {
        return E_INVALIDARG;
    }
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    if (nodes->empty()) {
        return S_OK;
    }
    // A null entry is refused before a transaction is opened, so it cannot stop the batch halfway.
    for (const auto& node : *nodes) {
        if (!node) {
            return E_NOINTERFACE;
        }
    }
    // One transaction per database the batch touches, all committed at the
    // end (a batch normally lies in one database): the batch is written
    // whole or not at all.
    std::map<std::u16string, std::unique_ptr<CNodeBankTransaction>> transactions;
    // Holds the connections until after the transactions are cleared, which happens on the success
    // and on the failure path alike.
    std::vector<std::shared_ptr<CNodeBankSQL>> connections;
    CNodeSaveSlots slots;
    // Saving changes the node objects as well as the rows. These snapshots let the objects go back
    // to what they were when the rows are rolled back; otherwise a node would claim to be saved.
    std::vector<std::pair<CNode*, CNode::SavedState>> saved;
    HRESULT hr = S_OK;
    for (const auto& node : *nodes) {
        const std::u16string dbName = node->DBName();
        if (!transactions.count(dbName)) {
            std::shared_ptr<CNodeBankSQL> connection;
            hr = GetConnection(dbName, &connection);
            if (SUCCEEDED(hr)) {
                hr = connection->BeginTransaction(1, &transactions[dbName]);
            }
            if (FAILED(hr)) {
                // The [] above has already made an entry for this name; without a started
                // transaction it must not stay in the map.
                transactions.erase(dbName);
                break;
            }
            connections.push_back(connection);
        }
        std::u16string nodeUser(user);
        if (nodeUser.empty()) {
            hr = NodeUser(*node, &nodeUser);
            if (FAILED(hr)) {
                break;
            }
        }
        node->SetManager(this);
        // Taken before Save, so that it shows the state before this batch touched the node.
        saved.emplace_back(node.get(), node->Snapshot());
        hr = node->Save(&slots, silent, fromServer, nodeUser);
        if (FAILED(hr)) {
            break;
        }
    }
    // The announcements are moved out before the slots are emptied. Emptying the slots drops the
    // prepared statements ahead of the commits.
    std::vector<std::function<void()>> announcements = std::move(slots.afterCommit);
    slots = CNodeSaveSlots();
    for (auto& [name, transaction] : transactions) {
        if (FAILED(hr)) {
            break;
        }
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNodeBankMgr::PutNodes: 0x%08X", uint32_t(hr));
        transactions.clear();  // rolls back what is not committed
        for (auto& [node, state] : saved) {
            node->Restore(state);
        }
        return hr;
    }
    transactions.clear();
    // Runs after the commits, so what the announcements report can already be read from the
    // database and is not rolled back any more.
    for (const auto& announce : announcements) {
        announce();
    }
    // One request is made for the whole batch, from the hive, key and owner of its first node.
    if (!fromServer) {
        const std::shared_ptr<CNode>& first = nodes->front();
        std::u16string account;
        HRESULT scheduled = NodeUser(*first, &account);
        // The owner found here is passed on, because the key may be a stored path from which the
        // user can no longer be read.
        if (SUCCEEDED(scheduled)) {
            scheduled = SchedulePushForChange(first->RootIndex(), first->GetKey(), &account);
        }
        if (FAILED(scheduled)) {
            // The batch is committed: the push is asked for again at the
            // next change or sync round.
            TraceWarning(Source(), "push not scheduled after a batch: 0x%08X", uint32_t(scheduled));
        }
    }
    return S_OK;
}

// ---- tree operations ----

HRESULT CNodeBankMgr::EnumVirtualChildNames(std::u16string_view path,
                                            std::vector<std::u16string>* names) {
    if (!names) {
        return E_INVALIDARG;
    }
    // A hive below the path contributes its component n + 1. For "/r" n is 1, so a hive at
    // "/r/s/t" gives "s". Components count from one.
    const uint32_t n = CountNodePathComponents(path);
    // Several hives can share the next component; the set keeps a name from being listed twice,
    // while the vector keeps the order of the hive table.
    std::set<std::u16string> seen;
    for (const HiveInfo& row : g_hives) {
        const bool below =
            path.empty() || path == u"/" ? true : IsDescendantNodePath(path, row.path);
        if (below) {
            std::u16string name = GetNodePathComponent(row.path, n + 1);
            if (!name.empty() && seen.insert(name).second) {
                names->push_back(name);
            }
        } else if (row.perUser && row.userComponent != 0 && NodePathEquals(path, row.path)) {
            // At the root of an all-users hive the children are users, not rows: the key provider
            // lists them, whether or not their databases are loaded.
            IKeyProvider* provider = m_spDB->GetKeyProvider();
            if (!provider) {
                return E_NOINTERFACE;
            }
            std::vector<std::u16string> users;
            HRESULT hr = provider->GetUsers(&users);
            if (FAILED(hr)) {
                return hr;
            }
            names->insert(names->end(), users.begin(), users.end());
        }
    }
    return S_OK;
}

// Lists the names of the live children of a path. Virtual paths are answered from the hive table
// and the user list, the others from the Nodes table.
HRESULT CNodeBankMgr::EnumNodes(std::u16string_view path, bool checkExists,
                                std::vector<std::u16string>* names) {
    if (!names) {
        return E_POINTER;
    }
    std::u16string name;
    int64_t hive = -1;
    bool virtualPath = false;
    HRESULT hr = ResolvePathDB(path, &name, true, &virtualPath, &hive, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    names->clear();
    if (virtualPath) {
        return EnumVirtualChildNames(path, names);
    }
    // Without this check a path that does not exist gives an empty list and S_OK, the same as a
    // node without children. CopyNodeTree and ExportNodeTree skip it, as they have just opened the
    // node.
    if (checkExists) {
        bool exists = false;
        hr = PathExists(path, &exists, nullptr, &name, hive);
        if (hr == HRESULT(0x800720D9u)) {
            return E_ACCESSDENIED;
        }
        if (FAILED(hr)) {
            return hr;
        }
        if (!exists) {
            return NB_E_PATH_NOT_FOUND;
        }
    }
    std::u16string mapped;
    m_spDB->MapAllUsersPath(path, &mapped, uint32_t(hive));
    std::shared_ptr<CNodeBankSQL> connection;
    hr = GetConnection(name, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    // Both the parent and its children must be live, so nothing is listed under a ghost. There is
    // no ORDER BY: callers must not count on an order.
    hr = connection->Select(
        u"SELECT id, parent_id, name, path FROM main.Nodes WHERE parent_id = "
        u"(SELECT id FROM main.Nodes WHERE path = ?1 AND local_mod != -1) "
        u"AND local_mod != -1;",
        &statement, &cursor, StoredNodePath(mapped));
    // Next reports both the end and a failure through hr and the cursor, so the loop stops on
    // either. After a failure the names read so far remain in the list.
    for (; SUCCEEDED(hr) && !cursor->IsEOF(); hr = cursor->Next()) {
        names->push_back(cursor->GetText(2));
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::EnumNodes", connection);
    }
    return hr;
}

// Fills an enumerator instead of a list. Existence is checked here, so a path that is not there
// fails instead of giving an empty enumeration.
HRESULT CNodeBankMgr::EnumNodes(std::u16string_view path, CEnumNodes* out) {
    if (!out) {
        return E_NOINTERFACE;
    }
    std::vector<std::u16string> names;
    HRESULT hr = EnumNodes(path, true, &names);
    if (FAILED(hr)) {
        return hr;
    }
    return out->FillFromQuery(this, std::move(names));
}

// Creates a node with its missing ancestors in a transaction of its own. A path that already
// exists is a success and keeps its revision and local_mod. Do not call it on a connection whose
// transaction is still open; use EnsurePathCreatedTransactional there.
HRESULT CNodeBankMgr::PathCreate(std::u16string_view path, uint64_t revision, int32_t localMod,
                                 std::u16string_view dbName, int64_t hive) {
    const std::u16string given(dbName);
    PathTarget target;
    HRESULT hr = ResolveTarget(path, &given, hive, &target);
    if (FAILED(hr)) {
        return hr;
    }
    if (target.virtualPath) {
        return E_ACCESSDENIED;
    }
    CNodeBankSQL* connection = target.connection.get();
    std::unique_ptr<CNodeBankTransaction> transaction;
    hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        // The slots live in this block so that the prepared insert is gone before the commit.
        CNodeSaveSlots slots;
        hr = EnsurePathCreatedTransactional(&slots, target.mapped, revision, localMod,
                                            &target.dbName, target.hive, nullptr);
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathCreate", connection);
    }
    return hr;
}

// Shared by MoveNode and CopyNode: resolves and loads the databases of both ends and refuses ends
// that have no movable row. The virtual flags are tested before the hive paths, because a virtual
// path leaves its hive at -1, which must not be used as an index.
HRESULT CNodeBankMgr::ResolveMoveEnds(std::u16string_view source, std::u16string_view destination,
                                      std::u16string* sourceDb, int64_t* sourceHive,
                                      std::u16string* destinationDb, int64_t* destinationHive) {
    bool sourceVirtual = false;
    bool destinationVirtual = false;
    HRESULT hr = ResolvePathDB(source, sourceDb, true, &sourceVirtual, sourceHive, nullptr);
    if (SUCCEEDED(hr)) {
        hr = ResolvePathDB(destination, destinationDb, true, &destinationVirtual, destinationHive,
                           nullptr);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Neither end may be above the hives or a hive's root itself.
    if (sourceVirtual || destinationVirtual ||
        CompareNodePaths(source, g_hives[*sourceHive].path) == 0 ||
        CompareNodePaths(destination, g_hives[*destinationHive].path) == 0) {
        return E_ACCESSDENIED;
    }
    return S_OK;
}

// Moves or renames a subtree. Within one database the rows keep their ids and get new paths, and
// in a synced hive a ghost stays at the old path so that the deletion there is pushed. Between
// databases it becomes a copy and a delete. The destination must not exist, but its missing
// parents are created.
HRESULT CNodeBankMgr::MoveNode(std::u16string_view source, std::u16string_view destination) {
    try {
        if (CompareNodePaths(source, destination) == 0) {
            return S_OK;
        }
        if (!IsValidInstancePath(destination)) {
            return E_INVALIDARG;
        }
        std::u16string sourceDb;
        std::u16string destinationDb;
        int64_t sourceHive = -1;
        int64_t destinationHive = -1;
        HRESULT hr = ResolveMoveEnds(source, destination, &sourceDb, &sourceHive, &destinationDb,
                                     &destinationHive);
        if (FAILED(hr)) {
            return hr;
        }
        // Two databases share no transaction, so the copy comes first: if it fails, the source has
        // not been touched.
        if (sourceDb != destinationDb) {
            hr = CopyNode(source, destination);
            return FAILED(hr) ? hr : DeleteNode(source);
        }
        std::u16string from;
        std::u16string to;
        // From here on both paths are in stored form. The original ones are still needed for the
        // user and for the notifications.
        m_spDB->MapAllUsersPath(source, &from, uint32_t(sourceHive));
        m_spDB->MapAllUsersPath(destination, &to, uint32_t(destinationHive));
        bool exists = false;
        int64_t sourceId = -1;
        hr = PathExists(from, &exists, &sourceId, &sourceDb, sourceHive);
        if (FAILED(hr)) {
            return hr;
        }
        if (!exists) {
            return NB_E_PATH_NOT_FOUND;
        }
        const bool synced = !g_hives[sourceHive].localOnly;
        uint64_t revision = 0;
        // The revision is read now because the update below sets it to 0; the ghost left at the
        // old path needs it.
        if (synced) {
            int32_t localMod = 0;
            if (FAILED(GetNodeDetails(from, &revision, &localMod, &sourceDb, sourceHive, false))) {
                revision = 0;
            }
        }
        hr = PathExists(to, &exists, nullptr, &destinationDb, destinationHive);
        if (FAILED(hr)) {
            return hr;
        }
        if (exists) {
            return NB_E_ALREADY_EXISTS;
        }
        if (IsDescendantNodePath(from, to)) {
            return E_ACCESSDENIED;  // a subtree cannot move into itself
        }
        const std::u16string fromParent = GetParentNodePath(from);
        const std::u16string toParent = GetParentNodePath(to);
        const std::u16string toName = GetNodeLeafName(to);
        // A plain rename keeps its parent, which must then exist already, so no parent has to be
        // created.
        const bool parentChanges = CompareNodePaths(fromParent, toParent) != 0;
        if (toName.size() > kMaxNodeName) {
            return E_INVALIDARG;
        }
        std::u16string user;
        hr = HiveUser(source, sourceHive, &user);
        if (FAILED(hr)) {
            return hr;
        }
        // Asked after the checks above and before the first write, so a veto has nothing to undo.
        hr = CNotificationMgr::GetInstance().PostNodeMove(this, TimingBefore, &user, source,
                                                          destination);
        if (FAILED(hr)) {
            return hr;  // vetoed: nothing is moved
        }
        std::shared_ptr<CNodeBankSQL> connection;
        hr = GetConnection(sourceDb, &connection);
        if (FAILED(hr)) {
            return hr;
        }
        // Missing parents are created as local changes (revision 0, local_mod 1) in a transaction
        // of their own, before the one of the move. They stay even if the move fails afterwards.
        if (parentChanges) {
            hr = PathCreate(toParent, 0, 1, sourceDb, sourceHive);
            if (FAILED(hr)) {
                return hr;
            }
        }
        std::unique_ptr<CNodeBankTransaction> transaction;
        hr = connection->BeginTransaction(1, &transaction);
        if (SUCCEEDED(hr)) {
            // The moved node alone changes name and parent; the rows below keep their parent_id,
            // since the id of the node does not change. The parent is looked up by path, as it may
            // have been created just now.
            hr = connection->Run(
                u"UPDATE main.Nodes SET name = ?1, parent_id = (SELECT id FROM "
                u"main.Nodes WHERE path = ?2 AND local_mod != -1) WHERE id = ?3;",
                toName, StoredNodePath(toParent), sourceId);
        }
        // The subtree: the node and every live row below it, found by an
        // indexed range (never LIKE), get the new prefix and count as new.
        const std::u16string fromStored = StoredNodePath(from);
        std::u16string low;
        std::u16string high;
        DescendantRange(fromStored, &low, &high);
        // substr counts from 1, so it starts one past the old prefix. "/a/b/" has 5 characters;
        // moving it to "/a/x/" cuts at 6, and "/a/b/c/" becomes "/a/x/" plus "c/". For the node
        // itself the rest is empty and the path is "/a/x/". Ghosts are left out and stay at the
        // old place.
        if (SUCCEEDED(hr)) {
            hr = connection->Run(
                u"UPDATE main.Nodes SET revision = 0, local_mod = 1, path = ?3 || "
                u"substr(path, ?4) WHERE path >= ?1 AND path < ?2 AND "
                u"local_mod != -1;",
                low, high, StoredNodePath(to), int32_t(CodePointCount(fromStored) + 1));
        }
        // The live row has left the old path, so the call finds it missing and inserts a row there
        // with local_mod -1 and the old revision. It runs in the transaction of the move: the
        // ghost and the new paths appear together. Hives that are local only have no server to
        // tell.
        if (SUCCEEDED(hr) && synced) {
            CNodeSaveSlots slots;
            hr = EnsurePathCreatedTransactional(&slots, from, revision, -1, &sourceDb, sourceHive,
                                                nullptr);
        }
        if (SUCCEEDED(hr)) {
            hr = transaction->Commit();
        }
        if (FAILED(hr)) {
            LogSqlError("Nimbol::CNodeBankMgr::MoveNode", connection);
            return hr;
        }
        // The move is committed, so the answer of the watchers is not looked at any more; a push
        // that cannot be scheduled is likewise just logged.
        CNotificationMgr::GetInstance().PostNodeMove(this, TimingAfter, &user, source, destination);
        HRESULT scheduled = SchedulePushForChange(sourceHive, destination);
        if (FAILED(scheduled)) {
            TraceWarning(Source(), "push not scheduled after a move: 0x%08X", uint32_t(scheduled));
        }
        return S_OK;
    } catch (const CNodePathError& error) {
        return error.hr;
    }
}

// Appends the stored paths below a node, without the node itself, either the live ones or the
// ghosts. Descending order puts children before their parents: "/a/b/c/" comes before "/a/b/". The
// list is not cleared first, and a virtual path adds nothing.
HRESULT CNodeBankMgr::PathGetDescendants(std::u16string_view path, std::vector<std::u16string>* out,
                                         bool deleted, const std::u16string* dbName, int64_t hive) {
    PathTarget target;
    HRESULT hr = ResolveTarget(path, dbName, hive, &target);
    if (FAILED(hr) || target.virtualPath) {
        return hr;
    }
    CNodeBankSQL* connection = target.connection.get();
    std::u16string low;
    std::u16string high;
    DescendantRange(StoredNodePath(target.mapped), &low, &high);
    std::unique_ptr<CNodeBankStatement> statement;
    std::unique_ptr<CNodeBankCursor> cursor;
    hr = connection->Select(deleted ? u"SELECT path FROM main.Nodes WHERE path > ?1 AND path < ?2 "
                                      u"AND local_mod = -1 ORDER BY path DESC;"
                                    : u"SELECT path FROM main.Nodes WHERE path > ?1 AND path < ?2 "
                                      u"AND local_mod != -1 ORDER BY path DESC;",
                            &statement, &cursor, low, high);
    for (; SUCCEEDED(hr) && !cursor->IsEOF(); hr = cursor->Next()) {
        out->push_back(cursor->GetText(0));
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathGetDescendants", connection);
    }
    return hr;
}

// Deletes a node with its subtree. Watchers may veto beforehand; then DeleteSubtree decides within
// one transaction which rows go and which stay as ghosts, the watchers are told, and a push is
// requested.
HRESULT CNodeBankMgr::DeleteNode(std::u16string_view path) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    std::u16string name;
    int64_t hive = -1;
    bool virtualPath = false;
    HRESULT hr = ResolvePathDB(path, &name, true, &virtualPath, &hive, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    // The root of a hive is refused along with the virtual paths: the nodes of the hive hang below
    // it.
    if (virtualPath || CompareNodePaths(path, g_hives[hive].path) == 0) {
        return E_ACCESSDENIED;
    }
    std::u16string mapped;
    m_spDB->MapAllUsersPath(path, &mapped, uint32_t(hive));
    bool exists = false;
    hr = PathExists(mapped, &exists, nullptr, &name, hive);
    if (FAILED(hr)) {
        return hr;
    }
    if (!exists) {
        return NB_E_PATH_NOT_FOUND;
    }
    // The paths are listed only for the watchers: without any, nobody is told.
    CNotificationMgr& notifications = CNotificationMgr::GetInstance();
    const bool announce = notifications.HasRegistrations();
    std::vector<std::u16string> descendants;
    // A failed listing is logged and the delete goes on, since the list serves the announcements
    // alone and DeleteSubtree finds its rows itself.
    HRESULT listed = announce ? PathGetDescendants(mapped, &descendants, false, &name, hive) : S_OK;
    if (FAILED(listed)) {
        TraceWarning(Source(), "Nimbol::CNodeBankMgr::DeleteNode: 0x%08X", uint32_t(listed));
    }
    for (std::u16string& descendant : descendants) {
        // Stored paths end in a slash, which watchers do not get to see. The size test keeps a
        // lone "/" from becoming empty.
        while (descendant.size() > 1 && descendant.back() == u'/') {
            descendant.pop_back();
        }
    }
    // The node goes last, after the descending list, so watchers hear of children before their
    // parents.
    descendants.push_back(mapped);
    std::u16string user;
    // Taken from the path as the caller gave it, because the mapped form of an all-users path no
    // longer names the user.
    hr = HiveUser(path, hive, &user);
    if (FAILED(hr)) {
        return hr;
    }
    // With m_bNoSyncOnChange set, watchers are not asked beforehand and so cannot veto; the round
    // after the commit still takes place.
    if (announce && !m_bNoSyncOnChange) {
        for (const std::u16string& each : descendants) {
            hr = notifications.PostNodeDelete(this, TimingBefore, &user, each);
            if (FAILED(hr)) {
                return hr;  // vetoed: nothing is deleted
            }
        }
    }
    std::shared_ptr<CNodeBankSQL> connection;
    hr = GetConnection(name, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankTransaction> transaction;
    // DeleteSubtree runs several statements and opens no transaction, so this one makes them take
    // effect together.
    hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        hr = DeleteSubtree(*connection, StoredNodePath(mapped));
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::DeleteNode", connection);
        return hr;
    }
    for (const std::u16string& each : descendants) {
        if (announce) {
            notifications.PostNodeDelete(this, TimingAfter, &user, each);
        }
    }
    // Uses the path as given, so that SchedulePushForChange can read the user or the group from
    // it.
    HRESULT scheduled = SchedulePushForChange(hive, path);
    if (FAILED(scheduled)) {
        TraceWarning(Source(), "push not scheduled after a delete: 0x%08X", uint32_t(scheduled));
    }
    return S_OK;
}

// Removes the ghosts at a path and below it for good, after which nothing is left there to push as
// a deletion. Finding no ghost is a success.
HRESULT CNodeBankMgr::PathPurgeDeletion(std::u16string_view path, const std::u16string* dbName,
                                        int64_t hive) {
    PathTarget target;
    HRESULT hr = ResolveTarget(path, dbName, hive, &target);
    if (FAILED(hr)) {
        return hr;
    }
    if (target.virtualPath) {
        return E_ACCESSDENIED;
    }
    CNodeBankSQL* connection = target.connection.get();
    // Every ghost of the subtree with its values, in one transaction: a live
    // row at the same path (created again after the deletion) is never touched.
    std::u16string low;
    std::u16string high;
    DescendantRange(StoredNodePath(target.mapped), &low, &high);
    std::unique_ptr<CNodeBankTransaction> transaction;
    hr = connection->BeginTransaction(1, &transaction);
    if (SUCCEEDED(hr)) {
        // The values go first: they are found through the ids of the ghost rows, which the next
        // statement removes.
        hr = connection->Run(
            u"DELETE FROM main.NodeValues WHERE nodeid IN (SELECT id FROM main.Nodes WHERE path "
            u">= ?1 AND path < ?2 AND local_mod = -1);",
            low, high);
    }
    if (SUCCEEDED(hr)) {
        hr = connection->Run(
            u"DELETE FROM main.Nodes WHERE path >= ?1 AND path < ?2 AND local_mod = -1;", low,
            high);
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::PathPurgeDeletion", connection);
    }
    return hr;
}

HRESULT CNodeBankMgr::GetLocallyChangedNodes(std::u16string_view id,
                                             std::vector<LocallyChangedNode>* out,
                                             bool groupFilter) {
    if (!out) {
        return E_POINTER;
    }
    std::u16string name;
    uint32_t hive = 0;
    // Three callers are told apart here: a user (an id without the filter), a group (an id with
    // the filter) and the machine (no id). Groups have no database of their own, so they and the
    // machine look in the one found for an empty user.
    const bool perUser = !groupFilter && !id.empty();
    HRESULT hr = ResolveAndLoadDB(perUser ? id : std::u16string_view(), &name, &hive, true);
    if (FAILED(hr)) {
        return hr;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    hr = GetConnection(name, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankStatement> statement;
    std::u16string low;
    std::u16string high;
    // The strict > leaves out the row of the group itself and lists what lies below it.
    if (groupFilter && !id.empty()) {
        std::u16string group = kPathGroupMembers;
        AppendNodePath(group, id);
        DescendantRange(StoredNodePath(group), &low, &high);
        hr = connection->Prepare(
            u"SELECT path, local_mod, id FROM main.Nodes WHERE (local_mod = "
            u"-1 OR local_mod > 0) AND path > ?1 AND path < ?2 ORDER BY id",
            &statement);
    } else if (!perUser) {
        // The machine's push leaves the groups' subtrees to the groups' own
        // pushes.
        DescendantRange(StoredNodePath(kPathGroupMembers), &low, &high);
        hr = connection->Prepare(
            u"SELECT path, local_mod, id FROM main.Nodes WHERE (local_mod = "
            u"-1 OR local_mod > 0) AND NOT (path >= ?1 AND path < ?2) ORDER "
            u"BY id",
            &statement);
        // With >= in the query, the row at the top of the groups' subtree is left out of the
        // machine's push as well, not just the rows below it.
        low = StoredNodePath(kPathGroupMembers);
    } else {
        // A user's database is listed whole, ghosts (-1) and local changes (above 0) alike; rows
        // with local_mod 0 are in step and left out. This text has no parameters.
        hr = connection->Prepare(
            u"SELECT path, local_mod, id FROM main.Nodes WHERE local_mod = -1 "
            u"OR local_mod > 0 ORDER BY id",
            &statement);
    }
    // low stays empty in the per-user case, and that is the sign that there is nothing to bind.
    if (SUCCEEDED(hr) && !low.empty()) {
        hr = statement->BindText(1, low);
        if (SUCCEEDED(hr)) {
            hr = statement->BindText(2, high);
        }
    }
    std::unique_ptr<CNodeBankCursor> cursor;
    if (SUCCEEDED(hr)) {
        hr = statement->ExecuteQuery(&cursor);
    }
    out->clear();
    for (; SUCCEEDED(hr) && !cursor->IsEOF(); hr = cursor->Next()) {
        out->push_back(LocallyChangedNode{cursor->GetText(0), cursor->GetInt(1, 0)});
    }
    if (FAILED(hr)) {
        LogSqlError("Nimbol::CNodeBankMgr::GetLocallyChangedNodes", connection);
    }
    return hr;
}

// Copies a subtree to a path that must not exist yet, in the same database or another. The copies
// are new nodes with values alone; revisions and ghosts of the source are not taken over.
HRESULT CNodeBankMgr::CopyNode(std::u16string_view source, std::u16string_view destination) {
    try {
        if (CompareNodePaths(source, destination) == 0) {
            return S_OK;
        }
        std::u16string sourceDb;
        std::u16string destinationDb;
        int64_t sourceHive = -1;
        int64_t destinationHive = -1;
        HRESULT hr = ResolveMoveEnds(source, destination, &sourceDb, &sourceHive, &destinationDb,
                                     &destinationHive);
        if (FAILED(hr)) {
            return hr;
        }
        bool exists = false;
        hr = PathExists(destination, &exists, nullptr, &destinationDb, destinationHive);
        if (FAILED(hr)) {
            return hr;
        }
        if (exists) {
            return NB_E_ALREADY_EXISTS;
        }
        if (IsDescendantNodePath(source, destination)) {
            return E_ACCESSDENIED;
        }
        hr = CopyNodeTree(source, destination);
        // Clears away what may have been written at the destination. The result of the delete is
        // dropped so that the caller learns why the copy failed.
        if (FAILED(hr)) {
            DeleteNode(destination);
        }
        return hr;
    } catch (const CNodePathError& error) {
        return error.hr;
    }
}

namespace {

// Copies the values one by one through the typed getters and setters of the nodes. Types other
// than the four handled here are passed over without an error; the first failure ends the copying.
HRESULT CopyValues(CNode* original, CNode* copy) {
    HRESULT hr = S_OK;
    for (const std::u16string& valueName : original->EnumValues()) {
        uint32_t type = NVT_NONE;
        original->GetValueType(valueName, &type);
        if (type == NVT_STRING) {
            std::u16string text;
            hr = original->GetStringValue(valueName, &text);
            if (SUCCEEDED(hr)) {
                hr = copy->SetStringValue(valueName, text.c_str());
            }
        } else if (type == NVT_DWORD) {
            uint32_t value = 0;
            hr = original->GetDwordValue(valueName, &value);
            if (SUCCEEDED(hr)) {
                hr = copy->SetDwordValue(valueName, value);
            }
        } else if (type == NVT_QWORD) {
            uint64_t value = 0;
            hr = original->GetQwordValue(valueName, &value);
            if (SUCCEEDED(hr)) {
                hr = copy->SetQwordValue(valueName, value);
            }
        } else if (type == NVT_BINARY) {
            uint32_t size = 0;
            // The first call, with a null buffer, asks for the size; the second fills a buffer of
            // that size and writes the actual length back to size.
            original->GetBinaryValue(valueName, nullptr, &size);
            std::vector<uint8_t> bytes(size);
            hr = original->GetBinaryValue(valueName, bytes.data(), &size);
            if (SUCCEEDED(hr)) {
                hr = copy->SetBinaryValue(valueName, bytes.data(), size);
            }
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

HRESULT CNodeBankMgr::CopyNodeTree(std::u16string_view source, std::u16string_view destination) {
    try {
        // Breadth-first over a work list, not recursion: a server's tree can
        // be deeper than any stack. The whole copy is one batch.
        std::vector<std::shared_ptr<CNode>> copies;
        std::vector<std::pair<std::u16string, std::u16string>> work{
            {std::u16string(source), std::u16string(destination)}};
        // Runs by index because the list grows while it is walked: each round appends the children
        // of the current node.
        for (size_t i = 0; i < work.size(); ++i) {
            // Taken by value, not by reference: emplace_back below may move the list to new
            // memory, and references into it would dangle.
            const auto [from, to] = work[i];
            HRESULT hr = S_OK;
            // An empty source has no node to open; just its children are copied, listed from "/".
            if (!from.empty()) {
                std::shared_ptr<CNode> original;
                std::shared_ptr<CNode> copy;
                hr = OpenNode(from, &original);
                if (SUCCEEDED(hr)) {
                    hr = GetNode(to, &copy);
                }
                if (SUCCEEDED(hr)) {
                    hr = CopyValues(original.get(), copy.get());
                }
                if (FAILED(hr)) {
                    return hr;
                }
                copies.push_back(copy);
            }
            std::vector<std::u16string> children;
            // The existence check is skipped, as the node was opened a few lines above.
            hr = EnumNodes(from.empty() ? u"/" : from, false, &children);
            if (FAILED(hr)) {
                return hr;
            }
            for (const std::u16string& child : children) {
                std::u16string childFrom = from;
                std::u16string childTo = to;
                AppendNodePath(childFrom, child);
                AppendNodePath(childTo, child);
                work.emplace_back(childFrom, childTo);
            }
        }
        // The breadth-first order puts parents before their children in the batch. Nothing has
        // been written up to this point, so a failure while reading leaves the destination
        // untouched.
        return PutNodes(&copies, false, false, {});
    } catch (const CNodePathError& error) {
        return error.hr;
    }
}

namespace {

// One node's export entry; E_ACCESSDENIED when the caller may not read it.
HRESULT ExportOneNode(CNode* node, std::u16string_view path, DSExport* exportMessage) {
    // Text that cannot be turned into UTF-8 makes the whole export fail; it is not written in a
    // damaged form.
    std::optional<std::string> narrowPath = Utf16ToUtf8(path);
    if (!narrowPath) {
        return E_INVALIDARG;
    }
    // The entry is in the message before its values are read, so after a failure the message holds
    // a partial entry. ExportNodes does not pass such a message to the writer.
    DSExportNode* entry = exportMessage->add_nodes();
    entry->set_path(*narrowPath);
    for (const std::u16string& valueName : node->EnumValues()) {
        uint32_t type = NVT_NONE;
        HRESULT hr = node->GetValueType(valueName, &type);
        // A value the caller may not read is left out, and the node is exported with the others.
        if (hr == E_ACCESSDENIED) {
            continue;
        }
        std::optional<std::string> narrowName = Utf16ToUtf8(valueName);
        if (FAILED(hr) || !narrowName) {
            return FAILED(hr) ? hr : E_INVALIDARG;
        }
        DSExportValue* value = entry->add_values();
        value->set_name(*narrowName);
        // Values above the last known type are stopped before the cast, which relies on the store
        // and the export message numbering their types alike.
        if (type > NVT_UNSUPPORTED) {
            return E_UNEXPECTED;
        }
        value->set_type(DSExportValue::DataType(type));
        if (type == NVT_STRING) {
            std::u16string text;
            hr = node->GetStringValue(valueName, &text);
            std::optional<std::string> narrowText = Utf16ToUtf8(text);
            if (SUCCEEDED(hr) && !narrowText) {
                hr = E_INVALIDARG;
            }
            // Set when both the read and the conversion succeeded; narrowText holds nothing
            // otherwise.
            if (SUCCEEDED(hr)) {
                value->set_data_string(*narrowText);
            }
        } else if (type == NVT_DWORD) {
            uint32_t number = 0;
            hr = node->GetDwordValue(valueName, &number);
            value->set_data_dword(number);
        } else if (type == NVT_QWORD) {
            uint64_t number = 0;
            hr = node->GetQwordValue(valueName, &number);
            value->set_data_qword(number);
        } else if (type == NVT_BINARY) {
            uint32_t size = 0;
            // Asks for the size first and then reads; the resize trims the buffer to the length
            // the second call reported.
            node->GetBinaryValue(valueName, nullptr, &size);
            std::string bytes(size, '\0');
            hr = node->GetBinaryValue(valueName, reinterpret_cast<uint8_t*>(bytes.data()), &size);
            bytes.resize(size);
            value->set_data_binary(std::move(bytes));
        } else if (type == NVT_UNSUPPORTED) {
            return E_NOTIMPL;
        }
        // Common check for the typed reads above. A number set from a failed read does no harm, as
        // the export ends here.
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

}  // namespace

// Adds an entry for the node and its readable descendants to the message. What was added before a
// failure stays in it, so a message is complete only when S_OK is returned.
HRESULT CNodeBankMgr::ExportNodeTree(std::u16string_view path, DSExport* exportMessage) {
    if (!exportMessage) {
        return E_INVALIDARG;
    }
    try {
        // Depth-first by an explicit stack (children pushed last to first),
        // so parents come before their children without recursion.
        std::vector<std::u16string> stack{std::u16string(path)};
        while (!stack.empty()) {
            const std::u16string current = std::move(stack.back());
            stack.pop_back();
            std::shared_ptr<CNode> node;
            HRESULT hr = OpenNode(current, &node);
            std::vector<std::u16string> children;
            if (SUCCEEDED(hr)) {
                // The children are listed before the entry is written, so that a node whose
                // children may not be read leaves no entry behind.
                hr = EnumNodes(current, false, &children);
            }
            // Skips the node and with it its whole subtree, since its children are not pushed. If
            // this happens at the start path, the export is empty and still S_OK.
            if (hr == E_ACCESSDENIED) {
                continue;
            }
            if (SUCCEEDED(hr)) {
                hr = ExportOneNode(node.get(), current, exportMessage);
            }
            if (FAILED(hr)) {
                return hr;
            }
            // Children "a" and "b" are pushed as "b", "a", so "a" is taken next, and its subtree
            // is written before "b".
            for (auto child = children.rbegin(); child != children.rend(); ++child) {
                std::u16string childPath = current;
                AppendNodePath(childPath, *child);
                stack.push_back(std::move(childPath));
            }
        }
        return S_OK;
    } catch (const CNodePathError& error) {
        return error.hr;
    } catch (const std::bad_alloc&) {
        // The message is built in memory; a tree too large for it is answered with a result
        // instead of an exception.
        return E_OUTOFMEMORY;
    }
}

// Builds the whole message first and then calls the writer once, so a tree that cannot be read
// does not touch the file.
HRESULT CNodeBankMgr::ExportNodes(std::u16string_view path, const std::string& filePath,
                                  const ExportFileWriter& writer) {
    if (!writer || filePath.empty()) {
        return E_INVALIDARG;
    }
    DSExport message;
    HRESULT hr = ExportNodeTree(path, &message);
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNodeBankMgr::ExportNodes: %s: 0x%08X", path, uint32_t(hr));
        return hr;
    }
    hr = writer(filePath, message);
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNodeBankMgr::ExportNodes: %S not written: 0x%08X",
                   filePath.c_str(), uint32_t(hr));
    }
    return hr;
}

// ---- sync ----

HRESULT CNodeBankMgr::SchedulePushForChange(int64_t hive, std::u16string_view path,
                                            const std::u16string* knownAccount) {
    // Changes in hives that are local only, or made while syncing on change is switched off, ask
    // for nothing and succeed.
    if (m_bNoSyncOnChange || hive < 0 || hive >= int64_t(kHiveCount) || g_hives[hive].localOnly) {
        return S_OK;
    }
    std::u16string account;
    int32_t group = 0;
    try {
        // Group nodes lie in the machine's database, so this is tested before the owner of the
        // hive: the request is made for the group named by the fourth component, with the group
        // argument 1. Without that component it falls back to the machine.
        if (IsDescendantNodePath(kPathGroupMembers, path)) {
            account = GetNodePathComponent(path, 4);
            group = account.empty() ? 0 : 1;
        } else if (g_hives[hive].perUser && knownAccount && !knownAccount->empty()) {
            // An account the caller already knows saves a lookup and is needed for stored paths,
            // which do not name their user. For machine-wide hives the account stays empty.
            account = *knownAccount;
        } else if (g_hives[hive].perUser) {
            HRESULT hr = HiveUser(path, hive, &account);
            if (FAILED(hr)) {
                return hr;
            }
        }
    } catch (const CNodePathError& error) {
        return error.hr;
    }
    ISyncManagerLink* syncManager = m_spDB->GetSyncManager();
    // A sync manager may not be set yet. The callers in this code log the failure and keep their
    // change, which is committed by then.
    if (!syncManager) {
        return E_POINTER;
    }
    const std::u16string text(path);
    // The request carries flag 0, immediate 0 and push 1; the text is a copy because the link
    // takes a terminated string and a view need not be one.
    syncManager->RequestSync(account, 0, text.c_str(), 0, 1, group);
    return S_OK;
}

// Gives 0 for a path that does not take part in sync (virtual or local only), 1 when nothing is
// pending for it and 2 when something is. The database is loaded by the way.
HRESULT CNodeBankMgr::GetSyncState(std::u16string_view path, uint32_t* state) {
    if (!state) {
        return E_POINTER;
    }
    std::u16string name;
    int64_t hive = -1;
    bool virtualPath = false;
    HRESULT hr = ResolvePathDB(path, &name, true, &virtualPath, &hive, nullptr);
    if (FAILED(hr)) {
        return hr;
    }
    if (virtualPath || g_hives[hive].localOnly) {
        *state = 0;
        return S_OK;
    }
    ISyncManagerLink* syncManager = m_spDB->GetSyncManager();
    if (!syncManager) {
        return E_POINTER;
    }
    std::u16string account;
    hr = HiveUser(path, hive, &account);
    if (FAILED(hr)) {
        return hr;
    }
    bool pending = false;
    hr = syncManager->IsPathPending(account, path, &pending);
    if (FAILED(hr)) {
        return hr;
    }
    *state = pending ? 2 : 1;
    return S_OK;
}

HRESULT CNodeBankMgr::SyncAllDatabases() {
    return m_spDB ? m_spDB->RequestSyncAll(1) : E_UNEXPECTED;
}

HRESULT CNodeBankMgr::SyncDatabases(const std::vector<std::u16string>* accounts) {
    if (!accounts) {
        return E_INVALIDARG;
    }
    return m_spDB ? m_spDB->RequestSyncForUsers(*accounts, 1) : E_UNEXPECTED;
}

// Answers E_POINTER as long as no sync manager is set; nothing is remembered to be applied later.
HRESULT CNodeBankMgr::SetSyncSuspended(bool suspended) {
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    ISyncManagerLink* syncManager = m_spDB->GetSyncManager();
    return syncManager ? syncManager->SetSuspended(suspended) : E_POINTER;
}

// Finds a user's synced database on disk, or the machine's for an empty user, and loads it if
// asked. Starts from an account where ResolvePathDB starts from a path.
HRESULT CNodeBankMgr::ResolveAndLoadDB(std::u16string_view user, std::u16string* dbName,
                                       uint32_t* hive, bool load) {
    std::u16string schema;
    uint32_t index = 0;
    HRESULT hr = m_spDB->FindHive(user, false, false, &index, &schema, dbName, 0);
    if (FAILED(hr)) {
        return hr;
    }
    if (hive) {
        *hive = index;
    }
    // There is no waiting here as in ResolvePathDB: if another call is loading the database,
    // NB_E_BUSY goes back to the caller.
    if (load && !m_spDB->IsDBLoaded(*dbName)) {
        hr = m_spDB->EnsureDBLoaded(*dbName, index, user, this);
    }
    return hr;
}

// Registers with the process-wide notification manager and notes the cookie, so that
// UnadviseAllSinks can later remove the sinks of this manager and leave those of others.
HRESULT CNodeBankMgr::AdviseSink(std::u16string_view filter, uint32_t kind, uint32_t timing,
                                 uint32_t typeMask, std::shared_ptr<INodeBankSinkLink> sink,
                                 uint64_t* cookie) {
    HRESULT hr = CNotificationMgr::GetInstance().RegisterSink(filter, kind, timing, typeMask,
                                                              std::move(sink), cookie);
    if (SUCCEEDED(hr)) {
        std::lock_guard guard(m_cookieLock);
        m_mapSinkCookies[*cookie] = 1;
    }
    return hr;
}

// The cookie is forgotten only after the notification manager has let go of the sink; on failure
// it stays noted for UnadviseAllSinks.
HRESULT CNodeBankMgr::UnadviseSink(uint64_t cookie) {
    HRESULT hr = CNotificationMgr::GetInstance().UnregisterSink(cookie);
    if (SUCCEEDED(hr)) {
        std::lock_guard guard(m_cookieLock);
        m_mapSinkCookies.erase(cookie);
    }
    return hr;
}

HRESULT CNodeBankMgr::UnadviseAllSinks() {
    std::map<uint64_t, uint8_t> cookies;
    {
        std::lock_guard guard(m_cookieLock);
        // The swap takes the list out under the lock, and the unregistering below runs without it,
        // so calls into the notification manager are not made while it is held. A sink added
        // meanwhile goes into the fresh map and stays registered.
        cookies.swap(m_mapSinkCookies);
    }
    for (const auto& [cookie, unused] : cookies) {
        CNotificationMgr::GetInstance().UnregisterSink(cookie);
    }
    return S_OK;
}

namespace {

// The secure-sync sinks of the process by application key, in registration
// order; their lock is held while they are called.
struct SecureSyncSinks {
    std::mutex lock;
    std::map<uint32_t, std::vector<std::shared_ptr<INodeBankSecureSyncSinkLink>>> byKey;
};

// Created on first use and not destroyed, so the list is still valid for code that runs while the
// process shuts down.
SecureSyncSinks& SecureSinks() {
    static SecureSyncSinks* sinks = new SecureSyncSinks;
    return *sinks;
}

}  // namespace

// The cookie is the address of the sink. The same sink registered twice under a key gets the same
// cookie and two entries, and each UnadviseSecureSyncSink removes one of them.
HRESULT CNodeBankMgr::AdviseSecureSyncSink(uint32_t key,
                                           std::shared_ptr<INodeBankSecureSyncSinkLink> sink,
                                           uint64_t* cookie) {
    if (!sink || !cookie) {
        return E_INVALIDARG;
    }
    *cookie = uint64_t(reinterpret_cast<uintptr_t>(sink.get()));
    SecureSyncSinks& sinks = SecureSinks();
    std::lock_guard guard(sinks.lock);
    // The list shares ownership from here on. The move empties the parameter, which is why the
    // cookie was read from it earlier.
    sinks.byKey[key].push_back(std::move(sink));
    return S_OK;
}

// Key and cookie must both match a registration; otherwise S_FALSE is returned and nothing
// changes. The call waits while sinks are being notified.
HRESULT CNodeBankMgr::UnadviseSecureSyncSink(uint32_t key, uint64_t cookie) {
    SecureSyncSinks& sinks = SecureSinks();
    std::lock_guard guard(sinks.lock);
    auto found = sinks.byKey.find(key);
    if (found == sinks.byKey.end()) {
        return S_FALSE;
    }
    auto& list = found->second;
    auto sink = std::find_if(list.begin(), list.end(), [cookie](const auto& candidate) {
        return uint64_t(reinterpret_cast<uintptr_t>(candidate.get())) == cookie;
    });
    if (sink == list.end()) {
        return S_FALSE;
    }
    list.erase(sink);
    return S_OK;
}

// Offers the input to the sinks of a key in turn until one answers S_OK. If none does, the answer
// of the last one counts: E_FAIL followed by S_FALSE gives S_FALSE. A sink must not register or
// unregister sinks from within its call, as the mutex held here is not recursive.
HRESULT CNodeBankMgr::NotifySecureSyncSinks(std::u16string_view path, uint32_t key, uint32_t value,
                                            const std::vector<uint8_t>& input,
                                            std::vector<uint8_t>* result) {
    SecureSyncSinks& sinks = SecureSinks();
    std::lock_guard guard(sinks.lock);
    auto found = sinks.byKey.find(key);
    if (found == sinks.byKey.end() || found->second.empty()) {
        return S_FALSE;
    }
    HRESULT hr = S_FALSE;
    for (const auto& sink : found->second) {
        hr = sink->OnSecureSync(path, key, value, input, result);
        if (hr == S_OK) {
            return S_OK;
        }
        // A failing sink is logged and the next one still gets its turn.
        if (FAILED(hr)) {
            TraceError(Source(), "a secure-sync sink of key %u failed: 0x%08x", key, uint32_t(hr));
        }
    }
    return hr;
}

// Reports the error as text under "E" and, when there is a context, that under "S". A null context
// lowers the count to 1, so the second pair of the arrays is not counted. The code text is a local
// that lives until the report returns.
HRESULT CNodeBankMgr::ReportSyncError(uint32_t subCode, HRESULT error, const char16_t* context) {
    const std::u16string code = FormatW(u"0x%08x", uint32_t(error));
    const char16_t* names[] = {u"E", u"S"};
    const char16_t* values[] = {code.c_str(), context};
    return ReportErrorEvent(9202, subCode, context ? 2 : 1, names, values);
}

// ---- the main database file ----

HRESULT CNodeBankMgr::GetMainDBFilePath(std::string* path) {
    // The file name comes from the name pattern of the main hive, so the database need not be
    // loaded to ask for its path.
    if (!m_spDB) {
        return E_UNEXPECTED;
    }
    *path = m_spDB->DatabaseFilePath(g_hives[kMainHive].namePattern);
    return S_OK;
}

// Writes a copy of the main database beside it, with ".bak" added to the name. The database must
// be loaded, and its file must exist.
HRESULT CNodeBankMgr::BackupMainDB() {
    std::string path;
    HRESULT hr = GetMainDBFilePath(&path);
    if (FAILED(hr)) {
        return hr;
    }
    if (!fs::exists(path)) {
        return NB_E_PATH_NOT_FOUND;
    }
    std::shared_ptr<CNodeBankSQL> connection;
    hr = GetConnection(u"main", &connection);
    if (FAILED(hr)) {
        return hr;
    }
    // Goes through the open connection instead of copying the file, since committed changes may
    // still sit in the WAL and not in the file itself.
    return connection->BackupTo(path + ".bak");
}

// S_OK when the main file is gone and a backup is there, S_FALSE in the other cases, so an
// existing database is not offered for replacement.
HRESULT CNodeBankMgr::IsMainDBRestorable() {
    std::string path;
    HRESULT hr = GetMainDBFilePath(&path);
    if (FAILED(hr)) {
        return hr;
    }
    return !fs::exists(path) && fs::exists(path + ".bak") ? S_OK : S_FALSE;
}

// Copies the backup over the main database's path and keeps the backup. A file already there is
// replaced; whether that is wanted is for the caller to ask first, with IsMainDBRestorable.
HRESULT CNodeBankMgr::RestoreMainDB() {
    std::string path;
    HRESULT hr = GetMainDBFilePath(&path);
    if (FAILED(hr)) {
        return hr;
    }
    if (!fs::exists(path + ".bak")) {
        return NB_E_PATH_NOT_FOUND;
    }
    // With an error_code the copy reports instead of throwing; whatever went wrong is answered as
    // access denied.
    std::error_code error;
    fs::copy_file(path + ".bak", path, fs::copy_options::overwrite_existing, error);
    return error ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : S_OK;
}

}  // namespace Nimbol
