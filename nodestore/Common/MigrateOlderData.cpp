/*
 * Carries an exported machine id and key over into this machine's registration.
 * MigrateOlderDatabases drives the run: it builds the export path, stops if a registration can
 * already be read, picks id and key out of the parsed message, shifts the id and stores both. Only
 * after that does it remove the export file and the databases, so a failure up to the store leaves
 * the files in place for another try. No registration data is kept between calls.
 */
#include "nodestore/Common/MigrateOlderData.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "DSExport.pb.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"

namespace fs = std::filesystem;

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("MigrateOlderData");
    return source;
}

// Returned for an empty folder argument and also for an export without nodes, so a caller cannot
// tell the two apart by this code.
constexpr HRESULT kNotExpandable = HRESULT(0x800700E8u);
constexpr HRESULT kFileNotFound = HRESULT(0x80070002u);
constexpr HRESULT kNotFound = HRESULT(0x80070490u);

// A database's own file and the journal and logs beside it: a journal left
// behind would be rolled into the fresh database of the same name.
constexpr const char* kDatabaseFileSuffixes[] = {"", "-journal", "-wal", "-shm"};

}  // namespace

HRESULT GetOlderRegistrationExportPath(const std::string& commonAppDataFolder, std::string* path) {
    if (commonAppDataFolder.empty()) {
        return kNotExpandable;
    }
    try {
        *path = (fs::path(commonAppDataFolder) / "nim_reg.dse").string();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Adds the offset in place, so it must run once per id: 5 becomes 0x5FFFFF0000000005, and a second
// call would shift it again.
HRESULT ConvertOlderMachineId(uint64_t* id) {
    TraceVerbose(Source(), "older machine id %I64u", *id);
    *id += kOlderMachineIdOffset;
    TraceVerbose(Source(), "machine id %I64u", *id);
    return S_OK;
}

HRESULT DeleteStoreDatabaseFiles(const std::string& dataFolder,
                                 const std::vector<std::string>& names) {
    if (dataFolder.empty()) {
        TraceError(Source(), "no data folder to delete databases in");
        return kNotExpandable;
    }
    for (const std::string& name : names) {
        for (const char* suffix : kDatabaseFileSuffixes) {
            const fs::path file = fs::path(dataFolder) / (name + suffix);
            std::error_code error;
            // fs::remove also gives false without an error when the file was not there, which is
            // traced as ENOENT. The suffixed files are often absent, so only the database file
            // itself is reported.
            if (!fs::remove(file, error) && *suffix == '\0') {
                TraceError(Source(), "%S not deleted: %d", file.c_str(),
                           error ? error.value() : ENOENT);
            }
        }
    }
    return S_OK;
}

HRESULT MigrateOlderDatabases(const std::string& commonAppDataFolder, const std::string& dataFolder,
                              const ExportFileReader& readExportFile) {
    std::string exportPath;
    HRESULT hr = GetOlderRegistrationExportPath(commonAppDataFolder, &exportPath);
    if (FAILED(hr)) {
        TraceError(Source(), "no path for the older registration: 0x%08x", uint32_t(hr));
        return hr;
    }
    uint64_t registered = 0;
    hr = GetMachineRegistrationId(&registered);
    // A failure of whatever kind to read the id counts as unregistered and lets the takeover go
    // on.
    if (SUCCEEDED(hr)) {
        TraceInfo(Source(), "machine already registered as %I64u", registered);
        return hr;
    }
    std::error_code error;
    if (!fs::is_regular_file(exportPath, error)) {
        return kFileNotFound;
    }
    DSExport message;
    hr = readExportFile ? readExportFile(exportPath, &message) : E_NOTIMPL;
    if (FAILED(hr)) {
        TraceError(Source(), "the older registration cannot be read: 0x%08x", uint32_t(hr));
        return hr;
    }
    if (message.nodes_size() == 0) {
        return kNotExpandable;
    }
    uint64_t id = 0;
    // Points into message, which must therefore outlive the call that stores the key.
    const std::string* key = nullptr;
    for (const DSExportNode& node : message.nodes()) {
        if (!EqualsNoCase(node.path(), "/OPS/Registration/Machine")) {
            continue;
        }
        for (const DSExportValue& value : node.values()) {
            // Name, type and presence must all match; if a name occurs twice, the later match
            // wins.
            if (EqualsNoCase(value.name(), "ID") && value.type() == DSExportValue::DT_QWORD &&
                value.has_data_qword()) {
                id = value.data_qword();
            } else if (EqualsNoCase(value.name(), "Key") &&
                       value.type() == DSExportValue::DT_BINARY && value.has_data_binary() &&
                       !value.data_binary().empty()) {
                key = &value.data_binary();
            }
        }
        break;
    }
    // Zero stands for no id found, so an exported id of 0 is refused as well.
    if (id == 0 || !key) {
        return kNotFound;
    }
    ConvertOlderMachineId(&id);
    hr = WriteMachineRegistration(&id, *key, true);
    if (FAILED(hr)) {
        TraceError(Source(), "the taken-over registration cannot be stored: 0x%08x", uint32_t(hr));
        return hr;
    }
    // A file that stays is only traced: once the stored registration can be read, a later run ends
    // before it looks at this file.
    if (!fs::remove(exportPath, error)) {
        TraceError(Source(), "the older registration file stays: %d", error.value());
    }
    hr = DeleteStoreDatabaseFiles(dataFolder, {"OPS.db", "OPS.db.bak", "SPS.db", "SPS.db.bak"});
    if (FAILED(hr)) {
        TraceError(Source(), "the old databases cannot be deleted: 0x%08x", uint32_t(hr));
    }
    return hr;
}

}  // namespace Nimbol
