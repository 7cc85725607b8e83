/*
 * Forwards a SQLite-shaped object interface to the SQLite library shared by the process, tracing
 * the way in and the way out of the calls. Constructing an object prepares what the calls rely on:
 * the engine is initialized, the codec VFS is registered and the engine's temporary folder is set.
 * The two open methods translate file names and put the codec VFS in place of the default one;
 * keying goes to the codec rather than to the engine. Running SQL through exec or step first marks
 * the connection for the codec on the current thread. Doubles cross the interface as 64-bit
 * integers, so fractions are lost on the way out.
 */
#include "sqlstore/VorDSSql.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <type_traits>

#include "platform/paths/PathMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "sqlstore/CodecVfs.h"

namespace {

// The function-local static registers the source on the first call, once even when threads race,
// and later calls reuse the handle.
TraceSource Source() {
    static const TraceSource source = RegisterTraceSource("Stowcli");
    return source;
}

// Asked before trace arguments are built, so that string copies and formatting cost nothing while
// verbose tracing is off.
bool Verbose() {
    return TraceEnabled(TraceLevel::Verbose);
}

// Texts as the traces show them: "NULL" for a missing one, "<NULL>" for an empty one.
std::string Shown(const char* text) {
    if (!text) {
        return "NULL";
    }
    return *text ? std::string(text) : std::string("<NULL>");
}

// The overloads are chosen by the second argument: a char pointer is traced as text, and an int
// widens to int64_t and is traced as a number. Text given here must be null-terminated, which is
// why callers holding a sized buffer pass a number instead.
void Enter(const char* op) {
    if (Verbose()) {
        TraceVerbose(Source(), "%S", op);
    }
}

void Enter(const char* op, const char* text) {
    if (Verbose()) {
        TraceVerbose(Source(), "%S: %S", op, Shown(text));
    }
}

void Enter(const char* op, int64_t number) {
    if (Verbose()) {
        TraceVerbose(Source(), "%S: %I64d", op, number);
    }
}

// Has a name of its own because UTF-16 text arrives as const void*. The text is read up to a zero
// 16-bit unit, so only terminated text may be passed.
void Enter16(const char* op, const void* text) {
    if (!Verbose()) {
        return;
    }
    if (!text) {
        TraceVerbose(Source(), "%S: NULL", op);
        return;
    }
    const auto* wide = static_cast<const char16_t*>(text);
    TraceVerbose(Source(), "%S: %s", op, *wide ? std::u16string(wide) : std::u16string(u"<NULL>"));
}

// Hands the result back unchanged, so a method can trace and return in one expression. The engine
// call is an argument and therefore finishes before anything here runs, which puts its trace after
// the one from Enter.
template <class R>
R Return(const char* op, R result) {
    if (!Verbose()) {
        return result;
    }
    // A pointer is traced as its address and never read through, so binary or unterminated data is
    // no problem; other results are widened to 64 bits.
    if constexpr (std::is_pointer_v<R>) {
        char text[32];
        std::snprintf(text, sizeof(text), "%p", static_cast<const void*>(result));
        TraceVerbose(Source(), "%S returns %S", op, text);
    } else {
        TraceVerbose(Source(), "%S returns %I64d", op, int64_t(result));
    }
    return result;
}

// The counterpart of Return for methods without a result.
void Done(const char* op) {
    if (Verbose()) {
        TraceVerbose(Source(), "%S done", op);
    }
}

// The engine's interface is used without floating point: doubles cross it as
// 64-bit integers.
sqlite3_int64 FromDouble(double value) {
    // The conversion drops the fraction toward zero: 2.75 becomes 2 and -2.75 becomes -2.
    return sqlite3_int64(value);
}
// Whole numbers up to 2^53 in magnitude convert exactly; beyond that they round to the nearest
// double, so 9007199254740993 becomes 9007199254740992.
double ToDouble(sqlite3_int64 value) {
    return double(value);
}

// Null until the module's load hook sets it. The null is a constant initializer, so no later
// start-up code of this file can overwrite a value stored by that hook.
CVorDSSql::TempFolderExpander g_expander = nullptr;

// A Windows-form file name goes to the engine as its host path; engine names
// (":memory:", "", URIs) and host paths pass unchanged.
bool ToEngineName(const char* name, std::string& out) {
    // A null name is treated as an empty one, since a string_view cannot be made from a null
    // pointer.
    std::string_view text = name ? name : "";
    // Two forms count as Windows paths: a colon as second character, as in C:\data\a.db, and two
    // leading backslashes, as in \\server\share\a.db. In :memory: the colon is first and the
    // second character is m, so it is left alone.
    const bool windowsForm = (text.size() >= 2 && text[1] == ':' && text.rfind("file:", 0) != 0) ||
                             text.rfind("\\\\", 0) == 0;
    if (!windowsForm) {
        out = text;
        return true;
    }
    // The path mapper takes UTF-16, so a name that is not valid UTF-8 fails here, before any
    // mapping; out is then left untouched.
    std::optional<std::u16string> wide = Utf8ToUtf16(text);
    if (!wide) {
        return false;
    }
    HostPathResult host = WindowsPathToHost(*wide);
    if (!host.Ok()) {
        return false;
    }
    out = host.hostPath;
    return true;
}

// The engine's temporary folder from %VORTEMP%, set once per process.
void SetUpTempDirectory() {
    // A folder that is already set stays, whoever in the process set it. When an earlier attempt
    // failed the pointer is still null, so the next object constructed tries again.
    if (__atomic_load_n(&sqlite3_temp_directory, __ATOMIC_ACQUIRE)) {
        return;
    }
    std::u16string folder;
    HostPathResult host;
    struct stat info {};
    // The tests depend on their order: the expander fills folder, the mapping turns it into a host
    // path, and only a mapped path is given to stat. A path that exists but is not a directory is
    // refused too.
    if (!g_expander || !g_expander(folder) || !(host = WindowsPathToHost(folder)).Ok() ||
        ::stat(host.hostPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        // Failure here is only a warning: the pointer stays null and the engine goes on choosing a
        // temporary folder by its own rules.
        TraceWarning(Source(),
                     "%%VORTEMP%% gives no folder; the engine keeps its temporary folder");
        return;
    }
    char* copy = ::sqlite3_mprintf("%s", host.hostPath.c_str());
    if (!copy) {
        TraceWarning(Source(), "no memory for the temporary folder");
        return;
    }
    char* expected = nullptr;
    // Stores the copy only if the pointer is still null. Two objects constructed at once can both
    // get this far; one wins and the other frees its own copy, so the stored string is never
    // replaced while it may be in use.
    if (!__atomic_compare_exchange_n(&sqlite3_temp_directory, &expected, copy, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        ::sqlite3_free(copy);  // another object stored one first
    }
}

}  // namespace

// The engine is initialized first because the two later steps work with it. All three steps can be
// repeated, so constructing further objects does no harm.
CVorDSSql::CVorDSSql() {
    ::sqlite3_initialize();
    // The returned name is not kept; the open methods ask for it again when they need it.
    VorPageCodec::RegisterCodecVfs();
    SetUpTempDirectory();
}

// Must be called before the first object is constructed for that object to find a folder; the
// module's load hook does so. The pointer is a plain variable without synchronization.
void CVorDSSql::SetTempFolderExpander(TempFolderExpander expander) {
    g_expander = expander;
}

// Called when the module unloads. Swapping in null before freeing means that the global never
// points to freed memory and that a repeated call only frees null, which the engine ignores.
void CVorDSSql::FreeTempDirectory() {
    char* folder = __atomic_exchange_n(&sqlite3_temp_directory, nullptr, __ATOMIC_ACQ_REL);
    ::sqlite3_free(folder);
}

// The leading :: matters in this method and the ones below: the member has the engine function's
// name, so without it the call would resolve to the member itself.
const char* CVorDSSql::sqlite3_libversion() {
    Enter("sqlite3_libversion");
    return Return("sqlite3_libversion", ::sqlite3_libversion());
}

int CVorDSSql::sqlite3_libversion_number() {
    Enter("sqlite3_libversion_number");
    return Return("sqlite3_libversion_number", ::sqlite3_libversion_number());
}

// With unfinalized statements or open blob handles the engine answers SQLITE_BUSY and the
// connection stays open, so the caller must clean up and close again.
int CVorDSSql::sqlite3_close(sqlite3* db) {
    Enter("sqlite3_close");
    return Return("sqlite3_close", ::sqlite3_close(db));
}

// An error message stored through errorMessage comes from the engine's allocator and is released
// with sqlite3_free.
int CVorDSSql::sqlite3_exec(sqlite3* db, const char* sql, Callback callback, void* context,
                            char** errorMessage) {
    Enter("sqlite3_exec", sql);
    // Must be alive before the engine runs the SQL: an ATTACH in it opens its file during the
    // call, and the codec finds the connection, and so the key, through this scope. It lasts until
    // the method returns.
    VorPageCodec::CConnectionScope scope(db);
    return Return("sqlite3_exec", ::sqlite3_exec(db, sql, callback, context, errorMessage));
}

int CVorDSSql::sqlite3_extended_result_codes(sqlite3* db, int onoff) {
    Enter("sqlite3_extended_result_codes", onoff);
    return Return("sqlite3_extended_result_codes", ::sqlite3_extended_result_codes(db, onoff));
}

sqlite3_int64 CVorDSSql::sqlite3_last_insert_rowid(sqlite3* db) {
    Enter("sqlite3_last_insert_rowid");
    return Return("sqlite3_last_insert_rowid", ::sqlite3_last_insert_rowid(db));
}

int CVorDSSql::sqlite3_changes(sqlite3* db) {
    Enter("sqlite3_changes");
    return Return("sqlite3_changes", ::sqlite3_changes(db));
}

int CVorDSSql::sqlite3_total_changes(sqlite3* db) {
    Enter("sqlite3_total_changes");
    return Return("sqlite3_total_changes", ::sqlite3_total_changes(db));
}

// Meant to be called from another thread while a statement runs; the caller has to keep the
// connection open for the length of the call.
void CVorDSSql::sqlite3_interrupt(sqlite3* db) {
    Enter("sqlite3_interrupt");
    ::sqlite3_interrupt(db);
    Done("sqlite3_interrupt");
}

// Looks only at whether the text ends in a complete statement, not at whether the SQL is valid.
int CVorDSSql::sqlite3_complete(const char* sql) {
    Enter("sqlite3_complete", sql);
    return Return("sqlite3_complete", ::sqlite3_complete(sql));
}

int CVorDSSql::sqlite3_complete16(const void* sql) {
    Enter16("sqlite3_complete16", sql);
    return Return("sqlite3_complete16", ::sqlite3_complete16(sql));
}

// A connection has one busy handler, so this replaces a timeout set through sqlite3_busy_timeout,
// and the reverse.
int CVorDSSql::sqlite3_busy_handler(sqlite3* db, int (*handler)(void*, int), void* context) {
    Enter("sqlite3_busy_handler");
    return Return("sqlite3_busy_handler", ::sqlite3_busy_handler(db, handler, context));
}

// Zero or a negative time removes the busy handler, after which a locked database is reported at
// once.
int CVorDSSql::sqlite3_busy_timeout(sqlite3* db, int timeoutMs) {
    Enter("sqlite3_busy_timeout", timeoutMs);
    return Return("sqlite3_busy_timeout", ::sqlite3_busy_timeout(db, timeoutMs));
}

// The array starts with a row of column names that the row count leaves out: 2 rows of 3 columns
// give (2 + 1) * 3 = 9 strings.
int CVorDSSql::sqlite3_get_table(sqlite3* db, const char* sql, char*** result, int* rows,
                                 int* columns, char** errorMessage) {
    Enter("sqlite3_get_table", sql);
    return Return("sqlite3_get_table",
                  ::sqlite3_get_table(db, sql, result, rows, columns, errorMessage));
}

// The array from sqlite3_get_table has to be released here and not with sqlite3_free, as its
// strings are separate allocations.
void CVorDSSql::sqlite3_free_table(char** result) {
    Enter("sqlite3_free_table");
    ::sqlite3_free_table(result);
    Done("sqlite3_free_table");
}

// Variable arguments cannot be passed on to another variadic function, so they go through a
// va_list to the engine's v-form. The trace comes after the formatting in order to show the
// finished text, or NULL when memory ran out. The caller frees the result with sqlite3_free.
char* CVorDSSql::sqlite3_mprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = ::sqlite3_vmprintf(format, args);
    va_end(args);
    Enter("sqlite3_mprintf", text);
    return Return("sqlite3_mprintf", text);
}

// The formatting consumes args, so the caller must not read further arguments from it and still
// has to call va_end itself.
char* CVorDSSql::sqlite3_vmprintf(const char* format, va_list args) {
    char* text = ::sqlite3_vmprintf(format, args);
    Enter("sqlite3_vmprintf", text);
    return Return("sqlite3_vmprintf", text);
}

// The size comes before the buffer, the other way round from the C library's snprintf, and the
// result is the buffer rather than a length.
char* CVorDSSql::sqlite3_snprintf(int sizeBytes, char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* text = ::sqlite3_vsnprintf(sizeBytes, buffer, format, args);
    va_end(args);
    // With a size of zero or less the engine writes nothing, not even a terminator, so the buffer
    // must not be read for the trace.
    Enter("sqlite3_snprintf", sizeBytes > 0 ? text : nullptr);
    return Return("sqlite3_snprintf", text);
}

// Gives null for a size of zero or less as well as when memory runs out.
void* CVorDSSql::sqlite3_malloc(int sizeBytes) {
    Enter("sqlite3_malloc", sizeBytes);
    return Return("sqlite3_malloc", ::sqlite3_malloc(sizeBytes));
}

void CVorDSSql::sqlite3_free(void* memory) {
    Enter("sqlite3_free");
    ::sqlite3_free(memory);
    Done("sqlite3_free");
}

// A size below 1 or a null buffer produces no bytes and makes the engine seed its generator anew.
void CVorDSSql::sqlite3_randomness(int sizeBytes, void* out) {
    Enter("sqlite3_randomness", sizeBytes);
    ::sqlite3_randomness(sizeBytes, out);
    Done("sqlite3_randomness");
}

// A connection has one authorizer: a new one replaces the old, and null removes it.
int CVorDSSql::sqlite3_set_authorizer(sqlite3* db,
                                      int (*authorizer)(void*, int, const char*, const char*,
                                                        const char*, const char*),
                                      void* context) {
    Enter("sqlite3_set_authorizer");
    return Return("sqlite3_set_authorizer", ::sqlite3_set_authorizer(db, authorizer, context));
}

// The count precedes the handler, as in the engine. A count below 1 turns the handler off; a
// nonzero answer from the handler stops the running statement with SQLITE_INTERRUPT.
void CVorDSSql::sqlite3_progress_handler(sqlite3* db, int instructions, int (*handler)(void*),
                                         void* context) {
    Enter("sqlite3_progress_handler", instructions);
    ::sqlite3_progress_handler(db, instructions, handler, context);
    Done("sqlite3_progress_handler");
}

// A caller that names a VFS gets exactly that one, without the codec, and sqlite3_key then refuses
// the database.
int CVorDSSql::sqlite3_open_v2(const char* fileName, sqlite3** db, int flags, const char* vfs) {
    if (Verbose()) {
        TraceVerbose(Source(), "sqlite3_open_v2: %S flags 0x%x vfs %S", Shown(fileName), flags,
                     Shown(vfs));
    }
    std::string name;
    if (!ToEngineName(fileName, name)) {
        // The engine is not reached on this path, so the handle is cleared here; the caller would
        // otherwise be left with whatever the variable held before.
        if (db) {
            *db = nullptr;
        }
        return Return("sqlite3_open_v2", SQLITE_CANTOPEN);
    }
    // The engine of this module carries the page codec: its VFS stands in
    // for the default one.
    const char* engineVfs = vfs ? vfs : VorPageCodec::RegisterCodecVfs();
    // The engine can hand back a handle even when the open fails, so that the error can be read
    // from it; the caller closes it in that case too.
    return Return("sqlite3_open_v2", ::sqlite3_open_v2(name.c_str(), db, flags, engineVfs));
}

// Goes through the UTF-8 open instead of the engine's sqlite3_open16, which accepts neither flags
// nor a VFS name.
int CVorDSSql::sqlite3_open16_v2(const WCHAR* fileName, sqlite3** db, int flags, const char* vfs) {
    Enter16("sqlite3_open16_v2", fileName);
    // Cleared up front because the returns below come before the engine has touched the handle.
    if (db) {
        *db = nullptr;
    }
    if (int rc = ::sqlite3_initialize(); rc != SQLITE_OK) {
        return Return("sqlite3_open16_v2", rc);
    }
    // The view ends at the first zero unit of the name. A null name is handled apart, since a view
    // cannot be built from a null pointer.
    std::optional<std::string> utf8 = Utf16ToUtf8(fileName ? std::u16string_view(fileName) : u"");
    std::string name;
    // The conversion is tested first, as the optional may be read only when it holds a value.
    // Either failure is reported as SQLITE_NOMEM, whereas sqlite3_open_v2 answers a failed name
    // with SQLITE_CANTOPEN.
    if (!utf8 || !ToEngineName(utf8->c_str(), name)) {
        return Return("sqlite3_open16_v2", SQLITE_NOMEM);
    }
    const char* engineVfs = vfs ? vfs : VorPageCodec::RegisterCodecVfs();
    int rc = ::sqlite3_open_v2(name.c_str(), db, flags, engineVfs);
    if (rc == SQLITE_OK && db && *db) {
        // As the engine's own UTF-16 open: a new database gets UTF-16le text,
        // an existing one keeps the encoding stored in it.
        rc = ::sqlite3_exec(*db, "PRAGMA encoding='UTF-16le'", nullptr, nullptr, nullptr);
    }
    // Keeps the low byte, which is the primary code: 526 (SQLITE_CANTOPEN_ISDIR, 14 + 2 * 256) is
    // returned as 14.
    return Return("sqlite3_open16_v2", rc & 0xff);
}

// Reports on the latest call on the connection, so it has to be read before another call replaces
// the code.
int CVorDSSql::sqlite3_errcode(sqlite3* db) {
    Enter("sqlite3_errcode");
    return Return("sqlite3_errcode", ::sqlite3_errcode(db));
}

// The message is fetched before the trace so that its text can be shown. The string belongs to the
// engine and may change with the next call on the connection, so callers copy what they want to
// keep.
const char* CVorDSSql::sqlite3_errmsg(sqlite3* db) {
    const char* message = ::sqlite3_errmsg(db);
    Enter("sqlite3_errmsg", message);
    return Return("sqlite3_errmsg", message);
}

const void* CVorDSSql::sqlite3_errmsg16(sqlite3* db) {
    const void* message = ::sqlite3_errmsg16(db);
    Enter16("sqlite3_errmsg16", message);
    return Return("sqlite3_errmsg16", message);
}

// The low byte selects the text of the primary code: 2067 (19 + 8 * 256) gives the text for 19, a
// constraint failure. SQLITE_ROW (100) and SQLITE_DONE (101) fit in the byte and are unaffected.
// The trace shows the code as it was passed.
const char* CVorDSSql::sqlite3_errstr(int resultCode) {
    Enter("sqlite3_errstr", resultCode);
    return Return("sqlite3_errstr", ::sqlite3_errstr(resultCode & 0xff));
}

// Returns the previous value; a negative newValue changes nothing and so serves to read the limit.
int CVorDSSql::sqlite3_limit(sqlite3* db, int id, int newValue) {
    if (Verbose()) {
        TraceVerbose(Source(), "sqlite3_limit: %d %d", id, newValue);
    }
    return Return("sqlite3_limit", ::sqlite3_limit(db, id, newValue));
}

// Compiles the first statement only and points tail at the rest. Text without any statement
// succeeds with a null handle, so callers test the handle as well as the result.
int CVorDSSql::sqlite3_prepare_v2(sqlite3* db, const char* sql, int sizeBytes,
                                  sqlite3_stmt** statement, const char** tail) {
    // A negative size means that the text is terminated and can be traced; otherwise it may lack a
    // terminator, and only its size is shown.
    if (sizeBytes < 0) {
        Enter("sqlite3_prepare_v2", sql);
    } else {
        Enter("sqlite3_prepare_v2", sizeBytes);
    }
    return Return("sqlite3_prepare_v2", ::sqlite3_prepare_v2(db, sql, sizeBytes, statement, tail));
}

// The size counts bytes, not characters: 10 UTF-16 units are 20.
int CVorDSSql::sqlite3_prepare16_v2(sqlite3* db, const void* sql, int sizeBytes,
                                    sqlite3_stmt** statement, const void** tail) {
    if (sizeBytes < 0) {
        Enter16("sqlite3_prepare16_v2", sql);
    } else {
        Enter("sqlite3_prepare16_v2", sizeBytes);
    }
    return Return("sqlite3_prepare16_v2",
                  ::sqlite3_prepare16_v2(db, sql, sizeBytes, statement, tail));
}

const char* CVorDSSql::sqlite3_sql(sqlite3_stmt* statement) {
    Enter("sqlite3_sql");
    return Return("sqlite3_sql", ::sqlite3_sql(statement));
}

// Parameter indexes start at 1. The destructor tells the engine who owns the value: SQLITE_STATIC
// promises that it outlives its use, SQLITE_TRANSIENT asks for a copy. The trace shows the index
// and not the data.
int CVorDSSql::sqlite3_bind_blob(sqlite3_stmt* statement, int index, const void* value,
                                 int sizeBytes, Destructor destructor) {
    Enter("sqlite3_bind_blob", index);
    return Return("sqlite3_bind_blob",
                  ::sqlite3_bind_blob(statement, index, value, sizeBytes, destructor));
}

// The caller passes a whole number, yet the parameter is bound as REAL: 3 arrives as 3.0.
int CVorDSSql::sqlite3_bind_double(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    Enter("sqlite3_bind_double", index);
    return Return("sqlite3_bind_double", ::sqlite3_bind_double(statement, index, ToDouble(value)));
}

int CVorDSSql::sqlite3_bind_int(sqlite3_stmt* statement, int index, int value) {
    Enter("sqlite3_bind_int", index);
    return Return("sqlite3_bind_int", ::sqlite3_bind_int(statement, index, value));
}

int CVorDSSql::sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    Enter("sqlite3_bind_int64", index);
    return Return("sqlite3_bind_int64", ::sqlite3_bind_int64(statement, index, value));
}

