// The machine id, its history and the adapter stamp, kept in the lifecycle
// store, and the machine id's copy in the registry.
#include <openssl/rand.h>

#include <new>
#include <vector>

#include "platform/error/LastError.h"
#include "platform/registry/Registry.h"
#include "platform/trace/Trace.h"
#include "service/lifecycle/BVCMaster.h"
#include "service/lifecycle/SystemInfo.h"
#include "vxlib/Source/vxPathExpansion.h"
#include "vxlib/Source/vxRegistry.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("KXSvc");

// Counted in UTF-16 units. It limits the old history that is carried over, not the result, which
// also gets the "~", the old id, the provider and the reason.
constexpr int kMaxKeptHistoryChars = 2048;
constexpr const WCHAR* kNotAvailable = u"N/A";
// Holds a variable, so it has to go through ExpandPath before it is used as a key path.
constexpr const WCHAR* kIdentifiersKey = u"SOFTWARE\\Tolvak\\%PRODUCTISOLATION%\\Identifiers";

// "N/A" in any case, blanks and tabs anywhere ignored.
bool IsNotAvailable(std::u16string_view text) {
    // " n / a" matches, while "NA" and "N/A|N/A" do not. The size is tested first so that the
    // three index reads stay in range.
    std::u16string letters;
    for (const char16_t c : text) {
        if (c != u' ' && c != u'\t') {
            letters += c;
        }
    }
    return letters.size() == 3 && (letters[0] == u'N' || letters[0] == u'n') &&
           letters[1] == u'/' && (letters[2] == u'A' || letters[2] == u'a');
}

bool IsHexDigit(char16_t c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Host-only and NAT adapters of a virtual machine host come and go with its
// software; they say nothing about the machine's own hardware.
bool IsCountedAddress(std::u16string_view item) {
    if (item.empty() || IsNotAvailable(item)) {
        return false;
    }
    // An item that is not exactly twelve hex digits cannot be checked against the range below, so
    // it counts as a real address.
    if (item.size() != 12) {
        return true;
    }
    uint64_t value = 0;
    for (const char16_t c : item) {
        if (!IsHexDigit(c)) {
            return true;
        }
        // Setting bit 0x20 folds letters to lower case: 'B' (0x42) becomes 'b' (0x62) and gives
        // 11. Twelve digits make 48 bits, which fit into the 64-bit value.
        value = value * 16 + uint64_t(c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10);
    }
    // Both ends belong to the excluded range: 005056C00008 is not counted, 005056C00100 is.
    return !(value >= 0x005056C00000ull && value <= 0x005056C000FFull);
}

std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// The items are views into the caller's text, which must outlive them. "A| B" gives "A" and "B",
// "A|" gives "A" and an empty item, and empty text gives one empty item, so the result is never
// empty.
std::vector<std::u16string_view> SplitItems(std::u16string_view text) {
    std::vector<std::u16string_view> items;
    size_t start = 0;
    while (true) {
        const size_t bar = text.find(u'|', start);
        items.push_back(
            TrimBlanks(text.substr(start, bar == std::u16string_view::npos ? bar : bar - start)));
        if (bar == std::u16string_view::npos) {
            return items;
        }
        start = bar + 1;
    }
}

bool SameNoCase(std::u16string_view a, std::u16string_view b) {
    return CompareNoCase(a, b) == 0;
}

// Expects items that are not empty: a leading empty one would get no separator. MergeValue passes
// only such items.
std::u16string Join(const std::vector<std::u16string_view>& items) {
    std::u16string out;
    for (const std::u16string_view item : items) {
        if (!out.empty()) {
            out += u'|';
        }
        out += item;
    }
    return out;
}

HRESULT PublishMid(const CStringW& mid) {
    CStringW keyPath;
    if (!vxLib::ExpandPath(kIdentifiersKey, keyPath)) {
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    }
    {
        // Looks first with query access alone, so an id that is already published, in any case,
        // needs no write access. The block closes this key before the write opens it again.
        vxLib::CRegKey key;
        CStringW current;
        if (key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE) &&
            key.QueryString(u"MID", current) && current.CompareNoCase(mid) == 0) {
            return S_OK;
        }
    }
    // Runs once at first and once more after the keys were prepared. Denied access gets its own
    // code because only that leads to the second try; a failure without an error number becomes
    // E_FAIL, so it cannot pass for success.
    auto write = [&]() -> HRESULT {
        vxLib::CRegKey key;
        if (!key.Create(HKEY_LOCAL_MACHINE, keyPath, KEY_ALL_ACCESS) ||
            !key.SetStringValue(u"MID", mid)) {
            const DWORD error = key.GetLastError();
            return error == ERROR_ACCESS_DENIED ? LIFECYCLE_E_REGISTRY_ACCESS
                                                : (error ? HRESULT_FROM_WIN32(error) : E_FAIL);
        }
        return S_OK;
    };
    HRESULT hr = write();
    if (hr != LIFECYCLE_E_REGISTRY_ACCESS) {
        return hr;
    }
    // Goes from parent to child, so each key exists before the one below it. Results are not
    // checked here, because the final write shows whether the key can now be written.
    for (const WCHAR* path :
         {u"SOFTWARE\\Tolvak", u"SOFTWARE\\Tolvak\\%PRODUCTISOLATION%", kIdentifiersKey}) {
        CStringW expanded;
        if (!vxLib::ExpandPath(path, expanded)) {
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        }
        CBVCMaster::ResetRegistryKeyAccess(expanded);
        vxLib::CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, expanded, KEY_ALL_ACCESS);
        key.Close();
        CBVCMaster::ResetRegistryKeyAccess(expanded);
    }
    return write();
}

}  // namespace

