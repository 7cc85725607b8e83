// Comparison without regard to case for the ASCII ids the schemas carry (GUID
// texts, decimal vault ids): no character outside ASCII folds onto a hex digit,
// a brace or a dash, so ASCII folding is exact for them.
#pragma once

#include <string_view>

namespace vxschema {

inline bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace vxschema
