// Change notifications: filters, cookies, vetoes before a change, ordered
// delivery after it, and what a batch, a delete and a move announce.
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "include/tests/RealSettingsStore.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/vxSettingsUtils.h"
#include "platform/trace/Trace.h"

using namespace Nimbol;
using namespace nodestoretest;

namespace {

// Records what it is told; may veto before-change records.
class RecordingSink : public INodeBankSinkLink {
public:
    // Runs on whichever thread delivers the record. With the gate closed it reports itself blocked
    // and waits; the wait gives up the lock meanwhile, so the test can still call OpenGate or
    // Seen. Only after that is the record noted, so a held record does not show in Seen yet.
    HRESULT OnChange(CChangeInfo* change) override {
        std::unique_lock guard(m_lock);
        if (m_gateClosed) {
            m_blocked = true;
            m_changed.notify_all();
            m_changed.wait(guard, [&] { return !m_gateClosed; });
        }
        // A record without a current key is noted under its old key. A move has both, so its entry
        // holds the new path: a move from /old to /SPS/User/A is seen as /SPS/User/A.
        const std::u16string path =
            change->GetKey().empty() ? change->GetKeyOld() : change->GetKey();
        m_seen.push_back(Entry{change->GetNotifyType(), change->GetTiming(), path,
                               change->GetValueName(), change->GetUsername()});
        // The verdict goes only into before-change records; a sink that is also told of
        // after-change records just notes them.
        if (change->GetTiming() == TimingBefore && m_verdict != ResultContinue) {
            change->SetResult(m_verdict);
        }
        return S_OK;
    }
    // A copy of what the tests compare, so nothing refers to the change record once OnChange has
    // returned.
    struct Entry {
        uint32_t type;
        uint32_t timing;
        std::u16string path;
        std::u16string value;
        std::u16string user;
    };
    // Returns a copy made under the lock, so a test can walk it while further records are still
    // being delivered.
    std::vector<Entry> Seen() {
        std::lock_guard guard(m_lock);
        return m_seen;
    }
    void Clear() {
        std::lock_guard guard(m_lock);
        m_seen.clear();
    }
    // Has to be called before the record that is to be held is posted; a record already past the
    // gate check is not stopped.
    void CloseGate() {
        std::lock_guard guard(m_lock);
        m_gateClosed = true;
    }
    // Returns once a delivery is standing at the closed gate. The flag is never set back, so this
    // tells only of the first time a sink was blocked.
    void WaitBlocked() {
        std::unique_lock guard(m_lock);
        m_changed.wait(guard, [&] { return m_blocked; });
    }
    void OpenGate() {
        std::lock_guard guard(m_lock);
        m_gateClosed = false;
        m_changed.notify_all();
    }
    // Written by the tests without the lock, between two saves and never during one.
    int32_t m_verdict = ResultContinue;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_gateClosed = false;
    bool m_blocked = false;
    std::vector<Entry> m_seen;
};

// All tests here work on the one manager that GetInstance returns, so sinks and queued records
// would carry over from one test to the next if they were not cleared.
class NotificationTest : public nodestoretest::NodeStoreTest {
protected:
    // The order matters: queued records were posted with the raw pointer of the fixture's manager,
    // so the queue is emptied before the base class tears down, and the sinks go in between so
    // that they hear nothing of later work.
    void TearDown() override {
        CNotificationMgr::GetInstance().Drain();
        CNotificationMgr::GetInstance().UnregisterAll();
        nodestoretest::NodeStoreTest::TearDown();
    }
    // Registers a new sink and hands it back for inspection. The cookie is dropped, so such a sink
    // stays registered until TearDown removes them all. Without a mask the sink asks for every
    // type of change.
    std::shared_ptr<RecordingSink> Advise(std::u16string_view filter, uint32_t kind,
                                          uint32_t timing, uint32_t mask = 0xFFFFFFFFu) {
        auto sink = std::make_shared<RecordingSink>();
        uint64_t cookie = 0;
        EXPECT_EQ(m_mgr->AdviseSink(filter, kind, timing, mask, sink, &cookie), S_OK);
        return sink;
    }
    // Picks the paths of one change type in the order of delivery, which lets the tests compare
    // order as well as content. The type is compared for equality, so a combination of types finds
    // nothing.
    static std::vector<std::u16string> Paths(const std::vector<RecordingSink::Entry>& seen,
                                             uint32_t type) {
        std::vector<std::u16string> paths;
        for (const auto& entry : seen) {
            if (entry.type == type) {
                paths.push_back(entry.path);
            }
        }
        return paths;
    }
};

}  // namespace

