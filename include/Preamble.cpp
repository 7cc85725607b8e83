/*
 * Translates scheme result codes by a linear table search, reports the address its caller resumes
 * at, and fills an isolation name into a text. The functions share no changing state and do not
 * call each other, so no order of calls is needed.
 */
#include "include/Preamble.h"

#include <new>
#include <string_view>

namespace {

struct ResultRow {
    uint32_t schemeCode;
    uint32_t hresult;
};

// Searched in this order; the first match wins.
constexpr ResultRow kResultTable[] = {
    {0x00010000u, 0x00000000u}, {0x8001FFFFu, 0x80004005u}, {0x80010203u, 0x80070057u},
    {0x80010200u, 0x80004002u}, {0x80010201u, 0x8007000Eu}, {0x80010202u, 0x80004001u},
    {0x80010204u, 0x80070005u}, {0x80010300u, 0x80070003u}, {0x80010302u, 0x8007007Fu},
    {0x80010303u, 0x8007000Bu}, {0x00010001u, 0x00000001u}, {0x80000100u, 0x80070490u},
    {0x80000200u, 0x8007007Au}, {0x80000202u, 0x8007054Fu}, {0x80000203u, 0x800401F0u},
    {0x80000204u, 0x80010110u}, {0x80000206u, 0x800706F8u}, {0x80000207u, 0x80004011u},
    {0x80000208u, 0x80028CA0u}, {0x80000205u, 0x8000FFFFu}, {0x80000201u, 0x80028CA0u},
};

constexpr std::u16string_view kIsolationToken = u"%PRODUCTISOLATION%";

}  // namespace

// The scheme's success code is 0x00010000, which gives 0; a plain 0 is not in the table and
// therefore gives E_FAIL.
HRESULT FactoryResultToHResult(HRESULT schemeCode) {
    for (const ResultRow& row : kResultTable) {
        if (row.schemeCode == uint32_t(schemeCode)) {
            return HRESULT(row.hresult);
        }
    }
    return E_FAIL;
}

// Must stay out of line: once inlined, the builtin would give the calling function's own return
// address, a point one level too far up.
__attribute__((noinline)) void GetCallerAddress(void** out) {
    if (out) {
        *out = __builtin_return_address(0);
    }
}

HRESULT ExpandIsolationToken(const WCHAR* text, const WCHAR* isolation, std::u16string& out) {
    if (!text || !isolation) {
        return E_INVALIDARG;
    }
    try {
        std::u16string_view source(text);
        size_t at = source.find(kIsolationToken);
        if (at == std::u16string_view::npos) {
            out.assign(source);
            return S_OK;
        }
        // Built aside and swapped in, so out keeps its old text when memory runs out.
        // "C:\%PRODUCTISOLATION%\x" with "S1" gives "C:\S1\x"; a second token would stay as it is.
        std::u16string result;
        result.reserve(source.size() + std::char_traits<WCHAR>::length(isolation));
        result.append(source.substr(0, at))
            .append(isolation)
            .append(source.substr(at + kIsolationToken.size()));
        out.swap(result);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
