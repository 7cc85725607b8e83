/*
 * Holds values of many types under one type byte, converts and copies them, and turns them into
 * records and back. A value owns whatever its type byte names, so type and data have to change
 * together. The typed getters and setters take the collection's lock, find or prepare the value
 * for a key and work on it, with one shared scratch value for conversions. Records have two routes
 * to the same layout: SaveValue and LoadValue go through an archive, while EncodeValue and
 * DecodeValue work directly on a buffer and leave out variants and objects.
 */
#include "vxlib/Source/vxVorValueCollection.h"

#include <cstring>
#include <type_traits>
#include <new>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "vxlib/Source/vxClassTable.h"
#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorValueCollection";
constexpr const char* kUnit = "vxVorValueCollection";

// Width in bytes of the integer types 2 to 9, and whether they are signed.
DWORD IntegerWidth(BYTE type) {
    switch (type) {
        case VorTypeInt8:
        case VorTypeUInt8:
            return 1;
        case VorTypeInt16:
        case VorTypeUInt16:
            return 2;
        case VorTypeInt32:
        case VorTypeUInt32:
            return 4;
        case VorTypeInt64:
        case VorTypeUInt64:
            return 8;
        // Zero says that the type is no integer; CanConvert depends on it to refuse such targets.
        default:
            return 0;
    }
}

bool IsSignedInteger(BYTE type) {
    return type == VorTypeInt8 || type == VorTypeInt16 || type == VorTypeInt32 ||
           type == VorTypeInt64;
}

// The value of types 1 to 9 widened to 64 bits (sign- or zero-extended).
uint64_t WideBits(const CValue& value) {
    const auto& d = value.Data();
    switch (value.Type()) {
        case VorTypeBool:
            return d.b ? 1 : 0;
        case VorTypeInt8:
            // Going through int64_t first copies the sign: an Int8 of -1 becomes 64 one bits,
            // while a UInt8 of 255 stays 255.
            return uint64_t(int64_t(d.i8));
        case VorTypeUInt8:
            return d.u8;
        case VorTypeInt16:
            return uint64_t(int64_t(d.i16));
        case VorTypeUInt16:
            return d.u16;
        case VorTypeInt32:
            return uint64_t(int64_t(d.i32));
        case VorTypeUInt32:
            return d.u32;
        case VorTypeInt64:
            return uint64_t(d.i64);
        case VorTypeUInt64:
            return d.u64;
        default:
            return 0;
    }
}

// Keeps the low bytes that the target holds, so signed and unsigned types of one width share a
// case. An Int8 of -1 stored as UInt8 reads 255, and stored as Int32 it is still -1. A type of
// width 0 would land in the 8-byte default, so callers pass integer types only.
void PutIntegerBits(CValue::Storage& d, BYTE type, uint64_t bits) {
    switch (IntegerWidth(type)) {
        case 1:
            d.u8 = uint8_t(bits);
            break;
        case 2:
            d.u16 = uint16_t(bits);
            break;
        case 4:
            d.u32 = uint32_t(bits);
            break;
        default:
            d.u64 = bits;
            break;
    }
}
}  // namespace

// ---- CValue ------------------------------------------------------------

CValue::CValue(CValue&& other) noexcept : m_type(other.m_type), m_data(other.m_data) {
    // Both values hold the same raw pointer for a moment; emptying the source leaves one owner, so
    // the content is not freed twice.
    other.m_type = VorTypeEmpty;
    other.m_data = ZeroStorage();
}

CValue& CValue::operator=(CValue&& other) noexcept {
    // Without this test a self-assignment would have Clear destroy the very content that is being
    // moved.
    if (this != &other) {
        Clear();
        m_type = other.m_type;
        m_data = other.m_data;
        other.m_type = VorTypeEmpty;
        other.m_data = ZeroStorage();
    }
    return *this;
}

// Frees by the current type, so m_type has to match what m_data holds. Types without a case own
// nothing outside m_data. The value ends as VorTypeEmpty with zeroed storage, which makes a second
// call do nothing.
void CValue::Clear() {
    switch (m_type) {
        case VorTypeStringA:
            delete m_data.ansi;
            break;
        case VorTypeStringW:
            delete m_data.wide;
            break;
        case VorTypeBinary:
            delete m_data.binary;
            break;
        case VorTypeVariant:
            if (m_data.variant) {
                // VariantClear frees what the VARIANT refers to, such as a BSTR; delete alone
                // would free only the structure.
                VariantClear(m_data.variant);
                delete m_data.variant;
            }
            break;
        case VorTypeObject:
            if (m_data.object) {
                m_data.object->Release();
            }
            break;
        default:
            break;
    }
    m_type = VorTypeEmpty;
    m_data = ZeroStorage();
}

// Gives the value an empty content of the type: an allocated string, buffer or VARIANT, or zeroed
// storage for the rest, which for an object means a null pointer. The old content is gone even
// when the type is refused.
bool CValue::SetType(BYTE type) {
    Clear();
    if (type > VorTypeLast) {
        VX_TRACE_ERROR(kUnit, "SetType: invalid type");
        return false;
    }
    switch (type) {
        case VorTypeStringA:
            m_data.ansi = new std::string();
            break;
        case VorTypeStringW:
            m_data.wide = new std::u16string();
            break;
        case VorTypeBinary:
            m_data.binary = new CMemoryBuffer();
            break;
        case VorTypeVariant:
            m_data.variant = new VARIANT;
            VariantInit(m_data.variant);
            break;
        default:
            break;
    }
    // Set after the allocations: if new throws, the value is still VorTypeEmpty and a later Clear
    // has nothing to free.
    m_type = type;
    return true;
}

