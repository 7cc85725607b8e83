/*
 * Turns a failing site's code address into a module name and offset and writes them to the trace
 * with the result code and severity. An accepted report sets a flag that lets AttachFile trace the
 * files belonging to it.
 */
#include "vxlib/Runtime/vxErrorReport.h"

#include <dlfcn.h>

#include <cstdint>

#include "platform/trace/Trace.h"

namespace vxLib {

namespace {
const TraceSource kTrace = RegisterTraceSource("vxErrorReport");
constexpr DWORD kMaxSeverity = 2;
}  // namespace

bool CErrorReport::Report(const void* address, HRESULT code, DWORD severity) {
    if (severity > kMaxSeverity) {
        TraceError(kTrace, u"error occurrence with unknown severity %lu", severity);
        return false;
    }
    Dl_info info{};
    const char* module = "?";
    // Kept when no module is found: the raw address is then printed after "?".
    uint64_t offset = uint64_t(uintptr_t(address));
    if (address && dladdr(address, &info) && info.dli_fname) {
        module = info.dli_fname;
        // The offset does not depend on where the module was loaded: base 0x7F0000000000 and
        // address 0x7F0000001234 give 0x1234.
        offset = uint64_t(uintptr_t(address) - uintptr_t(info.dli_fbase));
    }
    TraceError(kTrace, u"error occurrence 0x%08X severity %lu at %S+0x%I64x", uint32_t(code),
               severity, module, offset);
    m_accepted = true;
    return true;
}

bool CErrorReport::AttachFile(const WCHAR* path, const WCHAR* name) {
    if (!m_accepted || !path || !name) {
        return false;
    }
    TraceError(kTrace, u"error occurrence file %s: %s", name, path);
    return true;
}

}  // namespace vxLib
