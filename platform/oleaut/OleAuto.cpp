/*
 * Implements BSTR, SAFEARRAY and VARIANT as malloc, calloc and new blocks that are copied deeply
 * and released by type. The three lean on each other: clearing a VARIANT frees the string, array
 * or object reference it holds, while arrays of VARIANT clear and copy their elements through
 * VariantClear and VariantCopy, so nested arrays recurse. Zeroed memory counts as a valid empty
 * VARIANT throughout, which is why fresh array storage needs no set-up pass. Lock counts on an
 * array hold off destruction and resizing, and that refusal travels up through VariantClear to the
 * copy functions.
 */
#include "platform/oleaut/OleAuto.h"

#include <cstdlib>
#include <cstring>
#include <new>

// ---- BSTR --------------------------------------------------------------
// Layout: a 4-byte byte count, the bytes, then a zero character.

namespace {
// Returns a pointer past the count, so callers see plain text and the other BSTR functions step
// back 4 bytes. Two characters make a 10-byte block: 4 for the count (holding 4), 4 of text and 2
// for the terminator. A null source gives zeroed content of the asked length.
BSTR AllocateBstrBytes(const void* source, UINT bytes) {
    auto* block = static_cast<uint8_t*>(std::malloc(size_t(4) + bytes + 2));
    if (!block) {
        return nullptr;
    }
    std::memcpy(block, &bytes, 4);
    if (source) {
        std::memcpy(block + 4, source, bytes);
    } else {
        std::memset(block + 4, 0, bytes);
    }
    // The terminator is written as two single bytes because the byte count may be odd, which would
    // leave a 16-bit write misaligned.
    block[4 + size_t(bytes)] = 0;
    block[5 + size_t(bytes)] = 0;
    return reinterpret_cast<BSTR>(block + 4);
}
}  // namespace

// Null stays null, but an empty text yields a real BSTR with a count of 0 that must be freed.
BSTR SysAllocString(const WCHAR* text) {
    if (!text) {
        return nullptr;
    }
    UINT length = 0;
    while (text[length]) {
        ++length;
    }
    return SysAllocStringLen(text, length);
}

BSTR SysAllocStringLen(const WCHAR* text, UINT characters) {
    // The limit is 0x3FFFFFFF characters, so doubling gives at most 0x7FFFFFFE bytes and cannot
    // wrap the 32-bit count.
    if (characters > 0x7FFFFFFEu / 2) {
        return nullptr;
    }
    return AllocateBstrBytes(text, characters * 2);
}

BSTR SysAllocStringByteLen(const char* source, UINT bytes) {
    if (bytes > 0xFFFFFFF0u) {
        return nullptr;
    }
    return AllocateBstrBytes(source, bytes);
}

void SysFreeString(BSTR text) {
    if (text) {
        // The allocation starts at the count, so that address, not the text pointer, goes to free.
        // Only pointers made by the SysAlloc functions qualify.
        std::free(reinterpret_cast<uint8_t*>(text) - 4);
    }
}

UINT SysStringByteLen(BSTR text) {
    if (!text) {
        return 0;
    }
    UINT bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - 4, 4);
    return bytes;
}

// The length comes from the stored count, so embedded zero characters are included. An odd byte
// count rounds down: 5 bytes give 2 characters.
UINT SysStringLen(BSTR text) {
    return SysStringByteLen(text) / 2;
}

// ---- SAFEARRAY ---------------------------------------------------------

