/*
 * Checks CSettingsSession, which reads and writes typed values through one open key: Connect
 * first, then OpenKey, then the values, then Commit. The fixture's tests run against a real
 * settings daemon. The faults test puts CLyingManager in its place, whose keys answer with results
 * and sizes taken from a shared Lies record, so that contradictory answers can be tried. The
 * getters take as their last argument the result to return for an absent value, which keeps
 * absence apart from a bad value or a failing manager.
 */
#include <gtest/gtest.h>

#include <string>

#include "include/SettingsSession.h"
#include "include/SettingsUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "vxlib/tests/support/FakeObjects.h"

namespace {

constexpr HRESULT kAbsent = VXSESSION_E_ABSENT;

// Every test starts with a connected session and a key that OpenKey creates if need be, since the
// store is empty.
class SettingsSession : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        ASSERT_EQ(session.Connect(), 0);
        ASSERT_EQ(session.OpenKey(u"WMB\\SessionTest", true), 0);
    }
    // Declared before the session and so destroyed after it: the daemon is still running when the
    // session lets go of its key.
    CRealSettingsStore store;
    CSettingsSession session;
};

TEST_F(SettingsSession, TypedValuesRoundTripAfterCommit) {
    // Long enough that the getter's first call cannot take it, and outside ASCII so that a
    // narrowing conversion would show.
    const std::u16string longText(300, u'é');
    ASSERT_EQ(session.SetBool(u"Flag", true), 0);
    // The top bit is set, so a detour through a signed number or a check for negative values would
    // show.
    ASSERT_EQ(session.SetDword(u"Number", 0xFFFFFFFEu), 0);
    ASSERT_EQ(session.SetDword(u"Two", 2), 0);
    ASSERT_EQ(session.SetQword(u"Big", 0x0123456789ABCDEFull), 0);
    ASSERT_EQ(session.SetString(u"Text", u"value"), 0);
    ASSERT_EQ(session.SetString(u"Long", longText.c_str()), 0);
    ASSERT_EQ(session.SetString(u"Empty", u""), 0);
    ASSERT_EQ(session.Commit(), 0);

    // A second session reads the values, so they come from the store and not from anything the
    // writing session holds.
    CSettingsSession reader;
    ASSERT_EQ(reader.Connect(), 0);
    // Another case and extra backslashes at both ends still lead to the same key.
    ASSERT_EQ(reader.OpenKey(u"\\wmb\\sessiontest\\", false), 0);
    bool flag = false;
    DWORD number = 0;
    ULONGLONG big = 0;
    CWideText text;
    EXPECT_EQ(reader.GetBoolOrDefault(u"Flag", flag, kAbsent), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetDword(u"Number", number, kAbsent), 0);
    EXPECT_EQ(number, 0xFFFFFFFEu);
    EXPECT_EQ(reader.GetQword(u"Big", big, kAbsent), 0);
    EXPECT_EQ(big, 0x0123456789ABCDEFull);
    EXPECT_EQ(reader.GetString(u"Text", text, kAbsent), 0);
    EXPECT_EQ(std::u16string(text.get()), u"value");
    EXPECT_EQ(reader.GetString(u"Long", text, kAbsent), 0);  // through a second call
    EXPECT_EQ(std::u16string(text.get()), longText);

    // Values that are not what the getter reads; out stays as it was.
    flag = true;
    // A stored 2 is not taken for true; the getter reports a bad value and leaves the flag alone.
    EXPECT_EQ(reader.GetBoolOrDefault(u"Two", flag, kAbsent), VXSESSION_E_BADVALUE);
    EXPECT_TRUE(flag);
    EXPECT_EQ(reader.GetDword(u"Text", number, kAbsent), VXSESSION_E_BADVALUE);
    // A stored empty text is a bad value, not an absent one. Unlike the numbers, the text does not
    // keep its old content: it held the long string and is null afterwards.
    EXPECT_EQ(reader.GetString(u"Empty", text, kAbsent), VXSESSION_E_BADVALUE);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(reader.GetQword(u"Text", big, kAbsent), VXSESSION_E_BADVALUE);
}

