// Probes of the runtime's settings manager process and module. No module
// depends on them; each answers a truth value and traces its failures.
#include <new>

#include "include/ModuleLoader.h"
#include "include/Preamble.h"
#include "platform/error/LastError.h"
#include "platform/files/Files.h"
#include "platform/handles/Handles.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxSynchronize.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("preamble");
}  // namespace

// Without a silo there is nothing to put in place of the token, so the call fails with
// VXCLIENT_E_NOSILO and leaves out untouched.
HRESULT ExpandProductIsolationPath(const WCHAR* text, std::u16string& out) {
    const WCHAR* silo = vxLib::CIsolation::GetSilo();
    if (!silo) {
        return VXCLIENT_E_NOSILO;
    }
    return ExpandIsolationToken(text, silo, out);
}

// Opens the event by name with just the right to set it, then signals it. True means that the
// signal was given, not that the manager has ended.
bool SignalSettingsManagerTerminate() {
    vxLib::CEvent terminate;
    if (!terminate.Open(EVENT_MODIFY_STATE, FALSE, u"vxSetMgr_Terminate_Lock", true, true)) {
        TraceError(kTrace, u"cannot open the settings manager's terminate event: %lu",
                   GetLastError());
        return false;
    }
    return terminate.Set();
}

// The answer comes from opening a device name built from the silo: silo "S1" gives \\.\vxSet_S1.
// OPEN_EXISTING creates nothing, and a missing silo, a failed open or lack of memory all count as
// not running.
bool IsSettingsManagerRunning() {
    const WCHAR* silo = vxLib::CIsolation::GetSilo();
    if (!silo) {
        return false;
    }
    try {
        std::u16string pipe = FormatW(u"\\\\.\\vxSet_%s", silo);
        const HANDLE opened =
            CreateFileW(pipe.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            TraceError(kTrace, u"%s: %lu", pipe.c_str(), GetLastError());
            return false;
        }
        // Only the success of the open matters; nothing is sent or read.
        CloseHandle(opened);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Checks that the module's path in the runtime folder has file attributes. The module is not
// loaded, so true does not show that it could be.
bool IsSettingsModulePresent() {
    try {
        std::u16string path;
        if (!GetRuntimeFolder(path)) {
            TraceError(kTrace, u"no runtime folder");
            return false;
        }
        path.append(u"\\").append(kRuntimeModuleSettings);
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
