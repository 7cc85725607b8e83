/*
 * Runs a prepared SQLite statement and copies its whole result into memory, so that reading a
 * value later touches neither the statement nor the connection. BindSqlArgs fills the parameters,
 * Query steps the rows into one flat cell array, and a cursor picks the row the getters read.
 * Names are turned into column indices first. Query replaces the previous result and puts the
 * cursor on the first row.
 */
#include "service/cache/ResultTable.h"

#include <charconv>

#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("ResultTable");

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        x = (x >= 'A' && x <= 'Z') ? char(x + 32) : x;
        y = (y >= 'A' && y <= 'Z') ? char(y + 32) : y;
        if (x != y) {
            return false;
        }
    }
    return true;
}

// The digits at the start of the text, as atoi reads them: 0 when none.
int64_t LeadingNumber(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
        negative = text[i] == u'-';
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        value = value * 10 + uint64_t(text[i] - u'0');
    }
    return negative ? -int64_t(value) : int64_t(value);
}

// The decimal number at the start of the text, as atof reads one: 0 when none.
double LeadingReal(std::u16string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) {
        ++i;
    }
    // from_chars accepts a leading minus but not a plus, so the plus is dropped here.
    if (i < text.size() && text[i] == u'+') {
        ++i;
    }
    std::string ascii;
    for (; i < text.size() && text[i] < 0x80; ++i) {
        ascii += char(text[i]);
    }
    double value = 0;
    // Text after the number is ignored, so "2.5 MB" gives 2.5; a number out of double's range
    // gives 0, like no number at all.
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    return error == std::errc() ? value : 0;
}

