// The remote-task runner over a real store: which task nodes run and what a
// refused or failed one records, the site's state, context and results, the
// cancelling of a task whose node goes, stopping every task, the start delay
// and retries on the test clock, and that tasks never hold up the delivery
// of change records.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SmallConstObject.h"
#include "nodestore/sync/TasksFeature.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "platform/clock/Clock.h"

using namespace Nimbol;
using namespace nodestoretest;

namespace {

// The same class id in two forms: the GUID registers the factory, and the text goes into a node's
// "ClassID". They must stay equal, or the nodes name an unregistered class and are refused like
// the "Unknown" case below.
constexpr GUID kTaskClass = MakeGuid("{6C1E57A2-40D1-4F0B-9A5E-2B7C3D4E5F60}");
constexpr char16_t kTaskClassText[] = u"{6C1E57A2-40D1-4F0B-9A5E-2B7C3D4E5F60}";

// What the test's tasks were told, shared by every task the class makes.
struct Probe {
    // Guards the fields that tasks and the test both touch while tasks run. The accessors of the
    // fixture take it too, so a test must not hold it while calling them or while waiting for a
    // task: the mutex is not recursive.
    std::mutex lock;
    std::condition_variable changed;
    int made = 0;
    int runs = 0;
    int stops = 0;
    std::vector<std::pair<uint32_t, uint32_t>> states;
    std::string parameters;
    // Not owned; the last task to be initialized overwrites it together with taskId, so the pair
    // is meaningful in tests that have one task.
    ITaskSite* site = nullptr;
    uint32_t taskId = 0;
    // Read by Run at its end. A test that wants a failing run sets it before the node exists,
    // while no task can be reading it.
    HRESULT runResult = S_OK;
    // Run waits for this to open when set.
    std::shared_future<void> gate;

