/*
 * Formats, converts, joins and copies strings, and asks Windows for folder and module paths. Much
 * of the work is passed as a lambda to Guarded, which turns an exception into a trace line and
 * false; the HRESULT functions that use it map that false to a result code. Wide and ANSI versions
 * share templates for formatting, path joining and buffer copies, so a change there affects both.
 * Formatting, joining and module lookups build their result in a local string and hand it to out
 * as the last step, so out keeps its old text when they fail.
 */
#include "vxlib/Source/vxStringConvert.h"

#include <cstring>
#include <new>
#include <optional>

#include "platform/error/LastError.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxErrorInfo.h"

namespace vxLib {

namespace {

constexpr const WCHAR* kSource = u"..\\Source\\vxStringConvert";

// The function-local static registers the trace source on the first call and only once, even when
// several threads make that call together.
TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("vxStringConvert");
    return source;
}

void TraceCaught(CErrorInfo& info) {
    TraceError(Source(), u"%s: %s", info.GetTypeName(), info.GetDescription());
}

// Runs an operation that may throw by the catch convention; false when it
// threw or reported false.
template <class F>
bool Guarded(F&& operation) {
    // Declared outside the try block so that the record filled in by the handlers can still be
    // read after it.
    CErrorInfo info;
    // Stays false if the operation throws before it can return a value.
    bool done = false;
    try {
        done = operation();
    }
    VX_CATCH_INTO(info, kSource)
    if (info.HasError()) {
        TraceCaught(info);
        return false;
    }
    return done;
}

// Null gives an empty view, because building a string_view from a null pointer is undefined.
template <class C>
std::basic_string_view<C> ViewOf(const C* text) {
    return text == nullptr ? std::basic_string_view<C>() : std::basic_string_view<C>(text);
}

// Formats onto a copy of out's text and moves the copy back only when the formatter reports
// success, so a failed directive leaves no half-written tail in out. It may throw, so callers run
// it inside Guarded.
template <class C>
bool AppendFormatted(CStringT<C>& out, const C* format, const FormatArg* args, size_t count) {
    std::basic_string<C> text = out.Str();
    bool faithful;
    if constexpr (std::is_same_v<C, char>) {
        faithful = FormatAppendA(text, ViewOf(format), args, count);
    } else {
        faithful = FormatAppendW(text, ViewOf(format), args, count);
    }
    if (!faithful) {
        TraceError(Source(), "a directive of \"%s\" could not be written", ViewOf(format));
        return false;
    }
    out = std::move(text);
    return true;
}

// "C:\dir\" and "\a.txt" give "C:\dir\a.txt". Both sides are copied before out changes, so element
// may point into out's own text. An empty out gives "\a.txt", since no "." is put in front here,
// unlike in FormatPathT.
template <class C>
bool AppendPathT(CStringT<C>& out, const C* element) {
    return Guarded([&] {
        CStringT<C> tail(element);
        tail.TrimLeft(C('\\'));
        CStringT<C> joined(out);
        joined.TrimRight(C('\\'));
        joined.AppendChar(C('\\'));
        joined += tail;
        out = std::move(joined);
        return true;
    });
}

// Formats the element first, so a bad directive ends the call before any joining. Base "C:\logs\"
// and the formatted element "\7.txt" give "C:\logs\7.txt".
template <class C>
bool FormatPathT(CStringT<C>& out, const C* base, const C* format, const FormatArg* args,
                 size_t count) {
    return Guarded([&] {
        CStringT<C> element;
        if (!AppendFormatted(element, format, args, count)) {
            return false;
        }
        element.TrimLeft(C('\\'));
        CStringT<C> joined(base);
        joined.TrimRight(C('\\'));
        // Without the "." an empty base would give a path that starts with a backslash, which
        // means the root of the current drive and not the current directory.
        if (joined.IsEmpty()) {
            joined.AppendChar(C('.'));
        }
        joined.AppendChar(C('\\'));
        joined += element;
        out = std::move(joined);
        return true;
    });
}

// Reports the needed size even when the copy is refused, so a caller can allocate and call again.
// Wide "abc" needs (3 + 1) * 2 = 8 bytes: given size 6, the call sets size to 8 and returns false.
// A null text counts as empty and needs just the terminator.
template <class C>
bool CopyToBufferT(const C* text, C* buffer, DWORD& size) {
    // A null buffer yields size 0 and not the needed size, so asking for the size takes a real
    // pointer with a size that is too small.
    if (buffer == nullptr) {
        TraceError(Source(), "CopyToBuffer: no buffer");
        size = 0;
        return false;
    }
    const size_t length = ViewOf(text).size();
    // Computed in 64 bits so that a very long text cannot wrap. The reported size is capped at the
    // largest DWORD, and as no given size can exceed that, such a text is refused below.
    const uint64_t needed = (uint64_t(length) + 1) * sizeof(C);
    const DWORD given = size;
    size = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : DWORD(needed);
    if (needed > given) {
        return false;
    }
    // For an empty text the pointer may be null, which memcpy must not receive even for zero
    // bytes.
    if (length > 0) {
        std::memcpy(buffer, text, length * sizeof(C));
    }
    buffer[length] = C(0);
    return true;
}

// A folder from a Win32 folder query, refused when empty or longer than MAX_PATH.
template <class Q>
bool QueryFolder(const char* what, CStringW& out, Q query) {
    return Guarded([&] {
        WCHAR buffer[MAX_PATH + 1] = {};
        const DWORD length = query(buffer, MAX_PATH + 1);
        // On success these queries return the length without the terminator, but when the buffer
        // is too small they return the size they need. With room for 261 characters a success is
        // at most 260, so a larger value means the buffer holds no path.
        if (length == 0 || length > MAX_PATH) {
            TraceError(Source(), "%s: the system gave %u characters (error %u)", what, length,
                       GetLastError());
            return false;
        }
        out = std::u16string_view(buffer, length);
        return true;
    });
}

}  // namespace

