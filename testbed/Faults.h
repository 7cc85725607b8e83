// Faults a test scripts per request (matched by method and path prefix, for
// the next N matching requests after an optional number that pass), and the
// log of every request with its connection, so that a test sees what reached
// the server and how it answered.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testbed {

enum class FaultKind {
    Status,       // answer `status` with a kx::Error body whose error is `minor`
    Drop,         // close the connection without an answer
    Delay,        // hold the request until released or the client goes away
    DelayAnswer,  // the same once the request is done, before its answer goes out
    Truncate,     // answer normally but cut the body short and close
    WrongHash,    // answer normally with a wrong x-kavora-filehash
    NoToken,      // answer normally without x-kavora-token
    ExpireToken,  // expire the presented token and answer 401
    Spelling,     // answer normally with the header names in other spellings
    NoLastModified,
    PatchWhole,  // a patch download answers the whole file
    PatchOther,  // a patch download answers an unexpected Content-Type
    EmptySignature,
    Redirect,  // 307 to `location`
    // Test only: the delta listing also lists the revisions of the fault's
    // body (a ServiceItemRevisionList), as a hostile server would.
    ExtraEntries,
};

std::optional<FaultKind> FaultKindFromName(const std::string& name);
const char* FaultKindName(FaultKind kind);

struct Fault {
    uint64_t id = 0;
    std::string method;  // empty: any
    std::string pathPrefix;
    std::string endpoint;  // empty: any; else only requests with this x-kavora-endpointid
    uint32_t skip = 0;     // matching requests that pass first
    uint32_t count = 1;    // matching requests that get the fault
    FaultKind kind = FaultKind::Status;
    int status = 500;
    int minor = 0;
    std::string location;
    std::string body;  // ExtraEntries: the serialized revisions
};

class FaultTable {
public:
    uint64_t Add(Fault fault);
    // Drops the faults scripted for endpoint (every fault when empty).
    void Clear(const std::string& endpoint = {});
    std::vector<Fault> List() const;
    // The fault for this request, counting it down; empty when none applies.
    std::optional<Fault> Take(const std::string& method, const std::string& path,
                              const std::string& endpoint);

    // Delays: a delayed request waits here until Release, a stop, or until
    // `closed` says its client has gone. endpoint is the request's endpoint
    // id, so that a test releases and counts only its own requests: the
    // server is shared by the tests that run at the same time.
    template <typename Closed>
    void Hold(const std::string& endpoint, Closed closed);
    // Ends the current delays of endpoint (of every endpoint when empty);
    // answers how many were waiting.
    size_t Release(const std::string& endpoint = {});
    void Stop();
    // The requests of endpoint held now (all of them when empty).
    size_t Held(const std::string& endpoint = {}) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::vector<Fault> faults_;
    uint64_t nextId_ = 1;
    uint64_t generation_ = 0;
    size_t held_ = 0;
    std::map<std::string, uint64_t> generationOf_;
    std::map<std::string, size_t> heldOf_;
    bool stopping_ = false;
};

template <typename Closed>
void FaultTable::Hold(const std::string& endpoint, Closed closed) {
    std::unique_lock lock(mutex_);
    const uint64_t generation = generation_;
    const uint64_t own = generationOf_[endpoint];
    ++held_;
    ++heldOf_[endpoint];
    released_.notify_all();
    // The wake-ups only look at the client's socket; what ends the wait is a
    // release, a stop or the client closing, never the time.
    while (!stopping_ && generation_ == generation && generationOf_[endpoint] == own) {
        released_.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        const bool gone = closed();
        lock.lock();
        if (gone)
            break;
    }
    --held_;
    if (--heldOf_[endpoint] == 0)
        heldOf_.erase(endpoint);
}

struct LogEntry {
    uint64_t seq = 0;
    std::string connection;  // "port:remote port", the same for every request of a connection
    std::string method;
    std::string target;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
};

class RequestLog {
public:
    void Add(LogEntry entry);
    std::vector<LogEntry> Since(uint64_t seq) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::deque<LogEntry> entries_;
    uint64_t seq_ = 0;
};

}  // namespace testbed
