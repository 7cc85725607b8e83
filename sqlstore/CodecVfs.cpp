#include "sqlstore/CodecVfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "sqlstore/VorPageCodec.h"

namespace VorPageCodec {

namespace {

// The codec state of one open database file, shared with its journal and log.
struct CodecDbState {
    std::mutex lock;
    KeyState writeKey;  // state 0
    KeyState readKey;   // state 1
    PageGeometry geometry;
    bool attached = false;
    // The key given does not open this database: no page is read or written.
    bool rejected = false;
    // Keyed when a statement attached it: without room for the reserved bytes
    // its pages are refused rather than written in plain.
    bool keyedOnAttach = false;
    sqlite3_file* mainFile = nullptr;
    std::vector<uint8_t> work;
    // Active() as of the last change of the keys (KeyChange), read without
    // the lock by the reads and writes of a database without a key.
    std::atomic<bool> active{false};

    bool Active() const { return attached && (!writeKey.Disabled() || !readKey.Disabled()); }
};

// Holds the state's lock while its keys or attachment change, and publishes
// whether it is active before the lock is let go.
class KeyChange {
public:
    explicit KeyChange(CodecDbState& s) : m_state(s), m_guard(s.lock) {}
    ~KeyChange() { m_state.active.store(m_state.Active(), std::memory_order_release); }
    KeyChange(const KeyChange&) = delete;
    KeyChange& operator=(const KeyChange&) = delete;

private:
    CodecDbState& m_state;
    std::lock_guard<std::mutex> m_guard;
};

enum class FileKind { Main, Journal, Wal, Other };

struct CodecFile {
    sqlite3_file base;
    FileKind kind = FileKind::Other;
    std::shared_ptr<CodecDbState> state;
    std::string dbName;
    int64_t lastFourAt = -1;
    uint8_t lastFour[4] = {};
    int64_t frameHeaderAt = -1;
    uint8_t frameHeader[24] = {};
    // A plain log's frames, held back while the engine appends them one
    // header and one page at a time, and written in one call once the page
    // of a commit's last frame is in (or anything else touches the log).
    int64_t heldAt = -1;
    std::vector<uint8_t> held;
    bool heldCommit = false;
    // A keyed log's page that the engine writes in two parts, syncing in
    // between (the last frame of a commit padded to the sector boundary):
    // its first part, held until the rest completes it, as a page is only
    // encrypted whole.
    int64_t partialAt = -1;
    std::vector<uint8_t> partial;
    sqlite3_file* real = nullptr;
};

constexpr size_t kRealOffset = (sizeof(CodecFile) + 15) & ~size_t(15);
constexpr uint32_t kWalHeaderBytes = 32;
constexpr uint32_t kWalFrameHeaderBytes = 24;
constexpr uint32_t kHeaderBytes = 28;

// The shim over the default file system layer, and the one over the layer
// that locks a database against other processes once ("unix-excl"): each
// passes its calls on to the layer it wraps (its pAppData).
sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs g_exclusiveVfs;
sqlite3_io_methods g_methods;

sqlite3_vfs* Root(sqlite3_vfs* shim) {
    return static_cast<sqlite3_vfs*>(shim->pAppData);
}

std::mutex g_registryLock;
std::map<std::string, std::vector<std::weak_ptr<CodecDbState>>> g_registry;

// The main database of each keyed connection, whose key a database that the
// connection attaches inherits.
std::map<sqlite3*, std::weak_ptr<CodecDbState>> g_mainOfConnection;

// The connection whose statement runs on this thread (CConnectionScope), and
// whether that statement attached a keyed database.
thread_local sqlite3* t_connection = nullptr;
thread_local bool t_attachedKeyed = false;

// Keys registered for database files by their full path (SetFileKey).
std::map<std::string, std::vector<uint8_t>> g_fileKeys;

std::mutex g_hookLock;
std::function<int(uint32_t)> g_pageWriteHook;
std::function<void(int)> g_tempFileOpenHook;

uint32_t LoadBigEndian(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

// The page size and reserve from the plain header bytes 16 to 27 of page 1.
bool GeometryFromHeader(const uint8_t* header, PageGeometry* out) {
    uint32_t pageSize = uint32_t(header[16]) << 8 | header[17];
    if (pageSize == 1) {
        pageSize = 65536;
    }
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        return false;
    }
    *out = PageGeometry::From(pageSize, header[20]);
    return true;
}

int RealRead(CodecFile* f, void* buffer, int amount, sqlite3_int64 offset) {
    return f->real->pMethods->xRead(f->real, buffer, amount, offset);
}

int RealWrite(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
    return f->real->pMethods->xWrite(f->real, buffer, amount, offset);
}

// Writes the held frames out; done before anything else touches the log.
int FlushHeld(CodecFile* f) {
    if (f->heldAt < 0) {
        return SQLITE_OK;
    }
    const int64_t at = f->heldAt;
    f->heldAt = -1;
    f->heldCommit = false;
    const int rc = RealWrite(f, f->held.data(), int(f->held.size()), at);
    f->held.clear();
    return rc;
}

// A plain log: the frames a commit appends go out in one write when the page
// of its commit frame (the one whose header names the database's size) comes.
// That write is the commit's, so its failure fails the commit. The default
// file system layer takes a write's size modulo 128 KiB (the engine never
// writes more at once), so a transaction's frames go out before the next one
// could pass that.
int PlainWalWrite(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
    constexpr size_t kMaxWriteBytes = 0x1ffff;
    constexpr size_t kMaxPageBytes = 65536;
    constexpr size_t kMaxHeldBytes = kMaxWriteBytes - kWalFrameHeaderBytes - kMaxPageBytes;
    const bool appends = f->heldAt >= 0 && offset == f->heldAt + int64_t(f->held.size());
    if (!appends) {
        if (int rc = FlushHeld(f); rc != SQLITE_OK) {
            return rc;
        }
    }
    const bool frameHeader = amount == int(kWalFrameHeaderBytes) && offset >= kWalHeaderBytes;
    if (f->heldAt < 0) {
        if (!frameHeader) {
            return RealWrite(f, buffer, amount, offset);
        }
        f->heldAt = offset;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    f->held.insert(f->held.end(), bytes, bytes + amount);
    if (frameHeader) {
        f->heldCommit = LoadBigEndian(bytes + 4) != 0;
        return SQLITE_OK;
    }
    if (f->heldCommit || f->held.size() > kMaxHeldBytes) {
        return FlushHeld(f);
    }
    return SQLITE_OK;
}

// Refreshes the geometry from the main file's header; false when the file
// holds no header of a database.
bool RefreshGeometry(CodecDbState& s) {
    if (!s.mainFile) {
        return false;
    }
    uint8_t header[kHeaderBytes];
    if (s.mainFile->pMethods->xRead(s.mainFile, header, int(sizeof(header)), 0) != SQLITE_OK) {
        return false;
    }
    PageGeometry g;
    if (!GeometryFromHeader(header, &g)) {
        return false;
    }
    s.geometry = g;
    return true;
}

// The reserved bytes of a page that decrypts read as zeros, as the engine
// leaves them: it sums a log frame over the page it writes, and recovery over
// the page it reads back, so the codec's nonce and checksum must not show.
bool DecryptWith(const KeyState& key, const PageGeometry& g, uint32_t pageNumber, uint8_t* page) {
    if (!DecryptPage(key, g, pageNumber, page)) {
        return false;
    }
    std::memset(page + g.pageSize - g.reserve, 0, g.reserve);
    return true;
}

// Decrypts a page with the read key, and with the write key while a rekey has
// pages of both on disk. A state without keys leaves the page as it is.
bool TryDecrypt(CodecDbState& s, uint32_t pageNumber, uint8_t* page) {
    const PageGeometry& g = s.geometry;
    if (!s.readKey.Disabled()) {
        if (DecryptWith(s.readKey, g, pageNumber, page)) {
            return true;
        }
        return !s.writeKey.Disabled() && !s.writeKey.SameKey(s.readKey) &&
               DecryptWith(s.writeKey, g, pageNumber, page);
    }
    if (!s.writeKey.Disabled()) {
        // Plain pages under a rekey from no key; pages already written under
        // the new key decrypt with it.
        DecryptWith(s.writeKey, g, pageNumber, page);
    }
    return true;
}

uint8_t* Work(CodecDbState& s) {
    if (s.work.size() < s.geometry.pageSize) {
        s.work.resize(s.geometry.pageSize);
    }
    return s.work.data();
}

int EncryptAndWrite(CodecFile* f, const KeyState& key, uint32_t pageNumber, const void* page,
                    sqlite3_int64 offset) {
    CodecDbState& s = *f->state;
    uint8_t* out = Work(s);
    if (!EncryptPage(key, s.geometry, pageNumber, static_cast<const uint8_t*>(page), out)) {
        return SQLITE_IOERR_WRITE;
    }
    return RealWrite(f, out, int(s.geometry.pageSize), offset);
}

// ---- main database file ----

// A database without a key keeps its pages as the engine gives them: its
// reads and writes go straight to the file, without the state's lock, which
// would make every connection to it wait for the others' disk access. A keyed
// one checks Active() again under the lock, which it takes once.
bool Plain(const CodecDbState& s) {
    return !s.active.load(std::memory_order_acquire);
}

int MainRead(CodecFile* f, void* buffer, int amount, sqlite3_int64 offset) {
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return RealRead(f, buffer, amount, offset);
    }
    std::lock_guard guard(s.lock);
    if (!s.Active()) {
        return RealRead(f, buffer, amount, offset);
    }
    if (s.rejected) {
        return SQLITE_NOTADB;
    }
    if (s.geometry.pageSize == 0 || offset < s.geometry.pageSize) {
        uint8_t header[kHeaderBytes];
        int rc = RealRead(f, header, int(sizeof(header)), 0);
        if (rc != SQLITE_OK) {
            // Too short for a header: nothing of ours to decode.
            return rc == SQLITE_IOERR_SHORT_READ ? RealRead(f, buffer, amount, offset) : rc;
        }
        if (!GeometryFromHeader(header, &s.geometry)) {
            return RealRead(f, buffer, amount, offset);
        }
    }
    const PageGeometry& g = s.geometry;
    if (!g.Protected()) {
        return RealRead(f, buffer, amount, offset);
    }
    const uint32_t pageSize = g.pageSize;
    const uint32_t pageNumber = uint32_t(offset / pageSize) + 1;
    const uint32_t within = uint32_t(offset % pageSize);
    if (within + uint64_t(amount) > pageSize) {
        return SQLITE_IOERR_READ;
    }
    uint8_t* page =
        within == 0 && uint32_t(amount) == pageSize ? static_cast<uint8_t*>(buffer) : Work(s);
    int rc = RealRead(f, page, int(pageSize), offset - within);
    if (rc == SQLITE_IOERR_SHORT_READ) {
        // Past the end of the file a page reads as zeros, as the engine
        // expects; a page cut short by the end cannot be checked.
        sqlite3_int64 fileSize = 0;
        std::memset(buffer, 0, size_t(amount));
        if (f->real->pMethods->xFileSize(f->real, &fileSize) == SQLITE_OK &&
            fileSize <= offset - within) {
            return SQLITE_IOERR_SHORT_READ;
        }
        return pageNumber == 1 ? SQLITE_NOTADB : SQLITE_IOERR_DATA;
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (!TryDecrypt(s, pageNumber, page)) {
        // Never hand on a page that fails its check: page 1 means a wrong key
        // or a damaged header, any other page damage.
        if (page == buffer) {
            std::memset(buffer, 0, size_t(amount));
        }
        return pageNumber == 1 ? SQLITE_NOTADB : SQLITE_IOERR_DATA;
    }
    if (page != buffer) {
        std::memcpy(buffer, page + within, size_t(amount));
    }
    return SQLITE_OK;
}

int MainWrite(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return RealWrite(f, buffer, amount, offset);
    }
    std::lock_guard guard(s.lock);
    if (!s.Active()) {
        return RealWrite(f, buffer, amount, offset);
    }
    if (s.rejected) {
        return SQLITE_IOERR_WRITE;
    }
    if (offset == 0 && amount >= int(kHeaderBytes)) {
        PageGeometry g;
        if (GeometryFromHeader(static_cast<const uint8_t*>(buffer), &g)) {
            s.geometry = g;
        }
    } else if (s.geometry.pageSize == 0) {
        RefreshGeometry(s);
    }
    if (s.writeKey.Disabled()) {
        return RealWrite(f, buffer, amount, offset);
    }
    if (!s.geometry.Protected()) {
        return s.keyedOnAttach ? SQLITE_IOERR_WRITE : RealWrite(f, buffer, amount, offset);
    }
    const uint32_t pageSize = s.geometry.pageSize;
    if (offset % pageSize != 0 || uint32_t(amount) != pageSize) {
        // Never put page bytes of a keyed database on disk in plain.
        return SQLITE_IOERR_WRITE;
    }
    const uint32_t pageNumber = uint32_t(offset / pageSize) + 1;
    {
        std::lock_guard hookGuard(g_hookLock);
        if (g_pageWriteHook) {
            int rc = g_pageWriteHook(pageNumber);
            if (rc != SQLITE_OK) {
                return rc;
            }
        }
    }
    return EncryptAndWrite(f, s.writeKey, pageNumber, buffer, offset);
}

// ---- rollback journal: records are page number (4), page image (P), checksum (4) ----

bool JournalRecordAt(sqlite3_int64 offset, int amount, const PageGeometry& g) {
    // Records follow sector-aligned headers, so their images start at 4 mod 8.
    return g.Protected() && uint32_t(amount) == g.pageSize && offset >= 4 && offset % 8 == 4;
}

int JournalWrite(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (!f->state) {
        return RealWrite(f, buffer, amount, offset);
    }
    // The file's own record: the engine never runs two calls on one file.
    if (amount == 4) {
        f->lastFourAt = offset;
        std::memcpy(f->lastFour, buffer, 4);
    }
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return RealWrite(f, buffer, amount, offset);
    }
    std::lock_guard guard(s.lock);
    if (!s.Active() || s.readKey.Disabled() || s.geometry.pageSize == 0 ||
        !JournalRecordAt(offset, amount, s.geometry) || f->lastFourAt != offset - 4) {
        return RealWrite(f, buffer, amount, offset);
    }
    // Journal images use the read key, so that a rollback restores the pages
    // the database had before.
    return EncryptAndWrite(f, s.readKey, LoadBigEndian(f->lastFour), buffer, offset);
}

int JournalRead(CodecFile* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (!f->state) {
        return RealRead(f, buffer, amount, offset);
    }
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return RealRead(f, buffer, amount, offset);
    }
    std::lock_guard guard(s.lock);
    if (!s.Active()) {
        return RealRead(f, buffer, amount, offset);
    }
    if (s.rejected) {
        return SQLITE_NOTADB;
    }
    if (s.geometry.pageSize == 0) {
        RefreshGeometry(s);
    }
    if (!JournalRecordAt(offset, amount, s.geometry)) {
        return RealRead(f, buffer, amount, offset);
    }
    uint8_t number[4];
    int rc = RealRead(f, number, 4, offset - 4);
    if (rc == SQLITE_OK) {
        rc = RealRead(f, buffer, amount, offset);
    }
    if (rc != SQLITE_OK) {
        return rc;
    }
    // A record that fails the check (a torn write) is handed on as stored:
    // the engine's record checksum then ends the playback there.
    TryDecrypt(s, LoadBigEndian(number), static_cast<uint8_t*>(buffer));
    return SQLITE_OK;
}