// Formats into a fresh string, so out's former text is replaced and not extended.
bool FormatStringV(CStringW& out, const WCHAR* format, const FormatArg* args, size_t count) {
    return Guarded([&] {
        CStringW text;
        if (!AppendFormatted(text, format, args, count)) {
            return false;
        }
        out = std::move(text);
        return true;
    });
}

bool FormatStringV(CStringA& out, const char* format, const FormatArg* args, size_t count) {
    return Guarded([&] {
        CStringA text;
        if (!AppendFormatted(text, format, args, count)) {
            return false;
        }
        out = std::move(text);
        return true;
    });
}

// Needs no local string, as AppendFormatted itself changes out only on success.
bool AppendFormatV(CStringW& out, const WCHAR* format, const FormatArg* args, size_t count) {
    return Guarded([&] { return AppendFormatted(out, format, args, count); });
}

bool AppendFormatV(CStringA& out, const char* format, const FormatArg* args, size_t count) {
    return Guarded([&] { return AppendFormatted(out, format, args, count); });
}

bool FormatPathV(CStringW& out, const WCHAR* base, const WCHAR* format, const FormatArg* args,
                 size_t count) {
    return FormatPathT(out, base, format, args, count);
}

bool FormatPathV(CStringA& out, const char* base, const char* format, const FormatArg* args,
                 size_t count) {
    return FormatPathT(out, base, format, args, count);
}

bool CopyString(const WCHAR* text, CStringW& out) {
    return Guarded([&] {
        out = text;
        return true;
    });
}

bool CopyStringA(const char* text, CStringA& out) {
    return Guarded([&] {
        out = text;
        return true;
    });
}

bool AppendString(CStringW& out, const WCHAR* text) {
    return Guarded([&] {
        out += text;
        return true;
    });
}

bool AppendStringA(CStringA& out, const char* text) {
    return Guarded([&] {
        out += text;
        return true;
    });
}

// A failed conversion is traced and gives the same false as an exception, so callers cannot tell
// the two apart.
bool AnsiToWide(const char* narrow, CStringW& out) {
    return Guarded([&] {
        if (!ConvertAnsiToWide(ViewOf(narrow), out)) {
            TraceError(Source(), "AnsiToWide: the text is not in the ANSI code page");
            return false;
        }
        return true;
    });
}

bool WideToAnsi(const WCHAR* wide, CStringA& out) {
    return Guarded([&] {
        if (!ConvertWideToAnsi(ViewOf(wide), out)) {
            TraceError(Source(), "WideToAnsi: the text cannot be converted");
            return false;
        }
        return true;
    });
}

bool AppendPath(CStringW& out, const WCHAR* element) {
    return AppendPathT(out, element);
}

bool AppendPathA(CStringA& out, const char* element) {
    return AppendPathT(out, element);
}

// The leading :: picks the global function that returns the text; without it the name would
// resolve to the functions of this namespace. Whatever was thrown, the caller sees E_OUTOFMEMORY.
HRESULT GuidToString(const GUID& guid, CStringW& out) {
    return Guarded([&] {
        out = ::GuidToString(guid);
        return true;
    })
               ? S_OK
               : E_OUTOFMEMORY;
}

HRESULT GuidToStringA(const GUID& guid, CStringA& out) {
    return Guarded([&] {
        out = ::GuidToStringA(guid);
        return true;
    })
               ? S_OK
               : E_OUTOFMEMORY;
}

HRESULT GuidFromString(const WCHAR* text, GUID& guid) {
    if (text == nullptr || *text == 0) {
        return E_INVALIDARG;
    }
    // guid is written only after a successful parse and keeps its value otherwise.
    const std::optional<GUID> parsed = ::GuidFromString(text);
    if (!parsed) {
        TraceError(Source(), u"GuidFromString: \"%s\" is not a braced GUID", text);
        return E_INVALIDARG;
    }
    guid = *parsed;
    return S_OK;
}

