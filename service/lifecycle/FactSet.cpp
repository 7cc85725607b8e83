/*
 * Collects the name/value pairs of a report in two parallel vectors and turns them into either a
 * query string or a form body. Add stores copies after Grow has made room, BuildRequest picks the
 * form by verb, and AppendPairs joins the pairs through UrlEncode. Index i in both vectors belongs
 * to one pair and m_count counts complete pairs, so a change to one vector must be matched in the
 * other. Allocation failures caught here come back as E_OUTOFMEMORY.
 */
#include "service/lifecycle/FactSet.h"

#include <new>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"

namespace {

constexpr uint32_t kGrowBy = 16;
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

}  // namespace

bool IsUnreservedChar(WCHAR unit) {
    return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z') ||
           (unit >= u'0' && unit <= u'9') || unit == u'-' || unit == u'.' || unit == u'_' ||
           unit == u'~';
}

// Must mirror the branches of UrlEncode, which reserves its buffer by this count. "a b" gives 3,
// U+00E9 gives 3 for %E9 and U+20AC gives 6 for %u20AC; a surrogate pair is two units and gives
// 12.
uint32_t UrlEncodedLength(const CStringW& value) {
    uint32_t length = 0;
    for (const WCHAR unit : value.Str()) {
        if (IsUnreservedChar(unit) || unit == u' ') {
            length += 1;
        } else if (unit < 256) {
            length += 3;
        } else {
            length += 6;
        }
    }
    return length;
}

HRESULT UrlEncode(const CStringW& value, CStringW& out) {
    try {
        std::u16string encoded;
        encoded.reserve(UrlEncodedLength(value));
        for (const WCHAR unit : value.Str()) {
            if (IsUnreservedChar(unit)) {
                encoded += unit;
            } else if (unit == u' ') {
                encoded += u'+';
            } else if (unit < 256) {
                encoded += u'%';
                encoded += kHexDigits[unit >> 4];
                encoded += kHexDigits[unit & 0xF];
            } else {
                encoded += u"%u";
                for (int shift = 12; shift >= 0; shift -= 4) {
                    encoded += kHexDigits[(unit >> shift) & 0xF];
                }
            }
        }
        out = std::move(encoded);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const CResultException&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CFactSet::Add(const WCHAR* name, const WCHAR* value) {
    const HRESULT hr = Grow();
    if (FAILED(hr)) {
        return hr;
    }
    try {
        // Both copies are made before either vector changes, so a failed copy leaves the set as it
        // was.
        CStringW nameCopy(name);
        CStringW valueCopy(value);
        m_names.push_back(std::move(nameCopy));
        m_values.push_back(std::move(valueCopy));
        ++m_count;
        return S_OK;
    } catch (const std::bad_alloc&) {
    } catch (const CResultException&) {
    }
    // Keep both arrays the same length.
    if (m_names.size() > size_t(m_count)) {
        m_names.pop_back();
    }
    return E_OUTOFMEMORY;
}

// Capacity moves in steps of 16: the first Add takes it from 0 to 16, the seventeenth to 32. It is
// raised only after both reserves succeed, so a failed attempt is repeated by the next Add.
HRESULT CFactSet::Grow() {
    if (uint32_t(m_count) != m_capacity) {
        return S_OK;
    }
    try {
        m_names.reserve(m_capacity + kGrowBy);
        m_values.reserve(m_capacity + kGrowBy);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_capacity += kGrowBy;
    return S_OK;
}

void CFactSet::Clear() {
    while (!m_names.empty()) {
        m_names.pop_back();
        m_values.pop_back();
    }
    // Swapping with empty vectors gives the storage back; m_capacity must then drop to 0 too, or
    // Grow would skip the reserve on the next Add.
    std::vector<CStringW>().swap(m_names);
    std::vector<CStringW>().swap(m_values);
    m_capacity = 0;
    m_count = 0;
}

HRESULT CFactSet::AppendPairs(CStringW& out) const {
    for (int32_t i = 0; i < m_count; ++i) {
        if (i > 0) {
            out += u'&';
        }
        CStringW encoded;
        const HRESULT hr = UrlEncode(m_values[size_t(i)], encoded);
        if (FAILED(hr)) {
            return hr;
        }
        out += m_names[size_t(i)];
        out += u'=';
        out += encoded;
    }
    return S_OK;
}

HRESULT CFactSet::BuildRequest(const WCHAR* verb, const WCHAR* url, CStringW& requestUrl,
                               CStringA& body) const {
    // Emptied before the verb is checked, so the early returns below leave no old request behind;
    // target and pairs stay local until they are complete for the same reason.
    requestUrl.Empty();
    body.Empty();
    const CStringW method(verb);
    const bool get = method.CompareNoCase(u"GET") == 0;
    if (!get && method.CompareNoCase(u"POST") != 0) {
        return E_INVALIDARG;
    }
    try {
        CStringW target(url);
        if (get) {
            if (m_count > 0) {
                target += u'?';
            }
            const HRESULT hr = AppendPairs(target);
            if (FAILED(hr)) {
                return hr;
            }
            requestUrl = std::move(target);
            return S_OK;
        }
        if (m_count == 0) {
            requestUrl = std::move(target);
            return S_OK;
        }
        CStringW pairs;
        const HRESULT hr = AppendPairs(pairs);
        if (FAILED(hr)) {
            return hr;
        }
        // Names are sent as given; a name that is not valid UTF-16 has no body.
        const std::optional<std::string> utf8 = Utf16ToUtf8(pairs.Str());
        if (!utf8) {
            return E_INVALIDARG;
        }
        body = *utf8;
        requestUrl = std::move(target);
        return S_OK;
    } catch (const std::bad_alloc&) {
    } catch (const CResultException&) {
    }
    requestUrl.Empty();
    body.Empty();
    return E_OUTOFMEMORY;
}
