#include "service/fileops/PendingTransfers.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "service/backend/HttpRequest.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("FileFolderOperation");

void CountTransferred(const CTransferCounters& counters, uint64_t bytes, DWORD elapsedMs) {
    const std::u16string userSid(counters.GetUserSid().GetString());
    if (!CPendingTransfers::Get().AddTransferred(userSid, bytes, elapsedMs)) {
        counters.Add(bytes, elapsedMs);
    }
}
}  // namespace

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

bool CPendingTransfers::AddTransferred(const std::u16string& userSid, uint64_t bytes,
                                       DWORD elapsedMs) {
    std::lock_guard guard(m_lock);
    if (!m_publishing || userSid.empty()) {
        return false;
    }
    Figures& figures = m_users[userSid];
    figures.sentBytes += bytes;
    figures.sentMs += elapsedMs;
    Publish(userSid);
    return true;
}

HRESULT CPendingTransfers::ClearCounters(const std::u16string& userSid) {
    std::lock_guard store(m_storeLock);
    {
        std::lock_guard guard(m_lock);
        if (const auto found = m_users.find(userSid); found != m_users.end()) {
            Figures& figures = found->second;
            figures.sentBytes = figures.sentMs = 0;
            // Nothing is left to write of a user with nothing counted.
            if (figures.files == 0 && figures.bytes == 0) {
                m_due.erase(userSid);
            }
        }
    }
    return NS_TARVO_UTILS::ClearTransferCounters(userSid.c_str());
}

CPendingTransfers::Figures CPendingTransfers::Take(const std::u16string& userSid) {
    Figures& figures = m_users[userSid];
    const Figures taken = figures;
    figures.sentBytes = figures.sentMs = 0;
    return taken;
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
    SetTransferCountSink(&CountTransferred);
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
    // Sums counted from here on are added at once; the last round adds the rest.
    SetTransferCountSink(nullptr);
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
        const HRESULT hr = Write(*user, Take(*user));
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
        // A clear comes before the taking or after the last write.
        lock.unlock();
        std::unique_lock store(m_storeLock);
        lock.lock();
        if (m_due.empty()) {
            continue;
        }
        std::vector<std::pair<std::u16string, Figures>> due;
        for (const std::u16string& userSid : m_due) {
            due.emplace_back(userSid, Take(userSid));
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
        store.unlock();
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
    if (figures.sentBytes != 0 || figures.sentMs != 0) {
        CTransferCounters(userSid.c_str(), u"", u"")
            .Add(figures.sentBytes, DWORD(std::min<uint64_t>(figures.sentMs, UINT32_MAX)));
    }
    return hr;
}
