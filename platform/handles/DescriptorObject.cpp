/*
 * Wraps a file descriptor as a waitable object behind a handle, keeping no signalled state of its
 * own.
 */
#include <poll.h>
#include <unistd.h>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/handles/WaitEngine.h"

namespace vxplat {
namespace {

// Readiness is asked of the descriptor itself; waits poll it beside their wake descriptor.
class CDescriptorObject : public CWaitableObject {
public:
    CDescriptorObject(int fd, bool ownsFd) : m_fd(fd), m_ownsFd(ownsFd) {}
    ~CDescriptorObject() override {
        if (m_ownsFd)
            close(m_fd);
    }
    bool IsSignalled(DWORD) const override {
        pollfd entry{m_fd, POLLIN, 0};
        // The zero timeout makes this a check that does not block; a hang-up or error on the
        // descriptor also counts as signalled.
        return poll(&entry, 1, 0) > 0;
    }
    int PollFd() const override { return m_fd; }

private:
    const int m_fd;
    const bool m_ownsFd;
};

}  // namespace

HANDLE CreateDescriptorHandle(int fd, bool ownsFd) {
    if (fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The handle carries only the right to wait.
    return InsertHandle(std::make_shared<CDescriptorObject>(fd, ownsFd), SYNCHRONIZE);
}

}  // namespace vxplat
