/*
 * Serves name listings by index from copies taken at fill time, so later changes in the store do
 * not show until the next fill. CEnumNodes lists child nodes, guards its names with a lock and can
 * be persisted; CEnumValues lists a node's values with their types, takes no lock and refuses
 * calls before Fill. Both hand names to raw buffers through CopyNameOut.
 */
#include "nodestore/Common/EnumNodes.h"

#include <cstring>

#include "nodestore/Common/Node.h"
#include "nodestore/Common/NodeBankMgr.h"

namespace Nimbol {

// Sizes count char16_t units including the terminator, and the needed size is reported even on
// failure. For "abc" needed is 4: a call with size 0 and no buffer gets NB_E_BUFFER_TOO_SMALL and
// 4, and a second call with 4 units gets the text.
HRESULT CopyNameOut(const std::u16string& name, char16_t* buffer, uint32_t* size) {
    if (!size) {
        return E_INVALIDARG;
    }
    const uint32_t needed = uint32_t(name.size() + 1);
    const uint32_t given = *size;
    *size = needed;
    if (given < needed) {
        return NB_E_BUFFER_TOO_SMALL;
    }
    if (!buffer) {
        return E_INVALIDARG;
    }
    std::memcpy(buffer, name.c_str(), size_t(needed) * sizeof(char16_t));
    return S_OK;
}

HRESULT CEnumNodes::FillFromManager(CNodeBankMgr* manager, std::u16string_view path) {
    if (!manager) {
        return E_INVALIDARG;
    }
    // The lock stays held while the manager enumerates, so other calls on this listing wait and
    // never see it half filled.
    std::lock_guard guard(m_lock);
    m_manager = manager;
    m_spNames.clear();
    manager->EnumVirtualChildNames(path, &m_spNames);
    return S_OK;
}

HRESULT CEnumNodes::FillFromQuery(CNodeBankMgr* manager, std::vector<std::u16string> names) {
    if (!manager) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    m_manager = manager;
    m_spNames = std::move(names);
    return S_OK;
}

HRESULT CEnumNodes::Count(uint64_t* count) {
    if (!count) {
        return E_INVALIDARG;
    }
    std::lock_guard guard(m_lock);
    *count = m_spNames.size();
    return S_OK;
}

HRESULT CEnumNodes::GetItem(uint64_t index, std::u16string* name) {
    std::lock_guard guard(m_lock);
    // The bound is tested under the same lock as the access, but a refill may come between Count
    // and this call, so callers must handle E_INVALIDARG.
    if (!name || index >= m_spNames.size()) {
        return E_INVALIDARG;
    }
    *name = m_spNames[index];
    return S_OK;
}

HRESULT CEnumNodes::GetName(uint64_t index, char16_t* buffer, uint32_t* size) {
    std::lock_guard guard(m_lock);
    if (index >= m_spNames.size()) {
        return E_INVALIDARG;
    }
    return CopyNameOut(m_spNames[index], buffer, size);
}

HRESULT CEnumValues::Fill(CNode* node) {
    if (!node) {
        return E_INVALIDARG;
    }
    // Names and values are parallel lists: one index addresses both. m_filled tells a node without
    // values from a listing that was not filled.
    node->SnapshotValues(&m_names, &m_values);
    m_filled = true;
    return S_OK;
}

HRESULT CEnumValues::Count(uint64_t* count) {
    if (!m_filled) {
        return E_UNEXPECTED;
    }
    if (!count) {
        return E_INVALIDARG;
    }
    *count = m_names.size();
    return S_OK;
}

HRESULT CEnumValues::GetItem(uint64_t index, std::u16string* name, uint32_t* type) {
    if (!m_filled) {
        return E_UNEXPECTED;
    }
    if (!name || !type || index >= m_names.size()) {
        return E_INVALIDARG;
    }
    *name = m_names[index];
    *type = m_values[index].m_eType;
    return S_OK;
}

HRESULT CEnumValues::GetName(uint64_t index, char16_t* buffer, uint32_t* size, uint32_t* type) {
    if (!m_filled) {
        return E_UNEXPECTED;
    }
    if (index >= m_names.size()) {
        return E_INVALIDARG;
    }
    HRESULT hr = CopyNameOut(m_names[index], buffer, size);
    // The type is optional here and is written only once the name has been copied, so a size query
    // leaves it untouched.
    if (SUCCEEDED(hr) && type) {
        *type = m_values[index].m_eType;
    }
    return hr;
}

namespace {
constexpr char kEnumUnit[] = "Common\\EnumNodes";
}

bool CEnumNodes::Write(vxLib::CArchive& archive) {
    std::lock_guard guard(m_lock);
    return Persist::WriteVersion(archive, kEnumUnit) &&
           Persist::WriteTexts(archive, m_spNames, false, u"m_spNames", kEnumUnit);
}

bool CEnumNodes::Read(vxLib::CArchive& archive) {
    std::lock_guard guard(m_lock);
    std::vector<std::optional<std::u16string>> items;
    // Items are read into a local list first, so a failed read leaves the current names as they
    // were.
    if (!Persist::ReadVersion(archive, kEnumUnit) ||
        !Persist::ReadTexts(archive, &items, u"m_spNames", kEnumUnit)) {
        return false;
    }
    // A listing holds names only: an item without a text is left out.
    m_spNames.clear();
    // Skipped items close up the indexes: three items with the second missing become entries 0 and
    // 1.
    for (auto& item : items) {
        if (item) {
            m_spNames.push_back(std::move(*item));
        }
    }
    return true;
}

}  // namespace Nimbol
