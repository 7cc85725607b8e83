// The runtime's file-version reader: the version text of a module of this
// system, read from the file (its ".vxversion" section, see
// vxlib/Include/ModuleVersion.h), never by loading it.
#pragma once

#include <string>

#include "platform/types/HResult.h"

namespace vxLib {

// The longest version text the reader takes, in bytes.
inline constexpr size_t kMaxFileVersionChars = 63;

// S_OK with the version text. A file that cannot be opened gives its Windows
// error (HRESULT_FROM_WIN32); a file that is no module of this machine, or
// whose version section is missing, empty, too long or not plain text, gives
// HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT). version is emptied on failure.
HRESULT GetFileVersionText(const WCHAR* path, std::u16string& version);

}  // namespace vxLib
