// The runtime's job manager: runs one job at a time, created by object id
// through the process's object manager, and records the status the job
// reports to the manager's site.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/SettingsAccess.h"
#include "include/VorBaseImpl.h"
#include "platform/handles/Handles.h"
#include "platform/trace/Trace.h"
#include "vxlib/Include/VorJob.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("vxJobMgr");

// The object that runs the job: the one the installation registered for the
// job id, else the job id itself.
CLSID JobObjectOf(REFCLSID jobId) {
    const std::u16string key = std::u16string(kJobRegistrationsKey) + u"\\" + GuidToString(jobId);
    CSettingsAccess settings;
    std::u16string registered;
    if (FAILED(settings.GetString(key.c_str(), kJobObjectValue, registered))) {
        return jobId;
    }
    const std::optional<GUID> objectId = GuidFromString(registered);
    if (!objectId) {
        TraceError(kTrace, u"job %s: not an object id: %s", GuidToString(jobId).c_str(),
                   registered.c_str());
        return jobId;
    }
    return *objectId;
}

class CJobManager;

// The site a job reports to. It is an object of its own, so that the job's
// reference on it does not keep the manager alive: the manager detaches it
// when it goes, and later reports find no manager.
class CJobSite final : public IVorJobSite, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        bool known = iid == IID_IVorBase || iid == IID_IVorJobSite;
        return AnswerQuery(out, known ? static_cast<IVorJobSite*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT ReportStatus(LONG status, HRESULT result) override;
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT ReportRunFailure(DWORD first, DWORD second) override;

    void Attach(CJobManager* manager) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_manager = manager;
    }

private:
    std::mutex m_lock;  // held while a report reaches the manager
    CJobManager* m_manager = nullptr;
};

// The threads that let go of jobs still running when their manager went. Each
// stops and releases its job, then drops the site that kept this module
// loaded. The module's unload joins them: by then each has dropped the site
// and only returns, so none runs code of an unloaded module. At process exit a
// thread still waiting for its job is left to the exit.
class CLettingGo {
public:
    ~CLettingGo() {
        std::lock_guard<std::mutex> guard(m_lock);
        for (Thread& thread : m_threads) {
            if (*thread.jobReleased) {
                thread.thread.join();
            } else {
                thread.thread.detach();
            }
        }
    }

    bool Start(IVorJob* job, CJobSite* site) {
        std::lock_guard<std::mutex> guard(m_lock);
        JoinFinishedLocked();
        auto jobReleased = std::make_shared<std::atomic<bool>>(false);
        try {
            m_threads.push_back({std::thread([job, site, jobReleased] {
                                     job->Stop();
                                     job->Release();
                                     *jobReleased = true;
                                     site->Release();
                                 }),
                                 jobReleased});
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

private:
    struct Thread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> jobReleased;
    };

    void JoinFinishedLocked() {
        for (auto it = m_threads.begin(); it != m_threads.end();) {
            if (!*it->jobReleased) {
                ++it;
                continue;
            }
            it->thread.join();
            it = m_threads.erase(it);
        }
    }

    std::mutex m_lock;
    std::vector<Thread> m_threads;
};

CLettingGo g_lettingGo;

class CJobManager final : public IVorJobManager, public IVorBaseImpl {
public:
    CJobManager() : m_ended(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~CJobManager() override {
        if (m_ended) {
            CloseHandle(m_ended);
        }
    }

    HRESULT FinalConstruct() override {
        if (!m_ended) {
            return VOR_E_OUTOFMEMORY;
        }
        HRESULT hr = CreateModuleObject(&m_site);
        if (SUCCEEDED(hr)) {
            m_site->Attach(this);
        }
        return hr;
    }

    // The job keeps running after the manager goes; it reports to no one.
    // A job that still runs (a dialog the user has open) is let go on a thread
    // of its own: its last release waits for its run, and the caller, often a
    // UI thread, must not.
    void FinalRelease() override {
        if (m_site) {
            m_site->Attach(nullptr);
        }
        if (IsEnded() || !LetGoOfRunningJob()) {
            LetGoOfJob();
        }
        if (m_site) {
            m_site->Release();
            m_site = nullptr;
        }
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        bool known = iid == IID_IVorBase || iid == IID_IVorJobManager;
        return AnswerQuery(out, known ? static_cast<IVorJobManager*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT SetJobId(REFCLSID jobId) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_jobId = jobId;
        m_hasJobId = true;
        return S_OK;
    }

    HRESULT StartJob() override {
        CLSID jobId{};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_hasJobId) {
                return E_INVALIDARG;
            }
            if (m_job && !IsEnded()) {
                TraceError(kTrace, u"a job is still running");
                return E_UNEXPECTED;
            }
            jobId = m_jobId;
        }
        LetGoOfJob();  // the previous job has ended
        jobId = JobObjectOf(jobId);

        IVorJob* job = nullptr;
        IVorObjectManager* manager = GetObjectManager();
        HRESULT hr = manager
                         ? manager->CreateObject(jobId, IID_IVorJob, reinterpret_cast<void**>(&job))
                         : VOR_E_INVALIDARG;
        if (FAILED(hr)) {
            TraceError(kTrace, u"cannot create job %s: 0x%08X", GuidToString(jobId).c_str(),
                       uint32_t(hr));
            return FactoryResultToHResult(hr);
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_job) {  // another caller started one meanwhile
                job->Release();
                return E_UNEXPECTED;
            }
            m_job = job;
            std::lock_guard<std::mutex> status(m_statusLock);
            m_status = 0;
            m_result = S_OK;
            ResetEvent(m_ended);
        }
        hr = job->SetSite(m_site);
        if (SUCCEEDED(hr)) {
            IVorJobEx* extended = nullptr;
            if (SUCCEEDED(
                    job->QueryInterface(IID_IVorJobEx, reinterpret_cast<void**>(&extended)))) {
                hr = extended->RunWith(0);
                extended->Release();
            } else {
                hr = job->Run();
            }
        }
        if (FAILED(hr)) {
            TraceError(kTrace, u"job did not start: 0x%08X", uint32_t(hr));
            RecordStatus(VOR_JOB_FAILED, hr);
            LetGoOfJob();
        }
        return hr;
    }

