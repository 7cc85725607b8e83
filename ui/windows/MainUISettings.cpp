// The notification and proxy panels of the main window's settings page.
#include <atomic>
#include <new>

#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "platform/trace/Trace.h"
#include "ui/windows/EngineClientStub.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/MainWindowUtils.h"
#include "ui/windows/UIDialogs.h"
#include "ui/windows/UIStrings.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace NS_TARVO {
namespace {

// Trace lines of this page carry the source name "MainUI", the same name the sign-in page
// registers for its own kTrace.
const TraceSource kTrace = RegisterTraceSource("MainUI");

// The runtime's answer whether settings may be saved now; this runtime
// always lets the user save.
bool AlwaysSave() {
    return true;
}

// Atomic because SetProxySaveCheck may swap the pointer while SaveProxySettings loads it. It is
// never null: it starts at AlwaysSave and the setter replaces null, so the caller may call it
// without a test.
std::atomic<CMainUI::SaveCheck> g_saveCheck{&AlwaysSave};

}  // namespace

// Null puts AlwaysSave back, which keeps g_saveCheck callable.
void CMainUI::SetProxySaveCheck(SaveCheck check) {
    g_saveCheck = check ? check : &AlwaysSave;
}

// Only ticks boxes and never clears one, so it relies on the page starting with both boxes
// unticked.
HRESULT CMainUI::FillNotificationOptions() {
    CUserSettings user(m_userSid.c_str());
    HRESULT hr = S_OK;
    if (user.GetNotify(true) && FAILED(hr = CheckElementById(u"notify_enabled", true))) {
        return hr;
    }
    // GetCompanionOption answers false as well when the companion module cannot be had. The box
    // then stays unticked and the panel still counts as filled.
    if (GetCompanionOption()) {
        return CheckElementById(u"HYL_enabled", true);
    }
    return S_OK;
}

HRESULT CMainUI::SaveNotificationOptions() {
    // Both boxes are read before anything is written: a missing one leaves
    // the settings as they were.
    bool notify = false;
    bool companion = false;
    HRESULT hr = IsElementChecked(u"notify_enabled", notify);
    if (FAILED(hr) || FAILED(hr = IsElementChecked(u"HYL_enabled", companion))) {
        return hr;
    }
    // From here on things are written. The notify choice goes to the user's settings first, and
    // the method's result is that of the companion write alone.
    CUserSettings user(m_userSid.c_str());
    user.SetNotify(notify, true);
    return SetCompanionOption(companion);
}

HRESULT CMainUI::FillProxyField(bool on, const WCHAR* id, const std::u16string& value) {
    if (!on) {
        return S_OK;
    }
    // An empty value goes through the page's ResetProxyInput instead of being set as text. Either
    // way the field is enabled last, and only when filling it succeeded.
    HRESULT hr = value.empty() ? CallPageFunctionText("ResetProxyInput", id)
                               : SetElementValue(id, value);
    if (FAILED(hr)) {
        return hr;
    }
    return EnableElementById(id, true);
}

HRESULT CMainUI::FillProxyPanel() {
    // A failed load is only traced. The panel is then filled from whatever m_proxy holds, so the
    // page still opens.
    if (FAILED(m_proxy.Load())) {
        TraceWarning(kTrace, u"the proxy settings cannot be read");
    }
    const bool autoConfig = m_proxy.GetAutoConfigEnabled();
    const bool manual = m_proxy.GetManualProxyEnabled();
    // Derived from the stored credentials: either one is enough. With a user name and an empty
    // password the box is ticked, the user field gets its value and the password field is reset.
    const bool authentication = !m_proxy.GetUserName().empty() || !m_proxy.GetPassword().empty();
    HRESULT hr = S_OK;
    // The && and || chain stops at the first step that fails and leaves its code in hr. A section
    // that is off is skipped whole, so its box and fields stay as the page has them.
    if (autoConfig && (FAILED(hr = CheckElementById(u"auto_config_enabled", true)) ||
                       FAILED(hr = FillProxyField(true, u"auto_config_url", m_proxy.GetAutoConfigUrl())))) {
        return hr;
    }
    if (manual && (FAILED(hr = CheckElementById(u"manual_proxy_enabled", true)) ||
                   FAILED(hr = FillProxyField(true, u"manual_proxy_server", m_proxy.GetManualProxyServer())) ||
                   FAILED(hr = FillProxyField(true, u"manual_proxy_port", m_proxy.GetManualProxyPort())))) {
        return hr;
    }
    if (authentication && (FAILED(hr = CheckElementById(u"proxy_auth_enabled", true)) ||
                           FAILED(hr = FillProxyField(true, u"proxy_user", m_proxy.GetUserName())) ||
                           FAILED(hr = FillProxyField(true, u"proxy_password", m_proxy.GetPassword())))) {
        return hr;
    }
    // The same errorType 2 that SaveProxySettings sets after a successful save, so a panel opened
    // later shows that notice again for as long as the change counts as recent.
    if (CProxySettings::IsModifiedSinceReboot()) {
        SetElementAttribute(u"proxyError", u"errorType", u"2");
        return ShowElementById(u"proxyError", true);
    }
    return S_OK;
}