HRESULT CAdaptersFactProvider::GetValue(CStringW& value) {
    CStringW addresses;
    const HRESULT hr = bvtSystemInfo::FormatAdapterAddresses(addresses, false);
    if (hr == E_OUTOFMEMORY) {
        return hr;
    }
    // Apart from lack of memory, a failed query counts as "no adapters known". MergeValue takes
    // "N/A" as no evidence either way, so the stored stamp survives it.
    value = FAILED(hr) || addresses.IsEmpty() ? CStringW(kNotAvailable) : addresses;
    return S_OK;
}

HRESULT CAdaptersFactProvider::MergeValue(const CStringW& current, const CStringW& stored,
                                          CStringW& merged) {
    // The caller tests merged for empty to learn whether anything was added. It is cleared before
    // the inputs are read, so it must not be the same object as current or stored.
    merged.Empty();
    if (IsNotAvailable(current.Str())) {
        return S_OK;
    }
    try {
        const std::vector<std::u16string_view> storedItems = SplitItems(stored.Str());
        auto inStored = [&](std::u16string_view item) {
            for (const std::u16string_view s : storedItems) {
                if (SameNoCase(s, item)) {
                    return true;
                }
            }
            return false;
        };
        bool currentHasAddresses = false;
        bool shared = false;
        std::vector<std::u16string_view> added;
        for (const std::u16string_view item : SplitItems(current.Str())) {
            if (item.empty()) {
                break;
            }
            // A new adapter is added whether it is counted or not, but only a counted one can
            // prove that both lists come from the same machine.
            const bool counted = IsCountedAddress(item);
            currentHasAddresses = currentHasAddresses || counted;
            if (!inStored(item)) {
                added.push_back(item);
            } else if (counted) {
                shared = true;
            }
        }
        bool storedHasAddresses = false;
        std::vector<std::u16string_view> kept;
        for (const std::u16string_view item : storedItems) {
            storedHasAddresses = storedHasAddresses || IsCountedAddress(item);
            if (!item.empty() && !IsNotAvailable(item)) {
                kept.push_back(item);
            }
        }
        // Take A, B and C as counted addresses. Stored "A|B" with current "B|C" shares B and
        // merges to "A|B|C"; stored "A" with current "C" shares none and gives 1. Stored "N/A" has
        // no counted address, so current "A" simply gives "A".
        if (currentHasAddresses && storedHasAddresses && !shared) {
            return 1;
        }
        if (!added.empty()) {
            std::u16string out = Join(kept);
            if (!out.empty()) {
                out += u'|';
            }
            out += Join(added);
            merged = std::move(out);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Running out of memory in the string and vector work is turned into a result code, as the
        // caller handles only HRESULTs.
        return E_OUTOFMEMORY;
    } catch (const CResultException&) {
        return E_OUTOFMEMORY;
    }
}

namespace lifecycle {

// With old id "ID1", old history "P|MID", provider "Adapters" and reason "StampV" the result is
// "P|MID|ID1|Adapters|StampV". With an empty store and reason "MID" it is "Adapters|MID".
CStringW BuildMidHistory(const CStringW& oldValue, const CStringW& oldXRef,
                         const WCHAR* providerName, const WCHAR* reason) {
    std::u16string history;
    std::u16string_view kept = oldXRef.Str();
    if (kept.size() > size_t(kMaxKeptHistoryChars)) {
        // Entries are appended at the end, so cutting at the front drops the oldest. Of 2050
        // characters the first 2 go, and the cut may fall inside an entry.
        kept.remove_prefix(kept.size() - size_t(kMaxKeptHistoryChars));
        history += u'~';
    }
    if (!kept.empty()) {
        history += kept;
        history += u'|';
    }
    if (!oldValue.IsEmpty()) {
        history += oldValue.Str();
        history += u'|';
    }
    history += providerName;
    history += u'|';
    history += reason;
    return CStringW(std::move(history));
}

HRESULT NewMachineId(CStringW& id) {
    uint8_t bytes[16];
    // RAND_bytes reports success with 1 only. On failure id keeps its old value.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        return E_FAIL;
    }
    // A random (version 4, variant 1) id.
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
    // Keeps six random bits and sets the top two to 10, so the fourth group starts with 8, 9, A or
    // B: 0xFF becomes 0xBF.
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
    static const char16_t* digits = u"0123456789ABCDEF";
    std::u16string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += u'-';
        }
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    id = std::move(text);
    return S_OK;
}

}  // namespace lifecycle

