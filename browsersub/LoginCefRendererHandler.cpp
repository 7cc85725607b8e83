#include "browsersub/LoginCefRendererHandler.h"

#include <cstring>

#include "include/UIUtils.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("LoginCefRendererHandler");

struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
};

// Scheme, host and port of an absolute hierarchical URL; false for anything
// else (no "://", no host, a port that is not a number).
bool ParseOrigin(const std::string& url, Origin& out, size_t* end = nullptr) {
    const size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    out.scheme = url.substr(0, colon);
    for (char& c : out.scheme) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    const size_t start = colon + 3;
    size_t stop = url.find_first_of("/?#", start);
    if (stop == std::string::npos) {
        stop = url.size();
    }
    std::string authority = url.substr(start, stop - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        out.host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return false;
            port = authority.substr(close + 2);
        }
    } else {
        const size_t portColon = authority.rfind(':');
        out.host = authority.substr(0, portColon);
        if (portColon != std::string::npos) {
            port = authority.substr(portColon + 1);
        }
    }
    if (out.host.empty()) {
        return false;
    }
    if (port.empty()) {
        out.port = out.scheme == "https" ? 443 : out.scheme == "http" ? 80 : 0;
    } else {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out.port = std::stoi(port);
    }
    if (end) {
        *end = stop;
    }
    return true;
}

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
    Origin left, right;
    if (!ParseOrigin(a, left) || !ParseOrigin(b, right)) {
        TraceWarning(kTrace, u"IsDifferentDomain: an address has no domain");
        return false;
    }
    return CompareNoCase(std::string_view(left.host), right.host) != 0;
}

bool CLoginCefRendererHandler::IsSameOrigin(const std::string& url, const std::string& origin) {
    Origin target, expected;
    size_t end = 0;
    if (!ParseOrigin(url, target, &end) || !ParseOrigin(origin, expected)) {
        return false;
    }
    return target.scheme == expected.scheme && CompareNoCase(std::string_view(target.host), expected.host) == 0 &&
           target.port == expected.port;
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
    if (navigation.type == vxweb::NavigationType::LinkClicked && !navigation.isRedirect &&
        IsDifferentDomain(navigation.frameUrl, url)) {
        const std::u16string wide = Utf8ToUtf16(url).value_or(u"");
        if (!NS_TARVO_UTILS::CUIUtils::GoToURL(wide.c_str())) {
            TraceError(kTrace, u"OnBeforeNavigation: the link did not open in the user's browser");
        }
        Send(page, kMsgBrowserRedirect, nullptr);
        cancel = true;
        return;
    }
    if (IsSameOrigin(url, m_signInOrigin)) {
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
    if (height == 0) {
        return;
    }
    vxweb::ProcessMessage message;
    message.name = kMsgBrowserSize;
    message.AddInt(height);
    page.SendToBrowser(message);
}
