// The headless back end's element tree: a tolerant parser of the pages, the
// CSS selectors the documents use, text and markup both ways, and the state
// bits. Synchronous and deterministic; one thread uses a tree.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vxhtml {

struct Node : std::enable_shared_from_this<Node> {
    // Lower-case tag; empty for a text node.
    std::u16string tag;
    std::u16string text;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    std::vector<std::shared_ptr<Node>> children;
    std::weak_ptr<Node> parent;
    unsigned state = 0;
    // An input's current value, once set or read.
    bool hasValue = false;
    std::u16string value;

    const std::u16string* Attribute(std::u16string_view name) const;
    void SetAttribute(std::u16string_view name, std::u16string_view value);
    bool RemoveAttribute(std::u16string_view name);
    std::u16string TextContent() const;
    std::u16string Markup() const;
    void SetText(std::u16string_view text);
    void SetMarkup(std::u16string_view markup);
    std::u16string Value() const;
    void SetValue(std::u16string_view value);
};

// The document: a node whose tag is "#document".
std::shared_ptr<Node> ParseDocument(std::u16string_view markup);

// A parsed selector list; empty when the text is not understood.
class Selector {
public:
    static Selector Parse(std::u16string_view text);
    bool Valid() const { return !m_alternatives.empty(); }
    bool Matches(const Node& node) const;

    struct Simple {
        std::u16string tag;  // empty: any
        std::u16string id;
        std::vector<std::u16string> classes;
        // name, value; hasValue false for [name]
        struct Attr {
            std::u16string name;
            std::u16string value;
            bool hasValue = false;
        };
        std::vector<Attr> attributes;
        unsigned stateBits = 0;
        // The combinator to the compound on its left: ' ' or '>'.
        char16_t combinator = u' ';
    };

private:
    bool MatchFrom(const Node& node, const std::vector<Simple>& parts, size_t index) const;
    std::vector<std::vector<Simple>> m_alternatives;
};

// Matches below root (root itself excluded), in document order.
std::vector<std::shared_ptr<Node>> SelectAll(const std::shared_ptr<Node>& root,
                                             const Selector& selector, bool firstOnly);
std::shared_ptr<Node> FindById(const std::shared_ptr<Node>& root, std::u16string_view id);

}  // namespace vxhtml
