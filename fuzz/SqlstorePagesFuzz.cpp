// Hostile database bytes through the page codec's read path: the input is a
// database file (and optionally a hot journal beside it) opened through the
// codec's VFS with a key, then read and checked by the engine. Byte 0 picks
// the key, byte 1 whether the rest is split into a database and its journal.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sqlstore/CodecVfs.h"
#include "sqlstore/VorPageCodec.h"

namespace {

constexpr size_t kMaxInput = 256 * 1024;

const std::string& Folder() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/fuzz-sqlstore-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    return folder;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return;
    }
    std::fwrite(data, 1, size, file);
    std::fclose(file);
}

int IgnoreRows(void*, int, char**, char**) {
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > kMaxInput || !VorPageCodec::RegisterCodecVfs()) {
        return 0;
    }
    static const char* const kKeys[] = {"aes128:fuzz key", "xor:fuzz", "chksum:", ""};
    const std::string key = kKeys[data[0] % 4];
    const bool withJournal = data[1] & 1;
    data += 2;
    size -= 2;
    const std::string db = Folder() + "/fuzz.db";
    const std::string journal = db + "-journal";
    const size_t dbBytes = withJournal ? size / 2 : size;
    WriteFile(db, data, dbBytes);
    if (withJournal) {
        WriteFile(journal, data + dbBytes, size - dbBytes);
    } else {
        ::unlink(journal.c_str());
    }

    // The page transform itself over every page the header claims.
    if (dbBytes >= 28) {
        uint32_t pageSize = uint32_t(data[16]) << 8 | data[17];
        pageSize = pageSize == 1 ? 65536 : pageSize;
        const auto geometry = VorPageCodec::PageGeometry::From(pageSize, data[20]);
        VorPageCodec::KeyState state;
        state.ParseKey(key.data(), int(key.size()));
        if (geometry.Protected()) {
            std::string page(pageSize, '\0');
            for (size_t at = 0; at + pageSize <= dbBytes; at += pageSize) {
                page.assign(reinterpret_cast<const char*>(data) + at, pageSize);
                VorPageCodec::DecryptPage(state, geometry, uint32_t(at / pageSize + 1),
                                          reinterpret_cast<uint8_t*>(page.data()));
            }
        }
    }

    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, VorPageCodec::kVfsName) ==
        SQLITE_OK) {
        sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, 1 << 20);
        VorPageCodec::Key(handle, key.data(), int(key.size()));
        sqlite3_exec(handle, "PRAGMA quick_check", IgnoreRows, nullptr, nullptr);
        sqlite3_exec(handle, "SELECT * FROM sqlite_schema", IgnoreRows, nullptr, nullptr);
        sqlite3_exec(handle, "SELECT * FROM t", IgnoreRows, nullptr, nullptr);
    }
    sqlite3_close(handle);
    return 0;
}
