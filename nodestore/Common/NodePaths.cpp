/*
 * Splits, joins, compares and rewrites node paths given as plain text. Comparison rests on one
 * ASCII letter fold. Trailing separators are cut by two helpers: one drops a whole run, for
 * parents, leaf names and the stored form, the other drops a single "/", for equality. The stored
 * form ends in exactly one "/", which lets DescendantRange describe a subtree by two text bounds.
 */
#include "nodestore/Common/NodePaths.h"

#include "platform/text/Format.h"

namespace Nimbol {

char16_t FoldAscii(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// The index counts from 1; 0 or an index past the last component gives an empty text. A run of "/"
// acts as one separator, so index 2 of "//SPS///User/" is "User".
std::u16string GetNodePathComponent(std::u16string_view path, uint32_t index) {
    if (index == 0) {
        return {};
    }
    uint32_t seen = 0;
    size_t pos = 0;
    while (pos < path.size()) {
        while (pos < path.size() && path[pos] == u'/') {
            ++pos;
        }
        if (pos >= path.size()) {
            break;
        }
        size_t end = path.find(u'/', pos);
        if (end == std::u16string_view::npos) {
            end = path.size();
        }
        if (++seen == index) {
            return std::u16string(path.substr(pos, end - pos));
        }
        pos = end;
    }
    return {};
}

// Counts the steps from a separator into a component, so runs are treated as in
// GetNodePathComponent: "/A//B/" gives 2 and "///" gives 0.
uint32_t CountNodePathComponents(std::u16string_view path) {
    uint32_t count = 0;
    bool inComponent = false;
    for (char16_t c : path) {
        if (c == u'/') {
            inComponent = false;
        } else if (!inComponent) {
            inComponent = true;
            ++count;
        }
    }
    return count;
}

namespace {

std::u16string_view WithoutTrailingRun(std::u16string_view path) {
    while (!path.empty() && path.back() == u'/') {
        path.remove_suffix(1);
    }
    return path;
}

std::u16string_view WithoutOneTrailing(std::u16string_view path) {
    if (!path.empty() && path.back() == u'/') {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

// "/A/B/" gives "/A"; "/A" and a text without "/" both give an empty parent.
std::u16string GetParentNodePath(std::u16string_view path) {
    const std::u16string_view trimmed = WithoutTrailingRun(path);
    const size_t k = trimmed.rfind(u'/');
    return k == std::u16string_view::npos ? std::u16string() : std::u16string(trimmed.substr(0, k));
}

std::u16string GetNodeLeafName(std::u16string_view path) {
    const std::u16string_view trimmed = WithoutTrailingRun(path);
    const size_t k = trimmed.rfind(u'/');
    return k == std::u16string_view::npos ? std::u16string()
                                          : std::u16string(trimmed.substr(k + 1));
}

void AppendNodePath(std::u16string& path, std::u16string_view component) {
    if (component.empty() || component == u"/") {
        return;
    }
    // Exactly one "/" joins the two parts: "/A" or "/A/" with "/B" or "B" becomes "/A/B".
    if (path.empty() || path.back() != u'/') {
        path.push_back(u'/');
    }
    if (component.front() == u'/') {
        component.remove_prefix(1);
    }
    path.append(component);
}

// 0 means equal and 1 means different. The result carries no order, so it cannot serve for
// sorting.
int CompareNodePaths(std::u16string_view a, std::u16string_view b) {
    return EqualsAsciiNoCase(WithoutOneTrailing(a), WithoutOneTrailing(b)) ? 0 : 1;
}

bool NodePathEquals(std::u16string_view path, std::u16string_view text) {
    return CompareNodePaths(path, text) == 0;
}

bool IsDescendantNodePath(std::u16string_view ancestor, std::u16string_view path) {
    if (ancestor.empty()) {
        throw CNodePathError{E_INVALIDARG};
    }
    // This test also keeps path[n] below in range, since n is at most ancestor.size().
    if (ancestor.size() >= path.size()) {
        return false;
    }
    const size_t n = ancestor.back() == u'/' ? ancestor.size() - 1 : ancestor.size();
    // The "/" required at n keeps siblings out: for "/A/B" and "/A/Bc", n is 4 and path[4] is "c".
    // The last test refuses the ancestor itself written with a trailing "/".
    return EqualsAsciiNoCase(ancestor.substr(0, n), path.substr(0, n)) && path[n] == u'/' &&
           path.size() > n + 1;
}

bool IsValidInstancePath(std::u16string_view path) {
    if (CountNodePathComponents(path) <= 2) {
        return true;
    }
    if (path.starts_with(kPathGroupMembers)) {
        return true;
    }
    if (!path.starts_with(kPathSPSUser) && !path.starts_with(kPathSPSMachineSlash)) {
        return true;
    }
    // The third component must begin with digits that hold a nonzero one: "0012abc" passes at the
    // "1", while "00" and "0x5" fail.
    const std::u16string component = GetNodePathComponent(path, 3);
    if (component.empty() || component[0] < u'0' || component[0] > u'9') {
        return false;
    }
    for (char16_t c : component) {
        if (c < u'0' || c > u'9') {
            break;
        }
        if (c != u'0') {
            return true;  // the leading number is not 0
        }
    }
    return false;
}

std::u16string ToAllUsersPath(std::u16string_view path, std::u16string_view user) {
    std::u16string result(path);
    if (user.empty()) {
        return result;
    }
    const std::u16string prefix = FormatW(kPathAllUsersFormat, std::u16string(user));
    const std::u16string_view from = kPathSPSUser;
    // The search resumes behind the inserted prefix, so text that came from user is not searched
    // again. "/SPS/User/7" with "bob" becomes "/SPS/AllUsers/bob/7".
    for (size_t pos = result.find(from); pos != std::u16string::npos;
         pos = result.find(from, pos + prefix.size())) {
        result.replace(pos, from.size(), prefix);
    }
    return result;
}

// "/A//" becomes "/A/", and an empty path becomes "/".
std::u16string StoredNodePath(std::u16string_view path) {
    std::u16string stored(WithoutTrailingRun(path));
    stored.push_back(u'/');
    return stored;
}

void DescendantRange(std::u16string_view storedPath, std::u16string* low, std::u16string* high) {
    // Stored paths end in "/", and "0" follows "/" in every collation the
    // table uses: [P/, P0) is exactly the set of texts that begin with P/.
    const std::u16string_view base = WithoutTrailingRun(storedPath);
    *low = std::u16string(base) + u"/";
    *high = std::u16string(base) + u"0";
}

}  // namespace Nimbol