int CVorDSSql::sqlite3_bind_null(sqlite3_stmt* statement, int index) {
    Enter("sqlite3_bind_null", index);
    return Return("sqlite3_bind_null", ::sqlite3_bind_null(statement, index));
}

// The value is traced only if a negative size marks it as terminated; with an explicit size the
// index is traced in its place.
int CVorDSSql::sqlite3_bind_text(sqlite3_stmt* statement, int index, const char* value,
                                 int sizeBytes, Destructor destructor) {
    if (sizeBytes < 0) {
        Enter("sqlite3_bind_text", value);
    } else {
        Enter("sqlite3_bind_text", index);
    }
    return Return("sqlite3_bind_text",
                  ::sqlite3_bind_text(statement, index, value, sizeBytes, destructor));
}

int CVorDSSql::sqlite3_bind_text16(sqlite3_stmt* statement, int index, const void* value,
                                   int sizeBytes, Destructor destructor) {
    if (sizeBytes < 0) {
        Enter16("sqlite3_bind_text16", value);
    } else {
        Enter("sqlite3_bind_text16", index);
    }
    return Return("sqlite3_bind_text16",
                  ::sqlite3_bind_text16(statement, index, value, sizeBytes, destructor));
}

int CVorDSSql::sqlite3_bind_value(sqlite3_stmt* statement, int index, const sqlite3_value* value) {
    Enter("sqlite3_bind_value", index);
    return Return("sqlite3_bind_value", ::sqlite3_bind_value(statement, index, value));
}

