// The context menu through the harness: the popup for each kind of
// selection, the copy into a vault's folder, the page of an item, and the
// refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "include/MUIResourceLoader.h"
#include "include/TarvoUtilsFiles.h"
#include "include/VaultSettings.h"
#include "platform/os/OsInfo.h"
#include "platform/paths/PathMap.h"
#include "shell/contextmenu/TarvoShellExt.h"
#include "shell/tests/ShellFixture.h"

using vxLib::CVorPtr;

namespace {

using namespace shelltest;

// Runs the context menu handler through its COM interfaces against files, vaults and accounts laid
// out by the fixture. A handler takes its selection in Initialize, adds its popup to a recorded
// menu in QueryContextMenu, and then runs a command by offset or answers the messages of an
// owner-drawn item. The tests compare the recorded text and pictures, the files copied and the
// command sent to the service.
constexpr UINT kFirstId = 100;
// The id range offered to the handler. Expected lines and InvokeCommand both use offsets from
// kFirstId, so offset 2 stands for id 102.
constexpr UINT kLastId = 0x7FFF;

class ContextMenuTest : public ShellFixture {
protected:
    // A menu object for the selection, initialised as the file manager does.
    CVorPtr<IContextMenu> MenuFor(const std::vector<std::u16string>& selection) {
        CVorPtr<IShellExtInit> init;
        EXPECT_EQ(TarvoShellExtImpl::Create(IID_IShellExtInit, reinterpret_cast<void**>(&init)),
                  S_OK);
        CDropFiles files(selection);
        EXPECT_EQ(init->Initialize(nullptr, &files, nullptr), S_OK);
        CVorPtr<IContextMenu> menu;
        // Both interfaces belong to one object, so the returned menu keeps the selection given to
        // Initialize and holds the object alive once init is released.
        vxLib::QueryInto(init.Get(), IID_IContextMenu, menu);
        return menu;
    }
    // The popup the handler adds, as lines; empty when it adds nothing.
    std::vector<std::string> Popup(IContextMenu* handler, UINT flags = CMF_NORMAL) {
        CVorPtr<CRecordedMenu> menu;
        menu.Attach(new CRecordedMenu());
        const HRESULT used = handler->QueryContextMenu(menu, 0, kFirstId, kLastId, flags);
        const std::vector<std::string> lines = menu->Text(kFirstId);
        // The handler returns its highest offset plus one. The copy popup uses offsets 0 to 3 on
        // four lines and returns 4; the view popup uses 0 and 1 and returns 2. When nothing is
        // added the expected value is 1, not 0.
        EXPECT_EQ(used, lines.empty() ? 1 : HRESULT(lines.size())) << testing::PrintToString(lines);
        return lines;
    }
};

TEST_F(ContextMenuTest, PopupForEachSelection) {
    MakeFile("Sync/Docs/a.txt");
    MakeFile("Sync/.kx.cache/orve.ini");
    MakeFile("Outside/one.txt");
    MakeFile("Outside/two.txt");
    using Lines = std::vector<std::string>;
    // Each expected line gives an item's offset in brackets, indented by submenu depth. The
    // popup's title takes the offset after its children: with two vaults, 0 is the copy item, 1
    // and 2 are the vaults and 3 is the title.
    struct Case {
        const char* name;
        std::vector<std::u16string> selection;
        Lines popup;
    } cases[] = {
        {"a file in a vault",
         {Win("Sync/Docs/a.txt")},
         {"[1] Tolvak Orve ", "  [0] View file online"}},
        {"a folder in a vault",
         {Win("Sync/Docs")},
         {"[1] Tolvak Orve ", "  [0] View folder online"}},
        {"a name in another case",
         {Win("SYNC/Docs")},
         {"[1] Tolvak Orve ", "  [0] View folder online"}},
        {"the vault's folder itself", {Win("Sync")}, {}},
        {"the cache folder", {Win("Sync/.kx.cache/orve.ini")}, {}},
        {"two items outside",
         {Win("Outside/one.txt"), Win("Outside/two.txt")},
         {"[3] Tolvak Orve ", "  [0] Copy to ", "    [1] Work", "    [2] Home"}},
        // Placed in a vault whatever its account's state: offered no copy.
        {"a signed-out account's vault folder", {Win("Hidden")}, {}},
        {"a drive root", {u"C:\\"}, {}},
    };
    for (const Case& c : cases) {
        auto handler = MenuFor(c.selection);
        EXPECT_EQ(Popup(handler), c.popup) << c.name;
    }
    auto handler = MenuFor({Win("Outside/one.txt")});
    // The same selection gets a copy popup under normal flags, so the empty result comes from the
    // flag.
    EXPECT_EQ(Popup(handler, CMF_VERBSONLY), Lines{});

    // With one target the copy is a single item.
    StoreVault(u"acct1", u"V2", u"Home", "Other", false);
    handler = MenuFor({Win("Outside/one.txt")});
    // Storing V2 again with false as the last argument takes it out of the targets. The item left
    // then ends in the product's name instead of a vault's.
    EXPECT_EQ(Popup(handler), (Lines{"[1] Tolvak Orve ", "  [0] Copy to Tolvak Orve"}));
}

TEST_F(ContextMenuTest, NoPopupWithoutATarget) {
    // Signing out acct1, which owns V1 and V2, removes both reasons for a popup: the first path
    // has no page to view and the second has no vault to be copied to.
    SetLoginState(u"acct1", false);
    MakeFile("Sync/a.txt");
    for (const std::u16string& path : {Win("Sync/a.txt"), Win("Outside")}) {
        auto handler = MenuFor({path});
        EXPECT_TRUE(Popup(handler).empty()) << Narrow(path);
    }
}

TEST_F(ContextMenuTest, CopiesIntoTheChosenVault) {
    MakeFile("Outside/one.txt", "first");
    MakeFile("Outside/folder/two.txt", "second");
    // The last name is never created. The copy still returns S_OK for the other two and leaves
    // nothing in its place.
    auto handler =
        MenuFor({Win("Outside/one.txt"), Win("Outside/folder"), Win("Outside/gone.txt")});
    // Offset 2 means Home only while both vaults are offered, so the test stops here unless all
    // four lines are present.
    ASSERT_EQ(Popup(handler).size(), 4u);
    // Offset 2 is the second target, "Home".
    ShellInvokeInfo info{2, nullptr};
    ASSERT_EQ(handler->InvokeCommand(&info), S_OK);
    std::ifstream one(root / "Other/one.txt");
    std::string text;
    one >> text;
    EXPECT_EQ(text, "first");
    EXPECT_TRUE(std::filesystem::exists(root / "Other/folder/two.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "Other/gone.txt"));
    EXPECT_FALSE(std::filesystem::exists(root / "Sync/one.txt"));

    // A second copy finds the names taken and overwrites nothing.
    MakeFile("Outside/one.txt", "changed");
    // The handler keeps its selection, so the same call repeats the copy. The source now holds
    // different text, which would show up in the target if it were overwritten.
    EXPECT_EQ(handler->InvokeCommand(&info), E_FAIL);
    std::ifstream kept(root / "Other/one.txt");
    kept >> text;
    EXPECT_EQ(text, "first");

    // By shell convention a verb above 0xFFFF is a pointer to a verb's name, not an offset, and
    // 0x10000 is the first such value. Offset 3 is the popup's title, which only opens the
    // submenu.
    struct Refused {
        uintptr_t verb;
        HRESULT result;
    } refused[] = {{uintptr_t(0x10000), E_INVALIDARG}, {uintptr_t(3), E_INVALIDARG}};
    for (const Refused& r : refused) {
        ShellInvokeInfo bad{r.verb, nullptr};
        EXPECT_EQ(handler->InvokeCommand(&bad), r.result) << r.verb;
    }
    // Eight characters hold seven of text and the terminator, so the help text is cut to fit
    // instead of being refused.
    WCHAR help[8] = {};
    EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTW, nullptr, help, 8), S_OK);
    EXPECT_EQ(std::u16string(help), u"Tolvak ");
    EXPECT_NE(handler->GetCommandString(0, GCS_VERBA, nullptr, help, 8), S_OK);
}

TEST_F(ContextMenuTest, OpensTheItemsPage) {
    MakeFile("Sync/Docs/a.txt");
    // Takes the service's place on its channel and answers the page request with an address under
    // key 7, which the handler must pass to the URL opener.
    CChannelRecorder service(kServerChannelName, {kCmdGetSharePage});
    ASSERT_TRUE(service.Started());
    service.AnswerWith(7, u"https://share.example/p/1");
    std::vector<std::u16string> opened;
    NS_TARVO_UTILS::SetUrlOpener([&](const std::u16string& url) {
        opened.push_back(url);
        return true;
    });
    auto handler = MenuFor({Win("Sync/Docs/a.txt")});
    ASSERT_EQ(Popup(handler).size(), 2u);
    ShellInvokeInfo info{0, nullptr};
    EXPECT_EQ(handler->InvokeCommand(&info), S_OK);
    // The opener refers to the local vector above, so it must not stay installed after the test
    // returns.
    NS_TARVO_UTILS::SetUrlOpener(nullptr);
    EXPECT_EQ(opened, std::vector<std::u16string>{u"https://share.example/p/1"});
    const auto received = service.Received();
    ASSERT_EQ(received.size(), 1u);
    const std::vector<std::string>& keys = received[0].keys;
    // Keys are recorded as "id=value": 1 is the account, 2 the vault and 6 the item's path.
    // Searching for them leaves their order open.
    EXPECT_NE(std::find(keys.begin(), keys.end(), "1=acct1"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "2=V1"), keys.end());
    EXPECT_NE(std::find(keys.begin(), keys.end(), "6=" + Narrow(Win("Sync/Docs/a.txt"))),
              keys.end());
}

// The menu's texts are the strings of the product's resource module; an id
// the module lacks gives no text.
TEST_F(ContextMenuTest, TheMenuTextsComeFromTheResourceModule) {
    const std::unique_ptr<CResourceModule> module = CResourceModule::Load(
        HostPathToWindows(std::string(VX_BIN_DIR) + "/tarvoRes.loc").windowsPath);
    ASSERT_TRUE(module);
    for (UINT id :
         {kIdsMenuTitle, kIdsCopyCommand, kIdsOpenFilePage, kIdsTargetLabel, kIdsOpenFolderPage}) {
        std::u16string text;
        EXPECT_TRUE(module->LoadString(id, text)) << id;
        EXPECT_EQ(Narrow(LoadMenuString(id)), Narrow(text)) << id;
    }
    EXPECT_EQ(LoadMenuString(9999), u"");
}

// The popup item shows the resource module's icon: as its own picture where
// menus take pictures, or drawn by the handler when the menu's owner asks.
TEST_F(ContextMenuTest, ThePopupItemShowsTheMenuIcon) {
    MakeFile("Outside/one.txt");
    const std::string icon = Narrow(
        HostPathToWindows(std::string(VX_BIN_DIR) + "/tarvoRes.loc/icon158.png").windowsPath);
    auto handler = MenuFor({Win("Outside/one.txt")});
    CVorPtr<CRecordedMenu> menu;
    menu.Attach(new CRecordedMenu());
    ASSERT_GT(handler->QueryContextMenu(menu, 0, kFirstId, kLastId, CMF_NORMAL), 1);
    EXPECT_EQ(Narrow(menu->BitmapOf(0).pictureFile), icon);
    EXPECT_FALSE(menu->BitmapOf(0).drawn);

    // Older menus have the handler measure and draw it.
    vxplat::COsRecord old;
    // Under version 5.1 the handler marks its item as owner-drawn instead of giving it a picture.
    old.majorVersion = 5;
    old.minorVersion = 1;
    vxplat::SetOsRecord(old);
    handler = MenuFor({Win("Outside/one.txt")});
    menu.Attach(new CRecordedMenu());
    const HRESULT used = handler->QueryContextMenu(menu, 0, kFirstId, kLastId, CMF_NORMAL);
    // Restored ahead of the assertions, since a failing one leaves the test at once and later
    // tests would still see the old version.
    vxplat::ResetOsRecord();
    ASSERT_GT(used, 1);
    const CRecordedMenu::Bitmap drawn = menu->BitmapOf(0);
    ASSERT_TRUE(drawn.drawn);
    CVorPtr<IContextMenu3> owner;
    ASSERT_TRUE(vxLib::QueryInto(handler.Get(), IID_IContextMenu3, owner));

    // The handler adds 4 to the width and raises the height to at least 16: 10 by 8 becomes 14 by
    // 16, while 30 by 24 becomes 34 by 24.
    struct Measure {
        UINT width, height, wantWidth, wantHeight;
    } measures[] = {{10, 8, 14, 16}, {10, 16, 14, 16}, {30, 24, 34, 24}};
    for (const Measure& m : measures) {
        MEASUREITEMSTRUCT item{ODT_MENU, 0, m.width, m.height, drawn.itemData};
        LRESULT result = FALSE;
        EXPECT_EQ(owner->HandleMenuMsg2(WM_MEASUREITEM, 0, LPARAM(&item), &result), S_OK);
        EXPECT_EQ(result, TRUE);
        EXPECT_EQ(item.itemWidth, m.wantWidth);
        EXPECT_EQ(item.itemHeight, m.wantHeight);
    }

    struct Canvas final : IShellMenuCanvas {
        BOOL DrawPicture(INT x, INT y, INT width, INT height, const WCHAR* file) override {
            calls.push_back(std::to_string(x) + "," + std::to_string(y) + " " +
                            std::to_string(width) + "x" + std::to_string(height) + " " +
                            Narrow(file));
            return TRUE;
        }
        std::vector<std::string> calls;
    };
    // The item data tells the handler whether the item is its own. For a foreign value it draws
    // nothing but still reports the message as handled.
    const struct {
        const char* name;
        ULONG_PTR itemData;
        std::vector<std::string> calls;
    } draws[] = {
        {"the handler's icon", drawn.itemData, {"2,1 16x16 " + icon}},
        {"another item's data", drawn.itemData + 1, {}},
    };
    for (const auto& d : draws) {
        Canvas canvas;
        DRAWITEMSTRUCT item{ODT_MENU, 0, &canvas, d.itemData};
        LRESULT result = FALSE;
        EXPECT_EQ(owner->HandleMenuMsg2(WM_DRAWITEM, 0, LPARAM(&item), &result), S_OK);
        EXPECT_EQ(result, TRUE) << d.name;
        EXPECT_EQ(canvas.calls, d.calls) << d.name;
        // The older call draws the same and only drops the result.
        canvas.calls.clear();
        EXPECT_EQ(owner->HandleMenuMsg(WM_DRAWITEM, 0, LPARAM(&item)), S_OK);
        EXPECT_EQ(canvas.calls, d.calls) << d.name;
    }
    // Starts as TRUE so that the FALSE expected for an unhandled message must have been written by
    // the handler.
    LRESULT result = TRUE;
    EXPECT_EQ(owner->HandleMenuMsg2(WM_NULL, 0, 0, &result), S_OK);
    EXPECT_EQ(result, FALSE);
}

}  // namespace
