/*
 * Builds a small element tree from HTML text, writes it back as markup and finds elements in it by
 * id or CSS-like selector. One node type serves for both elements and text: an empty tag marks
 * text, and the parser, the writers and the matcher all rely on that. Children are owned through
 * shared pointers and parents are weak links, so dropping the root frees what nobody else holds.
 * Tag and attribute names are lowered when parsed or set, and selectors lower theirs too, so later
 * comparisons are exact. Selectors are parsed into compounds from left to right but matched from
 * the last one back up the parent links.
 */
#include "runtime/htmlengine/HtmlTree.h"

#include <algorithm>

#include "platform/text/Utf.h"
#include "vxlib/Include/VorHtml.h"

namespace vxhtml {
namespace {

// Limits how many elements one ParseInto call keeps open, and with it the recursion of the
// functions that walk the tree.
constexpr size_t kMaxDepth = 256;

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// Changes A to Z only, independent of locale; other letters keep their case.
char16_t Lower(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

std::u16string LowerText(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        c = Lower(c);
    }
    return out;
}

// These elements never have content: ParseInto does not open them and WriteMarkup gives them no
// end tag. The tag must already be in lower case.
bool IsVoid(const std::u16string& tag) {
    static const char16_t* const kVoid[] = {u"area", u"base", u"br",    u"col",   u"embed",
                                            u"hr",   u"img",  u"input", u"link",  u"meta",
                                            u"source", u"track", u"wbr"};
    return std::any_of(std::begin(kVoid), std::end(kVoid),
                       [&](const char16_t* name) { return tag == name; });
}

// Turns the six named references below and numeric ones into characters. Whatever isn't recognised
// stays as typed: the ampersand is copied and scanning goes on with the next character, so
// "&copy;" comes out unchanged.
std::u16string DecodeEntities(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != u'&') {
            out += text[i];
            continue;
        }
        const size_t end = text.find(u';', i);
        // At most nine characters may stand between the ampersand and the semicolon, so a lone
        // ampersand in prose does not pair with a distant semicolon.
        if (end == std::u16string_view::npos || end - i > 10) {
            out += text[i];
            continue;
        }
        const std::u16string_view name = text.substr(i + 1, end - i - 1);
        // Zero stands for "not recognised" throughout, which is why "&#0;" also stays literal.
        char32_t cp = 0;
        if (name == u"amp") {
            cp = u'&';
        } else if (name == u"lt") {
            cp = u'<';
        } else if (name == u"gt") {
            cp = u'>';
        } else if (name == u"quot") {
            cp = u'"';
        } else if (name == u"apos") {
            cp = u'\'';
        } else if (name == u"nbsp") {
            cp = 0xA0;
        } else if (name.size() > 1 && name[0] == u'#') {
            const bool hex = name[1] == u'x' || name[1] == u'X';
            // Stopping once cp passes 0x10FFFF keeps a long run of digits from overflowing 32
            // bits. For "#x41" the digits start at index 2: 4, then 4 * 16 + 1 = 65, the letter A.
            for (size_t k = hex ? 2 : 1; k < name.size() && cp <= 0x10FFFF; ++k) {
                const char16_t c = Lower(name[k]);
                int digit = -1;
                if (c >= u'0' && c <= u'9') {
                    digit = c - u'0';
                } else if (hex && c >= u'a' && c <= u'f') {
                    digit = c - u'a' + 10;
                }
                if (digit < 0) {
                    cp = 0;
                    break;
                }
                cp = cp * (hex ? 16 : 10) + char32_t(digit);
            }
            // Surrogate values are not characters by themselves and would leave broken UTF-16 in
            // the text.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
                cp = 0;
            }
        }
        if (cp == 0) {
            out += text[i];
            continue;
        }
        // Characters above 0xFFFF need two units. 0x1F600 less 0x10000 is 0xF600; its upper bits
        // give 0xD83D and its low ten bits 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
        // Continues from the semicolon, which the loop's own step then skips.
        i = end;
    }
    return out;
}

