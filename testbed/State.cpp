/*
 * Keeps the testbed's accounts, vaults, tokens, items and other records in memory, backs them with
 * an index database, and stores file contents as files named by their hash. Open must come first:
 * it prepares the folders, opens the index and has Load rebuild the in-memory maps from it.
 * Lookups are then answered from memory, while changes update memory and write the matching index
 * record. Item changes go through Commit, which appends a revision and a numbered change and keeps
 * the name lookup and used-byte totals in step through Tally. The functions here take no lock
 * themselves, so callers sharing a State between threads must serialize their calls.
 */
#include "testbed/State.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "testbed/Codec.h"
#include "testbed/Wire.h"

namespace fs = std::filesystem;

namespace testbed {

namespace {
using Fields = std::map<std::string, std::string>;

// Writes one key=value line per field. Nothing is escaped, so Decode relies on the newline as the
// end of a value.
std::string Encode(const Fields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) out += key + "=" + value + "\n";
    return out;
}

Fields Decode(const std::string& text) {
    Fields fields;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The split is at the first '=', so a value may contain more of them: "name=a=b" gives
        // name the value "a=b". Lines without '=' are skipped.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// A missing field and text that does not start with a number both read as 0, so a record lacking a
// field still loads.
int64_t Int(const Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    if (it == fields.end())
        return 0;
    return std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string Text(const Fields& fields, const std::string& key) {
    const auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// Twenty digits hold the largest 64-bit value, so the text order of padded keys equals their
// numeric order: 9 sorts before 10, which plain "9" and "10" would not.
std::string Padded(uint64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%020llu", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Each byte becomes two digits, high half first: 0xAF gives "af", and 16 bytes give 32 characters.
std::string RandomHex(size_t bytes) {
    std::vector<uint8_t> raw(bytes);
    RAND_bytes(raw.data(), int(raw.size()));
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : raw) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

namespace {
// The longest parent chain followed; deeper chains are treated as broken.
constexpr int kMaxDepth = 4096;
}  // namespace

bool State::Open(const std::string& folder, std::string* error) {
    folder_ = folder;
    std::error_code ec;
    // The empty name stands for the folder itself, which is created along with its subfolders.
    // Folders that exist already are no error.
    for (const char* sub : {"", "blobs", "tmp", "logs"}) {
        fs::create_directories(fs::path(folder) / sub, ec);
        if (ec) {
            *error = "cannot create " + (fs::path(folder) / sub).string() + ": " + ec.message();
            return false;
        }
    }
    // Half-written uploads of an earlier run are of no use.
    for (const auto& entry : fs::directory_iterator(fs::path(folder) / "tmp", ec)) {
        // Files starting with "upload-" stay, because Load measures them to learn how far a
        // resumable upload got. The rest, such as the "part-" files of TempPath, is removed.
        if (entry.path().filename().string().rfind("upload-", 0) != 0)
            fs::remove(entry.path(), ec);
    }
    if (!index_.Open((fs::path(folder) / "index.db").string(), error))
        return false;
    // Load runs after the cleanup and needs the open index; it fills the maps that the other
    // methods read.
    Load();
    return true;
}

void State::Load() {
    // A key that is absent from the index leaves its member at the initial value, as on the first
    // run with a new folder.
    index_.Load("meta", [&](const std::string& key, const std::string& value) {
        const int64_t number = std::strtoll(value.c_str(), nullptr, 10);
        if (key == "clock_offset")
            clockOffsetS_ = number;
        if (key == "next_id")
            nextId_ = uint64_t(number);
        if (key == "seq")
            seq_ = uint64_t(number);
        if (key == "token_lifetime")
            tokenLifetimeS = number;
    });
    index_.Load("account", [&](const std::string&, const std::string& value) {
        const Fields f = Decode(value);
        Account a;
        a.userId = Int(f, "id");
        a.name = Text(f, "name");
        a.email = Text(f, "email");
        a.password = Text(f, "password");
        a.hasTeamInvite = Int(f, "team_invite") != 0;
        a.resolutionPending = int(Int(f, "resolution"));
        accounts_[a.userId] = a;
    });
    index_.Load("vault", [&](const std::string&, const std::string& value) {
        const Fields f = Decode(value);
        Vault v;
        v.id = uint64_t(Int(f, "id"));
        v.ownerId = Int(f, "owner");
        v.name = Text(f, "name");
        v.team = Int(f, "team") != 0;
        v.quotaBytes = uint64_t(Int(f, "quota"));
        v.blockedStatus = int(Int(f, "blocked"));
        v.desktopSyncDisabled = Int(f, "desktop_sync_disabled") != 0;
        v.externalSharingDisabled = Int(f, "external_sharing_disabled") != 0;
        vaults_[v.id] = v;
    });
    index_.Load("token", [&](const std::string&, const std::string& value) {
        const Fields f = Decode(value);
        Token t;
        t.value = Text(f, "value");
        t.kind = TokenKind(Int(f, "kind"));
        t.userId = Int(f, "user");
        t.vaultId = uint64_t(Int(f, "vault"));
        t.endpointGuid = Text(f, "endpoint");
        t.issuedAt = Int(f, "issued");
        t.expiresAt = Int(f, "expires");
        t.renewedBy = Text(f, "renewed_by");
        tokens_[t.value] = t;
    });
    index_.Load("revision", [&](const std::string&, const std::string& value) {
        Revision r;
        // A record that does not parse is skipped, and loading goes on with the next one.
        if (!r.meta.ParseFromString(value))
            return;
        // The content name is not saved as a field of its own: it is derived again from the hash
        // that Commit put in the record. Revisions that are not files keep an empty one.
        if (r.meta.type() == kavora::FILE)
            r.blob = HashHex(r.meta.hash());
        // Revisions are appended in the order the index delivers them, which must be ascending
        // because Commit numbers the next one from the count.
        items_[r.meta.id()].revisions.push_back(std::move(r));
    });
    // This waits until all revisions are in, so that each item counts once, with its current
    // revision. Tallying inside the loop above would add the sizes of superseded revisions too.
    for (const auto& [id, item] : items_) Tally(item.Current(), true);
    index_.Load("change", [&](const std::string& key, const std::string& value) {
        Change c;
        // The sequence number is only in the key, not in the record. Base 10 is given explicitly,
        // so the leading zeros of the padded key do no harm.
        c.seq = uint64_t(std::strtoull(key.c_str(), nullptr, 10));
        if (!c.revision.ParseFromString(value))
            return;
        c.vaultId = c.revision.service_id();
        // ChangesSince searches this list by bisection, so it must stay in ascending order of seq.
        changes_.push_back(std::move(c));
    });
    index_.Load("endpoint", [&](const std::string&, const std::string& value) {
        kavora::Endpoint e;
        if (e.ParseFromString(value))
            endpoints[{e.service_id(), e.guid()}] = e;
    });
    index_.Load("share", [&](const std::string&, const std::string& value) {
        kavora::ExternalShare s;
        if (s.ParseFromString(value))
            shares[s.id()] = s;
    });
    index_.Load("invite", [&](const std::string&, const std::string& value) {
        kavora::ShareInvite i;
        if (i.ParseFromString(value))
            invites[i.id()] = i;
    });
    index_.Load("notification", [&](const std::string&, const std::string& value) {
        kavora::Notification n;
        if (n.ParseFromString(value))
            notifications[n.id()] = n;
    });
    index_.Load("upload", [&](const std::string&, const std::string& value) {
        const Fields f = Decode(value);
        Upload u;
        u.id = Text(f, "id");
        u.vaultId = uint64_t(Int(f, "vault"));
        u.parentId = uint64_t(Int(f, "parent"));
        u.name = Text(f, "name");
        u.size = uint64_t(Int(f, "size"));
        u.hashHex = Text(f, "hash");
        u.endpointGuid = Text(f, "endpoint");
        std::error_code ec;
        // The progress of an upload is not in its record but is taken from the size of its file,
        // so it matches what is on disk. If the file is missing, the upload starts again at 0.
        const auto bytes = fs::file_size(UploadPath(u.id), ec);
        u.stored = ec ? 0 : bytes;
        uploads[u.id] = u;
    });
}

void State::SaveMeta() {
    index_.Put("meta", "clock_offset", std::to_string(clockOffsetS_));
    index_.Put("meta", "next_id", std::to_string(nextId_));
    index_.Put("meta", "seq", std::to_string(seq_));
    index_.Put("meta", "token_lifetime", std::to_string(tokenLifetimeS));
}

// Token lifetimes and item timestamps all use this shifted clock. With an offset of 3600, a token
// that has 3600 seconds left by the system clock is already expired.
int64_t State::Now() const {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clockOffsetS_;
}

// Offsets add up over calls and are saved, so the shift survives a restart. A negative value moves
// the clock back.
void State::AdvanceClock(int64_t seconds) {
    clockOffsetS_ += seconds;
    SaveMeta();
}

// For callers without a batch of their own: the advanced counter is queued alone.
uint64_t State::NextId() {
    Index::Batch batch;
    const uint64_t id = NextId(batch);
    index_.Queue(std::move(batch));
    return id;
}

// Puts the advanced counter in the caller's batch, so it is written together with the record that
// uses the id. Handing out 41 stores 42, the next free id, and a restart continues from there.
uint64_t State::NextId(Index::Batch& batch) {
    const uint64_t id = nextId_++;
    batch.Put("meta", "next_id", std::to_string(nextId_));
    return id;
}

Account& State::AddAccount(const std::string& name, const std::string& email,
                           const std::string& password) {
    Account a;
    a.userId = int64_t(NextId());
    a.name = name;
    a.email = email;
    a.password = password;
    Save(a);
    // The reference is to the account held in memory. Later changes made through it reach the
    // index only with another Save.
    return accounts_[a.userId] = a;
}

Account* State::FindAccount(int64_t userId) {
    const auto it = accounts_.find(userId);
    return it == accounts_.end() ? nullptr : &it->second;
}

// A linear scan over the accounts; if several share a name, the first one met is returned.
Account* State::FindAccountByName(const std::string& name) {
    for (auto& [id, account] : accounts_) {
        if (account.name == name)
            return &account;
    }
    return nullptr;
}

// Takes its id from the same counter as accounts and items, so ids do not repeat across these
// kinds. As with accounts, later edits need a Save.
Vault& State::AddVault(int64_t ownerId, const std::string& name, uint64_t quotaBytes, bool team) {
    Vault v;
    v.id = NextId();
    v.ownerId = ownerId;
    v.name = name;
    v.quotaBytes = quotaBytes;
    v.team = team;
    Save(v);
    return vaults_[v.id] = v;
}

Vault* State::FindVault(uint64_t id) {
    const auto it = vaults_.find(id);
    return it == vaults_.end() ? nullptr : &it->second;
}

// The pointers lead to the vaults held in memory, not to copies. A user without vaults gets an
// empty list.
std::vector<Vault*> State::VaultsOf(int64_t userId) {
    std::vector<Vault*> out;
    for (auto& [id, vault] : vaults_) {
        if (vault.ownerId == userId)
            out.push_back(&vault);
    }
    return out;
}

void State::Save(const Account& a) {
    index_.Put("account", Padded(uint64_t(a.userId)),
               Encode({{"id", std::to_string(a.userId)},
                       {"name", a.name},
                       {"email", a.email},
                       {"password", a.password},
                       {"team_invite", a.hasTeamInvite ? "1" : "0"},
                       {"resolution", std::to_string(a.resolutionPending)}}));
}

void State::Save(const Vault& v) {
    index_.Put("vault", Padded(v.id),
               Encode({{"id", std::to_string(v.id)},
                       {"owner", std::to_string(v.ownerId)},
                       {"name", v.name},
                       {"team", v.team ? "1" : "0"},
                       {"quota", std::to_string(v.quotaBytes)},
                       {"blocked", std::to_string(v.blockedStatus)},
                       {"desktop_sync_disabled", v.desktopSyncDisabled ? "1" : "0"},
                       {"external_sharing_disabled", v.externalSharingDisabled ? "1" : "0"}}));
}

// Tokens ------------------------------------------------------------------

std::string State::IssueToken(TokenKind kind, int64_t userId, uint64_t vaultId,
                              const std::string& endpointGuid) {
    Token t;
    // The prefix only tells the kinds apart for a reader; CheckToken compares the stored kind
    // instead. The value is 3 + 32 = 35 characters long.
    t.value = (kind == TokenKind::SignIn ? "st-" : "vt-") + RandomHex(16);
    t.kind = kind;
    t.userId = userId;
    t.vaultId = vaultId;
    t.endpointGuid = endpointGuid;
    t.issuedAt = Now();
    // The lifetime is fixed at issue: changing tokenLifetimeS later affects new tokens only.
    t.expiresAt = t.issuedAt + tokenLifetimeS;
    tokens_[t.value] = t;
    SaveToken(t);
    return t.value;
}

// On success returns the stored token, otherwise null with the reason in `check`, which must not
// be null.
const Token* State::CheckToken(const std::string& value, TokenKind kind, TokenCheck* check) {
    if (value.empty()) {
        *check = TokenCheck::Missing;
        return nullptr;
    }
    const auto it = tokens_.find(value);
    // A token of the other kind is reported as unknown, so a sign-in token cannot stand in for a
    // vault token.
    if (it == tokens_.end() || it->second.kind != kind) {
        *check = TokenCheck::Unknown;
        return nullptr;
    }
    // The expiry second itself counts as expired: with expiresAt 1000, the token is good at 999
    // and refused at 1000. ExpireToken depends on this.
    if (Now() >= it->second.expiresAt) {
        *check = TokenCheck::Expired;
        return nullptr;
    }
    *check = TokenCheck::Ok;
    return &it->second;
}

void State::ExpireToken(const std::string& value) {
    const auto it = tokens_.find(value);
    if (it == tokens_.end())
        return;
    // Setting the expiry to the present is enough, since CheckToken refuses a token from that
    // second on. The record stays, so the answer is Expired rather than Unknown.
    it->second.expiresAt = Now();
    SaveToken(it->second);
}

void State::SaveToken(const Token& t) {
    index_.Put("token", t.value,
               Encode({{"value", t.value},
                       {"kind", std::to_string(int(t.kind))},
                       {"user", std::to_string(t.userId)},
                       {"vault", std::to_string(t.vaultId)},
                       {"endpoint", t.endpointGuid},
                       {"issued", std::to_string(t.issuedAt)},
                       {"expires", std::to_string(t.expiresAt)},
                       {"renewed_by", t.renewedBy}}));
}

// Gives the token a client should use from now on: the same one during the first half of its life,
// then a successor. An unknown value comes back unchanged.
std::string State::RenewedToken(const std::string& value) {
    const auto it = tokens_.find(value);
    if (it == tokens_.end())
        return value;
    Token& token = it->second;
    // A successor that is still valid is handed out again, so repeated requests with the old token
    // do not each create a new one. An expired successor is replaced below.
    if (!token.renewedBy.empty()) {
        const auto next = tokens_.find(token.renewedBy);
        if (next != tokens_.end() && Now() < next->second.expiresAt)
            return token.renewedBy;
    }
    // For a token issued at 1000 that expires at 4600, half the life is 1800 seconds: at 2799 it
    // is kept, at 2800 it is renewed.
    const int64_t halfLife = (token.expiresAt - token.issuedAt) / 2;
    if (Now() < token.issuedAt + halfLife)
        return value;
    const std::string successor =
        IssueToken(token.kind, token.userId, token.vaultId, token.endpointGuid);
    // The old token keeps its own expiry and stays usable until then; only the link to its
    // successor is recorded.
    Token& renewed = tokens_[value];
    renewed.renewedBy = successor;
    SaveToken(renewed);
    return successor;
}

// Items -------------------------------------------------------------------

Item* State::FindItem(uint64_t vaultId, uint64_t id) {
    const auto it = items_.find(id);
    // An item of another vault is treated as not found. Deleted items are still found, so callers
    // that need a live one must check for that.
    if (it == items_.end() || it->second.Current().service_id() != vaultId)
        return nullptr;
    return &it->second;
}

Item* State::FindLiveChild(uint64_t vaultId, uint64_t parentId, const std::string& name) {
    const auto it = liveChildren_.find({vaultId, parentId, name});
    return it == liveChildren_.end() ? nullptr : &items_[it->second];
}

// Adds or takes out one revision's share of the live-name lookup and the used bytes. Each add must
// be matched by a removal with the same metadata before that item changes, or the old name and
// size would linger.
void State::Tally(const kavora::ServiceItem& meta, bool add) {
    // Deleted revisions have no share in either, so committing a deletion just takes out the
    // previous revision.
    if (meta.deleted())
        return;
    const std::tuple<uint64_t, uint64_t, std::string> key{
        meta.service_id(), meta.parent_serviceitem_id(), meta.name()};
    uint64_t& used = usedBytes_[meta.service_id()];
    const uint64_t size = meta.type() == kavora::FILE ? meta.size() : 0;
    if (add) {
        liveChildren_[key] = meta.id();
        used += size;
    } else {
        liveChildren_.erase(key);
        // The total is unsigned, so the subtraction is capped: taking 30 from 10 leaves 0 instead
        // of wrapping to a huge number.
        used -= std::min(used, size);
    }
}

bool State::IsLiveFolder(uint64_t vaultId, uint64_t id) {
    // Id 0 is the root of a vault, which has no item record and always counts as a live folder.
    if (id == 0)
        return true;
    const Item* item = FindItem(vaultId, id);
    return item && item->Current().type() == kavora::FOLDER && !item->Current().deleted();
}

// Climbs from the item to the root, putting each name in front: "b" inside "a" becomes "/b", then
// "/a/b". Id 0 gives "/". An empty result means that a parent is missing or the chain is too long,
// as a cycle would make it.
std::string State::PathOf(uint64_t vaultId, uint64_t id) {
    std::string path;
    for (int depth = 0; id != 0; ++depth) {
        const Item* item = FindItem(vaultId, id);
        if (!item || depth > kMaxDepth)
            return {};
        path = "/" + item->Current().name() + path;
        id = item->Current().parent_serviceitem_id();
    }
    return path.empty() ? "/" : path;
}

// The stored path dates from the item's own last commit. Renaming or moving a folder above it adds
// no revision here, so the path is worked out anew; if that fails, the stored one stays.
kavora::ServiceItem State::Fresh(const Item& item) {
    kavora::ServiceItem meta = item.Current();
    const std::string path = PathOf(meta.service_id(), meta.id());
    if (!path.empty())
        meta.set_path(path);
    return meta;
}

bool State::IsInside(uint64_t vaultId, uint64_t id, uint64_t ancestorId) {
    for (int depth = 0; depth <= kMaxDepth; ++depth) {
        // Tested before the root check, so an item is inside itself, and an ancestor of 0 contains
        // whatever has an intact chain to the root.
        if (id == ancestorId)
            return true;
        if (id == 0)
            return false;
        // A missing parent ends the search with false; only a chain still unfinished after the
        // depth limit reaches the final answer of true.
        const Item* item = FindItem(vaultId, id);
        if (!item)
            return false;
        id = item->Current().parent_serviceitem_id();
    }
    return true;  // a broken chain counts as inside, so that it is refused
}

// Deleted items are included, as they keep their revisions and their vault.
std::vector<uint64_t> State::ItemsOf(uint64_t vaultId) const {
    std::vector<uint64_t> ids;
    for (const auto& [id, item] : items_) {
        if (item.Current().service_id() == vaultId)
            ids.push_back(id);
    }
    return ids;
}

// Stores `meta` as the item's next revision and logs the change. The caller supplies name, parent,
// type, size and the deleted flag, and must have checked them, for example with IsLiveFolder and
// IsInside; nothing is refused here.
const kavora::ServiceItem& State::Commit(uint64_t vaultId, kavora::ServiceItem meta,
                                         kavora::ChangeType change, const std::string& blob) {
    const int64_t now = Now();
    // The revision, its change and the counters are one commit of the index.
    Index::Batch batch;
    // Id 0 marks a new item. Its id is drawn through the batch, so the counter and the first
    // revision are written together.
    if (meta.id() == 0) {
        meta.set_id(NextId(batch));
        meta.set_created_at(uint64_t(now));
    }
    Item& item = items_[meta.id()];
    // The outgoing revision must leave the tally before the new one is appended, while Current()
    // still gives the old name, parent and size.
    if (!item.revisions.empty())
        Tally(item.Current(), false);
    meta.set_service_id(vaultId);
    // Revisions count from 1: an item that has two gets number 3.
    meta.set_revision(uint32_t(item.revisions.size() + 1));
    meta.set_change_type(change);
    meta.set_changed_at(uint64_t(now));
    meta.set_updated_at(uint64_t(now));
    const std::string parentPath = PathOf(vaultId, meta.parent_serviceitem_id());
    // The root's path already is the slash, so it is not joined with another: "x" in the root
    // becomes "/x", not "//x".
    meta.set_path(parentPath == "/" ? "/" + meta.name() : parentPath + "/" + meta.name());
    if (meta.type() == kavora::FILE) {
        meta.set_hash_type(kavora::SHA256);
        meta.set_hash(HashText(blob));
        meta.set_state(kavora::COMPLETE);
    }
    item.revisions.push_back({meta, blob});
    Tally(meta, true);
    // Padding both numbers lets the keys sort by item and then by revision.
    batch.Put("revision", Padded(meta.id()) + "/" + Padded(meta.revision()),
              meta.SerializeAsString());

    // The change carries its own copy of the metadata, so the log still tells what happened after
    // later revisions replace this one.
    Change c;
    c.seq = ++seq_;
    c.vaultId = vaultId;
    kavora::ServiceItemRevision& r = c.revision;
    r.set_serviceitem_id(meta.id());
    r.set_service_id(vaultId);
    r.set_revision(meta.revision());
    r.set_type(meta.type());
    r.set_parent_serviceitem_id(meta.parent_serviceitem_id());
    r.set_name(meta.name());
    r.set_size(meta.size());
    r.set_deleted(meta.deleted());
    r.set_os_updated_at(meta.os_updated_at());
    r.set_change_type(change);
    r.set_changed_at(meta.changed_at());
    r.set_path(meta.path());
    r.set_hash(meta.hash());
    r.set_created_at(meta.created_at());
    r.set_updated_at(meta.updated_at());
    r.set_shared(meta.shared());
    batch.Put("change", Padded(c.seq), r.SerializeAsString());
    // Numbers only grow, so appending keeps the list sorted for ChangesSince. The number was used
    // for the key above, before the change is moved away.
    changes_.push_back(std::move(c));
    batch.Put("meta", "seq", std::to_string(seq_));
    index_.Queue(std::move(batch));
    // Called last, when memory holds the new revision and change and the batch is queued, so a
    // listener asking for changes sees this one. It runs before Commit returns.
    if (onChange)
        onChange(vaultId);
    return item.Current();
}

uint64_t State::UsedBytes(uint64_t vaultId) {
    const auto it = usedBytes_.find(vaultId);
    return it == usedBytes_.end() ? 0 : it->second;
}

std::vector<const Change*> State::ChangesSince(uint64_t vaultId, uint64_t seq) const {
    std::vector<const Change*> out;
    // Finds the first change after `seq`, so a caller passes the last number it has seen: with
    // changes 4, 5, 6 and 7, passing 5 starts at 6. Other vaults share the numbering, so gaps are
    // normal.
    const auto first = std::upper_bound(changes_.begin(), changes_.end(), seq,
                                        [](uint64_t s, const Change& c) { return s < c.seq; });
    for (auto it = first; it != changes_.end(); ++it) {
        if (it->vaultId == vaultId)
            out.push_back(&*it);
    }
    return out;
}

// Content store -----------------------------------------------------------

std::string State::BlobPath(const std::string& hex) const {
    return (fs::path(folder_) / "blobs" / hex).string();
}

std::string State::SignaturePath(const std::string& hex) const {
    return BlobPath(hex) + ".sig";
}

// The "upload-" prefix is what spares these files from the cleanup in Open; the two must change
// together.
std::string State::UploadPath(const std::string& id) const {
    return (fs::path(folder_) / "tmp" / ("upload-" + id)).string();
}

std::string State::TempPath() {
    // A counter is enough: one process serves the folder, and the start
    // clears what an earlier run left in tmp/.
    return (fs::path(folder_) / "tmp" / ("part-" + std::to_string(++tempCounter_))).string();
}

bool State::AdoptBlob(const std::string& tempPath, const std::string& hex) {
    // Contents are named by their hash: a blob that is there already holds
    // the same bytes, and the rename replaces it atomically.
    std::error_code ec;
    fs::rename(tempPath, BlobPath(hex), ec);
    return !ec;
}

// Makes sure the signature file beside a blob exists, creating it on first need. False means it
// could not be written or put in place.
bool State::EnsureSignature(const std::string& hex) {
    std::error_code ec;
    if (fs::exists(SignaturePath(hex), ec))
        return true;
    // Written under a temporary name and renamed when complete, so that a file under the final
    // name is never half done. The existence check above relies on that.
    const std::string temp = TempPath();
    if (!WriteSignature(BlobPath(hex), temp)) {
        fs::remove(temp, ec);
        return false;
    }
    fs::rename(temp, SignaturePath(hex), ec);
    return !ec;
}

// Endpoints, shares, invites, notifications, uploads ------------------------

void State::Save(const kavora::Endpoint& e) {
    // The key joins vault and guid, as in the in-memory map, so one guid may be registered in
    // several vaults. EraseEndpoint must build the same key.
    index_.Put("endpoint", Padded(e.service_id()) + "/" + e.guid(), e.SerializeAsString());
}

void State::EraseEndpoint(uint64_t vaultId, const std::string& guid) {
    // Both copies have to go: left in the index, the endpoint would be back after the next Load.
    endpoints.erase({vaultId, guid});
    index_.Erase("endpoint", Padded(vaultId) + "/" + guid);
}

void State::Save(const kavora::ExternalShare& s) {
    index_.Put("share", Padded(s.id()), s.SerializeAsString());
}

void State::EraseShare(uint64_t id) {
    shares.erase(id);
    index_.Erase("share", Padded(id));
}

void State::Save(const kavora::ShareInvite& i) {
    index_.Put("invite", Padded(i.id()), i.SerializeAsString());
}

void State::Save(const kavora::Notification& n) {
    index_.Put("notification", Padded(n.id()), n.SerializeAsString());
}

void State::Save(const Upload& u) {
    // The number of bytes stored is left out on purpose of the record's fields, as Load reads it
    // from the upload's file.
    index_.Put("upload", u.id,
               Encode({{"id", u.id},
                       {"vault", std::to_string(u.vaultId)},
                       {"parent", std::to_string(u.parentId)},
                       {"name", u.name},
                       {"size", std::to_string(u.size)},
                       {"hash", u.hashHex},
                       {"endpoint", u.endpointGuid}}));
}

// Removes the record only; the file at UploadPath is not touched here.
void State::EraseUpload(const std::string& id) {
    uploads.erase(id);
    index_.Erase("upload", id);
}

}  // namespace testbed