TEST_F(NotificationTest, FiltersAreUnanchoredCaseSensitiveAndCookiesCountUp) {
    CNotificationMgr& notifications = CNotificationMgr::GetInstance();
    auto sink = std::make_shared<RecordingSink>();
    // Starts at a value other than 0 so that the check below proves that a refused registration
    // clears the cookie.
    uint64_t cookie = 99;
    EXPECT_EQ(notifications.RegisterSink(u"x", 2, TimingAny, 0xFFFFFFFFu, sink, &cookie),
              E_INVALIDARG);
    EXPECT_EQ(cookie, 0u);
    // The group is never closed, so the expression does not compile and the registration itself
    // fails, not a later match.
    EXPECT_EQ(notifications.RegisterSink(u"(", FilterRegex, TimingAny, 0xFFFFFFFFu, sink, &cookie),
              E_INVALIDARG);
    struct Case {
        std::u16string filter;
        uint32_t kind;
        std::vector<std::u16string> matched;
    };
    const std::vector<std::u16string> paths{u"/SPS/User/Settings", u"/SPS/User/Settings/Deep",
                                            u"/X/SPS/User/Y", u"/SPS/User/A"};
    // The wildcard matches anywhere in the path, so /X/SPS/User/Y passes as well. The regex is
    // tied to both ends and allows no further slash: it takes /SPS/User/Settings and /SPS/User/A
    // but neither /SPS/User/Settings/Deep nor the path below /X. The lower-case filter matches
    // nothing, and the empty regex matches every path.
    const std::vector<Case> cases{
        {u"/SPS/User/*", FilterWildcard, paths},
        {u"^/SPS/User/[^/]*$", FilterRegex, {u"/SPS/User/Settings", u"/SPS/User/A"}},
        {u"/sps/user/*", FilterWildcard, {}},
        {u"*", FilterWildcard, paths},
        {u"", FilterRegex, paths},
    };
    std::vector<uint64_t> cookies;
    std::vector<std::shared_ptr<RecordingSink>> sinks;
    for (const Case& c : cases) {
        sinks.push_back(std::make_shared<RecordingSink>());
        ASSERT_EQ(notifications.RegisterSink(c.filter, c.kind, TimingAfter, NodeMove, sinks.back(),
                                             &cookie),
                  S_OK);
        cookies.push_back(cookie);
    }
    // Only the distance from the first cookie is checked, because the count may already have been
    // moved on by earlier registrations in the same process.
    for (size_t i = 0; i < cookies.size(); ++i) {
        EXPECT_EQ(cookies[i], cookies[0] + i);
    }
    for (const auto& path : paths) {
        // The old path matches none of the /SPS/User filters, so a hit there can only come from
        // the new path.
        notifications.PostNodeMove(m_mgr.get(), TimingAfter, nullptr, u"/old", path);
    }
    // After-change records arrive from another thread; without waiting for the queue to empty, the
    // sinks could still be missing some.
    notifications.Drain();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Paths(sinks[i]->Seen(), NodeMove), cases[i].matched) << i;
    }
    EXPECT_EQ(notifications.UnregisterSink(cookies[0]), S_OK);
    EXPECT_EQ(notifications.UnregisterSink(cookies[0]), E_INVALIDARG);
    ASSERT_EQ(notifications.RegisterSink(u"", FilterWildcard, TimingAny, 0, sink, &cookie), S_OK);
    // The five cases took the cookies c to c+4. The first has been given back, yet the next
    // registration gets c+5 and not the free c.
    EXPECT_EQ(cookie, cookies[0] + cases.size());  // never reused
}

