// The big arrow: a borderless window beside the taskbar that points at the
// product's tray icon, shown by the tutorial on the page about the icon.
#pragma once

#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDocumentBase.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr CLSID CLSID_BigArrow = MakeGuid("{EC1CFBA1-34BA-4A7C-8BFB-634B1632BF4A}");
inline constexpr const WCHAR* kBigArrowClass = u"TOrve.Arrow";
inline constexpr const WCHAR* kTrayWindowClass = u"TOrve.Tray";

// The taskbar's edge, also the page's attribute "edge".
enum ArrowEdge : int32_t { kEdgeLeft = 0, kEdgeTop = 1, kEdgeRight = 2, kEdgeBottom = 3 };

class CBigArrow final : public CUIDocumentBase {
public:
    static constexpr int32_t kOffset = 5;
    static constexpr int32_t kLongSide = 283;
    static constexpr int32_t kShortSide = 199;

    CBigArrow() : CUIDocumentBase(u"bigArrow.html") {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnWindowCreated(IVorHtmlWindow* window) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, bool* handled,
                            LRESULT* result) override;

    bool Reposition(bool show);
    bool ComputeArrowRect();
    bool GetTrayIconCenter(int32_t& x, int32_t& y) const;
    const UIRect& GetArrowRect() const { return m_rect; }

private:
    HWND m_arrow = nullptr;
    UIRect m_rect;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
