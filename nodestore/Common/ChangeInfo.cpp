/*
 * Builds, resolves and serializes the record of one change. Init ties a record to a manager; key
 * types and nodes not known at that point are looked up on first request and kept in the record,
 * so the getters for them modify it. Write settles the key types and streams the fields in a fixed
 * order that Read mirrors. A record that has been read back is detached: it answers from what it
 * carries, and loads other nodes only after SetNodeLoader has given it a way to do so.
 */
#include "nodestore/Common/ChangeInfo.h"

#include <new>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace Nimbol {

// Puts both key types at -1, the mark for "not resolved yet", so the hive lookup waits until a
// getter or Write needs it. Call SetUsername after Init, because Init clears the user name and
// would undo a key type set from it. The result, the info values and the loader are left as they
// were.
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

// Without a key on either side there is no path to find a hive from, so the user name decides: an
// empty name gives KeyTypeMachine (0), any other gives KeyTypeUser (1). When either key is set,
// the type is left for GetKeyType to resolve from the path.
void CChangeInfo::SetUsername(std::u16string_view user) {
    m_sUsername = std::u16string(user);
    if (m_sKey.empty() && m_sKeyOld.empty()) {
        m_eKeyType = m_sUsername.empty() ? KeyTypeMachine : KeyTypeUser;
    }
}

namespace {

// User for a path in a per-user hive, machine otherwise.
int32_t ResolveKeyType(CNodeBankMgr* manager, const std::u16string& key) {
    // Without a manager or a path nothing can be looked up, so the answer falls back to machine,
    // and the calling getter caches that.
    if (!manager || key.empty()) {
        return KeyTypeMachine;
    }
    std::u16string name;
    int64_t hive = -1;
    bool root = false;
    // hive starts at -1 and is tested before it indexes g_hives. A path that fails to resolve
    // counts as machine and raises no error.
    if (SUCCEEDED(manager->ResolvePathDB(key, &name, false, &root, &hive, nullptr)) && hive >= 0 &&
        g_hives[hive].perUser) {
        return KeyTypeUser;
    }
    return KeyTypeMachine;
}

// Shared by GetNode and GetNodeOld. The node argument is the record's own slot: a filled slot is
// returned without touching the store, and a node loaded here stays there for later calls. The
// manager is preferred over the loader when both exist.
HRESULT LoadNode(CNodeBankMgr* manager, const CChangeInfo::NodeLoader& loader,
                 const std::u16string& key, std::shared_ptr<CNode>* node,
                 std::shared_ptr<CNode>* out) {
    if (!out) {
        return E_INVALIDARG;
    }
    if (!*node && !manager && !loader) {
        return E_NOINTERFACE;  // a record read in another process, not attached
    }
    if (!*node && !key.empty()) {
        // The check above guarantees a loader when there is no manager; calling an empty
        // std::function would throw.
        HRESULT hr = manager ? manager->OpenNode(key, node) : loader(key, node);
        if (FAILED(hr)) {
            return hr;
        }
    }
    *out = *node;
    // An empty key skips the load, so a record that holds no node for it hands out null together
    // with E_POINTER.
    return *node ? S_OK : E_POINTER;
}

}  // namespace

// Resolves once and then answers from the cache. Only -1 triggers the lookup, so a record that
// never went through Init keeps its KeyTypeMachine default, and one read from an archive keeps the
// type stored there.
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
    return LoadNode(m_spMgr, m_loader, m_sKey, &m_spNode, out);
}

HRESULT CChangeInfo::GetNodeOld(std::shared_ptr<CNode>* out) {
    // Refuses after the change even if the record still holds an old node. A null out passes this
    // test and gets E_INVALIDARG from LoadNode.
    if (out && m_eTiming == TimingAfter) {
        return NB_E_NO_OLD_NODE;
    }
    return LoadNode(m_spMgr, m_loader, m_sKeyOld, &m_spNodeOld, out);
}

// A record without info values and one that lacks this key give the same error, and the output is
// left untouched in both cases.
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