// A watcher vetoes a change before it is written; the sync manager's own
// manager can be vetoed only for conflicts.
TEST_F(NotificationTest, VetoBeforeTheChangeWritesNothing) {
    // The mask leaves only the creation of the node to be vetoed; records about its value do not
    // reach this sink.
    auto veto = Advise(u"/OPS/*", FilterWildcard, TimingBefore, NodeCreate);
    veto->m_verdict = ResultCancel;
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/Vetoed", &node), S_OK);
    node->SetDwordValue(u"x", 1);
    EXPECT_EQ(m_mgr->SaveNode(node), NB_E_CANCELLED);
    EXPECT_FALSE(Exists(u"/OPS/Vetoed"));
    // A verdict that is not one of the known results fails the save with an error of its own
    // instead of counting as a cancel or as consent.
    veto->m_verdict = 7;
    EXPECT_EQ(m_mgr->SaveNode(node), E_UNEXPECTED);
    // The verdict is set back to cancel, the one that stopped the first save, so the success that
    // follows is due to this flag alone. The same node object is used throughout: a refused save
    // leaves it ready to be saved again.
    m_mgr->SetNoSyncOnChange(true);
    veto->m_verdict = ResultCancel;
    EXPECT_EQ(m_mgr->SaveNode(node), S_OK);
    EXPECT_TRUE(Exists(u"/OPS/Vetoed"));
}

// After-change records come once the batch is committed, in order, from the
// dispatch thread, with the user of the hive (empty for the machine).
TEST_F(NotificationTest, AfterRecordsFollowTheCommitAndARolledBackBatchSaysNothing) {
    auto after = Advise(u"*", FilterWildcard, TimingAfter);
    Put(u"/SPS/Machine/1/n");
    Put(u"/SPS/AllUsers/bob/1/u");
    CNotificationMgr::GetInstance().Drain();
    const auto seen = after->Seen();
    std::vector<std::u16string> created = Paths(seen, NodeCreate);
    // Bob's node was put under /SPS/AllUsers/bob/1/u but is announced as /SPS/User/1/u. The path
    // no longer tells whose node it is, which is why the record's user is checked below.
    EXPECT_EQ(created, (std::vector<std::u16string>{u"/SPS/Machine/1/n", u"/SPS/User/1/u"}));
    for (const auto& entry : seen) {
        if (entry.type == ValueCreate) {
            EXPECT_EQ(entry.value, u"v");
        }
        if (entry.type == NodeCreate) {
            EXPECT_EQ(entry.user, entry.path == u"/SPS/Machine/1/n" ? u"" : u"bob");
        }
    }
    // The queue was drained above, so no record of the first two nodes can still arrive after this
    // and spoil the check for silence.
    after->Clear();
    std::shared_ptr<CNode> good;
    std::shared_ptr<CNode> bad;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/good", &good), S_OK);
    // The name of 300 characters is what makes the batch fail. The good node is in the same batch,
    // so a record about it would announce a change that was rolled back.
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/" + std::u16string(300, u'x'), &bad), S_OK);
    good->SetDwordValue(u"x", 1);
    bad->SetDwordValue(u"x", 1);
    const std::vector<std::shared_ptr<CNode>> batch{good, bad};
    EXPECT_TRUE(FAILED(m_mgr->PutNodes(&batch, false, false, u"")));
    CNotificationMgr::GetInstance().Drain();
    EXPECT_TRUE(after->Seen().empty());
}

