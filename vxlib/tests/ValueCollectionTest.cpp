/*
 * Checks the keyed value collection through its data interface: which stored types may be read as
 * which others, how sizes are reported and what happens on bad arguments. Values are stored under
 * small numeric keys and read back with typed getters, which convert while reading and leave the
 * stored type alone. The string and binary helpers sit on top of the same calls and are checked
 * against values stored directly.
 */
#include <gtest/gtest.h>

#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;

namespace {
// Gives each test a fresh collection, so keys can be reused between tests without clashing.
CVorPtr<IVorDataObject> NewData() {
    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    return data;
}
}  // namespace

// The sign is extended before the bits are reinterpreted, so -1 reads as 4294967295 through 32
// unsigned bits and as 255 through 8. As a bool it is false, so a nonzero test would be wrong
// here. The stored type is still Int8 after all the reads.
TEST(ValueCollection, WideningReadsOfAStoredInt8) {
    auto data = NewData();
    data->SetInt8(1, -1);
    int32_t i32 = 0;
    uint32_t u32 = 0;
    bool b = true;
    double d = 0;
    uint8_t u8 = 0;
    EXPECT_TRUE(data->GetInt32(1, &i32));
    EXPECT_EQ(i32, -1);
    EXPECT_TRUE(data->GetUInt32(1, &u32));
    EXPECT_EQ(u32, 4294967295u);
    EXPECT_TRUE(data->GetBool(1, &b));
    EXPECT_FALSE(b);
    EXPECT_TRUE(data->GetDouble(1, &d));
    EXPECT_EQ(d, -1.0);
    EXPECT_TRUE(data->GetUInt8(1, &u8));
    EXPECT_EQ(u8, 255);
    EXPECT_EQ(data->GetType(1), VorTypeInt8);
}

