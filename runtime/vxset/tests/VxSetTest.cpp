// The settings module against a settings daemon of the test's own, across
// real processes (vxset_peer). Waits end on events with a deadline, never on
// a sleep.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/ModuleLoader.h"
#include "include/SettingsUtils.h"
#include "include/VorBaseImpl.h"
#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/tests/support/FaultInjection.h"
#include "platform/tests/support/StillClock.h"
#include "platform/text/Utf.h"
#include "platform/clock/Clock.h"
#include "platform/settings_client/SettingsClient.h"
#include "runtime/vxset/tests/VxSetHarness.h"
#include "vxlib/Include/VorValueObjects.h"

namespace {

using vxsettest::CreateVxSetObject;

// Set once by SetUpTestSuite and null before that, when CreateVxSetObject answers null instead of
// an object. It stands outside the fixture so that ModuleSource, a plain function with no fixture
// at hand, can reach it.
PFN_GetFactory g_getFactory = nullptr;

// Owns one reference to a module object and releases it at the end of its scope. Code that assigns
// p directly hands its reference over: no AddRef is made, and whatever p held before is not
// released, so Reset must come first when it is not null. A Ref is not to be copied, since both
// copies would release the same reference.
template <class T>
struct Ref {
    T* p = nullptr;
    ~Ref() { Reset(); }
    // Clearing p keeps the destructor from releasing again after an explicit Reset, and lets a Ref
    // be reset any number of times.
    void Reset() {
        if (p) {
            p->Release();
        }
        p = nullptr;
    }
    // Makes &ref an out parameter. The held reference is released before the call runs, so one Ref
    // can serve several calls in a row, and after a failed call it no longer holds the earlier
    // object.
    T** operator&() {
        Reset();
        return &p;
    }
    T* operator->() const { return p; }
    // Lets a Ref be passed where a plain pointer is wanted, as in PutKey(key), without giving up
    // its reference.
    operator T*() const { return p; }
};

// Gives a new reference that the caller must release, or null when the interface is refused. The
// pointer travels as void*, so iid has to be the identifier of T itself; nothing here would notice
// a mismatch.
template <class T, class From>
T* Ask(From* from, REFIID iid) {
    void* out = nullptr;
    return SUCCEEDED(from->QueryInterface(iid, &out)) ? static_cast<T*>(out) : nullptr;
}

// A callback that runs a function for each change and counts the changes.
class CCallback final : public ISettingsChangeCallback {
public:
    // Set this before subscribing: OnSettingsChanged reads it without taking m_lock. It may stay
    // empty.
    std::function<void(const std::u16string&)> onChange;

    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
        return AnswerQuery(out, known ? this : nullptr);
    }
    // The count never frees anything, as the callbacks live on the tests' stacks. It is kept only
    // so that a test can see through Refs whether the module has let go.
    ULONG AddRef() override { return ULONG(++m_refs); }
    ULONG Release() override { return ULONG(--m_refs); }
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override {
        if (onChange) {
            onChange(keyPath);
        }
        // The path is recorded only after onChange has returned, so a WaitFor that succeeds also
        // means that the function has finished for that change. The function itself runs outside
        // the lock and may take as long as it needs.
        std::lock_guard guard(m_lock);
        m_paths.emplace_back(keyPath);
        m_changed.notify_all();
        return VOR_S_OK;
    }
    // Counts the changes since the callback was made, not since this call, so one that arrived
    // before the wait is not missed. False means that the deadline passed first.
    bool WaitFor(size_t count) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::milliseconds(vxsettest::kDeadlineMs),
                                  [&] { return m_paths.size() >= count; });
    }
    // Returns a copy, because a notification may still add to the vector once the lock is
    // released.
    std::vector<std::u16string> Paths() {
        std::lock_guard guard(m_lock);
        return m_paths;
    }
    int Refs() const { return m_refs; }

private:
    // Starts at one for the test that owns the object, so one is also the value to expect when the
    // module holds no reference.
    std::atomic<int> m_refs{1};
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::u16string> m_paths;
};

// One daemon and one store serve the whole suite, while each test gets a new manager object. What
// a test stores stays for those after it, which is why the tests work under key paths of their
// own; a new test needs a path no other one uses.
class VxSet : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* root = std::getenv("VX_ROOT");
        // A store of this process's own, which test processes run side by
        // side do not share, and nothing left from an earlier run.
        const std::string folder =
            std::string(root ? root : "/tmp") + "/vxset-" + std::to_string(getpid());
        std::filesystem::remove_all(folder);
        s_folder = folder;
        s_daemon = new vxsettest::CDaemon;
        // The daemon comes before anything that talks to it: Start also sets the environment
        // variable through which the module's clients and the peer processes find its socket.
        ASSERT_TRUE(s_daemon->Start(VX_BIN_DIR, folder));
        g_getFactory = vxsettest::LoadVxSet(VX_BIN_DIR);
        ASSERT_NE(g_getFactory, nullptr);
    }
    static void TearDownTestSuite() {
        // The destructor stops the daemon and waits for its end, so nothing writes to the folder
        // any more when it is removed below.
        delete s_daemon;
        s_daemon = nullptr;
        std::error_code ignored;
        std::filesystem::remove_all(s_folder, ignored);
    }
    void SetUp() override {
        // The fixture object is new for each test, so p is null here and the direct assignment
        // loses no reference. Ref releases the manager together with the fixture.
        manager.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsManager,
                                                        IID_ISettingsManager);
        ASSERT_NE(manager.p, nullptr);
    }

    // Runs the peer (as root, or as the user of that uid) to its end and
    // gives its first line.
    std::string RunPeer(std::vector<std::string> args, const passwd* user = nullptr) {
        vxsettest::CChild peer;
        // The peer expects the module's folder as its first argument, ahead of the command.
        args.insert(args.begin(), VX_BIN_DIR);
        EXPECT_TRUE(peer.Start(std::string(VX_BIN_DIR) + "/vxset_peer", args,
                               user ? user->pw_uid : 0, user ? user->pw_gid : 0));
        // Read before Wait, which closes the pipe. A peer that prints nothing yields an empty
        // line, so the caller's comparison fails; the exit status is not looked at, as the line
        // already carries the result.
        std::string line = peer.ReadLine();
        peer.Wait();
        return line;
    }

    static vxsettest::CDaemon* s_daemon;
    static std::string s_folder;
    Ref<ISettingsManager> manager;
};

vxsettest::CDaemon* VxSet::s_daemon = nullptr;
std::string VxSet::s_folder;

