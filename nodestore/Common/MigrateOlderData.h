// Taking over the older product's machine registration: when this machine has
// no registration of its own, the id and key in the older product's export
// file become it, and the store's main and machine databases are deleted so
// that they start afresh under it. A registered machine is left alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nodestore/Common/NodeBankLinks.h"
#include "platform/types/HResult.h"

namespace Nimbol {

// The older product's machine ids lie below the service's range.
inline constexpr uint64_t kOlderMachineIdOffset = 0x5FFFFF0000000000ull;

// The export file "nim_reg.dse" in the common application-data folder.
HRESULT GetOlderRegistrationExportPath(const std::string& commonAppDataFolder, std::string* path);
HRESULT ConvertOlderMachineId(uint64_t* id);
// Deletes the named databases of the data folder; one that cannot be deleted
// is traced and the others are still tried.
HRESULT DeleteStoreDatabaseFiles(const std::string& dataFolder,
                                 const std::vector<std::string>& names);
HRESULT MigrateOlderDatabases(const std::string& commonAppDataFolder, const std::string& dataFolder,
                              const ExportFileReader& readExportFile);

}  // namespace Nimbol
