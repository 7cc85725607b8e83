// Jobs of the runtime's job manager: the job interface that job objects
// answer, the site through which they report their status, and the job
// manager's own interface.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr IID IID_IVorJob = MakeGuid("{3337777B-3DC7-4654-8510-9B7F8E6D2686}");
inline constexpr IID IID_IVorJobEx = MakeGuid("{4A14461C-5877-471D-A67F-EB761E705F0D}");
inline constexpr IID IID_IVorJobSite = MakeGuid("{7C0D2E55-41A8-4B3F-9E62-0B5D3A9F1C47}");
// The job manager's object id is also its interface id.
inline constexpr CLSID CLSID_VorJobManager = MakeGuid("{587B391C-FE8A-40F7-8A41-564642473593}");
inline constexpr IID IID_IVorJobManager = CLSID_VorJobManager;
// Where an installation registers the jobs started by a job id of their own:
// "<key>\{job id}" holds the id of the object that runs the job as a string.
// Any other job id is the id of its job object.
inline constexpr const WCHAR* kJobRegistrationsKey = u"VxClient\\JOBID";
inline constexpr const WCHAR* kJobObjectValue = u"ObjectId";

// The states a job reports to its site.
inline constexpr LONG VOR_JOB_RUNNING = 1;
inline constexpr LONG VOR_JOB_FAILED = 3;
inline constexpr LONG VOR_JOB_FINISHED = 4;

struct IVorJobSite : IVorBase {
    virtual HRESULT Reserved3() = 0;
    virtual HRESULT ReportStatus(LONG status, HRESULT result) = 0;
    virtual HRESULT Reserved5() = 0;
    virtual HRESULT Reserved6() = 0;
    virtual HRESULT Reserved7() = 0;
    virtual HRESULT Reserved8() = 0;
    // A job whose run could not start.
    virtual HRESULT ReportRunFailure(DWORD first, DWORD second) = 0;
};

struct IVorJob : IVorBase {
    virtual HRESULT SetSite(IVorJobSite* site) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Run() = 0;
    virtual HRESULT Cancel(DWORD value) = 0;
    virtual HRESULT Reserved7(DWORD value) = 0;
    virtual HRESULT Reserved8(DWORD value) = 0;
    virtual HRESULT Reserved9(DWORD first, DWORD second, DWORD third) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};

// The extended job: the same operations with RunWith before the owner's.
struct IVorJobEx : IVorBase {
    virtual HRESULT SetSite(IVorJobSite* site) = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT Run() = 0;
    virtual HRESULT Cancel(DWORD value) = 0;
    virtual HRESULT Reserved7(DWORD value) = 0;
    virtual HRESULT Reserved8(DWORD value) = 0;
    virtual HRESULT Reserved9(DWORD first, DWORD second, DWORD third) = 0;
    virtual HRESULT RunWith(DWORD value) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};

// The job manager runs one job at a time: it creates the job by its object id
// through the process's object manager, gives it the manager's site and
// starts it (RunWith when the job answers IVorJobEx, else Run).
struct IVorJobManager : IVorBase {
    virtual HRESULT SetJobId(REFCLSID jobId) = 0;
    // The start's result; the job then runs on its own and the manager lets
    // go of it when it reports its end.
    virtual HRESULT StartJob() = 0;
    // Asks the running job to cancel; S_FALSE when none runs.
    virtual HRESULT CancelJob() = 0;
    // The last status reported (0 before any) and its result.
    virtual LONG GetJobStatus(HRESULT* result) = 0;
    // Waits up to timeoutMs for the job's end (finished or failed).
    virtual bool WaitForJobEnd(DWORD timeoutMs) = 0;
};