TEST_F(NotificationTest, DeleteAnnouncesEveryPathDeepestFirstAndMoveBothEnds) {
    Put(u"/OPS/t");
    Put(u"/OPS/t/a");
    Put(u"/OPS/t/a/b");
    // The filter needs no asterisk, since it may match any part of a path. Records of the three
    // nodes put above may still be waiting in the queue; the mask keeps creations out of both
    // lists.
    auto before = Advise(u"/OPS/", FilterWildcard, TimingBefore, NodeDelete | NodeMove);
    auto after = Advise(u"/OPS/", FilterWildcard, TimingAfter, NodeDelete | NodeMove);
    ASSERT_EQ(m_mgr->DeleteNode(u"/OPS/t/a"), S_OK);
    CNotificationMgr::GetInstance().Drain();
    // The child comes before its parent, both in the records before the change and in those after
    // it. The parent /OPS/t is not deleted and so does not appear.
    const std::vector<std::u16string> expected{u"/OPS/t/a/b", u"/OPS/t/a"};
    EXPECT_EQ(Paths(before->Seen(), NodeDelete), expected);
    EXPECT_EQ(Paths(after->Seen(), NodeDelete), expected);
    ASSERT_EQ(m_mgr->MoveNode(u"/OPS/t", u"/OPS/u"), S_OK);
    CNotificationMgr::GetInstance().Drain();
    // The subtree below /OPS/t is gone by now, so the move gives a single record at each timing,
    // noted under the new path.
    EXPECT_EQ(Paths(before->Seen(), NodeMove), std::vector<std::u16string>{u"/OPS/u"});
    EXPECT_EQ(Paths(after->Seen(), NodeMove), std::vector<std::u16string>{u"/OPS/u"});
}

// A sync round's record goes ahead of the after-change records still waiting.
TEST_F(NotificationTest, SyncRecordsJumpTheQueue) {
    CNotificationMgr& notifications = CNotificationMgr::GetInstance();
    auto sink = Advise(u"", FilterWildcard, TimingAfter);
    // Closed before anything is posted, so that the very first record gets stuck and the later
    // ones pile up behind it.
    sink->CloseGate();
    notifications.PostNodeMove(m_mgr.get(), TimingAfter, nullptr, u"/a", u"/first");
    // Without this wait the first record might still be in the queue when the sync record is
    // posted, and would then be overtaken too.
    sink->WaitBlocked();  // the dispatch thread holds the first record
    for (int i = 0; i < 10; ++i) {
        notifications.PostNodeMove(m_mgr.get(), TimingAfter, nullptr, u"/a", u"/later");
    }
    const std::u16string user = u"ann";
    notifications.PostSyncNotification(m_mgr.get(), TimingAfter, &user);
    sink->OpenGate();
    notifications.Drain();
    const auto seen = sink->Seen();
    // One held record, ten later ones and the sync record make 12. The sync record was posted last
    // but is expected second, right behind the one already being delivered.
    ASSERT_EQ(seen.size(), 12u);
    EXPECT_EQ(seen[0].path, u"/first");
    EXPECT_EQ(seen[1].type, uint32_t(Sync));
    EXPECT_EQ(seen[1].user, u"ann");
}

namespace {

// Answers with a fixed result and, when it handles the input, its reverse.
class ScriptedSecureSink : public INodeBankSecureSyncSinkLink {
public:
    explicit ScriptedSecureSink(HRESULT answer) : m_answer(answer) {}
    // Counts each call, whatever the answer, and fills the result only when it handles the data.
    // Reversing the input makes the answer differ from what was passed in, so a result that was
    // merely copied through would show.
    HRESULT OnSecureSync(std::u16string_view path, uint32_t, uint32_t value,
                         const std::vector<uint8_t>& input, std::vector<uint8_t>* result) override {
        ++calls;
        lastPath = path;
        lastValue = value;
        if (m_answer == S_OK) {
            result->assign(input.rbegin(), input.rend());
        }
        return m_answer;
    }
    int calls = 0;
    std::u16string lastPath;
    uint32_t lastValue = 0;

private:
    HRESULT m_answer;
};

}  // namespace

