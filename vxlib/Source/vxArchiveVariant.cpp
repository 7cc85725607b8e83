// The VARIANT records (tag 11) of the archive.
#include <algorithm>
#include <cstring>
#include <new>

#include "vxlib/Include/VorPersist.h"
#include "vxlib/Source/vxArchive.h"
#include "vxlib/Source/vxClassTable.h"
#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxVariantArray.h"

namespace vxLib {

namespace {
constexpr const char* kUnit = "vxArchiveVariant";

// The slots a VARIANT array read from a store starts with.
constexpr DWORD kFirstVariantSlots = 256;

// Size of the value member of the fixed-size types; 0 for every other vt.
DWORD FixedVariantSize(VARTYPE vt) {
    // The writer and the reader both take their byte count from this table, so changing a size
    // changes the stored format. Zero means the type is not handled here, and VT_EMPTY falls under
    // it too, which is why the switches in WriteVariantValue and ReadVariantValue have their own
    // case for it.
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_BOOL:
        case VT_UI2:
            return 2;
        case VT_I4:
        case VT_R4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
            return 4;
        case VT_R8:
        case VT_DATE:
        case VT_I8:
        case VT_UI8:
            return 8;
        default:
            return 0;
    }
}

// Asks for the interface and gives the reference straight back, so the object's count ends where
// it began. A null object answers false, which makes a VARIANT holding a null VT_DISPATCH or
// VT_UNKNOWN not persistable.
bool AnswersPersist(IUnknown* object) {
    if (!object) {
        return false;
    }
    void* persist = nullptr;
    if (FAILED(object->QueryInterface(IID_IVorPersist, &persist)) || !persist) {
        return false;
    }
    static_cast<IUnknown*>(persist)->Release();
    return true;
}
}  // namespace

// Decides by type first and then by content: an object must answer IID_IVorPersist, and an array
// must be one-dimensional with lower bound 0, because the stored form keeps just an element count
// and no bounds. WriteVariantValue relies on this check before it touches punkVal or rgsabound.
bool CArchive::IsPersistable(const VARIANT& value) {
    VARTYPE vt = value.vt;
    if (vt & (VT_BYREF | VT_VECTOR)) {
        return false;
    }
    if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
        return AnswersPersist(value.punkVal);
    }
    if (vt == (VT_ARRAY | VT_UI1) || vt == (VT_ARRAY | VT_VARIANT)) {
        SAFEARRAY* array = value.parray;
        LONG lower = 0;
        if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
            lower != 0) {
            return false;
        }
        if (vt == (VT_ARRAY | VT_UI1)) {
            return true;
        }
        // The lock keeps pvData in place while the elements are walked. The loop ends through a
        // flag instead of a return, so that the unlock below is reached after a refused element as
        // well.
        if (FAILED(SafeArrayLock(array))) {
            return false;
        }
        bool all = true;
        auto* elements = static_cast<const VARIANT*>(array->pvData);
        for (ULONG i = 0; all && i < array->rgsabound[0].cElements; ++i) {
            // Elements may be arrays or objects themselves, so one unsuitable value at any depth
            // refuses the whole array.
            all = IsPersistable(elements[i]);
        }
        SafeArrayUnlock(array);
        return all;
    }
    switch (vt) {
        case VT_EMPTY:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_DATE:
        case VT_BSTR:
        case VT_BOOL:
        case VT_DECIMAL:
            return true;
        default:
            // VT_I1 to VT_UINT is the unbroken range 16 to 23, the integer types that
            // FixedVariantSize knows beside VT_I2 and VT_I4. Types such as VT_NULL, VT_ERROR and
            // VT_CY lie below it and are refused.
            return vt >= VT_I1 && vt <= VT_UINT;
    }
}

