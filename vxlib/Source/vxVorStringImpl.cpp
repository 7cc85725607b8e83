// The string value object: an ANSI or a UTF-16 text that persists itself.
#include <new>

#include "platform/error/LastError.h"
#include "platform/text/Utf.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorStringImpl";
constexpr const char* kUnit = "vxVorStringImpl";

// Gives a new object with one reference that belongs to the caller, or null when the construction
// threw.
CStringImpl* NewString() {
    CErrorInfo error;
    CStringImpl* object = nullptr;
    try {
        object = new CStringImpl();
        object->InternalAddRef();
    }
    VX_CATCH_INTO(error, kSource)
    return object;
}
}  // namespace

CStringImpl& CStringImpl::operator=(const CStringImpl& other) {
    if (this == &other) {
        return *this;
    }
    // Clear takes the same lock again, so this relies on GetLock being re-entrant.
    std::lock_guard lock(GetLock());
    Clear();
    // Has to follow Clear, which resets the dirty flag.
    PersistSetDirty(true);
    CErrorInfo error;
    try {
        switch (other.m_eStringType) {
            case VorStringNone:
                break;
            case VorStringAnsi:
                m_ansi = other.m_ansi;
                break;
            case VorStringWide:
                m_wide = other.m_wide;
                break;
            default:
                VX_TRACE_ERROR(kUnit, "assignment: unknown string type");
                Clear();
                return *this;
        }
        // Set only after the text is copied, so a throwing copy does not leave a type without its
        // text.
        m_eStringType = other.m_eStringType;
    }
    VX_CATCH_INTO(error, kSource)
    if (error.HasError()) {
        Clear();
    }
    return *this;
}

HRESULT CStringImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    IUnknown* answer = nullptr;
    // IVorBase is answered through the IVorString base, the same path that Clone uses, so callers
    // get one pointer for it. An id without a branch leaves answer null.
    if (iid == IID_IVorBase || iid == IID_IVorString) {
        answer = static_cast<IVorString*>(this);
    } else if (iid == IID_IVorPersist) {
        answer = static_cast<IVorPersist*>(this);
    } else if (iid == IID_IVorClonable) {
        answer = static_cast<IVorClonable*>(this);
    }
    return AnswerInterface(out, answer);
}

void CStringImpl::Clear() {
    std::lock_guard lock(GetLock());
    m_ansi.clear();
    m_wide.clear();
    m_eStringType = VorStringNone;
    PersistSetDirty(false);
}

LONG CStringImpl::GetType() {
    std::lock_guard lock(GetLock());
    return m_eStringType;
}

// Counts units without the terminator: bytes for ANSI, UTF-16 units for wide. One accented letter
// may thus count 2 as UTF-8 and 1 as UTF-16.
DWORD CStringImpl::GetLength() {
    std::lock_guard lock(GetLock());
    switch (m_eStringType) {
        case VorStringNone:
            return 0;
        case VorStringAnsi:
            return DWORD(m_ansi.size());
        case VorStringWide:
            return DWORD(m_wide.size());
        default:
            VX_TRACE_ERROR(kUnit, "GetLength: unknown string type");
            return 0;
    }
}

// A wide object is converted into m_ansi on each call while its type stays wide, so m_wide remains
// the real text. The pointer leads into m_ansi and holds only until that string changes, for
// instance through Clear or another call here. A failed conversion is traced and yields whatever
// m_ansi held before.
const char* CStringImpl::GetAnsi() {
    std::lock_guard lock(GetLock());
    if (m_eStringType == VorStringWide) {
        try {
            if (auto converted = Utf16ToUtf8(m_wide)) {
                m_ansi = std::move(*converted);
            } else {
                VX_TRACE_ERROR(kUnit, "GetAnsi: conversion failed");
            }
        } catch (...) {
            VX_TRACE_ERROR(kUnit, "GetAnsi: conversion failed");
        }
    }
    return m_ansi.c_str();
}

// Mirrors GetAnsi with m_wide as the converted copy, under the same limit on the pointer's life.
const WCHAR* CStringImpl::GetWide() {
    std::lock_guard lock(GetLock());
    if (m_eStringType == VorStringAnsi) {
        try {
            if (auto converted = Utf8ToUtf16(m_ansi)) {
                m_wide = std::move(*converted);
            } else {
                VX_TRACE_ERROR(kUnit, "GetWide: conversion failed");
            }
        } catch (...) {
            VX_TRACE_ERROR(kUnit, "GetWide: conversion failed");
        }
    }
    return m_wide.c_str();
}

bool CStringImpl::SetAnsi(const char* text) {
    std::lock_guard lock(GetLock());
    Clear();
    try {
        // Null becomes an empty text of type ANSI, which GetType and Save treat differently from
        // VorStringNone.
        m_ansi = text ? text : "";
    } catch (...) {
        VX_TRACE_ERROR(kUnit, "SetAnsi: copy failed");
        Clear();
        return false;
    }
    m_eStringType = VorStringAnsi;
    PersistSetDirty(true);
    return true;
}

// Follows SetAnsi, null included. The type is set after the copy, so a failed copy leaves
// VorStringNone.
bool CStringImpl::SetWide(const WCHAR* text) {
    std::lock_guard lock(GetLock());
    Clear();
    try {
        m_wide = text ? text : u"";
    } catch (...) {
        VX_TRACE_ERROR(kUnit, "SetWide: copy failed");
        Clear();
        return false;
    }
    m_eStringType = VorStringWide;
    PersistSetDirty(true);
    return true;
}

bool CStringImpl::Assign(const WCHAR* text) {
    std::lock_guard lock(GetLock());
    return static_cast<IVorString*>(this)->SetWide(text);
}

