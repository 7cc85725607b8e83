// A node's working copy: its path in a hive, its sync state (server revision,
// local_mod) and its named, typed values. The manager binds it to a path
// (Initialize) and writes it back (Save), alone or in a batch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodestore/Common/NodeBankSQL.h"
#include "nodestore/Common/NodeValue.h"
#include "nodestore/Common/ServicePluginObject.h"
#include "vxlib/Include/NodeBank.h"

namespace Nimbol {

class CNodeBankMgr;

inline constexpr HRESULT NB_E_WRONG_TYPE = HRESULT(0x8007065Du);
inline constexpr HRESULT NB_E_BUFFER_TOO_SMALL = HRESULT(0x8007007Au);
inline constexpr HRESULT NB_E_ALREADY_EXISTS = HRESULT(0x800700B7u);
inline constexpr HRESULT NB_E_PATH_NOT_FOUND = HRESULT(0x80070003u);

// The statements a batch of saves shares: prepared by the first node that
// needs them, for that node's database, and kept for the next nodes of the
// same database.
struct CNodeSaveSlots {
    std::u16string dbName;
    std::shared_ptr<CNodeBankSQL> connection;
    std::unique_ptr<CNodeBankStatement> nodeInsert;
    std::unique_ptr<CNodeBankStatement> valueInsert;
    std::unique_ptr<CNodeBankStatement> valueUpdate;
    // Announcements of what the saves wrote, made once the batch is
    // committed (a batch rolled back announces nothing).
    std::vector<std::function<void()>> afterCommit;

    // Empties the slots when they belong to another database.
    void UseDatabase(const std::u16string& name, const std::shared_ptr<CNodeBankSQL>& db);
};

class CNode : public std::enable_shared_from_this<CNode> {
public:
    // What a save changes in the object, kept so that a batch that is rolled
    // back can put its nodes back as they were: saved again, they write
    // everything again instead of believing it already stored.
    struct SavedState {
        bool isMetaDirty = true;
        bool isNew = false;
        int64_t nodeId = -1;
        int32_t localMod = 0;
        std::map<std::u16string, std::shared_ptr<CNodeValue>> values;
    };

    CNode() = default;
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    HRESULT Initialize(CNodeBankMgr* manager, std::u16string_view path, bool mustExist);
    HRESULT Save(CNodeSaveSlots* slots, bool silent, bool fromServer, std::u16string_view user);
    SavedState Snapshot();
    void Restore(const SavedState& state);

    HRESULT GetValueType(const std::u16string& name, uint32_t* type);
    HRESULT GetDwordValue(const std::u16string& name, uint32_t* value);
    HRESULT SetDwordValue(const std::u16string& name, uint32_t value);
    HRESULT GetQwordValue(const std::u16string& name, uint64_t* value);
    HRESULT SetQwordValue(const std::u16string& name, uint64_t value);
    HRESULT GetStringValue(const std::u16string& name, std::u16string* value);
    // length in characters, NUL included; 0x8007007A with the needed length.
    HRESULT GetStringValueBuffer(const std::u16string& name, char16_t* buffer, uint32_t* length);
    HRESULT SetStringValue(const std::u16string& name, const char16_t* text);
    HRESULT GetBinaryValue(const std::u16string& name, uint8_t* buffer, uint32_t* size);
    HRESULT SetBinaryValue(const std::u16string& name, const uint8_t* bytes, uint32_t size);
    HRESULT GetProtectedValue(const std::u16string& name,
                              std::unique_ptr<CServicePluginObject>* out);
    HRESULT SetProtectedValue(const std::u16string& name, CServicePluginObject* container);
    HRESULT GetUnsupportedValue(const std::u16string& name);
    HRESULT SetUnsupportedValue(const std::u16string& name);
    HRESULT DeleteValue(const std::u16string& name);
    void DeleteAllValues();
    HRESULT RenameValue(const std::u16string& oldName, const char16_t* newName);
    // The live values' names, in map order.
    std::vector<std::u16string> EnumValues();
    // Every value's name and a copy of it without its bytes, in map order.
    void SnapshotValues(std::vector<std::u16string>* names, std::vector<CNodeValue>* values);
    bool IsReadOnly() const;
    // The limits of names and values a node read from another process
    // carries (0 otherwise).
    HRESULT GetMaxSizes(uint64_t* maxName, uint64_t* maxValue);
    // The placeholder of the reserved slots, with one reference.
    HRESULT GetReservedObject(INodeReserved** out);
    // 0 not synced, 1 synced, 2 a sync of the path is pending.
    HRESULT GetSyncState(uint32_t* state);
    // The persisted form: the node's identity, sync state and values (its
    // row id and manager stay behind).
    bool Write(vxLib::CArchive& archive);
    bool Read(vxLib::CArchive& archive);

    uint64_t GetServerRevision();
    HRESULT SetServerRevision(uint64_t revision);
    bool IsLocallyModified();
    int32_t GetLocalMod();
    bool IsNew();
    HRESULT SetServerModified(bool flag);
    void SetManager(CNodeBankMgr* manager);
    std::u16string GetKey();
    const std::u16string& DBName() const { return m_sDBName; }
    int64_t RootIndex() const { return m_iRootIdx; }
    int64_t NodeId() const { return m_nNodeID; }
    // The user a path below an all-users hive names (empty elsewhere).
    const std::u16string& PathUser() const { return m_sPathUser; }

private:
    HRESULT SetTyped(const std::u16string& name, uint32_t type, const uint8_t* bytes, size_t size);
    HRESULT GetFixed(const std::u16string& name, uint32_t type, void* out, size_t size);
    // The two-call size protocol: the needed count of units is written back.
    HRESULT GetBuffer(const std::u16string& name, uint32_t type, uint32_t unitBytes, void* buffer,
                      uint32_t* units);
    const CNodeValue* FindLive(const std::u16string& name, uint32_t type, HRESULT* hr);
    bool IsDirty() const;
    // Every live value to be written as new, the deleted ones dropped (under m_lock).
    void RewriteAllValues();
    HRESULT RaisePreSaveNotifications(bool exists, const std::u16string& user);

    CNodeBankMgr* m_spMgr = nullptr;
    std::u16string m_sDBName;
    int64_t m_iRootIdx = -1;
    std::u16string m_sKey;
    std::u16string m_sPathUser;
    std::recursive_mutex m_lock;
    bool m_bReadOnly = false;
    bool m_bIsMetaDirty = true;
    bool m_bIsNew = false;
    int64_t m_nNodeID = -1;
    uint64_t m_ullServerRev = 0;
    int32_t m_eLocalMod = 0;
    bool m_bServerModified = false;
    bool m_bServerRevChanged = false;
    std::map<std::u16string, std::shared_ptr<CNodeValue>> m_mapValues;
    uint64_t m_iMaxName = 0;
    uint64_t m_iMaxValue = 0;
};

}  // namespace Nimbol
