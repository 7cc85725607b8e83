/*
 * Wraps the calls of a data object so that a false return becomes an HRESULT naming the step that
 * failed. The getters ask Exists first, read into a local, and hand the value over only once the
 * read has succeeded. Scalars share one template and child objects another, which differ in what a
 * failure leaves behind: a scalar keeps its old value, while a child pointer or text is emptied at
 * the start. New collections are configured before the caller gets to see them.
 */
#include "include/DataObjectHelpers.h"

#include <new>

#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

// Only a successful read assigns out, so a caller can preset a default and pass 0 as whenAbsent to
// make a key optional. With that choice, the result alone does not tell an absent key from one
// that was read.
template <class T, class Read>
HRESULT GetScalar(IVorDataObject* object, DWORD key, T& out, HRESULT whenAbsent, Read read) {
    if (!object->Exists(key)) {
        return whenAbsent;
    }
    T value{};
    if (!read(value)) {
        return VXDATA_E_READ;
    }
    out = value;
    return 0;
}

template <class T>
bool QueryChild(IVorDataObject* object, DWORD key, const IID& iid, vxLib::CVorPtr<T>& out) {
    // Released before the lookup, so no early return leaves the caller holding the child of an
    // earlier call.
    out.Release();
    vxLib::CVorPtr<IVorBase> child;
    if (!object->GetObject(key, &child) || !child) {
        return false;
    }
    return vxLib::QueryInto(child.Get(), iid, out);
}

}  // namespace

HRESULT DataObjectSetValue(IVorDataObject* object, DWORD key, int32_t value) {
    return object->SetInt32(key, value) ? 0 : VXDATA_E_WRITE;
}

HRESULT DataObjectSetString(IVorDataObject* object, DWORD key, const WCHAR* text) {
    return object->SetStringW(key, text) ? 0 : VXDATA_E_WRITE;
}

HRESULT DataObjectGetByte(IVorDataObject* object, DWORD key, bool& out, HRESULT whenAbsent) {
    return GetScalar(object, key, out, whenAbsent,
                     [&](bool& value) { return object->GetBool(key, &value); });
}

HRESULT DataObjectGetInt(IVorDataObject* object, DWORD key, int32_t& out, HRESULT whenAbsent) {
    return GetScalar(object, key, out, whenAbsent,
                     [&](int32_t& value) { return object->GetInt32(key, &value); });
}

HRESULT DataObjectGetDword(IVorDataObject* object, DWORD key, uint32_t& out, HRESULT whenAbsent) {
    return GetScalar(object, key, out, whenAbsent,
                     [&](uint32_t& value) { return object->GetUInt32(key, &value); });
}

HRESULT DataObjectGetQword(IVorDataObject* object, DWORD key, uint64_t& out, HRESULT whenAbsent) {
    return GetScalar(object, key, out, whenAbsent,
                     [&](uint64_t& value) { return object->GetUInt64(key, &value); });
}

HRESULT DataObjectGetString(IVorDataObject* object, DWORD key, CWideText& out, HRESULT whenAbsent) {
    out.reset();
    if (!object->Exists(key)) {
        return whenAbsent;
    }
    const DWORD sizeBytes = object->GetSize(key);
    // The size is in bytes and is rounded up to whole characters: 10 bytes give 5, and 7 bytes
    // give 4. The two spare characters leave room for the terminator written below at index
    // characters, whether or not the entry brought its own.
    const size_t characters = (size_t(sizeBytes) + 1) / 2;
    CWideText buffer(new (std::nothrow) WCHAR[characters + 2]());
    if (!buffer) {
        return E_OUTOFMEMORY;
    }
    DWORD written = 0;
    if (!object->GetStringW(key, buffer.get(), sizeBytes, &written)) {
        return VXDATA_E_READ;
    }
    // A read that succeeds with another length than GetSize announced is refused, and the buffer
    // is freed with out still null.
    if (written != sizeBytes) {
        return VXDATA_E_WIDESIZE;
    }
    buffer[characters] = 0;
    out = std::move(buffer);
    return 0;
}

HRESULT DataObjectGetStringA(IVorDataObject* object, DWORD key, CNarrowText& out,
                             HRESULT whenAbsent) {
    out.reset();
    if (!object->Exists(key)) {
        return whenAbsent;
    }
    // Here one byte is one character, so the terminator goes to index sizeBytes without any
    // rounding.
    const DWORD sizeBytes = object->GetSize(key);
    CNarrowText buffer(new (std::nothrow) char[size_t(sizeBytes) + 2]());
    if (!buffer) {
        return E_OUTOFMEMORY;
    }
    DWORD written = 0;
    if (!object->GetStringA(key, buffer.get(), sizeBytes, &written)) {
        return VXDATA_E_READ;
    }
    if (written != sizeBytes) {
        return VXDATA_E_NARROWSIZE;
    }
    buffer[sizeBytes] = 0;
    out = std::move(buffer);
    return 0;
}

