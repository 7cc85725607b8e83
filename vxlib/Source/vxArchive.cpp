/*
 * Stores and loads typed records: a tag byte, a 4-byte length for strings, byte blocks and
 * variants, then the value. The typed Write and Read overloads pick the tag and go through
 * WriteRecord, ReadRecord or ReadVariableHeader, which rest on the position and byte calls of the
 * concrete archive. A failed record read or write tries to put the position back to the record's
 * start, and a completed one adds its size to m_total. The load budget and the depth guard bound
 * what a load may claim and how deep it may nest. CArchiveWindow offers a bounded part of an
 * archive as a stream.
 */
#include "vxlib/Source/vxArchive.h"

#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxArchive";
constexpr const char* kUnit = "vxArchive";

// Counts the guards alive on this thread, across the archives it uses, so loads nested through
// different archives add up.
thread_local int t_loadDepth = 0;

bool IsVariableTag(BYTE tag) {
    return tag == TagStringA || tag == TagStringW || tag == TagBytes || tag == TagVariant;
}
}  // namespace

// The count goes up even when the guard refuses, because the destructor lowers it in either case.
// The guard that brings it to kMaxLoadDepth is still allowed and the next one is not.
CLoadDepthGuard::CLoadDepthGuard() : m_allowed(++t_loadDepth <= kMaxLoadDepth) {
    if (!m_allowed) {
        VX_TRACE_ERROR(kUnit, "nesting too deep");
    }
}

CLoadDepthGuard::~CLoadDepthGuard() {
    --t_loadDepth;
}

CArchive::CArchiveException::~CArchiveException() = default;

CArchive::CArchive(LONG mode) : m_mode(mode) {}
CArchive::~CArchive() = default;

bool CArchive::CreateSubStream(DWORD, bool, CVorPtr<IVorStream>&) {
    // An archive that does not override this makes WriteSubStream and ReadSubStream fail and
    // return to where they began.
    VX_TRACE_VERBOSE(kUnit, "CreateSubStream: not available on this archive");
    return false;
}

bool CArchive::Reset() {
    // Goes back to where the first record began, which need not be 0 when the archive was attached
    // in the middle of a store. The state below is cleared even if positioning fails, so the
    // result must be checked.
    bool positioned = SetPosition(m_started ? m_startPosition : 0);
    // Read again from the start, the bytes are claimed again.
    m_budget.reset();
    m_total = 0;
    m_started = false;
    m_startPosition = 0;
    return positioned;
}

bool CArchive::IsFixedSizeTag(BYTE tag) {
    // False stands for an unknown tag as well as for a variable one; only the unknown one is
    // traced.
    if (tag < TagUInt8 || tag > TagBlock16) {
        VX_TRACE_ERROR(kUnit, "IsFixedSizeTag: unknown tag");
        return false;
    }
    return !IsVariableTag(tag);
}

DWORD CArchive::FixedSizeOfTag(BYTE tag) {
    // These sizes are part of the stored format, as a fixed record carries no length of its own. 0
    // marks a tag without a fixed size, and ReadRecord and PeekRecord take it as failure.
    switch (tag) {
        case TagUInt8:
        case TagBool:
        case TagInt8:
            return 1;
        case TagUInt16:
        case TagInt16:
            return 2;
        case TagUInt32:
        case TagInt32:
            return 4;
        case TagUInt64:
        case TagDouble:
        case TagInt64:
            return 8;
        case TagGuid:
        case TagBlock16:
            return 16;
        default:
            VX_TRACE_ERROR(kUnit, "FixedSizeOfTag: variable or unknown tag");
            return 0;
    }
}

bool CArchive::BeginRecord(uint64_t* position) {
    // The position handed out is the one the caller gives to RestorePosition if the record fails.
    // The first record also marks the start that Reset returns to.
    if (!GetPosition(position)) {
        VX_TRACE_ERROR(kUnit, "GetPosition failed");
        return false;
    }
    if (!m_started) {
        MarkStarted(*position);
    }
    return true;
}

