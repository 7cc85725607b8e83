// The functions the main window's page calls, and the apply button of its
// selective-sync tree.
#include <charconv>
#include <new>

#include "include/LoginHelper.h"
#include "include/PathUtils.h"
#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "platform/files/Files.h"
#include "platform/paths/PathMap.h"
#include "platform/text/Format.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/uisdk/UISharedStub.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIFolderBrowseHelper.h"
#include "ui/windows/UIStrings.h"
#include "vxlib/Include/UIProviderChannel.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace NS_TARVO {
namespace {

// Carries out what the page's script asks for: it lists accounts and vaults as JSON, removes
// accounts, feeds and applies the selective-sync tree, switches or moves vaults, and starts the
// embedded login. Arguments arrive as JSON values and are turned into text or numbers by the
// helpers here; ids are then looked up in m_accounts, which the account listing loads first.
// Requests leave by three routes: the login helper, the server channel, and the session channel
// that SendSessionCommand opens on first use. Replies on the session channel come back through
// OnReply and go to the login helper.
const TraceSource kTrace = RegisterTraceSource("MainUI");

// The page shows a vault's folder as the user finds it on this system; a
// folder with no host form is shown as it is stored.
std::u16string HostFormForPage(const std::u16string& path) {
    // Two steps can fail, the mapping and the conversion to UTF-16, and both fall back to the
    // stored path, so the page gets a text either way.
    const HostPathResult host = WindowsPathToHost(path);
    if (!host.Ok()) {
        return path;
    }
    return Utf8ToUtf16(host.hostPath).value_or(path);
}

// A folder the page gives back, in the Windows form the settings and the
// service use: a host path is mapped, any other text is taken as it is.
bool WindowsFormFromPage(std::u16string& path) {
    // The leading slash is the whole test: "/home/a" is mapped, while "C:\Data" and an empty text
    // pass unchanged. The caller's path is overwritten only once the mapping has succeeded.
    if (path.empty() || path.front() != u'/') {
        return true;
    }
    const std::optional<std::string> text = Utf16ToUtf8(path);
    if (!text) {
        return false;
    }
    WindowsPathResult windows = HostPathToWindows(*text);
    if (!windows.Ok()) {
        return false;
    }
    path = std::move(windows.windowsPath);
    return true;
}

// The decimal number at the start of a text (a JSON number is taken as it
// is); 0 for a text that starts with none.
int64_t ReadDecimalId(const json::value* value) {
    int64_t number = 0;
    UINT type = 0;
    json::GetType(value, &type);
    if (type == VorJsonInteger && json::GetNumber(value, &number) == S_OK) {
        return number;
    }
    std::u16string text;
    if (!JsonToText(value, text)) {
        return 0;
    }
    std::string digits;
    // Stops at the first character outside ASCII, because narrowing to char could otherwise make a
    // false digit: U+0131 would become 0x31, which is "1".
    for (char16_t c : text) {
        if (c > 0x7F) {
            break;
        }
        digits += char(c);
    }
    // "42abc" gives 42 and "-5" gives -5. A leading blank or plus sign, or a number beyond 64
    // bits, leaves the 0 set at the top, which callers treat as no id.
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return number;
}

// The index is not checked against the argument count, so callers must test argc before they call
// this.
std::u16string ArgumentText(const json::value* argv, UINT index) {
    std::u16string text;
    JsonToText(&argv[index], text);
    return text;
}

// Replaces the one "%s" of a format string of the resource module.
std::u16string FillFormat(const std::u16string& format, const std::u16string& value) {
    std::u16string text = format;
    // The value is inserted as plain text rather than passed through a formatter, so a percent
    // sign in a user name stays as it is. A format without "%s" comes back unchanged.
    const size_t at = text.find(u"%s");
    if (at != std::u16string::npos) {
        text.replace(at, 2, value);
    }
    return text;
}

}  // namespace

