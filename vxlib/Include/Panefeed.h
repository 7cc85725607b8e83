// The per-path sync-state provider of Panefeed.dll: an in-process proxy to the
// service's UI-provider channel (vxlib/Include/UIProviderChannel.h). Each
// operation is one round trip; the provider keeps no answers.
#pragma once

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

// Object id and interface id are the same.
inline constexpr CLSID CLSID_PanefeedProvider = MakeGuid("{90280A57-DD3B-461A-B136-FF7367F49995}");
inline constexpr IID IID_IPanefeedProvider = CLSID_PanefeedProvider;

struct IPanefeedProvider : IVorBase {
    virtual HRESULT Connect() = 0;
    virtual HRESULT Disconnect() = 0;
    virtual HRESULT SetContext(const WCHAR* accountId, const WCHAR* vaultId) = 0;
    virtual HRESULT GetIdByPath(const WCHAR* path, int64_t* id) = 0;
    // The reply of the row query: key 7 is the row's path.
    virtual HRESULT GetRowById(int64_t id, IVorDataObject** row) = 0;
    virtual HRESULT HasRow(int64_t id, uint8_t* found) = 0;
    virtual HRESULT GoToRoot(int64_t* id) = 0;
    virtual HRESULT GoToParent(int64_t* id) = 0;
    virtual HRESULT SetCurrentId(int64_t id) = 0;
    virtual HRESULT IsAtRoot(uint8_t* atRoot) = 0;
    virtual HRESULT GetLocalChildren(IVorIndexValueCollection** list) = 0;
    virtual HRESULT GetServerChildren(IVorIndexValueCollection** list) = 0;
    virtual HRESULT SubmitSelection(IVorBase* choices) = 0;
    virtual HRESULT GetPathState(const WCHAR* path, int32_t* state) = 0;
    virtual HRESULT GetRecentItems(int32_t count, IVorIndexValueCollection** list) = 0;
};
