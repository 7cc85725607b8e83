// The framed protocol between the settings daemon and its clients, over one
// Unix stream socket.
//
// A frame is a 32-bit little-endian length followed by that many bytes: the
// request id (32-bit), the operation (16-bit) and the operation's fields. A
// reply repeats the request id with Op::Reply and starts with the Win32 result;
// a change notification has request id 0 and Op::Notify. Integers are little
// endian; a text is its length in UTF-16 units (32-bit) and its UTF-16LE
// units; bytes are their length (32-bit) and the bytes.
//
// Another local process can send anything: every length is checked against
// its bound before anything is allocated, and a frame that does not parse to
// its end is refused whole.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/store/Store.h"
#include "platform/types/Export.h"
#include "platform/types/WinTypes.h"

namespace vxsettings {

// Far above the largest request (a value of vxstore::kMaxValueSizeBytes with
// its names) and the largest reply (a block of event records).
inline constexpr uint32_t kMaxFrameBytes = 16 * 1024 * 1024;
// Request id and operation.
inline constexpr uint32_t kFrameHeaderBytes = 6;
// A key path: the deepest path of the longest names, with separators.
inline constexpr size_t kMaxKeyPathUnits = vxstore::kMaxKeyDepth * (vxstore::kMaxKeyNameUnits + 1);

enum class Op : uint16_t {
    Reply = 1,
    Notify = 2,
    // Names the client a connection belongs to: a number unique in the
    // connecting process, the same on each of that client's connections.
    Client = 3,
    // Keys and values of one store.
    OpenKey = 10,
    CreateKey = 11,
    DeleteKey = 12,
    QueryValue = 13,
    SetValue = 14,
    DeleteValue = 15,
    EnumKey = 16,
    EnumValue = 17,
    QueryInfo = 18,
    KeyPath = 19,
    // Tells the subscribers of a key that it changed (after silent writes).
    NotifyKey = 20,
    // Adds to a DWORD or QWORD value in one step, so that no addition of
    // another process is lost; the reply carries the sum.
    AddValue = 21,
    Subscribe = 30,
    Unsubscribe = 31,
    // The event log.
    ReportEvent = 40,
    EventLogInfo = 41,
    ReadEvents = 42,
    SubscribeEventLog = 43,
    // The session table.
    RegisterSession = 50,
    SessionOfUser = 51,
    ActiveSession = 52,
    // The user who registered that session last.
    UserOfSession = 53,
    // Asks the daemon to end (its owner and root only).
    Terminate = 60,
};

// The two stores the daemon keeps: the registry's keys (HKEY_LOCAL_MACHINE,
// HKEY_USERS) and the settings manager's (WMB, KX, VOLATILE_DATA, ...).
enum class Hive : uint8_t {
    Registry = 0,
    Settings = 1,
};

// Builds one frame.
class VX_PLATFORM_API CFrameWriter {
public:
    CFrameWriter(uint32_t requestId, Op op);

    CFrameWriter& U8(uint8_t value);
    CFrameWriter& U16(uint16_t value);
    CFrameWriter& U32(uint32_t value);
    CFrameWriter& U64(uint64_t value);
    CFrameWriter& Text(std::u16string_view text);
    CFrameWriter& Bytes(std::span<const BYTE> bytes);
    // The fields of another frame (without its length and header).
    CFrameWriter& Append(const CFrameWriter& other);

    // The frame with its length; false when it grew past kMaxFrameBytes.
    bool Finish(std::vector<BYTE>* frame);

private:
    std::vector<BYTE> m_bytes;
};

// Reads the fields of one frame's payload (the bytes after the length). Every
// read is checked; the first failure sticks and later reads give zeros.
class VX_PLATFORM_API CFrameReader {
public:
    explicit CFrameReader(std::span<const BYTE> payload);

    uint32_t RequestId() const { return m_requestId; }
    Op Operation() const { return m_op; }

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    uint64_t U64();
    bool Bool() { return U8() != 0; }
    // Fails when longer than maxUnits.
    std::u16string Text(size_t maxUnits);
    // Fails when longer than maxBytes.
    std::vector<BYTE> Bytes(size_t maxBytes);

    bool Ok() const { return m_ok; }
    // True when every read worked and every byte was read.
    bool Done() const { return m_ok && m_offset == m_payload.size(); }

private:
    bool Take(size_t count, const BYTE** bytes);

    std::span<const BYTE> m_payload;
    size_t m_offset = 0;
    bool m_ok = true;
    uint32_t m_requestId = 0;
    Op m_op = Op::Reply;
};

// Gathers frames out of a byte stream read in pieces of any size.
class VX_PLATFORM_API CFrameAssembler {
public:
    enum class Result { NeedMore, Frame, Bad };

    void Append(std::span<const BYTE> bytes);
    // Frame: *payload holds the next frame's payload. Bad: the stream announced
    // a frame shorter than its header or longer than kMaxFrameBytes, and
    // nothing more can be trusted.
    Result Next(std::vector<BYTE>* payload);
    size_t BufferedBytes() const { return m_buffer.size() - m_start; }

private:
    std::vector<BYTE> m_buffer;
    size_t m_start = 0;
};

// Reads a 32-bit little-endian frame length and checks its bounds.
VX_PLATFORM_API bool FrameLengthValid(uint32_t length);

}  // namespace vxsettings