// The sinks of a key are asked in registration order until one handles the
// data; a failing one does not stop the others.
TEST_F(NotificationTest, SecureSyncSinksAreAskedInOrderUntilOneHandlesTheData) {
    auto failing = std::make_shared<ScriptedSecureSink>(E_FAIL);
    auto declining = std::make_shared<ScriptedSecureSink>(S_FALSE);
    auto handling = std::make_shared<ScriptedSecureSink>(S_OK);
    auto after = std::make_shared<ScriptedSecureSink>(S_OK);
    const uint32_t key = 0x5ec0de;
    std::vector<uint64_t> cookies(4);
    ASSERT_EQ(m_mgr->AdviseSecureSyncSink(key, failing, &cookies[0]), S_OK);
    ASSERT_EQ(m_mgr->AdviseSecureSyncSink(key, declining, &cookies[1]), S_OK);
    ASSERT_EQ(m_mgr->AdviseSecureSyncSink(key, handling, &cookies[2]), S_OK);
    ASSERT_EQ(m_mgr->AdviseSecureSyncSink(key, after, &cookies[3]), S_OK);

    std::vector<uint8_t> answer;
    // The call is static and is given no manager, yet it reaches the sinks that were advised
    // through m_mgr.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/SPS/User/ann", key, 3, {1, 2, 3}, &answer),
              S_OK);
    EXPECT_EQ(answer, (std::vector<uint8_t>{3, 2, 1}));
    // The failing, the declining and the handling sink are asked once each, 1 + 1 + 1 = 3; the
    // fourth is not reached, although it would have handled the data too.
    EXPECT_EQ(failing->calls + declining->calls + handling->calls, 3);
    EXPECT_EQ(after->calls, 0);
    EXPECT_EQ(handling->lastPath, u"/SPS/User/ann");
    EXPECT_EQ(handling->lastValue, 3u);

    // Without the handling sink the last sink's answer counts.
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key, cookies[2]), S_OK);
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key, cookies[3]), S_OK);
    // Left are the failing sink and then the declining one. The later S_FALSE replaces the earlier
    // E_FAIL, so a failure is not reported if a sink after it merely declines.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/p", key, 0, {}, &answer), S_FALSE);
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key, cookies[1]), S_OK);
    // With the failing sink alone, its error is the last answer and reaches the caller.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/p", key, 0, {}, &answer), E_FAIL);
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key, cookies[0]), S_OK);

    // Unknown cookies and keys without sinks answer 1.
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key, cookies[0]), S_FALSE);
    EXPECT_EQ(m_mgr->UnadviseSecureSyncSink(key + 1, cookies[0]), S_FALSE);
    // The same answer as when the last sink declines: a caller cannot tell from it whether there
    // was a sink at all.
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"/p", key, 0, {}, &answer), S_FALSE);
    EXPECT_EQ(m_mgr->AdviseSecureSyncSink(key, nullptr, &cookies[0]), E_INVALIDARG);
}

