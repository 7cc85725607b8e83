/*
 * Keeps variables owned by a caller in step with values in the node store. AddValue registers the
 * variables, Load fills them and subscribes to the primary node, and OnChange repeats the primary
 * read on a notification. Each read has two halves: ReadNode gathers values into a list parallel
 * to the descriptors, and Apply copies that list to the targets. The split lets the store be
 * called with neither lock held.
 */
#include "nodestore/Common/ConfigLoader.h"

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NotificationMgr.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("ConfigLoader");
    return source;
}

constexpr size_t kMaxTextValue = 260;

}  // namespace

// Register values before Load, which takes the defaults from the descriptors present at that
// moment. The target is kept as a plain pointer and must outlive its use by the loader.
HRESULT CConfigLoader::AddValue(std::u16string name, uint32_t* target, uint32_t defaultValue) {
    if (!target || name.empty()) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_stateLock);
    m_descriptors.push_back(Descriptor{std::move(name), target, defaultValue});
    return S_OK;
}

// Same contract for text; the pointer type stored here is what makes ReadNode ask the node for a
// string and not a number.
HRESULT CConfigLoader::AddValue(std::u16string name, std::u16string* target,
                                std::u16string defaultValue) {
    if (!target || name.empty()) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(m_stateLock);
    m_descriptors.push_back(Descriptor{std::move(name), target, std::move(defaultValue)});
    return S_OK;
}

// Works on a copy of the descriptors so that m_stateLock is free again before the store is called.
// An entry left as monostate means the node has no such value, and Apply passes over it.
HRESULT CConfigLoader::ReadNode(std::u16string_view path, Values* values) {
    std::vector<Descriptor> descriptors;
    {
        std::lock_guard lock(m_stateLock);
        descriptors = m_descriptors;
    }
    values->assign(descriptors.size(), std::monostate{});
    std::shared_ptr<CNode> node;
    HRESULT hr = m_pMgr->OpenNode(path, &node);
    // A missing node is not an error: every entry stays monostate and the targets keep their
    // contents.
    if (hr == NB_E_PATH_NOT_FOUND) {
        return S_OK;
    }
    if (FAILED(hr)) {
        return hr;
    }
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const Descriptor& descriptor = descriptors[i];
        if (std::holds_alternative<uint32_t*>(descriptor.target)) {
            uint32_t value = 0;
            hr = node->GetDwordValue(descriptor.name, &value);
            if (SUCCEEDED(hr)) {
                (*values)[i] = value;
            }
        } else {
            std::u16string value;
            hr = node->GetStringValue(descriptor.name, &value);
            if (SUCCEEDED(hr)) {
                // Text is cut to 259 units: a value of 300 becomes 259, one of 100 stays as it is.
                value.resize(std::min(value.size(), kMaxTextValue - 1));
                (*values)[i] = std::move(value);
            }
        }
        // An absent value is expected, but any other failure ends the read. The callers then skip
        // Apply, so a half-read node does not reach the targets.
        if (FAILED(hr) && hr != NB_E_NOT_FOUND) {
            return hr;
        }
    }
    return S_OK;
}

// Takes m_stateLock first and the owner's lock second. Code holding the owner's lock must not call
// Load or AddValue, since that reverses the order, and Load would also lock the same mutex again
// here.
void CConfigLoader::Apply(const Values& values) {
    std::lock_guard state(m_stateLock);
    std::unique_lock<std::mutex> targets;
    if (m_pTargetLock) {
        targets = std::unique_lock(*m_pTargetLock);
    }
    // Descriptors are only appended, so indexes still match if AddValue ran after the read: with 3
    // values and 4 descriptors, the fourth target is left alone.
    for (size_t i = 0; i < values.size() && i < m_descriptors.size(); ++i) {
        const Descriptor& descriptor = m_descriptors[i];
        if (const auto* number = std::get_if<uint32_t>(&values[i])) {
            if (auto* const* target = std::get_if<uint32_t*>(&descriptor.target)) {
                **target = *number;
            }
        } else if (const auto* text = std::get_if<std::u16string>(&values[i])) {
            if (auto* const* target = std::get_if<std::u16string*>(&descriptor.target)) {
                **target = *text;
            }
        }
    }
}

// A null lock means the targets need no locking, and an empty fallbackPath skips that stage. The
// fallback is read once, here, and is not watched.
HRESULT CConfigLoader::Load(std::u16string_view primaryPath, std::mutex* lock,
                            std::u16string_view fallbackPath) {
    if (primaryPath.empty()) {
        return E_INVALIDARG;
    }
    if (!m_pMgr) {
        return E_FAIL;
    }
    try {
        Values defaults;
        {
            std::lock_guard state(m_stateLock);
            m_pTargetLock = lock;
            m_primaryPath.assign(primaryPath);
            for (const Descriptor& descriptor : m_descriptors) {
                if (const auto* number = std::get_if<uint32_t>(&descriptor.defaultValue)) {
                    defaults.emplace_back(*number);
                } else {
                    defaults.emplace_back(std::get<std::u16string>(descriptor.defaultValue));
                }
            }
        }
        // Comes before anything that touches the store, so the targets hold their defaults even
        // when a later read fails.
        Apply(defaults);
        Values values;
        HRESULT hr = S_OK;
        if (!fallbackPath.empty()) {
            hr = ReadNode(fallbackPath, &values);
            if (FAILED(hr)) {
                return hr;
            }
            Apply(values);
        }
        // Subscribing before the primary read leaves no gap: a change made in between is either
        // seen by the read or reported to OnChange. The loader must already be owned by a
        // shared_ptr, or shared_from_this throws.
        if (!m_watching) {
            hr = m_pMgr->AdviseSink(primaryPath, FilterWildcard, TimingAfter, 0xFFFFFFFFu,
                                    shared_from_this(), &m_cookie);
            if (FAILED(hr)) {
                return E_FAIL;
            }
            m_watching = true;
        }
        hr = ReadNode(primaryPath, &values);
        if (FAILED(hr)) {
            return hr;
        }
        Apply(values);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CConfigLoader::StopWatching() {
    if (!m_watching) {
        return S_FALSE;
    }
    m_watching = false;
    return m_pMgr->UnadviseSink(m_cookie);
}

// Ignores the change record and reads the whole node again. A failed read is only traced, and the
// targets keep their last values. So does a value deleted from the node: a target at 5 stays 5 and
// does not return to its default.
HRESULT CConfigLoader::OnChange(CChangeInfo*) {
    try {
        std::u16string path;
        {
            // The path is copied out because ReadNode takes m_stateLock itself, and a std::mutex
            // cannot be locked twice by one thread.
            std::lock_guard state(m_stateLock);
            path = m_primaryPath;
        }
        Values values;
        const HRESULT hr = ReadNode(path, &values);
        if (FAILED(hr)) {
            TraceWarning(Source(), "settings of %s not read again: 0x%08x", path, uint32_t(hr));
            return S_OK;
        }
        Apply(values);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace Nimbol
