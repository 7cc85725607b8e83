/*
 * Stores a sequence of typed values in a deque and gives access to them by position, where the key
 * is simply the index. Reading and replacing go through FindValue and PrepareValue, which take no
 * lock themselves, while counting, removing, clearing, saving and loading lock the collection.
 * Save and Load share one layout: the base part, a version, a count, then each position with its
 * value. MeasureEntries must follow that layout whenever it changes.
 */
#include "vxlib/Source/vxVorIndexValueCollection.h"

#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorIndexValueCollection";
constexpr const char* kUnit = "vxVorIndexValueCollection";

// The least a saved entry takes: its position record (5 bytes) and its type
// record (2 bytes).
constexpr uint64_t kMinEntryBytes = 7;
}  // namespace

// The pointer leads into the deque, so it must not be kept past a removal, a clear or a load.
CValue* CIndexValueCollection::FindValue(DWORD key, bool traceMissing) {
    if (key >= m_values.size()) {
        if (traceMissing) {
            VX_TRACE_VERBOSE(kUnit, "no value at this position");
        }
        return nullptr;
    }
    return &m_values[key];
}

CValue* CIndexValueCollection::PrepareValue(DWORD key) {
    // Writes replace existing positions only; the sequence grows by appending.
    if (key >= m_values.size()) {
        VX_TRACE_ERROR(kUnit, "PrepareValue: position beyond the end");
        return nullptr;
    }
    // The old value is gone from here on, even if the caller then fails to store a new one.
    m_values[key].Clear();
    MarkDirty();
    return &m_values[key];
}

DWORD CIndexValueCollection::Count() {
    std::lock_guard lock(GetLock());
    return DWORD(m_values.size());
}

bool CIndexValueCollection::RemoveKey(DWORD position) {
    std::lock_guard lock(GetLock());
    if (position >= m_values.size()) {
        VX_TRACE_VERBOSE(kUnit, "Remove: no value at this position");
        return false;
    }
    // Later values move down by one: after removing position 1 of 4, the former 2 and 3 answer to
    // 1 and 2. To remove several, go from the highest position down.
    m_values.erase(m_values.begin() + position);
    MarkDirty();
    return true;
}

bool CIndexValueCollection::ClearAll() {
    std::lock_guard lock(GetLock());
    m_values.clear();
    MarkDirty();
    return true;
}

bool CIndexValueCollection::MeasureEntries(uint64_t& size) {
    // Version and count take 5 bytes each, and so does the position ahead of each value. Two
    // values with records of 2 and 6 bytes measure 10 + 7 + 11 = 28.
    size = 10;
    for (const CValue& value : m_values) {
        uint64_t record = 0;
        if (!ValueRecordSize(value, record)) {
            return false;
        }
        size += 5 + record;
    }
    return true;
}

bool CIndexValueCollection::Save(CArchive& archive) {
    std::lock_guard lock(GetLock());
    if (!CValueCollection::Save(archive) || !archive.Write(int32_t(1)) ||
        !archive.Write(uint32_t(m_values.size()))) {
        VX_TRACE_ERROR(kUnit, "Save: header == FALSE\n");
        return false;
    }
    for (size_t i = 0; i < m_values.size(); ++i) {
        if (!archive.Write(uint32_t(i)) || !SaveValue(archive, m_values[i])) {
            VX_TRACE_ERROR(kUnit, "Save: value == FALSE\n");
            return false;
        }
    }
    return true;
}

bool CIndexValueCollection::Load(CArchive& archive) {
    std::lock_guard lock(GetLock());
    // ClearAll takes the same lock again, so the lock must allow re-entry by its owner.
    ClearAll();
    CErrorInfo error;
    bool ok = false;
    try {
        int32_t version = 0;
        uint32_t count = 0;
        // The count comes from the bytes: it is only believed when the
        // input holds at least that many entries besides those that counts
        // already read in this load (at any level) have claimed.
        ok = CValueCollection::Load(archive) && archive.Read(version) && version == 1 &&
             archive.Read(count) && archive.ClaimBytes(uint64_t(count) * kMinEntryBytes);
        if (ok) {
            // The claim above bounds this allocation: a count of 1000 gets here only if 7000 bytes
            // could be claimed.
            m_values.resize(count);
        }
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t position = 0;
            // Each entry lands at the position it names, not at the loop index, so the check
            // against count keeps the write inside the deque.
            ok = archive.Read(position) && position < count &&
                 LoadValue(archive, m_values[position]);
        }
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        VX_TRACE_ERROR(kUnit, "Load failed");
        // Entries read before the failure are dropped too: a failed load leaves an empty
        // collection, not the earlier content.
        m_values.clear();
        return false;
    }
    return true;
}

}  // namespace vxLib
