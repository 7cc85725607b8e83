// The thread's last error, shared by every module of the process (it lives in
// the one platform library), and the errno to Win32 error map.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/HResult.h"

VX_PLATFORM_API DWORD GetLastError();
VX_PLATFORM_API void SetLastError(DWORD error);

// Win32 error code for an errno value; an unknown non-zero value gives ERROR_INTERNAL_ERROR, never 0.
VX_PLATFORM_API DWORD Win32FromErrno(int errnoValue);
// Sets the thread's last error from errno and returns it.
VX_PLATFORM_API DWORD SetLastErrorFromErrno();

// The exception that carries a result code (allocation failures of the string
// classes, the runtime's throws); the system's catch blocks record it with its
// code. It never crosses an interface or an export.
class VX_PLATFORM_API CResultException {
public:
    explicit CResultException(HRESULT hr) : m_hr(hr) {}
    HRESULT Code() const { return m_hr; }
    operator HRESULT() const { return m_hr; }

private:
    HRESULT m_hr;
};

[[noreturn]] VX_PLATFORM_API void ThrowResult(HRESULT hr);
