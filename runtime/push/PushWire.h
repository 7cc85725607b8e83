// The push feed's wire format, shared by the feed and by any client of it.
//
// One TCP connection per client, on loopback. Both directions carry frames:
//
//   frame   = length:u32 body            length = number of body bytes, 1 .. kMaxFrameBytes
//   body    = type:u8 fields
//
// All integers are big-endian. A name is `nameLength:u16` followed by that many
// bytes (1 .. kMaxNameBytes, no zero byte; the names in use are ASCII, e.g.
// "kav-<vault id>"). The fields of each type fill the body exactly: a body with
// bytes left over, or too few, is malformed.
//
//   client -> feed
//     0x01 REGISTER     channel:u32 name     count one more registration of (channel, name)
//     0x02 UNREGISTER   channel:u32 name     count one less; unknown pairs are ignored
//     0x03 PING         token:u32            asks for a PONG with the same token
//   feed -> client
//     0x81 PUBLISH      channel:u32 name payloadLength:u32 payload
//     0x83 PONG         token:u32
//
// Registrations are counted per connection: a client that registers a pair
// twice receives each publication once, and must unregister twice before it
// stops receiving it. Publications follow the order of the frames the feed
// read: once a client has its PONG, every REGISTER it sent before the PING is
// in force. Either side ends the session by closing the connection; the feed
// forgets the connection's registrations then. A feed that reads a malformed
// or oversized frame closes the connection without an answer, and so does a
// client that reads one from the feed. PING doubles as the keepalive: a client
// that wants to know the feed is still there sends one and waits for the PONG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxpush {

constexpr size_t kLengthBytes = 4;
constexpr uint32_t kMaxFrameBytes = 1024 * 1024;
constexpr size_t kMaxNameBytes = 1024;

enum class FrameType : uint8_t {
    Register = 0x01,
    Unregister = 0x02,
    Ping = 0x03,
    Publish = 0x81,
    Pong = 0x83,
};

struct Frame {
    FrameType type = FrameType::Ping;
    uint32_t channel = 0;  // REGISTER, UNREGISTER, PUBLISH
    std::string name;      // REGISTER, UNREGISTER, PUBLISH
    std::string payload;   // PUBLISH
    uint32_t token = 0;    // PING, PONG
};

// Appends the frame, length prefix included, to `out`. False (and `out`
// unchanged) when the frame cannot be sent: a bad name or an oversized body.
bool EncodeFrame(const Frame& frame, std::string* out);

// Parses one frame body (the bytes after the length prefix).
bool ParseFrameBody(const uint8_t* body, size_t sizeBytes, Frame* frame);

// Cuts frames out of a byte stream as it arrives. Once it has reported
// Malformed it stays there: the connection must be closed.
class FrameReader {
public:
    enum class Result { Frame, NeedMore, Malformed };

    void Append(const char* data, size_t sizeBytes);
    Result Next(Frame* frame);
    size_t BufferedBytes() const { return m_buffer.size() - m_offset; }

private:
    std::string m_buffer;
    size_t m_offset = 0;
    bool m_malformed = false;
};

}  // namespace vxpush
