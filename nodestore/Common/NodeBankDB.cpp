/*
 * Turns a hive of g_hives and a user into a SQLite database: its name, its file, its key and the
 * open connection. Initialize comes first; EnsureDBLoaded then moves a file of an earlier name
 * into place, gets the key, opens the file, records it in m_attached, builds schema and root node,
 * and registers it for pushes. Other methods find a database by its name in m_attached. m_lock
 * guards the shared maps and is taken again by methods that already hold it, so it has to be
 * recursive. Unloading, deleting and quarantining run the other way: unregister, close, forget the
 * record, then touch the file.
 */
#include "nodestore/Common/NodeBankDB.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/utils/CommUtils.h"
#include "nodestore/utils/SecureData.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace fs = std::filesystem;

// The row's index is the hive number passed around everywhere, and FindHive takes the first row
// that fits, so the order matters. The three all-users rows repeat the name pattern of a per-user
// row: for one user, rows 3 and 8 both format "SPS_%s" and so reach the same database. Changing a
// pattern changes the file name derived from it, and existing files would no longer be found.
const HiveInfo g_hives[kHiveCount] = {
    {u"SVS_", u"/SVS/User", true, true, u"SVS_%s", true, false, 0, nullptr},
    {u"SVS", u"/SVS/Machine", true, false, u"SVS", true, false, 0, nullptr},
    {u"SPS_Local_", u"/SPS/UserLocal", false, true, u"SPS_Local_%s", true, false, 0, nullptr},
    {u"SPS_", u"/SPS/User", false, true, u"SPS_%s", false, false, 0, nullptr},
    {u"SPS", u"/SPS/Machine", false, false, u"SPS", false, false, 0, nullptr},
    {u"OPS", u"/OPS", false, false, u"OPS", true, true, 0, nullptr},
    {u"SVS_All_", u"/SVS/AllUsers", true, true, u"SVS_%s", true, false, 3, u"/SVS/User"},
    {u"SPS_All_Local_", u"/SPS/AllUsersLocal", false, true, u"SPS_Local_%s", true, false, 3,
     u"/SPS/UserLocal"},
    {u"SPS_All_", u"/SPS/AllUsers", false, true, u"SPS_%s", false, false, 3, u"/SPS/User"},
};

// An index out of range counts as not synced. Besides choosing what is registered, this decides
// whether an unreadable file may be set aside and replaced by an empty one.
bool IsSyncedHive(uint32_t hive) {
    return hive < kHiveCount && !g_hives[hive].localOnly && !g_hives[hive].inMemory;
}

// A node's subtree is deleted by the manager's set statements over the
// indexed range of its stored paths, not by delete triggers on Nodes: a
// trigger runs once per row that goes, which made a subtree's delete cost
// many times its rows' own index work. The ids are their rows' keys, unique
// as such: a UNIQUE constraint on them would only add an index that every
// insert and delete keeps (a file made with it keeps it; it changes nothing).
const SchemaObject g_schema[] = {
    {u"table", u"Nodes",
     u"(\r\n"
     u"    id INTEGER NOT NULL ON CONFLICT FAIL PRIMARY KEY ON CONFLICT FAIL AUTOINCREMENT,\r\n"
     u"    parent_id INTEGER CONSTRAINT fkNodes_parentid REFERENCES Nodes(id) ON DELETE "
     u"CASCADE,\r\n"
     u"    name NVARCHAR(255) NOT NULL COLLATE NOCASE,\r\n"
     u"    owning_fc INTEGER NOT NULL,\r\n"
     u"    access INTEGER NOT NULL DEFAULT(0),\r\n"
     u"    revision INTEGER NOT NULL DEFAULT(0),\r\n"
     u"    local_mod INTEGER NOT NULL DEFAULT(1),\r\n"
     u"    path NVARCHAR(4096) NOT NULL COLLATE NOCASE,\r\n"
     u"    /* Checks */ CHECK (parent_id != id)\r\n"
     u");",
     false},
    {u"index", u"idxNodes_Path", u"ON Nodes (path COLLATE NOCASE);", false},
    {u"index", u"idxNodes_Parent", u"ON Nodes (parent_id);", false},
    // The deletion ghosts alone: a subtree's ghosts are found without reading
    // each of its rows.
    {u"index", u"idxNodes_Ghosts", u"ON Nodes (path COLLATE NOCASE) WHERE local_mod = -1;", false},
    {u"table", u"NodeValues",
     u"(\r\n"
     u"    id INTEGER NOT NULL ON CONFLICT FAIL PRIMARY KEY ON CONFLICT FAIL AUTOINCREMENT,\r\n"
     u"    nodeid INTEGER CONSTRAINT fkNodeValues_nodeid REFERENCES Nodes(id) ON DELETE "
     u"CASCADE,\r\n"
     u"    name NVARCHAR(255) NOT NULL COLLATE NOCASE,\r\n"
     u"    type INTEGER NOT NULL,\r\n"
     u"    value BLOB NULL\r\n"
     u");",
     false},
    {u"index", u"idxNodeValues_NameNodeID", u"ON NodeValues (nodeid);", false},
    {u"table", u"TrackingData",
     u"(\r\n"
     u"    user NVARCHAR(255) COLLATE NOCASE NOT NULL ON CONFLICT FAIL PRIMARY KEY ON CONFLICT "
     u"FAIL UNIQUE ON CONFLICT FAIL,\r\n"
     u"    last_seen INTEGER NOT NULL DEFAULT(0),\r\n"
     u"    svr_getchanges INTEGER NOT NULL DEFAULT(0)\r\n"
     u");",
     true},
    {u"index", u"idxTrackingData_User", u"ON TrackingData (user COLLATE NOCASE);", true},
};
// The table's size is known only here, where its initializer stands.
const size_t g_schemaCount = std::size(g_schema);

// Objects that earlier files hold and the store no longer has: dropped at
// load, since a delete trigger would still fire for every deleted row.
struct RetiredObject {
    // The SQL word put after DROP, and also the kind under which the object is looked up.
    const char16_t* kind;
    const char16_t* name;
};
const RetiredObject g_retiredSchema[] = {
    {u"trigger", u"trgNodes_Delete"},
    {u"trigger", u"trgNodes_DeleteSynced"},
    {u"trigger", u"trgNodes_DeleteValues"},
};

