/*
 * Turns typed fields into length-prefixed little-endian frames and back again. The writer reserves
 * room for the length, puts the request id and operation behind it, and fills the length in once
 * the fields are complete. On the receiving side, stream pieces go into the assembler, which hands
 * out one payload at a time without its length; the reader then takes the fields in the order they
 * were written. Nothing in a frame tags its fields, so both ends must agree on their order and
 * widths.
 */
#include "platform/settings_client/SettingsProtocol.h"

#include <cstring>

namespace vxsettings {

namespace {

// Each byte is widened before the shift, since shifts reach 56 bits for eight bytes. The bytes 34
// 12 give 0x1234.
uint64_t LoadLittleEndian(const BYTE* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value |= uint64_t(bytes[i]) << (8 * i);
    }
    return value;
}

}  // namespace

bool FrameLengthValid(uint32_t length) {
    return length >= kFrameHeaderBytes && length <= kMaxFrameBytes;
}

CFrameWriter::CFrameWriter(uint32_t requestId, Op op) {
    m_bytes.reserve(64);
    U32(0);  // the length, set by Finish
    U32(requestId);
    U16(uint16_t(op));
}

CFrameWriter& CFrameWriter::U8(uint8_t value) {
    m_bytes.push_back(value);
    return *this;
}

CFrameWriter& CFrameWriter::U16(uint16_t value) {
    m_bytes.push_back(BYTE(value));
    m_bytes.push_back(BYTE(value >> 8));
    return *this;
}

CFrameWriter& CFrameWriter::U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        m_bytes.push_back(BYTE(value >> (8 * i)));
    }
    return *this;
}

CFrameWriter& CFrameWriter::U64(uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        m_bytes.push_back(BYTE(value >> (8 * i)));
    }
    return *this;
}

CFrameWriter& CFrameWriter::Text(std::u16string_view text) {
    // The count is in units, not bytes: "ab" becomes 02 00 00 00 61 00 62 00.
    U32(uint32_t(text.size()));
    // Little-endian units, written in one pass: paths may be 128 Ki units.
    const size_t start = m_bytes.size();
    m_bytes.resize(start + 2 * text.size());
    BYTE* out = m_bytes.data() + start;
    for (char16_t unit : text) {
        *out++ = BYTE(unit);
        *out++ = BYTE(unit >> 8);
    }
    return *this;
}

CFrameWriter& CFrameWriter::Bytes(std::span<const BYTE> bytes) {
    U32(uint32_t(bytes.size()));
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
}

CFrameWriter& CFrameWriter::Append(const CFrameWriter& other) {
    // The length and header take 10 bytes; a frame without fields, or one already finished, adds
    // nothing.
    constexpr size_t kSkipped = 4 + kFrameHeaderBytes;
    if (other.m_bytes.size() > kSkipped) {
        m_bytes.insert(m_bytes.end(), other.m_bytes.begin() + kSkipped, other.m_bytes.end());
    }
    return *this;
}

bool CFrameWriter::Finish(std::vector<BYTE>* frame) {
    // The length does not count its own four bytes: a frame with no fields is 10 bytes long and
    // announces 6.
    const size_t payload = m_bytes.size() - 4;
    if (payload > kMaxFrameBytes) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        m_bytes[size_t(i)] = BYTE(payload >> (8 * i));
    }
    *frame = std::move(m_bytes);
    m_bytes.clear();
    return true;
}

CFrameReader::CFrameReader(std::span<const BYTE> payload) : m_payload(payload) {
    // The header goes through the same checked reads as the fields, so a payload under 6 bytes
    // already leaves the reader failed.
    m_requestId = U32();
    m_op = Op(U16());
}

bool CFrameReader::Take(size_t count, const BYTE** bytes) {
    // The offset never passes the payload's size, so this subtraction cannot wrap, while adding a
    // huge count to the offset could.
    if (!m_ok || count > m_payload.size() - m_offset) {
        m_ok = false;
        return false;
    }
    *bytes = m_payload.data() + m_offset;
    m_offset += count;
    return true;
}

uint8_t CFrameReader::U8() {
    const BYTE* bytes = nullptr;
    return Take(1, &bytes) ? bytes[0] : 0;
}

uint16_t CFrameReader::U16() {
    const BYTE* bytes = nullptr;
    return Take(2, &bytes) ? uint16_t(LoadLittleEndian(bytes, 2)) : 0;
}

uint32_t CFrameReader::U32() {
    const BYTE* bytes = nullptr;
    return Take(4, &bytes) ? uint32_t(LoadLittleEndian(bytes, 4)) : 0;
}

uint64_t CFrameReader::U64() {
    const BYTE* bytes = nullptr;
    return Take(8, &bytes) ? LoadLittleEndian(bytes, 8) : 0;
}

std::u16string CFrameReader::Text(size_t maxUnits) {
    const uint32_t units = U32();
    if (units > maxUnits) {
        m_ok = false;
        return {};
    }
    const BYTE* bytes = nullptr;
    // Passing the bound is not enough: the bytes must really be there before the string is
    // allocated.
    if (!Take(size_t(units) * 2, &bytes)) {
        return {};
    }
    std::u16string text(units, u'\0');
    for (size_t i = 0; i < units; ++i) {
        text[i] = char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return text;
}

std::vector<BYTE> CFrameReader::Bytes(size_t maxBytes) {
    const uint32_t count = U32();
    if (count > maxBytes) {
        m_ok = false;
        return {};
    }
    const BYTE* bytes = nullptr;
    if (!Take(count, &bytes)) {
        return {};
    }
    return std::vector<BYTE>(bytes, bytes + count);
}

void CFrameAssembler::Append(std::span<const BYTE> bytes) {
    // Drop what was consumed before growing, so the buffer holds at most one
    // frame and the piece being read.
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    } else if (m_start > 65536 && m_start * 2 > m_buffer.size()) {
        // Waiting until over half is consumed means fewer bytes are moved than dropped: with 70000
        // of 100000 consumed, 30000 move.
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + ptrdiff_t(m_start));
        m_start = 0;
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

// Call it until it stops returning Frame, as one piece may complete several. NeedMore and Bad
// consume nothing, so a bad length is met again on every later call.
CFrameAssembler::Result CFrameAssembler::Next(std::vector<BYTE>* payload) {
    const size_t available = m_buffer.size() - m_start;
    if (available < 4) {
        return Result::NeedMore;
    }
    const uint32_t length = uint32_t(LoadLittleEndian(m_buffer.data() + m_start, 4));
    // Checked before waiting for the payload, so an oversized length is refused as soon as its
    // four bytes are in.
    if (!FrameLengthValid(length)) {
        return Result::Bad;
    }
    if (available - 4 < length) {
        return Result::NeedMore;
    }
    const BYTE* begin = m_buffer.data() + m_start + 4;
    payload->assign(begin, begin + length);
    m_start += 4 + size_t(length);
    return Result::Frame;
}

}  // namespace vxsettings