// ---- write-ahead log: 32-byte header, frames of a 24-byte header and a page ----

bool EnsureWalGeometry(CodecFile* f, CodecDbState& s) {
    if (s.geometry.pageSize != 0 || RefreshGeometry(s)) {
        return true;
    }
    // A new database may live in its log only: the log header has the page
    // size, and a keyed database has the codec's reserve.
    uint8_t header[kWalHeaderBytes];
    if (RealRead(f, header, int(sizeof(header)), 0) != SQLITE_OK) {
        return false;
    }
    uint32_t pageSize = LoadBigEndian(header + 8);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        return false;
    }
    s.geometry = PageGeometry::From(pageSize, ReserveBytesFor(s.writeKey));
    return true;
}

int WalWrite(CodecFile* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (!f->state) {
        return PlainWalWrite(f, buffer, amount, offset);
    }
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return PlainWalWrite(f, buffer, amount, offset);
    }
    if (int rc = FlushHeld(f); rc != SQLITE_OK) {
        return rc;
    }
    std::lock_guard guard(s.lock);
    if (!s.Active() || s.writeKey.Disabled()) {
        return RealWrite(f, buffer, amount, offset);
    }
    if (s.rejected) {
        return SQLITE_IOERR_WRITE;
    }
    if (!EnsureWalGeometry(f, s) || !s.geometry.Protected()) {
        return RealWrite(f, buffer, amount, offset);
    }
    const uint32_t pageSize = s.geometry.pageSize;
    const uint32_t frameBytes = pageSize + kWalFrameHeaderBytes;
    // Where the write falls: the log's header and the frames' headers go as
    // they are, a page only whole and encrypted.
    if (offset < 0 || amount <= 0) {
        return SQLITE_IOERR_WRITE;
    }
    if (offset < kWalHeaderBytes) {
        return offset + amount <= kWalHeaderBytes ? RealWrite(f, buffer, amount, offset)
                                                  : SQLITE_IOERR_WRITE;
    }
    const uint64_t within = uint64_t(offset - kWalHeaderBytes) % frameBytes;
    if (within < kWalFrameHeaderBytes) {
        if (within + uint64_t(amount) > kWalFrameHeaderBytes) {
            return SQLITE_IOERR_WRITE;  // no page of a keyed database in plain
        }
        if (within == 0 && uint32_t(amount) == kWalFrameHeaderBytes) {
            f->frameHeaderAt = offset;
            std::memcpy(f->frameHeader, buffer, kWalFrameHeaderBytes);
        }
        return RealWrite(f, buffer, amount, offset);
    }
    const uint64_t pageOffset = within - kWalFrameHeaderBytes;
    if (pageOffset + uint64_t(amount) > pageSize) {
        return SQLITE_IOERR_WRITE;
    }
    if (pageOffset != 0 || uint32_t(amount) != pageSize) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        const int64_t pageAt = offset - int64_t(pageOffset);
        if (pageOffset == 0) {
            f->partialAt = pageAt;
            f->partial.assign(bytes, bytes + amount);
        } else if (f->partialAt == pageAt && f->partial.size() == pageOffset) {
            f->partial.insert(f->partial.end(), bytes, bytes + amount);
        } else {
            return SQLITE_IOERR_WRITE;
        }
        if (f->partial.size() < pageSize) {
            return SQLITE_OK;
        }
        buffer = f->partial.data();
        offset = pageAt;
        f->partialAt = -1;
    }
    uint8_t header[4];
    if (f->frameHeaderAt == offset - kWalFrameHeaderBytes) {
        std::memcpy(header, f->frameHeader, 4);
    } else if (int rc = RealRead(f, header, 4, offset - kWalFrameHeaderBytes); rc != SQLITE_OK) {
        return rc;
    }
    const uint32_t pageNumber = LoadBigEndian(header);
    if (pageNumber == 1) {
        PageGeometry g;
        if (GeometryFromHeader(static_cast<const uint8_t*>(buffer), &g)) {
            s.geometry = g;
        }
    }
    return EncryptAndWrite(f, s.writeKey, pageNumber, buffer, offset);
}

