// The sanity job: on behalf of the job manager it looks for inconsistent rows
// in the local cache and, when it finds some, has the service run a full
// synchronization and looks again. The run happens on a thread of its own,
// talks to the service over its command channel and ends with a usage
// statistic of its outcome.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_SanityJob = MakeGuid("{A14C009E-AFCE-47B8-A5B3-CC9DC10D0BCC}");

// The service's commands around a sanity pass.
inline constexpr GUID kCmdSanityJobStart = MakeGuid("{6F02DB45-CC41-4982-8910-7A7F9031E3A9}");
inline constexpr GUID kCmdRunFullSync = MakeGuid("{F1869F8E-BAE4-435C-AB7E-3F5DBDE52366}");
inline constexpr GUID kCmdSanityJobEnd = MakeGuid("{7CD34B87-E3B7-417E-88FC-3D8485E0367E}");

namespace NS_TARVO {

// The outcome of a run, as usage statistic 7 reports it.
enum SanityOutcome : uint32_t {
    kSanityCacheNotOpened = 0,
    kSanityNetworkDown = 1,
    kSanityPaused = 2,
    kSanitySelectiveSync = 3,
    kSanityOperationsPending = 4,
    kSanityCheckNotOpened = 5,
    kSanityClean = 6,
    kSanityRepaired = 7,
    kSanityNotRepaired = 8,
};

class CRunSanity final : public vxLib::CThread {
public:
    enum class RunState { Started = 0, Finished = 1, Failed = 2 };
    using StateCallback = std::function<void(RunState)>;
    // What the check of the cache found.
    enum class CacheState { NotOpened, Problems, Clean, NotChecked };
    // The request kinds sent to the service.
    enum RequestKind : uint32_t { kRequestStart = 0, kRequestFullSync = 1, kRequestEnd = 2 };

    CRunSanity() = default;
    ~CRunSanity() override;

    // Stores the callback and starts the thread: 0x8000FFFF while the thread
    // runs, the HRESULT of the system's error when it cannot be made.
    HRESULT Start(StateCallback callback);
    // Counts a cancellation and asks the thread to stop; the run looks at it
    // before each of its steps.
    void RequestCancel();
    uint32_t GetOutcome() const { return m_outcome.load(); }

protected:
    DWORD Run() override;

private:
    bool TakeCancellation();
    bool CanRun();
    CacheState CheckCache(std::vector<int32_t>& problems);
    HRESULT SendRequest(uint32_t kind);
    void ReportState(RunState state);

    std::mutex m_lock;
    std::atomic<int32_t> m_cancelCount{0};
    StateCallback m_callback;
    std::atomic<uint32_t> m_outcome{kSanityCacheNotOpened};
};

// The job object the job manager drives: one table that answers both job
// interfaces.
class CSanityJobWorker final : public IVorJobEx, public IVorBaseImpl {
public:
    ~CSanityJobWorker() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT SetSite(IVorJobSite* site) override;
    HRESULT Stop() override;
    HRESULT Run() override { return E_NOTIMPL; }
    HRESULT Cancel(DWORD value) override;
    HRESULT Reserved7(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved8(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved9(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    // Starts a run; a run still going is not replaced (its start fails).
    HRESULT RunWith(DWORD value) override;
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    void OnRunState(CRunSanity::RunState state);

private:
    std::mutex m_lock;
    IVorJobSite* m_site = nullptr;
    std::unique_ptr<CRunSanity> m_runner;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
