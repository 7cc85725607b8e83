/*
 * Gives the selective-sync page its folder tree as JSON and hands the user's selection to the
 * provider. SetVault comes first: it gets a provider, points it at the account and vault, and
 * loads the root's children. GetFolders then answers from a cache of lists keyed by folder id and
 * has LoadChildren fill a missing one. The provider works on one current folder at a time, so
 * m_currentId has to follow it. Close drops the provider and the cache, after which SetVault is
 * needed again.
 */
#include "ui/windows/UISelectiveSyncHelper.h"

#include <atomic>
#include <new>

#include "include/DataObjectHelpers.h"
#include "include/ObjectManager.h"
#include "include/TextHelpers.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/UIDocumentBase.h"
#include "vxlib/Include/UIProviderChannel.h"

using vxLib::CVorPtr;

namespace {
const TraceSource kTrace = RegisterTraceSource("UISelectiveSyncHelper");

HRESULT CreateStateProvider(IPanefeedProvider** out) {
    IVorObjectManager* manager = GetObjectManager();
    if (!manager) {
        return E_FAIL;
    }
    CVorPtr<IPanefeedProvider> provider;
    HRESULT hr = manager->CreateObject(CLSID_PanefeedProvider, IID_IPanefeedProvider,
                                       reinterpret_cast<void**>(&provider));
    if (FAILED(hr) || !provider) {
        // Success with a null object is turned into E_FAIL, so a caller that tests only the result
        // does not go on without a provider.
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = provider->Connect();
    if (FAILED(hr)) {
        return hr;
    }
    *out = provider.Detach();
    return S_OK;
}

std::atomic<UISelectiveSyncHelper::ProviderFactory> g_factory{&CreateStateProvider};

}  // namespace

// Reads the values in order and stops at the first required one that is missing, so a false result
// leaves the earlier fields filled. The selective-sync value and the subfolder flag are optional
// and do not make the row fail.
bool CSelectiveSyncFolder::ReadRow(IVorDataObject* row) {
    if (!row || !row->GetInt64(kUIProviderItemServerId, &rowId)) {
        return false;
    }
    m_idText = FormatW(u"%I64d", rowId);
    if (!row->GetInt64(kUIProviderItemServerParentId, &parentId) ||
        !row->GetInt32(kUIProviderItemIsFolder, &kind)) {
        return false;
    }
    CWideText text;
    if (FAILED(DataObjectGetString(row, kUIProviderItemPath, text, E_FAIL))) {
        return false;
    }
    path = text.get();
    if (FAILED(DataObjectGetString(row, kUIProviderItemName, text, E_FAIL))) {
        return false;
    }
    name = text.get();
    if (!row->GetInt32(kUIProviderItemState, &state)) {
        return false;
    }
    if (!row->GetInt32(kUIProviderItemSelectiveSync, &selectiveSync)) {
        TraceInfo(kTrace, u"row %I64d has no selective-sync value", rowId);
    }
    row->GetUInt8(kUIProviderItemHasSubfolders, &hasChildren);
    return true;
}

void UISelectiveSyncHelper::SetProviderFactory(ProviderFactory factory) {
    // Null brings back the default factory. A provider that a helper already holds is not
    // replaced; the new factory serves the next SetVault that has none.
    g_factory = factory ? factory : &CreateStateProvider;
}

HRESULT UISelectiveSyncHelper::SetVault(const WCHAR* accountId, const WCHAR* vaultId) {
    if (!accountId || !vaultId) {
        TraceError(kTrace, u"SetVault: no account or vault");
        return E_INVALIDARG;
    }
    m_accountId = accountId;
    m_vaultId = vaultId;
    HRESULT hr = S_OK;
    // An existing provider is used again for another vault; only its context and position change.
    if (!m_provider) {
        hr = g_factory.load()(&m_provider);
        if (FAILED(hr) || !m_provider) {
            TraceError(kTrace, u"SetVault: no provider: 0x%08X", uint32_t(hr));
            return FAILED(hr) ? hr : E_FAIL;
        }
    }
    hr = m_provider->SetContext(accountId, vaultId);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetContext failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    int64_t root = 0;
    hr = m_provider->GoToRoot(&root);
    if (FAILED(hr)) {
        TraceError(kTrace, u"GoToRoot failed: 0x%08X", uint32_t(hr));
        return hr;
    }
    m_rootId = root;
    // GoToRoot has already moved the provider, so LoadChildren need not call SetCurrentId for the
    // root.
    m_currentId = root;
    return Reload();
}

HRESULT UISelectiveSyncHelper::Reload() {
    // If the load then fails, the cache stays empty and the next GetFolders tries again.
    m_cache.clear();
    return LoadChildren(m_rootId);
}

HRESULT UISelectiveSyncHelper::GetRootFolders(json::value* result) {
    return GetFolders(m_rootId, result);
}

HRESULT UISelectiveSyncHelper::GetFolders(int64_t folderId, json::value* result) {
    if (!result) {
        return E_POINTER;
    }
    if (!m_provider) {
        return E_UNEXPECTED;
    }
    HRESULT hr = S_OK;
    // An empty cache loads the folder asked for, and so does a miss further down; a list already
    // in the cache is served without asking the provider.
    if (m_cache.empty() && FAILED(hr = LoadChildren(folderId))) {
        return hr;
    }
    auto found = m_cache.find(folderId);
    if (found == m_cache.end()) {
        if (FAILED(hr = LoadChildren(folderId))) {
            return hr;
        }
        found = m_cache.find(folderId);
        if (found == m_cache.end()) {
            TraceWarning(kTrace, u"folder %I64d is not in the cache", folderId);
            // The result is left untouched here, so the caller gets success without a new value.
            return S_OK;
        }
    }
    if (!found->second) {
        TraceError(kTrace, u"folder %I64d has no list", folderId);
        return E_FAIL;
    }
    try {
        // The array is built apart and copied to the result only at the end, so an error on the
        // way does not leave the caller a partial list.
        CJsonValue array;
        json::MakeArray(array.Get());
        UINT index = 0;
        for (CUIListItem* item : found->second->Items()) {
            auto* folder = static_cast<CSelectiveSyncFolder*>(item);
            if (!folder) {
                TraceWarning(kTrace, u"an empty entry is skipped");
                continue;
            }
            CJsonValue entry;
            CJsonValue id;
            CJsonValue name;
            CJsonValue children;
            CJsonValue sync;
            json::MakeObject(entry.Get());
            id.SetText(folder->GetId());
            name.SetText(folder->name);
            children.SetBool(folder->hasChildren != 0);
            // The page's box is checked for a folder that is synced, which the
            // service tells by a selective-sync value other than "left out".
            sync.SetInteger(folder->selectiveSync == kUIProviderSelectiveSyncLeftOut ? 0 : 1);
            SetJsonMember(entry.Get(), u"id", id.Get());
            SetJsonMember(entry.Get(), u"name", name.Get());
            SetJsonMember(entry.Get(), u"children", children.Get());
            SetJsonMember(entry.Get(), u"sync", sync.Get());
            // The index grows only for entries that are written, so a skipped item leaves no gap
            // in the array.
            hr = json::SetArrayItem(array.Get(), index++, entry.Get());
            if (FAILED(hr)) {
                return hr;
            }
        }
        return json::Copy(result, array.Get());
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"GetFolders: out of memory");
        return E_OUTOFMEMORY;
    }
}

