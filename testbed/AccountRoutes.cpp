// Account-level operations (bind, services, the user, login, orves), the
// endpoints of a vault, and the token endpoint of the sign-in stand-in.
#include <httplib.h>

#include "testbed/Server.h"
#include "testbed/Wire.h"

namespace testbed {

namespace {

// Answers a request by matching its route and method, checking the caller's credentials where the
// route asks for them, then reading or changing the shared state and replying. Each Route function
// returns true once the request is dealt with, errors included, and false when no branch matched
// and nothing was sent. FillOrve, FillUser and Bind take no lock themselves, so their callers must
// hold state.mutex around them. Endpoints, shares and invites are written into the state first and
// then passed to Save, and the reply comes last.
void FillOrve(const Vault& vault, kx::Orve* orve) {
    orve->set_service_id(int64_t(vault.id));
    orve->set_name(vault.name);
    orve->set_type(vault.team ? kx::Orve::TEAM : kx::Orve::PERSONAL);
    orve->set_storage_quota(int64_t(vault.quotaBytes));
    // Both switches travel as the texts "1" and "0" and are written even when off, so a reader
    // finds a value either way.
    orve->mutable_attributes()->mutable_desktop_sync_disabled()->set_value(
        vault.desktopSyncDisabled ? "1" : "0");
    orve->mutable_attributes()->mutable_external_sharing_disabled()->set_value(
        vault.externalSharingDisabled ? "1" : "0");
    // Every listed vault is the account's own, so the account may bind it.
    orve->add_actions()->set_type(kx::BIND_TO_ORVE);
}

// Walks the state's vaults, so the caller holds state.mutex. The personal flag is gathered in the
// same pass that lists the vaults.
void FillUser(State& state, const Account& account, kx::User* user) {
    user->set_id(account.userId);
    user->set_email(account.email);
    user->set_name(account.name);
    user->set_has_team_invite(account.hasTeamInvite);
    bool personal = false;
    for (Vault* vault : state.VaultsOf(account.userId)) {
        // Only 430 hides a vault. One blocked with another status stays in the list, although Bind
        // refuses it with that status.
        if (vault->blockedStatus == 430)
            continue;  // deleted vaults are no longer listed
        FillOrve(*vault, user->add_orves());
        personal = personal || !vault->team;
    }
    user->set_has_personal_orve(personal);
    // A deleted personal vault was skipped above and does not count, so the account is offered a
    // new one. This matches /orves, which also passes over vaults with 430 and then makes a fresh
    // one.
    if (!personal) {
        user->add_actions()->set_type(kx::CREATE_PERSONAL_ORVE);
    }
    // The range check guards the cast to the enum: 1, 2 and 3 are reported, while 0 or a number
    // such as 4, which the admin API can store, leaves the field unset.
    if (account.resolutionPending >= 1 && account.resolutionPending <= 3) {
        user->set_resolution_pending(kx::User::ResolutionStatus(account.resolutionPending));
    }
}

// Registers the client's endpoint on the vault and hands out a vault token:
// the bind answer of login, orves and bind.
void Bind(State& state, const Account& account, const Vault& vault, const kavora::Endpoint& input,
          kx::BindResponse* bind) {
    // Set before any refusal, so a failed answer still tells which vault it is about. The outcome
    // goes into this message and not into the HTTP response, which lets login carry several
    // outcomes in one reply.
    bind->set_service_id(int64_t(vault.id));
    if (vault.ownerId != account.userId) {
        bind->set_http_return_code(403);
        bind->mutable_error()->set_type("error");
        bind->mutable_error()->set_error(53);
        bind->mutable_error()->set_message("not a vault of this account");
        return;
    }
    // The stored status is used as the answer's code as it stands: a vault blocked with 430
    // answers 430, and 0 means not blocked.
    if (vault.blockedStatus != 0) {
        bind->set_http_return_code(vault.blockedStatus);
        bind->mutable_error()->set_type("error");
        bind->mutable_error()->set_error(0);
        bind->mutable_error()->set_message("the vault is not available");
        return;
    }
    // The subscript creates an empty record when the pair of vault and guid is new, so it has to
    // come after the refusals above. A missing id then tells a new record from a known one.
    kavora::Endpoint& endpoint = state.endpoints[{vault.id, input.guid()}];
    const bool fresh = !endpoint.has_id();
    // A guid that binds again keeps its id and creation time; only the fields below are refreshed.
    if (fresh) {
        endpoint.set_id(state.NextId());
        endpoint.set_created_at(uint64_t(state.Now()));
    }
    endpoint.set_service_id(vault.id);
    endpoint.set_guid(input.guid());
    endpoint.set_endpoint_name(input.endpoint_name());
    endpoint.set_device_type(input.device_type());
    endpoint.set_os_type(input.os_type());
    endpoint.set_online(true);
    // Binding brings back an endpoint that an earlier PUT had marked as deleted.
    endpoint.set_deleted(false);
    endpoint.set_updated_at(uint64_t(state.Now()));
    state.Save(endpoint);
    bind->set_http_return_code(200);
    // The token is tied to the account, the vault and this guid together, so each successful bind
    // issues one for exactly that endpoint.
    bind->set_token(state.IssueToken(TokenKind::Vault, account.userId, vault.id, input.guid()));
}

}  // namespace

bool Testbed::RouteAuth(Call& call) {
    const std::string& method = call.req.method;
    // The sign-in stand-in's token endpoint: name and password in, a sign-in
    // token that expires out.
    if (call.route == "/auth/token" && method == "POST") {
        const std::string name = QueryParam(call, "user");
        const std::string password = QueryParam(call, "password");
        // Held to the end of the branch, because the account pointer into the state is still read
        // when the reply is built.
        std::lock_guard lock(state.mutex);
        Account* account = state.FindAccountByName(name);
        // An unknown name and a wrong password get the same answer.
        if (!account || account->password != password) {
            ReplyText(call, 401, "error=bad credentials\n");
            return true;
        }
        const std::string token = state.IssueToken(TokenKind::SignIn, account->userId, 0, "");
        // The expiry is counted on the state's own clock, which the admin API can move. With a
        // clock of 1000 and a lifetime of 3600 the reply says expires_at=4600.
        ReplyText(call, 200,
                  "token=" + token + "\nuser_id=" + std::to_string(account->userId) +
                      "\nexpires_at=" + std::to_string(state.Now() + state.tokenLifetimeS) + "\n");
        return true;
    }
    // The sign-in stand-in's token sign-in: the long-lived token of an OpenID
    // answer (form body "token=...") in, the account it names out.
    if (call.route == "/auth/openid" && method == "POST") {
        std::string body;
        // A body may have up to 65536 bytes. When ReadBody or ReadMessage returns false, the
        // branch ends as handled and adds no reply of its own.
        if (!ReadBody(call, 64 * 1024, &body))
            return true;
        httplib::Params form;
        httplib::detail::parse_query_text(body, form);
        const auto named = form.find("token");
        const std::string token = named == form.end() ? "" : named->second;
        std::lock_guard lock(state.mutex);
        TokenCheck check = TokenCheck::Missing;
        // An empty token is not looked up at all. It ends in the same 401 as an unknown one, and
        // as a known token whose account is gone.
        const Token* known =
            token.empty() ? nullptr : state.CheckToken(token, TokenKind::SignIn, &check);
        const Account* account = known ? state.FindAccount(known->userId) : nullptr;
        if (!account) {
            ReplyText(call, 401, "error=unknown or expired token\n");
            return true;
        }
        ReplyText(
            call, 200,
            "user_id=" + std::to_string(account->userId) + "\nuser_name=" + account->name + "\n");
        return true;
    }
    // The OpenID handle: a text, whatever the caller sends.
    if (call.route == "/openid/handle" && method == "POST") {
        ReplyText(call, 200, "oid-" + RandomHex(12));
        return true;
    }
    // The diagnostic upload sink: PUT {url}/{file name}.
    if (call.parts.size() == 2 && call.parts[0] == "rtb" && method == "PUT") {
        const std::string& name = call.parts[1];
        // The name is joined to the logs folder's path below, so it must be checked before the
        // file is opened.
        if (!IsSafeName(name)) {
            ReplyError(call, 400, 0, "bad file name");
            return true;
        }
        std::string body;
        if (!ReadBody(call, 64 * 1024 * 1024, &body))
            return true;
        std::lock_guard lock(state.mutex);
        std::FILE* f = std::fopen((state.Folder() + "/logs/" + name).c_str(), "wb");
        const bool ok = f && std::fwrite(body.data(), 1, body.size(), f) == body.size();
        // fwrite may only fill a buffer, so a full disk can show up first at fclose; its result
        // counts as much as the written length. Closing before ok is tested also releases the file
        // after a short write. The comma form sends the error and returns true.
        if (f && std::fclose(f) != 0)
            return ReplyError(call, 500, 0, "cannot store"), true;
        if (!ok)
            return ReplyError(call, 500, 0, "cannot store"), true;
        ReplyText(call, 200, "");
        return true;
    }
    return false;
}

// Fixed routes are compared first and the general endpoint paths come last. The order matters for
// /endpoint/bind: further down "bind" would be taken for a guid, and a vault token would be asked
// for, which a client that is binding does not have yet.
bool Testbed::RouteAccount(Call& call) {
    const std::string& method = call.req.method;
    const auto& parts = call.parts;

    if (call.route == "/endpoint/bind" && method == "POST") {
        kavora::Endpoint input;
        // Declared outside SignedIn and handed over by pointer, so that a lock taken there lasts
        // until this branch returns. The branch takes no lock_guard on state.mutex itself; the
        // other SignedIn branches work the same way.
        std::unique_lock<std::mutex> lock;
        Account* account = SignedIn(call, "st", &input, &lock);
        if (!account)
            return true;
        const Vault* vault = state.FindVault(input.service_id());
        if (!vault)
            return ReplyError(call, 404, 0, "no such vault"), true;
        kx::BindResponse bind;
        Bind(state, *account, *vault, input, &bind);
        // Here a single vault is bound, so a refusal inside the bind answer is turned into the
        // real HTTP status and error.
        if (bind.http_return_code() != 200) {
            ReplyError(call, bind.http_return_code(), bind.error().error(), bind.error().message());
            return true;
        }
        call.res.set_header("x-kavora-token", bind.token());
        // Bind has just filled this key, so the subscript finds the record and does not create
        // one.
        ReplyMessage(call, 200, state.endpoints[{vault->id, input.guid()}]);
        return true;
    }
    if (call.route == "/services" && method == "POST") {
        kavora::Endpoint input;
        std::unique_lock<std::mutex> lock;
        Account* account = SignedIn(call, "ST", &input, &lock);
        if (!account)
            return true;
        // Adds a vault on every call, with a quota of 10 GiB (10737418240 bytes), whereas /orves
        // first looks for a personal vault to reuse.
        Vault& vault = state.AddVault(account->userId, "Personal", 10ull << 30, false);
        kavora::KavoraService service;
        service.set_service_id(vault.id);
        service.set_kavora_account_id(uint64_t(account->userId));
        service.set_kavora_account_name(account->name);
        service.set_total_storage(vault.quotaBytes);
        service.set_email(account->email);
        service.set_user_name(account->name);
        service.set_orve_type(kavora::ORVE_PERSONAL);
        call.res.set_header("x-kavora-token", state.IssueToken(TokenKind::Vault, account->userId,
                                                               vault.id, input.guid()));
        ReplyMessage(call, 200, service);
        return true;
    }
    if (call.route == "/users/self" && method == "GET") {
        int64_t userId = 0;
        // Two kinds of caller are served: with ST the user comes from the sign-in token, without
        // it from the vault token. Both paths end in the same lookup by user id.
        if (!QueryParam(call, "ST").empty()) {
            const auto signedIn = AuthorizeSignIn(call, "ST");
            if (!signedIn)
                return true;
            userId = *signedIn;
        } else {
            if (!AuthorizeVault(call))
                return true;
            userId = call.token->userId;
        }
        std::lock_guard lock(state.mutex);
        const Account* account = state.FindAccount(userId);
        if (!account)
            return ReplyError(call, 404, 0, "no such user"), true;
        kx::User user;
        FillUser(state, *account, &user);
        ReplyMessage(call, 200, user, "application/vnd.vorlinde.kx.user+protobuf");
        return true;
    }
    if (call.route == "/login" && method == "POST") {
        kavora::Endpoint input;
        std::unique_lock<std::mutex> lock;
        const Account* account = SignedIn(call, "ST", &input, &lock);
        if (!account)
            return true;
        kx::LoginResponse answer;
        FillUser(state, *account, answer.mutable_user());
        // service_id may be repeated, and each value gets one bind answer in the order asked. For
        // service_id=7&service_id=9 with 9 unknown, the reply is still 200 and holds the outcome
        // for 7 followed by a 404.
        const size_t asked = call.req.get_param_value_count("service_id");
        for (size_t i = 0; i < asked; ++i) {
            const auto id = ParseDecimal(call.req.get_param_value("service_id", i));
            // A value that is no decimal number is treated like an unknown vault and does not fail
            // the whole login.
            const Vault* vault = id ? state.FindVault(*id) : nullptr;
            kx::BindResponse* bind = answer.add_bind_response();
            if (!vault) {
                bind->set_http_return_code(404);
                bind->mutable_error()->set_type("error");
                bind->mutable_error()->set_error(0);
                continue;
            }
            Bind(state, *account, *vault, input, bind);
        }
        ReplyMessage(call, 200, answer, "application/vnd.vorlinde.kx.loginresponse+protobuf");
        return true;
    }
    if (call.route == "/orves" && method == "POST") {
        kavora::Endpoint input;
        std::unique_lock<std::mutex> lock;
        const Account* account = SignedIn(call, "ST", &input, &lock);
        if (!account)
            return true;
        if (QueryParam(call, "type") != "personal") {
            return ReplyError(call, 400, 0, "only personal vaults are made here"), true;
        }
        Vault* personal = nullptr;
        for (Vault* vault : state.VaultsOf(account->userId)) {
            // Keeps the first match. A vault blocked with another status than 430 is still chosen,
            // and Bind then reports that status.
            if (!vault->team && vault->blockedStatus != 430 && !personal)
                personal = vault;
        }
        // Made only when none was found, so asking again returns the same vault and not a second
        // one.
        if (!personal)
            personal = &state.AddVault(account->userId, "Personal", 10ull << 30, false);
        kx::OrveResponse answer;
        FillOrve(*personal, answer.mutable_orve());
        // A refused bind stays inside the message; the HTTP status of this route is 200 all the
        // same.
        Bind(state, *account, *personal, input, answer.mutable_bind_response());
        ReplyMessage(call, 200, answer, "application/vnd.vorlinde.kx.orveresponse+protobuf");
        return true;
    }
    if (call.route == "/services/" && method == "PUT") {
        // The vault's settings are the server's: a client may read them back,
        // never raise its own quota.
        if (!AuthorizeVault(call))
            return true;
        // The message must parse, but no field of it is used: the answer is built from the stored
        // vault.
        kavora::Service input;
        if (!ReadMessage(call, &input))
            return true;
        std::lock_guard lock(state.mutex);
        kavora::Service service;
        service.set_id(call.vault->id);
        service.set_max_space(call.vault->quotaBytes);
        service.set_used_space(state.UsedBytes(call.vault->id));
        service.set_name(call.vault->name);
        ReplyMessage(call, 200, service);
        return true;
    }

    // Endpoints of the vault.
    if (parts.empty() || parts[0] != "endpoint")
        return false;
    if (!AuthorizeVault(call))
        return true;
    const uint64_t vaultId = call.vault->id;
    // A trailing slash leaves an empty second part, so /endpoint/ lists while /endpoint without
    // the slash creates.
    if (parts.size() == 2 && parts[1].empty() && method == "GET") {
        std::lock_guard lock(state.mutex);
        kavora::EndpointList list;
        for (const auto& [key, endpoint] : state.endpoints) {
            // The map holds the endpoints of all vaults, keyed by vault id and guid, so the vault
            // has to be picked out here.
            if (key.first == vaultId)
                *list.add_endpoints() = endpoint;
        }
        ReplyMessage(call, 200, list);
        return true;
    }
    if (parts.size() == 1 && method == "POST") {
        kavora::Endpoint input;
        if (!ReadMessage(call, &input))
            return true;
        if (input.guid().empty())
            return ReplyError(call, 400, 0, "an endpoint needs a guid"), true;
        std::lock_guard lock(state.mutex);
        // count does not insert, unlike the subscript. A known guid is a conflict here, whereas
        // Bind would update its record.
        if (state.endpoints.count({vaultId, input.guid()})) {
            return ReplyError(call, 409, 0, "the endpoint exists"), true;
        }
        kavora::Endpoint endpoint;
        endpoint.set_id(state.NextId());
        endpoint.set_service_id(vaultId);
        endpoint.set_guid(input.guid());
        endpoint.set_endpoint_name(input.endpoint_name());
        endpoint.set_created_at(uint64_t(state.Now()));
        endpoint.set_updated_at(uint64_t(state.Now()));
        state.endpoints[{vaultId, input.guid()}] = endpoint;
        state.Save(endpoint);
        ReplyMessage(call, 200, endpoint);
        return true;
    }
    if (parts.size() != 2 || parts[1].empty())
        return false;
    const std::string& guid = parts[1];
    std::lock_guard lock(state.mutex);
    // One lookup serves GET, PUT and DELETE. The iterator stays good only while the lock is held
    // and the entry is not erased.
    const auto it = state.endpoints.find({vaultId, guid});
    if (method == "GET" || method == "PUT" || method == "DELETE") {
        if (it == state.endpoints.end()) {
            // The request's body has not been read on this path, which a PUT may well carry.
            DrainBody(call);
            return ReplyError(call, 404, 0, "no such endpoint"), true;
        }
    }
    if (method == "GET") {
        ReplyMessage(call, 200, it->second);
        return true;
    }
    if (method == "PUT") {
        kavora::Endpoint input;
        // The lock is already held during this read, which keeps the found entry in place until it
        // is changed below.
        if (!ReadMessage(call, &input))
            return true;
        kavora::Endpoint& endpoint = it->second;
        // Only fields present in the message are changed, so a client can send online alone and
        // keep the name. Setting deleted here leaves the record in the map, while DELETE erases
        // it.
        if (input.has_endpoint_name())
            endpoint.set_endpoint_name(input.endpoint_name());
        if (input.has_online())
            endpoint.set_online(input.online());
        if (input.has_deleted())
            endpoint.set_deleted(input.deleted());
        endpoint.set_updated_at(uint64_t(state.Now()));
        state.Save(endpoint);
        ReplyMessage(call, 200, endpoint);
        return true;
    }
    if (method == "DELETE") {
        state.EraseEndpoint(vaultId, guid);
        ReplyText(call, 200, "");
        return true;
    }
    return false;
}

bool Testbed::RouteSharing(Call& call) {
    const std::string& method = call.req.method;
    const auto& parts = call.parts;
    if (parts.empty())
        return false;
    const std::string& head = parts[0];
    // Other paths must leave before the token check, because a failed AuthorizeVault ends the
    // request as handled.
    if (head != "externalshares" && head != "invites" && head != "contributors" &&
        head != "notifications") {
        return false;
    }
    if (!AuthorizeVault(call))
        return true;
    const uint64_t vaultId = call.vault->id;

    if (head == "externalshares") {
        if (method == "GET" && parts.size() == 2 && parts[1].empty()) {
            std::lock_guard lock(state.mutex);
            kavora::ExternalShareList list;
            for (const auto& [id, share] : state.shares) {
                if (share.service_id() == vaultId)
                    *list.add_external_shares() = share;
            }
            ReplyMessage(call, 200, list);
            return true;
        }
        if (method == "POST" && parts.size() == 1) {
            kavora::ExternalShare input;
            if (!ReadMessage(call, &input))
                return true;
            std::lock_guard lock(state.mutex);
            // Read under the lock, since the admin API can change this switch between two
            // requests.
            if (call.vault->externalSharingDisabled) {
                return ReplyError(call, 403, 0, "external sharing is off for this vault"), true;
            }
            const Item* item = state.FindItem(vaultId, input.serviceitem_id());
            if (!item || item->Current().deleted()) {
                return ReplyError(call, 404, 0, "no such item"), true;
            }
            kavora::ExternalShare share;
            share.set_id(state.NextId());
            share.set_service_id(vaultId);
            share.set_serviceitem_id(input.serviceitem_id());
            share.set_link_id(RandomHex(10));
            share.set_downloads(0);
            // A 0 for the limit or the expiry leaves the field unset in the stored share.
            if (input.max_downloads() != 0)
                share.set_max_downloads(input.max_downloads());
            if (input.expires_at() != 0)
                share.set_expires_at(input.expires_at());
            share.set_created_at(uint64_t(state.Now()));
            share.set_updated_at(uint64_t(state.Now()));
            share.set_file_name(item->Current().name());
            state.shares[share.id()] = share;
            state.Save(share);
            ReplyMessage(call, 200, share);
            return true;
        }
        const auto id = IdPart(call, 1);
        if (parts.size() != 2 || !id)
            return false;
        std::lock_guard lock(state.mutex);
        const auto it = state.shares.find(*id);
        // Shares of all vaults sit in one map keyed by id alone. Another vault's share is
        // therefore answered as if it did not exist.
        if (it == state.shares.end() || it->second.service_id() != vaultId) {
            return ReplyError(call, 404, 0, "no such share"), true;
        }
        if (method == "GET") {
            ReplyMessage(call, 200, it->second);
            return true;
        }
        if (method == "DELETE") {
            state.EraseShare(*id);
            ReplyText(call, 200, "");
            return true;
        }
        return false;
    }
    if (head == "invites" && method == "POST" && parts.size() == 1) {
        kavora::ShareInviteInput input;
        if (!ReadMessage(call, &input))
            return true;
        std::lock_guard lock(state.mutex);
        const Item* item = state.FindItem(vaultId, input.serviceitem_id());
        if (!item || item->Current().deleted())
            return ReplyError(call, 404, 0, "no such item"), true;
        // emails(0) below needs at least one address in the list.
        if (input.emails_size() == 0)
            return ReplyError(call, 400, 0, "no recipient"), true;
        kavora::ShareInvite invite;
        invite.set_id(state.NextId());
        invite.set_serviceitem_id(input.serviceitem_id());
        invite.set_sender_id(uint64_t(call.token->userId));
        invite.set_created_at(uint64_t(state.Now()));
        invite.set_serviceitem_name(item->Current().name());
        // A folder is sent as 1 and anything else as 0.
        invite.set_serviceitem_type(item->Current().type() == kavora::FOLDER
                                        ? kavora::ServiceItemType(1)
                                        : kavora::ServiceItemType(0));
        invite.set_recipient_email(input.emails(0));
        state.invites[invite.id()] = invite;
        state.Save(invite);
        ReplyMessage(call, 200, invite);
        return true;
    }
    if (head == "contributors" && method == "DELETE" && parts.size() == 1) {
        const auto id = ParseDecimal(QueryParam(call, "serviceitem_id"));
        std::lock_guard lock(state.mutex);
        Item* item = id ? state.FindItem(vaultId, *id) : nullptr;
        if (!item || item->Current().deleted() || !item->Current().shared()) {
            return ReplyError(call, 404, 0, "no such shared item"), true;
        }
        // Works on a copy and commits it as a new DELETED revision with the last blob, so the item
        // itself is not erased from the state.
        kavora::ServiceItem meta = item->Current();
        meta.set_deleted(true);
        state.Commit(vaultId, meta, kavora::DELETED, item->revisions.back().blob);
        ReplyText(call, 200, "");
        return true;
    }
    if (head == "notifications" && method == "GET" && parts.size() == 1) {
        const std::string start = QueryParam(call, "start_time");
        // An empty or unreadable start_time becomes 0 and lists everything. The bound is
        // inclusive: a notification created at 100 is returned for start_time=100.
        const uint64_t since = start.empty() ? 0 : ParseDecimal(start).value_or(0);
        std::lock_guard lock(state.mutex);
        kavora::NotificationList list;
        for (const auto& [id, notification] : state.notifications) {
            if (notification.service_id() == vaultId && notification.created_at() >= since) {
                *list.add_notifications() = notification;
            }
        }
        ReplyMessage(call, 200, list);
        return true;
    }
    return false;
}

}  // namespace testbed