int WalRead(CodecFile* f, void* buffer, int amount, sqlite3_int64 offset) {
    if (!f->state) {
        return RealRead(f, buffer, amount, offset);
    }
    CodecDbState& s = *f->state;
    if (Plain(s)) {
        return RealRead(f, buffer, amount, offset);
    }
    std::lock_guard guard(s.lock);
    if (!s.Active()) {
        return RealRead(f, buffer, amount, offset);
    }
    if (s.rejected) {
        return SQLITE_NOTADB;
    }
    int rc = RealRead(f, buffer, amount, offset);
    if (rc != SQLITE_OK || !EnsureWalGeometry(f, s) || !s.geometry.Protected()) {
        return rc;
    }
    const uint32_t pageSize = s.geometry.pageSize;
    const uint32_t frameBytes = pageSize + kWalFrameHeaderBytes;
    auto* bytes = static_cast<uint8_t*>(buffer);
    if (uint32_t(amount) == frameBytes && offset >= kWalHeaderBytes &&
        (offset - kWalHeaderBytes) % frameBytes == 0) {
        // Recovery reads whole frames: a frame that fails (torn at a crash)
        // is handed on as stored and the engine's frame checksum drops it.
        TryDecrypt(s, LoadBigEndian(bytes), bytes + kWalFrameHeaderBytes);
        return SQLITE_OK;
    }
    const sqlite3_int64 dataStart = kWalHeaderBytes + kWalFrameHeaderBytes;
    if (uint32_t(amount) != pageSize || offset < dataStart ||
        (offset - dataStart) % frameBytes != 0) {
        return SQLITE_OK;
    }
    uint8_t header[4];
    rc = RealRead(f, header, 4, offset - kWalFrameHeaderBytes);
    if (rc != SQLITE_OK) {
        return rc;
    }
    if (!TryDecrypt(s, LoadBigEndian(header), bytes)) {
        // A frame the engine has indexed as committed, yet damaged.
        std::memset(buffer, 0, size_t(amount));
        return SQLITE_IOERR_DATA;
    }
    return SQLITE_OK;
}

