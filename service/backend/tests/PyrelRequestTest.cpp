// The retrying requests: the retry table against the testbed's faults with
// an injected sleeper, the token renewal after a 401 through the service's
// renewal call (here asking the testbed's token endpoint), and a process
// without a client.
#include <gtest/gtest.h>

#include "include/ObjectManager.h"
#include "service/backend/PyrelRequest.h"
#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

// The listing below the root, counting its executions.
class CountedListing : public GetServiceItemInfoRequest {
public:
    using GetServiceItemInfoRequest::GetServiceItemInfoRequest;
    int32_t Execute() override {
        ++executions;
        return GetServiceItemInfoRequest::Execute();
    }
    int executions = 0;
};

class PyrelRequestTest : public PyrelFixture {
protected:
    void SetUp() override {
        PyrelFixture::SetUp();
        IPyrelClient* held = nullptr;
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, m_client), S_OK);
        held->Release();
    }
    void TearDown() override {
        pyrel::testing::ForgetClient();
        PyrelFixture::TearDown();
    }
    std::unique_ptr<CountedListing> Listing(const std::u16string& endpointId) {
        auto request =
            std::make_unique<CountedListing>(m_base, m_token, endpointId, 0, &m_files, &m_folders,
                                             true, &m_renewed, &m_status, &m_minor);
        request->SetSleeper([this](DWORD ms) { m_sleeps.push_back(ms); });
        return request;
    }
    // The service's renewal of a vault token: a sign-in token from the
    // sign-in service's token endpoint, then a bind of the vault with it.
    int32_t RenewToken(std::u16string& token) {
        httplib::Client http(m_testbed->Url());
        const auto answer = http.Post(("/auth/token?user=" + m_user + "&password=pw").c_str());
        if (!answer || answer->status != 200) {
            return -1;
        }
        const std::u16string signIn = W(ParseLines(answer->body)["token"]);
        std::u16string renewed;
        int32_t status = 0;
        int32_t minor = 0;
        const int32_t result = m_client->bind(m_base, signIn, u"app", u"machine", m_endpointId,
                                              std::stoull(m_vaultId), &renewed, &status, &minor);
        if (result != 0 || renewed.empty()) {
            return -1;
        }
        token = renewed;
        return 0;
    }

    ServiceItemList m_files;
    ServiceItemList m_folders;
    std::vector<DWORD> m_sleeps;
};

TEST_F(PyrelRequestTest, RetryTable) {
    struct Case {
        std::vector<std::string> faults;  // scripted in order
        int executions;
        int32_t result;
        int32_t status;  // 0: a transport code
    } cases[] = {
        {{"kind=status&status=503&count=5"}, 5, 6071, 503},
        {{"kind=status&status=500&count=7"}, 5, 6071, 500},
        {{"kind=status&status=429"}, 2, 0, 200},
        {{"kind=status&status=505"}, 1, 6071, 505},
        {{"kind=status&status=404"}, 1, 6071, 404},
        {{"kind=status&status=401"}, 1, 6071, 401},
        {{"kind=status&status=409"}, 1, 6071, 409},
        {{"kind=truncate&count=2"}, 3, 0, 200},
        {{"kind=drop&count=9"}, 5, 6071, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.faults[0]);
        // An endpoint of its own per case: faults left over stay with it.
        NewEndpoint();
        for (const std::string& fault : c.faults) {
            Fault(fault + "&path=/pyrel/listings/");
        }
        m_sleeps.clear();
        auto request = Listing(m_endpointId);
        EXPECT_EQ(request->ExecuteWithRetry(), c.result);
        EXPECT_EQ(request->executions, c.executions);
        // A pause after every retried failure but the last attempt's.
        const size_t pauses =
            size_t(c.result == 0 ? c.executions - 1 : std::min(c.executions, 5) - 1);
        EXPECT_EQ(m_sleeps, std::vector<DWORD>(pauses, 1000));
        if (c.status != 0) {
            EXPECT_EQ(m_status, c.status);
        } else {
            EXPECT_FALSE(m_status >= 100 && m_status < 600) << m_status;
        }
    }
    // A bad argument is final: no second attempt, no pause.
    m_sleeps.clear();
    auto bad = Listing(u"");
    EXPECT_EQ(bad->ExecuteWithRetry(), 6070);
    EXPECT_EQ(bad->executions, 1);
    EXPECT_TRUE(m_sleeps.empty());
}

TEST_F(PyrelRequestTest, TokenRenewalAfter401KeepsTheAttemptsLeft) {
    Fault("kind=status&status=503&count=2&path=/pyrel/listings/");
    Fault("kind=expire_token&path=/pyrel/listings/");
    auto request = Listing(m_endpointId);
    EXPECT_EQ(request->ExecuteWithRetry(), 6071);
    EXPECT_EQ(m_status, 401);
    EXPECT_EQ(request->executions, 3);
    EXPECT_EQ(request->Attempts(), 2u);
    // The caller renews the token and runs the same request once more.
    std::u16string token;
    ASSERT_EQ(RenewToken(token), 0);
    EXPECT_NE(token, m_token);
    request->SetAuthToken(token);
    EXPECT_EQ(request->ExecuteWithRetry(), 0);
    EXPECT_EQ(m_status, 200);
    EXPECT_EQ(request->executions, 4);
    EXPECT_FALSE(m_renewed.empty());
}

TEST_F(PyrelRequestTest, WithoutAClientEveryRequestFailsAtOnce) {
    pyrel::testing::ForgetClient();
    objectmanager::testing::ForgetObjectManager();
    auto request = Listing(m_endpointId);
    m_status = 0;
    EXPECT_EQ(request->ExecuteWithRetry(), PyrelRequest::kNoClient);
    EXPECT_EQ(request->executions, 0);
    EXPECT_TRUE(m_sleeps.empty());
    EXPECT_EQ(m_status, 0);
}

}  // namespace
}  // namespace pyreltest