namespace {
constexpr USHORT FADF_OWNVARIANTS = 0x0800;
constexpr UINT kMaxDims = 8;

// The array with room for its bounds and its element type.
struct SafeArrayBlock {
    SAFEARRAY array;
    SAFEARRAYBOUND moreBounds[kMaxDims - 1];
    VARTYPE vt;
};

SafeArrayBlock* BlockOf(SAFEARRAY* array) {
    return reinterpret_cast<SafeArrayBlock*>(array);
}

// A result of 0 means the type cannot be an array element, and SafeArrayCreate refuses it.
// VariantCopyInd also uses this size to read referenced values.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_UI1:
        case VT_I1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_R4:
        case VT_INT:
        case VT_UINT:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_DATE:
            return 8;
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Total element count, or false on overflow past 2^31 elements.
bool TotalElements(const SAFEARRAY* array, size_t& total) {
    total = 1;
    for (UINT i = 0; i < array->cDims; ++i) {
        total *= array->rgsabound[i].cElements;
        if (total > 0x7FFFFFFFu) {
            return false;
        }
    }
    return true;
}

SAFEARRAYBOUND& Bound(SAFEARRAY* array, UINT index) {
    // Bounds past the first live in the block's tail.
    return index == 0 ? array->rgsabound[0] : BlockOf(array)->moreBounds[index - 1];
}

// Covers the half-open range from..to. Arrays of other element types own nothing beyond their
// storage, so they return at once.
void ClearElements(SAFEARRAY* array, size_t from, size_t to) {
    if (!(array->fFeatures & FADF_OWNVARIANTS)) {
        return;
    }
    auto* values = static_cast<VARIANT*>(array->pvData);
    for (size_t i = from; i < to; ++i) {
        VariantClear(&values[i]);
    }
}
}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    ULONG elementSize = ElementSize(vt);
    if (elementSize == 0 || dims == 0 || dims > kMaxDims || !bounds) {
        return nullptr;
    }
    // Value-initialisation leaves cLocks at 0 and pvData null, which the later steps and the
    // empty-array case rely on.
    auto* block = new (std::nothrow) SafeArrayBlock{};
    if (!block) {
        return nullptr;
    }
    SAFEARRAY* array = &block->array;
    array->cDims = USHORT(dims);
    array->cbElements = elementSize;
    array->fFeatures = vt == VT_VARIANT ? FADF_OWNVARIANTS : 0;
    block->vt = vt;
    for (UINT i = 0; i < dims; ++i) {
        Bound(array, i) = bounds[i];
    }
    size_t total = 0;
    // The bounds must already be stored, as the total is computed from them. The byte size is
    // capped as well as the count: 16-byte VARIANT elements stop at 134217727.
    if (!TotalElements(array, total) || total * elementSize > 0x7FFFFFFFu) {
        delete block;
        return nullptr;
    }
    // An array without elements keeps a null pvData. The zeroes from calloc make each VARIANT
    // element VT_EMPTY, ready to be cleared or copied into.
    if (total > 0) {
        array->pvData = std::calloc(total, elementSize);
        if (!array->pvData) {
            delete block;
            return nullptr;
        }
    }
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
    if (!array) {
        return S_OK;
    }
    // A locked array is left whole, so the caller still owns it and can retry after unlocking.
    if (array->cLocks > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    size_t total = 0;
    TotalElements(array, total);
    // Elements go first, while their storage still exists. Storage came from calloc and the block
    // from new, hence the two ways of releasing them.
    ClearElements(array, 0, total);
    std::free(array->pvData);
    delete BlockOf(array);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) {
    if (!array || !vt) {
        return E_INVALIDARG;
    }
    *vt = BlockOf(array)->vt;
    return S_OK;
}

