/*
 * Writes objects to an archive and loads them back through labelled helpers, and implements the
 * node value that uses them. The Persist helpers report failure as false, so callers chain them
 * and stop at the first one that fails. CNodeValue::Write and Read must name the same fields in
 * the same order, because the archive is read back in sequence. In memory, SetValue is how copies
 * and changes take on their fields; it raises m_bDirty when something differs, and copying then
 * puts the source's flag back.
 */
#include "nodestore/Common/NodeValue.h"

#include <openssl/crypto.h>

#include <cstring>

#include "platform/text/Utf.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorIndexValueCollection.h"
#include "vxlib/Source/vxVorPersist.h"
#include "vxlib/Source/vxVorPtr.h"

namespace Nimbol {

namespace Persist {

namespace {

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("Persist");
    return source;
}

// The result is false in every case, so callers can write "attempt || Failed(...)": the trace runs
// just when the attempt failed, and the expression still yields false.
bool Failed(const char* unit, const char* what, const char16_t* label) {
    TraceError(Source(), "%S: %S(%s) == false", unit, what, label);
    return false;
}

}  // namespace

bool WriteVersion(vxLib::CArchive& archive, const char* unit) {
    if (!archive.Write(uint32_t(1))) {
        TraceError(Source(), "%S: Archive.Write(1) == FALSE", unit);
        return false;
    }
    return true;
}

// An unreadable version and a version other than 1 both stop the load before a field is read, so a
// record of another layout is not read in this one's field order.
bool ReadVersion(vxLib::CArchive& archive, const char* unit) {
    uint32_t version = 0;
    if (!archive.Read(version)) {
        TraceError(Source(), "%S: Archive.Read(nVersion) == FALSE", unit);
        return false;
    }
    if (version != 1) {
        TraceError(Source(), "%S: switch(default)", unit);
        return false;
    }
    return true;
}

template <class T>
bool Write(vxLib::CArchive& archive, const T& value, const char16_t* label, const char* unit) {
    return vxLib::CPersist::Write(value, label, false, &archive, false, nullptr) ||
           Failed(unit, "CPersist::Write", label);
}

template <class T>
bool Read(vxLib::CArchive& archive, T& value, const char16_t* label, const char* unit) {
    return vxLib::CPersist::Read(value, label, false, &archive, false, nullptr) ||
           Failed(unit, "CPersist::Read", label);
}

// The templates are defined in this source and merely declared in the header, so other sources can
// use just the types instantiated here. A new field type needs both a Write and a Read line, or
// its callers fail to link.
template bool Write(vxLib::CArchive&, const bool&, const char16_t*, const char*);
template bool Write(vxLib::CArchive&, const uint32_t&, const char16_t*, const char*);
template bool Write(vxLib::CArchive&, const int64_t&, const char16_t*, const char*);
template bool Write(vxLib::CArchive&, const uint64_t&, const char16_t*, const char*);
template bool Write(vxLib::CArchive&, const std::u16string&, const char16_t*, const char*);
template bool Write(vxLib::CArchive&, const vxLib::CMemoryBuffer&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, bool&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, uint32_t&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, int64_t&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, uint64_t&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, std::u16string&, const char16_t*, const char*);
template bool Read(vxLib::CArchive&, vxLib::CMemoryBuffer&, const char16_t*, const char*);

// A null object counts as a failed write: the call is skipped and nothing reaches the archive.
bool WriteObject(vxLib::CArchive& archive, IVorBase* object, const char16_t* label,
                 const char* unit) {
    return (object && vxLib::CPersist::Write(object, label, false, &archive, false, nullptr)) ||
           Failed(unit, "CPersist::Write", label);
}

bool ReadObject(vxLib::CArchive& archive, IVorBase* object, const char16_t* label,
                const char* unit) {
    return (object && vxLib::CPersist::Read(object, label, false, &archive, false, nullptr)) ||
           Failed(unit, "CPersist::Read", label);
}

// The whole collection is built in memory before the archive is touched, so a text that cannot be
// appended leaves no partial list behind. An empty vector is still written, as a collection
// without items.
bool WriteTexts(vxLib::CArchive& archive, const std::vector<std::u16string>& texts, bool asObjects,
                const char16_t* label, const char* unit) {
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    list.Attach(vxLib::CreateIndexValueCollection());
    if (!list) {
        return Failed(unit, "CPersist::Write", label);
    }
    for (const std::u16string& text : texts) {
        bool appended = false;
        if (asObjects) {
            vxLib::CVorPtr<IVorString> item;
            item.Attach(vxLib::CreateStringFromWide(text.c_str()));
            appended = item && list->AppendObject(item.Get());
        } else {
            appended = vxLib::AppendStringW(list.Get(), text);
        }
        if (!appended) {
            return Failed(unit, "CPersist::Write", label);
        }
    }
    return WriteObject(archive, list.Get(), label, unit);
}

bool ReadTexts(vxLib::CArchive& archive, std::vector<std::optional<std::u16string>>* texts,
               const char16_t* label, const char* unit) {
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    list.Attach(vxLib::CreateIndexValueCollection());
    if (!list || !ReadObject(archive, list.Get(), label, unit)) {
        return false;
    }
    // Cleared after the collection has been read, so a failed read leaves the caller's list as it
    // was.
    texts->clear();
    const DWORD count = list->GetCount();
    for (DWORD i = 0; i < count; ++i) {
        std::optional<std::u16string> text;
        if (list->GetType(i) == VorTypeStringW) {
            std::u16string wide;
            if (vxLib::ReadStringW(list.Get(), i, wide)) {
                text = std::move(wide);
            }
        } else if (list->GetType(i) == VorTypeObject) {
            vxLib::CVorPtr<IVorBase> object;
            vxLib::CVorPtr<IVorString> item;
            // An object item counts as text if it is an IVorString of the wide kind with a
            // non-null pointer. An empty string passes and is stored as a present, empty text,
            // distinct from an item without text.
            if (list->GetObject(i, &object) &&
                vxLib::QueryInto(object.Get(), IID_IVorString, item) &&
                item->GetType() == VorStringWide && item->GetWide()) {
                text = std::u16string(item->GetWide());
            }
        }
        if (!text) {
            TraceWarning(Source(), "%S: item %u of %s holds no text", unit, i, label);
        }
        texts->push_back(std::move(text));
    }
    return true;
}

bool WriteBytes(vxLib::CArchive& archive, const std::vector<uint8_t>& bytes, size_t size,
                const char16_t* label, const char* unit) {
    vxLib::CMemoryBuffer block;
    // A size beyond the bytes held is never read past them.
    if (size > bytes.size() ||
        (size > 0 && !block.SetData(vxLib::CMemoryBuffer::New, bytes.data(), DWORD(size)))) {
        return Failed(unit, "CPersist::Write", label);
    }
    // For size 0 the block was given no data and is written all the same, so the record keeps its
    // place in the sequence that the reader follows.
    return Write(archive, block, label, unit);
}

bool ReadBytes(vxLib::CArchive& archive, std::vector<uint8_t>* bytes, const char16_t* label,
               const char* unit) {
    vxLib::CMemoryBuffer block;
    if (!Read(archive, block, label, unit)) {
        return false;
    }
    const auto* data = static_cast<const uint8_t*>(block.GetData());
    // A null data pointer stands for no bytes: the range is then empty and the target ends up
    // empty too.
    bytes->assign(data, data + (data ? block.GetSize() : 0));
    return true;
}

}  // namespace Persist

