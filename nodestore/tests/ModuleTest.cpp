// The module Hoardlet.dll as its host loads it: the factory of each object
// id, the live-object count, the objects' persisted forms and the object
// loader.
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "include/ModuleLoader.h"
#include "nodestore/Common/ChangeInfo.h"
#include "nodestore/Common/EnumNodes.h"
#include "nodestore/Common/Node.h"
#include "nodestore/Common/NodeBankMgrObject.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/Common/NotificationMgr.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "nodestore/utils/ObjectLoader.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/NodeBank.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Include/VorServicePlugin.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"
#include "vxlib/tests/TestBytes.h"
#include "vxlib/tests/TestPersist.h"

TEST(HoardletModuleTest, PlaceholderObjectAnswersNotImplemented) {
    // This test needs no store, so it loads the module itself instead of using the fixture below.
    CModuleLoader module;
    const std::u16string path = Utf8ToUtf16(std::string(VX_BIN_DIR) + "/Hoardlet.dll").value();
    ASSERT_TRUE(SUCCEEDED(module.Load(path.c_str())));
    EXPECT_EQ(module.GetObjectCount(), 0);
    INodeReserved* reserved = nullptr;
    ASSERT_TRUE(SUCCEEDED(module.CreateObject(CLSID_SmallConstObject, IID_INodeReserved,
                                              reinterpret_cast<void**>(&reserved))));
    ASSERT_NE(reserved, nullptr);
    // While the object lives, the count is bounded only from below; what has to be exact is the 0
    // before it is made and after it is released.
    EXPECT_GE(module.GetObjectCount(), 1);
    EXPECT_EQ(reserved->Reserved1(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(reserved->Reserved6(nullptr, nullptr), E_NOTIMPL);
    void* other = nullptr;
    EXPECT_EQ(reserved->QueryInterface(IID_ISettingsManager, &other), VOR_E_NOINTERFACE);
    // A refused interface must leave a null pointer, so that a caller has nothing to release by
    // mistake.
    EXPECT_EQ(other, nullptr);
    reserved->Release();
    EXPECT_EQ(module.GetObjectCount(), 0);
    void* unknown = nullptr;
    EXPECT_TRUE(FAILED(module.CreateObject(GUID{}, IID_IVorBase, &unknown)));
}

namespace {

using namespace Nimbol;
using vxLib::CVorPtr;
using vxtest::LoadBytes;
using vxtest::SavedBytes;

// The store's fixture gives the store classes a manager to be filled from.
class HoardletObjectsTest : public nodestoretest::NodeStoreTest {
protected:
    void SetUp() override {
        // The override replaces the base SetUp, so it has to be called by hand; the tests below
        // use the manager and database set inherited from that fixture.
        nodestoretest::NodeStoreTest::SetUp();
        const std::u16string path = Utf8ToUtf16(std::string(VX_BIN_DIR) + "/Hoardlet.dll").value();
        ASSERT_TRUE(SUCCEEDED(m_module.Load(path.c_str())));
    }

    // Makes an object through the module and hands it over in an owning pointer. T is not checked
    // against iid, so the caller must choose an interface that can be used as T. A failure is
    // recorded without stopping the test, and for that reason callers check the pointer before
    // using it.
    template <class T>
    CVorPtr<T> Create(REFCLSID objectId, REFIID iid) {
        CVorPtr<T> object;
        EXPECT_EQ(m_module.CreateObject(objectId, iid, reinterpret_cast<void**>(&object)),
                  VOR_S_OK);
        return object;
    }

    // The fixture is destroyed after the test body has returned, so the module outlives the
    // pointers declared in that body.
    CModuleLoader m_module;
};

// The store's own class writing into (or reading from) the bytes a module
// object reads (or wrote): the two sides of a call between processes.
template <class Write>
std::vector<uint8_t> ClassBytes(Write&& write) {
    // A failed write comes back as an empty vector, which a following load or comparison then has
    // to show as an error.
    vxLib::CMemoryArchive out(vxLib::CArchive::Storing);
    if (!write(out)) {
        return {};
    }
    // The buffer may be longer than what was written, so it is cut at the write position. Spare
    // bytes at the end would upset the comparison of a saved form with the original bytes.
    uint64_t written = 0;
    out.GetPosition(&written);
    std::vector<uint8_t> bytes = vxtest::BufferBytes(out);
    bytes.resize(size_t(written));
    return bytes;
}

// Passes on the verdict of the reader. Whether the reader used up the bytes to the end is not
// checked.
template <class Read>
bool ReadClass(const std::vector<uint8_t>& bytes, Read&& read) {
    vxLib::CMemoryArchive in(vxLib::CArchive::Loading);
    vxtest::Fill(in, bytes);
    return read(in);
}

// A null object and an object without wide text both read as empty text, so an expectation of some
// text fails cleanly instead of crashing. The text ends at its first zero character.
std::u16string TextOf(IVorString* text) {
    return text && text->GetWide() ? std::u16string(text->GetWide()) : std::u16string();
}

}  // namespace

// Every object the module serves is made by its id, answers its interfaces
// and no other, says which class it is, and is counted while it lives.
TEST_F(HoardletObjectsTest, EachObjectIdMakesItsObject) {
    // The persistable flag is the expected answer to the query for IVorPersist. Where it is true,
    // the object must also name its own id as its class.
    struct Row {
        const char* name;
        CLSID objectId;
        IID iid;
        bool persistable;
    };
    // The manager is not in this table, because it cannot be made without a database set for the
    // process; it has a test of its own below.
    const Row rows[] = {
        {"node", CLSID_Node, IID_INode, true},
        {"value", CLSID_NodeValue, IID_IVorPersist, true},
        {"change", CLSID_ChangeInfo, IID_IChangeInfo, true},
        {"listing", CLSID_EnumNodes, IID_IEnumNodes, true},
        {"placeholder", CLSID_SmallConstObject, IID_INodeReserved, false},
        {"loader", CLSID_ObjectLoaderForwarder, IID_IVorInstanceFactory, false},
        {"service plug-in", CLSID_NodeBankServicePlugin, IID_IVorServicePlugin, false},
        {"transport", CLSID_VorTransport, IID_IVorServiceRequest, false},
        {"machine credentials", CLSID_MachineCredentials, IID_IVorTransportCredentials, false},
        {"account credentials", CLSID_AccountCredentials, IID_IVorTransportCredentials, false},
        {"transport options", CLSID_TransportOptionsFactory, IID_ITransportOptionsFactory, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The object is asked for by the interface of its row but is used here just through the
        // calls of IVorBase.
        CVorPtr<IVorBase> object = Create<IVorBase>(row.objectId, row.iid);
        ASSERT_TRUE(object);
        EXPECT_GE(m_module.GetObjectCount(), 1);
        void* base = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IVorBase, &base), VOR_S_OK);
        // The query added a reference. It is given back at once, or the count at the end of the
        // round could not return to 0.
        static_cast<IVorBase*>(base)->Release();
        void* other = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_ISettingsManager, &other), VOR_E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        CVorPtr<IVorPersist> persist;
        // The comparison works both ways: a class that should persist must answer, and one that
        // should not must refuse.
        EXPECT_EQ(vxLib::QueryInto(object.Get(), IID_IVorPersist, persist), row.persistable);
        if (persist) {
            CLSID classId{};
            EXPECT_TRUE(persist->GetClassID(&classId));
            EXPECT_EQ(classId, row.objectId);
        }
        // Both pointers are emptied by hand because the count is checked while they are still in
        // scope. One reference left in either would keep the object alive.
        persist.Release();
        object.Release();
        EXPECT_EQ(m_module.GetObjectCount(), 0);
    }
    // An interface the object does not have leaves nothing alive.
    void* out = nullptr;
    // The class id is known here and just the interface is wrong, so whatever was made on the way
    // must be gone again when the call returns.
    EXPECT_EQ(m_module.CreateObject(CLSID_Node, IID_IEnumNodes, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_module.GetObjectCount(), 0);
}

// A node made by id takes and hands out its values as the runtime's string
// and memory objects, and lists them.
TEST_F(HoardletObjectsTest, NodeValuesTravelAsRuntimeObjects) {
    CVorPtr<INode> node = Create<INode>(CLSID_Node, IID_INode);
    ASSERT_TRUE(node);
    CVorPtr<IVorString> text;
    // The accented letter lies outside ASCII, so a detour through narrow text would be likely to
    // show in the comparison below.
    text.Attach(vxLib::CreateStringFromWide(u"t\u00e9xt"));
    ASSERT_EQ(node->SetStringValueObject(u"s", text), S_OK);
    CVorPtr<IVorString> narrow;
    narrow.Attach(vxLib::CreateStringFromAnsi("narrow"));
    // A string object that holds narrow text is refused like a null one; the setter does not
    // convert it. That nothing was stored under n shows in the count of three values further down.
    EXPECT_EQ(node->SetStringValueObject(u"n", narrow), E_INVALIDARG);
    EXPECT_EQ(node->SetStringValueObject(u"n", nullptr), E_INVALIDARG);

    // The 0 and the 0xFF are there to catch code that treats the bytes as text, which could stop
    // at the zero.
    const uint8_t bytes[] = {0, 1, 0xFF};
    CVorPtr<IVorBase> memoryObject;
    memoryObject.Attach(vxLib::CreateMemoryObject());
    CVorPtr<IVorMemory> memory;
    ASSERT_TRUE(vxLib::QueryInto(memoryObject.Get(), IID_IVorMemory, memory));
    memory->SetData(bytes, sizeof(bytes));
    ASSERT_EQ(node->SetBinaryValueObject(u"b", memory), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"d", 7), S_OK);

    CVorPtr<IVorString> got;
    ASSERT_EQ(node->GetStringValue(u"s", &got), S_OK);
    EXPECT_EQ(TextOf(got), u"t\u00e9xt");
    // This raw pointer borrows the object without a reference of its own, so got remains the one
    // that releases it.
    IVorString* held = got.Get();
    EXPECT_EQ(node->GetStringValue(u"s", &held), E_INVALIDARG);  // out already holds one
    CVorPtr<IVorMemory> gotBytes;
    ASSERT_EQ(node->GetBinaryValueObject(u"b", &gotBytes), S_OK);
    ASSERT_EQ(gotBytes->GetSize(), sizeof(bytes));
    EXPECT_EQ(std::memcmp(gotBytes->GetData(), bytes, sizeof(bytes)), 0);

    // A value of another type and a value that does not exist have different codes, and both
    // getters must agree on them: d exists but is a number, and none was not set.
    struct Miss {
        const char16_t* name;
        HRESULT hr;
    };
    for (const Miss& miss : {Miss{u"d", NB_E_WRONG_TYPE}, Miss{u"none", HRESULT(0x80070490u)}}) {
        // The out pointers are declared inside the loop so that they start empty, since a pointer
        // that already holds an object is refused above.
        CVorPtr<IVorMemory> none;
        EXPECT_EQ(node->GetBinaryValueObject(miss.name, &none), miss.hr);
        EXPECT_FALSE(none);
        CVorPtr<IVorString> noText;
        EXPECT_EQ(node->GetStringValue(miss.name, &noText), miss.hr);
    }

    CVorPtr<IEnumValues> values;
    ASSERT_EQ(node->EnumValues(&values), S_OK);
    uint64_t count = 0;
    ASSERT_EQ(values->Count(&count), S_OK);
    // The three are b, d and s; the refused attempts to set n have left nothing.
    ASSERT_EQ(count, 3u);
    CVorPtr<IVorString> name;
    uint32_t type = 0;
    // The values were set in the order s, b, d, yet index 2 gives s. This fits a listing by name,
    // with indexes that start at 0.
    ASSERT_EQ(values->GetItem(2, &name, &type), S_OK);
    EXPECT_EQ(TextOf(name), u"s");
    EXPECT_EQ(type, uint32_t(NVT_STRING));
    EXPECT_EQ(values->GetItem(3, &name, &type), E_INVALIDARG);

    CVorPtr<INodeReserved> reserved;
    ASSERT_EQ(node->GetReservedObject(&reserved), S_OK);
    EXPECT_EQ(reserved->Reserved3(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(node->Reserved26(), E_NOTIMPL);
    EXPECT_FALSE(node->IsReadOnly());
}

// What the store's classes write, the module's objects read, and the other
// way round: either side of a call between processes may be either.
TEST_F(HoardletObjectsTest, PersistedFormsCrossBetweenModuleObjectsAndStoreClasses) {
    CVorPtr<INode> node = Create<INode>(CLSID_Node, IID_INode);
    ASSERT_TRUE(node);
    // 1 << 40 does not fit into 32 bits, so a number cut short on the way would come out as 0.
    ASSERT_EQ(node->SetQwordValue(u"q", 1ull << 40), S_OK);
    ASSERT_EQ(node->SetStringValue(u"s", u"abc"), S_OK);
    const std::vector<uint8_t> nodeBytes = SavedBytes(node.Get());
    ASSERT_FALSE(nodeBytes.empty());
    // This is the store's own class as compiled into the test; the bytes it reads were written by
    // the object from the module.
    CNode read;
    ASSERT_TRUE(ReadClass(nodeBytes, [&](auto& a) { return read.Read(a); }));
    uint64_t q = 0;
    EXPECT_EQ(read.GetQwordValue(u"q", &q), S_OK);
    EXPECT_EQ(q, 1ull << 40);
    CVorPtr<INode> again = Create<INode>(CLSID_Node, IID_INode);
    ASSERT_TRUE(LoadBytes(again.Get(), nodeBytes));
    // Loading and saving again must give the same bytes. This compares the whole form at once,
    // without asking for single values.
    EXPECT_EQ(SavedBytes(again.Get()), nodeBytes);

    auto carried = std::make_shared<CNode>();
    ASSERT_EQ(carried->SetDwordValue(u"d", 5), S_OK);
    CChangeInfo change;
    // The record carries a node but no old one, the last argument being null. The reader must
    // report this below as NB_E_NO_OLD_NODE and not as a success with an empty pointer.
    change.Init(nullptr, TimingAfter, ValueRename, u"/OPS/a", u"", u"new", u"old", carried,
                nullptr);
    change.SetUsername(u"ann");
    // Just the info value 3 is given, with 9 as its number. The query for 1 further down therefore
    // has to fail with a code of its own.
    change.SetInfoValues(std::make_shared<ChangeInfoValues>(ChangeInfoValues{{3, 9}}));
    CVorPtr<IChangeInfo> record = Create<IChangeInfo>(CLSID_ChangeInfo, IID_IChangeInfo);
    ASSERT_TRUE(record);
    ASSERT_TRUE(LoadBytes(record.Get(), ClassBytes([&](auto& a) { return change.Write(a); })));
    EXPECT_EQ(record->GetNotifyType(), uint32_t(ValueRename));
    EXPECT_EQ(record->GetTiming(), uint32_t(TimingAfter));
    EXPECT_EQ(std::u16string(record->GetUsername()), u"ann");
    EXPECT_EQ(std::u16string(record->GetKey()), u"/OPS/a");
    EXPECT_EQ(std::u16string(record->GetValueNameOld()), u"old");
    uint64_t info = 0;
    EXPECT_EQ(record->GetInfoValue(3, &info), S_OK);
    EXPECT_EQ(info, 9u);
    EXPECT_EQ(record->GetInfoValue(1, &info), NB_E_NO_INFO_VALUE);
    CVorPtr<INode> recordNode;
    // The node travels inside the record, so it has to come out as a usable node object with its
    // value d intact.
    ASSERT_EQ(record->GetNode(&recordNode), S_OK);
    ASSERT_TRUE(recordNode);
    uint32_t d = 0;
    EXPECT_EQ(recordNode->GetDwordValue(u"d", &d), S_OK);
    EXPECT_EQ(d, 5u);
    CVorPtr<INode> oldNode;
    EXPECT_EQ(record->GetNodeOld(&oldNode), NB_E_NO_OLD_NODE);
    // Now the way back: the answer is set on the module's object, saved, and read by the store's
    // class. A veto given in another process takes this path.
    record->SetResult(ResultCancel);
    CChangeInfo answered;
    ASSERT_TRUE(ReadClass(SavedBytes(record.Get()), [&](auto& a) { return answered.Read(a); }));
    EXPECT_EQ(answered.GetResult(), ResultCancel);

    CEnumNodes names;
    // The listing is filled through a manager, which is why these tests are built on the store's
    // fixture.
    ASSERT_EQ(names.FillFromQuery(m_mgr.get(), {u"x", u"long name"}), S_OK);
    CVorPtr<IEnumNodes> listing = Create<IEnumNodes>(CLSID_EnumNodes, IID_IEnumNodes);
    ASSERT_TRUE(listing);
    ASSERT_TRUE(LoadBytes(listing.Get(), ClassBytes([&](auto& a) { return names.Write(a); })));
    uint64_t count = 0;
    ASSERT_EQ(listing->Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    CVorPtr<IVorString> item;
    ASSERT_EQ(listing->GetItem(1, &item), S_OK);
    EXPECT_EQ(TextOf(item), u"long name");
    char16_t small[4] = {};
    // The size goes in as the room in characters and comes out as the room needed. For "long name"
    // that is 9 characters and the terminator, so 10, while the buffer has 4.
    uint32_t size = 4;
    EXPECT_EQ(listing->GetName(1, small, &size), NB_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 10u);

    const uint8_t valueBytes[] = {4, 2};
    const CNodeValue value(u"v", NVT_BINARY, valueBytes, sizeof(valueBytes), 12);
    CVorPtr<IVorBase> valueObject = Create<IVorBase>(CLSID_NodeValue, IID_IVorPersist);
    ASSERT_TRUE(valueObject);
    // The bytes are kept because they serve twice: for comparison with the form saved again, and
    // cut to the first 5 as a damaged record.
    const std::vector<uint8_t> written = ClassBytes([&](auto& a) { return value.Write(a); });
    ASSERT_TRUE(LoadBytes(valueObject.Get(), written));
    EXPECT_EQ(SavedBytes(valueObject.Get()), written);
    // A damaged record is refused by the module's object as by the class.
    EXPECT_FALSE(LoadBytes(valueObject.Get(), {written.begin(), written.begin() + 5}));
}

namespace {

// A stand-in object that says which creator made it.
class CTaggedObject final : public IVorBase {
public:
    explicit CTaggedObject(const char* tag) : m_tag(tag) {}
    // Answers whatever interface is asked for. A result of "none" therefore comes from the loader
    // or the runtime, not from this object refusing the interface.
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        AddRef();
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    ULONG Release() override {
        // The new count is kept in a local variable, because m_refs must not be read once the
        // object has deleted itself.
        const LONG refs = --m_refs;
        if (refs == 0) {
            delete this;
        }
        return ULONG(refs);
    }
    const char* m_tag;

private:
    // The count starts at 1 for whoever created the object, so the single Release in TagMadeFor is
    // enough to end it.
    std::atomic<LONG> m_refs{1};
};

// The runtime registers a plain function without arguments, so there is one such function for each
// tag instead of one that takes the tag.
IVorBase* MakeLocal() {
    return new CTaggedObject("local");
}
IVorBase* MakeProxy() {
    return new CTaggedObject("proxy");
}
IVorBase* MakeSyncLocal() {
    return new CTaggedObject("sync local");
}

// Makes an object through the loader, reads its tag and lets it go again. A failure and a success
// without an object both give "none".
const char* TagMadeFor(IVorInstanceFactory* loader, REFCLSID objectId, REFIID iid) {
    IVorBase* out = nullptr;
    if (FAILED(loader->CreateInstance(objectId, iid, reinterpret_cast<void**>(&out))) || !out) {
        return "none";
    }
    const char* tag = static_cast<CTaggedObject*>(out)->m_tag;
    out->Release();
    return tag;
}

}  // namespace

// Asked for no object id, the loader picks the manager by interface: the
// proxy until the process is marked as the store's, the local one after.
TEST_F(HoardletObjectsTest, LoaderPicksTheManagerByInterfaceAndProcess) {
    IVorInstanceFactory* runtime = vxLib::GetInstanceFactory();
    ASSERT_NE(runtime, nullptr);
    // The interface below is the one for which the loader picks this class once the process is the
    // store's, as the second row of the table expects.
    const CLSID syncLocal = MakeGuid("{231880BB-1A0A-4DC0-90FA-AA1D6A2D17DB}");
    const IID syncInterface = MakeGuid("{4E467DB0-AF7D-4052-A280-933EB689B511}");
    ASSERT_TRUE(SUCCEEDED(runtime->RegisterFunction(CLSID_NodeBankMgr, &MakeLocal)));
    ASSERT_TRUE(SUCCEEDED(runtime->RegisterFunction(CLSID_NodeBankMgrClient, &MakeProxy)));
    ASSERT_TRUE(SUCCEEDED(runtime->RegisterFunction(syncLocal, &MakeSyncLocal)));

    // The module's loader, made by id, in a process that does not run the store.
    CVorPtr<IVorInstanceFactory> loader =
        Create<IVorInstanceFactory>(CLSID_ObjectLoaderForwarder, IID_IVorInstanceFactory);
    ASSERT_TRUE(loader);
    EXPECT_STREQ(TagMadeFor(loader, GUID_NULL, IID_INodeBankMgr), "proxy");
    EXPECT_STREQ(TagMadeFor(loader, GUID_NULL, IID_INodeBankMgr6), "proxy");
    // A class id that is given outright overrides the choice by interface, so the local manager is
    // made even though the process is not marked.
    EXPECT_STREQ(TagMadeFor(loader, CLSID_NodeBankMgr, IID_INodeBankMgr), "local");
    EXPECT_TRUE(loader->IsClassAvailable(CLSID_NodeBankMgrClient));

    // The same loader compiled into the store's own code, once the process
    // is marked as the store's.
    CVorPtr<IVorInstanceFactory> local;
    local.Attach(GetObjectLoader());
    ASSERT_TRUE(local);
    // The same rows are asked twice, before and after the process is marked, so the flag is the
    // one thing that changes between the two answers.
    struct Row {
        IID iid;
        const char* before;
        const char* after;
    };
    const Row rows[] = {
        {IID_INodeBankMgr3, "proxy", "local"},
        {syncInterface, "none", "sync local"},  // its proxy lives in another module
        {IID_INodeBankMgr7, "none", "none"},    // answered by the manager, no default
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(TagMadeFor(local, GUID_NULL, row.iid), row.before);
    }
    // From here on the interface of the third manager version leads to the local class, and the
    // sync interface, which had no answer before, gets one.
    SetLocalStoreFlag(0x101);
    EXPECT_TRUE(IsLocalStore());
    for (const Row& row : rows) {
        EXPECT_STREQ(TagMadeFor(local, GUID_NULL, row.iid), row.after);
    }
    // The mark belongs to the process and not to the loader object, so it is taken back; otherwise
    // later tests would get local managers where they expect proxies.
    SetLocalStoreFlag(0);

    for (const CLSID& id : {CLSID_NodeBankMgr, CLSID_NodeBankMgrClient, syncLocal}) {
        runtime->UnregisterClass(id);
    }
}

namespace {

// A watcher of the scheme that vetoes every change raised before it is made
// and keeps the paths it saw.
class CVetoSink final : public INodeBankSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = this;
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    // Does not delete at 0, because the sink is a local variable of the test. The count serves to
    // show whether the manager has let go of it.
    ULONG Release() override { return ULONG(--m_refs); }
    HRESULT OnChange(IChangeInfo* change) override {
        // The path is copied into a string, so the list does not depend on the change record after
        // the call has returned.
        m_keys.emplace_back(change->GetKey());
        // The veto travels in the record, while the call itself returns S_OK. A change that has
        // already been made is noted but not answered.
        if (change->GetTiming() == TimingBefore) {
            change->SetResult(ResultCancel);
        }
        return S_OK;
    }

    std::vector<std::u16string> m_keys;
    std::atomic<LONG> m_refs{1};
};

// Answers a challenge with its bytes reversed.
class CReversingSink final : public INodeBankSecureSyncSink {
public:
    // Answers two interfaces and sets the pointer to null for others. A successful query counts as
    // one more reference, which the caller has to give back.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        *out = iid == IID_IVorBase || iid == IID_INodeBankSecureSyncSink ? this : nullptr;
        if (!*out) {
            return VOR_E_NOINTERFACE;
        }
        AddRef();
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    // Like the sink above, this one lives on the stack of the test, so reaching 0 does not delete
    // it.
    ULONG Release() override { return ULONG(--m_refs); }
    HRESULT OnSecureSync(const WCHAR* path, uint32_t, uint32_t value, IVorMemory* input,
                         IVorMemory** result) override {
        // The path and the value are kept so that the test can check what arrived; the unnamed
        // number between them is not used.
        m_path = path;
        m_value = value;
        const auto* bytes = static_cast<const uint8_t*>(input->GetData());
        // The bytes are copied before they are reversed, so the input of the caller stays as it
        // was. The answer is a new memory object.
        std::vector<uint8_t> reversed(bytes, bytes + input->GetSize());
        std::reverse(reversed.begin(), reversed.end());
        return Nimbol::MakeMemoryObject(reversed.data(), reversed.size(), result);
    }

    std::u16string m_path;
    uint32_t m_value = 0;
    std::atomic<LONG> m_refs{1};
};

}  // namespace

// A secure-sync sink of the scheme registered through the manager is asked
// with the bytes as a memory object and its answer comes back; once it is
// removed, nobody answers.
TEST_F(HoardletObjectsTest, SecureSyncSinksOfTheSchemeAnswerThroughTheManager) {
    // The set has to be in place before a manager is made, since making one without it fails, as
    // the next test shows.
    SetProcessDatabaseSet(m_db);
    CVorPtr<IVorFactory> factory;
    // The factory is for the class compiled into the test, not for the one in the module.
    ASSERT_EQ(CreateFactoryOf<CNodeBankMgrObject>(&factory), VOR_S_OK);
    CVorPtr<INodeBankMgr> mgr;
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr, reinterpret_cast<void**>(&mgr)), VOR_S_OK);
    CReversingSink sink;
    uint64_t cookie = 0;
    // The number 21 given here must match the one in the notification below, and the cookie is
    // needed together with it for the removal.
    ASSERT_EQ(mgr->AdviseSecureSyncSink(21, &sink, &cookie), S_OK);
    EXPECT_EQ(sink.m_refs, 2) << "the manager holds the sink";
    std::vector<uint8_t> answer;
    // The call is static, so the sinks are reached without the manager object at hand. The bytes
    // 1, 2, 3 come back as 3, 2, 1, which shows that the answer is the sink's and not an echo of
    // the input.
    ASSERT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"ann", 21, 3, {1, 2, 3}, &answer), S_OK);
    EXPECT_EQ(answer, (std::vector<uint8_t>{3, 2, 1}));
    EXPECT_EQ(sink.m_path, u"ann");
    EXPECT_EQ(sink.m_value, 3u);
    ASSERT_EQ(mgr->UnadviseSecureSyncSink(21, cookie), S_OK);
    EXPECT_EQ(sink.m_refs, 1);
    // Removing the sink a second time is no error but gives S_FALSE, and so does a notification
    // that finds nobody to answer.
    EXPECT_EQ(mgr->UnadviseSecureSyncSink(21, cookie), S_FALSE);
    EXPECT_EQ(CNodeBankMgr::NotifySecureSyncSinks(u"ann", 21, 1, {1}, &answer), S_FALSE);
    mgr.Release();
    // The set is a setting of the process and would otherwise stay in place after this test.
    SetProcessDatabaseSet(nullptr);
}