// ---- io methods ----

CodecFile* AsCodec(sqlite3_file* file) {
    return reinterpret_cast<CodecFile*>(file);
}

void Unregister(CodecFile* f) {
    std::lock_guard guard(g_registryLock);
    auto it = g_registry.find(f->dbName);
    if (it == g_registry.end()) {
        return;
    }
    auto& list = it->second;
    std::erase_if(list, [&](const std::weak_ptr<CodecDbState>& w) {
        auto p = w.lock();
        return !p || p == f->state;
    });
    if (list.empty()) {
        g_registry.erase(it);
    }
}

int xClose(sqlite3_file* file) {
    CodecFile* f = AsCodec(file);
    const int flushed = FlushHeld(f);
    if (f->kind == FileKind::Main) {
        Unregister(f);
        std::lock_guard guard(f->state->lock);
        f->state->mainFile = nullptr;
    }
    int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
    f->~CodecFile();
    return flushed != SQLITE_OK ? flushed : rc;
}

int xRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    CodecFile* f = AsCodec(file);
    if (int rc = FlushHeld(f); rc != SQLITE_OK) {
        return rc;
    }
    switch (f->kind) {
        case FileKind::Main:
            return MainRead(f, buffer, amount, offset);
        case FileKind::Journal:
            return JournalRead(f, buffer, amount, offset);
        case FileKind::Wal:
            return WalRead(f, buffer, amount, offset);
        case FileKind::Other:
            break;
    }
    return RealRead(f, buffer, amount, offset);
}

