/*
 * Expands printf-style formats over an array of typed arguments, appending to a UTF-16 or narrow
 * string. The entry points go through a guard that detects arguments living in the output's own
 * buffer and turns allocation failures into a result exception. The main loop copies literal text,
 * parses each directive and hands it with the next argument to a writer for its conversion. Those
 * writers check the argument's recorded kind before reading it and report failure, upon which the
 * loop restores the output and copies the directive's own text instead.
 */
#include "platform/text/Format.h"

#include <charconv>
#include <functional>
#include <new>
#include <stdexcept>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"

namespace {

// Widths beyond this are a fault in the format, not a layout.
constexpr size_t kMaxWidth = 4096;
// WriteArgument sizes its buffer for %f by this limit, so raising it calls for a larger buffer
// there.
constexpr size_t kMaxPrecision = 64;

struct Directive {
    bool leftAlign = false;
    bool zeroFill = false;
    size_t width = 0;
    bool hasPrecision = false;
    size_t precision = 0;
    // The default serves a plain "%d".
    int intBits = 32;  // 0 when the length letters allow no integer
    char conversion = 0;
};

template <class C>
bool IsDigit(C c) {
    return c >= C('0') && c <= C('9');
}

// Parses the directive after the '%' at format[pos]; on success pos is past
// the conversion letter. False for a directive outside the supported set.
template <class C>
bool ParseDirective(std::basic_string_view<C> format, size_t& pos, Directive& d) {
    // Reads past the end give 0, which matches no flag, digit or letter, so the lookahead below
    // needs no bounds checks and a truncated directive ends in the default case.
    auto at = [&](size_t i) -> C { return i < format.size() ? format[i] : C(0); };
    // Flags may come in any order and repeat. A leading 0 is taken here, so a width starts with a
    // nonzero digit: "%08d" is zero fill and width 8.
    for (;; ++pos) {
        if (at(pos) == C('-')) {
            d.leftAlign = true;
        } else if (at(pos) == C('0')) {
            d.zeroFill = true;
        } else {
            break;
        }
    }
    for (; IsDigit(at(pos)); ++pos) {
        d.width = d.width * 10 + size_t(at(pos) - C('0'));
        // Tested after each digit, so a long row of digits is refused long before size_t could
        // overflow.
        if (d.width > kMaxWidth) {
            return false;
        }
    }
    if (at(pos) == C('.')) {
        // A point without digits means precision 0, which differs from no precision at all.
        d.hasPrecision = true;
        for (++pos; IsDigit(at(pos)); ++pos) {
            d.precision = d.precision * 10 + size_t(at(pos) - C('0'));
            if (d.precision > kMaxPrecision) {
                return false;
            }
        }
    }
    const C c0 = at(pos);
    // The double letter must be tried first; otherwise "%lld" would use up one 'l' and meet the
    // second as its conversion.
    if (c0 == C('l') && at(pos + 1) == C('l')) {
        d.intBits = 64, pos += 2;
    } else if (c0 == C('l')) {
        d.intBits = 32, pos += 1;
    } else if (c0 == C('I') && at(pos + 1) == C('6') && at(pos + 2) == C('4')) {
        d.intBits = 64, pos += 3;
    } else if (c0 == C('I') && at(pos + 1) == C('3') && at(pos + 2) == C('2')) {
        d.intBits = 32, pos += 3;
    } else if (c0 == C('h') || c0 == C('w')) {
        // Zero makes the integer conversions below refuse the directive, so "%hs" is accepted and
        // "%hd" is not.
        d.intBits = 0, pos += 1;
    }
    // A refusal leaves pos on the offending letter, and FormatAppend relies on that to find where
    // the rejected text ends.
    const C conv = at(pos);
    switch (conv) {
        case C('d'):
        case C('i'):
        case C('u'):
        case C('x'):
        case C('X'):
            if (d.intBits == 0 || d.hasPrecision) {
                return false;
            }
            break;
        case C('c'):
        case C('C'):
        case C('s'):
        case C('S'):
            if (d.hasPrecision) {
                return false;
            }
            break;
        case C('f'):
            break;
        default:
            return false;
    }
    d.conversion = char(conv);
    ++pos;
    return true;
}

// Appends to a string it refers to but does not own. Text may come in the output's unit type or,
// for ASCII, in another one.
template <class C>
class Writer {
public:
    explicit Writer(std::basic_string<C>& out) : m_out(out) {}

