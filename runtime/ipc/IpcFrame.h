// The frames of the command channels: a 32-bit length, then the kind, the
// call's sequence number and either the command id and request or the result
// and reply; request and reply are data objects in the archive format.
#pragma once

#include <cstdint>
#include <vector>

#include "vxlib/Include/VorIpc.h"

namespace vxipc {

enum FrameKind : uint8_t { FrameRequest = 1, FrameReply = 2 };

inline constexpr size_t kFrameLengthBytes = 4;
// kind, sequence, then 16-byte id or 4-byte result, then the object flag.
inline constexpr size_t kRequestHeaderBytes = 1 + 4 + 16 + 1;
inline constexpr size_t kReplyHeaderBytes = 1 + 4 + 4 + 1;

struct Frame {
    FrameKind kind = FrameRequest;
    uint32_t sequence = 0;
    GUID commandId{};
    HRESULT result = 0;
    bool hasObject = false;
    const uint8_t* objectBytes = nullptr;  // inside the parsed buffer
    size_t objectSizeBytes = 0;
};

// The body length a frame's first four bytes announce; false past the bound.
bool ReadFrameLength(const uint8_t* prefix, uint32_t* lengthBytes);

// Checks one frame body (without its length prefix); false for an unknown
// kind or a body too short for its header.
bool ParseFrameBody(const uint8_t* body, size_t sizeBytes, Frame* out);

// The archive bytes of a data object (anything answering IVorPersist);
// VORIPC_E_BADFRAME when it cannot be saved or is too large.
HRESULT SaveObject(IVorBase* object, std::vector<uint8_t>& out);
// A new data object loaded from archive bytes, with one reference.
HRESULT LoadObject(const uint8_t* data, size_t sizeBytes, IVorBase** out);

// A whole frame with its prefix; VORIPC_E_BADFRAME past the bound.
HRESULT BuildRequest(uint32_t sequence, REFGUID commandId, IVorBase* request,
                     std::vector<uint8_t>& out);
HRESULT BuildReply(uint32_t sequence, HRESULT result, IVorBase* reply, std::vector<uint8_t>& out);

}  // namespace vxipc
