// The UI-provider channel: its queries asked from a second process over the
// real channel against a real cache, the caller's SID scoping, and the
// broadcast of recorded changes on the test clock.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "include/VorIpcClient.h"
#include "include/ObjectManager.h"
#include "include/tests/EventBroker.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/TestRuntimeFolder.h"
#include "include/tests/loginpeer/ArchiveText.h"
#include "platform/clock/Clock.h"
#include "platform/identity/Identity.h"
#include "platform/settings_client/SettingsClient.h"
#include "platform/tests/support/AdvanceUntil.h"
#include "runtime/ipc/tests/ChildProcess.h"
#include "runtime/ipc/tests/IpcTestSupport.h"
#include "service/cache/tests/NodeBankFixture.h"
#include "service/core/ServiceObjects.h"
#include "service/core/UIProviderProxy.h"
#include "service/core/tests/PendingPaths.h"
#include "service/fileops/FileFolderOperation.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

using vxLib::CVorPtr;

namespace {

using namespace nodebanktest;

// One raised event: its id and the entries of its list, as text.
struct RaisedEvent {
    // Tells the folder event from the item event.
    GUID id;
    // Each entry is the id, the path and the third value, followed by the state if there is one:
    // "7 C:\S\c 0" from a folder event, "3 C:\S\c 0 2" from an item event.
    std::vector<std::string> entries;
};

// Copies unit by unit into chars, so only ASCII text comes through unchanged; the paths compared
// here are ASCII.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// An event on the heap that deletes itself with its last reference. It starts with one reference,
// which belongs to the caller of CreateEvent.
class CRaisedEvent final : public IVorGlobalEvent {
public:
    CRaisedEvent(REFGUID id, IVorDataObject* data) : m_id(id), m_data(data) {}
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because m_refs no longer exists once the object is deleted.
        const ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    HRESULT GetId(GUID* id) override {
        *id = m_id;
        return S_OK;
    }
    uint32_t GetNumber() override { return kUIProviderEventNumber; }
    HRESULT GetData(IVorDataObject** data) override {
        // The caller gets a reference of its own and must release it, as RaiseAsync does through
        // its smart pointer.
        m_data->AddRef();
        *data = m_data;
        return S_OK;
    }

private:
    std::atomic<ULONG> m_refs{1};
    GUID m_id;
    CVorPtr<IVorDataObject> m_data;
};

// Records what the broadcast raises; a hook runs inside the raise, on the
// broadcast thread, as a delivery would.
class CEventRecorder final : public IVorGlobalEventManager {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // The recorder is a member of the fixture and is not freed by counting, so the counts are
    // constants that never reach zero.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT CreateEvent(REFGUID id, uint32_t number, IVorDataObject* data,
                        IVorGlobalEvent** event) override {
        EXPECT_EQ(number, kUIProviderEventNumber);
        *event = new CRaisedEvent(id, data);
        return S_OK;
    }
    HRESULT RaiseSync(IVorGlobalEvent*, DWORD) override { return E_NOTIMPL; }
    // Turns the event's list into text at once, on the calling thread, so the recorded copy does
    // not depend on the event or its data living on. The hook then runs before the event is
    // recorded.
    HRESULT RaiseAsync(IVorGlobalEvent* event) override {
        RaisedEvent raised{};
        event->GetId(&raised.id);
        CVorPtr<IVorDataObject> data;
        event->GetData(&data);
        CVorPtr<IVorBase> listObject;
        CVorPtr<IVorValueCollection> list;
        EXPECT_TRUE(data->GetObject(kUIProviderEventListKey, &listObject));
        EXPECT_TRUE(vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, list));
        // A failed expectation above does not stop the function, so the loop checks the list
        // itself before using it.
        for (DWORD i = 0; list && i < list->GetCount(); ++i) {
            CVorPtr<IVorBase> entryObject;
            CVorPtr<IVorDataObject> entry;
            list->GetObject(i, &entryObject);
            if (!vxLib::QueryInto(entryObject.Get(), IID_IVorDataObject, entry)) {
                ADD_FAILURE() << "an entry is not a data object";
                continue;
            }
            uint64_t id = 0;
            int32_t third = 0, state = 0;
            // The size passed below is in bytes: 260 units of two bytes are 520.
            WCHAR path[260] = {};
            entry->GetUInt64(0, &id);
            entry->GetStringW(1, path, sizeof(path));
            entry->GetInt32(2, &third);
            std::string text =
                std::to_string(id) + " " + Narrow(path) + " " + std::to_string(third);
            // Only entries with a fourth value get the extra number, which is how the text shows
            // whether a state was sent at all.
            if (entry->GetInt32(3, &state)) {
                text += " " + std::to_string(state);
            }
            raised.entries.push_back(text);
        }
        std::function<void(const RaisedEvent&)> hook;
        {
            // The hook is copied under the lock and called without it. The mutex is not recursive,
            // so a hook that called Count or Events would otherwise block itself.
            std::lock_guard guard(lock);
            hook = onRaise;
        }
        if (hook) {
            hook(raised);
        }
        // Recording comes after the hook, so a test that sees the count rise knows that everything
        // the hook did has already happened.
        std::lock_guard guard(lock);
        events.push_back(raised);
        changed.notify_all();
        return S_OK;
    }
    HRESULT Subscribe(REFGUID, DWORD, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT Unsubscribe(REFGUID, IVorGlobalEventSink*) override { return E_NOTIMPL; }
    HRESULT UnsubscribeAll() override { return E_NOTIMPL; }

    size_t Count() {
        std::lock_guard guard(lock);
        return events.size();
    }
    // Returns a copy, which the test can examine while the broadcast thread goes on adding events.
    std::vector<RaisedEvent> Events() {
        std::lock_guard guard(lock);
        return events;
    }

    std::mutex lock;
    std::condition_variable changed;
    std::vector<RaisedEvent> events;
    // Tests set this before they record their first change, so that no raise runs while it is
    // being assigned.
    std::function<void(const RaisedEvent&)> onRaise;
};

