/*
 * Finds the product's language in three steps: it expands %MUIDIR%, asks for that folder's
 * language identifier and looks the identifier up in a fixed table of codes.
 * GetProductLanguageCode runs the whole chain and passes on the first failure, leaving its output
 * untouched. The folder step goes through a process-wide atomic function pointer; while that is
 * null, the folder's own name is read as a decimal number.
 */
#include "service/lifecycle/ProductInfo.h"

#include <atomic>
#include <iterator>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace bvtProductInfo {
namespace {

struct LanguageRow {
    uint16_t id;
    const WCHAR* code;
};

// The product's own codes, not ISO ones; row 1 answers only identifier 0.
constexpr LanguageRow kLanguages[] = {
    {0x0000, u"EN"}, {0x0401, u"AR"}, {0x0404, u"CH"}, {0x0405, u"CZ"}, {0x0406, u"DK"},
    {0x0407, u"GE"}, {0x0408, u"GK"}, {0x040B, u"SF"}, {0x040C, u"FR"}, {0x040D, u"HE"},
    {0x040E, u"HU"}, {0x0410, u"IT"}, {0x0411, u"JP"}, {0x0412, u"KN"}, {0x0413, u"NL"},
    {0x0414, u"NO"}, {0x0415, u"PL"}, {0x0416, u"BR"}, {0x0418, u"RM"}, {0x0419, u"RU"},
    {0x041B, u"SK"}, {0x041D, u"SW"}, {0x041E, u"TH"}, {0x041F, u"TK"}, {0x0804, u"CS"},
    {0x0807, u"GE"}, {0x080C, u"FR"}, {0x0813, u"NL"}, {0x0814, u"NO"}, {0x0816, u"PO"},
    {0x081D, u"SW"}, {0x0C04, u"CH"}, {0x0C07, u"GE"}, {0x0C0A, u"ES"}, {0x0C0C, u"FR"},
    {0x1007, u"GE"}, {0x100C, u"FR"}, {0x1407, u"GE"}, {0x140C, u"FR"},
};

// Takes the last path component: a folder ending in "\1031\" loses the trailing backslash, then
// everything up to the last one left, and gives 1031, which is 0x0407. languageId is written only
// on success.
bool DefaultFolderLanguage(const CStringW& folder, uint32_t& languageId) {
    std::u16string_view name = folder.Str();
    while (!name.empty() && name.back() == u'\\') {
        name.remove_suffix(1);
    }
    const size_t slash = name.rfind(u'\\');
    if (slash != std::u16string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // Five digits are enough for 65535 and keep the sum below well within 32 bits; 99999 passes
    // here and fails the range check.
    if (name.empty() || name.size() > 5) {
        return false;
    }
    uint32_t id = 0;
    for (const char16_t c : name) {
        if (c < u'0' || c > u'9') {
            return false;
        }
        id = id * 10 + uint32_t(c - u'0');
    }
    if (id > 0xFFFF) {
        return false;
    }
    languageId = id;
    return true;
}

std::atomic<FolderLanguageQuery> g_query{nullptr};

}  // namespace

void SetFolderLanguageQuery(FolderLanguageQuery query) {
    g_query = query;
}

bool GetFolderLanguageId(const CStringW& folder, uint32_t& languageId) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // replaces it in between.
    const FolderLanguageQuery query = g_query.load();
    return query ? query(folder, languageId) : DefaultFolderLanguage(folder, languageId);
}

HRESULT GetUILanguageId(uint16_t& languageId) {
    CStringW folder;
    try {
        if (!vxLib::ExpandPath(u"%MUIDIR%", folder)) {
            return LIFECYCLE_E_MUIDIR_UNEXPANDED;
        }
    } catch (const CResultException&) {
        return LIFECYCLE_E_MUIDIR_UNEXPANDED;
    }
    uint32_t id = 0;
    if (!GetFolderLanguageId(folder, id)) {
        return LIFECYCLE_E_FOLDER_LANGUAGE;
    }
    // Matters only for a replacement query, since the default has already refused anything above
    // 0xFFFF: 0x10407 would become 0x0407.
    languageId = uint16_t(id & 0xFFFF);
    return S_OK;
}

const WCHAR* LanguageCodeFromId(uint16_t languageId) {
    for (auto row = std::rbegin(kLanguages); row != std::rend(kLanguages); ++row) {
        if (row->id == languageId) {
            return row->code;
        }
    }
    return kLanguages[0].code;
}

HRESULT GetProductLanguageCode(const WCHAR*& code) {
    uint16_t id = 0;
    const HRESULT hr = GetUILanguageId(id);
    if (FAILED(hr)) {
        return hr;
    }
    code = LanguageCodeFromId(id);
    return S_OK;
}

}  // namespace bvtProductInfo
