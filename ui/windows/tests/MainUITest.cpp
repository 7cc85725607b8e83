// The main window on the headless engine: the start page it chooses, the
// messages it takes, the functions its page calls, its forms and panels.
#include <gtest/gtest.h>

#include "include/SettingsAccess.h"
#include "include/SettingsUtils.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIWindowDefs.h"
#include "ui/windows/tests/WindowTestSupport.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using namespace windowtest;
using NS_TARVO::CMainUI;
using vxLib::CVorPtr;

struct Account {
    const WCHAR* id;
    const WCHAR* name;
    bool signedIn;
    int vaults;
};

class MainWindow : public testing::Test {
protected:
    MainWindow()
        : session({"changePage", "initializeSettings", "initializeLoginStatus",
                   "refreshAccountsList", "updateAcctStatus", "ResetProxyInput"}) {
        NS_TARVO_UTILS::GetProcessUserSid(sid);
    }
    ~MainWindow() override {
        if (window && IsWindow(window)) {
            DestroyWindow(window);
        }
        Drain();
        if (ui) {
            ui->Release();
        }
        SetUIMessageBoxHandler(nullptr, nullptr);
    }

    void Seed(const Account& account) {
        CUserSettingsKey key(sid.c_str(), account.id);
        ASSERT_EQ(key.SetUserNameAndLoginState(account.name, account.signedIn), S_OK);
        for (int i = 0; i < account.vaults; ++i) {
            const std::u16string vaultId = std::u16string(u"v") + char16_t(u'1' + i);
            CVaultSettings vault(sid.c_str(), account.id, vaultId.c_str());
            CVaultRecord record;
            record.VaultName = u"Orve";
            record.SyncFolderPath = u"C:\\Sync\\" + vaultId;
            record.BindState = 1;
            record.DesktopSyncState = 1;
            record.TotalQuota = 5ull << 30;
            record.UsedQuota = 1ull << 30;
            ASSERT_EQ(vault.StoreNew(record), S_OK);
        }
    }
    void ClearAccounts() {
        CUserSettings user(sid.c_str());
        std::vector<std::u16string> accounts;
        user.EnumAccounts(accounts);
        for (const std::u16string& account : accounts) {
            user.DeleteAccountKey(account.c_str());
        }
    }
    void Open(IVorDataObject* launch = nullptr) {
        ASSERT_EQ(CreateModuleObject(&ui), VOR_S_OK);
        ASSERT_EQ(ui->Show(nullptr, launch, &window), S_OK);
        Drain();
        ASSERT_NE(RootElement(), nullptr);
    }
    IVorHtmlElement* RootElement() const { return ui ? ui->RootElement() : nullptr; }
    std::string LastPage() const {
        const auto calls = session.CallsOf("changePage");
        return calls.empty() ? "<none>" : calls.back();
    }
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        const LRESULT result = SendMessageW(window, message, wParam, lParam);
        Drain();
        return result;
    }

    CSessionProcess session;
    std::u16string sid;
    CMainUI* ui = nullptr;
    HWND window = nullptr;
};

void SetLaunchValue(IVorDataObject* data, DWORD key, uint32_t value) {
    if (key == NS_TARVO::kLaunchTokenHandOff || key == NS_TARVO::kLaunchShowSettings) {
        data->SetBool(key, value != 0);
    } else {
        data->SetUInt32(key, value);
    }
}

CVorPtr<IVorDataObject> Launch(std::initializer_list<std::pair<DWORD, uint32_t>> numbers) {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    for (const auto& [key, value] : numbers) {
        SetLaunchValue(data, key, value);
    }
    return data;
}

TEST_F(MainWindow, TheStartPageFollowsTheAccountsAndTheLaunchRequest) {
    struct Case {
        const char* name;
        std::vector<Account> accounts;
        std::vector<std::pair<DWORD, uint32_t>> launch;
        const char* page;
        const char* loginType;
    };
    const std::vector<Case> cases = {
        {"no accounts", {}, {}, "[\"signup\"]", nullptr},
        {"none signed in", {{u"a1", u"ann@example.com", false, 1}}, {}, "[\"loginStatus\"]", nullptr},
        {"one signed in", {{u"a1", u"ann@example.com", true, 1}}, {}, "[\"settings\"]", nullptr},
        {"add account", {{u"a1", u"ann@example.com", true, 1}}, {{NS_TARVO::kLaunchPanel, 5}},
         "[\"login\"]", "add"},
        {"panel 2", {}, {{NS_TARVO::kLaunchPanel, 2}}, "[\"settings\"]", nullptr},
        {"hand-off without a token", {}, {{NS_TARVO::kLaunchTokenHandOff, 1}}, "[\"login\"]",
         "default"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ClearAccounts();
        for (const Account& account : test.accounts) {
            Seed(account);
        }
        CVorPtr<IVorDataObject> launch = Launch({});
        for (const auto& [key, value] : test.launch) {
            SetLaunchValue(launch, key, value);
        }
        PageCalls().clear();
        Open(launch);
        EXPECT_EQ(LastPage(), test.page);
        if (test.loginType) {
            EXPECT_EQ(Attribute(RootElement(), u"login", u"login_type"), test.loginType);
        }
        DestroyWindow(window);
        Drain();
        ui->Release();
        ui = nullptr;
    }
}

}  // namespace
