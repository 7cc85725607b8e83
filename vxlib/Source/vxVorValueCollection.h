// What both kinds of value collection share: the typed values, the widening
// conversions, the typed reads and writes, the saved header and the value
// records.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPersist.h"

namespace vxLib {

// One typed value. Types 13 to 17 keep their storage apart; the rest sit in
// the value itself.
class CValue {
public:
    CValue() = default;
    CValue(const CValue&) = delete;
    CValue& operator=(const CValue&) = delete;
    CValue(CValue&& other) noexcept;
    CValue& operator=(CValue&& other) noexcept;
    ~CValue() { Clear(); }

    BYTE Type() const { return m_type; }
    // Frees the storage; type 0.
    void Clear();
    // Clears, then makes the storage of the type ready (empty text, empty
    // buffer, empty VARIANT, no object). Throws std::bad_alloc; false for an
    // invalid type.
    bool SetType(BYTE type);
    // The size GetSize reports for the value.
    DWORD Size() const;

    union Storage {
        bool b;
        int8_t i8;
        uint8_t u8;
        int16_t i16;
        uint16_t u16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        uint64_t u64;
        double d;
        GUID guid;
        VorBlock16 block;
        std::string* ansi;
        std::u16string* wide;
        CMemoryBuffer* binary;
        VARIANT* variant;
        IVorBase* object;
    };
    // Every byte zero: `Storage{}` zeroes only the first member, which would
    // leave the bytes of a freed pointer behind.
    static Storage ZeroStorage() {
        Storage storage{};
        std::memset(static_cast<void*>(&storage), 0, sizeof(storage));
        return storage;
    }
    Storage& Data() { return m_data; }
    const Storage& Data() const { return m_data; }

    // For loading into a value again: texts and binary of the same type keep
    // their storage; anything else is SetType. Throws std::bad_alloc.
    bool Reset(BYTE type) {
        // Fixed types keep every byte beyond their size zero, so the same
        // type is simply written over.
        if (type == m_type && type != VorTypeVariant && type != VorTypeObject) {
            return true;
        }
        return SetType(type);
    }

    // Fixed-size types 1 to 12: their size in bytes; 0 for the others.
    static DWORD FixedSize(BYTE type) {
        static constexpr BYTE kSizes[VorTypeBlock16 + 1] = {0, 1, 1, 1, 2,  2, 4,
                                                            4, 8, 8, 8, 16, 16};
        return type <= VorTypeBlock16 ? kSizes[type] : 0;
    }
    static bool CanConvert(BYTE from, BYTE to);
    // Puts `from` converted to `to` into this value; false when no
    // conversion exists. Throws std::bad_alloc.
    bool ConvertFrom(const CValue& from, BYTE to);
    // A copy of `from`; objects are shared, or cloned when `cloneObjects`.
    // Throws std::bad_alloc.
    bool CopyFrom(const CValue& from, bool cloneObjects);

private:
    BYTE m_type = VorTypeEmpty;
    Storage m_data = ZeroStorage();
};

class CValueCollection : public CPersistImpl {
public:
    CValueCollection() = default;
    ~CValueCollection() override;

    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;
    virtual bool CreateObject(const CLSID& classId, CVorPtr<IVorBase>& out);
    virtual CValue* FindValue(DWORD key, bool traceMissing) = 0;
    // The value a setter writes, already cleared; sets the dirty flag.
    virtual CValue* PrepareValue(DWORD key) = 0;

    // The common operations, under the collection's lock.
    DWORD ValueSize(DWORD key);
    BYTE ValueType(DWORD key);
    bool ConvertOnGet();
    bool SetConvertOnGetFlag(bool convert);
    bool CloneObjects();
    bool SetCloneObjectsFlag(bool clone);

    bool GetObjectValue(DWORD key, IVorBase** out);
    bool GetVariantValue(DWORD key, VARIANT* out);
    bool GetBinaryValue(DWORD key, void* buffer, DWORD capacity, DWORD* size);
    bool GetStringWValue(DWORD key, WCHAR* buffer, DWORD capacity, DWORD* size);
    bool GetStringAValue(DWORD key, char* buffer, DWORD capacity, DWORD* size);
    // Types 1 to 12, converted when ConvertOnGet allows.
    bool GetFixedValue(DWORD key, BYTE type, void* out);

    bool SetObjectValue(DWORD key, IVorBase* object);
    bool SetVariantValue(DWORD key, const VARIANT* value);
    bool SetBinaryValue(DWORD key, const void* data, DWORD size);
    bool SetStringWValue(DWORD key, const WCHAR* text);
    bool SetStringAValue(DWORD key, const char* text);
    bool SetFixedValue(DWORD key, BYTE type, const void* in);

    // Stores an argument of the given type into a prepared value.
    bool StoreObject(CValue& value, IVorBase* object);
    static bool StoreVariant(CValue& value, const VARIANT* variant);
    static bool StoreBinary(CValue& value, const void* data, DWORD size);
    static bool StoreStringW(CValue& value, const WCHAR* text);
    static bool StoreStringA(CValue& value, const char* text);
    static bool StoreFixed(CValue& value, BYTE type, const void* in);