// A double quote needs escaping only inside an attribute, because WriteMarkup puts attribute
// values in double quotes.
std::u16string Escape(std::u16string_view text, bool attribute) {
    std::u16string out;
    for (const char16_t c : text) {
        switch (c) {
            case u'&': out += u"&amp;"; break;
            case u'<': out += u"&lt;"; break;
            case u'>': out += u"&gt;"; break;
            case u'"':
                if (attribute) {
                    out += u"&quot;";
                    break;
                }
                [[fallthrough]];
            default: out += c;
        }
    }
    return out;
}

// Parses markup into the children of parent.
void ParseInto(const std::shared_ptr<Node>& parent, std::u16string_view s) {
    // The open elements, innermost last. The first entry is parent itself and is never removed, so
    // append always has a node to attach to.
    std::vector<std::shared_ptr<Node>> stack{parent};
    auto append = [&](std::shared_ptr<Node> node) {
        node->parent = stack.back();
        stack.back()->children.push_back(std::move(node));
    };
    size_t i = 0;
    while (i < s.size()) {
        if (s[i] != u'<') {
            // Everything up to the next "<" becomes one text node, white space included.
            const size_t next = s.find(u'<', i);
            const size_t end = next == std::u16string_view::npos ? s.size() : next;
            auto text = std::make_shared<Node>();
            text->text = DecodeEntities(s.substr(i, end - i));
            append(std::move(text));
            i = end;
            continue;
        }
        if (s.substr(i, 4) == u"<!--") {
            // An unterminated comment swallows the rest of the input. The same goes for a
            // declaration or tag with no closing ">".
            const size_t end = s.find(u"-->", i + 4);
            i = end == std::u16string_view::npos ? s.size() : end + 3;
            continue;
        }
        if (i + 1 < s.size() && (s[i + 1] == u'!' || s[i + 1] == u'?')) {
            const size_t end = s.find(u'>', i);
            i = end == std::u16string_view::npos ? s.size() : end + 1;
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == u'/') {
            const size_t end = s.find(u'>', i);
            const size_t stop = end == std::u16string_view::npos ? s.size() : end;
            std::u16string name = LowerText(s.substr(i + 2, stop - i - 2));
            while (!name.empty() && IsSpace(name.back())) {
                name.pop_back();
            }
            // Close up to the matching open element; a stray end tag is dropped.
            for (size_t k = stack.size(); k-- > 1;) {
                if (stack[k]->tag == name) {
                    stack.resize(k);
                    break;
                }
            }
            i = end == std::u16string_view::npos ? s.size() : end + 1;
            continue;
        }
        size_t p = i + 1;
        const size_t nameStart = p;
        while (p < s.size() && !IsSpace(s[p]) && s[p] != u'>' && s[p] != u'/') {
            ++p;
        }
        // No name follows, as in "1 < 2", so the "<" is kept as text and parsing resumes right
        // after it.
        if (p == nameStart) {
            auto text = std::make_shared<Node>();
            text->text = u"<";
            append(std::move(text));
            ++i;
            continue;
        }
        auto element = std::make_shared<Node>();
        element->tag = LowerText(s.substr(nameStart, p - nameStart));
        bool selfClosing = false;
        while (p < s.size() && s[p] != u'>') {
            if (IsSpace(s[p])) {
                ++p;
                continue;
            }
            if (s[p] == u'/') {
                // Counts only if no attribute follows, since each attribute resets the flag. It is
                // honoured on any ordinary element, so "<div/>" gets no children.
                selfClosing = true;
                ++p;
                continue;
            }
            const size_t attrStart = p;
            while (p < s.size() && !IsSpace(s[p]) && s[p] != u'=' && s[p] != u'>' &&
                   s[p] != u'/') {
                ++p;
            }
            // The name is empty when the tag has a stray "="; the "=" and the value after it are
            // still consumed, which keeps the loop moving, and the pair is dropped below.
            std::u16string name = LowerText(s.substr(attrStart, p - attrStart));
            std::u16string value;
            while (p < s.size() && IsSpace(s[p])) {
                ++p;
            }
            if (p < s.size() && s[p] == u'=') {
                ++p;
                while (p < s.size() && IsSpace(s[p])) {
                    ++p;
                }
                if (p < s.size() && (s[p] == u'"' || s[p] == u'\'')) {
                    const char16_t quote = s[p];
                    // A quoted value may contain ">" and "/"; without its closing quote it runs to
                    // the end of the input.
                    const size_t end = s.find(quote, p + 1);
                    const size_t stop = end == std::u16string_view::npos ? s.size() : end;
                    value = DecodeEntities(s.substr(p + 1, stop - p - 1));
                    p = end == std::u16string_view::npos ? s.size() : end + 1;
                } else {
                    const size_t valueStart = p;
                    // A slash does not end an unquoted value, so "href=a/b" stays whole, and in
                    // "<a href=x/>" the slash becomes part of the value.
                    while (p < s.size() && !IsSpace(s[p]) && s[p] != u'>') {
                        ++p;
                    }
                    value = DecodeEntities(s.substr(valueStart, p - valueStart));
                }
            }
            // The first of two attributes with the same name wins. An attribute without "=" is
            // kept with an empty value.
            if (!name.empty() && !element->Attribute(name)) {
                element->attributes.emplace_back(std::move(name), std::move(value));
            }
            selfClosing = false;
        }
        i = p < s.size() ? p + 1 : s.size();
        const std::u16string tag = element->tag;
        append(element);
        // The content of these elements is not parsed for tags: it runs to the matching end tag in
        // any letter case, or to the end of the input. They are never put on the stack, so a
        // self-closing slash has no effect on them.
        if (tag == u"script" || tag == u"style" || tag == u"textarea" || tag == u"title") {
            const std::u16string close = u"</" + tag;
            size_t end = i;
            for (; end < s.size(); ++end) {
                if (s[end] == u'<' && LowerText(s.substr(end, close.size())) == close) {
                    break;
                }
            }
            auto text = std::make_shared<Node>();
            // References are decoded in textarea and title but left as typed in script and style,
            // where "&lt;" is ordinary source text. WriteMarkup makes the same distinction.
            text->text = tag == u"textarea" || tag == u"title" ? DecodeEntities(s.substr(i, end - i))
                                                                : std::u16string(s.substr(i, end - i));
            // Linked by hand, because append would attach the text to the innermost open element,
            // and this one was not opened.
            text->parent = element;
            element->children.push_back(std::move(text));
            const size_t gt = s.find(u'>', end);
            i = gt == std::u16string_view::npos ? s.size() : gt + 1;
            continue;
        }
        // At the depth limit an element is still added but not opened, so what follows becomes its
        // sibling and no content is lost.
        if (!selfClosing && !IsVoid(tag) && stack.size() < kMaxDepth) {
            stack.push_back(element);
        }
    }
}