// The channel's client in a second process, optionally as another user.
class CChannelClient {
public:
    // Starts the peer with the channel's name and reads its first line; anything but "connected"
    // leaves Connected false. A null user names no other account to run as.
    explicit CChannelClient(const char* user = nullptr)
        : m_process("channel_client_peer", {Narrow(kUIProviderChannelName)}, user) {
        m_connected = m_process.Line() == "connected";
    }
    bool Connected() const { return m_connected; }
    // The query's result and its reply (null for none).
    HRESULT Ask(REFGUID command, IVorDataObject* request, CVorPtr<IVorDataObject>& reply) {
        // One request is one line: the command's GUID, a space and the object as text.
        m_process.Write(GuidToStringA(command) + " " + logintest::ObjectToText(request) + "\n");
        const std::string line = m_process.Line();
        // A full answer is eight hex digits, a separator and at least one character for the
        // object, so ten is the shortest. A shorter line, such as an empty one, is a failure.
        if (line.size() < 10) {
            ADD_FAILURE() << "no answer: " << line;
            return E_UNEXPECTED;
        }
        reply = logintest::ObjectFromText(line.substr(9));
        // Failure codes have the top bit set: "80070057" is 2147942487, which is too large for a
        // signed 32-bit parse. It is read as unsigned and then converted, giving E_INVALIDARG.
        return HRESULT(std::stoul(line.substr(0, 8), nullptr, 16));
    }

private:
    ipctest::CChildProcess m_process;
    bool m_connected = false;
};

// An empty argument leaves its key out instead of storing an empty string. The tests rely on this
// to send requests without a SID or without a vault.
CVorPtr<IVorDataObject> Request(const std::u16string& sid, const std::u16string& vault) {
    auto request = ipctest::NewObject();
    if (!sid.empty()) {
        request->SetStringW(kUIProviderKeySid, sid.c_str());
    }
    if (!vault.empty()) {
        request->SetStringW(kUIProviderKeyVault, vault.c_str());
    }
    return request;
}

// Gives a null pointer for a null collection, a missing element or one that is not a data object.
// StringOf accepts that null, so the two can be nested.
CVorPtr<IVorDataObject> Child(IVorValueCollection* collection, DWORD key) {
    CVorPtr<IVorBase> object;
    CVorPtr<IVorDataObject> data;
    if (collection && collection->GetObject(key, &object) && object) {
        vxLib::QueryInto(object.Get(), IID_IVorDataObject, data);
    }
    return data;
}

std::u16string StringOf(IVorDataObject* data, DWORD key) {
    WCHAR text[512] = {};
    return data && data->GetStringW(key, text, sizeof(text)) ? std::u16string(text) : u"<none>";
}

class UIProviderTest : public NodeBankTest {
protected:
    void SetUp() override {
        NodeBankTest::SetUp();
        proxy = coretest::MakeTestProxy(bank, &manager, &events, ipc);
        ASSERT_TRUE(proxy);
    }
    void TearDown() override {
        if (proxy) {
            // A test may already have called Stop, as the broadcast test does, so a second Stop
            // has to be harmless.
            proxy->Stop();
            proxy->Release();
        }
        // The service-wide pointers are cleared before the base fixture is torn down and before
        // manager is destroyed, so neither is left reachable through them.
        CServiceObjects::SetNodeBank(nullptr);
        CServiceObjects::SetOperationsManager(nullptr);
        NodeBankTest::TearDown();
    }
    // A vault with a root, a folder (server id 20) holding a file (21), and a
    // file the server does not know yet.
    void AddVault() {
        root = Hold(NewItem(u"C:\\Sync", true));
        ASSERT_EQ(bank->AddVaultRootFolder(root, false), S_OK);
        // The root's row is added first and gets its server id afterwards, so UpdateFolder is
        // needed to write the id 10 to the cache.
        root->SetServerId(10);
        ASSERT_EQ(bank->UpdateFolder(root, false, false), S_OK);
        // The server ids form the tree: Docs is 20 under the root's 10, and a.txt is 21 under 20.
        folder = AddKnown(u"C:\\Sync\\Docs", true, 20, 10);
        file = AddKnown(u"C:\\Sync\\Docs\\a.txt", false, 21, 20);
        Add(u"C:\\Sync\\Docs\\new.txt", false, false, 1);
    }
    CFileFolderOperation* AddKnown(const std::u16string& path, bool isFolder, uint64_t serverId,
                                   uint64_t serverParentId) {
        CFileFolderOperation* op = Hold(NewItem(path, isFolder));
        op->SetServerId(serverId);
        op->SetServerParentId(serverParentId);
        // The item is entered twice, as a local row and as a server row, from the same object.
        // EXPECT is used because the fatal ASSERT forms cannot be used in a function that returns
        // a value.
        EXPECT_EQ(isFolder ? bank->AddLocalFolder(op, true) : bank->AddLocalFile(op, true), S_OK);
        EXPECT_EQ(isFolder ? bank->AddServerFolder(op, false) : bank->AddServerFile(op, false),
                  S_OK);
        return op;
    }

