/*
 * Moves archive bytes to and from a stream at a position the archive keeps for itself, so the
 * archive and the windows cut from it can share one stream without relying on where the others
 * left it. Attach has to succeed first, since the other calls fail without a stream. Reads and
 * writes seek, transfer and then advance, and the destructor parks the stream at the furthest
 * point reached.
 */
#include "vxlib/Source/vxVorStreamArchive.h"

#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"

namespace vxLib {

// Seeks before each transfer, because the archive and other windows may have moved the shared
// stream in between.
bool CVorStreamWindow::ReadAt(void* buffer, DWORD count) {
    return m_stream->SetPosition(m_start + WindowPosition()) && m_stream->Read(buffer, count);
}

bool CVorStreamWindow::WriteAt(const void* data, DWORD count) {
    return m_stream->SetPosition(m_start + WindowPosition()) && m_stream->Write(data, count);
}

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorStreamArchive";
constexpr const char* kUnit = "vxVorStreamArchive";

}  // namespace

CVorStreamArchive::~CVorStreamArchive() {
    if (m_stream && !m_stream->SetPosition(m_highWater)) {
        VX_TRACE_ERROR(kUnit, "could not leave the stream at its high-water mark");
    }
}

bool CVorStreamArchive::Attach(IVorStream* stream) {
    if (!stream) {
        VX_TRACE_ERROR(kUnit, "Attach: no stream");
        return false;
    }
    uint64_t position = 0;
    if (!stream->GetPosition(&position)) {
        VX_TRACE_ERROR(kUnit, "Attach: GetPosition failed");
        return false;
    }
    m_position = position;
    // Starting at the attach position means that an archive which moves nothing puts the stream
    // back where it found it.
    m_highWater = position;
    MarkStarted(position);
    m_stream = stream;
    // A window of a load in progress: this archive's counts are claimed from
    // the same budget as the outer levels'.
    if (GetMode() == Loading) {
        if (auto* window = dynamic_cast<CArchiveWindow*>(stream)) {
            ShareBudget(window->Budget());
        }
    }
    return true;
}

bool CVorStreamArchive::GetStoreSize(uint64_t* size) {
    return m_stream && m_stream->GetSize(size);
}

bool CVorStreamArchive::ReadBytes(void* buffer, DWORD count) {
    if (!m_stream || !m_stream->SetPosition(m_position) || !m_stream->Read(buffer, count)) {
        VX_TRACE_ERROR(kUnit, "ReadBytes failed");
        return false;
    }
    // Advanced only after success: a failed read leaves m_position alone, and the next call seeks
    // back to it.
    m_position += count;
    Reach(m_position);
    return true;
}

bool CVorStreamArchive::WriteBytes(const void* data, DWORD count) {
    if (!m_stream || !m_stream->SetPosition(m_position) || !m_stream->Write(data, count)) {
        VX_TRACE_ERROR(kUnit, "WriteBytes failed");
        return false;
    }
    m_position += count;
    Reach(m_position);
    return true;
}

bool CVorStreamArchive::GetPosition(uint64_t* position) {
    if (!m_stream) {
        return false;
    }
    *position = m_position;
    return true;
}

bool CVorStreamArchive::SetPosition(uint64_t position) {
    if (!m_stream) {
        return false;
    }
    if (position == m_position) {
        return true;
    }
    uint64_t size = 0;
    // The end itself is a valid position: in a 100-byte stream 100 passes and 101 fails.
    if (!m_stream->GetSize(&size) || position > size) {
        VX_TRACE_ERROR(kUnit, "SetPosition beyond the stream");
        return false;
    }
    m_position = position;
    Reach(position);
    return true;
}

bool CVorStreamArchive::CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) {
    CErrorInfo error;
    try {
        uint64_t size = 0;
        if (!m_stream || !m_stream->GetSize(&size)) {
            VX_TRACE_ERROR(kUnit, "CreateSubStream: no stream size");
            return false;
        }
        // The first test guards the unsigned subtraction. With size 100, position 90 and length 30
        // only 10 bytes are left, so a read window fails, while a write window grows the stream to
        // 130.
        if (size < m_position || size - m_position < length) {
            if (!write) {
                VX_TRACE_ERROR(kUnit, "CreateSubStream: fewer bytes left than the window");
                return false;
            }
            if (!m_stream->SetSize(size + length)) {
                VX_TRACE_ERROR(kUnit, "CreateSubStream: the stream cannot grow");
                return false;
            }
        }
        out = static_cast<IVorStream*>(
            new CVorStreamWindow(length, WindowBudget(write), m_stream, m_position));
        // The archive steps over the window at once, whether or not its holder uses it, so the
        // next record starts behind it.
        m_position += length;
        Reach(m_position);
    }
    VX_CATCH_INTO(error, kSource)
    return !error.HasError();
}

}  // namespace vxLib
