/*
 * Lets two classes own or borrow a VARIANT that holds a SAFEARRAY. The work goes through
 * m_current, which points at the object's own VARIANT until Attach aims it at the caller's and
 * Detach turns it back. The base class copies, moves and releases, asking the derived class
 * through PassesTest whether a value fits and through GiveBack how to undo a lock. Create,
 * CopyFrom or TakeFrom fills the current VARIANT; the calls on data and elements come after that
 * and check IsValid first.
 */
#include "vxlib/Source/vxVariantArray.h"

#include <cstring>

#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const char* kUnit = "vxVariantArray";

bool IsArrayOf(const VARIANT* value, BYTE mask) {
    const VARIANT* inner = CSafeArrayVariantBase::Deref(value);
    if (!inner || (inner->vt & 0xFF & mask) != mask) {
        return false;
    }
    // Null when the VT_ARRAY bit is absent, so a plain value is turned away here. One dimension
    // with lower bound 0 lets the other methods use indexes from 0 to GetCount() - 1.
    SAFEARRAY* array = CSafeArrayVariantBase::GetSafeArray(value);
    if (!array || SafeArrayGetDim(array) != 1) {
        return false;
    }
    LONG lower = 0;
    return SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0;
}
}  // namespace

const VARIANT* CSafeArrayVariantBase::Deref(const VARIANT* value) {
    // The comparison is exact: 0x400C is followed, but 0x600C, a reference to an array of
    // VARIANTs, ends the loop and is left to GetSafeArray.
    while (value && value->vt == (VT_BYREF | VT_VARIANT)) {
        value = value->pvarVal;
    }
    if (!value) {
        VX_TRACE_ERROR(kUnit, "Deref: null VARIANT");
    }
    return value;
}

SAFEARRAY* CSafeArrayVariantBase::GetSafeArray(const VARIANT* value) {
    const VARIANT* inner = Deref(value);
    if (!inner || !(inner->vt & VT_ARRAY)) {
        return nullptr;
    }
    // A by-reference VARIANT holds the address of the array pointer, one step further away than
    // parray.
    if (inner->vt & VT_BYREF) {
        return inner->pparray ? *inner->pparray : nullptr;
    }
    return inner->parray;
}

bool CSafeArrayVariantBase::IsOneDimZeroBased(SAFEARRAY* array) {
    LONG lower = 0;
    return array && SafeArrayGetDim(array) == 1 &&
           SUCCEEDED(SafeArrayGetLBound(array, 1, &lower)) && lower == 0;
}

CSafeArrayVariantBase::CSafeArrayVariantBase() : m_current(&m_own) {
    VariantInit(&m_own);
}

CSafeArrayVariantBase::~CSafeArrayVariantBase() {
    // Each derived destructor releases; here only the own VARIANT is left.
    VariantClear(&m_own);
}

void CSafeArrayVariantBase::ReleaseCurrent() {
    if ((m_current->vt & VT_ARRAY) && !(m_current->vt & VT_BYREF) && m_current->parray) {
        // VariantClear refuses a locked array, so the locks go first. With two left open, GiveBack
        // succeeds twice and its third call fails, which ends the loop. By-reference arrays skip
        // this, as the VARIANT does not own them.
        while (SUCCEEDED(GiveBack(m_current->parray))) {
        }
    }
    VariantClear(m_current);
}

bool CSafeArrayVariantBase::Attach(VARIANT* value) {
    if (!value) {
        VX_TRACE_ERROR(kUnit, "Attach: null VARIANT");
        return false;
    }
    // Clears whatever is current, even a VARIANT attached earlier; call Detach first if its
    // contents must survive.
    ReleaseCurrent();
    m_current = value;
    return true;
}

LONG CSafeArrayVariantBase::GetCount() const {
    SAFEARRAY* array = GetSafeArray(m_current);
    if (!array) {
        VX_TRACE_ERROR(kUnit, "GetCount: no array");
        return 0;
    }
    return LONG(array->rgsabound[0].cElements);
}

bool CSafeArrayVariantBase::MoveTo(VARIANT* out) {
    if (!out) {
        return false;
    }
    VariantClear(out);
    std::memcpy(static_cast<void*>(out), m_current, sizeof(VARIANT));
    // The bytes now in out own the array, so the source is only marked empty; clearing it instead
    // would destroy the array just handed over.
    VariantInit(m_current);
    ReleaseCurrent();
    return true;
}

