/*
 * Decides which scripted fault a request meets, parks delayed requests until a test lets them go,
 * and records what passed through. Take walks the faults in the order Add queued them and hands
 * out a copy, so a caller works on it without the table's lock. Release and Stop change state that
 * the loop in Hold checks again after each wake-up. The table and the log each guard their members
 * with one mutex of their own.
 */
#include "testbed/Faults.h"

namespace testbed {

namespace {
const std::pair<FaultKind, const char*> kNames[] = {
    {FaultKind::Status, "status"},
    {FaultKind::Drop, "drop"},
    {FaultKind::Delay, "delay"},
    {FaultKind::DelayAnswer, "delay_answer"},
    {FaultKind::Truncate, "truncate"},
    {FaultKind::WrongHash, "wrong_hash"},
    {FaultKind::NoToken, "no_token"},
    {FaultKind::ExpireToken, "expire_token"},
    {FaultKind::Spelling, "spelling"},
    {FaultKind::NoLastModified, "no_last_modified"},
    {FaultKind::PatchWhole, "patch_whole"},
    {FaultKind::PatchOther, "patch_other"},
    {FaultKind::EmptySignature, "empty_signature"},
    {FaultKind::Redirect, "redirect"},
    {FaultKind::ExtraEntries, "extra_entries"},
};

// The log keeps the latest entries only, so that a long run stays bounded.
constexpr size_t kMaxLogEntries = 100000;
}  // namespace

std::optional<FaultKind> FaultKindFromName(const std::string& name) {
    for (const auto& [kind, text] : kNames) {
        if (name == text)
            return kind;
    }
    return std::nullopt;
}

const char* FaultKindName(FaultKind kind) {
    for (const auto& [k, text] : kNames) {
        if (k == kind)
            return text;
    }
    return "?";
}

uint64_t FaultTable::Add(Fault fault) {
    std::lock_guard lock(mutex_);
    fault.id = nextId_++;
    faults_.push_back(fault);
    return fault.id;
}

void FaultTable::Clear(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    if (endpoint.empty()) {
        faults_.clear();
        return;
    }
    std::erase_if(faults_, [&](const Fault& fault) { return fault.endpoint == endpoint; });
}

std::vector<Fault> FaultTable::List() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

std::optional<Fault> FaultTable::Take(const std::string& method, const std::string& path,
                                      const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (path.compare(0, it->pathPrefix.size(), it->pathPrefix) != 0)
            continue;
        if (!it->endpoint.empty() && it->endpoint != endpoint)
            continue;
        // The first match decides alone: while it still skips, the request passes even if a later
        // fault would match. With skip 1 and count 2, the first matching request passes, the
        // second and third get the fault, and the third removes it.
        if (it->skip > 0) {
            --it->skip;
            return std::nullopt;
        }
        // Copied before the countdown, since the erase below destroys the entry.
        Fault taken = *it;
        if (--it->count == 0)
            faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

size_t FaultTable::Release(const std::string& endpoint) {
    std::lock_guard lock(mutex_);
    // The wake-up may come before the counters move: the mutex is held, so no waiter can check its
    // condition until this returns.
    released_.notify_all();
    if (endpoint.empty()) {
        ++generation_;
        return held_;
    }
    // Hold compares this counter with the value it saw on entry, so only requests already waiting
    // are let go; one that arrives later waits for the next release.
    ++generationOf_[endpoint];
    const auto found = heldOf_.find(endpoint);
    return found == heldOf_.end() ? 0 : found->second;
}

void FaultTable::Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    released_.notify_all();
}

size_t FaultTable::Held(const std::string& endpoint) const {
    std::lock_guard lock(mutex_);
    if (endpoint.empty())
        return held_;
    const auto found = heldOf_.find(endpoint);
    return found == heldOf_.end() ? 0 : found->second;
}

void RequestLog::Add(LogEntry entry) {
    std::lock_guard lock(mutex_);
    // Numbers start at 1 and go on after Clear, so Since(0) gives all that is kept and a
    // remembered number stays usable.
    entry.seq = ++seq_;
    entries_.push_back(std::move(entry));
    if (entries_.size() > kMaxLogEntries)
        entries_.pop_front();
}

std::vector<LogEntry> RequestLog::Since(uint64_t seq) const {
    std::lock_guard lock(mutex_);
    std::vector<LogEntry> out;
    for (const auto& e : entries_) {
        if (e.seq > seq)
            out.push_back(e);
    }
    return out;
}

void RequestLog::Clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace testbed
