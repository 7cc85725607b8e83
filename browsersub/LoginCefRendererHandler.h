// The web-process side of the embedded sign-in: for every navigation of the
// main frame it decides whether the page loads, goes to the user's own
// browser, or carries the signed answer that the sign-in needs (which then
// never leaves the machine); and it measures the page when asked.
#pragma once

#include <string>

#include "signin/KXCefApp.h"

#pragma GCC visibility push(hidden)

// The address the browser is created with; never loaded.
inline constexpr const char* kPlaceholderUrl = "https://authenticate_start";
inline constexpr const char* kHeightExpression = "document.documentElement.scrollHeight";

class CLoginCefRendererHandler final : public IKXCefRendererDelegate, public IKXCefMessageDelegate {
public:
    // signInOrigin: the origin the sign-in's answers are posted to.
    explicit CLoginCefRendererHandler(std::string signInOrigin) : m_signInOrigin(std::move(signInOrigin)) {}

    void OnBeforeNavigation(vxweb::RenderPage& page, const vxweb::Navigation& navigation,
                            bool& cancel) override;
    void OnKXCefMsg(vxweb::RenderPage& page, int value) override;
    bool OnProcessMessageReceived(vxweb::RenderPage&, const vxweb::ProcessMessage&) override {
        return false;
    }

    // Hosts differ without regard to case; false when either is missing or
    // has no host.
    static bool IsDifferentDomain(const std::string& a, const std::string& b);
    // The navigation's POST body, or empty text without one.
    static std::string ReadPostData(const vxweb::Navigation& navigation);

private:
    std::string m_signInOrigin;
};

#pragma GCC visibility pop
