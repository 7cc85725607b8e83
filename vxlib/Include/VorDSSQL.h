// The SQL engine offered by the store module (Stowcli.dll) as one interface,
// so that its users never link the engine themselves. Every operation passes
// its arguments to the engine function of the same name; the engine's
// interface is built without floating point, so its double values travel as
// 64-bit integers here. Engine types are the engine's own (opaque pointers).
#pragma once

#include <sqlite3.h>

#include <cstdarg>

#include "vxlib/Include/VorBase.h"

// The SQL object and its interface.
inline constexpr CLSID CLSID_VorDSSQL = MakeGuid("{AB79F92D-18CE-40E1-9DCD-967B97155ACF}");
inline constexpr IID IID_IVorDSSQL = MakeGuid("{1AC5683D-0733-460C-8F56-96ADD58CCCAA}");

// The trailing numbers are positions in the virtual table, counted from 0, with the three base
// operations at 0 to 2; so sqlite3_libversion is 3 and AttachOwner, the last, is 126. Callers
// reach an operation by position, so inserting, removing or moving one sends already built callers
// to the wrong function. Operations returning int give engine values such as SQLITE_OK, not
// HRESULTs.
struct IVorDSSQL : IVorBase {
    using Callback = int (*)(void*, int, char**, char**);
    using Destructor = void (*)(void*);
    using FunctionStep = void (*)(sqlite3_context*, int, sqlite3_value**);
    using FunctionFinal = void (*)(sqlite3_context*);
    using Compare = int (*)(void*, int, const void*, int, const void*);

