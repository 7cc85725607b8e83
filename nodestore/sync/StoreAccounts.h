// The communication side of a service host that brings none of its own: the
// machine as the settings store knows it from its registration (the id, and
// the key that opens the machine's database and vouches for it to the
// service), and the users signed in to sessions as the session service keeps
// them there (each session's user, each user's current id). A user's database
// key and token are derived from the machine's key, so they stay the same as
// long as the machine's key does.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodestore/Common/NodeBankLinks.h"
#include "nodestore/sync/SyncMgr.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

struct NodeBankPlatformEnvironment;

class CStoreAccounts final : public IKeyProvider, public ISyncAccounts {
public:
    // IKeyProvider
    HRESULT GetAccountHandle(std::u16string_view account, uint32_t* handle) override;
    HRESULT GetAccountKey(uint32_t handle, CServicePluginObject* key) override;
    HRESULT GetMachineKey(bool online, CServicePluginObject* key) override;
    HRESULT GetSessionUser(uint32_t sessionId, std::u16string* user) override;
    HRESULT GetUsers(std::vector<std::u16string>* users) override;
    HRESULT GetAccountForId(uint64_t id, std::u16string* account) override;

    // ISyncAccounts
    HRESULT GetNodeBankId(std::u16string_view account, uint64_t* id) override;
    HRESULT GetToken(std::u16string_view account, std::u16string* token) override;
    HRESULT ForgetMachineRegistration() override;

private:
    // The users handed a handle so far; a handle is the index plus one.
    std::mutex m_lock;
    std::vector<std::u16string> m_handles;
};

// The platform's environment in a service host of the installation: the
// store's data folder ("%VXDATA%\NodeBank"), the common application-data
// folder, the settings store's machine, the runtime's push client (made by
// the agent) and the service's address from the settings. Null when a
// folder cannot be had.
std::shared_ptr<const NodeBankPlatformEnvironment> MakeStoreEnvironment();

}  // namespace Nimbol

#pragma GCC visibility pop
