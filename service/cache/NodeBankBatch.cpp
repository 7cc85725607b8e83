// The batch writes: many writes in one transaction, so that a rebuild of a
// vault's rows either lands whole or leaves the old rows, and so that a run
// of many small writes pays for one commit.
#include "platform/trace/Trace.h"
#include "service/cache/NodeBankSql.h"
#include "service/cache/VorNodeBank.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

// What the cache refuses for one record; the batch goes on without it.
bool IsRefusal(HRESULT hr) {
    return hr == E_INVALIDARG || hr == NODEBANK_E_CASE_CLASH || hr == NODEBANK_E_WRONG_STATE;
}

}  // namespace

// Writes a record's local row, then its server row, inside the transaction that WriteRowBatch has
// opened. With `fresh` both passes add; otherwise each pass looks the row up first and then
// updates or adds. The first refusal or failure ends the loop, so after a refused local row the
// server row is not tried.
HRESULT CVorNodeBank::WriteBatchRow(CFileFolderOperation* op, bool fresh) {
    const bool folder = op->IsFolder();
    for (const bool server : {false, true}) {
        HRESULT hr = S_OK;
        if (fresh) {
            // The vault's rows are gone: an add is what is left, and it checks.
            hr = AddRow(op, folder, server, true);
        } else {
            bool exists = false;
            // A failed lookup skips both update and add; its code falls through to the checks
            // below.
            hr = folder ? FolderExists(op, server, true, exists)
                        : FileExists(op, server, true, exists);
            if (SUCCEEDED(hr)) {
                hr = exists ? UpdateRow(op, folder, server, true, false)
                            : AddRow(op, folder, server, true);
            }
        }
        if (IsRefusal(hr)) {
            TraceWarning(kTrace, u"row of %s left out of the batch: 0x%08X", op->GetPath(),
                         uint32_t(hr));
            // S_FALSE passes the FAILED test in WriteRowBatch, so the loop there goes on to the
            // next record instead of ending the transaction.
            return S_FALSE;
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"row of %s not written: 0x%08X, the batch is undone", op->GetPath(),
                       uint32_t(hr));
            return hr;
        }
    }
    return S_OK;
}

// A non-null `vaultRoot` means replace: the vault's rows are deleted, the root is added and the
// records follow as plain adds. Null means merge: each record updates or adds beside the rows
// already there.
HRESULT CVorNodeBank::WriteRowBatch(const std::u16string& userSid, const std::u16string& vaultId,
                                    CFileFolderOperation* vaultRoot,
                                    const NodeBankOperationList& rows) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (userSid.empty() || vaultId.empty()) {
            TraceError(kTrace, u"row batch without SID or vault id");
            return E_INVALIDARG;
        }
        const HRESULT hr = RunInTransaction([&] {
            if (vaultRoot) {
                // Any failure here ends the batch, even a code that WriteBatchRow would pass over
                // as a refusal.
                HRESULT replaced = DeleteVaultRows(userSid.c_str(), vaultId.c_str(), false);
                if (SUCCEEDED(replaced)) {
                    replaced = AddVaultRootFolder(vaultRoot, false);
                }
                if (FAILED(replaced)) {
                    return replaced;
                }
            }
            for (CFileFolderOperation* op : rows) {
                if (!op) {
                    continue;
                }
                if (op->GetUserSid() != userSid || op->GetVaultId() != vaultId) {
                    TraceWarning(kTrace, u"row of %s is of another vault; left out", op->GetPath());
                    continue;
                }
                if (const HRESULT written = WriteBatchRow(op, vaultRoot != nullptr);
                    FAILED(written)) {
                    return written;
                }
            }
            return S_OK;
        });
        if (FAILED(hr)) {
            TraceError(kTrace, u"row batch of vault %s undone: 0x%08X", vaultId, uint32_t(hr));
        }
        return hr;
    });
}

// Runs `body` under m_lock as one transaction, with m_heldNotices pointing at the local `notices`
// meanwhile. If the transaction fails, the notices are dropped with the vector, so the sink hears
// nothing of undone rows.
HRESULT CVorNodeBank::RunInTransaction(const std::function<HRESULT()>& body) {
    return NODEBANK_GUARD(E_OUTOFMEMORY, {
        if (!body) {
            return E_INVALIDARG;
        }
        std::vector<std::function<void(INodeBankChangeSink*)>> notices;
        HRESULT hr = S_OK;
        uint64_t commit = 0;
        {
            std::lock_guard lock(m_lock);
            if (!m_sql || !m_db) {
                TraceError(kTrace, u"cache not open");
                return E_POINTER;
            }
            if (m_heldNotices) {
                // A nested call would point m_heldNotices at its own vector and clear it on
                // return, while the outer batch still runs.
                TraceError(kTrace, u"batch inside a batch");
                return E_UNEXPECTED;
            }
            m_heldNotices = &notices;
            m_heldBy = std::this_thread::get_id();
            struct ClearHeld {
                CVorNodeBank* bank;
                // Runs on every way out of the block, an exception included, and before `lock` is
                // released because it is declared later. m_heldNotices therefore does not outlast
                // the vector it points to.
                ~ClearHeld() {
                    bank->m_heldBy = std::thread::id();
                    bank->m_heldNotices = nullptr;
                }
            } clearHeld{this};
            hr = InTransactionLocked(true, body, commit);
        }
        if (FAILED(hr)) {
            return hr;
        }
        // The rows are in the cache whether or not the log could be synced.
        hr = AfterCommit(hr, commit);
        if (auto sink = TakeChangeSink()) {
            // The block above has given up its hold on m_lock, so the sink does not run under it.
            for (const auto& tell : notices) {
                tell(sink.Get());
            }
        }
        return hr;
    });
}
