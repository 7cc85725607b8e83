// The problem-report job: its runner, its job object with the statuses it
// reports, its dialog on the headless engine, and the module run by the
// runtime's job manager.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "jobworker/JobWorker.h"
#include "include/MUIResourceLoader.h"
#include "jobworker/RTBDlg.h"
#include "ui/windows/UIStrings.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Runtime/vxObjectManager.h"

namespace {

using namespace windowtest;
using NS_TARVO::CKALMOJobWorker;
using NS_TARVO::CRunRTB;
using NS_TARVO::CRTBDlg;

// Takes the dialog's place in the runner tests, so that a run ends at once without a window.
bool DialogClosedAtOnce() {
    return true;
}

// The manager's side: the statuses in order, and a wait for the last.
class CRecordingSite final : public IVorJobSite {
public:
    // Gives itself for any interface id. The counts below are fixed because the site lives on the
    // test's stack: a Release must not delete it, and the test keeps it alive longer than the job.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT Reserved3() override { return S_OK; }
    HRESULT ReportStatus(LONG status, HRESULT result) override {
        // Reports arrive on the runner's thread while the test waits on its own, so the list is
        // changed under the lock.
        std::lock_guard guard(lock);
        statuses.emplace_back(status, result);
        changed.notify_all();
        return S_OK;
    }
    HRESULT Reserved5() override { return S_OK; }
    HRESULT Reserved6() override { return S_OK; }
    HRESULT Reserved7() override { return S_OK; }
    HRESULT Reserved8() override { return S_OK; }
    // CKALMOJobWorker::Run returns this value when its thread does not start, so a test that
    // expects S_OK fails then.
    HRESULT ReportRunFailure(DWORD, DWORD) override { return E_FAIL; }
    // Waits while the list is empty or its last entry is VOR_JOB_RUNNING. The condition is checked
    // before the first sleep, so an end reported earlier is not missed. The list is returned as a
    // copy made under the lock.
    std::vector<std::pair<LONG, HRESULT>> WaitForEnd() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] {
            return !statuses.empty() && statuses.back().first != VOR_JOB_RUNNING;
        });
        return statuses;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<LONG, HRESULT>> statuses;
};

// Follows the count through the runner's compare and exchange: 0 does not match 1 and ends as
// Finished, 1 matches and ends as Failed, 2 does not match and ends as Finished again.
TEST(ProblemReportRunner, OneCancelBeforeTheThreadBeginsFailsTheRunAndTwoDoNot) {
    CRunRTB::SetDialogRun(&DialogClosedAtOnce);
    const struct {
        int cancels;
        CRunRTB::RunState last;
    } cases[] = {{0, CRunRTB::Finished}, {1, CRunRTB::Failed}, {2, CRunRTB::Finished}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.cancels);
        // Needs no lock: the runner's thread fills it, and the test reads it only after the
        // runner's destructor has waited for that thread. It is declared outside the inner block
        // so that it outlives the runner.
        std::vector<CRunRTB::RunState> states;
        {
            CRunRTB runner;
            for (int i = 0; i < test.cancels; ++i) {
                // Cancelling before Start fixes the count before the thread can read it, so the
                // outcome does not depend on timing.
                runner.Cancel();
            }
            ASSERT_EQ(runner.Start([&](CRunRTB::RunState state) { states.push_back(state); }), S_OK);
        }  // the runner's end waits for its thread
        EXPECT_EQ(states, (std::vector<CRunRTB::RunState>{CRunRTB::Started, test.last}));
    }
    // The dialog function is shared by the whole process; null puts the real dialog back for the
    // tests that follow.
    CRunRTB::SetDialogRun(nullptr);
}