// The fields follow their checkbox's own checked state.
HRESULT CMainUI::FollowCheckbox(const WCHAR* box, std::initializer_list<const WCHAR*> fields) {
    // The state is read from the page and not from the event, which is why the three handlers
    // below can ignore their arguments.
    bool on = false;
    HRESULT hr = IsElementChecked(box, on);
    if (FAILED(hr)) {
        return hr;
    }
    for (const WCHAR* field : fields) {
        if (FAILED(hr = EnableElementById(field, on))) {
            return hr;
        }
    }
    return S_OK;
}

HRESULT CMainUI::OnAutoConfigEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    return FollowCheckbox(u"auto_config_enabled", {u"auto_config_url"});
}

// Server and port hang on one box, because SaveProxySettings reads both when it is ticked.
HRESULT CMainUI::OnManualProxyEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                      bool*) {
    return FollowCheckbox(u"manual_proxy_enabled", {u"manual_proxy_server", u"manual_proxy_port"});
}

HRESULT CMainUI::OnProxyAuthEnabled(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    return FollowCheckbox(u"proxy_auth_enabled", {u"proxy_user", u"proxy_password"});
}

// Gathers the three sections into m_proxy and writes them with one Save at the end, so a field
// that cannot be read returns before anything is stored. For a box that is off only its flag is
// set; the values under it are not touched here.
HRESULT CMainUI::SaveProxySettings() {
    // The first pair of parentheses belongs to load, the second calls the loaded check. A refusal
    // shows errorType 1, while a finished save shows errorType 2.
    if (!g_saveCheck.load()()) {
        SetElementAttribute(u"proxyError", u"errorType", u"1");
        ShowElementById(u"proxyError", true);
        return E_FAIL;
    }
    bool on = false;
    std::u16string value;
    std::u16string second;
    HRESULT hr = IsElementChecked(u"auto_config_enabled", on);
    if (FAILED(hr)) {
        return hr;
    }
    m_proxy.SetAutoConfigEnabled(on);
    if (on) {
        if (FAILED(hr = GetElementValue(u"auto_config_url", value))) {
            return hr;
        }
        m_proxy.SetAutoConfigUrl(value.c_str());
    }
    if (FAILED(hr = IsElementChecked(u"manual_proxy_enabled", on))) {
        return hr;
    }
    m_proxy.SetManualProxyEnabled(on);
    if (on) {
        // Both fields are read before either is set, so server and port change together or not at
        // all.
        if (FAILED(hr = GetElementValue(u"manual_proxy_server", value)) ||
            FAILED(hr = GetElementValue(u"manual_proxy_port", second))) {
            return hr;
        }
        m_proxy.SetManualProxyServer(value.c_str());
        m_proxy.SetManualProxyPort(second.c_str());
    }
    if (FAILED(hr = IsElementChecked(u"proxy_auth_enabled", on))) {
        return hr;
    }
    m_proxy.SetProxyAuthEnabled(on);
    if (on) {
        if (FAILED(hr = GetElementValue(u"proxy_user", value)) ||
            FAILED(hr = GetElementValue(u"proxy_password", second))) {
            return hr;
        }
        m_proxy.SetUserName(value.c_str());
        m_proxy.SetPassword(second.c_str());
    }
    if (FAILED(hr = m_proxy.Save())) {
        return hr;
    }
    SetElementAttribute(u"proxyError", u"errorType", u"2");
    ShowElementById(u"proxyError", true);
    // The settings are already saved here. With the patch key present the restart question is
    // skipped.
    if (NS_TARVO_UTILS::IsPatchKeyPresent()) {
        return S_OK;
    }
    // Building the strings can throw, and no exception may leave a method that reports by HRESULT.
    try {
        std::u16string caption;
        std::u16string text;
        LoadLocalizedString(kIdsRestartCaption, caption);
        LoadLocalizedString(kIdsRestartText, text);
        // Declining the restart is no failure: the save has succeeded, and only the restart is
        // left undone.
        if (UIMessageBox(WindowHandle(), text, caption, MB_OKCANCEL) != IDOK) {
            return S_OK;
        }
        CVorPtr<IVorDataObject> request;
        request.Attach(vxLib::CreateKeyValueCollection());
        if (!request) {
            return E_OUTOFMEMORY;
        }
        // The command carries an empty collection. The window closes only when the command was
        // sent; otherwise it stays open and the save still reports success.
        if (SUCCEEDED(NS_TARVO_UTILS::SendToServerChannel(kCmdServiceRestart, request, nullptr))) {
            Close();
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace NS_TARVO
