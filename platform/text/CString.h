// The string classes of the system's code: CStringW (UTF-16) and CStringA
// (narrow; the ANSI code page is UTF-8), small value classes over
// std::u16string and std::string. Lengths and indexes are int and count
// units, as the system's code counts them. Every operation that allocates
// throws CResultException(E_OUTOFMEMORY) on failure, which is what the
// system's catch blocks expect; a null text pointer reads as the empty text.
#pragma once

#include <algorithm>
#include <compare>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/error/LastError.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/types/WinTypes.h"

template <class C>
class CStringT;
using CStringW = CStringT<WCHAR>;
using CStringA = CStringT<char>;

// Checked conversions through the ANSI code page: false, and out unchanged,
// when the text cannot be converted (bytes that are not UTF-8, lone
// surrogates). A text is never silently altered.
VX_PLATFORM_API bool ConvertAnsiToWide(std::string_view ansi, CStringW& out);
VX_PLATFORM_API bool ConvertWideToAnsi(std::u16string_view wide, CStringA& out);

namespace vxstring {

// Runs an operation that allocates; allocation failure becomes the
// result-code exception.
template <class F>
decltype(auto) Allocating(F&& operation) {
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        ThrowResult(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        ThrowResult(E_OUTOFMEMORY);
    }
}

template <class C>
std::basic_string_view<C> View(const C* text) {
    return text == nullptr ? std::basic_string_view<C>() : std::basic_string_view<C>(text);
}

template <class C>
bool IsBlank(C c) {
    return c == C(' ') || c == C('\t') || c == C('\n') || c == C('\v') || c == C('\f') ||
           c == C('\r');
}

}  // namespace vxstring

template <class C>
class CStringT {
public:
    using Char = C;
    using View = std::basic_string_view<C>;
    using Other = std::conditional_t<std::is_same_v<C, char>, char16_t, char>;

    CStringT() = default;
    CStringT(const CStringT& other) : m_text(Copy(other.m_text)) {}
    CStringT(CStringT&& other) noexcept = default;
    CStringT(const C* text) : m_text(Copy(vxstring::View(text))) {}
    CStringT(const C* text, int length)
        : m_text(Copy(text == nullptr || length <= 0 ? View() : View(text, size_t(length)))) {}
    CStringT(View text) : m_text(Copy(text)) {}
    CStringT(const std::basic_string<C>& text) : m_text(Copy(View(text))) {}
    CStringT(std::basic_string<C>&& text) noexcept : m_text(std::move(text)) {}
    explicit CStringT(C ch, int repeat = 1)
        : m_text(vxstring::Allocating(
              [&] { return std::basic_string<C>(size_t(std::max(repeat, 0)), ch); })) {}

    // From the other width, through the ANSI code page; text that cannot be
    // converted throws HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION).
    explicit CStringT(const Other* text) { AssignConverted(vxstring::View(text)); }
    explicit CStringT(const CStringT<Other>& text) { AssignConverted(text.Str()); }

    CStringT& operator=(const CStringT& other) {
        if (this != &other) {
            Assign(other.m_text);
        }
        return *this;
    }
    CStringT& operator=(CStringT&& other) noexcept = default;
    CStringT& operator=(const C* text) { return Assign(vxstring::View(text)); }
    CStringT& operator=(View text) { return Assign(text); }
    CStringT& operator=(const std::basic_string<C>& text) { return Assign(text); }
    CStringT& operator=(C ch) { return Assign(View(&ch, 1)); }

    int GetLength() const { return int(m_text.size()); }
    bool IsEmpty() const { return m_text.empty(); }
    void Empty() { m_text.clear(); }
    const C* GetString() const { return m_text.c_str(); }
    operator const C*() const { return m_text.c_str(); }
    operator View() const { return m_text; }
    const std::basic_string<C>& Str() const { return m_text; }

    // Out-of-range indexes throw E_INVALIDARG.
    C GetAt(int index) const { return m_text[CheckedIndex(index)]; }
    void SetAt(int index, C ch) { m_text[CheckedIndex(index)] = ch; }
    C operator[](int index) const { return GetAt(index); }

    // A writable buffer of at least minLength units (plus the terminator),
    // holding the current text. The caller writes into it and then calls
    // ReleaseBuffer: with -1 the text ends at the first zero, else at newLength.
    C* GetBuffer(int minLength = 0) {
        if (minLength < 0) {
            ThrowResult(E_INVALIDARG);
        }
        if (size_t(minLength) > m_text.size()) {
            vxstring::Allocating([&] { m_text.resize(size_t(minLength)); });
        }
        return m_text.data();
    }
    // A buffer of exactly length units: the text's length is length from now.
    C* GetBufferSetLength(int length) {
        if (length < 0) {
            ThrowResult(E_INVALIDARG);
        }
        vxstring::Allocating([&] { m_text.resize(size_t(length)); });
        return m_text.data();
    }
    void ReleaseBuffer(int newLength = -1) {
        const size_t end = newLength < 0 ? m_text.find(C(0)) : size_t(newLength);
        if (end < m_text.size()) {
            m_text.resize(end);
        }
    }