int xWrite(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    CodecFile* f = AsCodec(file);
    switch (f->kind) {
        case FileKind::Main:
            return MainWrite(f, buffer, amount, offset);
        case FileKind::Journal:
            return JournalWrite(f, buffer, amount, offset);
        case FileKind::Wal:
            return WalWrite(f, buffer, amount, offset);
        case FileKind::Other:
            break;
    }
    return RealWrite(f, buffer, amount, offset);
}

sqlite3_file* Real(sqlite3_file* file) {
    return AsCodec(file)->real;
}

int xTruncate(sqlite3_file* file, sqlite3_int64 size) {
    if (int rc = FlushHeld(AsCodec(file)); rc != SQLITE_OK) {
        return rc;
    }
    return Real(file)->pMethods->xTruncate(Real(file), size);
}
int xSync(sqlite3_file* file, int flags) {
    if (int rc = FlushHeld(AsCodec(file)); rc != SQLITE_OK) {
        return rc;
    }
    return Real(file)->pMethods->xSync(Real(file), flags);
}
int xFileSize(sqlite3_file* file, sqlite3_int64* size) {
    if (int rc = FlushHeld(AsCodec(file)); rc != SQLITE_OK) {
        return rc;
    }
    return Real(file)->pMethods->xFileSize(Real(file), size);
}
int xLock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xLock(Real(file), level);
}
int xUnlock(sqlite3_file* file, int level) {
    return Real(file)->pMethods->xUnlock(Real(file), level);
}
int xCheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int xFileControl(sqlite3_file* file, int op, void* arg) {
    if (int rc = FlushHeld(AsCodec(file)); rc != SQLITE_OK) {
        return rc;
    }
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int xSectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
}
int xDeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int xShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
int xShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void xShmBarrier(sqlite3_file* file) {
    Real(file)->pMethods->xShmBarrier(Real(file));
}
int xShmUnmap(sqlite3_file* file, int deleteFlag) {
    return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}
int xFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    CodecFile* f = AsCodec(file);
    if (f->state && !Plain(*f->state)) {
        *out = nullptr;  // mapped pages would bypass the codec
        return SQLITE_OK;
    }
    return f->real->pMethods->xFetch(f->real, offset, amount, out);
}
int xUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

std::shared_ptr<CodecDbState> FindState(const char* dbName) {
    std::lock_guard guard(g_registryLock);
    auto it = g_registry.find(dbName);
    if (it == g_registry.end()) {
        return nullptr;
    }
    std::shared_ptr<CodecDbState> any;
    for (auto& weak : it->second) {
        auto state = weak.lock();
        if (state && state->attached) {
            return state;
        }
        if (state && !any) {
            any = state;
        }
    }
    return any;
}

bool KeyOpensDatabase(CodecFile* f, const KeyState& key);

// The write key of the main database of the connection whose statement runs
// on this thread; false when there is none or it has no key.
bool RunningConnectionKey(KeyState* key) {
    if (!t_connection) {
        return false;
    }
    std::shared_ptr<CodecDbState> main;
    {
        std::lock_guard guard(g_registryLock);
        auto it = g_mainOfConnection.find(t_connection);
        if (it != g_mainOfConnection.end()) {
            main = it->second.lock();
        }
    }
    if (!main) {
        return false;
    }
    std::lock_guard guard(main->lock);
    if (!main->attached || main->writeKey.Disabled()) {
        return false;
    }
    *key = main->writeKey;
    return true;
}

// A database file with a key registered for its path takes that key; one
// opened while a statement of a connection runs (ATTACH) takes the key of its
// URI's "key" parameter, else the key of the connection's main database; a
// key that does not open it leaves it refused.
void KeyAttachedDatabase(CodecFile* f, sqlite3_filename name) {
    KeyState key;
    bool registered = false;
    {
        std::lock_guard guard(g_registryLock);
        auto it = g_fileKeys.find(name);
        if (it != g_fileKeys.end()) {
            key.ParseKey(it->second.data(), int(it->second.size()));
            registered = true;
        }
    }
    if (!registered && !t_connection) {
        return;
    }
    if (!registered) {
        if (const char* uriKey = sqlite3_uri_parameter(name, "key")) {
            key.ParseKey(uriKey, int(std::strlen(uriKey)));
        } else if (!RunningConnectionKey(&key)) {
            return;
        }
    }
    if (key.Disabled()) {
        return;
    }
    CodecDbState& s = *f->state;
    KeyChange change(s);
    s.rejected = !KeyOpensDatabase(f, key);
    s.writeKey = key;
    s.readKey = key;
    s.attached = true;
    s.keyedOnAttach = true;
    if (t_connection) {
        t_attachedKeyed = true;
    }
}

int xOpen(sqlite3_vfs* shim, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    // A keyed connection keeps its temporary pages in memory (temp_store); one
    // told otherwise is refused the files, where they would lie in plain.
    constexpr int kTemporary = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL |
                               SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;
    KeyState runningKey;
    if ((flags & kTemporary) && RunningConnectionKey(&runningKey)) {
        file->pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    CodecFile* f = new (file) CodecFile();
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
    f->real->pMethods = nullptr;
    int rc = Root(shim)->xOpen(Root(shim), name, f->real, flags, outFlags);
    if (rc != SQLITE_OK || !f->real->pMethods) {
        f->~CodecFile();
        file->pMethods = nullptr;
        return rc;
    }
    if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
        f->kind = FileKind::Main;
        f->state = std::make_shared<CodecDbState>();
        f->state->mainFile = f->real;
        f->dbName = name;
        KeyAttachedDatabase(f, name);
        std::lock_guard guard(g_registryLock);
        g_registry[f->dbName].push_back(f->state);
    } else if ((flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) && name) {
        f->kind = (flags & SQLITE_OPEN_WAL) ? FileKind::Wal : FileKind::Journal;
        f->dbName = sqlite3_filename_database(name);
        f->state = FindState(f->dbName.c_str());
    } else {
        std::lock_guard hookGuard(g_hookLock);
        if (g_tempFileOpenHook) {
            g_tempFileOpenHook(flags);
        }
    }
    file->pMethods = &g_methods;
    return SQLITE_OK;
}

