/*
 * Accepts reads, writes and moves and reports success without touching any data. The substreams it
 * hands out are windows that behave in the same way.
 */
#include "vxlib/Source/vxDummyArchive.h"

#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxDummyArchive";

class CDummyWindow : public CArchiveWindow {
public:
    using CArchiveWindow::CArchiveWindow;

protected:
    bool ReadAt(void*, DWORD) override { return true; }
    bool WriteAt(const void*, DWORD) override { return true; }
};
}  // namespace

CDummyArchive::~CDummyArchive() = default;

// The write flag is ignored, since one window type serves both directions. A failure caught while
// creating the window is recorded in error and becomes a false result.
bool CDummyArchive::CreateSubStream(DWORD length, bool, CVorPtr<IVorStream>& out) {
    CErrorInfo error;
    try {
        out = static_cast<IVorStream*>(new CDummyWindow(length, nullptr));
    }
    VX_CATCH_INTO(error, kSource)
    return !error.HasError();
}

// The buffer is left as it was, so its contents mean nothing after the call.
bool CDummyArchive::ReadBytes(void*, DWORD) {
    return true;
}
bool CDummyArchive::WriteBytes(const void*, DWORD) {
    return true;
}

// The position is 0 even after SetPosition; the pointer must not be null.
bool CDummyArchive::GetPosition(uint64_t* position) {
    *position = 0;
    return true;
}

bool CDummyArchive::SetPosition(uint64_t) {
    return true;
}

}  // namespace vxLib
