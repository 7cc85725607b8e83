// The node object: typed values and the buffer protocol, renames and
// deletes, and the sync state each save leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "nodestore/Common/NodeBankObjects.h"
#include "nodestore/tests/NodeStoreFixture.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/tests/TestBytes.h"

using namespace Nimbol;
using namespace nodestoretest;
using vxLib::CVorPtr;

class NodeTest : public nodestoretest::NodeStoreTest {
protected:
    std::shared_ptr<CNode> Open(std::u16string_view path) {
        std::shared_ptr<CNode> node;
        EXPECT_EQ(m_mgr->OpenNode(path, &node), S_OK) << Narrow(path);
        return node;
    }
};

TEST_F(NodeTest, TypedValuesRoundTripAndWrongTypesAreRefused) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/Machine/1/Agent", &node), S_OK);
    EXPECT_TRUE(node->IsNew());
    ASSERT_EQ(node->SetStringValue(u"s", u"abc"), S_OK);
    ASSERT_EQ(node->SetDwordValue(u"d", 7), S_OK);
    ASSERT_EQ(node->SetQwordValue(u"q", 0x1122334455667788ull), S_OK);
    const uint8_t bytes[] = {0, 1, 2};
    ASSERT_EQ(node->SetBinaryValue(u"b", bytes, 3), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);

    node = Open(u"/SPS/Machine/1/Agent/");
    uint32_t length = 0;
    EXPECT_EQ(node->GetStringValueBuffer(u"s", nullptr, &length), NB_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4u);
    char16_t text[4];
    EXPECT_EQ(node->GetStringValueBuffer(u"s", text, &length), S_OK);
    EXPECT_EQ(std::u16string(text), u"abc");
    uint32_t d = 0;
    EXPECT_EQ(node->GetDwordValue(u"d", &d), S_OK);
    EXPECT_EQ(d, 7u);
    uint64_t q = 0;
    EXPECT_EQ(node->GetQwordValue(u"q", &q), S_OK);
    EXPECT_EQ(q, 0x1122334455667788ull);
    uint8_t back[3];
    uint32_t size = 3;
    EXPECT_EQ(node->GetBinaryValue(u"b", back, &size), S_OK);
    EXPECT_EQ(std::memcmp(back, bytes, 3), 0);
    EXPECT_EQ(node->GetDwordValue(u"s", &d), NB_E_WRONG_TYPE);
    EXPECT_EQ(node->GetDwordValue(u"missing", &d), NB_E_NOT_FOUND);

    // The stored bytes of a string: UTF-16LE with its NUL.
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_mgr->GetConnection(node->DBName(), &connection), S_OK);
    int32_t stored = 0;
    ASSERT_EQ(connection->ExecuteScalar(u"SELECT length(value) FROM NodeValues WHERE name = 's'",
                                        &stored),
              S_OK);
    EXPECT_EQ(stored, 8);
}

