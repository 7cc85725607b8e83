/*
 * Keeps key-value rows in SQLite without making the threads that write wait for it. Put, Erase and
 * Queue append to queue_ under the mutex, and the Writer thread swaps the whole queue out and
 * commits it with the mutex released. queued_ and committed_ are running totals, which lets Flush
 * wait for a fixed point while others keep adding. One condition variable serves the writer and
 * the flushing threads, so signals go to all waiters. Open comes first, then Load, then the
 * writes, since Load uses the database handle without taking the mutex.
 */
#include "testbed/Index.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

namespace testbed {

namespace {
constexpr std::chrono::milliseconds kGatherTime{5};

// Finalizes on every way out of a scope; sqlite3_finalize accepts a null pointer, so a failed
// prepare needs no case of its own here.
struct Statement {
    sqlite3_stmt* stmt = nullptr;
    ~Statement() { sqlite3_finalize(stmt); }
};
}  // namespace

Index::~Index() {
    {
        // Set under the mutex, or the writer could test its condition just before the change and
        // then sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The join lets the writer empty the queue before the handle is closed. Without a successful
    // Open there is no thread to join, and sqlite3_close accepts a null handle.
    if (writer_.joinable())
        writer_.join();
    sqlite3_close(db_);
}

bool Index::Open(const std::string& path, std::string* error) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
        *error = "cannot open " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    const char* schema =
        // The index must survive a stop or a crash of the program, not of the
        // machine: WAL without syncs keeps each commit whole and cheap.
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;"
        "CREATE TABLE IF NOT EXISTS objects(kind TEXT NOT NULL, key TEXT NOT NULL,"
        " value BLOB NOT NULL, PRIMARY KEY(kind, key)) WITHOUT ROWID;";
    char* message = nullptr;
    if (sqlite3_exec(db_, schema, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = std::string("cannot create the index: ") + (message ? message : "?");
        sqlite3_free(message);
        return false;
    }
    // Started last, so that the table exists before the first commit. Open may succeed only once
    // per object: assigning to a std::thread that is still joinable ends the program.
    writer_ = std::thread([this] { Writer(); });
    return true;
}

void Index::Put(const std::string& kind, const std::string& key, const std::string& value) {
    Batch batch;
    batch.Put(kind, key, value);
    Queue(std::move(batch));
}

void Index::Erase(const std::string& kind, const std::string& key) {
    Batch batch;
    batch.writes_.push_back({kind, key, std::nullopt});
    Queue(std::move(batch));
}

void Index::Queue(Batch&& batch) {
    if (batch.writes_.empty())
        return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        wake = queue_.empty();  // a writer that has work queued is awake already
        // One insert under one lock keeps a batch together, as the writer takes the whole queue at
        // once.
        queue_.insert(queue_.end(), std::make_move_iterator(batch.writes_.begin()),
                      std::make_move_iterator(batch.writes_.end()));
        queued_ += batch.writes_.size();
    }
    batch.writes_.clear();
    if (wake)
        changed_.notify_all();
}

void Index::Flush() {
    std::unique_lock lock(mutex_);
    // With queued_ at 10 and committed_ at 7, the wait ends once committed_ reaches 10, whatever
    // is queued meanwhile. A nonzero flushing_ cuts the writer's gather time short.
    const uint64_t target = queued_;
    ++flushing_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return committed_ >= target || !writer_.joinable(); });
    --flushing_;
}

void Index::Writer() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // A stop alone does not end the loop: what is still queued is committed first, and a later
        // pass finds the queue empty and leaves.
        if (queue_.empty() && stopping_)
            return;
        // Lets a burst of requests gather into one commit: a commit costs
        // about as much as all the writes of many requests.
        changed_.wait_for(lock, kGatherTime, [&] { return stopping_ || flushing_; });
        std::vector<Write> batch;
        batch.swap(queue_);
        // The next burst fills room made now, not a vector grown write by
        // write on the requests' threads.
        queue_.reserve(batch.size());
        lock.unlock();
        Commit(batch);
        lock.lock();
        committed_ += batch.size();
        changed_.notify_all();
    }
}

void Index::Commit(std::vector<Write>& batch) {
    Statement put, erase;
    sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO objects VALUES(?1, ?2, ?3)", -1, &put.stmt,
                       nullptr);
    sqlite3_prepare_v2(db_, "DELETE FROM objects WHERE kind = ?1 AND key = ?2", -1, &erase.stmt,
                       nullptr);
    // Queue order is kept, so the last write to a key wins: a Put followed by an Erase leaves no
    // row.
    for (const Write& w : batch) {
        sqlite3_stmt* s = w.value ? put.stmt : erase.stmt;
        // SQLITE_STATIC saves a copy: the strings in batch outlive the step, and the bindings are
        // cleared before the next write.
        sqlite3_bind_text(s, 1, w.kind.data(), int(w.kind.size()), SQLITE_STATIC);
        sqlite3_bind_text(s, 2, w.key.data(), int(w.key.size()), SQLITE_STATIC);
        if (w.value)
            sqlite3_bind_blob(s, 3, w.value->data(), int(w.value->size()), SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE)
            std::fprintf(stderr, "vxtestbed: index write failed: %s\n", sqlite3_errmsg(db_));
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        std::fprintf(stderr, "vxtestbed: index commit failed: %s\n", sqlite3_errmsg(db_));
}

bool Index::Load(const std::string& kind,
                 const std::function<void(const std::string&, const std::string&)>& row) {
    Statement s;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM objects WHERE kind = ?1 ORDER BY key", -1,
                           &s.stmt, nullptr) != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(s.stmt, 1, kind.data(), int(kind.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
        // SQLite gives a null pointer for an empty blob; it becomes an empty string below.
        const auto* value = static_cast<const char*>(sqlite3_column_blob(s.stmt, 1));
        row(key ? key : "",
            std::string(value ? value : "", size_t(sqlite3_column_bytes(s.stmt, 1))));
    }
    // Any other code is an error midway, so row may already have been called for some of the rows
    // when this is false.
    return rc == SQLITE_DONE;
}

}  // namespace testbed