// Gives bytes with the terminator included: three characters take 4 bytes as ANSI and 8 as UTF-16.
// Variants and objects have to be measured, and a failure there gives 0, so 0 does not prove that
// a value is empty.
DWORD CValue::Size() const {
    switch (m_type) {
        case VorTypeStringA:
            return DWORD(m_data.ansi->size() + 1);
        case VorTypeStringW:
            return DWORD(2 * m_data.wide->size() + 2);
        case VorTypeBinary:
            return m_data.binary->GetSize();
        case VorTypeVariant: {
            // Running the variant through WriteVariant on a counting archive keeps this size in
            // step with what that call writes.
            CDummyArchive counter(CArchive::Storing);
            return counter.WriteVariant(*m_data.variant) ? DWORD(counter.GetTotal()) : 0;
        }
        case VorTypeObject: {
            CVorPtr<IVorPersist> persist;
            uint64_t size = 0;
            if (!QueryInto(m_data.object, IID_IVorPersist, persist) ||
                !persist->GetSizeMax(&size)) {
                return 0;
            }
            return DWORD(size);
        }
        default:
            return FixedSize(m_type);
    }
}

// Strings convert only to each other. From Bool to Double each type may become Bool or Double,
// while an integer may become another integer only if that is at least as wide: Int32 to UInt32 or
// Int64 passes, Int32 to Int16 does not. GUIDs, blocks, binaries, variants and objects match only
// themselves.
bool CValue::CanConvert(BYTE from, BYTE to) {
    if (from == to) {
        return true;
    }
    if (from == VorTypeStringA || from == VorTypeStringW) {
        return to == VorTypeStringA || to == VorTypeStringW;
    }
    // Relies on the type numbers running from VorTypeBool through the integers to VorTypeDouble
    // with no other kind in between.
    if (from < VorTypeBool || from > VorTypeDouble) {
        return false;
    }
    if (to == VorTypeDouble) {
        return from != VorTypeDouble;
    }
    if (to == VorTypeBool) {
        return true;
    }
    if (from == VorTypeDouble || IntegerWidth(to) == 0) {
        return false;
    }
    // Integers widen, or keep their width and change their sign.
    return from == VorTypeBool || IntegerWidth(to) >= IntegerWidth(from);
}

// A real conversion is finished in a local before this value is cleared, so a refused or failed
// one leaves the old content in place. Equal types end in a plain copy that shares objects and
// does not clone them.
bool CValue::ConvertFrom(const CValue& from, BYTE to) {
    BYTE type = from.Type();
    if (type == to) {
        return CopyFrom(from, false);
    }
    if (!CanConvert(type, to)) {
        return false;
    }
    if (type == VorTypeStringA || type == VorTypeStringW) {
        if (type == VorTypeStringA) {
            auto wide = Utf8ToUtf16(*from.m_data.ansi);
            if (!wide) {
                VX_TRACE_ERROR(kUnit, "conversion of ANSI text failed");
                return false;
            }
            SetType(VorTypeStringW);
            *m_data.wide = std::move(*wide);
        } else {
            auto narrow = Utf16ToUtf8(*from.m_data.wide);
            if (!narrow) {
                VX_TRACE_ERROR(kUnit, "conversion of UTF-16 text failed");
                return false;
            }
            SetType(VorTypeStringA);
            *m_data.ansi = std::move(*narrow);
        }
        return true;
    }
    Storage result = ZeroStorage();
    if (to == VorTypeDouble) {
        // Unsigned types stay in uint64_t: read as int64_t, a UInt64 of 2^63 or more would turn
        // negative.
        if (type == VorTypeUInt64 || type == VorTypeUInt32 || type == VorTypeUInt16 ||
            type == VorTypeUInt8 || type == VorTypeBool) {
            result.d = double(WideBits(from));
        } else {
            result.d = double(int64_t(WideBits(from)));
        }
    } else if (to == VorTypeBool) {
        if (type == VorTypeDouble) {
            // For Double and the signed types true means greater than zero, so -3 gives false; an
            // unsigned type is true for anything but zero.
            result.b = from.m_data.d > 0;
        } else if (IsSignedInteger(type)) {
            result.b = int64_t(WideBits(from)) > 0;
        } else {
            result.b = WideBits(from) != 0;
        }
    } else {
        PutIntegerBits(result, to, WideBits(from));
    }
    Clear();
    m_type = to;
    m_data = result;
    return true;
}

// SetType drops the old content and makes an empty one, which the cases then fill. Strings,
// binaries and variants are copied, while objects are shared unless cloneObjects is set. A failure
// after SetType leaves the new type in place, not the old value.
bool CValue::CopyFrom(const CValue& from, bool cloneObjects) {
    if (this == &from) {
        return true;
    }
    if (!SetType(from.m_type)) {
        return false;
    }
    switch (from.m_type) {
        case VorTypeStringA:
            *m_data.ansi = *from.m_data.ansi;
            return true;
        case VorTypeStringW:
            *m_data.wide = *from.m_data.wide;
            return true;
        case VorTypeBinary:
            // SetType already made an empty buffer, so SetData is needed only when there are
            // bytes.
            return from.m_data.binary->GetSize() == 0 ||
                   m_data.binary->SetData(CMemoryBuffer::New, from.m_data.binary->GetData(),
                                          from.m_data.binary->GetSize());
        case VorTypeVariant:
            // VariantCopyInd also follows a VT_BYREF variant, so the copy holds the value itself
            // and not a pointer to somebody else's variable.
            return SUCCEEDED(VariantCopyInd(m_data.variant, from.m_data.variant));
        case VorTypeObject: {
            IVorBase* object = from.m_data.object;
            if (!object) {
                return true;
            }
            if (!cloneObjects) {
                // This reference belongs to the new value, and its Clear gives it back.
                object->AddRef();
                m_data.object = object;
                return true;
            }
            CVorPtr<IVorClonable> clonable;
            IVorBase* clone = nullptr;
            if (!QueryInto(object, IID_IVorClonable, clonable) || !clonable->Clone(&clone)) {
                return false;
            }
            // Clone hands over a reference, as CStringImpl::Clone does, so no AddRef follows.
            m_data.object = clone;
            return true;
        }
        default:
            // The remaining types live inside the storage, so copying it whole is enough.
            m_data = from.m_data;
            return true;
    }
}

