// The UI router object: it shows an HTML document that is a UI element of
// its own, named by key 1 of the request, in a window of the HTML UI engine.
#pragma once

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Include/VorUIElement.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_UIElementRouter = MakeGuid("{8846A65B-F6D4-44CB-A8D0-AE9631034E47}");

class CUIElementRouter final : public IVorUIElement, public IVorBaseImpl {
public:
    CUIElementRouter() = default;
    ~CUIElementRouter() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // The parent window is not used: documents go on the desktop.
    HRESULT Show(HWND parent, IVorDataObject* request, HWND* window) override;

private:
    IVorHtmlEngine* m_engine = nullptr;
};

#pragma GCC visibility pop