// Traces the size rather than the index, in contrast to the other bind methods with an index.
int CVorDSSql::sqlite3_bind_zeroblob(sqlite3_stmt* statement, int index, int sizeBytes) {
    Enter("sqlite3_bind_zeroblob", sizeBytes);
    return Return("sqlite3_bind_zeroblob", ::sqlite3_bind_zeroblob(statement, index, sizeBytes));
}

// Gives the highest parameter index, which differs from a count when numbers are skipped: a
// statement with only ?5 gives 5.
int CVorDSSql::sqlite3_bind_parameter_count(sqlite3_stmt* statement) {
    Enter("sqlite3_bind_parameter_count");
    return Return("sqlite3_bind_parameter_count", ::sqlite3_bind_parameter_count(statement));
}

const char* CVorDSSql::sqlite3_bind_parameter_name(sqlite3_stmt* statement, int index) {
    Enter("sqlite3_bind_parameter_name", index);
    return Return("sqlite3_bind_parameter_name", ::sqlite3_bind_parameter_name(statement, index));
}

// The name includes its prefix character, as in :id; 0 means that there is no such parameter and
// is not a valid index.
int CVorDSSql::sqlite3_bind_parameter_index(sqlite3_stmt* statement, const char* name) {
    Enter("sqlite3_bind_parameter_index", name);
    return Return("sqlite3_bind_parameter_index", ::sqlite3_bind_parameter_index(statement, name));
}