// ---- CValueCollection ----------------------------------------------------

namespace {
// The archive tag of each value type 1 to 15.
constexpr BYTE kTagOfType[16] = {
    0,        TagBool,   TagInt8,   TagUInt8, TagInt16,   TagUInt16,  TagInt32,   TagUInt32,
    TagInt64, TagUInt64, TagDouble, TagGuid,  TagBlock16, TagStringA, TagStringW, TagBytes};

// A fixed-size value's bytes, copied with a size known to the compiler.
void CopyFixed(void* to, const void* from, DWORD size) {
    switch (size) {
        case 1:
            std::memcpy(to, from, 1);
            break;
        case 2:
            std::memcpy(to, from, 2);
            break;
        case 4:
            std::memcpy(to, from, 4);
            break;
        case 8:
            std::memcpy(to, from, 8);
            break;
        // Any size not listed above is copied as 16 bytes, which suits GUIDs and blocks; a fixed
        // type of another width would need its own case.
        default:
            std::memcpy(to, from, 16);
            break;
    }
}

// The number of UTF-16 units before the first zero unit among `length`
// bytes, whose last unit the caller knows is zero; the bytes need not be
// aligned. Four units at a time while whole words remain.
DWORD UnitsBeforeZero(const uint8_t* bytes, DWORD length) {
    constexpr uint64_t kLow = 0x0001000100010001ull;
    constexpr uint64_t kHigh = 0x8000800080008000ull;
    DWORD units = 0;
    // Runs only while 8 whole bytes remain, so a word does not reach past length. With 10 bytes
    // one word is tested and the last unit is left to the loop below.
    for (; 2 * uint64_t(units) + 8 <= length; units += 4) {
        uint64_t word;
        std::memcpy(&word, bytes + 2 * units, 8);
        // Nonzero exactly when one of the four units is zero: subtracting 1 from a zero unit
        // borrows into its top bit, and ~word removes units whose top bit was already set. A unit
        // 0x0000 gives 0xFFFF & 0xFFFF & 0x8000 = 0x8000, and 0x0041 gives 0x0040 & 0xFFBE &
        // 0x8000 = 0.
        if (((word - kLow) & ~word & kHigh) != 0) {
            break;
        }
    }
    // Finds the exact unit from where the word loop stopped. It has no bound of its own; the zero
    // unit at the end, which DecodeValue checks beforehand, is what stops it.
    for (;; ++units) {
        uint16_t unit;
        std::memcpy(&unit, bytes + 2 * units, 2);
        if (unit == 0) {
            return units;
        }
    }
}

// Writes the 5 bytes in front of variable data, a tag and a 4-byte length, and returns the place
// where the data goes. The length counts bytes, not characters.
uint8_t* PutVariableHeader(uint8_t* out, BYTE tag, DWORD length) {
    out[0] = tag;
    std::memcpy(out + 1, &length, 4);
    return out + 5;
}
}  // namespace

// Fills 9 bytes: the 5-byte version record, then a tag and a 0 or 1 for each flag, in the order
// Save uses. The caller provides the room.
uint8_t* CValueCollection::EncodeHeader(uint8_t* out) const {
    std::memcpy(out, kVersionRecord, 5);
    out[5] = TagBool;
    out[6] = m_convertOnGet ? 1 : 0;
    out[7] = TagBool;
    out[8] = m_cloneObjects ? 1 : 0;
    return out + kHeaderBytes;
}

// Accepts the layout of EncodeHeader and sets the flags only once the version and both tags match.
// No length is passed, so the caller has to make sure that 9 bytes can be read.
bool CValueCollection::DecodeHeader(const uint8_t* in) {
    if (std::memcmp(in, kVersionRecord, 5) != 0 || in[5] != TagBool || in[7] != TagBool) {
        return false;
    }
    m_convertOnGet = in[6] != 0;
    m_cloneObjects = in[8] != 0;
    return true;
}

// *size is written only on success. The header part is constant, so only the entries have to be
// measured.
bool CValueCollection::MeasureSave(uint64_t* size) {
    uint64_t entries = 0;
    if (!MeasureEntries(entries)) {
        return false;
    }
    *size = kHeaderBytes + entries;
    return true;
}

