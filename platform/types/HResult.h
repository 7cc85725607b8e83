// Result codes: HRESULT, the object scheme's codes, the settings manager's and
// the client helpers', and the Win32 error codes the system tests.
#pragma once

#include "platform/types/WinTypes.h"

using HRESULT = int32_t;

// Only the sign bit counts, so S_FALSE and VOR_S_OK succeed as well as S_OK. A bare Win32 error
// such as 5 is also non-negative and would pass; convert it with HRESULT_FROM_WIN32 first.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Win32 error codes (DWORD), the ones the system returns or tests.
inline constexpr DWORD ERROR_SUCCESS = 0;
// Same value as ERROR_SUCCESS, so either name can be tested.
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
// Not the code behind E_OUTOFMEMORY: this one converts to 0x80070008, while ERROR_OUTOFMEMORY, 14,
// converts to 0x8007000E.
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_FORMAT = 11;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_BAD_ARGUMENTS = 160;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_BUSY = 170;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
// Differs from ERROR_TIMEOUT (1460), so a test for one misses the other.
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_TOO_MANY_POSTS = 298;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
// By Win32 convention not a failure: the operation has started and will complete later.
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_BADDB = 1009;
inline constexpr DWORD ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_KEY_HAS_CHILDREN = 1020;
inline constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_OLD_WIN_VERSION = 1150;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_CONNECTION_REFUSED = 1225;
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr DWORD ERROR_INVALID_SID = 1337;
inline constexpr DWORD ERROR_INTERNAL_ERROR = 1359;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_WINDOW_OF_OTHER_THREAD = 1408;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr DWORD ERROR_INVALID_HOOK_FILTER = 1426;
inline constexpr DWORD ERROR_INVALID_HOOK_HANDLE = 1404;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

// Zero stays S_OK, and a value with the top bit set is taken for an HRESULT already and kept, so
// converting twice does no harm. Other values keep their low 16 bits under 0x8007: 5 becomes
// 0x80070005, which is E_ACCESSDENIED. Positive HRESULTs must not be passed in: S_FALSE would turn
// into the failure 0x80070001.
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return error == 0 || int32_t(error) < 0 ? HRESULT(error)
                                            : HRESULT((error & 0x0000FFFFu) | 0x80070000u);
}
// Undoes HRESULT_FROM_WIN32 for codes up to 0xFFFF, but drops the upper half without checking it:
// E_ACCESSDENIED gives 5, while E_NOTIMPL gives 0x4001, which is none of the errors above.
constexpr DWORD HRESULT_CODE(HRESULT hr) { return DWORD(hr) & 0xFFFFu; }

// Standard HRESULTs.
inline constexpr HRESULT S_OK = 0;
// A success that is not S_OK: SUCCEEDED(hr) accepts it, hr == S_OK does not.
inline constexpr HRESULT S_FALSE = 1;
// The literal is above INT32_MAX; the cast wraps it to a negative int32_t, which FAILED relies on.
inline constexpr HRESULT E_NOTIMPL = HRESULT(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80004002u);
inline constexpr HRESULT E_POINTER = HRESULT(0x80004003u);
inline constexpr HRESULT E_ABORT = HRESULT(0x80004004u);
inline constexpr HRESULT E_FAIL = HRESULT(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = HRESULT(0x8000FFFFu);
// This and the next three equal HRESULT_FROM_WIN32 of 5, 6, 14 and 87, so converted errors compare
// equal to them.
inline constexpr HRESULT E_ACCESSDENIED = HRESULT(0x80070005u);
inline constexpr HRESULT E_HANDLE = HRESULT(0x80070006u);
inline constexpr HRESULT E_OUTOFMEMORY = HRESULT(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80070057u);

// The object scheme's own codes: success is 0x00010000, not 0.
inline constexpr HRESULT VOR_S_OK = HRESULT(0x00010000u);
// Also a success; comparing with VOR_S_OK alone misses it.
inline constexpr HRESULT VOR_S_OK2 = HRESULT(0x00010001u);
// Not equal to E_NOINTERFACE: a caller that can meet both families has to test for both values, or
// use FAILED.
inline constexpr HRESULT VOR_E_NOINTERFACE = HRESULT(0x80010200u);
inline constexpr HRESULT VOR_E_OUTOFMEMORY = HRESULT(0x80010201u);
inline constexpr HRESULT VOR_E_NOTIMPL = HRESULT(0x80010202u);
inline constexpr HRESULT VOR_E_INVALIDARG = HRESULT(0x80010203u);
inline constexpr HRESULT VOR_E_ACCESSDENIED = HRESULT(0x80010204u);
inline constexpr HRESULT VOR_E_NOTFOUND = HRESULT(0x80010300u);
inline constexpr HRESULT VOR_E_NOENTRY = HRESULT(0x80010302u);
inline constexpr HRESULT VOR_E_PATHTOOLONG = HRESULT(0x80010303u);
// The low half is 0xFFFF, so HRESULT_CODE cannot tell from it which Win32 error occurred.
inline constexpr HRESULT VOR_E_WIN32 = HRESULT(0x8001FFFFu);

// The settings manager's codes.
inline constexpr HRESULT VXSET_E_NOTFOUND = HRESULT(0x80000100u);
// Compare the whole value: HRESULT_CODE gives 0x200 here, not ERROR_INSUFFICIENT_BUFFER.
inline constexpr HRESULT VXSET_E_BUFFERTOOSMALL = HRESULT(0x80000200u);

// The client helpers' family 0x80047xxx.
inline constexpr HRESULT VXCLIENT_E_WIN32UNKNOWN = HRESULT(0x80047900u);