// The manager made by id works on the process's database set: nodes are
// read, saved, listed and deleted through it, and a watcher of the scheme
// can veto a change. Without a database set it cannot be made.
TEST_F(HoardletObjectsTest, ManagerMadeByIdWorksOnTheProcessDatabaseSet) {
    void* none = nullptr;
    // Asked for before the set is installed. The failed attempt must leave neither a pointer nor a
    // counted object behind.
    EXPECT_EQ(m_module.CreateObject(CLSID_NodeBankMgr, IID_INodeBankMgr, &none),
              NB_E_CREATE_FAILED);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m_module.GetObjectCount(), 0);

    SetProcessDatabaseSet(m_db);
    CVorPtr<IVorFactory> factory;
    ASSERT_EQ(CreateFactoryOf<CNodeBankMgrObject>(&factory), VOR_S_OK);
    CVorPtr<INodeBankMgr> mgr;
    // The manager is made by its fifth interface and held by its first. This works because the
    // versions share one pointer, which the loop below checks.
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr5, reinterpret_cast<void**>(&mgr)), VOR_S_OK);
    for (const IID& iid :
         {IID_INodeBankMgr, IID_INodeBankMgr2, IID_INodeBankMgr3, IID_INodeBankMgr4,
          IID_INodeBankMgr6, IID_INodeBankMgr7, IID_INodeBankMgr8}) {
        void* same = nullptr;
        ASSERT_EQ(mgr->QueryInterface(iid, &same), VOR_S_OK);
        EXPECT_EQ(same, static_cast<void*>(mgr.Get()));
        // Each successful query adds a reference. Since the pointer is the same, it can be given
        // back through mgr.
        mgr->Release();
    }

    CVorPtr<INode> node;
    // Nothing has been saved under this path yet, and GetNode still gives a node to fill.
    // OpenNode, in contrast, reports NB_E_PATH_NOT_FOUND for the unsaved path b further down.
    ASSERT_EQ(mgr->GetNode(u"/OPS/Objects/a", &node), S_OK);
    ASSERT_EQ(node->SetStringValue(u"s", u"saved"), S_OK);
    ASSERT_EQ(mgr->SaveNode(node), S_OK);
    EXPECT_EQ(mgr->SaveNode(nullptr), E_INVALIDARG);
    CVorPtr<INode> opened;
    ASSERT_EQ(mgr->OpenNode(u"/OPS/Objects/a", &opened), S_OK);
    CVorPtr<IVorString> text;
    ASSERT_EQ(opened->GetStringValue(u"s", &text), S_OK);
    EXPECT_EQ(TextOf(text), u"saved");
    // The pointer still held node a from the call before, so the failed call must not leave that
    // node looking like its result.
    EXPECT_EQ(mgr->OpenNode(u"/OPS/Objects/b", &opened), NB_E_PATH_NOT_FOUND);
    EXPECT_FALSE(opened);

    CVorPtr<IEnumNodes> children;
    ASSERT_EQ(mgr->EnumNodes(u"/OPS/Objects", &children), S_OK);
    CVorPtr<IVorString> child;
    ASSERT_EQ(children->GetItem(0, &child), S_OK);
    EXPECT_EQ(TextOf(child), u"a");

    CVorPtr<IVorString> dbName;
    BYTE root = 0;
    // The root flag tells the two calls apart: 0 for a path below the root and 1 for "/" itself.
    // The last two outputs are not wanted and are passed as null.
    ASSERT_EQ(mgr->ResolvePathDB(u"/OPS/Objects/a", &dbName, 0, &root, nullptr, nullptr), S_OK);
    EXPECT_FALSE(TextOf(dbName).empty());
    EXPECT_EQ(root, 0);
    ASSERT_EQ(mgr->ResolvePathDB(u"/", &dbName, 0, &root, nullptr, nullptr), S_OK);
    EXPECT_EQ(root, 1);

    CVetoSink sink;
    uint64_t cookie = 0;
    // The pattern covers the nodes below /OPS/Objects, and the sink is asked for deletions before
    // they happen, the one moment at which it vetoes.
    ASSERT_EQ(mgr->AdviseSink(u"/OPS/Objects/*", 0, TimingBefore, NodeDelete, &sink, &cookie),
              S_OK);
    EXPECT_EQ(mgr->DeleteNode(u"/OPS/Objects/a"), NB_E_CANCELLED);
    // Exactly one path was seen, so the deletion was announced to the sink once.
    EXPECT_EQ(sink.m_keys, std::vector<std::u16string>{u"/OPS/Objects/a"});
    ASSERT_EQ(mgr->UnadviseSink(cookie), S_OK);
    // The manager has given back its reference. That matters because the sink is a local variable
    // and must not be called after the test has ended.
    EXPECT_EQ(sink.m_refs, 1);
    // The same deletion succeeds now, which also shows that the vetoed one had left the node in
    // place.
    EXPECT_EQ(mgr->DeleteNode(u"/OPS/Objects/a"), S_OK);
    EXPECT_EQ(mgr->OpenNode(u"/OPS/Objects/a", &opened), NB_E_PATH_NOT_FOUND);

    // A node handed out keeps its manager: it is saved after the caller
    // let the manager go.
    ASSERT_EQ(mgr->GetNode(u"/OPS/Objects/c", &node), S_OK);
    CVorPtr<INodeBankMgr> last;
    // A second manager is made before the first is let go, so there is one to save the node with
    // afterwards.
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr, reinterpret_cast<void**>(&last)), VOR_S_OK);
    mgr.Release();
    ASSERT_EQ(node->SetDwordValue(u"d", 1), S_OK);
    EXPECT_EQ(last->SaveNode(node), S_OK);
    // The node keeps its manager alive, so it is released before the database set is taken away.
    node.Release();
    SetProcessDatabaseSet(nullptr);
}

