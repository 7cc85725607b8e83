// An IP helper library of the test's own: route tables and change notices
// that the test makes, and a record of what the network monitor asked.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "service/core/NetworkMonitor.h"

#pragma GCC visibility push(hidden)

namespace fakeiphelper {

inline DWORD Address(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

inline IpForwardRow Route(const char* destination, const char* mask, const char* nextHop,
                          DWORD type) {
    IpForwardRow row;
    row.destination = Address(destination);
    row.mask = Address(mask);
    row.nextHop = Address(nextHop);
    row.type = type;
    return row;
}

// A usable default route.
inline IpForwardRow DefaultRoute() {
    return Route("0.0.0.0", "0.0.0.0", "10.0.0.1", kIpRouteTypeDirect);
}

// What the fake library answers, and what it was asked.
struct FakeIpHelper {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<IpForwardRow> rows;
    DWORD tableAnswer = 0;   // a failure to answer instead of the table
    int growingAnswers = 0;  // answers that the table grew since the size was asked
    DWORD armAnswer = ERROR_IO_PENDING;
    std::vector<OVERLAPPED*> armed;  // one entry per arming
    int cancelled = 0;
};
inline FakeIpHelper* g_fake = nullptr;

inline DWORD FakeArm(HANDLE* handle, OVERLAPPED* overlapped) {
    std::lock_guard<std::mutex> guard(g_fake->lock);
    if (g_fake->armAnswer == ERROR_IO_PENDING)
        g_fake->armed.push_back(overlapped);
    *handle = overlapped->hEvent;
    g_fake->changed.notify_all();
    return g_fake->armAnswer;
}

inline BOOL FakeCancel(OVERLAPPED*) {
    std::lock_guard<std::mutex> guard(g_fake->lock);
    ++g_fake->cancelled;
    return TRUE;
}

inline DWORD FakeTable(IpForwardTable* table, ULONG* size, BOOL) {
    std::lock_guard<std::mutex> guard(g_fake->lock);
    if (g_fake->tableAnswer)
        return g_fake->tableAnswer;
    const size_t needed = offsetof(IpForwardTable, rows) +
                          std::max<size_t>(g_fake->rows.size(), 1) * sizeof(IpForwardRow);
    if (!table || *size < needed || g_fake->growingAnswers > 0) {
        if (table && g_fake->growingAnswers > 0)
            --g_fake->growingAnswers;
        *size = ULONG(needed);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->count = DWORD(g_fake->rows.size());
    std::memcpy(table->rows, g_fake->rows.data(), g_fake->rows.size() * sizeof(IpForwardRow));
    return 0;
}

// Installs the fake for the monitors made while it lives.
class CFakeIpHelperScope {
public:
    explicit CFakeIpHelperScope(FakeIpHelper& fake) {
        g_fake = &fake;
        m_functions.notifyRouteChange = &FakeArm;
        m_functions.notifyAddrChange = &FakeArm;
        m_functions.cancelIPChangeNotify = &FakeCancel;
        m_functions.getIpForwardTable = &FakeTable;
        CIPHelperLoader::SetFunctionsForTest(&m_functions);
    }
    ~CFakeIpHelperScope() {
        CIPHelperLoader::SetFunctionsForTest(nullptr);
        g_fake = nullptr;
    }
    IpHelperFunctions& Functions() { return m_functions; }

private:
    IpHelperFunctions m_functions;
};

}  // namespace fakeiphelper

#pragma GCC visibility pop