// Counts the bytes of a saved value and has to change along with EncodeValue and SaveValue. The
// first 2 are a tag and the type byte. Three characters of ANSI text then give 2 + 5 + 4 = 11
// bytes, of UTF-16 text 2 + 5 + 8 = 15, and an Int32 gives 2 + 1 + 4 = 7.
bool CValueCollection::ValueRecordSize(const CValue& value, uint64_t& size) {
    BYTE type = value.Type();
    const auto& d = value.Data();
    size = 2;
    switch (type) {
        case VorTypeEmpty:
            return true;
        case VorTypeStringA:
            size += 5 + uint64_t(d.ansi->size()) + 1;
            return true;
        case VorTypeStringW:
            size += 5 + 2 * (uint64_t(d.wide->size()) + 1);
            return true;
        case VorTypeBinary:
            size += 5 + uint64_t(d.binary->GetSize());
            return true;
        case VorTypeVariant: {
            CDummyArchive counter(CArchive::Storing);
            if (!counter.WriteVariant(*d.variant)) {
                return false;
            }
            size += counter.GetTotal();
            return true;
        }
        case VorTypeObject: {
            CVorPtr<IVorPersist> persist;
            CLSID classId{};
            uint64_t saved = 0;
            // The object's size has to fit the 32-bit length of its sub-stream; SaveValue applies
            // the same limit.
            if (!QueryInto(d.object, IID_IVorPersist, persist) || !persist->GetClassID(&classId) ||
                !persist->GetSizeMax(&saved) || saved > 0xFFFFFFFFu) {
                return false;
            }
            // 21 is a 5-byte header with the 16 bytes of the class id, and the second 5 is the
            // header of the sub-stream for the object's own data.
            size += 21 + 5 + saved;
            return true;
        }
        default:
            size += 1 + CValue::FixedSize(type);
            return type <= VorTypeLast;
    }
}

// Writes one record at out and returns the place behind it. Nothing checks the room, so the caller
// must have reserved what ValueRecordSize reports. Variants and objects have no case here and no
// tag in kTagOfType; they need SaveValue.
uint8_t* CValueCollection::EncodeValue(uint8_t* out, const CValue& value) {
    BYTE type = value.Type();
    const auto& d = value.Data();
    out[0] = TagUInt8;
    out[1] = type;
    out += 2;
    switch (type) {
        case VorTypeEmpty:
            return out;
        case VorTypeStringA: {
            DWORD length = DWORD(d.ansi->size() + 1);
            out = PutVariableHeader(out, TagStringA, length);
            std::memcpy(out, d.ansi->c_str(), length);
            return out + length;
        }
        case VorTypeStringW: {
            // Includes the terminator that c_str supplies, because DecodeValue refuses text
            // without it.
            DWORD length = DWORD(2 * (d.wide->size() + 1));
            out = PutVariableHeader(out, TagStringW, length);
            std::memcpy(out, d.wide->c_str(), length);
            return out + length;
        }
        case VorTypeBinary: {
            DWORD length = d.binary->GetSize();
            out = PutVariableHeader(out, TagBytes, length);
            // memcpy requires valid pointers even for zero bytes, so an empty buffer skips it.
            if (length) {
                std::memcpy(out, d.binary->GetData(), length);
            }
            return out + length;
        }
        default: {
            DWORD size = CValue::FixedSize(type);
            out[0] = kTagOfType[type];
            if (type == VorTypeBool) {
                out[1] = d.b ? 1 : 0;
            } else {
                CopyFixed(out + 1, &d, size);
            }
            return out + 1 + size;
        }
    }
}

// Reads one record in the layout of EncodeValue and reports its length in *used, so that the
// caller can step to the next. Lengths are checked against available before the bytes behind them
// are read. On false, value may already have the new type without its content, and *used means
// nothing.
bool CValueCollection::DecodeValue(const uint8_t* in, DWORD available, CValue& value, DWORD* used) {
    if (available < 2 || in[0] != TagUInt8 || !IsDirectType(in[1])) {
        return false;
    }
    BYTE type = in[1];
    in += 2;
    // From here available counts the bytes behind the type byte; the test for 2 above keeps this
    // from wrapping below zero.
    available -= 2;
    if (!value.Reset(type)) {
        return false;
    }
    auto& d = value.Data();
    if (type == VorTypeEmpty) {
        *used = 2;
        return true;
    }
    if (DWORD size = CValue::FixedSize(type)) {
        // An Int32 needs 1 + 4 = 5 more bytes here, the tag and the value.
        if (available < 1 + size || in[0] != kTagOfType[type]) {
            return false;
        }
        if (type == VorTypeBool) {
            d.b = in[1] != 0;
        } else {
            CopyFixed(&d, in + 1, size);
        }
        *used = 2 + 1 + size;
        return true;
    }
    DWORD length = 0;
    if (available < 5 || in[0] != kTagOfType[type]) {
        return false;
    }
    std::memcpy(&length, in + 1, 4);
    // Written as a subtraction because length + 5 could overflow for a length near 4 GB; available
    // is at least 5 at this point.
    if (length > available - 5) {
        return false;
    }
    const uint8_t* bytes = in + 5;
    *used = 2 + 5 + length;
    switch (type) {
        case VorTypeStringA: {
            if (length < 1 || bytes[length - 1] != 0) {
                return false;
            }
            const char* text = reinterpret_cast<const char*>(bytes);
            // The text ends at its first zero, so bytes between that and the final terminator are
            // dropped.
            d.ansi->assign(text, strnlen(text, length));
            return true;
        }
        case VorTypeStringW: {
            // The length has to be even and the last unit zero; UnitsBeforeZero counts on that
            // unit to stop.
            if (length < 2 || length % 2 != 0 || bytes[length - 1] != 0 || bytes[length - 2] != 0) {
                return false;
            }
            // The text ends at its first zero character; the bytes need not be aligned.
            DWORD characters = UnitsBeforeZero(bytes, length);
            d.wide->resize(characters);
            std::memcpy(d.wide->data(), bytes, 2 * size_t(characters));
            return true;
        }
        default: {
            CMemoryBuffer& buffer = *d.binary;
            // A buffer that already has this length is overwritten in place, which spares an
            // allocation when a value is decoded again. The allocation kind is compared too, so
            // data up to kInlineSize is inline and larger data is not.
            bool reuse = buffer.GetSize() == length &&
                         buffer.GetAllocType() == (length <= CMemoryBuffer::kInlineSize
                                                       ? CMemoryBuffer::Inline
                                                       : CMemoryBuffer::New);
            if (!reuse && !buffer.AllocateNew(length)) {
                return false;
            }
            if (length) {
                std::memcpy(buffer.GetData(), bytes, length);
            }
            return true;
        }
    }
}

