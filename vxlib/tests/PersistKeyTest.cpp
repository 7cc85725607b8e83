/*
 * Runs the CPersist read and write functions against an in-memory settings key and checks what
 * reaches the key as well as what comes back. CFakeKey keeps DWORDs in one map and byte strings in
 * another, and its text and binary getters share one size-query routine. The tests pass a null
 * registry argument and the fake as the settings key, write a value, in places look into the maps,
 * then read it into a fresh variable. Looking at the stored form matters because a matching pair
 * of wrong conversions would still round-trip.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <vector>

#include "platform/text/Utf.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

using vxLib::CVorPtr;
namespace CPersist = vxLib::CPersist;

namespace {

// A settings key in memory with the manager's size-query answers.
class CFakeKey : public ISettingsKey {
public:
    // Texts and binaries both land here as raw bytes, with no type tag and no terminator. A value
    // must therefore be read with the getter that matches its put: bytes from PutStringA are
    // single characters, those from PutString are UTF-16 pairs.
    std::map<std::u16string, std::vector<uint8_t>> values;
    std::map<std::u16string, DWORD> dwords;

    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    // The count is constant because the tests keep the key on the stack, so no Release may ever
    // destroy it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetDword(const WCHAR* name, DWORD* value) override {
        // A name that was never put gives VXSET_E_NOTFOUND and leaves the output untouched.
        auto it = dwords.find(name);
        if (it == dwords.end())
            return VXSET_E_NOTFOUND;
        *value = it->second;
        return VOR_S_OK;
    }
    HRESULT PutDword(const WCHAR* name, DWORD value) override {
        dwords[name] = value;
        return VOR_S_OK;
    }
    HRESULT GetString(const WCHAR* name, WCHAR* buffer, DWORD* length) override {
        return GetBytes(name, reinterpret_cast<uint8_t*>(buffer), length, 2);
    }
    HRESULT PutString(const WCHAR* name, const WCHAR* text) override {
        auto& v = values[name];
        // The length is measured up to the terminator, which is left out of the stored bytes:
        // u"wide" becomes 8 bytes. GetBytes adds the terminator again on the way out.
        v.assign(reinterpret_cast<const uint8_t*>(text),
                 reinterpret_cast<const uint8_t*>(text + std::char_traits<char16_t>::length(text)));
        return VOR_S_OK;
    }
    HRESULT GetBinary(const WCHAR* name, BYTE* buffer, DWORD* size) override {
        return GetBytes(name, buffer, size, 0);
    }
    HRESULT PutBinary(const WCHAR* name, const BYTE* data, DWORD size) override {
        values[name].assign(data, data + size);
        return VOR_S_OK;
    }
    HRESULT DeleteValue(const WCHAR*) override { return E_NOTIMPL; }
    HRESULT EnumValues(ISettingsList**) override { return E_NOTIMPL; }
    HRESULT GetStringA(const char* name, char* buffer, DWORD* length) override {
        // Narrow names are converted to UTF-16 first, so both families of methods address the same
        // map entries.
        return GetBytes(*Utf8ToUtf16(name), reinterpret_cast<uint8_t*>(buffer), length, 1);
    }
    HRESULT PutStringA(const char* name, const char* text) override {
        values[*Utf8ToUtf16(name)].assign(text, text + std::strlen(text));
        return VOR_S_OK;
    }

private:
    // Texts (unit 1 or 2) count characters and want room for a terminator.
    HRESULT GetBytes(const std::u16string& name, uint8_t* buffer, DWORD* length, DWORD unit) {
        auto it = values.find(name);
        if (it == values.end())
            return VXSET_E_NOTFOUND;
        // Unit 0 marks a binary, whose length is counted in bytes; it is replaced by 1 here only
        // to keep the division valid.
        DWORD count = DWORD(it->second.size() / (unit ? unit : 1));
        // An empty value succeeds at once, even with a null buffer, and writes no terminator. A
        // caller has to go by the returned length 0 and not look into its buffer.
        if (count == 0) {
            *length = 0;
            return VOR_S_OK;
        }
        // For u"wide" the stored 8 bytes make a count of 4 and need room for 5. Both the size
        // answer and the final length say 4, so a caller has to add one itself before it
        // allocates. A binary of 3 bytes needs just 3.
        DWORD room = unit ? count + 1 : count;
        if (!buffer || *length < room) {
            *length = count;
            return VXSET_E_BUFFERTOOSMALL;
        }
        std::memcpy(buffer, it->second.data(), it->second.size());
        if (unit)
            std::memset(buffer + it->second.size(), 0, unit);
        *length = count;
        return VOR_S_OK;
    }
};

}  // namespace

TEST(PersistToKey, ValuesTravelByTheirSettingsTypes) {
    CFakeKey key;
    EXPECT_TRUE(CPersist::Write(int8_t(-2), u"i8", true, nullptr, true, &key));
    // The narrow signed value is sign-extended to 32 bits: int8_t -2 is stored as 0xFFFFFFFE, not
    // as 0x000000FE.
    EXPECT_EQ(key.dwords[u"i8"], 0xFFFFFFFEu);
    EXPECT_TRUE(CPersist::Write(true, u"b", true, nullptr, true, &key));
    EXPECT_TRUE(
        CPersist::Write(uint64_t(0x0102030405060708ull), u"u64", true, nullptr, true, &key));
    // A 64-bit number does not fit a DWORD, so it travels as eight bytes in the other map.
    EXPECT_EQ(key.values[u"u64"].size(), 8u);
    const GUID guid = MakeGuid("{01020304-0506-0708-090A-0B0C0D0E0F10}");
    EXPECT_TRUE(CPersist::Write(guid, u"guid", true, nullptr, true, &key));
    EXPECT_TRUE(CPersist::Write(std::string("narrow"), u"a", true, nullptr, true, &key));
    EXPECT_TRUE(CPersist::Write(std::u16string(u"wide"), u"w", true, nullptr, true, &key));
    EXPECT_TRUE(CPersist::Write(std::u16string(), u"empty", true, nullptr, true, &key));
    // Without the flags the key is not used.
    EXPECT_FALSE(CPersist::Write(LONG(1), u"x", false, nullptr, true, &key));
    // Each of the two flags is switched off alone, here and in the call before, and either one is
    // enough to make Write report false.
    EXPECT_FALSE(CPersist::Write(LONG(1), u"x", true, nullptr, false, &key));

    int8_t i8 = 0;
    bool b = false;
    uint64_t u64 = 0;
    GUID back{};
    std::string narrow;
    // Both wide strings start as u"x", so a Read that returned true without assigning would be
    // noticed, above all for the empty text.
    std::u16string wide = u"x";
    std::u16string empty = u"x";
    EXPECT_TRUE(CPersist::Read(i8, u"i8", true, nullptr, true, &key));
    EXPECT_EQ(i8, -2);
    EXPECT_TRUE(CPersist::Read(b, u"b", true, nullptr, true, &key));
    EXPECT_TRUE(b);
    EXPECT_TRUE(CPersist::Read(u64, u"u64", true, nullptr, true, &key));
    EXPECT_EQ(u64, 0x0102030405060708ull);
    EXPECT_TRUE(CPersist::Read(back, u"guid", true, nullptr, true, &key));
    EXPECT_EQ(back, guid);
    EXPECT_TRUE(CPersist::Read(narrow, u"a", true, nullptr, true, &key));
    EXPECT_EQ(narrow, "narrow");
    EXPECT_TRUE(CPersist::Read(wide, u"w", true, nullptr, true, &key));
    EXPECT_EQ(wide, u"wide");
    // An empty text reads back as empty.
    EXPECT_TRUE(CPersist::Read(empty, u"empty", true, nullptr, true, &key));
    EXPECT_EQ(empty, u"");
    LONG missing = 0;
    EXPECT_FALSE(CPersist::Read(missing, u"missing", true, nullptr, true, &key));
}

TEST(PersistToKey, VariantsHoldTheirWholeRecordAndObjectsTheirSave) {
    CFakeKey key;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 5;
    ASSERT_TRUE(CPersist::Write(value, u"v", true, nullptr, true, &key));
    // The record is compared byte for byte, so a change to the saved layout fails here even if
    // Write and Read still agree with each other.
    EXPECT_EQ(key.values[u"v"], (std::vector<uint8_t>{0x0B, 6, 0, 0, 0, 3, 0, 5, 0, 0, 0}));
    VARIANT back;
    VariantInit(&back);
    ASSERT_TRUE(CPersist::Read(back, u"v", true, nullptr, true, &key));
    EXPECT_EQ(back.vt, VT_I4);
    EXPECT_EQ(back.lVal, 5);

    CVorPtr<IVorDataObject> data;
    data.Attach(vxLib::CreateKeyValueCollection());
    data->SetStringW(3, u"three");
    ASSERT_TRUE(CPersist::Write(data.Get(), u"o", true, nullptr, true, &key));
    // Loading goes into a second, newly created collection, so the entry under 3 can only come
    // from the saved bytes. The check covers its type, not its text.
    CVorPtr<IVorDataObject> loaded;
    loaded.Attach(vxLib::CreateKeyValueCollection());
    ASSERT_TRUE(CPersist::Read(loaded.Get(), u"o", true, nullptr, true, &key));
    EXPECT_EQ(loaded->GetType(3), VorTypeStringW);

    vxLib::CMemoryBuffer bytes;
    bytes.SetData(vxLib::CMemoryBuffer::New, "abc", 3);
    ASSERT_TRUE(CPersist::Write(bytes, u"m", true, nullptr, true, &key));
    vxLib::CMemoryBuffer readBack;
    ASSERT_TRUE(CPersist::Read(readBack, u"m", true, nullptr, true, &key));
    // The size is asserted first because the memcmp below reads three bytes from the buffer.
    ASSERT_EQ(readBack.GetSize(), 3u);
    EXPECT_EQ(std::memcmp(readBack.GetData(), "abc", 3), 0);
}
