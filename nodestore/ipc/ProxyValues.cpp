/*
 * Packs and unpacks the value lists that proxy calls exchange. A store object saves itself into a
 * memory stream, and its class id and bytes become a nested list. Reading goes the other way: the
 * class id selects one of a fixed set of classes, and the new object loads itself from the bytes.
 * The readers check the type at a position before they use the value, and report trouble as false.
 */
#include "nodestore/ipc/ProxyValues.h"

#include <new>
#include <vector>

#include "nodestore/Common/NodeBankObjects.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorPersist.h"

namespace Nimbol {

namespace {

// Nested list of a store object: [0] class id, [1] persisted bytes.
constexpr DWORD kEnvelopeClass = 0;
constexpr DWORD kEnvelopeBytes = 1;

// Returns an object with one reference that the caller owns, or null for a class id not listed
// here and for a failed allocation. ReadStoreObject takes that reference over with Attach.
IVorBase* NewStoreObject(const CLSID& classId) {
    IVorBase* object = nullptr;
    if (classId == CLSID_Node) {
        object = static_cast<INode*>(new (std::nothrow) CNodeObject());
    } else if (classId == CLSID_EnumNodes) {
        object = static_cast<IEnumNodes*>(new (std::nothrow) CEnumNodesObject());
    } else if (classId == CLSID_ChangeInfo) {
        object = static_cast<IChangeInfo*>(new (std::nothrow) CChangeInfoObject());
    }
    if (object) {
        object->AddRef();
    }
    return object;
}

}  // namespace

CVorPtr<IVorIndexValueCollection> NewValueList() {
    CVorPtr<IVorIndexValueCollection> list;
    list.Attach(vxLib::CreateIndexValueCollection());
    return list;
}

CVorPtr<IVorValueCollection> AsValueList(IVorBase* object) {
    CVorPtr<IVorValueCollection> list;
    vxLib::QueryInto(object, IID_IVorValueCollection, list);
    return list;
}

bool AppendText(IVorIndexValueCollection* list, const WCHAR* text) {
    CVorPtr<IVorString> string;
    // A null text is sent as an empty one, so the receiving side cannot tell the two apart.
    string.Attach(vxLib::CreateStringFromWide(text ? text : u""));
    return list && string && list->AppendObject(string);
}

bool ReadText(IVorValueCollection* list, DWORD position, std::u16string* text) {
    CVorPtr<IVorString> string;
    // Being an IVorString is not enough: the string must also be a wide one before GetWide is
    // used.
    if (!ReadObject(list, position, IID_IVorString, reinterpret_cast<void**>(&string)) ||
        string->GetType() != VorStringWide) {
        return false;
    }
    try {
        const WCHAR* wide = string->GetWide();
        text->assign(wide ? wide : u"");
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool AppendStoreObject(IVorIndexValueCollection* list, IVorBase* object) {
    CVorPtr<IVorPersist> persist;
    CLSID classId{};
    // Writing takes any object with IVorPersist, whereas NewStoreObject makes just three classes.
    // An object of another class would be sent and then refused by the reader.
    if (!list || !vxLib::QueryInto(object, IID_IVorPersist, persist) ||
        !persist->GetClassID(&classId)) {
        return false;
    }
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    CVorPtr<IVorIndexValueCollection> envelope = NewValueList();
    if (!stream || !envelope || !persist->Save(stream)) {
        return false;
    }
    auto& buffer = stream->GetBuffer();
    // The order of the appends gives the positions kEnvelopeClass and kEnvelopeBytes. The envelope
    // joins the list last, so a failed append leaves no half-filled envelope in it.
    return envelope->AppendGuid(&classId) &&
           envelope->AppendBinary(buffer.GetData(), buffer.GetSize()) &&
           list->AppendObject(envelope);
}

bool ReadStoreObject(IVorValueCollection* list, DWORD position, REFIID iid, void** out) {
    *out = nullptr;
    CVorPtr<IVorValueCollection> envelope;
    GUID classId{};
    if (!ReadObject(list, position, IID_IVorValueCollection, reinterpret_cast<void**>(&envelope)) ||
        !envelope->GetGuid(kEnvelopeClass, &classId) ||
        envelope->GetType(kEnvelopeBytes) != VorTypeBinary) {
        return false;
    }
    CVorPtr<IVorBase> object;
    object.Attach(NewStoreObject(classId));
    CVorPtr<IVorPersist> persist;
    CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!object || !stream || !vxLib::QueryInto(object.Get(), IID_IVorPersist, persist)) {
        return false;
    }
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(envelope->GetSize(kEnvelopeBytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    DWORD size = 0;
    // An empty value is refused before data() is used. The size GetBinary reports may be smaller
    // than the buffer but not larger, since the stream is given that many bytes to read.
    if (bytes.empty() ||
        !envelope->GetBinary(kEnvelopeBytes, bytes.data(), DWORD(bytes.size()), &size) ||
        size > bytes.size()) {
        return false;
    }
    // The stream reads the bytes in place.
    stream->GetBuffer().Attach(bytes.data(), size);
    const bool loaded = persist->Load(stream);
    // Runs whether or not the load worked, before either return. The vector owns the bytes and,
    // declared after the stream, is destroyed before it; without Detach the stream's buffer would
    // still point at freed memory.
    stream->GetBuffer().Detach();
    if (!loaded) {
        return false;
    }
    return SUCCEEDED(object->QueryInterface(iid, out)) && *out;
}

bool ReadObject(IVorValueCollection* list, DWORD position, REFIID iid, void** out) {
    *out = nullptr;
    CVorPtr<IVorBase> object;
    // A position that is not an object, or holds a null one, gives false with *out already
    // cleared.
    if (!list || list->GetType(position) != VorTypeObject || !list->GetObject(position, &object) ||
        !object) {
        return false;
    }
    return SUCCEEDED(object->QueryInterface(iid, out)) && *out;
}

CVorPtr<IVorMemory> NewMemory() {
    CVorPtr<IVorBase> object;
    object.Attach(vxLib::CreateMemoryObject());
    CVorPtr<IVorMemory> memory;
    vxLib::QueryInto(object.Get(), IID_IVorMemory, memory);
    return memory;
}

}  // namespace Nimbol