HRESULT GuidFromStringA(const char* text, GUID& guid) {
    if (text == nullptr || *text == 0) {
        return E_INVALIDARG;
    }
    CStringW wide;
    if (!AnsiToWide(text, wide)) {
        return E_OUTOFMEMORY;
    }
    // The widened text goes through the wide version, so GUID text is parsed in one place.
    return GuidFromString(wide, guid);
}

HRESULT WideToUtf8(const WCHAR* wide, CStringA& out) {
    if (wide == nullptr) {
        return E_INVALIDARG;
    }
    // Tells two failures apart: the lambda sets it for text that is not valid UTF-16, while an
    // exception leaves it at S_OK, and the last line then returns E_OUTOFMEMORY.
    HRESULT result = S_OK;
    const bool done = Guarded([&] {
        std::optional<std::string> utf8 = Utf16ToUtf8(wide);
        if (!utf8) {
            TraceError(Source(), "WideToUtf8: the text is not UTF-16");
            result = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        out = std::move(*utf8);
        return true;
    });
    return done ? S_OK : (FAILED(result) ? result : E_OUTOFMEMORY);
}

HRESULT Utf8ToWide(const char* narrow, CStringW& out) {
    if (narrow == nullptr) {
        return E_INVALIDARG;
    }
    // Set only for invalid UTF-8, with the same split between the two failures as in WideToUtf8.
    HRESULT result = S_OK;
    const bool done = Guarded([&] {
        std::optional<std::u16string> utf16 = Utf8ToUtf16(narrow);
        if (!utf16) {
            TraceError(Source(), "Utf8ToWide: the text is not UTF-8");
            result = HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION);
            return false;
        }
        out = std::move(*utf16);
        return true;
    });
    return done ? S_OK : (FAILED(result) ? result : E_OUTOFMEMORY);
}

bool CopyToBuffer(const WCHAR* text, WCHAR* buffer, DWORD& size) {
    return CopyToBufferT(text, buffer, size);
}

bool CopyToBufferA(const char* text, char* buffer, DWORD& size) {
    return CopyToBufferT(text, buffer, size);
}

bool GetWindowsFolder(CStringW& out) {
    return QueryFolder("GetWindowsFolder", out, [](WCHAR* buffer, UINT chars) {
        return GetWindowsDirectoryW(buffer, chars);
    });
}

bool GetSystemFolder(CStringW& out) {
    return QueryFolder("GetSystemFolder", out, [](WCHAR* buffer, UINT chars) {
        return GetSystemDirectoryW(buffer, chars);
    });
}

bool GetCurrentFolder(CStringW& out) {
    // GetCurrentDirectoryW takes the size before the buffer, the reverse of the two queries above.
    return QueryFolder("GetCurrentFolder", out, [](WCHAR* buffer, DWORD chars) {
        return GetCurrentDirectoryW(chars, buffer);
    });
}

bool GetModuleFileName(HMODULE module, CStringW& out) {
    return Guarded([&] {
        // When the name does not fit, the API truncates it and returns the buffer size, so only a
        // length below chars proves that the name is complete. Otherwise the loop tries again with
        // twice the room.
        for (DWORD chars = MAX_PATH;; chars *= 2) {
            CStringW name;
            WCHAR* buffer = name.GetBufferSetLength(int(chars));
            SetLastError(ERROR_SUCCESS);
            const DWORD length = ::GetModuleFileNameW(module, buffer, chars);
            if (length == 0) {
                TraceError(Source(), "GetModuleFileNameW failed (error %u)", GetLastError());
                return false;
            }
            if (length < chars) {
                name.ReleaseBuffer(int(length));
                out = std::move(name);
                return true;
            }
            // Doubling from 260 first passes 0x8000 (32768) at 33280, which is the last size
            // tried.
            if (chars >= 0x8000) {
                TraceError(Source(), "GetModuleFileNameW: the name is too long");
                return false;
            }
        }
    });
}

bool GetModuleFolder(HMODULE module, CStringW& out) {
    return Guarded([&] {
        CStringW name;
        if (!GetModuleFileName(module, name)) {
            return false;
        }
        // Drive and directory: everything through the last separator.
        int end = name.GetLength();
        // For "C:\bin\app.exe" end moves from 14 to 7 and leaves "C:\bin\". A name without a
        // separator brings end to 0, which gives an empty folder and still returns true.
        while (end > 0 && name[end - 1] != u'\\' && name[end - 1] != u'/') {
            --end;
        }
        out = name.Left(end);
        return true;
    });
}

bool GetProcessFolder(CStringW& out) {
    return GetModuleFolder(nullptr, out);
}

}  // namespace vxLib