// Writes one value of each kind through a key object, stores them with PutKey, then reads them
// back through a second key object. That way the reads come from the store and not from the first
// object's pending changes.
TEST_F(VxSet, TypedValuesRoundTripWithTheManagersCodes) {
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\types", &key), VOR_S_OK);
    // The top bit is set, so a value that went through a signed or narrower type on its way would
    // not compare equal below.
    EXPECT_EQ(key->PutDword(u"Number", 0xFEDCBA98u), VOR_S_OK);
    EXPECT_EQ(key->PutString(u"Text", u"h\u00e9llo"), VOR_S_OK);
    EXPECT_EQ(key->PutString(u"Empty", u""), VOR_S_OK);
    const BYTE bytes[] = {0, 1, 2, 0xFF};
    EXPECT_EQ(key->PutBinary(u"Bytes", bytes, sizeof(bytes)), VOR_S_OK);
    Ref<ISettingsKeyQword> quad;
    quad.p = Ask<ISettingsKeyQword>(key.p, IID_ISettingsKeyQword);
    ASSERT_NE(quad.p, nullptr);
    // The low half comes first: 0x89ABCDEF low and 0x01234567 high must read back as
    // 0x0123456789ABCDEF.
    EXPECT_EQ(quad->PutQword(u"Quad", 0x89ABCDEFu, 0x01234567u), VOR_S_OK);
    // A quad word kept as eight bytes, as the client's session helper writes it.
    const BYTE eight[] = {1, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(key->PutBinary(u"QuadBytes", eight, sizeof(eight)), VOR_S_OK);
    EXPECT_EQ(key->PutStringA("Narrow", "abc"), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);

    // A fresh key object reads what the store holds.
    ASSERT_EQ(manager->GetKey(u"\\kx\\TYPES\\", &key), VOR_S_OK);
    DWORD number = 0;
    // Written as "Number" and read as "number": value names match regardless of case, as the key
    // path above does, which also tolerates separators at both ends.
    EXPECT_EQ(key->GetDword(u"number", &number), VOR_S_OK);
    EXPECT_EQ(number, 0xFEDCBA98u);

    // Text: no buffer and a short one answer the length needed; an empty value
    // needs no buffer.
    DWORD length = 0;
    // The length reported is in characters without the terminator, 5 for this text, with the
    // accented letter counting as one.
    EXPECT_EQ(key->GetString(u"Text", nullptr, &length), VXSET_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 5u);
    WCHAR text[8] = {};
    // Five characters leave no room for the terminator, so a buffer of exactly the reported length
    // is still too short. Six is enough, and the length then comes back as 5. A caller has to
    // allocate the reported length plus one.
    length = 5;
    EXPECT_EQ(key->GetString(u"Text", text, &length), VXSET_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 5u);
    length = 6;
    EXPECT_EQ(key->GetString(u"Text", text, &length), VOR_S_OK);
    EXPECT_EQ(std::u16string(text), u"h\u00e9llo");
    EXPECT_EQ(length, 5u);
    length = 0;
    EXPECT_EQ(key->GetString(u"Empty", nullptr, &length), VOR_S_OK);
    EXPECT_EQ(length, 0u);
    char narrow[4] = {};
    length = 4;
    EXPECT_EQ(key->GetStringA("Narrow", narrow, &length), VOR_S_OK);
    EXPECT_STREQ(narrow, "abc");

    BYTE read[4] = {};
    length = 0;
    // Bytes have no terminator, so here the reported size is enough as it stands and goes straight
    // into the next call.
    EXPECT_EQ(key->GetBinary(u"Bytes", nullptr, &length), VXSET_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(key->GetBinary(u"Bytes", read, &length), VOR_S_OK);
    EXPECT_EQ(std::vector<BYTE>(read, read + 4), std::vector<BYTE>(bytes, bytes + 4));

    // quad still belongs to the key object that did the writing. It has to be asked for again from
    // the fresh key, or the reads below would not go through the new object. The Reset is needed
    // because assigning p releases nothing.
    quad.Reset();
    quad.p = Ask<ISettingsKeyQword>(key.p, IID_ISettingsKeyQword);
    ULONGLONG big = 0;
    EXPECT_EQ(quad->GetQword(u"Quad", &big), VOR_S_OK);
    EXPECT_EQ(big, 0x0123456789ABCDEFull);
    // The eight bytes are read lowest first: the leading 1 is bit 0 and the final 0x80 sets bit
    // 63, which gives 0x8000000000000001.
    EXPECT_EQ(quad->GetQword(u"QuadBytes", &big), VOR_S_OK);
    EXPECT_EQ(big, 0x8000000000000001ull);

    // Absent values and keys, and values of another type.
    EXPECT_EQ(key->GetDword(u"Missing", &number), VXSET_E_NOTFOUND);
    EXPECT_EQ(key->GetString(u"Missing", nullptr, &length), VXSET_E_NOTFOUND);
    EXPECT_EQ(quad->GetQword(u"Missing", &big), VXSET_E_NOTFOUND);
    EXPECT_EQ(key->GetDword(u"Text", &number), VXSET_E_WRONGTYPE);
    EXPECT_EQ(key->GetString(u"Number", nullptr, &length), VXSET_E_WRONGTYPE);
    // "Bytes" holds four bytes. Binary data passes for a quad word when it is eight bytes long, as
    // "QuadBytes" is; this value is refused as the wrong type.
    EXPECT_EQ(quad->GetQword(u"Bytes", &big), VXSET_E_WRONGTYPE);
    Ref<ISettingsKey> absent;
    EXPECT_EQ(manager->GetKey(u"KX\\types\\nothing", &absent), VXSET_E_NOTFOUND);
    EXPECT_EQ(absent.p, nullptr);
}

// Follows one value through two key objects on the same path. The writer sees its own pending
// change at once, while the reader sees the store alone, so what the reader finds changes only
// when a put is made.
TEST_F(VxSet, WritesAreSeenByTheirKeyAtOnceAndByOthersAfterThePut) {
    Ref<ISettingsKey> writer;
    ASSERT_EQ(manager->CreateKey(u"KX\\pending", &writer), VOR_S_OK);
    EXPECT_EQ(writer->PutDword(u"Value", 7), VOR_S_OK);
    DWORD value = 0;
    EXPECT_EQ(writer->GetDword(u"Value", &value), VOR_S_OK);
    EXPECT_EQ(value, 7u);

    Ref<ISettingsKey> reader;
    ASSERT_EQ(manager->GetKey(u"KX\\pending", &reader), VOR_S_OK);
    EXPECT_EQ(reader->GetDword(u"Value", &value), VXSET_E_NOTFOUND);
    // Any manager object of the process puts a key of another.
    Ref<ISettingsManager> other;
    other.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsManager,
                                                  IID_ISettingsManager);
    ASSERT_NE(other.p, nullptr);
    ASSERT_EQ(other->PutKey(writer), VOR_S_OK);
    // The reader was opened before the put and is not opened again, so a key object must look in
    // the store at each read and not keep what it found at first.
    EXPECT_EQ(reader->GetDword(u"Value", &value), VOR_S_OK);

    // A delete waits for the put the same way; deleting an absent value says so.
    EXPECT_EQ(writer->DeleteValue(u"Value"), VOR_S_OK);
    EXPECT_EQ(writer->GetDword(u"Value", &value), VXSET_E_NOTFOUND);
    EXPECT_EQ(reader->GetDword(u"Value", &value), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(writer), VOR_S_OK);
    EXPECT_EQ(reader->GetDword(u"Value", &value), VXSET_E_NOTFOUND);
    // The put has carried out the pending delete, so neither the key object nor the store has the
    // value any more, and a second delete has nothing to act on.
    EXPECT_EQ(writer->DeleteValue(u"Value"), VXSET_E_NOTFOUND);
}

TEST_F(VxSet, KeysAndValuesAreListedWithNamesAndTypes) {
    Ref<ISettingsKey> key;
    // Made in the reverse of the order expected below. Sub-keys are listed by name regardless of
    // case: alpha comes before Beta, where a comparison of raw character codes would put the
    // capital B first. CreateKey alone is enough for a key to be listed; these two are never put.
    for (const char16_t* path : {u"KX\\list\\Beta", u"KX\\list\\alpha"}) {
        ASSERT_EQ(manager->CreateKey(path, &key), VOR_S_OK);
    }
    ASSERT_EQ(manager->CreateKey(u"KX\\list", &key), VOR_S_OK);
    EXPECT_EQ(key->PutString(u"Name", u"x"), VOR_S_OK);
    EXPECT_EQ(key->PutDword(u"Count", 2), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    // Unput changes are listed by their own key: a value written again keeps
    // its place with its new type, a new one comes last.
    const BYTE one = 1;
    EXPECT_EQ(key->PutBinary(u"Blob", &one, 1), VOR_S_OK);
    EXPECT_EQ(key->PutString(u"Count", u"two"), VOR_S_OK);

    Ref<ISettingsList> list;
    ASSERT_EQ(manager->EnumSubKeys(u"KX\\list", &list), VOR_S_OK);
    DWORD count = 0;
    EXPECT_EQ(list->GetCount(&count), VOR_S_OK);
    ASSERT_EQ(count, 2u);
    WCHAR name[8] = {};
    DWORD length = 0;
    EXPECT_EQ(list->GetItemName(0, nullptr, &length), VXSET_E_BUFFERTOOSMALL);
    EXPECT_EQ(length, 5u);
    length = 8;
    EXPECT_EQ(list->GetItemName(0, name, &length), VOR_S_OK);
    EXPECT_EQ(std::u16string(name), u"alpha");
    // Two items have the indexes 0 and 1, so 2 is the first one past the end and is answered with
    // a code of its own.
    EXPECT_EQ(list->GetItemName(2, name, &length), VXSET_E_NOTFOUND);
    Ref<ISettingsKeyNameList> keyNames;
    keyNames.p = Ask<ISettingsKeyNameList>(list.p, IID_ISettingsKeyNameList);
    ASSERT_NE(keyNames.p, nullptr);
    Ref<IVorString> text;
    ASSERT_EQ(keyNames->GetItem(1, &text), VOR_S_OK);
    EXPECT_EQ(std::u16string(text->GetWide()), u"Beta");

    // Passing &list releases the sub-key list, but keyNames holds its own reference, so the
    // earlier list object lives on until the test ends.
    ASSERT_EQ(key->EnumValues(&list), VOR_S_OK);
    Ref<ISettingsValueNameList> valueNames;
    valueNames.p = Ask<ISettingsValueNameList>(list.p, IID_ISettingsValueNameList);
    ASSERT_NE(valueNames.p, nullptr);
    EXPECT_EQ(list->GetCount(&count), VOR_S_OK);
    ASSERT_EQ(count, 3u);
    const std::vector<std::pair<std::u16string, DWORD>> expected{
        {u"Name", VXSET_TYPE_STRING}, {u"Count", VXSET_TYPE_STRING}, {u"Blob", VXSET_TYPE_BINARY}};
    // The store holds Name and Count, in that order; the pending changes are Blob and then a new
    // Count. Merged, Count stays second but is now a string, and Blob follows as third. Passing
    // &text frees the previous name on each round.
    for (DWORD i = 0; i < count; ++i) {
        DWORD type = 0;
        ASSERT_EQ(valueNames->GetItem(i, &text, &type), VOR_S_OK);
        EXPECT_EQ(std::u16string(text->GetWide()), expected[i].first);
        EXPECT_EQ(type, expected[i].second);
    }
    EXPECT_EQ(manager->EnumSubKeys(u"KX\\nolist", &list), VXSET_E_NOTFOUND);
}

// Reads values as objects, writes those same objects back under other names, and checks the copies
// with the plain typed calls, so that an error shared by the object reader and writer would still
// show.
TEST_F(VxSet, ValueAndBlobObjects) {
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\objects", &key), VOR_S_OK);
    Ref<ISettingsKeyValues> values;
    values.p = Ask<ISettingsKeyValues>(key.p, IID_ISettingsKeyValues);
    ASSERT_NE(values.p, nullptr);
    EXPECT_EQ(key->PutString(u"Text", u"abc"), VOR_S_OK);
    const BYTE state[] = {9, 8, 7};
    EXPECT_EQ(key->PutBinary(u"UIState", state, sizeof(state)), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);

    Ref<IVorBase> value;
    // GetValue gives the general base interface; the caller asks the object for the interface that
    // fits its type, here IVorString for a text value.
    ASSERT_EQ(values->GetValue(u"Text", &value), VOR_S_OK);
    Ref<IVorString> text;
    text.p = Ask<IVorString>(value.p, IID_IVorString);
    ASSERT_NE(text.p, nullptr);
    EXPECT_EQ(std::u16string(text->GetWide()), u"abc");
    Ref<IVorMemory> blob;
    ASSERT_EQ(values->GetBlob(u"UIState", &blob), VOR_S_OK);
    ASSERT_EQ(blob->GetSize(), 3u);
    EXPECT_EQ(static_cast<const BYTE*>(blob->GetData())[2], 7);

    // Objects written back come out as the same values.
    EXPECT_EQ(values->PutValue(u"Copy", value), VOR_S_OK);
    EXPECT_EQ(values->PutBlob(u"CopyState", blob), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    WCHAR copy[4] = {};
    DWORD length = 4;
    EXPECT_EQ(key->GetString(u"Copy", copy, &length), VOR_S_OK);
    EXPECT_EQ(std::u16string(copy), u"abc");
    BYTE copyState[3] = {};
    length = 3;
    EXPECT_EQ(key->GetBinary(u"CopyState", copyState, &length), VOR_S_OK);
    EXPECT_EQ(copyState[0], 9);

    EXPECT_EQ(values->GetValue(u"Missing", &value), VXSET_E_NOTFOUND);
    EXPECT_EQ(values->GetBlob(u"Text", &blob), VXSET_E_WRONGTYPE);
}

// Deletes a key while a key object for it still holds an unstored write. The delete takes the
// sub-keys along, and a later put of that object brings the key back with its pending value.
TEST_F(VxSet, DeletedKeysAreAbsentAndAPutStoresItsKeyAgain) {
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\gone\\child", &key), VOR_S_OK);
    ASSERT_EQ(manager->CreateKey(u"KX\\gone", &key), VOR_S_OK);
    // Left pending on purpose: the store has not seen this value when the key is deleted, so the
    // read at the end can find it only if the key object kept it.
    EXPECT_EQ(key->PutDword(u"Kept", 1), VOR_S_OK);

    Ref<ISettingsManagerDeleteEx> deleteEx;
    deleteEx.p = Ask<ISettingsManagerDeleteEx>(manager.p, IID_ISettingsManagerDeleteEx);
    ASSERT_NE(deleteEx.p, nullptr);
    EXPECT_EQ(deleteEx->DeleteKeyEx(u"KX\\gone", true), VOR_S_OK);
    Ref<ISettingsKey> absent;
    EXPECT_EQ(manager->GetKey(u"KX\\gone\\child", &absent), VXSET_E_NOTFOUND);
    EXPECT_EQ(manager->DeleteKey(u"KX\\gone"), VXSET_E_NOTFOUND);
    // The root is never deleted by path.
    EXPECT_EQ(manager->DeleteKey(u"\\"), VOR_E_INVALIDARG);

    // The values a key object was given are not lost with the key under it.
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    // Opening the path succeeds again, which shows that the put made the key anew and did not fail
    // for want of it.
    ASSERT_EQ(manager->GetKey(u"KX\\gone", &absent), VOR_S_OK);
    DWORD kept = 0;
    EXPECT_EQ(absent->GetDword(u"Kept", &kept), VOR_S_OK);
    EXPECT_EQ(kept, 1u);
}

TEST_F(VxSet, AValuePutInOneProcessIsReadInAnother) {
    // The peer prints the result code of its last call in hex, so success is compared here as the
    // number behind VOR_S_OK, which is not zero.
    EXPECT_EQ(RunPeer({"put", "KX\\shared", "Number", "41"}), "status=0x00010000");
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->GetKey(u"KX\\shared", &key), VOR_S_OK);
    DWORD value = 0;
    EXPECT_EQ(key->GetDword(u"Number", &value), VOR_S_OK);
    EXPECT_EQ(value, 41u);

    EXPECT_EQ(key->PutDword(u"Number", 42), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    EXPECT_EQ(RunPeer({"get", "KX\\shared", "Number"}), "value=42");
    EXPECT_EQ(RunPeer({"get", "KX\\shared", "Other"}), "status=0x80000100");
}

// The daemon's rules reach a user's process as the manager's codes (the
// set-up creates the test user; CI runs as root, which may write anything).
TEST_F(VxSet, AnotherUserWritesItsOwnKeyAndIsRefusedTheMachines) {
    // The entry lies in the C library's static storage, where a later lookup may overwrite it. It
    // is used directly here and not kept beyond the test.
    const passwd* user = getpwnam("vxtest1");
    ASSERT_NE(user, nullptr) << "the test user vxtest1 is missing";
    // The daemon's socket lies in this folder. The peer runs as the other user and can reach the
    // socket only if others may pass through the folder.
    ASSERT_EQ(chmod(s_folder.c_str(), 0755), 0);
    const std::string own =
        "KX\\" + Utf16ToUtf8(vxplat::SidStringForUid(user->pw_uid)).value_or("");
    // The user's own key is the one named after its SID, so the same process succeeds here and is
    // refused on the next line, where only the path makes the difference.
    EXPECT_EQ(RunPeer({"put", own, "Notify", "1"}, user), "status=0x00010000");
    EXPECT_EQ(RunPeer({"put", "WMB\\Denied", "Value", "1"}, user), "status=0x80010204");
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->GetKey(Utf8ToUtf16(own).value_or(u"").c_str(), &key), VOR_S_OK);
    DWORD notify = 0;
    EXPECT_EQ(key->GetDword(u"Notify", &notify), VOR_S_OK);
    EXPECT_EQ(notify, 1u);
    // The refused write must not leave an empty key behind either.
    EXPECT_EQ(manager->GetKey(u"WMB\\Denied", &key), VXSET_E_NOTFOUND);
}

// The peer subscribes to the keys below a path with a trailing "*" and is told to end after two
// changes, one caused by a put and one by a delete.
TEST_F(VxSet, ASubscriptionInAnotherProcessFiresForANotifyingPut) {
    vxsettest::CChild peer;
    ASSERT_TRUE(peer.Start(std::string(VX_BIN_DIR) + "/vxset_peer",
                           {VX_BIN_DIR, "watch", "KX\\watched\\*", "2"}));
    // This line has to be read before the first change is made. The peer prints it once its
    // subscription stands; a put made earlier could go unnoticed, and the reads below would run
    // into their deadline.
    ASSERT_EQ(peer.ReadLine(), "ready");
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\watched\\acct1", &key), VOR_S_OK);
    EXPECT_EQ(key->PutDword(u"State", 1), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    EXPECT_EQ(peer.ReadLine(), "changed=KX\\watched\\acct1");
    EXPECT_EQ(manager->DeleteKey(u"KX\\watched\\acct1"), VOR_S_OK);
    EXPECT_EQ(peer.ReadLine(), "changed=KX\\watched\\acct1");
    // The exit status is zero only when the peer received both changes and went on to unsubscribe.
    EXPECT_EQ(peer.Wait(), 0);
}

// Shows that something does not happen without waiting for a fixed time: after the silent changes,
// a notifying put on a second key serves as a marker, and the test looks at the first callback
// once the marker's has fired.
TEST_F(VxSet, SilentPutsAndDeletesTellNobody) {
    Ref<ISettingsEvents> events;
    events.p = Ask<ISettingsEvents>(manager.p, IID_ISettingsEvents);
    ASSERT_NE(events.p, nullptr);
    CCallback quiet;
    CCallback marker;
    DWORD quietCookie = 0;
    DWORD markerCookie = 0;
    // Subscribed before the key is created, so this also shows that CreateKey itself tells nobody.
    ASSERT_EQ(events->Subscribe(u"KX\\quiet", 0, 0, &quiet, 0, &quietCookie), VOR_S_OK);
    ASSERT_EQ(events->Subscribe(u"KX\\marker", 0, 0, &marker, 0, &markerCookie), VOR_S_OK);

    Ref<ISettingsManagerPutEx> putEx;
    putEx.p = Ask<ISettingsManagerPutEx>(manager.p, IID_ISettingsManagerPutEx);
    Ref<ISettingsManagerDeleteEx> deleteEx;
    deleteEx.p = Ask<ISettingsManagerDeleteEx>(manager.p, IID_ISettingsManagerDeleteEx);
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\quiet", &key), VOR_S_OK);
    EXPECT_EQ(key->PutDword(u"Value", 1), VOR_S_OK);
    EXPECT_EQ(putEx->PutKeyEx(key, true), VOR_S_OK);
    EXPECT_EQ(deleteEx->DeleteKeyEx(u"KX\\quiet", true), VOR_S_OK);
    // Notifications come in order: once the marker's has come, a notification
    // of the silent changes would have come before it.
    Ref<ISettingsKey> markerKey;
    ASSERT_EQ(manager->CreateKey(u"KX\\marker", &markerKey), VOR_S_OK);
    // The marker key has no pending changes. A put that is not silent notifies all the same, and
    // the wait below depends on that.
    ASSERT_EQ(putEx->PutKeyEx(markerKey, false), VOR_S_OK);
    ASSERT_TRUE(marker.WaitFor(1));
    EXPECT_TRUE(quiet.Paths().empty());

    // Unsubscribed, the callback is let go.
    EXPECT_EQ(events->Unsubscribe(quietCookie), VOR_S_OK);
    EXPECT_EQ(events->Unsubscribe(markerCookie), VOR_S_OK);
    // Back to the test's own reference. The callbacks are stack objects, so the module must have
    // dropped them before the test returns.
    EXPECT_EQ(quiet.Refs(), 1);
    // A cookie is good for one Unsubscribe; used again it names no subscription.
    EXPECT_EQ(events->Unsubscribe(markerCookie), VXSET_E_NOTFOUND);
    // Zero stands for no subscription and is accepted, so a caller may pass a cookie it never
    // filled in.
    EXPECT_EQ(events->Unsubscribe(0), VOR_S_OK);
}

// Calls back into the manager from inside a notification. If the module delivered notifications in
// a way that blocked its own calls to the daemon, the put of "pong" would never complete and the
// wait on done would fail at its deadline.
TEST_F(VxSet, ACallbackMayWriteToTheStore) {
    Ref<ISettingsEvents> events;
    events.p = Ask<ISettingsEvents>(manager.p, IID_ISettingsEvents);
    ASSERT_NE(events.p, nullptr);
    // A plain pointer without a reference of its own. The fixture's manager outlives the
    // subscription, which is ended before the test returns.
    ISettingsManager* inside = manager.p;
    CCallback echo;
    CCallback done;
    // Each change of "ping" is answered by a notifying put of "pong".
    echo.onChange = [inside](const std::u16string&) {
        ISettingsKey* key = nullptr;
        if (inside->CreateKey(u"KX\\pong", &key) != VOR_S_OK) {
            return;
        }
        key->PutDword(u"Seen", 1);
        inside->PutKey(key);
        key->Release();
    };
    DWORD echoCookie = 0;
    DWORD doneCookie = 0;
    // Both subscriptions must stand before "ping" is put, because the answer can follow at once on
    // another thread.
    ASSERT_EQ(events->Subscribe(u"KX\\ping", 0, 0, &echo, 0, &echoCookie), VOR_S_OK);
    ASSERT_EQ(events->Subscribe(u"KX\\pong", 0, 0, &done, 0, &doneCookie), VOR_S_OK);
    Ref<ISettingsKey> key;
    ASSERT_EQ(manager->CreateKey(u"KX\\ping", &key), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    ASSERT_TRUE(done.WaitFor(1));
    // PutKey stores the changes before it notifies, so once done has fired the value "Seen" can be
    // read without further waiting.
    ASSERT_EQ(manager->GetKey(u"KX\\pong", &key), VOR_S_OK);
    DWORD seen = 0;
    EXPECT_EQ(key->GetDword(u"Seen", &seen), VOR_S_OK);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(events->Unsubscribe(echoCookie), VOR_S_OK);
    EXPECT_EQ(events->Unsubscribe(doneCookie), VOR_S_OK);
}

// Takes the file-backed object through its life: refused before it is open, created, written,
// saved, let go, and opened again by a second object. It also checks that the file and the
// daemon's store stay apart in both directions.
TEST_F(VxSet, TheFileBackedObjectKeepsAFileOfTheCallersOwn) {
    const char* root = std::getenv("VX_ROOT");
    const std::string folder =
        std::string(root ? root : "/tmp") + "/vxset-file-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // OpenFile takes a Windows path, so the host path has to be mapped first; an empty result
    // means that it could not be.
    const std::u16string file = HostPathToWindows(folder + "/ui.dat").windowsPath;
    ASSERT_FALSE(file.empty());

    Ref<ISettingsManager> store;
    store.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsFile,
                                                  IID_ISettingsManager);
    ASSERT_NE(store.p, nullptr);
    // Not open yet; opening never makes the file.
    Ref<ISettingsKey> key;
    EXPECT_EQ(store->GetKey(u"UI", &key), VXSET_E_NOTFOUND);
    EXPECT_EQ(store->OpenFile(file.c_str(), VXSET_FILE_OPEN, 0), VXSET_E_NOTFOUND);
    // A mode that is neither open nor create is rejected as a bad argument, and the object can
    // still be opened afterwards.
    EXPECT_EQ(store->OpenFile(file.c_str(), 5, 0), VOR_E_INVALIDARG);
    ASSERT_EQ(store->OpenFile(file.c_str(), VXSET_FILE_CREATE, 0), VOR_S_OK);
    // The file-backed object offers no change notifications and refuses the interface outright, so
    // callers have to be ready for a null here.
    EXPECT_EQ(Ask<ISettingsEvents>(store.p, IID_ISettingsEvents), nullptr);
    ASSERT_EQ(store->CreateKey(u"UI", &key), VOR_S_OK);
    EXPECT_EQ(key->PutDword(u"Width", 640), VOR_S_OK);
    ASSERT_EQ(store->PutKey(key), VOR_S_OK);
    // Two steps are needed: PutKey moves the key object's pending changes into the store, and
    // SaveFile writes that store out.
    EXPECT_EQ(store->SaveFile(), VOR_S_OK);
    // A key of the file is not put into the daemon's store.
    EXPECT_EQ(manager->PutKey(key), VOR_E_INVALIDARG);
    // The key goes as well as the store object, because a key shares ownership of the backend it
    // came from. A key still held would keep the first store alive while the file is opened again.
    key.Reset();
    store.Reset();

    store.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsFile,
                                                  IID_ISettingsManager);
    ASSERT_EQ(store->OpenFile(file.c_str(), VXSET_FILE_OPEN, 0), VOR_S_OK);
    ASSERT_EQ(store->GetKey(u"ui", &key), VOR_S_OK);
    DWORD width = 0;
    EXPECT_EQ(key->GetDword(u"Width", &width), VOR_S_OK);
    EXPECT_EQ(width, 640u);
    // The daemon's store never saw it.
    EXPECT_EQ(manager->GetKey(u"UI", &key), VXSET_E_NOTFOUND);
    // Saving belongs to the file-backed object. The manager over the daemon has the same method
    // but answers that it is not implemented.
    EXPECT_EQ(manager->SaveFile(), VOR_E_NOTIMPL);
    key.Reset();
    store.Reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The export writes the tree as a settings file the file-backed object opens,
// never a secret value, and never half a file over an earlier export.
TEST_F(VxSet, TheExportIsASettingsFileWithoutSecrets) {
    const std::string folder = s_folder + "/export";
    std::filesystem::create_directories(folder);
    const std::u16string file = HostPathToWindows(folder + "/KXSettings.dat").windowsPath;
    // The assertions here leave only the lambda, not the test: a failed put is recorded as a fatal
    // failure, yet the lines after the call still run.
    auto put = [&](const WCHAR* path, const WCHAR* name, const WCHAR* text) {
        Ref<ISettingsKey> key;
        ASSERT_EQ(manager->CreateKey(path, &key), VOR_S_OK);
        ASSERT_EQ(key->PutString(name, text), VOR_S_OK);
        ASSERT_EQ(manager->PutKey(key), VOR_S_OK);
    };
    put(u"Exported\\Urls", u"RTBURL", u"http://127.0.0.1/rtb");
    put(u"Exported\\Urls\\Deeper", u"Name", u"x");
    // Each of the two keys gets one value that must be held back and one that must be exported, so
    // leaving out a whole key would fail the test as surely as exporting the secret.
    put(u"KX\\OpenID", u"openid.mac_key", u"c2VjcmV0");
    put(u"KX\\OpenID", u"openid.assoc_handle", u"h1");
    put(u"Connections\\Proxy\\HTTPS", u"Password", u"hunter2");
    put(u"Connections\\Proxy\\HTTPS", u"User", u"ann");
    Ref<ISettingsKey> number;
    ASSERT_EQ(manager->CreateKey(u"Exported", &number), VOR_S_OK);
    ASSERT_EQ(number->PutDword(u"Count", 7), VOR_S_OK);
    ASSERT_EQ(manager->PutKey(number), VOR_S_OK);

    Ref<ISettingsExport> exporter;
    exporter.p = Ask<ISettingsExport>(manager.p, IID_ISettingsExport);
    ASSERT_NE(exporter.p, nullptr);
    // The empty path stands for the root, so this exports the whole tree.
    ASSERT_EQ(exporter->ExportTree(u"", file.c_str()), VOR_S_OK);

    Ref<ISettingsManager> exported;
    exported.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsFile,
                                                     IID_ISettingsManager);
    ASSERT_EQ(exported->OpenFile(file.c_str(), VXSET_FILE_OPEN, 0), VOR_S_OK);
    // Reads one text from the exported file. A missing key and a missing value give different
    // markers, because the checks below tell the two apart: a secret's key is present without the
    // value, while a key outside an exported branch is absent altogether.
    auto text = [&](const WCHAR* path, const WCHAR* name) {
        Ref<ISettingsKey> key;
        if (exported->GetKey(path, &key) != VOR_S_OK) {
            return std::u16string(u"<no key>");
        }
        WCHAR buffer[64] = {};
        DWORD length = 64;
        // On success length is the text's length without the terminator, so the string is built
        // from exactly those characters.
        return key->GetString(name, buffer, &length) == VOR_S_OK ? std::u16string(buffer, length)
                                                                 : std::u16string(u"<none>");
    };
    EXPECT_EQ(text(u"Exported\\Urls", u"RTBURL"), u"http://127.0.0.1/rtb");
    EXPECT_EQ(text(u"exported\\urls\\deeper", u"Name"), u"x");
    EXPECT_EQ(text(u"KX\\OpenID", u"openid.assoc_handle"), u"h1");
    EXPECT_EQ(text(u"Connections\\Proxy\\HTTPS", u"User"), u"ann");
    EXPECT_EQ(text(u"KX\\OpenID", u"openid.mac_key"), u"<none>");
    EXPECT_EQ(text(u"Connections\\Proxy\\HTTPS", u"Password"), u"<none>");
    Ref<ISettingsKey> counted;
    ASSERT_EQ(exported->GetKey(u"Exported", &counted), VOR_S_OK);
    DWORD count = 0;
    EXPECT_EQ(counted->GetDword(u"Count", &count), VOR_S_OK);
    EXPECT_EQ(count, 7u);
    // The key shares the file's store, so both are let go before the next export writes over the
    // same file.
    counted.Reset();
    exported.Reset();

    // A branch exports alone; one that cannot be made leaves the earlier file.
    const uintmax_t whole = std::filesystem::file_size(folder + "/KXSettings.dat");
    // A folder now stands under the name where the export builds its new file, and it is not
    // empty, so it cannot simply be replaced by a file. This makes the next export fail before it
    // touches the finished one.
    std::filesystem::create_directories(folder + "/KXSettings.dat.partial/blocked");
    EXPECT_NE(exporter->ExportTree(u"Exported", file.c_str()), VOR_S_OK);
    // A single branch holds less than the whole tree, so a file that had been replaced or cut
    // short would show by its size.
    EXPECT_EQ(std::filesystem::file_size(folder + "/KXSettings.dat"), whole);
    std::filesystem::remove_all(folder + "/KXSettings.dat.partial");
    ASSERT_EQ(exporter->ExportTree(u"Exported", file.c_str()), VOR_S_OK);
    exported.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsFile,
                                                     IID_ISettingsManager);
    ASSERT_EQ(exported->OpenFile(file.c_str(), VXSET_FILE_OPEN, 0), VOR_S_OK);
    // The branch keeps its full path inside the file: its keys are still found under "Exported"
    // and do not move up to the root.
    EXPECT_EQ(text(u"Exported\\Urls", u"RTBURL"), u"http://127.0.0.1/rtb");
    EXPECT_EQ(text(u"KX\\OpenID", u"openid.assoc_handle"), u"<no key>");
    // Only a file is replaced: a folder or a link of that name is refused.
    const std::u16string link = HostPathToWindows(folder + "/link.dat").windowsPath;
    std::filesystem::create_symlink(folder + "/KXSettings.dat", folder + "/link.dat");
    EXPECT_EQ(exporter->ExportTree(u"", link.c_str()), VOR_E_ACCESSDENIED);
    // The link itself must survive the refusal, not just the file it points to.
    EXPECT_TRUE(std::filesystem::is_symlink(folder + "/link.dat"));
    EXPECT_EQ(exporter->ExportTree(u"", HostPathToWindows(folder).windowsPath.c_str()),
              VOR_E_ACCESSDENIED);
}

// The client library's settings accessor over this module.
HRESULT ModuleSource(ISettingsManager** out) {
    *out = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsManager,
                                               IID_ISettingsManager);
    // Success is judged by the object alone, so whatever went wrong in the module comes out as
    // this one code.
    return *out ? VOR_S_OK : VOR_E_NOINTERFACE;
}

