// A counting archive that stores nothing: saving into it measures the save.
#pragma once

#include "vxlib/Source/vxArchive.h"

namespace vxLib {

class CDummyArchive : public CArchive {
public:
    explicit CDummyArchive(LONG mode) : CArchive(mode) {}
    ~CDummyArchive() override;

    bool CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) override;
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;
};

}  // namespace vxLib