    void WaitFor(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        changed.wait(guard, done);
    }
};

// Keeps no state of its own: calls are recorded in the shared Probe, which the test can read even
// after the runner has dropped the task. Run returns without completing the task, so a successful
// one stays counted as running until it is completed, stopped or cancelled.
class ProbeTask : public IRemoteTask {
public:
    explicit ProbeTask(std::shared_ptr<Probe> probe) : m_probe(std::move(probe)) {}
    HRESULT Initialize(uint32_t taskId, ITaskSite* site, const uint8_t* parameters,
                       uint64_t size) override {
        std::lock_guard guard(m_probe->lock);
        m_probe->site = site;
        m_probe->taskId = taskId;
        m_probe->parameters.assign(reinterpret_cast<const char*>(parameters), size_t(size));
        return S_OK;
    }
    HRESULT Run() override {
        std::shared_future<void> gate;
        {
            std::lock_guard guard(m_probe->lock);
            // Copied out so that the wait below happens without the lock. Waiting with it held
            // would block Runs() in the test, which is called before the gate opens, and the two
            // would deadlock.
            gate = m_probe->gate;
        }
        // Waiting on a shared_future with no state is undefined, and most tests set no gate. A
        // promise destroyed unset also ends the wait, so a test that leaves early does not strand
        // the task.
        if (gate.valid()) {
            gate.wait();
        }
        std::lock_guard guard(m_probe->lock);
        // Counted after the gate, so a run that is still held back shows as 0 in Runs().
        ++m_probe->runs;
        m_probe->changed.notify_all();
        return m_probe->runResult;
    }
    HRESULT Stop() override {
        std::lock_guard guard(m_probe->lock);
        ++m_probe->stops;
        m_probe->changed.notify_all();
        return S_OK;
    }
    HRESULT OnStateChanged(uint32_t state, uint32_t substate) override {
        std::lock_guard guard(m_probe->lock);
        m_probe->states.emplace_back(state, substate);
        m_probe->changed.notify_all();
        return S_OK;
    }

private:
    std::shared_ptr<Probe> m_probe;
};

// One task event as the error-event sink received it: result is the first value of the report and
// id the second.
struct Event {
    uint32_t status;
    std::u16string result;
    std::u16string id;
};

class TasksTest : public nodestoretest::NodeStoreTest {
protected:
    // The class and the sink are in place before the feature is created. Start is left to each
    // test, since some put nodes in the store first and others need the runner going already.
    void SetUp() override {
        nodestoretest::NodeStoreTest::SetUp();
        m_probe = std::make_shared<Probe>();
        // The factory holds its own reference to the probe, so it does not depend on the fixture
        // object. It counts in "made" before building the task, which also covers tasks that are
        // refused before they run.
        RegisterTaskClass(kTaskClass, [probe = m_probe] {
            {
                std::lock_guard guard(probe->lock);
                ++probe->made;
            }
            return std::make_shared<ProbeTask>(probe);
        });
        SetErrorEventSink([this](uint32_t eventId, uint32_t status,
                                 const std::vector<std::u16string>& names,
                                 const std::vector<std::u16string>& values) {
            // The sink is process-wide, so reports with other event ids or another shape are
            // dropped here and the tests can compare exact event counts.
            if (eventId == kTaskEventId && names.size() == 2 && values.size() == 2) {
                std::lock_guard guard(m_eventLock);
                m_events.push_back(Event{status, values[0], values[1]});
            }
            return S_OK;
        });
        m_tasks = std::make_shared<CTasksFeature>();
    }
    // The runner is stopped and released first, and pending records are drained, while the sink
    // and the class are still registered. The sink captures this fixture, so it has to be cleared
    // before the fixture goes away.
    void TearDown() override {
        m_tasks->Stop();
        m_tasks.reset();
        CNotificationMgr::GetInstance().Drain();
        CNotificationMgr::GetInstance().UnregisterAll();
        SetErrorEventSink(nullptr);
        UnregisterTaskClass(kTaskClass);
        nodestoretest::NodeStoreTest::TearDown();
    }
    // A task node with the values given (a value left empty is not written).
    void PutTask(std::u16string_view name, std::u16string_view classId,
                 const std::string* parameters, const uint32_t* result = nullptr,
                 const uint32_t* retry = nullptr) {
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_mgr->GetNode(TaskPath(name), &node), S_OK);
        if (!classId.empty()) {
            ASSERT_EQ(node->SetStringValue(u"ClassID", std::u16string(classId).c_str()), S_OK);
        }
        if (parameters) {
            ASSERT_EQ(node->SetBinaryValue(u"Parameters",
                                           reinterpret_cast<const uint8_t*>(parameters->data()),
                                           uint32_t(parameters->size())),
                      S_OK);
        }
        if (result) {
            ASSERT_EQ(node->SetDwordValue(u"Result", *result), S_OK);
        }
        if (retry) {
            ASSERT_EQ(node->SetDwordValue(u"RetryFlag", *retry), S_OK);
        }
        ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    }
    static std::u16string TaskPath(std::u16string_view name) {
        return u"/SPS/Machine/1/Agent/Tasks/" + std::u16string(name);
    }
    // Every record delivered and every job they made done.
    void Settle() {
        for (int round = 0; round < 3; ++round) {
            CNotificationMgr::GetInstance().Drain();
            m_tasks->WaitUntilIdle();
        }
    }
    // A missing node and a missing value both come back as a failure code, and the caller's
    // variable is then not to be relied on.
    HRESULT Dword(std::u16string_view path, const std::u16string& name, uint32_t* value) {
        std::shared_ptr<CNode> node;
        const HRESULT hr = m_mgr->OpenNode(path, &node);
        return FAILED(hr) ? hr : node->GetDwordValue(name, value);
    }
    // Returns a copy, so the caller can walk it without the lock while further events arrive.
    std::vector<Event> Events() {
        std::lock_guard guard(m_eventLock);
        return m_events;
    }
    // The site and id the last task was given.
    std::pair<ITaskSite*, uint32_t> Site() {
        std::lock_guard guard(m_probe->lock);
        return {m_probe->site, m_probe->taskId};
    }
    int Runs() {
        std::lock_guard guard(m_probe->lock);
        return m_probe->runs;
    }

    std::shared_ptr<Probe> m_probe;
    std::shared_ptr<CTasksFeature> m_tasks;
    std::mutex m_eventLock;
    std::vector<Event> m_events;
};

}  // namespace

