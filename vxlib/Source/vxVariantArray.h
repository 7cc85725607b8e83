// Safe access to VARIANTs that hold a one-dimensional SAFEARRAY with lower
// bound 0, of bytes (CByteArrayVariant) or of VARIANTs (CVariantArray).
#pragma once

#include "platform/oleaut/OleAuto.h"

namespace vxLib {

// What both helpers share: their own VARIANT, or one of the caller's.
class CSafeArrayVariantBase {
public:
    // Follows VT_BYREF|VT_VARIANT to the innermost VARIANT; null on the way gives null.
    static const VARIANT* Deref(const VARIANT* value);
    static SAFEARRAY* GetSafeArray(const VARIANT* value);

    bool Attach(VARIANT* value);
    void Detach() { m_current = &m_own; }
    LONG GetCount() const;
    bool MoveTo(VARIANT* out);

protected:
    CSafeArrayVariantBase();
    virtual ~CSafeArrayVariantBase();
    CSafeArrayVariantBase(const CSafeArrayVariantBase&) = delete;
    CSafeArrayVariantBase& operator=(const CSafeArrayVariantBase&) = delete;

    // The class's type test and how it gives back accesses or locks.
    virtual bool PassesTest(const VARIANT* value) const = 0;
    virtual HRESULT GiveBack(SAFEARRAY* array) = 0;
    // Gives back every access or lock, then clears the current VARIANT.
    void ReleaseCurrent();
    bool CopyFromVariant(const VARIANT* value);
    bool TakeFromVariant(VARIANT* value);
    SAFEARRAY* Array() const { return m_current->parray; }
    static bool IsOneDimZeroBased(SAFEARRAY* array);

    VARIANT m_own;
    VARIANT* m_current;
};

class CByteArrayVariant : public CSafeArrayVariantBase {
public:
    CByteArrayVariant();
    explicit CByteArrayVariant(const VARIANT& value);
    CByteArrayVariant(const CByteArrayVariant& other);
    CByteArrayVariant& operator=(const VARIANT& value);
    CByteArrayVariant& operator=(const CByteArrayVariant& other);
    ~CByteArrayVariant() override;

    static bool IsByteArray(const VARIANT* value);
    bool IsValid() const;
    BYTE* AccessData();
    void UnaccessData();
    bool Create(LONG count);
    bool CopyFrom(const VARIANT* value) { return CopyFromVariant(value); }
    bool TakeFrom(VARIANT* value) { return TakeFromVariant(value); }
    bool CopyTo(void* buffer, DWORD size);
    bool Set(const void* data, LONG count);

protected:
    bool PassesTest(const VARIANT* value) const override { return IsByteArray(value); }
    HRESULT GiveBack(SAFEARRAY* array) override { return SafeArrayUnaccessData(array); }
};

class CVariantArray : public CSafeArrayVariantBase {
public:
    CVariantArray();
    explicit CVariantArray(const VARIANT& value);
    CVariantArray(const CVariantArray& other);
    CVariantArray& operator=(const VARIANT& value);
    CVariantArray& operator=(const CVariantArray& other);
    ~CVariantArray() override;

    static bool IsVariantArray(const VARIANT* value);
    bool IsValid() const;
    bool Create(LONG count);
    bool CopyFrom(const VARIANT* value) { return CopyFromVariant(value); }
    bool TakeFrom(VARIANT* value) { return TakeFromVariant(value); }
    bool Resize(LONG count);
    bool GetElement(LONG index, VARIANT* out);
    bool PutElement(LONG index, const VARIANT* value);
    bool Append(const VARIANT* value);
    VARIANT* ElementPointer(LONG index);
    bool Lock();
    bool Unlock();

protected:
    bool PassesTest(const VARIANT* value) const override { return IsVariantArray(value); }
    HRESULT GiveBack(SAFEARRAY* array) override { return SafeArrayUnlock(array); }
};

}  // namespace vxLib
