// The text helpers of the preamble: Win32 error to HRESULT, fixed-width
// hexadecimal digits and allocating code-page conversions.
#pragma once

#include <memory>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT VXTEXT_E_NOERRORCODE = HRESULT(0x80047900u);
inline constexpr HRESULT VXTEXT_E_BADHEXDIGIT = HRESULT(0x80047901u);
inline constexpr HRESULT VXTEXT_E_TOWIDESIZE = HRESULT(0x80047902u);
inline constexpr HRESULT VXTEXT_E_TONARROWSIZE = HRESULT(0x80047904u);

// Code pages of the conversions. The ANSI code page is UTF-8.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

// A new text or buffer that its receiver owns.
using CWideText = std::unique_ptr<WCHAR[]>;
using CNarrowText = std::unique_ptr<char[]>;
using CByteBuffer = std::unique_ptr<BYTE[]>;

// The HRESULT of the thread's last Win32 error; VXTEXT_E_NOERRORCODE for 0.
HRESULT LastErrorToHResult();

// Writes the count lowest hexadecimal digits of value (upper case) ending count
// characters after position, without a terminator; the start of the digits.
WCHAR* HexEncode(WCHAR* position, ULONGLONG value, DWORD count);
// Reads count digits of either case. A character that is not a digit stops
// the reading with VXTEXT_E_BADHEXDIGIT; position is left on the first unread
// character and value holds the digits read.
HRESULT HexDecode(const WCHAR*& position, ULONGLONG& value, DWORD count);

// Whole-text conversions with the terminator, for CP_ACP and CP_UTF8. Text
// that is not well-formed fails with ERROR_NO_UNICODE_TRANSLATION as an
// HRESULT (it is never altered); another code page gives
// ERROR_INVALID_PARAMETER. The flags are accepted and ignored. A text whose
// converted length does not fit an int gives VXTEXT_E_TOWIDESIZE or
// VXTEXT_E_TONARROWSIZE.
HRESULT MultiByteToWideAlloc(const char* text, CWideText& out, UINT codePage, DWORD flags);
HRESULT WideToMultiByteAlloc(const WCHAR* text, CNarrowText& out, UINT codePage, DWORD flags);

#pragma GCC visibility pop
