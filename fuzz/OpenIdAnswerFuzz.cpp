// The OpenID answer's form and the association's key-value text over hostile
// bytes: nothing may crash, a form that parses gives UTF-16 names and values,
// and a signature made of anything never verifies under a fixed key.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/text/Utf.h"
#include "signin/KXOpenIDClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2) {
        text += char16_t(data[i] | data[i + 1] << 8);
    }
    std::map<std::u16string, std::u16string> values;
    if (KXOpenIDClient::ParseFormResponse(text, values)) {
        for (const auto& [name, value] : values) {
            if (!IsValidUtf16(name) || !IsValidUtf16(value)) {
                std::abort();
            }
        }
        const auto sig = values.find(u"openid.sig");
        if (sig != values.end() &&
            KXOpenIDClient::VerifySignature(u"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", text,
                                            sig->second)) {
            std::abort();
        }
    }
    values.clear();
    KXOpenIDClient::ParseKeyValueResponse(text, values);
    return 0;
}
