// The message window: one message to the signed-in user, a header, a body
// and optionally a button that opens a web page. One per user at a time.
#pragma once

#include <string>

#include "ui/windows/UIDocumentBase.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr CLSID CLSID_MessageUIDocument = MakeGuid("{BD603159-F802-4013-AA1D-AC6BD0226A47}");
inline constexpr const WCHAR* kMessageWindowClassPrefix = u"KX.Message-";

class CMessageUIDocument final : public CUIDocumentBase, public IUIDataSink {
public:
    CMessageUIDocument() : CUIDocumentBase(u"message.html") {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // 1 without taking the data when this user's message window is open.
    HRESULT SetData(IVorDataObject* data) override;
    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;
    HRESULT OnOpen(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);

private:
    static HRESULT WindowClassName(std::u16string& name);
    HRESULT ShowHeader();
    HRESULT ShowMessage();
    HRESULT ShowButton();

    std::u16string m_header;
    std::u16string m_message;
    std::u16string m_address;
    std::u16string m_buttonText;
    std::u16string m_service;
    bool m_hasHeader = false;
    bool m_hasMessage = false;
    bool m_hasButton = false;
    bool m_hasAddress = false;
    bool m_hasService = false;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