// Joins text in document order with nothing added between elements: "<p>a</p><p>b</p>" gives "ab".
// Text inside script and style is included.
void CollectText(const Node& node, std::u16string& out) {
    if (node.tag.empty()) {
        out += node.text;
        return;
    }
    for (const auto& child : node.children) {
        CollectText(*child, out);
    }
}

void WriteMarkup(const Node& node, std::u16string& out) {
    if (node.tag.empty()) {
        const auto parent = node.parent.lock();
        // Script and style text was stored undecoded, so escaping it here would change the script
        // when the markup is parsed again.
        const bool raw = parent && (parent->tag == u"script" || parent->tag == u"style");
        out += raw ? node.text : Escape(node.text, false);
        return;
    }
    out += u'<';
    out += node.tag;
    for (const auto& [name, value] : node.attributes) {
        out += u' ';
        out += name;
        out += u"=\"";
        out += Escape(value, true);
        out += u'"';
    }
    out += u'>';
    if (IsVoid(node.tag)) {
        return;
    }
    for (const auto& child : node.children) {
        WriteMarkup(*child, out);
    }
    out += u"</";
    out += node.tag;
    out += u'>';
}

// Visits descendants in document order, each element before its own children; the start node is
// not tested. With firstOnly the search ends as soon as out holds something, so out must be empty
// at the start.
void Walk(const std::shared_ptr<Node>& node, const Selector& selector, bool firstOnly,
          std::vector<std::shared_ptr<Node>>& out) {
    for (const auto& child : node->children) {
        if (firstOnly && !out.empty()) {
            return;
        }
        if (child->tag.empty()) {
            continue;
        }
        if (selector.Matches(*child)) {
            out.push_back(child);
        }
        Walk(child, selector, firstOnly, out);
    }
}