    HRESULT CancelJob() override {
        IVorJob* job = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_job || IsEnded()) {
                return S_FALSE;
            }
            job = m_job;
            job->AddRef();
        }
        HRESULT hr = job->Cancel(0);
        job->Release();
        return hr;
    }

    LONG GetJobStatus(HRESULT* result) override {
        std::lock_guard<std::mutex> guard(m_statusLock);
        if (result) {
            *result = m_result;
        }
        return m_status;
    }

    bool WaitForJobEnd(DWORD timeoutMs) override {
        return WaitForSingleObject(m_ended, timeoutMs) == WAIT_OBJECT_0;
    }

    void RecordStatus(LONG status, HRESULT result) {
        std::lock_guard<std::mutex> guard(m_statusLock);
        m_status = status;
        m_result = result;
        if (status == VOR_JOB_FINISHED || status == VOR_JOB_FAILED) {
            SetEvent(m_ended);
        }
    }

private:
    bool IsEnded() {
        std::lock_guard<std::mutex> guard(m_statusLock);
        return m_status == VOR_JOB_FINISHED || m_status == VOR_JOB_FAILED;
    }

    // Stops and releases the held job, on the caller's thread: never one of
    // the job's own, which report and do not call the manager.
    void LetGoOfJob() {
        IVorJob* job = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            job = m_job;
            m_job = nullptr;
        }
        if (job) {
            job->Stop();
            job->Release();
        }
    }

    // The site, a live object of this module, keeps the module loaded until
    // the thread has let go of the job.
    bool LetGoOfRunningJob() {
        IVorJob* job = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            job = m_job;
            m_job = nullptr;
        }
        if (!job) {
            return true;
        }
        m_site->AddRef();
        if (g_lettingGo.Start(job, m_site)) {
            return true;
        }
        TraceError(kTrace, u"no thread to let go of the running job: waiting for it here");
        m_site->Release();
        std::lock_guard<std::mutex> guard(m_lock);
        m_job = job;
        return false;
    }

    std::mutex m_lock;  // the job id and the job
    CLSID m_jobId{};
    bool m_hasJobId = false;
    IVorJob* m_job = nullptr;
    CJobSite* m_site = nullptr;
    std::mutex m_statusLock;
    LONG m_status = 0;
    HRESULT m_result = S_OK;
    HANDLE m_ended;  // manual reset: set at the job's end
};

HRESULT CJobSite::ReportStatus(LONG status, HRESULT result) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_manager) {
        return E_UNEXPECTED;
    }
    m_manager->RecordStatus(status, result);
    return S_OK;
}

HRESULT CJobSite::ReportRunFailure(DWORD first, DWORD second) {
    TraceError(kTrace, u"job run could not start (%lu, %lu)", first, second);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_manager) {
        m_manager->RecordStatus(VOR_JOB_FAILED, E_FAIL);
    }
    // The job returns this from its start, so the start reports the failure.
    return E_FAIL;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorJobManager) {
        return CreateFactoryOf<CJobManager>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
