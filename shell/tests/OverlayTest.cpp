// The overlay identifiers driven as a file manager drives them: membership
// of the items it shows against the real service and cache, the folder rule,
// the settings changes that refresh folders, and a service never reached.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "include/SettingsAccess.h"
#include "include/UserSettings.h"
#include "platform/shellnotify/ShellNotify.h"
#include "shell/overlay/KXOverlay.h"
#include "shell/statefeed/PanefeedProvider.h"
#include "shell/tests/ShellFixture.h"

using vxLib::CVorPtr;

namespace {

using namespace shelltest;

HRESULT RealProvider(IPanefeedProvider** out) {
    CPanefeedProvider* provider = nullptr;
    const HRESULT hr = CreateModuleObject(&provider);
    *out = provider;
    return hr;
}

// The folder notices the identifiers send, waited for explicitly.
class CNoticeRecorder {
public:
    CNoticeRecorder() {
        m_previous = SetShellChangeSink([this](const ShellChangeNotice& notice) {
            std::lock_guard guard(m_lock);
            m_folders.insert(Narrow(notice.item1));
            m_changed.notify_all();
        });
    }
    ~CNoticeRecorder() { SetShellChangeSink(m_previous); }
    bool WaitFor(const std::string& folder) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_folders.count(folder) != 0; });
    }
    std::set<std::string> Folders() {
        std::lock_guard guard(m_lock);
        return m_folders;
    }
    void Clear() {
        std::lock_guard guard(m_lock);
        m_folders.clear();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<std::string> m_folders;
    ShellChangeSink m_previous;
};

class OverlayTest : public ShellFixture {
protected:
    void SetUp() override {
        ShellFixture::SetUp();
        KXOverlayBase::SetProviderSource(&RealProvider);
    }
    void TearDown() override {
        KXOverlayBase::SetProviderSource(nullptr);
        ShellFixture::TearDown();
    }
    CVorPtr<IShellIconOverlayIdentifier> Identifier(OverlayKind kind) {
        CVorPtr<IShellIconOverlayIdentifier> identifier;
        HRESULT hr = E_FAIL;
        switch (kind) {
            case OverlayKind::Synced:
                hr = KXOverlayIdentifier::Create<OverlayKind::Synced>(
                    IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&identifier));
                break;
            case OverlayKind::Pending:
                hr = KXOverlayIdentifier::Create<OverlayKind::Pending>(
                    IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&identifier));
                break;
            case OverlayKind::Excluded:
                hr = KXOverlayIdentifier::Create<OverlayKind::Excluded>(
                    IID_IShellIconOverlayIdentifier, reinterpret_cast<void**>(&identifier));
                break;
        }
        EXPECT_EQ(hr, S_OK);
        return identifier;
    }
    // Which identifiers claim the path: "synced", "pending", both or none.
    std::string Overlays(const std::u16string& path) {
        std::string shown;
        if (synced->IsMemberOf(path.c_str(), 0) == S_OK) {
            shown += "synced";
        }
        if (pending->IsMemberOf(path.c_str(), 0) == S_OK) {
            shown += shown.empty() ? "pending" : "+pending";
        }
        if (excluded->IsMemberOf(path.c_str(), 0) == S_OK) {
            shown += "+excluded";
        }
        return shown.empty() ? "none" : shown;
    }

    CVorPtr<IShellIconOverlayIdentifier> synced;
    CVorPtr<IShellIconOverlayIdentifier> pending;
    CVorPtr<IShellIconOverlayIdentifier> excluded;
};

TEST_F(OverlayTest, ItemsShowTheServicesState) {
    ASSERT_NO_FATAL_FAILURE(SeedCache());
    StartService();
    synced = Identifier(OverlayKind::Synced);
    pending = Identifier(OverlayKind::Pending);
    excluded = Identifier(OverlayKind::Excluded);
    MakeFile("Other/b.txt");
    MakeFile("Hidden/c.txt");
    MakeFile("Sync2/d.txt");

    struct Case {
        std::string item;
        const char* shown;
    } cases[] = {
        {"Sync/a.txt", "synced"},        {"Sync/new.txt", "pending"},
        {"Sync/~$lock.docx", "none"},     // left out by the service's filters
        {"Sync/unknown.txt", "pending"},  // no row yet: the service has not taken it
        {"Other/b.txt", "pending"},       // another vault, no row
        {"Hidden/c.txt", "none"},         // its account is signed out
        {"Sync2/d.txt", "none"},          // a sibling whose name extends the folder's
        {"Outside/e.txt", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Overlays(Win(c.item)), c.shown) << c.item;
    }

    struct Info {
        IShellIconOverlayIdentifier* identifier;
        int index;
        int priority;
    } infos[] = {{synced, 0, 6}, {pending, 2, 5}, {excluded, 1, 7}};
    for (const Info& info : infos) {
        WCHAR file[MAX_PATH] = {};
        int index = -1;
        DWORD flags = 0;
        int priority = 0;
        EXPECT_EQ(info.identifier->GetOverlayInfo(file, MAX_PATH, &index, &flags), S_OK);
        EXPECT_EQ(index, info.index);
        EXPECT_EQ(flags, ISIOI_ICONFILE | ISIOI_ICONINDEX);
        EXPECT_EQ(info.identifier->GetPriority(&priority), S_OK);
        EXPECT_EQ(priority, info.priority);
    }

    // The pending identifier records the extension's version for the user.
    std::u16string version;
    CUserSettings user(sid.c_str());
    EXPECT_EQ(user.GetShellExtensionVersion(version), S_OK);
    EXPECT_EQ(version, u"1.0.0.0");
}