HRESULT CMainUI::BuildAccountListing(json::value* result) {
    try {
        // The listing is built in a local array and copied to the result at the very end, so a
        // failure while building leaves the caller's result untouched.
        CJsonValue array;
        HRESULT hr = json::MakeArray(array.Get());
        if (FAILED(hr)) {
            return hr;
        }
        for (CUIListItem* item : m_accounts.Items()) {
            auto* account = static_cast<CUIAccountItem*>(item);
            if (!account) {
                TraceWarning(kTrace, u"an account entry is missing");
                continue;
            }
            CJsonValue entry;
            CJsonValue id;
            CJsonValue name;
            CJsonValue count;
            CJsonValue loggedIn;
            json::MakeObject(entry.Get());
            id.SetText(account->GetId());
            name.SetText(account->GetName());
            count.SetInteger(int64_t(account->GetVaultCount()));
            loggedIn.SetBool(account->IsLoggedIn() != 0);
            SetJsonMember(entry.Get(), u"id", id.Get());
            SetJsonMember(entry.Get(), u"name", name.Get());
            SetJsonMember(entry.Get(), u"vault_count", count.Get());
            SetJsonMember(entry.Get(), u"loggedin", loggedIn.Get());
            // An account with no vaults gets no "vaults" member at all, not an empty array; script
            // must look at "vault_count" before reading it.
            if (account->GetVaultCount() != 0) {
                CJsonValue vaults;
                json::MakeArray(vaults.Get());
                for (CUIListItem* vaultItem : account->GetVaults()) {
                    auto* vault = static_cast<CUIVaultItem*>(vaultItem);
                    if (!vault) {
                        TraceWarning(kTrace, u"a vault entry is missing");
                        continue;
                    }
                    CJsonValue object;
                    CJsonValue values[7];
                    json::MakeObject(object.Get());
                    values[0].SetText(vault->GetId());
                    values[1].SetText(vault->GetName());
                    values[2].SetText(HostFormForPage(vault->GetPath()));
                    values[3].SetBool(vault->IsBound() != 0);
                    values[4].SetBool(vault->GetDesktopSyncState() != 0);
                    values[5].SetInteger(vault->GetUsagePercent());
                    // The shift divides by 2^30 and drops the remainder: 5368709120 becomes 5, and
                    // anything below 1073741824 becomes 0.
                    values[6].SetInteger(uint32_t(vault->GetTotalQuota() >> 30));
                    // Names and values are paired by index, so a new member needs both arrays and
                    // the loop bound changed together.
                    const WCHAR* names[7] = {u"id",          u"name", u"path", u"syncd",
                                             u"desktopSync", u"perc", u"total"};
                    for (int i = 0; i < 7; ++i) {
                        SetJsonMember(object.Get(), names[i], values[i].Get());
                    }
                    json::AppendItem(vaults.Get(), object.Get());
                }
                SetJsonMember(entry.Get(), u"vaults", vaults.Get());
            }
            json::AppendItem(array.Get(), entry.Get());
        }
        return json::Copy(result, array.Get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CMainUI::GetAccountListing(UINT argc, const json::value*, json::value* result) {
    if (argc != 0) {
        return E_INVALIDARG;
    }
    // Must come before the build, which only reads m_accounts and loads nothing itself.
    LoadAccounts();
    return BuildAccountListing(result);
}

HRESULT CMainUI::RemoveAccount(UINT argc, const json::value* argv, json::value* result) {
    if (argc != 1) {
        return E_INVALIDARG;
    }
    const std::u16string accountId = ArgumentText(argv, 0);
    std::u16string caption;
    std::u16string format;
    LoadLocalizedString(kIdsProductName, caption);
    LoadLocalizedString(kIdsRemoveAccountFormat, format);
    CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
    std::u16string userName;
    // The name is needed for the question; if it cannot be read, the call ends before the user is
    // asked and nothing is marked.
    HRESULT hr = key.GetUserName(userName);
    if (FAILED(hr)) {
        return hr;
    }
    const bool yes = UIMessageBox(WindowHandle(), FillFormat(format, userName), caption,
                                  MB_YESNO) == IDYES;
    if (yes) {
        // The settings are marked before the request goes out, so the pending removal stays
        // recorded even when sending fails. Both the settings and the request say that the data is
        // not to be deleted.
        key.SetPendingDelete(true);
        key.SetDeleteData(false);
        if (!m_loginHelper || FAILED(hr = m_loginHelper->SendDeleteAccountData(accountId.c_str(), false))) {
            TraceError(kTrace, u"the remove-account request failed: 0x%08X", uint32_t(hr));
        }
    }
    // The script gets the user's answer, not the outcome of the request: true means Yes was
    // chosen.
    return json::SetInteger(result, yes ? 1 : 0, VorJsonBoolean, 0);
}

HRESULT CMainUI::GetSelectiveSyncRootFolders(UINT argc, const json::value* argv,
                                             json::value* result) {
    if (argc != 2) {
        return E_FAIL;
    }
    // This picks the vault for the whole tree. GetSelectiveSyncFolders and OnSelectiveSyncApply
    // name no vault of their own, so they depend on this call having come first.
    HRESULT hr = m_selectiveSync.SetVault(ArgumentText(argv, 0).c_str(), ArgumentText(argv, 1).c_str());
    if (FAILED(hr)) {
        TraceError(kTrace, u"the tree's vault cannot be set: 0x%08X", uint32_t(hr));
        return hr;
    }
    return m_selectiveSync.GetRootFolders(result);
}

HRESULT CMainUI::GetSelectiveSyncFolders(UINT argc, const json::value* argv, json::value* result) {
    if (argc != 1) {
        return E_INVALIDARG;
    }
    // Row ids travel as decimal text, all 64 bits of them.
    const int64_t folderId = ReadDecimalId(&argv[0]);
    // Zero also stands for text that holds no number; the call then succeeds and leaves the result
    // unset.
    if (folderId == 0) {
        return S_OK;
    }
    return m_selectiveSync.GetFolders(folderId, result);
}

HRESULT CMainUI::OnSelectiveSyncApply(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                      bool*) {
    CVorPtr<IVorHtmlElement> tree;
    CVorPtr<IVorIndexValueCollection> options;
    // With no tree or no items in it there is nothing to apply, and the click ends quietly instead
    // of sending an empty list of choices.
    if (FAILED(FindElement(u"selectiveSyncTree", tree)) ||
        FAILED(tree->SelectAll(u"[role=treeitem]", &options)) || !options ||
        options->GetCount() == 0) {
        return S_OK;
    }
    CVorPtr<IVorIndexValueCollection> choices;
    choices.Attach(vxLib::CreateIndexValueCollection());
    if (!choices) {
        return E_OUTOFMEMORY;
    }
    for (DWORD i = 0; i < options->GetCount(); ++i) {
        CVorPtr<IVorBase> entry;
        CVorPtr<IVorHtmlElement> option;
        if (!options->GetObject(i, &entry) ||
            !vxLib::QueryInto(entry.Get(), IID_IVorBase, option)) {
            continue;
        }
        BSTR idText = nullptr;
        HRESULT hr = option->GetAttribute(u"id", &idText);
        const std::u16string id = idText ? idText : u"";
        SysFreeString(idText);
        // A success code other than S_OK, such as S_FALSE, counts as a missing id too and becomes
        // E_FAIL; a real failure code is passed on.
        if (hr != S_OK || id.empty()) {
            // One option without an id means the tree is not what was shown:
            // nothing is applied.
            return hr != S_OK && FAILED(hr) ? hr : E_FAIL;
        }
        CJsonValue idValue;
        idValue.SetText(id);
        const int64_t folderId = ReadDecimalId(idValue.Get());
        // An id that is present but does not start with a number is only skipped, unlike a missing
        // one, which stops the whole apply.
        if (folderId == 0) {
            continue;
        }
        UINT state = 0;
        option->GetState(&state);
        // A partly ticked folder counts as chosen, so its choice is 1 just like a fully ticked
        // one; only a folder with neither state is sent as 0.
        const bool selected = (state & (VOR_STATE_CHECKED | VOR_STATE_INCOMPLETE)) != 0;
        CVorPtr<IVorDataObject> choice;
        choice.Attach(vxLib::CreateKeyValueCollection());
        if (!choice) {
            return E_OUTOFMEMORY;
        }
        choice->SetInt64(kUIProviderChoiceServerIdKey, folderId);
        choice->SetUInt32(kUIProviderChoiceKey, selected ? 1 : 0);
        if (!choices->AppendObject(choice)) {
            TraceWarning(kTrace, u"a choice could not be added");
        }
    }
    // The choices go out together after the loop, so an early return above applies none of them.
    return m_selectiveSync.Apply(choices);
}

HRESULT CMainUI::FinalizeClose(UINT, const json::value*, json::value*) {
    return Close();
}

HRESULT CMainUI::ChangeVaultSyncState(UINT argc, const json::value* argv, json::value*) {
    if (argc != 3) {
        return E_INVALIDARG;
    }
    const std::u16string accountId = ArgumentText(argv, 0);
    const std::u16string vaultId = ArgumentText(argv, 1);
    bool on = false;
    json::GetBool(&argv[2], &on);
    CUserSettingsKey key(m_userSid.c_str(), accountId.c_str());
    std::u16string userName;
    // Only switching on uses the name, but a failed read ends the call in both directions.
    HRESULT hr = key.GetUserName(userName);
    if (FAILED(hr)) {
        return hr;
    }
    CUIVaultItem* found = nullptr;
    if (!m_accounts.FindVault(accountId.c_str(), vaultId.c_str(), &found) || !found) {
        return E_FAIL;
    }
    CVorPtr<CUIVaultItem> vault;
    // Attach takes over the reference FindVault handed out without adding another, so each return
    // below releases it exactly once.
    vault.Attach(found);
    // Switching on goes through the login helper, which needs the user name; switching off goes
    // straight to the server channel, so it works without a helper.
    if (on) {
        hr = m_loginHelper ? m_loginHelper->SendRebind(accountId.c_str(), userName.c_str(),
                                                       vaultId.c_str(), nullptr)
                           : E_UNEXPECTED;
    } else {
        CVorPtr<IVorDataObject> request;
        request.Attach(vxLib::CreateKeyValueCollection());
        if (!request) {
            return E_OUTOFMEMORY;
        }
        request->SetStringW(NS_TARVO_UTILS::kKeyUserSid, m_userSid.c_str());
        request->SetStringW(NS_TARVO_UTILS::kKeyAccountId, accountId.c_str());
        request->SetStringW(NS_TARVO_UTILS::kKeyVaultId, vaultId.c_str());
        hr = NS_TARVO_UTILS::SendToServerChannel(NS_TARVO_UTILS::kCmdUnbind, request, nullptr);
    }
    // The page shows the state the service took: a request that did not go
    // out leaves the vault as it was.
    if (FAILED(hr)) {
        TraceError(kTrace, u"the sync switch was not sent: 0x%08X", uint32_t(hr));
        return hr;
    }
    // Keeps the entry in m_accounts in step, since BuildAccountListing reports this flag as
    // "syncd".
    vault->SetBound(on ? 1 : 0);
    return S_OK;
}

HRESULT CMainUI::PageChanged(UINT argc, const json::value* argv, json::value*) {
    if (argc != 1) {
        return E_INVALIDARG;
    }
    const DWORD page = FindPageByName(ArgumentText(argv, 0));
    // An unknown name is refused here, so script cannot set the current page to kPageNone.
    if (page == kPageNone) {
        return E_FAIL;
    }
    SetCurrentPage(page);
    return S_OK;
}

HRESULT CMainUI::ChangeDirectory(UINT argc, const json::value* argv, json::value*) {
    if (argc != 3) {
        return E_INVALIDARG;
    }
    const std::u16string accountId = ArgumentText(argv, 0);
    const std::u16string vaultId = ArgumentText(argv, 1);
    std::u16string current = ArgumentText(argv, 2);
    // Done before browsing because the Windows form is used three times: as the starting folder,
    // in the comparison, and in the request.
    if (!WindowsFormFromPage(current)) {
        return E_INVALIDARG;
    }
    UIFolderBrowseHelper browser(m_userSid.c_str(), vaultId.c_str());
    browser.SetRoot(CSIDL_DRIVES);
    std::u16string chosen;
    // When no folder is chosen the script sees success and nothing is sent.
    if (!browser.Browse(WindowHandle(), current.c_str(), chosen)) {
        return S_OK;
    }
    if (CStringW(chosen.c_str()).CompareNoCase(current.c_str()) == 0) {
        return S_OK;
    }
    CUIVaultItem* found = nullptr;
    if (!m_accounts.FindVault(accountId.c_str(), vaultId.c_str(), &found) || !found) {
        return E_FAIL;
    }
    CVorPtr<CUIVaultItem> vault;
    vault.Attach(found);
    CStringW target;
    // The vault gets a folder of its own name below the chosen one: "D:\Data" with a vault named
    // "Photos" gives "D:\Data\Photos".
    if (!CombinePath(CStringW(chosen.c_str()), CStringW(vault->GetName().c_str()), target)) {
        return E_FAIL;
    }
    // Anything already at the target, file or folder, stops the move before a request is made.
    if (GetFileAttributesW(target.GetString()) != INVALID_FILE_ATTRIBUTES) {
        // The error is posted as the message that also announces account changes. The cast through
        // uint32_t keeps the upper half of a 64-bit WPARAM zero; the negative HRESULT would
        // otherwise be sign-extended.
        PostMessageW(WindowHandle(), WM_MAINUI_ACCOUNTSCHANGED, WPARAM(uint32_t(MAINUI_E_FOLDERINUSE)), 0);
        return E_FAIL;
    }
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request) {
        return E_OUTOFMEMORY;
    }
    request->SetStringW(0, m_userSid.c_str());
    request->SetStringW(1, accountId.c_str());
    request->SetStringW(2, vaultId.c_str());
    // Key 5 carries the folder as it is now, key 6 the one wanted.
    request->SetStringW(5, current.c_str());
    request->SetStringW(6, target.GetString());
    // Success means only that the request was posted. The vault's path in m_accounts is not
    // changed here; the reply arrives through OnReply.
    return SendSessionCommand(kCmdStartSessionVaults, request);
}

HRESULT CMainUI::IsEmbeddedLoginAvailable(UINT argc, const json::value*, json::value* result) {
    if (argc != 0) {
        return E_INVALIDARG;
    }
    CSettingsAccess settings;
    bool available = false;
    // A setting that cannot be read counts as off, whatever the failed read left in the variable.
    if (FAILED(settings.GetBool(u"\\KX", u"EmbeddedLogin", available))) {
        available = false;
    }
    return json::SetInteger(result, available ? 1 : 0, VorJsonBoolean, 0);
}

HRESULT CMainUI::LaunchEmbeddedLogin(UINT argc, const json::value* argv, json::value*) {
    if (argc > 1) {
        return E_INVALIDARG;
    }
    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    if (!request) {
        return E_FAIL;
    }
    // The e-mail is optional: if it cannot be stored, the login is still requested without it.
    if (argc == 1 && !request->SetStringW(2002, ArgumentText(argv, 0).c_str())) {
        TraceWarning(kTrace, u"the e-mail could not be stored");
    }
    request->SetUInt32(2003, 8);
    const HRESULT hr = SendSessionCommand(kCmdLaunchEmbeddedLogin, request);
    if (FAILED(hr)) {
        return hr;
    }
    // The window closes only after the request has been posted; on failure it stays open for the
    // user to go on.
    PostClose();
    return S_OK;
}

HRESULT CMainUI::SendSessionCommand(REFGUID commandId, IVorDataObject* data) {
    // The channel is opened on first use and kept for later commands.
    if (!m_sessionChannel) {
        if (!CreateChannelClient(m_sessionChannel)) {
            return E_OUTOFMEMORY;
        }
        const std::u16string name =
            FormatW(ui::kSessionChannelFormat, int32_t(NS_TARVO_UTILS::GetCurrentSessionId()));
        const HRESULT hr = m_sessionChannel->Connect(name.c_str());
        if (FAILED(hr)) {
            // Without this release the next call would find a channel, skip the connect and post
            // on one that never connected.
            m_sessionChannel.Release();
            return hr;
        }
    }
    // This object is the reply sink, which brings the answer to OnReply.
    return m_sessionChannel->PostRequest(commandId, data, this);
}

void CMainUI::OnReply(REFGUID commandId, HRESULT result, IVorDataObject* reply) {
    // Replies are passed on whatever their command; with no helper they are dropped.
    if (m_loginHelper) {
        m_loginHelper->OnCommandReply(commandId, result, reply);
    }
}

}  // namespace NS_TARVO
