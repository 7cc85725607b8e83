// The library's byte stream: archive windows and memory streams offer it.
#pragma once

#include "vxlib/Include/VorBase.h"

inline constexpr IID IID_IVorStream = MakeGuid("{5ADE9677-53A9-4827-A659-5595C923EFE3}");

struct IVorStream : IVorBase {
    virtual bool GetSize(uint64_t* size) = 0;
    virtual bool SetSize(uint64_t size) = 0;
    virtual bool GetPosition(uint64_t* position) = 0;
    virtual bool SetPosition(uint64_t position) = 0;
    // A successful Write or Read moves the position by the count.
    virtual bool Write(const void* data, DWORD count) = 0;
    virtual bool Read(void* buffer, DWORD count) = 0;
};