// The folder rule: whole components, without regard to case, however the
// stored folder ends.
TEST_F(OverlayTest, FolderRule) {
    StoreVault(u"acct1", u"V2", u"Home", "Other/");
    StartService();
    KXOverlayBase base;
    ASSERT_EQ(base.Init(), S_OK);
    struct Case {
        std::u16string path;
        bool under;
    } cases[] = {
        {Win("Sync"), true},
        {Win("Sync") + u"\\", true},
        {Win("SYNC/deep/x.txt"), true},
        {Win("Sync2"), false},
        {Win("Sync2/x.txt"), false},
        {Win("Other/x.txt"), true},  // stored with a trailing separator
        {Win("Hidden/x.txt"), false},
        {Win("Outside"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base.IsUnderSyncFolder(c.path.c_str()), c.under) << Narrow(c.path);
    }
}

TEST_F(OverlayTest, SettingsChangesRefreshFolders) {
    StartService();
    CNoticeRecorder notices;
    KXOverlayBase base;
    ASSERT_EQ(base.Init(), S_OK);
    ASSERT_FALSE(base.IsUnderSyncFolder(Win("Hidden/x.txt").c_str()));

    // A change of the account's own key tells the file manager of that
    // account's folders (as loaded), through the real store's notification.
    CUserSettingsKey key(sid.c_str(), u"acct1");
    ASSERT_EQ(key.SetBool((u"\\KX\\" + sid + u"\\acct1").c_str(), u"Notified", true, true), S_OK);
    EXPECT_TRUE(notices.WaitFor(Narrow(Win("Sync"))));
    EXPECT_TRUE(notices.WaitFor(Narrow(Win("Other"))));

    // The map is reloaded at the next test: the signed-in account's folder counts.
    SetLoginState(u"acct2", true);
    base.OnSettingsChanged(kSettingsChangeValues, (u"\\KX\\" + sid + u"\\acct2").c_str());
    EXPECT_TRUE(base.IsUnderSyncFolder(Win("Hidden/x.txt").c_str()));

    // Another user's key changes nothing; a deeper value change only marks the map.
    notices.Clear();
    base.OnSettingsChanged(2, u"\\KX\\S-1-22-1-4242\\acct1");
    base.OnSettingsChanged(kSettingsChangeValues, (u"\\KX\\" + sid + u"\\acct1\\V1").c_str());
    EXPECT_TRUE(notices.Folders().empty());
    // Another kind refreshes every vault's folder.
    base.OnSettingsChanged(2, (u"\\KX\\" + sid + u"\\acct2").c_str());
    EXPECT_EQ(notices.Folders(), (std::set<std::string>{Narrow(Win("Sync")), Narrow(Win("Other")),
                                                        Narrow(Win("Hidden"))}));
}

// Without the service nothing is shown; once connected, a service that went
// away leaves items under a sync folder pending.
TEST_F(OverlayTest, ServiceAwayOrNeverThere) {
    synced = Identifier(OverlayKind::Synced);
    pending = Identifier(OverlayKind::Pending);
    excluded = Identifier(OverlayKind::Excluded);
    MakeFile("Sync/a.txt");
    EXPECT_EQ(Overlays(Win("Sync/a.txt")), "none");

    ASSERT_NO_FATAL_FAILURE(SeedCache());
    StartService();
    EXPECT_EQ(Overlays(Win("Sync/a.txt")), "synced");
    proxy->Stop();
    EXPECT_EQ(Overlays(Win("Sync/a.txt")), "pending");
    EXPECT_EQ(Overlays(Win("Outside/e.txt")), "none");
}

}  // namespace
