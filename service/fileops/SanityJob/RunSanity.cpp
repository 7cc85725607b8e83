/*
 * Checks the local cache for inconsistent rows on a background thread and has the service
 * synchronise again when some turn up, while a job site hears of the progress. CSanityJobWorker
 * faces the job manager: SetSite must come before RunWith, which makes a fresh CRunSanity and
 * starts it. CRunSanity::Run passes through CanRun, the start request, CheckCache, perhaps a full
 * sync with a second check, and the end request. Its states travel back through the callback to
 * OnRunState and on to the site. Each class has its own m_lock; where both are held, the worker's
 * is taken first.
 */
#include "service/fileops/SanityJob/RunSanity.h"

#include "include/CatchConvention.h"
#include "include/Preamble.h"
#include "include/StatReporterHelper.h"
#include "include/TarvoUtils.h"
#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"
#include "service/core/ServiceObjects.h"
#include "vxlib/Include/VorNodeBank.h"
#include "vxlib/Runtime/vxErrorReport.h"
#include "vxlib/Source/vxVorPtr.h"

using namespace NS_TARVO_UTILS;

namespace NS_TARVO {

namespace {

const TraceSource kTrace = RegisterTraceSource("SanityJob");
constexpr const WCHAR* kSourceFile = u"SanityJob\\RunSanity";

void ReportFailure(HRESULT code) {
    void* site = nullptr;
    GetCallerAddress(&site);
    vxLib::CErrorReport report;
    report.Report(site, code, 0);
}

}  // namespace

// --- CRunSanity -------------------------------------------------------------

CRunSanity::~CRunSanity() {
    // The run uses this object's members: it ends before they go.
    CThread::Stop(INFINITE);
}

HRESULT CRunSanity::Start(StateCallback callback) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (IsRunning()) {
        return E_UNEXPECTED;
    }
    // Set before the thread starts, because the new run may read it in ReportState at once.
    m_callback = std::move(callback);
    if (!CThread::Start()) {
        const DWORD error = GetLastError();
        // An error of 0 would turn into S_OK and pass for a started run, so E_FAIL stands in for
        // it.
        return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
    }
    return S_OK;
}

void CRunSanity::RequestCancel() {
    // Raised before the lock is taken, so the run can see the cancellation even while this call
    // still waits for m_lock.
    ++m_cancelCount;
    std::lock_guard<std::mutex> lock(m_lock);
    SetEvent(GetStopEvent());
}

// Asking also consumes: after three requests the exchange returns 3 and leaves 0, so the next call
// depends on IsStopRequested alone. Act on a true result at once instead of asking again.
bool CRunSanity::TakeCancellation() {
    // Every cancellation counts, however many came; all of them are taken.
    if (m_cancelCount.exchange(0) > 0 || IsStopRequested()) {
        TraceInfo(kTrace, u"the sanity run was cancelled");
        return true;
    }
    return false;
}

DWORD CRunSanity::Run() {
    m_outcome = kSanityCacheNotOpened;
    bool done = false;
    // A run refused here has sent no start request and so sends no end request either. It reports
    // Failed without a Started before it.
    if (!TakeCancellation() && CanRun()) {
        ReportState(RunState::Started);
        SendRequest(kRequestStart);
        std::vector<int32_t> problems;
        // A cancellation that came while the service took the start ends the
        // run before the check (the outcome stays 0).
        const CacheState state = TakeCancellation() ? CacheState::NotChecked : CheckCache(problems);
        if (state == CacheState::NotOpened) {
            m_outcome = kSanityCheckNotOpened;
            done = true;
        } else if (state == CacheState::Clean) {
            m_outcome = kSanityClean;
            done = true;
        } else if (state == CacheState::Problems && !TakeCancellation()) {
            // With 2 problems found, the count 2 is reported, a full sync is requested and the
            // cache is checked again: a clean result gives outcome 7, anything else 8, and both
            // end as Finished. A cancellation taken just before this skips the sync, leaves the
            // outcome at 0 and ends as Failed.
            CStatReporterHelper::ReportSanityIssueCountStat(uint32_t(problems.size()));
            SendRequest(kRequestFullSync);
            // CheckCache judges by whether the list is empty, so entries of the first check must
            // not be carried into the second.
            problems.clear();
            m_outcome =
                CheckCache(problems) == CacheState::Clean ? kSanityRepaired : kSanityNotRepaired;
            done = true;
        }
        // The service leaves its sanity pass only when told, cancelled or not.
        SendRequest(kRequestEnd);
    }
    CStatReporterHelper::ReportSanityResultStat(m_outcome);
    ReportState(done ? RunState::Finished : RunState::Failed);
    return 0;
}

