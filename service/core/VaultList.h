// The vault list of an account and the values per vault that the server
// decides (quota, unlimited storage, desktop sync and public sharing allowed,
// the vault's name, the account's user id, the vault's token), brought up to
// date from the account's own record on the back end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "schema/client/Schemas.h"
#include "vxlib/Include/VorBase.h"
#include "vxlib/Include/VorValueCollection.h"

#pragma GCC visibility push(hidden)

// The back end refused the vault: its status was handled (the vault is not
// to be restarted).
inline constexpr HRESULT kVaultRefusedByBackEnd = HRESULT(0x80040006);
// The token was not renewed and a single sign-on retry was started.
inline constexpr HRESULT kTokenNotRenewedRetryStarted = HRESULT(0x80040003);

// Looks at the account as a whole: pauses its vaults when the server blocks
// the account, otherwise adds the vaults the server lists and the client does
// not know yet.
HRESULT RefreshAccount(const std::u16string& userSid, const std::u16string& accountId);
// Refreshes the stored values of one known vault. quotaFlag: on entry,
// whether to refresh the quota; on return 1 when the stored total quota grew,
// 0 when it was refreshed and did not, unchanged otherwise.
HRESULT RefreshVault(const std::u16string& userSid, const std::u16string& accountId,
                     const std::u16string& vaultId, uint8_t& quotaFlag);

// Sends the command with the data object to the user-session plug-in.
HRESULT SendToUserSessionPlugin(REFGUID command, IVorDataObject* data);
// A single sign-on authorization for an address (an account id, or the web
// address a ticket is for), from a helper of the service's own client name.
HRESULT GetSignOnAuthorization(const std::u16string& address, std::u16string& authorization);
// A single sign-on authorization of the user for the account.
HRESULT GetAuthorizationForUser(const std::u16string& userName, const std::u16string& accountId,
                                std::u16string& authorization);
// Installs the source of authorizations (tests; an empty one restores the
// single sign-on helper); the previous one.
using AuthorizationSource = std::function<HRESULT(
    const std::u16string& userName, const std::u16string& accountId, std::u16string& out)>;
AuthorizationSource SetAuthorizationSource(AuthorizationSource source);

// Copies the record's first orve whose printed service id is the vault id;
// not found leaves out unchanged and answers 0.
HRESULT FindOrveById(const std::u16string& vaultId, const vxschema::kx::User* user,
                     vxschema::kx::Orve* out);

#pragma GCC visibility pop
