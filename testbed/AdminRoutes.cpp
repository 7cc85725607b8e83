// The admin API: accounts and vaults, the clock, fault scripting, the request
// log, changes made as another device would make them, notifications and
// publications by hand. Answers are `key=value` lines (the log has its own
// lines); it serves tests on loopback and takes no token.
#include <httplib.h>

#include <algorithm>
#include <filesystem>

#include "testbed/Codec.h"
#include "testbed/Server.h"
#include "testbed/proxy/ForwardProxy.h"
#include "testbed/push/PushFeed.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {

// Gives tests the calls to set up and watch the server: one chain of checks on the second path
// part and the method, where the first match replies and returns. Branches that touch accounts,
// vaults, items or notifications take state.mutex themselves, while the faults, the logs and the
// push feed are reached without it. Item changes by path come last: the path is split into names,
// the names are resolved to ids from the root down, and the result is committed as a new revision.
// Helpers that are given the State expect the caller to hold the lock.
std::string Line(const std::string& key, const std::string& value) {
    return key + "=" + value + "\n";
}

// Text that is no decimal number gives the fallback just as a missing value does: quota=abc yields
// the default quota and no error. A branch that must refuse bad text has to call ParseDecimal
// itself, as the clock does.
uint64_t Number(const Call& call, const char* key, uint64_t fallback) {
    const std::string text = QueryParam(call, key);
    return text.empty() ? fallback : ParseDecimal(text).value_or(fallback);
}

// Splits "/a/b" into its names; empty for the root; nullopt for a name that
// would climb out of the vault.
std::optional<std::vector<std::string>> PathNames(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < path.size()) {
        const size_t end = path.find('/', start);
        // For the last name end is npos, and passing it on as the length takes the rest of the
        // text.
        const std::string name = path.substr(start, end == std::string::npos ? end : end - start);
        start = end == std::string::npos ? path.size() : end + 1;
        // Leading, doubled and trailing slashes give empty names, which are dropped: "/a//b/"
        // becomes a and b. An empty path gives an empty list, which stands for the root.
        if (name.empty())
            continue;
        if (!IsSafeName(name))
            return std::nullopt;
        names.push_back(name);
    }
    return names;
}

// The id of the live item at a path (0 for the root), or nullopt.
std::optional<uint64_t> Lookup(State& state, uint64_t vaultId,
                               const std::vector<std::string>& names) {
    // Starts at the root, so an empty list of names returns 0. The optional still holds a value
    // then; callers must test the optional and not the number.
    uint64_t id = 0;
    for (const std::string& name : names) {
        const Item* child = state.FindLiveChild(vaultId, id, name);
        if (!child)
            return std::nullopt;
        id = child->Current().id();
    }
    return id;
}

// Makes the folders of a path that are missing; the id of the last one.
std::optional<uint64_t> MakeFolders(State& state, uint64_t vaultId,
                                    const std::vector<std::string>& names, bool shared) {
    uint64_t id = 0;
    for (const std::string& name : names) {
        const Item* child = state.FindLiveChild(vaultId, id, name);
        // This can only happen before anything was made: once one folder is missing, the new one
        // has no children, so all names after it are made as well. A refusal therefore leaves no
        // half-built path behind.
        if (child && child->Current().type() != kavora::FOLDER)
            return std::nullopt;
        if (!child) {
            kavora::ServiceItem meta;
            meta.set_type(kavora::FOLDER);
            meta.set_name(name);
            meta.set_parent_serviceitem_id(id);
            meta.set_deleted(false);
            meta.set_size(0);
            // Applies just to the folders made here. With /a present, making /a/b/c with shared
            // set marks b and c and leaves a as it was.
            meta.set_shared(shared);
            id = state.Commit(vaultId, meta, kavora::CREATED, "").id();
        } else {
            id = child->Current().id();
        }
    }
    return id;
}

std::string ItemLines(const kavora::ServiceItem& meta) {
    return Line("id", std::to_string(meta.id())) +
           Line("revision", std::to_string(meta.revision())) + Line("path", meta.path()) +
           Line("hash", meta.hash()) + Line("size", std::to_string(meta.size()));
}

