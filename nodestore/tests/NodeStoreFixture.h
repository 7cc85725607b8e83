// A node store on a temporary data folder with a machine key of its own, a
// key provider that knows a few users, and a sync manager that records what
// it is asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodestore/Common/NodeBankMgr.h"

namespace nodestoretest {

class FakeKeyProvider : public Nimbol::IKeyProvider {
public:
    HRESULT GetAccountHandle(std::u16string_view account, uint32_t* handle) override;
    HRESULT GetAccountKey(uint32_t handle, Nimbol::CServicePluginObject* key) override;
    HRESULT GetMachineKey(bool online, Nimbol::CServicePluginObject* key) override;
    HRESULT GetSessionUser(uint32_t sessionId, std::u16string* user) override;
    HRESULT GetUsers(std::vector<std::u16string>* users) override;
    HRESULT GetAccountForId(uint64_t id, std::u16string* account) override;

    // The user of a session: sessionUser, unless the session has a user of
    // its own (empty: none), which a test may give while others call.
    void SetUserOfSession(uint32_t sessionId, std::u16string user);

    std::u16string sessionUser = u"ann";
    std::vector<std::u16string> users{u"ann", u"bob"};
    // Keys by account handle; the machine's under 0.
    std::map<uint32_t, std::string> keys{{0, "machine-key"}};
    HRESULT machineKeyResult = S_OK;
    // Accounts by node-bank id.
    std::map<uint64_t, std::u16string> accounts;

private:
    std::mutex m_lock;
    std::map<uint32_t, std::u16string> m_usersOfSessions;
};

class RecordingSyncManager : public Nimbol::ISyncManagerLink {
public:
    struct Request {
        std::u16string account;
        uint32_t flag;
        std::u16string path;
        int32_t immediate;
        int32_t push;
        int32_t group;
    };
    HRESULT RegisterPushSink(uint64_t* pushSink, std::u16string_view user, uint32_t syncId,
                             std::u16string* pushIdText) override;
    HRESULT UnregisterPushSink(uint64_t pushSink, std::u16string_view pushIdText,
                               uint32_t syncId) override;
    HRESULT RequestSync(std::u16string_view account, uint32_t flag, const char16_t* path,
                        int32_t immediate, int32_t push, int32_t group) override;
    bool HasSyncRequestMark(std::u16string_view account) override;
    HRESULT IsPathPending(std::u16string_view account, std::u16string_view path,
                          bool* pending) override;
    HRESULT SetSuspended(bool suspended) override;
    HRESULT GetUserTransport(std::shared_ptr<IVorTransport>* out,
                             std::u16string_view account) override;

    std::vector<Request> Requests();
    std::vector<std::u16string> Registered();

    std::mutex lock;
    std::vector<Request> requests;
    std::map<uint64_t, std::u16string> sinks;
    uint64_t nextSink = 1;
    bool suspended = false;
};

// A fresh folder under the test's root.
std::filesystem::path MakeTempFolder(const std::string& name);

class NodeStoreTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A database set and manager over the folder (made again after Reopen).
    void Open();
    void Close();
    void Reopen() {
        Close();
        Open();
    }
    // Saves a node with one string value; fails the test on error.
    void Put(std::u16string_view path, std::u16string_view value = u"v");
    std::vector<std::u16string> Children(std::u16string_view path);
    bool Exists(std::u16string_view path);
    void Details(std::u16string_view path, uint64_t* revision, int32_t* localMod,
                 bool deleted = false);

    std::filesystem::path m_folder;
    FakeKeyProvider m_keys;
    RecordingSyncManager m_sync;
    std::shared_ptr<Nimbol::CNodeBankDB> m_db;
    std::unique_ptr<Nimbol::CNodeBankMgr> m_mgr;
};

std::string Narrow(std::u16string_view text);

}  // namespace nodestoretest
