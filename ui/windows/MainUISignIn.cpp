// The sign-in, add-account and sign-up forms of the main window, the start
// of a token sign-in, the outcomes the login helper posts, and the links of
// these pages.
#include <memory>
#include <new>

#include "include/LoginHelper.h"
#include "include/TarvoUtils.h"
#include "include/UIUtils.h"
#include "include/URLBuilder.h"
#include "platform/trace/Trace.h"
#include "ui/windows/MainUI.h"
#include "ui/windows/UIStrings.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace NS_TARVO {
namespace {

const TraceSource kTrace = RegisterTraceSource("MainUI");

// Strips blanks at both ends and keeps those inside. For two spaces, "a b" and a line feed, first
// stops at 2 and last at 5, so substr(2, 3) gives "a b". In a text of blanks only, first meets
// last, the second loop does not run and the result is empty.
std::u16string Trim(const std::u16string& text) {
    const auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    size_t first = 0;
    size_t last = text.size();
    while (first < last && blank(text[first])) {
        ++first;
    }
    while (last > first && blank(text[last - 1])) {
        --last;
    }
    return text.substr(first, last - first);
}

// The login-status list's count of waiting accounts as the login helper
// reads it: members are elements found by id, their texts attributes.
class CElementJson final : public IEngineJsonValue {
public:
    explicit CElementJson(IVorHtmlElement* element) : m_element(element) {}
    // The member handed out still belongs to this object: m_child owns it, and the next GetMember
    // call destroys it. A caller must not delete it, nor keep it past that call or past the life
    // of this object.
    HRESULT GetMember(const char* name, IEngineJsonValue** member) override {
        std::u16string id(name, name + std::char_traits<char>::length(name));
        CVorPtr<IVorHtmlElement> child;
        HRESULT hr = m_element->FindById(id.c_str(), &child);
        // A search that succeeds but finds nothing becomes E_FAIL, so S_OK always comes with a
        // member.
        if (FAILED(hr) || !child) {
            return FAILED(hr) ? hr : E_FAIL;
        }
        m_child = std::make_unique<CElementJson>(child);
        *member = m_child.get();
        return S_OK;
    }
    HRESULT GetMemberText(const char* name, std::u16string& text) override {
        std::u16string attribute(name, name + std::char_traits<char>::length(name));
        BSTR value = nullptr;
        // Compared with S_OK and not tested with FAILED, so any other success code also counts as
        // a missing attribute. The caller's text is then left as it was.
        if (m_element->GetAttribute(attribute.c_str(), &value) != S_OK || !value) {
            return E_FAIL;
        }
        // The characters are copied before the BSTR is freed; the string belongs to this method
        // once GetAttribute has returned it.
        text = value;
        SysFreeString(value);
        return S_OK;
    }
    HRESULT SetMemberInt(const char* name, int32_t value) override {
        std::u16string attribute(name, name + std::char_traits<char>::length(name));
        std::u16string number;
        // std::to_string yields only ASCII digits and a minus sign, so widening char by char is
        // exact: -12 becomes u"-12".
        for (char c : std::to_string(value)) {
            number += char16_t(c);
        }
        return m_element->SetAttribute(attribute.c_str(), number.c_str());
    }

private:
    CVorPtr<IVorHtmlElement> m_element;
    std::unique_ptr<CElementJson> m_child;
};

}  // namespace

// Reads the form, switches to the progress page and only then starts the sign-in. The result
// covers the start alone; the outcome comes later through OnSignedIn or OnSignInFailed.
HRESULT CMainUI::OnConnect(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    std::u16string email;
    std::u16string password;
    HRESULT hr = GetElementValue(u"bind_email", email);
    if (FAILED(hr) || FAILED(hr = GetElementValue(u"bind_password", password))) {
        return hr;
    }
    std::u16string progress;
    try {
        LoadLocalizedString(kIdsSigningIn, progress);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    SetElementText(u"progress_text", progress);
    ShowPage(kPageProgress, false);

    CVorPtr<IVorDataObject> request;
    request.Attach(vxLib::CreateKeyValueCollection());
    CSsoHelper* sso = m_loginHelper ? m_loginHelper->GetSsoHelper() : nullptr;
    // Stands as the result when the collection or the sign-on helper is missing, so both cases run
    // through the same error path as a start that failed.
    hr = E_UNEXPECTED;
    if (request && sso) {
        // The address is trimmed because blanks around it are typing slips. The password goes as
        // typed, since a blank can be part of it.
        request->SetStringW(kSsoKeyUserName, Trim(email).c_str());
        request->SetStringW(kSsoKeySecret, password.c_str());
        hr = sso->SignInAsync(request, m_loginHelper.get());
    }
    if (FAILED(hr)) {
        TraceError(kTrace, u"the sign-in could not start: 0x%08X", uint32_t(hr));
        // Leaves the progress page shown above. Without this the user would wait there for an
        // outcome that no sign-in is going to post.
        ChangePage(m_previousPage);
        ShowElementById(u"LoginErrorMsg", true);
    }
    return hr;
}

// Needs the login helper to exist, and gives back only whether the sign-in started. Unlike
// OnConnect it changes no page, so that is left to the caller.
HRESULT CMainUI::StartTokenSignIn(const std::u16string& token) {
    CSsoHelper* sso = m_loginHelper ? m_loginHelper->GetSsoHelper() : nullptr;
    if (!sso) {
        return E_UNEXPECTED;
    }
    return sso->SignInWithTokenAsync(token.c_str(), m_loginHelper.get());
}

HRESULT CMainUI::OnSignupCreate(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    m_showSettings = false;
    std::u16string email;
    std::u16string password;
    HRESULT hr = GetElementValue(u"signup_email", email);
    if (FAILED(hr) || FAILED(hr = GetElementValue(u"signup_password", password))) {
        return hr;
    }
    // The account service of this system offers no account creation to
    // the client: the request cannot be queued, and the form says why.
    hr = E_NOTIMPL;
    TraceError(kTrace, u"the account cannot be created here: 0x%08X", uint32_t(hr));
    std::u16string text;
    // The text is replaced only when the string could be loaded. The message element is shown
    // either way, so the click never goes unanswered.
    if (LoadLocalizedString(kIdsSignupUnavailable, text)) {
        SetElementText(u"SignupErrorMsgText", text);
    }
    ShowElementById(u"SignupErrorMsg", true);
    return hr;
}

HRESULT CMainUI::OnSignIn(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool*) {
    m_showSettings = false;
    return ShowPage(kPageLogin, false);
}

// Shared by the link handlers below. The click is marked as handled before anything can fail, so a
// page that does not open is still not passed on as an unhandled click.
HRESULT CMainUI::OpenWebPage(const WCHAR* pageName, bool withVersion, bool* handled) {
    if (handled) {
        *handled = true;
    }
    std::u16string url;
    HRESULT hr = BuildWebPageUrl(pageName, nullptr, url);
    if (FAILED(hr)) {
        return hr;
    }
    if (withVersion) {
        std::u16string version;
        // The version is an extra: when it is unknown or empty, the page opens without it.
        if (SUCCEEDED(NS_TARVO_UTILS::GetProductVersionString(version)) && !version.empty()) {
            BuildUrlWithQuery(url, u"versions", version.c_str());
        }
    }
    return NS_TARVO_UTILS::CUIUtils::GoToURL(url.c_str()) ? S_OK : E_FAIL;
}

HRESULT CMainUI::OnForgotPassword(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                  bool* handled) {
    return OpenWebPage(u"forgot_password", false, handled);
}

HRESULT CMainUI::OnTermsLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*, bool* handled) {
    return OpenWebPage(u"terms_of_use", false, handled);
}

