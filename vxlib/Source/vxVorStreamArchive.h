// An archive over an IVorStream.
#pragma once

#include "vxlib/Source/vxArchive.h"

namespace vxLib {

// A window over an IVorStream. It holds its own reference on the stream, so it
// stays usable after the archive that made it.
class CVorStreamWindow : public CArchiveWindow {
public:
    CVorStreamWindow(DWORD length, std::shared_ptr<CLoadBudget> budget, IVorStream* stream,
                     uint64_t start)
        : CArchiveWindow(length, std::move(budget)), m_stream(stream), m_start(start) {}

protected:
    bool ReadAt(void* buffer, DWORD count) override;
    bool WriteAt(const void* data, DWORD count) override;

private:
    CVorPtr<IVorStream> m_stream;
    uint64_t m_start;
};

class CVorStreamArchive : public CArchive {
public:
    explicit CVorStreamArchive(LONG mode) : CArchive(mode) {}
    // Leaves the stream after the last byte this archive reached.
    ~CVorStreamArchive() override;

    bool Attach(IVorStream* stream);

    bool CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) override;
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;

protected:
    bool GetStoreSize(uint64_t* size) override;

private:
    void Reach(uint64_t position) {
        if (position > m_highWater) {
            m_highWater = position;
        }
    }

    CVorPtr<IVorStream> m_stream;
    uint64_t m_position = 0;
    uint64_t m_highWater = 0;
};

}  // namespace vxLib