// Needed separately because sqlite3_reset leaves the bound values in place.
int CVorDSSql::sqlite3_clear_bindings(sqlite3_stmt* statement) {
    Enter("sqlite3_clear_bindings");
    return Return("sqlite3_clear_bindings", ::sqlite3_clear_bindings(statement));
}

// Column indexes in the methods below start at 0, while parameter indexes start at 1.
int CVorDSSql::sqlite3_column_count(sqlite3_stmt* statement) {
    Enter("sqlite3_column_count");
    return Return("sqlite3_column_count", ::sqlite3_column_count(statement));
}

const char* CVorDSSql::sqlite3_column_name(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_name", column);
    return Return("sqlite3_column_name", ::sqlite3_column_name(statement, column));
}

const void* CVorDSSql::sqlite3_column_name16(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_name16", column);
    return Return("sqlite3_column_name16", ::sqlite3_column_name16(statement, column));
}

// Null for a column that is an expression and not a plain table column.
const char* CVorDSSql::sqlite3_column_decltype(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_decltype", column);
    return Return("sqlite3_column_decltype", ::sqlite3_column_decltype(statement, column));
}

const void* CVorDSSql::sqlite3_column_decltype16(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_decltype16", column);
    return Return("sqlite3_column_decltype16", ::sqlite3_column_decltype16(statement, column));
}