    // The proxy is given the addresses of manager and events, so both must outlive it. TearDown
    // releases the proxy while the members still exist.
    coretest::CPendingPaths manager;
    CEventRecorder events;
    CVorPtr<IVorIpc> ipc;
    CUIProviderProxy* proxy = nullptr;
    CFileFolderOperation* root = nullptr;
    CFileFolderOperation* folder = nullptr;
    CFileFolderOperation* file = nullptr;
};

TEST_F(UIProviderTest, AnswersTheVaultQueriesOfAnotherProcess) {
    // A fatal failure inside AddVault only returns from AddVault; this wrapper ends the test too,
    // so no null root, folder or file is used below.
    ASSERT_NO_FATAL_FAILURE(AddVault());
    ASSERT_EQ(proxy->Start(), S_OK);
    CChannelClient client;
    ASSERT_TRUE(client.Connected());
    CVorPtr<IVorDataObject> reply;

    ASSERT_EQ(client.Ask(kUIProviderGetVaultRoot, Request(kSid, kVault), reply), S_OK);
    uint64_t value = 0;
    EXPECT_TRUE(reply->GetUInt64(kUIProviderRootServerIdKey, &value));
    EXPECT_EQ(value, 10u);
    EXPECT_TRUE(reply->GetUInt64(kUIProviderRootLocalIdKey, &value));
    EXPECT_EQ(value, root->GetLocalId());
    // Another vault has no root: an answer without the ids.
    ASSERT_EQ(client.Ask(kUIProviderGetVaultRoot, Request(kSid, u"other"), reply), S_OK);
    EXPECT_FALSE(reply->Exists(kUIProviderRootServerIdKey));

    auto byPath = Request(kSid, kVault);
    byPath->SetStringW(kUIProviderPathKey, u"C:\\Sync\\Docs\\a.txt");
    ASSERT_EQ(client.Ask(kUIProviderGetLocalIdByPath, byPath, reply), S_OK);
    EXPECT_TRUE(reply->GetUInt64(kUIProviderLocalIdOutKey, &value));
    EXPECT_EQ(value, file->GetLocalId());

    auto byId = Request(kSid, kVault);
    // This query takes its id under kUIProviderLocalIdInKey, while the parent and children queries
    // use kUIProviderIdKey.
    byId->SetUInt64(kUIProviderLocalIdInKey, folder->GetLocalId());
    ASSERT_EQ(client.Ask(kUIProviderGetPathByLocalId, byId, reply), S_OK);
    EXPECT_EQ(StringOf(reply, kUIProviderPathOutKey), u"C:\\Sync\\Docs");

    auto parent = Request(kSid, kVault);
    parent->SetUInt64(kUIProviderIdKey, file->GetLocalId());
    ASSERT_EQ(client.Ask(kUIProviderGetParentLocalId, parent, reply), S_OK);
    EXPECT_TRUE(reply->GetUInt64(kUIProviderParentIdOutKey, &value));
    EXPECT_EQ(value, folder->GetLocalId());

    // Exists by id, by path when the id is 0, and a missing row is a "no".
    struct ExistsCase {
        uint64_t id;
        const char16_t* path;
        uint8_t found;
    } existsCases[] = {{file->GetLocalId(), nullptr, 1},
                       {0, u"C:\\Sync\\Docs\\a.txt", 1},
                       {987654, nullptr, 0},
                       {0, u"C:\\Sync\\nowhere.txt", 0}};
    for (const ExistsCase& c : existsCases) {
        auto exists = Request(kSid, kVault);
        // The id is written even when it is 0, because 0 is what sends the query on to the path.
        exists->SetUInt64(kUIProviderIdKey, c.id);
        if (c.path) {
            exists->SetStringW(kUIProviderExistsPathKey, c.path);
        }
        ASSERT_EQ(client.Ask(kUIProviderLocalItemExists, exists, reply), S_OK) << c.id;
        // Starts from 9 so that a value the reply did not set cannot pass for either answer.
        uint8_t found = 9;
        EXPECT_TRUE(reply->GetUInt8(kUIProviderExistsOutKey, &found));
        EXPECT_EQ(found, c.found) << c.id;
    }

    // Children: the file the server does not know is left out; the pending
    // file answers state 0.
    {
        // The set is shared with the proxy, which may read it while serving a request, so it is
        // changed under the manager's lock.
        std::lock_guard guard(manager.lock);
        manager.pending.insert(u"C:\\Sync\\Docs\\a.txt");
    }
    auto children = Request(kSid, kVault);
    children->SetUInt64(kUIProviderIdKey, folder->GetLocalId());
    ASSERT_EQ(client.Ask(kUIProviderGetLocalChildren, children, reply), S_OK);
    CVorPtr<IVorBase> listObject;
    CVorPtr<IVorValueCollection> list;
    ASSERT_TRUE(reply->GetObject(kUIProviderListOutKey, &listObject));
    ASSERT_TRUE(vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, list));
    // Docs holds a.txt and new.txt; only a.txt has a server id, which leaves one entry.
    ASSERT_EQ(list->GetCount(), 1u);
    auto item = Child(list, 0);
    ASSERT_TRUE(item);
    int32_t number = -1;
    EXPECT_TRUE(item->GetUInt64(kUIProviderItemServerId, &value));
    EXPECT_EQ(value, 21u);
    EXPECT_EQ(StringOf(item, kUIProviderItemName), u"a.txt");
    EXPECT_TRUE(item->GetInt32(kUIProviderItemState, &number));
    EXPECT_EQ(number, 0);
    EXPECT_TRUE(item->GetInt32(kUIProviderItemIsFolder, &number));
    EXPECT_EQ(number, 0);
    // The two folder-only keys must be missing for a file, not merely 0.
    EXPECT_FALSE(item->Exists(kUIProviderItemSelectiveSync));
    EXPECT_FALSE(item->Exists(kUIProviderItemHasSubfolders));

    // Server subfolders of the root: the folder, with the folder-only keys.
    auto subfolders = Request(kSid, kVault);
    // The parent is given by its server id here, 10 for the root, whereas the children query above
    // took a local id.
    subfolders->SetUInt64(kUIProviderIdKey, 10);
    ASSERT_EQ(client.Ask(kUIProviderGetServerSubfolders, subfolders, reply), S_OK);
    ASSERT_TRUE(reply->GetObject(kUIProviderListOutKey, &listObject));
    ASSERT_TRUE(vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, list));
    ASSERT_EQ(list->GetCount(), 1u);
    item = Child(list, 0);
    ASSERT_TRUE(item);
    EXPECT_TRUE(item->GetUInt64(kUIProviderItemServerId, &value));
    EXPECT_EQ(value, 20u);
    EXPECT_TRUE(item->GetInt32(kUIProviderItemSelectiveSync, &number));
    EXPECT_EQ(number, kUIProviderSelectiveSyncSynced);
    uint8_t has = 9;
    EXPECT_TRUE(item->GetUInt8(kUIProviderItemHasSubfolders, &has));
    // Docs contains only files, so it is listed without subfolders.
    EXPECT_EQ(has, 0);

    auto recent = Request(kSid, u"");
    recent->SetUInt32(kUIProviderCountKey, 5);
    ASSERT_EQ(client.Ask(kUIProviderGetRecentFiles, recent, reply), S_OK);
    ASSERT_TRUE(reply->GetObject(kUIProviderListOutKey, &listObject));
    ASSERT_TRUE(vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, list));
    // Five are asked for, but only a.txt is listed: new.txt, which has no server id, does not
    // appear.
    ASSERT_EQ(list->GetCount(), 1u);
    EXPECT_EQ(StringOf(Child(list, 0), kUIProviderRecentNameKey), u"a.txt");
    EXPECT_EQ(StringOf(Child(list, 0), kUIProviderRecentPathKey), u"C:\\Sync\\Docs\\a.txt");
}

