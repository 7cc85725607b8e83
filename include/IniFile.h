// The INI document: a whole INI file in memory as a list of lines, read and
// changed one value at a time, written back with every byte it was not asked
// to change: comments, blank lines, spacing, quoting, the byte-order mark and
// the prevailing line ending. ANSI (the ANSI code page), UTF-8 with a mark and
// UTF-16 little- and big-endian files; UTF-32 is refused.
//
// A save writes a sibling file beside the file a path finally names (through
// its symbolic links, which stay links), gives it that file's owner, group and
// mode, and renames it over the file, so that a failed save leaves the old
// file as it was. Where the folder cannot be written (or the owner cannot be
// given), the file is written over in place and cut at the end of what was
// written. A document belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "include/TextHelpers.h"
#include "include/ListNode.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT VXINI_E_TOOLARGE = HRESULT(0x8004790Fu);
inline constexpr HRESULT VXINI_E_READSIZE = HRESULT(0x80047910u);
inline constexpr HRESULT VXINI_E_UTF32 = HRESULT(0x80047911u);
inline constexpr HRESULT VXINI_E_WRITEMARK = HRESULT(0x80047912u);
inline constexpr HRESULT VXINI_E_WRITEUTF16 = HRESULT(0x80047913u);
inline constexpr HRESULT VXINI_E_WRITECONVERTED = HRESULT(0x80047914u);
inline constexpr HRESULT VXINI_E_LINETOOLONG = HRESULT(0x80047915u);

// Files of this size or larger are refused.
inline constexpr DWORD VXINI_MAX_FILE_BYTES = 0x01000000u;

struct CIniLine;

class CIniFile {
public:
    enum class Encoding { Ansi, Utf8, Utf16LE, Utf16BE };

    CIniFile();
    CIniFile(const CIniFile&) = delete;
    CIniFile& operator=(const CIniFile&) = delete;
    ~CIniFile();

    void Clear();
    HRESULT LoadFromFile(const WCHAR* path);
    HRESULT SaveToFile(const WCHAR* path) const;
    // 0 with the value, its enclosing pair of quotes removed; whenAbsent with
    // out null.
    HRESULT GetValue(const WCHAR* section, const WCHAR* key, CWideText& out,
                     HRESULT whenAbsent) const;
    HRESULT SetValue(const WCHAR* section, const WCHAR* key, const WCHAR* value);

    // The file's bytes as LoadFromFile parses them, and the bytes SaveToFile
    // writes (for the fuzz target and the tests).
    HRESULT LoadFromBytes(const BYTE* data, DWORD sizeBytes);
    HRESULT SaveToBytes(std::string& bytes) const;

    Encoding GetEncoding() const { return m_encoding; }
    const WCHAR* GetLineEnding() const { return m_lineEnding; }

private:
    // Writes size bytes; shortCode when fewer were written.
    using Writer = std::function<HRESULT(const void* data, DWORD sizeBytes, HRESULT shortCode)>;
    HRESULT WriteDocument(const Writer& write) const;
    // Writes over target from its start; mode is given when it is read-only.
    HRESULT SaveInPlace(const std::string& target, uint32_t mode) const;
    HRESULT Parse(const BYTE* data, DWORD sizeBytes);
    // The line that closes a matching section, and the matching key line.
    void Find(const WCHAR* section, const WCHAR* key, CIniLine*& keyLine,
              CIniLine*& lastInSection) const;

    CListHead m_lines;
    Encoding m_encoding = Encoding::Ansi;
    DWORD m_markLength = 0;
    const WCHAR* m_lineEnding;
    std::u16string m_text;
};

#pragma GCC visibility pop
