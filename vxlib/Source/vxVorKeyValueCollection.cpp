#include "vxlib/Source/vxVorKeyValueCollection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorKeyValueCollection";
constexpr const char* kUnit = "vxVorKeyValueCollection";

// The least a saved entry takes: its key record (5 bytes) and its type record (2 bytes).
constexpr uint64_t kMinEntryBytes = 7;
// After the shared header: the version record again and the count record.
constexpr DWORD kEntriesHeaderBytes = 10;
}  // namespace

namespace {
bool KeyBelow(const std::pair<DWORD, CValue>& entry, DWORD key) {
    return entry.first < key;
}
}  // namespace

CValue& CKeyValueCollection::Slot(DWORD key) {
    // Keys mostly come in ascending order: those are appended.
    if (m_values.empty() || m_values.back().first < key) {
        return m_values.emplace_back(key, CValue()).second;
    }
    auto it = std::lower_bound(m_values.begin(), m_values.end(), key, KeyBelow);
    if (it->first != key) {
        it = m_values.emplace(it, key, CValue());
    }
    return it->second;
}

CValue* CKeyValueCollection::FindValue(DWORD key, bool traceMissing) {
    auto it = std::lower_bound(m_values.begin(), m_values.end(), key, KeyBelow);
    if (it == m_values.end() || it->first != key) {
        if (traceMissing) {
            VX_TRACE_VERBOSE(kUnit, "no value under this key");
        }
        return nullptr;
    }
    return &it->second;
}

CValue* CKeyValueCollection::PrepareValue(DWORD key) {
    CErrorInfo error;
    try {
        CValue& value = Slot(key);
        value.Clear();
        MarkDirty();
        return &value;
    }
    VX_CATCH_INTO(error, kSource)
    return nullptr;
}

DWORD CKeyValueCollection::Count() {
    std::lock_guard lock(GetLock());
    return DWORD(m_values.size());
}

bool CKeyValueCollection::RemoveKey(DWORD key) {
    std::lock_guard lock(GetLock());
    auto it = std::lower_bound(m_values.begin(), m_values.end(), key, KeyBelow);
    if (it == m_values.end() || it->first != key) {
        VX_TRACE_VERBOSE(kUnit, "Remove: no such key");
        return false;
    }
    m_values.erase(it);
    MarkDirty();
    return true;
}

bool CKeyValueCollection::ClearAll() {
    std::lock_guard lock(GetLock());
    m_values.clear();
    MarkDirty();
    return true;
}

bool CKeyValueCollection::KeyAt(DWORD position, DWORD* key) {
    if (!key) {
        return false;
    }
    *key = 0;
    std::lock_guard lock(GetLock());
    if (position >= m_values.size()) {
        return false;
    }
    *key = m_values[position].first;
    return true;
}

bool CKeyValueCollection::MeasureEntries(uint64_t& size) {
    // The key record and the value record of an entry of types 0 to 12.
    static constexpr uint8_t kFixedEntryBytes[VorTypeBlock16 + 1] = {7,  9,  9,  9,  10, 10, 12,
                                                                     12, 16, 16, 16, 24, 24};
    uint64_t total = kEntriesHeaderBytes;
    bool direct = true;
    for (const auto& [key, value] : m_values) {
        const BYTE type = value.Type();
        if (type <= VorTypeBlock16) {
            total += kFixedEntryBytes[type];
            continue;
        }
        uint64_t record = 0;
        if (IsDirectType(type)) {
            record = DirectRecordSize(value);
        } else if (!ValueRecordSize(value, record)) {
            m_measuredAfter = UINT64_MAX;
            return false;
        } else {
            direct = false;
        }
        total += 5 + record;
    }
    size = total;
    m_measuredEntries = total;
    m_measuredAfter = direct ? m_changes : UINT64_MAX;
    return true;
}

bool CKeyValueCollection::EncodeDirect(uint8_t* out, uint64_t room, uint64_t& measured) {
    // Counted in a local: the bytes written could alias the caller's variable,
    // which would then be stored and loaded again at every entry.
    uint64_t total = kHeaderBytes + kEntriesHeaderBytes;
    // Measured with nothing changed since, and room for all of it: written in
    // one pass.
    const bool known = m_measuredAfter == m_changes;
    bool fits = out && (known ? kHeaderBytes + m_measuredEntries : total) <= room;
    if (fits) {
        EncodeHeader(out);
        const uint32_t count = uint32_t(m_values.size());
        std::memcpy(out + kHeaderBytes, kVersionRecord, 5);
        out[kHeaderBytes + 5] = TagUInt32;
        std::memcpy(out + kHeaderBytes + 6, &count, 4);
    }
    uint8_t* at = out ? out + total : nullptr;
    if (known && fits) {
        for (const auto& [key, value] : m_values) {
            at[0] = TagUInt32;
            std::memcpy(at + 1, &key, 4);
            at = EncodeValue(at + 5, value);
        }
        measured = kHeaderBytes + m_measuredEntries;
        return true;
    }
    for (const auto& [key, value] : m_values) {
        if (!IsDirectType(value.Type())) {
            measured = total;
            return false;
        }
        total += 5 + DirectRecordSize(value);
        fits = fits && total <= room;
        if (fits) {
            at[0] = TagUInt32;
            std::memcpy(at + 1, &key, 4);
            at = EncodeValue(at + 5, value);
        }
    }
    measured = total;
    return true;
}

