// The in-memory model of the signed-in accounts and their vaults that the
// main window and the tray read: reference-counted items kept in
// reference-counted lists.
#pragma once

#include <string>
#include <vector>

#include "include/VorBaseImpl.h"

#pragma GCC visibility push(hidden)

// An item of a list: reference counted, with an id.
class CUIListItem : public IVorBase, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return AnswerQuery(out, iid == IID_IVorBase ? static_cast<IVorBase*>(this) : nullptr);
    }
    virtual const std::u16string& GetId() const = 0;
};

class CUIBaseList {
public:
    CUIBaseList() = default;
    ~CUIBaseList() { Clear(); }
    CUIBaseList(const CUIBaseList&) = delete;
    CUIBaseList& operator=(const CUIBaseList&) = delete;

    // Takes a reference; E_OUTOFMEMORY, else 0.
    HRESULT Add(CUIListItem* item);
    // False when index is not below the count (out untouched); else the item
    // with a new reference.
    bool GetAt(size_t index, CUIListItem** out) const;
    // The item whose id equals id without regard to case, with a new
    // reference (a reference already in out is released first).
    bool FindById(const WCHAR* id, CUIListItem** out) const;
    size_t GetCount() const { return m_items.size(); }
    const std::vector<CUIListItem*>& Items() const { return m_items; }
    void Clear();

protected:
    std::vector<CUIListItem*> m_items;
};

class CUIVaultItem final : public CUIListItem {
public:
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void SetName(const WCHAR* name) { m_name = name ? name : u""; }
    void SetId(const WCHAR* id) { m_id = id ? id : u""; }
    void SetPath(const WCHAR* path) { m_path = path ? path : u""; }
    void SetTotalQuota(uint64_t bytes) { m_totalQuota = bytes; }
    void SetUsedQuota(uint64_t bytes) { m_usedQuota = bytes; }
    void SetBound(BYTE bound) { m_bound = bound; }
    void SetDesktopSyncState(BYTE state) { m_desktopSync = state; }
    void SetUnlimitedStorage(BYTE unlimited) { m_unlimited = unlimited; }
    const std::u16string& GetName() const { return m_name; }
    const std::u16string& GetId() const override { return m_id; }
    const std::u16string& GetPath() const { return m_path; }
    uint64_t GetTotalQuota() const { return m_totalQuota; }
    uint64_t GetUsedQuota() const { return m_usedQuota; }
    BYTE IsBound() const { return m_bound; }
    BYTE GetDesktopSyncState() const { return m_desktopSync; }
    BYTE HasUnlimitedStorage() const { return m_unlimited; }
    uint32_t GetUsagePercent() const;

private:
    std::u16string m_name;
    std::u16string m_id;
    std::u16string m_path;
    uint64_t m_totalQuota = 0;
    uint64_t m_usedQuota = 0;
    BYTE m_bound = 0;
    BYTE m_desktopSync = 0;
    BYTE m_unlimited = 0;
};

class CUIAccountItem final : public CUIListItem {
public:
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void SetName(const WCHAR* name) { m_name = name ? name : u""; }
    void SetId(const WCHAR* id) { m_id = id ? id : u""; }
    void SetLoggedIn(BYTE loggedIn) { m_loggedIn = loggedIn; }
    const std::u16string& GetName() const { return m_name; }
    const std::u16string& GetId() const override { return m_id; }
    BYTE IsLoggedIn() const { return m_loggedIn; }
    const std::vector<CUIListItem*>& GetVaults() const { return m_vaults.Items(); }
    size_t GetVaultCount() const { return m_vaults.GetCount(); }
    HRESULT AddVault(CUIVaultItem* vault) { return m_vaults.Add(vault); }
    bool FindVaultById(const WCHAR* id, CUIVaultItem** out) const;

private:
    std::u16string m_name;
    std::u16string m_id;
    BYTE m_loggedIn = 0;
    CUIBaseList m_vaults;
};

// The account list: accounts, sortable, with vault lookups.
class CUIAccountList : public CUIBaseList {
public:
    bool FindVault(const WCHAR* accountId, const WCHAR* vaultId, CUIVaultItem** out) const;
    // Logged-in accounts first, then by name without regard to case; stable.
    void Sort();
};

#pragma GCC visibility pop
