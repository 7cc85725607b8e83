// The one way wire messages are parsed: bytes from the network or another
// process are bounded in size and nesting before protobuf sees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>

namespace vxwire {

inline constexpr int kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr int kMaxNestingDepth = 64;

// Parses `size` bytes into `message` (cleared first). False when the bytes are
// over the limits, malformed, or leave a required field unset.
inline bool ParseBounded(google::protobuf::MessageLite& message, const void* data, size_t size) {
    message.Clear();
    if (size > size_t(kMaxMessageBytes) || (data == nullptr && size != 0)) {
        return false;
    }
    google::protobuf::io::CodedInputStream input(static_cast<const uint8_t*>(data), int(size));
    input.SetTotalBytesLimit(kMaxMessageBytes);
    input.SetRecursionLimit(kMaxNestingDepth);
    return message.ParseFromCodedStream(&input) && input.ConsumedEntireMessage();
}

inline bool ParseBounded(google::protobuf::MessageLite& message, std::string_view bytes) {
    return ParseBounded(message, bytes.data(), bytes.size());
}

// As ParseBounded, but a message whose required fields are missing is kept
// (for callers that check presence themselves).
inline bool ParsePartialBounded(google::protobuf::MessageLite& message, const void* data, size_t size) {
    message.Clear();
    if (size > size_t(kMaxMessageBytes) || (data == nullptr && size != 0)) {
        return false;
    }
    google::protobuf::io::CodedInputStream input(static_cast<const uint8_t*>(data), int(size));
    input.SetTotalBytesLimit(kMaxMessageBytes);
    input.SetRecursionLimit(kMaxNestingDepth);
    return message.MergePartialFromCodedStream(&input) && input.ConsumedEntireMessage();
}

}  // namespace vxwire