TEST_F(VxSet, TheSettingsAccessorWorksOverTheModule) {
    // From here on the accessor gets its manager from ModuleSource, and so works against the
    // suite's daemon.
    CSettingsManagerRef::SetSource(&ModuleSource);
    {
        CSettingsUtils utils;
        ASSERT_EQ(utils.Init(), S_OK);
        // The accessor answers in Windows codes, not the module's: 0x80070490 is ERROR_NOT_FOUND,
        // 1168 or 0x490, as an HRESULT. The second argument decides whether a missing key is
        // created, so the same path fails here and opens on the next line.
        EXPECT_EQ(utils.OpenKey(u"KX\\utils", false), HRESULT(0x80070490u));
        ASSERT_EQ(utils.OpenKey(u"KX\\utils", true), S_OK);
        EXPECT_EQ(utils.SetDword(u"Notify", 1), S_OK);
        EXPECT_EQ(utils.SetString(u"WinUserName", u"ann"), S_OK);
        EXPECT_EQ(utils.SetString(u"Empty", u""), S_OK);
        // The halves differ, 1 above and 2 below, so exchanging them on the way to PutQword would
        // read back as 0x200000001.
        EXPECT_EQ(utils.SetQword(u"Big", 0x100000002ull), S_OK);
        EXPECT_EQ(utils.PutKey(true), S_OK);
        // The accessor holds one open key at a time. The values above had to be put before this
        // call moves it to another key.
        ASSERT_EQ(utils.OpenKey(u"KX\\utils\\acct1", true), S_OK);
        EXPECT_EQ(utils.PutKey(false), S_OK);
    }
    CSettingsUtils utils;
    ASSERT_EQ(utils.Init(), S_OK);
    ASSERT_EQ(utils.GetKey(u"kx\\UTILS"), S_OK);
    DWORD notify = 0;
    EXPECT_EQ(utils.GetDword(u"Notify", notify), S_OK);
    EXPECT_EQ(notify, 1u);
    std::u16string name;
    EXPECT_EQ(utils.GetString(u"WinUserName", name), S_OK);
    EXPECT_EQ(name, u"ann");
    // name still holds "ann" from the read before, so the check that follows also shows that an
    // empty value overwrites the caller's string.
    EXPECT_EQ(utils.GetString(u"Empty", name), S_OK);
    EXPECT_TRUE(name.empty());
    EXPECT_EQ(utils.GetString(u"Missing", name), HRESULT(0x80070490u));
    ULONGLONG big = 0;
    EXPECT_EQ(utils.GetQword(u"Big", big), S_OK);
    EXPECT_EQ(big, 0x100000002ull);
    std::vector<std::u16string> accounts;
    EXPECT_EQ(utils.EnumSubKeys(u"KX\\utils", accounts), S_OK);
    EXPECT_EQ(accounts, std::vector<std::u16string>{u"acct1"});
    std::vector<std::pair<std::u16string, DWORD>> values;
    EXPECT_EQ(utils.EnumValues(values), S_OK);
    // Notify, WinUserName, Empty and Big: a value without text counts too, while the sub-key does
    // not.
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(utils.DeleteKey(u"KX\\utils", true), S_OK);
    EXPECT_EQ(utils.GetKey(u"KX\\utils\\acct1"), HRESULT(0x80070490u));
    // The source is shared by the whole process, so it is taken away again before the next test.
    CSettingsManagerRef::SetSource(nullptr);
}

