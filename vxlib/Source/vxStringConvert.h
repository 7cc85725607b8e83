// String functions of the library that never throw: formatting, copying and
// appending, code-page and UTF-8 conversions, GUID text, path joining and
// copies into caller buffers with a byte-size protocol, and the well-known
// folders. Allocation failures and result-code exceptions are recorded as
// error records and reported as false or E_OUTOFMEMORY.
#pragma once

#include <cstddef>

#include "platform/modules/Modules.h"
#include "platform/text/CString.h"
#include "platform/text/Format.h"
#include "platform/types/Guid.h"
#include "platform/types/HResult.h"

namespace vxLib {

// The list forms: the arguments packed by the formatter. A directive that
// cannot be written faithfully (a mismatched or missing argument) also fails.
bool FormatStringV(CStringW& out, const WCHAR* format, const FormatArg* args, size_t count);
bool FormatStringV(CStringA& out, const char* format, const FormatArg* args, size_t count);
bool AppendFormatV(CStringW& out, const WCHAR* format, const FormatArg* args, size_t count);
bool AppendFormatV(CStringA& out, const char* format, const FormatArg* args, size_t count);
bool FormatPathV(CStringW& out, const WCHAR* base, const WCHAR* format, const FormatArg* args,
                 size_t count);
bool FormatPathV(CStringA& out, const char* base, const char* format, const FormatArg* args,
                 size_t count);

template <class C, class... A>
bool FormatString(CStringT<C>& out, const C* format, const A&... args) {
    const FormatArg packed[sizeof...(A) + 1] = {vxformat::MakeArg(args)...};
    return FormatStringV(out, format, packed, sizeof...(A));
}

template <class C, class... A>
bool AppendFormat(CStringT<C>& out, const C* format, const A&... args) {
    const FormatArg packed[sizeof...(A) + 1] = {vxformat::MakeArg(args)...};
    return AppendFormatV(out, format, packed, sizeof...(A));
}

// out = base, one backslash (".\" for an empty base), the formatted element.
template <class C, class... A>
bool FormatPath(CStringT<C>& out, const C* base, const C* format, const A&... args) {
    const FormatArg packed[sizeof...(A) + 1] = {vxformat::MakeArg(args)...};
    return FormatPathV(out, base, format, packed, sizeof...(A));
}

bool CopyString(const WCHAR* text, CStringW& out);
bool CopyStringA(const char* text, CStringA& out);
bool AppendString(CStringW& out, const WCHAR* text);
bool AppendStringA(CStringA& out, const char* text);

// Through the ANSI code page; text that cannot be converted fails.
bool AnsiToWide(const char* narrow, CStringW& out);
bool WideToAnsi(const WCHAR* wide, CStringA& out);

// Appends one backslash and the element (its leading backslashes removed) to
// out (its trailing backslashes removed).
bool AppendPath(CStringW& out, const WCHAR* element);
bool AppendPathA(CStringA& out, const char* element);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case.
HRESULT GuidToString(const GUID& guid, CStringW& out);
HRESULT GuidToStringA(const GUID& guid, CStringA& out);
// The braced text form; E_INVALIDARG for a null, empty or malformed text.
HRESULT GuidFromString(const WCHAR* text, GUID& guid);
HRESULT GuidFromStringA(const char* text, GUID& guid);

// S_OK; E_INVALIDARG for a null text; the Win32 error as a result code when
// the text cannot be converted; E_OUTOFMEMORY.
HRESULT WideToUtf8(const WCHAR* wide, CStringA& out);
HRESULT Utf8ToWide(const char* narrow, CStringW& out);

// size is in bytes, in and out: the bytes needed with the terminator. False
// (nothing copied) for a null buffer (size 0) or a smaller size.
bool CopyToBuffer(const WCHAR* text, WCHAR* buffer, DWORD& size);
bool CopyToBufferA(const char* text, char* buffer, DWORD& size);

bool GetWindowsFolder(CStringW& out);
bool GetSystemFolder(CStringW& out);
bool GetCurrentFolder(CStringW& out);
// Drive and directory of the module's file, with the trailing backslash; a
// null module is the program.
bool GetModuleFolder(HMODULE module, CStringW& out);
bool GetProcessFolder(CStringW& out);

// The full file name of a module (the program for null), of any length.
bool GetModuleFileName(HMODULE module, CStringW& out);

}  // namespace vxLib
