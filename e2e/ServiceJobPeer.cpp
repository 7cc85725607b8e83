// A process of the installation that runs the service's sanity job through
// the runtime's job manager, as the runtime's scheduler would:
//
//   vxe2e_job_peer sanity
//       Starts the job and waits for its end; prints "status <state> <result>".
//   vxe2e_job_peer sanity-cancel
//       Starts the job, waits until it reports that it runs, cancels it and
//       prints "cancelled"; then waits for its end and prints the status line.
//
// Exit status: 0 when the job ended, 1 otherwise (the reason on standard
// error), 2 for bad arguments.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "service/fileops/SanityJob/RunSanity.h"
#include "vxlib/Include/VorJob.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxVorPtr.h"

namespace {

// Far beyond any run: a job that does not end by then hangs.
constexpr DWORD kEndDeadlineMs = 120000;
constexpr auto kStatusPoll = std::chrono::milliseconds(5);

void PrintStatus(IVorJobManager* manager) {
    HRESULT result = S_OK;
    const LONG status = manager->GetJobStatus(&result);
    std::printf("status %d 0x%08X\n", int(status), unsigned(result));
    std::fflush(stdout);
}

// Waits until the job reports that it runs (or already ended).
bool WaitUntilRunning(IVorJobManager* manager) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndDeadlineMs);
    while (std::chrono::steady_clock::now() < deadline) {
        HRESULT result = S_OK;
        if (manager->GetJobStatus(&result) != 0) {
            return true;
        }
        std::this_thread::sleep_for(kStatusPoll);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    if (mode != "sanity" && mode != "sanity-cancel") {
        std::fprintf(stderr, "usage: vxe2e_job_peer sanity | sanity-cancel\n");
        return 2;
    }
    vxLib::CObjectManager* objects = vxLib::InstallObjectManager();
    if (!objects) {
        std::fprintf(stderr, "no object manager\n");
        return 1;
    }
    vxLib::CVorPtr<IVorJobManager> manager;
    HRESULT hr = objects->CreateObject(CLSID_VorJobManager, IID_IVorJobManager,
                                       reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        std::fprintf(stderr, "no job manager: 0x%08X\n", unsigned(hr));
        return 1;
    }
    hr = manager->SetJobId(CLSID_SanityJob);
    if (SUCCEEDED(hr)) {
        hr = manager->StartJob();
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "the job did not start: 0x%08X\n", unsigned(hr));
        return 1;
    }
    if (mode == "sanity-cancel") {
        if (!WaitUntilRunning(manager)) {
            std::fprintf(stderr, "the job never ran\n");
            return 1;
        }
        hr = manager->CancelJob();
        std::printf("cancelled 0x%08X\n", unsigned(hr));
        std::fflush(stdout);
    }
    if (!manager->WaitForJobEnd(kEndDeadlineMs)) {
        std::fprintf(stderr, "the job did not end\n");
        return 1;
    }
    PrintStatus(manager);
    return 0;
}
