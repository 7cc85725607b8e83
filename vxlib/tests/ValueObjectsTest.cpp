/*
 * Checks digest, string and memory objects, the memory stream, and the saving and loading they
 * share. Objects are created by factory functions, asked for their persist or clone interface, and
 * saved to bytes that are compared with fixed hex text. Those bytes are a run of tagged fields
 * with little-endian numbers, and variable data carries a four-byte length. Many tests also follow
 * the dirty flag, which a successful save clears and a failed one keeps.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/tests/TestBytes.h"
#include "vxlib/tests/TestPersist.h"

using vxLib::CArchive;
using vxLib::CMemoryArchive;
using vxLib::CVorPtr;
using vxtest::Hex;
using vxtest::LoadBytes;
using vxtest::SavedBytes;

namespace {

uint64_t SizeMax(IVorBase* object) {
    CVorPtr<IVorPersist> persist;
    uint64_t size = 0;
    // A failure gives the largest 64-bit number, which no expected size can match by accident.
    return vxLib::QueryInto(object, IID_IVorPersist, persist) && persist->GetSizeMax(&size) ? size
                                                                                            : ~0ull;
}

}  // namespace

TEST(Digest, SavedFormAndSizesOfEveryKind) {
    const struct {
        LONG kind;
        DWORD size;
        CLSID classId;
    } kinds[] = {{1, 16, CLSID_VorDigest16},
                 {2, 20, CLSID_VorDigest20},
                 {3, 32, CLSID_VorDigest32},
                 {4, 64, CLSID_VorDigest64}};
    for (const auto& k : kinds) {
        CVorPtr<IVorDigest> digest;
        digest.Attach(vxLib::CreateDigest(k.kind));
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->GetKind(), k.kind);
        // Large enough for the biggest kind, because SetValue takes a pointer without a length.
        uint8_t value[64];
        for (int i = 0; i < 64; ++i) value[i] = uint8_t(i);
        digest->SetValue(value);
        auto bytes = SavedBytes(digest);
        // The fixed part is 10 bytes: a tag and four-byte version, then a tag and four-byte
        // length. The 64-byte kind therefore saves as 74.
        EXPECT_EQ(bytes.size(), 10u + k.size);
        EXPECT_EQ(SizeMax(digest), 10u + k.size);
        CVorPtr<IVorPersist> persist;
        vxLib::QueryInto(digest.Get(), IID_IVorPersist, persist);
        CLSID classId{};
        EXPECT_TRUE(persist->GetClassID(&classId));
        EXPECT_EQ(classId, k.classId);
    }
    // An unknown kind gives null and not a default digest.
    EXPECT_EQ(vxLib::CreateDigest(5), nullptr);
}

TEST(Digest, SixteenBytesGolden) {
    CVorPtr<IVorDigest> digest;
    digest.Attach(vxLib::CreateDigest(1));
    uint8_t value[16];
    for (int i = 0; i < 16; ++i) value[i] = uint8_t(i);
    digest->SetValue(value);
    // Tag 06 with version 1, then tag 09 with length 0x10, which is 16, and the value itself.
    EXPECT_EQ(SavedBytes(digest),
              Hex("06 01 00 00 00 09 10 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"));
}

TEST(Digest, LoadRefusesOtherVersionsAndSizes) {
    CVorPtr<IVorDigest> digest;
    digest.Attach(vxLib::CreateDigest(1));
    // Same bytes as the valid form except for version 2.
    EXPECT_FALSE(LoadBytes(
        digest,
        Hex("06 02 00 00 00 09 10 00 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F")));
    // The length 0x14 is 20, which does not fit a 16-byte digest although the data is complete.
    // The 0xEE filler would show up in the first byte if the refused load had copied it.
    std::vector<uint8_t> twenty = Hex("06 01 00 00 00 09 14 00 00 00");
    twenty.resize(twenty.size() + 20, 0xEE);
    EXPECT_FALSE(LoadBytes(digest, twenty));
    EXPECT_EQ(digest->GetValue()[0], 0);
}

TEST(Digest, CopyFromNeedsTheSameSizeAndCloneIsDirty) {
    CVorPtr<IVorDigest> d16, d20a, d20b;
    d16.Attach(vxLib::CreateDigest(1));
    d20a.Attach(vxLib::CreateDigest(2));
    d20b.Attach(vxLib::CreateDigest(2));
    uint8_t value[20];
    std::memset(value, 3, 20);
    d20a->SetValue(value);
    CVorPtr<IVorClonable> clonable;
    ASSERT_TRUE(vxLib::QueryInto(d16.Get(), IID_IVorClonable, clonable));
    // The sizes differ, 16 against 20, so the copy is refused and not cut short or padded.
    EXPECT_FALSE(clonable->CopyFrom(d20a));
    ASSERT_TRUE(vxLib::QueryInto(d20b.Get(), IID_IVorClonable, clonable));
    EXPECT_TRUE(clonable->CopyFrom(d20a));
    EXPECT_EQ(d20b->GetValue()[19], 3);
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(d20b.Get(), IID_IVorPersist, persist);
    // Copying into an existing digest does not mark it dirty, while a new clone starts out dirty.
    EXPECT_FALSE(persist->IsDirty());
    CVorPtr<IVorBase> clone;
    ASSERT_TRUE(clonable->Clone(&clone));
    ASSERT_TRUE(vxLib::QueryInto(clone.Get(), IID_IVorPersist, persist));
    EXPECT_TRUE(persist->IsDirty());
}

TEST(StringObject, SavedForms) {
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromAnsi("hi"));
    // After the version comes the string type, 1 for narrow, then tag 07 with length 3, counting
    // the terminator.
    EXPECT_EQ(SavedBytes(text), Hex("06 01 00 00 00 06 01 00 00 00 07 03 00 00 00 68 69 00"));
    CVorPtr<IVorBase> empty;
    empty.Attach(vxLib::CreateStringObject());
    // An object without text saves type 0 and no text record after it.
    EXPECT_EQ(SavedBytes(empty), Hex("06 01 00 00 00 06 00 00 00 00"));
    CVorPtr<IVorString> wide;
    wide.Attach(vxLib::CreateStringFromWide(u"ab"));
    auto bytes = SavedBytes(wide);
    // Wide text has type 2 and tag 08. Its length is in bytes: two letters and a terminator of two
    // bytes each make 6.
    EXPECT_EQ(bytes, Hex("06 01 00 00 00 06 02 00 00 00 08 06 00 00 00 61 00 62 00 00 00"));
    CVorPtr<IVorBase> loaded;
    loaded.Attach(vxLib::CreateStringObject());
    ASSERT_TRUE(LoadBytes(loaded, bytes));
    CVorPtr<IVorString> loadedText;
    vxLib::QueryInto(loaded.Get(), IID_IVorString, loadedText);
    EXPECT_EQ(loadedText->GetType(), VorStringWide);
    EXPECT_EQ(std::u16string(loadedText->GetWide()), u"ab");
    // Type 3 is none of the saved string types, so the load fails.
    EXPECT_FALSE(LoadBytes(loaded, Hex("06 01 00 00 00 06 03 00 00 00")));
}

TEST(StringObject, ConversionsKeepTheType) {
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromAnsi("gr\xC3\xBC\xC3\x9F"));
    EXPECT_EQ(std::u16string(text->GetWide()), u"gr\u00FC\u00DF");
    EXPECT_EQ(text->GetType(), VorStringAnsi);
    // Still the narrow length: two letters and two characters of two UTF-8 bytes each. Asking for
    // the wide form changes neither type nor length, whereas Assign below does change the type.
    EXPECT_EQ(text->GetLength(), 6u);
    EXPECT_TRUE(text->Assign(u"x"));
    EXPECT_EQ(text->GetType(), VorStringWide);
    EXPECT_STREQ(text->GetAnsi(), "x");
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(text.Get(), IID_IVorPersist, persist);
    EXPECT_TRUE(persist->IsDirty());
    text->Clear();
    // Clear drops the dirty flag as well as the text, so a pending change is forgotten.
    EXPECT_FALSE(persist->IsDirty());
    EXPECT_EQ(text->GetLength(), 0u);
}

TEST(MemoryObject, DirtyFlagAndCopies) {
    CVorPtr<IVorBase> base;
    base.Attach(vxLib::CreateMemoryObject());
    CVorPtr<IVorMemory> memory;
    ASSERT_TRUE(vxLib::QueryInto(base.Get(), IID_IVorMemory, memory));
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(base.Get(), IID_IVorPersist, persist);
    EXPECT_NE(memory->SetData("abc", 3), nullptr);
    EXPECT_TRUE(persist->IsDirty());
    EXPECT_EQ(SavedBytes(base), Hex("06 01 00 00 00 09 03 00 00 00 61 62 63"));
    // The save inside SavedBytes cleared the flag.
    EXPECT_FALSE(persist->IsDirty());
    memory->SetData("abc", 3);
    memory->Free();
    // Freeing the data resets the flag just set by SetData. It also leaves the object empty for
    // the failing copy below.
    EXPECT_FALSE(persist->IsDirty());

    // Copying an empty memory object fails and leaves the target empty and dirty.
    CVorPtr<IVorBase> target;
    target.Attach(vxLib::CreateMemoryObject());
    CVorPtr<IVorMemory> targetMemory;
    vxLib::QueryInto(target.Get(), IID_IVorMemory, targetMemory);
    targetMemory->SetData("xy", 2);
    CVorPtr<IVorClonable> clonable;
    vxLib::QueryInto(target.Get(), IID_IVorClonable, clonable);
    EXPECT_FALSE(clonable->CopyFrom(base));
    EXPECT_EQ(targetMemory->GetSize(), 0u);
    CVorPtr<IVorPersist> targetPersist;
    vxLib::QueryInto(target.Get(), IID_IVorPersist, targetPersist);
    EXPECT_TRUE(targetPersist->IsDirty());

    ASSERT_TRUE(LoadBytes(base, Hex("06 01 00 00 00 09 02 00 00 00 10 20")));
    EXPECT_EQ(memory->GetSize(), 2u);
    CVorPtr<IVorBase> clone;
    // The target is still empty from the failed copy, so cloning an empty object succeeds where
    // copying from one does not.
    ASSERT_TRUE(clonable->Clone(&clone));
    ASSERT_TRUE(clonable->CopyFrom(base));
    EXPECT_EQ(static_cast<uint8_t*>(targetMemory->GetData())[1], 0x20);
}

TEST(MemoryObject, AnswersItsInterfacesOnly) {
    CVorPtr<IVorBase> base;
    base.Attach(vxLib::CreateMemoryObject());
    // Starts as a non-null pointer to show that a refused query sets it to null.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(base->QueryInterface(IID_IVorStream, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The interface is supported, so the null output pointer alone causes this error.
    EXPECT_EQ(base->QueryInterface(IID_IVorMemory, nullptr), VOR_E_INVALIDARG);
}

TEST(MemoryStream, WritesGrowReadsStopAtTheEnd) {
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    uint8_t byte = 0;
    // Even a read of zero bytes fails while the stream is empty.
    EXPECT_FALSE(stream->Read(&byte, 0));
    ASSERT_TRUE(stream->Write("abc", 3));
    ASSERT_TRUE(stream->SetPosition(1));
    // Writing at position 1 overwrites "bc" and grows the stream by two, giving "aWXYZ" with a
    // size of 5.
    ASSERT_TRUE(stream->Write("WXYZ", 4));
    uint64_t size = 0;
    stream->GetSize(&size);
    EXPECT_EQ(size, 5u);
    // The position may not go past the end, and 6 is beyond the size of 5.
    EXPECT_FALSE(stream->SetPosition(6));
    EXPECT_TRUE(stream->SetSize(2));
    uint64_t position = 9;
    stream->GetPosition(&position);
    // Changing the size also moves the position back to the start, so the next read begins at "a".
    EXPECT_EQ(position, 0u);
    char two[3] = {};
    EXPECT_TRUE(stream->Read(two, 2));
    EXPECT_STREQ(two, "aW");
    EXPECT_FALSE(stream->Read(two, 1));
}

TEST(Persist, SizeMaxMatchesSaveAndTwoObjectsFollowEachOther) {
    CVorPtr<IVorString> first, second;
    first.Attach(vxLib::CreateStringFromAnsi("one"));
    second.Attach(vxLib::CreateStringFromWide(u"two"));
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    CVorPtr<IVorPersist> p1, p2;
    vxLib::QueryInto(first.Get(), IID_IVorPersist, p1);
    vxLib::QueryInto(second.Get(), IID_IVorPersist, p2);
    ASSERT_TRUE(p1->Save(stream));
    uint64_t afterFirst = 0;
    stream->GetPosition(&afterFirst);
    // For "one" this is 19 bytes: 5 for the version, 5 for the type, 5 for the text header and 4
    // for the text with its terminator.
    EXPECT_EQ(afterFirst, SizeMax(first));
    ASSERT_TRUE(p2->Save(stream));
    stream->SetPosition(0);
    CVorPtr<IVorString> a, b;
    a.Attach(vxLib::CreateStringFromAnsi(""));
    b.Attach(vxLib::CreateStringFromAnsi(""));
    CVorPtr<IVorPersist> pa, pb;
    vxLib::QueryInto(a.Get(), IID_IVorPersist, pa);
    vxLib::QueryInto(b.Get(), IID_IVorPersist, pb);
    // The loads must run in the order of the saves, since each one starts where the previous one
    // stopped.
    ASSERT_TRUE(pa->Load(stream));
    ASSERT_TRUE(pb->Load(stream));
    EXPECT_STREQ(a->GetAnsi(), "one");
    EXPECT_EQ(std::u16string(b->GetWide()), u"two");
}

TEST(Persist, HelpersWriteIntoArchivesAndFailWithoutOne) {
    CMemoryArchive archive(CArchive::Storing);
    EXPECT_TRUE(vxLib::CPersist::Write(LONG(1), u"value", false, &archive, false, nullptr));
    EXPECT_FALSE(vxLib::CPersist::Write(LONG(1), u"value", false, nullptr, false, nullptr));
    // The name passed along does not appear in the bytes, and the call without an archive added
    // nothing.
    EXPECT_EQ(vxtest::BufferBytes(archive), Hex("06 01 00 00 00"));

    // An object sits inside one tag-9 record of its own size.
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromAnsi("hi"));
    CMemoryArchive objects(CArchive::Storing);
    ASSERT_TRUE(vxLib::CPersist::Write(text.Get(), u"text", false, &objects, false, nullptr));
    // A marker after the object, saved as 01 05. It shows later whether reading resumes at the
    // right place.
    ASSERT_TRUE(objects.Write(uint8_t(5)));
    EXPECT_EQ(vxtest::BufferBytes(objects),
              Hex("09 12 00 00 00 06 01 00 00 00 06 01 00 00 00 07 03 00 00 00 68 69 00 01 05"));

    // Read into an object of another class fails in its Load, past the record all the same.
    CMemoryArchive in(CArchive::Loading);
    vxtest::Fill(in, vxtest::BufferBytes(objects));
    CVorPtr<IVorDigest> digest;
    digest.Attach(vxLib::CreateDigest(1));
    // The record holds 0x12, or 18, bytes of string data. The digest accepts the version but then
    // meets tag 06 where it needs 09. The archive still skips the whole record, so the marker can
    // be read.
    EXPECT_FALSE(vxLib::CPersist::Read(digest.Get(), u"digest", false, &in, false, nullptr));
    uint8_t five = 0;
    EXPECT_TRUE(in.Read(five));
    EXPECT_EQ(five, 5);
}

TEST(Persist, FailedSaveLeavesTheDirtyFlag) {
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromAnsi("x"));
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(text.Get(), IID_IVorPersist, persist);
    persist->SetDirty(true);
    EXPECT_FALSE(persist->Save(nullptr));
    // The change has not been stored anywhere, so it must stay marked for a later save.
    EXPECT_TRUE(persist->IsDirty());
}