namespace {

// Registered at the first trace and kept for the process; a function-local static is initialized
// once even when threads race to it.
TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankDB");
    return source;
}

constexpr uint32_t kMainKeyBytes = 32;
constexpr uint32_t kMemoryKeyBytes = 32;
constexpr char kMainKeyFile[] = "OPS.key";

// Legacy name cleaning (earlier file names only): not injective.
const std::pair<char16_t, const char16_t*> kLegacyReplacements[] = {
    {u'!', u"_e"},  {u'#', u"_h"},  {u'$', u"_m"},  {u'%', u"_p"},  {u'&', u"_a"},
    {u'\'', u"_q"}, {u'*', u"_s"},  {u'+', u"_pl"}, {u'-', u"_d"},  {u'/', u"_s"},
    {u'=', u"_eq"}, {u'?', u"_qu"}, {u'^', u"_c"},  {u'`', u"_q2"}, {u'{', u"_bl"},
    {u'|', u"_pp"}, {u'}', u"_br"}, {u'~', u"_t"},  {u'@', u"_a"},  {u'.', u"_dt"},
};

// Works unit by unit, so the length stays the same. Names are built from the folded text, which
// lets "Bob" and "bob" reach one database.
std::u16string LowerAscii(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        c = FoldAscii(c);
    }
    return out;
}

std::u16string LegacyClean(std::u16string_view user) {
    std::u16string out;
    for (char16_t c : user) {
        bool replaced = false;
        for (const auto& [from, to] : kLegacyReplacements) {
            if (c == from) {
                out.append(to);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(c);
        }
    }
    return out;
}

// The user part of a database name: lower-case hexadecimal of the UTF-8 of
// the (ASCII-folded) user name: two different users never share a name, and
// the name holds nothing that could end an identifier or a file name.
std::u16string InjectiveUserPart(std::u16string_view user) {
    // For "Bob" the folded UTF-8 bytes are 62 6F 62, so the result is "626f62" and the pattern
    // "SPS_%s" gives "SPS_626f62".
    const std::string utf8 = Utf16ToUtf8(LowerAscii(user)).value_or(std::string());
    std::u16string out;
    AppendLowerHex(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &out);
    return out;
}

// Gives 33 characters: the letter "h" and two upper-case digits for each of the 16 digest bytes,
// high half first, so 0x4F is written "4F". The digest only shortens a name to a fixed length.
// Prefix and letter case are part of the file names on disk, and changing either would lose the
// existing files. On failure out is left untouched.
bool Md5Hex(const std::string& bytes, std::u16string* out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 ||
        length != 16) {
        return false;
    }
    static const char16_t kHex[] = u"0123456789ABCDEF";
    out->assign(u"h");
    for (unsigned int i = 0; i < length; ++i) {
        out->push_back(kHex[digest[i] >> 4]);
        out->push_back(kHex[digest[i] & 15]);
    }
    return true;
}

// Writes the low byte of each unit first whatever the machine's byte order, so that the hash and
// the file name made from it are the same everywhere: "A" gives 41 00. A count beyond the text's
// length is cut to that length.
std::string Utf16LeBytes(std::u16string_view text, size_t units) {
    std::string bytes;
    for (size_t i = 0; i < units && i < text.size(); ++i) {
        bytes.push_back(char(text[i] & 0xFF));
        bytes.push_back(char(text[i] >> 8));
    }
    return bytes;
}

// Writes a temporary file beside the target and renames it over the target, so a reader or a crash
// meets either the old content or the whole new one. The mode lets only the owner read it, and
// O_NOFOLLOW refuses a symbolic link at the temporary name.
bool WriteFileDurably(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string temp = path + ".tmp";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure and is not continued. The sync has to come before the
    // rename, or the new name could outlive a power loss while its content does not.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The rename itself is an entry in the folder, so the folder is synced too. Failing to do so
    // is not reported: the file is already complete under its name.
    int dir = ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace

CNodeBankDB::CNodeBankDB() = default;

CNodeBankDB::~CNodeBankDB() {
    Close();
}

// A null key provider is accepted here. The main and in-memory hives make their own keys; for the
// others GetDatabaseKey then fails with E_FAIL.
HRESULT CNodeBankDB::Initialize(const std::string& dataFolder, IKeyProvider* keyProvider) {
    std::lock_guard guard(m_lock);
    if (dataFolder.empty()) {
        return E_INVALIDARG;
    }
    std::error_code error;
    // The error is not looked at, since the folder may exist already; the directory test that
    // follows decides.
    fs::create_directories(dataFolder, error);
    if (!fs::is_directory(dataFolder)) {
        TraceError(Source(), "the data folder %S cannot be made", dataFolder.c_str());
        return E_FAIL;
    }
    m_dataFolder = dataFolder;
    m_keyProvider = keyProvider;
    m_initialized = true;
    return S_OK;
}

// The unregistering has to come before the records are cleared, because the push sinks are stored
// in them. Clearing drops only this object's share of each connection: a caller that still holds
// one from GetConnection keeps it open, unlike after UnloadDB, which closes it. The object stays
// initialized, so databases can be loaded again.
HRESULT CNodeBankDB::Close() {
    UnregisterAllDBsFromSync();
    std::lock_guard guard(m_lock);
    m_attached.clear();
    m_mainLoaded = false;
    return S_OK;
}

// Hands out a shared reference, which keeps the connection object alive but does not stop UnloadDB
// from closing it. A name that is not attached gives E_POINTER.
HRESULT CNodeBankDB::GetConnection(std::u16string_view dbName, std::shared_ptr<CNodeBankSQL>* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    // The main database is recorded as "OPS", the name from its pattern, while CreateHiveRoot and
    // FindHive call its schema "main"; both names have to lead to the same record.
    auto it = m_attached.find(dbName == u"main" ? std::u16string(u"OPS") : std::u16string(dbName));
    if (it == m_attached.end() || !it->second.connection) {
        return E_POINTER;
    }
    *out = it->second.connection;
    return S_OK;
}

// Databases already loaded are not registered by this call. They are picked up by the next
// RegisterAllDBsForSync, which every successful load runs.
HRESULT CNodeBankDB::SetSyncManager(ISyncManagerLink* syncManager) {
    std::lock_guard guard(m_lock);
    m_syncManager = syncManager;
    return S_OK;
}

ISyncManagerLink* CNodeBankDB::GetSyncManager() {
    std::lock_guard guard(m_lock);
    return m_syncManager;
}

// With the folder "/data" the main database is "/data/OPS.db"; a per-user one has its hashed name
// in place of "OPS".
std::string CNodeBankDB::DatabaseFilePath(std::u16string_view dbName) const {
    return m_dataFolder + "/" + Utf16ToUtf8(dbName).value_or(std::string()) + ".db";
}

// Leaves the work to the manager's path resolution and remembers its success, so later calls
// return at once. Close and the unloading of the main hive reset the flag, after which the path is
// resolved again.
HRESULT CNodeBankDB::EnsureMainDBLoaded(CNodeBankMgr* manager) {
    std::lock_guard guard(m_lock);
    if (m_mainLoaded) {
        return S_OK;
    }
    if (!manager) {
        return E_NOINTERFACE;
    }
    std::u16string name;
    HRESULT hr = manager->ResolvePathDB(u"/OPS", &name, true, nullptr, nullptr, nullptr);
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNodeBankDB::EnsureMainDBLoaded: 0x%08X", uint32_t(hr));
        return hr;
    }
    m_mainLoaded = true;
    return S_OK;
}

