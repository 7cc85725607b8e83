#include "service/fileops/PendingTransfers.h"

#include <utility>
#include <vector>

#include "include/SettingsAccess.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("FileFolderOperation");
}

CPendingTransfers& CPendingTransfers::Get() {
    static CPendingTransfers counters;
    return counters;
}

CPendingTransfers::~CPendingTransfers() {
    StopPublishing();
}

void CPendingTransfers::Add(const std::u16string& userSid, uint64_t bytes) {
    std::lock_guard guard(m_lock);
    Figures& figures = m_users[userSid];
    ++figures.files;
    figures.bytes += bytes;
    Publish(userSid);
}

void CPendingTransfers::Remove(const std::u16string& userSid, uint64_t bytes) {
    std::lock_guard guard(m_lock);
    Figures& figures = m_users[userSid];
    if (figures.files == 0) {
        TraceError(kTrace, u"transfer counter of %s is already 0", userSid);
        return;
    }
    --figures.files;
    figures.bytes = figures.bytes >= bytes ? figures.bytes - bytes : 0;
    Publish(userSid);
}

void CPendingTransfers::Read(const std::u16string& userSid, uint32_t& files, uint64_t& bytes) {
    std::lock_guard guard(m_lock);
    const auto found = m_users.find(userSid);
    files = found == m_users.end() ? 0 : found->second.files;
    bytes = found == m_users.end() ? 0 : found->second.bytes;
}

void CPendingTransfers::StartPublishing() {
    std::lock_guard guard(m_lock);
    if (m_publishing) {
        return;
    }
    m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_wake) {
        TraceError(kTrace, u"no transfer counter publisher: the figures are written at once");
        return;
    }
    try {
        m_publisher = std::thread(&CPendingTransfers::PublishLoop, this);
    } catch (const std::system_error&) {
        TraceError(kTrace, u"no transfer counter publisher: the figures are written at once");
        CloseHandle(std::exchange(m_wake, nullptr));
        return;
    }
    m_stopping = false;
    m_publishing = true;
}

void CPendingTransfers::StopPublishing() {
    std::thread publisher;
    {
        std::lock_guard guard(m_lock);
        if (!m_publisher.joinable()) {
            return;
        }
        m_stopping = true;
        publisher = std::move(m_publisher);
    }
    SetEvent(m_wake);
    m_changed.notify_all();
    publisher.join();
    CloseHandle(std::exchange(m_wake, nullptr));
}

HRESULT CPendingTransfers::WaitPublished() {
    std::unique_lock lock(m_lock);
    if (!m_publishing) {
        return m_due.empty() ? S_OK : WriteDue();
    }
    m_flushWanted = true;
    SetEvent(m_wake);
    // A round under way may have taken its figures before this call.
    const uint64_t after = m_rounds + (m_writing ? 2 : 1);
    m_written.wait(
        lock, [&] { return !m_publishing || (m_due.empty() && !m_writing) || m_rounds >= after; });
    if (m_due.empty() && !m_writing) {
        return S_OK;
    }
    if (!m_publishing) {
        return WriteDue();
    }
    return m_lastFailure;
}

// Under the lock. A publisher takes the change over; without one, the store
// is written here, under the lock, so that it sees the figures in the order
// they changed.
void CPendingTransfers::Publish(const std::u16string& userSid) {
    if (userSid.empty()) {
        return;
    }
    m_due.insert(userSid);
    if (!m_publishing) {
        WriteDue();
        return;
    }
    m_changed.notify_one();
}

HRESULT CPendingTransfers::WriteDue() {
    HRESULT result = S_OK;
    for (auto user = m_due.begin(); user != m_due.end();) {
        const HRESULT hr = Write(*user, m_users[*user]);
        if (FAILED(hr)) {
            result = hr;
            ++user;
        } else {
            user = m_due.erase(user);
        }
    }
    m_lastFailure = result;
    return result;
}

// Only this thread writes while it runs: each write carries the figures of the
// moment it was taken, so the last write is the last change. It leaves the
// publishing to the callers only with nothing due, in the same lock, or when
// the stop's last round failed (the next change writes those figures again).
void CPendingTransfers::PublishLoop() {
    std::unique_lock lock(m_lock);
    for (;;) {
        m_changed.wait(lock, [&] { return !m_due.empty() || m_stopping; });
        if (m_due.empty()) {
            m_publishing = false;
            m_written.notify_all();
            return;
        }
        std::vector<std::pair<std::u16string, Figures>> due;
        for (const std::u16string& userSid : m_due) {
            due.emplace_back(userSid, m_users[userSid]);
        }
        m_due.clear();
        m_flushWanted = false;
        m_writing = true;
        lock.unlock();
        HRESULT failure = S_OK;
        std::vector<std::u16string> failed;
        for (const auto& [userSid, figures] : due) {
            if (const HRESULT hr = Write(userSid, figures); FAILED(hr)) {
                failure = hr;
                failed.push_back(userSid);
            }
        }
        lock.lock();
        m_due.insert(failed.begin(), failed.end());
        m_writing = false;
        ++m_rounds;
        m_lastFailure = failure;
        const bool leave = m_stopping && FAILED(failure);
        if (leave) {
            m_publishing = false;
        }
        m_written.notify_all();
        if (leave) {
            return;
        }
        if (m_stopping || m_flushWanted) {
            continue;
        }
        lock.unlock();
        WaitForSingleObject(m_wake, kPublishIntervalMs);
        lock.lock();
    }
}

// Both values go in one write of the key, so that a reader never sees a count
// without its bytes and a change costs one key open and one notice.
HRESULT CPendingTransfers::Write(const std::u16string& userSid, const Figures& figures) {
    CSettingsAccess settings;
    const std::u16string key = u"VOLATILE_DATA\\KX\\SyncState\\" + userSid;
    HRESULT hr = settings.EnsureInit();
    CSettingsUtils& store = settings.Settings();
    if (SUCCEEDED(hr)) {
        hr = store.OpenKey(key.c_str(), true);
    }
    if (SUCCEEDED(hr)) {
        hr = store.SetDword(u"FileCount", figures.files);
    }
    if (SUCCEEDED(hr)) {
        hr = store.SetQword(u"BytesTotal", figures.bytes);
    }
    if (SUCCEEDED(hr)) {
        hr = store.PutKey(true);
    }
    if (FAILED(hr)) {
        TraceWarning(kTrace, u"transfer counters not published for %s: 0x%08X", key, uint32_t(hr));
    }
    return hr;
}