// Makes an independent, unlocked array with the same type and bounds. A null array copies to null
// with S_OK, so a VARIANT holding a null array can be copied too.
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** out) {
    if (!out) {
        return E_INVALIDARG;
    }
    *out = nullptr;
    if (!array) {
        return S_OK;
    }
    SafeArrayBlock* source = BlockOf(array);
    SAFEARRAYBOUND bounds[kMaxDims];
    for (UINT i = 0; i < array->cDims; ++i) {
        bounds[i] = Bound(array, i);
    }
    SAFEARRAY* copy = SafeArrayCreate(source->vt, array->cDims, bounds);
    if (!copy) {
        return E_OUTOFMEMORY;
    }
    size_t total = 0;
    TotalElements(array, total);
    if (source->vt != VT_VARIANT) {
        if (total > 0) {
            std::memcpy(copy->pvData, array->pvData, total * array->cbElements);
        }
        *out = copy;
        return S_OK;
    }
    auto* from = static_cast<const VARIANT*>(array->pvData);
    auto* to = static_cast<VARIANT*>(copy->pvData);
    for (size_t i = 0; i < total; ++i) {
        HRESULT hr = VariantCopy(&to[i], &from[i]);
        if (FAILED(hr)) {
            // Elements not reached yet are still VT_EMPTY, so destroying the partial copy releases
            // just what was copied.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *out = copy;
    return S_OK;
}

// The lock is a plain counter, not a mutex: it makes SafeArrayDestroy and SafeArrayRedim refuse,
// but does not keep other callers from the data. At 65535 it refuses instead of counting on.
HRESULT SafeArrayLock(SAFEARRAY* array) {
    if (!array) {
        return E_INVALIDARG;
    }
    if (array->cLocks == 0xFFFFu) {
        return E_UNEXPECTED;
    }
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
    if (!array) {
        return E_INVALIDARG;
    }
    if (array->cLocks == 0) {
        return E_UNEXPECTED;
    }
    --array->cLocks;
    return S_OK;
}

// Each success adds one lock that SafeArrayUnaccessData must take back. The returned pointer is
// null for an array without elements.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
    if (!array || !data) {
        return E_INVALIDARG;
    }
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) {
        return hr;
    }
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
    return SafeArrayUnlock(array);
}

UINT SafeArrayGetDim(SAFEARRAY* array) {
    return array ? array->cDims : 0;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) {
        return E_INVALIDARG;
    }
    if (dim == 0 || dim > array->cDims) {
        return DISP_E_BADINDEX;
    }
    *bound = Bound(array, dim - 1).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
    if (!array || !bound) {
        return E_INVALIDARG;
    }
    if (dim == 0 || dim > array->cDims) {
        return DISP_E_BADINDEX;
    }
    const SAFEARRAYBOUND& b = Bound(array, dim - 1);
    *bound = LONG(int64_t(b.lLbound) + int64_t(b.cElements) - 1);
    return S_OK;
}