// The nodes are saved before Start, so this covers the tasks the runner finds already in the
// store. A node with a "Result" is left alone unless its "RetryFlag" is nonzero; a refused node
// gets the reason as its "Result".
TEST_F(TasksTest, WhichTaskNodesRunAndWhatARefusalRecords) {
    const std::string parameters = "p";
    const std::string empty;
    const uint32_t done = 0;
    const uint32_t zero = 0;
    const uint32_t one = 1;
    struct Case {
        const char16_t* name;
        const char16_t* classId;
        const std::string* parameters;
        const uint32_t* result;
        const uint32_t* retry;
        bool runs;
        HRESULT recorded;  // "Result" afterwards; S_FALSE: none
    };
    const Case cases[] = {
        {u"Fresh", kTaskClassText, &parameters, nullptr, nullptr, true, S_FALSE},
        {u"Done", kTaskClassText, &parameters, &done, &zero, false, S_OK},
        {u"DoneNoFlag", kTaskClassText, &parameters, &done, nullptr, false, S_OK},
        {u"Again", kTaskClassText, &parameters, &done, &one, true, S_OK},
        {u"BadText", u"not-a-class", &parameters, nullptr, nullptr, false, E_INVALIDARG},
        {u"Unknown", u"{00000000-0000-0000-0000-0000000000AB}", &parameters, nullptr, nullptr,
         false, E_ACCESSDENIED},
        {u"NoParameters", kTaskClassText, nullptr, nullptr, nullptr, false, HRESULT(0x80070490u)},
        {u"EmptyParameters", kTaskClassText, &empty, nullptr, nullptr, false, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        PutTask(c.name, c.classId, c.parameters, c.result, c.retry);
    }
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();

    // "Fresh" and "Again" run. Both also stay in the running count, because their Run succeeded
    // and nobody completed them.
    EXPECT_EQ(Runs(), 2);
    EXPECT_EQ(m_tasks->RunningCount(), 2u);
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name));
        uint32_t result = 0;
        const HRESULT read = Dword(TaskPath(c.name), u"Result", &result);
        // "Fresh" has run but has no "Result" yet: a successful Run alone records nothing. "Again"
        // still shows the 0 it was given.
        if (c.recorded == S_FALSE) {
            EXPECT_EQ(read, HRESULT(0x80070490u));
        } else {
            ASSERT_EQ(read, S_OK);
            EXPECT_EQ(HRESULT(result), c.recorded);
        }
        // Picks the four refused nodes and leaves out the two finished ones, of which "DoneNoFlag"
        // has no flag to read. Starting retry at 1 makes sure the 0 comes from the store: a
        // refusal clears the flag so that it is not tried again.
        if (!c.runs && c.recorded != S_OK) {
            uint32_t retry = 1;
            ASSERT_EQ(Dword(TaskPath(c.name), u"RetryFlag", &retry), S_OK);
            EXPECT_EQ(retry, 0u);
        }
    }
    // Only the registered class was ever made, and only for the nodes that run
    // or got as far as their parameters.
    std::lock_guard guard(m_probe->lock);
    // Four made but two run: "Fresh", "Again", "NoParameters" and "EmptyParameters" reach the
    // factory, while "BadText" and "Unknown" fail on their class id first.
    EXPECT_EQ(m_probe->made, 4);
    EXPECT_EQ(m_probe->parameters, "p");
}

TEST_F(TasksTest, TheSiteRecordsStateContextAndResultsAndTheTaskIsStopped) {
    const std::string parameters = "go";
    const uint32_t state = 2;
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();
    // Saved after Start, so the task is started by the change record of its node and not by the
    // scan at the start.
    PutTask(u"MTask_42", kTaskClassText, &parameters);
    Settle();
    ASSERT_EQ(Runs(), 1);
    auto [site, id] = Site();
    ASSERT_NE(site, nullptr);
    // The site checks the id it is given: one that belongs to no running task is refused and
    // changes nothing.
    EXPECT_EQ(site->SetTaskState(id + 100, 1, 1), E_INVALIDARG);
    ASSERT_EQ(site->SetTaskState(id, state, 7), S_OK);
    const uint8_t context[] = {1, 2, 3};
    ASSERT_EQ(site->SetTaskContext(id, context, sizeof(context)), S_OK);
    std::shared_ptr<CNode> contextNode;
    // The context is kept under /OPS, in a node with the task's name, apart from the /SPS node
    // that holds its state and results.
    ASSERT_EQ(m_mgr->OpenNode(u"/OPS/Agent/Tasks/MTask_42", &contextNode), S_OK);
    uint8_t stored[8] = {};
    // Goes in as the buffer's capacity, 8, and comes back as the stored length, 3.
    uint32_t size = sizeof(stored);
    ASSERT_EQ(contextNode->GetBinaryValue(u"Context", stored, &size), S_OK);
    EXPECT_EQ(size, 3u);

    std::vector<TaskResultEntry> results(2);
    results[0].key = 3;
    results[0].number = 7;
    results[1].key = 5;
    results[1].isText = true;
    results[1].text = u"five";
    // Each entry becomes a value named "Result_" plus its key, a number or a string according to
    // isText. The keys 3 and 5 show that the name comes from the key and not from the position in
    // the list.
    ASSERT_EQ(site->CompleteTaskWithResults(id, HRESULT(0x80004005u), false, 0, &results), S_OK);
    Settle();
    EXPECT_EQ(m_tasks->RunningCount(), 0u);
    uint32_t value = 0;
    ASSERT_EQ(Dword(TaskPath(u"MTask_42"), u"Result", &value), S_OK);
    EXPECT_EQ(value, 0x80004005u);
    ASSERT_EQ(Dword(TaskPath(u"MTask_42"), u"Result_3", &value), S_OK);
    EXPECT_EQ(value, 7u);
    std::shared_ptr<CNode> taskNode;
    ASSERT_EQ(m_mgr->OpenNode(TaskPath(u"MTask_42"), &taskNode), S_OK);
    std::u16string text;
    ASSERT_EQ(taskNode->GetStringValue(u"Result_5", &text), S_OK);
    EXPECT_EQ(text, u"five");
    ASSERT_EQ(taskNode->GetDwordValue(u"State", &value), S_OK);
    EXPECT_EQ(value, state);
    // A completed task is stopped; its node, with a result, does not run again.
    {
        std::lock_guard guard(m_probe->lock);
        EXPECT_EQ(m_probe->stops, 1);
        EXPECT_EQ(m_probe->runs, 1);
    }
    // Completion ends the id's life, so a second completion is refused just like an unknown id.
    EXPECT_EQ(site->CompleteTask(id, S_OK, false, 0), E_INVALIDARG);
    const std::vector<Event> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].status, uint32_t(TaskEventStarted));
    EXPECT_EQ(events[0].id, u"42");
    // The task completed with a failure code, yet the event is the completed one: the failed
    // status is for a Run that itself returns an error, as in the next test.
    EXPECT_EQ(events[1].status, uint32_t(TaskCommandCompleted));
}