HRESULT UISelectiveSyncHelper::LoadChildren(int64_t folderId) {
    try {
        HRESULT hr = S_OK;
        if (folderId != m_currentId) {
            hr = m_provider->SetCurrentId(folderId);
            if (FAILED(hr)) {
                TraceError(kTrace, u"SetCurrentId failed: 0x%08X", uint32_t(hr));
                return hr;
            }
            // Updated only after the provider has accepted the move; after a failure the next call
            // for this folder tries the move again.
            m_currentId = folderId;
        }
        CVorPtr<IVorIndexValueCollection> rows;
        hr = m_provider->GetServerChildren(&rows);
        if (FAILED(hr)) {
            TraceError(kTrace, u"GetServerChildren failed: 0x%08X", uint32_t(hr));
            return hr;
        }
        // A folder without subfolders is an empty list, not a failure.
        auto list = std::make_shared<CUIBaseList>();
        const DWORD count = rows ? rows->GetCount() : 0;
        bool rootDropped = false;
        for (DWORD i = 0; i < count; ++i) {
            CVorPtr<IVorBase> entry;
            CVorPtr<IVorDataObject> row;
            if (!rows->GetObject(i, &entry) || !vxLib::QueryInto(entry.Get(), IID_IVorDataObject, row)) {
                TraceWarning(kTrace, u"row %u cannot be read", i);
                continue;
            }
            int64_t rowId = 0;
            // The root can appear among the rows, and its first occurrence is left out so that it
            // is not listed as a child. With root id 1, rows 1, 5 and 9 give a list of 5 and 9.
            if (!rootDropped && row->GetInt64(kUIProviderItemServerId, &rowId) && rowId == m_rootId) {
                rootDropped = true;
                continue;
            }
            CVorPtr<CSelectiveSyncFolder> folder;
            folder.Attach(new CSelectiveSyncFolder);
            folder->InternalAddRef();
            // A row that lacks a value is traced but still added, with whatever ReadRow had filled
            // in.
            if (!folder->ReadRow(row)) {
                TraceWarning(kTrace, u"row %u lacks a value", i);
            }
            hr = list->Add(folder);
            if (FAILED(hr)) {
                return hr;
            }
        }
        // Stored only once all rows are through, so a failed load does not put a partial list in
        // the cache. A list already held for this folder is replaced.
        m_cache[folderId] = std::move(list);
        return S_OK;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"LoadChildren: out of memory");
        return E_OUTOFMEMORY;
    }
}

HRESULT UISelectiveSyncHelper::Apply(IVorBase* selection) {
    if (!selection) {
        TraceError(kTrace, u"Apply: no selection");
        return E_INVALIDARG;
    }
    if (!m_provider) {
        return E_UNEXPECTED;
    }
    // The cache is not touched, so GetFolders goes on answering with the values read earlier until
    // the lists are loaded again.
    const HRESULT hr = m_provider->SubmitSelection(selection);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SubmitSelection failed: 0x%08X", uint32_t(hr));
    }
    return hr;
}

void UISelectiveSyncHelper::Close() {
    if (m_provider) {
        // Disconnect must come before the reference is dropped. Without a provider, GetFolders and
        // Apply then answer E_UNEXPECTED.
        m_provider->Disconnect();
    }
    m_cache.clear();
    m_accountId.clear();
    m_vaultId.clear();
    m_provider.Release();
}
