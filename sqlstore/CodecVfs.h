// The page codec over the system's SQL engine, which has no codec hook: a VFS
// shim ("vorcodec") over the default VFS (and one over "unix-excl") that passes every file through
// and, for a keyed database, transforms whole pages of the main database file, the page images of
// its rollback journal and the frames of its write-ahead log.
//
// The main database file has the codec's page layout. Journal page images are
// transformed with the read key and log frames with the write key; the engine's
// own record and frame checksums in those files are computed over plain pages,
// so a journal or log written here is not byte-equal to one of an engine with
// the hook. Statement journals and temporary files of a keyed connection are
// kept in memory (temp_store), so that no page reaches a temporary file in
// plain; a statement of a keyed connection (CConnectionScope) that would open
// one all the same is refused it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>

namespace VorPageCodec {

inline constexpr char kVfsName[] = "vorcodec";
// The same shim over the engine's "unix-excl" layer, for a database this
// process keeps to itself; registered with the other where that layer exists.
inline constexpr char kExclusiveVfsName[] = "vorcodec-excl";

// Registers the shims (once per process, not as the default VFS); the name of
// the one over the default VFS, or nullptr when the engine cannot be
// initialized.
const char* RegisterCodecVfs();
// Takes the shim out of the engine's list (the module that holds its code is
// being unloaded); the engine is shared with the rest of the process.
void UnregisterCodecVfs();

// Keys the main database of the connection: SQLITE_BUSY inside a
// transaction; SQLITE_OK when the database has no storage; SQLITE_MISUSE for
// a database that is not opened through the shim. A key that does not open
// an existing keyed database is refused with SQLITE_NOTADB before any page
// is used, and the database stays unreadable (never rewritten) until the
// right key is given.
int Key(sqlite3* db, const void* key, int length);
// Keys the named database of the connection ("main" or an attached one).
int Attach(sqlite3* db, const char* dbName, const void* key, int length);
// Rewrites every page under the new key in one write transaction: SQLITE_BUSY
// inside a transaction, SQLITE_READONLY, SQLITE_INTERRUPT when interrupted,
// SQLITE_ERROR for a database without room for the codec's reserved bytes.
// On any failure the database keeps the old key.
int Rekey(sqlite3* db, const void* key, int length);
// The stored key of the named database's write key (nullptr and 0 without a codec).
void GetKey(sqlite3* db, const char* dbName, const void** key, int* length);

// Marks the statements of a connection that run on this thread: a database
// that one of them attaches is keyed with the "key" parameter of its URI, or
// else with the main database's key, as an engine with the codec hook does.
class CConnectionScope {
public:
    explicit CConnectionScope(sqlite3* db);
    ~CConnectionScope();
    CConnectionScope(const CConnectionScope&) = delete;
    CConnectionScope& operator=(const CConnectionScope&) = delete;

private:
    sqlite3* m_db;
    sqlite3* m_previous;
    bool m_previousAttached;
};

// Registers the key of a database file by its path, for every later open of
// that file through the shim (such as the target of VACUUM INTO), so that no
// key is ever written into SQL text; false when the shim is unavailable.
bool SetFileKey(const char* path, const void* key, int length);
void ClearFileKey(const char* path);

// Test hook: called before each transformed page write of a main database
// file; a result other than SQLITE_OK fails the write with that code.
void SetPageWriteHookForTest(std::function<int(uint32_t pageNumber)> hook);
// Test hook: called with the open flags of every file other than a main
// database, its journal or its log (temporary databases, statement
// journals, sorter and index files) that the shim opens.
void SetTempFileOpenHookForTest(std::function<void(int flags)> hook);

}  // namespace VorPageCodec
