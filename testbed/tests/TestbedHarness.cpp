/*
 * Runs a testbed server inside the test process and drives it over plain HTTP. LocalTestbed starts
 * the server in an emptied folder and parses its endpoint text into key=value pairs; a Session
 * copies those pairs and takes the server address, the vault id and the sign-in token from them.
 * Bind has to succeed before the vault calls, because it fills in the token that VaultHeaders puts
 * on Get, Put, Post and Delete. Admin calls use a client of their own and carry no token.
 */
#include "testbed/tests/TestbedHarness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/backend/KavSha256.h"
#include "testbed/Codec.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;

namespace tbtest {

// Splits at the first '=', so a value may hold one itself: "a=b=c" gives a the value "b=c". Lines
// without '=' are dropped, and a repeated key keeps its last value.
Values ParseLines(const std::string& text) {
    Values values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

// A file that cannot be opened gives an empty map, not an error.
Values ReadEndpointFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ParseLines(text.str());
}

std::string Sha256Hex(const std::string& bytes) {
    uint8_t digest[KAV_SHA256_BYTES];
    KavSha256_digest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
    return testbed::HexDigest(digest);
}

std::string Base64(const std::string& bytes) {
    return testbed::Base64Encode(bytes);
}

// Whatever an earlier run left under this name is deleted first, so two users of one name must not
// be alive at once. Errors are dropped and the path is returned either way.
std::string FreshFolder(const std::string& name) {
    const char* root = std::getenv("VX_ROOT");
    const fs::path folder = fs::path(root ? root : fs::temp_directory_path().c_str()) / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    return folder.string();
}

LocalTestbed::LocalTestbed(const std::string& name) : folder(FreshFolder(name)) {
    testbed::Options options;
    options.stateDir = folder;
    std::string error;
    // ADD_FAILURE marks the test as failed without returning; the ASSERT_ macros return and cannot
    // be used in a constructor.
    if (!server_.Start(options, &error))
        ADD_FAILURE() << error;
    endpoint_ = ParseLines(server_.EndpointText());
}

LocalTestbed::~LocalTestbed() {
    server_.Stop();
}

namespace {
std::string HostPort(const std::string& url) {
    return url.substr(url.find("://") + 3);
}
}  // namespace

// Throws std::out_of_range when the values have no http_url. Without an id a random guid is made,
// so that sessions on one server appear as separate endpoints.
Session::Session(const Values& values, const std::string& id)
    : http("http://" + HostPort(values.at("http_url"))),
      guid(id.empty() ? "guid-" + testbed::RandomHex(6) : id),
      endpoint(values) {
    http.set_keep_alive(true);
    http.set_read_timeout(120);
}

// An answer of 200 without a token header also counts as failure. vaultId is set before the
// request and stays set when the bind fails.
bool Session::Bind(uint64_t vault, const std::string& signInToken) {
    vaultId = vault ? vault : std::stoull(endpoint.at("vault_id"));
    kavora::Endpoint input;
    input.set_service_id(vaultId);
    input.set_endpoint_name("test host");
    input.set_guid(guid);
    input.set_device_type(kavora::COMPUTER);
    input.set_os_type(kavora::PYREL_OS_WINDOWS);
    const std::string st = signInToken.empty() ? endpoint.at("signin_token") : signInToken;
    auto result =
        http.Post(("/pyrel/endpoint/bind?st=" + st).c_str(), {{"x-kavora-appid", "PyrelID"}},
                  input.SerializeAsString(), "application/x-protobuf");
    if (!result || result->status != 200)
        return false;
    token = result->get_header_value("x-kavora-token");
    return !token.empty();
}

httplib::Headers Session::VaultHeaders() const {
    return {{"Authorization", token}, {"x-kavora-endpointid", guid}};
}

// httplib::Headers is a multimap, so an extra header is added beside one of the same name and does
// not replace it.
httplib::Result Session::Get(const std::string& path, httplib::Headers extra) {
    httplib::Headers headers = VaultHeaders();
    headers.insert(extra.begin(), extra.end());
    return http.Get(path.c_str(), headers);
}

httplib::Result Session::Delete(const std::string& path) {
    return http.Delete(path.c_str(), VaultHeaders());
}

httplib::Result Session::Put(const std::string& path, const std::string& body,
                             httplib::Headers extra, const char* type) {
    httplib::Headers headers = VaultHeaders();
    headers.insert(extra.begin(), extra.end());
    return http.Put(path.c_str(), headers, body, type);
}

httplib::Result Session::Post(const std::string& path, const std::string& body,
                              httplib::Headers extra, const char* type) {
    httplib::Headers headers = VaultHeaders();
    headers.insert(extra.begin(), extra.end());
    return http.Post(path.c_str(), headers, body, type);
}

// Any method other than GET, POST and PUT is sent as DELETE. Without an answer the status is -1
// and the map empty; otherwise "_body" holds the raw text beside its parsed lines.
Values Session::Admin(const std::string& method, const std::string& pathAndQuery,
                      const std::string& body, int* status) {
    httplib::Client admin("http://" + HostPort(endpoint.at("http_url")));
    const std::string path = "/admin" + pathAndQuery;
    httplib::Result result =
        method == "GET"    ? admin.Get(path.c_str())
        : method == "POST" ? admin.Post(path.c_str(), body, "application/octet-stream")
        : method == "PUT"  ? admin.Put(path.c_str(), body, "application/octet-stream")
                           : admin.Delete(path.c_str());
    if (status)
        *status = result ? result->status : -1;
    if (!result)
        return {};
    Values values = ParseLines(result->body);
    values["_body"] = result->body;
    return values;
}

// The ASSERT only leaves this function; the calling test runs on, marked as failed.
void Session::Fault(const std::string& query) {
    int status = 0;
    Admin("POST", "/faults?endpoint=" + guid + "&" + query, "", &status);
    ASSERT_EQ(status, 200) << query;
}

httplib::Result Session::Upload(const std::string& name, const std::string& content,
                                uint64_t folderId, httplib::Headers extra) {
    httplib::Headers headers = {{"x-kavora-filename", Base64(name)},
                                {"x-kavora-filehash", "SHA256 " + Sha256Hex(content)},
                                {"x-kavora-filesize", std::to_string(content.size())},
                                {"x-kavora-modtime", "1700000000"}};
    if (folderId != 0)
        headers.emplace("x-kavora-folder", std::to_string(folderId));
    // Erased first because the headers are a multimap: a test that passes its own hash must
    // replace the right one, not send both.
    for (auto& [k, v] : extra) {
        headers.erase(k);
        headers.emplace(k, v);
    }
    return Put("/pyrel/files/", content, headers, "binary/octet-stream");
}

kavora::ServiceItem Session::CreateFolder(const std::string& name, uint64_t parentId, int* status) {
    kavora::ServiceItem input;
    input.set_name(name);
    input.set_type(kavora::FOLDER);
    input.set_parent_serviceitem_id(parentId);
    auto result = Post("/pyrel/serviceitems", input.SerializeAsString());
    if (status)
        *status = result ? result->status : -1;
    return Parse<kavora::ServiceItem>(result);
}

// -1 stands for no answer as well as for a body that is not an Error message.
int MinorOf(const httplib::Result& result) {
    kavora::Error error;
    if (!result || !error.ParseFromString(result->body))
        return -1;
    return error.error();
}

}  // namespace tbtest
