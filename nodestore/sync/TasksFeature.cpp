/*
 * Runs the tasks described by nodes under the task root on one worker thread. Change records
 * become queued jobs; the worker reads a node, has a registered maker build its task, initializes
 * it and runs it. A task reports state and outcome through the site methods, and completion moves
 * its entry to a stopping list that the worker empties before its next jobs. One mutex guards the
 * queues, the running entries and the retry times, and is released around calls into tasks and
 * around node reads and writes. A class must be registered before its node is processed, and Start
 * must precede any posted work.
 */
#include "nodestore/sync/TasksFeature.h"

#include <algorithm>

#include "nodestore/Common/Node.h"
#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/Common/NodePaths.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/sync/SmallConstObject.h"
#include "platform/clock/Clock.h"
#include "platform/handles/Handles.h"
#include "platform/text/CaseMap.h"
#include "platform/text/Format.h"
#include "platform/trace/Trace.h"

namespace Nimbol {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("TasksFeature");
    return source;
}

// Value names as stored in the nodes. A task's own node holds them except for the last two: the
// context is written to the node of the same name under kPathAgentTasks, and HandlerReady is read
// from records under kPathSVSTasks.
constexpr char16_t kValueClassId[] = u"ClassID";
constexpr char16_t kValueParameters[] = u"Parameters";
constexpr char16_t kValueState[] = u"State";
constexpr char16_t kValueSubState[] = u"SubState";
constexpr char16_t kValueResult[] = u"Result";
constexpr char16_t kValueRetryFlag[] = u"RetryFlag";
constexpr char16_t kValueContext[] = u"Context";
constexpr char16_t kValueHandlerReady[] = u"HandlerReady";
constexpr uint32_t kHandlerReadyDelayMs = 500;

// Makers by class id. The lock covers only the map: ProcessTaskNode copies a maker out and calls
// it after the lock is released, so a maker may itself register or unregister classes.
struct TaskClasses {
    std::mutex lock;
    std::map<GUID, RemoteTaskMaker, GuidMemoryLess> makers;
};

// Allocated once and never destroyed, so registration still works while other static objects are
// being torn down.
TaskClasses& Classes() {
    static TaskClasses* classes = new TaskClasses;
    return *classes;
}

// Keeps a lone "/" intact: "/a/b//" becomes "/a/b", while "/" stays "/".
std::u16string WithoutTrailingSlash(std::u16string path) {
    while (path.size() > 1 && path.back() == u'/') {
        path.pop_back();
    }
    return path;
}

// The last component of a path.
std::u16string LeafName(std::u16string_view path) {
    // A path without a slash is returned whole, and one that ends in a slash gives an empty name,
    // so callers pass paths already trimmed.
    const size_t slash = path.rfind(u'/');
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Whether the path names a direct child of the task root.
bool IsTaskNodePath(std::u16string_view path) {
    const std::u16string_view root = kPathMachineTasks;
    // The length test comes first so that path[root.size()] is in range and at least one character
    // follows the slash. With a root of "/r", "/r/a" passes, while "/r", "/r/" and "/rx/a" do not.
    if (path.size() <= root.size() + 1 || path[root.size()] != u'/' ||
        CompareNoCase(path.substr(0, root.size()), root) != 0) {
        return false;
    }
    // Another slash after the child's name means a deeper node, which is no task.
    return path.substr(root.size() + 1).find(u'/') == std::u16string_view::npos;
}

// Sends two named strings: E is the result in hex, such as 0x80004005, and G the task id cut from
// the name or path. The value array points into the two local strings, which therefore have to
// live until the call returns.
void ReportTaskEvent(uint32_t status, HRESULT result, std::u16string_view nameOrPath) {
    const std::u16string code = FormatW(u"0x%08x", uint32_t(result));
    const std::u16string id = CTasksFeature::TaskIdText(nameOrPath);
    const char16_t* names[] = {u"E", u"G"};
    const char16_t* values[] = {code.c_str(), id.c_str()};
    ReportErrorEvent(kTaskEventId, status, 2, names, values);
}

}  // namespace

void RegisterTaskClass(const GUID& classId, RemoteTaskMaker maker) {
    TaskClasses& classes = Classes();
    std::lock_guard lock(classes.lock);
    // A second registration for the same class id replaces the first.
    classes.makers[classId] = std::move(maker);
}

// Affects only tasks made later; a task already made from this class keeps running.
void UnregisterTaskClass(const GUID& classId) {
    TaskClasses& classes = Classes();
    std::lock_guard lock(classes.lock);
    classes.makers.erase(classId);
}