// Leaving a folder out of the sync reaches the cache: choice 0 stores 1,
// choice 1 stores 0, and elements without an id or a choice are skipped.
TEST_F(UIProviderTest, AppliesSelectiveSyncChoices) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    // A second folder under the root, whose element below names it but carries no choice. It shows
    // that a skipped element leaves the stored value alone.
    CFileFolderOperation* other = AddKnown(u"C:\\Sync\\Other", true, 30, 10);
    ASSERT_EQ(proxy->Start(), S_OK);
    CChannelClient client;
    ASSERT_TRUE(client.Connected());

    auto choices = CVorPtr<IVorIndexValueCollection>();
    // Attach takes over the reference returned by the factory without adding another.
    choices.Attach(vxLib::CreateIndexValueCollection());
    // Appends one element and leaves out the key of each argument that is not given, so incomplete
    // elements can be sent as well.
    auto choice = [&](std::optional<uint64_t> id, std::optional<uint32_t> value) {
        auto element = ipctest::NewObject();
        if (id) {
            element->SetUInt64(kUIProviderChoiceServerIdKey, *id);
        }
        if (value) {
            element->SetUInt32(kUIProviderChoiceKey, *value);
        }
        choices->AppendObject(element);
    };
    choice(20, kUIProviderChoiceLeaveOut);
    choice(30, std::nullopt);  // no choice: skipped
    // A choice that names no folder must not fail the request: the answer is still S_OK and folder
    // 20 is still changed.
    choice(std::nullopt, kUIProviderChoiceLeaveOut);
    auto request = Request(kSid, kVault);
    request->SetStringW(kUIProviderKeyAccount, u"account");
    request->SetObject(kUIProviderChoicesKey, choices);
    CVorPtr<IVorDataObject> reply;
    ASSERT_EQ(client.Ask(kUIProviderApplySelectiveSync, request, reply), S_OK);
    int32_t value = -1;
    ASSERT_EQ(bank->GetServerSelectiveSync(20, kVault, kSid, false, value), S_OK);
    EXPECT_EQ(value, kUIProviderSelectiveSyncLeftOut);
    ASSERT_EQ(bank->GetServerSelectiveSync(30, kVault, kSid, false, value), S_OK);
    // Still synced although its element was sent, because that element held no choice.
    EXPECT_EQ(value, kUIProviderSelectiveSyncSynced);

    // The request refers to this same collection, so refilling it changes what the second Ask
    // sends without building a new request.
    choices->Clear();
    choice(20, kUIProviderChoiceSync);
    ASSERT_EQ(client.Ask(kUIProviderApplySelectiveSync, request, reply), S_OK);
    ASSERT_EQ(bank->GetServerSelectiveSync(20, kVault, kSid, false, value), S_OK);
    EXPECT_EQ(value, kUIProviderSelectiveSyncSynced);
    (void)other;
}

