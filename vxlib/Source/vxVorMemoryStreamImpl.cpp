// The library's in-memory IVorStream.
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorMemoryStreamImpl";
constexpr const char* kUnit = "vxVorMemoryStreamImpl";
}  // namespace

CMemoryStreamImpl::CMemoryStreamImpl(const CMemoryBuffer& buffer) {
    if (!m_buffer.CopyFrom(buffer)) {
        VX_TRACE_ERROR(kUnit, "construction: copy failed");
    }
}

CMemoryStreamImpl& CMemoryStreamImpl::operator=(const CMemoryBuffer& buffer) {
    std::lock_guard lock(m_lock);
    m_buffer.Free();
    m_position = 0;
    if (!m_buffer.CopyFrom(buffer)) {
        VX_TRACE_ERROR(kUnit, "assignment: copy failed");
    }
    return *this;
}

HRESULT CMemoryStreamImpl::QueryInterface(REFIID iid, void** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    IUnknown* answer =
        (iid == IID_IVorBase || iid == IID_IVorStream) ? static_cast<IVorStream*>(this) : nullptr;
    return AnswerInterface(out, answer);
}

bool CMemoryStreamImpl::GetSize(uint64_t* size) {
    std::lock_guard lock(m_lock);
    if (!size) {
        return false;
    }
    *size = m_buffer.GetSize();
    return true;
}

bool CMemoryStreamImpl::SetSize(uint64_t size) {
    std::lock_guard lock(m_lock);
    DWORD low = DWORD(size);
    void* data = m_buffer.GetData() ? m_buffer.Resize(low) : m_buffer.AllocateNew(low);
    m_position = 0;
    if (!data) {
        VX_TRACE_ERROR(kUnit, "SetSize failed");
        return false;
    }
    return true;
}

bool CMemoryStreamImpl::GetPosition(uint64_t* position) {
    std::lock_guard lock(m_lock);
    if (!position) {
        return false;
    }
    *position = m_position;
    return true;
}

bool CMemoryStreamImpl::SetPosition(uint64_t position) {
    std::lock_guard lock(m_lock);
    if (position == m_position) {
        return true;
    }
    if (position > m_buffer.GetSize()) {
        VX_TRACE_ERROR(kUnit, "SetPosition beyond the end");
        return false;
    }
    m_position = DWORD(position);
    return true;
}

bool CMemoryStreamImpl::Write(const void* data, DWORD count) {
    std::lock_guard lock(m_lock);
    if (!data && count > 0) {
        return false;
    }
    DWORD size = m_buffer.GetSize();
    if (size - m_position < count) {
        uint64_t needed = uint64_t(m_position) + count;
        if (needed > 0xFFFFFFFFu) {
            return false;
        }
        void* grown = m_buffer.GetData() ? m_buffer.Resize(DWORD(needed))
                                         : m_buffer.AllocateNew(DWORD(needed));
        if (!grown) {
            VX_TRACE_ERROR(kUnit, "Write: the block cannot grow");
            return false;
        }
    }
    if (count) {
        std::memcpy(static_cast<uint8_t*>(m_buffer.GetData()) + m_position, data, count);
    }
    m_position += count;
    return true;
}

bool CMemoryStreamImpl::Read(void* buffer, DWORD count) {
    std::lock_guard lock(m_lock);
    if (!m_buffer.GetData() || m_buffer.GetSize() - m_position < count || (!buffer && count > 0)) {
        VX_TRACE_ERROR(kUnit, "Read past the end");
        return false;
    }
    if (count) {
        std::memcpy(buffer, static_cast<const uint8_t*>(m_buffer.GetData()) + m_position, count);
    }
    m_position += count;
    return true;
}

CMemoryStreamImpl* CreateMemoryStream() {
    CErrorInfo error;
    CMemoryStreamImpl* stream = nullptr;
    try {
        stream = new CMemoryStreamImpl();
        stream->InternalAddRef();
    }
    VX_CATCH_INTO(error, kSource)
    return stream;
}

}  // namespace vxLib