TEST(ProblemReportJob, ARunReportsRunningThenFinished) {
    CRunRTB::SetDialogRun(&DialogClosedAtOnce);
    CKALMOJobWorker* job = nullptr;
    ASSERT_EQ(CreateModuleObject(&job), VOR_S_OK);
    // The calls up to the site's creation check a job that has no site and no runner. None of them
    // starts a thread, so the run below is the first to report.
    EXPECT_EQ(job->Run(), E_FAIL) << "no site";
    EXPECT_EQ(job->SetSite(nullptr), E_INVALIDARG);
    EXPECT_EQ(job->Cancel(0), S_OK) << "nothing runs";
    EXPECT_EQ(job->Reserved7(1), E_NOTIMPL);
    EXPECT_EQ(job->Reserved8(1), E_NOTIMPL);
    EXPECT_EQ(job->Reserved9(1, 2, 3), E_NOTIMPL);
    CRecordingSite site;
    ASSERT_EQ(job->SetSite(&site), S_OK);
    ASSERT_EQ(job->Run(), S_OK);
    // The runner reports from its own thread, so the test has to wait for the final status before
    // it compares the list.
    const auto statuses = site.WaitForEnd();
    EXPECT_EQ(statuses, (std::vector<std::pair<LONG, HRESULT>>{{VOR_JOB_RUNNING, S_OK},
                                                               {VOR_JOB_FINISHED, S_OK}}));
    // Called directly, since this run was not cancelled and so gives no Failed state by itself. It
    // adds a third status, the only one here with a result other than S_OK.
    job->OnRunState(CRunRTB::Failed);
    EXPECT_EQ(site.statuses.back(), (std::pair<LONG, HRESULT>{VOR_JOB_FAILED, E_FAIL}));
    EXPECT_EQ(job->Stop(), S_OK);
    // Stop has released the site, so this report is dropped and the count stays at three: running,
    // finished, failed.
    job->OnRunState(CRunRTB::Finished);
    EXPECT_EQ(site.statuses.size(), 3u) << "no status after Stop";
    job->Release();
    CRunRTB::SetDialogRun(nullptr);
}

// Three ways to close: ID_Cancel_Btn and sys_close both give kDialogCancelled, and ID_SendBtn
// gives kDialogSent. The result for sending does not depend on whether the report arrives, because
// OnSend closes as soon as its thread has started.
TEST(ProblemReportDialog, CancelClosesWithoutSendingAndSendClosesAfterReadingTheText) {
    CSessionProcess session({});
    for (const WCHAR* button : {u"ID_Cancel_Btn", u"sys_close", u"ID_SendBtn"}) {
        SCOPED_TRACE(Narrow(button));
        CRTBDlg* dialog = nullptr;
        ASSERT_EQ(CreateModuleObject(&dialog), VOR_S_OK);
        HWND window = nullptr;
        ASSERT_EQ(session.engine->ShowDocument(nullptr, dialog, &window), S_OK);
        Drain();
        SetValue(dialog->RootElement(), u"description", u"");
        session.Click(window, button);
        EXPECT_FALSE(IsWindow(window));
        // The test still holds its reference from the creation, so the result can be read although
        // the window is gone.
        EXPECT_EQ(dialog->GetCloseResult(), std::u16string_view(button) == u"ID_SendBtn"
                                                 ? NS_TARVO::kDialogSent
                                                 : NS_TARVO::kDialogCancelled);
        // The dialog goes only once its send has ended.
        dialog->Release();
    }
}

// The dialog's window as the dialog sets it up: its title and its icons.
class CRecordingWindow final : public IVorHtmlWindow {
public:
    // Keeps the handle of the real window for GetHandle; apart from the title and icons, calls are
    // answered with fixed values and change nothing.
    explicit CRecordingWindow(HWND window) : m_window(window) {}
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HWND GetHandle() override { return m_window; }
    INT GetWidth() override { return 0; }
    INT GetHeight() override { return 0; }
    HRESULT SetWindowPos(HWND, INT, INT, INT, INT, UINT) override { return S_OK; }
    HRESULT SetTitle(const WCHAR* text) override {
        title = text;
        return S_OK;
    }
    HRESULT SetIcons(const WCHAR* big, const WCHAR* small) override {
        // The big icon comes first, then the small one. Both are narrowed to plain strings, which
        // read better when a comparison fails.
        icons = {Narrow(big), Narrow(small)};
        return S_OK;
    }
    HRESULT ShowWindow(INT) override { return S_OK; }
    LRESULT SendMessage(UINT, WPARAM, LPARAM) override { return 0; }
    BOOL PostMessage(UINT, WPARAM, LPARAM) override { return FALSE; }

    std::u16string title;
    std::vector<std::string> icons;

private:
    HWND m_window;
};