// Only the last dimension may change because it varies slowest, so surviving elements keep their
// offsets. Going from 2x3 to 2x4 keeps elements 0 to 5 and zeroes 6 and 7. The new bound replaces
// the lower bound as well.
HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* bound) {
    if (!array || !bound) {
        return E_INVALIDARG;
    }
    if (array->cLocks > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    size_t oldTotal = 0;
    TotalElements(array, oldTotal);
    SAFEARRAYBOUND& last = Bound(array, array->cDims - 1u);
    SAFEARRAYBOUND saved = last;
    // The new bound is put in place first so that TotalElements can measure it; the failure paths
    // put the saved one back.
    last = *bound;
    size_t newTotal = 0;
    if (!TotalElements(array, newTotal) || newTotal * array->cbElements > 0x7FFFFFFFu) {
        last = saved;
        return E_OUTOFMEMORY;
    }
    if (newTotal < oldTotal) {
        // Dropped VARIANT elements must release what they hold before realloc cuts off their
        // storage.
        ClearElements(array, newTotal, oldTotal);
    }
    if (newTotal == 0) {
        std::free(array->pvData);
        array->pvData = nullptr;
        return S_OK;
    }
    void* data = std::realloc(array->pvData, newTotal * array->cbElements);
    if (!data) {
        last = saved;
        return E_OUTOFMEMORY;
    }
    if (newTotal > oldTotal) {
        // realloc leaves the added part undefined, and VARIANT elements there must read as
        // VT_EMPTY before anyone clears them.
        std::memset(static_cast<uint8_t*>(data) + oldTotal * array->cbElements, 0,
                    (newTotal - oldTotal) * array->cbElements);
    }
    array->pvData = data;
    return S_OK;
}

// With bounds of 2 elements from 1 and 3 elements from 0, indices {2, 1} become relative 1 and 1,
// giving offset 1*1 + 1*2 = 3, or byte 12 for 4-byte elements. An empty dimension rejects every
// index, so a null pvData is never offset. No lock is taken: resizing or destroying the array ends
// the pointer's validity.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) {
    if (!array || !indices || !element) {
        return E_INVALIDARG;
    }
    // The first index varies fastest (column-major, as the format defines).
    size_t offset = 0;
    size_t stride = 1;
    for (UINT i = 0; i < array->cDims; ++i) {
        const SAFEARRAYBOUND& b = Bound(array, i);
        int64_t relative = int64_t(indices[i]) - b.lLbound;
        if (relative < 0 || relative >= int64_t(b.cElements)) {
            return DISP_E_BADINDEX;
        }
        offset += size_t(relative) * stride;
        stride *= b.cElements;
    }
    *element = static_cast<uint8_t*>(array->pvData) + offset * array->cbElements;
    return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) {
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) {
        return hr;
    }
    if (!value) {
        return E_INVALIDARG;
    }
    if (BlockOf(array)->vt == VT_VARIANT) {
        auto* out = static_cast<VARIANT*>(value);
        // The output counts as uninitialised memory, so anything it held is overwritten without
        // being released.
        VariantInit(out);
        return VariantCopy(out, static_cast<const VARIANT*>(element));
    }
    std::memcpy(value, element, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) {
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) {
        return hr;
    }
    if (!value) {
        return E_INVALIDARG;
    }
    if (BlockOf(array)->vt == VT_VARIANT) {
        // Copying before the old element is cleared leaves that element untouched if the copy
        // fails, and lets value point at the element itself.
        VARIANT copy;
        VariantInit(&copy);
        hr = VariantCopy(&copy, static_cast<const VARIANT*>(value));
        if (FAILED(hr)) {
            return hr;
        }
        auto* target = static_cast<VARIANT*>(element);
        VariantClear(target);
        *target = copy;
        return S_OK;
    }
    std::memcpy(element, value, array->cbElements);
    return S_OK;
}

// ---- VARIANT -----------------------------------------------------------

void VariantInit(VARIANT* value) {
    if (value) {
        // All zeroes means VT_EMPTY, whose value is 0.
        std::memset(static_cast<void*>(value), 0, sizeof(VARIANT));
    }
}

HRESULT VariantClear(VARIANT* value) {
    if (!value) {
        return E_INVALIDARG;
    }
    // A by-reference value only borrows what it points to, so it is reset without releasing
    // anything.
    if (!(value->vt & VT_BYREF)) {
        // VT_ARRAY is a flag combined with the element type (an array of VT_UI1 is 0x2011), so it
        // is tested as a bit. If the array is locked, the value is left as it was.
        if (value->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(value->parray);
            if (FAILED(hr)) {
                return hr;
            }
        } else if (value->vt == VT_BSTR) {
            SysFreeString(value->bstrVal);
        } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal) {
            value->punkVal->Release();
        }
    }
    VariantInit(value);
    return S_OK;
}

namespace {
// Types whose whole value sits inside the VARIANT, with nothing to free or count.
bool IsPlainType(VARTYPE vt) {
    switch (vt) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_ERROR:
        case VT_BOOL:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
            return true;
        default:
            return false;
    }
}