    CStringT& Append(View text) {
        vxstring::Allocating([&] { m_text.append(text); });
        return *this;
    }
    CStringT& Append(const C* text, int length) {
        return Append(text == nullptr || length <= 0 ? View() : View(text, size_t(length)));
    }
    CStringT& AppendChar(C ch) { return Append(View(&ch, 1)); }
    CStringT& operator+=(const CStringT& text) { return Append(View(text.m_text)); }
    CStringT& operator+=(const C* text) { return Append(vxstring::View(text)); }
    CStringT& operator+=(View text) { return Append(text); }
    CStringT& operator+=(C ch) { return AppendChar(ch); }

    // Ordinal compare: <0, 0 or >0.
    int Compare(View text) const { return View(m_text).compare(text); }
    int Compare(const C* text) const { return Compare(vxstring::View(text)); }
    int Compare(const CStringT& text) const { return Compare(View(text.m_text)); }
    // Compare without regard to case (the one case mapping).
    int CompareNoCase(View text) const { return ::CompareNoCase(View(m_text), text); }
    int CompareNoCase(const C* text) const { return CompareNoCase(vxstring::View(text)); }
    int CompareNoCase(const CStringT& text) const { return CompareNoCase(View(text.m_text)); }

    CStringT& MakeUpper() {
        m_text = vxstring::Allocating([&] { return ToUpper(View(m_text)); });
        return *this;
    }
    CStringT& MakeLower() {
        m_text = vxstring::Allocating([&] { return ToLower(View(m_text)); });
        return *this;
    }

    // Index of the first match at or after start, or -1.
    int Find(C ch, int start = 0) const { return Found(m_text.find(ch, Start(start))); }
    int Find(View text, int start = 0) const {
        if (size_t(std::max(start, 0)) > m_text.size()) {
            return -1;
        }
        return Found(m_text.find(text, Start(start)));
    }
    int Find(const C* text, int start = 0) const { return Find(vxstring::View(text), start); }
    int Find(const CStringT& text, int start = 0) const { return Find(View(text.m_text), start); }
    int ReverseFind(C ch) const { return Found(m_text.rfind(ch)); }

    CStringT Left(int count) const { return Sub(0, count); }
    CStringT Mid(int first) const { return Mid(first, GetLength()); }
    CStringT Mid(int first, int count) const {
        first = std::max(first, 0);
        return first >= GetLength() ? CStringT() : Sub(first, count);
    }
    CStringT Right(int count) const {
        count = std::clamp(count, 0, GetLength());
        return Sub(GetLength() - count, count);
    }

    // Blanks are space, tab, line feed, vertical tab, form feed and carriage return.
    CStringT& TrimLeft() {
        return TrimLeftIf([](C c) { return vxstring::IsBlank(c); });
    }
    CStringT& TrimRight() {
        return TrimRightIf([](C c) { return vxstring::IsBlank(c); });
    }
    CStringT& Trim() { return TrimRight().TrimLeft(); }
    CStringT& TrimLeft(C target) {
        return TrimLeftIf([=](C c) { return c == target; });
    }
    CStringT& TrimRight(C target) {
        return TrimRightIf([=](C c) { return c == target; });
    }
    CStringT& Trim(C target) { return TrimRight(target).TrimLeft(target); }
    CStringT& TrimLeft(const C* targets) { return TrimLeftIf(InSet(targets)); }
    CStringT& TrimRight(const C* targets) { return TrimRightIf(InSet(targets)); }
    CStringT& Trim(const C* targets) { return TrimRight(targets).TrimLeft(targets); }

    // Replaces every occurrence, left to right; returns how many. An empty or
    // null old text replaces nothing.
    int Replace(View oldText, View newText) {
        if (oldText.empty()) {
            return 0;
        }
        int count = 0;
        std::basic_string<C> result = vxstring::Allocating([&] {
            std::basic_string<C> out;
            size_t pos = 0;
            for (size_t hit; (hit = m_text.find(oldText, pos)) != m_text.npos; ++count) {
                out.append(m_text, pos, hit - pos).append(newText);
                pos = hit + oldText.size();
            }
            return out.append(m_text, pos);
        });
        m_text = std::move(result);
        return count;
    }
    int Replace(const C* oldText, const C* newText) {
        return Replace(vxstring::View(oldText), vxstring::View(newText));
    }
    int Replace(const CStringT& oldText, const CStringT& newText) {
        return Replace(View(oldText.m_text), View(newText.m_text));
    }
    int Replace(C oldCh, C newCh) {
        int count = 0;
        for (C& c : m_text) {
            if (c == oldCh) {
                c = newCh;
                ++count;
            }
        }
        return count;
    }