HRESULT CBVCMaster::ResetRegistryKeyAccess(const CStringW&) {
    // The settings store keeps one rule table for every key below the machine
    // root: there is no per-key permission to reset.
    return S_OK;
}

// Checks the stored id and stamp, replaces what is incomplete or out of date, and can publish the
// id. No path releases the file mutex taken here: it stays held until the caller calls
// ReleaseFileMutex or destroys the store.
HRESULT CBVCMaster::GetMachineIdentifiers(IBVCFactProvider& provider, const WCHAR* providerName,
                                          HRESULT valueResult, const CStringW& value,
                                          CBVCGlobal& store, bool publish, HRESULT& publishResult) {
    // 1 means that publishing was not tried, which the caller can tell from S_OK and from a
    // failure. It stays so on every early return.
    publishResult = 1;
    HRESULT hr = store.AcquireFileMutex();
    if (SUCCEEDED(hr)) {
        hr = store.ReadStamp();
    }
    if (FAILED(hr)) {
        return hr;
    }
    const WCHAR* reason = nullptr;
    bool renewStamp = false;
    CStringW merged;
    // The order matters: the id pair is judged before the stamp, which is meaningless without an
    // id. A reason leads to a new id; renewStamp alone keeps the id and records the stamp again. A
    // stamp with both parts missing is just renewed, one with a single part missing costs the id.
    if (store.MidValue().IsEmpty() && store.MidXRef().IsEmpty()) {
        reason = u"MID";
    } else if (store.MidValue().IsEmpty()) {
        reason = u"MIDV";
    } else if (store.MidXRef().IsEmpty()) {
        reason = u"MIDX";
    } else if (store.StampValue().IsEmpty() && store.StampXRef().IsEmpty()) {
        renewStamp = true;
    } else if (store.StampValue().IsEmpty()) {
        reason = u"StampV";
    } else if (store.StampXRef().IsEmpty()) {
        reason = u"StampX";
    } else if (store.StampXRef().CompareNoCase(store.MidValue()) != 0) {
        renewStamp = true;
    } else {
        // A failed value or merge changes nothing in this branch and is not returned. Result 1
        // renews the stamp under the same id.
        const HRESULT mergeResult = FAILED(valueResult)
                                        ? valueResult
                                        : provider.MergeValue(value, store.StampValue(), merged);
        renewStamp = mergeResult == 1;
    }
    // A new id always needs a new stamp, because the stamp's cross reference has to name the
    // current id.
    renewStamp = renewStamp || reason != nullptr;

    // merged is filled only in the last branch above, where there is no reason, so this write and
    // the new id exclude each other.
    if (!merged.IsEmpty()) {
        hr = store.SetStamp(merged, store.MidValue());
        if (SUCCEEDED(hr)) {
            hr = store.WriteStamp();
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (reason) {
        CStringW id;
        hr = lifecycle::NewMachineId(id);
        if (SUCCEEDED(hr)) {
            // Built before SetMid, which replaces the old id and history it is made from.
            const CStringW history =
                lifecycle::BuildMidHistory(store.MidValue(), store.MidXRef(), providerName, reason);
            hr = store.SetMid(id, history);
        }
        if (SUCCEEDED(hr)) {
            hr = store.WriteStamp();
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    if (renewStamp) {
        // The value is needed only from here on, so its failure is returned only now; a new id has
        // already been written by then.
        if (FAILED(valueResult)) {
            return valueResult;
        }
        hr = store.SetStamp(value, store.MidValue());
        if (SUCCEEDED(hr)) {
            hr = store.WriteStamp();
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    // A failed publication is traced and handed back in publishResult, while the method still
    // succeeds because the store itself is up to date.
    if (publish) {
        publishResult = PublishMid(store.MidValue());
        if (FAILED(publishResult)) {
            TraceError(kTrace, u"machine id not published: 0x%08X", uint32_t(publishResult));
        }
    }
    return S_OK;
}
