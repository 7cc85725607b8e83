/*
 * Recognises, builds and takes apart paths that end in a colon and a GUID, and finds free names
 * for conflict copies. Most functions only search the text for its last colon and last backslash
 * and keep no state. MakeUniqueServerPath changes the record it is given, and ConflictCopyPath and
 * MovedWithItsFolder also ask the disk.
 */
#include "service/fileops/UniquePath.h"

#include <new>
#include <random>

#include "platform/text/CaseMap.h"
#include "platform/trace/Trace.h"
#include "platform/types/Guid.h"
#include "platform/types/HResult.h"
#include "service/backend/BackendUtils.h"
#include "service/fileops/FileFolderInfo.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("PathModifier");

GUID NewRandomGuid() {
    std::random_device source;
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof(bytes); i += 4) {
        const uint32_t value = source();
        for (size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<uint8_t>(value >> (8 * k));
        }
    }
    // The other bits stay random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in the next line,
    // which leaves 122 random bits.
    bytes[7] = static_cast<uint8_t>((bytes[7] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant
    return GuidFromBytes(bytes);
}

}  // namespace

bool IsUniquePath(const std::u16string& path) {
    return path.size() > 2 && path.find(u':', 2) != std::u16string::npos;
}

std::u16string WithoutUniqueSuffix(const std::u16string& path) {
    return IsUniquePath(path) ? path.substr(0, path.find_last_of(u':')) : path;
}

int32_t MakeUniqueServerPath(CFileFolderInfo& change) {
    try {
        // A second call for the same change thus leaves its first GUID in place instead of
        // appending another.
        if (IsUniquePath(change.GetPath())) {
            return S_OK;
        }
        CFileFolderInfo::ServiceItem item = change.GetServiceItem();
        item.set_path(item.path() + ":" + GuidToStringA(NewRandomGuid()));
        change.SetServiceItem(item);
        return S_OK;
    } catch (const std::bad_alloc&) {
        TraceError(kTrace, u"out of memory making a unique path");
        return E_OUTOFMEMORY;
    }
}

int32_t GetParentOfUniquePath(const std::u16string& path, std::u16string& parent) {
    const size_t last = path.find_last_of(u'\\');
    // A backslash at index 0 is refused as well, since the parent would be empty. The parent of
    // "C:\a.txt" is "C:", without a backslash.
    if (last == std::u16string::npos || last == 0) {
        return E_INVALIDARG;
    }
    parent = path.substr(0, last);
    return S_OK;
}

int32_t GetNameOfUniquePath(const std::u16string& path, std::u16string& name) {
    const size_t slash = path.find_last_of(u'\\');
    const size_t colon = path.find_last_of(u':');
    if (slash == std::u16string::npos || slash + 1 == path.size() ||
        colon == std::u16string::npos) {
        return E_INVALIDARG;
    }
    // The last colon is the drive's or lies before the last backslash, so there is no suffix to
    // cut. Otherwise, in "C:\S\a.txt:{GUID}", the backslash is at 4 and the colon at 10, which
    // gives five characters from index 5: "a.txt".
    if (colon == 1 || colon < slash) {
        name = path.substr(slash + 1);
        return S_OK;
    }
    name = path.substr(slash + 1, colon - slash - 1);
    return S_OK;
}

std::u16string ConflictCopyPath(const std::u16string& fullPath) {
    const size_t slash = fullPath.find_last_of(u'\\');
    const size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
    const size_t dot = fullPath.find_last_of(u'.');
    // A dot that opens the name starts no extension: ".profile" becomes ".profile (conflict
    // copy)".
    const bool hasExtension = dot != std::u16string::npos && dot > nameStart;
    const std::u16string stem = hasExtension ? fullPath.substr(0, dot) : fullPath;
    const std::u16string extension = hasExtension ? fullPath.substr(dot) : std::u16string();
    for (int number = 1;; ++number) {
        const std::u16string suffix =
            number == 1 ? u" (conflict copy)"
                        : u" (conflict copy " + Utf8ToWide(std::to_string(number)) + u")";
        const std::u16string candidate = stem + suffix + extension;
        if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) {
            return candidate;
        }
    }
}

bool MovedWithItsFolder(const std::u16string& path, const std::u16string& rowPath) {
    // A change of letter case alone is no move. The disk is asked last, once the text comparisons
    // have passed.
    return !rowPath.empty() && !EqualsNoCase(rowPath, path) &&
           EqualsNoCase(LastPathComponent(rowPath), LastPathComponent(path)) && FileExists(rowPath);
}
