// The route table and change notices over rtnetlink, in a network namespace of
// the test's own (the test runs as root, as CI does): the table starts empty,
// an address and a default route through a gateway arrive as notices and
// rows, and a withdrawn notice is gone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/handles/Handles.h"
#include "platform/iphelper/IpHelper.h"

namespace {

constexpr DWORD kFailsafeMs = 20000;

std::vector<IpForwardRow> Table() {
    ULONG size = 0;
    if (GetIpForwardTable(nullptr, &size, TRUE) != ERROR_INSUFFICIENT_BUFFER)
        return {};
    std::vector<char> buffer(size);
    auto* table = reinterpret_cast<IpForwardTable*>(buffer.data());
    if (GetIpForwardTable(table, &size, TRUE) != 0)
        return {};
    return std::vector<IpForwardRow>(table->rows, table->rows + table->count);
}

DWORD Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// The checks, in the child that owns the namespace; the number of the first
// that failed, 0 when all held.
int RunInOwnNamespace() {
    if (unshare(CLONE_NEWNET) != 0)
        return 1;
    if (!Table().empty())
        return 2;
    HANDLE addressChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE routeChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED addressNotice{};
    addressNotice.hEvent = addressChanged;
    OVERLAPPED routeNotice{};
    routeNotice.hEvent = routeChanged;
    HANDLE handle = nullptr;
    if (NotifyAddrChange(&handle, &addressNotice) != ERROR_IO_PENDING || !handle)
        return 3;
    if (NotifyRouteChange(&handle, &routeNotice) != ERROR_IO_PENDING)
        return 4;
    if (std::system("ip link add v0 type veth peer name v1 && ip addr add 10.9.0.2/24 dev v0 && "
                    "ip link set v0 up && ip link set v1 up") != 0)
        return 5;
    if (WaitForSingleObject(addressChanged, kFailsafeMs) != WAIT_OBJECT_0)
        return 6;
    if (WaitForSingleObject(routeChanged, kFailsafeMs) != WAIT_OBJECT_0)
        return 7;

    // A notice fires once: the default route needs a new one.
    if (NotifyRouteChange(&handle, &routeNotice) != ERROR_IO_PENDING)
        return 8;
    if (std::system("ip route add default via 10.9.0.1") != 0)
        return 9;
    if (WaitForSingleObject(routeChanged, kFailsafeMs) != WAIT_OBJECT_0)
        return 10;
    const std::vector<IpForwardRow> rows = Table();
    if (rows.size() != 2)
        return 11;
    // Sorted by destination: the default route first, through the gateway.
    if (rows[0].destination != 0 || rows[0].mask != 0 || rows[0].nextHop != Address("10.9.0.1") ||
        rows[0].type != kIpRouteTypeIndirect)
        return 12;
    if (rows[1].destination != Address("10.9.0.0") || rows[1].mask != Address("255.255.255.0") ||
        rows[1].type != kIpRouteTypeDirect)
        return 13;

    if (NotifyAddrChange(&handle, &addressNotice) != ERROR_IO_PENDING)
        return 14;
    if (!CancelIPChangeNotify(&addressNotice) || CancelIPChangeNotify(&addressNotice))
        return 15;
    OVERLAPPED noEvent{};
    if (NotifyRouteChange(&handle, &noEvent) != ERROR_INVALID_PARAMETER)
        return 16;
    ULONG size = 0;
    if (GetIpForwardTable(nullptr, nullptr, FALSE) != ERROR_INVALID_PARAMETER ||
        GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return 17;
    return 0;
}

TEST(IpHelper, RoutesAndChangeNoticesOfAPrivateNetwork) {
    ASSERT_EQ(geteuid(), 0u) << "the network namespace needs root";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::fflush(nullptr);
        _exit(RunInOwnNamespace());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed";
}

}  // namespace