TEST_F(TasksTest, AFailedRunIsRecordedAndReported) {
    m_probe->runResult = HRESULT(0x80070005u);
    const std::string parameters = "x";
    PutTask(u"Failing", kTaskClassText, &parameters);
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();
    uint32_t value = 0;
    ASSERT_EQ(Dword(TaskPath(u"Failing"), u"Result", &value), S_OK);
    EXPECT_EQ(value, 0x80070005u);
    EXPECT_EQ(m_tasks->RunningCount(), 0u);
    const std::vector<Event> events = Events();
    // A failing Run leaves one event in all, with no started event before it. The result is
    // written as hexadecimal text, and the id is the fallback because "Failing" lacks the "MTask_"
    // marker.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, uint32_t(TaskEventFailed));
    EXPECT_EQ(events[0].result, u"0x80070005");
    EXPECT_EQ(events[0].id, u"unknown-taskid");
}

TEST_F(TasksTest, ADeletedNodeCancelsItsTaskAndStateChangesArePassedOn) {
    const std::string parameters = "x";
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();
    PutTask(u"T", kTaskClassText, &parameters);
    Settle();
    ASSERT_EQ(m_tasks->RunningCount(), 1u);
    // A change of the node that leaves its state as it was is not passed on;
    // a change of the state is.
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(TaskPath(u"T"), &node), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"Other", 1), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    Settle();
    {
        std::lock_guard guard(m_probe->lock);
        EXPECT_TRUE(m_probe->states.empty());
    }
    // State and substate are set before one save, so the task hears of both in a single call, (4,
    // 1).
    ASSERT_EQ(node->SetDwordValue(u"State", 4), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"SubState", 1), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    Settle();
    {
        std::lock_guard guard(m_probe->lock);
        ASSERT_EQ(m_probe->states.size(), 1u);
        EXPECT_EQ(m_probe->states[0], std::make_pair(4u, 1u));
    }

    ASSERT_EQ(m_mgr->DeleteNode(TaskPath(u"T")), S_OK);
    Settle();
    EXPECT_EQ(m_tasks->RunningCount(), 0u);
    std::lock_guard guard(m_probe->lock);
    EXPECT_EQ(m_probe->stops, 1);
}