// Takes everything after the first "MTask_", so both "MTask_42" and "/x/MTask_42" give "42". A
// name without the marker, or with nothing after it, gives the fixed text "unknown-taskid", so an
// event still has an id field.
std::u16string CTasksFeature::TaskIdText(std::u16string_view name) {
    constexpr std::u16string_view marker = u"MTask_";
    const size_t at = name.find(marker);
    if (at == std::u16string_view::npos || at + marker.size() >= name.size()) {
        return u"unknown-taskid";
    }
    return std::u16string(name.substr(at + marker.size()));
}

CTasksFeature::CTasksFeature() = default;

CTasksFeature::~CTasksFeature() {
    Stop();
}

// The caller holds m_lock. The descriptor is negative until the worker has published its own and
// again after its loop ends; a wake skipped before publication loses nothing, because the loop
// looks at the queues before it first sleeps.
void CTasksFeature::WakeLocked() {
    if (m_wakeFd >= 0) {
        vxplat::WakeFd(m_wakeFd);
    }
}


// Sets up the sinks first and the thread last. The object has to be owned by a shared_ptr already,
// since shared_from_this is used for the sinks. Calling it on a started runner returns S_OK and
// changes nothing, not even the delay.
HRESULT CTasksFeature::Start(std::shared_ptr<CNodeBankDB> db, uint32_t startDelayMs) {
    if (!db) {
        return E_INVALIDARG;
    }
    try {
        {
            std::lock_guard lock(m_lock);
            if (m_thread.joinable()) {
                return S_OK;
            }
        }
        auto manager = std::make_shared<CNodeBankMgr>(db);
        HRESULT hr = manager->OnCreate();
        if (FAILED(hr)) {
            return hr;
        }
        auto self = shared_from_this();
        uint64_t cookie = 0;
        // This sink is the essential one: task creation, change and deletion all arrive through
        // it. The two below only bring the first pass forward or repeat it, so their failure is
        // traced and the start goes on.
        hr = manager->AdviseSink(FormatW(u"%s/*", kPathMachineTasks), FilterWildcard, TimingAfter,
                                 0xFFFFFFFFu, self, &cookie);
        if (FAILED(hr)) {
            // Without the task nodes' records the runner stays idle.
            TraceError(Source(), "task nodes not watched: 0x%08x", uint32_t(hr));
            return S_OK;
        }
        std::vector<uint64_t> cookies{cookie};
        if (SUCCEEDED(manager->AdviseSink(kPathSVSTasks, FilterWildcard, TimingAfter,
                                          NodeCreate | NodeUpdate | ValueCreate | ValueChange,
                                          self, &cookie))) {
            cookies.push_back(cookie);
        } else {
            TraceWarning(Source(), "the task handler's readiness is not watched");
        }
        if (SUCCEEDED(manager->AdviseSink(u"/SPS/Machine.*", FilterRegex, TimingAfter,
                                          RootNodeLoaded, self, &cookie))) {
            cookies.push_back(cookie);
        } else {
            TraceWarning(Source(), "the machine hive's loading is not watched");
        }
        // Held until m_thread is assigned. The new thread takes the same lock first, so it cannot
        // enter its loop before the manager, the deadline and the flags are in place.
        std::lock_guard lock(m_lock);
        m_spMgr = std::move(manager);
        m_cookies = std::move(cookies);
        m_bStopping = false;
        m_bEnabled = false;
        // Tasks are held back until this time. RunLoop sets m_bEnabled once it has passed, and
        // OnChange may move it earlier.
        m_startDeadline = vxplat::ClockNowMs() + startDelayMs;
        m_thread = std::thread([this] {
            {
                std::lock_guard lock(m_lock);
                m_wakeFd = vxplat::ThreadWakeFd();
            }
            RunLoop();
            std::lock_guard lock(m_lock);
            m_wakeFd = -1;
        });
        return S_OK;
    } catch (const std::bad_alloc&) {
        // The system refusing to create a thread surfaces as std::system_error, which is turned
        // into a failed result here.
        return E_OUTOFMEMORY;
    } catch (const std::system_error&) {
        return HRESULT(0x8007041Eu);
    }
}

// The order matters: raise the flag and wake the worker, join it, then release the manager. The
// worker uses m_spMgr without the lock, so the pointer must not be cleared while its loop can
// still run. A repeated call finds no cookies and returns S_OK.
HRESULT CTasksFeature::Stop() {
    std::vector<uint64_t> cookies;
    {
        std::lock_guard lock(m_lock);
        m_bStopping = true;
        cookies.swap(m_cookies);
        // Releases callers blocked in WaitUntilIdle, whose condition is also met by m_bStopping.
        m_changed.notify_all();
        WakeLocked();
    }
    // A thread cannot join itself, so a call from the runner's own thread skips the wait.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        m_thread.join();
    }
    std::shared_ptr<CNodeBankMgr> manager;
    {
        std::lock_guard lock(m_lock);
        manager = std::move(m_spMgr);
        m_retries.clear();
    }
    HRESULT result = S_OK;
    // One failure does not end the loop, so each sink gets its attempt; the last failure is what
    // the caller sees.
    for (const uint64_t cookie : cookies) {
        const HRESULT hr = manager ? manager->UnadviseSink(cookie) : S_OK;
        if (FAILED(hr)) {
            TraceWarning(Source(), "a sink stays registered: 0x%08x", uint32_t(hr));
            result = hr;
        }
    }
    return result;
}

