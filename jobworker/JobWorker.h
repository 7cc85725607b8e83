// The job worker module: the problem-report job that the runtime's job
// manager runs. Its run shows the problem-report dialog on a thread of its
// own and reports the job's progress to the manager's site.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr CLSID CLSID_KALMOJobWorker = MakeGuid("{06C52211-328C-48C0-B160-907F786965FC}");

// The runner: one per Run, showing the dialog on its thread.
class CRunRTB final : public vxLib::CThread {
public:
    enum RunState : int32_t { Started = 0, Finished = 1, Failed = 2 };
    using Callback = std::function<void(RunState)>;
    // What the runner shows; tests give their own.
    using DialogRun = bool (*)();

    CRunRTB() = default;
    ~CRunRTB() override;

    HRESULT Start(Callback callback);
    HRESULT Cancel();

    static void SetDialogRun(DialogRun run);

protected:
    DWORD Run() override;

private:
    std::mutex m_lock;
    std::atomic<LONG> m_cancelCount{0};
    Callback m_callback;
};

class CKALMOJobWorker final : public IVorJob, public IVorBaseImpl {
public:
    CKALMOJobWorker() = default;
    ~CKALMOJobWorker() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT SetSite(IVorJobSite* site) override;
    HRESULT Stop() override;
    HRESULT Run() override;
    HRESULT Cancel(DWORD value) override;
    HRESULT Reserved7(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved8(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved9(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

    void OnRunState(CRunRTB::RunState state);

private:
    std::recursive_mutex m_lock;
    vxLib::CVorPtr<IVorJobSite> m_site;
    std::shared_ptr<CRunRTB> m_runner;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
