// The installed product's language as the product's own two-letter code, from
// the language of the localized-resource folder %MUIDIR%.
#pragma once

#include <cstdint>

#include "platform/text/CString.h"
#include "platform/types/HResult.h"

inline constexpr HRESULT LIFECYCLE_E_MUIDIR_UNEXPANDED = HRESULT(0x80047735u);
inline constexpr HRESULT LIFECYCLE_E_FOLDER_LANGUAGE = HRESULT(0x80047704u);

namespace bvtProductInfo {

// The runtime's folder-language query: true with the folder's Windows
// language identifier. Null restores the default, which reads a folder named
// by its decimal identifier ("1031").
using FolderLanguageQuery = bool (*)(const CStringW& folder, uint32_t& languageId);
void SetFolderLanguageQuery(FolderLanguageQuery query);
bool GetFolderLanguageId(const CStringW& folder, uint32_t& languageId);

HRESULT GetUILanguageId(uint16_t& languageId);
// Never fails: an identifier the table does not list gives "EN".
const WCHAR* LanguageCodeFromId(uint16_t languageId);
HRESULT GetProductLanguageCode(const WCHAR*& code);

}  // namespace bvtProductInfo