int xDelete(sqlite3_vfs* shim, const char* name, int syncDir) {
    return Root(shim)->xDelete(Root(shim), name, syncDir);
}
int xAccess(sqlite3_vfs* shim, const char* name, int flags, int* out) {
    return Root(shim)->xAccess(Root(shim), name, flags, out);
}
int xFullPathname(sqlite3_vfs* shim, const char* name, int size, char* out) {
    return Root(shim)->xFullPathname(Root(shim), name, size, out);
}
void* xDlOpen(sqlite3_vfs* shim, const char* name) {
    return Root(shim)->xDlOpen(Root(shim), name);
}
void xDlError(sqlite3_vfs* shim, int size, char* out) {
    Root(shim)->xDlError(Root(shim), size, out);
}
void (*xDlSym(sqlite3_vfs* shim, void* handle, const char* symbol))(void) {
    return Root(shim)->xDlSym(Root(shim), handle, symbol);
}
void xDlClose(sqlite3_vfs* shim, void* handle) {
    Root(shim)->xDlClose(Root(shim), handle);
}
int xRandomness(sqlite3_vfs* shim, int size, char* out) {
    return Root(shim)->xRandomness(Root(shim), size, out);
}
int xSleep(sqlite3_vfs* shim, int microseconds) {
    return Root(shim)->xSleep(Root(shim), microseconds);
}
int xCurrentTime(sqlite3_vfs* shim, double* out) {
    return Root(shim)->xCurrentTime(Root(shim), out);
}
int xGetLastError(sqlite3_vfs* shim, int size, char* out) {
    return Root(shim)->xGetLastError ? Root(shim)->xGetLastError(Root(shim), size, out) : 0;
}
int xCurrentTimeInt64(sqlite3_vfs* shim, sqlite3_int64* out) {
    return Root(shim)->xCurrentTimeInt64(Root(shim), out);
}

bool RegisterShim(sqlite3_vfs& shim, sqlite3_vfs* root, const char* name) {
    if (root->iVersion < 2) {
        return false;
    }
    shim = sqlite3_vfs{};
    shim.iVersion = 2;
    shim.szOsFile = int(kRealOffset) + root->szOsFile;
    shim.mxPathname = root->mxPathname;
    shim.zName = name;
    shim.pAppData = root;
    shim.xOpen = xOpen;
    shim.xDelete = xDelete;
    shim.xAccess = xAccess;
    shim.xFullPathname = xFullPathname;
    shim.xDlOpen = xDlOpen;
    shim.xDlError = xDlError;
    shim.xDlSym = xDlSym;
    shim.xDlClose = xDlClose;
    shim.xRandomness = xRandomness;
    shim.xSleep = xSleep;
    shim.xCurrentTime = xCurrentTime;
    shim.xGetLastError = xGetLastError;
    shim.xCurrentTimeInt64 = xCurrentTimeInt64;
    return sqlite3_vfs_register(&shim, 0) == SQLITE_OK;
}

const char* DoRegister() {
    if (sqlite3_initialize() != SQLITE_OK) {
        return nullptr;
    }
    g_root = sqlite3_vfs_find(nullptr);
    if (!g_root) {
        return nullptr;
    }
    g_methods = sqlite3_io_methods{3,
                                   xClose,
                                   xRead,
                                   xWrite,
                                   xTruncate,
                                   xSync,
                                   xFileSize,
                                   xLock,
                                   xUnlock,
                                   xCheckReservedLock,
                                   xFileControl,
                                   xSectorSize,
                                   xDeviceCharacteristics,
                                   xShmMap,
                                   xShmLock,
                                   xShmBarrier,
                                   xShmUnmap,
                                   xFetch,
                                   xUnfetch};
    if (!RegisterShim(g_vfs, g_root, kVfsName)) {
        return nullptr;
    }
    // Without the exclusive layer its shim is missing, and opens naming it
    // fail as for any unknown layer.
    if (sqlite3_vfs* exclusive = sqlite3_vfs_find("unix-excl")) {
        RegisterShim(g_exclusiveVfs, exclusive, kExclusiveVfsName);
    }
    return kVfsName;
}