// Each refusal with a code of its own stores it in m_outcome before returning false. A cache that
// does not open and a missing operations manager store none, so the 0 set by Run stands for both.
bool CRunSanity::CanRun() {
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, false, [&]() {
        if (!IsNetworkUp()) {
            TraceInfo(kTrace, u"no sanity run: the network is down");
            m_outcome = kSanityNetworkDown;
            return false;
        }
        if (IsSyncPaused()) {
            TraceInfo(kTrace, u"no sanity run: synchronization is paused");
            m_outcome = kSanityPaused;
            return false;
        }
        vxLib::CVorPtr<IVorNodeBank> cache;
        if (SUCCEEDED(CServiceObjects::GetNodeBank(&cache)) && cache) {
            if (cache->Open() != NODEBANK_SUCCESS) {
                TraceInfo(kTrace, u"no sanity run: the cache does not open");
                return false;
            }
            if (cache->HasSelectiveSyncRows()) {
                TraceInfo(kTrace, u"no sanity run: folders are excluded from sync");
                m_outcome = kSanitySelectiveSync;
                return false;
            }
        }
        vxLib::CVorPtr<IFileFolderOperationsManager> manager;
        const HRESULT hr = CServiceObjects::GetOperationsManager(&manager);
        if (FAILED(hr) || !manager) {
            TraceError(kTrace, u"no sanity run: no operations manager: 0x%08X", uint32_t(hr));
            return false;
        }
        // Pending operations hold the run back only while none has failed: 3 pending with 0 errors
        // refuses it, 3 pending with 1 error lets it go on.
        if (manager->GetPendingCount() != 0 && manager->GetErrorCount() == 0) {
            TraceInfo(kTrace, u"no sanity run: operations are pending");
            m_outcome = kSanityOperationsPending;
            return false;
        }
        return true;
    });
}

CRunSanity::CacheState CRunSanity::CheckCache(std::vector<int32_t>& problems) {
    vxLib::CVorPtr<IVorNodeBank> cache;
    if (FAILED(CServiceObjects::GetNodeBank(&cache)) || !cache) {
        return CacheState::Clean;
    }
    if (cache->Open() != NODEBANK_SUCCESS) {
        TraceError(kTrace, u"the cache could not be opened for the check");
        return CacheState::NotOpened;
    }
    const HRESULT hr = cache->FindAnomalies(problems);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the cache check failed: 0x%08X", uint32_t(hr));
        return CacheState::Clean;
    }
    return problems.empty() ? CacheState::Clean : CacheState::Problems;
}

HRESULT CRunSanity::SendRequest(uint32_t kind) {
    // Indexed by RequestKind, so the order must follow the enum: 0 start, 1 full sync, 2 end. A
    // new kind needs an entry here and a new upper bound in the check below.
    static constexpr const GUID* kCommands[] = {&kCmdSanityJobStart, &kCmdRunFullSync,
                                                &kCmdSanityJobEnd};
    if (kind > kRequestEnd) {
        TraceError(kTrace, u"unknown sanity request %u", kind);
        return E_INVALIDARG;
    }
    return CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() -> HRESULT {
        vxLib::CVorPtr<IVorDataObject> request;
        std::u16string sid;
        HRESULT hr = GetProcessUserSid(sid);
        if (FAILED(hr) || !CreateDataObject(&request) ||
            !request->SetStringW(kKeyUserSid, sid.c_str())) {
            TraceError(kTrace, u"sanity request %u not built: 0x%08X", kind, uint32_t(hr));
            // The user's SID may have been read while the data object could not be made or filled;
            // hr is then still a success code and must not be returned as the result.
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
        }
        vxLib::CVorPtr<IVorDataObject> reply;
        hr = SendToServerChannel(*kCommands[kind], request, &reply);
        if (FAILED(hr)) {
            TraceError(kTrace, u"sanity request %u failed: 0x%08X", kind, uint32_t(hr));
        }
        return hr;
    });
}

