// The server-state answers of the back end that change a vault or an account,
// and the user-session event by which the service tells the interactive
// sessions what the user should hear about. Callable from any thread; every
// event uses a global-event client of its own.
#pragma once

#include <cstdint>
#include <string>

#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

inline constexpr GUID kDeleteAccountDataEvent = MakeGuid("{BBCB3696-75F9-431F-B51A-9D95F8CB4CC2}");
inline constexpr GUID kTokenNoticeEvent = MakeGuid("{0EA674A3-E622-4432-86A4-B97BF1CB629D}");
inline constexpr GUID kPauseVaultEvent = MakeGuid("{B914C495-5E34-410E-8436-96DECF00A3D3}");
inline constexpr GUID kRemoveAccountEvent = MakeGuid("{C08D95D2-A7B8-4070-BDCB-EBBCEF3DFC0C}");
inline constexpr GUID kUserSessionEvent = MakeGuid("{F16C6343-3B54-4F6D-B2F8-D08A2046EA31}");

// Kinds of the user-session event raised by the command threads.
inline constexpr int32_t kUserSessionFileDownloaded = 11;
inline constexpr int32_t kUserSessionBatchDone = 21;

// Keys of the events' data objects besides the three ids (the account
// commands' keys 0, 1 and 2).
inline constexpr DWORD kEventKeyKind = 5;
inline constexpr DWORD kEventKeyText = 6;
inline constexpr DWORD kEventKeyText1 = 9;
inline constexpr DWORD kEventKeyText2 = 10;
inline constexpr DWORD kEventKeyFlag = 13;

// True: the status is none of the vault or account states and the caller
// goes on with its own handling (for 401 it renews the token). False: dealt
// with here (settings written, service event raised), and the caller's
// operation fails.
bool HandleServerStatus(int32_t httpStatus, int32_t minorCode, const std::u16string& userSid,
                        const std::u16string& accountId, const std::u16string& vaultId);

// Every vault of the account loses its delta-sync marker and its last update
// time, so that its next start runs the full scan.
HRESULT ResetAccountVaultsToFullSync(const std::u16string& userSid,
                                     const std::u16string& accountId);

HRESULT RaiseServiceEvent(REFGUID eventId, IVorDataObject* data, uint32_t kind);
HRESULT RaiseVaultServiceEvent(REFGUID eventId, const WCHAR* userSid, const WCHAR* accountId,
                               const WCHAR* vaultId);
HRESULT RaiseDeleteAccountDataEvent(const WCHAR* userSid, const WCHAR* accountId,
                                    const WCHAR* vaultId);
HRESULT RaiseTokenNoticeEvent(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId);
HRESULT RaisePauseVaultEvent(const WCHAR* userSid, const WCHAR* accountId, const WCHAR* vaultId);
HRESULT RaiseRemoveAccountEvent(const WCHAR* userSid, const WCHAR* accountId,
                                const WCHAR* vaultId);

// Raises the user-session event with the ids that are not empty and the kind
// added to data.
HRESULT SendUserSessionEvent(const std::u16string& userSid, const std::u16string& accountId,
                             const std::u16string& vaultId, int32_t kind, IVorDataObject* data);
HRESULT SendUserSessionEventWithText(const std::u16string& userSid,
                                     const std::u16string& accountId,
                                     const std::u16string& vaultId, int32_t kind,
                                     const WCHAR* text);
HRESULT SendUserSessionEventWithTexts(const std::u16string& userSid,
                                      const std::u16string& accountId,
                                      const std::u16string& vaultId, int32_t kind,
                                      const WCHAR* text1, const WCHAR* text2);
HRESULT SendUserSessionEventWithFlag(const std::u16string& userSid,
                                     const std::u16string& accountId,
                                     const std::u16string& vaultId, int32_t kind, uint8_t flag);
HRESULT SendUserSessionKindEvent(int32_t kind);

#pragma GCC visibility pop
