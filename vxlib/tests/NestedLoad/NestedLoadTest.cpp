// Loads of nested containers whose counts claim what the bytes of each level's
// window could hold: what a load allocates is weighed against its input, so
// that no level counts the same bytes again.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "AllocationCounter.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/tests/TestBytes.h"

using vxLib::CVorPtr;
using vxtest::Hex;

namespace {

using Bytes = std::vector<uint8_t>;

// The shared header and the index collection's version, as Save writes them.
const char* kIndexHeader = "06 01 00 00 00 0A 01 0A 00 06 01 00 00 00";
constexpr int kLevels = 60;
constexpr size_t kPadding = 512 * 1024;

void Put32(Bytes& bytes, size_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(value >> (8 * i)));
}

void Append(Bytes& bytes, const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
}

Bytes IndexId() {
    auto id = GuidToBytes(CLSID_VorIndexValueCollection);
    return Bytes(id.begin(), id.end());
}

// An index collection whose count is as large as the bytes after it allow
// (7 per entry), though only `entries` follow.
Bytes IndexCollection(const Bytes& entries) {
    Bytes bytes = Hex(kIndexHeader);
    bytes.push_back(0x03);
    Put32(bytes, entries.size() / 7);
    Append(bytes, entries);
    return bytes;
}

// Entry 0 of an index collection, holding a saved object.
Bytes ObjectEntry(const Bytes& saved) {
    Bytes bytes = Hex("03 00 00 00 00 01 11 09 10 00 00 00");
    Append(bytes, IndexId());
    bytes.push_back(0x09);
    Put32(bytes, saved.size());
    Append(bytes, saved);
    return bytes;
}

// Entry 0 of an index collection, holding a VARIANT record.
Bytes VariantEntry(const Bytes& value) {
    Bytes bytes = Hex("03 00 00 00 00 01 10 0B");
    Put32(bytes, value.size());
    Append(bytes, value);
    return bytes;
}

// A VARIANT array whose count is as large as the bytes after it allow (2 per
// element), though only `elements` follow.
Bytes VariantArray(const Bytes& elements) {
    Bytes bytes = Hex("0C 20");
    Put32(bytes, elements.size() / 2);
    Append(bytes, elements);
    return bytes;
}

// A VARIANT element holding a saved index collection.
Bytes ObjectElement(const Bytes& saved) {
    Bytes bytes = Hex("0D 00");
    Put32(bytes, saved.size() + 16);
    Append(bytes, IndexId());
    Append(bytes, saved);
    return bytes;
}

Bytes VariantRecord(const Bytes& value) {
    Bytes bytes = Hex("0B");
    Put32(bytes, value.size());
    Append(bytes, value);
    return bytes;
}

Bytes NestedIndexCollections() {
    Bytes saved = IndexCollection(Bytes(kPadding, 0));
    for (int i = 1; i < kLevels; ++i) {
        saved = IndexCollection(ObjectEntry(saved));
    }
    return saved;
}

Bytes NestedVariantArrays() {
    Bytes value = VariantArray(Bytes(kPadding, 0));
    for (int i = 1; i < kLevels; ++i) {
        value = VariantArray(value);
    }
    return VariantRecord(value);
}

// Index collections and VARIANT arrays in turn: an entry holds an array, whose
// first element holds the next collection.
Bytes CollectionsInArrays() {
    Bytes saved = IndexCollection(Bytes(kPadding, 0));
    for (int i = 1; i < kLevels / 2; ++i) {
        saved = IndexCollection(VariantEntry(VariantArray(ObjectElement(saved))));
    }
    return saved;
}

// One array whose count the bytes could bear, but whose elements end after a
// long text.
Bytes ArrayEndingEarly() {
    Bytes text = Hex("08 00");
    Put32(text, kPadding);
    text.resize(text.size() + kPadding, 'a');
    return VariantRecord(VariantArray(text));
}

bool LoadIndexCollection(const Bytes& bytes) {
    CVorPtr<IVorIndexValueCollection> collection;
    collection.Attach(vxLib::CreateIndexValueCollection());
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(collection.Get(), IID_IVorPersist, persist);
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    stream->GetBuffer().Attach(const_cast<uint8_t*>(bytes.data()), DWORD(bytes.size()));
    bool ok = persist->Load(stream);
    stream->GetBuffer().Detach();
    return ok;
}

