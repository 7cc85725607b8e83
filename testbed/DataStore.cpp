/*
 * Keeps node banks in memory behind one mutex and serves them over HTTP. Route picks a handler
 * from the path and method. Each write of nodes raises the bank's head and stamps the bags it
 * touches with that revision, and ChangeList sends the bags stamped later than the revision the
 * client names. Removed bags leave no record; they show only as a name gone from the parent's
 * child list. Writers release the lock before they call Notify, because it takes the same mutex.
 */
#include "testbed/DataStore.h"

#include <httplib.h>

#include <random>

#include "testbed/Server.h"

namespace testbed {

namespace nb = vxschema::nodebank;

namespace {

// "/a/b/" and "/a/b" are one node; "" and "/" the root.
std::string Normalize(const std::string& path) {
    // A missing leading slash is added, so "a/b/" becomes "/a/b". The loop stops at one character,
    // which keeps the root as "/".
    std::string out = path.empty() || path[0] != '/' ? "/" + path : path;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string ParentOf(const std::string& path) {
    const size_t at = path.rfind('/');
    // "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
    return at == 0 ? "/" : path.substr(0, at);
}

std::string LeafOf(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

bool Within(const std::string& root, const std::string& path) {
    // The slash test keeps "/ab" out of "/a". The index is in range, because a path that starts
    // with root but differs from it must be longer. The root already ends in its slash, so it
    // takes every path.
    return path == root ||
           (path.compare(0, root.size(), root) == 0 && (root == "/" || path[root.size()] == '/'));
}

}  // namespace

void DataStore::SetPublisher(Publisher publisher) {
    std::lock_guard lock(m_lock);
    m_publisher = std::move(publisher);
}

DataStore::Bag& DataStore::Ensure(Bank& bank, const std::string& path, uint64_t revision) {
    auto it = bank.bags.find(path);
    if (it != bank.bags.end()) {
        // An existing bag comes back unstamped; the caller sets its revision if it changes it.
        return it->second;
    }
    Bag& bag = bank.bags[path];
    bag.modified = revision;
    // Climbs until it meets an existing bag or the root, whose parent would be itself. A parent is
    // stamped only when it gains a child, since its child list is part of what clients pull. For
    // "/a/b" in an empty bank, "/a/b", "/a" and "/" all get the revision. The references stay
    // valid because inserting into a std::map does not move its elements.
    if (path != "/") {
        Bag& parent = Ensure(bank, ParentOf(path), revision);
        if (parent.children.insert(LeafOf(path)).second) {
            parent.modified = revision;
        }
    }
    return bank.bags[path];
}

void DataStore::Remove(Bank& bank, const std::string& path, uint64_t revision) {
    for (auto it = bank.bags.begin(); it != bank.bags.end();) {
        // Takes the whole subtree; for "/" that is every bag of the bank.
        it = Within(path, it->first) ? bank.bags.erase(it) : std::next(it);
    }
    if (path == "/") {
        return;
    }
    const auto parent = bank.bags.find(ParentOf(path));
    if (parent != bank.bags.end() && parent->second.children.erase(LeafOf(path))) {
        // This stamp puts the parent into the next change list with its shorter child list, which
        // is how a client learns of the removal.
        parent->second.modified = revision;
    }
}

void DataStore::Put(uint64_t id, const std::string& path,
                    const std::vector<nb::Property>& properties) {
    {
        // The inner block ends the lock before Notify, which would otherwise deadlock on the
        // mutex.
        std::lock_guard lock(m_lock);
        Bank& bank = m_banks[id];
        const uint64_t revision = ++bank.head;
        Bag& bag = Ensure(bank, Normalize(path), revision);
        // Only the properties are replaced; the children stay.
        bag.properties.clear();
        for (const auto& p : properties) bag.properties[p.name()] = p;
        bag.modified = revision;
        bag.origin = "server";
    }
    Notify(id, "server");
}

void DataStore::Delete(uint64_t id, const std::string& path) {
    {
        std::lock_guard lock(m_lock);
        Bank& bank = m_banks[id];
        Remove(bank, Normalize(path), ++bank.head);
    }
    Notify(id, "server");
}

void DataStore::RequireChallenge(uint64_t id, uint32_t appId, const std::string& challenge,
                                 const std::string& answer) {
    std::lock_guard lock(m_lock);
    m_banks[id].challenges[appId] = {challenge, answer};
}

DataStore::Bank DataStore::Snapshot(uint64_t id) {
    std::lock_guard lock(m_lock);
    // An id not seen before creates an empty bank, as in the other calls that look one up.
    return m_banks[id];
}

uint64_t DataStore::ChangeListCount() {
    std::lock_guard lock(m_lock);
    return m_changeLists;
}

void DataStore::Notify(uint64_t id, const std::string& origin) {
    Publisher publisher;
    {
        std::lock_guard lock(m_lock);
        // Called from a copy outside the lock, so a publisher may call back into the store.
        publisher = m_publisher;
    }
    if (!publisher) {
        return;
    }
    nb::NodeBankVepoPayload payload;
    if (!origin.empty()) {
        payload.set_origin(origin);
    }
    publisher(kNodeBankChannel, std::to_string(id), payload.SerializeAsString());
}

bool DataStore::Route(Call& call) {
    if (call.parts.size() < 2 || call.parts[0] != "nodebanks") {
        return false;
    }
    const std::optional<uint64_t> id = IdPart(call, 1);
    if (!id) {
        ReplyText(call, 404, "no such node bank");
        return true;
    }
    const std::string& method = call.req.method;
    if (call.parts.size() == 2 && (method == "GET" || method == "POST")) {
        ChangeList(call, *id);
        return true;
    }
    if (call.parts.size() == 3 && call.parts[2] == "putNodes" && method == "POST") {
        PutNodes(call, *id);
        return true;
    }
    const std::optional<uint64_t> app = call.parts.size() >= 3 ? IdPart(call, 2) : std::nullopt;
    // Every method goes on to SecureData, which tells them apart. A path longer than three parts
    // needs "challenge" as its fourth.
    if (app && (call.parts.size() == 3 || call.parts[3] == "challenge")) {
        SecureData(call, *id, uint32_t(*app));
        return true;
    }
    return false;
}

void DataStore::ChangeList(Call& call, uint64_t id) {
    nb::ChallengeResponseList answers;
    if (call.req.method == "POST" && !ReadMessage(call, &answers)) {
        return;
    }
    const std::string sinceText = QueryParam(call, "since");
    const uint64_t since = sinceText.empty() ? 0 : std::stoull(sinceText);
    nb::GetChangeListResponse2 reply;
    {
        std::lock_guard lock(m_lock);
        ++m_changeLists;
        Bank& bank = m_banks[id];
        for (const auto& answer : answers.challenge()) {
            const auto it = bank.challenges.find(answer.app_id());
            // A right answer removes the challenge; a wrong one leaves it to be sent again in this
            // reply.
            if (it != bank.challenges.end() && it->second.second == answer.challengedecrypted()) {
                bank.challenges.erase(it);
            }
        }
        // The client can send this value as its next "since".
        reply.set_timestamp(bank.head);
        for (const auto& [path, bag] : bank.bags) {
            // With since at 5, a bag stamped 5 is skipped and one stamped 6 is sent. Revisions
            // start at 1, so 0 selects every bag.
            if (bag.modified <= since) {
                continue;
            }
            nb::ReadPBagResponse* out = reply.add_bags();
            nb::PropertyBagAttributes* attributes = out->mutable_attributes();
            attributes->set_path(path);
            attributes->set_owner_id(id);
            attributes->set_created(bag.modified);
            attributes->set_modified(bag.modified);
            attributes->set_app_id(0);
            attributes->set_mode(0);
            for (const auto& [name, property] : bag.properties) *out->add_properties() = property;
            // Children go out as TID_REF properties that carry just the name; PutNodes drops such
            // properties when they come back.
            for (const std::string& child : bag.children) {
                nb::Property* ref = out->add_properties();
                ref->set_name(child);
                ref->set_type(nb::Property::TID_REF);
            }
        }
        for (const auto& [appId, challenge] : bank.challenges) {
            nb::ChallengeRequest* request = reply.add_challenges();
            request->set_challenge(challenge.first);
            request->set_app_id(appId);
        }
    }
    ReplyMessage(call, 200, reply);
}

void DataStore::PutNodes(Call& call, uint64_t id) {
    nb::NodeList list;
    if (!ReadMessage(call, &list)) {
        return;
    }
    const std::string origin = call.req.get_header_value("X-Nimbol-Origin");
    nb::PutPBagMultiResponse reply;
    {
        std::lock_guard lock(m_lock);
        Bank& bank = m_banks[id];
        // The whole batch shares one revision, and the head rises even if every node is refused.
        const uint64_t revision = ++bank.head;
        for (const nb::Node& node : list.changes()) {
            const std::string path = Normalize(node.path());
            auto* result = reply.add_results();
            // The path is returned as the client wrote it, not normalized, so it can be matched to
            // the request.
            result->set_path(node.path());
            const auto existing = bank.bags.find(path);
            // A node another client wrote after the revision this client
            // last pulled is not overwritten.
            if (existing != bank.bags.end() && existing->second.origin != origin &&
                existing->second.modified > list.current_revision()) {
                // If the client pulled at 5 and another origin wrote at 7, the node is refused;
                // had that write been at 5, it would be replaced. The rest of the batch still
                // applies.
                result->set_status(kNewerBagOnServer);
                continue;
            }
            result->set_status(0);
            if (node.deleted()) {
                Remove(bank, path, revision);
                continue;
            }
            Bag& bag = Ensure(bank, path, revision);
            bag.properties.clear();
            for (const auto& p : node.properties()) {
                // Child lists come only from the paths of the bags, through Ensure and Remove, so
                // references sent by a client are not stored.
                if (p.type() != nb::Property::TID_REF)
                    bag.properties[p.name()] = p;
            }
            bag.modified = revision;
            bag.origin = origin;
        }
        reply.set_modified(revision);
    }
    ReplyMessage(call, 200, reply);
    Notify(id, origin);
}

void DataStore::SecureData(Call& call, uint64_t id, uint32_t appId) {
    const std::string& method = call.req.method;
    // Held to the end, so checking and using up a session is one step and two writes cannot share
    // it.
    std::lock_guard lock(m_lock);
    Bank& bank = m_banks[id];
    if (method == "DELETE") {
        bank.secureData.erase(appId);
        call.res.status = 204;
        return;
    }
    if (method == "GET") {
        const auto it = bank.secureData.find(appId);
        // No session is opened when nothing is stored, so the first write for an application must
        // set force.
        if (it == bank.secureData.end()) {
            call.res.status = 204;
            return;
        }
        nb::SecureDataResponse reply;
        std::string challenge(16, '\0');
        std::random_device random;
        for (char& c : challenge) c = char(random());
        reply.set_challengedata(challenge);
        reply.set_privatekey(it->second.privatekey());
        reply.set_publickey(it->second.publickey());
        reply.set_salt(it->second.salt());
        const uint64_t session = ++m_nextSession;
        // One session per application: a second GET replaces the number, and a write with the
        // earlier one gets 403. The counter is shared by all banks and first gives 1001.
        bank.sessions[appId] = session;
        reply.set_session_id(session);
        ReplyMessage(call, 200, reply);
        return;
    }
    nb::SecureDataRequest request;
    if (!ReadMessage(call, &request)) {
        return;
    }
    // Without force, a write needs the session of a read, once.
    if (!request.force()) {
        const auto it = bank.sessions.find(appId);
        if (it == bank.sessions.end() || it->second != request.session_id()) {
            ReplyText(call, 403, "/13 no session");
            return;
        }
        bank.sessions.erase(it);
    }
    // Replaces the former data whole; the bank's head does not move.
    bank.secureData[appId] = request;
    call.res.status = 204;
}

}  // namespace testbed
