/*
 * Answers two questions over rtnetlink sockets: which IPv4 routes the main table holds now, and
 * when the routes or addresses next change. A table request dumps the routes into a vector, sorts
 * them if asked and copies them to the caller's buffer. A change request opens its own socket,
 * joined to a multicast group, and hands it to one process-wide object whose detached thread polls
 * the armed sockets and sets the caller's event once. One mutex guards what callers and that
 * thread share. OVERLAPPED is kept by pointer, so it must stay alive until its event is set or the
 * notice is cancelled.
 */
#include "platform/iphelper/IpHelper.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"

namespace {

// --- The route table ----------------------------------------------------------

DWORD MaskOfLength(unsigned length) {
    return htonl(length == 0 ? 0u : ~0u << (32 - std::min(length, 32u)));
}

// One row from a route message of the main table; false for other messages.
bool RowFromMessage(const nlmsghdr* message, IpForwardRow& row) {
    if (message->nlmsg_type != RTM_NEWROUTE)
        return false;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
    if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST)
        return false;
    // The header field is one byte wide, so this is a first value; an RTA_TABLE attribute carries
    // the full 32-bit id and replaces it below.
    uint32_t table = route->rtm_table;
    // Attributes the kernel leaves out keep these zeros: a default route comes without RTA_DST and
    // ends as destination 0 with mask 0.
    row = IpForwardRow{};
    row.mask = MaskOfLength(route->rtm_dst_len);
    bool gateway = false;
    int length = int(RTM_PAYLOAD(message));
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const size_t size = RTA_PAYLOAD(attribute);
        const void* data = RTA_DATA(attribute);
        // A payload shorter than four bytes leaves out unchanged.
        auto read32 = [&](DWORD& out) {
            if (size >= sizeof(uint32_t))
                std::memcpy(&out, data, sizeof(uint32_t));
        };
        switch (attribute->rta_type) {
            case RTA_DST:
                read32(row.destination);
                break;
            case RTA_GATEWAY:
                read32(row.nextHop);
                gateway = true;
                break;
            case RTA_OIF:
                read32(row.interfaceIndex);
                break;
            case RTA_PRIORITY:
                read32(row.metric);
                break;
            case RTA_TABLE: {
                DWORD value = 0;
                read32(value);
                table = value;
                break;
            }
            default:
                break;
        }
    }
    if (table != RT_TABLE_MAIN)
        return false;
    // A route without RTA_GATEWAY reaches its network directly, and its nextHop stays 0.
    row.type = gateway ? kIpRouteTypeIndirect : kIpRouteTypeDirect;
    return true;
}

// The main table's IPv4 routes; a Win32 error when the kernel cannot be asked.
DWORD ReadRoutes(std::vector<IpForwardRow>& rows) {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return Win32FromErrno(errno);
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    // NLM_F_DUMP asks for the whole table; the answer is a series of messages, possibly over
    // several datagrams, ended by NLMSG_DONE.
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    DWORD error = 0;
    if (send(fd, &request, request.header.nlmsg_len, 0) < 0)
        error = Win32FromErrno(errno);
    std::vector<char> buffer(64 * 1024);
    // A failed send skips the loop but still reaches the close below.
    for (bool done = error != 0; !done;) {
        const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? Win32FromErrno(errno) : ERROR_NOT_SUPPORTED;
            break;
        }
        // The messages one after the other, each checked to lie inside what came.
        for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size_t(got);) {
            const auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data() + offset);
            if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size_t(got) - offset)
                break;
            // Advance before the type is looked at. Messages start on 4-byte boundaries, so a
            // length of 45 moves the offset by 48.
            offset += NLMSG_ALIGN(message->nlmsg_len);
            if (message->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                // The kernel reports a negative errno here, and 0 for a plain acknowledgement.
                // Rows read before an error stay in the vector, so the caller must check the
                // result first.
                error = failure->error ? Win32FromErrno(-failure->error) : 0;
                done = true;
                break;
            }
            IpForwardRow row;
            if (RowFromMessage(message, row))
                rows.push_back(row);
        }
    }
    close(fd);
    return error;
}

// --- Change notices -------------------------------------------------------------

