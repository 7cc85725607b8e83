// The settings daemon's frame reader: bytes from a client, in frames or not,
// served by a daemon on a store of its own. The first byte chooses the caller
// (root or an ordinary user), so both sides of the rule table are reached.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/settingsd/SettingsDaemon.h"

namespace {

vxsettingsd::CSettingsDaemon* TheDaemon() {
    static vxsettingsd::CSettingsDaemon* daemon = [] {
        char pattern[] = "/tmp/vxsetd-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            abort();
        }
        vxsettingsd::DaemonOptions options;
        options.stateFolder = std::string(pattern) + "/state";
        options.socketPath = std::string(pattern) + "/vxsetd.sock";
        options.bootId = "fuzz-boot";
        // The store goes with the process.
        static const std::string folder = pattern;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        });
        std::unique_ptr<vxsettingsd::CSettingsDaemon> created;
        if (vxsettingsd::CSettingsDaemon::Create(options, &created) != ERROR_SUCCESS) {
            abort();
        }
        return created.release();
    }();
    return daemon;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const vxsettingsd::Caller caller =
        (data[0] & 1) != 0 ? vxsettingsd::Caller{0, true} : vxsettingsd::Caller{1000, false};
    std::vector<BYTE> replies;
    TheDaemon()->ServeBytes(caller, std::span<const BYTE>(data + 1, size - 1), &replies);
    // What the daemon answers must frame and parse on the client's side.
    vxsettings::CFrameAssembler assembler;
    assembler.Append(replies);
    std::vector<BYTE> payload;
    while (assembler.Next(&payload) == vxsettings::CFrameAssembler::Result::Frame) {
        vxsettings::CFrameReader reader(payload);
        if (reader.Operation() != vxsettings::Op::Reply) {
            abort();
        }
        reader.U32();
        if (!reader.Ok()) {
            abort();
        }
    }
    if (assembler.BufferedBytes() != 0) {
        abort();
    }
    return 0;
}
