#include "service/core/NtFileSupport.h"

#include <atomic>

#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

// The native layer by its bare name. Here the platform library answers to it;
// its rename call is the entry the file layer sets file information through.
constexpr const WCHAR* kNativeModule = u"ntdll";
constexpr const char* kNativeExport = "MoveFileExW";

std::atomic<int32_t> g_startCount{0};
std::atomic<FARPROC> g_setInformationFile{nullptr};

const NativeFileLookup kPlatformLookup{&GetModuleHandleW, &GetProcAddress};
std::atomic<const NativeFileLookup*> g_lookup{&kPlatformLookup};

// The file layer's three components have start-up hooks with nothing to do
// yet; the sequence keeps their order so a hook that gains work runs where it
// belongs.
NTSTATUS StartComponent() {
    return STATUS_SUCCESS;
}
// Their shut-down hooks, last component first; nothing to undo yet.
void StopComponents() {}

struct StartStep {
    NTSTATUS (*run)();
    const char16_t* failure;
};

NTSTATUS RunStartSequence() {
    const StartStep steps[] = {
        {&StartComponent, u"native file support: first component failed: 0x%08X"},
        {&StartComponent, u"native file support: second component failed: 0x%08X"},
        {&ResolveNtSetInformationFile, u"native file support: entry point not resolved: 0x%08X"},
        {&StartComponent, u"native file support: third component failed: 0x%08X"},
    };
    NTSTATUS status = STATUS_SUCCESS;
    for (const StartStep& step : steps) {
        status = step.run();
        if (status < 0) {
            TraceError(kTrace, step.failure, uint32_t(status));
            StopComponents();
            return status;
        }
    }
    return status;
}

}  // namespace

HRESULT InitNtFileSupport() {
    // Only the caller that takes the counter from 0 to 1 runs the start-up.
    // A later caller leaves it at 1: counting every call up would let a
    // failing first start-up, counting back down, leave 1 behind with no entry
    // point, and every later call would then report a start-up never made.
    int32_t expected = 0;
    if (!g_startCount.compare_exchange_strong(expected, 1)) {
        return NT_FILE_SUPPORT_OK;
    }
    if (RunStartSequence() >= 0) {
        return NT_FILE_SUPPORT_OK;
    }
    g_startCount.fetch_sub(1);
    return NT_FILE_SUPPORT_FAILED;
}

NTSTATUS ResolveNtSetInformationFile() {
    const NativeFileLookup* lookup = g_lookup.load();
    const HMODULE module = lookup->findModule(kNativeModule);
    if (!module) {
        TraceError(kTrace, u"native file support: the native layer is not loaded");
        return STATUS_NOT_SUPPORTED;
    }
    const FARPROC entry = lookup->findExport(module, kNativeExport);
    g_setInformationFile.store(entry);
    if (!entry) {
        TraceError(kTrace, u"native file support: the native layer lacks its entry point");
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

FARPROC NtSetInformationFileEntry() {
    return g_setInformationFile.load();
}

int32_t NtFileSupportStartCount() {
    return g_startCount.load();
}

void SetNativeFileLookup(const NativeFileLookup* lookup) {
    g_lookup.store(lookup ? lookup : &kPlatformLookup);
}

void ResetNtFileSupportForTest() {
    g_startCount.store(0);
    g_setInformationFile.store(nullptr);
}