// Missing keys and bad values answer errors, not empty answers.
TEST_F(UIProviderTest, RefusesIncompleteRequests) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    ASSERT_EQ(proxy->Start(), S_OK);
    CChannelClient client;
    ASSERT_TRUE(client.Connected());
    auto countZero = Request(kSid, u"");
    // The count is present but 0, which is refused just like a missing one.
    countZero->SetUInt32(kUIProviderCountKey, 0);
    auto pathAsNumber = Request(kSid, kVault);
    // The path key exists but holds a number. It has to be refused as a bad argument and not
    // looked up as some path.
    pathAsNumber->SetUInt64(kUIProviderPathKey, 5);
    // Six of the rows expect E_INVALIDARG. The path state differs: without a path it answers
    // E_FAIL, the same code it gives for a path that is not found.
    struct Case {
        const char* what;
        GUID command;
        CVorPtr<IVorDataObject> request;
        HRESULT result;
    } cases[] = {
        {"root without a vault", kUIProviderGetVaultRoot, Request(kSid, u""), E_INVALIDARG},
        {"id by path without a path", kUIProviderGetLocalIdByPath, Request(kSid, kVault),
         E_INVALIDARG},
        {"id by a path of the wrong type", kUIProviderGetLocalIdByPath, pathAsNumber, E_INVALIDARG},
        {"children without a parent", kUIProviderGetLocalChildren, Request(kSid, kVault),
         E_INVALIDARG},
        {"path state without a path", kUIProviderGetPathState, Request(kSid, kVault), E_FAIL},
        {"recent files, none asked", kUIProviderGetRecentFiles, countZero, E_INVALIDARG},
        {"selective sync without choices", kUIProviderApplySelectiveSync, Request(kSid, kVault),
         E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CVorPtr<IVorDataObject> reply;
        EXPECT_EQ(client.Ask(c.command, c.request, reply), c.result) << c.what;
    }
}

// Before the cache is attached the channel answers "nothing known" rather
// than failing, except for the recent files.
TEST_F(UIProviderTest, AnswersWithoutACache) {
    // Creation on first use is switched off so that Start finds no cache instead of making one.
    CServiceObjects::SetCreateOnFirstUse(false);
    CServiceObjects::SetNodeBank(nullptr);
    const HRESULT started = proxy->Start();
    // Switched back on before the first check, since a failing ASSERT would leave the test early
    // and pass the setting on to later tests.
    CServiceObjects::SetCreateOnFirstUse(true);
    // Start reports the missing cache as a failure, yet the channel is open: the client below
    // connects and gets its answers.
    EXPECT_TRUE(FAILED(started));
    CChannelClient client;
    ASSERT_TRUE(client.Connected());
    CVorPtr<IVorDataObject> reply;

    auto state = Request(u"", u"");
    state->SetStringW(kUIProviderPathKey, u"C:\\Sync\\a.txt");
    ASSERT_EQ(client.Ask(kUIProviderGetPathState, state, reply), S_OK);
    int64_t value = 0;
    EXPECT_TRUE(reply->GetInt64(kUIProviderStateOutKey, &value));
    EXPECT_EQ(value, kUIProviderStateUnknown);

    auto children = Request(kSid, kVault);
    children->SetUInt64(kUIProviderIdKey, 1);
    ASSERT_EQ(client.Ask(kUIProviderGetLocalChildren, children, reply), S_OK);
    CVorPtr<IVorBase> list;
    // The list must be present and empty, so a caller can read it in the same way as a filled one.
    ASSERT_TRUE(reply->GetObject(kUIProviderListOutKey, &list));
    CVorPtr<IVorValueCollection> entries;
    ASSERT_TRUE(vxLib::QueryInto(list.Get(), IID_IVorValueCollection, entries));
    EXPECT_EQ(entries->GetCount(), 0u);

    auto recent = Request(kSid, u"");
    recent->SetUInt32(kUIProviderCountKey, 3);
    // An empty list would look like "no recent files", so this query fails instead.
    EXPECT_EQ(client.Ask(kUIProviderGetRecentFiles, recent, reply), E_UNEXPECTED);
}

// The overlay state: excluded before pending before the cache's state, and
// only ever the state of the caller's own rows.
TEST_F(UIProviderTest, PathStateIsScopedToTheCaller) {
    ASSERT_NO_FATAL_FAILURE(AddVault());
    // Another user's row, which this process (root) may ask about by SID and
    // a caller of another SID may not see.
    CFileFolderOperation* foreign = Hold(NewItem(u"C:\\Other\\b.txt", false, 4, u"S-1-22-1-4242"));
    // The row gets the state 4, which none of the user's own rows has, so the answer shows whose
    // row was read.
    ASSERT_EQ(bank->AddLocalFile(foreign, true), S_OK);
    // This row is in the cache like the others, yet the query answers excluded and not the state
    // stored with it.
    Add(u"C:\\Sync\\Docs\\~$lock.docx", false, false, 2);
    {
        std::lock_guard guard(manager.lock);
        // new.txt has a row too; being in the pending set must win over the state in that row.
        manager.pending.insert(u"C:\\Sync\\Docs\\new.txt");
    }
    ASSERT_EQ(proxy->Start(), S_OK);
    CChannelClient client;
    ASSERT_TRUE(client.Connected());

    struct Case {
        const char16_t* sid;  // empty: the caller's own
        const char16_t* path;
        HRESULT result;
        // Compared only for rows that succeed; the 0 beside an E_FAIL is a filler.
        int64_t state;
    } cases[] = {
        {kSid, u"C:\\Sync\\Docs\\a.txt", S_OK, 2},
        {kSid, u"C:\\Sync\\Docs\\~$lock.docx", S_OK, kUIProviderStateExcluded},
        {kSid, u"C:\\Sync\\Docs\\new.txt", S_OK, kUIProviderStatePending},
        {kSid, u"C:\\Sync\\Docs\\none.txt", E_FAIL, 0},
        {u"S-1-22-1-4242", u"C:\\Other\\b.txt", S_OK, 4},
        // Another user's row is not found for this user.
        {kSid, u"C:\\Other\\b.txt", E_FAIL, 0},
        // Root's own SID has no rows at all.
        {u"", u"C:\\Sync\\Docs\\a.txt", E_FAIL, 0},
    };
    for (const Case& c : cases) {
        // The path state is asked without a vault: the SID and the path are enough to find the
        // row.
        auto request = Request(c.sid, u"");
        request->SetStringW(kUIProviderPathKey, c.path);
        CVorPtr<IVorDataObject> reply;
        ASSERT_EQ(client.Ask(kUIProviderGetPathState, request, reply), c.result) << Narrow(c.path);
        if (SUCCEEDED(c.result)) {
            int64_t state = -9;
            EXPECT_TRUE(reply->GetInt64(kUIProviderStateOutKey, &state));
            EXPECT_EQ(state, c.state) << Narrow(c.path);
        }
    }
}

