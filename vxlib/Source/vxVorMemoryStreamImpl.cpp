// The library's in-memory IVorStream.
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorStreamArchive.h"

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
    // The position may never exceed the block size, because Read and Write compute size minus
    // position in unsigned arithmetic, which would wrap to a huge number of free bytes. Replacing
    // the block therefore resets it.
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
    // Resize is used only when a block exists; the first one comes from AllocateNew. Write and the
    // archive's Grow make the same choice.
    void* data = m_buffer.GetData() ? m_buffer.Resize(low) : m_buffer.AllocateNew(low);
    // Reset even when the call fails, since the old position could lie beyond a smaller block.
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
    // A position equal to the size is allowed: the next write then appends, and a read of one byte
    // or more fails.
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
    // With 10 bytes and position 8, writing 5 finds 2 left and grows the block to exactly 13.
    // Writing 3 at position 2 overwrites in place and keeps the size at 10.
    if (size - m_position < count) {
        // Added in 64 bits, as a 32-bit sum could wrap: 0xFFFFFFF0 plus 0x20 would become 0x10 and
        // pass for a small size.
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
    // A write of zero bytes may come with null data and no block, and memcpy must not be given
    // null pointers even for a zero length.
    if (count) {
        std::memcpy(static_cast<uint8_t*>(m_buffer.GetData()) + m_position, data, count);
    }
    m_position += count;
    return true;
}

bool CMemoryStreamImpl::Read(void* buffer, DWORD count) {
    std::lock_guard lock(m_lock);
    // A read is all or nothing: when fewer than `count` bytes remain, nothing is copied and the
    // position stays.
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

// The archive starts at the stream's position and then moves its own m_position; the stream's
// position is not updated until the archive is destroyed.
CMemoryStreamArchive::CMemoryStreamArchive(LONG mode, CMemoryStreamImpl& stream)
    : CArchive(mode),
      m_stream(stream),
      m_lock(stream.m_lock),
      m_position(stream.m_position),
      m_highWater(stream.m_position) {
    MarkStarted(m_position);
}

CMemoryStreamArchive::~CMemoryStreamArchive() {
    // The stream continues from m_highWater and not from m_position, which SetPosition may have
    // moved back.
    m_stream.m_position = m_highWater;
}

bool CMemoryStreamArchive::Grow(uint64_t size) {
    // Block sizes are 32 bits wide. Callers pass the full 64-bit sum, so one that is too large is
    // refused here before the casts below could cut it.
    if (size > 0xFFFFFFFFu) {
        return false;
    }
    CMemoryBuffer& buffer = m_stream.m_buffer;
    void* grown = buffer.GetData() ? buffer.Resize(DWORD(size)) : buffer.AllocateNew(DWORD(size));
    if (!grown) {
        VX_TRACE_ERROR(kUnit, "archive: the block cannot grow");
        return false;
    }
    return true;
}

bool CMemoryStreamArchive::ReadBytes(void* buffer, DWORD count) {
    const CMemoryBuffer& block = m_stream.m_buffer;
    if (!block.GetData() || block.GetSize() - m_position < count) {
        VX_TRACE_ERROR(kUnit, "archive: read past the end");
        return false;
    }
    // The position moves only after the bounds test, so a failed read changes neither the buffer
    // nor the position.
    std::memcpy(buffer, static_cast<const uint8_t*>(block.GetData()) + m_position, count);
    m_position += count;
    Reach(m_position);
    return true;
}

bool CMemoryStreamArchive::WriteBytes(const void* data, DWORD count) {
    CMemoryBuffer& block = m_stream.m_buffer;
    // Grow runs only when the room is short: with 100 bytes and position 90, writing 10 fits,
    // while writing 11 grows the block to 101.
    if (block.GetSize() - m_position < count && !Grow(uint64_t(m_position) + count)) {
        return false;
    }
    if (count) {
        // GetData is asked after Grow, because growing may move the block and leave an earlier
        // pointer dangling.
        std::memcpy(static_cast<uint8_t*>(block.GetData()) + m_position, data, count);
    }
    m_position += count;
    Reach(m_position);
    return true;
}

bool CMemoryStreamArchive::GetStoreSize(uint64_t* size) {
    *size = m_stream.m_buffer.GetSize();
    return true;
}

bool CMemoryStreamArchive::GetPosition(uint64_t* position) {
    *position = m_position;
    return true;
}

bool CMemoryStreamArchive::SetPosition(uint64_t position) {
    if (position == m_position) {
        return true;
    }
    if (position > m_stream.m_buffer.GetSize()) {
        VX_TRACE_ERROR(kUnit, "archive: position beyond the end");
        return false;
    }
    // Moving back is allowed, so a later write can overwrite bytes already stored.
    m_position = DWORD(position);
    Reach(m_position);
    return true;
}

uint8_t* CMemoryStreamArchive::DirectWrite(DWORD count) {
    CMemoryBuffer& block = m_stream.m_buffer;
    if (block.GetSize() - m_position < count && !Grow(uint64_t(m_position) + count)) {
        return nullptr;
    }
    uint8_t* out = static_cast<uint8_t*>(block.GetData()) + m_position;
    // The position passes the bytes before they are written, so the caller must fill all `count`
    // of them, and do so before anything resizes the block.
    m_position += count;
    Reach(m_position);
    return out;
}

const uint8_t* CMemoryStreamArchive::DirectView(DWORD* available) {
    const CMemoryBuffer& block = m_stream.m_buffer;
    if (!block.GetData()) {
        return nullptr;
    }
    *available = block.GetSize() - m_position;
    // Unlike DirectWrite, this leaves the position alone; whoever decodes from the view must move
    // the archive on by what was used. Without a block, `available` is not set.
    return static_cast<const uint8_t*>(block.GetData()) + m_position;
}

bool CMemoryStreamArchive::CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) {
    CErrorInfo error;
    try {
        uint64_t size = m_stream.m_buffer.GetSize();
        // A window for reading must lie wholly inside the block. One for writing gets its room up
        // front, before it is created.
        if (size - m_position < length) {
            if (!write) {
                VX_TRACE_ERROR(kUnit, "archive: fewer bytes left than the window");
                return false;
            }
            if (!Grow(size + length)) {
                return false;
            }
        }
        out = static_cast<IVorStream*>(
            new CVorStreamWindow(length, WindowBudget(write), &m_stream, m_position));
        // This has to follow the construction, which takes the old position as the window's start.
        // The archive then stands behind the window at once, however much of it is used, and an
        // exception leaves the position unmoved.
        m_position += length;
        Reach(m_position);
    }
    VX_CATCH_INTO(error, kSource)
    return !error.HasError();
}

CMemoryStreamImpl* CreateMemoryStream() {
    CErrorInfo error;
    CMemoryStreamImpl* stream = nullptr;
    try {
        stream = new CMemoryStreamImpl();
        // This reference belongs to the caller. If the allocation throws, `stream` is still null
        // and is returned so.
        stream->InternalAddRef();
    }
    VX_CATCH_INTO(error, kSource)
    return stream;
}

}  // namespace vxLib
