// The selective-sync tree of the main window's settings page: the server's
// folders of one vault through the sync-state provider, one child list per
// folder kept until the vault changes, each list turned into the page's JSON
// array, and the user's choice handed back.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "ui/windows/UIBaseList.h"
#include "vxlib/Include/Panefeed.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

class CSelectiveSyncFolder final : public CUIListItem {
public:
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    const std::u16string& GetId() const override { return m_idText; }
    // Takes the row's values up to the first missing required one; false then.
    bool ReadRow(IVorDataObject* row);

    int64_t rowId = 0;
    int64_t parentId = 0;
    int32_t kind = 0;
    std::u16string path;
    std::u16string name;
    int32_t state = 0;
    int32_t selectiveSync = 0;
    BYTE hasChildren = 0;

private:
    std::u16string m_idText;
};

class UISelectiveSyncHelper {
public:
    // Makes the provider the helper uses; tests give their own.
    using ProviderFactory = HRESULT (*)(IPanefeedProvider** out);

    UISelectiveSyncHelper() = default;
    ~UISelectiveSyncHelper() { Close(); }
    UISelectiveSyncHelper(const UISelectiveSyncHelper&) = delete;
    UISelectiveSyncHelper& operator=(const UISelectiveSyncHelper&) = delete;

    static void SetProviderFactory(ProviderFactory factory);

    HRESULT SetVault(const WCHAR* accountId, const WCHAR* vaultId);
    HRESULT GetRootFolders(json::value* result);
    // The folder's subfolders as a JSON array of {id, name, children, sync};
    // ids are decimal strings, so that every 64-bit id reaches the page whole.
    HRESULT GetFolders(int64_t folderId, json::value* result);
    HRESULT Apply(IVorBase* selection);
    void Close();

private:
    HRESULT LoadChildren(int64_t folderId);
    HRESULT Reload();

    vxLib::CVorPtr<IPanefeedProvider> m_provider;
    std::map<int64_t, std::shared_ptr<CUIBaseList>> m_cache;
    std::u16string m_vaultId;
    std::u16string m_accountId;
    int64_t m_rootId = 0;
    int64_t m_currentId = 0;
};

#pragma GCC visibility pop
