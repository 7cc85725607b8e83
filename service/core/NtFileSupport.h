// The service module's native file support, prepared once per process while
// the module loads: the native layer's file-information entry point is looked
// up and held for the life of the process. The module's entry routine refuses
// the load when the start-up fails (its result is negative).
#pragma once

#include <cstdint>

#include "platform/modules/Modules.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

using NTSTATUS = int32_t;

inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTSTATUS(0xC00000BBu);

// The object scheme's results of the start-up.
inline constexpr HRESULT NT_FILE_SUPPORT_OK = HRESULT(0x00010000u);
inline constexpr HRESULT NT_FILE_SUPPORT_FAILED = HRESULT(0x8001FFFFu);

// Runs the start-up for the first caller of the process; a later caller gets
// NT_FILE_SUPPORT_OK at once, without waiting for a start-up still running. A
// failed start-up leaves the counter at 0, so the next call runs it again.
HRESULT InitNtFileSupport();

// Looks the entry point up in the native layer, which is only looked up,
// never loaded. STATUS_NOT_SUPPORTED when the layer or its export is missing.
NTSTATUS ResolveNtSetInformationFile();

// The entry point held since a successful start-up, else null.
FARPROC NtSetInformationFileEntry();
// The process-wide start-up counter: 1 after a successful start-up.
int32_t NtFileSupportStartCount();

// How the native layer and its export are found: the platform's module
// functions unless a test puts its own.
struct NativeFileLookup {
    HMODULE (*findModule)(const WCHAR* name);
    FARPROC (*findExport)(HMODULE module, const char* name);
};
// A null lookup puts the platform's back.
void SetNativeFileLookup(const NativeFileLookup* lookup);
// Back to the state of a freshly mapped module: counter 0, no entry point.
void ResetNtFileSupportForTest();

#pragma GCC visibility pop
