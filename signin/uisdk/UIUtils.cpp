/*
 * Moves values from one data object to another by their stored type, and resolves two path
 * variables into an install folder and an application id. The collection copy walks the source's
 * keys by index and hands each one to the single-value copy, which reads the type tag and picks
 * the matching getter and setter. The copies return nothing, so a caller cannot tell from the call
 * that a key was left out. Nothing is kept between calls: results live in the caller's objects and
 * buffers.
 */
#include "signin/uisdk/UIUtils.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/oleaut/OleAuto.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace ui::utils {
namespace {

const TraceSource kTrace = RegisterTraceSource("uiUtils");

// Reads into a zeroed value and writes what was read (or the zero).
template <class T, class Get, class Set>
void CopyAs(Get get, Set set) {
    // Neither call's result is looked at, so the value must start zeroed: a getter that leaves it
    // alone then yields 0 or false, not leftover stack bytes.
    T value{};
    get(&value);
    set(value);
}

}  // namespace

void CopyDataValue(DWORD key, IVorDataObject* destination, IVorDataObject* source) {
    if (!destination || !source) {
        TraceError(kTrace, u"CopyDataValue: no collection");
        return;
    }
    const BYTE type = source->GetType(key);
    const DWORD size = source->GetSize(key);
    switch (type) {
        case VorTypeBool:
            CopyAs<bool>([&](bool* v) { source->GetBool(key, v); },
                         [&](bool v) { destination->SetBool(key, v); });
            return;
        case VorTypeInt8:
            CopyAs<int8_t>([&](int8_t* v) { source->GetInt8(key, v); },
                           [&](int8_t v) { destination->SetInt8(key, v); });
            return;
        case VorTypeUInt8:
            CopyAs<uint8_t>([&](uint8_t* v) { source->GetUInt8(key, v); },
                            [&](uint8_t v) { destination->SetUInt8(key, v); });
            return;
        case VorTypeInt16:
            CopyAs<int16_t>([&](int16_t* v) { source->GetInt16(key, v); },
                            [&](int16_t v) { destination->SetInt16(key, v); });
            return;
        case VorTypeUInt16:
            CopyAs<uint16_t>([&](uint16_t* v) { source->GetUInt16(key, v); },
                             [&](uint16_t v) { destination->SetUInt16(key, v); });
            return;
        case VorTypeInt32:
            CopyAs<int32_t>([&](int32_t* v) { source->GetInt32(key, v); },
                            [&](int32_t v) { destination->SetInt32(key, v); });
            return;
        case VorTypeUInt32:
            CopyAs<uint32_t>([&](uint32_t* v) { source->GetUInt32(key, v); },
                             [&](uint32_t v) { destination->SetUInt32(key, v); });
            return;
        case VorTypeInt64:
            CopyAs<int64_t>([&](int64_t* v) { source->GetInt64(key, v); },
                            [&](int64_t v) { destination->SetInt64(key, v); });
            return;
        case VorTypeUInt64:
            CopyAs<uint64_t>([&](uint64_t* v) { source->GetUInt64(key, v); },
                             [&](uint64_t v) { destination->SetUInt64(key, v); });
            return;
        case VorTypeDouble:
            CopyAs<double>([&](double* v) { source->GetDouble(key, v); },
                           [&](double v) { destination->SetDouble(key, v); });
            return;
        case VorTypeGuid:
            // The setter gets the address of the lambda's own parameter, which is valid only until
            // the lambda returns. The same goes for the 16-byte block below.
            CopyAs<GUID>([&](GUID* v) { source->GetGuid(key, v); },
                         [&](GUID v) { destination->SetGuid(key, &v); });
            return;
        case VorTypeBlock16:
            CopyAs<VorBlock16>([&](VorBlock16* v) { source->GetBlock16(key, v); },
                               [&](VorBlock16 v) { destination->SetBlock16(key, &v); });
            return;
        case VorTypeStringA:
        case VorTypeStringW:
        case VorTypeBinary:
            try {
                // Two spare zero bytes keep the buffer non-empty at size 0 and leave a terminator
                // after the text. The size is widened before the addition so that a DWORD near its
                // maximum does not wrap on a 64-bit build.
                std::vector<uint8_t> bytes(size_t(size) + 2, 0);
                if (type == VorTypeBinary) {
                    source->GetBinary(key, bytes.data(), size);
                    destination->SetBinary(key, size ? bytes.data() : nullptr, size);
                } else if (type == VorTypeStringA) {
                    source->GetStringA(key, reinterpret_cast<char*>(bytes.data()), size);
                    destination->SetStringA(key, reinterpret_cast<const char*>(bytes.data()));
                } else {
                    // The size counts bytes, so 14 bytes give 14 / 2 + 1 = 8 characters, and the
                    // getter is told 16 bytes. A separate WCHAR vector also gives the text its
                    // proper alignment.
                    std::vector<WCHAR> text(size_t(size) / 2 + 1, 0);
                    source->GetStringW(key, text.data(), DWORD(text.size() * 2));
                    // Forces a terminator even if the getter filled the whole buffer.
                    text.back() = 0;
                    destination->SetStringW(key, text.data());
                }
            } catch (const std::bad_alloc&) {
                // The exception stops here, so a collection copy goes on with the next key.
                TraceError(kTrace, u"CopyDataValue: out of memory for key %lu", key);
            }
            return;
        case VorTypeVariant: {
            VARIANT value;
            VariantInit(&value);
            // Preset to Null, so a getter that writes nothing makes the destination receive a Null
            // variant instead of an empty one.
            value.vt = VT_NULL;
            source->GetVariant(key, &value);
            destination->SetVariant(key, &value);
            // Frees whatever string or object the local variant holds, so it has to come after the
            // destination was given the value.
            VariantClear(&value);
            return;
        }
        case VorTypeObject: {
            IVorBase* child = nullptr;
            source->GetObject(key, &child);
            destination->SetObject(key, child);
            if (child) {
                // Drops the reference that GetObject handed out; without it each copied child
                // would leak one.
                child->Release();
            }
            return;
        }
        default:
            TraceError(kTrace, u"CopyDataValue: key %lu has unknown type %u", key, unsigned(type));
            return;
    }
}

