// The settings daemon's frames as the client writes and reads them; the
// daemon's side is tested with real processes under runtime/tests.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/settings_client/SettingsClient.h"
#include "platform/settings_client/SettingsProtocol.h"

using namespace vxsettings;

namespace {

// Writes one field of each kind and reads them back in the same order; nothing here tags a field
// with its type, so the reader has to repeat the writer's sequence exactly. The later readers go
// over the same bytes with wrong bounds or a cut length to show how a failure is reported.
TEST(SettingsClientProtocol, FieldsRoundTripAndReadsAreChecked) {
    CFrameWriter writer(77, Op::SetValue);
    writer.U8(1).U16(0xBEEF).U32(0xDEADBEEF).U64(0x0102030405060708ull).Text(u"Pa\u00dfword");
    writer.Bytes(std::vector<BYTE>{9, 8, 7});
    std::vector<BYTE> frame;
    ASSERT_TRUE(writer.Finish(&frame));
    // The length prefix (4), request id and operation (6), then the fields. The text is 7 UTF-16
    // units, so 4 + 14 bytes, and the byte run is 4 + 3: 50 in all. The prefix counts what follows
    // it, so the first byte, its lowest, is 46.
    ASSERT_EQ(frame.size(), 4u + 6 + 1 + 2 + 4 + 8 + 4 + 14 + 4 + 3);
    EXPECT_EQ(frame[0], BYTE(frame.size() - 4));

    // The reader takes the payload alone, so the 4 bytes of the length prefix are skipped.
    CFrameReader reader(std::span<const BYTE>(frame).subspan(4));
    EXPECT_EQ(reader.RequestId(), 77u);
    EXPECT_EQ(reader.Operation(), Op::SetValue);
    EXPECT_EQ(reader.U8(), 1);
    EXPECT_EQ(reader.U16(), 0xBEEF);
    EXPECT_EQ(reader.U32(), 0xDEADBEEFu);
    EXPECT_EQ(reader.U64(), 0x0102030405060708ull);
    EXPECT_EQ(reader.Text(8), u"Pa\u00dfword");
    EXPECT_EQ(reader.Bytes(3), (std::vector<BYTE>{9, 8, 7}));
    // Done needs both that no read failed and that no byte is left.
    EXPECT_TRUE(reader.Done());
    // Past the end: the failure sticks and reads give zeros.
    EXPECT_EQ(reader.U32(), 0u);
    EXPECT_FALSE(reader.Ok());

    // A text or byte run longer than its bound, or than what is there, fails
    // before anything is allocated for it.
    CFrameReader bounded(std::span<const BYTE>(frame).subspan(4));
    bounded.U8();
    bounded.U16();
    bounded.U32();
    bounded.U64();
    // The text has 7 units, one more than the bound given here, although all its bytes are
    // present.
    EXPECT_EQ(bounded.Text(6), u"");
    EXPECT_FALSE(bounded.Ok());
    // Request id 1, operation 14, then a run length of 0x7FFFFFFF with no byte behind it. The
    // caller's bound of SIZE_MAX lets that length pass, so only the check against the remaining
    // bytes can refuse it.
    const BYTE hostile[] = {1, 0, 0, 0, 14, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    CFrameReader lying(hostile);
    EXPECT_TRUE(lying.Bytes(SIZE_MAX).empty());
    EXPECT_FALSE(lying.Ok());
    // Trailing bytes are not a complete read.
    CFrameReader trailing(std::span<const BYTE>(frame).subspan(4, 8));
    // The 8 bytes are the 6 of the header, the U8 and half of the U16. Reading just the U8 is no
    // failure, so Ok holds, but one byte remains and Done must be false.
    EXPECT_EQ(trailing.U8(), 1);
    EXPECT_TRUE(trailing.Ok());
    EXPECT_FALSE(trailing.Done());
}

// Feeds the same three frames in pieces of several sizes, as a stream socket may deliver them,
// then checks which length prefixes are refused before any payload has come.
TEST(SettingsClientProtocol, AssemblerTakesFramesInAnyPiecesAndRefusesBadLengths) {
    std::vector<BYTE> stream;
    for (uint32_t id = 1; id <= 3; ++id) {
        CFrameWriter writer(id, Op::Reply);
        // The frames differ in size (218, 418 and 618 bytes, 1254 together), so the piece sizes
        // cut them at different places: 1 and 3 split even the length prefix, and the whole stream
        // brings three frames in one Append.
        writer.U32(0).Text(std::u16string(id * 100, u'x'));
        std::vector<BYTE> frame;
        ASSERT_TRUE(writer.Finish(&frame));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t piece : {size_t(1), size_t(3), size_t(64), stream.size()}) {
        CFrameAssembler assembler;
        std::vector<uint32_t> ids;
        std::vector<BYTE> payload;
        for (size_t offset = 0; offset < stream.size(); offset += piece) {
            assembler.Append(std::span<const BYTE>(stream).subspan(
                offset, std::min(piece, stream.size() - offset)));
            CFrameAssembler::Result result;
            // One Append may complete several frames, so Next is called until it stops returning
            // Frame. The last result is kept outside the loop to tell a wait for more bytes from a
            // bad stream.
            while ((result = assembler.Next(&payload)) == CFrameAssembler::Result::Frame) {
                ids.push_back(CFrameReader(payload).RequestId());
            }
            ASSERT_EQ(result, CFrameAssembler::Result::NeedMore);
        }
        EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3})) << piece;
        EXPECT_EQ(assembler.BufferedBytes(), 0u);
    }
    struct Case {
        uint32_t length;
        CFrameAssembler::Result expected;
    };
    // A payload holds at least the 6 bytes of request id and operation, so 5 is bad and 6 merely
    // waits for its bytes. At the upper end kMaxFrameBytes itself is still allowed and one more is
    // not.
    for (const Case& c :
         {Case{0, CFrameAssembler::Result::Bad}, Case{5, CFrameAssembler::Result::Bad},
          Case{kMaxFrameBytes + 1, CFrameAssembler::Result::Bad},
          Case{0xFFFFFFFFu, CFrameAssembler::Result::Bad},
          Case{kMaxFrameBytes, CFrameAssembler::Result::NeedMore},
          Case{6, CFrameAssembler::Result::NeedMore}}) {
        CFrameAssembler assembler;
        const BYTE length[] = {BYTE(c.length), BYTE(c.length >> 8), BYTE(c.length >> 16),
                               BYTE(c.length >> 24)};
        assembler.Append(length);
        std::vector<BYTE> payload;
        EXPECT_EQ(assembler.Next(&payload), c.expected) << c.length;
    }
}