bool ReadVariantRecord(const Bytes& bytes) {
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    stream->GetBuffer().Attach(const_cast<uint8_t*>(bytes.data()), DWORD(bytes.size()));
    VARIANT value;
    VariantInit(&value);
    bool ok;
    {
        vxLib::CMemoryStreamArchive archive(vxLib::CArchive::Loading, *stream);
        ok = archive.ReadVariant(&value);
    }
    VariantClear(&value);
    stream->GetBuffer().Detach();
    return ok;
}

}  // namespace

// Each level's count is believable within its own window, but not beside the
// counts of the levels around it: the load is refused having allocated and
// touched no more than a small multiple of its input. A VARIANT array whose
// elements end early has made slots for about those read, not for its count.
TEST(NestedLoad, CountsAreWeighedAgainstTheWholeInput) {
    struct Case {
        const char* name;
        Bytes (*input)();
        bool (*load)(const Bytes&);
        // Bytes allocated at most, at once and in all, per byte of input.
        int64_t perInputByte;
    };
    const Case cases[] = {
        // One value (24 bytes) per entry claimed (7 bytes) at one level only.
        {"nested index collections", NestedIndexCollections, LoadIndexCollection, 4},
        {"nested VARIANT arrays", NestedVariantArrays, ReadVariantRecord, 4},
        {"index collections in VARIANT arrays", CollectionsInArrays, LoadIndexCollection, 4},
        // The text itself, and slots for little more than one element.
        {"VARIANT array ending early", ArrayEndingEarly, ReadVariantRecord, 2},
    };
    for (const Case& c : cases) {
        const Bytes input = c.input();
        vxtest::AllocationWatch watch;
        EXPECT_FALSE(c.load(input)) << c.name;
        const vxtest::AllocationFigures figures = watch.Figures();
        const auto bound = int64_t(input.size()) * c.perInputByte;
        EXPECT_LE(figures.peakBytes, bound) << c.name;
        EXPECT_LE(figures.allocatedBytes, bound) << c.name;
    }
}

// Counts that the bytes bear out at every level still load, however much of
// the input they claim between them: a level of every kind, each with many
// values beside the next level.
TEST(NestedLoad, CountsTheBytesBearOutStillLoad) {
    constexpr int kValues = 3000;
    CVorPtr<IVorIndexValueCollection> inner;
    inner.Attach(vxLib::CreateIndexValueCollection());
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(inner->AppendUInt8(uint8_t(i)));
    // A VARIANT array of many empty elements whose last holds the collection.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, kValues);
    ASSERT_NE(array, nullptr);
    VARIANT* elements = nullptr;
    ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&elements)), S_OK);
    elements[kValues - 1].vt = VT_UNKNOWN;
    elements[kValues - 1].punkVal = inner.Get();
    inner->AddRef();
    SafeArrayUnaccessData(array);
    VARIANT arrayValue;
    VariantInit(&arrayValue);
    arrayValue.vt = VT_ARRAY | VT_VARIANT;
    arrayValue.parray = array;
    CVorPtr<IVorIndexValueCollection> middle;
    middle.Attach(vxLib::CreateIndexValueCollection());
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(middle->AppendBool(i % 2 == 0));
    ASSERT_TRUE(middle->AppendVariant(&arrayValue));
    VariantClear(&arrayValue);
    CVorPtr<IVorIndexValueCollection> outer;
    outer.Attach(vxLib::CreateIndexValueCollection());
    for (int i = 0; i < kValues; ++i) ASSERT_TRUE(outer->AppendInt8(int8_t(i)));
    ASSERT_TRUE(outer->AppendObject(middle.Get()));

    auto saved = [](IVorBase* object) {
        CVorPtr<IVorPersist> persist;
        vxLib::QueryInto(object, IID_IVorPersist, persist);
        CVorPtr<vxLib::CMemoryStreamImpl> stream;
        stream.Attach(vxLib::CreateMemoryStream());
        EXPECT_TRUE(persist->Save(stream));
        const auto* data = static_cast<const uint8_t*>(stream->GetBuffer().GetData());
        return Bytes(data, data + stream->GetBuffer().GetSize());
    };
    const Bytes bytes = saved(outer.Get());
    CVorPtr<IVorIndexValueCollection> back;
    back.Attach(vxLib::CreateIndexValueCollection());
    CVorPtr<IVorPersist> persist;
    vxLib::QueryInto(back.Get(), IID_IVorPersist, persist);
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    stream->GetBuffer().Attach(const_cast<uint8_t*>(bytes.data()), DWORD(bytes.size()));
    EXPECT_TRUE(persist->Load(stream));
    stream->GetBuffer().Detach();
    EXPECT_EQ(saved(back.Get()), bytes);
}
