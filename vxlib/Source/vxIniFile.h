// The library's own INI reader (isolate.ini is read with it before anything
// else of the library can be relied on) and the text helpers it is built
// from. They work on caller buffers and never throw.
#pragma once

#include "platform/types/WinTypes.h"

namespace vxLib {

// Trailing blanks and tabs removed in place, never the first character; the
// text, or null for a null or empty text.
WCHAR* TrimRight(WCHAR* text);
// Leading blanks and tabs removed in place, never the last character.
WCHAR* TrimLeft(WCHAR* text);
// "{8-4-4-4-12}" of hexadecimal digits of either case, 38 characters.
bool IsGuidString(const WCHAR* text);

// One value (key given) or the listing of a section (key null) of an INI
// file: UTF-16LE after FF FE, else text in the ANSI code page; lines end in
// CR LF or LF; section and key names match whole, without regard to case.
// Returns the characters stored in out (capacity outCount); every failure
// gives the default text.
DWORD ReadIniFileString(const WCHAR* section, const WCHAR* key, const WCHAR* defaultText,
                        WCHAR* out, DWORD outCount, const WCHAR* path);
// The value of key in section of an INI text in memory, cut to outCount - 1
// characters; its stored length, 0 when there is none (absent or empty).
DWORD FindIniValue(const WCHAR* text, const WCHAR* section, const WCHAR* key, WCHAR* out,
                   DWORD outCount);
// The entries of a section, each "name=value" or the line itself followed by
// a terminator, and one more terminator; the characters written including the
// final one, cut so that the list always ends in two terminators.
DWORD ReadIniSection(const WCHAR* text, const WCHAR* section, WCHAR* out, DWORD outCount);

}  // namespace vxLib