int CVorDSSql::sqlite3_step(sqlite3_stmt* statement) {
    Enter("sqlite3_step");
    // The caller hands over only a statement, so its connection is looked up for the codec. ATTACH
    // opens its file while the statement runs, not when it is prepared, which is why the mark is
    // set here and not in the prepare methods.
    VorPageCodec::CConnectionScope scope(::sqlite3_db_handle(statement));
    return Return("sqlite3_step", ::sqlite3_step(statement));
}

int CVorDSSql::sqlite3_data_count(sqlite3_stmt* statement) {
    Enter("sqlite3_data_count");
    return Return("sqlite3_data_count", ::sqlite3_data_count(statement));
}

// The memory belongs to the statement and is gone after the next step, reset or finalize; a
// conversion of the same column can move it as well.
const void* CVorDSSql::sqlite3_column_blob(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_blob", column);
    return Return("sqlite3_column_blob", ::sqlite3_column_blob(statement, column));
}

// Read the text or blob first and the size after it, so that the size describes the form that was
// read.
int CVorDSSql::sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_bytes", column);
    return Return("sqlite3_column_bytes", ::sqlite3_column_bytes(statement, column));
}

// Counts bytes without the terminator: the text abc gives 6.
int CVorDSSql::sqlite3_column_bytes16(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_bytes16", column);
    return Return("sqlite3_column_bytes16", ::sqlite3_column_bytes16(statement, column));
}

// The caller receives the whole part only: a stored 2.75 is returned, and traced, as 2.
sqlite3_int64 CVorDSSql::sqlite3_column_double(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_double", column);
    return Return("sqlite3_column_double", FromDouble(::sqlite3_column_double(statement, column)));
}

// A larger value is cut to its low 32 bits: 4294967297 gives 1. sqlite3_column_int64 avoids that.
int CVorDSSql::sqlite3_column_int(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_int", column);
    return Return("sqlite3_column_int", ::sqlite3_column_int(statement, column));
}

sqlite3_int64 CVorDSSql::sqlite3_column_int64(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_int64", column);
    return Return("sqlite3_column_int64", ::sqlite3_column_int64(statement, column));
}

const unsigned char* CVorDSSql::sqlite3_column_text(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_text", column);
    return Return("sqlite3_column_text", ::sqlite3_column_text(statement, column));
}

const void* CVorDSSql::sqlite3_column_text16(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_text16", column);
    return Return("sqlite3_column_text16", ::sqlite3_column_text16(statement, column));
}

// Ask before fetching the value in another type, since the answer is not defined after a
// conversion.
int CVorDSSql::sqlite3_column_type(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_type", column);
    return Return("sqlite3_column_type", ::sqlite3_column_type(statement, column));
}

