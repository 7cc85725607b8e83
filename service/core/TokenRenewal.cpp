#include "service/core/TokenRenewal.h"

#include <mutex>

#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("TokenRenewal");

std::mutex g_lock;
TokenRenewer g_renewer;

}  // namespace

HRESULT RenewToken(const std::u16string& userSid, const std::u16string& accountId,
                   const std::u16string& vaultId, std::u16string& newToken) {
    newToken.clear();
    TokenRenewer renewer;
    {
        std::lock_guard guard(g_lock);
        renewer = g_renewer;
    }
    if (!renewer) {
        TraceError(kTrace, u"No token renewal for vault %s", vaultId);
        return E_NOTIMPL;
    }
    const HRESULT hr = renewer(userSid, accountId, vaultId, newToken);
    if (FAILED(hr) || newToken.empty()) {
        TraceError(kTrace, u"Token of vault %s not renewed: 0x%08X", vaultId, uint32_t(hr));
        newToken.clear();
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

TokenRenewer SetTokenRenewer(TokenRenewer renewer) {
    std::lock_guard guard(g_lock);
    std::swap(g_renewer, renewer);
    return renewer;
}
