/*
 * Pins down the byte format of archive records and the way archives move through their store. A
 * record is a tag byte followed by a little-endian value, or by a four-byte length and the payload
 * for text and bytes. Most tests write through a storing archive or spell the bytes in hex, put
 * them into a loading archive with Fill, and then check the value, the position and the running
 * total together. The later tests cover memory and stream stores, and the windows that expose part
 * of a store as a stream of its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorStreamArchive.h"
#include "vxlib/tests/TestBytes.h"

using vxLib::CArchive;
using vxLib::CMemoryArchive;
using vxtest::BufferBytes;
using vxtest::Fill;
using vxtest::Hex;

namespace {

// The write step is a callback on the base class CArchive, so one entry can run against both a
// memory archive and a counting one.
struct GoldenRecord {
    const char* name;
    std::function<BOOL(CArchive&)> write;
    const char* bytes;
};

// The rising digits make the byte order visible: the first three fields are stored low byte first,
// as 04 03 02 01, 06 05 and 08 07, while the last eight bytes keep their order.
const GUID kGuid = MakeGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");

}  // namespace

// Every tag of the record format, byte for byte.
TEST(Archive, GoldenBytesOfEveryTag) {
    VorBlock16 block{};
    // Sixteen different bytes, F0 to FF, so that a swapped or dropped byte would show.
    for (int i = 0; i < 16; ++i) block.bytes[i] = uint8_t(0xF0 + i);
    const uint8_t raw[3] = {0xDE, 0xAD, 0x01};
    // Text lengths count bytes and include the terminator: "abc" has length 4, and u"ab" has (2 +
    // 1) * 2 = 6. LONG and uint32_t have the same width but separate tags, 06 and 03. An empty
    // text still holds its terminator, whereas an empty byte record has length 0.
    const GoldenRecord records[] = {
        {"u8", [](CArchive& a) { return a.Write(uint8_t(0x7F)); }, "01 7F"},
        {"u16", [](CArchive& a) { return a.Write(uint16_t(0x1234)); }, "02 34 12"},
        {"u32", [](CArchive& a) { return a.Write(uint32_t(1)); }, "03 01 00 00 00"},
        {"u64", [](CArchive& a) { return a.Write(uint64_t(0x0102030405060708ull)); },
         "04 08 07 06 05 04 03 02 01"},
        {"double", [](CArchive& a) { return a.Write(1.0); }, "05 00 00 00 00 00 00 F0 3F"},
        {"LONG 1", [](CArchive& a) { return a.Write(LONG(1)); }, "06 01 00 00 00"},
        {"LONG -2", [](CArchive& a) { return a.Write(LONG(-2)); }, "06 FE FF FF FF"},
        {"ansi", [](CArchive& a) { return a.Write("abc"); }, "07 04 00 00 00 61 62 63 00"},
        {"empty ansi", [](CArchive& a) { return a.Write(""); }, "07 01 00 00 00 00"},
        {"wide", [](CArchive& a) { return a.Write(u"ab"); }, "08 06 00 00 00 61 00 62 00 00 00"},
        {"wide string", [](CArchive& a) { return a.Write(std::u16string(u"ab")); },
         "08 06 00 00 00 61 00 62 00 00 00"},
        {"bytes", [&](CArchive& a) { return a.Write(raw, 3); }, "09 03 00 00 00 DE AD 01"},
        {"no bytes", [](CArchive& a) { return a.Write(nullptr, 0); }, "09 00 00 00 00"},
        {"bool", [](CArchive& a) { return a.Write(true); }, "0A 01"},
        {"i8", [](CArchive& a) { return a.Write(int8_t(-1)); }, "0C FF"},
        {"i16", [](CArchive& a) { return a.Write(int16_t(-2)); }, "0D FE FF"},
        {"i64", [](CArchive& a) { return a.Write(int64_t(-1)); }, "0E FF FF FF FF FF FF FF FF"},
        {"guid", [](CArchive& a) { return a.Write(kGuid); },
         "0F 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"},
        {"block16", [&](CArchive& a) { return a.Write(block); },
         "10 F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"},
    };
    for (const auto& record : records) {
        // A new archive for each entry makes the total equal to the size of that one record.
        CMemoryArchive archive(CArchive::Storing);
        ASSERT_TRUE(record.write(archive)) << record.name;
        auto expected = Hex(record.bytes);
        EXPECT_EQ(BufferBytes(archive), expected) << record.name;
        EXPECT_EQ(archive.GetTotal(), expected.size()) << record.name;
        // A counting archive measures the same.
        vxLib::CDummyArchive counter(CArchive::Storing);
        // The same callback runs again on an archive that is asked for nothing but its total,
        // which has to match the real byte count.
        ASSERT_TRUE(record.write(counter));
        EXPECT_EQ(counter.GetTotal(), expected.size()) << record.name;
    }
}

TEST(Archive, TypedReadsRoundTripAndRefuseOtherTags) {
    CMemoryArchive out(CArchive::Storing);
    ASSERT_TRUE(out.Write(uint32_t(1)));
    ASSERT_TRUE(out.Write(kGuid));
    ASSERT_TRUE(out.Write(std::string("h\xC3\xA9")));
    ASSERT_TRUE(out.Write(u"wide"));
    CMemoryArchive in(CArchive::Loading);
    Fill(in, BufferBytes(out));
    LONG asLong = 0;
    // The first record is a uint32_t with tag 03, and LONG expects 06. The equal width does not
    // help, and the refused read must leave the record in place for the matching read below.
    EXPECT_FALSE(in.Read(asLong));
    // The odd start value shows that GetPosition really wrote the 0.
    uint64_t position = 99;
    ASSERT_TRUE(in.GetPosition(&position));
    EXPECT_EQ(position, 0u);
    uint32_t value = 0;
    EXPECT_TRUE(in.Read(value));
    EXPECT_EQ(value, 1u);
    GUID guid{};
    EXPECT_TRUE(in.Read(guid));
    EXPECT_EQ(guid, kGuid);
    std::string ansi;
    EXPECT_TRUE(in.Read(ansi));
    EXPECT_EQ(ansi, "h\xC3\xA9");
    std::u16string wide;
    EXPECT_TRUE(in.Read(wide));
    EXPECT_EQ(wide, u"wide");
    // A loading archive totals what it has consumed. The four records take 5 + 17 + 9 + 15 = 46
    // bytes, and the refused LONG read must not have added to that.
    EXPECT_EQ(in.GetTotal(), out.GetTotal());
}

TEST(Archive, ReadRecordIntoTooSmallBufferConsumesNothing) {
    CMemoryArchive in(CArchive::Loading);
    Fill(in, Hex("07 04 00 00 00 61 62 63 00"));
    char buffer[4];
    DWORD length = 0;
    // The record needs 4 bytes and the buffer is given as 3. The call fails but still reports the
    // needed length, so a caller can enlarge the buffer and try again.
    EXPECT_FALSE(in.ReadRecord(vxLib::TagStringA, buffer, 3, &length));
    EXPECT_EQ(length, 4u);
    uint64_t position = 1;
    in.GetPosition(&position);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(in.GetTotal(), 0u);
    DWORD peeked = 0;
    // Peeking leaves the position alone too, which is why the full read after it still finds the
    // record.
    EXPECT_TRUE(in.PeekLength(&peeked));
    EXPECT_EQ(peeked, 4u);
    EXPECT_TRUE(in.ReadRecord(vxLib::TagStringA, buffer, 4, &length));
    EXPECT_STREQ(buffer, "abc");
}

// The named methods report a wrong mode by returning false. The stream operators return the
// archive for chaining and have no result to test, so they throw instead.
TEST(Archive, ModeIsCheckedBeforeTheStoreIsTouched) {
    CMemoryArchive loading(CArchive::Loading);
    EXPECT_FALSE(loading.WriteRecord(vxLib::TagUInt8, "x", 1));
    EXPECT_EQ(loading.GetBuffer().GetSize(), 0u);
    CMemoryArchive storing(CArchive::Storing);
    uint8_t value = 0;
    EXPECT_FALSE(storing.ReadRecord(vxLib::TagUInt8, &value, 1));
    EXPECT_THROW(loading << uint8_t(1), CArchive::CArchiveException);
    EXPECT_THROW(storing >> value, CArchive::CArchiveException);
}

TEST(Archive, ResetReturnsToTheFirstRecord) {
    CMemoryArchive archive(CArchive::Storing);
    // Three bytes in front of the records put the start of the archive at offset 3 instead of 0.
    archive.GetBuffer().AllocateNew(3);
    archive.SeekToEnd();
    archive << LONG(1) << true << uint8_t(2);
    // LONG takes 5 bytes, bool 2 and uint8_t 2. The three leading bytes do not count towards the
    // total.
    EXPECT_EQ(archive.GetTotal(), 9u);
    EXPECT_TRUE(archive.Reset());
    uint64_t position = 0;
    archive.GetPosition(&position);
    // Reset goes back to where the first record began, not to the start of the buffer, and the
    // total starts again at 0.
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(archive.GetTotal(), 0u);
}

TEST(Archive, PeekWithSkipMovesPastTheRecord) {
    CMemoryArchive in(CArchive::Loading);
    Fill(in, Hex("09 02 00 00 00 AA BB 01 05"));
    BYTE tag = 0;
    DWORD length = 0;
    bool atEnd = true;
    // With the first argument true the whole record is passed over: 1 tag byte, 4 length bytes and
    // 2 payload bytes. The next read therefore starts at offset 7.
    ASSERT_TRUE(in.PeekRecord(true, &tag, &length, &atEnd));
    EXPECT_EQ(tag, 9);
    EXPECT_EQ(length, 2u);
    EXPECT_FALSE(atEnd);
    uint8_t value = 0;
    EXPECT_TRUE(in.Read(value));
    EXPECT_EQ(value, 5);
    // Skipped bytes count as consumed: 7 for the skipped record plus 2 for the one that was read.
    EXPECT_EQ(in.GetTotal(), 9u);
}

// Lengths read from the bytes are checked against what the store holds
// before anything is allocated, and a failed read consumes nothing.
TEST(Archive, HostileLengthsAreRefusedWithoutConsuming) {
    const char* cases[] = {
        "07 FF FF FF FF 61",           // ANSI text longer than the store
        "08 FF FF FF 7F 61 00",        // UTF-16 text longer than the store
        "09 00 00 00 80 01",           // bytes longer than the store
        "08 03 00 00 00 61 00 00",     // odd UTF-16 length
        "07 03 00 00 00 61 62 63",     // no terminator
        "08 04 00 00 00 61 00 62 00",  // no terminator
        "07 00 00 00 00",              // not even a terminator
        "00",                          // tag 0
        "11 00",                       // tag 17
    };
    // Each input goes through all three variable-length readers. Those whose tag does not match
    // must refuse it as well, so the position has to be 0 after three failures in a row.
    for (const char* text : cases) {
        auto bytes = Hex(text);
        CMemoryArchive in(CArchive::Loading);
        Fill(in, bytes);
        std::string ansi;
        std::u16string wide;
        vxLib::CMemoryBuffer buffer;
        EXPECT_FALSE(in.Read(ansi)) << text;
        EXPECT_FALSE(in.Read(wide)) << text;
        EXPECT_FALSE(in.Read(buffer)) << text;
        uint64_t position = 1;
        in.GetPosition(&position);
        EXPECT_EQ(position, 0u) << text;
        EXPECT_EQ(in.GetTotal(), 0u) << text;
    }
}

TEST(Archive, BufferReadsTakeTheInlineStoreForSmallRecords) {
    CMemoryArchive in(CArchive::Loading);
    Fill(in, Hex("09 00 00 00 00 09 02 00 00 00 01 02"));
    vxLib::CMemoryBuffer buffer;
    // A record of length 0 is a successful read that leaves a valid buffer of size 0, not a
    // failure.
    ASSERT_TRUE(in.Read(buffer));
    EXPECT_EQ(buffer.GetAllocType(), vxLib::CMemoryBuffer::Inline);
    EXPECT_EQ(buffer.GetSize(), 0u);
    // The same buffer is read into twice, so the second record has to replace the state left by
    // the first.
    ASSERT_TRUE(in.Read(buffer));
    EXPECT_EQ(buffer.GetSize(), 2u);
}

TEST(MemoryArchive, StoresAndLoadsWithExactGrowth) {
    CMemoryArchive out(CArchive::Storing);
    ASSERT_TRUE(out.Write(LONG(7)));
    EXPECT_EQ(BufferBytes(out), Hex("06 07 00 00 00"));
    EXPECT_TRUE(out.SeekToBegin());
    // Position 5 is the end of the data and is allowed, because the next write goes there.
    // Position 6 would leave a gap and is refused.
    EXPECT_FALSE(out.SetPosition(6));
    EXPECT_TRUE(out.SetPosition(5));

    CMemoryArchive in(CArchive::Loading);
    Fill(in, Hex("06 07 00 00 00"));
    LONG value = 0;
    ASSERT_TRUE(in.Read(value));
    EXPECT_EQ(value, 7);
    // At the end of the data a read fails without moving, so the position stays at 5.
    EXPECT_FALSE(in.Read(value));
    uint64_t position = 0;
    in.GetPosition(&position);
    EXPECT_EQ(position, 5u);
}

TEST(MemoryArchive, WindowOfTenBytes) {
    // Declared outside the block so that it outlives the archive, which the last checks depend on.
    vxLib::CVorPtr<IVorStream> window;
    {
        CMemoryArchive archive(CArchive::Storing);
        ASSERT_TRUE(archive.WriteSubStream(10, window));
        // Header and payload are reserved at once, 5 + 10 bytes, and counted in the total before
        // anything is written through the window.
        EXPECT_EQ(archive.GetBuffer().GetSize(), 15u);
        EXPECT_EQ(archive.GetTotal(), 15u);
        const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        EXPECT_TRUE(window->Write(ten, 10));
        // The window has a fixed size. Once its ten bytes are used, a further write, a position
        // past 10 and a resize all fail instead of spilling into later records.
        EXPECT_FALSE(window->Write(ten, 1));
        EXPECT_FALSE(window->SetPosition(11));
        EXPECT_FALSE(window->SetSize(20));
        EXPECT_EQ(BufferBytes(archive), Hex("09 0A 00 00 00 00 01 02 03 04 05 06 07 08 09"));
        // Growth of the buffer behind the window keeps the window usable.
        ASSERT_TRUE(archive.Write(std::string(300, 'x')));
        // The 300 characters add a record of 306 bytes behind the window. Reading byte 0
        // afterwards shows that the window still reaches its data in the grown buffer.
        uint8_t first = 0xFF;
        ASSERT_TRUE(window->SetPosition(0));
        EXPECT_TRUE(window->Read(&first, 1));
        EXPECT_EQ(first, 0);
    }
    // The window shares the buffer, so it stays sound after its archive is gone.
    uint8_t byte = 0xFF;
    ASSERT_TRUE(window->SetPosition(9));
    EXPECT_TRUE(window->Read(&byte, 1));
    EXPECT_EQ(byte, 9);
}

TEST(MemoryArchive, ReadWindowNeedsTheBytes) {
    CMemoryArchive in(CArchive::Loading);
    Fill(in, Hex("09 0A 00 00 00 01 02 03"));
    vxLib::CVorPtr<IVorStream> window;
    // The record announces ten bytes and three are there. The window is refused as a whole, and
    // the position returns to the tag.
    EXPECT_FALSE(in.ReadSubStream(window));
    uint64_t position = 1;
    in.GetPosition(&position);
    EXPECT_EQ(position, 0u);
}

namespace {
// Attach takes over the reference that CreateMemoryStream returns. The size is set before the
// position so that the position lies within the stream.
vxLib::CVorPtr<vxLib::CMemoryStreamImpl> StreamAt(uint64_t size, uint64_t position) {
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    stream->SetSize(size);
    stream->SetPosition(position);
    return stream;
}
}  // namespace

TEST(StreamArchive, StartsAtTheStreamPositionAndLeavesItAtTheHighWaterMark) {
    auto stream = StreamAt(100, 100);
    {
        vxLib::CVorStreamArchive archive(CArchive::Storing);
        ASSERT_TRUE(archive.Attach(stream));
        // Four LONG records of 5 bytes each extend the stream from 100 to 120 while the archive is
        // still attached.
        archive << LONG(1) << LONG(2) << LONG(3) << LONG(4);
        uint64_t size = 0;
        stream->GetSize(&size);
        EXPECT_EQ(size, 120u);
        EXPECT_TRUE(archive.Reset());
        uint64_t position = 0;
        archive.GetPosition(&position);
        // The archive began where the stream stood when it was attached, so Reset leads to 100 and
        // not to 0.
        EXPECT_EQ(position, 100u);
        EXPECT_TRUE(archive.SetPosition(120));
        EXPECT_FALSE(archive.SetPosition(121));
        // Moving back just before the block ends makes the last check meaningful: when the archive
        // is destroyed, the stream must stand at the furthest point written, 120, and not at the
        // current position.
        EXPECT_TRUE(archive.SetPosition(100));
    }
    uint64_t position = 0;
    stream->GetPosition(&position);
    EXPECT_EQ(position, 120u);
}

TEST(StreamArchive, WindowsNeedTheBytesToReadAndGrowTheStreamToWrite) {
    auto stream = StreamAt(10, 5);
    vxLib::CVorStreamArchive archive(CArchive::Storing);
    ASSERT_TRUE(archive.Attach(stream));
    vxLib::CVorPtr<IVorStream> window;
    // From position 5 there are 5 bytes left, so a window of 8 is refused unless the second
    // argument allows the stream to grow.
    EXPECT_FALSE(archive.CreateSubStream(8, false, window));
    ASSERT_TRUE(archive.CreateSubStream(8, true, window));
    uint64_t size = 0;
    stream->GetSize(&size);
    EXPECT_EQ(size, 18u);
    EXPECT_TRUE(window->Write("12345678", 8));
}

TEST(StreamArchive, NoStreamNoArchive) {
    vxLib::CVorStreamArchive archive(CArchive::Loading);
    // A null stream is refused, and later reads return false as on any other failure.
    EXPECT_FALSE(archive.Attach(nullptr));
    uint8_t value = 0;
    EXPECT_FALSE(archive.Read(value));
}