// Runs WriteVariantValue twice, first into a counting archive to learn the length and then into
// this store, since the length precedes the value. A VT_I4 measures 2 + 4 = 6 bytes, so its record
// takes 11 with the tag and the length field.
BOOL CArchive::WriteVariant(const VARIANT& value) {
    if (m_mode != Storing) {
        VX_TRACE_ERROR(kUnit, "WriteVariant: the archive is not storing");
        return FALSE;
    }
    uint64_t position = 0;
    if (!BeginRecord(&position)) {
        return FALSE;
    }
    // Measured before anything is written, so that a value that cannot be
    // stored leaves nothing behind, not even its tag.
    CDummyArchive counter(Storing);
    uint64_t size = 0;
    if (!counter.WriteVariantValue(value, size) || size > 0xFFFFFFFFu) {
        VX_TRACE_ERROR(kUnit, "WriteVariant: the value cannot be stored");
        return FALSE;
    }
    uint64_t written = 0;
    BYTE tag = TagVariant;
    // The length is already in the store when the value follows, so the second pass must produce
    // exactly the measured size. If the two differ, the record counts as failed and the position
    // goes back to its start.
    DWORD length = DWORD(size);
    bool ok = WriteBytes(&tag, 1) && WriteBytes(&length, 4) && WriteVariantValue(value, written) &&
              written == size;
    if (!ok) {
        VX_TRACE_ERROR(kUnit, "WriteVariant failed");
        RestorePosition(position);
        return FALSE;
    }
    // The 5 is the tag byte plus the 4-byte length; m_total grows only once the whole record has
    // been written.
    m_total += size + 5;
    return TRUE;
}

// Writes the 2-byte type and then the value, adding each piece to sum. Array elements come through
// here again with the same sum and carry no tag or length of their own: an array of two VT_I4
// takes 2 + 4 + 6 + 6 = 18 bytes.
bool CArchive::WriteVariantValue(const VARIANT& value, uint64_t& sum) {
    auto put = [&](const void* data, DWORD count) {
        if (count && !WriteBytes(data, count)) {
            return false;
        }
        sum += count;
        return true;
    };
    if (!IsPersistable(value)) {
        VX_TRACE_ERROR(kUnit, "WriteVariant: the value cannot be stored");
        return false;
    }
    VARTYPE vt = value.vt;
    if (!put(&vt, 2)) {
        return false;
    }
    if (DWORD size = FixedVariantSize(vt)) {
        return put(&value.llVal, size);
    }
    switch (vt) {
        case VT_EMPTY:
            return true;
        case VT_DECIMAL:
            // A DECIMAL overlays the entire 16-byte VARIANT, including the vt field, so the whole
            // structure is written instead of the value member.
            return put(&value, 16);
        case VT_BSTR: {
            // The length is in bytes, not characters, so embedded zeros and odd lengths survive. A
            // null BSTR has length 0, and put then skips the write, so the null pointer is never
            // passed on.
            DWORD bytes = SysStringByteLen(value.bstrVal);
            return put(&bytes, 4) && put(value.bstrVal, bytes);
        }
        case VT_DISPATCH:
        case VT_UNKNOWN: {
            // The object travels as its class id and its saved bytes.
            IVorPersist* persist = nullptr;
            if (FAILED(value.punkVal->QueryInterface(IID_IVorPersist,
                                                     reinterpret_cast<void**>(&persist))) ||
                !persist) {
                return false;
            }
            CVorPtr<IVorPersist> holder;
            holder.Attach(persist);
            CLSID classId{};
            uint64_t saved = 0;
            // The limit leaves room for the 16 bytes of the class id, so that the sum below cannot
            // wrap. An object measuring 100 bytes is stored with the count 116.
            if (!persist->GetClassID(&classId) || !persist->GetSizeMax(&saved) ||
                saved > 0xFFFFFFFFu - 16) {
                VX_TRACE_ERROR(kUnit, "WriteVariant: the object cannot be measured");
                return false;
            }
            DWORD bytes = DWORD(saved) + 16;
            auto id = GuidToBytes(classId);
            CVorPtr<IVorStream> window;
            if (!put(&bytes, 4) || !put(id.data(), 16) ||
                !CreateSubStream(DWORD(saved), true, window)) {
                VX_TRACE_ERROR(kUnit, "WriteVariant: no room for the object");
                return false;
            }
            // The counting pass takes the object's own measure and does not call Save. The real
            // pass must therefore find the same number.
            if (IsCounting()) {
                sum += saved;
                return true;
            }
            uint64_t end = 0;
            // The count written ahead of the object is already fixed, so the window's end position
            // has to match the measured size exactly.
            if (!persist->Save(window) || !window->GetPosition(&end) || end != saved) {
                VX_TRACE_ERROR(kUnit,
                               "WriteVariant: the object saved another size than it measured");
                return false;
            }
            sum += saved;
            return true;
        }
        case VT_ARRAY | VT_UI1: {
            // The copy shares the caller's SAFEARRAY. For that reason the steps after Attach
            // record failure in ok instead of returning, and every path reaches Detach before the
            // wrapper goes out of scope.
            VARIANT shallow = value;
            CByteArrayVariant bytes;
            bytes.Attach(&shallow);
            DWORD count = DWORD(bytes.GetCount());
            bool ok = put(&count, 4);
            if (ok && count) {
                BYTE* data = bytes.AccessData();
                ok = data && put(data, count);
                if (data) {
                    bytes.UnaccessData();
                }
            }
            bytes.Detach();
            return ok;
        }
        case VT_ARRAY | VT_VARIANT: {
            SAFEARRAY* array = value.parray;
            DWORD count = array->rgsabound[0].cElements;
            if (!put(&count, 4) || FAILED(SafeArrayLock(array))) {
                return false;
            }
            auto* elements = static_cast<const VARIANT*>(array->pvData);
            bool ok = true;
            for (DWORD i = 0; ok && i < count; ++i) {
                ok = WriteVariantValue(elements[i], sum);
            }
            SafeArrayUnlock(array);
            return ok;
        }
        default:
            return false;
    }
}