bool CTasksFeature::IsEnabled() {
    std::lock_guard lock(m_lock);
    return m_bEnabled;
}

size_t CTasksFeature::RunningCount() {
    std::lock_guard lock(m_lock);
    return m_running.size();
}

// Jobs are dropped without notice while no thread is running or a stop is under way. Nothing is
// lost for good, since the first pass after a start lists the task nodes again.
void CTasksFeature::Post(Job job) {
    {
        std::lock_guard lock(m_lock);
        if (m_bStopping || !m_thread.joinable()) {
            return;
        }
        m_jobs.push_back(std::move(job));
        WakeLocked();
    }
}

// Idle means no batch in hand, nothing queued and nothing already due. Retries or a start deadline
// still in the future do not count as work, so this can return while a task waits for its retry
// time, and also while tasks are running.
void CTasksFeature::WaitUntilIdle() {
    std::unique_lock lock(m_lock);
    m_changed.wait(lock, [this] {
        if (m_bStopping || !m_thread.joinable()) {
            return true;
        }
        const uint64_t now = vxplat::ClockNowMs();
        const bool startDue = !m_bEnabled && now >= m_startDeadline;
        const bool retryDue = std::any_of(m_retries.begin(), m_retries.end(),
                                          [now](const auto& retry) { return retry.second <= now; });
        return !m_bBusy && m_jobs.empty() && m_stopping.empty() && !startDue && !retryDue;
    });
}

// Each turn collects what is due under the lock, then works on it without the lock. With nothing
// to do, it sleeps until the earliest deadline or a wake.
void CTasksFeature::RunLoop() {
    for (;;) {
        std::vector<Job> jobs;
        std::vector<std::pair<uint32_t, TaskEntry>> stops;
        uint64_t deadline = vxplat::kNoDeadline;
        {
            std::lock_guard lock(m_lock);
            if (m_bStopping) {
                break;
            }
            const uint64_t now = vxplat::ClockNowMs();
            // Happens once per start. Jobs taken before this point get NB_E_NOT_READY from
            // ProcessTaskNode, and the pass queued here picks their nodes up.
            if (!m_bEnabled && now >= m_startDeadline) {
                m_bEnabled = true;
                m_jobs.push_back(Job{JobStartPass, {}});
            }
            for (auto retry = m_retries.begin(); retry != m_retries.end();) {
                if (retry->second <= now) {
                    m_jobs.push_back(Job{JobProcess, retry->first});
                    // The retry is erased as its job is queued; left in place, it would make
                    // ProcessTaskNode treat the path as still waiting and return without running
                    // it.
                    retry = m_retries.erase(retry);
                } else {
                    ++retry;
                }
            }
            // Taking the batch and setting m_bBusy happen under one hold of the lock, so
            // WaitUntilIdle cannot see empty queues while a batch is about to run.
            jobs.swap(m_jobs);
            stops.swap(m_stopping);
            if (jobs.empty() && stops.empty()) {
                if (!m_bEnabled) {
                    deadline = m_startDeadline;
                }
                // With retries due at 9000 and 12000 the sleep ends at 9000. With no retries and
                // the runner enabled, the deadline stays kNoDeadline and only a wake ends it.
                for (const auto& retry : m_retries) {
                    deadline = std::min(deadline, retry.second);
                }
                m_bBusy = false;
                m_changed.notify_all();
            } else {
                m_bBusy = true;
            }
        }
        if (jobs.empty() && stops.empty()) {
            // Until the earliest time due, on the process clock; a wake from
            // another thread, written at any moment since the look above,
            // ends it at once.
            vxplat::WaitForWake(nullptr, 0, deadline);
            continue;
        }
        // Stops go before jobs, so a finished task is stopped before a job of the same batch can
        // start its node again.
        StopEntries(stops);
        for (const Job& job : jobs) {
            HRESULT hr = S_OK;
            switch (job.kind) {
                case JobStartPass:
                    StartPass();
                    break;
                case JobProcess:
                    hr = ProcessTaskNode(job.path);
                    break;
                // Whether the task runs is looked up now, not when the job was posted, because
                // earlier jobs may have started or ended it. A change to an idle node goes through
                // the full start checks, which is how a node whose values were rewritten can run
                // again.
                case JobChanged: {
                    bool running = false;
                    {
                        std::lock_guard lock(m_lock);
                        running = m_paths.count(job.path) != 0;
                    }
                    hr = running ? OnTaskNodeChanged(job.path) : ProcessTaskNode(job.path);
                    break;
                }
                case JobDeleted:
                    hr = OnTaskNodeDeleted(job.path);
                    break;
            }
            // NB_E_NOT_READY is expected before the first pass, so it is not traced.
            if (FAILED(hr) && hr != NB_E_NOT_READY) {
                TraceWarning(Source(), "a task trigger ended with 0x%08x", uint32_t(hr));
            }
        }
    }
    // Everything still running stops with the runner, unreported.
    std::vector<std::pair<uint32_t, TaskEntry>> remaining;
    {
        std::lock_guard lock(m_lock);
        remaining.swap(m_stopping);
        for (auto& [id, entry] : m_running) {
            // This command keeps StopEntries from sending an event for the task.
            entry.command = TaskCommandRunnerStopping;
            remaining.emplace_back(id, std::move(entry));
        }
        m_running.clear();
        m_paths.clear();
        m_jobs.clear();
        m_bBusy = false;
    }
    StopEntries(remaining);
}

