// A change of the node store as the watchers see it: what happened, before or
// after it was applied, the paths and value names concerned, the user, the
// node, and the verdict a watcher gives a change raised before it is applied.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/types/HResult.h"
#include "vxlib/Source/vxArchive.h"

namespace Nimbol {

class CNode;
class CNodeBankMgr;

enum NotifyType : uint32_t {
    NodeCreate = 0x1,
    NodeUpdate = 0x2,
    NodeDelete = 0x4,
    NodeMove = 0x8,
    NodeSync = 0x10,
    NodeAccessRequest = 0x20,
    ValueCreate = 0x40,
    ValueDelete = 0x80,
    ValueRename = 0x100,
    ValueChange = 0x200,
    ValueSyncConflict = 0x400,
    ServiceStarted = 0x500,
    RootNodeLoaded = 0x40000000,
    Sync = 0x80000000,
};

enum NotifyTiming : uint32_t { TimingBefore = 0, TimingAfter = 1, TimingAny = 2 };
enum ChangeResult : int32_t { ResultContinue = 0, ResultHandled = 1, ResultCancel = 2 };
enum KeyType : int32_t { KeyTypeMachine = 0, KeyTypeUser = 1 };

inline constexpr HRESULT NB_E_NO_OLD_NODE = HRESULT(0x800713ACu);
inline constexpr HRESULT NB_E_NO_INFO_VALUE = HRESULT(0x80070490u);

// Extra numbered values of a change (a sync round's counts).
using ChangeInfoValues = std::map<uint32_t, uint64_t>;

class CChangeInfo {
public:
    HRESULT Init(CNodeBankMgr* manager, uint32_t timing, uint32_t notifyType,
                 std::u16string_view key, std::u16string_view keyOld, std::u16string_view valueName,
                 std::u16string_view valueNameOld, std::shared_ptr<CNode> node,
                 std::shared_ptr<CNode> nodeOld);
    // A change without a user (the machine's, or the service's own) keeps
    // an empty user name.
    void SetUsername(std::u16string_view user);

    uint32_t GetNotifyType() const { return m_eNotifyType; }
    uint32_t GetTiming() const { return m_eTiming; }
    int32_t GetKeyType();
    int32_t GetKeyTypeOld();
    const std::u16string& GetUsername() const { return m_sUsername; }
    const std::u16string& GetKey() const { return m_sKey; }
    const std::u16string& GetKeyOld() const { return m_sKeyOld; }
    const std::u16string& GetValueName() const { return m_sValueName; }
    const std::u16string& GetValueNameOld() const { return m_sValueNameOld; }
    // The node at the key, loaded on first use.
    HRESULT GetNode(std::shared_ptr<CNode>* out);
    // The node at the old key, loaded on first use; gone once the change is
    // made.
    HRESULT GetNodeOld(std::shared_ptr<CNode>* out);
    void SetInfoValues(std::shared_ptr<const ChangeInfoValues> values) {
        m_spInfoValues = std::move(values);
    }
    HRESULT GetInfoValue(uint32_t key, uint64_t* value) const;
    int32_t GetResult() const { return m_eResult; }
    void SetResult(int32_t result) { m_eResult = result; }
    CNodeBankMgr* Manager() const { return m_spMgr; }
    // How a record read in another process loads a node it does not carry:
    // through the manager it arrived by. Without one, such a record has no
    // manager to load from.
    using NodeLoader = std::function<HRESULT(const std::u16string& key, std::shared_ptr<CNode>*)>;
    void SetNodeLoader(NodeLoader loader) { m_loader = std::move(loader); }
    // The persisted form, with the key types resolved and the nodes and
    // values the record holds; a record read back has no manager.
    bool Write(vxLib::CArchive& archive);
    bool Read(vxLib::CArchive& archive);

private:
    CNodeBankMgr* m_spMgr = nullptr;
    uint32_t m_eNotifyType = 0xFFFFFFFFu;
    uint32_t m_eTiming = TimingAny;
    int32_t m_eKeyType = KeyTypeMachine;
    int32_t m_eKeyTypeOld = KeyTypeMachine;
    std::u16string m_sUsername;
    std::u16string m_sKey;
    std::u16string m_sKeyOld;
    std::u16string m_sValueName;
    std::u16string m_sValueNameOld;
    std::shared_ptr<CNode> m_spNode;
    std::shared_ptr<CNode> m_spNodeOld;
    std::shared_ptr<const ChangeInfoValues> m_spInfoValues;
    NodeLoader m_loader;
    int32_t m_eResult = ResultContinue;
};

// A watcher of changes.
class INodeBankSinkLink {
public:
    virtual ~INodeBankSinkLink() = default;
    virtual HRESULT OnChange(CChangeInfo* change) = 0;
};

}  // namespace Nimbol
