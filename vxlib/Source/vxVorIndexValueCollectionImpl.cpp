/*
 * Implements appending and copying for the index collection and creates its objects. Each typed
 * append checks its argument, then hands Append a type code and a small callable that stores the
 * value in a freshly added element. CopyFrom reads another collection through its public
 * interface, whereas Clone copies the stored values directly. Append, CopyFrom and Clone hold the
 * collection's lock while they work on the values.
 */
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorIndexValueCollectionImpl";
constexpr const char* kUnit = "vxVorIndexValueCollectionImpl";

// The concrete type is returned because Clone needs access to m_values. The reference taken here
// passes to the caller; a throwing constructor gives null.
CIndexValueCollectionImpl* NewIndexCollection() {
    CErrorInfo error;
    CIndexValueCollectionImpl* object = nullptr;
    try {
        object = new CIndexValueCollectionImpl();
        object->InternalAddRef();
    }
    VX_CATCH_INTO(error, kSource)
    return object;
}
}  // namespace

// Adds an empty value at the end, then stores the argument as a typed write
// does; the value stays (empty) when storing fails.
template <class Store>
bool CIndexValueCollectionImpl::Append(BYTE type, Store store) {
    std::lock_guard lock(GetLock());
    CErrorInfo error;
    try {
        m_values.emplace_back();
        CValue& value = m_values.back();
        if (!value.SetType(type)) {
            return false;
        }
        MarkDirty();
        // The callable runs under the lock and inside the try block, so an exception thrown while
        // storing is recorded and ends in false.
        return store(value);
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

bool CIndexValueCollectionImpl::AppendObject(IVorBase* object) {
    // Null is refused before Append is called, because Append adds its element first and a later
    // refusal would leave an empty value behind.
    if (!object) {
        return false;
    }
    return Append(VorTypeObject, [&](CValue& v) { return StoreObject(v, object); });
}

bool CIndexValueCollectionImpl::AppendVariant(const VARIANT* value) {
    if (!value) {
        return false;
    }
    return Append(VorTypeVariant, [&](CValue& v) { return StoreVariant(v, value); });
}

bool CIndexValueCollectionImpl::AppendBinary(const void* data, DWORD size) {
    // Null with size 0 is a valid empty binary. Null with size 4, or a real pointer with size 0,
    // is refused and adds nothing.
    if ((data == nullptr) != (size == 0)) {
        VX_TRACE_ERROR(kUnit, "AppendBinary: data and size go together");
        return false;
    }
    return Append(VorTypeBinary, [&](CValue& v) { return StoreBinary(v, data, size); });
}

bool CIndexValueCollectionImpl::AppendStringW(const WCHAR* text) {
    if (!text) {
        return false;
    }
    return Append(VorTypeStringW, [&](CValue& v) { return StoreStringW(v, text); });
}

bool CIndexValueCollectionImpl::AppendStringA(const char* text) {
    if (!text) {
        return false;
    }
    return Append(VorTypeStringA, [&](CValue& v) { return StoreStringA(v, text); });
}

// Pointer is the address StoreFixed reads from: the argument itself for pointer types, its address
// for plain numbers. The null test therefore matters only for the pointer types. Capturing by
// reference works because Append runs the lambda before it returns.
#define VX_APPEND_FIXED(Name, Type, Arg, Pointer)                                     \
    bool CIndexValueCollectionImpl::Name(Arg value) {                                 \
        if (!(Pointer)) {                                                             \
            return false;                                                             \
        }                                                                             \
        return Append(Type, [&](CValue& v) { return StoreFixed(v, Type, Pointer); }); \
    }

VX_APPEND_FIXED(AppendBlock16, VorTypeBlock16, const VorBlock16*, value)
VX_APPEND_FIXED(AppendGuid, VorTypeGuid, const GUID*, value)
VX_APPEND_FIXED(AppendDouble, VorTypeDouble, double, &value)
VX_APPEND_FIXED(AppendUInt64, VorTypeUInt64, uint64_t, &value)
VX_APPEND_FIXED(AppendInt64, VorTypeInt64, int64_t, &value)
VX_APPEND_FIXED(AppendUInt32, VorTypeUInt32, uint32_t, &value)
VX_APPEND_FIXED(AppendInt32, VorTypeInt32, int32_t, &value)
VX_APPEND_FIXED(AppendUInt16, VorTypeUInt16, uint16_t, &value)
VX_APPEND_FIXED(AppendInt16, VorTypeInt16, int16_t, &value)
VX_APPEND_FIXED(AppendUInt8, VorTypeUInt8, uint8_t, &value)
VX_APPEND_FIXED(AppendInt8, VorTypeInt8, int8_t, &value)
VX_APPEND_FIXED(AppendBool, VorTypeBool, bool, &value)
#undef VX_APPEND_FIXED

bool CIndexValueCollectionImpl::CopyFrom(IVorBase* source) {
    CVorPtr<IVorIndexValueCollection> other;
    // Asking for the interface, not for this class, lets a source with another implementation be
    // copied as well.
    if (!QueryInto(source, IID_IVorIndexValueCollection, other)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: not an index collection");
        return false;
    }
    std::lock_guard lock(GetLock());
    return CopyAllFrom([&] {
        DWORD count = other->GetCount();
        // All elements are made first so that m_values[i] exists for each i below count.
        m_values.resize(count);
        for (DWORD i = 0; i < count; ++i) {
            BYTE type = other->GetType(i);
            // A single empty or zero-size value makes the whole copy report failure: with three
            // values and an empty one at position 1, the loop ends at i = 1 and never reaches
            // position 2.
            if (type == VorTypeEmpty || other->GetSize(i) == 0 ||
                !CopyValueFrom(other, i, type, m_values[i])) {
                return false;
            }
        }
        return true;
    });
}

bool CIndexValueCollectionImpl::Clone(IVorBase** out) {
    // Whatever out held is dealt with before the lock is taken and before a copy is made.
    if (!ReleaseOut(out)) {
        return false;
    }
    std::lock_guard lock(GetLock());
    CIndexValueCollectionImpl* copy = NewIndexCollection();
    return copy && CloneInto(out, copy, static_cast<IVorIndexValueCollection*>(copy), [&] {
               // The copy's own lock is not taken, since no other caller has seen the object yet.
               // Only this collection's lock is needed.
               copy->m_values.resize(m_values.size());
               for (size_t i = 0; i < m_values.size(); ++i) {
                   // m_cloneObjects is handed to each value's copy, so this collection's setting
                   // governs how the values are duplicated.
                   if (!copy->m_values[i].CopyFrom(m_values[i], m_cloneObjects)) {
                       return false;
                   }
               }
               return true;
           });
}

IVorIndexValueCollection* CreateIndexValueCollection() {
    CIndexValueCollectionImpl* object = NewIndexCollection();
    return object ? static_cast<IVorIndexValueCollection*>(object) : nullptr;
}

// The same object as above, returned as the base interface with its one reference.
IVorBase* CreateIndexValueCollectionObject() {
    return CreateIndexValueCollection();
}

bool AppendStringA(IVorIndexValueCollection* collection, const std::string& text) {
    return collection && collection->AppendStringA(text.c_str());
}

bool AppendStringW(IVorIndexValueCollection* collection, const std::u16string& text) {
    return collection && collection->AppendStringW(text.c_str());
}

bool AppendBinary(IVorIndexValueCollection* collection, const CMemoryBuffer& buffer) {
    // AppendBinary accepts size 0 only together with null, so an empty buffer's pointer is
    // replaced by null whatever GetData would return.
    return collection && collection->AppendBinary(buffer.GetSize() ? buffer.GetData() : nullptr,
                                                  buffer.GetSize());
}

}  // namespace vxLib
