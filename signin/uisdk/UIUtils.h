// The UI utilities that the sign-in plug-in, the user-session plug-in and the
// browser sub-process compile in: copying the values of one data object into
// another, the install folder, and the process's application id.
#pragma once

#include <string>

#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

namespace ui::utils {

// Copies the value under key from source into destination, by its type; a
// child collection is shared, not copied. Failures are traced and skipped.
void CopyDataValue(DWORD key, IVorDataObject* destination, IVorDataObject* source);
// Every value of source, overwriting keys destination already has.
void CopyDataCollection(IVorDataObject* destination, IVorDataObject* source);
// The install folder into buffer; size in characters, in and out (the size
// needed, terminator included, when the buffer is too small). True when copied.
bool GetInstallFolder(WCHAR* buffer, DWORD* size);
// 0 when %APPID% expands to a non-empty text, else E_FAIL.
HRESULT ExpandAppId(std::u16string& out);
// This system has no per-process application id to set: 0 for an id, E_POINTER
// for none.
HRESULT SetAppUserModelId(const WCHAR* id);
HRESULT SetProcessAppUserModelId();

}  // namespace ui::utils

#pragma GCC visibility pop
