// An archive over a memory buffer that it owns.
#pragma once

#include <memory>

#include "vxlib/Source/vxArchive.h"

namespace vxLib {

class CMemoryArchive : public CArchive {
public:
    explicit CMemoryArchive(LONG mode);
    ~CMemoryArchive() override;

    // Filled before loading, read after storing.
    CMemoryBuffer& GetBuffer() { return *m_buffer; }
    bool SeekToBegin();
    bool SeekToEnd();

    bool CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) override;
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;

protected:
    bool GetStoreSize(uint64_t* size) override;
    uint8_t* DirectWrite(DWORD count) override;
    const uint8_t* DirectView(DWORD* available) override;

private:
    bool Reserve(DWORD count);

    // Shared with the windows handed out, so that a window never refers to a
    // buffer that is gone; it lives until the archive and its windows are.
    std::shared_ptr<CMemoryBuffer> m_buffer;
    DWORD m_position = 0;
};

}  // namespace vxLib