// Must be called without m_lock: a task's Stop may call back into the site methods, which take it.
// By then the entries have left m_running, so such a call gets E_INVALIDARG.
void CTasksFeature::StopEntries(std::vector<std::pair<uint32_t, TaskEntry>>& entries) {
    if (entries.empty()) {
        return;
    }
    for (auto& [id, entry] : entries) {
        if (!entry.task) {
            continue;
        }
        const HRESULT hr = entry.task->Stop();
        if (FAILED(hr)) {
            TraceWarning(Source(), "task %u did not stop cleanly: 0x%08x", id, uint32_t(hr));
        }
        // The command given when the entry was queued becomes the status of the event.
        if (entry.command != TaskCommandRunnerStopping) {
            ReportTaskEvent(entry.command, hr, entry.contextPath);
        }
        entry.task.reset();
    }
    std::lock_guard lock(m_lock);
    // StopAllTasks waits on this count, so it is raised only after the Stop calls have returned,
    // and entries without a task count too.
    m_stopsDone += entries.size();
    entries.clear();
    m_changed.notify_all();
}

// Offers each child of the task root to ProcessTaskNode, which skips those running, waiting or
// finished, so the pass can be repeated at any time. Runs on the worker thread.
void CTasksFeature::StartPass() {
    CNodeBankMgr* mgr = m_spMgr.get();
    std::vector<std::u16string> names;
    const HRESULT hr = mgr->EnumNodes(kPathMachineTasks, true, &names);
    if (hr == NB_E_NOT_READY || hr == NB_E_BUSY) {
        // The machine hive's loading posts the pass again.
        return;
    }
    if (FAILED(hr)) {
        // A missing task root only means there are no tasks yet, so it is not traced.
        if (hr != NB_E_PATH_NOT_FOUND) {
            TraceWarning(Source(), "task nodes not listed: 0x%08x", uint32_t(hr));
        }
        return;
    }
    for (const std::u16string& name : names) {
        {
            std::lock_guard lock(m_lock);
            // Checked before each node so that Stop does not have to wait for a long list.
            if (m_bStopping) {
                return;
            }
        }
        const HRESULT processed = ProcessTaskNode(FormatW(u"%s/%s", kPathMachineTasks, name));
        if (FAILED(processed)) {
            TraceWarning(Source(), "a task node was not processed: 0x%08x", uint32_t(processed));
        }
    }
}

