// The push feed's frame reader over hostile bytes, fed in chunks as a socket
// delivers them (the first byte sets the chunk size). A frame that reads must
// encode again into exactly the bytes it was read from: the format has one
// form for each frame.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "runtime/push/PushWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t chunkBytes = size_t{data[0]} + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t streamBytes = size - 1;
    vxpush::FrameReader reader;
    size_t fed = 0;
    size_t consumed = 0;
    while (fed < streamBytes) {
        const size_t chunk = std::min(chunkBytes, streamBytes - fed);
        reader.Append(stream + fed, chunk);
        fed += chunk;
        vxpush::Frame frame;
        vxpush::FrameReader::Result result;
        while ((result = reader.Next(&frame)) == vxpush::FrameReader::Result::Frame) {
            std::string again;
            if (!vxpush::EncodeFrame(frame, &again) || again.size() > fed - consumed ||
                again != std::string(stream + consumed, again.size())) {
                std::abort();
            }
            consumed += again.size();
        }
        if (result == vxpush::FrameReader::Result::Malformed) {
            return 0;
        }
        if (reader.BufferedBytes() != fed - consumed ||
            reader.BufferedBytes() > vxpush::kLengthBytes + vxpush::kMaxFrameBytes + chunkBytes) {
            std::abort();
        }
    }
    return 0;
}