TEST(SettingsClientProtocol, EventRecordsRoundTripWithinTheirBounds) {
    EventRecord record;
    record.number = 12;
    record.timeGenerated = 1700000000;
    record.type = 2;
    record.eventId = 5;
    record.writerUid = 1001;
    record.source = u"Tolvak Orve";
    // The empty string in the middle has to come back as an element of its own, or the strings
    // after it would move up one place.
    record.strings = {u"one", u"", u"three"};
    record.data = {1, 2};
    CFrameWriter writer(1, Op::Reply);
    WriteEventRecord(writer, record);
    std::vector<BYTE> frame;
    ASSERT_TRUE(writer.Finish(&frame));
    CFrameReader reader(std::span<const BYTE>(frame).subspan(4));
    EventRecord read;
    ASSERT_TRUE(ReadEventRecord(reader, &read));
    EXPECT_TRUE(reader.Done());
    EXPECT_EQ(read.number, 12u);
    EXPECT_EQ(read.writerUid, 1001u);
    EXPECT_EQ(read.source, record.source);
    EXPECT_EQ(read.strings, record.strings);
    EXPECT_EQ(read.data, record.data);

    // A count of strings past the bound is refused.
    CFrameWriter tooMany(1, Op::Reply);
    // The record's fields are written by hand up to the count of strings, one past the bound. The
    // writer accepts this frame, so the refusal has to come from ReadEventRecord.
    tooMany.U32(1).U32(0).U16(4).U16(0).U32(0).U32(0).Text(u"s").U32(kMaxEventStrings + 1);
    ASSERT_TRUE(tooMany.Finish(&frame));
    CFrameReader refused(std::span<const BYTE>(frame).subspan(4));
    EXPECT_FALSE(ReadEventRecord(refused, &read));
}

