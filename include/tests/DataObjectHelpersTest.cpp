/*
 * Exercises the helpers that read, write and remove entries of a keyed data object, the lookup in
 * a key range list, and the setup and release of a collection holder. The fixture gives its tests
 * a new collection that has been through ConfigureNewCollection, where a read of another type
 * fails with VXDATA_E_READ instead of converting. A missing key is told apart from such a mismatch
 * by a result code that the caller passes in. The tests of the range list and of the holder stand
 * alone and do not use the fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "include/DataObjectHelpers.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

using vxLib::CVorPtr;

// Has the top bit set, so it is a failure code and cannot be mistaken for the 0 of a successful
// read.
constexpr HRESULT kAbsent = HRESULT(0x800479C0u);

class DataObjectHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        object.Attach(vxLib::CreateKeyValueCollection());
        // A fatal failure in SetUp keeps the test body from running, so the tests use object
        // without a null check.
        ASSERT_TRUE(object);
        ASSERT_EQ(ConfigureNewCollection(object), 0);
    }
    CVorPtr<IVorDataObject> object;
};

TEST_F(DataObjectHelpers, ScalarsWithTheCallersDefaultForAbsentKeys) {
    ASSERT_EQ(DataObjectSetValue(object, 1, -5), 0);
    ASSERT_TRUE(object->SetBool(2, true));
    // Edge values: 0xFFFFFFFF would come back as -1 from a signed read, and 0x100000000 cut to 32
    // bits would be 0, which is also what qword starts with, so a truncating read fails the check
    // below.
    ASSERT_TRUE(object->SetUInt32(3, 0xFFFFFFFFu));
    ASSERT_TRUE(object->SetUInt64(4, 0x100000000ull));
    ASSERT_EQ(DataObjectSetString(object, 5, u"text"), 0);

    int32_t number = 0;
    bool flag = false;
    uint32_t dword = 0;
    uint64_t qword = 0;
    EXPECT_EQ(DataObjectGetInt(object, 1, number, kAbsent), 0);
    EXPECT_EQ(number, -5);
    EXPECT_EQ(DataObjectGetByte(object, 2, flag, kAbsent), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(DataObjectGetDword(object, 3, dword, kAbsent), 0);
    EXPECT_EQ(dword, 0xFFFFFFFFu);
    EXPECT_EQ(DataObjectGetQword(object, 4, qword, kAbsent), 0);
    EXPECT_EQ(qword, 0x100000000ull);

    // Absent: exactly the default, also 0 or a success code; out untouched.
    for (HRESULT whenAbsent : {kAbsent, HRESULT(0), HRESULT(1), VOR_S_OK}) {
        // Replaces the -5 read above, so that a helper writing to out for an absent key would
        // show.
        number = 42;
        EXPECT_EQ(DataObjectGetInt(object, 99, number, whenAbsent), whenAbsent);
        EXPECT_EQ(DataObjectGetByte(object, 99, flag, whenAbsent), whenAbsent);
        EXPECT_EQ(DataObjectGetDword(object, 99, dword, whenAbsent), whenAbsent);
        EXPECT_EQ(DataObjectGetQword(object, 99, qword, whenAbsent), whenAbsent);
        EXPECT_EQ(number, 42);
    }
    // A read of another type fails and leaves out as it was.
    EXPECT_EQ(DataObjectGetInt(object, 5, number, kAbsent), VXDATA_E_READ);
    // Key 1 holds -5 as a signed number: the read must fail, not deliver the same bits as
    // 0xFFFFFFFB. Since dword still holds the value of key 3, the check below shows it was not
    // touched.
    EXPECT_EQ(DataObjectGetDword(object, 1, dword, kAbsent), VXDATA_E_READ);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(dword, 0xFFFFFFFFu);
}

TEST_F(DataObjectHelpers, StringsOfEitherWidth) {
    ASSERT_TRUE(object->SetStringW(1, u"wide ✓"));
    ASSERT_TRUE(object->SetStringA(2, "narrow \xC3\xA9"));
    // 0xC3 opens a two-byte UTF-8 sequence, and the string ends before the second byte.
    ASSERT_TRUE(object->SetStringA(3, "bad \xC3"));
    // An empty string is a stored value: its read gives a pointer to an empty text, not null.
    ASSERT_TRUE(object->SetStringW(4, u""));
    ASSERT_TRUE(object->SetInt32(5, 7));

    CWideText wide;
    CNarrowText narrow;
    EXPECT_EQ(DataObjectGetString(object, 1, wide, kAbsent), 0);
    EXPECT_EQ(std::u16string(wide.get()), u"wide ✓");
    EXPECT_EQ(DataObjectGetString(object, 4, wide, kAbsent), 0);
    EXPECT_EQ(std::u16string(wide.get()), u"");
    EXPECT_EQ(DataObjectGetStringA(object, 2, narrow, kAbsent), 0);
    EXPECT_EQ(std::string(narrow.get()), "narrow \xC3\xA9");
    // The other width, a number, an absent key: null out.
    EXPECT_EQ(DataObjectGetString(object, 2, wide, kAbsent), VXDATA_E_READ);
    EXPECT_EQ(wide, nullptr);
    EXPECT_EQ(DataObjectGetStringA(object, 1, narrow, kAbsent), VXDATA_E_READ);
    EXPECT_EQ(narrow, nullptr);
    EXPECT_EQ(DataObjectGetString(object, 5, wide, kAbsent), VXDATA_E_READ);
    // With 0 as the default an absent key reports success while wide is null, so a caller that
    // passes 0 has to test the pointer before using it.
    EXPECT_EQ(DataObjectGetString(object, 99, wide, 0), 0);
    EXPECT_EQ(wide, nullptr);

    // The order of the rows matters: key 3 follows a row that filled wide, so the null expected
    // there shows that a failed read also drops the earlier text.
    const struct {
        DWORD key;
        HRESULT result;
        const char16_t* text;  // null: out stays null
    } cases[] = {
        {1, 0, u"wide ✓"},            // never converted
        {2, 0, u"narrow é"},          // converted from the code page
        {3, VXDATA_E_READ, nullptr},  // not convertible: the wide read's failure
        {5, VXDATA_E_READ, nullptr}, {99, kAbsent, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DataObjectGetStringAnyWidth(object, c.key, wide, CP_UTF8, 0, kAbsent), c.result)
            << c.key;
        if (c.text) {
            // Fatal, because building a std::u16string from null is undefined.
            ASSERT_NE(wide, nullptr);
            EXPECT_EQ(std::u16string(wide.get()), c.text);
        } else {
            EXPECT_EQ(wide, nullptr);
        }
    }
}

TEST_F(DataObjectHelpers, Remove) {
    ASSERT_TRUE(object->SetInt32(1, 1));
    EXPECT_EQ(DataObjectRemove(object, 1, kAbsent), 0);
    EXPECT_FALSE(object->Exists(1));
    // The second removal finds nothing and returns the caller's code, so passing 0 makes a removal
    // repeatable without an error.
    EXPECT_EQ(DataObjectRemove(object, 1, kAbsent), kAbsent);
    EXPECT_EQ(DataObjectRemove(object, 1, 0), 0);
}

TEST(KeyRangeList, SingleKeysRangesAndTheEndMarker) {
    // Reads as 5, then the range 10 to 20 with both ends included, then 30, then the end. Keys 10,
    // 15 and 20 match and 9 and 21 do not; 30 shows that single keys may follow a range.
    const DWORD list[] = {5, VXDATA_KEY_RANGE, 10, 20, 30, VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
    // A marker stands where the upper end of the range belongs. The list ends there: 5 still
    // counts, but neither the lower end 10 nor the 99 behind the marker does.
    const DWORD cutShort[] = {5, VXDATA_KEY_RANGE, 10, VXDATA_KEY_RANGE, 99};
    const DWORD empty[] = {VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
    const struct {
        DWORD key;
        bool inList;
    } cases[] = {
        {5, true},  {10, true}, {15, true}, {20, true},  {30, true},
        {4, false}, {6, false}, {9, false}, {21, false}, {0xFFFFFFFFu, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsKeyInRangeList(c.key, list), c.inList) << c.key;
        // No list and an empty list are opposites: null lets the tested keys through, a list with
        // only the end marker lets none through.
        EXPECT_TRUE(IsKeyInRangeList(c.key, nullptr));
        EXPECT_FALSE(IsKeyInRangeList(c.key, empty));
    }
    EXPECT_TRUE(IsKeyInRangeList(5, cutShort));
    EXPECT_FALSE(IsKeyInRangeList(10, cutShort));
    EXPECT_FALSE(IsKeyInRangeList(99, cutShort));
}

TEST_F(DataObjectHelpers, ChildObjects) {
    CVorPtr<IVorString> text;
    text.Attach(vxLib::CreateStringFromWide(u"child"));
    CVorPtr<IVorDataObject> nested;
    nested.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_TRUE(nested->SetInt32(1, 9));
    ASSERT_TRUE(object->SetObject(1, text.Get()));
    ASSERT_TRUE(object->SetObject(2, nested.Get()));
    ASSERT_TRUE(object->SetInt32(3, 5));

    CVorPtr<IVorString> holder;
    EXPECT_TRUE(DataObjectGetChild(object, 1, holder));
    EXPECT_EQ(std::u16string(holder->GetWide()), u"child");
    // The holder still has the string of key 1, so the failed call must also clear it.
    EXPECT_FALSE(DataObjectGetChild(object, 3, holder));  // a number
    EXPECT_FALSE(holder);
    EXPECT_FALSE(DataObjectGetChild(object, 2, holder));  // not a string
    EXPECT_FALSE(holder);

    CVorPtr<IVorDataObject> child;
    EXPECT_TRUE(DataObjectGetChildRaw(object, 2, child));
    int32_t value = 0;
    EXPECT_TRUE(child->GetInt32(1, &value));
    EXPECT_EQ(value, 9);
    // The raw variant also refuses an object of the wrong kind, here a string asked for as a data
    // object, and clears child.
    EXPECT_FALSE(DataObjectGetChildRaw(object, 1, child));
    EXPECT_FALSE(child);
    EXPECT_TRUE(DataObjectGetChildStringRaw(object, 1, holder));
    EXPECT_FALSE(DataObjectGetChildStringRaw(object, 99, holder));
    EXPECT_FALSE(holder);
}

TEST(CollectionHolder, ResetCreatesAConfiguredPersistableCollection) {
    CCollectionHolder holder;
    // Something left over from earlier use, which the reset has to release.
    holder.other.Attach(vxLib::CreateStringFromWide(u"own"));
    ASSERT_EQ(ResetCollectionHolder(holder), 0);
    EXPECT_FALSE(holder.other);
    ASSERT_TRUE(holder.collection);
    ASSERT_TRUE(holder.persist);
    EXPECT_FALSE(holder.collection->GetConvertOnGet());
    EXPECT_TRUE(holder.collection->GetCloneObjects());
    // Entries come back with their stored type only.
    ASSERT_TRUE(holder.collection->SetInt32(1, 5));
    // The stored 5 is not turned into text, because conversion on reading is off.
    CWideText text;
    EXPECT_EQ(DataObjectGetString(holder.collection, 1, text, kAbsent), VXDATA_E_READ);
    ReleaseCollectionHolder(holder);
    EXPECT_FALSE(holder.collection);
    EXPECT_FALSE(holder.persist);
}

}  // namespace