bool CSafeArrayVariantBase::CopyFromVariant(const VARIANT* value) {
    if (!PassesTest(value)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: not an array of this kind");
        return false;
    }
    // A value that fails the test leaves the old contents alone, but from here on they are gone,
    // even if the copy fails.
    ReleaseCurrent();
    HRESULT hr = VariantCopyInd(m_current, value);
    if (FAILED(hr)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: VariantCopyInd failed");
        return false;
    }
    return true;
}

bool CSafeArrayVariantBase::TakeFromVariant(VARIANT* value) {
    if (!PassesTest(value)) {
        VX_TRACE_ERROR(kUnit, "TakeFrom: not an array of this kind");
        return false;
    }
    ReleaseCurrent();
    // Moves the VARIANT without duplicating the array; the source is then set to empty so that the
    // two do not both free it.
    std::memcpy(static_cast<void*>(m_current), value, sizeof(VARIANT));
    VariantInit(value);
    return true;
}

// ---- CByteArrayVariant -------------------------------------------------

CByteArrayVariant::CByteArrayVariant() = default;
CByteArrayVariant::CByteArrayVariant(const VARIANT& value) {
    // The result is not kept: a value of the wrong kind leaves the object empty, which IsValid
    // shows.
    CopyFrom(&value);
}
CByteArrayVariant::CByteArrayVariant(const CByteArrayVariant& other) : CSafeArrayVariantBase() {
    CopyFrom(other.m_current);
}
CByteArrayVariant& CByteArrayVariant::operator=(const VARIANT& value) {
    // CopyFrom releases the current VARIANT before it copies, so assigning that VARIANT to itself
    // would wipe the source.
    if (&value != m_current) {
        CopyFrom(&value);
    }
    return *this;
}
CByteArrayVariant& CByteArrayVariant::operator=(const CByteArrayVariant& other) {
    // Compares the VARIANTs and not the objects, which also catches two objects attached to the
    // same one.
    if (other.m_current != m_current) {
        CopyFrom(other.m_current);
    }
    return *this;
}
CByteArrayVariant::~CByteArrayVariant() {
    // Only the own VARIANT is released: an attached one stays the caller's.
    Detach();
    // Must run in this destructor: once the base destructor is reached, GiveBack no longer leads
    // to this class.
    ReleaseCurrent();
}

bool CByteArrayVariant::IsByteArray(const VARIANT* value) {
    return value && IsArrayOf(value, 0x11);
}

bool CByteArrayVariant::IsValid() const {
    return m_current->vt != VT_EMPTY && IsByteArray(m_current);
}

BYTE* CByteArrayVariant::AccessData() {
    void* data = nullptr;
    // Success locks the array until UnaccessData, so each pointer obtained needs one such call.
    if (!IsValid() || FAILED(SafeArrayAccessData(GetSafeArray(m_current), &data))) {
        VX_TRACE_ERROR(kUnit, "AccessData failed");
        return nullptr;
    }
    return static_cast<BYTE*>(data);
}

void CByteArrayVariant::UnaccessData() {
    if (IsValid()) {
        SafeArrayUnaccessData(GetSafeArray(m_current));
    }
}

bool CByteArrayVariant::Create(LONG count) {
    // The old contents go before count is checked, so a refused count leaves the object empty.
    ReleaseCurrent();
    if (count <= 0) {
        VX_TRACE_ERROR(kUnit, "Create: a byte array needs at least one element");
        return false;
    }
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, ULONG(count));
    if (!array) {
        VX_TRACE_ERROR(kUnit, "Create: SafeArrayCreateVector failed");
        return false;
    }
    m_current->vt = VT_ARRAY | VT_UI1;
    m_current->parray = array;
    return true;
}

bool CByteArrayVariant::CopyTo(void* buffer, DWORD size) {
    LONG count = GetCount();
    // A larger buffer is fine: with 10 bytes held and a size of 16, 10 are copied and the last 6
    // stay untouched.
    if (!IsValid() || !buffer || size == 0 || size < DWORD(count)) {
        VX_TRACE_ERROR(kUnit, "CopyTo: bad arguments");
        return false;
    }
    BYTE* data = AccessData();
    if (!data) {
        return false;
    }
    std::memcpy(buffer, data, size_t(count));
    UnaccessData();
    return true;
}

