// The problem-report dialog: the user describes the problem, and on a thread
// of the dialog's own one request asks the sync service to collect and
// upload the diagnostic bundle with that text.
#pragma once

#include <mutex>
#include <string>

#include "ui/windows/UIDocumentBase.h"
#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

namespace NS_TARVO {

inline constexpr GUID kCmdProblemReport = MakeGuid("{1C9BE364-B005-4C9A-B18B-E583EF272742}");
inline constexpr UINT kProblemReportIconId = 158;
// Close results.
inline constexpr INT kDialogSent = 1;
inline constexpr INT kDialogCancelled = 2;

class CRTBDlg final : public CUIDocumentBase {
public:
    CRTBDlg();
    // Waits for the send thread: the job's end follows the send's.
    ~CRTBDlg() override;

    HRESULT QueryInterface(REFIID iid, void** out) override;
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT PreCreateWindow(DWORD* style, DWORD* exStyle, WCHAR* className) override;
    HRESULT OnDocumentLoaded(IVorHtmlElement* root) override;
    HRESULT OnElementEvent(UINT code, IVorHtmlElement* target, IVorHtmlElement* source,
                           const json::value* parameters, bool* handled) override;

    HRESULT OnSend(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT OnCancel(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*);
    HRESULT GetElementText(const WCHAR* id, std::u16string& out) const;
    static HRESULT SendProblemReport(const std::u16string& description);
    static HRESULT SendRequest(REFGUID commandId, IVorDataObject* data, IVorDataObject** reply);

    // The result the dialog closed with; 0 while open.
    INT GetCloseResult() const { return m_closeResult; }
    // Runs the dialog on the calling thread until it is closed; false when it
    // could not be shown.
    static bool ShowDialog();

private:
    class CSendThread final : public vxLib::CThread {
    public:
        explicit CSendThread(CRTBDlg& dialog) : m_dialog(dialog) {}
        ~CSendThread() override { Stop(INFINITE); }

    protected:
        DWORD Run() override;

    private:
        CRTBDlg& m_dialog;
    };

    HRESULT CloseWith(INT result);

    std::mutex m_lock;
    std::u16string m_description;
    INT m_closeResult = 0;
    CSendThread m_sendThread;
};

}  // namespace NS_TARVO

#pragma GCC visibility pop
