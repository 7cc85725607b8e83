// The client object and the frame every operation shares, against the
// testbed: the object slots, the path functions, the local 401 of an empty
// token, the renewed token, the error body, and the pool after Shutdown.
#include <gtest/gtest.h>

#include "platform/handles/Handles.h"
#include "service/backend/tests/PyrelFixture.h"

namespace pyreltest {
namespace {

class PyrelClientTest : public PyrelFixture {};

TEST_F(PyrelClientTest, AnswersItsInterfacesAndNoOther) {
    void* out = nullptr;
    EXPECT_EQ(m_client->QueryInterface(IID_IVorBase, &out), VOR_S_OK);
    EXPECT_EQ(out, static_cast<IPyrelClient*>(m_client));
    static_cast<IPyrelClient*>(out)->Release();
    EXPECT_EQ(m_client->QueryInterface(IID_IPyrelClient, &out), VOR_S_OK);
    static_cast<IPyrelClient*>(out)->Release();
    EXPECT_EQ(m_client->QueryInterface(MakeGuid("{00000000-0000-0000-0000-000000000001}"), &out),
              VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_client->QueryInterface(IID_IPyrelClient, nullptr), VOR_E_INVALIDARG);
}

TEST_F(PyrelClientTest, PathFunctions) {
    IPyrelClient& c = *m_client;
    const std::u16string root = u"C:\\Sync";
    EXPECT_EQ(c.GetServerPath(u"C:\\Sync\\a\\b.txt", root, false), u"/a/b.txt");
    EXPECT_EQ(c.GetServerPath(u"C:\\Sync\\a\\b.txt", root, true), u"/a/b.txt/");
    EXPECT_EQ(c.GetServerPath(u"C:\\Sync\\a\\b.txt", u"C:\\Sync\\", false), u"/a/b.txt");
    EXPECT_EQ(c.GetServerPath(u"D:\\Other\\x.txt", root, false), u"D:/Other/x.txt");
    EXPECT_EQ(c.GetServerPath(u"", root, true), u"");
    EXPECT_EQ(c.GetServerParentPath(u"C:\\Sync\\a\\b.txt", root), u"\\a\\");
    EXPECT_EQ(c.GetServerParentPath(u"C:\\Sync\\b.txt", root), u"\\");
    EXPECT_EQ(c.GetItemName(u"C:\\Sync\\a\\"), u"a");
    EXPECT_EQ(c.GetItemName(u"name"), u"name");
    EXPECT_EQ(c.GetParentPath(u"name"), u"");
    EXPECT_EQ(c.GetParentPath(u"C:\\Sync\\a\\"), u"C:\\Sync\\a\\");
    EXPECT_EQ(c.GetParentPath(u"C:\\Sync\\a\\b.txt"), u"C:\\Sync\\a\\");
}

TEST_F(PyrelClientTest, EmptyTokenIsAnswered401WithoutTraffic) {
    // A base URL where nothing listens: any traffic would be a transport code.
    const std::u16string nowhere = u"http://127.0.0.1:1/pyrel";
    kavora::ServiceItem item;
    EXPECT_EQ(m_client->GetServiceItemInfo(nowhere, u"", m_endpointId, 5, &item, &m_renewed,
                                           &m_status, &m_minor),
              5460);
    EXPECT_EQ(m_status, 401);
    ServiceItemList files, folders;
    uint64_t quota = 0;
    std::u16string mark;
    m_status = 0;
    EXPECT_EQ(
        m_client->GetFileAndFolderDeltaListing(nowhere, u"", u"", m_endpointId, &files, &folders,
                                               &quota, &m_renewed, &mark, &m_status, &m_minor, 0),
        5361);
    EXPECT_EQ(m_status, 401);
    // A bad argument writes nothing.
    m_status = 7;
    EXPECT_EQ(m_client->GetServiceItemInfo(m_base, m_token, u"", 5, &item, &m_renewed, &m_status,
                                           &m_minor),
              5460);
    EXPECT_EQ(m_status, 7);
}

TEST_F(PyrelClientTest, RenewedTokenAndErrorBody) {
    kavora::ServiceItem root;
    ASSERT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &root, &m_renewed,
                                           &m_status, &m_minor),
              0);
    EXPECT_EQ(m_status, 200);
    EXPECT_FALSE(m_renewed.empty());
    // A 2xx without the header empties the caller's string.
    Fault("kind=no_token&path=/pyrel/serviceitems");
    ASSERT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &root, &m_renewed,
                                           &m_status, &m_minor),
              0);
    EXPECT_TRUE(m_renewed.empty());
    // The error body's minor code; the item stays as it was.
    Fault("kind=status&status=433&minor=77&path=/pyrel/serviceitems");
    root.set_name("kept");
    EXPECT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &root, &m_renewed,
                                           &m_status, &m_minor),
              5511);
    EXPECT_EQ(m_status, 433);
    EXPECT_EQ(m_minor, 77);
    EXPECT_EQ(root.name(), "kept");
    // A 404 of an item that does not exist.
    kavora::ServiceItem missing;
    m_minor = 9;
    EXPECT_EQ(m_client->GetServiceItemInfo(m_base, m_token, m_endpointId, 987654321, &missing,
                                           &m_renewed, &m_status, &m_minor),
              5461);
    EXPECT_EQ(m_status, 404);
}

TEST_F(PyrelClientTest, QueryValuesAreEscaped) {
    // A sign-in token with query characters reaches the server whole: here it
    // is simply refused as unknown, never split into other parameters.
    kx::User user;
    EXPECT_EQ(m_client->GetUserSelf(m_multi, m_signInToken + u"&ST=x", u"", u"", nullptr, &user,
                                    &m_renewed, &m_status, &m_minor),
              5200);
    EXPECT_EQ(m_status, 401);
    ASSERT_EQ(m_client->GetUserSelf(m_multi, m_signInToken, u"", u"", nullptr, &user, &m_renewed,
                                    &m_status, &m_minor),
              0);
    EXPECT_NE(user.id(), 0u);
}

TEST_F(PyrelClientTest, ShutdownEmptiesThePoolAndTheClientStaysUsable) {
    kavora::ServiceItem root;
    ASSERT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &root, &m_renewed,
                                           &m_status, &m_minor),
              0);
    EXPECT_EQ(m_client->Pool().GetConnectionCount(), 1u);
    EXPECT_EQ(m_client->Shutdown(), S_OK);
    EXPECT_EQ(m_client->Pool().GetConnectionCount(), 0u);
    ASSERT_EQ(m_client->GetRootServiceItem(m_base, m_token, m_endpointId, &root, &m_renewed,
                                           &m_status, &m_minor),
              0);
    const auto lines = Logged("/pyrel/serviceitems");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("libpyrel"), std::string::npos);
}

}  // namespace
}  // namespace pyreltest
