// Reads hostile bytes as the node store's export file: never a crash, never
// a read past the file, and what reads back writes and reads the same again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "DSExport.pb.h"
#include "nodestore/utils/NodeBankUtils.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// One file per run, written again for every input and removed at exit.
char g_path[] = "/tmp/export-fuzz-XXXXXX";

const char* FilePath() {
    static const bool made = [] {
        const int fd = ::mkstemp(g_path);
        Check(fd >= 0);
        ::close(fd);
        std::atexit([] { ::unlink(g_path); });
        return true;
    }();
    Check(made);
    return g_path;
}

bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        return false;
    }
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FilePath();
    Check(WriteBytes(path, data, size));
    DSExport message;
    if (FAILED(Nimbol::ReadExportFileAt(path, &message))) {
        return 0;
    }
    Check(message.IsInitialized());
    Check(Nimbol::WriteExportFileAt(path, message) == S_OK);
    DSExport again;
    Check(Nimbol::ReadExportFileAt(path, &again) == S_OK);
    Check(again.SerializeAsString() == message.SerializeAsString());
    return 0;
}
