// The tutorial: four pages of introduction after the first sign-in; the
// second page shows the big arrow at the tray icon.
#pragma once

#include "ui/windows/UIDocumentBase.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr CLSID CLSID_TutorialUI = MakeGuid("{4F716EEB-1877-4324-AE76-332713A5BB52}");
inline constexpr const WCHAR* kTutorialWindowClass = u"TutorialDialogClass";

class CTutorialUI final : public CUIDocumentBase {
public:
    static constexpr DWORD TutorialPageCount = 4;

    CTutorialUI() : CUIDocumentBase(u"tutorial.html") {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    // 0x00010001 when an open tutorial was brought forward instead.
    HRESULT FinalConstruct() override { return ShowExisting(); }
    HRESULT ShowExisting();

    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                            LRESULT* result) override;
    HRESULT OnUnload() override;

    HRESULT ShowPage(DWORD page);
    HRESULT ReadPage(DWORD& page) const;
    HRESULT NextPage();
    HRESULT PreviousPage(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT Continue(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT Skip(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT Close();

    // How the arrow is shown: by object id through the session's UI host.
    using ArrowLauncher = HRESULT (*)();
    static void SetArrowLauncher(ArrowLauncher launcher);

private:
    void SetArrowVisible(bool visible);
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
