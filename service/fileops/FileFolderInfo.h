// A change record: one change of one item as a producer (the event handler,
// the scans, the server listing, the command threads) hands it to the
// operations manager. A value: the manager keeps only copies.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "schema/client/Schemas.h"
#include "service/backend/BackendUtils.h"
#include "service/fileops/FileFolderOperation.h"

#pragma GCC visibility push(hidden)

class CFileFolderInfo {
public:
    using ServiceItem = vxschema::kavora::ServiceItem;

    int32_t GetKind() const { return m_kind; }
    void SetKind(int32_t kind) { m_kind = kind; }
    // The parameter: 2 and 6 insert no cache row, 3 and 4 come from a scan.
    int32_t GetAuxValue() const { return m_auxValue; }
    void SetAuxValue(int32_t value) { m_auxValue = value; }
    // The batch key.
    uint32_t GetAuxValue2() const { return m_auxValue2; }
    void SetAuxValue2(uint32_t value) { m_auxValue2 = value; }

    const ServiceItem& GetServiceItem() const { return m_item; }
    void SetServiceItem(const ServiceItem& item) { m_item = item; }
    const ServiceItem& GetUpdatedServiceItem() const { return m_updatedItem; }
    void SetUpdatedServiceItem(const ServiceItem& item) { m_updatedItem = item; }
    std::u16string GetPath() const { return Utf8ToWide(m_item.path()); }
    std::u16string GetName() const { return Utf8ToWide(m_item.name()); }
    std::u16string GetUpdatedPath() const { return Utf8ToWide(m_updatedItem.path()); }
    bool IsFolder() const { return m_item.type() == vxschema::kavora::FOLDER; }

    uint64_t GetLocalId() const { return m_localId; }
    void SetLocalId(uint64_t id) { m_localId = id; }
    uint64_t GetLocalParentId() const { return m_localParentId; }
    void SetLocalParentId(uint64_t id) { m_localParentId = id; }
    uint64_t GetNewLocalParentId() const { return m_newLocalParentId; }
    void SetNewLocalParentId(uint64_t id) { m_newLocalParentId = id; }

    const std::u16string& GetMachineId() const { return m_machineId; }
    void SetMachineId(const std::u16string& id) { m_machineId = id; }
    const std::u16string& GetSyncFolder() const { return m_syncFolder; }
    void SetSyncFolder(const std::u16string& folder) { m_syncFolder = folder; }
    const std::u16string& GetUserSid() const { return m_userSid; }
    void SetUserSid(const std::u16string& sid) { m_userSid = sid; }
    const std::u16string& GetAccountId() const { return m_accountId; }
    void SetAccountId(const std::u16string& id) { m_accountId = id; }
    const std::u16string& GetVaultId() const { return m_vaultId; }
    void SetVaultId(const std::u16string& id) { m_vaultId = id; }

    // A new file whose listing folded its creation with moves made after it:
    // a copy that came down at an earlier place since is carried to this one.
    bool IsMovedSinceMade() const { return m_movedSinceMade; }
    void SetMovedSinceMade(bool moved) { m_movedSinceMade = moved; }

    // The paths whose pending work this change waits for, compared with
    // letter case: a path differing only in case is another path.
    bool HasNoPendingPaths() const { return m_pendingPaths.empty(); }
    void AddPendingPath(const std::u16string& path) { m_pendingPaths.insert(path); }
    // The number of entries erased: 0 or 1.
    size_t RemovePendingPath(const std::u16string& path) { return m_pendingPaths.erase(path); }

private:
    int32_t m_kind = CMD_NONE;
    int32_t m_auxValue = 0;
    uint32_t m_auxValue2 = 0;
    ServiceItem m_item;
    ServiceItem m_updatedItem;
    uint64_t m_localId = 0;
    uint64_t m_localParentId = 0;
    uint64_t m_newLocalParentId = 0;
    bool m_movedSinceMade = false;
    std::u16string m_machineId, m_syncFolder, m_userSid, m_accountId, m_vaultId;
    std::set<std::u16string> m_pendingPaths;
};

// The move and rename types: they carry an updated item.
bool IsMoveOrRenameType(int32_t type);

#pragma GCC visibility pop