// Starts the task of one node if it is due. A failed return means nothing was written to the node,
// so a later trigger tries again; a failure that should not repeat is stored by RecordFailure and
// the method returns S_OK.
HRESULT CTasksFeature::ProcessTaskNode(const std::u16string& path) {
    {
        std::lock_guard lock(m_lock);
        if (!m_bEnabled) {
            return NB_E_NOT_READY;
        }
        // Running, or waiting for its retry time.
        if (m_paths.count(path) || m_retries.count(path)) {
            return S_OK;
        }
    }
    CNodeBankMgr* mgr = m_spMgr.get();
    std::shared_ptr<CNode> node;
    HRESULT hr = mgr->OpenNode(path, &node);
    if (FAILED(hr)) {
        return hr;
    }
    uint32_t retry = 0;
    hr = node->GetDwordValue(kValueRetryFlag, &retry);
    if (FAILED(hr) && hr != NB_E_NOT_FOUND) {
        return hr;
    }
    uint32_t result = 0;
    hr = node->GetDwordValue(kValueResult, &result);
    // A stored result means the task is finished unless the retry flag is set. Result 0x80004005
    // with RetryFlag 0 is left alone; with RetryFlag 1 it runs again. No Result at all means it
    // has not completed yet.
    if (SUCCEEDED(hr) && retry == 0) {
        return S_OK;
    }
    if (FAILED(hr) && hr != NB_E_NOT_FOUND) {
        return hr;
    }
    std::u16string classText;
    hr = node->GetStringValue(kValueClassId, &classText);
    if (FAILED(hr)) {
        return hr;
    }
    const std::optional<GUID> classId = GuidFromString(classText);
    if (!classId) {
        RecordFailure(path, E_INVALIDARG);
        return S_OK;
    }
    // Copied under the registry's lock and called after it, so making a task does not block
    // registration.
    RemoteTaskMaker maker;
    {
        TaskClasses& classes = Classes();
        std::lock_guard lock(classes.lock);
        const auto found = classes.makers.find(*classId);
        if (found != classes.makers.end()) {
            maker = found->second;
        }
    }
    if (!maker) {
        // The service may write any class id into the machine hive: only the
        // classes this process knows as tasks are made.
        TraceWarning(Source(), "a task of an unknown class is refused");
        RecordFailure(path, E_ACCESSDENIED);
        return S_OK;
    }
    std::shared_ptr<IRemoteTask> task = maker();
    if (!task) {
        // Nothing is written: the next trigger tries again.
        TraceError(Source(), "a task could not be made");
        return E_FAIL;
    }
    uint32_t size = 0;
    // The first call passes no buffer and should fail with NB_E_BUFFER_TOO_SMALL, giving the size
    // for the second. Success without a buffer means there are no bytes to hand over, which is
    // recorded as E_INVALIDARG.
    hr = node->GetBinaryValue(kValueParameters, nullptr, &size);
    std::vector<uint8_t> parameters;
    if (hr == NB_E_BUFFER_TOO_SMALL) {
        parameters.resize(size);
        hr = node->GetBinaryValue(kValueParameters, parameters.data(), &size);
    } else if (SUCCEEDED(hr)) {
        hr = E_INVALIDARG;
    }
    if (FAILED(hr)) {
        RecordFailure(path, hr);
        return S_OK;
    }
    uint32_t taskId = 0;
    {
        std::lock_guard lock(m_lock);
        taskId = m_nextTaskId++;
    }
    hr = task->Initialize(taskId, this, parameters.data(), parameters.size());
    if (FAILED(hr)) {
        RecordFailure(path, hr);
        return S_OK;
    }
    uint32_t state = 0;
    uint32_t substate = 0;
    // Both values are needed. A node with State 3 but no SubState counts as having no saved state:
    // the task is not told, and the entry starts at 0 and 0.
    const bool haveState = SUCCEEDED(node->GetDwordValue(kValueState, &state)) &&
                           SUCCEEDED(node->GetDwordValue(kValueSubState, &substate));
    if (haveState) {
        // The saved state is delivered after Initialize and before Run, so a task can resume where
        // it left off.
        task->OnStateChanged(state, substate);
    }
    const std::u16string name = LeafName(path);
    {
        // Recorded before it runs, so that a task may complete from Run.
        std::lock_guard lock(m_lock);
        TaskEntry entry;
        entry.task = task;
        entry.nodePath = path;
        entry.contextPath = FormatW(u"%s/%s", kPathAgentTasks, name);
        entry.state = haveState ? state : 0;
        entry.substate = haveState ? substate : 0;
        m_running[taskId] = std::move(entry);
        m_paths[path] = taskId;
    }
    hr = task->Run();
    ReportTaskEvent(FAILED(hr) ? TaskEventFailed : TaskEventStarted, hr, name);
    if (FAILED(hr)) {
        {
            std::lock_guard lock(m_lock);
            const auto found = m_paths.find(path);
            // Run was called without the lock, so the path may have been released or taken by
            // another id meanwhile; only this task's own mapping is removed.
            if (found != m_paths.end() && found->second == taskId) {
                m_paths.erase(found);
            }
            m_running.erase(taskId);
        }
        RecordFailure(path, hr);
    }
    return S_OK;
}

// Stores the result with RetryFlag 0, which makes ProcessTaskNode treat the node as finished. The
// change record of this save therefore does not start the task again. If storing fails, only a
// trace remains and the node can still be started by its next trigger.
void CTasksFeature::RecordFailure(const std::u16string& path, HRESULT result) {
    CNodeBankMgr* mgr = m_spMgr.get();
    std::shared_ptr<CNode> node;
    HRESULT hr = mgr->OpenNode(path, &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetDwordValue(kValueResult, uint32_t(result));
    }
    if (SUCCEEDED(hr)) {
        hr = node->SetDwordValue(kValueRetryFlag, 0);
    }
    if (SUCCEEDED(hr)) {
        hr = mgr->SaveNode(node);
    }
    if (FAILED(hr)) {
        TraceError(Source(), "a task's failure was not recorded: 0x%08x", uint32_t(hr));
    }
}