    // Removes count units at index (clamped to the text); returns the new length.
    int Delete(int index, int count = 1) {
        index = std::max(index, 0);
        if (count > 0 && index < GetLength()) {
            m_text.erase(size_t(index), size_t(count));
        }
        return GetLength();
    }
    // Inserts at index (clamped to the text); returns the new length.
    int Insert(int index, View text) {
        const size_t at = size_t(std::clamp(index, 0, GetLength()));
        vxstring::Allocating([&] { m_text.insert(at, text); });
        return GetLength();
    }
    int Insert(int index, const C* text) { return Insert(index, vxstring::View(text)); }
    int Insert(int index, const CStringT& text) { return Insert(index, View(text.m_text)); }
    int Insert(int index, C ch) { return Insert(index, View(&ch, 1)); }

    // Formatted text (Format.h): a directive that cannot be written stands
    // in the text as written.
    template <class... A>
    void Format(const C* format, const A&... args) {
        std::basic_string<C> out;
        AppendFormatted(out, vxstring::View(format), args...);
        m_text = std::move(out);
    }
    template <class... A>
    void AppendFormat(const C* format, const A&... args) {
        const size_t before = m_text.size();
        try {
            AppendFormatted(m_text, vxstring::View(format), args...);
        } catch (...) {
            m_text.resize(before);  // a failed append leaves the text as it was
            throw;
        }
    }

    friend CStringT operator+(const CStringT& a, View b) { return Concat(a.m_text, b); }
    friend CStringT operator+(const CStringT& a, const C* b) {
        return Concat(a.m_text, vxstring::View(b));
    }
    friend CStringT operator+(const CStringT& a, const CStringT& b) {
        return Concat(a.m_text, b.m_text);
    }
    friend CStringT operator+(const CStringT& a, C b) { return Concat(a.m_text, View(&b, 1)); }
    friend CStringT operator+(View a, const CStringT& b) { return Concat(a, b.m_text); }
    friend CStringT operator+(const C* a, const CStringT& b) {
        return Concat(vxstring::View(a), b.m_text);
    }
    friend CStringT operator+(C a, const CStringT& b) { return Concat(View(&a, 1), b.m_text); }

    friend bool operator==(const CStringT& a, const CStringT& b) { return a.m_text == b.m_text; }
    friend bool operator==(const CStringT& a, View b) { return View(a.m_text) == b; }
    friend bool operator==(const CStringT& a, const C* b) {
        return View(a.m_text) == vxstring::View(b);
    }
    friend std::strong_ordering operator<=>(const CStringT& a, const CStringT& b) {
        return View(a.m_text) <=> View(b.m_text);
    }
    friend std::strong_ordering operator<=>(const CStringT& a, View b) {
        return View(a.m_text) <=> b;
    }
    friend std::strong_ordering operator<=>(const CStringT& a, const C* b) {
        return View(a.m_text) <=> vxstring::View(b);
    }

private:
    static std::basic_string<C> Copy(View text) {
        return vxstring::Allocating([&] { return std::basic_string<C>(text); });
    }

    static CStringT Concat(View a, View b) {
        return CStringT(vxstring::Allocating([&] {
            std::basic_string<C> out;
            out.reserve(a.size() + b.size());
            return out.append(a).append(b);
        }));
    }

    template <class... A>
    static void AppendFormatted(std::basic_string<C>& out, View format, const A&... args) {
        if constexpr (std::is_same_v<C, char>) {
            AppendFormatA(out, format, args...);
        } else {
            AppendFormatW(out, format, args...);
        }
    }

    CStringT& Assign(View text) {
        vxstring::Allocating([&] { m_text.assign(text); });
        return *this;
    }

    void AssignConverted(std::basic_string_view<Other> text) {
        bool converted;
        if constexpr (std::is_same_v<C, char>) {
            converted = ConvertWideToAnsi(text, *this);
        } else {
            converted = ConvertAnsiToWide(text, *this);
        }
        if (!converted) {
            ThrowResult(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
        }
    }

    size_t CheckedIndex(int index) const {
        if (index < 0 || index >= GetLength()) {
            ThrowResult(E_INVALIDARG);
        }
        return size_t(index);
    }

    static size_t Start(int start) { return size_t(std::max(start, 0)); }
    static int Found(size_t pos) { return pos == std::basic_string<C>::npos ? -1 : int(pos); }

    CStringT Sub(int first, int count) const {
        if (count <= 0) {
            return CStringT();
        }
        return CStringT(View(m_text).substr(size_t(first), size_t(count)));
    }

    static auto InSet(const C* targets) {
        return [set = vxstring::View(targets)](C c) { return set.find(c) != set.npos; };
    }

    template <class P>
    CStringT& TrimLeftIf(P blank) {
        size_t first = 0;
        while (first < m_text.size() && blank(m_text[first])) {
            ++first;
        }
        m_text.erase(0, first);
        return *this;
    }

    template <class P>
    CStringT& TrimRightIf(P blank) {
        size_t end = m_text.size();
        while (end > 0 && blank(m_text[end - 1])) {
            --end;
        }
        m_text.resize(end);
        return *this;
    }

    std::basic_string<C> m_text;
};
