// The object form shared by both kinds of value collection: reference
// counting and owner link, the 50 common operations over the kind's storage,
// IVorPersist and IVorClonable.
#pragma once

#include <mutex>

#include "vxlib/Source/vxVorValueCollection.h"

namespace vxLib {

// Joins an interface to a storage class: nearly every virtual method is a one-line call into
// Storage, which holds the values and does the work. The calls are written with this-> because
// Storage is a template parameter, and names from such a base are not found by plain lookup.
// MainId serves both as the interface id answered by QueryInterface and as the class id reported
// for persistence.
template <class Interface, class Storage, const IID& MainId>
class CValueCollectionObject : public CLibraryObjectBase,
                               public Interface,
                               public IVorPersist,
                               public IVorClonable,
                               public Storage {
public:
    // A null out is refused before anything else. For an id that is not listed, answer stays null
    // and AnswerInterface decides what the caller gets.
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        IUnknown* answer = nullptr;
        // All three ids lead to the same base pointer, so a caller who asks for the base interface
        // through different routes can compare the results for identity.
        if (iid == IID_IVorBase || iid == IID_IVorValueCollection || iid == MainId) {
            answer = static_cast<Interface*>(this);
        } else if (iid == IID_IVorPersist) {
            // Each interface converts to IUnknown by itself, so the cast has to name the base
            // whose method table the caller expects.
            answer = static_cast<IVorPersist*>(this);
        } else if (iid == IID_IVorClonable) {
            answer = static_cast<IVorClonable*>(this);
        }
        return AnswerInterface(out, answer);
    }
    VX_LIBRARY_OBJECT_REFCOUNT

    DWORD GetCount() override { return this->Count(); }
    // The lock is taken here because FindValue is called directly. The found pointer is compared
    // with null while the lock is held and does not leave the method.
    bool Exists(DWORD key) override {
        std::lock_guard lock(this->GetLock());
        return this->FindValue(key, false) != nullptr;
    }
    // For text this is a byte count that includes the terminator. ReadStringA and ReadStringW size
    // their buffers from it.
    DWORD GetSize(DWORD key) override { return this->ValueSize(key); }
    BYTE GetType(DWORD key) override { return this->ValueType(key); }
    bool Remove(DWORD key) override { return this->RemoveKey(key); }
    bool Clear() override { return this->ClearAll(); }
    bool GetConvertOnGet() override { return this->ConvertOnGet(); }
    bool SetConvertOnGet(bool convert) override { return this->SetConvertOnGetFlag(convert); }
    bool GetCloneObjects() override { return this->CloneObjects(); }
    bool SetCloneObjects(bool clone) override { return this->SetCloneObjectsFlag(clone); }

    // The getters from here to GetBool hand out the value through a pointer and return false on
    // failure, so callers have to test the result before they use the output.
    bool GetObject(DWORD key, IVorBase** out) override { return this->GetObjectValue(key, out); }
    bool GetVariant(DWORD key, VARIANT* out) override { return this->GetVariantValue(key, out); }
    bool GetBinary(DWORD key, void* buffer, DWORD capacity, DWORD* size) override {
        return this->GetBinaryValue(key, buffer, capacity, size);
    }
    // The overloads without a size parameter share the code of the longer ones by passing a null
    // size pointer, so Storage has to accept null there.
    bool GetBinary(DWORD key, void* buffer, DWORD capacity) override {
        return this->GetBinaryValue(key, buffer, capacity, nullptr);
    }
    // The capacity counts bytes for wide text too: ReadStringW passes twice its number of UTF-16
    // units.
    bool GetStringW(DWORD key, WCHAR* buffer, DWORD capacity, DWORD* size) override {
        return this->GetStringWValue(key, buffer, capacity, size);
    }
    bool GetStringW(DWORD key, WCHAR* buffer, DWORD capacity) override {
        return this->GetStringWValue(key, buffer, capacity, nullptr);
    }
    bool GetStringA(DWORD key, char* buffer, DWORD capacity, DWORD* size) override {
        return this->GetStringAValue(key, buffer, capacity, size);
    }
    bool GetStringA(DWORD key, char* buffer, DWORD capacity) override {
        return this->GetStringAValue(key, buffer, capacity, nullptr);
    }
    // From here on each getter pairs a type tag with an output pointer of the matching type. The
    // setters use the same tags, so a new fixed-size type needs the same pair on both sides.
    bool GetBlock16(DWORD key, VorBlock16* out) override {
        return this->GetFixedValue(key, VorTypeBlock16, out);
    }
    bool GetGuid(DWORD key, GUID* out) override {
        return this->GetFixedValue(key, VorTypeGuid, out);
    }
    bool GetDouble(DWORD key, double* out) override {
        return this->GetFixedValue(key, VorTypeDouble, out);
    }
    bool GetUInt64(DWORD key, uint64_t* out) override {
        return this->GetFixedValue(key, VorTypeUInt64, out);
    }
    bool GetInt64(DWORD key, int64_t* out) override {
        return this->GetFixedValue(key, VorTypeInt64, out);
    }
    bool GetUInt32(DWORD key, uint32_t* out) override {
        return this->GetFixedValue(key, VorTypeUInt32, out);
    }
    bool GetInt32(DWORD key, int32_t* out) override {
        return this->GetFixedValue(key, VorTypeInt32, out);
    }
    bool GetUInt16(DWORD key, uint16_t* out) override {
        return this->GetFixedValue(key, VorTypeUInt16, out);
    }
    bool GetInt16(DWORD key, int16_t* out) override {
        return this->GetFixedValue(key, VorTypeInt16, out);
    }
    bool GetUInt8(DWORD key, uint8_t* out) override {
        return this->GetFixedValue(key, VorTypeUInt8, out);
    }
    bool GetInt8(DWORD key, int8_t* out) override {
        return this->GetFixedValue(key, VorTypeInt8, out);
    }
    bool GetBool(DWORD key, bool* out) override {
        return this->GetFixedValue(key, VorTypeBool, out);
    }

