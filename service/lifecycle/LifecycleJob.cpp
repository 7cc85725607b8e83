/*
 * Runs one reporting pass on a worker thread between SetSite and Stop. Run starts Worker, which
 * tells the site it is running, makes the pass if that report succeeds, and then sets m_finished.
 * SetSite, Run and Stop share m_lock, which Worker does not take, so Stop can wait for it while
 * holding the lock.
 */
#include "service/lifecycle/LifecycleJob.h"

#include <system_error>

#include "service/lifecycle/BVCMaster.h"

CLifecycleJob::~CLifecycleJob() {
    Stop();
}

HRESULT CLifecycleJob::QueryInterface(REFIID iid, void** out) {
    const bool known = iid == IID_IVorBase || iid == IID_IVorJob;
    return AnswerQuery(out, known ? static_cast<IVorJob*>(this) : nullptr);
}

HRESULT CLifecycleJob::SetSite(IVorJobSite* site) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_site) {
        return LIFECYCLE_E_SITE_HELD;
    }
    m_finished = false;
    m_site = site;
    if (m_site) {
        m_site->AddRef();
    }
    return S_OK;
}

HRESULT CLifecycleJob::Run() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_site) {
        return LIFECYCLE_E_BUSY;
    }
    // A finished thread stays joinable until it is joined, and assigning to a joinable std::thread
    // would end the process, so the old one is joined first.
    if (m_thread.joinable()) {
        if (!m_finished) {
            return LIFECYCLE_E_BUSY;
        }
        m_thread.join();
        m_finished = false;
    }
    try {
        m_thread = std::thread([this] { Worker(); });
    } catch (const std::system_error&) {
        return LIFECYCLE_E_THREAD;
    }
    return S_OK;
}

HRESULT CLifecycleJob::Stop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_site) {
        return LIFECYCLE_E_NO_SITE;
    }
    Cancel(0);
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_finished = false;
    m_site->Release();
    m_site = nullptr;
    return S_OK;
}

void CLifecycleJob::Worker() {
    // The site stays valid: only Stop releases it, after waiting for this.
    const HRESULT hr = m_site->ReportStatus(VOR_JOB_RUNNING, S_OK);
    if (SUCCEEDED(hr)) {
        CAdaptersFactProvider provider;
        CBVCMaster().Run(provider);
    }
    m_finished = true;
    m_site->ReportStatus(VOR_JOB_FINISHED, hr);
}
