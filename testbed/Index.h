// The state folder's SQLite index: one table of (kind, key) rows with a
// serialized value each, written through on every change so that a restart
// finds what the last run left.
#pragma once

#include <functional>
#include <string>

struct sqlite3;

namespace testbed {

class Index {
public:
    Index() = default;
    Index(const Index&) = delete;
    Index& operator=(const Index&) = delete;
    ~Index();

    bool Open(const std::string& path, std::string* error);
    bool Put(const std::string& kind, const std::string& key, const std::string& value);
    bool Erase(const std::string& kind, const std::string& key);
    // Calls `row` for every row of `kind` in key order.
    bool Load(const std::string& kind,
              const std::function<void(const std::string& key, const std::string& value)>& row);

private:
    sqlite3* db_ = nullptr;
};

}  // namespace testbed
