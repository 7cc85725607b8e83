/*
 * Runs one job: a dialog shown on a thread of its own, with its progress told to a site.
 * CKALMOJobWorker::Run needs a site first, then makes a new CRunRTB and hands it a callback. The
 * runner's thread calls that callback before and after the dialog, and OnRunState turns each state
 * into a status for the site. The job and the runner each have a lock, and the runner calls back
 * with its own lock free. The exported functions at the end give the module's factory and its
 * object count.
 */
#include "jobworker/JobWorker.h"

#include "include/Preamble.h"
#include "jobworker/RTBDlg.h"
#include "platform/error/LastError.h"
#include "platform/trace/Trace.h"

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("KAJobs");

// Atomic because SetDialogRun may store it while a runner's thread loads it; it is shared by all
// runners.
std::atomic<CRunRTB::DialogRun> g_dialogRun{&CRTBDlg::ShowDialog};

}  // namespace

void CRunRTB::SetDialogRun(DialogRun run) {
    g_dialogRun = run ? run : &CRTBDlg::ShowDialog;
}

CRunRTB::~CRunRTB() {
    if (IsRunning()) {
        TraceWarning(kTrace, u"the runner is still running: waiting for it");
    }
    // The thread uses this object's members, so it has to end before they are destroyed.
    Stop(INFINITE);
}

HRESULT CRunRTB::Start(Callback callback) {
    std::lock_guard guard(m_lock);
    // Stored before the thread starts, so that Run finds it.
    m_callback = std::move(callback);
    if (IsRunning()) {
        TraceError(kTrace, u"the runner runs already");
        return E_UNEXPECTED;
    }
    if (!vxLib::CThread::Start()) {
        const DWORD error = GetLastError();
        // A system error becomes a Win32 HRESULT: error 8 gives 0x80070008. Error 0 names no
        // cause, so it becomes E_FAIL.
        const HRESULT hr = error == 0 ? E_FAIL : HRESULT(0x80070000u | (error & 0xFFFF));
        TraceError(kTrace, u"the runner's thread did not start: 0x%08X", uint32_t(hr));
        return hr;
    }
    return S_OK;
}

HRESULT CRunRTB::Cancel() {
    // Only counts. Run looks at the count once, at its beginning, so a later call does not change
    // that run.
    ++m_cancelCount;
    return S_OK;
}

DWORD CRunRTB::Run() {
    LONG one = 1;
    // True only for a count of exactly 1, which goes back to 0; 0 and 2 stay as they are and the
    // run ends as Finished. The dialog is shown either way.
    const bool cancelled = m_cancelCount.compare_exchange_strong(one, 0);
    if (cancelled) {
        TraceInfo(kTrace, u"the run was cancelled before it began");
    }
    Callback callback;
    {
        // Copied so that the callback runs without m_lock. The job holds its own lock while Start
        // takes this one; calling back under m_lock would take the two in the opposite order and
        // could deadlock.
        std::lock_guard guard(m_lock);
        callback = m_callback;
    }
    if (callback) {
        callback(Started);
    }
    g_dialogRun.load()();
    if (callback) {
        callback(cancelled ? Failed : Finished);
    }
    return cancelled ? DWORD(-1) : 0;
}

CKALMOJobWorker::~CKALMOJobWorker() {
    std::shared_ptr<CRunRTB> runner;
    {
        std::lock_guard guard(m_lock);
        runner = std::move(m_runner);
        m_site.Release();
    }
    // The runner ends outside the lock: its last report takes it.
    runner.reset();
}

HRESULT CKALMOJobWorker::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorJob;
    return AnswerQuery(out, known ? static_cast<IVorJob*>(this) : nullptr);
}

HRESULT CKALMOJobWorker::SetSite(IVorJobSite* site) {
    std::lock_guard guard(m_lock);
    if (!site) {
        return E_INVALIDARG;
    }
    m_site = site;
    return S_OK;
}

HRESULT CKALMOJobWorker::Stop() {
    std::lock_guard guard(m_lock);
    // The runner goes on, but OnRunState finds no site and reports nothing more.
    m_site.Release();
    return S_OK;
}

HRESULT CKALMOJobWorker::Run() {
    std::unique_lock guard(m_lock);
    TraceInfo(kTrace, u"Run");
    if (!m_site) {
        TraceError(kTrace, u"Run without a site");
        return E_FAIL;
    }
    // A run whose dialog is still open is not run again beside it.
    if (m_runner && m_runner->IsRunning()) {
        return E_UNEXPECTED;
    }
    // The old runner's destructor waits for its thread, so it is kept until the lock is released.
    std::shared_ptr<CRunRTB> previous = std::move(m_runner);
    m_runner = std::make_shared<CRunRTB>();
    // The plain this stays valid because the job's destructor waits for the runner. The new
    // thread's first report waits until Run releases the lock.
    const HRESULT hr = m_runner->Start([this](CRunRTB::RunState state) { OnRunState(state); });
    if (FAILED(hr)) {
        // The site is held by a reference of its own, so it can be called after the unlock even if
        // Stop releases m_site.
        vxLib::CVorPtr<IVorJobSite> site = m_site;
        guard.unlock();
        return site->ReportRunFailure(1, 4);
    }
    guard.unlock();
    previous.reset();
    return S_OK;
}

HRESULT CKALMOJobWorker::Cancel(DWORD) {
    TraceInfo(kTrace, u"Cancel");
    std::lock_guard guard(m_lock);
    if (m_runner) {
        m_runner->Cancel();
    }
    return S_OK;
}

void CKALMOJobWorker::OnRunState(CRunRTB::RunState state) {
    // The starting value serves the Failed state, which adds only the result.
    LONG status = VOR_JOB_FAILED;
    HRESULT result = S_OK;
    switch (state) {
        case CRunRTB::Started:
            status = VOR_JOB_RUNNING;
            break;
        case CRunRTB::Finished:
            status = VOR_JOB_FINISHED;
            break;
        case CRunRTB::Failed:
            result = E_FAIL;
            break;
    }
    TraceInfo(kTrace, u"status %d", int32_t(status));
    std::lock_guard guard(m_lock);
    if (m_site && FAILED(m_site->ReportStatus(status, result))) {
        TraceWarning(kTrace, u"the site did not take the status");
    }
}

}  // namespace NS_TARVO

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out || objectId != NS_TARVO::CLSID_KALMOJobWorker) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    return CreateFactoryOf<NS_TARVO::CKALMOJobWorker>(out);
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