bool CByteArrayVariant::Set(const void* data, LONG count) {
    // Null data or a count below 1 stops before Create and keeps the old contents. The data must
    // not lie in the current array, which Create frees before the copy.
    if (!data || count <= 0 || !Create(count)) {
        return false;
    }
    BYTE* target = AccessData();
    if (!target) {
        return false;
    }
    std::memcpy(target, data, size_t(count));
    UnaccessData();
    return true;
}

// ---- CVariantArray -----------------------------------------------------

CVariantArray::CVariantArray() = default;
CVariantArray::CVariantArray(const VARIANT& value) {
    CopyFrom(&value);
}
CVariantArray::CVariantArray(const CVariantArray& other) : CSafeArrayVariantBase() {
    CopyFrom(other.m_current);
}
CVariantArray& CVariantArray::operator=(const VARIANT& value) {
    if (&value != m_current) {
        CopyFrom(&value);
    }
    return *this;
}
CVariantArray& CVariantArray::operator=(const CVariantArray& other) {
    if (other.m_current != m_current) {
        CopyFrom(other.m_current);
    }
    return *this;
}
CVariantArray::~CVariantArray() {
    Detach();
    ReleaseCurrent();
}

bool CVariantArray::IsVariantArray(const VARIANT* value) {
    return value && IsArrayOf(value, 0x0C);
}

bool CVariantArray::IsValid() const {
    return m_current->vt != VT_EMPTY && IsVariantArray(m_current);
}

bool CVariantArray::Create(LONG count) {
    ReleaseCurrent();
    // Zero is allowed, unlike for bytes, and gives an empty array that Append can grow.
    if (count < 0) {
        return false;
    }
    SAFEARRAYBOUND bound{ULONG(count), 0};
    SAFEARRAY* array = SafeArrayCreate(VT_VARIANT, 1, &bound);
    if (!array) {
        VX_TRACE_ERROR(kUnit, "Create: SafeArrayCreate failed");
        return false;
    }
    m_current->vt = VT_ARRAY | VT_VARIANT;
    m_current->parray = array;
    return true;
}

bool CVariantArray::Resize(LONG count) {
    if (!IsValid() || count < 0) {
        return false;
    }
    SAFEARRAYBOUND bound{ULONG(count), 0};
    // Fails while the array is locked, so growing it between Lock and Unlock does not work.
    // Shrinking frees the elements cut off.
    HRESULT hr = SafeArrayRedim(GetSafeArray(m_current), &bound);
    if (FAILED(hr)) {
        VX_TRACE_ERROR(kUnit, "Resize: SafeArrayRedim failed");
        return false;
    }
    return true;
}

bool CVariantArray::GetElement(LONG index, VARIANT* out) {
    if (!out || !IsValid() || index < 0 || index >= GetCount()) {
        return false;
    }
    // Clearing reads the old type, so out must be an initialized VARIANT. On a bad index it is not
    // touched.
    VariantClear(out);
    return SUCCEEDED(SafeArrayGetElement(GetSafeArray(m_current), &index, out));
}

bool CVariantArray::PutElement(LONG index, const VARIANT* value) {
    if (!value || !IsValid() || index < 0) {
        return false;
    }
    // Writing past the end grows the array: with 2 elements, index 5 resizes to 6 and leaves 2 to
    // 4 empty.
    if (index >= GetCount() && !Resize(index + 1)) {
        return false;
    }
    return SUCCEEDED(SafeArrayPutElement(GetSafeArray(m_current), &index, value));
}

bool CVariantArray::Append(const VARIANT* value) {
    // With 3 elements this writes index 3, which resizes to 4. Without an array the count is 0 and
    // PutElement refuses.
    return PutElement(GetCount(), value);
}

VARIANT* CVariantArray::ElementPointer(LONG index) {
    if (!IsValid() || index < 0 || index >= GetCount()) {
        return nullptr;
    }
    void* element = nullptr;
    // Points into the array itself and takes no lock; the pointer is good until the array is
    // resized or released, and Lock holds off a resize.
    if (FAILED(SafeArrayPtrOfIndex(GetSafeArray(m_current), &index, &element))) {
        return nullptr;
    }
    return static_cast<VARIANT*>(element);
}

bool CVariantArray::Lock() {
    // Locks are counted, so each needs its Unlock; any left over on an owned array are undone by
    // ReleaseCurrent.
    return IsValid() && SUCCEEDED(SafeArrayLock(GetSafeArray(m_current)));
}
bool CVariantArray::Unlock() {
    return IsValid() && SUCCEEDED(SafeArrayUnlock(GetSafeArray(m_current)));
}

}  // namespace vxLib