    // Writes text padded to the directive's width; zero fill goes after a
    // leading sign.
    template <class T>
    void Padded(const Directive& d, const T* text, size_t length) {
        // Width counts output units, so a two-byte UTF-8 character fills two columns of a narrow
        // width. Text longer than the width is written whole.
        const size_t pad = d.width > length ? d.width - length : 0;
        // Tested before zero fill, so '-' wins when both flags are given.
        if (d.leftAlign) {
            Append(text, length);
            m_out.append(pad, C(' '));
            return;
        }
        if (!d.zeroFill) {
            m_out.append(pad, C(' '));
            Append(text, length);
            return;
        }
        // For "%06d" and -42 the length is 3 and the pad 3: the sign goes out first, then "000",
        // then "42", giving "-00042".
        size_t signLength = (length > 0 && (text[0] == T('-') || text[0] == T('+'))) ? 1 : 0;
        Append(text, signLength);
        m_out.append(pad, C('0'));
        Append(text + signLength, length - signLength);
    }

private:
    template <class T>
    void Append(const T* text, size_t length) {
        if constexpr (std::is_same_v<T, C>) {
            m_out.append(text, length);
        } else {
            // Widening unit by unit is correct just for ASCII, such as digits and "(null)"; other
            // text must be converted before it gets here.
            for (size_t i = 0; i < length; ++i) {
                m_out.push_back(C(text[i]));  // ASCII only
            }
        }
    }