CValueCollection::~CValueCollection() = default;

bool CValueCollection::CreateObject(const CLSID& classId, CVorPtr<IVorBase>& out) {
    // &out is CVorPtr's own operator: it releases the object held before and exposes the bare
    // pointer for the result.
    return CreateLibraryObject(classId, &out);
}

// 0 stands for a missing key, but also for a value whose size is zero or cannot be measured.
DWORD CValueCollection::ValueSize(DWORD key) {
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, false);
    return value ? value->Size() : 0;
}

// A missing key looks the same as a stored empty value.
BYTE CValueCollection::ValueType(DWORD key) {
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, false);
    return value ? value->Type() : BYTE(VorTypeEmpty);
}

bool CValueCollection::ConvertOnGet() {
    std::lock_guard lock(GetLock());
    return m_convertOnGet;
}

// Stored values are not touched; the flag is consulted when a text or fixed-size getter meets a
// value of another type.
bool CValueCollection::SetConvertOnGetFlag(bool convert) {
    std::lock_guard lock(GetLock());
    m_convertOnGet = convert;
    return true;
}

bool CValueCollection::CloneObjects() {
    std::lock_guard lock(GetLock());
    return m_cloneObjects;
}

// Applies to objects stored or fetched from now on; those already held stay as they are.
bool CValueCollection::SetCloneObjectsFlag(bool clone) {
    std::lock_guard lock(GetLock());
    m_cloneObjects = clone;
    return true;
}

// Gives out either one more reference on the stored object or, with m_cloneObjects, a clone. *out
// has to be null or a reference the caller owns, because it is released before the lookup; a
// missing key therefore leaves it null.
bool CValueCollection::GetObjectValue(DWORD key, IVorBase** out) {
    if (!out) {
        return false;
    }
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, true);
    if (!value || value->Type() != VorTypeObject || !value->Data().object) {
        return false;
    }
    IVorBase* object = value->Data().object;
    if (!m_cloneObjects) {
        object->AddRef();
        *out = object;
        return true;
    }
    // While cloning is on, an object without IVorClonable makes the call fail and is not shared
    // instead.
    CVorPtr<IVorClonable> clonable;
    return QueryInto(object, IID_IVorClonable, clonable) && clonable->Clone(out);
}

bool CValueCollection::GetVariantValue(DWORD key, VARIANT* out) {
    if (!out) {
        return false;
    }
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, true);
    if (!value || value->Type() != VorTypeVariant) {
        return false;
    }
    // out has to be an initialised VARIANT, because VariantClear frees whatever it describes. This
    // happens only after the type matched, so a missing key leaves it as it was.
    VariantClear(out);
    return SUCCEEDED(VariantCopyInd(out, value->Data().variant));
}

// *size is set before the capacity test, so a caller whose buffer is too small learns what to
// provide: 20 stored bytes and a capacity of 16 give false and a *size of 20. A null buffer or a
// zero capacity is refused earlier and leaves *size alone.
bool CValueCollection::GetBinaryValue(DWORD key, void* buffer, DWORD capacity, DWORD* size) {
    if (!buffer || capacity == 0) {
        return false;
    }
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, true);
    if (!value || value->Type() != VorTypeBinary) {
        return false;
    }
    const CMemoryBuffer& binary = *value->Data().binary;
    if (size) {
        *size = binary.GetSize();
    }
    if (capacity < binary.GetSize()) {
        return false;
    }
    if (binary.GetSize()) {
        std::memcpy(buffer, binary.GetData(), binary.GetSize());
    }
    return true;
}

