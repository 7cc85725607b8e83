// The lifecycle service's registration answer over hostile bytes: nothing may
// crash, and a time is taken only from a root's "created" child.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/lifecycle/LifecycleReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string time = u"unchanged";
    const HRESULT hr = ParseCreationTime(reinterpret_cast<const char*>(data), size, time);
    if (hr != S_OK && (hr != LIFECYCLE_E_NO_CREATION_TIME || time != u"unchanged")) {
        std::abort();
    }
    return 0;
}
