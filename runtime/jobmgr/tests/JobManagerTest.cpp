// The job manager in vxJobMgr.dll, driving the fixture jobs that the process's
// object manager creates by id: a run to status 4, a cancelled run, and the
// errors of a start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "include/SettingsAccess.h"
#include "include/tests/RealSettingsStore.h"
#include "include/tests/RegisteredStandIns.h"
#include "platform/modules/Modules.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "runtime/jobmgr/tests/fixture/JobFixtureIds.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Include/VorJob.h"

namespace {

constexpr const WCHAR* kFixture = u"JobFixture.dll";

// The installation's registrations, as far as the jobs go.
class CJobRepository final : public IVorObjectRepository {
public:
    bool IsKnown(REFCLSID id) override {
        return id == CLSID_FixtureJob || id == CLSID_FixtureJobEx;
    }
    bool GetModulePath(REFCLSID id, std::u16string& path) override {
        if (!IsKnown(id)) {
            return false;
        }
        path = kFixture;
        return true;
    }
};

struct JobManagerFixture : ::testing::Test {
    CJobRepository repository;
    vxLib::CObjectManager* objects = nullptr;
    IVorJobManager* jobs = nullptr;

    void SetUp() override {
        objects = vxLib::InstallObjectManager();
        ASSERT_NE(objects, nullptr);
        vxLib::SetObjectRepository(&repository);
        ASSERT_EQ(objects->CreateObjectFromModule(u"vxJobMgr.dll", CLSID_VorJobManager,
                                                  IID_IVorJobManager, VOR_CREATE_DEFAULT_FLAGS,
                                                  reinterpret_cast<void**>(&jobs)),
                  VOR_S_OK);
    }
    void TearDown() override {
        if (jobs) {
            jobs->Release();
        }
        vxLib::SetObjectRepository(nullptr);
        // A job let go of while it ran is released on a thread of the manager's
        // module; both modules go once that thread is done.
        const auto failsafe = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (objects->FreeUnusedModules(),
               GetModuleHandleW(kFixture) || GetModuleHandleW(u"vxJobMgr.dll")) {
            if (std::chrono::steady_clock::now() > failsafe) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(GetModuleHandleW(kFixture), nullptr);  // every job was let go
        EXPECT_EQ(GetModuleHandleW(u"vxJobMgr.dll"), nullptr);
    }
    template <class F>
    F Export(const char* name) {
        auto function = reinterpret_cast<F>(GetProcAddress(GetModuleHandleW(kFixture), name));
        EXPECT_NE(function, nullptr) << name;
        return function;
    }
    LONG Status(HRESULT* result = nullptr) {
        HRESULT ignored = 0;
        return jobs->GetJobStatus(result ? result : &ignored);
    }
};

TEST_F(JobManagerFixture, JobRunsToFinished) {
    for (const CLSID& id : {CLSID_FixtureJob, CLSID_FixtureJobEx}) {
        ASSERT_EQ(jobs->SetJobId(id), S_OK);
        ASSERT_EQ(jobs->StartJob(), S_OK);
        Export<PFN_FixtureJobControl>("FixtureJobWaitRunning")();
        EXPECT_EQ(Status(), VOR_JOB_RUNNING);
        EXPECT_EQ(jobs->StartJob(), E_UNEXPECTED);  // one job at a time
        // The ended job is let go at the next start or when the manager goes.

        Export<PFN_FixtureJobControl>("FixtureJobRelease")();
        ASSERT_TRUE(jobs->WaitForJobEnd(INFINITE));
        HRESULT result = E_FAIL;
        EXPECT_EQ(Status(&result), VOR_JOB_FINISHED);
        EXPECT_EQ(result, S_OK);
    }
    // The extended job was started with RunWith: Run would have refused.
    EXPECT_EQ(Export<PFN_FixtureJobCount>("FixtureJobRunCalls")(), 2);
}

TEST_F(JobManagerFixture, CancelledJobEndsFailed) {
    EXPECT_EQ(jobs->CancelJob(), S_FALSE);  // nothing runs
    ASSERT_EQ(jobs->SetJobId(CLSID_FixtureJobEx), S_OK);
    ASSERT_EQ(jobs->StartJob(), S_OK);
    Export<PFN_FixtureJobControl>("FixtureJobWaitRunning")();
    EXPECT_EQ(jobs->CancelJob(), S_OK);
    ASSERT_TRUE(jobs->WaitForJobEnd(INFINITE));
    HRESULT result = S_OK;
    EXPECT_EQ(Status(&result), VOR_JOB_FAILED);
    EXPECT_EQ(result, E_FAIL);

    // The manager runs the next job after a cancelled one.
    ASSERT_EQ(jobs->StartJob(), S_OK);
    Export<PFN_FixtureJobControl>("FixtureJobWaitRunning")();
    Export<PFN_FixtureJobControl>("FixtureJobRelease")();
    ASSERT_TRUE(jobs->WaitForJobEnd(INFINITE));
    EXPECT_EQ(Status(), VOR_JOB_FINISHED);
}

// A UI thread starts a job that shows a dialog and lets go of the manager at
// once: it must go on handling its messages while the dialog is open.
TEST_F(JobManagerFixture, LettingGoOfTheManagerDoesNotWaitForARunningJob) {
    ASSERT_EQ(jobs->SetJobId(CLSID_FixtureJob), S_OK);
    ASSERT_EQ(jobs->StartJob(), S_OK);
    Export<PFN_FixtureJobControl>("FixtureJobWaitRunning")();

    std::promise<void> message;
    IVorJobManager* manager = jobs;
    jobs = nullptr;
    std::thread uiThread([manager, &message] {
        manager->Release();
        message.set_value();  // the next message is handled
    });
    const bool handled =
        message.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    EXPECT_TRUE(handled) << "the UI thread waited for the job";
    EXPECT_EQ(Export<PFN_FixtureJobCount>("FixtureJobRunCalls")(), 1);

    Export<PFN_FixtureJobControl>("FixtureJobRelease")();  // the dialog closes
    uiThread.join();
}

// A job id of its own that the installation registered runs the object
// registered for it.
TEST_F(JobManagerFixture, ARegisteredJobIdRunsItsObject) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    teststate::CTokenHookScope runtimeFolder{&BuildOutputAsRuntimeRoot};  // where vxSet.dll is
    const GUID jobId = MakeGuid("{2E6A1D3C-7B54-4F0E-9A21-C83D5B6E7F10}");
    CSettingsAccess registrations;
    const std::u16string key = std::u16string(kJobRegistrationsKey) + u"\\" + GuidToString(jobId);
    ASSERT_EQ(registrations.SetString(key.c_str(), kJobObjectValue, GuidToString(CLSID_FixtureJob),
                                      false),
              S_OK);

    ASSERT_EQ(jobs->SetJobId(jobId), S_OK);
    ASSERT_EQ(jobs->StartJob(), S_OK);
    Export<PFN_FixtureJobControl>("FixtureJobWaitRunning")();
    Export<PFN_FixtureJobControl>("FixtureJobRelease")();
    ASSERT_TRUE(jobs->WaitForJobEnd(INFINITE));
    EXPECT_EQ(Status(), VOR_JOB_FINISHED);
}

TEST_F(JobManagerFixture, StartWithoutAJobItCanCreateFails) {
    EXPECT_EQ(jobs->StartJob(), E_INVALIDARG);  // no job id yet
    ASSERT_EQ(jobs->SetJobId(MakeGuid("{5B0C7E21-6A4D-4F93-8C1E-2D7B9A0E4F99}")), S_OK);
    EXPECT_EQ(jobs->StartJob(), E_INVALIDARG);  // unknown to the installation
    EXPECT_EQ(Status(), 0);
}

}  // namespace
