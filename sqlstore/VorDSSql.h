// The SQL operations of the SQL object (IVorDSSQL slots 3 to 123) over the
// system's engine: each passes its arguments to the engine function of the
// same name and returns its result, with verbose entry and return traces. The
// object scheme's operations (slots 0 to 2 and 124 to 126) come from the
// module's object class, CVorDSImpl.
#pragma once

#include <string>

#include "vxlib/Include/VorDSSQL.h"

// Exposes an SQLite engine through virtual calls, so that callers work through an IVorDSSQL
// pointer instead of linking to the engine. Work starts by opening a connection; SQL text is then
// prepared into a statement, bound, stepped, read by column, and reset or finalized before the
// connection is closed. The class declares no data members of its own, so per-connection and
// per-statement state lives behind the handles passed in. Setup is per process instead: the
// constructor and the static functions share the temporary-folder setting.
class CVorDSSql : public IVorDSSQL {
public:
    // Initializes the engine, registers the page codec's VFS and sets the
    // engine's temporary folder once per process.
    CVorDSSql();

    // The folder named by %VORTEMP% (Windows form), from the module's path
    // expansion; false when it cannot be expanded. Set once by the module.
    using TempFolderExpander = bool (*)(std::u16string& folder);
    // The constructor sets the temporary folder once per process, so the expander must be in place
    // before the first object is built. As a plain function pointer it can carry no state of its
    // own.
    static void SetTempFolderExpander(TempFolderExpander expander);
    // Frees the temporary-folder setting (module unload).
    static void FreeTempDirectory();