// The value is meant for passing on to sqlite3_bind_value or sqlite3_result_value, not for reading
// through the sqlite3_value methods.
sqlite3_value* CVorDSSql::sqlite3_column_value(sqlite3_stmt* statement, int column) {
    Enter("sqlite3_column_value", column);
    return Return("sqlite3_column_value", ::sqlite3_column_value(statement, column));
}

// Also repeats the error of the last failed step, so a failing result does not mean that the
// statement survived; it is released in either case.
int CVorDSSql::sqlite3_finalize(sqlite3_stmt* statement) {
    Enter("sqlite3_finalize");
    return Return("sqlite3_finalize", ::sqlite3_finalize(statement));
}

// Makes the statement ready to run again. As with finalize, an error code here is that of the last
// run, not of the reset.
int CVorDSSql::sqlite3_reset(sqlite3_stmt* statement) {
    Enter("sqlite3_reset");
    return Return("sqlite3_reset", ::sqlite3_reset(statement));
}

// A scalar function gives function alone; an aggregate gives step and final with function null.
// With all three null the definition is removed.
int CVorDSSql::sqlite3_create_function(sqlite3* db, const char* name, int arguments,
                                       int textEncoding, void* context, FunctionStep function,
                                       FunctionStep step, FunctionFinal final) {
    Enter("sqlite3_create_function", name);
    return Return("sqlite3_create_function",
                  ::sqlite3_create_function(db, name, arguments, textEncoding, context, function,
                                            step, final));
}

int CVorDSSql::sqlite3_create_function16(sqlite3* db, const void* name, int arguments,
                                         int textEncoding, void* context, FunctionStep function,
                                         FunctionStep step, FunctionFinal final) {
    Enter16("sqlite3_create_function16", name);
    return Return("sqlite3_create_function16",
                  ::sqlite3_create_function16(db, name, arguments, textEncoding, context, function,
                                              step, final));
}

const void* CVorDSSql::sqlite3_value_blob(sqlite3_value* value) {
    Enter("sqlite3_value_blob");
    return Return("sqlite3_value_blob", ::sqlite3_value_blob(value));
}

int CVorDSSql::sqlite3_value_bytes(sqlite3_value* value) {
    Enter("sqlite3_value_bytes");
    return Return("sqlite3_value_bytes", ::sqlite3_value_bytes(value));
}

int CVorDSSql::sqlite3_value_bytes16(sqlite3_value* value) {
    Enter("sqlite3_value_bytes16");
    return Return("sqlite3_value_bytes16", ::sqlite3_value_bytes16(value));
}

// An SQL function that reads its argument this way loses the fraction: 0.5 arrives as 0.
sqlite3_int64 CVorDSSql::sqlite3_value_double(sqlite3_value* value) {
    Enter("sqlite3_value_double");
    return Return("sqlite3_value_double", FromDouble(::sqlite3_value_double(value)));
}

int CVorDSSql::sqlite3_value_int(sqlite3_value* value) {
    Enter("sqlite3_value_int");
    return Return("sqlite3_value_int", ::sqlite3_value_int(value));
}

sqlite3_int64 CVorDSSql::sqlite3_value_int64(sqlite3_value* value) {
    Enter("sqlite3_value_int64");
    return Return("sqlite3_value_int64", ::sqlite3_value_int64(value));
}

const unsigned char* CVorDSSql::sqlite3_value_text(sqlite3_value* value) {
    Enter("sqlite3_value_text");
    return Return("sqlite3_value_text", ::sqlite3_value_text(value));
}

const void* CVorDSSql::sqlite3_value_text16(sqlite3_value* value) {
    Enter("sqlite3_value_text16");
    return Return("sqlite3_value_text16", ::sqlite3_value_text16(value));
}

const void* CVorDSSql::sqlite3_value_text16le(sqlite3_value* value) {
    Enter("sqlite3_value_text16le");
    return Return("sqlite3_value_text16le", ::sqlite3_value_text16le(value));
}

const void* CVorDSSql::sqlite3_value_text16be(sqlite3_value* value) {
    Enter("sqlite3_value_text16be");
    return Return("sqlite3_value_text16be", ::sqlite3_value_text16be(value));
}

int CVorDSSql::sqlite3_value_type(sqlite3_value* value) {
    Enter("sqlite3_value_type");
    return Return("sqlite3_value_type", ::sqlite3_value_type(value));
}

// May first turn text that looks like a number into one, so the value itself can change type,
// which sqlite3_value_type does not cause.
int CVorDSSql::sqlite3_value_numeric_type(sqlite3_value* value) {
    Enter("sqlite3_value_numeric_type");
    return Return("sqlite3_value_numeric_type", ::sqlite3_value_numeric_type(value));
}

// The first call for a group allocates zeroed memory and later calls return the same block, so the
// size counts only once. The engine frees it after the final callback.
void* CVorDSSql::sqlite3_aggregate_context(sqlite3_context* context, int sizeBytes) {
    Enter("sqlite3_aggregate_context", sizeBytes);
    return Return("sqlite3_aggregate_context", ::sqlite3_aggregate_context(context, sizeBytes));
}

void* CVorDSSql::sqlite3_user_data(sqlite3_context* context) {
    Enter("sqlite3_user_data");
    return Return("sqlite3_user_data", ::sqlite3_user_data(context));
}

sqlite3* CVorDSSql::sqlite3_context_db_handle(sqlite3_context* context) {
    Enter("sqlite3_context_db_handle");
    return Return("sqlite3_context_db_handle", ::sqlite3_context_db_handle(context));
}

// Null is an ordinary answer, as the engine may drop the data at any time; the function must then
// be able to build it again.
void* CVorDSSql::sqlite3_get_auxdata(sqlite3_context* context, int argument) {
    Enter("sqlite3_get_auxdata", argument);
    return Return("sqlite3_get_auxdata", ::sqlite3_get_auxdata(context, argument));
}

