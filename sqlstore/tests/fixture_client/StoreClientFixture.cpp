// Another module of the object scheme that uses the store module as the
// cache does: loads Stowcli.dll by path, creates the SQL object by object id
// through GetFactory, and runs statements through the interface.
#include <string>

#include "include/ModuleLoader.h"
#include "vxlib/Include/VorDSSQL.h"

extern "C" __attribute__((visibility("default"))) HRESULT StoreClientRun(
    const WCHAR* modulePath, const WCHAR* dbPath, LONG* rows, LONG* liveDuring, LONG* liveAfter) {
    CModuleLoader loader;
    HRESULT hr = loader.Load(modulePath);
    if (FAILED(hr)) {
        return hr;
    }
    IVorDSSQL* sql = nullptr;
    hr = loader.CreateObject(CLSID_VorDSSQL, IID_IVorDSSQL, reinterpret_cast<void**>(&sql));
    if (FAILED(hr)) {
        return hr;
    }
    sqlite3* db = nullptr;
    int rc =
        sql->sqlite3_open16_v2(dbPath, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
        rc = sql->sqlite3_exec(
            db, "CREATE TABLE IF NOT EXISTS t(v TEXT); INSERT INTO t VALUES('a'),('b')", nullptr,
            nullptr, nullptr);
    }
    char** table = nullptr;
    int count = 0, columns = 0;
    if (rc == SQLITE_OK) {
        rc =
            sql->sqlite3_get_table(db, "SELECT count(*) FROM t", &table, &count, &columns, nullptr);
    }
    if (rc == SQLITE_OK && count == 1) {
        *rows = LONG(std::stol(table[1]));
    }
    sql->sqlite3_free_table(table);
    sql->sqlite3_close(db);
    *liveDuring = loader.GetObjectCount();
    sql->Release();
    *liveAfter = loader.GetObjectCount();
    loader.Unload();
    return rc == SQLITE_OK ? VOR_S_OK : E_FAIL;
}
