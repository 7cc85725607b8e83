// Hex text and message helpers shared by the schema tests.
#pragma once

#include <cctype>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace vxschema::test {

// "0A 01 78" (spaces optional) to bytes.
inline std::string FromHex(std::string_view hex) {
    std::string bytes;
    int high = -1;
    for (char c : hex) {
        if (c == ' ') {
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("bad hex");
        }
        const int digit = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(char(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw std::invalid_argument("odd hex");
    }
    return bytes;
}

// Bytes to "0A 01 78".
inline std::string ToHex(std::string_view bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        if (!hex.empty()) {
            hex.push_back(' ');
        }
        hex.push_back(kDigits[c >> 4]);
        hex.push_back(kDigits[c & 15]);
    }
    return hex;
}

// A new empty message of a generated type, by its full name.
inline std::unique_ptr<google::protobuf::Message> NewMessage(const std::string& fullName) {
    const google::protobuf::Descriptor* descriptor =
        google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
    if (descriptor == nullptr) {
        throw std::invalid_argument("no message type " + fullName);
    }
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
}

// Encodes without the completeness check (the library aborts on incomplete
// messages otherwise).
inline std::string Encode(const google::protobuf::Message& message) {
    std::string bytes;
    message.SerializePartialToString(&bytes);
    return bytes;
}

inline std::string EncodeHex(const google::protobuf::Message& message) {
    return ToHex(Encode(message));
}

}  // namespace vxschema::test
