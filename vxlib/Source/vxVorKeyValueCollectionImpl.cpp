/*
 * Creates, copies and clones key/value data objects. Copying reads the source through its
 * interface, key by key, so it works with other implementations too, while cloning walks the
 * sorted entries directly. Both fill their target through Slot, and creation and cloning share one
 * helper that turns an exception into a null pointer.
 */
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorKeyValueCollectionImpl";
constexpr const char* kUnit = "vxVorKeyValueCollectionImpl";

CKeyValueCollectionImpl* NewKeyValueCollection() {
    CErrorInfo error;
    CKeyValueCollectionImpl* object = nullptr;
    try {
        object = new CKeyValueCollectionImpl();
        object->InternalAddRef();
    }
    VX_CATCH_INTO(error, kSource)
    return object;
}
}  // namespace

bool CKeyValueCollectionImpl::CopyFrom(IVorBase* source) {
    CVorPtr<IVorDataObject> other;
    if (!QueryInto(source, IID_IVorDataObject, other)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: not a data object");
        return false;
    }
    std::lock_guard lock(GetLock());
    return CopyAllFrom([&] {
        DWORD count = other->GetCount();
        for (DWORD i = 0; i < count; ++i) {
            DWORD key = 0;
            // The count was read once, so a source that has lost entries since then fails here and
            // ends the copy.
            if (!other->GetKeyAt(i, &key)) {
                return false;
            }
            BYTE type = other->GetType(key);
            // An empty or zero-sized value fails the whole copy instead of being skipped. Slot is
            // reached only after both tests, so a refused key adds no entry.
            if (type == VorTypeEmpty || other->GetSize(key) == 0 ||
                !CopyValueFrom(other, key, type, Slot(key))) {
                return false;
            }
        }
        return true;
    });
}

bool CKeyValueCollectionImpl::Clone(IVorBase** out) {
    if (!ReleaseOut(out)) {
        return false;
    }
    std::lock_guard lock(GetLock());
    CKeyValueCollectionImpl* copy = NewKeyValueCollection();
    return copy && CloneInto(out, copy, static_cast<IVorDataObject*>(copy), [&] {
               for (const auto& [key, value] : m_values) {
                   // m_values ascends by key, so Slot appends each time and never has to insert in
                   // the middle.
                   if (!copy->Slot(key).CopyFrom(value, m_cloneObjects)) {
                       return false;
                   }
               }
               return true;
           });
}

IVorDataObject* CreateKeyValueCollection() {
    CKeyValueCollectionImpl* object = NewKeyValueCollection();
    return object ? static_cast<IVorDataObject*>(object) : nullptr;
}

IVorBase* CreateKeyValueCollectionObject() {
    return CreateKeyValueCollection();
}

}  // namespace vxLib