// Any unit from 0x80 up counts as part of a name, so non-ASCII ids and classes work, surrogate
// halves included.
bool IsNameChar(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
           c == u'-' || c == u'_' || c >= 0x80;
}

}  // namespace

// Compares exactly, so name must be in lower case. The pointer leads into the attribute list and
// holds only until that list changes; null means the attribute is absent.
const std::u16string* Node::Attribute(std::u16string_view name) const {
    for (const auto& attribute : attributes) {
        if (attribute.first == name) {
            return &attribute.second;
        }
    }
    return nullptr;
}

// Overwrites in place, so names stay unique and keep their order in the written markup.
void Node::SetAttribute(std::u16string_view name, std::u16string_view value) {
    const std::u16string key = LowerText(name);
    for (auto& attribute : attributes) {
        if (attribute.first == key) {
            attribute.second = value;
            return;
        }
    }
    attributes.emplace_back(key, std::u16string(value));
}

bool Node::RemoveAttribute(std::u16string_view name) {
    const std::u16string key = LowerText(name);
    return std::erase_if(attributes, [&](const auto& attribute) { return attribute.first == key; }) >
           0;
}

std::u16string Node::TextContent() const {
    std::u16string out;
    CollectText(*this, out);
    return out;
}

// Writes the children only, without this element's own tags.
std::u16string Node::Markup() const {
    std::u16string out;
    for (const auto& child : children) {
        WriteMarkup(*child, out);
    }
    return out;
}

// The content is stored as it is, so "<b>" stays visible text and is escaped only when written as
// markup. An empty string still leaves one empty text node.
void Node::SetText(std::u16string_view content) {
    for (auto& child : children) {
        // Someone else may still hold an old child; clearing its link keeps it from appearing to
        // be part of this tree.
        child->parent.reset();
    }
    children.clear();
    auto text = std::make_shared<Node>();
    text->text = content;
    text->parent = weak_from_this();
    children.push_back(std::move(text));
}

void Node::SetMarkup(std::u16string_view markup) {
    for (auto& child : children) {
        child->parent.reset();
    }
    children.clear();
    // Needs this node to be owned by a shared_ptr, as the nodes made here are; otherwise
    // shared_from_this throws.
    ParseInto(shared_from_this(), markup);
}

// A value set by SetValue wins even when it is empty, which is why there is a separate flag.
// Before that, a textarea answers with its text and other elements with their value attribute.
std::u16string Node::Value() const {
    if (hasValue) {
        return value;
    }
    if (tag == u"textarea") {
        return TextContent();
    }
    const std::u16string* attribute = Attribute(u"value");
    return attribute ? *attribute : std::u16string();
}

// Leaves the attribute alone, so Markup() and attribute selectors still show the original value.
void Node::SetValue(std::u16string_view text) {
    hasValue = true;
    value = text;
}

std::shared_ptr<Node> ParseDocument(std::u16string_view markup) {
    auto document = std::make_shared<Node>();
    // A tag that isn't empty keeps the root from being taken for text; MatchFrom refuses this
    // name, so the root never matches a selector.
    document->tag = u"#document";
    ParseInto(document, markup);
    return document;
}

