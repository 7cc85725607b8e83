/*
 * Sorts each main-frame navigation by a fixed order of checks, where the first match ends the
 * method: the placeholder address, a clicked link to another host, then a request to the sign-in
 * origin. Whatever passes them all loads, and its address is announced to the browser process. A
 * load is stopped only by setting cancel; results travel as named messages through the page.
 * Measuring the page is a separate path, started by OnKXCefMsg.
 */
#include "browsersub/LoginCefRendererHandler.h"

#include <cstring>

#include "include/UIUtils.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "runtime/webkit/Origin.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("LoginCefRendererHandler");

// A null text sends the name alone, while an empty text still adds an argument.
bool Send(vxweb::RenderPage& page, const char* name, const std::string* text) {
    vxweb::ProcessMessage message;
    message.name = name;
    if (text) {
        message.AddString(*text);
    }
    const bool sent = page.SendToBrowser(message);
    if (!sent) {
        TraceError(kTrace, u"the message %S did not go to the browser", name);
    }
    return sent;
}

}  // namespace

bool CLoginCefRendererHandler::IsDifferentDomain(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
    vxweb::Origin left, right;
    if (!vxweb::ParseOrigin(a, left) || !vxweb::ParseOrigin(b, right)) {
        TraceWarning(kTrace, u"IsDifferentDomain: an address has no domain");
        return false;
    }
    return CompareNoCase(std::string_view(left.host), right.host) != 0;
}

std::string CLoginCefRendererHandler::ReadPostData(const vxweb::Navigation& navigation) {
    return navigation.hasPostData ? navigation.postData : std::string();
}

void CLoginCefRendererHandler::OnBeforeNavigation(vxweb::RenderPage& page, const vxweb::Navigation& navigation,
                                                  bool& cancel) {
    if (!navigation.mainFrame) {
        TraceInfo(kTrace, u"OnBeforeNavigation: a sub-frame navigates");
        return;
    }
    const std::string& url = navigation.url;
    if (url.compare(0, std::strlen(kPlaceholderUrl), kPlaceholderUrl) == 0) {
        cancel = true;
        return;
    }
    // Redirects are left out, so a sign-in that passes through several hosts stays in the embedded
    // page.
    if (navigation.type == vxweb::NavigationType::LinkClicked && !navigation.isRedirect &&
        IsDifferentDomain(navigation.frameUrl, url)) {
        const std::u16string wide = Utf8ToUtf16(url).value_or(u"");
        if (!NS_TARVO_UTILS::CUIUtils::GoToURL(wide.c_str())) {
            TraceError(kTrace, u"OnBeforeNavigation: the link did not open in the user's browser");
        }
        // Sent, and the load cancelled, even when the link could not be opened.
        Send(page, kMsgBrowserRedirect, nullptr);
        cancel = true;
        return;
    }
    // The exact origin: a look-alike host or another port loads normally
    // and never receives the answer.
    if (vxweb::IsSameOrigin(url, m_signInOrigin)) {
        // The answer never loads, whether or not the message went out.
        const std::string body = ReadPostData(navigation);
        Send(page, kMsgLoginComplete, &body);
        cancel = true;
        return;
    }
    Send(page, kMsgNavigationStarted, &url);
}

void CLoginCefRendererHandler::OnKXCefMsg(vxweb::RenderPage& page, int) {
    int height = 0;
    std::string error;
    if (!page.EvalMainFrameInt(kHeightExpression, height, error)) {
        TraceWarning(kTrace, u"OnKXCefMsg: no height: %S", error.c_str());
        return;
    }
    // A height of 0 is not reported.
    if (height == 0) {
        return;
    }
    vxweb::ProcessMessage message;
    message.name = kMsgBrowserSize;
    message.AddInt(height);
    page.SendToBrowser(message);
}
