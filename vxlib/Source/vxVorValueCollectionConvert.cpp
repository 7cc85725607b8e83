// Helpers that read and write texts and binary values of any collection into
// strings and memory buffers.
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxVorValueCollection.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorValueCollectionConvert";
constexpr const char* kUnit = "vxVorValueCollectionConvert";
}  // namespace

// The text is built in a local string and moved into out as the last step, so out keeps its former
// content whenever false is returned.
bool ReadStringA(IVorValueCollection* collection, DWORD key, std::string& out) {
    if (!collection) {
        VX_TRACE_ERROR(kUnit, "ReadStringA: no collection");
        return false;
    }
    CErrorInfo error;
    try {
        // A UTF-16 unit takes up to three bytes in the ANSI code page (UTF-8).
        DWORD size = collection->GetSize(key);
        // The size of a wide value includes its terminator: "ab" gives 6 bytes, so the buffer
        // becomes (6 / 2 - 1) * 3 + 1 = 7. Without the check for at least 2 the subtraction would
        // wrap around for an absent or empty value.
        if (collection->GetType(key) == VorTypeStringW && size >= 2) {
            size = (size / 2 - 1) * 3 + 1;
        }
        // A size of 0 still gets one character, which leaves room for a terminator.
        std::string text(size ? size : 1, '\0');
        if (!collection->GetStringA(key, text.data(), DWORD(text.size()))) {
            return false;
        }
        // The buffer can be larger than the converted text, so the string is cut at the first
        // null. Text behind an embedded null is dropped.
        text.resize(std::strlen(text.c_str()));
        out = std::move(text);
        return true;
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

bool ReadStringW(IVorValueCollection* collection, DWORD key, std::u16string& out) {
    if (!collection) {
        VX_TRACE_ERROR(kUnit, "ReadStringW: no collection");
        return false;
    }
    CErrorInfo error;
    try {
        // GetSize counts bytes: for an ANSI value each byte may become one
        // UTF-16 unit, so the buffer holds size units in every case.
        DWORD size = collection->GetSize(key);
        if (collection->GetType(key) == VorTypeStringW) {
            size /= 2;
        }
        std::u16string text(size ? size : 1, u'\0');
        // The capacity is passed in bytes, hence twice the number of units.
        if (!collection->GetStringW(key, text.data(), DWORD(text.size() * 2))) {
            return false;
        }
        // Building a view from the bare pointer finds the first null, as strlen does in the narrow
        // reader.
        text.resize(std::u16string_view(text.c_str()).size());
        out = std::move(text);
        return true;
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

// Unlike the string readers, this one allocates out before it fetches the value, so a false result
// can come with out already changed.
bool ReadBinary(IVorValueCollection* collection, DWORD key, CMemoryBuffer& out) {
    if (!collection) {
        VX_TRACE_ERROR(kUnit, "ReadBinary: no collection");
        return false;
    }
    DWORD size = collection->GetSize(key);
    if (!out.AllocateNew(size)) {
        VX_TRACE_ERROR(kUnit, "ReadBinary: allocation failed");
        return false;
    }
    // An empty value still needs a buffer to be handed to GetBinary.
    uint8_t spare = 0;
    void* buffer = size ? out.GetData() : &spare;
    // For a size of 0 the call gets the one spare byte and a capacity of 1.
    return collection->GetBinary(key, buffer, size ? size : 1);
}

bool WriteBinary(IVorValueCollection* collection, DWORD key, const CMemoryBuffer& value) {
    if (!collection) {
        return false;
    }
    // An empty buffer is stored as a null pointer with size 0.
    return collection->SetBinary(key, value.GetSize() ? value.GetData() : nullptr, value.GetSize());
}

// The collection receives a pointer without a length, so text after an embedded null is not
// stored.
bool WriteStringA(IVorValueCollection* collection, DWORD key, const std::string& value) {
    return collection && collection->SetStringA(key, value.c_str());
}

bool WriteStringW(IVorValueCollection* collection, DWORD key, const std::u16string& value) {
    return collection && collection->SetStringW(key, value.c_str());
}

// The null check and the sizing are left to the std::string overload. This try block is there for
// the assignment to out, which happens after that call has returned.
bool ReadStringA(IVorValueCollection* collection, DWORD key, CStringA& out) {
    CErrorInfo error;
    try {
        std::string text;
        if (!ReadStringA(collection, key, text)) {
            return false;
        }
        out = text;
        return true;
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

bool ReadStringW(IVorValueCollection* collection, DWORD key, CStringW& out) {
    CErrorInfo error;
    try {
        std::u16string text;
        if (!ReadStringW(collection, key, text)) {
            return false;
        }
        out = text;
        return true;
    }
    VX_CATCH_INTO(error, kSource)
    return false;
}

bool WriteStringA(IVorValueCollection* collection, DWORD key, const CStringA& value) {
    return collection && collection->SetStringA(key, value.GetString());
}

bool WriteStringW(IVorValueCollection* collection, DWORD key, const CStringW& value) {
    return collection && collection->SetStringW(key, value.GetString());
}

}  // namespace vxLib