// Takes the recorded name only: "main" is not translated to "OPS" here as it is in GetConnection.
bool CNodeBankDB::IsDBLoaded(std::u16string_view dbName) {
    std::lock_guard guard(m_lock);
    auto it = m_attached.find(std::u16string(dbName));
    return it != m_attached.end() && it->second.loaded;
}

// Returns the user as spelled when the database was loaded. The record is the only source for it,
// since a hashed name cannot be turned back into a user.
HRESULT CNodeBankDB::GetDBUser(std::u16string_view dbName, std::u16string* user) {
    std::lock_guard guard(m_lock);
    auto it = m_attached.find(std::u16string(dbName));
    if (it == m_attached.end() || !it->second.loaded) {
        return NB_E_NOT_FOUND;
    }
    *user = it->second.user;
    return S_OK;
}

// The counterpart of NB_E_BUSY from EnsureDBLoaded. It returns once the load has ended, whether it
// worked or not, so the caller still has to ask whether the database is there. Call it without
// holding m_lock: the wait gives up one level of the lock, and with another level held the loading
// thread could never clear its mark.
void CNodeBankDB::WaitWhileLoading(std::u16string_view dbName) {
    std::unique_lock guard(m_lock);
    const std::u16string name(dbName);
    m_loadDone.wait(guard, [&] { return m_loading.find(name) == m_loading.end(); });
}

// The caller has checked the hive's range. An in-memory database gets neither key nor check. For a
// file, SetKey succeeding is not taken as proof of the right key: the connection is handed out
// only after Check has passed, and is closed on failure so that the caller can rekey or rename the
// file.
HRESULT CNodeBankDB::OpenDatabase(std::u16string_view dbName, uint32_t hive,
                                  CServicePluginObject* key, std::shared_ptr<CNodeBankSQL>* out) {
    auto connection = std::make_shared<CNodeBankSQL>();
    const bool inMemory = g_hives[hive].inMemory;
    const std::string path = inMemory ? std::string(":memory:") : DatabaseFilePath(dbName);
    HRESULT hr = connection->Open(Utf8ToUtf16(path).value_or(u""), kOpenReadWriteCreate);
    if (FAILED(hr)) {
        return hr;
    }
    if (!inMemory) {
        std::unique_ptr<CServicePluginObjectView> view;
        hr = key->OpenView(&view, false);
        if (SUCCEEDED(hr)) {
            hr = connection->SetKey(kCipherPage, view->GetData(), uint32_t(view->GetSize()));
        }
        if (SUCCEEDED(hr)) {
            hr = connection->Check(u"main");
        }
        if (FAILED(hr)) {
            connection->Close();
            return hr;
        }
    }
    *out = std::move(connection);
    return S_OK;
}

// Renames instead of copying, so the original path is free afterwards and the next open creates a
// new file there.
HRESULT CNodeBankDB::Quarantine(const std::string& path) {
    // A file that no key opens is kept aside, never deleted: it may hold
    // local changes that a later key (or a person) can still recover.
    const std::string target = path + ".unreadable-" + std::to_string(std::time(nullptr));
    // SQLite finds the side files by the database's name plus a suffix, so they get the same new
    // base: "x.db-wal" becomes "x.db.unreadable-<seconds>-wal" and still belongs to its database.
    // A side file that does not exist is passed over.
    for (const char* suffix : {"", "-journal", "-wal"}) {
        const std::string from = path + suffix;
        if (fs::exists(from) && std::rename(from.c_str(), (target + suffix).c_str()) != 0) {
            return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
        }
    }
    TraceError(Source(), "database %S cannot be read under its key; kept as %S", path.c_str(),
               target.c_str());
    return S_OK;
}