std::u16string DecimalText(int64_t value) {
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace

int BindSqlArgs(IVorDSSQL* sql, sqlite3_stmt* statement, const SqlArgs& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const SqlArg& arg = args[i];
        const int index = int(i) + 1;
        int rc = SQLITE_OK;
        switch (arg.kind) {
            case SqlArg::Kind::Int:
                rc = sql->sqlite3_bind_int64(statement, index, arg.number);
                break;
            case SqlArg::Kind::Text:
                // SQLITE_STATIC makes the engine read arg.text in place, so args must stay alive
                // and unchanged until the bindings are cleared. The length is in bytes: three
                // char16_t units are passed as 6.
                rc = sql->sqlite3_bind_text16(statement, index, arg.text.data(),
                                              int(arg.text.size() * sizeof(char16_t)),
                                              SQLITE_STATIC);
                break;
            case SqlArg::Kind::Null:
                rc = sql->sqlite3_bind_null(statement, index);
                break;
        }
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    return SQLITE_OK;
}

HRESULT CResultTable::Query(IVorDSSQL* sql, sqlite3* db, sqlite3_stmt* statement,
                            const SqlArgs& args) {
    if (!sql) {
        TraceError(kTrace, u"Query without a SQL object");
        return E_INVALIDARG;
    }
    if (!db) {
        TraceError(kTrace, u"Query without a connection");
        return E_INVALIDARG;
    }
    if (!statement) {
        TraceError(kTrace, u"Query without a statement");
        return E_INVALIDARG;
    }
    // Reached only with all three pointers set, so a call refused above leaves the previous result
    // readable.
    m_names.clear();
    m_cells.clear();
    m_rows = 0;
    m_current = 0;
    int rc = BindSqlArgs(sql, statement, args);
    const int columns = sql->sqlite3_column_count(statement);
    for (int c = 0; c < columns; ++c) {
        const char* name = sql->sqlite3_column_name(statement, c);
        m_names.emplace_back(name ? name : "");
    }
    // A failed binding skips the loop but still reaches the reset and clearing below.
    while (rc == SQLITE_OK) {
        const int step = sql->sqlite3_step(statement);
        if (step == SQLITE_DONE) {
            break;
        }
        if (step != SQLITE_ROW) {
            rc = step;
            break;
        }
        for (int c = 0; c < columns; ++c) {
            Cell cell;
            // Read before the text: a conversion by sqlite3_column_text16 makes a later type
            // answer undefined.
            cell.type = sql->sqlite3_column_type(statement, c);
            if (cell.type == SQLITE_INTEGER) {
                cell.number = sql->sqlite3_column_int64(statement, c);
            } else if (cell.type != SQLITE_NULL) {
                // Reals and blobs come through here too, kept as text under their own type. The
                // byte count is asked for after the text, so that it measures the UTF-16 form.
                const auto* text =
                    static_cast<const char16_t*>(sql->sqlite3_column_text16(statement, c));
                const int bytes = sql->sqlite3_column_bytes16(statement, c);
                if (text) {
                    // A copy is needed because the engine's pointer lasts only until the next step
                    // or reset.
                    cell.text.assign(text, size_t(bytes) / sizeof(char16_t));
                }
            }
            m_cells.push_back(std::move(cell));
        }
        ++m_rows;
    }
    // The reset lets a cached statement run again, and clearing drops the pointers into args
    // before the caller can free them.
    sql->sqlite3_reset(statement);
    sql->sqlite3_clear_bindings(statement);
    if (rc != SQLITE_OK) {
        TraceError(kTrace, "query failed (%d): %S", rc, sql->sqlite3_errmsg(db));
        // Rows read before the failure are dropped, so a partial result is never seen; the column
        // names stay.
        m_cells.clear();
        m_rows = 0;
        return E_FAIL;
    }
    return S_OK;
}

bool CResultTable::SeekRow(int32_t row) {
    // A refused seek leaves the current row as it was.
    if (row < 0 || row >= m_rows) {
        return false;
    }
    m_current = row;
    return true;
}

HRESULT CResultTable::NextRow() {
    if (m_names.empty()) {
        return E_UNEXPECTED;
    }
    // With two rows, a call on row 1 moves to 2 and returns S_OK though no row is there; the next
    // sees 3 > 2 and fails. Loops must test IsEof as well.
    if (m_current + 1 > m_rows) {
        return E_INVALIDARG;
    }
    ++m_current;
    return S_OK;
}

int32_t CResultTable::ColumnIndex(std::string_view name) const {
    if (m_names.empty()) {
        TraceWarning(kTrace, "no columns to find %S in", std::string(name));
        return -1;
    }
    for (size_t i = 0; i < m_names.size(); ++i) {
        if (EqualIgnoringAsciiCase(m_names[i], name)) {
            return int32_t(i);
        }
    }
    // The index getters treat -1 as a bad column, so an unknown name reads as NULL or the default.
    return -1;
}

const char* CResultTable::ColumnName(int32_t index) const {
    if (index < 0 || size_t(index) >= m_names.size()) {
        return nullptr;
    }
    return m_names[size_t(index)].c_str();
}

const CResultTable::Cell* CResultTable::StoredCellAt(int32_t index) const {
    if (index < 0 || size_t(index) >= m_names.size() || m_current < 0 || m_current >= m_rows) {
        return nullptr;
    }
    // Rows lie one after another: with 3 columns, row 2, column 1 is cell 2 * 3 + 1 = 7.
    return &m_cells[size_t(m_current) * m_names.size() + size_t(index)];
}

const CResultTable::Cell* CResultTable::CellAt(int32_t index) const {
    const Cell* cell = StoredCellAt(index);
    return cell && cell->type == SQLITE_NULL ? nullptr : cell;
}

std::optional<std::u16string> CResultTable::GetValue(int32_t index) const {
    const Cell* cell = CellAt(index);
    if (!cell) {
        return std::nullopt;
    }
    return cell->type == SQLITE_INTEGER ? DecimalText(cell->number) : cell->text;
}

bool CResultTable::IsNull(int32_t index) const {
    // Also true for a bad column or when no row is current.
    return CellAt(index) == nullptr;
}

int32_t CResultTable::GetInt(int32_t index, int32_t defaultValue) const {
    const Cell* cell = CellAt(index);
    if (!cell) {
        return defaultValue;
    }
    // Keeps the low 32 bits: 4294967297 comes out as 1, where GetInt64 returns it whole.
    return int32_t(cell->type == SQLITE_INTEGER ? cell->number : LeadingNumber(cell->text));
}

bool CResultTable::Holds(int32_t index, const SqlArg& value) const {
    // CellAt would make a stored NULL look like a missing cell, and a Null argument could never
    // match.
    const Cell* cell = StoredCellAt(index);
    if (!cell) {
        return false;
    }
    switch (value.kind) {
        case SqlArg::Kind::Int:
            return cell->type == SQLITE_INTEGER && cell->number == value.number;
        case SqlArg::Kind::Text:
            // A real or blob cell matches no argument, even when its text is equal.
            return cell->type == SQLITE_TEXT && cell->text == value.text;
        case SqlArg::Kind::Null:
            return cell->type == SQLITE_NULL;
    }
    return false;
}

int64_t CResultTable::GetInt64(int32_t index, int64_t defaultValue) const {
    const Cell* cell = CellAt(index);
    if (!cell) {
        return defaultValue;
    }
    return cell->type == SQLITE_INTEGER ? cell->number : LeadingNumber(cell->text);
}

double CResultTable::GetDouble(int32_t index, double defaultValue) const {
    const Cell* cell = CellAt(index);
    if (!cell) {
        return defaultValue;
    }
    return cell->type == SQLITE_INTEGER ? double(cell->number) : LeadingReal(cell->text);
}

std::u16string CResultTable::GetString(int32_t index, std::u16string_view defaultValue) const {
    std::optional<std::u16string> value = GetValue(index);
    // An empty text is a value of its own and is not replaced by the default.
    return value ? *value : std::u16string(defaultValue);
}
