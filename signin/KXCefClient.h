// The client of every browser the sign-in makes: the fixed policies (no
// context menu outside editable fields, no drags into the page, new windows
// to the user's own browser, certificate errors refused, proxy credentials
// from the settings), and everything else forwarded to its delegate.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "runtime/webkit/Browser.h"

#pragma GCC visibility push(hidden)

struct IKXCefLoadListener {
    // value: what the browser sends the page with "KXCefMsg"; true asks for it.
    virtual bool OnLoadEnd(const vxweb::BrowserRef& browser, int* value, int httpStatus) = 0;
    virtual void OnLoadError(const vxweb::BrowserRef& browser, int errorCode, const std::string& errorText,
                             const std::string& failedUrl) = 0;
    virtual bool OnCertificateError(int certError, const std::string& url) = 0;

protected:
    ~IKXCefLoadListener() = default;
};

struct IKXCefMessageListener {
    virtual bool OnProcessMessageReceived(const vxweb::BrowserRef& browser,
                                          const vxweb::ProcessMessage& message) = 0;

protected:
    ~IKXCefMessageListener() = default;
};

struct IKXCefClientDelegate {
    virtual void OnAfterCreated(const vxweb::BrowserRef& browser) = 0;
    virtual void OnBeforeClose(const vxweb::BrowserRef& browser) = 0;
    virtual void DoClose(const vxweb::BrowserRef& browser) = 0;
    virtual IKXCefLoadListener* GetLoadListener() = 0;
    virtual IKXCefMessageListener* GetMessageListener() = 0;
    virtual void OnAddressChange(const vxweb::BrowserRef& browser, bool mainFrame, const std::string& url) = 0;

protected:
    ~IKXCefClientDelegate() = default;
};

class CKXCefClient final : public vxweb::BrowserClient {
public:
    // Reads the stored proxy credentials on the calling thread, so that a
    // proxy's challenge is answered without a settings round trip on the
    // display thread.
    explicit CKXCefClient(IKXCefClientDelegate* delegate);

    bool OnBeforeContextMenu(const vxweb::BrowserRef&, bool editable) override { return editable; }
    bool OnDragEnter(const vxweb::BrowserRef&) override { return true; }
    void OnAddressChange(const vxweb::BrowserRef& browser, bool mainFrame, const std::string& url) override;
    bool OnBeforePopup(const vxweb::BrowserRef& browser, const std::string& targetUrl) override;
    void OnAfterCreated(const vxweb::BrowserRef& browser) override;
    bool DoClose(const vxweb::BrowserRef& browser) override;
    void OnBeforeClose(const vxweb::BrowserRef& browser) override;
    void OnLoadEnd(const vxweb::BrowserRef& browser, bool mainFrame, int httpStatus) override;
    void OnLoadError(const vxweb::BrowserRef& browser, bool mainFrame, int errorCode, const std::string& errorText,
                     const std::string& failedUrl) override;
    bool GetAuthCredentials(const vxweb::BrowserRef& browser, bool isProxy, const std::string& host, int port,
                            const std::string& realm, const std::string& scheme, std::string& user,
                            std::string& password) override;
    bool OnCertificateError(const vxweb::BrowserRef& browser, int certError, const std::string& url) override;
    bool OnProcessMessageReceived(const vxweb::BrowserRef& browser, const vxweb::ProcessMessage& message) override;

private:
    IKXCefClientDelegate* m_delegate;  // not counted
    bool m_hasProxyCredentials = false;
    std::string m_proxyUserName;
    std::string m_proxyPassword;
    std::mutex m_lock;                 // orders OnAfterCreated and OnBeforeClose
};

#pragma GCC visibility pop
