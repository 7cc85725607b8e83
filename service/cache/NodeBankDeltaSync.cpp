/*
 * Runs one delta synchronization of a vault. The disk is first compared with the cache; then the
 * server's changes since m_sinceTime are fetched, merged into the cache and grouped by path in
 * m_nodes, from where folder nodes are submitted before item nodes. The steps are chained, so a
 * failing one stops those after it. The time that came with the listing becomes the next starting
 * point only at the very end, so a run that stops early leaves the stored time alone.
 */
#include "include/SettingsAccess.h"
#include "include/VaultSettings.h"
#include "platform/trace/Trace.h"
#include "service/backend/BackendUtils.h"
#include "service/backend/PyrelRequest.h"
#include "service/cache/NodeBankRef.h"
#include "service/cache/NodeBankSync.h"
#include "vxlib/Runtime/vxErrorReport.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("NodeBankDeltaSync");

// Stands in until a real renewal is set: the negative result and the cleared token both make
// ApplyServerDelta give up after a 401.
int32_t NoTokenRenewal(const VaultKey& vault, std::u16string& token) {
    TraceError(kTrace, u"No token renewal for vault %s", vault.vaultId);
    token.clear();
    return -1;
}

// Without the service's status handling every status is the caller's.
bool CallerDecides(int32_t, int32_t, const VaultKey&) {
    // True lets ApplyServerDelta go on to its own handling, where a 401 leads to a token renewal;
    // false would end the run there.
    return true;
}

}  // namespace

// Both callbacks start with a working default, so ApplyServerDelta can call them without testing
// for empty.
CNodeBankDeltaSync::CNodeBankDeltaSync(const std::u16string& userSid,
                                       const std::u16string& accountId,
                                       const std::u16string& vaultId,
                                       const std::u16string& sinceTime,
                                       IFileFolderOperationsManager* manager, IVorNodeBank* cache,
                                       SyncFolderReader syncFolderReader)
    : CNodeBankSync(userSid, accountId, vaultId, manager, cache, std::move(syncFolderReader)),
      m_sinceTime(sinceTime),
      m_renewToken(&NoTokenRenewal),
      m_handleServerStatus(&CallerDecides) {}

CNodeBankDeltaSync::~CNodeBankDeltaSync() = default;