// Copies a value that is not by reference into a cleared target.
HRESULT CopyDirect(VARIANT* target, const VARIANT* source) {
    VARTYPE vt = source->vt;
    if (vt & VT_ARRAY) {
        SAFEARRAY* copy = nullptr;
        HRESULT hr = SafeArrayCopy(source->parray, &copy);
        if (FAILED(hr)) {
            return hr;
        }
        target->vt = vt;
        target->parray = copy;
        return S_OK;
    }
    if (vt == VT_BSTR) {
        BSTR copy = nullptr;
        if (source->bstrVal) {
            // Copying by byte count keeps embedded zero characters and odd lengths, which a copy
            // up to the first zero would lose.
            copy = SysAllocStringByteLen(reinterpret_cast<const char*>(source->bstrVal),
                                         SysStringByteLen(source->bstrVal));
            if (!copy) {
                return E_OUTOFMEMORY;
            }
        }
        target->vt = VT_BSTR;
        target->bstrVal = copy;
        return S_OK;
    }
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        *target = *source;
        if (target->punkVal) {
            // Objects are shared, not duplicated; the added reference is the one VariantClear on
            // the target later releases.
            target->punkVal->AddRef();
        }
        return S_OK;
    }
    if (IsPlainType(vt) || (vt & VT_BYREF)) {
        *target = *source;
        return S_OK;
    }
    return DISP_E_BADVARTYPE;
}
}  // namespace

HRESULT VariantCopy(VARIANT* target, const VARIANT* source) {
    if (!target || !source) {
        return E_INVALIDARG;
    }
    // Without this check, clearing the target would destroy the source before it is read.
    if (target == source) {
        return S_OK;
    }
    // The target's old value is gone before copying starts, so a failed copy leaves it VT_EMPTY.
    HRESULT hr = VariantClear(target);
    if (FAILED(hr)) {
        return hr;
    }
    return CopyDirect(target, source);
}

HRESULT VariantCopyInd(VARIANT* target, const VARIANT* source) {
    if (!target || !source) {
        return E_INVALIDARG;
    }
    if (!(source->vt & VT_BYREF)) {
        return VariantCopy(target, source);
    }
    if (!source->byref) {
        return E_INVALIDARG;
    }
    // This is a borrowed view of the referenced value and must never be cleared, or the source's
    // string, array or object would be released.
    VARIANT value;
    VariantInit(&value);
    VARTYPE vt = VARTYPE(source->vt & ~VT_BYREF);
    if (vt == VT_VARIANT) {
        const VARIANT* inner = source->pvarVal;
        // Only one level of reference is followed; a referenced VARIANT that is itself by
        // reference is refused.
        if (inner->vt & VT_BYREF) {
            return E_INVALIDARG;
        }
        value = *inner;
    } else if (vt & VT_ARRAY) {
        value.vt = vt;
        value.parray = *source->pparray;
    } else if (vt == VT_BSTR) {
        value.vt = vt;
        value.bstrVal = *source->pbstrVal;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        value.vt = vt;
        value.punkVal = *source->ppunkVal;
    } else if (vt == VT_DECIMAL) {
        std::memcpy(static_cast<void*>(&value), source->byref, sizeof(DECIMAL));
        // The type is set after the copy because DECIMAL's first field overlays vt and the copy
        // overwrites it.
        value.vt = VT_DECIMAL;
    } else if (IsPlainType(vt)) {
        ULONG size = ElementSize(vt);
        if (size == 0) {
            return DISP_E_BADVARTYPE;
        }
        value.vt = vt;
        // The union members share one address, so copying just the type's size fills the matching
        // member and the rest stays zero.
        std::memcpy(&value.llVal, source->byref, size);
    } else {
        return DISP_E_BADVARTYPE;
    }
    // A copy of the referred value, which the source still owns.
    VARIANT copy;
    VariantInit(&copy);
    HRESULT hr = CopyDirect(&copy, &value);
    if (FAILED(hr)) {
        return hr;
    }
    // The target is cleared only after the copy exists, so it may be the source itself, and a
    // failed copy leaves it unchanged. If clearing fails, the new copy has no owner and is
    // released here.
    hr = VariantClear(target);
    if (FAILED(hr)) {
        VariantClear(&copy);
        return hr;
    }
    *target = copy;
    return S_OK;
}
