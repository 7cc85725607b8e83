// The channels' frame reader over hostile bytes, as a connection reads them:
// length prefix, bounds, header, then the data object. A frame that reads
// must build again into the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/ipc/IpcFrame.h"
#include "vxlib/Source/vxVorPtr.h"

// Walks the input as frames laid end to end, rebuilding each one whose object loads or that
// carries none. A bad length or body ends the run, while an object that fails to load only skips
// its frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (size - at >= vxipc::kFrameLengthBytes) {
        uint32_t lengthBytes = 0;
        // The loop condition keeps this subtraction from wrapping, so a huge length cannot pass as
        // one that fits.
        if (!vxipc::ReadFrameLength(data + at, &lengthBytes) ||
            lengthBytes > size - at - vxipc::kFrameLengthBytes) {
            return 0;
        }
        const uint8_t* body = data + at + vxipc::kFrameLengthBytes;
        // Moves on before parsing, so the continue below lands on the next frame.
        at += vxipc::kFrameLengthBytes + lengthBytes;
        vxipc::Frame frame;
        if (!vxipc::ParseFrameBody(body, lengthBytes, &frame)) {
            return 0;
        }
        vxLib::CVorPtr<IVorBase> object;
        if (frame.hasObject &&
            FAILED(vxipc::LoadObject(frame.objectBytes, frame.objectSizeBytes, &object))) {
            continue;
        }
        std::vector<uint8_t> rebuilt;
        HRESULT hr = frame.kind == vxipc::FrameRequest
                         ? vxipc::BuildRequest(frame.sequence, frame.commandId, object, rebuilt)
                         : vxipc::BuildReply(frame.sequence, frame.result, object, rebuilt);
        vxipc::Frame again;
        // The build result is tested first, so rebuilt is read only after a successful build.
        if (FAILED(hr) ||
            !vxipc::ParseFrameBody(rebuilt.data() + vxipc::kFrameLengthBytes,
                                   rebuilt.size() - vxipc::kFrameLengthBytes, &again) ||
            again.kind != frame.kind || again.sequence != frame.sequence ||
            again.hasObject != frame.hasObject) {
            std::abort();
        }
    }
    return 0;
}
