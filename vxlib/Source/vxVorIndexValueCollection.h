// The index value collection: a sequence of typed values numbered 0 to
// count - 1 that grows at its end.
#pragma once

#include <deque>

#include "vxlib/Source/vxVorValueCollectionObject.h"

namespace vxLib {

// The storage half: it holds the values and knows their saved layout, but has no appending
// operations. Those are in CIndexValueCollectionImpl, which works on m_values directly.
class CIndexValueCollection : public CValueCollection {
public:
    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;
    CValue* FindValue(DWORD key, bool traceMissing) override;
    CValue* PrepareValue(DWORD key) override;

    bool MeasureEntries(uint64_t& size) override;

    DWORD Count();
    bool RemoveKey(DWORD position);
    bool ClearAll() override;

protected:
    // A deque keeps references to existing elements valid when one is added at the end, which a
    // vector would not. Removing from the middle still invalidates them.
    std::deque<CValue> m_values;
};

// The object handed to callers: it joins the storage class to the interface through
// CValueCollectionObject and adds the typed appends, CopyFrom and Clone.
class CIndexValueCollectionImpl
    : public CValueCollectionObject<IVorIndexValueCollection, CIndexValueCollection,
                                    IID_IVorIndexValueCollection> {
public:
    bool AppendObject(IVorBase* object) override;
    bool AppendVariant(const VARIANT* value) override;
    bool AppendBinary(const void* data, DWORD size) override;
    bool AppendStringW(const WCHAR* text) override;
    bool AppendStringA(const char* text) override;
    bool AppendBlock16(const VorBlock16* value) override;
    bool AppendGuid(const GUID* value) override;
    bool AppendDouble(double value) override;
    bool AppendUInt64(uint64_t value) override;
    bool AppendInt64(int64_t value) override;
    bool AppendUInt32(uint32_t value) override;
    bool AppendInt32(int32_t value) override;
    bool AppendUInt16(uint16_t value) override;
    bool AppendInt16(int16_t value) override;
    bool AppendUInt8(uint8_t value) override;
    bool AppendInt8(int8_t value) override;
    bool AppendBool(bool value) override;

    bool CopyFrom(IVorBase* source) override;
    bool Clone(IVorBase** out) override;

private:
    // Defined in the implementation source, so it can be used only there. The callable receives
    // the new CValue and returns whether it stored its argument.
    template <class Store>
    bool Append(BYTE type, Store store);
};

// A new index collection with one reference; null when out of memory.
IVorIndexValueCollection* CreateIndexValueCollection();
IVorBase* CreateIndexValueCollectionObject();

// These helpers return false for a null collection. Only a pointer to the characters is passed on,
// so text with an embedded zero is cut there: "ab", zero, "cd" is appended as "ab".
bool AppendStringA(IVorIndexValueCollection* collection, const std::string& text);
bool AppendStringW(IVorIndexValueCollection* collection, const std::u16string& text);
bool AppendBinary(IVorIndexValueCollection* collection, const CMemoryBuffer& buffer);
inline bool AppendStringA(IVorIndexValueCollection* collection, const CStringA& text) {
    return collection && collection->AppendStringA(text.GetString());
}
inline bool AppendStringW(IVorIndexValueCollection* collection, const CStringW& text) {
    return collection && collection->AppendStringW(text.GetString());
}

}  // namespace vxLib
