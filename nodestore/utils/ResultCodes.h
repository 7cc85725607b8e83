// Result codes (the runtime's and the standard ones), the last Win32 error,
// GUID text, UTF-8 bytes, and the traces of the library's catch blocks and
// persistence checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types/Guid.h"
#include "platform/types/HResult.h"

namespace Nimbol {

HRESULT MapVxResultToHResult(HRESULT vxResult);
HRESULT HResultFromLastError();
HRESULT LastErrorOr(HRESULT value);
// Only the braced 38-character form.
bool GuidFromString(std::u16string_view text, GUID* out);
// Cut at the first NUL; out is left as it was when the bytes are not UTF-8.
void Utf8BytesToWide(const uint8_t* bytes, uint32_t count, std::u16string* out);
void TraceExceptionInfo(std::u16string_view type, std::u16string_view description);
bool TraceErrorAndReturn(std::string_view source, uint32_t line, std::string_view condition);

}  // namespace Nimbol
