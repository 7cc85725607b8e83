// The alert object: the notifier fills it with one alert and shows it; the
// popup lives on a worker thread of the object's own, at most one at a
// time, and a Show while it is open replaces its content in place.
#pragma once

#include <memory>
#include <mutex>

#include "include/VorBaseImpl.h"
#include "ui/windows/AlertUIDocument.h"
#include "vxlib/Include/AlertUI.h"
#include "vxlib/Include/VorHtml.h"
#include "vxlib/Runtime/vxThread.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace alertUI {

// The holder of the popup: its document and window, on the worker thread.
class CAlertWindowHost {
public:
    // The open popup takes the new content; E_FAIL when none was ever shown,
    // E_NOINTERFACE when none is open now.
    HRESULT UpdateOpenPopup(IVorDataObject* content);
    // Shows a popup with the content and runs its loop until it is gone or
    // the stop event is set.
    HRESULT RunAlertWindow(IVorDataObject* content, HANDLE stopEvent);
    HWND GetWindow();

private:
    std::mutex m_lock;
    vxLib::CVorPtr<CAlertUIDocument> m_document;
    vxLib::CVorPtr<IVorHtmlEngine> m_engine;
    HWND m_window = nullptr;
};

class CAlertUI final : public IAlertUI, public IVorBaseImpl {
public:
    CAlertUI() = default;
    ~CAlertUI() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT FinalConstruct() override;

    HRESULT Show() override;
    HRESULT Reserved() override;
    HRESULT SetTitle(const WCHAR* title) override;
    HRESULT SetDetails(const WCHAR* details) override;
    HRESULT SetLevel(DWORD level) override;
    HRESULT SetDisplayTime(DWORD displayTimeMs) override;
    HRESULT SetAction(DWORD kind, const WCHAR* target) override;
    HRESULT SetTicketParams(const WCHAR* service, const WCHAR* clientId) override;
    HRESULT SetFileName(const WCHAR* fileName) override;

    // The popup's window while one is open (tests).
    HWND GetPopupWindow();

private:
    // The worker: each trigger runs one popup on its thread.
    class CAlertWorker final : public vxLib::CThread {
    public:
        explicit CAlertWorker(CAlertUI& owner);
        ~CAlertWorker() override;
        void Trigger() { SetEvent(m_trigger); }

    protected:
        DWORD Run() override;

    private:
        CAlertUI& m_owner;
        HANDLE m_trigger;
    };

    HRESULT SetText(DWORD key, const WCHAR* text);

    std::mutex m_lock;
    vxLib::CVorPtr<IVorDataObject> m_content;
    std::unique_ptr<CAlertWindowHost> m_host;
    std::unique_ptr<CAlertWorker> m_worker;
};

}  // namespace alertUI

#pragma GCC visibility pop
