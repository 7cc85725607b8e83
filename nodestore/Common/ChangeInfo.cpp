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
    m_eKeyTypeOld = -1;
    m_sUsername.clear();
    return S_OK;
}

void CChangeInfo::SetUsername(std::u16string_view user) {
    m_sUsername = std::u16string(user);
    if (m_sKey.empty() && m_sKeyOld.empty()) {
        m_eKeyType = m_sUsername.empty() ? KeyTypeMachine : KeyTypeUser;
    }
}

namespace {

// User for a path in a per-user hive, machine otherwise.
int32_t ResolveKeyType(CNodeBankMgr* manager, const std::u16string& key) {
    if (!manager || key.empty()) {
        return KeyTypeMachine;
    }
    std::u16string name;
    int64_t hive = -1;
    bool root = false;
    if (SUCCEEDED(manager->ResolvePathDB(key, &name, false, &root, &hive, nullptr)) && hive >= 0 &&
        g_hives[hive].perUser) {
        return KeyTypeUser;
    }
    return KeyTypeMachine;
}

HRESULT LoadNode(CNodeBankMgr* manager, const std::u16string& key, std::shared_ptr<CNode>* node,
                 std::shared_ptr<CNode>* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    if (!*node && manager && !key.empty()) {
        HRESULT hr = manager->OpenNode(key, node);
        if (FAILED(hr)) {
            return hr;
        }
    }
    *out = *node;
    return *node ? S_OK : E_POINTER;
}

}  // namespace

int32_t CChangeInfo::GetKeyType() {
    if (m_eKeyType == -1) {
        m_eKeyType = ResolveKeyType(m_spMgr, m_sKey);
    }
    return m_eKeyType;
}

int32_t CChangeInfo::GetKeyTypeOld() {
    if (m_eKeyTypeOld == -1) {
        m_eKeyTypeOld = ResolveKeyType(m_spMgr, m_sKeyOld);
    }
    return m_eKeyTypeOld;
}

HRESULT CChangeInfo::GetNode(std::shared_ptr<CNode>* out) {
    return LoadNode(m_spMgr, m_sKey, &m_spNode, out);
}

HRESULT CChangeInfo::GetNodeOld(std::shared_ptr<CNode>* out) {
    if (out && m_eTiming == TimingAfter) {
        return NB_E_NO_OLD_NODE;
    }
    return LoadNode(m_spMgr, m_sKeyOld, &m_spNodeOld, out);
}

HRESULT CChangeInfo::GetInfoValue(uint32_t key, uint64_t* value) const {
    if (!value) {
        return E_INVALIDARG;
    }
    if (!m_spInfoValues) {
        return NB_E_NO_INFO_VALUE;
    }
    auto found = m_spInfoValues->find(key);
    if (found == m_spInfoValues->end()) {
        return NB_E_NO_INFO_VALUE;
    }
    *value = found->second;
    return S_OK;
}

}  // namespace Nimbol