// A batch of nodes handed over as a collection of node objects is saved as
// one; a collection holding anything else saves nothing. Account names in a
// data object ask for their syncs, other entries are passed over.
TEST_F(HoardletObjectsTest, ManagerSavesNodeCollectionsAndSyncsNamedAccounts) {
    SetProcessDatabaseSet(m_db);
    CVorPtr<IVorFactory> factory;
    ASSERT_EQ(CreateFactoryOf<CNodeBankMgrObject>(&factory), VOR_S_OK);
    CVorPtr<INodeBankMgr> mgr;
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr, reinterpret_cast<void**>(&mgr)), VOR_S_OK);
    CVorPtr<IVorIndexValueCollection> nodes;
    nodes.Attach(vxLib::CreateIndexValueCollection());
    ASSERT_TRUE(nodes);
    // The nodes are filled but not saved one by one; they reach the store through PutNodesDirect.
    for (const char16_t* path : {u"/OPS/Batch/a", u"/OPS/Batch/b"}) {
        CVorPtr<INode> node;
        ASSERT_EQ(mgr->GetNode(path, &node), S_OK);
        ASSERT_EQ(node->SetDwordValue(u"n", 1), S_OK);
        ASSERT_TRUE(nodes->AppendObject(node));
    }
    CVorPtr<IVorIndexValueCollection> mixed;
    mixed.Attach(vxLib::CreateIndexValueCollection());
    CVorPtr<INode> other;
    ASSERT_EQ(mgr->GetNode(u"/OPS/Batch/c", &other), S_OK);
    ASSERT_EQ(other->SetDwordValue(u"n", 1), S_OK);
    // The good node comes first on purpose. Code that saved entry by entry would have stored c
    // before it met the string, and the Exists check below would notice.
    ASSERT_TRUE(mixed->AppendObject(other));
    ASSERT_TRUE(mixed->AppendStringW(u"not a node"));
    EXPECT_EQ(mgr->PutNodesDirect(mixed, 0), E_NOINTERFACE);
    EXPECT_FALSE(Exists(u"/OPS/Batch/c"));
    ASSERT_EQ(mgr->PutNodesDirect(nodes, 0), S_OK);
    // Just a and b are there, so the refused batch has left no trace in the listing either.
    EXPECT_EQ(Children(u"/OPS/Batch"), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(mgr->PutNodesDirect(nullptr, 0), E_INVALIDARG);

    CVorPtr<IVorDataObject> accounts;
    accounts.Attach(vxLib::CreateKeyValueCollection());
    // Two texts with a number between them: the entries are told apart by their type, and the
    // number 7 under key 5 must neither be taken for a name nor stop the walk.
    ASSERT_TRUE(accounts->SetStringW(3, u"ann"));
    ASSERT_TRUE(accounts->SetUInt32(5, 7));
    ASSERT_TRUE(accounts->SetStringW(9, u"bob"));
    ASSERT_EQ(mgr->SyncDatabases(accounts), S_OK);
    std::vector<std::u16string> asked;
    for (const auto& request : m_sync.Requests()) {
        // Requests of other groups are left out, so the test says nothing about them. Within group
        // 1 there must be one request for each account, in the order of the keys 3 and 9.
        if (request.group == 1) {
            asked.push_back(request.account);
        }
    }
    EXPECT_EQ(asked, (std::vector<std::u16string>{u"ann", u"bob"}));
    EXPECT_EQ(mgr->SyncDatabases(nullptr), E_INVALIDARG);
    mgr.Release();
    SetProcessDatabaseSet(nullptr);
}