// Ownership of data passes to the engine, which may run the destructor before this call even
// returns, so data must not be used afterwards.
void CVorDSSql::sqlite3_set_auxdata(sqlite3_context* context, int argument, void* data,
                                    Destructor destructor) {
    Enter("sqlite3_set_auxdata", argument);
    ::sqlite3_set_auxdata(context, argument, data, destructor);
    Done("sqlite3_set_auxdata");
}

void CVorDSSql::sqlite3_result_blob(sqlite3_context* context, const void* value, int sizeBytes,
                                    Destructor destructor) {
    Enter("sqlite3_result_blob", sizeBytes);
    ::sqlite3_result_blob(context, value, sizeBytes, destructor);
    Done("sqlite3_result_blob");
}

// Traces the integer as received; SQL sees a REAL result, so 7 becomes 7.0.
void CVorDSSql::sqlite3_result_double(sqlite3_context* context, sqlite3_int64 value) {
    Enter("sqlite3_result_double", value);
    ::sqlite3_result_double(context, ToDouble(value));
    Done("sqlite3_result_double");
}

void CVorDSSql::sqlite3_result_error(sqlite3_context* context, const char* message, int sizeBytes) {
    // The message is shown only when a negative size says that it is terminated.
    Enter("sqlite3_result_error", sizeBytes < 0 ? message : "");
    ::sqlite3_result_error(context, message, sizeBytes);
    Done("sqlite3_result_error");
}

void CVorDSSql::sqlite3_result_error16(sqlite3_context* context, const void* message,
                                       int sizeBytes) {
    Enter("sqlite3_result_error16", sizeBytes);
    ::sqlite3_result_error16(context, message, sizeBytes);
    Done("sqlite3_result_error16");
}

void CVorDSSql::sqlite3_result_error_toobig(sqlite3_context* context) {
    Enter("sqlite3_result_error_toobig");
    ::sqlite3_result_error_toobig(context);
    Done("sqlite3_result_error_toobig");
}

void CVorDSSql::sqlite3_result_error_nomem(sqlite3_context* context) {
    Enter("sqlite3_result_error_nomem");
    ::sqlite3_result_error_nomem(context);
    Done("sqlite3_result_error_nomem");
}

// To give both a message and a code, set the message first: sqlite3_result_error puts the code
// back to SQLITE_ERROR.
void CVorDSSql::sqlite3_result_error_code(sqlite3_context* context, int code) {
    Enter("sqlite3_result_error_code", code);
    ::sqlite3_result_error_code(context, code);
    Done("sqlite3_result_error_code");
}

void CVorDSSql::sqlite3_result_int(sqlite3_context* context, int value) {
    Enter("sqlite3_result_int", value);
    ::sqlite3_result_int(context, value);
    Done("sqlite3_result_int");
}

void CVorDSSql::sqlite3_result_int64(sqlite3_context* context, sqlite3_int64 value) {
    Enter("sqlite3_result_int64", value);
    ::sqlite3_result_int64(context, value);
    Done("sqlite3_result_int64");
}

void CVorDSSql::sqlite3_result_null(sqlite3_context* context) {
    Enter("sqlite3_result_null");
    ::sqlite3_result_null(context);
    Done("sqlite3_result_null");
}

void CVorDSSql::sqlite3_result_text(sqlite3_context* context, const char* value, int sizeBytes,
                                    Destructor destructor) {
    Enter("sqlite3_result_text", sizeBytes);
    ::sqlite3_result_text(context, value, sizeBytes, destructor);
    Done("sqlite3_result_text");
}

void CVorDSSql::sqlite3_result_text16(sqlite3_context* context, const void* value, int sizeBytes,
                                      Destructor destructor) {
    Enter("sqlite3_result_text16", sizeBytes);
    ::sqlite3_result_text16(context, value, sizeBytes, destructor);
    Done("sqlite3_result_text16");
}

// Fixes the byte order as little-endian, while sqlite3_result_text16 takes the order of the
// machine.
void CVorDSSql::sqlite3_result_text16le(sqlite3_context* context, const void* value, int sizeBytes,
                                        Destructor destructor) {
    Enter("sqlite3_result_text16le", sizeBytes);
    ::sqlite3_result_text16le(context, value, sizeBytes, destructor);
    Done("sqlite3_result_text16le");
}

void CVorDSSql::sqlite3_result_text16be(sqlite3_context* context, const void* value, int sizeBytes,
                                        Destructor destructor) {
    Enter("sqlite3_result_text16be", sizeBytes);
    ::sqlite3_result_text16be(context, value, sizeBytes, destructor);
    Done("sqlite3_result_text16be");
}

void CVorDSSql::sqlite3_result_value(sqlite3_context* context, sqlite3_value* value) {
    Enter("sqlite3_result_value");
    ::sqlite3_result_value(context, value);
    Done("sqlite3_result_value");
}

void CVorDSSql::sqlite3_result_zeroblob(sqlite3_context* context, int sizeBytes) {
    Enter("sqlite3_result_zeroblob", sizeBytes);
    ::sqlite3_result_zeroblob(context, sizeBytes);
    Done("sqlite3_result_zeroblob");
}

// The comparison receives lengths in bytes and text that need not be terminated. It must order
// consistently, because indexes are stored in that order.
int CVorDSSql::sqlite3_create_collation(sqlite3* db, const char* name, int textEncoding,
                                        void* context, Compare compare) {
    Enter("sqlite3_create_collation", name);
    return Return("sqlite3_create_collation",
                  ::sqlite3_create_collation(db, name, textEncoding, context, compare));
}

// Adds a destructor for context. The engine does not run it when the registration fails, so the
// caller then has to release context itself.
int CVorDSSql::sqlite3_create_collation_v2(sqlite3* db, const char* name, int textEncoding,
                                           void* context, Compare compare, Destructor destroy) {
    Enter("sqlite3_create_collation_v2", name);
    return Return("sqlite3_create_collation_v2",
                  ::sqlite3_create_collation_v2(db, name, textEncoding, context, compare, destroy));
}