namespace {

constexpr char kChangeUnit[] = "ChangeInfo";

TraceSource ChangeSource() {
    static TraceSource source = RegisterTraceSource(kChangeUnit);
    return source;
}

// A node travels as the runtime's record of a persisted object, so that
// whatever reads objects from an archive can read it.
bool WriteNode(vxLib::CArchive& archive, const std::shared_ptr<CNode>& node,
               const char16_t* label) {
    // The flag goes first so that ReadNode knows whether an object follows; a null node takes up
    // the flag alone.
    if (!Persist::Write(archive, bool(node), u"bPresent", kChangeUnit)) {
        return false;
    }
    if (!node) {
        return true;
    }
    vxLib::CVorPtr<CNodeObject> object;
    object.Attach(new (std::nothrow) CNodeObject(node));
    if (!object) {
        return false;
    }
    object->InternalAddRef();
    if (!vxLib::CPersist::Write(static_cast<INode*>(object.Get()), label, false, &archive, false,
                                nullptr)) {
        TraceError(ChangeSource(), "CPersist::Write(%s) == false",
                   Utf16ToUtf8(label).value_or("").c_str());
        return false;
    }
    return true;
}

bool ReadNode(vxLib::CArchive& archive, std::shared_ptr<CNode>* node, const char16_t* label) {
    bool present = false;
    if (!Persist::Read(archive, present, u"bPresent", kChangeUnit)) {
        return false;
    }
    // The previous node is dropped as soon as the flag is known, so a record being reused cannot
    // keep it when the archive has none or the object fails to load.
    node->reset();
    if (!present) {
        return true;
    }
    vxLib::CVorPtr<CNodeObject> object;
    // An empty object serves as the receiver: CPersist fills it from the archive, and Node() then
    // yields the result.
    object.Attach(new (std::nothrow) CNodeObject());
    if (!object) {
        return false;
    }
    object->InternalAddRef();
    if (!vxLib::CPersist::Read(static_cast<INode*>(object.Get()), label, false, &archive, false,
                               nullptr)) {
        TraceError(ChangeSource(), "CPersist::Read(%s) == false",
                   Utf16ToUtf8(label).value_or("").c_str());
        return false;
    }
    *node = object->Node();
    return true;
}

}  // namespace

bool CChangeInfo::Write(vxLib::CArchive& archive) {
    // Both types must be settled before streaming. An unresolved -1 would be written as
    // 0xFFFFFFFF, and the reader has no manager to resolve it with.
    GetKeyType();
    GetKeyTypeOld();
    // The order and kinds of these fields are the archive format, so a change here needs the same
    // change in Read. The chain stops at the first failure, which leaves the archive partly
    // written.
    if (!Persist::WriteVersion(archive, kChangeUnit) ||
        !Persist::Write(archive, m_eNotifyType, u"(DWORD)m_eNotifyType", kChangeUnit) ||
        !Persist::Write(archive, m_eTiming, u"(DWORD)m_eTiming", kChangeUnit) ||
        !Persist::Write(archive, uint32_t(m_eKeyType), u"(DWORD)m_eKeyType", kChangeUnit) ||
        !Persist::Write(archive, uint32_t(m_eKeyTypeOld), u"(DWORD)m_eKeyTypeOld", kChangeUnit) ||
        !Persist::Write(archive, m_sUsername, u"m_sUsername", kChangeUnit) ||
        !Persist::Write(archive, m_sKey, u"m_sKey", kChangeUnit) ||
        !Persist::Write(archive, m_sKeyOld, u"m_sKeyOld", kChangeUnit) ||
        !Persist::Write(archive, m_sValueName, u"m_sValueName", kChangeUnit) ||
        !Persist::Write(archive, m_sValueNameOld, u"m_sValueNameOld", kChangeUnit) ||
        !Persist::Write(archive, uint32_t(m_eResult), u"(DWORD)m_eResult", kChangeUnit) ||
        !WriteNode(archive, m_spNode, u"m_spNode") ||
        !WriteNode(archive, m_spNodeOld, u"m_spNodeOld") ||
        !Persist::Write(archive, bool(m_spInfoValues), u"bPresent", kChangeUnit)) {
        return false;
    }
    if (!m_spInfoValues) {
        return true;
    }
    vxLib::CVorPtr<IVorDataObject> values;
    values.Attach(vxLib::CreateKeyValueCollection());
    bool filled = bool(values);
    // filled is tested before each step, so a collection that could not be created and a value
    // that could not be stored both end in the one check below.
    for (auto it = m_spInfoValues->begin(); filled && it != m_spInfoValues->end(); ++it) {
        filled = values->SetUInt64(it->first, it->second);
    }
    if (!filled) {
        TraceError(ChangeSource(), "CPersist::Write(m_spInfoValues) == false");
        return false;
    }
    return Persist::WriteObject(archive, values.Get(), u"m_spInfoValues", kChangeUnit);
}

