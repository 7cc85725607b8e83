/*
 * Checks the push wire format from both sides, with EncodeFrame() as the writer and FrameReader as
 * the reader of a byte stream. Frames are encoded and read back, frames that break a limit are
 * refused, and hand-built bad bytes are rejected. Make() fills frames for the encoder, while U32()
 * and Framed() build raw bytes without it, because the encoder would refuse to produce many of the
 * malformed cases.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/push/PushWire.h"

namespace {

using vxpush::Frame;
using vxpush::FrameReader;
using vxpush::FrameType;

Frame Make(FrameType type, uint32_t channel, std::string name, std::string payload = {},
           uint32_t token = 0) {
    Frame frame;
    frame.type = type;
    frame.channel = channel;
    frame.name = std::move(name);
    frame.payload = std::move(payload);
    frame.token = token;
    return frame;
}

// Big-endian: 0x01020304 becomes the bytes 01 02 03 04. The braces build the string from four
// chars, so zero bytes are kept.
std::string U32(uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

// A frame whose length prefix matches the body given.
std::string Framed(const std::string& body) {
    // The prefix does not count itself: a body of the single byte 42 becomes 00 00 00 01 42.
    return U32(uint32_t(body.size())) + body;
}

TEST(PushWireTest, FramesReadBackByteByByte) {
    const std::vector<Frame> frames = {
        Make(FrameType::Register, 1, "kav-42"),
        Make(FrameType::Unregister, 0xFFFFFFFFu, std::string(vxpush::kMaxNameBytes, 'n')),
        Make(FrameType::Publish, 2, "kav-u", std::string("\0\x01payload\xff", 11)),
        Make(FrameType::Publish, 2, "kav-u", ""),
        Make(FrameType::Ping, 0, "", "", 7),
        Make(FrameType::Pong, 0, "", "", 0xA1B2C3D4u),
    };
    std::string stream;
    for (const Frame& frame : frames) {
        ASSERT_TRUE(vxpush::EncodeFrame(frame, &stream));
    }
    FrameReader reader;
    std::vector<Frame> read;
    // One frame is reused for all reads, so Next() must also reset the fields a type does not
    // carry: the ping that follows the publications has to come back with channel 0 and an empty
    // name.
    Frame frame;
    for (char byte : stream) {
        reader.Append(&byte, 1);
        while (reader.Next(&frame) == FrameReader::Result::Frame) {
            read.push_back(frame);
        }
    }
    EXPECT_EQ(reader.BufferedBytes(), 0u);
    ASSERT_EQ(read.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(read[i].type, frames[i].type) << i;
        EXPECT_EQ(read[i].channel, frames[i].channel) << i;
        EXPECT_EQ(read[i].name, frames[i].name) << i;
        EXPECT_EQ(read[i].payload, frames[i].payload) << i;
        EXPECT_EQ(read[i].token, frames[i].token) << i;
    }
    // The layout other implementations rely on.
    std::string registerBytes;
    ASSERT_TRUE(vxpush::EncodeFrame(Make(FrameType::Register, 0x01020304, "ab"), &registerBytes));
    // The prefix is 9 = type 1 + channel 4 + name length 2 + name 2, which makes 13 bytes in all.
    // The literal is split because \x02ab would be read as a single hex escape.
    EXPECT_EQ(registerBytes, std::string("\0\0\0\x09\x01\x01\x02\x03\x04\0\x02"
                                         "ab",
                                         13));
}

TEST(PushWireTest, FramesThatCannotBeSentAreRefused) {
    const std::vector<Frame> refused = {
        Make(FrameType::Register, 1, ""),
        Make(FrameType::Register, 1, std::string(vxpush::kMaxNameBytes + 1, 'n')),
        Make(FrameType::Unregister, 1, std::string("a\0b", 3)),
        Make(FrameType::Publish, 1, "kav-1", std::string(vxpush::kMaxFrameBytes, 'p')),
        Make(static_cast<FrameType>(0x42), 1, "kav-1"),
    };
    for (const Frame& frame : refused) {
        // EncodeFrame() appends to its output, so a refusal must leave what is already there
        // untouched.
        std::string out = "kept";
        EXPECT_FALSE(vxpush::EncodeFrame(frame, &out)) << frame.name.size();
        EXPECT_EQ(out, "kept");
    }
}

TEST(PushWireTest, MalformedStreamsStayMalformed) {
    const std::string name = std::string("\0\x05", 2) + "kav-1";
    // An oversized prefix has to fail with no body behind it, or the reader would wait for one. In
    // the last case the payload starts at offset 16 (1 + 4 + 7 + 4), and 16 + 0xFFFFFFF0 wraps to
    // 0 in 32 bits, so a bounds check made with such an addition would let it through.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty body", U32(0)},
        {"oversized prefix alone", U32(vxpush::kMaxFrameBytes + 1)},
        {"largest prefix", U32(0xFFFFFFFFu)},
        {"unknown type", Framed("\x42")},
        {"register without name", Framed("\x01" + U32(1))},
        {"name longer than body", Framed("\x01" + U32(1) + std::string("\0\x09", 2) + "kav")},
        {"empty name", Framed("\x01" + U32(1) + std::string("\0\0", 2))},
        {"zero byte in name", Framed("\x01" + U32(1) + std::string("\0\x02\0x", 4))},
        {"trailing byte", Framed("\x01" + U32(1) + name + "x")},
        {"short ping", Framed("\x03\x01")},
        {"payload longer than body", Framed("\x81" + U32(1) + name + U32(100) + "abc")},
        {"payload length past frame limit",
         Framed("\x81" + U32(1) + name + U32(0xFFFFFFF0u) + "abc")},
    };
    for (const auto& c : cases) {
        FrameReader reader;
        reader.Append(c.bytes.data(), c.bytes.size());
        Frame frame;
        EXPECT_EQ(reader.Next(&frame), FrameReader::Result::Malformed) << c.what;
        // Good bytes after a malformed frame are not read as a frame.
        std::string good;
        ASSERT_TRUE(vxpush::EncodeFrame(Make(FrameType::Ping, 0, "", "", 1), &good));
        reader.Append(good.data(), good.size());
        EXPECT_EQ(reader.Next(&frame), FrameReader::Result::Malformed) << c.what;
    }
}

}  // namespace