    virtual const char* sqlite3_libversion() = 0;  // 3
    virtual int sqlite3_libversion_number() = 0;
    // Gives SQLITE_BUSY and leaves the connection open while statements are not finalized or blob
    // handles are still open.
    virtual int sqlite3_close(sqlite3* db) = 0;  // 5
    // The callback runs once per result row, and a nonzero return stops the run with SQLITE_ABORT.
    // An error text stored in *errorMessage belongs to the caller, who frees it with sqlite3_free
    // of this interface, since it comes from the engine's allocator.
    virtual int sqlite3_exec(sqlite3* db, const char* sql, Callback callback, void* context,
                             char** errorMessage) = 0;
    virtual int sqlite3_extended_result_codes(sqlite3* db, int onoff) = 0;
    virtual sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) = 0;
    virtual int sqlite3_changes(sqlite3* db) = 0;
    virtual int sqlite3_total_changes(sqlite3* db) = 0;  // 10
    // May be called from another thread, provided the connection stays open during the call.
    virtual void sqlite3_interrupt(sqlite3* db) = 0;
    // Looks only for a closing semicolon outside strings and comments, not for valid syntax:
    // "SELECT 1;" gives 1, "SELECT 1" gives 0.
    virtual int sqlite3_complete(const char* sql) = 0;
    virtual int sqlite3_complete16(const void* sql) = 0;
    // A connection has one busy handler, so this call and sqlite3_busy_timeout replace each
    // other's setting. The handler's int is the number of earlier calls for the same lock;
    // returning 0 gives up.
    virtual int sqlite3_busy_handler(sqlite3* db, int (*handler)(void*, int), void* context) = 0;
    virtual int sqlite3_busy_timeout(sqlite3* db, int timeoutMs) = 0;  // 15
    // The column names come first in the array, so it holds (rows + 1) * columns entries: 2 rows
    // of 3 columns give 9, and the first data value is at index 3. Release it with
    // sqlite3_free_table, not sqlite3_free.
    virtual int sqlite3_get_table(sqlite3* db, const char* sql, char*** result, int* rows,
                                  int* columns, char** errorMessage) = 0;
    virtual void sqlite3_free_table(char** result) = 0;
    virtual char* sqlite3_mprintf(const char* format, ...) = 0;
    virtual char* sqlite3_vmprintf(const char* format, va_list args) = 0;
    // The size comes before the buffer, unlike C's snprintf, and the result is the buffer, not a
    // length.
    virtual char* sqlite3_snprintf(int sizeBytes, char* buffer, const char* format, ...) = 0;  // 20
    virtual void* sqlite3_malloc(int sizeBytes) = 0;
    virtual void sqlite3_free(void* memory) = 0;
    virtual void sqlite3_randomness(int sizeBytes, void* out) = 0;
    // The engine asks the authorizer while it compiles a statement, so a refusal shows up as a
    // failed prepare.
    virtual int sqlite3_set_authorizer(sqlite3* db,
                                       int (*authorizer)(void*, int, const char*, const char*,
                                                         const char*, const char*),
                                       void* context) = 0;
    virtual void sqlite3_progress_handler(sqlite3* db, int instructions, int (*handler)(void*),
                                          void* context) = 0;  // 25
    // A failed open usually still stores a connection, which carries the error text and must be
    // closed; *db is null only when the engine could not allocate it.
    virtual int sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs) = 0;
    // The UTF-16 open with flags: a new database gets UTF-16 little-endian text.
    virtual int sqlite3_open16_v2(const WCHAR* fileName, sqlite3** db, int flags,
                                  const char* vfs) = 0;
    // Read the code and message right after the failing call, because the next call on the same
    // connection may replace them.
    virtual int sqlite3_errcode(sqlite3* db) = 0;
    virtual const char* sqlite3_errmsg(sqlite3* db) = 0;
    virtual const void* sqlite3_errmsg16(sqlite3* db) = 0;  // 30
    // The engine's text for the code's low 8 bits.
    virtual const char* sqlite3_errstr(int resultCode) = 0;
    // Returns the previous limit; a negative newValue changes nothing, so -1 just reads it.
    virtual int sqlite3_limit(sqlite3* db, int id, int newValue) = 0;
    // Compiles only the first statement and points *tail behind it, so a script is run by looping
    // on the tail. Text with only blanks or comments succeeds with a null statement.
    virtual int sqlite3_prepare_v2(sqlite3* db, const char* sql, int sizeBytes,
                                   sqlite3_stmt** statement, const char** tail) = 0;
    // The size is in bytes: 10 UTF-16 units are 20. A negative size reads up to the terminator.
    virtual int sqlite3_prepare16_v2(sqlite3* db, const void* sql, int sizeBytes,
                                     sqlite3_stmt** statement, const void** tail) = 0;
    virtual const char* sqlite3_sql(sqlite3_stmt* statement) = 0;  // 35
    // Parameter indexes start at 1. SQLITE_STATIC as destructor means the caller keeps the memory
    // valid while it is bound; SQLITE_TRANSIENT makes the engine copy it before returning.
    virtual int sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* value,
                                  int sizeBytes, Destructor destructor) = 0;
    // A fraction does not survive the integer parameter: passing 2.5 converts to 2.
    virtual int sqlite3_bind_double(sqlite3_stmt* statement, int index, sqlite3_int64 value) = 0;
    virtual int sqlite3_bind_int(sqlite3_stmt* statement, int index, int value) = 0;
    virtual int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) = 0;
    virtual int sqlite3_bind_null(sqlite3_stmt* statement, int index) = 0;  // 40
    virtual int sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* value,
                                  int sizeBytes, Destructor destructor) = 0;
    virtual int sqlite3_bind_text16(sqlite3_stmt* statement, int index, const void* value,
                                    int sizeBytes, Destructor destructor) = 0;
    virtual int sqlite3_bind_value(sqlite3_stmt* statement, int index,
                                   const sqlite3_value* value) = 0;
    // Reserves room to be filled later through sqlite3_blob_write, which cannot change a blob's
    // size.
    virtual int sqlite3_bind_zeroblob(sqlite3_stmt* statement, int index, int sizeBytes) = 0;
    // Gives the largest parameter index, not how many there are: a statement whose only parameter
    // is ?5 gives 5.
    virtual int sqlite3_bind_parameter_count(sqlite3_stmt* statement) = 0;  // 45
    virtual const char* sqlite3_bind_parameter_name(sqlite3_stmt* statement, int index) = 0;
    // The name includes its prefix, as in ":id"; 0 means no such parameter.
    virtual int sqlite3_bind_parameter_index(sqlite3_stmt* statement, const char* name) = 0;
    // sqlite3_reset keeps the bound values, so a reused statement needs this call to return them
    // to NULL.
    virtual int sqlite3_clear_bindings(sqlite3_stmt* statement) = 0;
    virtual int sqlite3_column_count(sqlite3_stmt* statement) = 0;
    // Columns count from 0, while bind indexes count from 1.
    virtual const char* sqlite3_column_name(sqlite3_stmt* statement, int column) = 0;  // 50
    virtual const void* sqlite3_column_name16(sqlite3_stmt* statement, int column) = 0;
    virtual const char* sqlite3_column_decltype(sqlite3_stmt* statement, int column) = 0;
    virtual const void* sqlite3_column_decltype16(sqlite3_stmt* statement, int column) = 0;
    virtual int sqlite3_step(sqlite3_stmt* statement) = 0;
    virtual int sqlite3_data_count(sqlite3_stmt* statement) = 0;  // 55
    // The pointer lasts until the next step, reset or finalize, or until another column call
    // converts the value. Fetch the blob or text first and its byte count after, so that the count
    // fits the form fetched.
    virtual const void* sqlite3_column_blob(sqlite3_stmt* statement, int column) = 0;
    virtual int sqlite3_column_bytes(sqlite3_stmt* statement, int column) = 0;
    virtual int sqlite3_column_bytes16(sqlite3_stmt* statement, int column) = 0;
    virtual sqlite3_int64 sqlite3_column_double(sqlite3_stmt* statement, int column) = 0;
    virtual int sqlite3_column_int(sqlite3_stmt* statement, int column) = 0;  // 60
    virtual sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) = 0;
    virtual const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) = 0;
    virtual const void* sqlite3_column_text16(sqlite3_stmt* statement, int column) = 0;
    // Ask before reading the value in another type; after a conversion the answer is undefined.
    virtual int sqlite3_column_type(sqlite3_stmt* statement, int column) = 0;
    virtual sqlite3_value* sqlite3_column_value(sqlite3_stmt* statement, int column) = 0;  // 65
    // Returns the error of the statement's last run, if it had one; the statement is released
    // either way.
    virtual int sqlite3_finalize(sqlite3_stmt* statement) = 0;
    virtual int sqlite3_reset(sqlite3_stmt* statement) = 0;
    // A scalar function passes only function; an aggregate passes step and final with function
    // null. An argument count of -1 accepts any number.
    virtual int sqlite3_create_function(sqlite3* db, const char* name, int arguments,
                                        int textEncoding, void* context, FunctionStep function,
                                        FunctionStep step, FunctionFinal final) = 0;
    virtual int sqlite3_create_function16(sqlite3* db, const void* name, int arguments,
                                          int textEncoding, void* context, FunctionStep function,
                                          FunctionStep step, FunctionFinal final) = 0;
    virtual const void* sqlite3_value_blob(sqlite3_value* value) = 0;  // 70
    virtual int sqlite3_value_bytes(sqlite3_value* value) = 0;
    virtual int sqlite3_value_bytes16(sqlite3_value* value) = 0;
    virtual sqlite3_int64 sqlite3_value_double(sqlite3_value* value) = 0;
    virtual int sqlite3_value_int(sqlite3_value* value) = 0;
    virtual sqlite3_int64 sqlite3_value_int64(sqlite3_value* value) = 0;  // 75
    virtual const unsigned char* sqlite3_value_text(sqlite3_value* value) = 0;
    virtual const void* sqlite3_value_text16(sqlite3_value* value) = 0;
    virtual const void* sqlite3_value_text16le(sqlite3_value* value) = 0;
    virtual const void* sqlite3_value_text16be(sqlite3_value* value) = 0;
    virtual int sqlite3_value_type(sqlite3_value* value) = 0;  // 80
    virtual int sqlite3_value_numeric_type(sqlite3_value* value) = 0;
    // The first call in an aggregate run allocates zeroed memory and later calls return the same
    // block, which the engine frees.
    virtual void* sqlite3_aggregate_context(sqlite3_context* context, int sizeBytes) = 0;
    virtual void* sqlite3_user_data(sqlite3_context* context) = 0;
    virtual sqlite3* sqlite3_context_db_handle(sqlite3_context* context) = 0;
    virtual void* sqlite3_get_auxdata(sqlite3_context* context, int argument) = 0;  // 85
    // The engine may drop the data at any time, even before this call returns, so the caller must
    // not use it afterwards.
    virtual void sqlite3_set_auxdata(sqlite3_context* context, int argument, void* data,
                                     Destructor destructor) = 0;
    virtual void sqlite3_result_blob(sqlite3_context* context, const void* value, int sizeBytes,
                                     Destructor destructor) = 0;
    virtual void sqlite3_result_double(sqlite3_context* context, sqlite3_int64 value) = 0;
    virtual void sqlite3_result_error(sqlite3_context* context, const char* message,
                                      int sizeBytes) = 0;
    virtual void sqlite3_result_error16(sqlite3_context* context, const void* message,
                                        int sizeBytes) = 0;  // 90
    virtual void sqlite3_result_error_toobig(sqlite3_context* context) = 0;
    virtual void sqlite3_result_error_nomem(sqlite3_context* context) = 0;
    // Call it after sqlite3_result_error, which sets the code back to SQLITE_ERROR.
    virtual void sqlite3_result_error_code(sqlite3_context* context, int code) = 0;
    virtual void sqlite3_result_int(sqlite3_context* context, int value) = 0;
    virtual void sqlite3_result_int64(sqlite3_context* context, sqlite3_int64 value) = 0;  // 95
    virtual void sqlite3_result_null(sqlite3_context* context) = 0;
    virtual void sqlite3_result_text(sqlite3_context* context, const char* value, int sizeBytes,
                                     Destructor destructor) = 0;
    virtual void sqlite3_result_text16(sqlite3_context* context, const void* value, int sizeBytes,
                                       Destructor destructor) = 0;
    virtual void sqlite3_result_text16le(sqlite3_context* context, const void* value, int sizeBytes,
                                         Destructor destructor) = 0;
    virtual void sqlite3_result_text16be(sqlite3_context* context, const void* value, int sizeBytes,
                                         Destructor destructor) = 0;  // 100
    virtual void sqlite3_result_value(sqlite3_context* context, sqlite3_value* value) = 0;
    virtual void sqlite3_result_zeroblob(sqlite3_context* context, int sizeBytes) = 0;
    // Compare gets lengths in bytes and texts that need not be terminated. Its order must stay
    // consistent, because indexes are sorted by it.
    virtual int sqlite3_create_collation(sqlite3* db, const char* name, int textEncoding,
                                         void* context, Compare compare) = 0;
    // When registration fails, destroy is not called and the caller still owns context.
    virtual int sqlite3_create_collation_v2(sqlite3* db, const char* name, int textEncoding,
                                            void* context, Compare compare, Destructor destroy) = 0;
    virtual int sqlite3_create_collation16(sqlite3* db, const void* name, int textEncoding,
                                           void* context, Compare compare) = 0;  // 105
    virtual int sqlite3_collation_needed(sqlite3* db, void* context,
                                         void (*needed)(void*, sqlite3*, int, const char*)) = 0;
    virtual int sqlite3_collation_needed16(sqlite3* db, void* context,
                                           void (*needed)(void*, sqlite3*, int, const void*)) = 0;
    // Holds position 108, so that sqlite3_key stays at 109.
    virtual void Reserved108() = 0;
    // The page codec's key and its change; the key is never traced.
    virtual int sqlite3_key(sqlite3* db, const void* key, int sizeBytes) = 0;
    virtual int sqlite3_rekey(sqlite3* db, const void* key, int sizeBytes) = 0;  // 110
    virtual int sqlite3_sleep(int milliseconds) = 0;
    // Is 0 inside a transaction. Some errors roll back on their own, and this is how to find out.
    virtual int sqlite3_get_autocommit(sqlite3* db) = 0;
    virtual sqlite3* sqlite3_db_handle(sqlite3_stmt* statement) = 0;
    // A null statement gives the connection's first one, which lets a caller finalize what is left
    // before closing.
    virtual sqlite3_stmt* sqlite3_next_stmt(sqlite3* db, sqlite3_stmt* statement) = 0;
    // A nonzero return from the hook turns the commit into a rollback. The result is the previous
    // hook's context.
    virtual void* sqlite3_commit_hook(sqlite3* db, int (*hook)(void*), void* context) = 0;  // 115
    virtual void* sqlite3_rollback_hook(sqlite3* db, void (*hook)(void*), void* context) = 0;
    virtual void* sqlite3_update_hook(sqlite3* db,
                                      void (*hook)(void*, int, const char*, const char*,
                                                   sqlite3_int64),
                                      void* context) = 0;
    virtual int sqlite3_release_memory(int sizeBytes) = 0;
    virtual int sqlite3_blob_open(sqlite3* db, const char* dbName, const char* table,
                                  const char* column, sqlite3_int64 row, int flags,
                                  sqlite3_blob** blob) = 0;
    virtual int sqlite3_blob_close(sqlite3_blob* blob) = 0;  // 120
    virtual int sqlite3_blob_bytes(sqlite3_blob* blob) = 0;
    // The range must lie inside the blob: 4 bytes at offset 8 of a 10-byte blob fail and nothing
    // is read.
    virtual int sqlite3_blob_read(sqlite3_blob* blob, void* out, int sizeBytes, int offset) = 0;
    virtual int sqlite3_blob_write(sqlite3_blob* blob, const void* data, int sizeBytes,
                                   int offset) = 0;
    virtual IVorObjectOwner* GetOwner() = 0;
    virtual HRESULT SetOwner(IVorObjectOwner* owner) = 0;  // 125
    // The factory form with an owner attaches a new object through this operation, so that the
    // owner keeps its module loaded.
    virtual HRESULT AttachOwner(IVorObjectOwner* owner) = 0;
};
