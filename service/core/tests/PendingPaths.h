// Stand-ins of the service's objects that the UI-provider channel asks: the
// operations manager as it sees it (pending paths and the listener), and a
// global-event manager that raises nothing.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "runtime/ipc/tests/IpcTestSupport.h"
#include "service/core/ServiceObjects.h"
#include "service/core/UIProviderProxy.h"
#include "vxlib/Include/FileFolderOperationsManager.h"
#include "vxlib/Include/VorGlobalEvents.h"

namespace coretest {

// Pending paths and the listener; nothing else is asked of it.
class CPendingPaths final : public IFileFolderOperationsManager {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    bool IsPathPending(const WCHAR* path) override {
        std::lock_guard guard(lock);
        return pending.count(path) != 0;
    }
    void SetListener(IOperationsListener* given) override {
        std::lock_guard guard(lock);
        listener = given;
    }
    int32_t AddOperation(const CFileFolderInfo&) override { return FFOM_REJECTED; }
    int32_t OnCommandComplete(CFileFolderOperation*, uint8_t, HANDLE) override { return 0; }
    int32_t FindOperation(const std::u16string&, CFileFolderOperation**) override {
        return FFOM_NOT_FOUND;
    }
    void NoteCreationSent(CFileFolderOperation*, const std::u16string&) override {}
    int32_t FindCreationSentTo(const std::u16string&, CFileFolderOperation**) override {
        return FFOM_NOT_FOUND;
    }
    void AbortAll() override {}
    void ReactivateAllVaults() override {}
    void AbortVault(const std::u16string&, const std::u16string&) override {}
    bool EnableVault(const std::u16string&, const std::u16string&) override { return false; }
    HRESULT EnsureVaultContext(const std::u16string&, const std::u16string&) override {
        return E_NOTIMPL;
    }
    HRESULT RemoveVaultContext(const std::u16string&, const std::u16string&) override {
        return E_NOTIMPL;
    }
    void AttachSelectiveSyncSink() override {}
    HRESULT MovePendingPath(const std::u16string&, const std::u16string&, bool,
                            const std::u16string&) override {
        return E_NOTIMPL;
    }
    void ClearVaultState(const std::u16string&, const std::u16string&,
                         const std::u16string&) override {}
    uint32_t GetBatchCount(const std::u16string&, uint32_t) override { return 0; }
    HRESULT RemoveFromErrorList(const std::u16string&, const std::u16string&,
                                const std::u16string&) override {
        return E_NOTIMPL;
    }
    size_t GetPendingCount() override { return 0; }
    size_t GetErrorCount() override { return 0; }
    HRESULT MovePendingOperation(const std::u16string&, const std::u16string&) override {
        return E_NOTIMPL;
    }
    void RetargetPendingPaths(const std::u16string&, const std::u16string&) override {}
    HRESULT ReleasePendingPath(const std::u16string&, const std::u16string&) override {
        return E_NOTIMPL;
    }
    IVorObjectOwner* GetOwner() override { return nullptr; }
    HRESULT SetOwner(IVorObjectOwner*) override { return S_OK; }
    HRESULT AttachOwner(IVorObjectOwner*) override { return S_OK; }

    std::mutex lock;
    std::set<std::u16string> pending;
    IOperationsListener* listener = nullptr;
};

// Takes no event: the tests that use it look at answers, not broadcasts.
class CNoEvents final : public IVorGlobalEventManager {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateEvent(REFGUID, uint32_t, IVorDataObject*, IVorGlobalEvent**) override {
        return E_NOTIMPL;
    }
    HRESULT RaiseSync(IVorGlobalEvent*, DWORD) override { return E_NOTIMPL; }
    HRESULT RaiseAsync(IVorGlobalEvent*) override { return E_NOTIMPL; }
    HRESULT Subscribe(REFGUID, DWORD, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT Unsubscribe(REFGUID, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT UnsubscribeAll() override { return E_NOTIMPL; }
};

// Makes cache and manager the service's objects and a proxy of the channel
// over them, with the runtime's IPC object (kept in ipc) and events; null
// when either cannot be made. The caller starts, stops and releases it.
inline CUIProviderProxy* MakeTestProxy(IVorNodeBank* cache, IFileFolderOperationsManager* manager,
                                       IVorGlobalEventManager* events,
                                       vxLib::CVorPtr<IVorIpc>& ipc) {
    CServiceObjects::SetNodeBank(cache);
    CServiceObjects::SetOperationsManager(manager);
    CUIProviderProxy* proxy = nullptr;
    ipc = ipctest::LoadIpc();
    if (!ipc || FAILED(CUIProviderProxy::Create(&proxy))) {
        return nullptr;
    }
    proxy->UseIpc(ipc);
    proxy->UseEventManager(events);
    return proxy;
}

}  // namespace coretest
