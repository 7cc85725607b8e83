// The object that brings up the main window: to the front when it exists,
// else its document shown through the HTML UI engine on the desktop.
#pragma once

#include "include/LoginHelper.h"
#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Include/VorUIElement.h"

#pragma GCC visibility push(hidden)

inline constexpr CLSID CLSID_ShowMainWindow = MakeGuid("{F9771EDD-37DD-466A-9F3A-08301109C9B9}");

class CShowMainWindow final : public IVorUIElement, public IVorBaseImpl {
public:
    ~CShowMainWindow() override;
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // S_FALSE with its handle when the main window exists already.
    HRESULT Show(HWND parent, IVorDataObject* request, HWND* window) override;

private:
    IVorHtmlEngine* m_engine = nullptr;
};

#pragma GCC visibility pop