// Tells a running task that its node's state differs from the one recorded in its entry at the
// start. The shared pointer is copied under the lock, and the task is called without it, so the
// task may use the site methods from OnStateChanged.
HRESULT CTasksFeature::OnTaskNodeChanged(const std::u16string& path) {
    std::shared_ptr<IRemoteTask> task;
    uint32_t startState = 0;
    uint32_t startSubstate = 0;
    {
        std::lock_guard lock(m_lock);
        const auto id = m_paths.find(path);
        if (id == m_paths.end()) {
            return E_UNEXPECTED;
        }
        TaskEntry* entry = FindRunning(id->second);
        if (!entry) {
            return E_UNEXPECTED;
        }
        task = entry->task;
        startState = entry->state;
        startSubstate = entry->substate;
    }
    std::shared_ptr<CNode> node;
    HRESULT hr = m_spMgr->OpenNode(path, &node);
    if (FAILED(hr)) {
        return hr;
    }
    uint32_t state = 0;
    uint32_t substate = 0;
    // A missing State reads as 0, whereas a missing SubState ends the call with its error and the
    // task hears nothing.
    if (FAILED(node->GetDwordValue(kValueState, &state))) {
        state = 0;
    }
    hr = node->GetDwordValue(kValueSubState, &substate);
    if (FAILED(hr)) {
        return hr;
    }
    if (state != startState || substate != startSubstate) {
        task->OnStateChanged(state, substate);
    }
    return S_OK;
}

// Cancels a pending retry even when no task is running, and stops a running one at once on the
// worker thread. The entry leaves both maps before Stop is called, so the task can no longer write
// to the deleted node through the site.
HRESULT CTasksFeature::OnTaskNodeDeleted(const std::u16string& path) {
    std::vector<std::pair<uint32_t, TaskEntry>> cancelled;
    {
        std::lock_guard lock(m_lock);
        m_retries.erase(path);
        const auto id = m_paths.find(path);
        if (id == m_paths.end()) {
            return NB_E_PATH_NOT_FOUND;
        }
        const uint32_t taskId = id->second;
        m_paths.erase(id);
        const auto entry = m_running.find(taskId);
        if (entry == m_running.end()) {
            return NB_E_PATH_NOT_FOUND;
        }
        entry->second.command = TaskCommandCompleted;
        cancelled.emplace_back(taskId, std::move(entry->second));
        m_running.erase(entry);
        ++m_stopsQueued;
    }
    StopEntries(cancelled);
    return S_OK;
}

// The caller holds m_lock, and the pointer is good only while it does, because completion or a
// stop moves the entry away.
CTasksFeature::TaskEntry* CTasksFeature::FindRunning(uint32_t taskId) {
    const auto found = m_running.find(taskId);
    return found == m_running.end() ? nullptr : &found->second;
}

// Copies out the path and a reference to the manager, so the site methods can do their node work
// unlocked; the copied reference keeps the manager alive if Stop drops the runner's. False means
// the task has completed, is stopping or was never known.
bool CTasksFeature::RunningTarget(uint32_t taskId, bool context, std::u16string* path,
                                  std::shared_ptr<CNodeBankMgr>* mgr) {
    std::lock_guard lock(m_lock);
    const TaskEntry* entry = FindRunning(taskId);
    if (!entry || !m_spMgr) {
        return false;
    }
    *path = context ? entry->contextPath : entry->nodePath;
    *mgr = m_spMgr;
    return true;
}

