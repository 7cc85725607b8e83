// The back-end client against the testbed of the CTest fixture: an account,
// a vault token and an endpoint id of the test's own, so that faults scripted
// for this endpoint touch only this test's requests; admin calls go through
// plain HTTP (cpp-httplib), never the client under test.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>
#include <string>

#include "platform/tests/support/UniqueName.h"
#include "schema/client/Schemas.h"
#include "service/backend/PyrelClient.h"
#include "service/backend/tests/BackendFileFixture.h"

// The client class is hidden in its library; so is the fixture that holds it.
#pragma GCC visibility push(hidden)

namespace pyreltest {

namespace kavora = vxschema::kavora;
namespace kx = vxschema::kx;

using Values = std::map<std::string, std::string>;

inline Values ParseLines(const std::string& text) {
    Values values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos) {
            values[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return values;
}

inline std::u16string W(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

inline std::string N(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The testbed named by an endpoint file, spoken to as its admin.
class Testbed {
public:
    explicit Testbed(const std::string& endpointFile) {
        std::ifstream in(endpointFile);
        std::stringstream text;
        text << in.rdbuf();
        endpoint = ParseLines(text.str());
    }
    std::string Url() const { return endpoint.at("http_url"); }
    Values Admin(const std::string& method, const std::string& pathAndQuery,
                 const std::string& body = "", int* status = nullptr) const {
        httplib::Client admin(Url());
        admin.set_read_timeout(300);
        const std::string path = "/admin" + pathAndQuery;
        httplib::Result result =
            method == "GET"    ? admin.Get(path.c_str())
            : method == "POST" ? admin.Post(path.c_str(), body, "application/octet-stream")
            : method == "PUT"  ? admin.Put(path.c_str(), body, "application/octet-stream")
                               : admin.Delete(path.c_str());
        if (status) {
            *status = result ? result->status : -1;
        }
        if (!result) {
            return {};
        }
        Values values = ParseLines(result->body);
        values["_body"] = result->body;
        return values;
    }
    // Requests of an endpoint in the log that contain needle, one text per
    // request (its line, then its headers on lines of their own).
    std::vector<std::string> Logged(const std::string& endpointId,
                                    const std::string& needle = "") const {
        std::vector<std::string> entries;
        std::istringstream in(Admin("GET", "/log").at("_body"));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] != '\t') {
                entries.push_back(line);
            } else if (!entries.empty()) {
                entries.back() += "\n" + line;
            }
        }
        std::vector<std::string> mine;
        for (const std::string& entry : entries) {
            if (entry.find("x-kavora-endpointid: " + endpointId) != std::string::npos &&
                entry.find(needle) != std::string::npos) {
                mine.push_back(entry);
            }
        }
        return mine;
    }
    Values endpoint;
};

// A fresh account on the fixture's testbed with a vault token for this test's
// endpoint, and a client of the test's own.
class PyrelFixture : public BackendFileFixture {
protected:
    void SetUp() override {
        BackendFileFixture::SetUp();
        const char* file = std::getenv("VX_TESTBED_ENDPOINT");
        ASSERT_NE(file, nullptr) << "no testbed";
        m_testbed = std::make_unique<Testbed>(file);
        const std::string name = Unique("acct");
        const Values account =
            m_testbed->Admin("POST", "/accounts?name=" + name + "&password=pw&quota=4294967296");
        ASSERT_TRUE(account.count("vault_id")) << account.at("_body");
        m_user = name;
        m_userId = account.at("user_id");
        m_vaultId = account.at("vault_id");
        m_signInToken = W(account.at("signin_token"));
        m_endpointId = W(Unique("guid"));
        m_token = W(NewVaultToken());
        m_base = W(m_testbed->Url() + "/pyrel");
        m_sync = W(m_testbed->Url() + "/sync");
        m_multi = W(m_testbed->Url() + "/multi");
        ASSERT_EQ(CreateModuleObject(&m_client), VOR_S_OK);
        m_client->Initialize(u"pyrel-test", 15);
    }
    void TearDown() override {
        if (m_client) {
            m_client->Release();
        }
        BackendFileFixture::TearDown();
    }

    static std::string Unique(const std::string& prefix) {
        return faults::UniqueName(prefix) + "x" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    std::string NewVaultToken() const {
        return m_testbed
            ->Admin("POST", "/tokens?user=" + m_userId + "&vault=" + m_vaultId +
                                "&endpoint=" + N(m_endpointId))
            .at("token");
    }
    // Another endpoint id (and a vault token for it) for the test's requests.
    void NewEndpoint() {
        m_endpointId = W(Unique("guid"));
        m_token = W(NewVaultToken());
    }
    // A fault for this test's endpoint only.
    void Fault(const std::string& query) const {
        int status = 0;
        m_testbed->Admin("POST", "/faults?endpoint=" + N(m_endpointId) + "&" + query, "", &status);
        ASSERT_EQ(status, 200) << query;
    }
    // Requests of this test's endpoint in the testbed's log, one text per
    // request (its line, then its headers on lines of their own).
    std::vector<std::string> Logged(const std::string& needle = "") const {
        return m_testbed->Logged(N(m_endpointId), needle);
    }
    // A file as another device puts it on the server.
    Values ServerFile(const std::string& path, const std::string& content) const {
        return m_testbed->Admin("PUT", "/files?vault=" + m_vaultId + "&path=" + path, content);
    }
    kavora::ServiceItem Upload(const char* name, const std::string& content,
                               uint64_t folderId = 0) {
        Write(name, content);
        kavora::ServiceItem item;
        uint64_t quota = 0;
        std::u16string token;
        int32_t status = 0;
        int32_t minor = 0;
        EXPECT_EQ(
            m_client->UploadFile(nullptr, m_base, m_token, Path(name), &folderId, u"", m_endpointId,
                                 nullptr, &item, &quota, &token, &status, &minor, 0),
            0)
            << status;
        return item;
    }

    std::unique_ptr<Testbed> m_testbed;
    std::string m_user;
    std::string m_userId;
    std::string m_vaultId;
    std::u16string m_signInToken;
    std::u16string m_endpointId;
    std::u16string m_token;
    std::u16string m_base;
    std::u16string m_sync;
    std::u16string m_multi;
    CPyrelClient* m_client = nullptr;
    std::u16string m_renewed;
    int32_t m_status = 0;
    int32_t m_minor = 0;
};

}  // namespace pyreltest

#pragma GCC visibility pop
