// The dispatcher fixture against the testbed of the CTest fixture: an account
// and its vault on the testbed, the vault's token, the back end's URLs and the
// back-end client over HTTP.
#pragma once

// The system's headers first: the resolver's headers that cpp-httplib pulls
// in define a macro named like one of the platform's constants.
#include "service/core/tests/DispatcherFixture.h"
// (keep)
#include <httplib.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "service/backend/PyrelRequest.h"
#include "service/backend/tests/PyrelFixture.h"
#include "service/core/VaultList.h"

#pragma GCC visibility push(hidden)

namespace dispatchertest {

using pyreltest::Values;

inline std::string Unique(const std::string& prefix) {
    static int counter = 0;
    return prefix + std::to_string(getpid()) + "x" + std::to_string(++counter);
}

class DispatcherTestbedTest : public DispatcherFixture {
protected:
    void SetUp() override {
        const char* file = std::getenv("VX_TESTBED_ENDPOINT");
        ASSERT_NE(file, nullptr) << "no testbed";
        testbed.emplace(file);
        user = Unique("dispatch");
        const Values account =
            testbed->Admin("POST", "/accounts?name=" + user + "&password=pw&quota=1073741824");
        ASSERT_TRUE(account.count("vault_id")) << account.at("_body");
        userId = account.at("user_id");
        vaultId = account.at("vault_id");
        vault = pyreltest::W(vaultId);
        // Faults are scripted per endpoint: each test is an endpoint of its own.
        endpoint = Unique("endpoint");
        machineId = pyreltest::W(endpoint);
        DispatcherFixture::SetUp();

        const std::string token =
            testbed
                ->Admin("POST",
                        "/tokens?user=" + userId + "&vault=" + vaultId + "&endpoint=" + endpoint)
                .at("token");
        ASSERT_EQ(Settings(vault).SetAuthToken(pyreltest::W(token).c_str()), S_OK);
        for (const auto& [name, suffix] :
             {std::pair{u"PyrelURL", "/pyrel"}, std::pair{u"MultiServiceURL", "/multi"}}) {
            ASSERT_EQ(CSettingsAccess().SetString(u"WMB\\kx\\Urls", name,
                                                  pyreltest::W(testbed->Url() + suffix), false),
                      S_OK);
        }
        ASSERT_EQ(CreateModuleObject(&client), VOR_S_OK);
        client->Initialize(u"dispatcher-test", 15);
        IPyrelClient* held = nullptr;
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
        held->Release();
    }
    void TearDown() override {
        SetAuthorizationSource({});
        DispatcherFixture::TearDown();
        pyrel::testing::ForgetClient();
        if (client) {
            client->Release();
        }
    }

    Values ServerFile(const std::string& path, const std::string& content) const {
        return testbed->Admin("PUT", "/files?vault=" + vaultId + "&path=" + path, content);
    }
    // The paths handed to the manager since the last call, and their kinds.
    std::map<std::u16string, int32_t> TakeRecords() {
        std::map<std::u16string, int32_t> kinds;
        for (const CFileFolderInfo& record : vaultManager.records) {
            kinds[record.GetPath()] = record.GetKind();
        }
        vaultManager.records.clear();
        vaultManager.submitted.clear();
        return kinds;
    }
    // Every file below the sync folder with its content.
    std::map<std::string, std::string> Disk() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(host)) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in),
                                                           std::istreambuf_iterator<char>());
            }
        }
        return files;
    }
    std::u16string LastUpdateTime() {
        std::u16string value;
        Settings(vault).GetLastUpdateTime(value);
        return value;
    }

    std::optional<pyreltest::Testbed> testbed;
    CPyrelClient* client = nullptr;
    std::string user, userId, vaultId, endpoint;
};

}  // namespace dispatchertest

#pragma GCC visibility pop