TEST_F(TasksTest, StopAllTasksStopsThemAndTheyMayRunAgain) {
    const std::string parameters = "x";
    PutTask(u"A", kTaskClassText, &parameters);
    PutTask(u"B", kTaskClassText, &parameters);
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();
    ASSERT_EQ(m_tasks->RunningCount(), 2u);

    // The wait ends when both are stopped, long before its limit.
    ASSERT_EQ(m_tasks->StopAllTasks(TaskCommandMachineDataDeleted, 3600000), S_OK);
    {
        std::lock_guard guard(m_probe->lock);
        EXPECT_EQ(m_probe->stops, 2);
    }
    EXPECT_EQ(m_tasks->RunningCount(), 0u);
    size_t stoppedReports = 0;
    for (const Event& event : Events()) {
        // Adds 1 for each matching event; the started events of the two tasks are in the list as
        // well and add 0.
        stoppedReports += event.status == TaskCommandMachineDataDeleted;
    }
    EXPECT_EQ(stoppedReports, 2u);

    // Nothing of the stopped task is left in the way of its next start.
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->OpenNode(TaskPath(u"A"), &node), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"State", 1), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    Settle();
    // Two first runs and one more for A. B's node was not touched, so B stays stopped and one task
    // is running.
    EXPECT_EQ(Runs(), 3);
    EXPECT_EQ(m_tasks->RunningCount(), 1u);
}

TEST_F(TasksTest, TasksNeverHoldUpTheDeliveryOfChangeRecords) {
    ASSERT_EQ(m_tasks->Start(m_db, 0), S_OK);
    Settle();
    std::promise<void> open;
    {
        std::lock_guard guard(m_probe->lock);
        // Set before the node is saved, because Run copies the gate as it begins and would not see
        // one set later.
        m_probe->gate = open.get_future().share();
    }
    const std::string parameters = "x";
    PutTask(u"Slow", kTaskClassText, &parameters);
    // While the task's Run waits, records of other changes still arrive.
    CNotificationMgr::GetInstance().Drain();
    // Drain alone is used here: if Run were called on the delivering thread, it would hang at the
    // closed gate. Settle would hang in any case, as it also waits for the jobs.
    Put(u"/SPS/Machine/1/Other");
    CNotificationMgr::GetInstance().Drain();
    EXPECT_EQ(Runs(), 0);
    open.set_value();
    Settle();
    EXPECT_EQ(Runs(), 1);
}

TEST_F(TasksTest, TheStartDelayAndRetriesRunOnTheClock) {
    // Created before Start, so that the delay and the later retry are timed on it and pass only
    // through Advance.
    vxplat::CTestClock clock;
    const std::string parameters = "x";
    PutTask(u"R", kTaskClassText, &parameters);
    ASSERT_EQ(m_tasks->Start(m_db, 3600000), S_OK);
    Settle();
    EXPECT_FALSE(m_tasks->IsEnabled());
    EXPECT_EQ(Runs(), 0);
    // "HandlerReady" of 0 does not cut the delay; above 0 cuts it to 500 ms.
    std::shared_ptr<CNode> ready;
    ASSERT_EQ(m_mgr->GetNode(u"/SVS/Machine/Tasks", &ready), S_OK);
    ASSERT_EQ(ready->SetDwordValue(u"HandlerReady", 0), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(ready), S_OK);
    Settle();
    // This is the full shortened delay, so a "HandlerReady" of 0 that wrongly cut the wait would
    // show up as a run.
    clock.Advance(500);
    Settle();
    EXPECT_EQ(Runs(), 0);
    ASSERT_EQ(ready->SetDwordValue(u"HandlerReady", 1), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(ready), S_OK);
    Settle();
    clock.Advance(500);
    Settle();
    ASSERT_EQ(Runs(), 1);

    // A completion with a retry after 30 s runs the task again then, not before.
    auto [site, id] = Site();
    // The delay is given in seconds while the clock advances in milliseconds: 29999 leaves the
    // retry one short of 30000, and the last 1 makes it due.
    ASSERT_EQ(site->CompleteTask(id, S_OK, true, 30), S_OK);
    Settle();
    clock.Advance(29999);
    Settle();
    EXPECT_EQ(Runs(), 1);
    clock.Advance(1);
    Settle();
    EXPECT_EQ(Runs(), 2);
}

// The id is everything after "MTask_", wherever the marker stands, so a whole path works and later
// underscores are kept, as in "7_b". With no marker, or nothing behind it, the fallback text is
// returned instead of an empty id.
TEST(TaskIdText, IsWhatFollowsTheMarker) {
    EXPECT_EQ(CTasksFeature::TaskIdText(u"MTask_42"), u"42");
    EXPECT_EQ(CTasksFeature::TaskIdText(u"/OPS/Agent/Tasks/MTask_7_b"), u"7_b");
    EXPECT_EQ(CTasksFeature::TaskIdText(u"Other"), u"unknown-taskid");
    EXPECT_EQ(CTasksFeature::TaskIdText(u"EndsMTask_"), u"unknown-taskid");
}
