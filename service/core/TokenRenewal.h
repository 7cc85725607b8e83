// A new access token for a vault. The service obtains it through its own
// command channel; until that is wired in, and in tests, an implementation
// is installed here.
#pragma once

#include <functional>
#include <string>

#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

using TokenRenewer = std::function<HRESULT(const std::u16string& userSid,
                                           const std::u16string& accountId,
                                           const std::u16string& vaultId,
                                           std::u16string& newToken)>;

// Negative on failure, and the token stays empty. Without an installed
// renewer every renewal fails.
HRESULT RenewToken(const std::u16string& userSid, const std::u16string& accountId,
                   const std::u16string& vaultId, std::u16string& newToken);

// Installs the renewer (an empty one removes it); the previous one.
TokenRenewer SetTokenRenewer(TokenRenewer renewer);

#pragma GCC visibility pop
