// What the testbed's tests share: a server of their own in a fresh folder,
// the endpoint file, and a client session bound to a vault that speaks plain
// HTTP (cpp-httplib's client), never the project's client code.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "schema/client/Schemas.h"
#include "testbed/Server.h"

namespace tbtest {

namespace kx = vxschema::kx;
namespace kavora = vxschema::kavora;

using Values = std::map<std::string, std::string>;

// key=value lines.
Values ParseLines(const std::string& text);
Values ReadEndpointFile(const std::string& path);
std::string Sha256Hex(const std::string& bytes);
std::string Base64(const std::string& bytes);
// A folder of its own below the test process's root.
std::string FreshFolder(const std::string& name);

// The server in this process, on ephemeral ports in a fresh folder.
class LocalTestbed {
public:
    explicit LocalTestbed(const std::string& name = "server");
    ~LocalTestbed();
    const Values& endpoint() const { return endpoint_; }
    std::string Get(const std::string& key) const { return endpoint_.at(key); }
    testbed::Testbed& server() { return server_; }
    std::string folder;

private:
    testbed::Testbed server_;
    Values endpoint_;
};

// A client of one vault: bound through the REST API with the sign-in token,
// its requests carry the vault token and its own endpoint id.
class Session {
public:
    Session(const Values& endpoint, const std::string& guid = "");
    // Binds the vault (the endpoint file's one when 0); false when bind fails.
    bool Bind(uint64_t vaultId = 0, const std::string& signInToken = "");

    httplib::Headers VaultHeaders() const;
    httplib::Result Get(const std::string& path, httplib::Headers extra = {});
    httplib::Result Delete(const std::string& path);
    httplib::Result Put(const std::string& path, const std::string& body,
                        httplib::Headers extra = {}, const char* type = "application/x-protobuf");
    httplib::Result Post(const std::string& path, const std::string& body,
                         httplib::Headers extra = {}, const char* type = "application/x-protobuf");
    // Admin calls (no token).
    Values Admin(const std::string& method, const std::string& pathAndQuery,
                 const std::string& body = "", int* status = nullptr);
    // A fault for this session's requests only.
    void Fault(const std::string& query);

    // Uploads a new file into a folder id; the answer's item.
    httplib::Result Upload(const std::string& name, const std::string& content,
                           uint64_t folderId = 0, httplib::Headers extra = {});
    kavora::ServiceItem CreateFolder(const std::string& name, uint64_t parentId = 0,
                                     int* status = nullptr);

    httplib::Client http;
    std::string token;
    std::string guid;
    uint64_t vaultId = 0;
    Values endpoint;
};

template <typename Message>
Message Parse(const httplib::Result& result) {
    Message message;
    if (result)
        message.ParseFromString(result->body);
    return message;
}

int MinorOf(const httplib::Result& result);

}  // namespace tbtest