// Null bytes force the size to 0, whatever size says. An id of -1, the default of m_nID, starts
// the value dirty; any other id starts it with m_bDirty false.
CNodeValue::CNodeValue(std::u16string name, uint32_t type, const uint8_t* bytes, size_t size,
                       int64_t id)
    : m_nID(id),
      m_eType(type),
      m_iValueSize(bytes ? size : 0),
      m_pValue(bytes ? std::vector<uint8_t>(bytes, bytes + size) : std::vector<uint8_t>()),
      m_bDirty(id == -1),
      m_sOrigName(std::move(name)) {}

// SetValue runs here on an object that still has its defaults and raises m_bDirty on any
// difference, so the source's flag has to be copied after it. In the other order a copy of an
// unchanged value would come out dirty.
CNodeValue::CNodeValue(const CNodeValue& other, bool withBytes) {
    SetValue(other.m_nID, other.m_sOrigName, other.m_eType,
             withBytes ? other.m_pValue.data() : nullptr, withBytes ? other.m_iValueSize : 0,
             other.m_bDeleted, other.m_bRenamed);
    m_bDirty = other.m_bDirty;
}

CNodeValue& CNodeValue::operator=(const CNodeValue& other) {
    if (this != &other) {
        SetValue(other.m_nID, other.m_sOrigName, other.m_eType, other.m_pValue.data(),
                 other.m_iValueSize, other.m_bDeleted, other.m_bRenamed);
        m_bDirty = other.m_bDirty;
    }
    return *this;
}

CNodeValue::~CNodeValue() {
    ClearBytes();
}

// OPENSSL_cleanse overwrites the bytes in a way the optimizer does not remove, as it may do with a
// memset just before the memory is given up. m_iValueSize is left alone: after a bare call on a
// value that had bytes, the size exceeds the bytes held and Write fails in WriteBytes.
void CNodeValue::ClearBytes() {
    if (!m_pValue.empty()) {
        OPENSSL_cleanse(m_pValue.data(), m_pValue.size());
    }
    m_pValue.clear();
}

