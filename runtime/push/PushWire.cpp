/*
 * Turns Frame values into length-prefixed bytes and cuts them back out of a byte stream.
 * EncodeFrame builds a body with the Put helpers and appends its size and bytes to the output. In
 * the other direction FrameReader::Append collects whatever arrived, and Next passes each complete
 * body to ParseFrameBody, which walks it field by field with BodyReader. One Append may complete
 * several frames, so Next has to be called until it stops returning Result::Frame.
 */
#include "runtime/push/PushWire.h"

#include <utility>

namespace vxpush {
namespace {

void PutU8(std::string* out, uint8_t value) {
    out->push_back(static_cast<char>(value));
}

void PutU16(std::string* out, uint16_t value) {
    PutU8(out, static_cast<uint8_t>(value >> 8));
    PutU8(out, static_cast<uint8_t>(value));
}

void PutU32(std::string* out, uint32_t value) {
    PutU16(out, static_cast<uint16_t>(value >> 16));
    PutU16(out, static_cast<uint16_t>(value));
}

// Needs four readable bytes. Each byte is widened before its shift, so a top byte of 0x80 or more
// does not shift into a sign bit. The bytes 00 01 00 02 give 65538.
uint32_t GetU32(const uint8_t* at) {
    return (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
}

bool NameIsValid(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNameBytes && name.find('\0') == std::string::npos;
}

// Reads fields in order; any read past the end marks the body malformed.
class BodyReader {
public:
    BodyReader(const uint8_t* data, size_t sizeBytes) : m_data(data), m_size(sizeBytes) {}

    bool U32(uint32_t* value) {
        if (m_size - m_at < 4) {
            return false;
        }
        *value = GetU32(m_data + m_at);
        m_at += 4;
        return true;
    }
    bool Bytes(size_t count, std::string* value) {
        // Compares with what is left instead of adding count to m_at, so a huge count cannot wrap
        // the sum. m_at starts at 1 and ParseFrameBody refuses empty bodies, so the subtraction
        // does not wrap either.
        if (m_size - m_at < count) {
            return false;
        }
        value->assign(reinterpret_cast<const char*>(m_data + m_at), count);
        m_at += count;
        return true;
    }
    bool Name(std::string* name) {
        if (m_size - m_at < 2) {
            return false;
        }
        const size_t length = (size_t{m_data[m_at]} << 8) | m_data[m_at + 1];
        m_at += 2;
        // A length of 0 gets through Bytes and is refused by NameIsValid.
        return Bytes(length, name) && NameIsValid(*name);
    }
    bool AtEnd() const { return m_at == m_size; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 1;  // past the type byte
};

}  // namespace

bool EncodeFrame(const Frame& frame, std::string* out) {
    std::string body;
    PutU8(&body, static_cast<uint8_t>(frame.type));
    switch (frame.type) {
        case FrameType::Register:
        case FrameType::Unregister:
        case FrameType::Publish:
            if (!NameIsValid(frame.name)) {
                return false;
            }
            PutU32(&body, frame.channel);
            PutU16(&body, static_cast<uint16_t>(frame.name.size()));
            body += frame.name;
            if (frame.type == FrameType::Publish) {
                // Checked before the cast below, which would cut a size of 4 GiB + 1 down to 1.
                if (frame.payload.size() > kMaxFrameBytes) {
                    return false;
                }
                PutU32(&body, static_cast<uint32_t>(frame.payload.size()));
                body += frame.payload;
            }
            break;
        case FrameType::Ping:
        case FrameType::Pong:
            PutU32(&body, frame.token);
            break;
        default:
            return false;
    }
    // The limit covers the whole body. A PUBLISH spends 11 bytes besides name and payload (1 + 4 +
    // 2 + 4), so with the name "kav-1" the largest payload is 1048576 - 16 = 1048560 bytes.
    if (body.size() > kMaxFrameBytes) {
        return false;
    }
    PutU32(out, static_cast<uint32_t>(body.size()));
    *out += body;
    return true;
}

bool ParseFrameBody(const uint8_t* body, size_t sizeBytes, Frame* frame) {
    if (sizeBytes == 0 || sizeBytes > kMaxFrameBytes) {
        return false;
    }
    BodyReader reader(body, sizeBytes);
    // Filled in place of *frame, which is assigned only once the whole body has been accepted.
    Frame parsed;
    parsed.type = static_cast<FrameType>(body[0]);
    switch (parsed.type) {
        case FrameType::Register:
        case FrameType::Unregister:
            if (!reader.U32(&parsed.channel) || !reader.Name(&parsed.name)) {
                return false;
            }
            break;
        case FrameType::Publish: {
            uint32_t payloadBytes = 0;
            if (!reader.U32(&parsed.channel) || !reader.Name(&parsed.name) ||
                !reader.U32(&payloadBytes) || !reader.Bytes(payloadBytes, &parsed.payload)) {
                return false;
            }
            break;
        }
        case FrameType::Ping:
        case FrameType::Pong:
            if (!reader.U32(&parsed.token)) {
                return false;
            }
            break;
        default:
            return false;
    }
    if (!reader.AtEnd()) {
        return false;
    }
    *frame = std::move(parsed);
    return true;
}

void FrameReader::Append(const char* data, size_t sizeBytes) {
    if (m_malformed) {
        return;
    }
    // Drop what was consumed before growing, so the buffer stays near one frame.
    if (m_offset > 0) {
        m_buffer.erase(0, m_offset);
        m_offset = 0;
    }
    m_buffer.append(data, sizeBytes);
}

FrameReader::Result FrameReader::Next(Frame* frame) {
    if (m_malformed) {
        return Result::Malformed;
    }
    if (BufferedBytes() < kLengthBytes) {
        return Result::NeedMore;
    }
    const auto* at = reinterpret_cast<const uint8_t*>(m_buffer.data()) + m_offset;
    const uint32_t lengthBytes = GetU32(at);
    // Refuse an oversized frame at its prefix, before any of its body is buffered.
    if (lengthBytes == 0 || lengthBytes > kMaxFrameBytes) {
        m_malformed = true;
        return Result::Malformed;
    }
    // m_offset has not moved yet, so the next call reads the same prefix again. A PING takes 4 + 5
    // bytes: with 7 buffered, 3 is less than 5 and the frame has to wait.
    if (BufferedBytes() - kLengthBytes < lengthBytes) {
        return Result::NeedMore;
    }
    if (!ParseFrameBody(at + kLengthBytes, lengthBytes, frame)) {
        m_malformed = true;
        return Result::Malformed;
    }
    // Only the offset moves here; the consumed bytes leave the buffer at the next Append.
    m_offset += kLengthBytes + lengthBytes;
    return Result::Frame;
}

}  // namespace vxpush