std::string LogText(const std::vector<LogEntry>& entries) {
    std::string text;
    for (const LogEntry& e : entries) {
        // One line per request, with its headers below it on lines that begin with a tab: > marks
        // those of the request and < those of the response.
        text += std::to_string(e.seq) + "\t" + e.connection + "\t" + e.method + "\t" + e.target +
                "\t" + std::to_string(e.status) + "\n";
        for (const auto& [k, v] : e.requestHeaders) text += "\t>" + k + ": " + v + "\n";
        for (const auto& [k, v] : e.responseHeaders) text += "\t<" + k + ": " + v + "\n";
    }
    return text;
}

}  // namespace

// The path's second part picks the call. Replies return nothing, so the branches can end with a
// return of the reply call.
void Testbed::RouteAdmin(Call& call) {
    const std::string& method = call.req.method;
    const std::string what = call.parts.size() >= 2 ? call.parts[1] : "";

    if (what == "state" && method == "GET")
        return ReplyText(call, 200, EndpointText());

    if (what == "clock" && method == "POST") {
        std::lock_guard lock(state.mutex);
        const std::string advance = QueryParam(call, "advance");
        const auto seconds = ParseDecimal(advance);
        // Text that is present but no number is refused. An empty value moves the clock by 0
        // seconds, which makes the call a plain way to read the time.
        if (!advance.empty() && !seconds)
            return ReplyError(call, 400, 0, "bad advance");
        state.AdvanceClock(int64_t(seconds.value_or(0)));
        return ReplyText(call, 200, Line("now", std::to_string(state.Now())));
    }

    if (what == "accounts" && method == "POST") {
        const std::string name = QueryParam(call, "name");
        if (name.empty())
            return ReplyError(call, 400, 0, "an account needs a name");
        // Held from the check of the name until the account is added, so two requests for one name
        // cannot both pass.
        std::lock_guard lock(state.mutex);
        if (state.FindAccountByName(name))
            return ReplyError(call, 409, 0, "the name is taken");
        const std::string password = QueryParam(call, "password");
        Account& account = state.AddAccount(name, name + "@example.test",
                                            password.empty() ? "password" : password);
        // A new account gets a personal vault and a sign-in token at once, so a test can start
        // without further calls.
        const Vault& vault =
            state.AddVault(account.userId, "Personal", Number(call, "quota", 10ull << 30), false);
        return ReplyText(
            call, 200,
            Line("user_id", std::to_string(account.userId)) +
                Line("vault_id", std::to_string(vault.id)) +
                Line("signin_token", state.IssueToken(TokenKind::SignIn, account.userId, 0, "")));
    }
    if (what == "accounts" && method == "PUT") {
        std::lock_guard lock(state.mutex);
        Account* account = state.FindAccount(int64_t(Number(call, "user", 0)));
        if (!account)
            return ReplyError(call, 404, 0, "no such account");
        // The present value is the fallback, so a parameter that is left out changes nothing.
        account->hasTeamInvite = Number(call, "team_invite", account->hasTeamInvite) != 0;
        // Any number is stored, but FillUser reports only 1 to 3; setting 0 takes the status out
        // of the user's answer.
        account->resolutionPending =
            int(Number(call, "resolution", uint64_t(account->resolutionPending)));
        state.Save(*account);
        return ReplyText(call, 200, Line("user_id", std::to_string(account->userId)));
    }
    if (what == "tokens" && method == "POST") {
        std::lock_guard lock(state.mutex);
        Account* account = state.FindAccount(int64_t(Number(call, "user", 0)));
        if (!account)
            return ReplyError(call, 404, 0, "no such account");
        const uint64_t vaultId = Number(call, "vault", 0);
        // No vault, or vault=0, asks for a sign-in token. Otherwise the vault must belong to the
        // account, the same rule Bind keeps, but no endpoint record is made here.
        if (vaultId != 0) {
            Vault* vault = state.FindVault(vaultId);
            if (!vault || vault->ownerId != account->userId) {
                return ReplyError(call, 404, 0, "no such vault");
            }
            return ReplyText(
                call, 200,
                Line("token", state.IssueToken(TokenKind::Vault, account->userId, vaultId,
                                               QueryParam(call, "endpoint"))));
        }
        return ReplyText(
            call, 200, Line("token", state.IssueToken(TokenKind::SignIn, account->userId, 0, "")));
    }
    if (what == "vaults" && method == "POST") {
        std::lock_guard lock(state.mutex);
        Account* account = state.FindAccount(int64_t(Number(call, "user", 0)));
        if (!account)
            return ReplyError(call, 404, 0, "no such account");
        const std::string name = QueryParam(call, "name");
        const Vault& vault =
            state.AddVault(account->userId, name.empty() ? "Vault" : name,
                           Number(call, "quota", 10ull << 30), QueryParam(call, "team") == "1");
        // The user channel's name carries the account's id, not a vault's: a new vault for user 12
        // is announced as kav-12. The lock is still held here, and Queue is used, not Publish.
        Queue(kUserChannel, "kav-" + std::to_string(account->userId), 0);
        return ReplyText(call, 200, Line("vault_id", std::to_string(vault.id)));
    }
    if (what == "vaults" && method == "PUT") {
        std::lock_guard lock(state.mutex);
        Vault* vault = state.FindVault(Number(call, "vault", 0));
        if (!vault)
            return ReplyError(call, 404, 0, "no such vault");
        vault->quotaBytes = Number(call, "quota", vault->quotaBytes);
        // 0 lifts the block, 430 makes the vault count as deleted in the user's list, and other
        // values are what Bind then answers with.
        vault->blockedStatus = int(Number(call, "blocked", uint64_t(vault->blockedStatus)));
        // The stored bool serves as a fallback of 0 or 1, and the comparison turns the number back
        // into a bool.
        vault->desktopSyncDisabled =
            Number(call, "desktop_sync_disabled", vault->desktopSyncDisabled) != 0;
        vault->externalSharingDisabled =
            Number(call, "external_sharing_disabled", vault->externalSharingDisabled) != 0;
        state.Save(*vault);
        return ReplyText(call, 200,
                         Line("vault_id", std::to_string(vault->id)) +
                             Line("used", std::to_string(state.UsedBytes(vault->id))));
    }

    if (what == "faults" && method == "POST") {
        Fault fault;
        const auto kind = FaultKindFromName(QueryParam(call, "kind"));
        if (!kind)
            return ReplyError(call, 400, 0, "unknown fault kind");
        fault.kind = *kind;
        fault.method = QueryParam(call, "method");
        fault.pathPrefix = QueryParam(call, "path");
        fault.endpoint = QueryParam(call, "endpoint");
        // Without further parameters a fault applies once, skips nothing and uses status 500.
        fault.count = uint32_t(Number(call, "count", 1));
        fault.skip = uint32_t(Number(call, "skip", 0));
        fault.status = int(Number(call, "status", 500));
        fault.minor = int(Number(call, "minor", 0));
        fault.location = QueryParam(call, "location");
        // A count of 0 and a status outside 100 to 599 are refused before the fault is added.
        if (fault.count == 0 || fault.status < 100 || fault.status > 599) {
            return ReplyError(call, 400, 0, "bad count or status");
        }
        // Only this kind reads the request's body, up to 64 MiB (67108864 bytes). It is parsed
        // just to check it; the fault keeps the raw bytes.
        if (fault.kind == FaultKind::ExtraEntries) {
            kavora::ServiceItemRevisionList revisions;
            if (!ReadBody(call, size_t(64) << 20, &fault.body))
                return;
            if (!revisions.ParseFromString(fault.body))
                return ReplyError(call, 400, 0, "the body is no list of revisions");
        }
        return ReplyText(call, 200, Line("id", std::to_string(faults.Add(fault))));
    }
    if (what == "faults" && method == "GET") {
        std::string text;
        for (const Fault& f : faults.List()) {
            text += std::to_string(f.id) + "\t" + FaultKindName(f.kind) + "\t" + f.method + "\t" +
                    f.pathPrefix + "\tskip=" + std::to_string(f.skip) +
                    "\tcount=" + std::to_string(f.count) + "\n";
        }
        return ReplyText(call, 200, text);
    }
    if (what == "faults" && method == "DELETE") {
        faults.Clear(QueryParam(call, "endpoint"));
        return ReplyText(call, 200, "");
    }
    if (what == "release" && method == "POST") {
        return ReplyText(
            call, 200,
            Line("released", std::to_string(faults.Release(QueryParam(call, "endpoint")))));
    }
    if (what == "held" && method == "GET") {
        return ReplyText(call, 200,
                         Line("held", std::to_string(faults.Held(QueryParam(call, "endpoint")))));
    }
    if (what == "log" && method == "GET") {
        // Without since the log is asked for from 0.
        return ReplyText(call, 200, LogText(log.Since(Number(call, "since", 0))));
    }
    if (what == "log" && method == "DELETE") {
        log.Clear();
        return ReplyText(call, 200, "");
    }
    if (what == "proxylog" && method == "GET") {
        std::string text;
        for (const ProxyLogEntry& e : proxy_->Log()) {
            text +=
                e.method + "\t" + e.target + "\t" + e.user + "\t" + std::to_string(e.status) + "\n";
        }
        return ReplyText(call, 200, text);
    }

    if (what == "publish" && method == "POST") {
        const uint64_t vaultId = Number(call, "vault", 0);
        const std::string name = QueryParam(call, "name");
        // The vault is not looked up, so a publication can name one that does not exist. With
        // vault=7 and no name it goes out as kav-7. No state lock is held around Publish.
        Publish(uint32_t(Number(call, "channel", kFileUpdateChannel)),
                name.empty() ? "kav-" + std::to_string(vaultId) : name, vaultId,
                QueryParam(call, "endpoint"));
        return ReplyText(call, 200, "");
    }
    if (what == "push" && method == "GET") {
        std::string text;
        for (const PushFeed::Registration& r : push_->Registrations()) {
            text +=
                std::to_string(r.channel) + "\t" + r.name + "\t" + std::to_string(r.count) + "\n";
        }
        return ReplyText(call, 200, text);
    }
    if (what == "push" && method == "DELETE") {
        const size_t dropped = push_->DropHolders(QueryParam(call, "name"));
        return ReplyText(call, 200, "dropped=" + std::to_string(dropped) + "\n");
    }
    if (what == "notifications" && method == "POST") {
        std::lock_guard lock(state.mutex);
        const uint64_t vaultId = Number(call, "vault", 0);
        if (!state.FindVault(vaultId))
            return ReplyError(call, 404, 0, "no such vault");
        kavora::Notification n;
        n.set_id(state.NextId());
        n.set_service_id(vaultId);
        n.set_type(kavora::NotificationType(Number(call, "type", kavora::GENERAL_SYNC)));
        n.set_text(QueryParam(call, "text"));
        // Uses the state's clock, so moving the clock decides which notifications a later
        // start_time lets through.
        n.set_created_at(uint64_t(state.Now()));
        n.set_vepo_channel(kNotificationChannel);
        // Stored and saved before it is announced, so that a client that is told about it and asks
        // for the list finds it there.
        state.notifications[n.id()] = n;
        state.Save(n);
        Queue(kNotificationChannel, "kav-" + std::to_string(vaultId), vaultId);
        return ReplyText(call, 200, Line("id", std::to_string(n.id())));
    }

    // Every live item of a vault, for checkers that compare trees:
    // "path\tfile|folder\tsize\tsha256 hex" per line, sorted by path.
    if (what == "tree" && method == "GET") {
        const uint64_t vaultId = Number(call, "vault", 0);
        std::lock_guard lock(state.mutex);
        if (!state.FindVault(vaultId))
            return ReplyError(call, 404, 0, "no such vault");
        std::vector<std::string> lines;
        for (uint64_t id : state.ItemsOf(vaultId)) {
            const Item* item = state.FindItem(vaultId, id);
            // Passes over the root, items without a revision and deleted ones; Current is called
            // only after the revisions are known not to be empty.
            if (id == 0 || !item || item->revisions.empty() || item->Current().deleted())
                continue;
            const std::string path = state.PathOf(vaultId, id);
            if (path.empty())
                continue;
            const bool folder = item->Current().type() != kavora::FILE;
            // A folder reports size 0 and an empty hash, so its line ends with a tab.
            lines.push_back(path + "\t" + (folder ? "folder" : "file") + "\t" +
                            std::to_string(folder ? 0 : item->Current().size()) + "\t" +
                            (folder ? std::string() : item->revisions.back().blob));
        }
        // Whole lines are compared, but the tab after the path sorts below a slash, so /a comes
        // before /a/b.
        std::sort(lines.begin(), lines.end());
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return ReplyText(call, 200, text);
    }

    // Changes as another device makes them: items by path.
    if (what != "files" && what != "folders" && what != "items") {
        return ReplyError(call, 404, 0, "no such admin call");
    }
    const uint64_t vaultId = Number(call, "vault", 0);
    const auto names = PathNames(QueryParam(call, "path"));
    // The root is refused too: an empty list has no last name, and both the end() - 1 and the
    // back() below need one.
    if (!names || names->empty())
        return ReplyError(call, 400, 0, "bad path");
    std::vector<std::string> parentNames(names->begin(), names->end() - 1);
    const std::string& leaf = names->back();

    if (what == "files" && (method == "PUT" || method == "POST")) {
        std::string body;
        if (!ReadBody(call, size_t(1) << 30, &body))
            return;
        // The body, up to 1 GiB, is written and hashed before the lock is taken, so other requests
        // are not held up by the file work.
        const std::string temp = state.TempPath();
        {
            std::FILE* f = std::fopen(temp.c_str(), "wb");
            const bool ok = f && std::fwrite(body.data(), 1, body.size(), f) == body.size();
            // Closes the file even after a short write. Without a file the test stops before
            // fclose is reached.
            if (!f || std::fclose(f) != 0 || !ok)
                return ReplyError(call, 500, 0, "cannot store");
        }
        uint64_t size = 0;
        const std::string hex = FileSha256(temp, &size);
        std::lock_guard lock(state.mutex);
        if (!state.FindVault(vaultId))
            return ReplyError(call, 404, 0, "no such vault");
        // Missing parent folders are made on the way and are not shared. A file where a folder is
        // needed gives 409.
        const auto parent = MakeFolders(state, vaultId, parentNames, false);
        if (!parent)
            return ReplyError(call, 409, 0, "a file is in the way");
        Item* existing = state.FindLiveChild(vaultId, *parent, leaf);
        if (existing && existing->Current().type() != kavora::FILE) {
            return ReplyError(call, 409, 0, "a folder is in the way");
        }
        // The content is put in place under its hash before the commit, so the new revision does
        // not name a blob that is not there.
        if (!state.AdoptBlob(temp, hex))
            return ReplyError(call, 500, 0, "cannot store");
        kavora::ServiceItem meta;
        // Starting from the current record keeps the item's id and its other fields, so an upload
        // to an existing path becomes a further revision of the same item.
        if (existing)
            meta = existing->Current();
        meta.set_type(kavora::FILE);
        meta.set_name(leaf);
        meta.set_parent_serviceitem_id(*parent);
        meta.set_size(size);
        meta.set_deleted(false);
        // Without modtime the file is dated with the state's clock.
        meta.set_os_updated_at(Number(call, "modtime", uint64_t(state.Now())));
        return ReplyText(call, 200,
                         ItemLines(state.Commit(
                             vaultId, meta, existing ? kavora::UPDATED : kavora::CREATED, hex)));
    }
    // Held for all the branches below, so the looked-up ids and the item pointer stay valid until
    // the commit.
    std::lock_guard lock(state.mutex);
    if (!state.FindVault(vaultId))
        return ReplyError(call, 404, 0, "no such vault");
    if (what == "folders" && method == "POST") {
        // MakeFolders would quietly return the id of a folder that is already there, so the
        // conflict has to be found first. Any live item at the path counts, a file as well.
        if (Lookup(state, vaultId, *names))
            return ReplyError(call, 409, 0, "exists");
        const auto id = MakeFolders(state, vaultId, *names, QueryParam(call, "shared") == "1");
        if (!id)
            return ReplyError(call, 409, 0, "a file is in the way");
        return ReplyText(call, 200, ItemLines(state.Fresh(*state.FindItem(vaultId, *id))));
    }
    const auto id = Lookup(state, vaultId, *names);
    if (!id)
        return ReplyError(call, 404, 0, "no such item");
    Item* item = state.FindItem(vaultId, *id);
    if (what == "items" && method == "DELETE") {
        // The list grows while it is walked, so it is indexed and not iterated. If 5 holds 6 and
        // 7, and 6 holds 8, the order becomes 5, 6, 7, 8.
        std::vector<uint64_t> order{*id};
        // Children before their folder, as a device deletes them.
        for (size_t i = 0; i < order.size(); ++i) {
            for (uint64_t child : state.ItemsOf(vaultId)) {
                const Item* c = state.FindItem(vaultId, child);
                if (!c->Current().deleted() && c->Current().parent_serviceitem_id() == order[i]) {
                    order.push_back(child);
                }
            }
        }
        // Walked backwards, the example above deletes 8, 7, 6 and then 5. Each item gets its own
        // DELETED revision and keeps its last blob.
        for (auto it = order.rbegin(); it != order.rend(); ++it) {
            Item* victim = state.FindItem(vaultId, *it);
            kavora::ServiceItem meta = victim->Current();
            meta.set_deleted(true);
            state.Commit(vaultId, meta, kavora::DELETED, victim->revisions.back().blob);
        }
        // The count includes the named item itself, so deleting an empty folder answers 1.
        return ReplyText(call, 200, Line("deleted", std::to_string(order.size())));
    }
    if (what == "items" && method == "PUT") {
        // ?name= renames, ?to=/folder moves, both do both.
        kavora::ServiceItem meta = item->Current();
        const std::string newName = QueryParam(call, "name");
        uint64_t parent = meta.parent_serviceitem_id();
        // Presence is tested, not emptiness, because an empty to has a meaning of its own: it
        // resolves to 0, the root.
        if (call.req.has_param("to")) {
            const auto to = PathNames(QueryParam(call, "to"));
            // A bad path and a missing folder both end as nullopt and share the 404 below.
            const auto folder = to ? Lookup(state, vaultId, *to) : std::nullopt;
            if (!folder || !state.IsLiveFolder(vaultId, *folder)) {
                return ReplyError(call, 404, 0, "no such target folder");
            }
            // Moving a folder below itself would close a loop in the parent ids and cut it off
            // from the root.
            if (state.IsInside(vaultId, *folder, *id))
                return ReplyError(call, 403, 0, "into itself");
            parent = *folder;
        }
        if (!newName.empty() && !IsSafeName(newName))
            return ReplyError(call, 400, 0, "bad name");
        const std::string name = newName.empty() ? meta.name() : newName;
        // A call that changes neither name nor parent finds the item itself and gets 409. Past
        // this point at least one of moved and renamed is true.
        if (state.FindLiveChild(vaultId, parent, name))
            return ReplyError(call, 409, 0, "taken");
        const bool moved = parent != meta.parent_serviceitem_id();
        const bool renamed = name != meta.name();
        meta.set_name(name);
        meta.set_parent_serviceitem_id(parent);
        // Both changes give MOVE_RENAMED and a move alone gives MOVED; what remains is a plain
        // rename, since the case of no change was refused above.
        const kavora::ChangeType change =
            moved && renamed ? kavora::MOVE_RENAMED : (moved ? kavora::MOVED : kavora::RENAMED);
        return ReplyText(
            call, 200, ItemLines(state.Commit(vaultId, meta, change, item->revisions.back().blob)));
    }
    // Reached when the item exists but the method does not fit, such as GET on items.
    ReplyError(call, 404, 0, "no such admin call");
}

}  // namespace testbed