HRESULT DataObjectGetStringAnyWidth(IVorDataObject* object, DWORD key, CWideText& out,
                                    UINT codePage, DWORD flags, HRESULT whenAbsent) {
    const HRESULT wideResult = DataObjectGetString(object, key, out, whenAbsent);
    // The test is on out and not on the result, because whenAbsent may itself be 0.
    if (out) {
        return wideResult;
    }
    CNarrowText narrow;
    // The result of the narrow read is dropped. When neither width yields text, or the conversion
    // yields none, the caller gets the result of the wide read.
    DataObjectGetStringA(object, key, narrow, whenAbsent);
    if (narrow) {
        const HRESULT hr = MultiByteToWideAlloc(narrow.get(), out, codePage, flags);
        if (out) {
            return hr;
        }
    }
    return wideResult;
}

HRESULT DataObjectRemove(IVorDataObject* object, DWORD key, HRESULT whenAbsent) {
    if (!object->Exists(key)) {
        return whenAbsent;
    }
    return object->Remove(key) ? 0 : VXDATA_E_REMOVE;
}

// Walks single keys and inclusive ranges in one pass. With the list 5, 0xFFFFFFFF, 10, 20,
// 0xFFFFFFFF, 0xFFFFFFFF, key 5 matches at index 0 and key 15 matches the range at index 1, while
// key 30 reaches index 4, where the second marker in a row ends the list. The list carries no
// length, so it must have that ending. Key 0xFFFFFFFF itself passes only a null list.
bool IsKeyInRangeList(DWORD key, const DWORD* list) {
    if (!list) {
        return true;
    }
    for (size_t i = 0;;) {
        if (list[i] != VXDATA_KEY_RANGE) {
            if (list[i] == key) {
                return true;
            }
            ++i;
            continue;
        }
        const DWORD low = list[i + 1];
        if (low == VXDATA_KEY_RANGE) {
            return false;
        }
        const DWORD high = list[i + 2];
        if (high == VXDATA_KEY_RANGE) {
            return false;  // a range cut short ends the list
        }
        if (low <= key && key <= high) {
            return true;
        }
        // Steps over the marker and both bounds, so that the bounds are not compared as single
        // keys.
        i += 3;
    }
}

bool DataObjectGetChild(IVorDataObject* object, DWORD key, vxLib::CVorPtr<IVorString>& holder) {
    return QueryChild(object, key, IID_IVorString, holder);
}

bool DataObjectGetChildRaw(IVorDataObject* object, DWORD key, vxLib::CVorPtr<IVorDataObject>& out) {
    return QueryChild(object, key, IID_IVorDataObject, out);
}

bool DataObjectGetChildStringRaw(IVorDataObject* object, DWORD key,
                                 vxLib::CVorPtr<IVorString>& out) {
    return QueryChild(object, key, IID_IVorString, out);
}

HRESULT ConfigureNewCollection(IVorDataObject* collection) {
    if (!collection->SetConvertOnGet(false)) {
        return VXDATA_E_CONVERTONGET;
    }
    if (!collection->SetCloneObjects(true)) {
        return VXDATA_E_CLONEOBJECTS;
    }
    return 0;
}

// Both pointers refer to the same new object through two interfaces. They are filled together at
// the very end, so after any failure both are empty and the half-configured object is released
// with the locals.
HRESULT CreatePersistableCollection(vxLib::CVorPtr<IVorDataObject>& collection,
                                    vxLib::CVorPtr<IVorPersist>& persist) {
    collection.Release();
    persist.Release();
    vxLib::CVorPtr<IVorDataObject> created;
    created.Attach(vxLib::CreateKeyValueCollection());
    if (!created) {
        return VXDATA_E_NOCOLLECTION;
    }
    vxLib::CVorPtr<IVorPersist> createdPersist;
    if (!vxLib::QueryInto(created.Get(), IID_IVorPersist, createdPersist)) {
        return VXDATA_E_NOPERSIST;
    }
    const HRESULT hr = ConfigureNewCollection(created);
    if (hr != 0) {
        return hr;
    }
    collection = std::move(created);
    persist = std::move(createdPersist);
    return 0;
}

// After a failure the holder is empty in all three members, since the old contents are released
// before anything new is created.
HRESULT ResetCollectionHolder(CCollectionHolder& holder) {
    holder.other.Release();
    return CreatePersistableCollection(holder.collection, holder.persist);
}

void ReleaseCollectionHolder(CCollectionHolder& holder) {
    holder.other.Release();
    holder.persist.Release();
    holder.collection.Release();
}