void CRunSanity::ReportState(RunState state) {
    StateCallback callback;
    {
        // The callback is copied and called without this lock. It takes the worker's lock, under
        // which RunWith and Cancel take this one, so calling it from inside could deadlock.
        std::lock_guard<std::mutex> lock(m_lock);
        callback = m_callback;
    }
    if (callback) {
        callback(state);
    }
}

// --- CSanityJobWorker -------------------------------------------------------

CSanityJobWorker::~CSanityJobWorker() {
    std::unique_ptr<CRunSanity> runner;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        runner = std::move(m_runner);
    }
    // The run reports under the lock: wait for it without holding it.
    runner.reset();
    // Released only after the runner is gone, since its last reports still go through m_site.
    if (m_site) {
        m_site->Release();
    }
}

HRESULT CSanityJobWorker::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorJob || iid == IID_IVorJobEx;
    return AnswerQuery(out, known ? static_cast<IVorJobEx*>(this) : nullptr);
}

HRESULT CSanityJobWorker::SetSite(IVorJobSite* site) {
    if (!site) {
        return E_INVALIDARG;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // The new reference is taken before the old one is dropped, so setting the same site again
    // cannot release its last reference in between.
    site->AddRef();
    if (m_site) {
        m_site->Release();
    }
    m_site = site;
    return S_OK;
}

// Only lets go of the site; a run under way goes on, and OnRunState drops its later reports.
// RunWith fails until SetSite is called again.
HRESULT CSanityJobWorker::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
    return S_OK;
}

HRESULT CSanityJobWorker::Cancel(DWORD) {
    TraceInfo(kTrace, u"cancel requested");
    std::lock_guard<std::mutex> lock(m_lock);
    // A finished runner stays here until the next RunWith, so a late cancel reaches only that old
    // object and does not touch the next run.
    if (m_runner) {
        m_runner->RequestCancel();
    }
    return S_OK;
}

// S_OK means only that the thread was started; the result comes later through OnRunState. The lock
// is held throughout, so the run's Started report waits until this call returns. When the start
// fails, the caller gets the site's answer to the failure report.
HRESULT CSanityJobWorker::RunWith(DWORD) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_site) {
        TraceError(kTrace, u"RunWith without a site");
        return E_FAIL;
    }
    HRESULT hr = E_UNEXPECTED;
    // A run still going keeps its runner: replacing it would wait here for a
    // thread whose reports need this lock.
    if (!m_runner || !m_runner->IsRunning()) {
        hr = CallRecordingFailures(kTrace, kSourceFile, __LINE__, E_OUTOFMEMORY, [&]() {
            m_runner = std::make_unique<CRunSanity>();
            // Capturing the bare pointer relies on the destructor, which ends the run before the
            // worker's members go.
            return m_runner->Start([this](CRunSanity::RunState state) { OnRunState(state); });
        });
    }
    if (SUCCEEDED(hr)) {
        return S_OK;
    }
    TraceError(kTrace, u"the sanity run did not start: 0x%08X", uint32_t(hr));
    ReportFailure(hr);
    return m_site->ReportRunFailure(1, 1);
}

void CSanityJobWorker::OnRunState(CRunSanity::RunState state) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_site) {
        return;
    }
    HRESULT hr = S_OK;
    // Failed also covers runs that were refused or cancelled, while Finished includes a run whose
    // rows were not repaired; the exact outcome goes only into the statistic.
    switch (state) {
        case CRunSanity::RunState::Started:
            hr = m_site->ReportStatus(VOR_JOB_RUNNING, S_OK);
            break;
        case CRunSanity::RunState::Finished:
            hr = m_site->ReportStatus(VOR_JOB_FINISHED, S_OK);
            break;
        case CRunSanity::RunState::Failed:
            hr = m_site->ReportStatus(VOR_JOB_FAILED, E_FAIL);
            break;
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"status report failed: 0x%08X", uint32_t(hr));
    }
}

}  // namespace NS_TARVO
