// CPanefeedProvider: the per-path sync-state provider. Every operation builds
// one request, makes one call on the service's UI-provider channel and copies
// what the caller needs out of the reply; the members are the connection, the
// navigation cursor and the request context.
#pragma once

#include <mutex>
#include <string>

#include "include/ModuleLoader.h"
#include "include/VorBaseImpl.h"
#include "vxlib/Include/Panefeed.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

// Every call from a file manager's thread is bounded: a service that hangs
// costs the caller this long at most.
inline constexpr DWORD kPanefeedConnectTimeoutMs = 2000;
inline constexpr DWORD kPanefeedCallTimeoutMs = 5000;

class CPanefeedProvider final : public IPanefeedProvider, public IVorBaseImpl {
public:
    CPanefeedProvider() = default;
    ~CPanefeedProvider() override;
    HRESULT FinalConstruct() override { return VOR_S_OK; }

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Connect() override;
    HRESULT Disconnect() override;
    HRESULT SetContext(const WCHAR* accountId, const WCHAR* vaultId) override;
    HRESULT GetIdByPath(const WCHAR* path, int64_t* id) override;
    HRESULT GetRowById(int64_t id, IVorDataObject** row) override;
    HRESULT HasRow(int64_t id, uint8_t* found) override;
    HRESULT GoToRoot(int64_t* id) override;
    HRESULT GoToParent(int64_t* id) override;
    HRESULT SetCurrentId(int64_t id) override;
    HRESULT IsAtRoot(uint8_t* atRoot) override;
    HRESULT GetLocalChildren(IVorIndexValueCollection** list) override;
    HRESULT GetServerChildren(IVorIndexValueCollection** list) override;
    HRESULT SubmitSelection(IVorBase* choices) override;
    HRESULT GetPathState(const WCHAR* path, int32_t* state) override;
    HRESULT GetRecentItems(int32_t count, IVorIndexValueCollection** list) override;

    // Where Connect gets the IPC object from (tests); null restores vxIPC.dll
    // from the runtime folder.
    using IpcSource = HRESULT (*)(IVorIpc** out);
    static void SetIpcSource(IpcSource source);

private:
    struct Context {
        std::u16string sid;
        std::u16string account;
        std::u16string vault;
        int64_t currentId = 0;
    };
    Context CopyContext();
    // A request holding the SID and the vault (keys 0 and 2).
    HRESULT ScopedRequest(const Context& context, vxLib::CVorPtr<IVorDataObject>& request);
    // One call. A call that succeeds without a reply object is a failure
    // (E_FAIL): the caller would otherwise read an answer that never came.
    HRESULT Call(REFGUID command, IVorDataObject* request, vxLib::CVorPtr<IVorDataObject>& reply);
    int64_t CurrentId();
    // A scoped request with the id under key, sent.
    HRESULT CallWithId(REFGUID command, DWORD key, int64_t id,
                       vxLib::CVorPtr<IVorDataObject>& reply);
    HRESULT ReadId(IVorDataObject* reply, DWORD key, int64_t& id);
    HRESULT ReadList(IVorDataObject* reply, IVorIndexValueCollection** list);
    HRESULT ListCall(REFGUID command, IVorIndexValueCollection** list);
    // GoToParent and IsAtRoot: the current row's parent.
    HRESULT QueryParent(int64_t& parent);

    std::mutex m_lock;
    CModuleLoader m_ipcLoader;
    vxLib::CVorPtr<IVorIpc> m_ipc;
    vxLib::CVorPtr<IVorIpcChannel> m_channel;
    int64_t m_currentId = 0;
    std::u16string m_sid;
    std::u16string m_account;
    std::u16string m_vault;
};

#pragma GCC visibility pop