// Reads comma-separated alternatives, each a chain of compounds joined by a space or ">". Any
// error gives back an empty selector, which matches nothing. In "div > p.x, a" the first
// alternative holds div and then p.x with combinator ">", and the second holds a.
Selector Selector::Parse(std::u16string_view text) {
    Selector selector;
    std::vector<Simple> parts;
    Simple current;
    bool hasCurrent = false;
    // The combinator that links the next compound to the one before it. It outlives spaces, so "a
    // > b" and "a>b" parse alike.
    char16_t pending = u' ';
    size_t i = 0;
    auto fail = [] { return Selector{}; };
    auto readName = [&](std::u16string& out) {
        const size_t start = i;
        while (i < text.size() && IsNameChar(text[i])) {
            ++i;
        }
        out = text.substr(start, i - start);
        return !out.empty();
    };
    auto finishCompound = [&] {
        // Does nothing when no compound has begun, so repeated spaces are harmless.
        if (hasCurrent) {
            current.combinator = pending;
            parts.push_back(std::move(current));
            current = Simple{};
            hasCurrent = false;
            pending = u' ';
        }
    };
    while (i <= text.size()) {
        // The end of the text acts as a final comma, so the last alternative is completed by the
        // same branch. It also makes an empty selector or a trailing comma fail, as no compound
        // precedes that comma.
        const char16_t c = i < text.size() ? text[i] : u',';
        if (IsSpace(c)) {
            finishCompound();
            ++i;
            continue;
        }
        if (c == u'>') {
            if (!hasCurrent && parts.empty()) {
                return fail();
            }
            finishCompound();
            pending = u'>';
            ++i;
            continue;
        }
        if (c == u',') {
            finishCompound();
            // A ">" still pending here has nothing on its right, as in "a >".
            if (parts.empty() || pending == u'>') {
                return fail();
            }
            selector.m_alternatives.push_back(std::move(parts));
            // A moved-from vector has no guaranteed content, so it is emptied before the next
            // alternative.
            parts.clear();
            pending = u' ';
            ++i;
            continue;
        }
        if (c == u'*') {
            ++i;
            hasCurrent = true;
        } else if (IsNameChar(c)) {
            // A compound takes one tag name only, and it may come after other tests: "[title]p" is
            // accepted, "p[title]q" is not.
            if (!current.tag.empty() || !readName(current.tag)) {
                return fail();
            }
            current.tag = LowerText(current.tag);
            hasCurrent = true;
        } else if (c == u'#') {
            ++i;
            if (!readName(current.id)) {
                return fail();
            }
            hasCurrent = true;
        } else if (c == u'.') {
            ++i;
            std::u16string name;
            if (!readName(name)) {
                return fail();
            }
            current.classes.push_back(std::move(name));
            hasCurrent = true;
        } else if (c == u'[') {
            ++i;
            Simple::Attr attr;
            while (i < text.size() && IsSpace(text[i])) {
                ++i;
            }
            if (!readName(attr.name)) {
                return fail();
            }
            attr.name = LowerText(attr.name);
            while (i < text.size() && IsSpace(text[i])) {
                ++i;
            }
            // Equality is the only comparison supported; "[name]" alone asks just that the
            // attribute exists. The value keeps its case and, if unquoted, must be a plain name.
            if (i < text.size() && text[i] == u'=') {
                ++i;
                attr.hasValue = true;
                while (i < text.size() && IsSpace(text[i])) {
                    ++i;
                }
                if (i < text.size() && (text[i] == u'"' || text[i] == u'\'')) {
                    const char16_t quote = text[i];
                    const size_t end = text.find(quote, i + 1);
                    if (end == std::u16string_view::npos) {
                        return fail();
                    }
                    attr.value = text.substr(i + 1, end - i - 1);
                    i = end + 1;
                } else if (!readName(attr.value)) {
                    return fail();
                }
                while (i < text.size() && IsSpace(text[i])) {
                    ++i;
                }
            }
            if (i >= text.size() || text[i] != u']') {
                return fail();
            }
            ++i;
            current.attributes.push_back(std::move(attr));
            hasCurrent = true;
        } else if (c == u':') {
            ++i;
            std::u16string name;
            if (!readName(name)) {
                return fail();
            }
            name = LowerText(name);
            if (name == u"focus") {
                // State tests add up in one mask, so ":checked:disabled" needs both bits. An
                // unknown state name rejects the whole selector.
                current.stateBits |= VOR_STATE_FOCUS;
            } else if (name == u"active") {
                current.stateBits |= VOR_STATE_ACTIVE;
            } else if (name == u"checked") {
                current.stateBits |= VOR_STATE_CHECKED;
            } else if (name == u"disabled") {
                current.stateBits |= VOR_STATE_DISABLED;
            } else {
                return fail();
            }
            hasCurrent = true;
        } else {
            return fail();
        }
    }
    return selector;
}

