// What the binder's units share: reading and writing the keys of request
// objects (a string may arrive as a string entry or as a string object, a
// flag as any whole-number entry), new data objects and lists, vault ids in
// their text form, and the catch convention of the command operations.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <string>

#include "include/CatchConvention.h"
#include "include/VaultSettings.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

namespace binder {

extern const TraceSource kTrace;

// True with the text when the key holds a string (of either form).
bool ReadString(IVorDataObject* object, DWORD key, std::u16string& out);
// A flag of any whole-number type or a Boolean; false when missing.
bool ReadFlag(IVorDataObject* object, DWORD key);
// A whole number of any type; false when missing or not a number.
bool ReadNumber(IVorDataObject* object, DWORD key, int64_t& out);

// Every key's string into its target; false when one is missing.
bool ReadStrings(IVorDataObject* object,
                 std::initializer_list<std::pair<DWORD, std::u16string*>> keys);

// The string as a string object, as every command request carries strings.
HRESULT WriteString(IVorDataObject* object, DWORD key, const std::u16string& text);

bool NewDataObject(vxLib::CVorPtr<IVorDataObject>& out);
bool NewList(vxLib::CVorPtr<IVorIndexValueCollection>& out);

// "%I64u".
std::u16string FormatVaultId(uint64_t id);
// A vault id read as the runtime's decimal reader reads it (leading blanks,
// a sign, digits up to the first other character); 0 when there is none or
// it is not positive.
uint64_t ParseVaultId(const std::u16string& text);

std::u16string FromUtf8(const std::string& text);

// The account's back-end user id as UserID of its key; a failure is traced.
void StoreUserId(const std::u16string& userSid, const std::u16string& accountId, int64_t userId);

// A new list holding the one entry, set under key of the request.
bool SetSingleEntryList(IVorDataObject* request, DWORD key, IVorDataObject* entry);

// A vault's record before anything is known of it: desktop sync and public
// shares allowed, everything else empty.
inline CVaultRecord NewVaultRecord() {
    CVaultRecord record;
    record.DesktopSyncState = 1;
    record.PublicSharesState = 1;
    return record;
}

// The body, or E_OUTOFMEMORY recorded and traced when it throws.
template <class F>
HRESULT Guarded(const WCHAR* sourceFile, LONG line, F&& body) {
    return CallRecordingFailures(kTrace, sourceFile, line, HRESULT(E_OUTOFMEMORY),
                                 [&]() -> HRESULT { return body(); });
}

}  // namespace binder

#pragma GCC visibility pop
