// The lifecycle job: the job manager's way to run one lifecycle pass on a
// thread of its own. The site hears 1 when the pass starts and 4 when it
// ends, the latter with the result of the first report, never the pass's.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorJob.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_LifecycleJob = MakeGuid("{5903243D-C671-4F49-97B7-9FB3CF858A61}");
inline constexpr HRESULT LIFECYCLE_E_SITE_HELD = HRESULT(0x80047BDDu);
inline constexpr HRESULT LIFECYCLE_E_NO_SITE = HRESULT(0x80047BDEu);
inline constexpr HRESULT LIFECYCLE_E_BUSY = HRESULT(0x80047BDFu);
inline constexpr HRESULT LIFECYCLE_E_THREAD = HRESULT(0x80047610u);

class CLifecycleJob final : public IVorJob, public IVorBaseImpl {
public:
    ~CLifecycleJob() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // A second site is refused; the first stays.
    HRESULT SetSite(IVorJobSite* site) override;
    // Waits for the pass in progress, then lets go of the site.
    HRESULT Stop() override;
    // Starts one pass and returns at once; refused while one runs.
    HRESULT Run() override;
    HRESULT Cancel(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved7(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved8(DWORD) override { return E_NOTIMPL; }
    HRESULT Reserved9(DWORD, DWORD, DWORD) override { return E_NOTIMPL; }
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }

private:
    void Worker();

    std::mutex m_lock;
    IVorJobSite* m_site = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
};

#pragma GCC visibility pop