// The caller must pass an initialized VARIANT, because its old content is released with
// VariantClear. A wrong tag or a length beyond the store fails before that and leaves the value
// untouched; a later failure restores the position but not the old value.
BOOL CArchive::ReadVariant(VARIANT* value) {
    if (!value) {
        return FALSE;
    }
    if (m_mode != Loading) {
        VX_TRACE_ERROR(kUnit, "ReadVariant: the archive is not loading");
        return FALSE;
    }
    uint64_t position = 0;
    if (!BeginRecord(&position)) {
        return FALSE;
    }
    BYTE tag = 0;
    DWORD length = 0;
    uint64_t read = 0;
    bool ok = ReadBytes(&tag, 1) && tag == TagVariant && ReadBytes(&length, 4) &&
              HasBytesLeft(length) && ReadVariantValue(value, read) && read == length;
    if (!ok) {
        VX_TRACE_ERROR(kUnit, "ReadVariant failed");
        RestorePosition(position);
        return FALSE;
    }
    m_total += read + 5;
    return TRUE;
}

// A count read inside a VARIANT value is refused when the store does not
// hold that many bytes after it, whatever its size, so that nothing is
// allocated for bytes that are not there.
bool CArchive::ReadCount(DWORD* count, uint64_t& sum) {
    // This reads and tallies the four bytes; the callers do the checking, with HasBytesLeft or
    // ClaimBytes, before they allocate.
    if (!ReadBytes(count, 4)) {
        return false;
    }
    sum += 4;
    return true;
}