void CArchive::RestorePosition(uint64_t position) {
    // A failure here is only traced, since the callers are already returning their own failure.
    if (!SetPosition(position)) {
        VX_TRACE_ERROR(kUnit, "could not return to the start of the record");
    }
}

bool CArchive::HasBytesLeft(uint64_t count) {
    if (count == 0) {
        return true;
    }
    uint64_t position = 0;
    if (!GetPosition(&position)) {
        return false;
    }
    // The store is asked by moving: at position 100 with count 20 it must accept 120. This relies
    // on the archive refusing positions beyond its end. On success the position is back at 100, so
    // callers can go on reading.
    if (!SetPosition(position + count)) {
        return false;
    }
    if (!SetPosition(position)) {
        VX_TRACE_ERROR(kUnit, "HasBytesLeft: could not return");
        return false;
    }
    return true;
}

bool CArchive::ClaimBytes(uint64_t count) {
    // Two limits apply: the count must fit behind the current position, and the budget shared by
    // the claims of this load must grant it. The first alone would let several counts claim the
    // same bytes.
    if (!HasBytesLeft(count)) {
        return false;
    }
    CErrorInfo error;
    // Creating the budget allocates memory and may throw; that is recorded and ends as a refusal.
    // A count of 0 passes without creating one.
    try {
        if (count == 0 || LoadBudget()->Take(count)) {
            return true;
        }
        VX_TRACE_ERROR(kUnit, "ClaimBytes: the count exceeds what the input has left");
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

const std::shared_ptr<CLoadBudget>& CArchive::LoadBudget() {
    if (!m_budget) {
        uint64_t size = 0;
        uint64_t position = 0;
        // Made at the first claim and kept until Reset, so it measures from the position of that
        // moment: size 1000 and position 200 give 800. If the size or position is not known the
        // budget is UINT64_MAX, in effect no limit.
        bool known = GetStoreSize(&size) && GetPosition(&position) && size >= position;
        m_budget = std::make_shared<CLoadBudget>(known ? size - position : UINT64_MAX);
    }
    return m_budget;
}

bool CArchive::WriteRecord(BYTE tag, const void* data, DWORD length) {
    if (m_mode != Storing) {
        VX_TRACE_ERROR(kUnit, "WriteRecord: the archive is not storing");
        return false;
    }
    uint64_t position = 0;
    if (!BeginRecord(&position)) {
        return false;
    }
    bool variable = IsVariableTag(tag);
    // A fixed record goes to the store in one call; a variable one in two.
    uint8_t head[1 + 16];
    head[0] = tag;
    bool ok;
    // A 4-byte integer becomes one write of 5 bytes. A byte block of 3 becomes a head of 5 and
    // then its 3 bytes, 8 in all. The bound of 16 keeps the copy inside head.
    if (!variable && length <= 16) {
        std::memcpy(head + 1, data, length);
        ok = WriteBytes(head, 1 + length);
    } else {
        if (variable) {
            // The length is copied as it lies in memory, so its byte order is the machine's; the
            // readers copy it back the same way.
            std::memcpy(head + 1, &length, 4);
        }
        // A length of 0 skips the second write, so an empty block may come with a null pointer.
        ok = WriteBytes(head, variable ? 5 : 1) && (length == 0 || WriteBytes(data, length));
    }
    if (!ok) {
        VX_TRACE_ERROR(kUnit, "WriteRecord failed");
        // After a partial write the next record starts over the bytes already put out.
        RestorePosition(position);
        return false;
    }
    m_total += length + (variable ? 5u : 1u);
    return true;
}

bool CArchive::ReadRecord(BYTE tag, void* buffer, DWORD capacity, DWORD* length) {
    DWORD stored = 0;
    if (length) {
        *length = 0;
    }
    if (m_mode != Loading) {
        VX_TRACE_ERROR(kUnit, "ReadRecord: the archive is not loading");
        return false;
    }
    uint64_t position = 0;
    if (!BeginRecord(&position)) {
        return false;
    }
    bool ok;
    DWORD header;
    if (IsVariableTag(tag)) {
        // Tag and length in one call.
        uint8_t head[5];
        header = 5;
        ok = ReadBytes(head, 5) && head[0] == tag;
        if (ok) {
            std::memcpy(&stored, head + 1, 4);
            // Reported before the capacity is tested. A record of 24 bytes read with capacity 10
            // fails, but leaves 24 in length and the position at its start, so the caller can try
            // again with enough room.
            if (length) {
                *length = stored;
            }
        }
        ok = ok && capacity >= stored && (stored == 0 || (buffer && ReadBytes(buffer, stored)));
    } else {
        // Tag and value in one call.
        uint8_t record[1 + 16];
        header = 1;
        stored = FixedSizeOfTag(tag);
        // The size test comes first, so a tag without a fixed size reads nothing. The value goes
        // through a local record, so the caller's buffer stays untouched when the tag does not
        // match.
        ok = stored != 0 && capacity >= stored && buffer && ReadBytes(record, 1 + stored) &&
             record[0] == tag;
        if (ok) {
            std::memcpy(buffer, record + 1, stored);
        }
    }
    if (!ok) {
        VX_TRACE_ERROR(kUnit, "ReadRecord failed");
        RestorePosition(position);
        return false;
    }
    m_total += uint64_t(stored) + header;
    return true;
}

bool CArchive::ReadRecord(BYTE tag, void* buffer, DWORD capacity) {
    return ReadRecord(tag, buffer, capacity, nullptr);
}

bool CArchive::PeekRecord(bool skip, BYTE* tag, DWORD* length, bool* atEnd) {
    BYTE foundTag = 0;
    DWORD foundLength = 0;
    if (tag)
        *tag = 0;
    if (length)
        *length = 0;
    if (atEnd)
        *atEnd = false;
    if (m_mode != Loading) {
        VX_TRACE_ERROR(kUnit, "PeekRecord: the archive is not loading");
        return false;
    }
    // The start is needed even for a plain look, because the header has to be read to learn the
    // tag and length.
    uint64_t position = 0;
    if (!BeginRecord(&position)) {
        return false;
    }
    DWORD header = 1;
    bool ok = ReadBytes(&foundTag, 1);
    if (ok && IsVariableTag(foundTag)) {
        header = 5;
        ok = ReadBytes(&foundLength, 4);
    } else if (ok) {
        // A fixed record has no stored length, so it comes from the tag; an unknown tag gives 0
        // and fails, as its end cannot be found.
        foundLength = FixedSizeOfTag(foundTag);
        ok = foundLength != 0;
    }
    if (!ok) {
        RestorePosition(position);
        return false;
    }
    if (tag)
        *tag = foundTag;
    if (length)
        *length = foundLength;
    // A look without skipping returns to the start and leaves m_total alone, so the same record
    // can then be read and is counted once.
    if (!skip) {
        RestorePosition(position);
        return true;
    }
    // The length does not include the header: at position 40 a byte block of 10 ends at 40 + 5 +
    // 10 = 55, a GUID at 40 + 1 + 16 = 57.
    uint64_t end = position + header + foundLength;
    if (!SetPosition(end + 1)) {
        if (atEnd)
            *atEnd = true;
        VX_TRACE_VERBOSE(kUnit, "PeekRecord: nothing follows this record");
        return true;
    }
    if (!SetPosition(end)) {
        VX_TRACE_ERROR(kUnit, "PeekRecord: positioning after the record failed");
        return true;
    }
    m_total += header + foundLength;
    return true;
}

bool CArchive::PeekLength(DWORD* length) {
    // Gives the size of the value without tag and length field, which is the capacity ReadRecord
    // needs.
    return PeekRecord(false, nullptr, length, nullptr);
}
bool CArchive::PeekTag(BYTE* tag) {
    return PeekRecord(false, tag, nullptr, nullptr);
}

BOOL CArchive::Write(bool value) {
    // Stored as a byte of 0 or 1, independent of how the compiler lays out bool; Read takes any
    // other value than 0 as true.
    BYTE byte = value ? 1 : 0;
    return WriteFixed(TagBool, byte);
}
BOOL CArchive::Write(int8_t value) {
    // The overload picks the tag, so the argument's type is part of the format: changing a member
    // from int32_t to uint32_t writes another tag, and a ReadRecord asking for the old one fails.
    return WriteFixed(TagInt8, value);
}
BOOL CArchive::Write(uint8_t value) {
    return WriteFixed(TagUInt8, value);
}
BOOL CArchive::Write(int16_t value) {
    return WriteFixed(TagInt16, value);
}
BOOL CArchive::Write(uint16_t value) {
    return WriteFixed(TagUInt16, value);
}
BOOL CArchive::Write(int32_t value) {
    return WriteFixed(TagInt32, value);
}
BOOL CArchive::Write(uint32_t value) {
    return WriteFixed(TagUInt32, value);
}
BOOL CArchive::Write(int64_t value) {
    return WriteFixed(TagInt64, value);
}
BOOL CArchive::Write(uint64_t value) {
    return WriteFixed(TagUInt64, value);
}
BOOL CArchive::Write(double value) {
    return WriteFixed(TagDouble, value);
}
BOOL CArchive::Write(const GUID& value) {
    // Goes through GuidToBytes and not the struct's memory; Read must use the matching
    // GuidFromBytes.
    auto bytes = GuidToBytes(value);
    return WriteRecord(TagGuid, bytes.data(), 16);
}
BOOL CArchive::Write(const VorBlock16& value) {
    return WriteFixed(TagBlock16, value);
}

BOOL CArchive::Write(const char* text) {
    if (!text) {
        VX_TRACE_ERROR(kUnit, "Write: null text");
        return FALSE;
    }
    size_t length = std::strlen(text);
    // The terminator is stored too, so "abc" has length 4. At 0xFFFFFFFF characters the added 1
    // would wrap the 32-bit length to 0.
    if (length >= 0xFFFFFFFFu) {
        return FALSE;
    }
    return WriteRecord(TagStringA, text, DWORD(length + 1));
}

BOOL CArchive::Write(const std::string& text) {
    // Zeros inside the string are written as they are, but ReadText ends the text at the first
    // one.
    if (text.size() >= 0xFFFFFFFFu) {
        return FALSE;
    }
    return WriteRecord(TagStringA, text.c_str(), DWORD(text.size() + 1));
}

BOOL CArchive::Write(const WCHAR* text) {
    if (!text) {
        VX_TRACE_ERROR(kUnit, "Write: null text");
        return FALSE;
    }
    size_t length = std::char_traits<char16_t>::length(text);
    // Lengths count bytes, so "ab" takes 2 * (2 + 1) = 6. The longest text accepted, 0x7FFFFFFD
    // characters, gives 0xFFFFFFFC, which still fits 32 bits.
    if (length >= 0x7FFFFFFEu) {
        return FALSE;
    }
    return WriteRecord(TagStringW, text, DWORD(2 * (length + 1)));
}

BOOL CArchive::Write(const std::u16string& text) {
    if (text.size() >= 0x7FFFFFFEu) {
        return FALSE;
    }
    return WriteRecord(TagStringW, text.c_str(), DWORD(2 * (text.size() + 1)));
}

BOOL CArchive::Write(const void* data, DWORD length) {
    // Null data is accepted with length 0 and gives a record of the 5 header bytes alone.
    if (!data && length != 0) {
        return FALSE;
    }
    return WriteRecord(TagBytes, data, length);
}

BOOL CArchive::Write(const CMemoryBuffer& buffer) {
    return Write(buffer.GetData(), buffer.GetSize());
}

BOOL CArchive::Read(bool& value) {
    BYTE byte = 0;
    // The value is assigned only after a successful read, so on failure the caller's variable
    // keeps what it had.
    if (!ReadFixed(TagBool, byte)) {
        return FALSE;
    }
    value = byte != 0;
    return TRUE;
}
BOOL CArchive::Read(int8_t& value) {
    return ReadFixed(TagInt8, value);
}
BOOL CArchive::Read(uint8_t& value) {
    return ReadFixed(TagUInt8, value);
}
BOOL CArchive::Read(int16_t& value) {
    return ReadFixed(TagInt16, value);
}
BOOL CArchive::Read(uint16_t& value) {
    return ReadFixed(TagUInt16, value);
}
BOOL CArchive::Read(int32_t& value) {
    return ReadFixed(TagInt32, value);
}
BOOL CArchive::Read(uint32_t& value) {
    return ReadFixed(TagUInt32, value);
}
BOOL CArchive::Read(int64_t& value) {
    return ReadFixed(TagInt64, value);
}
BOOL CArchive::Read(uint64_t& value) {
    return ReadFixed(TagUInt64, value);
}
BOOL CArchive::Read(double& value) {
    return ReadFixed(TagDouble, value);
}
BOOL CArchive::Read(GUID& value) {
    uint8_t bytes[16];
    if (!ReadRecord(TagGuid, bytes, 16)) {
        return FALSE;
    }
    value = GuidFromBytes(bytes);
    return TRUE;
}
BOOL CArchive::Read(VorBlock16& value) {
    return ReadFixed(TagBlock16, value);
}

// Reads the 5-byte header of a variable record and checks its length against
// the store before the caller allocates anything for it. On failure the
// archive is back at the record's start.
bool CArchive::ReadVariableHeader(BYTE tag, DWORD* length, uint64_t* start) {
    if (m_mode != Loading) {
        VX_TRACE_ERROR(kUnit, "Read: the archive is not loading");
        return false;
    }
    if (!BeginRecord(start)) {
        return false;
    }
    uint8_t head[5];
    // Needs the full 5 bytes, even for an empty record, which consists of just these.
    if (!ReadBytes(head, 5) || head[0] != tag) {
        VX_TRACE_ERROR(kUnit, "Read: no record of this kind here");
        RestorePosition(*start);
        return false;
    }
    std::memcpy(length, head + 1, 4);
    // HasBytesLeft comes back to the place after the header, so on success the caller reads the
    // value directly.
    if (!HasBytesLeft(*length)) {
        VX_TRACE_ERROR(kUnit, "Read: the record length exceeds the store");
        RestorePosition(*start);
        return false;
    }
    return true;
}

// A text record must hold whole characters and end in its terminator; the
// text ends at its first zero.
template <class String>
BOOL CArchive::ReadText(BYTE tag, String& text) {
    using Char = typename String::value_type;
    CErrorInfo error;
    uint64_t start = 0;
    DWORD length = 0;
    if (!ReadVariableHeader(tag, &length, &start)) {
        return FALSE;
    }
    bool ok = false;
    try {
        size_t characters = length / sizeof(Char);
        // At least the terminator must be there, so length 0 fails. For 16-bit text a length of 5
        // fails too, while 6 gives 3 characters with the last one zero.
        ok = length >= sizeof(Char) && length % sizeof(Char) == 0;
        if (ok) {
            // Sized to hold the terminator as well, so that it can be checked after the read. The
            // resize may throw for a large length; the catch below turns that into a failed read.
            text.resize(characters);
            ok = ReadBytes(text.data(), length) && text[characters - 1] == Char(0);
        }
        if (ok) {
            // Cuts the terminator and whatever follows an earlier zero: the 4 stored characters of
            // "abc" become a size of 3.
            text.resize(std::char_traits<Char>::length(text.c_str()));
        }
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        VX_TRACE_ERROR(kUnit, "Read: malformed text record");
        // A failed read leaves an empty string, not the part already read.
        text.clear();
        RestorePosition(start);
        return FALSE;
    }
    m_total += uint64_t(length) + 5;
    return TRUE;
}

BOOL CArchive::Read(std::string& text) {
    return ReadText(TagStringA, text);
}

BOOL CArchive::Read(std::u16string& text) {
    return ReadText(TagStringW, text);
}

// The strings read through a std::basic_string of their own; an allocation
// failure of either is recorded and fails the read.
template <class CString, class String>
static BOOL ReadIntoCString(CArchive& archive, CString& text) {
    CErrorInfo error;
    try {
        // The text is read into a local string first, so a malformed record leaves the caller's
        // string as it was.
        String value;
        if (!archive.Read(value)) {
            return FALSE;
        }
        text = value;
        return TRUE;
    }
    VX_CATCH_INTO(error, kSource)
    return FALSE;
}

BOOL CArchive::Read(CStringA& text) {
    return ReadIntoCString<CStringA, std::string>(*this, text);
}

BOOL CArchive::Read(CStringW& text) {
    return ReadIntoCString<CStringW, std::u16string>(*this, text);
}

BOOL CArchive::Read(CMemoryBuffer& buffer) {
    uint64_t start = 0;
    DWORD length = 0;
    if (!ReadVariableHeader(TagBytes, &length, &start)) {
        // Failure leaves the buffer empty here and below, so old content cannot be mistaken for
        // the record's.
        buffer.Free();
        return FALSE;
    }
    // A block of the size AllocateNew would give is read into again.
    bool reuse =
        buffer.GetSize() == length &&
        buffer.GetAllocType() ==
            (length <= CMemoryBuffer::kInlineSize ? CMemoryBuffer::Inline : CMemoryBuffer::New);
    // The order matters: the size is already checked against the store, then the block is
    // allocated unless it can be reused, and only then read. With length 0 there is nothing to
    // read.
    if ((!reuse && !buffer.AllocateNew(length)) ||
        (length && !ReadBytes(buffer.GetData(), length))) {
        buffer.Free();
        RestorePosition(start);
        return FALSE;
    }
    m_total += uint64_t(length) + 5;
    return TRUE;
}

uint8_t* CArchive::ReserveDirect(DWORD count) {
    uint64_t position = 0;
    // BeginRecord is called so that Reset knows the start even when the first bytes are stored
    // this way.
    if (m_mode != Storing || !BeginRecord(&position)) {
        return nullptr;
    }
    uint8_t* out = DirectWrite(count);
    // The bytes count as written once the memory is handed out, so the caller must fill all of
    // them, including any tag and length. A null result leaves m_total unchanged, and the caller
    // has to write by the normal calls.
    if (out) {
        m_total += count;
    }
    return out;
}

const uint8_t* CArchive::ViewDirect(DWORD* available) {
    *available = 0;
    // The view adds nothing to m_total; the caller reports what it used through SkipDirect.
    return m_mode == Loading ? DirectView(available) : nullptr;
}

uint8_t* CArchive::RoomDirect(DWORD* available) {
    *available = 0;
    // The same DirectView serves both modes and returns const bytes; the cast is made only while
    // storing, where they are to be written.
    return m_mode == Storing ? const_cast<uint8_t*>(DirectView(available)) : nullptr;
}

bool CArchive::SkipDirect(DWORD count) {
    uint64_t position = 0;
    // Moves over bytes handled through ViewDirect or RoomDirect and counts them, with no look at
    // tags, so the count must end on a record boundary before normal calls go on.
    if (!GetPosition(&position) || !SetPosition(position + count)) {
        return false;
    }
    m_total += count;
    return true;
}

bool CArchive::IsCounting() {
    // Told by type, so classes derived from CDummyArchive count as well.
    return dynamic_cast<CDummyArchive*>(this) != nullptr;
}

BOOL CArchive::WriteSubStream(DWORD length, CVorPtr<IVorStream>& out) {
    uint64_t position = 0;
    if (!GetPosition(&position)) {
        return FALSE;
    }
    BYTE tag = TagBytes;
    // The header is that of a byte block, so what is written through the stream can later be read
    // by Read(CMemoryBuffer&) or ReadSubStream. The stream is created last, when the position is
    // just behind the header.
    if (!WriteBytes(&tag, 1) || !WriteBytes(&length, 4) || !CreateSubStream(length, true, out)) {
        VX_TRACE_ERROR(kUnit, "WriteSubStream failed");
        RestorePosition(position);
        return FALSE;
    }
    // The full length is counted now, before the caller has written anything through the stream.
    m_total += uint64_t(length) + 5;
    return TRUE;
}

BOOL CArchive::ReadSubStream(CVorPtr<IVorStream>& out) {
    uint64_t position = 0;
    if (!GetPosition(&position)) {
        return FALSE;
    }
    BYTE tag = 0;
    DWORD length = 0;
    // The tests run in stored order and stop at the first failure, so the length is read only
    // behind a matching tag. Any failure returns to the position before the tag.
    if (!ReadBytes(&tag, 1) || tag != TagBytes || !ReadBytes(&length, 4) ||
        !CreateSubStream(length, false, out)) {
        VX_TRACE_ERROR(kUnit, "ReadSubStream failed");
        RestorePosition(position);
        return FALSE;
    }
    m_total += uint64_t(length) + 5;
    return TRUE;
}

// ---- CArchiveWindow ----------------------------------------------------

HRESULT CArchiveWindow::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    // Both interface ids are answered with the same IVorStream pointer; any other id passes null
    // on to AnswerInterface.
    IUnknown* answer =
        (iid == IID_IVorBase || iid == IID_IVorStream) ? static_cast<IVorStream*>(this) : nullptr;
    return AnswerInterface(out, answer);
}

bool CArchiveWindow::GetSize(uint64_t* size) {
    if (!size)
        return false;
    *size = m_length;
    return true;
}

bool CArchiveWindow::SetSize(uint64_t) {
    // The length is fixed by the record header around the window, so it cannot grow or shrink.
    VX_TRACE_ERROR(kUnit, "window: SetSize is not possible");
    return false;
}

bool CArchiveWindow::GetPosition(uint64_t* position) {
    if (!position)
        return false;
    *position = m_position;
    return true;
}

bool CArchiveWindow::SetPosition(uint64_t position) {
    if (position == m_position) {
        return true;
    }
    // The position just at the end is valid: in a window of 100 bytes 100 is accepted and 101
    // refused. This keeps m_position <= m_length, which the subtractions in Write and Read need.
    if (position > m_length) {
        VX_TRACE_ERROR(kUnit, "window: position beyond the window");
        return false;
    }
    m_position = DWORD(position);
    return true;
}

bool CArchiveWindow::Write(const void* data, DWORD count) {
    // Compared with the room left, as a sum of position and count could wrap. With length 100 and
    // position 90, 10 bytes pass and 11 are refused as a whole, with nothing written.
    if ((!data && count > 0) || count > m_length - m_position) {
        VX_TRACE_ERROR(kUnit, "window: write past the window");
        return false;
    }
    if (count == 0) {
        return true;
    }
    if (!WriteAt(data, count)) {
        return false;
    }
    // Advances only after WriteAt succeeded, so a failed write can be repeated at the same place.
    m_position += count;
    return true;
}

bool CArchiveWindow::Read(void* buffer, DWORD count) {
    if ((!buffer && count > 0) || count > m_length - m_position) {
        VX_TRACE_ERROR(kUnit, "window: read past the window");
        return false;
    }
    if (count == 0) {
        return true;
    }
    // As in Write, the position stays where it was if this fails, though the buffer may have been
    // changed.
    if (!ReadAt(buffer, count)) {
        return false;
    }
    m_position += count;
    return true;
}

}  // namespace vxLib
