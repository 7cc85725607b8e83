// A whole query result of the cache database held in memory, and the values
// bound to a statement. Every value a statement needs arrives as a bound
// parameter, never inside the statement's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vxlib/Include/VorDSSQL.h"

#pragma GCC visibility push(hidden)

struct SqlArg {
    enum class Kind : uint8_t { Int, Text, Null };
    Kind kind = Kind::Null;
    int64_t number = 0;
    std::u16string text;

    static SqlArg Int(int64_t value) { return {Kind::Int, value, {}}; }
    static SqlArg Text(std::u16string_view value) { return {Kind::Text, 0, std::u16string(value)}; }
    static SqlArg Null() { return {}; }
};
using SqlArgs = std::vector<SqlArg>;

// Binds args to the statement's parameters ?1, ?2, ... in order.
int BindSqlArgs(IVorDSSQL* sql, sqlite3_stmt* statement, const SqlArgs& args);

class CResultTable {
public:
    CResultTable() = default;
    CResultTable(const CResultTable&) = delete;
    CResultTable& operator=(const CResultTable&) = delete;

    // Runs the prepared statement with args to its end and keeps every row.
    // A null SQL object, connection or statement: E_INVALIDARG; an engine
    // failure: E_FAIL (the statement is reset either way).
    HRESULT Query(IVorDSSQL* sql, sqlite3* db, sqlite3_stmt* statement, const SqlArgs& args);

    int32_t RowCount() const { return m_rows; }
    int32_t ColumnCount() const { return int32_t(m_names.size()); }
    bool SeekRow(int32_t row);
    bool IsEof() const { return m_current >= m_rows; }
    // Advances to the next row, or to one past the last (then IsEof).
    HRESULT NextRow();
    // Ignoring ASCII case; -1 when unknown.
    int32_t ColumnIndex(std::string_view name) const;
    const char* ColumnName(int32_t index) const;

    // The current row's cell as text; empty optional for NULL, a bad column or
    // no current row.
    std::optional<std::u16string> GetValue(int32_t index) const;
    std::optional<std::u16string> GetValue(std::string_view name) const {
        return GetValue(ColumnIndex(name));
    }
    bool IsNull(int32_t index) const;
    // Whether the current row's cell is value, of its very type (an integer
    // cell never equals a text argument, letter case counts).
    bool Holds(int32_t index, const SqlArg& value) const;
    bool IsNull(std::string_view name) const { return IsNull(ColumnIndex(name)); }
    // The leading number of the cell, or the default for NULL.
    int32_t GetInt(int32_t index, int32_t defaultValue) const;
    int32_t GetInt(std::string_view name, int32_t defaultValue) const {
        return GetInt(ColumnIndex(name), defaultValue);
    }
    int64_t GetInt64(int32_t index, int64_t defaultValue) const;
    int64_t GetInt64(std::string_view name, int64_t defaultValue) const {
        return GetInt64(ColumnIndex(name), defaultValue);
    }
    // The leading decimal number of the cell (0 when there is none), or the
    // default for NULL.
    double GetDouble(int32_t index, double defaultValue) const;
    double GetDouble(std::string_view name, double defaultValue) const {
        return GetDouble(ColumnIndex(name), defaultValue);
    }
    std::u16string GetString(int32_t index, std::u16string_view defaultValue) const;
    std::u16string GetString(std::string_view name, std::u16string_view defaultValue) const {
        return GetString(ColumnIndex(name), defaultValue);
    }

private:
    struct Cell {
        int type = SQLITE_NULL;
        int64_t number = 0;
        std::u16string text;
    };
    // The current row's cell; null for a bad column or no current row, and
    // CellAt also for a NULL cell.
    const Cell* StoredCellAt(int32_t index) const;
    const Cell* CellAt(int32_t index) const;

    std::vector<std::string> m_names;
    std::vector<Cell> m_cells;
    int32_t m_rows = 0;
    int32_t m_current = 0;
};

#pragma GCC visibility pop
