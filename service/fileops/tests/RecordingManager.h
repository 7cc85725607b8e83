// An operations manager that records the changes it is given and accepts
// each; FindOperation answers from records a test sets per path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/fileops/FileFolderInfo.h"
#include "vxlib/Include/FileFolderOperationsManager.h"

#pragma GCC visibility push(hidden)

namespace fileopstest {

// A copy of the fields of one submitted change, so a test can compare it after the CFileFolderInfo
// passed in is gone. The field parameter holds the change's GetAuxValue.
struct Submitted {
    int32_t kind;
    std::u16string path, updatedPath;
    uint64_t localId;
    int32_t parameter;
};

class RecordingManager : public IFileFolderOperationsManager {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // References are not counted and Release deletes nothing, so the test owns the object and must
    // keep it alive while the code under test still holds a pointer.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    int32_t AddOperation(const CFileFolderInfo& change) override {
        // The hook runs before the lock is taken, so it may block or call WaitForSubmitted itself;
        // under the lock, which is not recursive, that would deadlock. While it runs, the change
        // is not yet in submitted.
        if (onAdd) {
            onAdd(change);
        }
        std::lock_guard guard(lock);
        submitted.push_back({change.GetKind(), change.GetPath(), change.GetUpdatedPath(),
                             change.GetLocalId(), change.GetAuxValue()});
        changed.notify_all();
        return FFOM_ACCEPTED;
    }
    // For changes made on another thread; false after the guard time.
    bool WaitForSubmitted(size_t count) {
        std::unique_lock guard(lock);
        // The count is the total since construction, not what is new since the call. The predicate
        // is tested before the first wait, so with three changes already in, a wait for two
        // returns true at once.
        return changed.wait_for(guard, std::chrono::seconds(120),
                                [&] { return submitted.size() >= count; });
    }
    int32_t OnCommandComplete(CFileFolderOperation*, uint8_t, HANDLE) override { return 0; }
    int32_t FindOperation(const std::u16string& path, CFileFolderOperation** out) override {
        // Runs before the lookup, so a hook can still add or drop the record for this path and
        // change the answer.
        if (onFind) {
            onFind(path);
        }
        const auto found = pending.find(path);
        if (found == pending.end()) {
            return FFOM_NOT_FOUND;
        }
        // The caller gets a reference of its own to release; the pointer in the map stays for the
        // next lookup.
        found->second->AddRef();
        *out = found->second;
        return FFOM_FOUND;
    }
    void NoteCreationSent(CFileFolderOperation*, const std::u16string&) override {}
    int32_t FindCreationSentTo(const std::u16string&, CFileFolderOperation**) override {
        return FFOM_NOT_FOUND;
    }
    bool IsPathPending(const WCHAR*) override { return false; }
    void SetListener(IOperationsListener*) override {}
    void AbortAll() override {}
    void ReactivateAllVaults() override {}
    void AbortVault(const std::u16string&, const std::u16string&) override {}
    bool EnableVault(const std::u16string&, const std::u16string&) override { return true; }
    HRESULT EnsureVaultContext(const std::u16string&, const std::u16string&) override {
        return S_OK;
    }
    HRESULT RemoveVaultContext(const std::u16string&, const std::u16string&) override {
        return S_OK;
    }
    void AttachSelectiveSyncSink() override {}
    HRESULT MovePendingPath(const std::u16string&, const std::u16string&, bool,
                            const std::u16string&) override {
        return S_OK;
    }
    void ClearVaultState(const std::u16string&, const std::u16string&,
                         const std::u16string&) override {}
    uint32_t GetBatchCount(const std::u16string&, uint32_t) override { return 0; }
    HRESULT RemoveFromErrorList(const std::u16string&, const std::u16string&,
                                const std::u16string&) override {
        return S_OK;
    }
    // Counts the records in pending, not the submitted changes: after three accepted changes and
    // no records it is 0.
    size_t GetPendingCount() override { return pending.size(); }
    size_t GetErrorCount() override { return 0; }
    HRESULT MovePendingOperation(const std::u16string& oldPath,
                                 const std::u16string& newPath) override {
        // The move is noted but pending keeps its keys, so FindOperation still answers under the
        // old path.
        moves.emplace_back(oldPath, newPath);
        return S_OK;
    }
    void RetargetPendingPaths(const std::u16string& oldFolder,
                              const std::u16string& newFolder) override {
        retargets.emplace_back(oldFolder, newFolder);
    }
    HRESULT ReleasePendingPath(const std::u16string&, const std::u16string&) override {
        return S_OK;
    }
    IVorObjectOwner* GetOwner() override { return nullptr; }
    HRESULT SetOwner(IVorObjectOwner*) override { return S_OK; }
    HRESULT AttachOwner(IVorObjectOwner*) override { return S_OK; }

    // Guards submitted; a test that reads it while other threads may still add must hold this.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Submitted> submitted;
    std::vector<std::pair<std::u16string, std::u16string>> moves;
    std::vector<std::pair<std::u16string, std::u16string>> retargets;
    // Keyed by the exact path. A null pointer must not be put in, as FindOperation calls AddRef on
    // what it finds.
    std::map<std::u16string, CFileFolderOperation*> pending;
    // Called first by AddOperation and FindOperation, on the caller's thread.
    std::function<void(const CFileFolderInfo&)> onAdd;
    std::function<void(const std::u16string&)> onFind;
};

}  // namespace fileopstest

#pragma GCC visibility pop
