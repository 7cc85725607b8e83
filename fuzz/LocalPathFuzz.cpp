// Server paths made local below a sync folder, and web addresses handed to
// the opener, from hostile text: a local path never leaves its base, and an
// opened address is always one http or https argument.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "include/PathUtils.h"
#include "include/TarvoUtilsFiles.h"
#include "platform/registry/RegistryTestSupport.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool HasNoBreakingCharacter(const std::u16string& text) {
    for (const char16_t c : text) {
        if (c <= u' ' || c >= 0x7F || c == u'"' || c == u'\\') {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty store of its own: no browser is registered, so every address
    // that passes goes to the recording opener.
    static vxreg::CRegistryTestStore registry;
    static std::vector<std::u16string> opened;
    static const bool ready = [] {
        NS_TARVO_UTILS::SetUrlOpener([](const std::u16string& url) {
            opened.push_back(url);
            return true;
        });
        return true;
    }();
    (void)ready;

    // The bytes as UTF-16LE units.
    std::u16string text(size / 2, u'\0');
    if (!text.empty()) {
        std::memcpy(text.data(), data, text.size() * 2);
    }

    const std::u16string base = u"C:\\Sync";
    for (const bool trailing : {false, true}) {
        std::u16string local;
        if (!NS_TARVO_UTILS::MakeLocalPath(local, text.c_str(), base.c_str(), trailing)) {
            Check(local.empty());
            continue;
        }
        Check(local.compare(0, base.size(), base) == 0);
        Check(local.size() == base.size() || local[base.size()] == u'\\');
        Check(HasNoDotSegments(CStringW(local.substr(base.size()))));
    }

    opened.clear();
    const bool ok = NS_TARVO_UTILS::GoToURL(text.c_str());
    Check(ok == !opened.empty());
    if (ok) {
        Check(opened.size() == 1);
        const std::u16string& url = opened.front();
        Check(url.rfind(u"http://", 0) == 0 || url.rfind(u"https://", 0) == 0);
        Check(url.size() < 2084 && HasNoBreakingCharacter(url));
    }
    return 0;
}
