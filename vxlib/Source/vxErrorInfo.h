// The record of a caught failure, filled in the catch handlers of the library
// and of every module.
#pragma once

#include <string>

#include "platform/types/WinTypes.h"

namespace vxLib {

class CErrorInfo {
public:
    void SetContext(const WCHAR* text) { m_context = text; }
    const WCHAR* GetContext() const { return m_context; }
    void SetFile(const WCHAR* text) { m_file = text; }
    const WCHAR* GetFile() const { return m_file; }
    void SetLine(LONG line) { m_line = line; }
    LONG GetLine() const { return m_line; }
    void SetCode(LONG code) { m_code = code; }
    LONG GetCode() const { return m_code; }
    void SetTypeName(const WCHAR* text) { m_type = text; }
    const WCHAR* GetTypeName() const { return m_type; }
    bool HasError() const { return m_code != 0; }
    bool IsErrorSet() const { return m_code != 0; }
    const WCHAR* GetDescription() const { return m_description.c_str(); }
    virtual ~CErrorInfo();
    // Code 0, no file, line 0, no type, no texts; the context stays.
    void Clear();
    CErrorInfo();
    // Description from a narrow text in the ANSI code page; never throws.
    void SetDescriptionA(const char* text);
    // "%s, %s, %s, %s(%ld)": type, description, context, file, line.
    const WCHAR* GetFullText();
    void SetDescription(const WCHAR* text);

    // The catch convention in one place: code 19 for an allocation failure,
    // 21 for a result-code exception (its code as "0x%08X").
    void RecordBadAlloc(const char* what, const WCHAR* file, LONG line);
    void RecordResult(int32_t code, const WCHAR* file, LONG line);

    static constexpr LONG kBadAlloc = 19;
    static constexpr LONG kResultException = 21;
    static constexpr LONG kBadException = 16;

private:
    LONG m_code = 0;
    const WCHAR* m_context = nullptr;
    const WCHAR* m_file = nullptr;
    LONG m_line = 0;
    const WCHAR* m_type = nullptr;
    std::u16string m_description;
    std::u16string m_fullText;
};

}  // namespace vxLib

// The library's catch handlers: record and trace, then the caller tests HasError.
#define VX_CATCH_INTO(info, file)                        \
    catch (const std::bad_alloc& e) {                    \
        (info).RecordBadAlloc(e.what(), file, __LINE__); \
    }                                                    \
    catch (const CResultException& e) {                  \
        (info).RecordResult(e.Code(), file, __LINE__);   \
    }
