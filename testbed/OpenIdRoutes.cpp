// The account service's OpenID provider at /sso/idp/OPENID (and below /auth), beside the
// storage back end: the association the service fetches for the client, and
// the check-id request the embedded browser opens.
#include <httplib.h>

#include "testbed/Server.h"

namespace testbed {

bool Testbed::RouteOpenId(Call& call) {
    const std::string& method = call.req.method;
    // Also below /auth, where an installation's sign-in address points.
    const std::string& path = call.req.path;
    if ((path != "/sso/idp/OPENID" && path != "/auth/sso/idp/OPENID") ||
        (method != "GET" && method != "POST")) {
        return false;
    }
    DrainBody(call);
    OpenIdProvider::Params params(call.req.params.begin(), call.req.params.end());
    const auto modeOf = params.find("openid.mode");
    const std::string mode = modeOf == params.end() ? "" : modeOf->second;
    OpenIdProvider::Reply reply;
    if (mode == "associate") {
        reply = openid.Associate(params);
    } else if (mode == "checkid_setup") {
        OpenIdUser user;
        {
            // The account the request names by its e-mail, else the first one.
            std::lock_guard lock(state.mutex);
            const auto named = params.find("openid.ext3.display_email");
            const Account* account = nullptr;
            for (const auto& [id, candidate] : state.Accounts()) {
                if (named != params.end() &&
                    (candidate.email == named->second || candidate.name == named->second)) {
                    account = &candidate;
                    break;
                }
                if (!account) {
                    account = &candidate;
                }
            }
            if (!account) {
                ReplyText(call, 404, "no account\n");
                return true;
            }
            user.llt = state.IssueToken(TokenKind::SignIn, account->userId, 0, "");
            user.email = account->email.empty() ? account->name : account->email;
            user.guid = std::to_string(account->userId);
            user.thirdPartyIdp = "TOLVAK";
        }
        const std::string scheme = call.req.ssl ? "https://" : "http://";
        const std::string endpoint = scheme + call.req.get_header_value("Host") + call.req.path;
        const bool formBody = call.req.get_header_value("Accept").find(
                                  "application/x-www-form-urlencoded") != std::string::npos;
        reply = openid.CheckId(params, endpoint, user, formBody);
    } else {
        reply.status = 400;
        reply.contentType = "text/plain; charset=utf-8";
        reply.body = "error:unsupported mode\n";
    }
    call.res.status = reply.status;
    call.res.set_content(reply.body, reply.contentType);
    return true;
}

}  // namespace testbed
