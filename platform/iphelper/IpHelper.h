// The IPv4 route table and change notices, over rtnetlink: what the service's
// network monitor reads to decide whether the machine can reach a network.
//
// The functions are the platform library's exports under the names the
// monitor looks up in "iphlpapi.dll" (which is this library, see Modules.h).
// Addresses are in network byte order, as they travel.
#pragma once

#include "platform/types/Export.h"
#include "platform/types/Overlapped.h"
#include "platform/types/WinTypes.h"

// Route types: a route to a directly reached network, and one through a gateway.
inline constexpr DWORD kIpRouteTypeDirect = 3;
inline constexpr DWORD kIpRouteTypeIndirect = 4;

struct IpForwardRow {
    DWORD destination = 0;
    DWORD mask = 0;
    DWORD nextHop = 0;
    DWORD interfaceIndex = 0;
    DWORD type = 0;
    DWORD metric = 0;
};

// A table is a count followed by that many rows, in one buffer.
struct IpForwardTable {
    DWORD count = 0;
    IpForwardRow rows[1];
};

extern "C" {
// Fills table with the main IPv4 route table (sorted by destination when sort
// is set). A buffer smaller than *size bytes gives ERROR_INSUFFICIENT_BUFFER
// and the size needed; ERROR_INVALID_PARAMETER for a null size.
VX_PLATFORM_API DWORD GetIpForwardTable(IpForwardTable* table, ULONG* size, BOOL sort);

// Arms a one-time notice: overlapped->hEvent is set at the next change of the
// route table (NotifyRouteChange) or of the interfaces' addresses
// (NotifyAddrChange). ERROR_IO_PENDING when armed; handle receives a value
// that stands for the notice. ERROR_INVALID_PARAMETER without an event.
VX_PLATFORM_API DWORD NotifyRouteChange(HANDLE* handle, OVERLAPPED* overlapped);
VX_PLATFORM_API DWORD NotifyAddrChange(HANDLE* handle, OVERLAPPED* overlapped);
// Withdraws the armed notice of overlapped; FALSE when none is armed.
VX_PLATFORM_API BOOL CancelIPChangeNotify(OVERLAPPED* overlapped);
}