// Strings and nodes are read straight into the members, so after a false return the record may mix
// old and new content and should be discarded.
bool CChangeInfo::Read(vxLib::CArchive& archive) {
    uint32_t keyType = 0;
    uint32_t keyTypeOld = 0;
    uint32_t result = 0;
    bool present = false;
    if (!Persist::ReadVersion(archive, kChangeUnit) ||
        !Persist::Read(archive, m_eNotifyType, u"(DWORD&)m_eNotifyType", kChangeUnit) ||
        !Persist::Read(archive, m_eTiming, u"(DWORD&)m_eTiming", kChangeUnit) ||
        !Persist::Read(archive, keyType, u"(DWORD&)m_eKeyType", kChangeUnit) ||
        !Persist::Read(archive, keyTypeOld, u"(DWORD&)m_eKeyTypeOld", kChangeUnit) ||
        !Persist::Read(archive, m_sUsername, u"m_sUsername", kChangeUnit) ||
        !Persist::Read(archive, m_sKey, u"m_sKey", kChangeUnit) ||
        !Persist::Read(archive, m_sKeyOld, u"m_sKeyOld", kChangeUnit) ||
        !Persist::Read(archive, m_sValueName, u"m_sValueName", kChangeUnit) ||
        !Persist::Read(archive, m_sValueNameOld, u"m_sValueNameOld", kChangeUnit) ||
        !Persist::Read(archive, result, u"(DWORD&)m_eResult", kChangeUnit) ||
        !ReadNode(archive, &m_spNode, u"m_spNode") ||
        !ReadNode(archive, &m_spNodeOld, u"m_spNodeOld") ||
        !Persist::Read(archive, present, u"bPresent", kChangeUnit)) {
        return false;
    }
    // Detaches the record from whatever it was bound to before. SetNodeLoader therefore has to
    // come after Read, not before it.
    m_spMgr = nullptr;
    m_loader = nullptr;
    m_eKeyType = int32_t(keyType);
    m_eKeyTypeOld = int32_t(keyTypeOld);
    m_eResult = int32_t(result);
    m_spInfoValues.reset();
    if (!present) {
        return true;
    }
    vxLib::CVorPtr<IVorDataObject> read;
    read.Attach(vxLib::CreateKeyValueCollection());
    if (!read || !Persist::ReadObject(archive, read.Get(), u"m_spInfoValues", kChangeUnit)) {
        return false;
    }
    // Filled as a separate map and published at the end, since the member points to const values
    // that others may share.
    auto values = std::make_shared<ChangeInfoValues>();
    const DWORD count = read->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        DWORD key = 0;
        uint64_t value = 0;
        // An entry that is not a number costs only itself: it is traced and skipped, and the rest
        // of the record is still accepted.
        if (!read->GetKeyAt(i, &key) || !read->GetUInt64(key, &value)) {
            TraceWarning(ChangeSource(), "info value %u skipped: not a number", i);
            continue;
        }
        (*values)[key] = value;
    }
    m_spInfoValues = std::move(values);
    return true;
}

}  // namespace Nimbol