// Setting what is already held returns S_FALSE and leaves m_bDirty as it was, so a dirty value
// stays dirty. Any difference, even in the id alone, raises the flag. Setting the bytes 05 00 over
// 04 00 gives S_OK; setting 05 00 once more, with the other fields equal, gives S_FALSE.
HRESULT CNodeValue::SetValue(int64_t id, const std::u16string& origName, uint32_t type,
                             const uint8_t* bytes, size_t size, bool deleted, bool renamed) {
    // The size test before memcmp keeps it from being called for an empty buffer, whose data() may
    // be null.
    const bool sameBytes = bytes ? (m_pValue.size() == size &&
                                    (size == 0 || std::memcmp(m_pValue.data(), bytes, size) == 0))
                                 : m_pValue.empty();
    if (id == m_nID && type == m_eType && size == m_iValueSize && deleted == m_bDeleted &&
        renamed == m_bRenamed && origName == m_sOrigName && sameBytes) {
        return S_FALSE;
    }
    m_bDirty = true;
    m_nID = id;
    m_sOrigName = origName;
    m_eType = type;
    m_iValueSize = size;
    m_bDeleted = deleted;
    m_bRenamed = renamed;
    if (bytes) {
        // The old bytes are wiped before the new ones are copied, so bytes must not point into
        // m_pValue.
        ClearBytes();
        m_pValue.assign(bytes, bytes + size);
    }
    return S_OK;
}

}  // namespace Nimbol

namespace Nimbol {

namespace {

constexpr char kUnit[] = "Common\\NodeValue";

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("NodeValue");
    return source;
}

}  // namespace

// The length goes out twice, as m_iValueSize and within the block, and Read checks one against the
// other. The cast to uint64_t gives the field the same width whatever the width of size_t. Adding,
// dropping or moving a field changes the layout that version 1 stands for.
bool CNodeValue::Write(vxLib::CArchive& archive) const {
    return Persist::WriteVersion(archive, kUnit) &&
           Persist::Write(archive, m_nID, u"m_nID", kUnit) &&
           Persist::Write(archive, uint32_t(m_eType), u"(DWORD)m_eType", kUnit) &&
           Persist::Write(archive, uint64_t(m_iValueSize), u"(SIZE_T_SERIALIZE_TYPE)m_iValueSize",
                          kUnit) &&
           Persist::WriteBytes(archive, m_pValue, m_iValueSize, u"valueMem", kUnit) &&
           Persist::Write(archive, m_bDirty, u"m_bDirty", kUnit) &&
           Persist::Write(archive, m_bDeleted, u"m_bDeleted", kUnit) &&
           Persist::Write(archive, m_sOrigName, u"m_sOrigName", kUnit) &&
           Persist::Write(archive, m_bRenamed, u"m_bRenamed", kUnit);
}

// The id and type are filled straight from the archive, before the later checks, so a false result
// can leave the object partly overwritten. The value bytes go to a local first and replace the
// held ones once their size has been confirmed.
bool CNodeValue::Read(vxLib::CArchive& archive) {
    uint64_t size = 0;
    std::vector<uint8_t> bytes;
    if (!Persist::ReadVersion(archive, kUnit) || !Persist::Read(archive, m_nID, u"m_nID", kUnit) ||
        !Persist::Read(archive, m_eType, u"(DWORD&)m_eType", kUnit) ||
        !Persist::Read(archive, size, u"(SIZE_T_SERIALIZE_TYPE&)m_iValueSize", kUnit) ||
        !Persist::ReadBytes(archive, &bytes, u"valueMem", kUnit)) {
        return false;
    }
    // The size and the block travel apart: a block that does not hold the
    // size is a damaged record, never a short value.
    if (bytes.size() != size) {
        TraceError(Source(), "%S: valueMem holds %u bytes, not %I64u", kUnit,
                   uint32_t(bytes.size()), size);
        return false;
    }
    ClearBytes();
    m_pValue = std::move(bytes);
    // The cast loses nothing, since size has just been found equal to bytes.size().
    m_iValueSize = size_t(size);
    return Persist::Read(archive, m_bDirty, u"m_bDirty", kUnit) &&
           Persist::Read(archive, m_bDeleted, u"m_bDeleted", kUnit) &&
           Persist::Read(archive, m_sOrigName, u"m_sOrigName", kUnit) &&
           Persist::Read(archive, m_bRenamed, u"m_bRenamed", kUnit);
}

}  // namespace Nimbol