    bool SetObject(DWORD key, IVorBase* object) override {
        return this->SetObjectValue(key, object);
    }
    bool SetVariant(DWORD key, const VARIANT* value) override {
        return this->SetVariantValue(key, value);
    }
    bool SetBinary(DWORD key, const void* data, DWORD size) override {
        return this->SetBinaryValue(key, data, size);
    }
    // The text comes without a length, so its end is given by the terminating null.
    bool SetStringW(DWORD key, const WCHAR* text) override {
        return this->SetStringWValue(key, text);
    }
    bool SetStringA(DWORD key, const char* text) override {
        return this->SetStringAValue(key, text);
    }
    // Blocks and GUIDs arrive by pointer and are passed on unchecked, so a null pointer reaches
    // SetFixedValue as it is.
    bool SetBlock16(DWORD key, const VorBlock16* value) override {
        return this->SetFixedValue(key, VorTypeBlock16, value);
    }
    bool SetGuid(DWORD key, const GUID* value) override {
        return this->SetFixedValue(key, VorTypeGuid, value);
    }
    // The numeric setters pass the address of their own parameter. It is valid until the call
    // returns, so Storage has to copy the value and must not keep the pointer.
    bool SetDouble(DWORD key, double value) override {
        return this->SetFixedValue(key, VorTypeDouble, &value);
    }
    bool SetUInt64(DWORD key, uint64_t value) override {
        return this->SetFixedValue(key, VorTypeUInt64, &value);
    }
    bool SetInt64(DWORD key, int64_t value) override {
        return this->SetFixedValue(key, VorTypeInt64, &value);
    }
    bool SetUInt32(DWORD key, uint32_t value) override {
        return this->SetFixedValue(key, VorTypeUInt32, &value);
    }
    bool SetInt32(DWORD key, int32_t value) override {
        return this->SetFixedValue(key, VorTypeInt32, &value);
    }
    bool SetUInt16(DWORD key, uint16_t value) override {
        return this->SetFixedValue(key, VorTypeUInt16, &value);
    }
    bool SetInt16(DWORD key, int16_t value) override {
        return this->SetFixedValue(key, VorTypeInt16, &value);
    }
    bool SetUInt8(DWORD key, uint8_t value) override {
        return this->SetFixedValue(key, VorTypeUInt8, &value);
    }
    bool SetInt8(DWORD key, int8_t value) override {
        return this->SetFixedValue(key, VorTypeInt8, &value);
    }
    bool SetBool(DWORD key, bool value) override {
        return this->SetFixedValue(key, VorTypeBool, &value);
    }

    // The stream forms use Persist names in Storage, which keeps them apart from the Save and Load
    // that take an archive.
    bool GetSizeMax(uint64_t* size) override { return this->PersistGetSizeMax(size); }
    bool Save(IVorStream* stream) override { return this->PersistSave(stream); }
    bool Load(IVorStream* stream) override { return this->PersistLoad(stream); }
    bool IsDirty() override { return this->PersistIsDirty(); }
    bool SetDirty(bool dirty) override { return this->PersistSetDirty(dirty); }
    // Reports the id that QueryInterface also answers to, so each instantiation of the template
    // has its own class id. A null pointer yields false.
    bool GetClassID(CLSID* classId) override {
        if (!classId) {
            return false;
        }
        *classId = MainId;
        return true;
    }
    // The qualified name is required: a plain Save(archive) would find this override again and
    // recurse without end. The same holds for Load below.
    bool Save(CArchive& archive) override { return Storage::Save(archive); }
    bool Load(CArchive& archive) override { return Storage::Load(archive); }
};

}  // namespace vxLib
