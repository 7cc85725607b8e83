/*
 * Reads and writes go through a 32-bit position that moves over a shared memory buffer. Reads are
 * bounded by the buffer's size, while writes ask Reserve for room first and so may move the block.
 * A sub stream is a window with a fixed start in the same buffer; the archive steps over its whole
 * length as soon as the window is created, so both can be used side by side. Pointers into the
 * buffer hold only until it next grows or is released.
 */
#include "vxlib/Source/vxMemoryArchive.h"

#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxMemoryArchive";
constexpr const char* kUnit = "vxMemoryArchive";

// Looks the buffer's data up at every call, so that growth by the archive
// does not invalidate it, and checks the window still lies inside the buffer.
class CMemoryWindow : public CArchiveWindow {
public:
    CMemoryWindow(DWORD length, std::shared_ptr<CLoadBudget> budget,
                  std::shared_ptr<CMemoryBuffer> buffer, DWORD start)
        : CArchiveWindow(length, std::move(budget)), m_buffer(std::move(buffer)), m_start(start) {}

protected:
    bool ReadAt(void* buffer, DWORD count) override {
        uint8_t* at = Locate(count);
        if (!at) {
            return false;
        }
        std::memcpy(buffer, at, count);
        return true;
    }
    bool WriteAt(const void* data, DWORD count) override {
        uint8_t* at = Locate(count);
        if (!at) {
            return false;
        }
        std::memcpy(at, data, count);
        return true;
    }

private:
    uint8_t* Locate(DWORD count) {
        // The sum is taken in 64 bits so that it cannot wrap: a start of 0xFFFFFFF0 plus 0x20
        // gives 0x100000010 and fails the size check, instead of becoming 0x10 and passing it.
        uint64_t offset = uint64_t(m_start) + WindowPosition();
        if (offset + count > m_buffer->GetSize()) {
            VX_TRACE_ERROR(kUnit, "window: the buffer no longer holds the window");
            return nullptr;
        }
        return static_cast<uint8_t*>(m_buffer->GetData()) + offset;
    }

    std::shared_ptr<CMemoryBuffer> m_buffer;
    DWORD m_start;
};
}  // namespace

CMemoryArchive::CMemoryArchive(LONG mode)
    : CArchive(mode), m_buffer(std::make_shared<CMemoryBuffer>()) {}

CMemoryArchive::~CMemoryArchive() = default;

bool CMemoryArchive::SeekToBegin() {
    m_position = 0;
    return true;
}

bool CMemoryArchive::SeekToEnd() {
    m_position = m_buffer->GetSize();
    return true;
}

// Grows the buffer to exactly position + count when too little is left, and leaves the position
// alone. With size 100, position 90 and count 20, only 10 bytes remain, so the new size is 110.
bool CMemoryArchive::Reserve(DWORD count) {
    DWORD size = m_buffer->GetSize();
    // The first comparison guards the unsigned subtraction, because the buffer can be replaced or
    // shrunk through GetBuffer while the position stays behind.
    if (size >= m_position && size - m_position >= count) {
        return true;
    }
    uint64_t needed = uint64_t(m_position) + count;
    if (needed > 0xFFFFFFFFu) {
        VX_TRACE_ERROR(kUnit, "the buffer cannot grow past 4 GiB");
        return false;
    }
    void* data = m_buffer->GetData() ? m_buffer->Resize(DWORD(needed))
                                     : m_buffer->AllocateNew(DWORD(needed));
    if (!data) {
        VX_TRACE_ERROR(kUnit, "the buffer cannot grow");
        return false;
    }
    return true;
}

// A read is all or nothing: when too few bytes are left, neither the position nor the caller's
// memory changes.
bool CMemoryArchive::ReadBytes(void* buffer, DWORD count) {
    DWORD size = m_buffer->GetSize();
    if (size < m_position || size - m_position < count) {
        VX_TRACE_ERROR(kUnit, "ReadBytes past the end");
        return false;
    }
    // An empty buffer has a null data pointer, which memcpy must not be given even for zero bytes.
    if (count) {
        std::memcpy(buffer, static_cast<const uint8_t*>(m_buffer->GetData()) + m_position, count);
    }
    m_position += count;
    return true;
}

bool CMemoryArchive::WriteBytes(const void* data, DWORD count) {
    if (!Reserve(count)) {
        return false;
    }
    if (count) {
        // The data pointer is fetched after Reserve, since growing may have moved the block.
        std::memcpy(static_cast<uint8_t*>(m_buffer->GetData()) + m_position, data, count);
    }
    m_position += count;
    return true;
}

bool CMemoryArchive::GetStoreSize(uint64_t* size) {
    *size = m_buffer->GetSize();
    return true;
}

bool CMemoryArchive::GetPosition(uint64_t* position) {
    *position = m_position;
    return true;
}

// The end of the buffer is a valid position. The limit also keeps the cast to DWORD lossless.
bool CMemoryArchive::SetPosition(uint64_t position) {
    if (position == m_position) {
        return true;
    }
    if (position > m_buffer->GetSize()) {
        VX_TRACE_ERROR(kUnit, "SetPosition beyond the buffer");
        return false;
    }
    m_position = DWORD(position);
    return true;
}

// The position moves past the bytes before the caller has filled them, so the caller must write
// all of them before anything else grows the buffer.
uint8_t* CMemoryArchive::DirectWrite(DWORD count) {
    if (!Reserve(count)) {
        return nullptr;
    }
    uint8_t* out = static_cast<uint8_t*>(m_buffer->GetData()) + m_position;
    m_position += count;
    return out;
}

// Does not advance the position. At the exact end the pointer is still non-null and the available
// count is 0.
const uint8_t* CMemoryArchive::DirectView(DWORD* available) {
    DWORD size = m_buffer->GetSize();
    if (!m_buffer->GetData() || size < m_position) {
        return nullptr;
    }
    *available = size - m_position;
    return static_cast<const uint8_t*>(m_buffer->GetData()) + m_position;
}

bool CMemoryArchive::CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) {
    CErrorInfo error;
    try {
        if (write) {
            // A window for writing gets its full length up front, so the bytes count towards the
            // buffer's size even if the window is never filled.
            if (!Reserve(length)) {
                return false;
            }
        } else {
            DWORD size = m_buffer->GetSize();
            if (size < m_position || size - m_position < length) {
                VX_TRACE_ERROR(kUnit, "CreateSubStream: fewer bytes left than the window");
                return false;
            }
        }
        out = static_cast<IVorStream*>(
            new CMemoryWindow(length, WindowBudget(write), m_buffer, m_position));
        // Reached only once the window exists, so an exception leaves the position unchanged. From
        // position 100, a window of 20 covers bytes 100 to 119 and the archive continues at 120.
        m_position += length;
    }
    VX_CATCH_INTO(error, kSource)
    return !error.HasError();
}

}  // namespace vxLib