// A failed allocation at any step of an operation of the module's objects
// answers VOR_E_OUTOFMEMORY and throws nothing; no object is left behind,
// and the next operation gets its own answer at once. An exception once left
// an operation in the middle of a call to the daemon, and the next ones
// waited out the call's whole deadline.
TEST_F(VxSet, AFailedAllocationAtAnyStepAnswersOutOfMemoryAndTheNextOperationItsOwnAnswer) {
    using Operation = std::function<HRESULT(ISettingsManager*, ISettingsKey*)>;
    // One operation to be repeated under failing allocations. daemonOnly marks those that the
    // file-backed object cannot run, since it has no events interface.
    struct Case {
        const char* name;
        bool daemonOnly;
        Operation run;
    };
    // Releases the object if there is one and passes the result through, so that a case can clean
    // up and return in one statement whether or not its call succeeded.
    const auto released = [](HRESULT hr, IVorBase* object) {
        if (object) {
            object->Release();
        }
        return hr;
    };
    // Each case is run many times against the same store and key, so it must leave both fit for
    // another run and release what it obtained on every path. It returns the first result that is
    // not VOR_S_OK.
    const Case cases[] = {
        {"CreateKey", false,
         [&](ISettingsManager* store, ISettingsKey*) {
             ISettingsKey* made = nullptr;
             // The result is taken in a statement of its own. Inside the call to released the
             // order of evaluating arguments is not fixed, and made could be read before CreateKey
             // had filled it, which would leak the key.
             const HRESULT result = store->CreateKey(u"KX\\oom\\made", &made);
             return released(result, made);
         }},
        {"GetKey", false,
         [&](ISettingsManager* store, ISettingsKey*) {
             ISettingsKey* got = nullptr;
             const HRESULT result = store->GetKey(u"KX\\oom", &got);
             return released(result, got);
         }},
        {"EnumSubKeys and GetItem", false,
         [&](ISettingsManager* store, ISettingsKey*) {
             ISettingsList* list = nullptr;
             HRESULT hr = store->EnumSubKeys(u"KX\\oom", &list);
             if (hr != VOR_S_OK) {
                 return hr;
             }
             auto* names = Ask<ISettingsKeyNameList>(list, IID_ISettingsKeyNameList);
             IVorString* name = nullptr;
             hr = names->GetItem(0, &name);
             released(S_OK, name);
             released(S_OK, names);
             return released(hr, list);
         }},
        {"PutKey", false,
         [&](ISettingsManager* store, ISettingsKey* key) {
             const HRESULT hr = key->PutString(u"Note", u"written again");
             return hr != VOR_S_OK ? hr : store->PutKey(key);
         }},
        {"DeleteKey", false,
         [&](ISettingsManager* store, ISettingsKey*) {
             // The key is created anew on each run because a successful run deletes it. A run that
             // failed in the delete may leave it behind, which does no harm: CreateKey also opens
             // a key that exists.
             ISettingsKey* made = nullptr;
             HRESULT hr = store->CreateKey(u"KX\\oom\\gone", &made);
             released(hr, made);
             return hr != VOR_S_OK ? hr : store->DeleteKey(u"KX\\oom\\gone");
         }},
        {"typed reads", false,
         [&](ISettingsManager*, ISettingsKey* key) {
             DWORD count = 0;
             WCHAR text[8] = {};
             char narrow[8] = {};
             BYTE state[4] = {};
             ULONGLONG big = 0;
             DWORD length = 8;
             DWORD narrowLength = 8;
             DWORD size = 4;
             // The list is built before the loop starts, so all four reads run, from left to
             // right, even when an early one fails. The loop then picks the first bad result.
             for (const HRESULT hr :
                  {key->GetDword(u"Count", &count), key->GetString(u"Text", text, &length),
                   key->GetStringA("Text", narrow, &narrowLength),
                   key->GetBinary(u"State", state, &size)}) {
                 if (hr != VOR_S_OK) {
                     return hr;
                 }
             }
             auto* qwords = Ask<ISettingsKeyQword>(key, IID_ISettingsKeyQword);
             return released(qwords->GetQword(u"Big", &big), qwords);
         }},
        {"typed writes", false,
         [&](ISettingsManager*, ISettingsKey* key) {
             const BYTE state[] = {4, 5};
             // The order matters here. If PutDword runs out of memory there may be no "Tmp" to
             // delete, and DeleteValue then answers that it is not found; the loop meets the
             // out-of-memory result first and returns that one.
             for (const HRESULT hr :
                  {key->PutDword(u"Tmp", 1), key->DeleteValue(u"Tmp"),
                   key->PutStringA("Narrow", "n"), key->PutBinary(u"Other", state, 2)}) {
                 if (hr != VOR_S_OK) {
                     return hr;
                 }
             }
             auto* qwords = Ask<ISettingsKeyQword>(key, IID_ISettingsKeyQword);
             return released(qwords->PutQword(u"Big2", 1, 2), qwords);
         }},
        {"EnumValues", false,
         [&](ISettingsManager*, ISettingsKey* key) {
             ISettingsList* list = nullptr;
             const HRESULT result = key->EnumValues(&list);
             return released(result, list);
         }},
        {"value objects", false,
         [&](ISettingsManager*, ISettingsKey* key) {
             auto* values = Ask<ISettingsKeyValues>(key, IID_ISettingsKeyValues);
             IVorBase* value = nullptr;
             IVorMemory* blob = nullptr;
             // Each step needs the object from the one before, so a failure skips the rest.
             // Pointers that were never filled are still null, and released passes over them.
             HRESULT hr = values->GetValue(u"Text", &value);
             if (hr == VOR_S_OK) {
                 hr = values->PutValue(u"TextCopy", value);
             }
             if (hr == VOR_S_OK) {
                 hr = values->GetBlob(u"State", &blob);
             }
             if (hr == VOR_S_OK) {
                 hr = values->PutBlob(u"StateCopy", blob);
             }
             released(S_OK, blob);
             released(S_OK, value);
             return released(hr, values);
         }},
        {"Subscribe and Unsubscribe", true,
         [&](ISettingsManager* store, ISettingsKey*) {
             auto* events = Ask<ISettingsEvents>(store, IID_ISettingsEvents);
             CCallback callback;
             DWORD cookie = 0;
             HRESULT hr = events->Subscribe(u"KX\\oom", 0, 0, &callback, 0, &cookie);
             if (hr == VOR_S_OK) {
                 hr = events->Unsubscribe(cookie);
                 // Tried again, the subscription is ended either way, and its
                 // callback is let go.
                 if (hr != VOR_S_OK) {
                     const HRESULT again = events->Unsubscribe(cookie);
                     EXPECT_TRUE(again == VOR_S_OK || again == VXSET_E_NOTFOUND) << again;
                 }
             }
             // Checked on all paths, a failed Subscribe included: the callback is about to go out
             // of scope, so no reference to it may remain.
             EXPECT_EQ(callback.Refs(), 1);
             return released(hr, events);
         }},
    };

    const char* root = std::getenv("VX_ROOT");
    const std::string folder =
        std::string(root ? root : "/tmp") + "/vxset-oom-" + std::to_string(getpid());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::u16string file = HostPathToWindows(folder + "/oom.dat").windowsPath;
    Ref<ISettingsManager> fileStore;
    fileStore.p = CreateVxSetObject<ISettingsManager>(g_getFactory, CLSID_VxSettingsFile,
                                                      IID_ISettingsManager);
    ASSERT_EQ(fileStore->OpenFile(file.c_str(), VXSET_FILE_CREATE, 0), VOR_S_OK);
    // RTLD_NOLOAD gives the copy of the module that the suite has already loaded and never loads
    // another, so the count read here is that of the objects under test.
    const auto objectCount = reinterpret_cast<LONG (*)()>(
        dlsym(dlopen((std::string(VX_BIN_DIR) + "/vxSet.dll").c_str(), RTLD_NOW | RTLD_NOLOAD),
              "GetObjectCount"));
    ASSERT_NE(objectCount, nullptr);

    // The same cases run over the daemon's store and over a file. Each round first fills its store
    // with the sub-keys a and b and the four values that the cases read.
    for (ISettingsManager* store : {manager.p, fileStore.p}) {
        const bool daemon = store == manager.p;
        SCOPED_TRACE(daemon ? "settings manager" : "file-backed object");
        Ref<ISettingsKey> key;
        for (const char16_t* path : {u"KX\\oom\\a", u"KX\\oom\\b"}) {
            ASSERT_EQ(store->CreateKey(path, &key), VOR_S_OK);
        }
        ASSERT_EQ(store->CreateKey(u"KX\\oom", &key), VOR_S_OK);
        const BYTE state[] = {1, 2, 3};
        ASSERT_EQ(key->PutString(u"Text", u"abc"), VOR_S_OK);
        ASSERT_EQ(key->PutDword(u"Count", 2), VOR_S_OK);
        ASSERT_EQ(key->PutBinary(u"State", state, 3), VOR_S_OK);
        Ref<ISettingsKeyQword> qwords;
        qwords.p = Ask<ISettingsKeyQword>(key.p, IID_ISettingsKeyQword);
        ASSERT_EQ(qwords->PutQword(u"Big", 7, 0), VOR_S_OK);
        qwords.Reset();
        ASSERT_EQ(store->PutKey(key), VOR_S_OK);

        // What a later operation must find: the two keys below and the text.
        const auto readBack = [&] {
            // Reads through a new key object, so the shared key's pending changes cannot hide a
            // damaged store. The count is a lower bound because the cases add sub-keys of their
            // own, "made" and at times "gone". The objects are released on return and do not
            // disturb the object count.
            Ref<ISettingsList> list;
            DWORD count = 0;
            Ref<ISettingsKey> fresh;
            WCHAR text[8] = {};
            DWORD length = 8;
            return store->EnumSubKeys(u"KX\\oom", &list) == VOR_S_OK &&
                   list->GetCount(&count) == VOR_S_OK && count >= 2 &&
                   store->GetKey(u"KX\\oom", &fresh) == VOR_S_OK &&
                   fresh->GetString(u"Text", text, &length) == VOR_S_OK &&
                   std::u16string(text) == u"abc";
        };
        vxplat::CTestClock clock;
        // Taken after the manager, the file store and the shared key exist, so those are part of
        // the baseline and only what a case leaves behind changes the number.
        const LONG objects = objectCount();
        for (const Case& c : cases) {
            if (c.daemonOnly && !daemon) {
                continue;
            }
            SCOPED_TRACE(c.name);
            // Run once with no allocation failing, to show that the case itself works; a failure
            // in the loop below then belongs to the allocation that was made to fail.
            ASSERT_EQ(c.run(store, key), VOR_S_OK);
            size_t failed = 0;
            faults::ForEachFailedAllocation(
                [&] { return c.run(store, key); },
                [&](HRESULT hr, size_t index) {
                    // Success is allowed as well, since an operation may do without a particular
                    // allocation. Any other code would mean that lack of memory was reported as
                    // something else.
                    EXPECT_TRUE(hr == VOR_S_OK || hr == VOR_E_OUTOFMEMORY)
                        << "allocation " << index << ": " << std::hex << hr;
                    failed += hr == VOR_E_OUTOFMEMORY ? 1 : 0;
                    EXPECT_TRUE(faults::CallWithClockStill(
                        clock, vxsettings::kSettingsCallTimeoutMs, readBack))
                        << "after allocation " << index;
                    // An operation that fails halfway must also free the objects it had already
                    // made.
                    EXPECT_EQ(objectCount(), objects) << "after allocation " << index;
                });
            // Guards against an empty pass: if no allocation had led to an out-of-memory answer,
            // the checks above would have shown nothing about failures.
            EXPECT_GT(failed, 0u);
        }
    }
    // The store lets go of its file before the folder is removed; the keys that shared it ended
    // with the loop.
    fileStore.Reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