    const char* sqlite3_libversion() override;
    int sqlite3_libversion_number() override;
    // Fails with SQLITE_BUSY while statements or blob handles are still open, and the connection
    // then stays usable and still has to be closed.
    int sqlite3_close(sqlite3* db) override;
    // Runs every statement in the text, calling the callback once per result row; a nonzero return
    // from it stops the run with SQLITE_ABORT. A message stored in errorMessage belongs to the
    // caller and is released with sqlite3_free.
    int sqlite3_exec(sqlite3* db, const char* sql, Callback callback, void* context,
                     char** errorMessage) override;
    // Extended codes keep the primary code in the low 8 bits: 266 (SQLITE_IOERR_READ) & 255 = 10
    // (SQLITE_IOERR). Callers comparing with primary codes must mask once this is on.
    int sqlite3_extended_result_codes(sqlite3* db, int onoff) override;
    sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) override;
    int sqlite3_changes(sqlite3* db) override;
    int sqlite3_total_changes(sqlite3* db) override;
    void sqlite3_interrupt(sqlite3* db) override;
    // Checks only whether the text ends in a complete statement, judged by its tokens and closing
    // semicolon; a syntax error can still pass.
    int sqlite3_complete(const char* sql) override;
    int sqlite3_complete16(const void* sql) override;
    int sqlite3_busy_handler(sqlite3* db, int (*handler)(void*, int), void* context) override;
    // A connection has one busy handler, so this replaces one set by sqlite3_busy_handler, and the
    // reverse. Zero or a negative time removes it, and a lock then gives SQLITE_BUSY at once.
    int sqlite3_busy_timeout(sqlite3* db, int timeoutMs) override;
    // The array holds the column names first, then the rows, so it has (rows + 1) * columns
    // entries. With 2 rows and 3 columns that is 9, and row 2, column 1 (columns from 0) is at 2 *
    // 3 + 1 = 7. Release it with sqlite3_free_table, not sqlite3_free.
    int sqlite3_get_table(sqlite3* db, const char* sql, char*** result, int* rows, int* columns,
                          char** errorMessage) override;
    void sqlite3_free_table(char** result) override;
    char* sqlite3_mprintf(const char* format, ...) override;
    char* sqlite3_vmprintf(const char* format, va_list args) override;
    // The size comes before the buffer, unlike the C library's snprintf, and the return value is
    // the buffer, not a length.
    char* sqlite3_snprintf(int sizeBytes, char* buffer, const char* format, ...) override;
    void* sqlite3_malloc(int sizeBytes) override;
    void sqlite3_free(void* memory) override;
    void sqlite3_randomness(int sizeBytes, void* out) override;
    int sqlite3_set_authorizer(sqlite3* db,
                               int (*authorizer)(void*, int, const char*, const char*, const char*,
                                                 const char*),
                               void* context) override;
    void sqlite3_progress_handler(sqlite3* db, int instructions, int (*handler)(void*),
                                  void* context) override;
    // A handle is usually stored even when opening fails, so that the error can be read from it;
    // it must be closed in that case too.
    int sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs) override;
    int sqlite3_open16_v2(const WCHAR* fileName, sqlite3** db, int flags, const char* vfs) override;
    int sqlite3_errcode(sqlite3* db) override;
    const char* sqlite3_errmsg(sqlite3* db) override;
    const void* sqlite3_errmsg16(sqlite3* db) override;
    const char* sqlite3_errstr(int resultCode) override;
    int sqlite3_limit(sqlite3* db, int id, int newValue) override;
    // Compiles only the first statement and points tail just past it: for "SELECT 1; SELECT 2"
    // tail is at offset 9. Text with nothing but spaces or comments succeeds with a null
    // statement, so loops over tail must allow for that.
    int sqlite3_prepare_v2(sqlite3* db, const char* sql, int sizeBytes, sqlite3_stmt** statement,
                           const char** tail) override;
    int sqlite3_prepare16_v2(sqlite3* db, const void* sql, int sizeBytes, sqlite3_stmt** statement,
                             const void** tail) override;
    const char* sqlite3_sql(sqlite3_stmt* statement) override;
    // Parameter indexes start at 1, while column indexes start at 0. The destructor tells the
    // engine who owns the bytes: SQLITE_STATIC means they stay valid while bound, SQLITE_TRANSIENT
    // makes the engine copy them. A statement that has been stepped must be reset before binding
    // again.
    int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* value, int sizeBytes,
                          Destructor destructor) override;
    int sqlite3_bind_double(sqlite3_stmt* statement, int index, sqlite3_int64 value) override;
    int sqlite3_bind_int(sqlite3_stmt* statement, int index, int value) override;
    int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) override;
    int sqlite3_bind_null(sqlite3_stmt* statement, int index) override;
    int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* value, int sizeBytes,
                          Destructor destructor) override;
    // The size counts bytes, not characters, so "abc" in UTF-16 is 6.
    int sqlite3_bind_text16(sqlite3_stmt* statement, int index, const void* value, int sizeBytes,
                            Destructor destructor) override;
    int sqlite3_bind_value(sqlite3_stmt* statement, int index, const sqlite3_value* value) override;
    int sqlite3_bind_zeroblob(sqlite3_stmt* statement, int index, int sizeBytes) override;
    // Gives the largest parameter index, not the number of distinct parameters: a statement using
    // only ?5 returns 5.
    int sqlite3_bind_parameter_count(sqlite3_stmt* statement) override;
    const char* sqlite3_bind_parameter_name(sqlite3_stmt* statement, int index) override;
    int sqlite3_bind_parameter_index(sqlite3_stmt* statement, const char* name) override;
    // Sets the parameters back to NULL; sqlite3_reset alone keeps their values.
    int sqlite3_clear_bindings(sqlite3_stmt* statement) override;
    int sqlite3_column_count(sqlite3_stmt* statement) override;
    const char* sqlite3_column_name(sqlite3_stmt* statement, int column) override;
    const void* sqlite3_column_name16(sqlite3_stmt* statement, int column) override;
    const char* sqlite3_column_decltype(sqlite3_stmt* statement, int column) override;
    const void* sqlite3_column_decltype16(sqlite3_stmt* statement, int column) override;
    int sqlite3_step(sqlite3_stmt* statement) override;
    int sqlite3_data_count(sqlite3_stmt* statement) override;
    // The pointer lasts until the next step, reset or finalize, or until another column call
    // converts the value. Fetch the blob or text first and its byte count afterwards, so that the
    // count matches the converted form.
    const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) override;
    int sqlite3_column_bytes(sqlite3_stmt* statement, int column) override;
    int sqlite3_column_bytes16(sqlite3_stmt* statement, int column) override;
    sqlite3_int64 sqlite3_column_double(sqlite3_stmt* statement, int column) override;
    int sqlite3_column_int(sqlite3_stmt* statement, int column) override;
    sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) override;
    const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) override;
    const void* sqlite3_column_text16(sqlite3_stmt* statement, int column) override;
    int sqlite3_column_type(sqlite3_stmt* statement, int column) override;
    sqlite3_value* sqlite3_column_value(sqlite3_stmt* statement, int column) override;
    int sqlite3_finalize(sqlite3_stmt* statement) override;
    int sqlite3_reset(sqlite3_stmt* statement) override;
    // A scalar function passes only function; an aggregate passes only step and final, with
    // function null. An argument count of -1 accepts any number.
    int sqlite3_create_function(sqlite3* db, const char* name, int arguments, int textEncoding,
                                void* context, FunctionStep function, FunctionStep step,
                                FunctionFinal final) override;
    int sqlite3_create_function16(sqlite3* db, const void* name, int arguments, int textEncoding,
                                  void* context, FunctionStep function, FunctionStep step,
                                  FunctionFinal final) override;
    const void* sqlite3_value_blob(sqlite3_value* value) override;
    int sqlite3_value_bytes(sqlite3_value* value) override;
    int sqlite3_value_bytes16(sqlite3_value* value) override;
    sqlite3_int64 sqlite3_value_double(sqlite3_value* value) override;
    int sqlite3_value_int(sqlite3_value* value) override;
    sqlite3_int64 sqlite3_value_int64(sqlite3_value* value) override;
    const unsigned char* sqlite3_value_text(sqlite3_value* value) override;
    const void* sqlite3_value_text16(sqlite3_value* value) override;
    const void* sqlite3_value_text16le(sqlite3_value* value) override;
    const void* sqlite3_value_text16be(sqlite3_value* value) override;
    int sqlite3_value_type(sqlite3_value* value) override;
    int sqlite3_value_numeric_type(sqlite3_value* value) override;
    // The first call for a group allocates zeroed memory and later calls return the same block,
    // which the engine frees after the final call. If no row was stepped, final can pass size 0
    // and get null instead of a new block.
    void* sqlite3_aggregate_context(sqlite3_context* context, int sizeBytes) override;
    void* sqlite3_user_data(sqlite3_context* context) override;
    sqlite3* sqlite3_context_db_handle(sqlite3_context* context) override;
    void* sqlite3_get_auxdata(sqlite3_context* context, int argument) override;
    void sqlite3_set_auxdata(sqlite3_context* context, int argument, void* data,
                             Destructor destructor) override;
    void sqlite3_result_blob(sqlite3_context* context, const void* value, int sizeBytes,
                             Destructor destructor) override;
    void sqlite3_result_double(sqlite3_context* context, sqlite3_int64 value) override;
    void sqlite3_result_error(sqlite3_context* context, const char* message,
                              int sizeBytes) override;
    void sqlite3_result_error16(sqlite3_context* context, const void* message,
                                int sizeBytes) override;
    void sqlite3_result_error_toobig(sqlite3_context* context) override;
    void sqlite3_result_error_nomem(sqlite3_context* context) override;
    void sqlite3_result_error_code(sqlite3_context* context, int code) override;
    void sqlite3_result_int(sqlite3_context* context, int value) override;
    void sqlite3_result_int64(sqlite3_context* context, sqlite3_int64 value) override;
    void sqlite3_result_null(sqlite3_context* context) override;
    void sqlite3_result_text(sqlite3_context* context, const char* value, int sizeBytes,
                             Destructor destructor) override;
    void sqlite3_result_text16(sqlite3_context* context, const void* value, int sizeBytes,
                               Destructor destructor) override;
    void sqlite3_result_text16le(sqlite3_context* context, const void* value, int sizeBytes,
                                 Destructor destructor) override;
    void sqlite3_result_text16be(sqlite3_context* context, const void* value, int sizeBytes,
                                 Destructor destructor) override;
    void sqlite3_result_value(sqlite3_context* context, sqlite3_value* value) override;
    void sqlite3_result_zeroblob(sqlite3_context* context, int sizeBytes) override;
    int sqlite3_create_collation(sqlite3* db, const char* name, int textEncoding, void* context,
                                 Compare compare) override;
    // Adds a destroy callback for context, but SQLite does not call it when this registration
    // fails, so the caller must then release context itself.
    int sqlite3_create_collation_v2(sqlite3* db, const char* name, int textEncoding, void* context,
                                    Compare compare, Destructor destroy) override;
    int sqlite3_create_collation16(sqlite3* db, const void* name, int textEncoding, void* context,
                                   Compare compare) override;
    int sqlite3_collation_needed(sqlite3* db, void* context,
                                 void (*needed)(void*, sqlite3*, int, const char*)) override;
    int sqlite3_collation_needed16(sqlite3* db, void* context,
                                   void (*needed)(void*, sqlite3*, int, const void*)) override;
    // Holds slot 108, counting from sqlite3_libversion at slot 3. Callers reach methods by
    // position, so removing it from the interface would shift every later slot.
    void Reserved108() override;
    int sqlite3_key(sqlite3* db, const void* key, int sizeBytes) override;
    int sqlite3_rekey(sqlite3* db, const void* key, int sizeBytes) override;
    int sqlite3_sleep(int milliseconds) override;
    int sqlite3_get_autocommit(sqlite3* db) override;
    sqlite3* sqlite3_db_handle(sqlite3_stmt* statement) override;
    // A null statement starts at the connection's first one, which allows leftovers to be
    // finalized before sqlite3_close.
    sqlite3_stmt* sqlite3_next_stmt(sqlite3* db, sqlite3_stmt* statement) override;
    // A nonzero return from the hook turns the commit into a rollback. Setting a hook returns the
    // context of the one it replaces.
    void* sqlite3_commit_hook(sqlite3* db, int (*hook)(void*), void* context) override;
    void* sqlite3_rollback_hook(sqlite3* db, void (*hook)(void*), void* context) override;
    void* sqlite3_update_hook(sqlite3* db,
                              void (*hook)(void*, int, const char*, const char*, sqlite3_int64),
                              void* context) override;
    int sqlite3_release_memory(int sizeBytes) override;
    int sqlite3_blob_open(sqlite3* db, const char* dbName, const char* table, const char* column,
                          sqlite3_int64 row, int flags, sqlite3_blob** blob) override;
    int sqlite3_blob_close(sqlite3_blob* blob) override;
    int sqlite3_blob_bytes(sqlite3_blob* blob) override;
    int sqlite3_blob_read(sqlite3_blob* blob, void* out, int sizeBytes, int offset) override;
    // Writes in place and cannot change the blob's size, so offset + sizeBytes must fit: in a
    // 10-byte blob, 4 bytes at offset 6 fit and 5 fail. Room is reserved beforehand, for example
    // with sqlite3_bind_zeroblob.
    int sqlite3_blob_write(sqlite3_blob* blob, const void* data, int sizeBytes,
                           int offset) override;
};
