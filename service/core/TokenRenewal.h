// A new access token for a vault. The service obtains it through its own
// command channel; until that is wired in, and in tests, an implementation
// is installed here.
#pragma once

#include <functional>
#include <string>

#include "platform/types/HResult.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

#pragma GCC visibility push(hidden)

using TokenRenewer =
    std::function<HRESULT(const std::u16string& userSid, const std::u16string& accountId,
                          const std::u16string& vaultId, std::u16string& newToken)>;

// Negative on failure, and the token stays empty. Without an installed
// renewer every renewal fails.
HRESULT RenewToken(const std::u16string& userSid, const std::u16string& accountId,
                   const std::u16string& vaultId, std::u16string& newToken);

// Installs the renewer (an empty one removes it); the previous one.
TokenRenewer SetTokenRenewer(TokenRenewer renewer);

// The service's own renewal: single sign-on is asked whether the user can
// still be authorized, the service's channel re-authenticates and rebinds the
// vault, and the new token is read from the vault settings. When single
// sign-on cannot authorize now, the vault is paused with a retry instead.

// The service's command that pauses a vault and starts its sign-on retry.
inline constexpr GUID kCmdPauseForSsoRetry = MakeGuid("{5513ABE3-C082-47FF-A10A-735EAC8158DB}");
// The renewal started a sign-on retry instead of renewing.
inline constexpr HRESULT RENEW_E_RETRY_STARTED = HRESULT(0x80040003u);
// The back end refused the vault: no retry helps.
inline constexpr HRESULT RENEW_E_VAULT_REFUSED = HRESULT(0x80040006u);

// (user name, account id, out authorization): the single sign-on answer.
using RenewalAuthorizer =
    std::function<HRESULT(const std::u16string& userName, const std::u16string& accountId,
                          std::u16string& authorization)>;

// 0 with the new token; RENEW_E_RETRY_STARTED when a retry was started; any
// other value is a failure. flag 0 has the rebind resume the vault.
HRESULT RenewTokenEx(const std::u16string& userSid, const std::u16string& accountId,
                     const std::u16string& vaultId, std::u16string& newToken, DWORD flag,
                     const RenewalAuthorizer& authorize);
// A new request with keys 0, 1, 2: the user SID, account id and vault id.
HRESULT BuildRenewalData(const std::u16string& userSid, const std::u16string& accountId,
                         const std::u16string& vaultId, vxLib::CVorPtr<IVorDataObject>& data);
// Adds keys 5, 12, 10 and 14 and sends the rebind; the service's result
// (reply key 13), E_FAIL without one.
HRESULT SendRenewalRebind(const std::u16string& userName, const std::u16string& profileFolder,
                          const std::u16string& third, DWORD flag, IVorDataObject* data);
// Adds keys 5, 6 and 7 and sends the pause-and-retry request; the send's result.
HRESULT SendRenewalRetry(bool isShort, const std::u16string& userName, DWORD flag,
                         IVorDataObject* data);

#pragma GCC visibility pop
