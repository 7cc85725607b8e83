#include "vxlib/Source/vxVorKeyValueCollection.h"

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
}  // namespace

CValue* CKeyValueCollection::FindValue(DWORD key, bool traceMissing) {
    auto it = m_values.find(key);
    if (it == m_values.end()) {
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
        auto [it, inserted] = m_values.try_emplace(key);
        if (inserted) {
            Forget();
        }
        it->second.Clear();
        MarkDirty();
        return &it->second;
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
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        VX_TRACE_VERBOSE(kUnit, "Remove: no such key");
        return false;
    }
    m_values.erase(it);
    Forget();
    MarkDirty();
    return true;
}

bool CKeyValueCollection::ClearAll() {
    std::lock_guard lock(GetLock());
    m_values.clear();
    Forget();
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
    if (!m_cacheValid || position < m_cachePosition) {
        m_cacheIterator = m_values.begin();
        m_cachePosition = 0;
        m_cacheValid = true;
    }
    while (m_cachePosition < position) {
        ++m_cacheIterator;
        ++m_cachePosition;
    }
    *key = m_cacheIterator->first;
    return true;
}

bool CKeyValueCollection::Save(CArchive& archive) {
    std::lock_guard lock(GetLock());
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
    ClearAll();
    CErrorInfo error;
    bool ok = false;
    try {
        int32_t version = 0;
        uint32_t count = 0;
        ok = CValueCollection::Load(archive) && archive.Read(version) && version == 1 &&
             archive.Read(count) && archive.HasBytesLeft(uint64_t(count) * kMinEntryBytes);
        for (uint32_t i = 0; ok && i < count; ++i) {
            uint32_t key = 0;
            if (!archive.Read(key)) {
                ok = false;
                break;
            }
            // Saved keys ascend, so the end is the usual place of the next one;
            // a repeated key is cleared and read again.
            auto it = m_values.try_emplace(m_values.end(), key);
            it->second.Clear();
            ok = LoadValue(archive, it->second);
        }
    }
    VX_CATCH_INTO(error, kSource)
    Forget();
    if (!ok || error.HasError()) {
        VX_TRACE_ERROR(kUnit, "Load failed");
        m_values.clear();
        return false;
    }
    return true;
}

}  // namespace vxLib