bool CArchive::ReadVariantValue(VARIANT* value, uint64_t& sum) {
    auto get = [&](void* buffer, DWORD count) {
        if (count && !ReadBytes(buffer, count)) {
            return false;
        }
        sum += count;
        return true;
    };
    // From here on the value is VT_EMPTY, and each case sets vt only when the members behind it
    // are fit for a later VariantClear.
    VariantClear(value);
    VARTYPE vt = 0;
    if (!get(&vt, 2)) {
        return false;
    }
    if (DWORD size = FixedVariantSize(vt)) {
        if (!get(&value->llVal, size)) {
            return false;
        }
        value->vt = vt;
        return true;
    }
    switch (vt) {
        case VT_EMPTY:
            value->vt = VT_EMPTY;
            return true;
        case VT_DECIMAL:
            if (!get(value, 16)) {
                // A failed read may have overwritten vt with stray bytes. VariantInit resets it
                // without freeing anything, where VariantClear would act on whatever type those
                // bytes happen to spell.
                VariantInit(value);
                return false;
            }
            // The 16 bytes just read also covered vt, so the type is set again and does not depend
            // on what the store held there.
            value->vt = VT_DECIMAL;
            return true;
        case VT_BSTR: {
            DWORD bytes = 0;
            if (!ReadCount(&bytes, sum) || !HasBytesLeft(bytes)) {
                return false;
            }
            BSTR text = SysAllocStringByteLen(nullptr, bytes);
            if (!text) {
                return false;
            }
            // The string is handed to the value before its bytes are read, so if the read fails
            // the value still owns it and its next VariantClear frees it.
            value->vt = VT_BSTR;
            value->bstrVal = text;
            return get(text, bytes);
        }
        case VT_DISPATCH:
        case VT_UNKNOWN: {
            // The guard lives until the object has loaded, so objects and arrays nested inside it
            // count as deeper levels.
            CLoadDepthGuard depth;
            DWORD bytes = 0;
            uint8_t id[16];
            // The count includes the class id, so anything under 16 is refused; otherwise bytes -
            // 16 below would wrap to a huge window.
            if (!depth.Allowed() || !ReadCount(&bytes, sum) || bytes < 16 || !HasBytesLeft(bytes) ||
                !get(id, 16)) {
                return false;
            }
            // Until the load succeeds the value holds a null object, which VariantClear accepts.
            value->vt = vt;
            value->punkVal = nullptr;
            CVorPtr<IVorBase> object;
            CVorPtr<IVorPersist> persist;
            CVorPtr<IVorStream> window;
            if (!CreateLibraryObject(GuidFromBytes(id), &object) ||
                !QueryInto(object.Get(), IID_IVorPersist, persist) ||
                !CreateSubStream(bytes - 16, false, window)) {
                VX_TRACE_ERROR(kUnit, "ReadVariant: the object cannot be created");
                return false;
            }
            sum += bytes - 16;
            if (!persist->Load(window)) {
                VX_TRACE_ERROR(kUnit, "ReadVariant: the object did not load");
                return false;
            }
            value->punkVal = object.Detach();
            return true;
        }
        case VT_ARRAY | VT_UI1: {
            DWORD count = 0;
            // The upper limit keeps the conversion to LONG from turning negative.
            if (!ReadCount(&count, sum) || count == 0 || count > 0x7FFFFFFFu ||
                !HasBytesLeft(count)) {
                return false;
            }
            CByteArrayVariant bytes;
            if (!bytes.Create(LONG(count))) {
                return false;
            }
            BYTE* data = bytes.AccessData();
            bool ok = data && get(data, count);
            if (data) {
                bytes.UnaccessData();
            }
            return ok && bytes.MoveTo(value);
        }
        case VT_ARRAY | VT_VARIANT: {
            CLoadDepthGuard depth;
            DWORD count = 0;
            // Every element takes at least its 2-byte type.
            if (!depth.Allowed() || !ReadCount(&count, sum) || count > 0x7FFFFFFFu ||
                !ClaimBytes(uint64_t(count) * 2)) {
                return false;
            }
            // The slots grow with the elements read, so that bytes which end
            // early cost (and clear) no more slots than about twice those read.
            CVariantArray elements;
            DWORD slots = std::min(count, kFirstVariantSlots);
            if (!elements.Create(LONG(slots))) {
                return false;
            }
            bool ok = true;
            for (DWORD i = 0; ok && i < count; ++i) {
                if (i == slots) {
                    // For 1000 elements the slots go 256, 512, 1000. Growth is capped at count, so
                    // a finished loop leaves exactly count slots and no trimming is needed.
                    slots = DWORD(std::min(uint64_t(count), uint64_t(slots) * 2));
                    ok = elements.Resize(LONG(slots));
                }
                // The pointer is fetched anew for each element, after any Resize, since growing
                // the array may move its storage.
                VARIANT* slot = ok ? elements.ElementPointer(LONG(i)) : nullptr;
                ok = slot && ReadVariantValue(slot, sum);
            }
            // The elements stay in the local array until all have been read, so a failure part way
            // leaves the caller's value empty.
            return ok && elements.MoveTo(value);
        }
        default:
            VX_TRACE_ERROR(kUnit, "ReadVariant: unknown VARIANT type");
            return false;
    }
}

}  // namespace vxLib
