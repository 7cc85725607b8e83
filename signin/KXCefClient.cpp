/*
 * Turns browser callbacks into calls on one delegate, which also hands out the listeners for
 * loads, certificate errors and messages. Popups and proxy logins are answered here without the
 * delegate. A null delegate or listener drops the event, and a certificate error or message is
 * then answered false. Proxy credentials are read once in the constructor, so a settings change
 * reaches clients created afterwards.
 */
#include "signin/KXCefClient.h"

#include "include/UIUtils.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "signin/KXCefApp.h"
#include "signin/ProxySettingsReader.h"

namespace {
const TraceSource kTrace = RegisterTraceSource("KXCefClient");
}

void CKXCefClient::OnAddressChange(const vxweb::BrowserRef& browser, bool mainFrame, const std::string& url) {
    if (m_delegate) {
        m_delegate->OnAddressChange(browser, mainFrame, url);
    }
}

bool CKXCefClient::OnBeforePopup(const vxweb::BrowserRef&, const std::string& targetUrl) {
    if (targetUrl.empty()) {
        return false;
    }
    // The launcher opens web addresses only, whatever the page names.
    const std::u16string wide = Utf8ToUtf16(targetUrl).value_or(u"");
    // An address that fails to convert arrives here as an empty string. The popup is answered true
    // even when the launch fails, so the failure is logged rather than handed back to the browser.
    if (!NS_TARVO_UTILS::CUIUtils::GoToURL(wide.c_str())) {
        TraceError(kTrace, u"OnBeforePopup: the address did not open in the user's browser");
    }
    return true;
}

void CKXCefClient::OnAfterCreated(const vxweb::BrowserRef& browser) {
    // Held through the delegate's call, and the mutex is not recursive, so the delegate must not
    // bring about OnAfterCreated or OnBeforeClose on the same thread before it returns.
    std::lock_guard guard(m_lock);
    if (m_delegate) {
        m_delegate->OnAfterCreated(browser);
    }
}

bool CKXCefClient::DoClose(const vxweb::BrowserRef& browser) {
    if (m_delegate) {
        m_delegate->DoClose(browser);
    }
    return false;
}

void CKXCefClient::OnBeforeClose(const vxweb::BrowserRef& browser) {
    std::lock_guard guard(m_lock);
    if (m_delegate) {
        m_delegate->OnBeforeClose(browser);
    }
}

void CKXCefClient::OnLoadEnd(const vxweb::BrowserRef& browser, bool, int httpStatus) {
    TraceInfo(kTrace, u"OnLoadEnd: status %d", httpStatus);
    // Status 0 stops here, so the listener does not hear of that load.
    if (httpStatus == 0) {
        return;
    }
    int value = 0;
    bool answer = false;
    if (m_delegate) {
        if (IKXCefLoadListener* listener = m_delegate->GetLoadListener()) {
            answer = listener->OnLoadEnd(browser, &value, httpStatus);
        }
    }
    // The listener hears of other statuses too, but the page gets a message just for a success the
    // listener agreed to: 204 with true sends one, 404 with true does not.
    if (httpStatus >= 200 && httpStatus <= 299 && answer) {
        vxweb::ProcessMessage message;
        message.name = kMsgKXCef;
        message.AddInt(value);
        browser->SendProcessMessage(message);
    }
}

void CKXCefClient::OnLoadError(const vxweb::BrowserRef& browser, bool, int errorCode, const std::string& errorText,
                               const std::string& failedUrl) {
    // Aborted loads are dropped here so that they do not reach the listener as sign-in errors.
    if (errorCode == vxweb::kErrorAborted || !m_delegate) {
        return;
    }
    if (IKXCefLoadListener* listener = m_delegate->GetLoadListener()) {
        listener->OnLoadError(browser, errorCode, errorText, failedUrl);
    }
}

CKXCefClient::CKXCefClient(IKXCefClientDelegate* delegate) : m_delegate(delegate) {
    CProxySettingsReader reader;
    // Returning here leaves the flag false, and GetAuthCredentials then declines the challenge.
    // The flag, not an empty user name, marks missing credentials.
    if (FAILED(reader.Load()) || !reader.HasCredentials()) {
        return;
    }
    m_proxyUserName = Utf16ToUtf8(reader.GetUserName()).value_or("");
    m_proxyPassword = Utf16ToUtf8(reader.GetPassword()).value_or("");
    m_hasProxyCredentials = true;
}

bool CKXCefClient::GetAuthCredentials(const vxweb::BrowserRef&, bool isProxy, const std::string&, int,
                                      const std::string&, const std::string&, std::string& user,
                                      std::string& password) {
    // Stored credentials go to the proxy the user chose, never to a server.
    if (!isProxy || !m_hasProxyCredentials) {
        return false;
    }
    user = m_proxyUserName;
    password = m_proxyPassword;
    return true;
}

bool CKXCefClient::OnCertificateError(const vxweb::BrowserRef&, int certError, const std::string& url) {
    bool answer = false;
    if (m_delegate) {
        if (IKXCefLoadListener* listener = m_delegate->GetLoadListener()) {
            answer = listener->OnCertificateError(certError, url);
        }
    }
    return answer;
}

bool CKXCefClient::OnProcessMessageReceived(const vxweb::BrowserRef& browser, const vxweb::ProcessMessage& message) {
    if (!m_delegate) {
        return false;
    }
    IKXCefMessageListener* listener = m_delegate->GetMessageListener();
    return listener ? listener->OnProcessMessageReceived(browser, message) : false;
}