int CVorDSSql::sqlite3_create_collation16(sqlite3* db, const void* name, int textEncoding,
                                          void* context, Compare compare) {
    Enter16("sqlite3_create_collation16", name);
    return Return("sqlite3_create_collation16",
                  ::sqlite3_create_collation16(db, name, textEncoding, context, compare));
}

// The callback runs when a statement names an unknown collation, and is expected to register it on
// the connection it is given.
int CVorDSSql::sqlite3_collation_needed(sqlite3* db, void* context,
                                        void (*needed)(void*, sqlite3*, int, const char*)) {
    Enter("sqlite3_collation_needed");
    return Return("sqlite3_collation_needed", ::sqlite3_collation_needed(db, context, needed));
}

int CVorDSSql::sqlite3_collation_needed16(sqlite3* db, void* context,
                                          void (*needed)(void*, sqlite3*, int, const void*)) {
    Enter("sqlite3_collation_needed16");
    return Return("sqlite3_collation_needed16", ::sqlite3_collation_needed16(db, context, needed));
}

// Neither calls the engine nor traces.
void CVorDSSql::Reserved108() {}

// Keys the main database only. The codec does the work and the engine's own error state is not
// consulted, so the returned code is what tells the caller of a refusal.
int CVorDSSql::sqlite3_key(sqlite3* db, const void* key, int sizeBytes) {
    Enter("sqlite3_key");  // never the key itself
    return Return("sqlite3_key", VorPageCodec::Key(db, key, sizeBytes));
}

// Call it outside a transaction, as the codec runs one of its own. As in sqlite3_key, neither the
// key nor its size is traced.
int CVorDSSql::sqlite3_rekey(sqlite3* db, const void* key, int sizeBytes) {
    Enter("sqlite3_rekey");
    return Return("sqlite3_rekey", VorPageCodec::Rekey(db, key, sizeBytes));
}

int CVorDSSql::sqlite3_sleep(int milliseconds) {
    Enter("sqlite3_sleep", milliseconds);
    return Return("sqlite3_sleep", ::sqlite3_sleep(milliseconds));
}

// Nonzero outside an explicit transaction, 0 between BEGIN and its COMMIT or ROLLBACK.
int CVorDSSql::sqlite3_get_autocommit(sqlite3* db) {
    Enter("sqlite3_get_autocommit");
    return Return("sqlite3_get_autocommit", ::sqlite3_get_autocommit(db));
}

sqlite3* CVorDSSql::sqlite3_db_handle(sqlite3_stmt* statement) {
    Enter("sqlite3_db_handle");
    return Return("sqlite3_db_handle", ::sqlite3_db_handle(statement));
}

// A null statement asks for the first one of the connection, and null comes back after the last,
// so a loop can start and end on null.
sqlite3_stmt* CVorDSSql::sqlite3_next_stmt(sqlite3* db, sqlite3_stmt* statement) {
    Enter("sqlite3_next_stmt");
    return Return("sqlite3_next_stmt", ::sqlite3_next_stmt(db, statement));
}

// Returns the context of the hook that was replaced. A nonzero answer from the hook turns the
// commit into a rollback.
void* CVorDSSql::sqlite3_commit_hook(sqlite3* db, int (*hook)(void*), void* context) {
    Enter("sqlite3_commit_hook");
    return Return("sqlite3_commit_hook", ::sqlite3_commit_hook(db, hook, context));
}

void* CVorDSSql::sqlite3_rollback_hook(sqlite3* db, void (*hook)(void*), void* context) {
    Enter("sqlite3_rollback_hook");
    return Return("sqlite3_rollback_hook", ::sqlite3_rollback_hook(db, hook, context));
}

// The hook must not change the connection that called it, as it runs in the middle of that
// connection's statement.
void* CVorDSSql::sqlite3_update_hook(
    sqlite3* db, void (*hook)(void*, int, const char*, const char*, sqlite3_int64), void* context) {
    Enter("sqlite3_update_hook");
    return Return("sqlite3_update_hook", ::sqlite3_update_hook(db, hook, context));
}

int CVorDSSql::sqlite3_release_memory(int sizeBytes) {
    Enter("sqlite3_release_memory", sizeBytes);
    return Return("sqlite3_release_memory", ::sqlite3_release_memory(sizeBytes));
}

// Only the row number is traced. A flags value of 0 opens the blob for reading, another value for
// writing too.
int CVorDSSql::sqlite3_blob_open(sqlite3* db, const char* dbName, const char* table,
                                 const char* column, sqlite3_int64 row, int flags,
                                 sqlite3_blob** blob) {
    Enter("sqlite3_blob_open", row);
    return Return("sqlite3_blob_open",
                  ::sqlite3_blob_open(db, dbName, table, column, row, flags, blob));
}

// The handle is gone even when an error is returned, so it must not be closed a second time.
int CVorDSSql::sqlite3_blob_close(sqlite3_blob* blob) {
    Enter("sqlite3_blob_close");
    return Return("sqlite3_blob_close", ::sqlite3_blob_close(blob));
}

int CVorDSSql::sqlite3_blob_bytes(sqlite3_blob* blob) {
    Enter("sqlite3_blob_bytes");
    return Return("sqlite3_blob_bytes", ::sqlite3_blob_bytes(blob));
}

// The range has to lie inside the blob: with 10 bytes, 4 from offset 6 can be read, while 4 from
// offset 7 gives SQLITE_ERROR.
int CVorDSSql::sqlite3_blob_read(sqlite3_blob* blob, void* out, int sizeBytes, int offset) {
    Enter("sqlite3_blob_read", sizeBytes);
    return Return("sqlite3_blob_read", ::sqlite3_blob_read(blob, out, sizeBytes, offset));
}

// Overwrites bytes in place and cannot change the blob's size; room is made beforehand, for
// example with a zeroblob of the full length.
int CVorDSSql::sqlite3_blob_write(sqlite3_blob* blob, const void* data, int sizeBytes, int offset) {
    Enter("sqlite3_blob_write", sizeBytes);
    return Return("sqlite3_blob_write", ::sqlite3_blob_write(blob, data, sizeBytes, offset));
}
