// A client of the push feed for tests: the wire format of PushWire.h over a
// loopback connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/push/PushWire.h"
#include "testbed/push/tests/LoopbackTestClient.h"

namespace testbed::pushtest {

class PushTestClient : public nettest::LoopbackTestClient {
public:
    using LoopbackTestClient::LoopbackTestClient;

    bool Send(const vxpush::Frame& frame) {
        std::string bytes;
        return vxpush::EncodeFrame(frame, &bytes) && SendRaw(bytes);
    }

    bool Register(uint32_t channel, const std::string& name) {
        return Send(PairFrame(vxpush::FrameType::Register, channel, name));
    }
    bool Unregister(uint32_t channel, const std::string& name) {
        return Send(PairFrame(vxpush::FrameType::Unregister, channel, name));
    }

    // The next frame from the feed; false on the end of the connection, a
    // malformed frame or the deadline.
    bool Read(vxpush::Frame* frame) {
        for (;;) {
            const auto result = m_reader.Next(frame);
            if (result == vxpush::FrameReader::Result::Frame) {
                return true;
            }
            if (result == vxpush::FrameReader::Result::Malformed) {
                return false;
            }
            std::string bytes;
            if (!Receive(&bytes)) {
                return false;
            }
            m_reader.Append(bytes.data(), bytes.size());
        }
    }

    // Sends a PING and reads up to its PONG, so that the feed has read
    // everything sent before. The frames read on the way are returned.
    bool Sync(std::vector<vxpush::Frame>* before = nullptr) {
        vxpush::Frame ping;
        ping.type = vxpush::FrameType::Ping;
        ping.token = ++m_lastToken;
        if (!Send(ping)) {
            return false;
        }
        vxpush::Frame frame;
        while (Read(&frame)) {
            if (frame.type == vxpush::FrameType::Pong && frame.token == m_lastToken) {
                return true;
            }
            if (before != nullptr) {
                before->push_back(frame);
            }
        }
        return false;
    }

private:
    static vxpush::Frame PairFrame(vxpush::FrameType type, uint32_t channel,
                                   const std::string& name) {
        vxpush::Frame frame;
        frame.type = type;
        frame.channel = channel;
        frame.name = name;
        return frame;
    }

    uint32_t m_lastToken = 0;
    vxpush::FrameReader m_reader;
};

}  // namespace testbed::pushtest