void CopyDataCollection(IVorDataObject* destination, IVorDataObject* source) {
    if (!destination || !source) {
        TraceError(kTrace, u"CopyDataCollection: no collection");
        return;
    }
    // The count is read once, so the source must not gain or lose keys during the walk. An index
    // that yields no key is skipped, and an empty source leaves the destination as it was.
    const DWORD count = source->GetCount();
    for (DWORD index = 0; index < count; ++index) {
        DWORD key = 0;
        if (source->GetKeyAt(index, &key)) {
            CopyDataValue(key, destination, source);
        }
    }
}

bool GetInstallFolder(WCHAR* buffer, DWORD* size) {
    if (!buffer || !size) {
        return false;
    }
    CStringW folder;
    if (!vxLib::ExpandPath(u"%INSTALLDIR%", folder) || folder.GetLength() == 0) {
        TraceError(kTrace, u"GetInstallFolder: %%INSTALLDIR%% does not expand");
        return false;
    }
    // A folder of 10 characters needs 11. With a size of 10 the call fails and sets size to 11, so
    // the caller can allocate and ask again; when the variable does not expand, size stays
    // untouched.
    const DWORD needed = DWORD(folder.GetLength()) + 1;
    if (*size < needed) {
        *size = needed;
        return false;
    }
    std::memcpy(buffer, folder.GetString(), needed * sizeof(WCHAR));
    *size = needed;
    return true;
}

HRESULT ExpandAppId(std::u16string& out) {
    CStringW expanded;
    if (!vxLib::ExpandPath(u"%APPID%", expanded) || expanded.GetLength() == 0) {
        out.clear();
        return E_FAIL;
    }
    out.assign(expanded.GetString(), size_t(expanded.GetLength()));
    return S_OK;
}

HRESULT SetAppUserModelId(const WCHAR* id) {
    if (!id) {
        TraceError(kTrace, u"SetAppUserModelId: no id");
        return E_POINTER;
    }
    return S_OK;
}

HRESULT SetProcessAppUserModelId() {
    std::u16string id;
    const HRESULT hr = ExpandAppId(id);
    if (FAILED(hr)) {
        TraceError(kTrace, u"SetProcessAppUserModelId: %%APPID%% does not expand");
        return hr;
    }
    // c_str() is never null, so the E_POINTER branch cannot be reached from here.
    return SetAppUserModelId(id.c_str());
}

}  // namespace ui::utils
