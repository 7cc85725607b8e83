/*
 * Runs a real database set and manager on a temporary folder, with in-memory fakes for the keys
 * and the sync manager. SetUp makes the folder and sets the machine key path before Open builds
 * the database, attaches the sync manager and creates the manager; Close takes them down in
 * reverse. The files and both fakes outlive Close, so a later Open meets the same data, keys and
 * recorded requests. The fakes' session map and sync records are guarded by locks, while the key,
 * user and account tables are not.
 */
#include "nodestore/tests/NodeStoreFixture.h"

#include <stdlib.h>

#include "nodestore/utils/SecureData.h"
#include "platform/text/Utf.h"

namespace nodestoretest {

using namespace Nimbol;

std::string Narrow(std::u16string_view text) {
    // Text that cannot be converted becomes "?", so a failure message can still be printed.
    return Utf16ToUtf8(text).value_or("?");
}

std::filesystem::path MakeTempFolder(const std::string& name) {
    const char* base = std::getenv("VX_TEST_ROOT_BASE");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    // mkdtemp creates only the last folder of its pattern, so the ones above must exist first.
    std::filesystem::create_directories(root);
    // mkdtemp writes the chosen name over the six X characters, which is why the pattern is a
    // writable string and is itself the result.
    std::string pattern = (root / (name + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        return {};
    }
    return pattern;
}

HRESULT FakeKeyProvider::GetAccountHandle(std::u16string_view account, uint32_t* handle) {
    // A handle is the user's position plus one, because 0 belongs to the machine: "ann" gets 1 and
    // "bob" gets 2. Reordering users therefore changes which key an account finds.
    for (size_t i = 0; i < users.size(); ++i) {
        if (users[i] == account) {
            *handle = uint32_t(i + 1);
            // The key is made on the first request only, so one that a test stored under this
            // handle beforehand is kept. GetAccountKey refuses a handle that has no entry yet.
            if (!keys.count(*handle)) {
                keys[*handle] = "key-of-" + Narrow(account);
            }
            return S_OK;
        }
    }
    return NB_E_ACCOUNT_UNUSABLE;
}

HRESULT FakeKeyProvider::GetAccountKey(uint32_t handle, CServicePluginObject* key) {
    auto it = keys.find(handle);
    if (it == keys.end()) {
        return NB_E_ACCOUNT_UNUSABLE;
    }
    key->SetBytes(reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
    return S_OK;
}

HRESULT FakeKeyProvider::GetMachineKey(bool, CServicePluginObject* key) {
    // A test sets machineKeyResult to a failure code to see the store without its machine key.
    if (FAILED(machineKeyResult)) {
        return machineKeyResult;
    }
    return GetAccountKey(0, key);
}

void FakeKeyProvider::SetUserOfSession(uint32_t sessionId, std::u16string user) {
    std::lock_guard guard(m_lock);
    m_usersOfSessions[sessionId] = std::move(user);
}

HRESULT FakeKeyProvider::GetSessionUser(uint32_t sessionId, std::u16string* user) {
    std::lock_guard guard(m_lock);
    auto own = m_usersOfSessions.find(sessionId);
    // An entry of the session's own wins even if it is empty, so such a session has no user
    // instead of falling back to sessionUser. The reference may point into the map, so the lock is
    // held until the copy is made.
    const std::u16string& found = own != m_usersOfSessions.end() ? own->second : sessionUser;
    if (found.empty()) {
        return NB_E_NOT_FOUND;
    }
    *user = found;
    return S_OK;
}

HRESULT FakeKeyProvider::GetUsers(std::vector<std::u16string>* out) {
    *out = users;
    return S_OK;
}

HRESULT FakeKeyProvider::GetAccountForId(uint64_t id, std::u16string* account) {
    const auto found = accounts.find(id);
    if (found == accounts.end()) {
        return NB_E_NOT_FOUND;
    }
    *account = found->second;
    return S_OK;
}

HRESULT RecordingSyncManager::RegisterPushSink(uint64_t* pushSink, std::u16string_view user,
                                               uint32_t, std::u16string* pushIdText) {
    std::lock_guard guard(lock);
    *pushSink = nextSink++;
    sinks[*pushSink] = std::u16string(user);
    *pushIdText = u"push:" + std::u16string(user);
    return S_OK;
}

HRESULT RecordingSyncManager::UnregisterPushSink(uint64_t pushSink, std::u16string_view, uint32_t) {
    std::lock_guard guard(lock);
    // Removing an unknown sink gives S_FALSE, which still passes a SUCCEEDED check.
    return sinks.erase(pushSink) ? S_OK : S_FALSE;
}

HRESULT RecordingSyncManager::RequestSync(std::u16string_view account, uint32_t flag,
                                          const char16_t* path, int32_t immediate, int32_t push,
                                          int32_t group) {
    std::lock_guard guard(lock);
    // A null path is recorded as an empty one, so the two look alike in Requests.
    requests.push_back(
        Request{std::u16string(account), flag, path ? path : u"", immediate, push, group});
    return S_OK;
}

bool RecordingSyncManager::HasSyncRequestMark(std::u16string_view) {
    return false;
}

HRESULT RecordingSyncManager::IsPathPending(std::u16string_view, std::u16string_view,
                                            bool* pending) {
    *pending = false;
    return S_OK;
}

HRESULT RecordingSyncManager::SetSuspended(bool value) {
    std::lock_guard guard(lock);
    suspended = value;
    return S_OK;
}

// No service is reached from these tests.
HRESULT RecordingSyncManager::GetUserTransport(std::shared_ptr<IVorTransport>* out,
                                               std::u16string_view) {
    out->reset();
    return E_POINTER;
}

std::vector<RecordingSyncManager::Request> RecordingSyncManager::Requests() {
    // The caller gets a copy taken under the lock, so it can be examined while other threads add
    // requests.
    std::lock_guard guard(lock);
    return requests;
}

std::vector<std::u16string> RecordingSyncManager::Registered() {
    std::lock_guard guard(lock);
    std::vector<std::u16string> out;
    // There is one entry per sink in order of registration, so a user with two sinks appears
    // twice.
    for (const auto& [sink, user] : sinks) {
        out.push_back(user);
    }
    return out;
}

void NodeStoreTest::SetUp() {
    m_folder = MakeTempFolder("nodestore");
    // An empty folder would turn the paths below into relative ones, in the working directory.
    ASSERT_FALSE(m_folder.empty());
    SetMachineKeyPath((m_folder / "machine" / "machine.key").string());
    Open();
}

void NodeStoreTest::TearDown() {
    // The databases are closed before their files are removed, and a removal error is dropped so
    // that it does not throw out of the teardown.
    Close();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
    SetMachineKeyPath({});
}

void NodeStoreTest::Open() {
    m_db = std::make_shared<CNodeBankDB>();
    ASSERT_EQ(m_db->Initialize((m_folder / "data").string(), &m_keys), S_OK);
    m_db->SetSyncManager(&m_sync);
    m_mgr = std::make_unique<CNodeBankMgr>(m_db);
    ASSERT_EQ(m_mgr->OnCreate(), VOR_S_OK);
}

void NodeStoreTest::Close() {
    // The manager shares the database, so it goes first. The database is closed explicitly because
    // the reset below only drops this reference. Both steps also work after an Open that stopped
    // halfway.
    m_mgr.reset();
    if (m_db) {
        m_db->Close();
    }
    m_db.reset();
}

void NodeStoreTest::Put(std::u16string_view path, std::u16string_view value) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(path, &node), S_OK) << Narrow(path);
    // A string_view need not end in a null character, so a string is built to supply one.
    ASSERT_EQ(node->SetStringValue(u"v", std::u16string(value).c_str()), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK) << Narrow(path);
}

std::vector<std::u16string> NodeStoreTest::Children(std::u16string_view path) {
    std::vector<std::u16string> names;
    EXPECT_EQ(m_mgr->EnumNodes(path, true, &names), S_OK) << Narrow(path);
    // Sorting lets tests compare against a fixed list whatever order the store enumerates in.
    std::sort(names.begin(), names.end());
    return names;
}

bool NodeStoreTest::Exists(std::u16string_view path) {
    bool exists = false;
    // EXPECT is used because ASSERT cannot return from a function that yields a value; on an error
    // the test fails and goes on.
    EXPECT_EQ(m_mgr->PathExists(path, &exists, nullptr, nullptr, -1), S_OK) << Narrow(path);
    return exists;
}

void NodeStoreTest::Details(std::u16string_view path, uint64_t* revision, int32_t* localMod,
                            bool deleted) {
    ASSERT_EQ(m_mgr->GetNodeDetails(path, revision, localMod, nullptr, -1, deleted), S_OK);
}

}  // namespace nodestoretest
