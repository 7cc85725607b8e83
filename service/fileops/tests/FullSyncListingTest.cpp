// The full scan's listing through the back-end client: a client that answers
// from lists of the test's own stands behind the client interface, and the
// vault's token and the back-end address come from a real settings store.
#include <gtest/gtest.h>

#include "include/SettingsAccess.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "service/backend/PyrelClient.h"
#include "service/fileops/FullSync.h"

namespace {

// The same three values open the settings and name the vault to fetch; if they differed, the fetch
// would not find the token stored in SetUp.
constexpr const char16_t* kSid = u"S-1-22-1-1000";
constexpr const char16_t* kAccount = u"acct";
constexpr const char16_t* kVault = u"4711";

// Notes each call as one line of text and answers from its own fields. The using declaration keeps
// the base class's other GetServiceItemInfo overloads visible, which the override below would
// otherwise hide.
class ListingClient : public CPyrelClient {
public:
    using CPyrelClient::GetServiceItemInfo;

    int32_t GetServiceItemListing(StrIn baseUrl, StrIn accessToken, StrIn, StrIn,
                                  ServiceItemList* files, ServiceItemList* folders, uint64_t* quota,
                                  StrOut renewedToken, StrOut lastModified, int32_t* httpStatus,
                                  int32_t*, uint32_t) override {
        calls.push_back("listing " + Narrow(baseUrl) + " " + Narrow(accessToken));
        *httpStatus = status;
        // On failure only the HTTP status is set. Lists, quota and renewed token stay untouched,
        // so the caller gets nothing new to store.
        if (status != 200) {
            return 1;
        }
        *files = answerFiles;
        *folders = answerFolders;
        *quota = 1234;
        *renewedToken = u"renewed";
        *lastModified = u"Sat, 12 Dec 2026 18:00:00 GMT";
        return 0;
    }
    int32_t GetServiceItemInfo(StrIn, StrIn accessToken, StrIn, uint64_t folderId,
                               ServiceItemList* files, ServiceItemList* folders,
                               StrOut renewedToken, int32_t* httpStatus, int32_t*, bool recursive,
                               uint32_t) override {
        // Folder 30 listed recursively with the first token is noted as "folder 30 recursive
        // token". This call has no quota or modification time to fill in.
        calls.push_back("folder " + std::to_string(folderId) + (recursive ? " recursive " : " ") +
                        Narrow(accessToken));
        *httpStatus = status;
        if (status != 200) {
            return 1;
        }
        *files = answerFiles;
        *folders = answerFolders;
        *renewedToken = u"renewed";
        return 0;
    }

    // Cuts each UTF-16 unit to one char, which is right only for ASCII text such as the values
    // used here.
    static std::string Narrow(const std::u16string& text) {
        return std::string(text.begin(), text.end());
    }

    int32_t status = 200;
    ServiceItemList answerFiles, answerFolders;
    std::vector<std::string> calls;
};

class FullSyncListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        client = new ListingClient();
        // The test's own reference, given back in TearDown, keeps the pointer valid for changing
        // answers and reading calls.
        client->AddRef();
        IPyrelClient* held = nullptr;
        // Called to hand the test's client to the holder; the reference that comes back is not
        // needed and is released at once.
        ASSERT_EQ(PyrelClientHolder::GetClient(&held, client), S_OK);
        held->Release();
        // The vault's record is stored first, then its token is set.
        ASSERT_EQ(settings.StoreNew(CVaultRecord{}), S_OK);
        ASSERT_EQ(settings.SetAuthToken(u"token"), S_OK);
        ASSERT_EQ(
            CSettingsAccess().SetString(u"WMB\\kx\\Urls", u"PyrelURL", u"http://pyrel", false),
            S_OK);
        client->answerFiles.emplace_back().set_name("f.txt");
        client->answerFolders.emplace_back().set_name("d");
    }
    void TearDown() override {
        pyrel::testing::ForgetClient();
        client->Release();
    }
    // Reads the token afresh from the settings. The status is ignored, since a failed read shows
    // up as a wrong token in the comparison.
    std::u16string Token() {
        std::u16string token;
        settings.GetAuthToken(token);
        return token;
    }

    // Declared before settings, so the store is set up first and is destroyed after them.
    CRealSettingsStore store;
    CVaultSettings settings{kSid, kAccount, kVault};
    ListingClient* client = nullptr;
};

TEST_F(FullSyncListingTest, TheVaultsListingTakesTheTokenAndWritesBackTheRenewedOneAndTheQuota) {
    CFullSync::Listing listing;
    // No folder id means the whole vault is listed, which is the call that also reports quota and
    // modification time.
    ASSERT_TRUE(FetchListingFromServer({kSid, kAccount, kVault}, std::nullopt, listing));
    EXPECT_EQ(client->calls, std::vector<std::string>{"listing http://pyrel token"});
    ASSERT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(listing.files[0].name(), "f.txt");
    ASSERT_EQ(listing.folders.size(), 1u);
    EXPECT_EQ(listing.lastUpdateTime, u"Sat, 12 Dec 2026 18:00:00 GMT");
    EXPECT_EQ(Token(), u"renewed");
    // Starts at 0, so 1234 can only have come through the store, where the fetch put the client's
    // answer.
    ULONGLONG quota = 0;
    EXPECT_EQ(settings.GetUsedQuota(quota), S_OK);
    EXPECT_EQ(quota, 1234u);
}

TEST_F(FullSyncListingTest, OneFolderIsListedBelowItRecursively) {
    CFullSync::Listing listing;
    // With a folder id the fetch takes the other client call and must ask for recursion. The
    // renewed token is stored here too.
    ASSERT_TRUE(FetchListingFromServer({kSid, kAccount, kVault}, uint64_t(30), listing));
    EXPECT_EQ(client->calls, std::vector<std::string>{"folder 30 recursive token"});
    EXPECT_EQ(listing.files.size(), 1u);
    EXPECT_EQ(Token(), u"renewed");
}

TEST_F(FullSyncListingTest, AFailedListingKeepsTheToken) {
    // The client still notes the call but returns 1 without a renewed token, so the "token" from
    // SetUp must survive.
    client->status = 404;
    CFullSync::Listing listing;
    EXPECT_FALSE(FetchListingFromServer({kSid, kAccount, kVault}, std::nullopt, listing));
    EXPECT_EQ(client->calls.size(), 1u) << "a 404 is final";
    EXPECT_EQ(Token(), u"token");
}

}  // namespace