TEST_F(SettingsSession, AbsenceGivesTheCallersResult) {
    DWORD number = 7;
    bool flag = true;
    ULONGLONG big = 7;
    CWideText text;
    CByteBuffer bytes;
    DWORD size = 9;
    // 0 and 1 are success codes. The getters hand back whatever the caller chose, so a caller can
    // treat absence as success.
    for (HRESULT whenAbsent : {kAbsent, HRESULT(0), HRESULT(1)}) {
        EXPECT_EQ(session.GetDword(u"Missing", number, whenAbsent), whenAbsent);
        EXPECT_EQ(session.GetBoolOrDefault(u"Missing", flag, whenAbsent), whenAbsent);
        EXPECT_EQ(session.GetQword(u"Missing", big, whenAbsent), whenAbsent);
        EXPECT_EQ(session.GetString(u"Missing", text, whenAbsent), whenAbsent);
        EXPECT_EQ(session.GetBinary(u"Missing", bytes, size, whenAbsent), whenAbsent);
    }
    EXPECT_EQ(number, 7u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(big, 7u);
    EXPECT_EQ(text, nullptr);
    // GetBinary resets the size even when the value is absent, from 9 to 0 here, while the number
    // getters leave their variables alone.
    EXPECT_EQ(size, 0u);
    // OpenKey has no argument for absence and returns the session's own code. The failed open also
    // drops the key opened in SetUp, so the next getter has no key to read from.
    EXPECT_EQ(session.OpenKey(u"WMB\\NoSuchKey", false), kAbsent);
    DWORD ignored = 0;
    EXPECT_EQ(session.GetDword(u"Missing", ignored, kAbsent), VXSESSION_E_NOMANAGER);  // no key
}

TEST_F(SettingsSession, DeleteValueToleratesAbsenceAndOtherTypes) {
    ASSERT_EQ(session.SetString(u"Text", u"x"), 0);
    ASSERT_EQ(session.SetDword(u"Number", 1), 0);
    ASSERT_EQ(session.Commit(), 0);
    // The second argument is the result for an absent value, as with the getters, except that 0
    // does not turn absence into success: the manager's own error comes through instead.
    EXPECT_EQ(session.DeleteValue(u"Missing", 1), 1);
    EXPECT_EQ(session.DeleteValue(u"Text", 1), 0);  // a string: probed, then deleted
    EXPECT_EQ(session.DeleteValue(u"Number", kAbsent), 0);
    EXPECT_EQ(session.DeleteValue(u"Missing", 0), VXSET_E_NOTFOUND);  // the manager's own
    ASSERT_EQ(session.Commit(), 0);
    CWideText text;
    EXPECT_EQ(session.GetString(u"Text", text, kAbsent), kAbsent);
}

TEST_F(SettingsSession, QwordOfAnotherSizeIsRefused) {
    ASSERT_EQ(session.OpenKey(u"WMB\\SessionTest", true), 0);
    CSettingsUtils utils;
    ASSERT_EQ(utils.Init(), S_OK);
    ASSERT_EQ(utils.OpenKey(u"WMB\\SessionTest", true), S_OK);
    // Four bytes where a qword needs eight. GetQword must refuse them and not pad them, while
    // GetBinary returns the same value whole.
    const BYTE four[] = {1, 2, 3, 4};
    ASSERT_EQ(utils.SetBinary(u"Four", four, 4), S_OK);
    ASSERT_EQ(utils.PutKey(false), S_OK);
    // Opened again after the other object's PutKey, so the session does not work with a key
    // fetched before the value was there.
    ASSERT_EQ(session.OpenKey(u"WMB\\SessionTest", false), 0);
    ULONGLONG big = 5;
    EXPECT_EQ(session.GetQword(u"Four", big, kAbsent), VXSESSION_E_BADVALUE);
    EXPECT_EQ(big, 5u);
    CByteBuffer bytes;
    DWORD size = 0;
    EXPECT_EQ(session.GetBinary(u"Four", bytes, size, kAbsent), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(bytes[3], 4);
}

// A manager whose key reports what a faulty store might.
struct Lies {
    // Results and sizes are set independently, so that pairs which contradict each other can be
    // made, such as success with a size that does not fit.
    HRESULT binaryResult = VOR_S_OK;
    DWORD binarySize = 0;
    HRESULT stringResult = VOR_S_OK;
    DWORD stringLength = 0;
    bool keyWithoutObject = false;
};

class CLyingKey final : public vxfake::CRefCounted<ISettingsKey> {
public:
    explicit CLyingKey(const Lies& lies) : m_lies(lies) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase ? this : nullptr);
    }
    HRESULT GetDword(const WCHAR*, DWORD*) override { return VXSET_E_NOTFOUND; }
    HRESULT PutDword(const WCHAR*, DWORD) override { return VOR_S_OK; }
    // Only the length is written, never the buffer. The answer is the same on every call, so a
    // caller that enlarges its buffer and asks again is told the same thing once more.
    HRESULT GetString(const WCHAR*, WCHAR*, DWORD* length) override {
        *length = m_lies.stringLength;
        return m_lies.stringResult;
    }
    HRESULT PutString(const WCHAR*, const WCHAR*) override { return VOR_S_OK; }
    HRESULT GetBinary(const WCHAR*, BYTE*, DWORD* size) override {
        *size = m_lies.binarySize;
        return m_lies.binaryResult;
    }
    HRESULT PutBinary(const WCHAR*, const BYTE*, DWORD) override { return VOR_S_OK; }
    HRESULT DeleteValue(const WCHAR*) override { return VOR_S_OK; }
    HRESULT EnumValues(ISettingsList**) override { return VOR_E_NOTIMPL; }
    HRESULT GetStringA(const char*, char*, DWORD*) override { return VOR_E_NOTIMPL; }
    HRESULT PutStringA(const char*, const char*) override { return VOR_E_NOTIMPL; }

private:
    // A reference, not a copy: assigning new lies changes the answers of a key that is already
    // open.
    const Lies& m_lies;
};