// Three writes under one folder within the settle period are one entry per
// kind with the last path; item states collapse the same way; a stop during
// the settle period sends nothing.
TEST_F(UIProviderTest, BroadcastCollapsesChangesAfterTheSettle) {
    // Made before Start, so that the broadcast's waits run on this clock and the test decides when
    // the settle period ends.
    vxplat::CTestClock clock;
    ASSERT_EQ(proxy->Start(), S_OK);
    // The test calls the same interface through which the cache reports its writes, so no rows are
    // needed.
    INodeBankChangeSink* sink = proxy;
    sink->OnFileAdded(1, 7, u"C:\\S\\a");
    sink->OnFileAdded(2, 7, u"C:\\S\\b");
    sink->OnFileAdded(3, 7, u"C:\\S\\c");
    sink->OnFolderDeleted(4, 7, u"C:\\S\\d");
    sink->OnFileStateChanged(3, u"C:\\S\\c", 1);
    sink->OnFileStateChanged(3, u"C:\\S\\c", 2);
    // Moves the clock on by the settle period until both events have been raised. The folder event
    // comes first, then the item event.
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return events.Count() == 2; }, kUIProviderSettleMs));
    auto raised = events.Events();
    EXPECT_EQ(raised[0].id, kFolderChangesEvent);
    // Entries are kept per folder and kind. The three files added under folder 7 become one entry
    // of kind 0 with the last path, c; the deleted folder has kind 5 and stays separate.
    EXPECT_EQ(raised[0].entries, (std::vector<std::string>{"7 C:\\S\\c 0", "7 C:\\S\\d 5"}));
    EXPECT_EQ(raised[1].id, kItemChangesEvent);
    // Item 3 changed to state 1 and then 2, and only the last one is sent. The 0 before it is the
    // third value, which is 1 for the busy folder below.
    EXPECT_EQ(raised[1].entries, (std::vector<std::string>{"3 C:\\S\\c 0 2"}));

    // A folder going busy reports the item and its parent folder.
    manager.listener->OnOperationStateChanged(40, 7, u"C:\\S\\busy", 0);
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return events.Count() == 4; }, kUIProviderSettleMs));
    raised = events.Events();
    // One call produced two entries: the parent folder 7 with kind 1 here, and the item 40 itself
    // with state 0 in the next event.
    EXPECT_EQ(raised[2].entries, (std::vector<std::string>{"7 C:\\S\\busy 1"}));
    EXPECT_EQ(raised[3].entries, (std::vector<std::string>{"40 C:\\S\\busy 1 0"}));

    // Stopped while settling: nothing more is sent.
    sink->OnFileAdded(5, 8, u"C:\\S\\late");
    // Waits until the broadcast thread is in its timed wait. Without this, Stop could come before
    // the thread has picked up the change, and the stop during settling would not be tested.
    clock.WaitForTimedWaiters(1);
    EXPECT_EQ(proxy->Stop(), S_OK);
    // The count stays at the four events from before; the late file would have made it at least
    // five.
    EXPECT_EQ(events.Count(), 4u);
    // Stop has also taken the proxy off the operations manager, so later operations no longer call
    // it.
    EXPECT_EQ(manager.listener, nullptr);
}

// Changes recorded while a batch is being sent (on another thread, between
// the folder and the item event) wake the broadcast again: none waits for an
// unrelated later change.
TEST_F(UIProviderTest, ChangeDuringASendIsNotLeftWaiting) {
    vxplat::CTestClock clock;
    ASSERT_EQ(proxy->Start(), S_OK);
    INodeBankChangeSink* sink = proxy;
    // Limits the hook to the first folder event. Otherwise each batch would record new changes and
    // cause another batch without end.
    bool once = false;
    events.onRaise = [&](const RaisedEvent& raised) {
        if (raised.id == kFolderChangesEvent && !once) {
            once = true;
            // One change of each kind is recorded while the first batch is only half sent: its
            // folder event is being raised and its item event is still to come.
            sink->OnFolderAdded(9, 70, u"C:\\S\\during-folder");
            sink->OnFileStateChanged(9, u"C:\\S\\during-item", 1);
        }
    };
    sink->OnFileAdded(1, 7, u"C:\\S\\first");
    sink->OnFileStateChanged(1, u"C:\\S\\first", 2);
    // Two events belong to the first batch and two to the second. No further change is recorded
    // after the hook, so the last two arrive only if the broadcast wakes by itself.
    ASSERT_TRUE(faults::AdvanceUntil(
        clock, [&] { return events.Count() == 4; }, kUIProviderSettleMs));
    const auto raised = events.Events();
    EXPECT_EQ(raised[2].id, kFolderChangesEvent);
    EXPECT_EQ(raised[2].entries, (std::vector<std::string>{"70 C:\\S\\during-folder 1"}));
    // The item recorded during the send must come in an event of its own, not slip into the first
    // batch or get lost.
    EXPECT_EQ(raised[3].entries, (std::vector<std::string>{"9 C:\\S\\during-item 0 1"}));
}

}  // namespace