TEST_F(NodeTest, UnchangedValueSavesNothingAndDeletedValueIsRevived) {
    Put(u"/OPS/Node", u"same");
    auto node = Open(u"/OPS/Node");
    ASSERT_EQ(node->SetStringValue(u"v", u"same"), S_OK);
    EXPECT_EQ(m_mgr->SaveNode(node), S_OK);
    EXPECT_EQ(node->GetLocalMod(), 1);  // nothing written: the batch saw no change
    ASSERT_EQ(node->DeleteValue(u"v"), S_OK);
    std::u16string text;
    EXPECT_EQ(node->GetStringValue(u"v", &text), NB_E_NOT_FOUND);
    ASSERT_EQ(node->SetStringValue(u"v", u"again"), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    std::shared_ptr<CNodeBankSQL> connection;
    ASSERT_EQ(m_mgr->GetConnection(u"main", &connection), S_OK);
    int32_t rows = 0;
    ASSERT_EQ(connection->ExecuteScalar(u"SELECT count(*) FROM NodeValues", &rows), S_OK);
    EXPECT_EQ(rows, 1);
}

TEST_F(NodeTest, RenameRules) {
    Put(u"/OPS/R");
    auto node = Open(u"/OPS/R");
    ASSERT_EQ(node->SetDwordValue(u"other", 1), S_OK);
    EXPECT_EQ(node->RenameValue(u"v", u"other"), NB_E_ALREADY_EXISTS);
    EXPECT_EQ(node->RenameValue(u"nope", u"x"), NB_E_NOT_FOUND);
    ASSERT_EQ(node->RenameValue(u"v", u"w"), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    node = Open(u"/OPS/R");
    std::u16string text;
    EXPECT_EQ(node->GetStringValue(u"w", &text), S_OK);
    EXPECT_EQ(node->GetStringValue(u"v", &text), NB_E_NOT_FOUND);
    node->DeleteAllValues();
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    EXPECT_TRUE(Open(u"/OPS/R")->EnumValues().empty());
}

TEST_F(NodeTest, MustExistAndVirtualAndInstanceRules) {
    std::shared_ptr<CNode> node;
    EXPECT_EQ(m_mgr->OpenNode(u"/OPS/Missing", &node), NB_E_PATH_NOT_FOUND);
    EXPECT_EQ(m_mgr->GetNode(u"/SPS/Machine/0/x", &node), E_INVALIDARG);
    ASSERT_EQ(m_mgr->GetNode(u"/SPS", &node), S_OK);
    EXPECT_TRUE(node->IsReadOnly());
    EXPECT_EQ(node->SetDwordValue(u"x", 1), E_ACCESSDENIED);
    // A new node's save creates its ancestors; the rows above the hive root
    // are in step with the server.
    Put(u"/SPS/User/1/a/b");
    uint64_t revision = 0;
    int32_t localMod = 0;
    Details(u"/SPS/User/1/a", &revision, &localMod);
    EXPECT_EQ(localMod, 1);
    Details(u"/SPS", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
}

// Every local save counts local_mod up, so a push that collected a node
// before a later edit never marks that edit as synced; a change from the
// server keeps a node in step.
TEST_F(NodeTest, LocalSavesCountUpAndServerChangesKeepNodesInStep) {
    Put(u"/SPS/Machine/1/n", u"first");
    uint64_t revision = 0;
    int32_t localMod = 0;
    Details(u"/SPS/Machine/1/n", &revision, &localMod);
    ASSERT_EQ(localMod, 1);
    const int32_t collected = localMod;   // the push collects the node here
    Put(u"/SPS/Machine/1/n", u"second");  // an edit while the push is in flight
    Details(u"/SPS/Machine/1/n", &revision, &localMod);
    EXPECT_EQ(localMod, 2);
    ASSERT_EQ(m_mgr->PathSetServerDetailsSync(u"/SPS/Machine/1/n", 5, collected, nullptr, -1),
              S_OK);
    Details(u"/SPS/Machine/1/n", &revision, &localMod);
    EXPECT_EQ(localMod, 2);  // still to be pushed
    EXPECT_EQ(revision, 0u);
    ASSERT_EQ(m_mgr->PathSetServerDetailsSync(u"/SPS/Machine/1/n", 6, 2, nullptr, -1), S_OK);
    Details(u"/SPS/Machine/1/n", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_EQ(revision, 6u);

    // From the server: a new row is created in step, an in-step row stays.
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/Machine/1/fromServer", &node), S_OK);
    node->SetServerModified(true);
    node->SetServerRevision(9);
    node->SetDwordValue(u"x", 1);
    const std::vector<std::shared_ptr<CNode>> batch{node};
    ASSERT_EQ(m_mgr->PutNodes(&batch, false, true, u""), S_OK);
    Details(u"/SPS/Machine/1/fromServer", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_EQ(revision, 9u);
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/Machine/1/fromServer", &node), S_OK);
    node->SetServerModified(true);
    node->SetServerRevision(10);
    node->SetDwordValue(u"x", 2);
    const std::vector<std::shared_ptr<CNode>> again{node};
    ASSERT_EQ(m_mgr->PutNodes(&again, false, true, u""), S_OK);
    Details(u"/SPS/Machine/1/fromServer", &revision, &localMod);
    EXPECT_EQ(localMod, 0);
    EXPECT_EQ(revision, 10u);
}

// A copy read before its node was deleted (never synced: the row goes;
// synced: a ghost stays), or deleted and made again: its save writes the
// node whole, never into a row that is gone or into another node's row.
TEST_F(NodeTest, AnEditOfANodeDeletedMeanwhileWritesTheNodeWhole) {
    for (const bool synced : {false, true}) {
        SCOPED_TRACE(synced ? "synced" : "never synced");
        const std::u16string path = synced ? u"/SPS/Machine/1/s" : u"/SPS/Machine/1/u";
        std::shared_ptr<CNode> node;
        ASSERT_EQ(m_mgr->GetNode(path, &node), S_OK);
        ASSERT_EQ(node->SetDwordValue(u"keep", 7), S_OK);
        ASSERT_EQ(node->SetDwordValue(u"gone", 1), S_OK);
        ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
        if (synced) {
            ASSERT_EQ(m_mgr->PathSetServerDetails(path, 3, 0, u"", -1), S_OK);
        }
        std::shared_ptr<CNode> copy;
        ASSERT_EQ(m_mgr->OpenNode(path, &copy), S_OK);
        ASSERT_EQ(m_mgr->DeleteNode(path), S_OK);
        ASSERT_FALSE(Exists(path));

        ASSERT_EQ(copy->DeleteValue(u"gone"), S_OK);
        ASSERT_EQ(copy->SetDwordValue(u"edit", 2), S_OK);
        ASSERT_EQ(m_mgr->SaveNode(copy), S_OK);
        std::shared_ptr<CNode> saved;
        ASSERT_EQ(m_mgr->OpenNode(path, &saved), S_OK);
        EXPECT_EQ(saved->EnumValues(), (std::vector<std::u16string>{u"edit", u"keep"}));
        uint64_t revision = 0;
        int32_t localMod = 0;
        Details(path, &revision, &localMod);
        EXPECT_GT(localMod, 0) << "to be pushed";
    }
    // Deleted and made again in between: the copy's values replace the new
    // node's, in the new node's row.
    std::shared_ptr<CNode> copy;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/u", &copy), S_OK);
    ASSERT_EQ(m_mgr->DeleteNode(u"/SPS/Machine/1/u"), S_OK);
    Put(u"/SPS/Machine/1/u", u"other");
    ASSERT_EQ(copy->SetDwordValue(u"edit", 3), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(copy), S_OK);
    std::shared_ptr<CNode> saved;
    ASSERT_EQ(m_mgr->OpenNode(u"/SPS/Machine/1/u", &saved), S_OK);
    EXPECT_EQ(saved->EnumValues(), (std::vector<std::u16string>{u"edit", u"keep"}));
}

// The listings by index: children (also above the hives) and a node's values,
// with the two-call size protocol of their names.
TEST_F(NodeTest, EnumeratorsByIndexAndSizeProtocol) {
    Put(u"/OPS/E/first");
    Put(u"/OPS/E/second");
    CEnumNodes children;
    ASSERT_EQ(m_mgr->EnumNodes(u"/OPS/E", &children), S_OK);
    uint64_t count = 0;
    ASSERT_EQ(children.Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    uint32_t size = 0;
    EXPECT_EQ(children.GetName(0, nullptr, &size), NB_E_BUFFER_TOO_SMALL);
    EXPECT_TRUE(size == 6u || size == 7u);  // "first" or "second" and the terminator
    std::u16string buffer(size, u'?');
    EXPECT_EQ(children.GetName(0, buffer.data(), &size), S_OK);
    EXPECT_EQ(buffer.back(), u'\0');
    EXPECT_EQ(children.GetName(2, buffer.data(), &size), E_INVALIDARG);
    std::u16string name;
    EXPECT_EQ(children.GetItem(5, &name), E_INVALIDARG);

    CEnumNodes roots;
    ASSERT_EQ(m_mgr->EnumNodes(u"/", &roots), S_OK);
    ASSERT_EQ(roots.Count(&count), S_OK);
    std::vector<std::u16string> names;
    for (uint64_t i = 0; i < count; ++i) {
        roots.GetItem(i, &name);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"SVS", u"SPS", u"OPS"}));
    CEnumNodes users;
    ASSERT_EQ(m_mgr->EnumNodes(u"/SPS/AllUsers", &users), S_OK);
    ASSERT_EQ(users.Count(&count), S_OK);
    EXPECT_EQ(count, m_keys.users.size());

    auto node = Open(u"/OPS/E/first");
    ASSERT_EQ(node->SetDwordValue(u"d", 1), S_OK);
    CEnumValues values;
    uint32_t type = 0;
    EXPECT_EQ(values.Count(&count), E_UNEXPECTED);
    ASSERT_EQ(values.Fill(node.get()), S_OK);
    ASSERT_EQ(values.Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(values.GetItem(0, &name, &type), S_OK);
    EXPECT_EQ(name, u"d");
    EXPECT_EQ(type, uint32_t(NVT_DWORD));
    char16_t two[2];
    size = 2;
    EXPECT_EQ(values.GetName(1, two, &size, &type), S_OK);
    EXPECT_EQ(std::u16string(two), u"v");
    EXPECT_EQ(type, uint32_t(NVT_STRING));
}

namespace {

// Stores with the writer, then reads the bytes back with the reader; the
// bytes cut short to the given length when asked.
template <class W, class R>
bool RoundTrip(W&& write, R&& read, size_t cutTo = SIZE_MAX) {
    vxLib::CMemoryArchive out(vxLib::CArchive::Storing);
    if (!write(out)) {
        return false;
    }
    uint64_t written = 0;
    out.GetPosition(&written);
    std::vector<uint8_t> bytes = vxtest::BufferBytes(out);
    bytes.resize(std::min<size_t>(std::min<size_t>(bytes.size(), written), cutTo));
    vxLib::CMemoryArchive in(vxLib::CArchive::Loading);
    vxtest::Fill(in, bytes);
    return read(in);
}

}  // namespace

// A node, its values, a change record and a listing are written and read back
// whole; a record cut short or of another version is refused.
TEST_F(NodeTest, PersistedFormsRoundTripAndRefuseDamage) {
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/AllUsers/ann/1/p", &node), S_OK);
    const uint8_t bytes[] = {1, 0, 2};
    ASSERT_EQ(node->SetBinaryValue(u"b", bytes, sizeof(bytes)), S_OK);
    ASSERT_EQ(node->SetStringValue(u"s", u"text"), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);
    ASSERT_EQ(node->SetServerRevision(9), S_OK);
    ASSERT_EQ(node->RenameValue(u"s", u"t"), S_OK);

    auto copy = std::make_shared<CNode>();
    ASSERT_TRUE(
        RoundTrip([&](auto& a) { return node->Write(a); }, [&](auto& a) { return copy->Read(a); }));
    EXPECT_EQ(copy->GetKey(), node->GetKey());
    EXPECT_EQ(copy->DBName(), node->DBName());
    EXPECT_EQ(copy->GetServerRevision(), 9u);
    EXPECT_EQ(copy->GetLocalMod(), node->GetLocalMod());
    EXPECT_EQ(copy->EnumValues(), (std::vector<std::u16string>{u"b", u"t"}));
    std::u16string text;
    EXPECT_EQ(copy->GetStringValue(u"t", &text), S_OK);
    EXPECT_EQ(text, u"text");
    uint8_t read[4] = {};
    uint32_t size = sizeof(read);
    EXPECT_EQ(copy->GetBinaryValue(u"b", read, &size), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(read, read + size), std::vector<uint8_t>(bytes, bytes + 3));

    CChangeInfo change;
    change.Init(m_mgr.get(), TimingAfter, ValueRename, u"/SPS/AllUsers/ann/1/p", u"", u"t", u"s",
                node, nullptr);
    change.SetUsername(u"ann");
    change.SetInfoValues(std::make_shared<ChangeInfoValues>(ChangeInfoValues{{2, 5}}));
    change.SetResult(ResultHandled);
    CChangeInfo received;
    ASSERT_TRUE(RoundTrip([&](auto& a) { return change.Write(a); },
                          [&](auto& a) { return received.Read(a); }));
    EXPECT_EQ(received.GetNotifyType(), uint32_t(ValueRename));
    EXPECT_EQ(received.GetTiming(), uint32_t(TimingAfter));
    EXPECT_EQ(received.GetKeyType(), KeyTypeUser);  // resolved before it was written
    EXPECT_EQ(received.GetUsername(), u"ann");
    EXPECT_EQ(received.GetValueNameOld(), u"s");
    EXPECT_EQ(received.GetResult(), ResultHandled);
    uint64_t value = 0;
    EXPECT_EQ(received.GetInfoValue(2, &value), S_OK);
    EXPECT_EQ(value, 5u);
    std::shared_ptr<CNode> carried;
    ASSERT_EQ(received.GetNode(&carried), S_OK);
    EXPECT_EQ(carried->GetKey(), node->GetKey());
    // Nothing to load from in the receiving process.
    CChangeInfo bare;
    bare.Init(m_mgr.get(), TimingBefore, NodeMove, u"/OPS/a", u"/OPS/b", u"", u"", nullptr,
              nullptr);
    ASSERT_TRUE(RoundTrip([&](auto& a) { return bare.Write(a); },
                          [&](auto& a) { return received.Read(a); }));
    EXPECT_EQ(received.GetNodeOld(&carried), E_NOINTERFACE);
    EXPECT_EQ(received.GetInfoValue(2, &value), NB_E_NO_INFO_VALUE);

    CEnumNodes listing;
    ASSERT_EQ(listing.FillFromQuery(m_mgr.get(), {u"x", u"y'z"}), S_OK);
    CEnumNodes listed;
    ASSERT_TRUE(RoundTrip([&](auto& a) { return listing.Write(a); },
                          [&](auto& a) { return listed.Read(a); }));
    std::u16string name;
    EXPECT_EQ(listed.GetItem(1, &name), S_OK);
    EXPECT_EQ(name, u"y'z");

    // Cut anywhere inside, a record does not read.
    vxLib::CMemoryArchive whole(vxLib::CArchive::Storing);
    ASSERT_TRUE(change.Write(whole));
    uint64_t length = 0;
    whole.GetPosition(&length);
    for (size_t cut : {size_t(0), size_t(3), size_t(length / 2), size_t(length - 1)}) {
        CChangeInfo partial;
        EXPECT_FALSE(RoundTrip([&](auto& a) { return change.Write(a); },
                               [&](auto& a) { return partial.Read(a); }, cut))
            << cut;
    }
    // Another version is refused.
    CNodeValue value2;
    EXPECT_FALSE(RoundTrip([&](auto& a) { return a.Write(uint32_t(2)); },
                           [&](auto& a) { return value2.Read(a); }));
    // A value given its size without its bytes is not written from memory it
    // does not hold.
    ASSERT_EQ(value2.SetValue(-1, u"x", NVT_BINARY, nullptr, 4096, false, false), S_OK);
    vxLib::CMemoryArchive sized(vxLib::CArchive::Storing);
    EXPECT_FALSE(value2.Write(sized));
}

// A node that came over a channel carries its stored path only, where an
// all-users path no longer names its user: its save is still made for, and
// pushed to, the user whose database holds it, whoever's session calls.
TEST_F(NodeTest, AReceivedAllUsersNodeIsSavedAndPushedForItsDatabasesUser) {
    m_keys.sessionUser = u"ann";
    std::shared_ptr<CNode> node;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/AllUsers/bob/1/Local/p", &node), S_OK);
    ASSERT_EQ(node->SetStringValue(u"s", u"one"), S_OK);
    ASSERT_EQ(m_mgr->SaveNode(node), S_OK);

    auto received = std::make_shared<CNode>();
    ASSERT_TRUE(RoundTrip([&](auto& a) { return node->Write(a); },
                          [&](auto& a) { return received->Read(a); }));
    received->SetManager(m_mgr.get());
    ASSERT_EQ(received->SetStringValue(u"s", u"two"), S_OK);
    m_sync.requests.clear();
    ASSERT_EQ(m_mgr->SaveNode(received), S_OK);

    const std::vector<RecordingSyncManager::Request> requests = m_sync.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].account, u"bob");
    EXPECT_EQ(requests[0].push, 1);
    std::shared_ptr<CNode> stored;
    ASSERT_EQ(m_mgr->GetNode(u"/SPS/AllUsers/bob/1/Local/p", &stored), S_OK);
    std::u16string text;
    EXPECT_EQ(stored->GetStringValue(u"s", &text), S_OK);
    EXPECT_EQ(text, u"two");
}

namespace {

// The fields of a node's record before its two collections, as the runtime
// writes and reads them.
template <class F>
bool NodeFields(vxLib::CArchive& a, F&& field) {
    std::u16string dbName = u"main";
    std::u16string key = u"/OPS/n";
    int64_t root = 5;
    uint64_t revision = 0;
    uint64_t maxName = 0;
    uint64_t maxValue = 0;
    uint32_t localMod = 1;
    bool flag = false;
    const char* unit = "test";
    return field(a, dbName, unit) && field(a, root, unit) && field(a, key, unit) &&
           field(a, flag, unit) && field(a, revision, unit) && field(a, localMod, unit) &&
           field(a, flag, unit) && field(a, maxName, unit) && field(a, maxValue, unit) &&
           field(a, flag, unit) && field(a, flag, unit);
}

CVorPtr<IVorBase> ValueObject(const char16_t* text) {
    auto* value = new CNodeValueObject();
    value->InternalAddRef();
    CVorPtr<IVorBase> object;
    object.Attach(static_cast<IVorPersist*>(value));
    const std::u16string bytes(text);
    value->Value() = CNodeValue(text, NVT_STRING, reinterpret_cast<const uint8_t*>(bytes.c_str()),
                                2 * (bytes.size() + 1), 3);
    return object;
}

}  // namespace

// A node's value names and values travel as two runtime collections of
// objects: the runtime reads them back without the store's help, and the
// node pairs them by position, leaving out a pair with an item of another
// kind and whatever one list holds beyond the other.
TEST_F(NodeTest, ValueNamesAndValuesArePersistedAsRuntimeCollections) {
    auto node = std::make_shared<CNode>();
    std::shared_ptr<CNode> stored;
    ASSERT_EQ(m_mgr->GetNode(u"/OPS/n", &stored), S_OK);
    ASSERT_EQ(stored->SetStringValue(u"s", u"text"), S_OK);
    ASSERT_EQ(stored->SetDwordValue(u"d", 7), S_OK);
    vxLib::CMemoryArchive out(vxLib::CArchive::Storing);
    ASSERT_TRUE(stored->Write(out));
    vxLib::CMemoryArchive in(vxLib::CArchive::Loading);
    vxtest::Fill(in, vxtest::BufferBytes(out));
    auto read = [](vxLib::CArchive& a, auto& value, const char* unit) {
        return Persist::Read(a, value, u"field", unit);
    };
    ASSERT_TRUE(Persist::ReadVersion(in, "test"));
    ASSERT_TRUE(NodeFields(in, read));
    CVorPtr<IVorIndexValueCollection> names;
    names.Attach(vxLib::CreateIndexValueCollection());
    ASSERT_TRUE(Persist::ReadObject(in, names.Get(), u"spValueNames", "test"));
    ASSERT_EQ(names->GetCount(), 2u);
    CVorPtr<IVorBase> item;
    CVorPtr<IVorString> name;
    ASSERT_TRUE(names->GetObject(1, &item));
    ASSERT_TRUE(vxLib::QueryInto(item.Get(), IID_IVorString, name));
    EXPECT_EQ(std::u16string(name->GetWide()), u"s");
    CVorPtr<IVorIndexValueCollection> values;
    values.Attach(CreateNodeValueCollection());
    ASSERT_TRUE(Persist::ReadObject(in, values.Get(), u"spValues", "test"));
    ASSERT_EQ(values->GetCount(), 2u);
    CVorPtr<IVorPersist> persist;
    CLSID classId{};
    ASSERT_TRUE(values->GetObject(0, &item));
    ASSERT_TRUE(vxLib::QueryInto(item.Get(), IID_IVorPersist, persist));
    ASSERT_TRUE(persist->GetClassID(&classId));
    EXPECT_EQ(classId, CLSID_NodeValue);

    // Names: "a", a number, "c", "d", "e"; values: three values and a number.
    vxLib::CMemoryArchive crafted(vxLib::CArchive::Storing);
    auto write = [](vxLib::CArchive& a, auto& value, const char* unit) {
        return Persist::Write(a, value, u"field", unit);
    };
    ASSERT_TRUE(Persist::WriteVersion(crafted, "test"));
    ASSERT_TRUE(NodeFields(crafted, write));
    names.Attach(vxLib::CreateIndexValueCollection());
    for (const char16_t* text : {u"a", u"", u"c", u"d", u"e"}) {
        CVorPtr<IVorString> string;
        string.Attach(vxLib::CreateStringFromWide(text));
        ASSERT_TRUE(*text ? names->AppendObject(string.Get()) : names->AppendUInt32(7));
    }
    values.Attach(vxLib::CreateIndexValueCollection());
    for (const char16_t* text : {u"va", u"vb", u"vc"}) {
        ASSERT_TRUE(values->AppendObject(ValueObject(text).Get()));
    }
    ASSERT_TRUE(values->AppendUInt32(9));
    ASSERT_TRUE(Persist::WriteObject(crafted, names.Get(), u"spValueNames", "test"));
    ASSERT_TRUE(Persist::WriteObject(crafted, values.Get(), u"spValues", "test"));
    vxLib::CMemoryArchive craftedIn(vxLib::CArchive::Loading);
    vxtest::Fill(craftedIn, vxtest::BufferBytes(crafted));
    ASSERT_TRUE(node->Read(craftedIn));
    EXPECT_EQ(node->EnumValues(), (std::vector<std::u16string>{u"a", u"c"}));
    std::u16string text;
    ASSERT_EQ(node->GetStringValue(u"c", &text), S_OK);
    EXPECT_EQ(text, u"vc");
}

TEST_F(NodeTest, ReservedObjectLimitsAndSyncState) {
    Put(u"/OPS/local");
    Put(u"/SPS/Machine/1/synced");
    std::shared_ptr<CNode> local = Open(u"/OPS/local");
    std::shared_ptr<CNode> synced = Open(u"/SPS/Machine/1/synced");
    uint32_t state = 9;
    EXPECT_EQ(local->GetSyncState(&state), S_OK);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(synced->GetSyncState(&state), S_OK);
    EXPECT_EQ(state, 1u);
    uint64_t maxName = 1;
    uint64_t maxValue = 1;
    EXPECT_EQ(local->GetMaxSizes(&maxName, &maxValue), S_OK);
    EXPECT_EQ(maxName + maxValue, 0u);
    INodeReserved* reserved = nullptr;
    ASSERT_EQ(local->GetReservedObject(&reserved), S_OK);
    ASSERT_NE(reserved, nullptr);
    EXPECT_EQ(reserved->Reserved3(nullptr, nullptr), E_NOTIMPL);
    reserved->Release();
    EXPECT_EQ(local->GetReservedObject(nullptr), E_INVALIDARG);
    // A node read in another process has no manager to ask.
    EXPECT_EQ(std::make_shared<CNode>()->GetSyncState(&state), E_UNEXPECTED);
}
