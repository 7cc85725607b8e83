#include "service/fileops/PendingTransfers.h"

#include "include/SettingsAccess.h"
#include "platform/trace/Trace.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("FileFolderOperation");
}

CPendingTransfers& CPendingTransfers::Get() {
    static CPendingTransfers counters;
    return counters;
}

void CPendingTransfers::Add(const std::u16string& userSid, uint64_t bytes) {
    std::lock_guard guard(m_lock);
    Figures& figures = m_users[userSid];
    ++figures.files;
    figures.bytes += bytes;
    Publish(userSid, figures);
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
    Publish(userSid, figures);
}

void CPendingTransfers::Read(const std::u16string& userSid, uint32_t& files, uint64_t& bytes) {
    std::lock_guard guard(m_lock);
    const auto found = m_users.find(userSid);
    files = found == m_users.end() ? 0 : found->second.files;
    bytes = found == m_users.end() ? 0 : found->second.bytes;
}

// Under the lock, so that the store sees the figures in the order they changed.
// Both values go in one write of the key, so that a reader never sees a count
// without its bytes and a change costs one key open and one notice.
void CPendingTransfers::Publish(const std::u16string& userSid, const Figures& figures) {
    if (userSid.empty()) {
        return;
    }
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
}
