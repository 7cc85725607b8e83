// The process-wide pool that runs the operations manager's work items. Single
// file transfers run side by side; anything else (folders, moves, renames,
// deletes, several queued commands) runs alone, and while it waits at the
// front nothing behind it overtakes it.
#pragma once

#include <set>

#include "vxlib/Runtime/vxThread.h"

#pragma GCC visibility push(hidden)

// The bounds of the thread count; a missing or zero setting gives the default.
inline constexpr DWORD kMinCommandThreads = 1;
inline constexpr DWORD kMaxCommandThreads = 64;
inline constexpr DWORD kDefaultCommandThreads = 4;

// A work item of the pool: it says whether it is a simple single-file transfer.
class CCommandPoolItem : public vxLib::CWorkItem {
public:
    virtual bool IsSimpleTransfer() const = 0;
};

class CCommandThreadPool : public vxLib::CWorkQueue {
public:
    // Starts with count threads at most (clamped as the setting is).
    explicit CCommandThreadPool(DWORD count = kDefaultCommandThreads);
    ~CCommandThreadPool() override;

    // The setting's value clamped to the bounds (0, when absent, gives the
    // default).
    static DWORD ClampThreadCount(DWORD requested);
    bool SetThreadCount(DWORD count);

    // Both items are simple transfers.
    static bool CanRunTogether(const vxLib::CWorkItem* running, const vxLib::CWorkItem* candidate);

protected:
    bool TakeNextItem(vxLib::WorkEntry& entry) override;
    void RunItem(vxLib::WorkEntry& entry) override;

private:
    std::set<const vxLib::CWorkItem*> m_running;
};

CCommandThreadPool& GetCommandThreadPool();

#pragma GCC visibility pop