class CLyingManager final : public vxfake::CRefCounted<ISettingsManager> {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase || iid == IID_ISettingsManager ? this : nullptr);
    }
    // Shares GetKey's path, so keyWithoutObject affects opening and creating alike, and only the
    // session's error code tells them apart.
    HRESULT CreateKey(const WCHAR*, ISettingsKey** key) override { return GetKey(nullptr, key); }
    HRESULT GetKey(const WCHAR*, ISettingsKey** key) override {
        *key = s_lies.keyWithoutObject ? nullptr : new CLyingKey(s_lies);
        return VOR_S_OK;
    }
    HRESULT PutKey(ISettingsKey*) override { return VOR_S_OK; }
    HRESULT EnumSubKeys(const WCHAR*, ISettingsList**) override { return VOR_E_NOTIMPL; }
    HRESULT DeleteKey(const WCHAR*) override { return VOR_E_NOTIMPL; }
    HRESULT OpenFile(const WCHAR*, DWORD, DWORD) override { return VOR_E_NOTIMPL; }
    HRESULT SaveFile() override { return VOR_E_NOTIMPL; }

    static inline Lies s_lies;
    // Static because the source is a plain function with no object to carry the setting.
    static inline bool s_withoutObject = false;
    // Reports success even when it hands out null, so the session has to check the pointer as well
    // as the result.
    static HRESULT Source(ISettingsManager** out) {
        *out = s_withoutObject ? nullptr : new CLyingManager;
        return VOR_S_OK;
    }
};

TEST(SettingsSessionFaults, InconsistentManagerAnswersAreRefused) {
    CSettingsManagerRef::SetSource(&CLyingManager::Source);
    Lies& lies = CLyingManager::s_lies;
    CSettingsSession session;
    CLyingManager::s_withoutObject = true;
    EXPECT_EQ(session.Connect(), VXSESSION_E_NOMANAGER);
    CLyingManager::s_withoutObject = false;
    ASSERT_EQ(session.Connect(), 0);
    lies.keyWithoutObject = true;
    EXPECT_EQ(session.OpenKey(u"k", false), VXSESSION_E_GETKEY);
    EXPECT_EQ(session.OpenKey(u"k", true), VXSESSION_E_CREATEKEY);
    lies.keyWithoutObject = false;
    ASSERT_EQ(session.OpenKey(u"k", false), 0);

    // Each row gives one answer and the result expected from GetBinary and GetString. "Too small"
    // with size 10 is repeated after the buffer has grown, so it ends as a size error and not as
    // an endless retry. A length of 0x80000000 characters of two bytes would need 4 GiB, more than
    // a DWORD can count, and is refused as too long.
    const struct {
        HRESULT result;
        DWORD size;
        HRESULT binary;
        HRESULT string;
    } cases[] = {
        {VXSET_E_BUFFERTOOSMALL, 10, VXSESSION_E_BINARYSIZE, VXSESSION_E_STRINGLENGTH},
        {VOR_S_OK, 1000, VXSESSION_E_BINARYSIZE, VXSESSION_E_STRINGLENGTH},
        {VOR_S_OK, 0, VXSESSION_E_BADVALUE, VXSESSION_E_BADVALUE},
        {VXSET_E_WRONGTYPE2, 0, VXSESSION_E_BADVALUE, VXSESSION_E_BADVALUE},
        {VXSET_E_BUFFERTOOSMALL, 0x80000000u, E_OUTOFMEMORY, VXSESSION_E_TOOLONG},
        {E_ACCESSDENIED, 0, E_ACCESSDENIED, E_ACCESSDENIED},
    };
    for (const auto& c : cases) {
        // The session keeps the key it opened above; it sees each new row through the key's
        // reference to this record.
        lies = Lies{c.result, c.size, c.result, c.size, false};
        CByteBuffer bytes;
        DWORD size = 0;
        CWideText text;
        if (c.binary != E_OUTOFMEMORY) {  // an allocation of 2 GiB may succeed
            EXPECT_EQ(session.GetBinary(u"v", bytes, size, kAbsent), c.binary) << c.size;
        }
        EXPECT_EQ(session.GetString(u"v", text, kAbsent), c.string) << c.size;
        // No failure may leave a buffer behind that a caller could take for data.
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(text, nullptr);
    }
    // The source is shared by the whole process, so it must not outlast this test.
    CSettingsManagerRef::SetSource(nullptr);
}

}  // namespace
