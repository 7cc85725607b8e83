// The state folder's SQLite index: one table of (kind, key) rows with a
// serialized value each. Writes are queued and a writer thread of its own
// commits them in batches, so that no request waits for the database; a stop
// (the destructor) commits what is queued.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace testbed {

class Index {
    struct Write {
        std::string kind;
        std::string key;
        std::optional<std::string> value;  // none: erase
    };

public:
    // Writes that are queued together, so that they land in one commit: a
    // stop or a crash keeps all of them or none.
    class Batch {
    public:
        void Put(std::string kind, std::string key, std::string value) {
            writes_.push_back({std::move(kind), std::move(key), std::move(value)});
        }

    private:
        friend class Index;
        std::vector<Write> writes_;
    };

    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    ~Index();

    bool Open(const std::string& path, std::string* error);
    void Put(const std::string& kind, const std::string& key, const std::string& value);
    void Erase(const std::string& kind, const std::string& key);
    void Queue(Batch&& batch);
    // Calls `row` for every row of `kind` in key order (before any write).
    bool Load(const std::string& kind,
              const std::function<void(const std::string& key, const std::string& value)>& row);
    // Waits until every queued write is committed.
    void Flush();

private:
    void Writer();
    void Commit(std::vector<Write>& batch);

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Write> queue_;
    uint64_t queued_ = 0;
    uint64_t committed_ = 0;
    bool stopping_ = false;
    int flushing_ = 0;
    std::thread writer_;
};

}  // namespace testbed