namespace {

// The test users' processes must reach the build's programs and the run
// folder; users make their own channel folders below ipc-users.
void OpenRunFolderToUsers() {
    const std::string run = vxsettings::SettingsRunFolder();
    // Creates each parent in turn: for "/a/b/c" the loop makes "/a" and "/a/b", and the call after
    // it makes the whole path. The search starts at 1 to pass over the leading slash.
    for (size_t slash = run.find('/', 1); slash != std::string::npos;
         slash = run.find('/', slash + 1)) {
        // The result is ignored because a folder that already exists is an ordinary case here.
        mkdir(run.substr(0, slash).c_str(), 0755);
    }
    mkdir(run.c_str(), 0755);
    const std::string users = run + "/ipc-users";
    mkdir(users.c_str(), 01777);
    // mkdir's mode is reduced by the umask, for example 01777 to 01755 with 022, so the mode is
    // set again. The sticky bit keeps users from removing each other's folders.
    chmod(users.c_str(), 01777);
}

// A user may ask about their own rows only: a request naming another user's
// SID is refused, whatever the query, while the user's own SID is answered.
TEST_F(UIProviderTest, RefusesAnotherUsersSid) {
    // Only root can start the client process as another user.
    ASSERT_EQ(geteuid(), 0u) << "the tests with other users run as root";
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the set-up must create vxtest1";
    const std::u16string ownSid = vxplat::SidStringForUid(user->pw_uid);
    // If both SIDs were the same, a refusal could not be told from a user asking about their own
    // rows.
    ASSERT_NE(ownSid, std::u16string(kSid));
    OpenRunFolderToUsers();
    ASSERT_NO_FATAL_FAILURE(AddVault());
    // The user gets one row of their own, so the test can show that the channel answers this
    // caller and does not simply refuse everything.
    CFileFolderOperation* own = Hold(NewItem(u"C:\\Mine\\m.txt", false, 2, ownSid));
    ASSERT_EQ(bank->AddLocalFile(own, true), S_OK);
    ASSERT_EQ(proxy->Start(), S_OK);
    CChannelClient client("vxtest1");
    ASSERT_TRUE(client.Connected());

    const GUID vaultQueries[] = {kUIProviderGetVaultRoot,       kUIProviderGetLocalIdByPath,
                                 kUIProviderGetPathByLocalId,   kUIProviderGetParentLocalId,
                                 kUIProviderLocalItemExists,    kUIProviderGetLocalChildren,
                                 kUIProviderGetServerSubfolders};
    for (const GUID& query : vaultQueries) {
        auto request = Request(kSid, kVault);
        // Each query gets the path and the ids it may need, all from existing rows, so a refusal
        // cannot be put down to a missing key or an unknown item.
        request->SetStringW(kUIProviderPathKey, u"C:\\Sync\\Docs\\a.txt");
        request->SetUInt64(kUIProviderLocalIdInKey, file->GetLocalId());
        if (query != kUIProviderGetPathByLocalId) {
            request->SetUInt64(kUIProviderIdKey, file->GetLocalId());
        }
        CVorPtr<IVorDataObject> reply;
        EXPECT_EQ(client.Ask(query, request, reply), VORIPC_E_DENIED) << GuidToStringA(query);
        // A refusal carries no reply object at all, so nothing about the other user's rows comes
        // with it.
        EXPECT_EQ(reply.Get(), nullptr);
    }
    auto recent = Request(kSid, u"");
    recent->SetUInt32(kUIProviderCountKey, 3);
    CVorPtr<IVorDataObject> reply;
    EXPECT_EQ(client.Ask(kUIProviderGetRecentFiles, recent, reply), VORIPC_E_DENIED);
    auto choices = Request(kSid, kVault);
    choices->SetStringW(kUIProviderKeyAccount, u"a");
    // This is a plain data object and not a collection of choices. The answer is still the denial,
    // so the SID counts before the content of the choices.
    choices->SetObject(kUIProviderChoicesKey, ipctest::NewObject());
    EXPECT_EQ(client.Ask(kUIProviderApplySelectiveSync, choices, reply), VORIPC_E_DENIED);

    // The path state: named, the other SID is refused; unnamed, the caller's
    // own rows answer and the other user's row is unknown to it.
    auto named = Request(kSid, u"");
    named->SetStringW(kUIProviderPathKey, u"C:\\Sync\\Docs\\a.txt");
    EXPECT_EQ(client.Ask(kUIProviderGetPathState, named, reply), VORIPC_E_DENIED);
    auto unnamed = Request(u"", u"");
    unnamed->SetStringW(kUIProviderPathKey, u"C:\\Sync\\Docs\\a.txt");
    // Without a SID the search covers the caller's own rows. The other user's file gives E_FAIL,
    // as a path that does not exist would, and so does not reveal that it is there.
    EXPECT_EQ(client.Ask(kUIProviderGetPathState, unnamed, reply), E_FAIL);
    unnamed->SetStringW(kUIProviderPathKey, u"C:\\Mine\\m.txt");
    ASSERT_EQ(client.Ask(kUIProviderGetPathState, unnamed, reply), S_OK);
    int64_t state = 0;
    EXPECT_TRUE(reply->GetInt64(kUIProviderStateOutKey, &state));
    EXPECT_EQ(state, 2);
    auto ownRecent = Request(ownSid, u"");
    ownRecent->SetUInt32(kUIProviderCountKey, 3);
    // Naming a SID is not refused as such: the caller's own is accepted.
    EXPECT_EQ(client.Ask(kUIProviderGetRecentFiles, ownRecent, reply), S_OK);
}

}  // namespace