    // The value record: a tag-1 type byte, then the type's record.
    static bool SaveValue(CArchive& archive, const CValue& value);
    // Its size in bytes; false when the value cannot be saved.
    static bool ValueRecordSize(const CValue& value, uint64_t& size);
    // Types 0 to 15 straight into a block of ValueRecordSize bytes.
    static bool IsDirectType(BYTE type) { return type <= VorTypeBinary; }
    // ValueRecordSize of a value of types 0 to 15, without a call.
    static uint64_t DirectRecordSize(const CValue& value) {
        const auto& d = value.Data();
        switch (value.Type()) {
            case VorTypeStringA:
                return 2 + 5 + uint64_t(d.ansi->size()) + 1;
            case VorTypeStringW:
                return 2 + 5 + 2 * (uint64_t(d.wide->size()) + 1);
            case VorTypeBinary:
                return 2 + 5 + uint64_t(d.binary->GetSize());
            case VorTypeEmpty:
                return 2;
            default:
                return 2 + 1 + CValue::FixedSize(value.Type());
        }
    }
    // The shared header (version 1 and the two flags) as Save writes it, and
    // read back from a block with Load's checks; false when the bytes are not
    // such a header.
    static constexpr DWORD kHeaderBytes = 9;
    // The version record that opens the header (a LONG 1).
    static constexpr uint8_t kVersionRecord[5] = {TagInt32, 1, 0, 0, 0};
    uint8_t* EncodeHeader(uint8_t* out) const;
    bool DecodeHeader(const uint8_t* in);
    static uint8_t* EncodeValue(uint8_t* out, const CValue& value);
    // Types 0 to 15 straight from the bytes, with the checks of the archive's
    // typed reads; `used` is the record's size. Throws std::bad_alloc.
    static bool DecodeValue(const uint8_t* in, DWORD available, CValue& value, DWORD* used);
    bool MeasureSave(uint64_t* size) override;
    // The kind's records after the shared header.
    virtual bool MeasureEntries(uint64_t& size) = 0;
    bool LoadValue(CArchive& archive, CValue& value);
    // Reads the source's value at `key` through its own typed reads.
    bool CopyValueFrom(IVorValueCollection* source, DWORD key, BYTE type, CValue& target);
    // Every change of the values passes here, under the lock.
    void MarkDirty() {
        m_dirty = true;
        ++m_changes;
    }
    virtual bool ClearAll() = 0;

protected:
    // CopyFrom's frame, under the caller's lock: the values go, copyValues
    // fills them from the source, and any failure (a thrown one included)
    // leaves the collection empty.
    bool CopyAllFrom(const std::function<bool()>& copyValues);
    // Clone's first step: false for a null out, else what out holds is released.
    static bool ReleaseOut(IVorBase** out);
    // Clone's frame, under the caller's lock: the flags and (through
    // copyValues) the values go into the new collection, which is released on
    // any failure and otherwise handed out as answer.
    bool CloneInto(IVorBase** out, CValueCollection* copy, IVorBase* answer,
                   const std::function<bool()>& copyValues);
    // GetStringWValue and GetStringAValue, by character type.
    template <class Char>
    bool GetTextValue(DWORD key, Char* buffer, DWORD capacity, DWORD* size);

    bool m_convertOnGet = true;
    bool m_cloneObjects = false;
    // Counts the changes, so that a measure can tell it still holds.
    uint64_t m_changes = 0;
    CValue m_scratch;
};

// Helpers usable with any collection.
bool ReadStringA(IVorValueCollection* collection, DWORD key, std::string& out);
bool ReadStringW(IVorValueCollection* collection, DWORD key, std::u16string& out);
bool ReadBinary(IVorValueCollection* collection, DWORD key, CMemoryBuffer& out);
bool WriteBinary(IVorValueCollection* collection, DWORD key, const CMemoryBuffer& value);
bool WriteStringA(IVorValueCollection* collection, DWORD key, const std::string& value);
bool WriteStringW(IVorValueCollection* collection, DWORD key, const std::u16string& value);
bool ReadStringA(IVorValueCollection* collection, DWORD key, CStringA& out);
bool ReadStringW(IVorValueCollection* collection, DWORD key, CStringW& out);
bool WriteStringA(IVorValueCollection* collection, DWORD key, const CStringA& value);
bool WriteStringW(IVorValueCollection* collection, DWORD key, const CStringW& value);
// The typed writes with a string or a buffer of the library.
inline bool SetStringA(IVorValueCollection* collection, DWORD key, const CStringA& value) {
    return WriteStringA(collection, key, value);
}
inline bool SetStringW(IVorValueCollection* collection, DWORD key, const CStringW& value) {
    return WriteStringW(collection, key, value);
}
inline bool SetBinary(IVorValueCollection* collection, DWORD key, const CMemoryBuffer& value) {
    return WriteBinary(collection, key, value);
}

}  // namespace vxLib
