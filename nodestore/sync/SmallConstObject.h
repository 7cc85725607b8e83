// Small services beside the sync: the placeholder object of the reserved
// node slots, the scope that acts with the file-system identity of the
// caller a request is served for, and the error-event reporter.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/NodeBank.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

class CSmallConstObject final : public INodeReserved, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_INodeReserved;
        return AnswerQuery(out, known ? static_cast<INodeReserved*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Reserved1(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved2(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved3(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved4(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved5(void*, void*) override { return E_NOTIMPL; }
    HRESULT Reserved6(void*, void*) override { return E_NOTIMPL; }
};

// The caller whose request this thread serves (set by the request's
// handler from the peer's credentials); none outside a request.
void SetRpcCaller(uid_t uid, gid_t gid);
void ClearRpcCaller();

// Acts with the caller's file-system identity while it lives: outside a
// request there is nobody to act for, and the scope does nothing.
class CRpcImpersonation {
public:
    CRpcImpersonation() = default;
    ~CRpcImpersonation() { Revert(); }
    CRpcImpersonation(const CRpcImpersonation&) = delete;
    CRpcImpersonation& operator=(const CRpcImpersonation&) = delete;

    bool Impersonate();
    void Revert();
    bool IsImpersonating() const { return m_impersonating; }

private:
    bool m_impersonating = false;
    uid_t m_savedUid = 0;
    gid_t m_savedGid = 0;
};

// The runtime's error-event object, as the reporter reaches it: (event id,
// context, names, values); none installed: nothing is reported.
using ErrorEventSink = std::function<HRESULT(uint32_t eventId, uint32_t context,
                                             const std::vector<std::u16string>& names,
                                             const std::vector<std::u16string>& values)>;
void SetErrorEventSink(ErrorEventSink sink);
HRESULT ReportErrorEvent(uint32_t eventId, uint32_t context, uint32_t count,
                         const char16_t* const* names, const char16_t* const* values);

}  // namespace Nimbol

#pragma GCC visibility pop
