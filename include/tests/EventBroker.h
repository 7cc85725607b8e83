// The global-event broker in a second process for one test. It runs until
// told to end, so it is told so however the test ends: a failed assertion
// must not leave the test waiting for it.
#pragma once

#include <signal.h>

#include "runtime/ipc/tests/ChildProcess.h"

namespace teststate {

class CEventBroker {
public:
    CEventBroker() = default;
    ~CEventBroker() {
        // Only a broker that started is signalled; its process is then waited for.
        if (m_ready) {
            m_process.Signal(SIGTERM);
        }
    }
    CEventBroker(const CEventBroker&) = delete;
    CEventBroker& operator=(const CEventBroker&) = delete;

    // Whether the broker answered that it serves.
    bool Ready() const { return m_ready; }

private:
    ipctest::CChildProcess m_process{"vxgevtd", {}};
    const bool m_ready = m_process.Line() == "ready";
};

}  // namespace teststate