// Armed notices, each a netlink socket joined to the groups it watches, and
// the thread that sets their events. The thread ends when none is armed.
class CChangeNotices {
public:
    // Success is ERROR_IO_PENDING, not 0. The socket is opened and bound before the lock is taken,
    // so a failure leaves the list untouched.
    DWORD Arm(uint32_t groups, OVERLAPPED* overlapped) {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0)
            return Win32FromErrno(errno);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = groups;
        // Binding joins the groups, so a change from here on is queued in the socket even if the
        // thread does not poll it yet.
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const DWORD error = Win32FromErrno(errno);
            close(fd);
            return error;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_wakeFd < 0)
            m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_armed.push_back(Armed{fd, overlapped});
        // The flag is set under the lock before the thread starts, so a second caller cannot start
        // another one.
        if (!m_running) {
            m_running = true;
            std::thread([this] { Run(); }).detach();
        } else {
            // The thread may be asleep in poll with a list of descriptors that lacks the new
            // socket.
            Wake();
        }
        return ERROR_IO_PENDING;
    }

    // Finds the notice by the address of its OVERLAPPED. False also means the event has already
    // been set, since a fired notice leaves the list.
    bool Cancel(OVERLAPPED* overlapped) {
        std::lock_guard<std::mutex> guard(m_lock);
        auto found = std::find_if(m_armed.begin(), m_armed.end(), [&](const Armed& armed) {
            return armed.overlapped == overlapped;
        });
        if (found == m_armed.end())
            return false;
        close(found->fd);
        m_armed.erase(found);
        Wake();
        return true;
    }

private:
    // The entry owns fd: whoever removes it from the list closes the descriptor.
    struct Armed {
        int fd;
        OVERLAPPED* overlapped;
    };

    void Wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof one);
    }

    void Run() {
        std::vector<pollfd> fds;
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_lock);
                // Tested under the same lock as in Arm, so a new notice is either seen here or
                // finds m_running false and starts a fresh thread.
                if (m_armed.empty()) {
                    m_running = false;
                    return;
                }
                fds.clear();
                // The wake descriptor takes index 0, which is why the scan for fired sockets
                // starts at 1.
                fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
                for (const Armed& armed : m_armed) fds.push_back(pollfd{armed.fd, POLLIN, 0});
            }
            // An interrupted poll goes on with every revents still 0, so nothing fires and the
            // list is rebuilt.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                continue;
            std::lock_guard<std::mutex> guard(m_lock);
            uint64_t drained = 0;
            // Reading resets the eventfd counter, so the next poll can sleep again; being
            // non-blocking, it returns at once when no wake is pending.
            [[maybe_unused]] ssize_t got = read(m_wakeFd, &drained, sizeof drained);
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
                    continue;
                // Only a socket still armed (a cancel may have closed it meanwhile).
                auto found = std::find_if(m_armed.begin(), m_armed.end(), [&](const Armed& armed) {
                    return armed.fd == fds[i].fd;
                });
                if (found == m_armed.end())
                    continue;
                SetEvent(found->overlapped->hEvent);
                close(found->fd);
                m_armed.erase(found);
            }
        }
    }

    std::mutex m_lock;
    std::vector<Armed> m_armed;
    int m_wakeFd = -1;
    bool m_running = false;
};

CChangeNotices& Notices() {
    // Lives as long as the process: its thread may still be leaving at exit.
    static auto* notices = new CChangeNotices;
    return *notices;
}

DWORD ArmNotice(uint32_t groups, HANDLE* handle, OVERLAPPED* overlapped) {
    // Refused before a socket is opened, since the event is the only way the notice can be
    // delivered.
    if (!overlapped || !overlapped->hEvent)
        return ERROR_INVALID_PARAMETER;
    const DWORD result = Notices().Arm(groups, overlapped);
    // The handle given out is the caller's own event, not a new object.
    if (result == ERROR_IO_PENDING && handle)
        *handle = overlapped->hEvent;
    return result;
}

}  // namespace

extern "C" {

// Each call reads the routes afresh, so the table may have grown since the call that asked for the
// size.
DWORD GetIpForwardTable(IpForwardTable* table, ULONG* size, BOOL sort) {
    if (!size)
        return ERROR_INVALID_PARAMETER;
    std::vector<IpForwardRow> rows;
    if (const DWORD error = ReadRoutes(rows))
        return error;
    if (sort) {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const IpForwardRow& a, const IpForwardRow& b) {
                             return ntohl(a.destination) < ntohl(b.destination);
                         });
    }
    // Room for one row is asked for even when there are none, matching the declared struct: three
    // routes need 4 + 3 * 24 = 76 bytes, an empty table 28.
    const size_t needed =
        offsetof(IpForwardTable, rows) + std::max<size_t>(rows.size(), 1) * sizeof(IpForwardRow);
    if (!table || *size < needed) {
        *size = ULONG(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->count = DWORD(rows.size());
    std::copy(rows.begin(), rows.end(), table->rows);
    return 0;
}

DWORD NotifyRouteChange(HANDLE* handle, OVERLAPPED* overlapped) {
    return ArmNotice(RTMGRP_IPV4_ROUTE, handle, overlapped);
}

DWORD NotifyAddrChange(HANDLE* handle, OVERLAPPED* overlapped) {
    return ArmNotice(RTMGRP_IPV4_IFADDR, handle, overlapped);
}

BOOL CancelIPChangeNotify(OVERLAPPED* overlapped) {
    // A null pointer gives FALSE without a search.
    return overlapped && Notices().Cancel(overlapped) ? TRUE : FALSE;
}

}  // extern "C"