// Either string type: the text with its terminator, converted when
// ConvertOnGet allows; size gets the bytes needed also when they do not fit.
template <class Char>
bool CValueCollection::GetTextValue(DWORD key, Char* buffer, DWORD capacity, DWORD* size) {
    constexpr bool kWide = std::is_same_v<Char, WCHAR>;
    constexpr BYTE type = kWide ? VorTypeStringW : VorTypeStringA;
    // Cleared up front, so an exit before the text is found reports 0.
    if (size) {
        *size = 0;
    }
    if (!buffer || capacity == 0) {
        return false;
    }
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, true);
    if (!value) {
        return false;
    }
    CErrorInfo error;
    try {
        if (value->Type() != type) {
            // The stored value keeps its type; the converted text goes to m_scratch. That is one
            // member for the whole collection, so the lock has to last until the copy below is
            // done.
            if (!m_convertOnGet || !CValue::CanConvert(value->Type(), type) ||
                !m_scratch.ConvertFrom(*value, type)) {
                return false;
            }
            value = &m_scratch;
        }
        const std::basic_string<Char>* text;
        if constexpr (kWide) {
            text = value->Data().wide;
        } else {
            text = value->Data().ansi;
        }
        // Three UTF-16 characters need 2 * (3 + 1) = 8 bytes. capacity counts bytes as well, not
        // characters.
        const DWORD needed = DWORD(sizeof(Char) * (text->size() + 1));
        if (size) {
            *size = needed;
        }
        if (capacity < needed) {
            return false;
        }
        std::memcpy(buffer, text->c_str(), needed);
        return true;
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

bool CValueCollection::GetStringWValue(DWORD key, WCHAR* buffer, DWORD capacity, DWORD* size) {
    return GetTextValue(key, buffer, capacity, size);
}

bool CValueCollection::GetStringAValue(DWORD key, char* buffer, DWORD capacity, DWORD* size) {
    return GetTextValue(key, buffer, capacity, size);
}

// Nothing here knows how large out is, so it must offer FixedSize(type) bytes. With conversion on,
// an Int16 of -2 asked for as Int32 is built in m_scratch as -2 and copied as 4 bytes.
bool CValueCollection::GetFixedValue(DWORD key, BYTE type, void* out) {
    if (!out) {
        return false;
    }
    std::lock_guard lock(GetLock());
    const CValue* value = FindValue(key, true);
    if (!value) {
        return false;
    }
    if (value->Type() != type) {
        if (!m_convertOnGet || !CValue::CanConvert(value->Type(), type) ||
            !m_scratch.ConvertFrom(*value, type)) {
            return false;
        }
        value = &m_scratch;
    }
    // This copy and the one in StoreFixed depend on each fixed-size member starting at the first
    // byte of Storage.
    std::memcpy(out, &value->Data(), CValue::FixedSize(type));
    return true;
}

// Puts either another reference or a clone into value. SetType has dropped the old content by
// then, so a failed clone leaves a null object, which GetObjectValue answers with false.
bool CValueCollection::StoreObject(CValue& value, IVorBase* object) {
    if (!value.SetType(VorTypeObject)) {
        return false;
    }
    if (!m_cloneObjects) {
        object->AddRef();
        value.Data().object = object;
        return true;
    }
    CVorPtr<IVorClonable> clonable;
    IVorBase* clone = nullptr;
    if (!QueryInto(object, IID_IVorClonable, clonable) || !clonable->Clone(&clone)) {
        VX_TRACE_ERROR(kUnit, "SetObject: the object cannot be cloned");
        return false;
    }
    value.Data().object = clone;
    return true;
}

bool CValueCollection::StoreVariant(CValue& value, const VARIANT* variant) {
    if (!value.SetType(VorTypeVariant)) {
        return false;
    }
    // VariantCopyInd clears its destination first, so it needs the VariantInit that SetType has
    // done.
    if (FAILED(VariantCopyInd(value.Data().variant, variant))) {
        VX_TRACE_ERROR(kUnit, "SetVariant: VariantCopyInd failed");
        return false;
    }
    return true;
}

// Zero bytes succeed without SetData, because SetType leaves an empty buffer.
bool CValueCollection::StoreBinary(CValue& value, const void* data, DWORD size) {
    if (!value.SetType(VorTypeBinary)) {
        return false;
    }
    return size == 0 || value.Data().binary->SetData(CMemoryBuffer::New, data, size);
}

// text must end with a zero, and assign stops at the first one it meets.
bool CValueCollection::StoreStringW(CValue& value, const WCHAR* text) {
    if (!value.SetType(VorTypeStringW)) {
        return false;
    }
    value.Data().wide->assign(text);
    return true;
}

bool CValueCollection::StoreStringA(CValue& value, const char* text) {
    if (!value.SetType(VorTypeStringA)) {
        return false;
    }
    value.Data().ansi->assign(text);
    return true;
}

bool CValueCollection::StoreFixed(CValue& value, BYTE type, const void* in) {
    DWORD size = CValue::FixedSize(type);
    // A size of 0 marks a type that is not fixed. It is tested before SetType, so such a call
    // leaves the content of value alone.
    if (size == 0 || !value.SetType(type)) {
        return false;
    }
    std::memcpy(&value.Data(), in, size);
    if (type == VorTypeBool) {
        value.Data().b = *static_cast<const bool*>(in);
    }
    return true;
}

// Every typed write: argument checks, PrepareValue, then the store; an
// allocation failure is recorded and gives false.
#define VX_TYPED_WRITE(valid, store)                        \
    if (!(valid)) {                                         \
        VX_TRACE_ERROR(kUnit, "typed write: bad argument"); \
        return false;                                       \
    }                                                       \
    std::lock_guard lock(GetLock());                        \
    CErrorInfo error;                                       \
    try {                                                   \
        CValue* value = PrepareValue(key);                  \
        if (!value) {                                       \
            VX_TRACE_ERROR(kUnit, "PrepareValue failed");   \
            return false;                                   \
        }                                                   \
        return store;                                       \
    }                                                       \
    VX_CATCH_INTO(error, kSource)                           \
    return false;

// The macro pastes the store expression behind its PrepareValue call, and that is where value
// comes from.
bool CValueCollection::SetObjectValue(DWORD key, IVorBase* object) {
    VX_TYPED_WRITE(object != nullptr, StoreObject(*value, object))
}

bool CValueCollection::SetVariantValue(DWORD key, const VARIANT* variant) {
    VX_TYPED_WRITE(variant != nullptr, StoreVariant(*value, variant))
}

bool CValueCollection::SetBinaryValue(DWORD key, const void* data, DWORD size) {
    // Pointer and size have to agree: null goes only with size 0, and a non-null pointer with size
    // 0 is refused.
    VX_TYPED_WRITE((data == nullptr) == (size == 0), StoreBinary(*value, data, size))
}

bool CValueCollection::SetStringWValue(DWORD key, const WCHAR* text) {
    VX_TYPED_WRITE(text != nullptr, StoreStringW(*value, text))
}

bool CValueCollection::SetStringAValue(DWORD key, const char* text) {
    VX_TYPED_WRITE(text != nullptr, StoreStringA(*value, text))
}

// in is tested only for null; it has to point at FixedSize(type) readable bytes.
bool CValueCollection::SetFixedValue(DWORD key, BYTE type, const void* in) {
    VX_TYPED_WRITE(in != nullptr, StoreFixed(*value, type, in))
}

#undef VX_TYPED_WRITE

// Writes the version and the two flags; the entries are not written here.
bool CValueCollection::Save(CArchive& archive) {
    if (!archive.Write(int32_t(1)) || !archive.Write(m_convertOnGet) ||
        !archive.Write(m_cloneObjects)) {
        VX_TRACE_ERROR(kUnit, "Save: header == FALSE\n");
        return false;
    }
    return true;
}

bool CValueCollection::Load(CArchive& archive) {
    // The library's own classes are created through its class table, so
    // nothing has to be registered before their records are read.
    int32_t version = 0;
    if (!archive.Read(version)) {
        VX_TRACE_ERROR(kUnit, "Archive.Read(nVersion) == FALSE\n");
        return false;
    }
    // Save writes version 1 and no other, so a different number ends the load before the flags are
    // touched.
    if (version != 1) {
        VX_TRACE_ERROR(kUnit, "switch(default)\n");
        return false;
    }
    if (!archive.Read(m_convertOnGet) || !archive.Read(m_cloneObjects)) {
        VX_TRACE_ERROR(kUnit, "Load: flags == FALSE\n");
        return false;
    }
    return true;
}

// Writes the type byte and then the content, in the layout that ValueRecordSize counts. The type
// goes first because LoadValue needs it to choose the read that follows.
bool CValueCollection::SaveValue(CArchive& archive, const CValue& value) {
    BYTE type = value.Type();
    if (!archive.Write(uint8_t(type))) {
        return false;
    }
    const auto& d = value.Data();
    switch (type) {
        case VorTypeEmpty:
            return true;
        case VorTypeBool:
            return archive.Write(d.b);
        case VorTypeInt8:
            return archive.Write(d.i8);
        case VorTypeUInt8:
            return archive.Write(d.u8);
        case VorTypeInt16:
            return archive.Write(d.i16);
        case VorTypeUInt16:
            return archive.Write(d.u16);
        case VorTypeInt32:
            return archive.Write(d.i32);
        case VorTypeUInt32:
            return archive.Write(d.u32);
        case VorTypeInt64:
            return archive.Write(d.i64);
        case VorTypeUInt64:
            return archive.Write(d.u64);
        case VorTypeDouble:
            return archive.Write(d.d);
        case VorTypeGuid:
            return archive.Write(d.guid);
        case VorTypeBlock16:
            return archive.Write(d.block);
        case VorTypeStringA:
            return archive.Write(*d.ansi);
        case VorTypeStringW:
            return archive.Write(*d.wide);
        case VorTypeBinary:
            return archive.Write(*d.binary);
        case VorTypeVariant:
            return archive.WriteVariant(*d.variant);
        case VorTypeObject: {
            CVorPtr<IVorPersist> persist;
            CLSID classId{};
            uint64_t size = 0;
            CVorPtr<IVorStream> window;
            // A null object fails here too, because QueryInto gives false for a null source.
            if (!QueryInto(d.object, IID_IVorPersist, persist) || !persist->GetClassID(&classId)) {
                VX_TRACE_ERROR(kUnit, "SaveValue: the object is not persistable");
                return false;
            }
            auto id = GuidToBytes(classId);
            // The order matters: the class id lets LoadValue create the object, and the size has
            // to be known before a window of that length can be opened. A counting archive needs
            // only the size, so Save is skipped for it.
            return archive.Write(id.data(), 16) && persist->GetSizeMax(&size) &&
                   size <= 0xFFFFFFFFu && archive.WriteSubStream(DWORD(size), window) &&
                   (archive.IsCounting() || persist->Save(window));
        }
        default:
            return false;
    }
}

bool CValueCollection::LoadValue(CArchive& archive, CValue& value) {
    uint8_t type = 0;
    // Reset has to come before the reads, which write straight into the storage for that type. A
    // read that fails later leaves value with the new type but without complete content.
    if (!archive.Read(type) || !value.Reset(type)) {
        VX_TRACE_ERROR(kUnit, "LoadValue: bad type");
        return false;
    }
    auto& d = value.Data();
    switch (type) {
        case VorTypeEmpty:
            return true;
        case VorTypeBool:
            return archive.Read(d.b);
        case VorTypeInt8:
            return archive.Read(d.i8);
        case VorTypeUInt8:
            return archive.Read(d.u8);
        case VorTypeInt16:
            return archive.Read(d.i16);
        case VorTypeUInt16:
            return archive.Read(d.u16);
        case VorTypeInt32:
            return archive.Read(d.i32);
        case VorTypeUInt32:
            return archive.Read(d.u32);
        case VorTypeInt64:
            return archive.Read(d.i64);
        case VorTypeUInt64:
            return archive.Read(d.u64);
        case VorTypeDouble:
            return archive.Read(d.d);
        case VorTypeGuid:
            return archive.Read(d.guid);
        case VorTypeBlock16:
            return archive.Read(d.block);
        case VorTypeStringA:
            return archive.Read(*d.ansi);
        case VorTypeStringW:
            return archive.Read(*d.wide);
        case VorTypeBinary:
            return archive.Read(*d.binary);
        case VorTypeVariant:
            return archive.ReadVariant(d.variant);
        case VorTypeObject: {
            // Limits the recursion that arises when a loaded object loads values of its own; the
            // guard has to live until persist->Load returns.
            CLoadDepthGuard depth;
            uint8_t id[16];
            DWORD length = 0;
            CVorPtr<IVorBase> object;
            CVorPtr<IVorPersist> persist;
            CVorPtr<IVorStream> window;
            // Repeats the steps of SaveValue from the other side: class id, new object, window,
            // load. The length must be exactly 16, since a shorter record would leave part of id
            // unset.
            if (!depth.Allowed() || !archive.ReadRecord(TagBytes, id, 16, &length) ||
                length != 16 || !CreateObject(GuidFromBytes(id), object) ||
                !QueryInto(object.Get(), IID_IVorPersist, persist) ||
                !archive.ReadSubStream(window) || !persist->Load(window)) {
                VX_TRACE_ERROR(kUnit, "LoadValue: the object did not load");
                return false;
            }
            // Handed over only after a complete load. Until then the holder owns the object, so
            // the failures above release it.
            d.object = object.Detach();
            return true;
        }
        default:
            return false;
    }
}

// Fetches one value through the public interface of another collection and stores it under the
// same type. The locals carry the content across, so target does not share memory with source,
// except for objects.
bool CValueCollection::CopyValueFrom(IVorValueCollection* source, DWORD key, BYTE type,
                                     CValue& target) {
    bool ok = false;
    switch (type) {
        case VorTypeStringA: {
            std::string text;
            // Text is passed on as a zero-terminated string, so it ends at its first zero
            // character.
            ok = ReadStringA(source, key, text) && StoreStringA(target, text.c_str());
            break;
        }
        case VorTypeStringW: {
            std::u16string text;
            ok = ReadStringW(source, key, text) && StoreStringW(target, text.c_str());
            break;
        }
        case VorTypeBinary: {
            CMemoryBuffer bytes;
            ok = ReadBinary(source, key, bytes) &&
                 StoreBinary(target, bytes.GetData(), bytes.GetSize());
            break;
        }
        case VorTypeVariant: {
            VARIANT variant;
            // The variant has to be initialised, since a getter such as GetVariantValue clears its
            // target. The VariantClear below then frees the local copy on success and failure
            // alike.
            VariantInit(&variant);
            ok = source->GetVariant(key, &variant) && StoreVariant(target, &variant);
            VariantClear(&variant);
            break;
        }
        case VorTypeObject: {
            // GetObject already shares or clones by the source's flag.
            CVorPtr<IVorBase> object;
            // The holder keeps the fetched object until Detach moves its reference, so a failing
            // SetType releases it.
            ok = source->GetObject(key, &object) && target.SetType(VorTypeObject);
            if (ok) {
                target.Data().object = object.Detach();
            }
            break;
        }
        default: {
            // Each getter fills the member of its own type, and StoreFixed then takes the bytes
            // from the start of bits. A type without a getter leaves ok false.
            CValue::Storage bits = CValue::ZeroStorage();
            switch (type) {
                case VorTypeBool:
                    ok = source->GetBool(key, &bits.b);
                    break;
                case VorTypeInt8:
                    ok = source->GetInt8(key, &bits.i8);
                    break;
                case VorTypeUInt8:
                    ok = source->GetUInt8(key, &bits.u8);
                    break;
                case VorTypeInt16:
                    ok = source->GetInt16(key, &bits.i16);
                    break;
                case VorTypeUInt16:
                    ok = source->GetUInt16(key, &bits.u16);
                    break;
                case VorTypeInt32:
                    ok = source->GetInt32(key, &bits.i32);
                    break;
                case VorTypeUInt32:
                    ok = source->GetUInt32(key, &bits.u32);
                    break;
                case VorTypeInt64:
                    ok = source->GetInt64(key, &bits.i64);
                    break;
                case VorTypeUInt64:
                    ok = source->GetUInt64(key, &bits.u64);
                    break;
                case VorTypeDouble:
                    ok = source->GetDouble(key, &bits.d);
                    break;
                case VorTypeGuid:
                    ok = source->GetGuid(key, &bits.guid);
                    break;
                case VorTypeBlock16:
                    ok = source->GetBlock16(key, &bits.block);
                    break;
                default:
                    break;
            }
            ok = ok && StoreFixed(target, type, &bits);
            break;
        }
    }
    // Marked also on failure, because target may have changed already and is cleared just below.
    MarkDirty();
    if (!ok) {
        target.Clear();
    }
    return ok;
}

// All or nothing: the old entries go first, and a false result or an exception from copyValues
// empties the collection again, so no partial copy remains. The old entries are not brought back.
bool CValueCollection::CopyAllFrom(const std::function<bool()>& copyValues) {
    ClearAll();
    CErrorInfo error;
    bool ok = true;
    try {
        ok = copyValues();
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

// Prepares an out parameter for a new result. *out has to be null or a reference the caller owns;
// only a null out gives false.
bool CValueCollection::ReleaseOut(IVorBase** out) {
    if (!out) {
        return false;
    }
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    return true;
}

// answer is the reference on the copy that the caller will receive. On failure it is released
// here, so neither copy nor answer may be used after a false result, and *out keeps its earlier
// value.
bool CValueCollection::CloneInto(IVorBase** out, CValueCollection* copy, IVorBase* answer,
                                 const std::function<bool()>& copyValues) {
    CErrorInfo error;
    bool ok = true;
    try {
        copy->m_convertOnGet = m_convertOnGet;
        copy->m_cloneObjects = m_cloneObjects;
        ok = copyValues();
    }
    VX_CATCH_INTO(error, kSource)
    if (!ok || error.HasError()) {
        answer->Release();
        return false;
    }
    *out = answer;
    return true;
}

}  // namespace vxLib
