// Data objects as one line of text: the hexadecimal digits of their archive
// bytes, or "-" for none. The login tests and their server peer speak it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxlib/Include/VorPersist.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace logintest {

// The longest line either side accepts.
inline constexpr size_t kMaxLineBytes = 1u << 20;

inline std::string ObjectToText(IVorBase* object) {
    vxLib::CVorPtr<IVorPersist> persist;
    if (!object || !vxLib::QueryInto(object, IID_IVorPersist, persist)) {
        return "-";
    }
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!stream || !persist->Save(stream)) {
        return "!";
    }
    auto& buffer = stream->GetBuffer();
    const auto* bytes = static_cast<const uint8_t*>(buffer.GetData());
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (DWORD i = 0; i < buffer.GetSize(); ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Null for "-" and for text that is not an archived data object.
inline vxLib::CVorPtr<IVorDataObject> ObjectFromText(const std::string& text) {
    vxLib::CVorPtr<IVorDataObject> object;
    if (text == "-" || text.size() % 2 != 0 || text.size() > kMaxLineBytes) {
        return object;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto digit = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        const int high = digit(text[i]);
        const int low = digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return object;
        }
        bytes.push_back(uint8_t(high * 16 + low));
    }
    vxLib::CVorPtr<IVorDataObject> loaded;
    loaded.Attach(vxLib::CreateKeyValueCollection());
    vxLib::CVorPtr<IVorPersist> persist;
    vxLib::CVorPtr<vxLib::CMemoryStreamImpl> stream;
    stream.Attach(vxLib::CreateMemoryStream());
    if (!loaded || !stream || !vxLib::QueryInto(loaded.Get(), IID_IVorPersist, persist)) {
        return object;
    }
    stream->GetBuffer().Attach(bytes.data(), uint32_t(bytes.size()));
    const bool ok = persist->Load(stream);
    stream->GetBuffer().Detach();
    if (ok) {
        object = loaded;
    }
    return object;
}

}  // namespace logintest