// The paths follow the environment at the time of each call: the same process gets one answer
// while VX_SETTINGS_SOCKET is set and another after it is removed. The pipe paths lie in the
// socket's folder.
TEST(SettingsClientProtocol, WithoutADaemonCallsFailAndPathsFollowTheRoot) {
    ::setenv("VX_SETTINGS_SOCKET", "/nonexistent/vxsetd.sock", 1);
    EXPECT_EQ(SettingsDaemonSocketPath(), "/nonexistent/vxsetd.sock");
    EXPECT_EQ(SettingsPipePath(u"silo7"), "/nonexistent/vxSet_silo7");
    std::string hostPath;
    // The prefix is matched without regard to case, and the host path gets the fixed spelling
    // vxSet_ whatever the caller wrote.
    EXPECT_TRUE(SettingsPipeHostPath(u"\\\\.\\vxset_silo7", &hostPath));
    EXPECT_EQ(hostPath, "/nonexistent/vxSet_silo7");
    // Refused are an empty name, names with a separator of either kind, another pipe prefix, a
    // name with a NUL inside and a drive path. The explicit length of 13 keeps the NUL and the
    // letter after it in the view, which would otherwise end before them.
    for (std::u16string_view other :
         {std::u16string_view(u"\\\\.\\vxSet_"), std::u16string_view(u"\\\\.\\vxSet_..\\x"),
          std::u16string_view(u"\\\\.\\vxSet_a/b"), std::u16string_view(u"\\\\.\\pipe\\vxSet_a"),
          std::u16string_view(u"\\\\.\\vxSet_a\0b", 13), std::u16string_view(u"C:\\vxSet_a")}) {
        EXPECT_FALSE(SettingsPipeHostPath(other, &hostPath));
    }
    EXPECT_FALSE(SettingsDaemonAnswers(SettingsDaemonSocketPath()));
    // Constructing the client needs no daemon; the missing socket shows in the result of the first
    // call.
    CSettingsClient client(SettingsDaemonSocketPath());
    KeyId key = 0;
    EXPECT_EQ(client.OpenKey(Hive::Settings, vxstore::kRootKey, u"KX", 0x20019, &key),
              ERROR_FILE_NOT_FOUND);
    ::unsetenv("VX_SETTINGS_SOCKET");
    // Without the override the path is built from VX_ROOT, which the test run has to provide.
    const char* root = std::getenv("VX_ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(SettingsDaemonSocketPath(), std::string(root) + "/run/vorsync/vxsetd.sock");
}

// The process's shared client is one object, and a child of fork() gets one
// of its own: the parent's has threads the child does not.
TEST(SettingsClientProtocol, TheDefaultClientIsSharedAndMadeAnewAfterAFork) {
    const std::shared_ptr<CSettingsClient> parent = DefaultSettingsClient();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(DefaultSettingsClient(), parent);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit status alone, and _exit keeps it from running the test
    // program's remaining tests and exit handlers. It still holds its copy of parent, so the new
    // client cannot happen to get the old one's address and compare equal.
    if (child == 0) {
        const std::shared_ptr<CSettingsClient> own = DefaultSettingsClient();
        _exit(own != nullptr && own != parent && DefaultSettingsClient() == own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(DefaultSettingsClient(), parent);
}

}  // namespace