// The main file of the named database when it is one of the shim's; *status
// tells why not otherwise.
CodecFile* CodecFileOf(sqlite3* db, const char* dbName, int* status) {
    sqlite3_file* file = nullptr;
    *status = SQLITE_OK;
    if (sqlite3_file_control(db, dbName, SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
        !file->pMethods) {
        return nullptr;  // no storage (an in-memory database)
    }
    if (file->pMethods != &g_methods) {
        *status = SQLITE_MISUSE;
        return nullptr;
    }
    return AsCodec(file);
}

// Reads bytes of a file beside the database (its journal or log).
bool ReadSideFile(const std::string& path, uint64_t offset, uint8_t* out, size_t size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ssize_t got = ::pread(fd, out, size, off_t(offset));
    ::close(fd);
    return got == ssize_t(size);
}

// Whether the key opens the database: page 1 of the file, else the first page
// image of its journal or log (page 1 may be torn by a crash that these undo).
bool KeyOpensDatabase(CodecFile* f, const KeyState& key) {
    CodecDbState& s = *f->state;
    uint8_t header[kHeaderBytes];
    if (RealRead(f, header, int(sizeof(header)), 0) != SQLITE_OK) {
        return true;  // a new or empty database
    }
    PageGeometry g;
    if (!GeometryFromHeader(header, &g) || !g.Protected()) {
        return true;  // nothing of the codec's in it
    }
    s.geometry = g;
    std::vector<uint8_t> page(g.pageSize);
    if (RealRead(f, page.data(), int(g.pageSize), 0) != SQLITE_OK) {
        return true;
    }
    if (DecryptPage(key, g, 1, page.data())) {
        return true;
    }
    // Journal: header with its sector size at bytes 20 to 23, then records.
    uint8_t journalHeader[28];
    const std::string journal = f->dbName + "-journal";
    if (ReadSideFile(journal, 0, journalHeader, sizeof(journalHeader))) {
        uint32_t sector = LoadBigEndian(journalHeader + 20);
        uint8_t number[4];
        if (sector >= 32 && sector <= 65536 && ReadSideFile(journal, sector, number, 4) &&
            ReadSideFile(journal, sector + 4, page.data(), g.pageSize) &&
            DecryptPage(key, g, LoadBigEndian(number), page.data())) {
            return true;
        }
    }
    uint8_t frameHeader[kWalFrameHeaderBytes];
    const std::string wal = f->dbName + "-wal";
    return ReadSideFile(wal, kWalHeaderBytes, frameHeader, sizeof(frameHeader)) &&
           ReadSideFile(wal, kWalHeaderBytes + kWalFrameHeaderBytes, page.data(), g.pageSize) &&
           DecryptPage(key, g, LoadBigEndian(frameHeader), page.data());
}

// A statement kept running during the rewrite: a new statement would clear
// the connection's interrupt flag, a running one reports it at its next step.
sqlite3_stmt* StartInterruptProbe(sqlite3* db) {
    sqlite3_stmt* probe = nullptr;
    if (sqlite3_prepare_v2(
            db, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c", -1,
            &probe, nullptr) != SQLITE_OK ||
        sqlite3_step(probe) != SQLITE_ROW) {
        sqlite3_finalize(probe);
        return nullptr;
    }
    return probe;
}

// Whether the connection has been interrupted; finishing the probe clears the flag.
bool Interrupted(sqlite3_stmt* probe) {
    return probe && sqlite3_step(probe) == SQLITE_INTERRUPT;
}

int RewriteAllPages(sqlite3* db, CodecDbState& s, const KeyState& newKey) {
    sqlite3_int64 imageSize = 0;
    unsigned char* image = sqlite3_serialize(db, "main", &imageSize, 0);
    if (!image) {
        return imageSize == 0 ? SQLITE_OK : SQLITE_NOMEM;
    }
    if (imageSize >= 20 && (image[18] == 2 || image[19] == 2)) {
        // The copy in memory has no log; the backup marks the database's log
        // mode again when it is done.
        image[18] = 1;
        image[19] = 1;
    }
    sqlite3* source = nullptr;
    int rc =
        sqlite3_open_v2(":memory:", &source, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_deserialize(source, "main", image, imageSize, imageSize,
                                 SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
        image = nullptr;
    }
    sqlite3_backup* backup = nullptr;
    if (rc == SQLITE_OK) {
        backup = sqlite3_backup_init(db, "main", source, "main");
        rc = backup ? SQLITE_OK : sqlite3_errcode(db);
    }
    if (rc == SQLITE_OK) {
        {
            KeyChange change(s);
            s.writeKey = newKey;  // the read key keeps the old one
        }
        // Every page is written again in one transaction; the journal keeps
        // the old images under the old key.
        sqlite3_stmt* probe = StartInterruptProbe(db);
        do {
            rc = sqlite3_backup_step(backup, 1);
            if (rc == SQLITE_OK && Interrupted(probe)) {
                rc = SQLITE_INTERRUPT;
            }
        } while (rc == SQLITE_OK);
        sqlite3_finalize(probe);
        if (rc == SQLITE_DONE) {
            KeyChange change(s);
            s.readKey = s.writeKey;
            rc = SQLITE_OK;
        } else {
            KeyChange change(s);
            s.writeKey = s.readKey;  // before the rollback writes the old images back
        }
        int finished = sqlite3_backup_finish(backup);
        if (rc == SQLITE_OK) {
            rc = finished;
        }
    }
    sqlite3_free(image);
    sqlite3_close(source);
    return rc;
}

}  // namespace

const char* RegisterCodecVfs() {
    static const char* name = DoRegister();
    return name;
}

void UnregisterCodecVfs() {
    if (g_exclusiveVfs.zName) {
        sqlite3_vfs_unregister(&g_exclusiveVfs);
    }
    if (g_vfs.zName) {
        sqlite3_vfs_unregister(&g_vfs);
    }
}

int Attach(sqlite3* db, const char* dbName, const void* key, int length) {
    if (!RegisterCodecVfs()) {
        return SQLITE_NOMEM;
    }
    int status = SQLITE_OK;
    CodecFile* f = CodecFileOf(db, dbName, &status);
    if (!f) {
        return status;
    }
    CodecDbState& s = *f->state;
    KeyState parsed;
    parsed.ParseKey(key, length);
    bool opens = true;
    {
        KeyChange change(s);
        if (!parsed.Disabled()) {
            opens = KeyOpensDatabase(f, parsed);
        }
        s.writeKey = parsed;
        s.readKey = parsed;
        s.attached = true;
        s.rejected = !opens;
    }
    if (!opens) {
        return SQLITE_NOTADB;
    }
    if (std::strcmp(dbName, "main") == 0) {
        std::lock_guard guard(g_registryLock);
        for (auto it = g_mainOfConnection.begin(); it != g_mainOfConnection.end();) {
            it = it->second.expired() ? g_mainOfConnection.erase(it) : std::next(it);
        }
        g_mainOfConnection[db] = f->state;
    }
    // A new database gets the codec's reserve; one whose page size is fixed keeps its own.
    int reserve = int(ReserveBytesFor(parsed));
    sqlite3_file_control(db, dbName, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    if (!parsed.Disabled()) {
        sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    }
    return SQLITE_OK;
}

int Key(sqlite3* db, const void* key, int length) {
    if (!db) {
        return SQLITE_MISUSE;
    }
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    int rc = sqlite3_get_autocommit(db) ? Attach(db, "main", key, length) : SQLITE_BUSY;
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc;
}

int Rekey(sqlite3* db, const void* key, int length) {
    if (!db) {
        return SQLITE_MISUSE;
    }
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    int rc = SQLITE_OK;
    int status = SQLITE_OK;
    CodecFile* f = nullptr;
    if (!sqlite3_get_autocommit(db)) {
        rc = SQLITE_BUSY;
    } else if (sqlite3_db_readonly(db, "main") == 1) {
        rc = SQLITE_READONLY;
    } else if (!(f = CodecFileOf(db, "main", &status))) {
        rc = status == SQLITE_OK ? SQLITE_NOMEM : status;
    } else if (!f->state->attached) {
        rc = Attach(db, "main", nullptr, 0);
    }
    if (rc == SQLITE_OK) {
        CodecDbState& s = *f->state;
        KeyState newKey;
        newKey.ParseKey(key, length);
        bool rejected;
        {
            std::lock_guard guard(s.lock);
            rejected = s.rejected;
        }
        sqlite3_stmt* count = nullptr;
        int pages = 0;
        if (rejected) {
            rc = SQLITE_NOTADB;
        } else if ((rc = sqlite3_prepare_v2(db, "PRAGMA main.page_count", -1, &count, nullptr)) ==
                   SQLITE_OK) {
            rc = sqlite3_step(count);
            pages = rc == SQLITE_ROW ? sqlite3_column_int(count, 0) : 0;
            rc = rc == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
            sqlite3_finalize(count);
        }
        if (rc == SQLITE_OK && pages == 0) {
            // Nothing written yet: the key applies from the first page on.
            KeyChange change(s);
            s.writeKey = newKey;
            s.readKey = newKey;
        } else if (rc == SQLITE_OK) {
            bool room;
            {
                std::lock_guard guard(s.lock);
                if (s.geometry.pageSize == 0) {
                    RefreshGeometry(s);
                }
                room = s.geometry.Protected() && s.geometry.reserve >= ReserveBytesFor(newKey);
            }
            // Keying a database without room for the reserved bytes would
            // leave it in plain while reporting success.
            rc = !newKey.Disabled() && !room ? SQLITE_ERROR : RewriteAllPages(db, s, newKey);
        }
        if (rc == SQLITE_OK && !newKey.Disabled()) {
            sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc;
}

void GetKey(sqlite3* db, const char* dbName, const void** key, int* length) {
    *key = nullptr;
    *length = 0;
    int status = SQLITE_OK;
    CodecFile* f = db ? CodecFileOf(db, dbName, &status) : nullptr;
    if (!f || !f->state->attached || f->state->writeKey.Disabled()) {
        return;
    }
    *key = f->state->writeKey.StoredKey();
    *length = f->state->writeKey.StoredLength();
}

CConnectionScope::CConnectionScope(sqlite3* db)
    : m_db(db), m_previous(t_connection), m_previousAttached(t_attachedKeyed) {
    t_connection = db;
    t_attachedKeyed = false;
}

CConnectionScope::~CConnectionScope() {
    if (t_attachedKeyed && m_db) {
        // Databases that the statement attached and keyed get the codec's
        // reserve before their first page is written.
        for (int i = 2; const char* name = sqlite3_db_name(m_db, i); ++i) {
            int status = SQLITE_OK;
            CodecFile* f = CodecFileOf(m_db, name, &status);
            if (f && f->state->keyedOnAttach) {
                int reserve = int(ReserveBytesFor(f->state->writeKey));
                sqlite3_file_control(m_db, name, SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            }
        }
        sqlite3_exec(m_db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    }
    t_connection = m_previous;
    t_attachedKeyed = m_previousAttached;
}

namespace {

std::string FullPath(const char* path) {
    std::string full(size_t(g_root->mxPathname) + 1, '\0');
    if (g_root->xFullPathname(g_root, path, int(full.size()), full.data()) != SQLITE_OK) {
        return path;
    }
    full.resize(std::strlen(full.c_str()));
    return full;
}

}  // namespace

bool SetFileKey(const char* path, const void* key, int length) {
    if (!RegisterCodecVfs() || !path || !key || length <= 0) {
        return false;
    }
    const auto* bytes = static_cast<const uint8_t*>(key);
    std::lock_guard guard(g_registryLock);
    g_fileKeys[FullPath(path)].assign(bytes, bytes + length);
    return true;
}

void ClearFileKey(const char* path) {
    if (!RegisterCodecVfs() || !path) {
        return;
    }
    std::lock_guard guard(g_registryLock);
    auto it = g_fileKeys.find(FullPath(path));
    if (it != g_fileKeys.end()) {
        OPENSSL_cleanse(it->second.data(), it->second.size());
        g_fileKeys.erase(it);
    }
}

void SetPageWriteHookForTest(std::function<int(uint32_t pageNumber)> hook) {
    std::lock_guard guard(g_hookLock);
    g_pageWriteHook = std::move(hook);
}

void SetTempFileOpenHookForTest(std::function<void(int flags)> hook) {
    std::lock_guard guard(g_hookLock);
    g_tempFileOpenHook = std::move(hook);
}

}  // namespace VorPageCodec
