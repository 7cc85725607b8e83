// The file-system identity of a channel peer, taken by the calling thread for
// the life of the object: the service runs as root, and paths a user names
// are reached with that user's rights, never with the service's. Only this
// thread changes; other threads keep the service's identity, but a thread
// started inside the scope inherits the user's, so a scope holds only file
// calls.
#pragma once

#include <sys/types.h>

#include <vector>

#include "vxlib/Include/VorIpc.h"

#pragma GCC visibility push(hidden)

class CPeerFileIdentity {
public:
    // A root peer, or a peer of the service's own user, keeps the thread as
    // it is. A null peer is the service itself.
    explicit CPeerFileIdentity(IVorIpcPeer* peer);
    ~CPeerFileIdentity();
    CPeerFileIdentity(const CPeerFileIdentity&) = delete;
    CPeerFileIdentity& operator=(const CPeerFileIdentity&) = delete;

    // False when the identity could not be taken: nothing may be done then.
    bool Ok() const { return m_ok; }

private:
    bool m_ok = false;
    bool m_switched = false;
    uid_t m_savedUid = 0;
    gid_t m_savedGid = 0;
    std::vector<gid_t> m_savedGroups;
};

#pragma GCC visibility pop
