/*
 * Turns the runtime's results and the last Win32 error into standard HRESULTs, converts GUID text
 * and UTF-8 bytes, and writes traces under one source. The mapping is a linear search through a
 * constant table, so row order decides between rows that share a runtime result. Apart from the
 * trace source, registered on first use, the functions keep no state.
 */
#include "nodestore/utils/ResultCodes.h"

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeBankUtils");
    return source;
}

struct ResultPair {
    uint32_t hresult;
    uint32_t vxResult;
};

// Searched from the top: the first row whose runtime result matches wins.
constexpr ResultPair kResults[] = {
    {0x00000000u, 0x00010000u}, {0x80004005u, 0x8001FFFFu}, {0x80070057u, 0x80010203u},
    {0x80004002u, 0x80010200u}, {0x8007000Eu, 0x80010201u}, {0x80004001u, 0x80010202u},
    {0x80070005u, 0x80010204u}, {0x80070003u, 0x80010300u}, {0x8007007Fu, 0x80010302u},
    {0x8007000Bu, 0x80010303u}, {0x00000001u, 0x00010001u}, {0x80070490u, 0x80000100u},
    {0x8007007Au, 0x80000200u}, {0x8007054Fu, 0x80000202u}, {0x800401F0u, 0x80000203u},
    {0x80010110u, 0x80000204u}, {0x800706F8u, 0x80000206u}, {0x80004011u, 0x80000207u},
    {0x80028CA0u, 0x80000208u}, {0x80004003u, 0x80010203u}, {0x8000FFFFu, 0x80000205u},
    {0x80028CA0u, 0x80000201u},
};

}  // namespace

// 0x80010203 stands in two rows, so it maps to 0x80070057 and not to the later 0x80004003. A
// result found in no row keeps only its sign: E_FAIL when negative, S_OK otherwise.
HRESULT MapVxResultToHResult(HRESULT vxResult) {
    if (vxResult < 0) {
        TraceError(Source(), "runtime result 0x%08X", uint32_t(vxResult));
    }
    for (const ResultPair& row : kResults) {
        if (uint32_t(vxResult) == row.vxResult) {
            return HRESULT(row.hresult);
        }
    }
    return vxResult < 0 ? E_FAIL : S_OK;
}

HRESULT HResultFromLastError() {
    const int32_t error = int32_t(::GetLastError());
    // Zero or less goes back unchanged, so no error gives 0; error 5 becomes 0x80070005.
    if (error <= 0) {
        return error;
    }
    return HRESULT(0x80070000u | (uint32_t(error) & 0xFFFF));
}

HRESULT LastErrorOr(HRESULT value) {
    const HRESULT hr = HResultFromLastError();
    // Only a negative code replaces value, so a last error of zero yields value.
    return hr < 0 ? hr : value;
}

bool GuidFromString(std::u16string_view text, GUID* out) {
    if (text.empty() || !out) {
        return false;
    }
    // The leading :: picks the global parser; without it the lookup would stop at this namespace's
    // function of the same name.
    auto parsed = ::GuidFromString(text);
    if (!parsed) {
        TraceWarning(Source(), "not a GUID: %s", std::u16string(text));
        return false;
    }
    *out = *parsed;
    return true;
}

void Utf8BytesToWide(const uint8_t* bytes, uint32_t count, std::u16string* out) {
    if (!out) {
        return;
    }
    auto text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(bytes), count));
    if (!text) {
        TraceWarning(Source(), "%u bytes are not UTF-8", count);
        return;
    }
    const size_t nul = text->find(u'\0');
    if (nul != std::u16string::npos) {
        text->resize(nul);
    }
    *out = std::move(*text);
}

void TraceExceptionInfo(std::u16string_view type, std::u16string_view description) {
    TraceError(Source(), "%s: %s", std::u16string(type), std::u16string(description));
}

bool TraceErrorAndReturn(std::string_view source, uint32_t line, std::string_view condition) {
    TraceError(Source(), "%S(%u): %S", std::string(source).c_str(), line,
               std::string(condition).c_str());
    // The constant result lets a failed check trace and return false in one statement.
    return false;
}

}  // namespace Nimbol