bool CNodeBankDeltaSync::Run() {
    if (!CheckSyncFolder()) {
        return false;
    }
    if (m_manager) {
        m_manager->ClearVaultState(m_userSid, m_accountId, m_vaultId);
    }
    // Without the scan's findings the cache would take local edits for
    // items in step: the run stops.
    if (!ScanDisk() || !ReconcileLocalChanges() || !ReconcileIncompleteRevisions() ||
        !ApplyAndSubmitServerDelta() || !SettleUnchangedRows()) {
        TraceError(kTrace, u"Delta sync of vault %s failed", m_vaultId);
        return false;
    }
    if (!m_allTaken) {
        // The listing's changes are not all queued: the next run asks again.
        TraceWarning(kTrace, u"Vault %s: records not taken, LastUpdateTime stays %s", m_vaultId,
                     m_sinceTime);
        return false;
    }
    // Stored last on purpose. If a run asks since T1 and the answer carries T2, writing T2 any
    // earlier would let a later failure lose the changes between them, as the next listing would
    // start at T2.
    CVaultSettings settings(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
    const HRESULT written = settings.SetLastUpdateTime(m_receivedTime.c_str());
    if (FAILED(written)) {
        TraceError(kTrace, u"LastUpdateTime of %s %s %s not written: 0x%08X", m_userSid,
                   m_accountId, m_vaultId, uint32_t(written));
        return false;
    }
    return true;
}

// ApplyServerDelta takes m_listingTurn and both submits run under it. The result is kept in `done`
// so that the turn is given back after a failure too.
bool CNodeBankDeltaSync::ApplyAndSubmitServerDelta() {
    // The push feed's listings of the vault are merged before or after
    // this one, as their answers came.
    const bool done = ApplyServerDelta() && SubmitFolderNodes() && SubmitItemNodes();
    m_listingTurn.reset();
    return done;
}

// Fetches the listing, with at most one token renewal, stores the renewed token and the quota,
// merges the records and files them in m_nodes.
bool CNodeBankDeltaSync::ApplyServerDelta() {
    const VaultKey vault{m_userSid, m_accountId, m_vaultId};
    CVaultSettings settings(m_userSid.c_str(), m_accountId.c_str(), m_vaultId.c_str());
    std::u16string token;
    if (const HRESULT hr = settings.GetAuthToken(token); FAILED(hr)) {
        TraceError(kTrace, u"No token for account %s vault %s: 0x%08X", m_accountId, m_vaultId,
                   uint32_t(hr));
        return false;
    }
    std::u16string url;
    CSettingsAccess().GetString(u"WMB\\kx\\Urls", u"PyrelURL", url);
    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string renewedToken;
    int32_t status = 0, minorCode = 0;
    // The request keeps pointers to these locals and to m_receivedTime, and a second execution
    // reports through the same ones. They are declared before the request and so outlive it.
    GetDeltaListingRequest request(url, token, m_sinceTime, m_machineId, &files, &folders, &quota,
                                   &m_receivedTime, &renewedToken, &status, &minorCode);
    int32_t result = request.ExecuteWithRetry();
    if (result != 0) {
        if (!m_handleServerStatus(status, minorCode, vault)) {
            TraceError(kTrace, u"Delta listing of vault %s: %d, status %d handled", m_vaultId,
                       result, status);
            return false;
        }
        // Only a 401 is worth a second attempt; other statuses end the run here.
        if (status != 401) {
            TraceError(kTrace, u"Delta listing of vault %s failed with status %d", m_vaultId,
                       status);
            return false;
        }
        TraceInfo(kTrace, u"Token of vault %s expired: renewing", m_vaultId);
        std::u16string newToken;
        // Both tests count: a renewal may report success and still hand back no token.
        if (m_renewToken(vault, newToken) < 0 || newToken.empty()) {
            TraceError(kTrace, u"Token of vault %s not renewed", m_vaultId);
            vxLib::CErrorReport report;
            report.Report(reinterpret_cast<const void*>(&NoTokenRenewal), E_FAIL, 2);
            return false;
        }
        // The retry fills the same lists, so anything the first attempt left in them would be
        // merged as well.
        files.clear();
        folders.clear();
        request.SetAuthToken(newToken);
        result = request.ExecuteWithRetry();
        if (result != 0) {
            TraceError(kTrace, u"Delta listing of vault %s failed again with status %d", m_vaultId,
                       status);
            return false;
        }
    }
    // Taken only once the answer is here, so the turn is not held during the network calls. It
    // stays held past this method, until ApplyAndSubmitServerDelta resets it.
    m_listingTurn.emplace(m_userSid, m_vaultId);
    // An answer without a renewed token leaves the current one in place.
    if (!renewedToken.empty()) {
        if (const HRESULT hr = settings.SetAuthToken(renewedToken.c_str()); FAILED(hr)) {
            TraceError(kTrace, u"Renewed token of %s %s %s not stored: 0x%08X", m_userSid,
                       m_accountId, m_vaultId, uint32_t(hr));
            return false;
        }
    }
    if (const HRESULT hr = settings.SetUsedQuota(quota); FAILED(hr)) {
        TraceError(kTrace, u"Quota of %s %s %s not stored: 0x%08X", m_userSid, m_accountId,
                   m_vaultId, uint32_t(hr));
        return false;
    }

    CNodeBankRef merge(m_cache, m_manager);
    CNodeBankRef::RecordList records;
    const int32_t merged = merge.MergeServerItems(files, folders, m_userSid, m_accountId, m_vaultId,
                                                  m_machineId, m_syncFolder, records);
    // Without a completed merge no nodes are built, so nothing of this listing is submitted.
    if (merged != CNodeBankRef::kMergeDone) {
        TraceError(kTrace, u"Listing of vault %s not merged: %d", m_vaultId, merged);
        return false;
    }
    for (CFileFolderInfo& record : records) {
        const bool folder = record.IsFolder();
        const std::u16string key = NormalizePath(record.GetPath(), folder);
        // Records whose normalized paths are equal share one node: two records for one path give
        // one node with two DownList entries, in the order of `records`. The node's own fields
        // come from the first of them, or from whoever put the node in m_nodes earlier.
        auto found = m_nodes.find(key);
        if (found == m_nodes.end()) {
            const CFileFolderInfo::ServiceItem& item = record.GetServiceItem();
            auto node = std::make_shared<CSyncNode>();
            node->RelativePath = key;
            node->FullPath = record.GetPath();
            node->ServerId = item.id();
            node->ServerParentId = item.parent_serviceitem_id();
            node->IsFolder = folder ? 1 : 0;
            node->Shared = item.shared() ? 1 : 0;
            node->Permissions = item.shared_item_permissions();
            found = m_nodes.emplace(key, std::move(node)).first;
        }
        // The move comes last because the key and the node's fields are read from `record` above.
        found->second->DownList.push_back(std::move(record));
    }
    return true;
}
