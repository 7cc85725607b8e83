/*
 * Parses JSON text into JsonData trees, writes such trees back as JSON, and offers both to callers
 * through an interface that works on json::value handles. A handle whose type is not undefined
 * owns one heap-allocated JsonData, with the type repeated in the handle itself. Getters look at
 * that tree through DataOf; setters either build a new tree and swap it in with Put and Assign, or
 * edit an existing array or object in place with Change. Trees are copied whole when they pass
 * between handles, so no two handles share one. A handle needs Init before first use and Clear at
 * the end to release its tree.
 */
#include "runtime/htmlengine/Json.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/text/Utf.h"

namespace vxhtml {
namespace {

// Bounds the recursion of Parser::Value, and so the stack that nested input can use. The root is
// depth 0 and depth 64 is still accepted, so 65 nested arrays parse and a 66th fails.
constexpr int kMaxDepth = 64;

// Recursive descent over a view of the text, which must outlive the parser. The methods share
// m_pos, which never passes the end of the text. A false result ends the whole parse, so nothing
// rewinds the position after a failure.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    bool Parse(JsonData& out) {
        if (!Value(out, 0)) {
            return false;
        }
        // Only whitespace may follow the root value: "1 " parses, "1 2" does not.
        Space();
        return m_pos == m_text.size();
    }

private:
    void Space() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' ||
                                         m_text[m_pos] == '\n' || m_text[m_pos] == '\r')) {
            ++m_pos;
        }
    }
    // Skips whitespace first, so it suits punctuation between tokens. The whitespace stays
    // consumed even when c is not found.
    bool Take(char c) {
        Space();
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Matches at the exact position without skipping whitespace, which the second half of a
    // surrogate pair relies on. It does not check what follows: for "truex" it accepts "true", and
    // the caller then fails on the x.
    bool Word(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word) {
            return false;
        }
        m_pos += word.size();
        return true;
    }
    // Reads exactly four hex digits, four bits each, in either case: "00e9" gives 0xE9.
    bool Hex4(uint32_t& out) {
        if (m_pos + 4 > m_text.size()) {
            return false;
        }
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= uint32_t(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= uint32_t(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= uint32_t(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }
    // Gathers the content as UTF-8 bytes, with escapes already resolved, and converts it once at
    // the closing quote. Raw bytes that do not convert therefore fail the parse, and out is
    // written only on success.
    bool String(std::u16string& out) {
        if (!Take('"')) {
            return false;
        }
        std::string bytes;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') {
                auto text = Utf8ToUtf16(bytes);
                if (!text) {
                    return false;
                }
                out = std::move(*text);
                return true;
            }
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there and be refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                bytes += c;
                continue;
            }
            if (m_pos >= m_text.size()) {
                return false;
            }
            const char e = m_text[m_pos++];
            switch (e) {
                case '"': bytes += '"'; break;
                case '\\': bytes += '\\'; break;
                case '/': bytes += '/'; break;
                case 'b': bytes += '\b'; break;
                case 'f': bytes += '\f'; break;
                case 'n': bytes += '\n'; break;
                case 'r': bytes += '\r'; break;
                case 't': bytes += '\t'; break;
                case 'u': {
                    uint32_t unit = 0;
                    if (!Hex4(unit)) {
                        return false;
                    }
                    char32_t cp = unit;
                    if (unit >= 0xD800 && unit < 0xDC00) {
                        uint32_t low = 0;
                        // A high surrogate is valid only with an escaped low surrogate right
                        // behind it.
                        if (!Word("\\u") || !Hex4(low) || low < 0xDC00 || low > 0xDFFF) {
                            return false;
                        }
                        // Each half carries ten bits. For D83D DE00: 0x3D shifted left by 10 is
                        // 0xF400, plus 0x200, plus 0x10000, gives 0x1F600.
                        cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    } else if (unit >= 0xDC00 && unit < 0xE000) {
                        // A low surrogate with no high one before it is no character.
                        return false;
                    }
                    AppendUtf8(bytes, cp);
                    break;
                }
                default: return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // Scans loosely for number characters and leaves the form to strtoll and strtod, which must
    // consume the whole token. "1-2" is collected as one token, but strtod stops at the second
    // minus, so it is refused.
    bool Number(JsonData& out) {
        const size_t start = m_pos;
        bool isFloat = false;
        if (m_pos < m_text.size() && m_text[m_pos] == '-') {
            ++m_pos;
        }
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c >= '0' && c <= '9') {
                ++m_pos;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                isFloat = true;
                ++m_pos;
            } else {
                break;
            }
        }
        // The view need not end in a zero, and the C conversion functions need one, hence the
        // copy.
        const std::string token(m_text.substr(start, m_pos - start));
        // An empty token is how Value learns that the text starts no known kind of value, as with
        // "x" or the bracket in "[1,]".
        if (token.empty() || token == "-") {
            return false;
        }
        char* end = nullptr;
        if (!isFloat) {
            errno = 0;
            const long long value = std::strtoll(token.c_str(), &end, 10);
            // An integer outside the range of long long sets errno and falls through to the float
            // path: 9223372036854775808 becomes a float instead of failing.
            if (errno == 0 && end && *end == 0) {
                out.type = VorJsonInteger;
                out.integer = value;
                return true;
            }
        }
        const double value = std::strtod(token.c_str(), &end);
        // A magnitude beyond double, such as 1e999, comes back from strtod as infinity and is
        // refused.
        if (!end || *end != 0 || !std::isfinite(value)) {
            return false;
        }
        out.type = VorJsonFloat;
        out.number = value;
        return true;
    }
    // Chooses the kind by the first character. out must be a fresh JsonData, since only the fields
    // of the chosen kind are set; on failure it may be left partly filled.
    bool Value(JsonData& out, int depth) {
        if (depth > kMaxDepth) {
            return false;
        }
        Space();
        if (m_pos >= m_text.size()) {
            return false;
        }
        const char c = m_text[m_pos];
        if (c == '{') {
            ++m_pos;
            out.type = VorJsonObject;
            // The empty object is handled here because the loop below demands a member on each
            // pass. That also makes a trailing comma an error.
            if (Take('}')) {
                return true;
            }
            do {
                JsonMember member;
                if (!String(member.name) || !Take(':') || !Value(member.value, depth + 1)) {
                    return false;
                }
                // Repeated names are all kept, in text order; GetMember later finds the first.
                out.members.push_back(std::move(member));
            } while (Take(','));
            return Take('}');
        }
        if (c == '[') {
            ++m_pos;
            out.type = VorJsonArray;
            if (Take(']')) {
                return true;
            }
            do {
                JsonData item;
                if (!Value(item, depth + 1)) {
                    return false;
                }
                out.items.push_back(std::move(item));
            } while (Take(','));
            return Take(']');
        }
        if (c == '"') {
            out.type = VorJsonText;
            // The opening quote has not been consumed yet; String takes it.
            return String(out.text);
        }
        if (Word("true")) {
            out.type = VorJsonBoolean;
            out.boolean = true;
            return true;
        }
        // The boolean field keeps the value it has in a fresh JsonData.
        if (Word("false")) {
            out.type = VorJsonBoolean;
            return true;
        }
        if (Word("null")) {
            out.type = VorJsonNull;
            return true;
        }
        return Number(out);
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

// Writes the text as a quoted JSON string in UTF-8. Characters outside ASCII go out as they are,
// and text that cannot be converted yields an empty pair of quotes, so the output keeps its form.
void AppendQuoted(std::string& out, const std::u16string& text) {
    out += '"';
    const std::string bytes = Utf16ToUtf8(text).value_or(std::string());
    for (const char c : bytes) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Compared as unsigned so that bytes of multi-byte characters are not taken for
                // control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(c));
                    out += escape;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// Appends compact JSON, recursing through items and members in their stored order.
void Write(std::string& out, const JsonData& data) {
    switch (data.type) {
        case VorJsonBoolean: out += data.boolean ? "true" : "false"; return;
        case VorJsonInteger: out += std::to_string(data.integer); return;
        case VorJsonFloat: {
            char buffer[32];
            // Seventeen significant digits are enough to read the same double back. A whole number
            // gets no decimal point, so the float 1.0 is written as 1 and parses again as an
            // integer.
            std::snprintf(buffer, sizeof buffer, "%.17g", data.number);
            out += buffer;
            return;
        }
        case VorJsonText: AppendQuoted(out, data.text); return;
        case VorJsonArray: {
            out += '[';
            for (size_t i = 0; i < data.items.size(); ++i) {
                if (i) {
                    out += ',';
                }
                Write(out, data.items[i]);
            }
            out += ']';
            return;
        }
        case VorJsonObject: {
            out += '{';
            for (size_t i = 0; i < data.members.size(); ++i) {
                if (i) {
                    out += ',';
                }
                AppendQuoted(out, data.members[i].name);
                out += ':';
                Write(out, data.members[i].value);
            }
            out += '}';
            return;
        }
        // Null and a value with no content both end up here, so inside an array or object they
        // look the same in the output.
        default: out += "null"; return;
    }
}

// Compares the written form. Integer 1 therefore equals float 1.0, while objects with the same
// members in a different order are unequal.
bool SameData(const JsonData& a, const JsonData& b) {
    return ToJson(a) == ToJson(b);
}

// The caller must have checked that the handle holds data, as Change does through the type.
JsonData* Mutable(json::value* value) {
    return static_cast<JsonData*>(value->data);
}

// The stateless object behind Global. Everything it works on lives in the handles passed in, and
// failures, including lack of memory inside Put and Change, are reported as HRESULTs.
class CGlobal final : public IVorHtmlGlobal {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return E_POINTER;
        }
        *out = nullptr;
        if (iid != IID_IVorBase) {
            return E_NOINTERFACE;
        }
        *out = static_cast<IVorHtmlGlobal*>(this);
        return S_OK;
    }
    // The global interface lives as long as the process.
    ULONG AddRef() override { return 2; }
    // The count is a constant, so balanced or not, calls to Release never destroy the object.
    ULONG Release() override { return 1; }

    // Treats the handle as raw storage and overwrites it without freeing. A handle that already
    // owns a tree goes through Clear, or that tree would be lost.
    HRESULT Init(json::value* value) override {
        if (!value) {
            return E_POINTER;
        }
        *value = json::value{};
        return S_OK;
    }
    HRESULT Clear(json::value* value) override {
        if (!value) {
            return E_POINTER;
        }
        Free(value);
        return S_OK;
    }
    HRESULT GetType(const json::value* value, UINT* type) override {
        if (!value || !type) {
            return E_POINTER;
        }
        *type = value->type;
        return S_OK;
    }
    // Clones the whole tree, so later changes to either handle do not reach the other. A source
    // without data gives the target a default JsonData.
    HRESULT Copy(json::value* target, const json::value* source) override {
        if (!target || !source) {
            return E_POINTER;
        }
        if (target == source) {
            return S_OK;
        }
        return Put(target, [&](JsonData& data) {
            if (const JsonData* from = DataOf(source)) {
                data = *from;
            }
        });
    }
    HRESULT SetNull(json::value* value) override {
        return Put(value, [](JsonData& data) { data.type = VorJsonNull; });
    }
    HRESULT GetBool(const json::value* value, bool* out) override {
        const JsonData* data = DataOf(value);
        if (!data || !out || data->type != VorJsonBoolean) {
            return E_INVALIDARG;
        }
        *out = data->boolean;
        return S_OK;
    }
    HRESULT GetText(const json::value* value, const WCHAR** text, UINT* length) override {
        const JsonData* data = DataOf(value);
        if (!data || !text || data->type != VorJsonText) {
            return E_INVALIDARG;
        }
        *text = data->text.c_str();
        if (length) {
            *length = UINT(data->text.size());
        }
        return S_OK;
    }
    // Reads exactly length units, so text needs no terminator; null with length 0 sets an empty
    // text. text may point into value itself, because Put copies it before the old tree is freed.
    HRESULT SetText(json::value* value, const WCHAR* text, UINT length, UINT) override {
        if (!text && length) {
            return E_POINTER;
        }
        return Put(value, [&](JsonData& data) {
            data.type = VorJsonText;
            data.text.assign(text ? text : u"", length);
        });
    }
    HRESULT GetNumber(const json::value* value, int64_t* out) override {
        const JsonData* data = DataOf(value);
        if (!data || !out) {
            return E_INVALIDARG;
        }
        switch (data->type) {
            case VorJsonInteger: *out = data->integer; return S_OK;
            case VorJsonBoolean: *out = data->boolean ? 1 : 0; return S_OK;
            case VorJsonFloat:
                // Written as a negated comparison so that NaN is refused too. The limit lies just
                // under the int64_t maximum of about 9.22e18, which keeps the cast defined; the
                // cast drops the fraction, so -2.7 gives -2.
                if (!(std::fabs(data->number) < 9.2e18)) {
                    return E_INVALIDARG;
                }
                *out = int64_t(data->number);
                return S_OK;
            default: return E_INVALIDARG;
        }
    }
    // Also the setter for booleans. Both fields are filled, and the type decides which one is
    // read: 5 stored as a boolean reads back as true, and as 1 through GetNumber.
    HRESULT SetInteger(json::value* value, int64_t number, UINT type, UINT) override {
        if (type != VorJsonBoolean && type != VorJsonInteger) {
            return E_INVALIDARG;
        }
        return Put(value, [&](JsonData& data) {
            data.type = type;
            data.boolean = number != 0;
            data.integer = number;
        });
    }
    // Integers are widened, and those beyond 2^53 may be rounded. Booleans are refused here,
    // unlike in GetNumber.
    HRESULT GetFloat(const json::value* value, double* out) override {
        const JsonData* data = DataOf(value);
        if (!data || !out) {
            return E_INVALIDARG;
        }
        if (data->type == VorJsonFloat) {
            *out = data->number;
        } else if (data->type == VorJsonInteger) {
            *out = double(data->integer);
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }
    HRESULT SetFloat(json::value* value, double number) override {
        return Put(value, [&](JsonData& data) {
            data.type = VorJsonFloat;
            data.number = number;
        });
    }
    HRESULT GetLength(const json::value* value, UINT* length) override {
        const JsonData* data = DataOf(value);
        if (!data || !length) {
            return E_INVALIDARG;
        }
        if (data->type == VorJsonArray) {
            *length = UINT(data->items.size());
        } else if (data->type == VorJsonObject) {
            *length = UINT(data->members.size());
        } else {
            return E_INVALIDARG;
        }
        return S_OK;
    }
    // Gives out its own copy, so editing it does not alter the array. out may be the array's own
    // handle, since the item is copied before the old tree goes.
    HRESULT GetArrayItem(const json::value* array, UINT index, json::value* out) override {
        const JsonData* data = DataOf(array);
        if (!data || !out || data->type != VorJsonArray || index >= data->items.size()) {
            return E_INVALIDARG;
        }
        return Put(out, [&](JsonData& target) { target = data->items[index]; });
    }
    HRESULT GetMember(const json::value* object, const WCHAR* name, json::value* out) override {
        const JsonData* data = DataOf(object);
        if (!data || !name || !out || data->type != VorJsonObject) {
            return E_INVALIDARG;
        }
        for (const auto& member : data->members) {
            if (member.name == name) {
                return Put(out, [&](JsonData& target) { target = member.value; });
            }
        }
        // S_FALSE is a success code: FAILED does not catch a missing member, and out is left
        // untouched, so callers need to compare with S_OK.
        return S_FALSE;
    }
    // Together with GetLength this walks an object in stored order.
    HRESULT GetMemberAt(const json::value* object, UINT index, json::value* name,
                        json::value* out) override {
        const JsonData* data = DataOf(object);
        if (!data || !name || !out || data->type != VorJsonObject ||
            index >= data->members.size()) {
            return E_INVALIDARG;
        }
        // This reference points into object and is used again by the second Put, so name must be a
        // different handle from object. If that second Put fails, name has already been set.
        const auto& member = data->members[index];
        HRESULT hr = Put(name, [&](JsonData& target) {
            target.type = VorJsonText;
            target.text = member.name;
        });
        return FAILED(hr) ? hr : Put(out, [&](JsonData& target) { target = member.value; });
    }
    HRESULT MakeArray(json::value* value) override {
        return Put(value, [](JsonData& data) { data.type = VorJsonArray; });
    }
    HRESULT MakeObject(json::value* value) override {
        return Put(value, [](JsonData& data) { data.type = VorJsonObject; });
    }
    HRESULT SetArrayItem(json::value* array, UINT index, const json::value* item) override {
        // Caps the index at 16777216, which bounds how far one call can grow the array.
        if (!array || !item || index > 1u << 24) {
            return E_INVALIDARG;
        }
        return Change(array, VorJsonArray, [&](JsonData& data) {
            if (data.items.size() <= index) {
                // Fills any gap with default items: storing at index 3 in an array of one makes
                // four items, of which 1 and 2 are defaults.
                data.items.resize(size_t(index) + 1);
            }
            // A deep copy, so even an array stored into itself makes no cycle.
            data.items[index] = Snapshot(item);
        });
    }
    HRESULT AppendItem(json::value* array, const json::value* item) override {
        if (!array || !item) {
            return E_INVALIDARG;
        }
        return Change(array, VorJsonArray,
                      [&](JsonData& data) { data.items.push_back(Snapshot(item)); });
    }
    // Removes each member of that name, repeated ones included. A name that is not there still
    // gives S_OK.
    HRESULT RemoveMember(json::value* object, const WCHAR* name) override {
        if (!object || !name) {
            return E_INVALIDARG;
        }
        return Change(object, VorJsonObject, [&](JsonData& data) {
            std::erase_if(data.members, [&](const auto& member) { return member.name == name; });
        });
    }
    HRESULT SetMember(json::value* object, const json::value* key,
                      const json::value* member) override {
        const JsonData* name = DataOf(key);
        if (!object || !member || !name || name->type != VorJsonText) {
            return E_INVALIDARG;
        }
        const std::u16string keyText = name->text;
        return Change(object, VorJsonObject, [&](JsonData& data) {
            // Copied before the members are touched, so member may be the object itself; it is
            // then stored with its earlier content.
            JsonData copy = Snapshot(member);
            for (auto& entry : data.members) {
                if (entry.name == keyText) {
                    // A replaced member keeps its place in the order; a new name goes to the end.
                    entry.value = std::move(copy);
                    return;
                }
            }
            data.members.push_back({keyText, std::move(copy)});
        });
    }
    HRESULT ParseUtf8(json::value* value, const char* text, UINT length) override {
        if (!value || (!text && length)) {
            return E_POINTER;
        }
        // Parsed into a local tree, so malformed text leaves value as it was.
        JsonData data;
        if (!ParseJson(std::string_view(text ? text : "", length), data)) {
            return E_INVALIDARG;
        }
        return Put(value, [&](JsonData& target) { target = std::move(data); });
    }
    HRESULT ConvertToText(json::value* value, UINT flags) override {
        const JsonData* data = DataOf(value);
        if (!value) {
            return E_POINTER;
        }
        // Text is left alone unless flags is 1, which turns it into its JSON form: ab becomes "ab"
        // with the quotes as part of the text. Other kinds are always serialized, and a handle
        // without data becomes empty text.
        if (data && data->type == VorJsonText && flags != 1) {
            return S_OK;
        }
        std::u16string text;
        if (data) {
            text = Utf8ToUtf16(ToJson(*data)).value_or(u"");
        }
        return Put(value, [&](JsonData& target) {
            target.type = VorJsonText;
            target.text = std::move(text);
        });
    }
    // sizeBytes carries the capacity in and the needed size out, terminator included. A call with
    // a null buffer thus asks for the size: {"a":1} needs 8. Too small a buffer is not written to.
    HRESULT ToJsonUtf8(const json::value* value, char* buffer, UINT* sizeBytes) override {
        if (!value || !sizeBytes) {
            return E_POINTER;
        }
        const JsonData* data = DataOf(value);
        const std::string text = data ? ToJson(*data) : std::string("null");
        const UINT needed = UINT(text.size() + 1);
        const UINT capacity = *sizeBytes;
        *sizeBytes = needed;
        if (!buffer || capacity < needed) {
            return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        }
        std::memcpy(buffer, text.c_str(), needed);
        return S_OK;
    }
    bool Equals(const json::value* a, const json::value* b) override {
        const JsonData* left = DataOf(a);
        const JsonData* right = DataOf(b);
        // Handles without data equal only each other, so undefined differs from null at the top
        // level even though both are written as null.
        if (!left || !right) {
            return !left && !right;
        }
        return SameData(*left, *right);
    }

private:
    static JsonData Snapshot(const json::value* value) {
        const JsonData* data = DataOf(value);
        return data ? *data : JsonData{};
    }
    // Builds the new content apart, so that a failure leaves value as it was.
    template <class F>
    static HRESULT Put(json::value* value, F&& fill) {
        if (!value) {
            return E_POINTER;
        }
        try {
            JsonData data;
            fill(data);
            // The old tree is freed only here, after fill has finished, which is why fill may read
            // from the handle being replaced.
            Assign(value, std::move(data));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Changes an array or object in place; an undefined value becomes one.
    template <class F>
    static HRESULT Change(json::value* value, uint32_t type, F&& change) {
        try {
            if (value->type == VorJsonUndefined) {
                JsonData data;
                data.type = type;
                Assign(value, std::move(data));
            }
            // A handle of another kind is refused, not converted. change must leave the type of
            // the data alone, as the handle holds a second copy of it.
            if (value->type != type) {
                return E_INVALIDARG;
            }
            // Works on the live tree to avoid copying it. Unlike in Put, steps already taken stay
            // if memory runs out partway.
            change(*Mutable(value));
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
};

}  // namespace

// Null stands for both a null handle and an undefined one, so callers need only one check. The
// pointer is borrowed and ends with the next Assign or Free on the handle.
const JsonData* DataOf(const json::value* value) {
    if (!value || value->type == VorJsonUndefined) {
        return nullptr;
    }
    return static_cast<const JsonData*>(value->data);
}

void Assign(json::value* value, JsonData data) {
    // Allocated before the old tree is freed: if this throws, the handle still holds its former
    // content.
    auto* fresh = new JsonData(std::move(data));
    Free(value);
    // An undefined handle owns no data, so the fresh node is dropped and the handle stays as Free
    // reset it.
    if (fresh->type == VorJsonUndefined) {
        delete fresh;
        return;
    }
    value->type = fresh->type;
    value->data = fresh;
}

void Free(json::value* value) {
    if (!value) {
        return;
    }
    // Items and members are held by value, so this one delete releases the whole tree. The reset
    // below keeps the stale pointer from being used or deleted again.
    delete static_cast<JsonData*>(value->data);
    *value = json::value{};
}

bool ParseJson(std::string_view text, JsonData& out) {
    // Clears what an earlier use left behind, since the parser sets only the fields it needs.
    // After a failure out can hold part of a tree.
    out = JsonData{};
    return Parser(text).Parse(out);
}

std::string ToJson(const JsonData& data) {
    std::string out;
    Write(out, data);
    return out;
}

IVorHtmlGlobal* Global() {
    // Created on first use, which the language makes thread-safe, and never deleted, so the
    // pointer stays valid while other static objects are destroyed at exit.
    static CGlobal* global = new CGlobal;
    return global;
}

}  // namespace vxhtml
