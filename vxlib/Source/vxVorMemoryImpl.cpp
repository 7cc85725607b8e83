// The memory value object: a block of bytes that persists itself.
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorMemoryImpl";
constexpr const char* kUnit = "vxVorMemoryImpl";
}  // namespace

// No lock is taken here for the owner of `buffer`; Clone holds its own lock around this call so
// that the block cannot change during the copy.
CMemoryImpl::CMemoryImpl(const CMemoryBuffer& buffer) {
    if (!m_Memory.CopyFrom(buffer)) {
        VX_TRACE_ERROR(kUnit, "construction: copy failed");
    }
}

CMemoryImpl& CMemoryImpl::operator=(const CMemoryImpl& other) {
    // The buffer assignment frees m_Memory before it copies, so without this test a
    // self-assignment would free its own source.
    if (this != &other) {
        *this = other.m_Memory;
    }
    return *this;
}

CMemoryImpl& CMemoryImpl::operator=(const CMemoryBuffer& buffer) {
    std::lock_guard lock(GetLock());
    // `buffer` must not be this object's own block, which is released first. The dirty flag is set
    // before the copy because the old bytes are gone even when the copy fails.
    m_Memory.Free();
    PersistSetDirty(true);
    if (!m_Memory.CopyFrom(buffer)) {
        VX_TRACE_ERROR(kUnit, "assignment: copy failed");
    }
    return *this;
}

HRESULT CMemoryImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    IUnknown* answer = nullptr;
    if (iid == IID_IVorBase || iid == IID_IVorMemory) {
        // Each interface has its own base pointer, so the cast must match the id. IVorBase is
        // answered through IVorMemory, the same path that Clone and CreateMemoryObject take; an
        // unknown id leaves `answer` null.
        answer = static_cast<IVorMemory*>(this);
    } else if (iid == IID_IVorPersist) {
        answer = static_cast<IVorPersist*>(this);
    } else if (iid == IID_IVorClonable) {
        answer = static_cast<IVorClonable*>(this);
    }
    return AnswerInterface(out, answer);
}

void* CMemoryImpl::Allocate(DWORD size) {
    std::lock_guard lock(GetLock());
    return m_Memory.AllocateNew(size);
}

void* CMemoryImpl::Reallocate(DWORD size) {
    std::lock_guard lock(GetLock());
    return m_Memory.Resize(size);
}

void CMemoryImpl::Free() {
    std::lock_guard lock(GetLock());
    m_Memory.Free();
    // Freeing clears the dirty flag, whereas assignment, SetData and CopyFrom also free the block
    // but set it.
    PersistSetDirty(false);
}

DWORD CMemoryImpl::GetSize() {
    std::lock_guard lock(GetLock());
    return m_Memory.GetSize();
}

void* CMemoryImpl::GetData() {
    std::lock_guard lock(GetLock());
    // The lock ends with this call, so the pointer holds only until the block is next freed,
    // resized or replaced; the caller must keep other threads from doing that meanwhile.
    return m_Memory.GetData();
}

void* CMemoryImpl::SetData(const void* source, DWORD size) {
    std::lock_guard lock(GetLock());
    // `source` must not point into the current block, which is released before the copy. After a
    // failure the result is null and the former contents are lost.
    m_Memory.Free();
    PersistSetDirty(true);
    if (!m_Memory.SetData(CMemoryBuffer::New, source, size)) {
        return nullptr;
    }
    return m_Memory.GetData();
}

bool CMemoryImpl::GetClassID(CLSID* classId) {
    if (!classId) {
        return false;
    }
    *classId = CLSID_VorMemory;
    return true;
}

bool CMemoryImpl::CopyFrom(IVorBase* source) {
    CVorPtr<IVorMemory> other;
    if (!QueryInto(source, IID_IVorMemory, other)) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: not a memory object");
        return false;
    }
    std::lock_guard lock(GetLock());
    // The source has to be another object: the own bytes are dropped before the source is read, so
    // nothing would be left to copy.
    m_Memory.Free();
    PersistSetDirty(true);
    if (!m_Memory.SetData(CMemoryBuffer::New, other->GetData(), other->GetSize())) {
        VX_TRACE_ERROR(kUnit, "CopyFrom: the source is empty or the copy failed");
        return false;
    }
    return true;
}

bool CMemoryImpl::Clone(IVorBase** out) {
    if (!out) {
        return false;
    }
    // The caller must pass a variable that is null or holds a reference, since that reference is
    // released here.
    if (*out) {
        (*out)->Release();
        *out = nullptr;
    }
    CErrorInfo error;
    try {
        std::lock_guard lock(GetLock());
        auto* copy = new CMemoryImpl(m_Memory);
        copy->InternalAddRef();
        // The clone starts out unmodified, whatever the flag of this object says.
        copy->PersistSetDirty(false);
        *out = static_cast<IVorMemory*>(copy);
    }
    VX_CATCH_INTO(error, kSource)
    return *out != nullptr;
}

bool CMemoryImpl::Save(CArchive& archive) {
    // The version comes before the block, and Load reads both in the same order. A changed layout
    // needs a new number here and a branch for it in Load, which refuses anything but 1.
    if (!archive.Write(int32_t(1))) {
        VX_TRACE_ERROR(kUnit, "Archive.Write(CMemoryImpl::CSerializeImpl::Version) == FALSE\n");
        return false;
    }
    if (!CPersist::Write(m_Memory, u"m_pMemory->m_Memory", false, &archive, false, nullptr)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write(m_pMemory->m_Memory) == false\n");
        return false;
    }
    return true;
}

bool CMemoryImpl::Load(CArchive& archive) {
    int32_t version = 0;
    if (!archive.Read(version)) {
        VX_TRACE_ERROR(kUnit, "Archive.Read(nVersion) == FALSE\n");
        return false;
    }
    if (version != 1) {
        VX_TRACE_ERROR(kUnit, "switch(default)\n");
        return false;
    }
    if (!CPersist::Read(m_Memory, u"m_pMemory->m_Memory", false, &archive, false, nullptr)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read(m_pMemory->m_Memory) == false\n");
        return false;
    }
    return true;
}

IVorBase* CreateMemoryObject() {
    CErrorInfo error;
    IVorBase* object = nullptr;
    try {
        auto* memory = new CMemoryImpl();
        memory->InternalAddRef();
        // Set last, so an exception from the allocation leaves the result null.
        object = static_cast<IVorMemory*>(memory);
    }
    VX_CATCH_INTO(error, kSource)
    return object;
}

}  // namespace vxLib