// The spy log shows what changed, but never the bytes of a binary value:
// keys are kept in such values.
TEST_F(NotificationTest, SpyLogOfAChangeShowsNoBinaryBytes) {
    CRealSettingsStore store;
    ASSERT_TRUE(store.Ok());
    ISettingsManager* manager = nullptr;
    ASSERT_EQ(OpenSettingsStore(&manager), VOR_S_OK);
    ISettingsKey* key = nullptr;
    ASSERT_TRUE(SUCCEEDED(manager->CreateKey(u"\\VOLATILE_DATA\\U4Spy\\", &key)));
    // This changes only the key object in hand; the PutKey that follows hands it to the store. It
    // is done before the change is made, so that the log is already on by then.
    key->PutDword(u"Enabled", 1);
    ASSERT_TRUE(SUCCEEDED(manager->PutKey(key)));
    key->Release();
    manager->Release();
    // Guards the lines, since the capture can be called from the dispatch thread while the test
    // thread is logging as well.
    std::mutex lock;
    std::vector<std::string> lines;
    // The level is taken up from the environment by the reload, so both steps are needed, here and
    // when the level is put back at the end.
    setenv("VX_TRACE_LEVEL", "verbose", 1);
    ReloadTraceConfig();
    SetTraceCapture([&](std::string_view line) {
        std::lock_guard guard(lock);
        if (line.find("Change Notification") != std::string_view::npos) {
            lines.emplace_back(line);
        }
    });
    // The sink itself is not looked at; it is there so that the change has somebody to be
    // announced to.
    Advise(u"/SPS/Machine/1/spy", FilterWildcard, TimingAfter);
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/Machine/1/spy", &node), S_OK);
    const std::string secret = "secret-key-bytes";
    ASSERT_EQ(node->SetBinaryValue(u"Key", reinterpret_cast<const uint8_t*>(secret.data()),
                                   uint32_t(secret.size())),
              S_OK);
    ASSERT_EQ(node->SetDwordValue(u"Count", 7u), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    // Drains before the capture is removed, so that lines written during delivery are still
    // caught. The capture refers to local variables and must be gone before the test returns.
    CNotificationMgr::GetInstance().Drain();
    SetTraceCapture({});
    unsetenv("VX_TRACE_LEVEL");
    ReloadTraceConfig();

    std::string all;
    for (const std::string& line : lines) {
        all += line + "\n";
    }
    // The 16 is the length of the secret text: the log may give the size of a binary value, but
    // not its content. The DWORD below is shown in full, which proves that values are logged at
    // all.
    EXPECT_NE(all.find("Value Name: Key   Value:  <16 bytes>"), std::string::npos) << all;
    EXPECT_NE(all.find("Value Name: Count   Value: DWORD 7 (0x00000007)"), std::string::npos)
        << all;
    EXPECT_NE(all.find("Entity: Machine"), std::string::npos) << all;
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    // The first three letters of the secret as hexadecimal bytes, in case the value is dumped that
    // way instead of as text.
    EXPECT_EQ(all.find("73 65 63"), std::string::npos) << all;
}

namespace {

// Keeps what a sink can read of each record, and on which thread.
class FieldSink : public INodeBankSinkLink {
public:
    // The HRESULT fields keep the answers of the getters themselves, so a test can tell a missing
    // node or count from an empty one.
    struct Seen {
        uint32_t type;
        uint32_t timing;
        std::u16string key;
        std::u16string keyOld;
        std::u16string user;
        int32_t keyTypeOld;
        HRESULT nodeOld;
        std::u16string nodeOldKey;
        HRESULT info1;
        uint64_t value1;
        HRESULT info5;
        std::thread::id thread;
    };
    HRESULT OnChange(CChangeInfo* change) override {
        // The initialisers go by position and must follow the order of the fields. The E_FAIL
        // entries are placeholders that the calls below overwrite.
        Seen seen{change->GetNotifyType(),
                  change->GetTiming(),
                  change->GetKey(),
                  change->GetKeyOld(),
                  change->GetUsername(),
                  change->GetKeyTypeOld(),
                  E_FAIL,
                  {},
                  E_FAIL,
                  0,
                  E_FAIL,
                  std::this_thread::get_id()};
        std::shared_ptr<CNode> old;
        // Asked during delivery, on the delivering thread, because the old node may have to be
        // loaded at this point. The sink's lock is taken only afterwards, so it is not held during
        // the load.
        seen.nodeOld = change->GetNodeOld(&old);
        if (old) {
            seen.nodeOldKey = old->GetKey();
        }
        uint64_t ignored = 0;
        seen.info1 = change->GetInfoValue(1, &seen.value1);
        seen.info5 = change->GetInfoValue(5, &ignored);
        std::lock_guard guard(lock);
        all.push_back(seen);
        return S_OK;
    }
    std::mutex lock;
    std::vector<Seen> all;
};

}  // namespace

// What the sync posts: nodes written from the server (queued even before the
// change), conflicts with both nodes, a round's counts, and the start-up.
TEST_F(NotificationTest, SyncRecordsCarryTheirNodesAndCounts) {
    Put(u"/SPS/AllUsers/ann/1/local");
    Put(u"/SPS/Machine/1/server");
    // Registered after the two nodes were put; the exact count of six below leaves no room for
    // records of their creation.
    auto sink = std::make_shared<FieldSink>();
    uint64_t cookie = 0;
    ASSERT_EQ(m_mgr->AdviseSink(u"*", FilterWildcard, TimingAny, 0xFFFFFFFFu, sink, &cookie), S_OK);
    CNotificationMgr& notifications = CNotificationMgr::GetInstance();
    const std::u16string ann = u"ann";
    std::shared_ptr<CNode> local;
    std::shared_ptr<CNode> server;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/AllUsers/ann/1/local", &local), S_OK);
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/server", &server), S_OK);

    EXPECT_EQ(notifications.PostNodeSync(m_mgr.get(), TimingBefore, &ann, u"/SPS/Machine/1/server",
                                         server),
              S_OK);
    // No old node is passed here, only its key, so the sink's request for it has to be met by
    // loading it.
    EXPECT_EQ(notifications.PostValueSyncConflict(m_mgr.get(), TimingBefore, &ann,
                                                  u"/SPS/Machine/1/server",
                                                  u"/SPS/AllUsers/ann/1/local", server, nullptr),
              S_OK);
    EXPECT_EQ(notifications.PostValueSyncConflict(m_mgr.get(), TimingAfter, &ann,
                                                  u"/SPS/Machine/1/server",
                                                  u"/SPS/AllUsers/ann/1/local", server, local),
              S_OK);
    EXPECT_EQ(notifications.PostSyncNotification(m_mgr.get(), TimingBefore, &ann), S_OK);
    // Number 5 is left out on purpose: asking for it must give an error even though the record
    // does carry counts.
    auto counts =
        std::make_shared<ChangeInfoValues>(ChangeInfoValues{{1, 12}, {2, 1}, {3, 0}, {4, 0}});
    EXPECT_EQ(notifications.PostSyncNotification(m_mgr.get(), TimingAfter, &ann, counts), S_OK);
    EXPECT_EQ(notifications.PostServiceStarted(m_mgr.get()), S_OK);
    notifications.Drain();

    std::lock_guard guard(sink->lock);
    // One node sync, two conflicts, two records of the round and one start-up.
    ASSERT_EQ(sink->all.size(), 6u);
    // Looked up by type and timing, not by position, since some records are delivered at once and
    // others overtake the queue. All six pairs differ; a missing one makes the lookup below throw.
    std::map<std::pair<uint32_t, uint32_t>, FieldSink::Seen> byKind;
    for (const FieldSink::Seen& seen : sink->all) {
        byKind.emplace(std::pair{seen.type, seen.timing}, seen);
    }
    const auto& sync = byKind.at({NodeSync, TimingBefore});
    EXPECT_NE(sync.thread, std::this_thread::get_id());  // queued, not delivered at once
    EXPECT_EQ(sync.key, u"/SPS/Machine/1/server");
    const auto& conflictBefore = byKind.at({ValueSyncConflict, TimingBefore});
    EXPECT_EQ(conflictBefore.keyOld, u"/SPS/AllUsers/ann/1/local");
    EXPECT_EQ(conflictBefore.keyTypeOld, KeyTypeUser);
    EXPECT_EQ(conflictBefore.nodeOld, S_OK);  // loaded from the old key on demand
    EXPECT_EQ(conflictBefore.nodeOldKey, local->GetKey());
    // Delivered within the posting call, unlike the node sync record above, although both were
    // posted with the same timing.
    EXPECT_EQ(conflictBefore.thread, std::this_thread::get_id());
    // The local node was passed along with this record, but after the change the old node is not
    // given out.
    EXPECT_EQ(byKind.at({ValueSyncConflict, TimingAfter}).nodeOld, NB_E_NO_OLD_NODE);
    const auto& roundStart = byKind.at({Sync, TimingBefore});
    // The round's first record was posted without counts, so even number 1 is unknown there, while
    // the closing record answers 12.
    EXPECT_EQ(roundStart.info1, NB_E_NO_INFO_VALUE);
    const auto& roundEnd = byKind.at({Sync, TimingAfter});
    EXPECT_EQ(roundEnd.info1, S_OK);
    EXPECT_EQ(roundEnd.value1, 12u);
    EXPECT_EQ(roundEnd.info5, NB_E_NO_INFO_VALUE);
    EXPECT_EQ(roundEnd.user, u"ann");
    // Posted without a timing, a user or a path: it arrives as an after-change record with both
    // texts empty.
    const auto& started = byKind.at({ServiceStarted, TimingAfter});
    EXPECT_EQ(started.user, u"");
    EXPECT_EQ(started.key, u"");
}