// Runs in three steps: claim the name under m_lock, do the slow work (renaming, key, opening)
// without holding it here, then record and set up the database under the lock again. A database
// already loaded gives S_OK. If another call is loading it the answer is NB_E_BUSY, and the caller
// can use WaitWhileLoading and ask again.
HRESULT CNodeBankDB::EnsureDBLoaded(std::u16string_view dbName, uint32_t hive,
                                    std::u16string_view user, CNodeBankMgr* manager) {
    if (hive >= kHiveCount) {
        return E_INVALIDARG;
    }
    const std::u16string name(dbName);
    {
        std::lock_guard guard(m_lock);
        if (!m_initialized) {
            return E_UNEXPECTED;
        }
        if (IsDBLoaded(name)) {
            return S_OK;
        }
        if (m_loading.count(name)) {
            return NB_E_BUSY;
        }
        // Set under the same lock as the two tests before it, so only one thread at a time can
        // open, rename or rekey a given file.
        m_loading[name] = true;
    }
    // Removes the mark and wakes the waiters on every way out, early returns included. It is
    // declared before the later lock guard and so is destroyed after it: by the time waiters wake,
    // the record is complete or gone.
    struct LoadingMark {
        CNodeBankDB* db;
        std::u16string name;
        ~LoadingMark() {
            std::lock_guard guard(db->m_lock);
            db->m_loading.erase(name);
            db->m_loadDone.notify_all();
        }
    } mark{this, name};

    // Tries the earlier naming schemes from the plain name (0) to the two older hashes (1 and 2).
    // Once a file stands under the current name the remaining modes do nothing. A failed move is
    // traced and does not stop the load.
    for (uint32_t mode = 0; mode <= 2; ++mode) {
        HRESULT migrated = MigrateOldDBFile(user, hive, name, mode);
        if (FAILED(migrated)) {
            TraceWarning(Source(), "an older file of %s was not moved: 0x%08X", name,
                         uint32_t(migrated));
        }
    }
    std::unique_ptr<CServicePluginObject> key;
    HRESULT hr = GetDatabaseKey(hive, user, &key);
    if (FAILED(hr)) {
        return hr;
    }
    const std::string path = DatabaseFilePath(name);
    std::shared_ptr<CNodeBankSQL> connection;
    // Worked through for a synced hive: the first open says unreadable, the file is keyed in case
    // it was plain, and the second open follows. If that is unreadable too, the file is set aside
    // and an empty one is opened. A local-only hive stops before that and returns the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
        hr = OpenDatabase(name, hive, key.get(), &connection);
        // Only NB_E_UNREADABLE leads on to keying or quarantine. Any other error leaves the loop
        // at once, so a passing fault such as a failed open never costs a hive its file.
        if (SUCCEEDED(hr) || hr != NB_E_UNREADABLE || g_hives[hive].inMemory) {
            break;
        }
        if (attempt == 0) {
            // A file written without a key is keyed once and opened again.
            HRESULT keyed = KeyExistingDatabase(path, key.get());
            if (FAILED(keyed)) {
                TraceWarning(Source(), "Nimbol::CNodeBankDB::EnsureDBLoaded: %s not keyed: 0x%08X",
                             name, uint32_t(keyed));
            }
            continue;
        }
        if (!IsSyncedHive(hive)) {
            break;  // local-only data has no other copy: the file stays as it is
        }
        // A synced hive starts afresh and is pulled again from the server.
        HRESULT kept = Quarantine(path);
        if (FAILED(kept)) {
            return kept;
        }
        // The path is free now, so this open creates an empty database under the same key; its
        // schema is built below.
        hr = OpenDatabase(name, hive, key.get(), &connection);
    }
    if (FAILED(hr)) {
        TraceError(Source(), "Nimbol::CNodeBankDB::EnsureDBLoaded: %s: 0x%08X", name, uint32_t(hr));
        return hr;
    }

    // Held until the return. Other threads, which look records up under this lock, therefore never
    // see the database between being recorded and being set up.
    std::lock_guard guard(m_lock);
    // The record has to exist before InitializeAttachedDB, which fetches the connection by name
    // through GetConnection. If the set-up fails, UnloadDB closes the connection and takes the
    // record out again.
    Record& record = m_attached[name];
    record = Record();
    record.loaded = true;
    record.user = std::u16string(user);
    record.hive = hive;
    // Each load gets a new number, so a database loaded again is told apart from its earlier
    // registration.
    record.syncId = m_nextSyncId++;
    record.connection = connection;
    hr = InitializeAttachedDB(name, hive, manager);
    if (FAILED(hr)) {
        UnloadDB(name, hive);
        return hr;
    }
    if (!manager) {
        return E_NOINTERFACE;
    }
    // Bookkeeping only: a failure here is traced and the database stays loaded.
    HRESULT seen = manager->UpdateLastSeen(user);
    if (FAILED(seen)) {
        TraceWarning(Source(), "last seen of %s not stored: 0x%08X", std::u16string(user),
                     uint32_t(seen));
    }
    const std::u16string userText(user);
    HRESULT announced = CNotificationMgr::GetInstance().PostRootNodeLoaded(
        manager, TimingAfter, &userText, g_hives[hive].path);
    if (FAILED(announced)) {
        TraceWarning(Source(), "root of %s not announced: 0x%08X", name, uint32_t(announced));
    }
    // The database is loaded: a registration or request that fails is
    // traced and tried again later (the next load or sync round), never
    // taken for a failed load, which would start the hive's recovery.
    hr = RegisterAllDBsForSync();
    if (FAILED(hr)) {
        TraceWarning(Source(), "databases not registered for sync: 0x%08X", uint32_t(hr));
    }
    // Only a user whom the sync manager has marked is synced at load, and only for a hive that
    // syncs at all. There may be no sync manager, hence the test before the call.
    if (IsSyncedHive(hive) && m_syncManager && m_syncManager->HasSyncRequestMark(user)) {
        hr = m_syncManager->RequestSync(user, 0, nullptr, 1, 0, 0);
        if (FAILED(hr)) {
            TraceWarning(Source(), "sync of %s not requested: 0x%08X", std::u16string(user),
                         uint32_t(hr));
        }
    }
    return S_OK;
}

// Schema and root node share one transaction, committed only when both succeeded, so a file never
// keeps a committed schema without its root.
HRESULT CNodeBankDB::InitializeAttachedDB(std::u16string_view dbName, uint32_t hive,
                                          CNodeBankMgr* manager) {
    std::shared_ptr<CNodeBankSQL> connection;
    HRESULT hr = GetConnection(dbName, &connection);
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CNodeBankTransaction> transaction;
    hr = connection->BeginTransaction(1, &transaction);
    if (FAILED(hr)) {
        return hr;
    }
    hr = EnsureSchema(*connection, hive);
    if (SUCCEEDED(hr)) {
        hr = CreateHiveRoot(dbName, hive, manager);
    }
    if (SUCCEEDED(hr)) {
        hr = transaction->Commit();
    }
    return hr;
}

