// The way to the data-store service: one request with an optional protobuf
// body, its HTTP status, the raw reply and the parsed reply. The machine's
// and each account's identity stand in for the URL placeholders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/types/HResult.h"

namespace google::protobuf {
class MessageLite;
}
class HTTPConnectionPool;

namespace Nimbol {

enum TransportVerb : uint32_t { VerbGet = 0, VerbPost = 2, VerbDelete = 4 };

// Failures of the connection itself, as the sync tells them apart.
inline constexpr HRESULT NB_E_HTTP_TIMEOUT = HRESULT(0x80072EE2u);
inline constexpr HRESULT NB_E_HTTP_CANNOT_CONNECT = HRESULT(0x80072EFDu);
inline constexpr HRESULT NB_E_HTTP_CONNECTION_RESET = HRESULT(0x80072EFEu);
inline constexpr HRESULT NB_E_BAD_REPLY = HRESULT(0x8007000Du);

class INodeBankTransport {
public:
    virtual ~INodeBankTransport() = default;
    // A status other than 200 comes back with S_OK (429 with the rate-limit
    // result); a 200 reply that does not parse gives NB_E_BAD_REPLY. The
    // reply is parsed partially: readers check what they use.
    virtual HRESULT SendRaw(uint32_t verb, std::u16string_view url,
                            const google::protobuf::MessageLite* request, uint32_t* status,
                            std::string* raw, google::protobuf::MessageLite* reply) = 0;
    HRESULT Send(uint32_t verb, std::u16string_view url,
                 const google::protobuf::MessageLite* request, uint32_t* status,
                 google::protobuf::MessageLite* reply) {
        return SendRaw(verb, url, request, status, nullptr, reply);
    }
};

// Over the HTTP layer: serviceUrl is the service's base ("http://host:port");
// idText replaces "[MACHINEID]" or "[USERID]"; the token is sent as a bearer
// credential, the origin so that the service can name the changer in its
// push notifications.
class CNodeBankTransport : public INodeBankTransport {
public:
    CNodeBankTransport(std::u16string serviceUrl, std::u16string idText, std::u16string token,
                       std::u16string origin, HTTPConnectionPool* pool);
    HRESULT SendRaw(uint32_t verb, std::u16string_view url,
                    const google::protobuf::MessageLite* request, uint32_t* status,
                    std::string* raw, google::protobuf::MessageLite* reply) override;

private:
    std::u16string m_sServiceUrl;
    std::u16string m_sIdText;
    std::u16string m_sToken;
    std::u16string m_sOrigin;
    HTTPConnectionPool* m_pPool;
};

// Parses a reply under the limits, partially (required fields may be
// missing): false when the bytes are not a message.
bool ParseReply(const std::string& bytes, google::protobuf::MessageLite* reply);

}  // namespace Nimbol
