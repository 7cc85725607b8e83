#include "nodestore/Common/NodeValue.h"

#include <openssl/crypto.h>

#include <cstring>

namespace Nimbol {

CNodeValue::CNodeValue(std::u16string name, uint32_t type, const uint8_t* bytes, size_t size,
                       int64_t id)
    : m_nID(id),
      m_eType(type),
      m_iValueSize(bytes ? size : 0),
      m_pValue(bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>()),
      m_bDirty(id == -1),
      m_sOrigName(std::move(name)) {}

CNodeValue::CNodeValue(const CNodeValue& other, bool withBytes) {
    SetValue(other.m_nID, other.m_sOrigName, other.m_eType,
             withBytes ? other.m_pValue.data() : nullptr, withBytes ? other.m_iValueSize : 0,
             other.m_bDeleted, other.m_bRenamed);
    m_bDirty = other.m_bDirty;
}

CNodeValue& CNodeValue::operator=(const CNodeValue& other) {
    if (this != &other) {
        SetValue(other.m_nID, other.m_sOrigName, other.m_eType, other.m_pValue.data(),
                 other.m_iValueSize, other.m_bDeleted, other.m_bRenamed);
        m_bDirty = other.m_bDirty;
    }
    return *this;
}

CNodeValue::~CNodeValue() {
    ClearBytes();
}

void CNodeValue::ClearBytes() {
    if (!m_pValue.empty()) {
        OPENSSL_cleanse(m_pValue.data(), m_pValue.size());
    }
    m_pValue.clear();
}

HRESULT CNodeValue::SetValue(int64_t id, const std::u16string& origName, uint32_t type,
                             const uint8_t* bytes, size_t size, bool deleted, bool renamed) {
    const bool sameBytes = bytes ? (m_pValue.size() == size &&
                                    (size == 0 || std::memcmp(m_pValue.data(), bytes, size) == 0))
                                 : m_pValue.empty();
    if (id == m_nID && type == m_eType && size == m_iValueSize && deleted == m_bDeleted &&
        renamed == m_bRenamed && origName == m_sOrigName && sameBytes) {
        return S_FALSE;
    }
    m_bDirty = true;
    m_nID = id;
    m_sOrigName = origName;
    m_eType = type;
    m_iValueSize = size;
    m_bDeleted = deleted;
    m_bRenamed = renamed;
    if (bytes) {
        ClearBytes();
        m_pValue.assign(bytes, bytes + size);
    }
    return S_OK;
}

}  // namespace Nimbol