bool CStringImpl::AssignAnsi(const char* text) {
    std::lock_guard lock(GetLock());
    return static_cast<IVorString*>(this)->SetAnsi(text);
}

// Retypes the object without converting: a text held in m_wide is not carried over, and the caller
// sees whatever m_ansi contains. The dirty flag is not touched, unlike in SetAnsi.
std::string& CStringImpl::AnsiRef() {
    std::lock_guard lock(GetLock());
    m_eStringType = VorStringAnsi;
    return m_ansi;
}

std::u16string& CStringImpl::WideRef() {
    std::lock_guard lock(GetLock());
    m_eStringType = VorStringWide;
    return m_wide;
}

bool CStringImpl::GetClassID(CLSID* classId) {
    if (!classId) {
        return false;
    }
    *classId = CLSID_VorString;
    return true;
}

bool CStringImpl::CopyFrom(IVorBase* source) {
    CVorPtr<IVorString> other;
    // A null source ends here as well, because QueryInto answers it with false.
    if (!QueryInto(source, IID_IVorString, other)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: not a string object");
        return false;
    }
    std::lock_guard lock(GetLock());
    Clear();
    PersistSetDirty(true);
    LONG type = other->GetType();
    try {
        switch (type) {
            case VorStringNone:
                // Clear has already set VorStringNone, so an empty source needs no further step.
                return true;
            case VorStringAnsi:
                m_ansi = other->GetAnsi();
                break;
            case VorStringWide:
                m_wide = other->GetWide();
                break;
            default:
                VX_TRACE_ERROR(kUnit, "CopyFrom: unknown string type");
                return false;
        }
    } catch (...) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: copy failed");
        return false;
    }
    // Reached only after a successful copy; on the failing paths the object stays VorStringNone.
    m_eStringType = type;
    return true;
}

bool CStringImpl::Clone(IVorBase** out) {
    if (!out) {
        return false;
    }
    // *out has to be null or a reference the caller owns. It is released before the clone is
    // tried, so a failure leaves null behind.
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    std::lock_guard lock(GetLock());
    CStringImpl* copy = NewString();
    if (!copy) {
        return false;
    }
    *copy = *this;
    // The assignment marked the copy dirty; a fresh clone starts without that mark.
    copy->PersistSetDirty(false);
    *out = static_cast<IVorString*>(copy);
    return true;
}

// Writes version 1, the type and then the text, and Load reads them in the same order.
// VorStringNone ends after the type.
bool CStringImpl::Save(CArchive& archive) {
    if (!archive.Write(int32_t(1))) {
        VX_TRACE_ERROR(kUnit, "Archive.Write(CStringImpl::Version) == FALSE\n");
        return false;
    }
    if (!CPersist::Write(static_cast<int32_t>(m_eStringType), u"static_cast<long>(m_eStringType)",
                         false, &archive, false, nullptr)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write(static_cast<long>(m_eStringType)) == false\n");
        return false;
    }
    switch (m_eStringType) {
        case VorStringNone:
            return true;
        case VorStringAnsi:
            if (!archive.Write(m_ansi)) {
                VX_TRACE_ERROR(kUnit, "Archive.Write(m_strAnsi) == FALSE\n");
                return false;
            }
            return true;
        case VorStringWide:
            if (!archive.Write(m_wide)) {
                VX_TRACE_ERROR(kUnit, "Archive.Write(m_strWide) == FALSE\n");
                return false;
            }
            return true;
        default:
            VX_TRACE_ERROR(kUnit, "switch(default)\n");
            return false;
    }
}

bool CStringImpl::Load(CArchive& archive) {
    int32_t version = 0;
    if (!archive.Read(version)) {
        VX_TRACE_ERROR(kUnit, "Archive.Read(nVersion) == FALSE\n");
        return false;
    }
    if (version != 1) {
        VX_TRACE_ERROR(kUnit, "switch(default)\n");
        return false;
    }
    if (!CPersist::Read(m_eStringType, u"reinterpret_cast<long&>(m_eStringType)", false, &archive,
                        false, nullptr)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read(reinterpret_cast<long&>(m_eStringType)) == false\n");
        return false;
    }
    // The stored type decides which text record follows; a type outside the three known ones fails
    // the load.
    switch (m_eStringType) {
        case VorStringNone:
            return true;
        case VorStringAnsi:
            if (!archive.Read(m_ansi)) {
                VX_TRACE_ERROR(kUnit, "Archive.Read(m_strAnsi) == FALSE\n");
                return false;
            }
            return true;
        case VorStringWide:
            if (!archive.Read(m_wide)) {
                VX_TRACE_ERROR(kUnit, "Archive.Read(m_strWide) == FALSE\n");
                return false;
            }
            return true;
        default:
            VX_TRACE_ERROR(kUnit, "switch(default)\n");
            return false;
    }
}

// Null text gives an empty ANSI string, not a null result. The caller owns the returned reference;
// when the copy fails, Release drops the only one and with it the object.
IVorString* CreateStringFromAnsi(const char* text) {
    CStringImpl* object = NewString();
    if (!object) {
        return nullptr;
    }
    if (!object->SetAnsi(text)) {
        object->Release();
        return nullptr;
    }
    // SetAnsi left the dirty flag set, but a newly created string counts as unmodified.
    object->PersistSetDirty(false);
    return object;
}

IVorString* CreateStringFromWide(const WCHAR* text) {
    CStringImpl* object = NewString();
    if (!object) {
        return nullptr;
    }
    if (!object->SetWide(text)) {
        object->Release();
        return nullptr;
    }
    object->PersistSetDirty(false);
    return object;
}

// Hands out one reference that the caller must release, or null when no object could be made.
IVorBase* CreateStringObject() {
    CStringImpl* object = NewString();
    return object ? static_cast<IVorString*>(object) : nullptr;
}

}  // namespace vxLib
