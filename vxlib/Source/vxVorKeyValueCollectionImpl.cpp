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
    ClearAll();
    CErrorInfo error;
    bool ok = true;
    try {
        DWORD count = other->GetCount();
        for (DWORD i = 0; ok && i < count; ++i) {
            DWORD key = 0;
            ok = other->GetKeyAt(i, &key);
            BYTE type = ok ? other->GetType(key) : BYTE(VorTypeEmpty);
            ok = ok && type != VorTypeEmpty && other->GetSize(key) != 0;
            if (ok) {
                ok = CopyValueFrom(other, key, type, Slot(key));
            }
        }
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        VX_TRACE_ERROR(kUnit, "CopyFrom failed");
        ClearAll();
        return false;
    }
    MarkDirty();
    return true;
}

bool CKeyValueCollectionImpl::Clone(IVorBase** out) {
    if (!out) {
        return false;
    }
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    std::lock_guard lock(GetLock());
    CKeyValueCollectionImpl* copy = NewKeyValueCollection();
    if (!copy) {
        return false;
    }
    CErrorInfo error;
    bool ok = true;
    try {
        copy->m_convertOnGet = m_convertOnGet;
        copy->m_cloneObjects = m_cloneObjects;
        for (const auto& [key, value] : m_values) {
            if (!copy->Slot(key).CopyFrom(value, m_cloneObjects)) {
                ok = false;
                break;
            }
        }
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        copy->Release();
        return false;
    }
    *out = static_cast<IVorDataObject*>(copy);
    return true;
}

IVorDataObject* CreateKeyValueCollection() {
    CKeyValueCollectionImpl* object = NewKeyValueCollection();
    return object ? static_cast<IVorDataObject*>(object) : nullptr;
}

IVorBase* CreateKeyValueCollectionObject() {
    return CreateKeyValueCollection();
}

}  // namespace vxLib
