// Checks of the cache as a whole: damage that makes the rows worthless, the
// anomaly queries of the sanity job, and whether any server folder is
// excluded by selective sync.
#include "include/EventLogWriter.h"
#include "platform/trace/Trace.h"
#include "service/cache/NodeBankSql.h"
#include "service/cache/VorNodeBank.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("VorNodeBank");

// One query per check code 1, 2, 4, ... 1024; the texts are exact.
const char* const kAnomalyQueries[] = {
    "SELECT * FROM local WHERE (path IS NULL)OR(path='');",
    "SELECT * FROM server WHERE (path IS NULL)OR(path='');",
    "SELECT id, server_id, path, COUNT(path) AS NumOccurrences FROM local GROUP BY path HAVING "
    "(COUNT(path) > 1);",
    "SELECT id, server_id, path, COUNT(path) AS NumOccurrences FROM server GROUP BY path HAVING "
    "(COUNT(path) > 1);",
    "SELECT * FROM local WHERE (fs_id IS NULL)OR(fs_id=0) OR (fs_id='');",
    "SELECT id, server_id, fs_id, COUNT(fs_id) AS NumOccurrences FROM local GROUP BY fs_id HAVING "
    "(COUNT(fs_id) > 1);",
    "SELECT * FROM server WHERE (server_id IS NULL OR server_id=0 OR server_id='') AND "
    "parent_id!= 0;",
    "SELECT id, server_id, COUNT(server_id) AS NumOccurrences FROM server GROUP BY server_id "
    "HAVING (COUNT(server_id) > 1) AND server_id != 0 AND is_shared = 0;",
    "SELECT * FROM local WHERE (hash IS NULL OR hash=0 OR hash='') AND is_folder=0;",
    "SELECT * FROM local WHERE (hash is NOT NULL AND hash!=0 AND hash!='' AND hash NOT LIKE "
    "'SHA256%') AND is_folder=0;",
    "SELECT * FROM server WHERE is_folder=0 AND hash NOT LIKE 'SHA256%';",
};

}  // namespace

// One server row in state 0 condemns the whole cache: both tables are dropped and the caller gets
// true. A failed query or an empty result returns false and drops nothing. The guard's own value
// is discarded, so `reset` carries the answer out; it is set before the drops, so true is returned
// once they have begun.
bool CVorNodeBank::CheckConsistency() {
    bool reset = false;
    NODEBANK_GUARD(false, {
        CResultTable table;
        if (FAILED(Query(table, "SELECT * FROM server WHERE state=0;", {}))) {
            TraceError(kTrace, u"consistency query failed");
            return false;
        }
        if (table.RowCount() == 0) {
            return false;
        }
        LogEventInformation(u"DB does not look as expected. Running Full Sync to set it right");
        do {
            // The first row is read before NextRow is called, which is why the empty result had to
            // leave earlier. An error from NextRow only cuts the trace short; the reset goes
            // ahead.
            TraceInfo(kTrace, u"server row in state 0: %s", table.GetString("path", u""));
        } while (SUCCEEDED(table.NextRow()) && !table.IsEof());
        reset = true;
        DropTable("local");
        DropTable("server");
        return true;
    });
    return reset;
}

// The position in kAnomalyQueries decides the code, which doubles per query whether or not it
// matched: rows from the first and third queries give 1 and 4. A query put in the middle would
// renumber those after it. Codes are appended, so what `codes` already holds stays.
HRESULT CVorNodeBank::FindAnomalies(std::vector<int32_t>& codes) {
    int32_t code = 1;
    for (const char* query : kAnomalyQueries) {
        if (HasRows(query)) {
            codes.push_back(code);
        }
        code *= 2;
    }
    return S_OK;
}

bool CVorNodeBank::HasSelectiveSyncRows() {
    return HasRows("SELECT * FROM server WHERE selective_sync=1;");
}