bool CKeyValueCollection::Save(CArchive& archive) {
    std::lock_guard lock(GetLock());
    // With values of types 0 to 15 only, the headers and the entries go
    // straight into a plain block when the archive has one: written while
    // measured where the block already has room, else measured, reserved,
    // then written.
    DWORD room = 0;
    uint8_t* block = archive.RoomDirect(&room);
    uint64_t total = 0;
    if (EncodeDirect(block, room, total) && total <= 0xFFFFFFFFu) {
        if (block && total <= room) {
            if (archive.ReserveDirect(DWORD(total))) {
                return true;
            }
        } else if (uint8_t* out = archive.ReserveDirect(DWORD(total))) {
            EncodeDirect(out, total, total);
            return true;
        }
    }
    if (!CValueCollection::Save(archive) || !archive.Write(int32_t(1)) ||
        !archive.Write(uint32_t(m_values.size()))) {
        VX_TRACE_ERROR(kUnit, "Save: header == FALSE\n");
        return false;
    }
    for (const auto& [key, value] : m_values) {
        if (!archive.Write(uint32_t(key)) || !SaveValue(archive, value)) {
            VX_TRACE_ERROR(kUnit, "Save: value == FALSE\n");
            return false;
        }
    }
    return true;
}

bool CKeyValueCollection::Load(CArchive& archive) {
    std::lock_guard lock(GetLock());
    // Entries are read in the order of the bytes into the places of the
    // previous contents, whose text and binary storage is used again. Saved
    // keys ascend; bytes whose keys do not are put in order afterwards, the
    // last value of a repeated key kept.
    MarkDirty();
    size_t filled = 0;
    bool ascending = true;
    CErrorInfo error;
    bool ok = false;
    try {
        // Entries are decoded from one view of the block; the archive moves
        // once per run of such entries, and objects and VARIANTs are read
        // record by record in between. The headers are read from the same
        // view when they stand there as Save writes them.
        DWORD available = 0;
        const uint8_t* in = archive.ViewDirect(&available);
        DWORD consumed = 0;
        uint32_t count = 0;
        constexpr DWORD kHeaders = kHeaderBytes + kEntriesHeaderBytes;
        if (in && available >= kHeaders && DecodeHeader(in) &&
            std::memcmp(in + kHeaderBytes, kVersionRecord, 5) == 0 &&
            in[kHeaderBytes + 5] == TagUInt32) {
            std::memcpy(&count, in + kHeaderBytes + 6, 4);
            consumed = kHeaders;
            ok = uint64_t(count) * kMinEntryBytes <= available - kHeaders;
        } else {
            in = nullptr;
            int32_t version = 0;
            ok = CValueCollection::Load(archive) && archive.Read(version) && version == 1 &&
                 archive.Read(count) && archive.HasBytesLeft(uint64_t(count) * kMinEntryBytes);
        }
        auto place = [&](DWORD key) -> CValue& {
            if (filled > 0 && m_values[filled - 1].first >= key) {
                ascending = false;
            }
            if (filled == m_values.size()) {
                m_values.emplace_back(key, CValue());
            }
            m_values[filled].first = key;
            return m_values[filled++].second;
        };
        for (uint32_t i = 0; ok && i < count; ++i) {
            if (!in) {
                in = archive.ViewDirect(&available);
                consumed = 0;
            }
            if (!in) {
                uint32_t key = 0;
                ok = archive.Read(key) && LoadValue(archive, place(key));
                continue;
            }
            const uint8_t* entry = in + consumed;
            DWORD left = available - consumed;
            if (left < 7 || entry[0] != TagUInt32) {
                ok = false;
                break;
            }
            DWORD key = 0;
            std::memcpy(&key, entry + 1, 4);
            CValue& value = place(key);
            DWORD used = 0;
            if (IsDirectType(entry[6]) && entry[5] == TagUInt8) {
                ok = DecodeValue(entry + 5, left - 5, value, &used);
                consumed += 5 + used;
                continue;
            }
            ok = archive.SkipDirect(consumed + 5) && LoadValue(archive, value);
            in = nullptr;
        }
        if (ok && in && consumed) {
            ok = archive.SkipDirect(consumed);
        }
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        VX_TRACE_ERROR(kUnit, "Load failed");
        m_values.clear();
        return false;
    }
    m_values.erase(m_values.begin() + ptrdiff_t(filled), m_values.end());
    if (!ascending) {
        std::stable_sort(m_values.begin(), m_values.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t i = 0; i < m_values.size(); ++i) {
            if (kept > 0 && m_values[kept - 1].first == m_values[i].first) {
                m_values[kept - 1].second = std::move(m_values[i].second);
            } else if (kept++ != i) {
                m_values[kept - 1] = std::move(m_values[i]);
            }
        }
        m_values.erase(m_values.begin() + ptrdiff_t(kept), m_values.end());
    }
    return true;
}

}  // namespace vxLib
