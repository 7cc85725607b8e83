/*
 * Moves persistable objects to and from streams, and single values to and from an archive or a
 * named settings key. CPersistImpl wraps the stream in an archive, runs the class's own Save or
 * Load under the object's lock and marks the object clean on success. The CPersist functions try
 * the archive first, then the key if its name and both flags are given, and otherwise fail. A
 * nested object is measured first and then saved through IVorPersist, which for classes built on
 * CPersistImpl leads back to the stream operations here.
 */
#include "vxlib/Source/vxVorPersist.h"

#include <cstring>
#include <type_traits>
#include <typeinfo>

#include "platform/text/Utf.h"
#include "vxlib/Include/SettingsManager.h"
#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxMemoryArchive.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorStreamArchive.h"

namespace vxLib {

namespace {
constexpr const char* kUnit = "vxVorPersist";

// The library's own memory stream, which is written and read directly. Its
// class is final, so comparing the type is enough and costs less than a cast
// that searches the hierarchy.
CMemoryStreamImpl* AsMemoryStream(IVorStream* stream) {
    // The null test has to come first, because typeid of a dereferenced null pointer throws.
    if (!stream || typeid(*stream) != typeid(CMemoryStreamImpl)) {
        return nullptr;
    }
    return static_cast<CMemoryStreamImpl*>(stream);
}
}  // namespace

CPersistImpl::~CPersistImpl() = default;

bool CPersistImpl::PersistGetSizeMax(uint64_t* size) {
    std::lock_guard lock(GetLock());
    if (!size) {
        return false;
    }
    *size = 0;
    // MeasureSave may be overridden and could leave a partial figure behind when it fails, so the
    // size is set back to 0 on that path.
    if (!MeasureSave(size)) {
        VX_TRACE_ERROR(kUnit, "Save(Archive) == false\n");
        *size = 0;
        return false;
    }
    return true;
}

bool CPersistImpl::MeasureSave(uint64_t* size) {
    // Runs the ordinary Save against an archive that only adds up sizes. The figure is right only
    // if Save writes the same records when counting as when storing.
    CDummyArchive archive(CArchive::Storing);
    if (!Save(archive)) {
        return false;
    }
    *size = archive.GetTotal();
    return true;
}

bool CPersistImpl::PersistSave(IVorStream* stream) {
    return PersistThrough(stream, CArchive::Storing);
}

bool CPersistImpl::PersistLoad(IVorStream* stream) {
    return PersistThrough(stream, CArchive::Loading);
}

bool CPersistImpl::PersistThrough(IVorStream* stream, CArchive::Mode mode) {
    // Held for the whole transfer, so other users of this lock can't change the value halfway. It
    // is recursive, so Save and Load may take it again.
    std::lock_guard lock(GetLock());
    const bool storing = mode == CArchive::Storing;
    auto run = [&](CArchive& archive) { return storing ? Save(archive) : Load(archive); };
    bool done = false;
    // The library's own memory stream is used directly.
    if (auto* memory = AsMemoryStream(stream)) {
        CMemoryStreamArchive archive(mode, *memory);
        done = run(archive);
    } else {
        CVorStreamArchive archive(mode);
        // A null stream also ends up here, since AsMemoryStream returns null for it.
        if (!archive.Attach(stream)) {
            VX_TRACE_ERROR(kUnit, "Archive.Attach(pStream) == false\n");
            return false;
        }
        done = run(archive);
    }
    // On failure the dirty flag keeps its value, and nothing that a partial Load has changed is
    // rolled back here.
    if (!done) {
        VX_TRACE_ERROR(kUnit, storing ? "Save(Archive) == false\n" : "Load(Archive) == false\n");
        return false;
    }
    // After a save or a load alike, the object and the stream hold the same value.
    m_dirty = false;
    return true;
}

bool CPersistImpl::PersistIsDirty() {
    std::lock_guard lock(GetLock());
    return m_dirty;
}

bool CPersistImpl::PersistSetDirty(bool dirty) {
    std::lock_guard lock(GetLock());
    m_dirty = dirty;
    return true;
}

namespace CPersist {

namespace {
// All four must be given: a key and a name with nameFlag false still count as no target.
bool UsesKey(const WCHAR* name, bool nameFlag, bool keyFlag, ISettingsKey* key) {
    return keyFlag && key && name && nameFlag;
}

bool NoTarget() {
    VX_TRACE_ERROR(kUnit, "CPersist: no archive and no usable key");
    return false;
}

// Turns a settings call's result into a bool. Any success code passes, not just S_OK.
bool KeyCall(HRESULT hr) {
    if (FAILED(hr)) {
        VX_TRACE_ERROR(kUnit, "CPersist: settings key call failed");
        return false;
    }
    return true;
}

// The size of a binary value: the query answers "buffer too small" with the
// size. An empty value may also answer success with size 0; it reads as empty.
bool QueryBinarySize(ISettingsKey* key, const WCHAR* name, DWORD* size) {
    *size = 0;
    HRESULT hr = key->GetBinary(name, nullptr, size);
    // Any other answer is a failure, including a success that reports a non-zero size.
    if (hr == VXSET_E_BUFFERTOOSMALL || (SUCCEEDED(hr) && *size == 0)) {
        return true;
    }
    VX_TRACE_ERROR(kUnit, "CPersist: size query failed");
    return false;
}

bool ReadBinaryValue(ISettingsKey* key, const WCHAR* name, CMemoryBuffer& buffer) {
    DWORD size = 0;
    if (!QueryBinarySize(key, name, &size) || !buffer.AllocateNew(size)) {
        return false;
    }
    // Checked after the allocation, so an empty value also goes through AllocateNew, and the
    // second query is left out.
    if (size == 0) {
        return true;
    }
    // The call gets its own copy of the size, because it takes the count by pointer and may change
    // it.
    DWORD capacity = size;
    return KeyCall(key->GetBinary(name, static_cast<BYTE*>(buffer.GetData()), &capacity));
}

bool WriteDword(ISettingsKey* key, const WCHAR* name, DWORD value) {
    return KeyCall(key->PutDword(name, value));
}

bool ReadDword(ISettingsKey* key, const WCHAR* name, DWORD& value) {
    value = 0;
    return KeyCall(key->GetDword(name, &value));
}

template <class T>
bool WriteBytesValue(ISettingsKey* key, const WCHAR* name, const T& value) {
    // Stores the object's bytes as they lie in memory, so T must be a plain type without pointers.
    // An int64_t takes 8 bytes and a GUID 16.
    return KeyCall(key->PutBinary(name, reinterpret_cast<const BYTE*>(&value), sizeof(T)));
}

template <class T>
bool ReadBytesValue(ISettingsKey* key, const WCHAR* name, T& value) {
    // Read into a zeroed local first: a failed call leaves value untouched, and bytes the call
    // does not fill are 0.
    uint8_t bytes[sizeof(T)] = {};
    DWORD size = sizeof(T);
    if (!KeyCall(key->GetBinary(name, bytes, &size))) {
        return false;
    }
    std::memcpy(static_cast<void*>(&value), bytes, sizeof(T));
    return true;
}

// Integer and bool values travel as DWORDs; wider ones as their bytes.
template <class T>
bool WriteToKey(const T& value, const WCHAR* name, ISettingsKey* key) {
    // Must come before the integer branch, because std::is_integral is true for bool as well.
    if constexpr (std::is_same_v<T, bool>) {
        return WriteDword(key, name, value ? 1 : 0);
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
        // Widening through int64_t keeps the sign: an int8_t of -1 is stored as 0xFFFFFFFF, and a
        // uint8_t of 200 as 200.
        return WriteDword(key, name, DWORD(int64_t(value)));
    } else if constexpr (std::is_same_v<T, CMemoryBuffer>) {
        return KeyCall(
            key->PutBinary(name, static_cast<const BYTE*>(value.GetData()), value.GetSize()));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // PutStringA takes a narrow name, so the name goes over as UTF-8; if it can't be
        // converted, the write fails.
        auto narrowName = Utf16ToUtf8(name);
        return narrowName && KeyCall(key->PutStringA(narrowName->c_str(), value.c_str()));
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        // Passed as null-terminated text, so a string with a null inside is stored only up to that
        // null. The narrow branch above does the same.
        return KeyCall(key->PutString(name, value.c_str()));
    } else {
        return WriteBytesValue(key, name, value);
    }
}

// Asks for the length, then fetches the text. The callable hides whether the narrow or the wide
// settings call is used, so both string types share these steps.
template <class String, class Get>
bool ReadTextFromKey(String& value, Get get) {
    using Char = typename String::value_type;
    DWORD length = 0;
    HRESULT hr = get(static_cast<Char*>(nullptr), &length);
    if (SUCCEEDED(hr) && length == 0) {
        value.clear();
        return true;
    }
    // A non-empty text is expected to answer "buffer too small". The largest length is refused
    // because adding 1 for the terminator would wrap the capacity to 0.
    if (hr != VXSET_E_BUFFERTOOSMALL || length == 0xFFFFFFFFu) {
        VX_TRACE_ERROR(kUnit, "CPersist: text size query failed");
        return false;
    }
    // A reported length of 5 gives 6 characters, and the capacity passed on is 6 too.
    String text(size_t(length) + 1, Char(0));
    DWORD capacity = length + 1;
    if (!KeyCall(get(text.data(), &capacity))) {
        return false;
    }
    // Trims to the first null, so it does no harm if the reported length already included the
    // terminator.
    text.resize(std::char_traits<Char>::length(text.c_str()));
    // Assigned last, so a failed read leaves the caller's string as it was.
    value = std::move(text);
    return true;
}

template <class T>
bool ReadFromKey(T& value, const WCHAR* name, ISettingsKey* key) {
    if constexpr (std::is_same_v<T, bool>) {
        DWORD word = 0;
        if (!ReadDword(key, name, word)) {
            return false;
        }
        // Any non-zero DWORD reads as true, not just the 1 that WriteToKey stores.
        value = word != 0;
        return true;
    } else if constexpr (std::is_integral_v<T> && sizeof(T) <= 4) {
        DWORD word = 0;
        if (!ReadDword(key, name, word)) {
            return false;
        }
        // Keeps the low bits, which undoes the widening in WriteToKey: 0xFFFFFFFF becomes -1 for
        // an int8_t. There is no range check, so a stored 300 reads as 44 into a uint8_t.
        value = T(word);
        return true;
    } else if constexpr (std::is_same_v<T, CMemoryBuffer>) {
        return ReadBinaryValue(key, name, value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto narrowName = Utf16ToUtf8(name);
        return narrowName && ReadTextFromKey(value, [&](char* buffer, DWORD* length) {
                   return key->GetStringA(narrowName->c_str(), buffer, length);
               });
    } else if constexpr (std::is_same_v<T, std::u16string>) {
        return ReadTextFromKey(value, [&](WCHAR* buffer, DWORD* length) {
            return key->GetString(name, buffer, length);
        });
    } else {
        return ReadBytesValue(key, name, value);
    }
}

template <class T>
bool WriteValue(const T& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
                ISettingsKey* key) {
    // An archive takes precedence over the key, and a failed archive write does not fall back to
    // it.
    if (archive) {
        if (!archive->Write(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.Write(value) == FALSE\n");
            return false;
        }
        return true;
    }
    if (UsesKey(name, nameFlag, keyFlag, key)) {
        return WriteToKey(value, name, key);
    }
    return NoTarget();
}

template <class T>
bool ReadValue(T& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
               ISettingsKey* key) {
    // The same order of choice as in WriteValue, so identical arguments read from where they were
    // written.
    if (archive) {
        if (!archive->Read(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.Read(value) == FALSE\n");
            return false;
        }
        return true;
    }
    if (UsesKey(name, nameFlag, keyFlag, key)) {
        return ReadFromKey(value, name, key);
    }
    return NoTarget();
}
}  // namespace

// Defines the Write and Read overloads of one type. The first argument is how Write takes the
// value, by value for scalars and by const reference for larger types; the second is the reference
// that Read fills. A new type needs matching declarations in the header and archive support for
// both directions.
#define VX_PERSIST_PAIR(Type, ReadType)                                                          \
    bool Write(Type value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,    \
               ISettingsKey* key) {                                                              \
        return WriteValue(value, name, nameFlag, archive, keyFlag, key);                         \
    }                                                                                            \
    bool Read(ReadType value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag, \
              ISettingsKey* key) {                                                               \
        return ReadValue(value, name, nameFlag, archive, keyFlag, key);                          \
    }

VX_PERSIST_PAIR(bool, bool&)
VX_PERSIST_PAIR(int8_t, int8_t&)
VX_PERSIST_PAIR(uint8_t, uint8_t&)
VX_PERSIST_PAIR(int16_t, int16_t&)
VX_PERSIST_PAIR(uint16_t, uint16_t&)
VX_PERSIST_PAIR(int32_t, int32_t&)
VX_PERSIST_PAIR(uint32_t, uint32_t&)
VX_PERSIST_PAIR(int64_t, int64_t&)
VX_PERSIST_PAIR(uint64_t, uint64_t&)
VX_PERSIST_PAIR(double, double&)
VX_PERSIST_PAIR(const GUID&, GUID&)
VX_PERSIST_PAIR(const VorBlock16&, VorBlock16&)
VX_PERSIST_PAIR(const CMemoryBuffer&, CMemoryBuffer&)
VX_PERSIST_PAIR(const std::string&, std::string&)
VX_PERSIST_PAIR(const std::u16string&, std::u16string&)
#undef VX_PERSIST_PAIR

bool Write(const CStringA& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    // Shares the plain string overload, so the class adds no stored form of its own.
    return Write(value.Str(), name, nameFlag, archive, keyFlag, key);
}

bool Write(const CStringW& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    return Write(value.Str(), name, nameFlag, archive, keyFlag, key);
}

// Reads into a plain string and assigns it at the end, so a failed read leaves value alone. An
// exception on the way, such as a failed allocation, becomes a false result.
template <class CString, class String>
static bool ReadCString(CString& value, const WCHAR* name, bool nameFlag, CArchive* archive,
                        bool keyFlag, ISettingsKey* key) {
    try {
        String text;
        if (!Read(text, name, nameFlag, archive, keyFlag, key)) {
            return false;
        }
        value = text;
        return true;
    } catch (...) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read: no memory for the text");
        return false;
    }
}

bool Read(CStringA& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    return ReadCString<CStringA, std::string>(value, name, nameFlag, archive, keyFlag, key);
}

bool Read(CStringW& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    return ReadCString<CStringW, std::u16string>(value, name, nameFlag, archive, keyFlag, key);
}

bool Write(const VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    // Handled apart from WriteValue because a VARIANT has its own archive call, and under a key it
    // needs a whole record instead of its raw bytes, which may hold pointers.
    if (archive) {
        if (!archive->WriteVariant(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.WriteVariant(value) == FALSE\n");
            return false;
        }
        return true;
    }
    if (!UsesKey(name, nameFlag, keyFlag, key)) {
        return NoTarget();
    }
    // The binary value holds the whole tag-11 record.
    CMemoryArchive record(CArchive::Storing);
    // The length comes from the archive's running total, and nothing reaches the key if building
    // the record fails.
    return record.WriteVariant(value) &&
           KeyCall(key->PutBinary(name, static_cast<const BYTE*>(record.GetBuffer().GetData()),
                                  DWORD(record.GetTotal())));
}

bool Read(VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    if (archive) {
        if (!archive->ReadVariant(&value)) {
            VX_TRACE_ERROR(kUnit, "Archive.ReadVariant(value) == FALSE\n");
            return false;
        }
        return true;
    }
    if (!UsesKey(name, nameFlag, keyFlag, key)) {
        return NoTarget();
    }
    CMemoryArchive record(CArchive::Loading);
    // The record's buffer has to be filled from the key before ReadVariant can parse it.
    return ReadBinaryValue(key, name, record.GetBuffer()) && record.ReadVariant(&value);
}

bool Write(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    CVorPtr<IVorPersist> persist;
    if (!QueryInto(object, IID_IVorPersist, persist)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write: the object is not persistable");
        return false;
    }
    uint64_t size = 0;
    if (archive) {
        CVorPtr<IVorStream> window;
        // The order matters: the size is needed to open the sub-stream record, and it must fit in
        // a DWORD. While counting, the child has already been measured by GetSizeMax, so its Save
        // is skipped.
        if (!persist->GetSizeMax(&size) || size > 0xFFFFFFFFu ||
            !archive->WriteSubStream(DWORD(size), window) ||
            (!archive->IsCounting() && !persist->Save(window))) {
            VX_TRACE_ERROR(kUnit, "CPersist::Write(object) == false\n");
            return false;
        }
        return true;
    }
    if (!UsesKey(name, nameFlag, keyFlag, key)) {
        return NoTarget();
    }
    CVorPtr<CMemoryStreamImpl> stream;
    stream.Attach(CreateMemoryStream());
    // The buffer is allocated at the measured size before Save runs; an object of size 0 needs
    // none. An object built on CPersistImpl then writes straight into this memory stream.
    if (!stream || !persist->GetSizeMax(&size) || size > 0xFFFFFFFFu ||
        (size && !stream->GetBuffer().AllocateNew(DWORD(size))) || !persist->Save(stream)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write(object) == false\n");
        return false;
    }
    const CMemoryBuffer& saved = stream->GetBuffer();
    // The key receives just the object's own records, without the sub-stream record that an
    // archive puts around them.
    return KeyCall(
        key->PutBinary(name, static_cast<const BYTE*>(saved.GetData()), saved.GetSize()));
}

bool Read(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    CVorPtr<IVorPersist> persist;
    if (!QueryInto(object, IID_IVorPersist, persist)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read: the object is not persistable");
        return false;
    }
    // Lives until the function returns, so it spans persist->Load, which can come back here for
    // objects nested inside this one.
    CLoadDepthGuard depth;
    if (!depth.Allowed()) {
        return false;
    }
    if (archive) {
        CVorPtr<IVorStream> window;
        // The object loads from the window and not from the archive itself, so its Load works on
        // its own sub-stream.
        if (!archive->ReadSubStream(window) || !persist->Load(window)) {
            VX_TRACE_ERROR(kUnit, "CPersist::Read(object) == false\n");
            return false;
        }
        return true;
    }
    if (!UsesKey(name, nameFlag, keyFlag, key)) {
        return NoTarget();
    }
    CVorPtr<CMemoryStreamImpl> stream;
    stream.Attach(CreateMemoryStream());
    // Each step needs the one before it: the stream, then its buffer filled from the key, then
    // Load. As no wrapper was stored, the value is handed over as it is.
    return stream && ReadBinaryValue(key, name, stream->GetBuffer()) && persist->Load(stream);
}

}  // namespace CPersist

}  // namespace vxLib
