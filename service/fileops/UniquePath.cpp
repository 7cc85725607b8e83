#include "service/fileops/UniquePath.h"

#include "platform/types/HResult.h"

int32_t GetParentOfUniquePath(const std::u16string& path, std::u16string& parent) {
    const size_t last = path.find_last_of(u'\\');
    if (last == std::u16string::npos || last == 0) {
        return E_INVALIDARG;
    }
    parent = path.substr(0, last);
    return S_OK;
}
