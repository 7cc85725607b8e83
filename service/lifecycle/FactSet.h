// The name/value pairs of one lifecycle report, in the order they were added,
// and their encoding as a query string (GET) or a form body (POST).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text/CString.h"
#include "platform/types/HResult.h"

// true for "A"-"Z", "a"-"z", "0"-"9", "-", ".", "_" and "~".
bool IsUnreservedChar(WCHAR unit);
// The number of characters UrlEncode writes for value.
uint32_t UrlEncodedLength(const CStringW& value);
// Per UTF-16 unit: unreserved kept, space "+", below 256 "%XX" of the unit
// itself (not its UTF-8 bytes), else "%uXXXX". The service decodes exactly this.
HRESULT UrlEncode(const CStringW& value, CStringW& out);

class CFactSet {
public:
    CFactSet() = default;
    ~CFactSet() { Clear(); }
    CFactSet(const CFactSet&) = delete;
    CFactSet& operator=(const CFactSet&) = delete;

    // Names are neither checked for duplicates nor encoded.
    HRESULT Add(const WCHAR* name, const WCHAR* value);
    void Clear();
    // GET: url "?" pairs (the url alone without pairs), no body. POST: the url
    // and the pairs as a UTF-8 body (none without pairs). Other verbs:
    // E_INVALIDARG. On failure both outs are empty.
    HRESULT BuildRequest(const WCHAR* verb, const WCHAR* url, CStringW& requestUrl,
                         CStringA& body) const;

    int32_t Count() const { return m_count; }
    uint32_t Capacity() const { return m_capacity; }
    const CStringW& Name(int32_t index) const { return m_names[size_t(index)]; }
    const CStringW& Value(int32_t index) const { return m_values[size_t(index)]; }

private:
    HRESULT Grow();
    // name "=" encoded value for every pair, "&" between pairs.
    HRESULT AppendPairs(CStringW& out) const;

    std::vector<CStringW> m_names;
    std::vector<CStringW> m_values;
    uint32_t m_capacity = 0;
    int32_t m_count = 0;
};
