// The remote-task runner: a node below "/SPS/Machine/1/Agent/Tasks" names the
// class of a task and its parameters; the runner makes the task, runs it,
// passes the node's state changes on, and records the outcome in the node.
// Only classes registered with the runner are ever made, since the machine
// hive is written by the service. Every call into a task is made on the
// runner's own thread, never on the thread that delivers change records and
// never under the runner's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nodestore/Common/ChangeInfo.h"
#include "platform/types/Guid.h"
#include "platform/types/HResult.h"

namespace Nimbol {

class CNode;
class CNodeBankDB;
class CNodeBankMgr;

// What a stopped task entry was stopped for (also the status of its report).
enum TaskCommand : uint32_t {
    TaskCommandRunning = 0,
    TaskCommandRunnerStopping = 3,
    TaskCommandCompleted = 4,
    TaskCommandMachineDataDeleted = 5,
};

// Statuses of the task event report.
enum TaskEventStatus : uint32_t {
    TaskEventStarted = 1,
    TaskEventFailed = 2,
};

inline constexpr uint32_t kTaskEventId = 9208;
inline constexpr HRESULT NB_E_NOT_READY = HRESULT(0x80070015u);

// One entry of the result data a task hands back: a 32-bit value or a text.
struct TaskResultEntry {
    int32_t key = 0;
    bool isText = false;
    uint32_t number = 0;
    std::u16string text;
};

class ITaskSite {
public:
    virtual ~ITaskSite() = default;
    virtual HRESULT SetTaskState(uint32_t taskId, uint32_t state, uint32_t substate) = 0;
    virtual HRESULT SetTaskStateOnly(uint32_t taskId, uint32_t state) = 0;
    virtual HRESULT SetTaskContext(uint32_t taskId, const uint8_t* bytes, uint32_t size) = 0;
    virtual HRESULT CompleteTask(uint32_t taskId, HRESULT result, bool retry,
                                 uint32_t retryDelaySeconds) = 0;
    virtual HRESULT CompleteTaskWithResults(uint32_t taskId, HRESULT result, bool retry,
                                            uint32_t retryDelaySeconds,
                                            const std::vector<TaskResultEntry>* results) = 0;
};

class IRemoteTask {
public:
    virtual ~IRemoteTask() = default;
    virtual HRESULT Initialize(uint32_t taskId, ITaskSite* site, const uint8_t* parameters,
                               uint64_t size) = 0;
    // 0 or more: the task runs and reports through the site.
    virtual HRESULT Run() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT OnStateChanged(uint32_t state, uint32_t substate) = 0;
};

// Makes a task of a registered class.
using RemoteTaskMaker = std::function<std::shared_ptr<IRemoteTask>()>;
// The classes that may be made, process-wide. A class id that is not here is
// refused: its node gets "Result" E_ACCESSDENIED.
void RegisterTaskClass(const GUID& classId, RemoteTaskMaker maker);
void UnregisterTaskClass(const GUID& classId);

class CTasksFeature : public INodeBankSinkLink,
                      public ITaskSite,
                      public std::enable_shared_from_this<CTasksFeature> {
public:
    CTasksFeature();
    ~CTasksFeature() override;
    CTasksFeature(const CTasksFeature&) = delete;
    CTasksFeature& operator=(const CTasksFeature&) = delete;

    // Watches the task nodes and starts the runner's thread; the task nodes
    // are first looked at after the start delay (cut short when
    // "/SVS/Machine/Tasks" "HandlerReady" is written above 0).
    HRESULT Start(std::shared_ptr<CNodeBankDB> db, uint32_t startDelayMs);
    // Stops every task (no report), the watching and the thread.
    HRESULT Stop();
    // Hands every running task to the runner's thread to be stopped, and
    // waits up to the time for those stops; the tasks may run again later.
    HRESULT StopAllTasks(uint32_t command, uint32_t timeoutMs);

    // Change records of the task nodes.
    HRESULT OnChange(CChangeInfo* change) override;

    // The site.
    HRESULT SetTaskState(uint32_t taskId, uint32_t state, uint32_t substate) override;
    HRESULT SetTaskStateOnly(uint32_t taskId, uint32_t state) override;
    HRESULT SetTaskContext(uint32_t taskId, const uint8_t* bytes, uint32_t size) override;
    HRESULT CompleteTask(uint32_t taskId, HRESULT result, bool retry,
                         uint32_t retryDelaySeconds) override;
    HRESULT CompleteTaskWithResults(uint32_t taskId, HRESULT result, bool retry,
                                    uint32_t retryDelaySeconds,
                                    const std::vector<TaskResultEntry>* results) override;

    // For tests: blocks until the runner's thread has nothing left to do
    // that is due (no time limit).
    void WaitUntilIdle();
    bool IsEnabled();
    size_t RunningCount();

    // The task id text of an event report: what follows "MTask_" in the name.
    static std::u16string TaskIdText(std::u16string_view name);

private:
    struct TaskEntry {
        std::shared_ptr<IRemoteTask> task;
        std::u16string nodePath;
        std::u16string contextPath;
        uint32_t state = 0;
        uint32_t substate = 0;
        uint32_t command = TaskCommandRunning;
    };
    enum JobKind { JobProcess, JobChanged, JobDeleted, JobStartPass };
    struct Job {
        JobKind kind;
        std::u16string path;
    };

    void RunLoop();
    // Under m_lock: ends the runner's wait.
    void WakeLocked();
    void Post(Job job);
    void StartPass();
    HRESULT ProcessTaskNode(const std::u16string& path);
    HRESULT OnTaskNodeChanged(const std::u16string& path);
    HRESULT OnTaskNodeDeleted(const std::u16string& path);
    void RecordFailure(const std::u16string& path, HRESULT result);
    void StopEntries(std::vector<std::pair<uint32_t, TaskEntry>>& entries);
    HRESULT WriteResultValues(const std::shared_ptr<CNode>& node,
                              const std::vector<TaskResultEntry>* results);
    // Under m_lock: the entry of a running task id.
    TaskEntry* FindRunning(uint32_t taskId);
    // The node (or context node) path of a running task and the manager to
    // write it with; false when the id is not running.
    bool RunningTarget(uint32_t taskId, bool context, std::u16string* path,
                       std::shared_ptr<CNodeBankMgr>* mgr);

    std::shared_ptr<CNodeBankMgr> m_spMgr;
    std::vector<uint64_t> m_cookies;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::thread m_thread;
    bool m_bStopping = false;
    bool m_bEnabled = false;
    bool m_bBusy = false;
    uint64_t m_startDeadline = 0;
    std::vector<Job> m_jobs;
    // Entries handed over to be stopped, and the count of those done.
    std::vector<std::pair<uint32_t, TaskEntry>> m_stopping;
    uint64_t m_stopsQueued = 0;
    uint64_t m_stopsDone = 0;
    std::map<uint32_t, TaskEntry> m_running;
    std::map<std::u16string, uint32_t> m_paths;
    // Retries due at a clock time, by node path.
    std::map<std::u16string, uint64_t> m_retries;
    uint32_t m_nextTaskId = 0;
    // The runner thread's wake descriptor while it runs, else -1.
    int m_wakeFd = -1;
};

// The runner of the process.
HRESULT GetTasksFeature(std::shared_ptr<CTasksFeature>* out);
HRESULT StartTasksFeature(std::shared_ptr<CNodeBankDB> db, uint32_t startDelayMs);
HRESULT StopTasksFeature();
// Nothing to do when no runner was made.
HRESULT StopAllTasks(uint32_t command, uint32_t timeoutMs);

}  // namespace Nimbol
