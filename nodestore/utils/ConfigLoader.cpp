/*
 * Fills registered variables with text and number values from store nodes. Entries are added
 * first; Start then writes their defaults, reads the optional initial node, subscribes to the
 * watched node and reads that one, and a later change comes in through OnChange, which runs Load.
 * Each node read has two halves: ReadNode collects values in a list that matches the entries by
 * index, taking no lock around its store calls, and Apply copies the list to the targets under the
 * state lock and then the caller's lock.
 */
#include "nodestore/utils/ConfigLoader.h"

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NotificationMgr.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("ConfigLoader");
    return source;
}

// Text values are read into a buffer of this many characters, end included.
constexpr size_t kTextValueChars = 260;

}  // namespace

// Entries are only appended, so an index from the copy that ReadNode works on still means the same
// entry when Apply uses it later.
HRESULT CConfigLoader::AddEntry(Entry entry) {
    try {
        std::lock_guard lock(m_stateLock);
        m_entries.push_back(std::move(entry));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Keeps the pointer and writes nothing yet, so the target must stay alive as long as the loader
// may read. Its type later picks the getter in ReadNode.
HRESULT CConfigLoader::AddValue(std::u16string name, uint32_t* target, uint32_t defaultValue) {
    if (!target || name.empty()) {
        return E_INVALIDARG;
    }
    return AddEntry(Entry{std::move(name), target, defaultValue});
}

HRESULT CConfigLoader::AddValue(std::u16string name, std::u16string* target,
                                std::u16string defaultValue) {
    if (!target || name.empty()) {
        return E_INVALIDARG;
    }
    return AddEntry(Entry{std::move(name), target, std::move(defaultValue)});
}

HRESULT CConfigLoader::ReadNode(std::u16string_view path, Values* values) {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(m_stateLock);
        // The copy lets the lock go before the store is called. An entry added meanwhile has no
        // slot in this read, and Apply stops before it.
        entries = m_entries;
    }
    // Empty slots are skipped by Apply, so a node that cannot be opened, or lacks a value, leaves
    // the targets alone.
    values->assign(entries.size(), std::monostate{});
    std::shared_ptr<CNode> node;
    HRESULT hr = m_pMgr->OpenNode(path, &node);
    if (FAILED(hr)) {
        return hr;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        if (std::holds_alternative<uint32_t*>(entry.target)) {
            uint32_t value = 0;
            hr = node->GetDwordValue(entry.name, &value);
            if (SUCCEEDED(hr)) {
                (*values)[i] = value;
            }
        } else {
            std::u16string value;
            hr = node->GetStringValue(entry.name, &value);
            // size() does not count the end: 259 characters pass, 260 do not.
            if (SUCCEEDED(hr) && value.size() >= kTextValueChars) {
                hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            }
            if (SUCCEEDED(hr)) {
                (*values)[i] = std::move(value);
            }
        }
        if (FAILED(hr) && hr != NB_E_NOT_FOUND) {
            // What came before stays read; this entry and the later ones do not.
            TraceWarning(Source(), "%s: value %s not read: 0x%08x", path, entry.name, uint32_t(hr));
            // If entry 2 of 5 fails, slots 0 and 1 remain and Apply ends after them. The real
            // error code is only in the trace.
            values->resize(i);
            return E_UNEXPECTED;
        }
    }
    return S_OK;
}

// Locks the state first and the caller's lock second. A thread that already holds the caller's
// lock must not call Start or Load, because a std::mutex cannot be taken twice by one thread.
void CConfigLoader::Apply(const Values& values) {
    std::lock_guard state(m_stateLock);
    // Without a caller's lock this stays empty and the state lock alone covers the writes.
    std::unique_lock<std::mutex> targets;
    if (m_pCallerLock) {
        targets = std::unique_lock(*m_pCallerLock);
    }
    for (size_t i = 0; i < values.size() && i < m_entries.size(); ++i) {
        const Entry& entry = m_entries[i];
        if (const auto* number = std::get_if<uint32_t>(&values[i])) {
            if (auto* const* target = std::get_if<uint32_t*>(&entry.target)) {
                **target = *number;
            }
        } else if (const auto* text = std::get_if<std::u16string>(&values[i])) {
            if (auto* const* target = std::get_if<std::u16string*>(&entry.target)) {
                **target = *text;
            }
        }
    }
}

HRESULT CConfigLoader::LoadPath(std::u16string_view path) {
    Values values;
    const HRESULT hr = ReadNode(path, &values);
    // Runs after a failed read too, to deliver the values that came before the failure.
    Apply(values);
    return hr;
}

HRESULT CConfigLoader::Start(std::u16string_view watchedPath, std::mutex* callerLock,
                             std::u16string_view initialPath) {
    try {
        Values defaults;
        {
            // The block must end before Apply, which takes the same non-recursive lock.
            std::lock_guard state(m_stateLock);
            m_pCallerLock = callerLock;
            for (const Entry& entry : m_entries) {
                if (const auto* number = std::get_if<uint32_t>(&entry.defaultValue)) {
                    defaults.emplace_back(*number);
                } else {
                    defaults.emplace_back(std::get<std::u16string>(entry.defaultValue));
                }
            }
        }
        // Comes before the argument checks, so the targets hold their defaults even when Start
        // returns early.
        Apply(defaults);
        if (watchedPath.empty()) {
            return E_INVALIDARG;
        }
        if (!m_pMgr) {
            return E_FAIL;
        }
        if (!initialPath.empty()) {
            // A missing initial node holds no values; the watched node can
            // still hold them and is watched all the same.
            const HRESULT hr = LoadPath(initialPath);
            if (FAILED(hr) && hr != NB_E_PATH_NOT_FOUND) {
                return hr;
            }
        }
        {
            // Stored before the subscription, because a change may arrive at once and Load fails
            // with E_UNEXPECTED while the path is empty.
            std::lock_guard state(m_stateLock);
            m_watchedPath.assign(watchedPath);
        }
        if (!m_watching) {
            // shared_from_this needs the loader to be owned by a std::shared_ptr already.
            const HRESULT hr = m_pMgr->AdviseSink(watchedPath, FilterWildcard, TimingAfter,
                                                  0xFFFFFFFFu, shared_from_this(), &m_cookie);
            if (FAILED(hr)) {
                // The values read now stay; they are not followed.
                TraceError(Source(), "%s not watched: 0x%08x", watchedPath, uint32_t(hr));
            } else {
                m_watching = true;
            }
        }
        // Reading after subscribing leaves no gap in which a change would be neither read nor
        // announced.
        return LoadPath(watchedPath);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The path is kept, so Load still works afterwards. The flag drops before the store is asked, so a
// second Stop gives S_FALSE whatever the first returned.
HRESULT CConfigLoader::Stop() {
    if (!m_watching) {
        return S_FALSE;
    }
    m_watching = false;
    return m_pMgr->UnadviseSink(m_cookie);
}

HRESULT CConfigLoader::Load() {
    try {
        std::u16string path;
        {
            std::lock_guard state(m_stateLock);
            path = m_watchedPath;
        }
        if (path.empty()) {
            return E_UNEXPECTED;
        }
        return LoadPath(path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// What changed is not looked at: all entries are read again.
HRESULT CConfigLoader::OnChange(CChangeInfo*) {
    const HRESULT hr = Load();
    if (FAILED(hr)) {
        TraceWarning(Source(), "settings not read again: 0x%08x", uint32_t(hr));
    }
    return S_OK;  // the change itself is not the loader's to refuse
}

}  // namespace Nimbol
