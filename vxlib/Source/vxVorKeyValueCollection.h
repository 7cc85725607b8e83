// The key/value collection: typed values under unsigned 32-bit keys, each
// present once. Its object is the data object of the command channels.
#pragma once

#include <utility>
#include <vector>

#include "vxlib/Source/vxVorValueCollectionObject.h"

namespace vxLib {

class CKeyValueCollection : public CValueCollection {
public:
    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;
    CValue* FindValue(DWORD key, bool traceMissing) override;
    CValue* PrepareValue(DWORD key) override;

    bool MeasureEntries(uint64_t& size) override;

    DWORD Count();
    bool RemoveKey(DWORD key);
    bool ClearAll() override;
    bool KeyAt(DWORD position, DWORD* key);

protected:
    // Values kept sorted by key in one block: a request is small, walked
    // whole on every save and load, and looked up by binary search.
    using Entry = std::pair<DWORD, CValue>;
    using Map = std::vector<Entry>;
    // The value under `key`, added in key order when it is not there yet.
    // Throws std::bad_alloc.
    CValue& Slot(DWORD key);
    // Writes the headers and the entries into `out` while it measures them,
    // as far as they fit in `room`; `measured` is their full size. False when a
    // value is not of types 0 to 15.
    bool EncodeDirect(uint8_t* out, uint64_t room, uint64_t& measured);

    Map m_values;
    // The size of the entries of types 0 to 15 that the last measure found,
    // and the change it was made after: a save that follows a measure with
    // no change between writes them without measuring them again.
    uint64_t m_measuredEntries = 0;
    uint64_t m_measuredAfter = UINT64_MAX;
};

class CKeyValueCollectionImpl
    : public CValueCollectionObject<IVorDataObject, CKeyValueCollection, IID_IVorDataObject> {
public:
    bool GetKeyAt(DWORD position, DWORD* key) override { return KeyAt(position, key); }
    bool CopyFrom(IVorBase* source) override;
    bool Clone(IVorBase** out) override;
};

// A new data object with one reference; null when out of memory.
IVorDataObject* CreateKeyValueCollection();
IVorBase* CreateKeyValueCollectionObject();

}  // namespace vxLib
