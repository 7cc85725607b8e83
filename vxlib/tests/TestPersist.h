// The saved form of a persistable object as bytes, and an object loaded
// from bytes, through a memory stream of the library.
#pragma once

#include <cstdint>
#include <vector>

#include "vxlib/Include/VorPersist.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxtest {

// Empty when the object is not persistable or its save fails.
inline std::vector<uint8_t> SavedBytes(IVorBase* object) {
    vxLib::CVorPtr<IVorPersist> persist;
    if (!vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return {};
    }
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!persist->Save(stream)) {
        return {};
    }
    auto& buffer = stream->GetBuffer();
    const auto* data = static_cast<const uint8_t*>(buffer.GetData());
    return std::vector<uint8_t>(data, data + buffer.GetSize());
}

inline bool LoadBytes(IVorBase* object, const std::vector<uint8_t>& bytes) {
    vxLib::CVorPtr<IVorPersist> persist;
    if (!vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return false;
    }
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    stream->Write(bytes.data(), DWORD(bytes.size()));
    stream->SetPosition(0);
    return persist->Load(stream);
}

}  // namespace vxtest
