/*
 * Keeps accounts and their vaults in lists of raw pointers, where each entry stands for one
 * reference that Add takes and Clear gives back. Lookups hand out a further reference that the
 * caller must release. A vault is found in two steps, first the account by id and then the vault
 * in that account's own list. Nothing here locks.
 */
#include "ui/windows/UIBaseList.h"

#include <algorithm>

#include "include/CatchConvention.h"
#include "platform/text/CaseMap.h"
#include "ui/windows/MainWindowUtils.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("UIBaseList");
}  // namespace

HRESULT CUIBaseList::Add(CUIListItem* item) {
    if (!item) {
        return E_POINTER;
    }
    return CallRecordingFailures(kTrace, u"UIBaseList", __LINE__, E_OUTOFMEMORY, [&] {
        // The item is stored before its reference is taken, so a push_back that throws leaves the
        // count as it was.
        m_items.push_back(item);
        item->AddRef();
        return S_OK;
    });
}

bool CUIBaseList::GetAt(size_t index, CUIListItem** out) const {
    if (!out || index >= m_items.size()) {
        TraceWarning(kTrace, u"GetAt: index %u out of range", uint32_t(index));
        return false;
    }
    *out = m_items[index];
    (*out)->AddRef();
    return true;
}

bool CUIBaseList::FindById(const WCHAR* id, CUIListItem** out) const {
    if (!id || !out) {
        TraceWarning(kTrace, u"FindById: no id");
        return false;
    }
    // A caller's variable must therefore hold null or an owned reference on entry; an
    // uninitialised pointer would be released.
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    for (CUIListItem* item : m_items) {
        if (EqualsNoCase(item->GetId(), id)) {
            *out = item;
            item->AddRef();
            return true;
        }
    }
    return false;
}

void CUIBaseList::Clear() {
    for (CUIListItem* item : m_items) {
        item->Release();
    }
    m_items.clear();
}

uint32_t CUIVaultItem::GetUsagePercent() const {
    return ComputeUsagePercent(m_usedQuota, m_totalQuota);
}

bool CUIAccountItem::FindVaultById(const WCHAR* id, CUIVaultItem** out) const {
    CUIListItem* item = nullptr;
    // The lookup starts from a null local, so what out held before is overwritten and not
    // released. The cast below relies on AddVault accepting vault items only.
    if (!out || !m_vaults.FindById(id, &item)) {
        return false;
    }
    *out = static_cast<CUIVaultItem*>(item);
    return true;
}

bool CUIAccountList::FindVault(const WCHAR* accountId, const WCHAR* vaultId,
                               CUIVaultItem** out) const {
    if (!accountId || !vaultId || !out) {
        TraceWarning(kTrace, u"FindVault: no id");
        return false;
    }
    CUIListItem* account = nullptr;
    if (!FindById(accountId, &account)) {
        return false;
    }
    const bool found = static_cast<CUIAccountItem*>(account)->FindVaultById(vaultId, out);
    // The account may go now, as the vault found has a reference of its own.
    account->Release();
    return found;
}

void CUIAccountList::Sort() {
    std::stable_sort(m_items.begin(), m_items.end(), [](CUIListItem* a, CUIListItem* b) {
        auto* left = static_cast<CUIAccountItem*>(a);
        auto* right = static_cast<CUIAccountItem*>(b);
        // The flags are compared as yes or no, so 1 and 2 rank alike. A logged-in "Zoe" comes
        // before a logged-out "Amy"; names decide only within a group.
        if ((left->IsLoggedIn() != 0) != (right->IsLoggedIn() != 0)) {
            return left->IsLoggedIn() != 0;
        }
        return CompareNoCase(left->GetName(), right->GetName()) < 0;
    });
}
