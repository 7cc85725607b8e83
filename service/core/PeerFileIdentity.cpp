/*
 * Switches the calling thread's supplementary groups, file-system group and file-system user to
 * those of a peer, and puts the old ones back on destruction. The constructor gathers all it needs
 * before it changes anything, so an early failure leaves the thread untouched. Construction and
 * destruction must happen on the same thread.
 */
#include "service/core/PeerFileIdentity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The raw calls: the library's wrappers of setgroups change every thread.
bool SetThreadGroups(const std::vector<gid_t>& groups) {
    return syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid answers the previous value; the change took when asking again
// (with an invalid id) gives the new one.
bool SetThreadFsUid(uid_t uid) {
    syscall(SYS_setfsuid, uid);
    return uid_t(syscall(SYS_setfsuid, uid_t(-1))) == uid;
}

bool SetThreadFsGid(gid_t gid) {
    syscall(SYS_setfsgid, gid);
    return gid_t(syscall(SYS_setfsgid, gid_t(-1))) == gid;
}

}  // namespace

CPeerFileIdentity::CPeerFileIdentity(IVorIpcPeer* peer) {
    const uid_t self = geteuid();
    if (!peer || peer->GetUid() == 0 || peer->GetUid() == self) {
        m_ok = true;
        return;
    }
    if (self != 0) {
        // An unprivileged service cannot act as another user.
        return;
    }
    const uid_t uid = peer->GetUid();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the list is too small, getgrouplist fails and sets count to the size needed: with 100
    // groups the first call fails, and the second fits.
    if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(size_t(count));
        if (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
            return;
        }
    }
    groups.resize(size_t(count));
    const int saved = getgroups(0, nullptr);
    m_savedGroups.resize(size_t(saved > 0 ? saved : 0));
    if (saved > 0 && getgroups(saved, m_savedGroups.data()) != saved) {
        return;
    }
    // An invalid id changes nothing, so these calls only read the current values.
    m_savedUid = uid_t(syscall(SYS_setfsuid, uid_t(-1)));
    m_savedGid = gid_t(syscall(SYS_setfsgid, gid_t(-1)));
    // Set before the first change, so that the destructor also undoes a switch that failed
    // halfway.
    m_switched = true;
    m_ok = SetThreadGroups(groups) && SetThreadFsGid(entry.pw_gid) && SetThreadFsUid(uid);
}

CPeerFileIdentity::~CPeerFileIdentity() {
    if (!m_switched) {
        return;
    }
    SetThreadFsUid(m_savedUid);
    SetThreadFsGid(m_savedGid);
    SetThreadGroups(m_savedGroups);
}
