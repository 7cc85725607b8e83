// The runtime's error-occurrence reporter: a failing site's code address, its
// result code and a severity (0, 1 or 2), written to the trace with the
// module and offset of the address, and any files named to go with it.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"

namespace vxLib {

class VX_PLATFORM_API CErrorReport {
public:
    CErrorReport() = default;
    CErrorReport(const CErrorReport&) = delete;
    CErrorReport& operator=(const CErrorReport&) = delete;

    // False for a severity above 2 (nothing is written); callers need not look.
    bool Report(const void* address, HRESULT code, DWORD severity);
    // A file that belongs to the report made with this object; false before
    // a report was accepted or for a null path or name.
    bool AttachFile(const WCHAR* path, const WCHAR* name);

private:
    bool m_accepted = false;
};

}  // namespace vxLib