// Creates what is absent and leaves existing objects alone without comparing their text. A changed
// definition in g_schema therefore reaches new files only. Tables have to stand before their
// indexes in that list, since it is carried out in order.
HRESULT CNodeBankDB::EnsureSchema(CNodeBankSQL& connection, uint32_t hive) {
    const bool main = g_hives[hive].main;
    // Traces the failing statement together with the connection's own message, which the returned
    // code does not carry.
    const auto run = [&connection](const std::u16string& statement) {
        const HRESULT hr = connection.Execute(statement);
        if (FAILED(hr)) {
            TraceError(Source(), "schema statement failed: %s: %s", statement,
                       connection.GetLastError());
        }
        return hr;
    };
    const auto dropObject = [&run](const char16_t* kind, const char16_t* name) {
        return run(FormatW(u"DROP %s IF EXISTS %s.%s;", kind, u"main", name));
    };
    for (const SchemaObject& object : g_schema) {
        if (object.mainOnly && !main) {
            continue;
        }
        std::u16string stored;
        if (connection.GetObjectSQL(object.kind, object.name, &stored) && !stored.empty()) {
            continue;  // an earlier file keeps its objects
        }
        // Also reached when the object exists but has no stored text; without the drop the CREATE
        // would then fail on the name.
        HRESULT hr = dropObject(object.kind, object.name);
        if (SUCCEEDED(hr)) {
            // For idxNodes_Parent this gives "CREATE index main.idxNodes_Parent", a line break,
            // and "ON Nodes (parent_id);". The qualifier is "main" for every hive because each
            // database has its own connection, on which SQLite gives the opened file that name.
            hr = run(
                FormatW(u"CREATE %s %s.%s\n%s", object.kind, u"main", object.name, object.body));
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    // Runs on every load, so a file last used under the older schema loses these triggers when it
    // is next opened; a file without them gets no statement.
    for (const RetiredObject& object : g_retiredSchema) {
        std::u16string stored;
        if (!connection.GetObjectSQL(object.kind, object.name, &stored)) {
            continue;
        }
        const HRESULT hr = dropObject(object.kind, object.name);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// The root goes through the manager's path calls, so a null manager fails the whole set-up and
// with it the load.
HRESULT CNodeBankDB::CreateHiveRoot(std::u16string_view dbName, uint32_t hive,
                                    CNodeBankMgr* manager) {
    if (!manager) {
        return E_NOINTERFACE;
    }
    const std::u16string schema = g_hives[hive].main ? u"main" : std::u16string(dbName);
    HRESULT hr = manager->PathCreate(g_hives[hive].path, 0, 0, schema, hive);
    if (FAILED(hr) || !IsSyncedHive(hive)) {
        return hr;
    }
    // A synced hive's root lies below a shared parent, as "/SPS/User" does below "/SPS", and the
    // parent gets its server details in this database too. The result of that call is not used;
    // what counts is whether the root was created.
    const std::u16string parent = GetParentNodePath(g_hives[hive].path);
    if (!parent.empty()) {
        manager->PathSetServerDetails(parent, 0, 0, schema, hive);
    }
    return hr;
}

// Unloading the main hive unloads every database, because all records are closed and cleared with
// it. A name that is not attached is no error.
HRESULT CNodeBankDB::UnloadDB(std::u16string_view dbName, uint32_t hive) {
    // Unregistering comes first, as it reads the sink from the record erased below. An index out
    // of range falls back to row 0, which is not the main hive, and UnregisterDBFromSync then
    // ignores the bad index.
    HRESULT hr = g_hives[hive < kHiveCount ? hive : 0].main ? UnregisterAllDBsFromSync()
                                                            : UnregisterDBFromSync(dbName, hive);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Nimbol::CNodeBankDB::UnloadDB: unregister 0x%08X", uint32_t(hr));
    }
    std::lock_guard guard(m_lock);
    if (!m_initialized) {
        return E_UNEXPECTED;
    }
    if (hive < kHiveCount && g_hives[hive].main) {
        for (auto& [name, record] : m_attached) {
            if (record.connection) {
                record.connection->Close();
            }
        }
        m_attached.clear();
        m_mainLoaded = false;
        return S_OK;
    }
    auto it = m_attached.find(std::u16string(dbName));
    if (it != m_attached.end()) {
        if (it->second.connection) {
            // Closed explicitly, because others may share the connection and dropping the map's
            // reference alone would leave the file open.
            it->second.connection->Close();
        }
        m_attached.erase(it);
    }
    return S_OK;
}

// Works on the current name only (mode 3). A database that is not loaded, or has no file, counts
// as deleted. S_FALSE means the file could not be removed; since it passes SUCCEEDED, a caller
// that needs to know has to compare with S_OK.
HRESULT CNodeBankDB::DeleteDB(std::u16string_view user, uint32_t hive) {
    std::lock_guard guard(m_lock);
    std::u16string name;
    HRESULT hr = MakeHashedDBName(user, hive, &name, 3);
    if (FAILED(hr)) {
        return hr;
    }
    hr = UnloadDB(name, hive);
    if (FAILED(hr)) {
        TraceWarning(Source(), "Nimbol::CNodeBankDB::DeleteDB: unload 0x%08X", uint32_t(hr));
    }
    // Nothing is left to delete: an in-memory database ends with the connection that was just
    // closed.
    if (g_hives[hive].inMemory) {
        return S_OK;
    }
    const std::string path = DatabaseFilePath(name);
    if (!fs::exists(path)) {
        return S_OK;
    }
    // The side files' names derive from the database's, so a later database of the same name would
    // come upon them if they stayed.
    for (const char* suffix : {"-journal", "-wal"}) {
        std::error_code ignored;
        fs::remove(path + suffix, ignored);
    }
    hr = SecureDeleteFile(path, 9);
    return FAILED(hr) ? S_FALSE : hr;
}

// Like DeleteDB, but the file is renamed and kept. The next load then finds no file under the name
// and starts an empty one.
HRESULT CNodeBankDB::QuarantineDB(std::u16string_view user, uint32_t hive) {
    std::lock_guard guard(m_lock);
    std::u16string name;
    HRESULT hr = MakeHashedDBName(user, hive, &name, 3);
    if (FAILED(hr)) {
        return hr;
    }
    UnloadDB(name, hive);
    if (g_hives[hive].inMemory) {
        return S_OK;
    }
    const std::string path = DatabaseFilePath(name);
    return fs::exists(path) ? Quarantine(path) : S_OK;
}

// Asks FindHive for one row after another, starting behind the last hit, until it finds none or
// the start lies past the table. Two rows can name the same database, such as 3 and 8; the second
// pass then finds no file and succeeds. In-memory hives are not covered, and a failed deletion
// does not stop the rest.
HRESULT CNodeBankDB::DeleteUserDBs(std::u16string_view user, bool localOnly) {
    uint32_t start = 0;
    uint32_t hive = 0;
    std::u16string schema;
    std::u16string name;
    while (SUCCEEDED(FindHive(user, localOnly, false, &hive, &schema, &name, start))) {
        HRESULT hr = DeleteDB(user, hive);
        if (FAILED(hr)) {
            TraceWarning(Source(), "database of %s not deleted: 0x%08X", std::u16string(user),
                         uint32_t(hr));
        }
        start = hive + 1;
    }
    return S_OK;
}

// All three properties have to match exactly: an empty user finds only hives that are not per
// user, a given user only those that are. The outputs are written on success alone. Schema and
// database name differ just for the main hive, "main" against "OPS".
HRESULT CNodeBankDB::FindHive(std::u16string_view user, bool localOnly, bool inMemory,
                              uint32_t* hive, std::u16string* schemaName, std::u16string* dbName,
                              uint32_t startIndex) {
    if (startIndex >= kHiveCount) {
        return NB_E_BAD_HIVE_INDEX;
    }
    for (uint32_t i = startIndex; i < kHiveCount; ++i) {
        const HiveInfo& row = g_hives[i];
        if (row.localOnly != localOnly || row.inMemory != inMemory ||
            row.perUser != !user.empty()) {
            continue;
        }
        std::u16string name;
        HRESULT hr = MakeHashedDBName(user, i, &name, 3);
        if (FAILED(hr)) {
            return hr;
        }
        *hive = i;
        *schemaName = row.main ? std::u16string(u"main") : name;
        *dbName = name;
        return S_OK;
    }
    return NB_E_NOT_FOUND;
}

// With hive 8, "/SPS/AllUsers/bob/a" has the prefix "/SPS/AllUsers/bob" of 17 characters; the
// rest, "/a", is put behind "/SPS/User" to give "/SPS/User/a". A path that does not fit is
// returned unchanged, also with S_OK. The path must not be a view of the out string, which is
// overwritten before the path is read again.
HRESULT CNodeBankDB::MapAllUsersPath(std::u16string_view path, std::u16string* out, uint32_t hive) {
    *out = std::u16string(path);
    if (hive >= kHiveCount) {
        TraceWarning(Source(), "hive index %u out of range", hive);
        return S_OK;
    }
    const HiveInfo& row = g_hives[hive];
    if (!row.mapsTo) {
        return S_OK;
    }
    const std::u16string user = GetNodePathComponent(path, row.userComponent);
    std::u16string prefix = row.path;
    AppendNodePath(prefix, user);
    // Only a whole leading component sequence is mapped: "/SPS/AllUsers/bob"
    // followed by "/" or the end of the path.
    if (path.size() >= prefix.size() && EqualsAsciiNoCase(path.substr(0, prefix.size()), prefix) &&
        (path.size() == prefix.size() || path[prefix.size()] == u'/')) {
        *out = std::u16string(row.mapsTo) + std::u16string(path.substr(prefix.size()));
    }
    return S_OK;
}

// A sink other than 0 in the record means registered, so repeated calls are harmless. The values
// needed are copied under the lock, and this method does not hold it while calling the sync
// manager.
HRESULT CNodeBankDB::RegisterDBForSync(std::u16string_view dbName, uint32_t hive) {
    if (hive >= kHiveCount || g_hives[hive].localOnly) {
        return S_OK;
    }
    ISyncManagerLink* syncManager = nullptr;
    std::u16string user;
    uint32_t syncId = 0;
    {
        std::lock_guard guard(m_lock);
        auto it = m_attached.find(std::u16string(dbName));
        if (it == m_attached.end()) {
            return E_INVALIDARG;
        }
        if (it->second.pushSink) {
            return S_OK;
        }
        syncManager = m_syncManager;
        if (!syncManager) {
            return E_UNEXPECTED;
        }
        user = it->second.user;
        syncId = it->second.syncId;
    }
    uint64_t sink = 0;
    std::u16string pushId;
    HRESULT hr = syncManager->RegisterPushSink(&sink, user, syncId, &pushId);
    if (FAILED(hr)) {
        TraceWarning(Source(), "push registration of %s failed: 0x%08X", user, uint32_t(hr));
        return hr;
    }
    // The database may have been unloaded during the call. The record is therefore looked up
    // afresh, and when it is gone the new registration is taken back, since nothing would be left
    // to remember its sink.
    std::lock_guard guard(m_lock);
    auto it = m_attached.find(std::u16string(dbName));
    if (it != m_attached.end()) {
        it->second.pushSink = sink;
        it->second.pushIdText = pushId;
    } else {
        syncManager->UnregisterPushSink(sink, pushId, syncId);
    }
    return hr;
}

// Takes the sink out of the record before calling the sync manager. A second call then sees 0 and
// returns, so one sink is never unregistered twice, even if the first attempt failed.
HRESULT CNodeBankDB::UnregisterDBFromSync(std::u16string_view dbName, uint32_t hive) {
    if (hive >= kHiveCount || g_hives[hive].localOnly) {
        return S_OK;
    }
    uint64_t sink = 0;
    uint32_t syncId = 0;
    std::u16string pushId;
    ISyncManagerLink* syncManager = nullptr;
    {
        std::lock_guard guard(m_lock);
        auto it = m_attached.find(std::u16string(dbName));
        if (it == m_attached.end()) {
            return E_POINTER;
        }
        if (!it->second.pushSink) {
            return S_OK;
        }
        sink = it->second.pushSink;
        it->second.pushSink = 0;
        syncId = it->second.syncId;
        it->second.syncId = 0;
        pushId = it->second.pushIdText;
        syncManager = m_syncManager;
    }
    if (!syncManager) {
        return S_OK;
    }
    return syncManager->UnregisterPushSink(sink, pushId, syncId);
}

// Registers from a copied list, so the walk does not depend on m_attached staying unchanged during
// the calls. It stops at the first failure; databases not reached keep a sink of 0 and are tried
// at the next call.
HRESULT CNodeBankDB::RegisterAllDBsForSync() {
    std::lock_guard guard(m_lock);
    std::vector<std::pair<std::u16string, uint32_t>> pending;
    for (const auto& [name, record] : m_attached) {
        if (IsSyncedHive(record.hive) && !record.pushSink) {
            pending.emplace_back(name, record.hive);
        }
    }
    for (const auto& [name, hive] : pending) {
        HRESULT hr = RegisterDBForSync(name, hive);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Goes on after a failure, unlike the registering, so that each database gets its attempt. The
// result is that of the last one, or S_OK when none was registered.
HRESULT CNodeBankDB::UnregisterAllDBsFromSync() {
    std::lock_guard guard(m_lock);
    std::vector<std::pair<std::u16string, uint32_t>> registered;
    for (const auto& [name, record] : m_attached) {
        if (IsSyncedHive(record.hive) && record.pushSink) {
            registered.emplace_back(name, record.hive);
        }
    }
    HRESULT hr = S_OK;
    for (const auto& [name, hive] : registered) {
        hr = UnregisterDBFromSync(name, hive);
    }
    return hr;
}

// Sends one request per attached synced database, so the users are those loaded now. Without a
// sync manager there is nothing to ask and the answer is S_OK.
HRESULT CNodeBankDB::RequestSyncAll(uint32_t flag) {
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    if (!m_syncManager) {
        return S_OK;
    }
    for (const auto& [name, record] : m_attached) {
        if (IsSyncedHive(record.hive)) {
            hr = m_syncManager->RequestSync(record.user, flag, nullptr, 1, 0, 0);
            if (FAILED(hr)) {
                TraceWarning(Source(), "sync request for %s failed: 0x%08X", record.user,
                             uint32_t(hr));
            }
        }
    }
    return hr;
}

// The users come from the caller and need not have a loaded database. As they were asked for by
// name, a missing sync manager is an error here, unlike in RequestSyncAll.
HRESULT CNodeBankDB::RequestSyncForUsers(const std::vector<std::u16string>& users, uint32_t flag) {
    std::lock_guard guard(m_lock);
    HRESULT hr = S_OK;
    if (!m_syncManager) {
        return E_UNEXPECTED;
    }
    for (const std::u16string& user : users) {
        hr = m_syncManager->RequestSync(user, flag, nullptr, 1, 0, 1);
        if (FAILED(hr)) {
            TraceWarning(Source(), "sync request for %s failed: 0x%08X", user, uint32_t(hr));
        }
    }
    return hr;
}

// The oldest scheme, readable and not hashed: for hive 3 "bob.x" gives "SPS_bob_dtx".
// MigrateOldDBFile uses it to look for such files; nothing new is named this way.
HRESULT CNodeBankDB::MakePlainDBName(std::u16string_view user, uint32_t hive, std::u16string* out) {
    if (hive >= kHiveCount) {
        return E_INVALIDARG;
    }
    const HiveInfo& row = g_hives[hive];
    if (!row.perUser) {
        *out = row.namePattern;
        return S_OK;
    }
    if (user.empty()) {
        return E_INVALIDARG;
    }
    *out = FormatW(row.namePattern, LegacyClean(user));
    return S_OK;
}

// For hive 3 and "Bob", mode 3 builds "SPS_626f62" and hashes its 10 units as 20 bytes. Modes 1
// and 2 start from "SPS_bob". A hive that is not per user returns its pattern as it stands,
// whatever the mode. The older formulas have to be kept exactly, since they must reproduce the
// names of existing files.
HRESULT CNodeBankDB::MakeHashedDBName(std::u16string_view user, uint32_t hive, std::u16string* out,
                                      uint32_t mode) {
    if (hive >= kHiveCount || !out) {
        return E_INVALIDARG;
    }
    const HiveInfo& row = g_hives[hive];
    if (!row.perUser) {
        *out = row.namePattern;
        return S_OK;
    }
    if (user.empty() || mode < 1 || mode > 3) {
        return E_INVALIDARG;
    }
    const std::u16string lower = LowerAscii(user);
    // Mode 3 names every database in use; modes 1 and 2 are earlier names.
    const std::u16string name =
        FormatW(row.namePattern, mode == 3 ? InjectiveUserPart(lower) : LegacyClean(lower));
    // No file is named after an in-memory database, so the name stays unhashed and serves only as
    // the key in m_attached.
    if (row.inMemory) {
        *out = name;
        return S_OK;
    }
    std::string bytes;
    if (mode == 1) {
        // Hashes just the first half of the units, rounded down: "SPS_bob" has 7, so 3 are used.
        bytes = Utf16LeBytes(name, name.size() / 2);
    } else if (mode == 2) {
        bytes = Utf16ToUtf8(name).value_or(std::string());
    } else {
        bytes = Utf16LeBytes(name, name.size());
    }
    return Md5Hex(bytes, out) ? S_OK : E_FAIL;
}

// Applies to per-user hives kept in files; the other names never changed with the schemes. Having
// nothing to move is a success.
HRESULT CNodeBankDB::MigrateOldDBFile(std::u16string_view user, uint32_t hive,
                                      std::u16string_view dbName, uint32_t mode) {
    if (hive >= kHiveCount || !g_hives[hive].perUser || g_hives[hive].inMemory || user.empty()) {
        return S_OK;
    }
    std::u16string oldName;
    const std::u16string lower = LowerAscii(user);
    HRESULT hr = mode == 0 ? MakePlainDBName(lower, hive, &oldName)
                           : MakeHashedDBName(lower, hive, &oldName, mode);
    if (FAILED(hr)) {
        return hr;
    }
    const std::string current = DatabaseFilePath(dbName);
    const std::string old = DatabaseFilePath(oldName);
    // A file under the current name always wins. The test is needed because rename would silently
    // replace it with the older one.
    if (fs::exists(current) || !fs::exists(old)) {
        return S_OK;
    }
    if (std::rename(old.c_str(), current.c_str()) != 0) {
        TraceError(Source(), "moving %S to %S failed: %d", old.c_str(), current.c_str(), errno);
        return errno ? HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) : E_UNEXPECTED;
    }
    return S_OK;
}

HRESULT CNodeBankDB::LoadMainKey(CServicePluginObject* key) {
    // The main database's key is made per installation from the system's
    // random source and kept sealed under the machine key beside the files.
    const std::string path = m_dataFolder + "/" + kMainKeyFile;
    std::vector<uint8_t> sealed;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            sealed.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    CSecureBuffer plain;
    // Empty stands for a missing file as well, which is the first start of an installation. A
    // sealed key that exists but cannot be opened is an error and is not replaced: under a new key
    // the existing main database would be unreadable.
    if (!sealed.empty()) {
        HRESULT hr = UnprotectBytes(sealed, nullptr, 0, &plain);
        if (FAILED(hr)) {
            TraceError(Source(), "the main database key cannot be opened: 0x%08X", uint32_t(hr));
            return NB_E_UNREADABLE;
        }
    } else {
        if (!FillRandomBytes(plain.Allocate(kMainKeyBytes), kMainKeyBytes)) {
            return E_FAIL;
        }
        HRESULT hr = ProtectBytes(plain.Data(), plain.Size(), nullptr, 0, &sealed);
        if (FAILED(hr)) {
            return hr;
        }
        // The key has to be on disk before it is used. Otherwise a database could be encrypted
        // under a key that is gone when the process ends.
        if (!WriteFileDurably(path, sealed)) {
            return HRESULT_FROM_WIN32(kErrorWriteFault);
        }
    }
    std::unique_ptr<CServicePluginObjectView> view;
    HRESULT hr = key->OpenView(&view, true);
    if (FAILED(hr)) {
        return hr;
    }
    view->SetBytes(plain.Data(), plain.Size());
    return S_OK;
}

// The source depends on the hive: main has its own key file, in-memory a random key, per-user
// hives the account's key and the rest the machine's. The main hive is tested first and so loads
// without a key provider. The out pointer is set only on success.
HRESULT CNodeBankDB::GetDatabaseKey(uint32_t hive, std::u16string_view user,
                                    std::unique_ptr<CServicePluginObject>* out) {
    if (!out || hive >= kHiveCount) {
        return E_INVALIDARG;
    }
    auto key = std::make_unique<CServicePluginObject>();
    const HiveInfo& row = g_hives[hive];
    key->SetMode(row.perUser ? 0 : 1);
    HRESULT hr = S_OK;
    if (row.main) {
        hr = LoadMainKey(key.get());
    } else if (row.inMemory) {
        std::unique_ptr<CServicePluginObjectView> view;
        hr = key->OpenView(&view, true);
        // OpenDatabase does not apply this key, but the load path expects a key object for every
        // hive.
        if (SUCCEEDED(hr) && !FillRandomBytes(view->Allocate(kMemoryKeyBytes), kMemoryKeyBytes)) {
            hr = E_FAIL;
        }
    } else if (!m_keyProvider) {
        hr = E_FAIL;
    } else if (row.perUser) {
        uint32_t handle = 0;
        hr = m_keyProvider->GetAccountHandle(user, &handle);
        if (SUCCEEDED(hr)) {
            hr = m_keyProvider->GetAccountKey(handle, key.get());
        }
    } else {
        hr = m_keyProvider->GetMachineKey(true, key.get());
        uint64_t registration = 0;
        // The low 16 bits of an HRESULT made from a system error are that error's code, as 5 in
        // 0x80070005. The stored key is used only when the network was the reason and the machine
        // is registered; any other failure is returned as it is.
        if (FAILED(hr) && IsNetworkUnreachableError(uint16_t(uint32_t(hr) & 0xFFFF)) &&
            SUCCEEDED(GetMachineRegistrationId(&registration))) {
            // Offline: the key the machine stored when it registered.
            std::vector<uint8_t> stored;
            hr = ReadStoredMachineKey(&stored);
            if (SUCCEEDED(hr)) {
                // A new object replaces the one passed to GetMachineKey, so nothing from the
                // failed attempt is mixed with the stored key. If reading the stored key fails,
                // that error is the one returned.
                key = std::make_unique<CServicePluginObject>();
                key->SetMode(1);
                key->SetBytes(stored.data(), stored.size());
                std::fill(stored.begin(), stored.end(), uint8_t(0));
            }
        }
    }
    // Callers get the general code for refused access instead of the account-specific one.
    if (hr == NB_E_ACCOUNT_UNUSABLE) {
        return E_ACCESSDENIED;
    }
    if (FAILED(hr)) {
        return hr;
    }
    *out = std::move(key);
    return S_OK;
}

// Opens without the create flag, so a missing file is not made here. The file is first read with
// an empty key; only if Check passes, which shows it was written without one, is it rekeyed. A
// file encrypted under some other key fails at Check and stays as it was.
HRESULT CNodeBankDB::KeyExistingDatabase(const std::string& path, CServicePluginObject* key) {
    CNodeBankSQL connection;
    HRESULT hr = connection.Open(Utf8ToUtf16(path).value_or(u""), kOpenReadWrite);
    if (SUCCEEDED(hr)) {
        hr = connection.SetKey(kCipherPage, nullptr, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = connection.Check(u"main");
    }
    std::unique_ptr<CServicePluginObjectView> view;
    if (SUCCEEDED(hr)) {
        hr = key->OpenView(&view, false);
    }
    if (SUCCEEDED(hr)) {
        hr = connection.Rekey(kCipherPage, view->GetData(), uint32_t(view->GetSize()));
    }
    // Closed on success and failure alike, because EnsureDBLoaded opens the same file again right
    // afterwards.
    connection.Close();
    if (FAILED(hr)) {
        TraceError(Source(), "keying %S failed: 0x%08X", path.c_str(), uint32_t(hr));
    }
    return hr;
}

}  // namespace Nimbol
