// The per-path sync-state provider: one round trip on the service's
// UI-provider channel per operation, with a cursor over the rows of a vault
// and a context of user, account and vault. The object id is the interface id.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

inline constexpr CLSID CLSID_PanefeedProvider = MakeGuid("{90280A57-DD3B-461A-B136-FF7367F49995}");
inline constexpr IID IID_IPanefeedProvider = CLSID_PanefeedProvider;

struct IPanefeedProvider : IVorBase {
    virtual HRESULT Connect() = 0;                                                     // 3
    virtual HRESULT Disconnect() = 0;                                                  // 4
    virtual HRESULT SetContext(const WCHAR* accountId, const WCHAR* vaultId) = 0;      // 5
    virtual HRESULT GetIdByPath(const WCHAR* path, int64_t* id) = 0;                   // 6
    virtual HRESULT GetRowById(int64_t id, IVorDataObject** row) = 0;                  // 7
    virtual HRESULT HasRow(int64_t id, BYTE* exists) = 0;                              // 8
    virtual HRESULT GoToRoot(int64_t* id) = 0;                                         // 9
    virtual HRESULT GoToParent(int64_t* id) = 0;                                       // 10
    virtual HRESULT SetCurrentId(int64_t id) = 0;                                      // 11
    virtual HRESULT IsAtRoot(BYTE* atRoot) = 0;                                        // 12
    virtual HRESULT GetLocalChildren(IVorIndexValueCollection** list) = 0;             // 13
    virtual HRESULT GetServerChildren(IVorIndexValueCollection** list) = 0;            // 14
    virtual HRESULT SubmitSelection(IVorBase* selection) = 0;                          // 15
    virtual HRESULT GetPathState(const WCHAR* path, DWORD* state) = 0;                 // 16
    virtual HRESULT GetRecentItems(DWORD count, IVorIndexValueCollection** list) = 0;  // 17
};
