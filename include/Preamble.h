// The preamble's stateless helpers: the one table from the scheme's result
// codes to HRESULTs, the caller address of failure reports and the
// %PRODUCTISOLATION% token.
#pragma once

#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

// The scheme's code (or the settings manager's) as an HRESULT; codes missing
// from the table give E_FAIL.
HRESULT FactoryResultToHResult(HRESULT schemeCode);

// Stores into out (when not null) the code address this call returns to, a
// point inside the calling function.
void GetCallerAddress(void** out);

inline constexpr HRESULT VXCLIENT_E_NOSILO = HRESULT(0x80047726u);

// out = text with its first "%PRODUCTISOLATION%" replaced by isolation.
// E_INVALIDARG for a null text or isolation, E_OUTOFMEMORY, else 0.
HRESULT ExpandIsolationToken(const WCHAR* text, const WCHAR* isolation, std::u16string& out);

// The same with the runtime's isolation silo; VXCLIENT_E_NOSILO without one.
HRESULT ExpandProductIsolationPath(const WCHAR* text, std::u16string& out);

// Probes of the settings manager: signals its terminate event; whether its
// pipe answers; whether vxSet.dll is in the runtime folder.
bool SignalSettingsManagerTerminate();
bool IsSettingsManagerRunning();
bool IsSettingsModulePresent();

#pragma GCC visibility pop