// A key container made by the manager carries a key into a node's value and
// back out into another container, read only through views; bytes given
// after the first view are ignored.
TEST_F(HoardletObjectsTest, KeyContainersCarryProtectedValues) {
    SetProcessDatabaseSet(m_db);
    CVorPtr<IVorFactory> factory;
    ASSERT_EQ(CreateFactoryOf<CNodeBankMgrObject>(&factory), VOR_S_OK);
    CVorPtr<INodeBankMgr> mgr;
    ASSERT_EQ(factory->CreateInstance(IID_INodeBankMgr, reinterpret_cast<void**>(&mgr)), VOR_S_OK);
    CVorPtr<IVorBase> made;
    ASSERT_EQ(mgr->CreateKeyContainer(&made), S_OK);
    CVorPtr<IKeyContainer> key;
    ASSERT_TRUE(vxLib::QueryInto(made.Get(), IID_IKeyContainer, key));
    {
        // The inner scope closes this view before the next one is opened. A new container opens
        // without an error and shows a size of 0.
        CVorPtr<IKeyContainerView> empty;
        ASSERT_EQ(key->OpenView(&empty, 0), S_OK);
        EXPECT_EQ(empty->GetSize(), 0u);
    }
    {
        CVorPtr<IKeyContainerView> writable;
        // Opened with 1 instead of 0, the view can be written to. The container already had a view
        // before this, and the bytes given here still count.
        ASSERT_EQ(key->OpenView(&writable, 1), S_OK);
        const BYTE secret[] = {9, 8, 7, 6};
        writable->SetBytes(secret, sizeof(secret));
    }
    const BYTE late[] = {1};
    // This goes to the container directly and not through a view, so it comes too late. The four
    // bytes read back at the end show that the single 1 did not replace them.
    key->SetBytes(late, sizeof(late));

    CVorPtr<INode> node;
    ASSERT_EQ(mgr->GetNode(u"/OPS/Keys/k", &node), S_OK);
    ASSERT_EQ(node->SetProtectedValue(u"Key", key), S_OK);
    CVorPtr<IVorString> notAContainer;
    notAContainer.Attach(MakeStringObject(u"x"));
    // A string object is not a key container and is refused. The key set just before must remain,
    // since it is read back under the same name.
    EXPECT_EQ(node->SetProtectedValue(u"Key", notAContainer), E_NOINTERFACE);
    ASSERT_EQ(mgr->SaveNode(node), S_OK);

    CVorPtr<INode> opened;
    ASSERT_EQ(mgr->OpenNode(u"/OPS/Keys/k", &opened), S_OK);
    CVorPtr<IVorBase> out;
    // The key comes out in another container than the one it was put in with, so what is compared
    // below has been through the store.
    ASSERT_EQ(opened->GetProtectedValue(u"Key", &out), S_OK);
    CVorPtr<IKeyContainer> copy;
    ASSERT_TRUE(vxLib::QueryInto(out.Get(), IID_IKeyContainer, copy));
    CVorPtr<IKeyContainerView> view;
    ASSERT_EQ(copy->OpenView(&view, 0), S_OK);
    // The size has to be right before the next step, which reads four bytes from the view.
    ASSERT_EQ(view->GetSize(), 4u);
    EXPECT_EQ(std::vector<BYTE>(view->GetData(), view->GetData() + 4),
              (std::vector<BYTE>{9, 8, 7, 6}));
    view.Release();
    // A missing protected value gives the same code as a missing string or binary value.
    EXPECT_EQ(opened->GetProtectedValue(u"Missing", &out), HRESULT(0x80070490u));
    mgr.Release();
    SetProcessDatabaseSet(nullptr);
}
