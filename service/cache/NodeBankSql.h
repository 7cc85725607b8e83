// Pieces of statement text and arguments shared by the cache's operations.
#pragma once

#include <string>

#include "include/CatchConvention.h"
#include "service/cache/ResultTable.h"

#pragma GCC visibility push(hidden)

namespace nodebank_sql {

inline const char* Table(bool server) {
    return server ? "server" : "local";
}

// The path without one trailing backslash (a root keeps it).
std::u16string Trimmed(const std::u16string& path);
// The stored form of a hash: "SHA256 " in front when missing.
std::u16string StoredHash(const std::u16string& hash);

// The rows strictly below a folder, matched on the exact letters of the
// folder's path: the path index narrows them to folder + "\" .. folder + "]"
// (no LIKE, so "_" and "%" are plain characters), and the exact comparison
// keeps a folder whose name differs only in case apart. Takes ?first and
// ?first+1.
std::string BelowFolder(int first);
// The arguments of BelowFolder for a folder path (a trailing backslash is
// ignored).
void AddBelowFolderArgs(SqlArgs& args, const std::u16string& folder);
// The exact letters of one path: ?n compared as the column does (index),
// then byte for byte.
std::string ExactPath(int n);

// "column=?1" with the vault (?2) and the SID (?3). The unary plus keeps the
// vault's index out: without statistics the planner would take it (two equal
// columns) and read every row of the vault instead of the one the id names.
std::string ByIdWhere(const char* idColumn);

// True, traced, when a text argument is null.
bool Missing(const char16_t* text, const char16_t* what);

// Column names, their placeholders and their bound values, in order.
class CRowColumns {
public:
    void Add(const char* name, SqlArg value);
    // "a,b,c" and "?1,?2,?3" for an insert.
    const std::string& Names() const { return m_names; }
    const std::string& Values() const { return m_values; }
    // "a=?1,b=?2,c=?3" for an update.
    const std::string& Assignments() const { return m_assignments; }
    const SqlArgs& Args() const { return m_args; }
    // The assignments and arguments of the columns whose value differs from
    // the current row of stored, a query of Names() in order.
    void Changed(const CResultTable& stored, std::string& assignments, SqlArgs& args) const;

private:
    std::vector<std::string> m_columns;
    std::string m_names, m_values, m_assignments;
    SqlArgs m_args;
};

}  // namespace nodebank_sql

#define NODEBANK_GUARD(failure, ...) \
    CallRecordingFailures(kTrace, u"VorNodeBank", __LINE__, failure, [&]() __VA_ARGS__)

#pragma GCC visibility pop
