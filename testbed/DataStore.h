// The data-store service: node banks (the machine's, each user's, each
// group's) of property bags with their children, a head revision per bank,
// change lists since a revision, batched writes with per-path results,
// challenges that a client must answer before it gets its changes, secure
// data per application, and a push notification naming the changer's origin
// after every write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "schema/nodebank/NodebankSchema.h"

namespace testbed {

struct Call;

// The push channel of node-bank updates.
constexpr uint32_t kNodeBankChannel = 2;
// The per-path status of a node the client sent on an older revision than
// the one another client wrote.
constexpr uint32_t kNewerBagOnServer = 34;

class DataStore {
public:
    using Publisher =
        std::function<void(uint32_t channel, const std::string& name, const std::string& payload)>;

    void SetPublisher(Publisher publisher);
    // Serves /nodebanks/...; false when the route is not the service's.
    bool Route(Call& call);

    // What tests set and read.
    struct Bag {
        std::map<std::string, vxschema::nodebank::Property> properties;
        std::set<std::string> children;
        uint64_t modified = 0;
        std::string origin;
    };
    struct Bank {
        uint64_t head = 0;
        std::map<std::string, Bag> bags;  // by path without trailing "/", "/" for the root
        // Challenges to answer before the change list is given: app id -> (challenge, answer).
        std::map<uint32_t, std::pair<std::string, std::string>> challenges;
        std::map<uint32_t, vxschema::nodebank::SecureDataRequest> secureData;
        std::map<uint32_t, uint64_t> sessions;
    };
    // Writes a node as another client would (origin "server"), bumping the head.
    void Put(uint64_t bank, const std::string& path,
             const std::vector<vxschema::nodebank::Property>& properties);
    void Delete(uint64_t bank, const std::string& path);
    void RequireChallenge(uint64_t bank, uint32_t appId, const std::string& challenge,
                          const std::string& answer);
    // A copy of a bank, for checks.
    Bank Snapshot(uint64_t bank);
    // Change-list requests served so far.
    uint64_t ChangeListCount();

private:
    void ChangeList(Call& call, uint64_t bank);
    void PutNodes(Call& call, uint64_t bank);
    void SecureData(Call& call, uint64_t bank, uint32_t appId);
    // Under the lock: the bag at path with every ancestor, each ancestor
    // listing its child.
    Bag& Ensure(Bank& bank, const std::string& path, uint64_t revision);
    void Remove(Bank& bank, const std::string& path, uint64_t revision);
    void Notify(uint64_t bank, const std::string& origin);

    std::mutex m_lock;
    std::map<uint64_t, Bank> m_banks;
    Publisher m_publisher;
    uint64_t m_changeLists = 0;
    uint64_t m_nextSession = 1000;
};

}  // namespace testbed
