// The load-and-check step both value-collection targets share.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vxlib/Source/vxValueObjects.h"

namespace vxfuzz {

// Saves object through its IVorPersist and returns a copy of the bytes, since the stream and its
// buffer go when the function returns. A failure aborts: LoadAndCheck passes only objects that
// have just loaded, and those must save.
inline std::vector<uint8_t> SaveOf(IVorBase* object) {
    vxLib::CVorPtr<IVorPersist> persist;
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    uint64_t measured = 0;
    if (!vxLib::QueryInto(object, IID_IVorPersist, persist) || !persist->GetSizeMax(&measured) ||
        !persist->Save(stream)) {
        std::abort();
    }
    auto& buffer = stream->GetBuffer();
    // GetSizeMax has to announce exactly the number of bytes Save writes, not just an upper bound.
    if (measured != buffer.GetSize()) {
        std::abort();
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer.GetData());
    return std::vector<uint8_t>(bytes, bytes + buffer.GetSize());
}

inline bool LoadFrom(IVorBase* object, const uint8_t* data, size_t size) {
    vxLib::CVorPtr<IVorPersist> persist;
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    // The stream reads the caller's bytes in place.
    stream->GetBuffer().Attach(const_cast<uint8_t*>(data), uint32_t(size));
    bool ok = vxLib::QueryInto(object, IID_IVorPersist, persist) && persist->Load(stream);
    // The buffer only borrows the bytes, so it lets go of them before the stream is released, also
    // after a failed load.
    stream->GetBuffer().Detach();
    return ok;
}

template <class MakeFresh>
void LoadAndCheck(IVorBase* object, const uint8_t* data, size_t size, MakeFresh makeFresh) {
    // LoadFrom narrows the size to 32 bits, so larger input is turned away first. Input that does
    // not load is no failure.
    if (size > 0xFFFFFFFFu || !LoadFrom(object, data, size)) {
        return;
    }
    // What loaded saves, and what it saves loads back to the same bytes.
    std::vector<uint8_t> first = SaveOf(object);
    auto fresh = makeFresh();
    if (!LoadFrom(fresh.Get(), first.data(), first.size())) {
        std::abort();
    }
    if (SaveOf(fresh.Get()) != first) {
        std::abort();
    }
}

}  // namespace vxfuzz