    std::basic_string<C>& m_out;
};

// Integer text in ASCII; false when the argument does not fit the directive.
bool IntegerText(const Directive& d, const FormatArg& arg, char* buf, size_t& length) {
    // A narrower argument is accepted, since its value was already widened; a wider one would lose
    // bits.
    if (arg.kind != FormatArg::Kind::Int || arg.bits > d.intBits) {
        return false;
    }
    // The 64-bit case stands apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = d.intBits == 64 ? ~0ull : (1ull << d.intBits) - 1;
    // A signed char of -1 arrives as 64-bit -1 and is cut to 0xFFFFFFFF: "%u" prints 4294967295,
    // "%x" prints ffffffff, and "%d" turns it back into -1.
    const uint64_t raw = uint64_t(arg.i) & mask;
    std::to_chars_result r;
    // The caller's buffer must hold 24 chars. The longest result, such as -9223372036854775808,
    // takes 20, so the conversions cannot run out of room and their error code is not tested.
    char* const end = buf + 24;
    switch (d.conversion) {
        case 'd':
        case 'i': {
            const int64_t value = d.intBits == 64 ? int64_t(raw) : int64_t(int32_t(uint32_t(raw)));
            r = std::to_chars(buf, end, value);
            break;
        }
        case 'u':
            r = std::to_chars(buf, end, raw);
            break;
        // Just 'x' and 'X' remain, because WriteArgument handles the other letters itself.
        // to_chars writes lower-case digits, hence the pass for 'X'.
        default:
            r = std::to_chars(buf, end, raw, 16);
            if (d.conversion == 'X') {
                for (char* p = buf; p < r.ptr; ++p) {
                    if (*p >= 'a' && *p <= 'f') {
                        *p = char(*p - 'a' + 'A');
                    }
                }
            }
            break;
    }
    length = size_t(r.ptr - buf);
    return true;
}

// One character as UTF-16 unit or UTF-8 bytes.
bool CharacterUnit(const FormatArg& arg, char16_t& unit) {
    if (arg.kind != FormatArg::Kind::Int) {
        return false;
    }
    if (arg.charSize == 1) {
        // A byte of narrow text stands for a character only when it is ASCII.
        if (uint8_t(arg.i) >= 0x80) {
            return false;
        }
        unit = char16_t(uint8_t(arg.i));
        return true;
    }
    // Plain integers are accepted as character codes too, provided they fit one UTF-16 unit.
    if (arg.i < 0 || arg.i > 0xFFFF) {
        return false;
    }
    unit = char16_t(arg.i);
    return true;
}

template <class C>
bool WriteCharacter(std::basic_string<C>& out, const Directive& d, const FormatArg& arg) {
    Writer<C> writer(out);
    if constexpr (sizeof(C) == 1) {
        // Narrow to narrow copies the byte unchanged, even from 0x80 up. This must come before
        // CharacterUnit, which would refuse such a byte.
        if (arg.kind == FormatArg::Kind::Int && arg.charSize == 1) {
            const char byte = char(arg.i);
            writer.Padded(d, &byte, 1);
            return true;
        }
        char16_t unit;
        // A single surrogate has no UTF-8 form, so it is refused here, while the wide branch below
        // writes it as it is.
        if (!CharacterUnit(arg, unit) || (unit >= 0xD800 && unit <= 0xDFFF)) {
            return false;
        }
        std::string bytes;
        AppendUtf8(bytes, unit);
        writer.Padded(d, bytes.data(), bytes.size());
        return true;
    } else {
        char16_t unit;
        if (!CharacterUnit(arg, unit)) {
            return false;
        }
        writer.Padded(d, &unit, 1);
        return true;
    }
}

template <class C>
bool WriteString(std::basic_string<C>& out, const Directive& d, const FormatArg& arg) {
    Writer<C> writer(out);
    switch (arg.kind) {
        case FormatArg::Kind::NullStr:
            // The narrow literal serves both widths, because Append widens it.
            writer.Padded(d, "(null)", 6);
            return true;
        case FormatArg::Kind::Str8: {
            // The recorded length is used, so embedded nulls are kept and no terminator is needed.
            const std::string_view text(static_cast<const char*>(arg.p), arg.length);
            if constexpr (sizeof(C) == 1) {
                writer.Padded(d, text.data(), text.size());
            } else {
                // Converted in full before anything is written, so a failure leaves the output
                // untouched; the width then counts converted units.
                const auto wide = Utf8ToUtf16(text);
                if (!wide) {
                    return false;
                }
                writer.Padded(d, wide->data(), wide->size());
            }
            return true;
        }
        case FormatArg::Kind::Str16: {
            const std::u16string_view text(static_cast<const char16_t*>(arg.p), arg.length);
            if constexpr (sizeof(C) == 2) {
                writer.Padded(d, text.data(), text.size());
            } else {
                const auto narrow = Utf16ToUtf8(text);
                if (!narrow) {
                    return false;
                }
                writer.Padded(d, narrow->data(), narrow->size());
            }
            return true;
        }
        // Numbers are refused here, which keeps their bits from being read as a pointer.
        default:
            return false;
    }
}

template <class C>
bool WriteArgument(std::basic_string<C>& out, const Directive& d, const FormatArg& arg) {
    switch (d.conversion) {
        case 'c':
        case 'C':
            return WriteCharacter(out, d, arg);
        case 's':
        case 'S':
            return WriteString(out, d, arg);
        case 'f': {
            if (arg.kind != FormatArg::Kind::Double) {
                return false;
            }
            // The largest double has 309 digits before the point; with a sign, the point and 64
            // decimals that makes 375 chars.
            char buf[400];
            // to_chars ignores the locale, so the decimal separator is a point everywhere.
            const auto r = std::to_chars(buf, buf + sizeof buf, arg.d, std::chars_format::fixed,
                                         int(d.hasPrecision ? d.precision : 6));
            if (r.ec != std::errc()) {
                return false;
            }
            Writer<C>(out).Padded(d, buf, size_t(r.ptr - buf));
            return true;
        }
        default: {
            char buf[24];
            size_t length;
            if (!IntegerText(d, arg, buf, length)) {
                return false;
            }
            Writer<C>(out).Padded(d, buf, length);
            return true;
        }
    }
}

template <class C>
bool FormatAppend(std::basic_string<C>& out, std::basic_string_view<C> format,
                  const FormatArg* args, size_t count) {
    bool faithful = true;
    size_t next = 0;
    size_t pos = 0;
    while (pos < format.size()) {
        const size_t percent = format.find(C('%'), pos);
        if (percent == format.npos) {
            out.append(format.substr(pos));
            break;
        }
        out.append(format.substr(pos, percent - pos));
        // Handled before parsing, so a doubled percent sign takes no argument.
        if (percent + 1 < format.size() && format[percent + 1] == C('%')) {
            out.push_back(C('%'));
            pos = percent + 2;
            continue;
        }
        pos = percent + 1;
        Directive d;
        // The length to return to if the directive fails, so that no part of it stays in the
        // output.
        const size_t rollback = out.size();
        bool written = ParseDirective(format, pos, d);
        if (!written) {
            // Unknown: written as it stands up to the letter that ends it.
            pos = std::min(pos + 1, format.size());
        } else if (next >= count) {
            written = false;
        } else {
            // The index moves on whatever the outcome. A directive that failed to parse does not
            // reach this line and takes no argument.
            written = WriteArgument(out, d, args[next++]);
        }
        if (!written) {
            out.resize(rollback);
            // By now pos is past the directive on every failing path, so this copies its whole
            // source text.
            out.append(format.substr(percent, pos - percent));
            faithful = false;
        }
    }
    return faithful;
}

// True when the format or a text argument lies in out's buffer, which
// appending may move.
template <class C>
bool Aliases(const std::basic_string<C>& out, std::basic_string_view<C> format,
             const FormatArg* args, size_t count) {
    // The built-in < on pointers into unrelated objects has no specified result; std::less gives a
    // total order.
    const std::less<const void*> before;
    auto inside = [&](const void* p) {
        // Spans the whole capacity and the terminator, not just the current size.
        return !before(p, out.data()) && before(p, out.data() + out.capacity() + 1);
    };
    if (!format.empty() && inside(format.data())) {
        return true;
    }
    // Text of the other width cannot lie in a buffer of C, so just the matching kind is checked.
    const auto sameWidth = sizeof(C) == 1 ? FormatArg::Kind::Str8 : FormatArg::Kind::Str16;
    for (size_t i = 0; i < count; ++i) {
        if (args[i].kind == sameWidth && args[i].length > 0 && inside(args[i].p)) {
            return true;
        }
    }
    return false;
}

template <class C>
bool Guarded(std::basic_string<C>& out, std::basic_string_view<C> format, const FormatArg* args,
             size_t count) {
    try {
        if (Aliases(out, format, args, count)) {
            // Built apart so that out's buffer stays put while the format and arguments are still
            // being read; out changes once they are no longer needed.
            std::basic_string<C> separate;
            const bool faithful = FormatAppend(separate, format, args, count);
            out.append(separate);
            return faithful;
        }
        return FormatAppend(out, format, args, count);
    } catch (const std::bad_alloc&) {
        ThrowResult(E_OUTOFMEMORY);
    } catch (const std::length_error&) {
        ThrowResult(E_OUTOFMEMORY);
    }
}

}  // namespace

// The templates above are instantiated through these two plain functions, one for each output
// width.
bool FormatAppendW(std::u16string& out, std::u16string_view format, const FormatArg* args,
                   size_t count) {
    return Guarded(out, format, args, count);
}

bool FormatAppendA(std::string& out, std::string_view format, const FormatArg* args, size_t count) {
    return Guarded(out, format, args, count);
}
