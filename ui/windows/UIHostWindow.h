// The hidden window on the session's UI thread that turns requests to show a
// UI into UI objects, created by object id and shown with this window as
// parent, and keeps each object while its window exists.
#pragma once

#include <deque>
#include <map>
#include <mutex>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/VorObjectManager.h"
#include "vxlib/Include/VorUIElement.h"
#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

inline constexpr const WCHAR* kUIHostWindowClass = u"TolvakHostWindow";
// Messages of the host window.
inline constexpr UINT WM_UIHOST_RUNQUEUED = 0x500;
inline constexpr UINT WM_UIHOST_QUEUECOUNT = 0x601;
inline constexpr UINT WM_UIHOST_CLOSINGCOUNT = 0x602;
// How long a caller on another thread waits for the UI thread.
inline constexpr UINT kUIHostSendTimeoutMs = 200;
inline constexpr UINT kUIHostReleaseDelayMs = 100;

class CUIHostWindow : public IVorBase, public IVorBaseImpl {
public:
    // The UI thread's lookup of its registered objects by id.
    using ObjectResolver = HRESULT (*)(void* context, REFGUID id, IVorBase** out);

    CUIHostWindow() = default;
    ~CUIHostWindow() override;

    // Takes the object manager and creates the main UI object ahead;
    // 0x00010000, or 0x80010201 when out of memory.
    virtual HRESULT Initialize();
    virtual void ReleaseMainUI();
    // Every interface id is answered with 0x80010200 and a null result.
    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    void SetObjectResolver(ObjectResolver resolver, void* context);
    // Makes the window on the calling thread, which becomes the UI thread.
    HRESULT CreateHostWindow();
    HWND GetHandle() const { return m_window; }
    // From any thread; see the UI thread's rules in the source.
    HRESULT PostRequest(IVorDataObject* request);

private:
    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT HookProc(INT code, WPARAM wParam, LPARAM lParam);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    HRESULT RunQueuedRequests();
    // The result of showing, or S_FALSE when the request set none.
    HRESULT ShowRequest(IVorDataObject* request);
    // A launch of the main window while it is open goes to that window: true
    // when it took the request.
    bool ShowMainWindowAgain(IVorDataObject* request);
    void OnWindowDestroyed(HWND window);
    void CleanUp();
    void OnDestroy();
    void CreateMainUI();

    HWND m_window = nullptr;
    HHOOK m_hook = nullptr;
    IVorObjectManager* m_manager = nullptr;
    std::map<HWND, IVorUIElement*> m_openWindows;
    std::map<HWND, IVorUIElement*> m_closingWindows;
    std::deque<IVorDataObject*> m_requests;
    std::mutex m_lock;
    DWORD m_threadId = 0;
    ObjectResolver m_resolver = nullptr;
    void* m_resolverContext = nullptr;
    IVorUIElement* m_mainUI = nullptr;
    GUID m_mainUIId{};
};

#pragma GCC visibility pop