// The conversion table: which pairs convert, row by row.
TEST(ValueCollection, ConversionTable) {
    using vxLib::CValue;
    // Targets missing from a row must be refused: the UInt16 row has no 2 or 3, so those two pairs
    // are expected to fail.
    const struct {
        BYTE from;
        std::vector<BYTE> to;
    } rows[] = {
        {VorTypeBool, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {VorTypeInt8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {VorTypeUInt16, {1, 4, 5, 6, 7, 8, 9, 10}},
        {VorTypeInt32, {1, 6, 7, 8, 9, 10}},
        {VorTypeUInt64, {1, 8, 9, 10}},
        {VorTypeDouble, {1, 10}},
        {VorTypeGuid, {11}},
        {VorTypeBlock16, {12}},
        {VorTypeStringA, {13, 14}},
        {VorTypeStringW, {13, 14}},
        {VorTypeBinary, {15}},
        {VorTypeVariant, {16}},
        {VorTypeObject, {17}},
    };
    for (const auto& row : rows) {
        for (BYTE to = 1; to <= VorTypeLast; ++to) {
            bool expected = std::find(row.to.begin(), row.to.end(), to) != row.to.end();
            // Printed as int, since a BYTE would appear as a character.
            EXPECT_EQ(CValue::CanConvert(row.from, to), expected)
                << int(row.from) << "->" << int(to);
        }
    }
}

TEST(ValueCollection, NoNarrowingAndNoConversionWhenSwitchedOff) {
    auto data = NewData();
    data->SetUInt8(1, 200);
    int64_t wide = 0;
    EXPECT_TRUE(data->GetInt64(1, &wide));
    EXPECT_EQ(wide, 200);
    data->SetInt32(2, 5);
    int16_t narrow = 0;
    // The value 5 would fit, but the decision rests on the types and not on the value.
    EXPECT_FALSE(data->GetInt16(2, &narrow));
    data->SetUInt64(3, 0x8000000000000001ull);
    double d = 0;
    EXPECT_TRUE(data->GetDouble(3, &d));
    // A double has 53 significant bits, so the lowest bit is rounded away and the result is
    // exactly 2 to the power 63; the read still succeeds.
    EXPECT_EQ(d, 9223372036854775808.0);
    data->SetDouble(4, -0.5);
    bool b = true;
    EXPECT_TRUE(data->GetBool(4, &b));
    EXPECT_FALSE(b);
    data->SetConvertOnGet(false);
    // With conversion off, reading UInt8 as Int64 fails, while a read in the stored type still
    // works.
    EXPECT_FALSE(data->GetInt64(1, &wide));
    int32_t same = 0;
    EXPECT_TRUE(data->GetInt32(2, &same));
}

TEST(ValueCollection, StringsConvertAndReportTheirSize) {
    auto data = NewData();
    data->SetStringA(1, "hello");
    WCHAR wide[6];
    DWORD size = 0;
    // Sizes are in bytes and include the terminator: five letters and a zero take 12 bytes as wide
    // text. With 11 the read fails but reports the 12 needed.
    EXPECT_FALSE(data->GetStringW(1, wide, 11, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_TRUE(data->GetStringW(1, wide, 12, &size));
    EXPECT_EQ(std::u16string(wide), u"hello");
    EXPECT_EQ(data->GetSize(1), 6u);
    // A null buffer with a nonzero size is an argument error, so no needed size is reported.
    EXPECT_FALSE(data->GetStringW(1, nullptr, 12, &size));
    EXPECT_EQ(size, 0u);
    data->SetStringW(2, u"\u00FC");
    // One wide character and its terminator, two bytes each; read as narrow text, the same
    // character becomes two UTF-8 bytes.
    EXPECT_EQ(data->GetSize(2), 4u);
    std::string narrow;
    EXPECT_TRUE(vxLib::ReadStringA(data, 2, narrow));
    EXPECT_EQ(narrow, "\xC3\xBC");
    std::u16string back;
    EXPECT_TRUE(vxLib::ReadStringW(data, 1, back));
    EXPECT_EQ(back, u"hello");
}

TEST(ValueCollection, BinaryArgumentsGoTogether) {
    auto data = NewData();
    // A pointer without a size and a size without a pointer are both refused and store nothing,
    // while null with 0 stores a valid empty binary.
    EXPECT_FALSE(data->SetBinary(1, "x", 0));
    EXPECT_FALSE(data->SetBinary(1, nullptr, 3));
    EXPECT_FALSE(data->Exists(1));
    EXPECT_TRUE(data->SetBinary(1, nullptr, 0));
    EXPECT_EQ(data->GetType(1), VorTypeBinary);
    EXPECT_EQ(data->GetSize(1), 0u);
    data->SetBinary(2, "abc", 3);
    char buffer[3];
    DWORD size = 0;
    // As with strings, a buffer that is too small fails and reports the full size.
    EXPECT_FALSE(data->GetBinary(2, buffer, 2, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(data->GetBinary(2, buffer, 3));
    vxLib::CMemoryBuffer bytes;
    EXPECT_TRUE(vxLib::ReadBinary(data, 2, bytes));
    EXPECT_EQ(bytes.GetSize(), 3u);
    EXPECT_EQ(data->GetType(9), VorTypeEmpty);
    EXPECT_EQ(data->GetSize(9), 0u);
    EXPECT_FALSE(data->Exists(9));
}

TEST(ValueCollection, VariantValuesAreCopied) {
    auto data = NewData();
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(u"v");
    ASSERT_TRUE(data->SetVariant(1, &value));
    // Clearing the source first shows that the collection kept its own copy of the string.
    VariantClear(&value);
    // The size of the whole VARIANT record.
    EXPECT_EQ(data->GetSize(1), 5u + 2 + 4 + 2);
    VARIANT out;
    VariantInit(&out);
    ASSERT_TRUE(data->GetVariant(1, &out));
    EXPECT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(out.bstrVal), 1u);
    VariantClear(&out);
}

TEST(ValueCollection, StringsOfTheLibraryTravelAsTheirTexts) {
    auto data = NewData();
    EXPECT_TRUE(vxLib::SetStringW(data, 1, CStringW(u"wide")));
    EXPECT_TRUE(vxLib::SetStringA(data, 2, CStringA("narrow")));
    CStringA narrow;
    CStringW wide;
    // Text stored wide is read narrow here, and the other way round below, so both conversions are
    // covered.
    EXPECT_TRUE(vxLib::ReadStringA(data, 1, narrow));
    EXPECT_EQ(narrow.Str(), "wide");
    EXPECT_TRUE(vxLib::ReadStringW(data, 2, wide));
    EXPECT_EQ(wide.Str(), u"narrow");
    vxLib::CMemoryArchive out(vxLib::CArchive::Storing);
    ASSERT_TRUE(out.Write(CStringW(u"ab")));
    vxLib::CMemoryArchive in(vxLib::CArchive::Loading);
    // What the storing archive wrote is handed to a separate loading archive, which reads it from
    // the start.
    in.GetBuffer().CopyFrom(out.GetBuffer());
    CStringW back;
    ASSERT_TRUE(in.Read(back));
    EXPECT_EQ(back.Str(), u"ab");
}
