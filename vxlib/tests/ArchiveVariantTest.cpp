/*
 * Pins down how a VARIANT is stored in an archive and which values are refused. The record is tag
 * 0B, a four-byte length, the two-byte vt and the value; array elements repeat the vt and value
 * without a tag or length. Written and ReadBack run the two directions, and most tests compare
 * bytes or the position after a failure. The last test turns to the array helpers that build such
 * values.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVariantArray.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/tests/TestBytes.h"

using vxLib::CArchive;
using vxLib::CMemoryArchive;
using vxtest::BufferBytes;
using vxtest::Fill;
using vxtest::Hex;

namespace {

// A VARIANT that clears itself.
struct Var : VARIANT {
    // VariantInit has to come first, since the destructor passes whatever vt holds to
    // VariantClear.
    Var() { VariantInit(this); }
    ~Var() { VariantClear(this); }
    // A plain copy would share the string, array or object pointer, and both destructors would
    // then release it.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// An empty vector means the value was refused. It cannot be confused with a result, because even
// an empty VARIANT takes 7 bytes.
std::vector<uint8_t> Written(const VARIANT& value) {
    CMemoryArchive archive(CArchive::Storing);
    if (!archive.WriteVariant(value)) {
        return {};
    }
    return BufferBytes(archive);
}

// The position is reported after a failure too, so callers can check that a refused record was not
// consumed.
bool ReadBack(const std::vector<uint8_t>& bytes, VARIANT* out, uint64_t* position = nullptr) {
    CMemoryArchive archive(CArchive::Loading);
    Fill(archive, bytes);
    bool ok = archive.ReadVariant(out);
    if (position) {
        archive.GetPosition(position);
    }
    return ok;
}

// The array goes to the caller, which places it in a Var whose destructor frees it.
// SafeArrayPutElement stores a copy, so the local element can be reused on each pass.
SAFEARRAY* IntArray(std::initializer_list<LONG> values) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(values.size()));
    LONG i = 0;
    for (LONG v : values) {
        VARIANT element;
        VariantInit(&element);
        element.vt = VT_I4;
        element.lVal = v;
        SafeArrayPutElement(array, &i, &element);
        ++i;
    }
    return array;
}

}  // namespace

TEST(ArchiveVariant, GoldenBytesOfEachLayout) {
    // Each make function receives an empty VARIANT and fills it. What it allocates belongs to that
    // VARIANT from then on.
    struct Case {
        const char* name;
        std::function<void(VARIANT&)> make;
        const char* bytes;
    } cases[] = {
        {"I4 5",
         [](VARIANT& v) {
             v.vt = VT_I4;
             v.lVal = 5;
         },
         "0B 06 00 00 00 03 00 05 00 00 00"},
        {"empty", [](VARIANT&) {}, "0B 02 00 00 00 00 00"},
        {"bool true",
         [](VARIANT& v) {
             // A VARIANT boolean is a 16-bit -1, stored as FF FF, unlike the single byte of a
             // plain bool record.
             v.vt = VT_BOOL;
             v.boolVal = VARIANT_TRUE;
         },
         "0B 04 00 00 00 0B 00 FF FF"},
        {"UI1",
         [](VARIANT& v) {
             v.vt = VT_UI1;
             v.bVal = 0x42;
         },
         "0B 03 00 00 00 11 00 42"},
        {"R8",
         [](VARIANT& v) {
             v.vt = VT_R8;
             v.dblVal = 1.0;
         },
         "0B 0A 00 00 00 05 00 00 00 00 00 00 00 F0 3F"},
        {"BSTR",
         [](VARIANT& v) {
             // The count in front of the characters is in bytes and leaves out the terminator: two
             // units give 4. With vt and count the length is 2 + 4 + 4 = 10.
             v.vt = VT_BSTR;
             v.bstrVal = SysAllocString(u"ab");
         },
         "0B 0A 00 00 00 08 00 04 00 00 00 61 00 62 00"},
        {"null BSTR",
         [](VARIANT& v) {
             // A null string is stored as a count of 0.
             v.vt = VT_BSTR;
             v.bstrVal = nullptr;
         },
         "0B 06 00 00 00 08 00 00 00 00 00"},
        {"DECIMAL",
         [](VARIANT& v) {
             // A DECIMAL fills 16 bytes, and its first two share their place with vt. That is why
             // 0E 00 appears twice: once as the stored vt and once at the start of the value. The
             // length is 2 + 16 = 18, hex 12.
             v.decVal.scale = 2;
             v.decVal.sign = 0;
             v.decVal.Hi32 = 0;
             v.decVal.Lo64 = 12345;
             v.vt = VT_DECIMAL;
         },
         "0B 12 00 00 00 0E 00 0E 00 02 00 00 00 00 00 39 30 00 00 00 00 00 00"},
        {"byte array",
         [](VARIANT& v) {
             vxLib::CByteArrayVariant bytes;
             const uint8_t data[3] = {1, 2, 3};
             bytes.Set(data, 3);
             // MoveTo hands the array over to the VARIANT, so it outlives the local helper.
             bytes.MoveTo(&v);
         },
         "0B 09 00 00 00 11 20 03 00 00 00 01 02 03"},
        {"array of three I4",
         [](VARIANT& v) {
             // The length is 2 + 4 + 3 * 6 = 24, hex 18, as each element takes 2 bytes of vt and 4
             // of value.
             v.vt = VT_ARRAY | VT_VARIANT;
             v.parray = IntArray({1, 2, 3});
         },
         "0B 18 00 00 00 0C 20 03 00 00 00 03 00 01 00 00 00 03 00 02 00 00 00 03 00 03 00 00 00"},
        {"empty VARIANT array",
         [](VARIANT& v) {
             v.vt = VT_ARRAY | VT_VARIANT;
             v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 0);
         },
         "0B 06 00 00 00 0C 20 00 00 00 00"},
    };
    for (auto& c : cases) {
        Var value;
        c.make(value);
        auto expected = Hex(c.bytes);
        EXPECT_EQ(Written(value), expected) << c.name;
        // Writing the value that was read must give the same bytes again. This checks all types in
        // one way, with no comparison per type.
        Var back;
        ASSERT_TRUE(ReadBack(expected, &back)) << c.name;
        EXPECT_EQ(Written(back), expected) << c.name;
    }
}

TEST(ArchiveVariant, UnwritableValuesLeaveTheStoreAsItWas) {
    Var byref;
    LONG target = 3;
    byref.vt = VT_BYREF | VT_I4;
    // VariantClear does not free what a by-reference VARIANT points to, so a local variable may be
    // the target.
    byref.byref = &target;
    Var null;
    null.vt = VT_NULL;
    Var matrix;
    // Each bound is an element count followed by a lower bound, so this is a 2 by 2 array. Arrays
    // with more than one dimension are refused.
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    matrix.vt = VT_ARRAY | VT_UI1;
    matrix.parray = SafeArrayCreate(VT_UI1, 2, bounds);
    Var lowerBound;
    lowerBound.vt = VT_ARRAY | VT_UI1;
    // One dimension, but with indices starting at 1. The lower bound has to be 0 to be writable.
    lowerBound.parray = SafeArrayCreateVector(VT_UI1, 1, 2);
    for (const VARIANT* v : {static_cast<VARIANT*>(&byref), static_cast<VARIANT*>(&null),
                             static_cast<VARIANT*>(&matrix), static_cast<VARIANT*>(&lowerBound)}) {
        CMemoryArchive archive(CArchive::Storing);
        // A record written beforehand shows that a refused value takes the store back to these 2
        // bytes, not to an empty state.
        archive.Write(uint8_t(1));
        EXPECT_FALSE(archive.WriteVariant(*v));
        EXPECT_EQ(BufferBytes(archive), Hex("01 01"));
        EXPECT_EQ(archive.GetTotal(), 2u);
    }
    // A reference to a byte array is a byte array, but no reference is writable.
    Var bytes;
    const uint8_t data[2] = {1, 2};
    vxLib::CByteArrayVariant helper;
    helper.Set(data, 2);
    helper.MoveTo(&bytes);
    Var ref;
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &bytes;
    EXPECT_TRUE(vxLib::CByteArrayVariant::IsByteArray(&ref));
    EXPECT_FALSE(CArchive::IsPersistable(ref));
    // Drops the reference before the destructors run; the array still belongs to bytes.
    ref.vt = VT_EMPTY;
}

TEST(ArchiveVariant, ZeroByteArrayIsWrittenButNotRead) {
    Var empty;
    empty.vt = VT_ARRAY | VT_UI1;
    empty.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
    auto bytes = Written(empty);
    EXPECT_EQ(bytes, Hex("0B 06 00 00 00 11 20 00 00 00 00"));
    Var back;
    uint64_t position = 1;
    // A byte array of count 0 can be written but is refused on loading, whereas the empty VARIANT
    // array in the table above reads back. The target stays VT_EMPTY.
    EXPECT_FALSE(ReadBack(bytes, &back, &position));
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(back.vt, VT_EMPTY);
}

TEST(ArchiveVariant, NullBstrReadsBackAsEmptyText) {
    Var back;
    ASSERT_TRUE(ReadBack(Hex("0B 06 00 00 00 08 00 00 00 00 00"), &back));
    EXPECT_EQ(back.vt, VT_BSTR);
    // A reader gets an allocated string of length 0, so null and empty text can no longer be told
    // apart after a round trip.
    ASSERT_NE(back.bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(back.bstrVal), 0u);
}

// Counts inside a VARIANT are refused when the store does not hold them,
// whatever their size, and nesting is capped.
TEST(ArchiveVariant, HostileCountsAndDepthAreRefused) {
    const char* cases[] = {
        "0B 0A 00 00 00 08 00 FF FF FF FF 61 00",  // BSTR longer than the store
        "0B 0A 00 00 00 08 00 00 00 40 1F 61 00",  // exactly the old limit, still not there
        "0B 0A 00 00 00 11 20 FF FF FF 7F 01 02",  // byte array
        "0B 0A 00 00 00 0C 20 FF FF FF 0F 00 00",  // 268 million VARIANTs
        "0B 0A 00 00 00 0D 00 FF 00 00 00 00 00",  // object bytes
        "0B FF FF FF 00 03 00 01 00 00 00",        // record length beyond the store
        "0B 07 00 00 00 03 00 01 00 00 00 00",     // length disagrees with the value
        "0B 02 00 00 00 01 00",                    // VT_NULL
        "0B 02 00 00 00 FF 7F",                    // unknown vt
    };
    // The position must be back at 0 in each case, even where the tag and vt had already been
    // accepted.
    for (const char* text : cases) {
        Var back;
        uint64_t position = 1;
        EXPECT_FALSE(ReadBack(Hex(text), &back, &position)) << text;
        EXPECT_EQ(position, 0u) << text;
        VariantClear(&back);
    }
    // 100 nested VARIANT arrays of one element.
    std::vector<uint8_t> nested;
    const int depth = 100;
    // Every level adds 6 bytes, vt and count, and the innermost empty VARIANT adds 2, which makes
    // 602. The length is thus correct, and the depth is what gets the record refused.
    uint32_t length = depth * 6 + 2;
    nested.push_back(0x0B);
    for (int i = 0; i < 4; ++i) nested.push_back(uint8_t(length >> (8 * i)));
    for (int i = 0; i < depth; ++i) {
        // One array level: vt 200C for an array of VARIANT, then a count of 1, both low byte
        // first.
        for (int b : {0x0C, 0x20, 1, 0, 0, 0}) nested.push_back(uint8_t(b));
    }
    nested.push_back(0);
    nested.push_back(0);
    Var back;
    EXPECT_FALSE(ReadBack(nested, &back));
}

TEST(ArchiveVariant, PlausibleBigCountIsAcceptedWhenTheBytesAreThere) {
    std::vector<uint8_t> bytes = Hex("0B 00 00 00 00 08 00");
    // A large count is no reason for refusal by itself, as long as that many bytes follow.
    const uint32_t count = 600000;
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(count >> (8 * i)));
    bytes.resize(bytes.size() + count, 0x41);
    uint32_t length = count + 6;
    // The length was left as zeros and is filled in now: 600000 text bytes plus 6 for vt and
    // count. It starts at index 1, right after the tag.
    std::memcpy(&bytes[1], &length, 4);
    Var back;
    ASSERT_TRUE(ReadBack(bytes, &back));
    EXPECT_EQ(SysStringByteLen(back.bstrVal), count);
}

TEST(ArchiveVariant, ObjectsTravelAsClassIdAndSavedBytes) {
    vxLib::CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    data->SetUInt32(7, 70);
    Var value;
    value.vt = VT_UNKNOWN;
    value.punkVal = data.Get();
    // The VARIANT releases its object when it is cleared, and data releases its own reference too,
    // so the shared pointer needs a second one.
    data->AddRef();
    auto bytes = Written(value);
    ASSERT_FALSE(bytes.empty());
    // vt, count, then the class id in its byte form.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 5, bytes.begin() + 7), Hex("0D 00"));
    auto id = GuidToBytes(CLSID_VorDataObject);
    // The class id starts at offset 11, after 1 byte of tag, 4 of length, 2 of vt and 4 of count.
    EXPECT_TRUE(std::equal(id.begin(), id.end(), bytes.begin() + 11));
    Var back;
    ASSERT_TRUE(ReadBack(bytes, &back));
    ASSERT_EQ(back.vt, VT_UNKNOWN);
    vxLib::CVorPtr<IVorDataObject> loaded;
    // The loaded object is queried for its own interface and asked for the stored number, which
    // proves that the content came back and not just an object of the right class.
    ASSERT_TRUE(vxLib::QueryInto(back.punkVal, IID_IVorDataObject, loaded));
    uint32_t seventy = 0;
    EXPECT_TRUE(loaded->GetUInt32(7, &seventy));
    EXPECT_EQ(seventy, 70u);

    // An unknown class id leaves vt set with no object.
    auto unknown = bytes;
    // Flipping the first byte of the class id leaves all lengths intact, so the failure comes from
    // the id alone.
    unknown[11] ^= 0xFF;
    Var failed;
    EXPECT_FALSE(ReadBack(unknown, &failed));
}

TEST(VariantArray, HelpersGrowCopyAndMove) {
    vxLib::CVariantArray array;
    EXPECT_FALSE(array.IsValid());
    // An array of zero elements counts as created here, while the byte array helper further down
    // refuses a size of 0.
    ASSERT_TRUE(array.Create(0));
    Var element;
    element.vt = VT_I4;
    element.lVal = 9;
    EXPECT_TRUE(array.Append(&element));
    // The appended element has index 0. Putting one at index 3 stretches the array to 4 elements,
    // with 1 and 2 in between not set by the test.
    EXPECT_TRUE(array.PutElement(3, &element));
    EXPECT_EQ(array.GetCount(), 4);
    Var out;
    EXPECT_TRUE(array.GetElement(3, &out));
    EXPECT_EQ(out.lVal, 9);
    // Reading does not stretch the array: index 4 is one past the end and fails.
    EXPECT_FALSE(array.GetElement(4, &out));
    Var moved;
    EXPECT_TRUE(array.MoveTo(&moved));
    EXPECT_TRUE(vxLib::CVariantArray::IsVariantArray(&moved));
    EXPECT_FALSE(vxLib::CByteArrayVariant::IsByteArray(&moved));
    vxLib::CVariantArray copy(moved);
    EXPECT_EQ(copy.GetCount(), 4);

    vxLib::CByteArrayVariant bytes;
    EXPECT_FALSE(bytes.Create(0));
    const uint8_t data[4] = {1, 2, 3, 4};
    ASSERT_TRUE(bytes.Set(data, 4));
    uint8_t small[3];
    // A target that is too small is refused outright; the four bytes are not cut down to three.
    EXPECT_FALSE(bytes.CopyTo(small, 3));
    uint8_t all[4] = {};
    EXPECT_TRUE(bytes.CopyTo(all, 4));
    EXPECT_EQ(std::memcmp(all, data, 4), 0);
}