bool Selector::Matches(const Node& node) const {
    for (const auto& parts : m_alternatives) {
        // Parse never stores an empty alternative, so size() - 1 can't wrap around. The last
        // compound is the one that must fit the node itself.
        if (MatchFrom(node, parts, parts.size() - 1)) {
            return true;
        }
    }
    return false;
}

// Checks node against compound index, then looks for compound index - 1 among its ancestors. The
// climb follows parent links to the top of the tree, so it may pass the node where SelectAll
// began.
bool Selector::MatchFrom(const Node& node, const std::vector<Simple>& parts, size_t index) const {
    const Simple& part = parts[index];
    if (node.tag.empty() || node.tag == u"#document") {
        return false;
    }
    if (!part.tag.empty() && part.tag != node.tag) {
        return false;
    }
    if (!part.id.empty()) {
        const std::u16string* id = node.Attribute(u"id");
        if (!id || *id != part.id) {
            return false;
        }
    }
    for (const auto& name : part.classes) {
        const std::u16string* classes = node.Attribute(u"class");
        if (!classes) {
            return false;
        }
        bool found = false;
        size_t p = 0;
        // Compares whole words. For class "btn big" and name "big", the first word spans 0 to 3
        // and fails, the second spans 4 to 7 and matches; "bi" would match neither.
        while (p <= classes->size() && !found) {
            size_t end = p;
            while (end < classes->size() && !IsSpace((*classes)[end])) {
                ++end;
            }
            found = classes->compare(p, end - p, name) == 0 && end > p;
            p = end + 1;
        }
        if (!found) {
            return false;
        }
    }
    for (const auto& attr : part.attributes) {
        const std::u16string* value = node.Attribute(attr.name);
        if (!value || (attr.hasValue && *value != attr.value)) {
            return false;
        }
    }
    // Every requested bit must be set; with no state test the mask is 0 and this always passes.
    if ((node.state & part.stateBits) != part.stateBits) {
        return false;
    }
    if (index == 0) {
        return true;
    }
    std::shared_ptr<Node> ancestor = node.parent.lock();
    if (part.combinator == u'>') {
        return ancestor && MatchFrom(*ancestor, parts, index - 1);
    }
    // Each ancestor is tried, not just the nearest that fits. For "div > p span" the closest p may
    // lack a div parent while one further out has it.
    while (ancestor) {
        if (MatchFrom(*ancestor, parts, index - 1)) {
            return true;
        }
        ancestor = ancestor->parent.lock();
    }
    return false;
}

// Searches below root, which must not be null, and returns the matches in document order, at most
// one with firstOnly.
std::vector<std::shared_ptr<Node>> SelectAll(const std::shared_ptr<Node>& root,
                                             const Selector& selector, bool firstOnly) {
    std::vector<std::shared_ptr<Node>> out;
    Walk(root, selector, firstOnly, out);
    return out;
}

// Returns the first match in document order when ids repeat, and null when there is none. The
// comparison is case-sensitive, and root itself, which must not be null, is not tested.
std::shared_ptr<Node> FindById(const std::shared_ptr<Node>& root, std::u16string_view id) {
    for (const auto& child : root->children) {
        if (child->tag.empty()) {
            continue;
        }
        const std::u16string* value = child->Attribute(u"id");
        if (value && *value == id) {
            return child;
        }
        if (auto found = FindById(child, id)) {
            return found;
        }
    }
    return nullptr;
}

}  // namespace vxhtml
