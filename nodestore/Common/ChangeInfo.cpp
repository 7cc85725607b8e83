#include "nodestore/Common/ChangeInfo.h"

#include "nodestore/Common/NodeBankMgr.h"

namespace Nimbol {

HRESULT CChangeInfo::Init(CNodeBankMgr* manager, uint32_t timing, uint32_t notifyType,
                          std::u16string_view key, std::u16string_view keyOld,
                          std::u16string_view valueName, std::u16string_view valueNameOld,
                          std::shared_ptr<CNode> node, std::shared_ptr<CNode> nodeOld) {
    m_spMgr = manager;
    m_eTiming = timing;
    m_eNotifyType = notifyType;
    m_sKey = std::u16string(key);
    m_sKeyOld = std::u16string(keyOld);
    m_sValueName = std::u16string(valueName);
    m_sValueNameOld = std::u16string(valueNameOld);
    m_spNode = std::move(node);
    m_spNodeOld = std::move(nodeOld);
    m_eKeyType = -1;
    m_sUsername.clear();
    return S_OK;
}

void CChangeInfo::SetUsername(std::u16string_view user) {
    m_sUsername = std::u16string(user);
    if (m_sKey.empty() && m_sKeyOld.empty()) {
        m_eKeyType = m_sUsername.empty() ? KeyTypeMachine : KeyTypeUser;
    }
}

int32_t CChangeInfo::GetKeyType() {
    if (m_eKeyType != -1) {
        return m_eKeyType;
    }
    m_eKeyType = KeyTypeMachine;
    if (m_spMgr && !m_sKey.empty()) {
        std::u16string name;
        int64_t hive = -1;
        bool root = false;
        if (SUCCEEDED(m_spMgr->ResolvePathDB(m_sKey, &name, false, &root, &hive, nullptr)) &&
            hive >= 0 && g_hives[hive].perUser) {
            m_eKeyType = KeyTypeUser;
        }
    }
    return m_eKeyType;
}

HRESULT CChangeInfo::GetNode(std::shared_ptr<CNode>* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    if (!m_spNode && m_spMgr && !m_sKey.empty()) {
        HRESULT hr = m_spMgr->OpenNode(m_sKey, &m_spNode);
        if (FAILED(hr)) {
            return hr;
        }
    }
    *out = m_spNode;
    return m_spNode ? S_OK : E_POINTER;
}

}  // namespace Nimbol