namespace {

// What a subscriber of the two change events receives, as "<path> <kind or
// state>" per entry.
class CChangeSubscriber final : public IVorGlobalEventSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    // The subscriber lives on the test's stack, so the counts are constants and never lead to a
    // deletion.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Called by the event delivery while the test waits in WaitFor, so the lists are filled under
    // the lock. Both events come here, and the event id decides which number is read and which
    // list gets the text.
    HRESULT OnEvent(REFGUID eventId, uint32_t, IVorDataObject* data) override {
        CVorPtr<IVorBase> listObject;
        CVorPtr<IVorValueCollection> list;
        if (!data->GetObject(kUIProviderEventListKey, &listObject) ||
            !vxLib::QueryInto(listObject.Get(), IID_IVorValueCollection, list)) {
            // Data without a readable list is passed over; the test then notices the missing
            // entries when WaitFor runs out of time.
            return S_OK;
        }
        std::lock_guard guard(lock);
        for (DWORD i = 0; i < list->GetCount(); ++i) {
            auto entry = Child(list, i);
            int32_t value = -1;
            entry->GetInt32(
                eventId == kFolderChangesEvent ? kFolderChangeKindKey : kItemChangeStateKey,
                &value);
            (eventId == kFolderChangesEvent ? folders : items)
                .push_back(Narrow(StringOf(entry, 1)) + " " + std::to_string(value));
        }
        arrived.notify_all();
        return S_OK;
    }
    // False when nothing came within the failsafe time.
    bool WaitFor(size_t folderCount, size_t itemCount) {
        // The lists grow over all deliveries, so it does not matter how the broadcast divides the
        // entries among events. The counts are minimums, and the exact content is compared
        // afterwards.
        std::unique_lock guard(lock);
        return arrived.wait_for(guard, std::chrono::milliseconds(ipctest::kChildFailsafeMs), [&] {
            return folders.size() >= folderCount && items.size() >= itemCount;
        });
    }

    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> folders, items;
};

// As the plug-in runs it: the runtime's own channel and event modules, the
// cache telling the channel about its writes, and a subscriber that hears of
// them through the event broker.
TEST_F(UIProviderTest, CacheWritesReachSubscribersThroughTheBroker) {
    // These three are declared first and so are destroyed last, after the plug-in's proxy and the
    // subscriptions that use them.
    teststate::CRealRuntimeManager runtime;
    testruntime::CScope runtimeFolder;
    teststate::CEventBroker broker;
    ASSERT_TRUE(broker.Ready());
    CUIProviderProxy* plugin = nullptr;
    // Create builds the proxy without the test's event recorder. The fixture's own proxy also
    // exists but is not started in this test.
    ASSERT_TRUE(SUCCEEDED(CUIProviderProxy::Create(&plugin)));
    CVorPtr<CUIProviderProxy> held;
    // Takes over the reference from Create, so the proxy is released at the end of the test, even
    // after a failed ASSERT.
    held.Attach(plugin);
    ASSERT_EQ(plugin->Start(), S_OK);
    CVorPtr<IVorGlobalEventManager> subscriptions;
    ASSERT_EQ(CreateGlobalEventObject(GetObjectManager(), &subscriptions), VOR_S_OK);
    CChangeSubscriber subscriber;
    // Both subscriptions are in place before the first change is made, so no event can pass
    // unheard.
    ASSERT_TRUE(SUCCEEDED(subscriptions->Subscribe(kFolderChangesEvent, 0, &subscriber)));
    ASSERT_TRUE(SUCCEEDED(subscriptions->Subscribe(kItemChangesEvent, 0, &subscriber)));
    // From here on the cache reports its writes to the plug-in.
    bank->SetChangeSink(plugin);

    Add(u"C:\\Sync\\new.txt", false);
    manager.listener->OnOperationStateChanged(40, 7, u"C:\\Sync\\busy", 0);
    // The new file gives one folder entry; the busy folder gives one folder entry and one item
    // entry. That makes two and one.
    EXPECT_TRUE(subscriber.WaitFor(2, 1));
    // The cache is disconnected first, so that no write is reported to a proxy that is stopping.
    bank->SetChangeSink(nullptr);
    EXPECT_EQ(plugin->Stop(), S_OK);
    // The subscriber is destroyed before the subscriptions object, being declared after it, so it
    // has to be unsubscribed explicitly while it still exists.
    subscriptions->UnsubscribeAll();
    std::lock_guard guard(subscriber.lock);
    // The order is that of the changes: the added file with kind 0, then the parent of the busy
    // folder with kind 1.
    EXPECT_EQ(subscriber.folders,
              (std::vector<std::string>{"C:\\Sync\\new.txt 0", "C:\\Sync\\busy 1"}));
    EXPECT_EQ(subscriber.items, (std::vector<std::string>{"C:\\Sync\\busy 0"}));
}

}  // namespace
