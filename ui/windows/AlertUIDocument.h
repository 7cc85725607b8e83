// The alert popup: a small window that slides in beside the taskbar with a
// level, a title, a file name and a details line, closes itself after its
// display time and runs the alert's action when clicked.
#pragma once

#include <mutex>

#include "ui/windows/UIDocumentBase.h"
#include "vxlib/Include/AlertUI.h"

#pragma GCC visibility push(hidden)

namespace alertUI {

inline constexpr const WCHAR* kAlertWindowClass = u"TolvakOrveAlertDialogClass";
inline constexpr UINT WM_ALERT_SHOW = 1374;
inline constexpr UINT WM_ALERT_REFILL = 1375;
inline constexpr UINT_PTR AlertDisplayTimer = 2;

// Keys of the alert's content.
inline constexpr DWORD kAlertLevel = 2002;
inline constexpr DWORD kAlertTitle = 2003;
inline constexpr DWORD kAlertDetails = 2004;
inline constexpr DWORD kAlertActionKind = 2005;
inline constexpr DWORD kAlertActionTarget = 2006;
inline constexpr DWORD kAlertFileName = 2007;
inline constexpr DWORD kAlertDisplayTime = 2008;
inline constexpr DWORD kAlertWithTicket = 2009;
inline constexpr DWORD kAlertTicketService = 2010;
inline constexpr DWORD kAlertClientServiceId = 2011;

class CAlertUIDocument final : public CUIDocumentBase, public IUIDataSink, public IUIDataUpdate {
public:
    CAlertUIDocument() : CUIDocumentBase(u"alert.html") {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    // Both keep a copy of the content: the notifier writes the next alert
    // into its own collection while this one is shown.
    HRESULT SetData(IVorDataObject* data) override;
    HRESULT UpdateData(IVorDataObject* data) override;

    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                            LRESULT* result) override;
    HRESULT OnUnload() override;

    HRESULT Fill();
    HRESULT SlideIn();
    HRESULT FitToContent();
    HRESULT OnAlertClick(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT BuildActionUrl(std::u16string& url);
    HRESULT Close();

private:
    vxLib::CVorPtr<IVorDataObject> Content();
    HRESULT TakeCopy(IVorDataObject* data);

    std::mutex m_lock;
    vxLib::CVorPtr<IVorDataObject> m_content;
    vxLib::CVorPtr<IVorHtmlElement> m_mainBody;
    int32_t m_edge = 3;
    DWORD m_actionKind = 0;
    std::u16string m_actionTarget;
    bool m_hasTarget = false;
};

}  // namespace alertUI

#pragma GCC visibility pop
