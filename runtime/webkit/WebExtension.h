// The web-process side of the embedded browser: what a web-process extension
// hands its render delegate. Every call comes on the web process's main
// thread.
//
// Navigations are checked where the web process sees them: a link click when
// the user clicks it (the click is stopped when the delegate cancels), a form
// submission when it is submitted (with its body, read from the form), and
// every document request of the main frame before it is sent (cancelling
// stops it before it leaves the process). A navigation checked at the click or
// the submission is not checked again when its request goes out.
#pragma once

#include <string>

#include "runtime/webkit/Message.h"

typedef struct _WebKitWebExtension WebKitWebExtension;

namespace vxweb {

enum class NavigationType { LinkClicked, FormSubmitted, Other };

struct Navigation {
    bool mainFrame = true;
    std::string frameUrl;  // the frame's current address
    std::string url;       // where it goes
    NavigationType type = NavigationType::Other;
    bool isRedirect = false;
    bool hasPostData = false;
    std::string postData;  // a submitted form's body, form-encoded
};

// One page of the web process.
class RenderPage {
public:
    virtual bool SendToBrowser(const ProcessMessage& message) = 0;
    // Evaluates expression in the main frame; false with the exception's
    // text when it threw or gave no number.
    virtual bool EvalMainFrameInt(const std::string& expression, int& value, std::string& error) = 0;

protected:
    ~RenderPage() = default;
};

class RenderDelegate {
public:
    // True cancels the navigation.
    virtual bool OnBeforeNavigation(RenderPage& page, const Navigation& navigation) = 0;
    virtual bool OnProcessMessageReceived(RenderPage& page, const ProcessMessage& message) = 0;

protected:
    ~RenderDelegate() = default;
};

// Connects the delegate to every page the extension's web process makes; the
// delegate lives as long as the process.
void InstallRenderDelegate(WebKitWebExtension* extension, RenderDelegate* delegate);

// True for a request that loads a document into the main frame, from its
// fetch metadata.
bool IsMainDocumentRequest(const std::string& fetchDest, const std::string& accept);

}  // namespace vxweb