// Moves all running tasks to the stopping list and waits for the worker to stop them. Returns S_OK
// even when the time runs out; the trace is then the only sign.
HRESULT CTasksFeature::StopAllTasks(uint32_t command, uint32_t timeoutMs) {
    try {
        std::unique_lock lock(m_lock);
        if (m_running.empty()) {
            return S_OK;
        }
        for (auto& [id, entry] : m_running) {
            entry.command = command;
            m_stopping.emplace_back(id, std::move(entry));
        }
        // The tasks may start again at their next trigger.
        m_stopsQueued += m_running.size();
        m_running.clear();
        m_paths.clear();
        // The count to wait for, fixed under the lock. With 4 stops queued earlier and 3 tasks
        // running now it is 7, and stops queued later do not lengthen the wait.
        const uint64_t target = m_stopsQueued;
        // Waiting here would block the very thread that has to do the stopping.
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Called from a task on the runner's own thread: stop them here.
            std::vector<std::pair<uint32_t, TaskEntry>> stops;
            stops.swap(m_stopping);
            lock.unlock();
            StopEntries(stops);
            return S_OK;
        }
        WakeLocked();
        // Ends as soon as the runner's thread has stopped them; the time is
        // only the limit for a task that does not return from its Stop.
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return m_stopsDone >= target || !m_thread.joinable(); })) {
            TraceWarning(Source(), "tasks still stopping after %u ms", timeoutMs);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Called by the node store's notifications. It only queues jobs or moves the deadline, leaving the
// tasks themselves to the worker.
HRESULT CTasksFeature::OnChange(CChangeInfo* change) {
    if (!change) {
        return E_INVALIDARG;
    }
    try {
        const uint32_t type = change->GetNotifyType();
        if (type == RootNodeLoaded) {
            // Before the runner is enabled no pass is posted, because the first one is still to
            // come at the start deadline.
            if (change->GetKey().find(kPathSPSMachine) != std::u16string::npos && IsEnabled()) {
                Post(Job{JobStartPass, {}});
            }
            return S_OK;
        }
        if ((type & (NodeCreate | NodeUpdate | NodeDelete)) == 0) {
            return S_OK;
        }
        // A deletion's record names the deleted node as its old key.
        std::u16string path = change->GetKey();
        if ((type & NodeDelete) && !change->GetKeyOld().empty()) {
            path = change->GetKeyOld();
        }
        path = WithoutTrailingSlash(std::move(path));
        if (path.find(kPathSVSTasks) != std::u16string::npos) {
            if ((type & (NodeCreate | NodeUpdate)) == 0) {
                return S_OK;
            }
            std::shared_ptr<CNode> node;
            uint32_t ready = 0;
            if (SUCCEEDED(change->GetNode(&node)) && node &&
                SUCCEEDED(node->GetDwordValue(kValueHandlerReady, &ready)) && ready > 0) {
                std::lock_guard lock(m_lock);
                // Only ever moves the start forward. With a deadline of 61000 and readiness seen
                // at 3000, tasks start at 3500; with a deadline of 3200 it stays there. Once the
                // runner is enabled this has no effect.
                m_startDeadline =
                    std::min(m_startDeadline, vxplat::ClockNowMs() + kHandlerReadyDelayMs);
                WakeLocked();
            }
            return S_OK;
        }
        if (!IsTaskNodePath(path)) {
            return S_OK;
        }
        // The type is a set of bits, so deletion is tested first and wins over creation, and
        // creation over update.
        if (type & NodeDelete) {
            Post(Job{JobDeleted, std::move(path)});
        } else if (type & NodeCreate) {
            Post(Job{JobProcess, std::move(path)});
        } else {
            Post(Job{JobChanged, std::move(path)});
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- the site ----

HRESULT CTasksFeature::SetTaskState(uint32_t taskId, uint32_t state, uint32_t substate) {
    std::u16string path;
    std::shared_ptr<CNodeBankMgr> mgr;
    if (!RunningTarget(taskId, false, &path, &mgr)) {
        return E_INVALIDARG;
    }
    std::shared_ptr<CNode> node;
    HRESULT hr = mgr->OpenNode(path, &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetDwordValue(kValueState, state);
    }
    if (SUCCEEDED(hr)) {
        hr = node->SetDwordValue(kValueSubState, substate);
    }
    if (SUCCEEDED(hr)) {
        hr = mgr->SaveNode(node);
    }
    return FAILED(hr) ? hr : S_OK;
}

// The substate is reset to 0, not kept.
HRESULT CTasksFeature::SetTaskStateOnly(uint32_t taskId, uint32_t state) {
    return SetTaskState(taskId, state, 0);
}

// Writes to the context node rather than the task's own, so saving progress does not touch the
// node that the task watch covers.
HRESULT CTasksFeature::SetTaskContext(uint32_t taskId, const uint8_t* bytes, uint32_t size) {
    std::u16string path;
    std::shared_ptr<CNodeBankMgr> mgr;
    if (!RunningTarget(taskId, true, &path, &mgr)) {
        return E_INVALIDARG;
    }
    std::shared_ptr<CNode> node;
    HRESULT hr = mgr->GetNode(path, &node);
    if (SUCCEEDED(hr)) {
        hr = node->SetBinaryValue(kValueContext, bytes, size);
    }
    if (SUCCEEDED(hr)) {
        hr = mgr->SaveNode(node);
    }
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CTasksFeature::CompleteTask(uint32_t taskId, HRESULT result, bool retry,
                                    uint32_t retryDelaySeconds) {
    return CompleteTaskWithResults(taskId, result, retry, retryDelaySeconds, nullptr);
}

// Writes each entry as its own value, so key 3 becomes "Result_3". Having no results gives
// S_FALSE, which still counts as success, and the caller goes on to save.
HRESULT CTasksFeature::WriteResultValues(const std::shared_ptr<CNode>& node,
                                         const std::vector<TaskResultEntry>* results) {
    if (!node || !results) {
        return S_FALSE;
    }
    for (const TaskResultEntry& entry : *results) {
        const std::u16string name = FormatW(u"%s_%d", kValueResult, entry.key);
        const HRESULT hr = entry.isText ? node->SetStringValue(name, entry.text.c_str())
                                        : node->SetDwordValue(name, entry.number);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Records the outcome first and only then retires the task. If recording fails, the entry stays in
// m_running, so the task can report again. The task is not stopped here but queued for the worker,
// because this call may come from inside the task's own code.
HRESULT CTasksFeature::CompleteTaskWithResults(uint32_t taskId, HRESULT result, bool retry,
                                               uint32_t retryDelaySeconds,
                                               const std::vector<TaskResultEntry>* results) {
    try {
        std::u16string path;
        std::shared_ptr<CNodeBankMgr> mgr;
        if (!RunningTarget(taskId, false, &path, &mgr)) {
            return E_INVALIDARG;
        }
        std::shared_ptr<CNode> node;
        HRESULT hr = mgr->OpenNode(path, &node);
        if (SUCCEEDED(hr)) {
            hr = node->SetDwordValue(kValueResult, uint32_t(result));
        }
        if (SUCCEEDED(hr)) {
            hr = node->SetDwordValue(kValueRetryFlag, retry ? 1 : 0);
        }
        if (SUCCEEDED(hr)) {
            hr = WriteResultValues(node, results);
        }
        {
            // A retry waits for its time before the node's own record of
            // this save can start the task again.
            std::lock_guard lock(m_lock);
            if (SUCCEEDED(hr) && retry && retryDelaySeconds != 0) {
                // Widened before multiplying: 5000000 seconds is 5000000000 ms, more than 32 bits
                // hold. A delay of 30 seconds at clock 10000 falls due at 40000.
                m_retries[path] = vxplat::ClockNowMs() + uint64_t(retryDelaySeconds) * 1000;
            }
        }
        if (SUCCEEDED(hr)) {
            // Saved without m_lock, since the change record may reach OnChange, which takes that
            // lock to post its job.
            hr = mgr->SaveNode(node);
        }
        std::lock_guard lock(m_lock);
        if (FAILED(hr)) {
            m_retries.erase(path);
            TraceError(Source(), "task %u's outcome not recorded: 0x%08x", taskId, uint32_t(hr));
            return hr;
        }
        if (!retry || retryDelaySeconds == 0) {
            m_retries.erase(path);
        }
        // Looked up again because the lock was released during the save, and StopAllTasks or a
        // deletion may have taken the entry; the outcome is recorded all the same.
        const auto entry = m_running.find(taskId);
        if (entry != m_running.end()) {
            entry->second.command = TaskCommandCompleted;
            m_stopping.emplace_back(taskId, std::move(entry->second));
            m_running.erase(entry);
            ++m_stopsQueued;
            const auto id = m_paths.find(path);
            if (id != m_paths.end() && id->second == taskId) {
                m_paths.erase(id);
            }
        }
        WakeLocked();
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- the runner of the process ----

namespace {

// Guards only the pointer. The functions below copy or swap it under the lock and call the runner
// afterwards, so a long Start or Stop does not block the others.
std::mutex g_tasksLock;
std::shared_ptr<CTasksFeature> g_tasks;

}  // namespace

// Creates the process's runner on first use but does not start it. After StopTasksFeature the next
// call makes a new one.
HRESULT GetTasksFeature(std::shared_ptr<CTasksFeature>* out) {
    if (!out) {
        return E_POINTER;
    }
    try {
        std::lock_guard lock(g_tasksLock);
        if (!g_tasks) {
            g_tasks = std::make_shared<CTasksFeature>();
        }
        *out = g_tasks;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Does not create a runner: without an earlier GetTasksFeature it returns E_POINTER.
HRESULT StartTasksFeature(std::shared_ptr<CNodeBankDB> db, uint32_t startDelayMs) {
    std::shared_ptr<CTasksFeature> tasks;
    {
        std::lock_guard lock(g_tasksLock);
        tasks = g_tasks;
    }
    return tasks ? tasks->Start(std::move(db), startDelayMs) : E_POINTER;
}

HRESULT StopTasksFeature() {
    std::shared_ptr<CTasksFeature> tasks;
    {
        std::lock_guard lock(g_tasksLock);
        // Taken out of the global first, so new callers no longer find it. Stop joins the worker,
        // and a task calling GetTasksFeature at that moment would deadlock if this lock were still
        // held.
        tasks.swap(g_tasks);
    }
    if (!tasks) {
        return S_OK;
    }
    const HRESULT hr = tasks->Stop();
    // A failed stop is only traced; the caller gets S_OK, as the runner has already been given up.
    if (FAILED(hr)) {
        TraceWarning(Source(), "the task runner stopped with 0x%08x", uint32_t(hr));
    }
    return S_OK;
}

// Without a runner there is nothing to stop, which counts as success.
HRESULT StopAllTasks(uint32_t command, uint32_t timeoutMs) {
    std::shared_ptr<CTasksFeature> tasks;
    {
        std::lock_guard lock(g_tasksLock);
        tasks = g_tasks;
    }
    return tasks ? tasks->StopAllTasks(command, timeoutMs) : S_OK;
}

}  // namespace Nimbol
