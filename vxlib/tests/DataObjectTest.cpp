/*
 * Checks two value collections, one addressed by key and one by position, mainly through the bytes
 * they save. The helpers carry most tests: NewData makes a keyed collection, Saved turns an object
 * into a byte vector, and Loaded feeds bytes back into an object. Expected bytes are spelled out
 * in hex after a common 14-byte header, so a change in the record format shows up as a mismatch.
 * Round trips compare saved forms, because these hold the keys, types and values together. Refused
 * loads and copies are expected to leave the target empty, not holding part of the input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxObjectBase.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/tests/TestBytes.h"

using vxLib::CArchive;
using vxLib::CMemoryArchive;
using vxLib::CVorPtr;
using vxtest::Hex;

namespace {

// Attach takes over the reference that the create function returns without adding another, so the
// object goes away with its last holder.
CVorPtr<IVorDataObject> NewData() {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    return data;
}

// The bytes are copied into the vector because the stream and its block are released on return. An
// empty vector means the persist interface was missing or the save failed; a saved collection has
// at least its 14 header bytes.
std::vector<uint8_t> Saved(IVorBase* object) {
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(object, IID_IVorPersist, persist);
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!persist || !persist->Save(stream)) {
        return {};
    }
    const auto* data = static_cast<const uint8_t*>(stream->GetBuffer().GetData());
    return std::vector<uint8_t>(data, data + stream->GetBuffer().GetSize());
}

// Gives true only if the object has the persist interface and accepts the bytes. A false result
// may still have changed the object, since a failed load is expected to empty it.
bool Loaded(IVorBase* object, const std::vector<uint8_t>& bytes) {
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(object, IID_IVorPersist, persist);
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    // The buffer is pointed at the vector's own memory, which is why the const has to be cast
    // away. Detach must follow before the stream is released, or the buffer would treat memory
    // owned by the vector as its own.
    stream->GetBuffer().Attach(const_cast<uint8_t*>(bytes.data()), DWORD(bytes.size()));
    bool ok = persist && persist->Load(stream);
    stream->GetBuffer().Detach();
    return ok;
}

// An int32 record 1, the bool records true and false, and another int32 record 1. Tag 06 marks an
// int32 and 0A a bool. The first number is the header version and the last the version of the
// kind; the failed load cases change each of them to 2.
const char* kHeader = "06 01 00 00 00 0A 01 0A 00 06 01 00 00 00";

}  // namespace

// The saved form of a request, written by hand from the record format.
TEST(DataObject, GoldenSavedForm) {
    auto data = NewData();
    ASSERT_TRUE(data->SetUInt32(5, 7));
    ASSERT_TRUE(data->SetStringW(1, u"ab"));
    ASSERT_TRUE(data->SetBool(3, true));
    // After the header comes the count record, then one entry for each key in ascending order,
    // although the keys were set as 5, 1, 3. An entry is a key record, a type record and a value
    // record. For the text ab the type is 0E and the value has tag 08 and length 6: two characters
    // and the closing zero, two bytes each.
    auto expected = Hex(std::string(kHeader) +
                        "03 03 00 00 00"
                        "03 01 00 00 00 01 0E 08 06 00 00 00 61 00 62 00 00 00"
                        "03 03 00 00 00 01 01 0A 01"
                        "03 05 00 00 00 01 07 03 07 00 00 00");
    EXPECT_EQ(Saved(data), expected);
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(data.Get(), IID_IVorPersist, persist);
    uint64_t size = 0;
    // The measured size must be exact here and not just an upper bound: 14 header bytes, 5 for the
    // count and entries of 18, 9 and 12 bytes make 58.
    EXPECT_TRUE(persist->GetSizeMax(&size));
    EXPECT_EQ(size, expected.size());
}

// One value of every type, each with its value record.
TEST(DataObject, GoldenValueRecordOfEveryType) {
    const GUID guid = MakeGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");
    VorBlock16 block{};
    for (int i = 0; i < 16; ++i) block.bytes[i] = uint8_t(i);
    VARIANT variant;
    VariantInit(&variant);
    // A variant is saved as its two-byte vt followed by the four-byte lVal, so VT_I4 with 5
    // becomes the six bytes 03 00 05 00 00 00.
    variant.vt = VT_I4;
    variant.lVal = 5;
    // Each row writes one value under key 0 and gives the type and value records expected for it.
    // Numbers are little-endian, so 0x1234 is stored as 34 12 and the double 1.0 ends in F0 3F.
    // The first three fields of a GUID are stored the same way, while its last eight bytes keep
    // their order. Some setters hold references to guid, block and variant, so those locals must
    // outlive the table.
    const struct {
        BYTE type;
        std::function<bool(IVorDataObject*)> set;
        const char* record;
    } cases[] = {
        {1, [](IVorDataObject* d) { return d->SetBool(0, true); }, "01 01 0A 01"},
        {2, [](IVorDataObject* d) { return d->SetInt8(0, -1); }, "01 02 0C FF"},
        {3, [](IVorDataObject* d) { return d->SetUInt8(0, 200); }, "01 03 01 C8"},
        {4, [](IVorDataObject* d) { return d->SetInt16(0, -2); }, "01 04 0D FE FF"},
        {5, [](IVorDataObject* d) { return d->SetUInt16(0, 0x1234); }, "01 05 02 34 12"},
        {6, [](IVorDataObject* d) { return d->SetInt32(0, 1); }, "01 06 06 01 00 00 00"},
        {7, [](IVorDataObject* d) { return d->SetUInt32(0, 1); }, "01 07 03 01 00 00 00"},
        {8, [](IVorDataObject* d) { return d->SetInt64(0, -1); },
         "01 08 0E FF FF FF FF FF FF FF FF"},
        {9, [](IVorDataObject* d) { return d->SetUInt64(0, 2); },
         "01 09 04 02 00 00 00 00 00 00 00"},
        {10, [](IVorDataObject* d) { return d->SetDouble(0, 1.0); },
         "01 0A 05 00 00 00 00 00 00 F0 3F"},
        {11, [&](IVorDataObject* d) { return d->SetGuid(0, &guid); },
         "01 0B 0F 04 03 02 01 06 05 08 07 09 0A 0B 0C 0D 0E 0F 10"},
        {12, [&](IVorDataObject* d) { return d->SetBlock16(0, &block); },
         "01 0C 10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
        {13, [](IVorDataObject* d) { return d->SetStringA(0, "abc"); },
         "01 0D 07 04 00 00 00 61 62 63 00"},
        {14, [](IVorDataObject* d) { return d->SetStringW(0, u"a"); },
         "01 0E 08 04 00 00 00 61 00 00 00"},
        {15, [](IVorDataObject* d) { return d->SetBinary(0, "\x01\x02", 2); },
         "01 0F 09 02 00 00 00 01 02"},
        {16, [&](IVorDataObject* d) { return d->SetVariant(0, &variant); },
         "01 10 0B 06 00 00 00 03 00 05 00 00 00"},
        {17,
         [](IVorDataObject* d) {
             // inner is released when the lambda returns, so the outer collection must keep its
             // own reference for the save that comes later.
             auto inner = NewData();
             return d->SetObject(0, inner.Get());
         },
         // class id record, then the inner object's 19 saved bytes in a sub-stream.
         "01 11 09 10 00 00 00 91 D8 58 99 19 C3 6C 4C BE B9 F9 BF B3 7E A4 93"
         "09 13 00 00 00 06 01 00 00 00 0A 01 0A 00 06 01 00 00 00 03 00 00 00 00"},
    };
    for (const auto& c : cases) {
        auto data = NewData();
        ASSERT_TRUE(c.set(data)) << int(c.type);
        EXPECT_EQ(data->GetType(0), c.type);
        auto expected = Hex(std::string(kHeader) + "03 01 00 00 00 03 00 00 00 00" + c.record);
        auto bytes = Saved(data);
        EXPECT_EQ(bytes, expected) << int(c.type);
        auto back = NewData();
        ASSERT_TRUE(Loaded(back, bytes)) << int(c.type);
        EXPECT_EQ(back->GetType(0), c.type);
        EXPECT_EQ(back->GetSize(0), data->GetSize(0)) << int(c.type);
        EXPECT_EQ(Saved(back), expected) << int(c.type);
    }
}

TEST(DataObject, KeysAscendWhateverTheWriteOrder) {
    auto data = NewData();
    ASSERT_TRUE(data->SetUInt32(1000, 7));
    EXPECT_EQ(data->GetCount(), 1u);
    DWORD key = 99;
    EXPECT_TRUE(data->GetKeyAt(0, &key));
    EXPECT_EQ(key, 1000u);
    // A position past the end fails and also overwrites the output with 0, so the 1000 from the
    // call before does not linger.
    EXPECT_FALSE(data->GetKeyAt(1, &key));
    EXPECT_EQ(key, 0u);
    data->Clear();
    for (DWORD k : {5u, 1u, 3u}) data->SetInt32(k, int32_t(k));
    std::vector<DWORD> keys;
    for (DWORD i = 0; i < data->GetCount(); ++i) {
        data->GetKeyAt(i, &key);
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<DWORD>{1, 3, 5}));
    // Asking again out of order still answers right.
    EXPECT_TRUE(data->GetKeyAt(0, &key));
    EXPECT_EQ(key, 1u);
    // With 1 gone from 1, 3, 5, position 0 must move on to key 3, so an order worked out by
    // earlier calls cannot be reused unchanged.
    data->Remove(1);
    EXPECT_TRUE(data->GetKeyAt(0, &key));
    EXPECT_EQ(key, 3u);
}

TEST(DataObject, WritesReplaceAndRemoveOfMissingKeysChangesNothing) {
    auto data = NewData();
    data->SetUInt32(1, 5);
    data->SetStringW(1, u"x");
    EXPECT_EQ(data->GetType(1), VorTypeStringW);
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(data.Get(), IID_IVorPersist, persist);
    // Clearing the flag first lets the two removals be told apart: the missing key 9 leaves it
    // clear, and the existing key 1 sets it.
    persist->SetDirty(false);
    EXPECT_FALSE(data->Remove(9));
    EXPECT_FALSE(persist->IsDirty());
    EXPECT_TRUE(data->Remove(1));
    EXPECT_TRUE(persist->IsDirty());
}

TEST(DataObject, FailedLoadsLeaveItEmpty) {
    auto data = NewData();
    data->SetUInt32(1, 1);
    // Type 18 is one past the highest type in the table above. In the row after it the type says
    // uint32, whose value record has tag 03, but the bytes carry tag 06. The last row announces
    // two entries and ends after one.
    const std::string cases[] = {
        "06 02 00 00 00 0A 01 0A 00 06 01 00 00 00 03 00 00 00 00",    // header version 2
        "06 01 00 00 00 0A 01 0A 00 06 02 00 00 00 03 00 00 00 00",    // kind version 2
        std::string(kHeader) + "03 FF FF FF FF",                       // count beyond the bytes
        std::string(kHeader) + "03 01 00 00 00 03 01 00 00 00 01 12",  // type 18
        std::string(kHeader) +
            "03 01 00 00 00 03 01 00 00 00 01 07 06 01 00 00 00",  // record of another tag
        std::string(kHeader) +
            "03 02 00 00 00 03 01 00 00 00 01 07 03 01 00 00 00",  // one entry short
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(Loaded(data, Hex(text))) << text;
        EXPECT_EQ(data->GetCount(), 0u) << text;
    }
}

TEST(DataObject, CloneAndCopyFromCarryFlagsAndValues) {
    auto data = NewData();
    data->SetStringA(2, "two");
    data->SetBinary(4, "\x01\x02\x03", 3);
    data->SetDouble(6, 2.5);
    data->SetConvertOnGet(false);
    CVorPtr<IVorClonable> clonable;
    ASSERT_TRUE(vxLib::QueryInto(data.Get(), IID_IVorClonable, clonable));
    CVorPtr<IVorBase> clone;
    ASSERT_TRUE(clonable->Clone(&clone));
    CVorPtr<IVorDataObject> copy;
    ASSERT_TRUE(vxLib::QueryInto(clone.Get(), IID_IVorDataObject, copy));
    EXPECT_FALSE(copy->GetConvertOnGet());
    EXPECT_EQ(Saved(copy), Saved(data));

    auto target = NewData();
    target->SetUInt32(99, 1);
    CVorPtr<IVorClonable> targetClonable;
    vxLib::QueryInto(target.Get(), IID_IVorClonable, targetClonable);
    ASSERT_TRUE(targetClonable->CopyFrom(data));
    EXPECT_FALSE(target->Exists(99));
    char text[8];
    EXPECT_TRUE(target->GetStringA(2, text, sizeof(text)));
    EXPECT_STREQ(text, "two");
    double value = 0;
    EXPECT_TRUE(target->GetDouble(6, &value));
    EXPECT_EQ(value, 2.5);

    // An empty binary value has size 0, and a copy refuses it.
    data->SetBinary(8, nullptr, 0);
    EXPECT_FALSE(targetClonable->CopyFrom(data));
    // The target ends empty: neither the values from the earlier copy nor the entries ahead of the
    // refused one remain.
    EXPECT_EQ(target->GetCount(), 0u);
    CVorPtr<IVorIndexValueCollection> index;
    index.Attach(vxLib::CreateIndexValueCollection());
    EXPECT_FALSE(targetClonable->CopyFrom(index));
}

TEST(DataObject, ObjectsAreSharedOrCloned) {
    auto data = NewData();
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromAnsi("x"));
    ASSERT_TRUE(data->SetObject(1, text));
    CVorPtr<IVorBase> out;
    ASSERT_TRUE(data->GetObject(1, &out));
    // Interface pointers of different types to one object may differ in value, so both sides are
    // compared as base interface pointers.
    CVorPtr<IVorBase> base;
    vxLib::QueryInto(text.Get(), IID_IVorBase, base);
    EXPECT_EQ(out.Get(), base.Get());
    // The setting works on reading as well as storing: the object put in before it was switched on
    // now comes out as another object.
    data->SetCloneObjects(true);
    ASSERT_TRUE(data->GetObject(1, &out));
    EXPECT_NE(out.Get(), base.Get());
    EXPECT_FALSE(data->SetObject(2, nullptr));
    // A object that cannot clone cannot be stored while cloning.
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    EXPECT_FALSE(data->SetObject(3, static_cast<IVorStream*>(stream.Get())));
}

TEST(DataObject, LiveObjectCountReturnsAfterRelease) {
    LONG before = vxLib::GetLibraryObjectCount();
    {
        auto data = NewData();
        auto inner = NewData();
        // inner now has two holders, the local pointer and the collection, and both references
        // have to be dropped for the count to return.
        data->SetObject(1, inner.Get());
        EXPECT_GT(vxLib::GetLibraryObjectCount(), before);
    }
    EXPECT_EQ(vxLib::GetLibraryObjectCount(), before);
}

TEST(IndexCollection, AppendsRemovesAndSetsExistingPositionsOnly) {
    CVorPtr<IVorIndexValueCollection> index;
    index.Attach(vxLib::CreateIndexValueCollection());
    EXPECT_FALSE(index->SetInt32(0, 5));
    EXPECT_TRUE(index->AppendInt32(5));
    int32_t value = 0;
    EXPECT_TRUE(index->GetInt32(0, &value));
    EXPECT_EQ(value, 5);
    EXPECT_EQ(index->GetCount(), 1u);
    EXPECT_TRUE(index->AppendStringW(u"b"));
    EXPECT_TRUE(index->AppendUInt8(3));
    // Removal closes the gap, so the uint8 at position 2 moves down to 1 and position 2 no longer
    // exists.
    EXPECT_TRUE(index->Remove(1));
    EXPECT_EQ(index->GetCount(), 2u);
    EXPECT_EQ(index->GetType(1), VorTypeUInt8);
    EXPECT_FALSE(index->Remove(2));
    // A size of zero with a real pointer is refused and appends nothing. A null pointer with size
    // zero is a different case: the copy test below uses it to append an empty value.
    EXPECT_FALSE(index->AppendBinary("x", 0));
    EXPECT_EQ(index->GetCount(), 2u);
    EXPECT_TRUE(index->SetDouble(1, 0.5));
}

TEST(IndexCollection, SavedFormRoundTripsAndPositionsAreChecked) {
    CVorPtr<IVorIndexValueCollection> index;
    index.Attach(vxLib::CreateIndexValueCollection());
    index->AppendInt32(1);
    index->AppendStringA("s");
    index->AppendBool(false);
    auto expected = Hex(std::string(kHeader) +
                        "03 03 00 00 00"
                        "03 00 00 00 00 01 06 06 01 00 00 00"
                        "03 01 00 00 00 01 0D 07 02 00 00 00 73 00"
                        "03 02 00 00 00 01 01 0A 00");
    auto bytes = Saved(index);
    EXPECT_EQ(bytes, expected);
    CVorPtr<IVorIndexValueCollection> back;
    back.Attach(vxLib::CreateIndexValueCollection());
    ASSERT_TRUE(Loaded(back, bytes));
    EXPECT_EQ(Saved(back), expected);

    // A second position of 7 in a collection of three does not load.
    auto bad = bytes;
    // The offset skips the header of 14 bytes, the count record of 5, the first entry of 12 and
    // the tag of the second position record. Byte 32 is the low byte of that position, so 1
    // becomes 7.
    bad[14 + 5 + 12 + 1] = 7;
    EXPECT_FALSE(Loaded(back, bad));
    EXPECT_EQ(back->GetCount(), 0u);
    // A count the bytes cannot hold is refused before anything is made of it.
    EXPECT_FALSE(Loaded(back, Hex(std::string(kHeader) + "03 FF FF FF FF 03 00 00 00 00 01 00")));
}

TEST(IndexCollection, CopyFromRefusesEmptyBinaryAndClones) {
    CVorPtr<IVorIndexValueCollection> source, target;
    source.Attach(vxLib::CreateIndexValueCollection());
    target.Attach(vxLib::CreateIndexValueCollection());
    source->AppendUInt64(9);
    source->AppendStringW(u"w");
    CVorPtr<IVorClonable> clonable;
    vxLib::QueryInto(target.Get(), IID_IVorClonable, clonable);
    ASSERT_TRUE(clonable->CopyFrom(source));
    EXPECT_EQ(Saved(target), Saved(source));
    // After this empty value the source can no longer be copied with CopyFrom, yet Clone further
    // down still succeeds on it and gives the same bytes.
    source->AppendBinary(nullptr, 0);
    EXPECT_FALSE(clonable->CopyFrom(source));
    EXPECT_EQ(target->GetCount(), 0u);
    CVorPtr<IVorBase> clone;
    vxLib::QueryInto(source.Get(), IID_IVorClonable, clonable);
    ASSERT_TRUE(clonable->Clone(&clone));
    EXPECT_EQ(Saved(clone), Saved(source));
}

// Nested objects from the bytes are capped in depth.
TEST(DataObject, DeepNestingIsRefused) {
    // Builds the bytes of a collection that holds a collection, depth times over, from the inside
    // out. The innermost is 19 bytes, a header and a count of 0, and each round wraps the result
    // in 52 more, so a depth of 10 gives 539 bytes.
    auto nested = [](int depth) {
        auto bytes = Hex(std::string(kHeader) + "03 00 00 00 00");
        auto id = GuidToBytes(CLSID_VorDataObject);
        for (int i = 0; i < depth; ++i) {
            auto level =
                Hex(std::string(kHeader) + "03 01 00 00 00 03 01 00 00 00 01 11 09 10 00 00 00");
            level.insert(level.end(), id.begin(), id.end());
            // The inner bytes go in as a sub-stream: tag 09, a little-endian length, then the
            // content. For the innermost 19 bytes the length is written as 13 00 00 00.
            level.push_back(0x09);
            uint32_t length = uint32_t(bytes.size());
            for (int b = 0; b < 4; ++b) level.push_back(uint8_t(length >> (8 * b)));
            level.insert(level.end(), bytes.begin(), bytes.end());
            bytes = std::move(level);
        }
        return bytes;
    };
    auto back = NewData();
    auto shallow = nested(10);
    ASSERT_TRUE(Loaded(back, shallow));
    EXPECT_EQ(Saved(back), shallow);
    // What loads also saves again, in time that grows gently with the depth.
    auto deep = nested(60);
    EXPECT_TRUE(Loaded(back, deep));
    EXPECT_EQ(Saved(back), deep);
    EXPECT_FALSE(Loaded(back, nested(100)));
    EXPECT_EQ(back->GetCount(), 0u);
}

// Loading again into the same object keeps exactly the keys of the new bytes,
// whatever the object held before.
TEST(DataObject, LoadingAgainKeepsOnlyTheNewKeys) {
    auto first = NewData();
    first->SetStringW(1, u"one");
    first->SetBinary(3, "abc", 3);
    first->SetUInt32(5, 5);
    first->SetInt8(9, 1);
    // Keys 3 and 5 are in both sets with different types, 1 and 9 just in the first and 2 just in
    // the second. Loading one over the other therefore has to replace, remove and add values.
    auto second = NewData();
    second->SetUInt32(2, 2);
    second->SetStringA(3, "three");
    second->SetBinary(5, "xy", 2);
    auto target = NewData();
    ASSERT_TRUE(Loaded(target, Saved(first)));
    ASSERT_TRUE(Loaded(target, Saved(second)));
    EXPECT_EQ(Saved(target), Saved(second));
    ASSERT_TRUE(Loaded(target, Saved(first)));
    EXPECT_EQ(Saved(target), Saved(first));
    // Keys out of order and repeated in the bytes: the last value wins.
    auto bytes = Hex(std::string(kHeader) +
                     "03 03 00 00 00"
                     "03 05 00 00 00 01 07 03 07 00 00 00"
                     "03 01 00 00 00 01 0E 08 04 00 00 00 61 00 00 00"
                     "03 05 00 00 00 01 01 0A 01");
    ASSERT_TRUE(Loaded(target, bytes));
    EXPECT_EQ(target->GetCount(), 2u);
    EXPECT_EQ(target->GetType(5), VorTypeBool);
    EXPECT_EQ(target->GetType(1), VorTypeStringW);
    DWORD keys[2] = {};
    ASSERT_TRUE(target->GetKeyAt(0, &keys[0]) && target->GetKeyAt(1, &keys[1]));
    EXPECT_EQ(keys[0], 1u);
    EXPECT_EQ(keys[1], 5u);
}

// The records written straight into a block and those written record by
// record through another archive are the same bytes, and both load.
TEST(DataObject, DirectAndRecordByRecordFormsAgree) {
    auto data = NewData();
    const GUID guid = MakeGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");
    data->SetGuid(1, &guid);
    data->SetStringA(2, "");
    data->SetStringW(3, u"w\u00E9");
    // An empty binary value is refused by CopyFrom, but it saves and loads, as the last comparison
    // shows.
    data->SetBinary(4, nullptr, 0);
    data->SetDouble(5, -2.5);
    data->SetBool(6, true);
    data->SetInt64(7, -7);
    auto direct = Saved(data);
    CMemoryArchive archive(CArchive::Storing);
    ASSERT_TRUE(vxLib::CPersist::Write(data.Get(), u"data", false, &archive, false, nullptr));
    auto wrapped = vxtest::BufferBytes(archive);
    // The archive form is the direct form with five bytes in front. The sizes are asserted first,
    // because the comparison below reads as many bytes from wrapped as direct holds.
    ASSERT_EQ(wrapped.size(), direct.size() + 5);
    EXPECT_TRUE(std::equal(direct.begin(), direct.end(), wrapped.begin() + 5));
    CMemoryArchive in(CArchive::Loading);
    vxtest::Fill(in, wrapped);
    auto back = NewData();
    ASSERT_TRUE(vxLib::CPersist::Read(back.Get(), u"data", false, &in, false, nullptr));
    EXPECT_EQ(Saved(back), direct);
}

// A block that already has room is written while it is measured; one with
// too little room, or none, is measured first. The bytes are the same.
TEST(DataObject, SavingIntoABlockWithRoomGivesTheSameBytes) {
    auto data = NewData();
    data->SetUInt32(0, 14);
    data->SetStringW(7, u"C:\\Users\\ann\\plan.docx");
    std::vector<uint8_t> payload(300, 0x5A);
    data->SetBinary(9, payload.data(), DWORD(payload.size()));
    const auto expected = Saved(data);
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(data.Get(), IID_IVorPersist, persist);
    // Room for all of it, for all but its last byte, for half, and all of it after a prefix.
    const struct {
        DWORD blockBytes;
        DWORD startAt;
    } cases[] = {{DWORD(expected.size()), 0},
                 {DWORD(expected.size() - 1), 0},
                 {DWORD(expected.size() / 2), 0},
                 {DWORD(expected.size() + 3), 3}};
    for (const auto& c : cases) {
        CVorPtr<vxLib::CMemoryStreamImpl> stream;
        stream.Attach(vxLib::CreateMemoryStream());
        ASSERT_TRUE(stream->GetBuffer().AllocateNew(c.blockBytes));
        // The filler makes stale bytes visible: a byte the save skips stays 0xEE and does not
        // match.
        std::memset(stream->GetBuffer().GetData(), 0xEE, c.blockBytes);
        ASSERT_TRUE(stream->SetPosition(c.startAt));
        ASSERT_TRUE(persist->Save(stream)) << c.blockBytes;
        const auto* bytes = static_cast<const uint8_t*>(stream->GetBuffer().GetData());
        ASSERT_EQ(stream->GetBuffer().GetSize(), c.startAt + expected.size()) << c.blockBytes;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes + c.startAt))
            << c.blockBytes;
        uint64_t position = 0;
        stream->GetPosition(&position);
        EXPECT_EQ(position, c.startAt + expected.size());
    }
}

// UTF-16 text read from the bytes ends at its first zero character, wherever
// that falls among the units read four at a time.
TEST(DataObject, LoadedTextEndsAtItsFirstZeroCharacter) {
    // Each row holds the tag, the byte length and the UTF-16 units. In the third, 12 bytes are
    // stored but the text is ab. The fourth has the unit 0x0100 after e, so two zero bytes lie
    // side by side across a unit boundary without being a zero character. In the last the low byte
    // of each letter is zero, which must not end the text either.
    const struct {
        const char* record;
        std::u16string text;
    } cases[] = {
        {"08 02 00 00 00 00 00", u""},
        {"08 0A 00 00 00 61 00 62 00 63 00 64 00 00 00", u"abcd"},
        {"08 0C 00 00 00 61 00 62 00 00 00 63 00 64 00 00 00", u"ab"},
        {"08 12 00 00 00 61 00 62 00 63 00 64 00 65 00 00 01 00 00 66 00 00 00", u"abcde\u0100"},
        {"08 0A 00 00 00 00 61 00 62 00 63 00 64 00 00", u"\u6100\u6200\u6300\u6400"},
    };
    for (const auto& c : cases) {
        auto data = NewData();
        ASSERT_TRUE(Loaded(
            data, Hex(std::string(kHeader) + "03 01 00 00 00 03 02 00 00 00 01 0E" + c.record)))
            << c.record;
        WCHAR text[32] = {};
        DWORD size = 0;
        ASSERT_TRUE(data->GetStringW(2, text, 32, &size)) << c.record;
        EXPECT_EQ(std::u16string(text), c.text) << c.record;
        // The reported size is in bytes and counts the closing zero: ab gives 6, not the 12 bytes
        // that were stored.
        EXPECT_EQ(size, 2 * c.text.size() + 2) << c.record;
    }
}

// A save that follows a measure writes the values as they are by then,
// whatever changed between the two: each change is compared with the same
// values saved by an object that was never measured.
TEST(DataObject, ASaveAfterAMeasureWritesTheValuesAsTheyAreThen) {
    auto base = [](IVorDataObject* data) {
        data->SetUInt32(0, 14);
        data->SetStringW(7, u"plan.docx");
        data->SetBinary(9, "abcdef", 6);
    };
    auto other = NewData();
    other->SetStringA(2, "other");
    const auto otherBytes = Saved(other);
    const struct {
        const char* name;
        // Changes are applied more than once to the same object, so each has to end with the same
        // values when repeated; an increment, for example, would not fit here.
        std::function<void(IVorDataObject*)> change;
    } cases[] = {
        {"longer text", [](IVorDataObject* d) { d->SetStringW(7, u"a much longer name.docx"); }},
        {"another type", [](IVorDataObject* d) { d->SetUInt64(0, 1); }},
        {"new key", [](IVorDataObject* d) { d->SetInt8(3, -1); }},
        {"shorter binary", [](IVorDataObject* d) { d->SetBinary(9, "ab", 2); }},
        {"removed key", [](IVorDataObject* d) { d->Remove(7); }},
        {"cleared", [](IVorDataObject* d) { d->Clear(); }},
        {"loaded", [&](IVorDataObject* d) { Loaded(d, otherBytes); }},
        {"copied",
         [&](IVorDataObject* d) {
             CVorPtr<IVorClonable> clonable;
             vxLib::QueryInto(d, IID_IVorClonable, clonable);
             clonable->CopyFrom(other);
         }},
    };
    for (const auto& c : cases) {
        auto unmeasured = NewData();
        base(unmeasured);
        c.change(unmeasured);
        const auto expected = Saved(unmeasured);

        auto data = NewData();
        base(data);
        CVorPtr<IVorPersist> persist;
        vxLib::QueryInto(data.Get(), IID_IVorPersist, persist);
        uint64_t measured = 0;
        ASSERT_TRUE(persist->GetSizeMax(&measured)) << c.name;
        c.change(data);
        // Room for more than either size, and none at all.
        for (DWORD room : {DWORD(4096), DWORD(0)}) {
            CVorPtr<vxLib::CMemoryStreamImpl> stream;
            stream.Attach(vxLib::CreateMemoryStream());
            if (room) {
                ASSERT_TRUE(stream->GetBuffer().AllocateNew(room));
            }
            ASSERT_TRUE(persist->Save(stream)) << c.name;
            const auto* bytes = static_cast<const uint8_t*>(stream->GetBuffer().GetData());
            uint64_t end = 0;
            stream->GetPosition(&end);
            // The end comes from the stream position, since a block of 4096 bytes may be larger
            // than what was written into it.
            EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + end), expected) << c.name << " " << room;
            // Measuring and changing again sets up the next round, so the save without room also
            // follows a measure taken before a change.
            ASSERT_TRUE(persist->GetSizeMax(&measured)) << c.name;
            c.change(data);
        }
    }
}
