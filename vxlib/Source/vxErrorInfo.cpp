/*
 * Keeps the details of one caught failure and formats them as a single line of text. The Record
 * methods fill the fields from a catch handler and trace the event; GetFullText later joins them.
 * File, type and context are kept as bare pointers, so those texts must outlive the record, while
 * the description is a copy.
 */
#include "vxlib/Source/vxErrorInfo.h"

#include <cstdio>
#include <new>

#include "platform/text/Utf.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

CErrorInfo::CErrorInfo() = default;
CErrorInfo::~CErrorInfo() = default;

void CErrorInfo::Clear() {
    m_code = 0;
    m_file = nullptr;
    m_line = 0;
    m_type = nullptr;
    m_description.clear();
    m_fullText.clear();
}

void CErrorInfo::SetDescriptionA(const char* text) {
    try {
        if (!text || !*text) {
            m_description.clear();
            return;
        }
        auto wide = Utf8ToUtf16(text);
        // Text that cannot be converted leaves the former description in place.
        if (!wide) {
            return;
        }
        m_description = std::move(*wide);
    } catch (...) {
        // The description stays as it was.
    }
}

void CErrorInfo::SetDescription(const WCHAR* text) {
    try {
        m_description = text ? text : u"";
    } catch (...) {
    }
}

const WCHAR* CErrorInfo::GetFullText() {
    try {
        auto part = [](const WCHAR* text) { return std::u16string(text ? text : u""); };
        std::u16string full = part(m_type) + u", " + m_description + u", " + part(m_context) +
                              u", " + part(m_file) + u"(";
        std::string line = std::to_string(m_line);
        // The number is plain ASCII, so each char widens to the same character.
        full.append(line.begin(), line.end());
        full += u")";
        m_fullText = std::move(full);
    } catch (...) {
        m_fullText.clear();
    }
    return m_fullText.c_str();
}

void CErrorInfo::RecordBadAlloc(const char* what, const WCHAR* file, LONG line) {
    SetCode(kBadAlloc);
    SetTypeName(u"std::bad_alloc");
    SetDescriptionA(what);
    SetFile(file);
    SetLine(line);
    VX_TRACE_ERROR("vxErrorInfo", "std::bad_alloc caught");
}

void CErrorInfo::RecordResult(int32_t code, const WCHAR* file, LONG line) {
    SetCode(kResultException);
    SetTypeName(u"CAtlException");
    // "0x", eight digits and the terminator need 11 characters. The cast prints a negative code as
    // its bit pattern: -2147024882 gives "0x8007000E".
    char text[16];
    if (std::snprintf(text, sizeof(text), "0x%08X", uint32_t(code)) > 0) {
        SetDescriptionA(text);
    }
    SetFile(file);
    SetLine(line);
    VX_TRACE_ERROR("vxErrorInfo", "result-code exception caught");
}

}  // namespace vxLib
