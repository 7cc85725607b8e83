/*
 * Checks strings, variants and safe arrays of the automation library through their reference
 * counts, lengths and result codes. The tests free what they allocate, since strings, copied
 * variants and arrays own memory or references. Ownership is followed by counting references on a
 * stack object and by comparing the string pointers of a copy and its source.
 */
#include <gtest/gtest.h>

#include "platform/oleaut/OleAuto.h"

namespace {

// Release only counts and deletes nothing, so the object can live on the stack and its count can
// be read after the last variant lets go.
struct CountingObject : IUnknown {
    ULONG refs = 1;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

}  // namespace

TEST(Oleaut, BstrKeepsItsByteLengthAndTerminator) {
    BSTR text = SysAllocString(u"abc");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(SysStringByteLen(text), 6u);
    EXPECT_EQ(text[3], u'\0');
    SysFreeString(text);
    // Three bytes are one and a half characters; the byte length must come back as 3, not rounded.
    BSTR odd = SysAllocStringByteLen("xyz", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    SysFreeString(odd);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
}

TEST(Oleaut, VariantCopyIsDeepAndClearReleases) {
    CountingObject object;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = &object;
    // The variant needs a reference of its own: the count goes from 1 to 2 here, to 3 with the
    // copy, and back to 1 after both clears.
    object.AddRef();
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &source), S_OK);
    EXPECT_EQ(object.refs, 3u);
    VariantClear(&copy);
    VariantClear(&source);
    EXPECT_EQ(object.refs, 1u);

    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"hi");
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 2u);
    VariantClear(&copy);
    VariantClear(&text);
}

TEST(Oleaut, VariantCopyIndFollowsReferences) {
    VARIANT inner;
    VariantInit(&inner);
    inner.vt = VT_I4;
    inner.lVal = 42;
    VARIANT byref;
    VariantInit(&byref);
    byref.vt = VT_BYREF | VT_VARIANT;
    byref.pvarVal = &inner;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantCopyInd(&out, &byref), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 42);
    LONG value = 7;
    byref.vt = VT_BYREF | VT_I4;
    byref.byref = &value;
    ASSERT_EQ(VariantCopyInd(&out, &byref), S_OK);
    EXPECT_EQ(out.lVal, 7);
}

TEST(Oleaut, SafeArrayBoundsLocksAndElements) {
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(SafeArrayGetDim(array), 1u);
    LONG bound = -1;
    EXPECT_EQ(SafeArrayGetUBound(array, 1, &bound), S_OK);
    EXPECT_EQ(bound, 1);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_BSTR;
    element.bstrVal = SysAllocString(u"x");
    LONG index = 1;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &element), S_OK);
    // Two elements from 0 end at index 1, so 2 is refused until the array is resized to three.
    index = 2;
    EXPECT_EQ(SafeArrayPutElement(array, &index, &element), DISP_E_BADINDEX);
    SAFEARRAYBOUND grown{3, 0};
    EXPECT_EQ(SafeArrayRedim(array, &grown), S_OK);
    EXPECT_EQ(SafeArrayPutElement(array, &index, &element), S_OK);
    VARIANT out;
    VariantInit(&out);
    EXPECT_EQ(SafeArrayGetElement(array, &index, &out), S_OK);
    EXPECT_EQ(SysStringLen(out.bstrVal), 1u);
    VariantClear(&out);
    VariantClear(&element);
    EXPECT_EQ(SafeArrayLock(array), S_OK);
    // A locked array refuses to be destroyed and stays alive, so it is unlocked and destroyed
    // again below.
    EXPECT_EQ(SafeArrayDestroy(array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnlock(array), S_OK);
    EXPECT_EQ(SafeArrayUnlock(array), E_UNEXPECTED);
    EXPECT_EQ(SafeArrayDestroy(array), S_OK);

    SAFEARRAYBOUND two[2] = {{2, 0}, {3, 0}};
    SAFEARRAY* matrix = SafeArrayCreate(VT_UI1, 2, two);
    ASSERT_NE(matrix, nullptr);
    EXPECT_EQ(SafeArrayGetDim(matrix), 2u);
    EXPECT_EQ(SafeArrayDestroy(matrix), S_OK);
}