// The title (string 103) and the big and small icon (158) are those of the
// product's resource module.
TEST(ProblemReportDialog, TitleAndIconComeFromTheResourceModule) {
    CSessionProcess session({});
    // The Windows form of the path is needed because the expected icon path is built from it with
    // a backslash.
    const std::u16string folder =
        HostPathToWindows(std::string(VX_BIN_DIR) + "/tarvoRes.loc").windowsPath;
    const std::unique_ptr<CResourceModule> module = CResourceModule::Load(folder);
    ASSERT_TRUE(module);
    std::u16string title;
    // The expected title is loaded from the module itself, so the test holds whatever the text of
    // the string is.
    ASSERT_TRUE(module->LoadString(kIdsProductName, title));
    const std::string icon = Narrow(folder + u"\\icon158.png");

    CRTBDlg* dialog = nullptr;
    ASSERT_EQ(CreateModuleObject(&dialog), VOR_S_OK);
    HWND window = nullptr;
    ASSERT_EQ(session.engine->ShowDocument(nullptr, dialog, &window), S_OK);
    Drain();
    CRecordingWindow recorder(window);
    // Puts the recorder in the place of the dialog's window. The call to OnDocumentLoaded that
    // follows then sets the title and icons on the recorder, where the test can read them.
    ASSERT_EQ(dialog->OnWindowCreated(&recorder), S_OK);
    EXPECT_EQ(dialog->OnDocumentLoaded(dialog->RootElement()), S_OK);
    EXPECT_EQ(Narrow(recorder.title), Narrow(title));
    // The dialog passes one path for both sizes, so the same icon is expected twice.
    EXPECT_EQ(recorder.icons, (std::vector<std::string>{icon, icon}));
    // Sent to the real handle, because the recorder's own PostMessage delivers nothing.
    PostMessageW(window, WM_CLOSE, 0, 0);
    Drain();
    EXPECT_FALSE(IsWindow(window));
    dialog->Release();
}

constexpr const WCHAR* kJobModule = u"KALMOJob.dll";

// Tells the object manager which module file holds each of the two classes the test needs: the job
// manager and the job. Any other id is unknown, and its path is left untouched.
class CJobRepository final : public IVorObjectRepository {
public:
    bool IsKnown(REFCLSID id) override {
        return id == NS_TARVO::CLSID_KALMOJobWorker || id == CLSID_VorJobManager;
    }
    bool GetModulePath(REFCLSID id, std::u16string& path) override {
        if (!IsKnown(id)) {
            return false;
        }
        path = id == CLSID_VorJobManager ? u"vxJobMgr.dll" : kJobModule;
        return true;
    }
};

// Runs the job as a loaded module with its real dialog: the manager starts it, the test finds the
// window from outside, closes it and waits for the job's end.
TEST(ProblemReportJob, TheJobManagerRunsTheJobUntilTheDialogCloses) {
    CSessionProcess session({});
    CJobRepository repository;
    // Only the address of a local object is passed, so it is taken back at the end of the test,
    // before the repository is destroyed.
    vxLib::SetObjectRepository(&repository);
    IVorJobManager* jobs = nullptr;
    ASSERT_EQ(session.manager.Get()->CreateObject(CLSID_VorJobManager, IID_IVorJobManager,
                                                  reinterpret_cast<void**>(&jobs)),
              VOR_S_OK);
    ASSERT_EQ(jobs->SetJobId(NS_TARVO::CLSID_KALMOJobWorker), S_OK);
    ASSERT_EQ(jobs->StartJob(), S_OK);
    HWND dialog = nullptr;
    // The dialog opens on the runner's thread some time after StartJob returns, so the test looks
    // for its window again and again. The number of rounds is limited, so a dialog that does not
    // open fails the check below instead of hanging the test.
    for (int round = 0; round < 2000000 && !dialog; ++round) {
        dialog = FindWindowW(u"VorHtmlDocument", nullptr);
        std::this_thread::yield();
    }
    ASSERT_NE(dialog, nullptr) << "the dialog opened";
    HRESULT result = E_FAIL;
    // The runner reports Started before it shows the dialog, so an open window means the running
    // status has already been sent.
    EXPECT_EQ(jobs->GetJobStatus(&result), VOR_JOB_RUNNING);
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    ASSERT_TRUE(jobs->WaitForJobEnd(INFINITE));
    // Closing the window is not a cancel of the job: the cancel count is still 0, so the runner
    // ends as Finished and the result is S_OK, although no report was sent.
    EXPECT_EQ(jobs->GetJobStatus(&result), VOR_JOB_FINISHED);
    EXPECT_EQ(result, S_OK);
    jobs->Release();
    vxLib::SetObjectRepository(nullptr);
}

}  // namespace