HRESULT CMainUI::OnSupportLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                               bool* handled) {
    return OpenWebPage(u"support", false, handled);
}

// Of the link handlers here this is the one that sends the product version along.
HRESULT CMainUI::OnFeedbackLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                bool* handled) {
    return OpenWebPage(u"product_feedback", true, handled);
}

HRESULT CMainUI::OnCopyrightLink(IVorHtmlElement*, IVorHtmlElement*, const json::value*,
                                 bool* handled) {
    return OpenWebPage(u"copyrights", false, handled);
}

HRESULT CMainUI::OnSignInFailed(DWORD errorKind) {
    std::u16string text;
    // A provider sign-in has its own error page, and its text is the one for kind 1, whatever
    // errorKind says.
    if (m_providerSignIn) {
        SetElementAttribute(u"error", u"type", u"3");
        LoadLocalizedString(ErrorKindToStringId(1), text);
        SetElementText(u"providerLoginErrorMsgText", text);
        return ShowPage(kPageError, false);
    }
    // The message is filled and shown before any page change, so it also appears when the current
    // page is kept.
    LoadLocalizedString(ErrorKindToStringId(errorKind), text);
    SetElementText(u"LoginErrorMsgText", text);
    ShowElementById(u"LoginErrorMsg", true);
    // The form comes back as the user left it; a failure that arrives on
    // another page (a vault switched on from the settings) leaves it there.
    if (m_currentPage == kPageProgress && m_previousPage != kPageNone) {
        return ChangePage(m_previousPage);
    }
    return S_OK;
}

// The message is set in both cases; after it a provider sign-in ends the window, and otherwise the
// sign-up form comes back.
HRESULT CMainUI::OnCreateAccountFailed(DWORD errorKind) {
    std::u16string text;
    LoadLocalizedString(ErrorKindToStringId(errorKind), text);
    SetElementText(u"SignupErrorMsgText", text);
    ShowElementById(u"SignupErrorMsg", true);
    if (m_providerSignIn) {
        // The close is posted and not carried out here, so this handler returns before the window
        // starts to go away.
        NS_TARVO_UTILS::CUIUtils::PostToWindowClass(kMainWindowClass, WM_CLOSE, 0, 0);
        return S_OK;
    }
    return ShowPage(kPageSignup, false);
}

// Takes over one reference to accountIdValue and releases it, so the caller must not release it
// again. Null is allowed and leaves the account id empty.
HRESULT CMainUI::OnSignedIn(IVorBase* accountIdValue) {
    std::u16string accountId;
    if (accountIdValue) {
        CVorPtr<IVorString> text;
        if (vxLib::QueryInto(accountIdValue, IID_IVorString, text) && text->GetWide()) {
            // Copied before the release below, after which the text may be gone.
            accountId = text->GetWide();
        }
        accountIdValue->Release();
    }
    // The answer picks the ending: 1 keeps the window and shows the login status page, 0 offers
    // the tutorial and closes, anything else just closes. Without a root element it stays 0.
    DWORD answer = 0;
    if (Root()) {
        // The adapter lets DecrementLoggedOutCount read and write the count in the page's own
        // elements. It lives on the stack, so it is good for this call only.
        CElementJson listing(Root());
        DecrementLoggedOutCount(&listing, answer);
    }
    if (answer == 1) {
        CJsonValue argument;
        argument.SetText(accountId);
        // The page is told which account has signed in before the status page is brought up.
        CallPageFunction(nullptr, "updateAcctStatus", 1, argument.Get());
        return ShowPage(kPageLoginStatus, false);
    }
    if (answer == 0) {
        ShowTutorialOnce(accountId.c_str());
    }
    return Close();
}

}  // namespace NS_TARVO
