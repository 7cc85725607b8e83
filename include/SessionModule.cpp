/*
 * Connects one event sink to the single sign-on service and disconnects it again. A non-null
 * m_source means "registered": Register sets it as its last step and Unregister, which the
 * destructor also runs, clears it as its first.
 */
#include "include/SessionModule.h"

#include "include/TarvoUtils.h"
#include "platform/trace/Trace.h"

namespace {

const TraceSource kTrace = RegisterTraceSource("SessionModule");

}  // namespace

HRESULT CSsoEventSinkRegistration::Register(IVorSsoEventSink* sink) {
    if (!sink) {
        return E_INVALIDARG;
    }
    if (m_source) {
        return E_UNEXPECTED;
    }
    IVorSsoEventSource* source = nullptr;
    if (!NS_TARVO_UTILS::CreateRegisteredObject(CLSID_VorSsoSession, IID_IVorSsoEventSource,
                                                reinterpret_cast<void**>(&source)) ||
        !source) {
        TraceError(kTrace, u"the single sign-on service cannot be created");
        return E_NOINTERFACE;
    }
    // The source and cookie are kept only once Advise has succeeded, so Unregister never hands
    // back a cookie that was not given.
    DWORD cookie = 0;
    const HRESULT hr = source->Advise(sink, &cookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the single sign-on service refused the sink: 0x%08X", uint32_t(hr));
        source->Release();
        return hr;
    }
    m_source = source;
    m_cookie = cookie;
    return hr;
}

// Clearing m_source first makes a repeated or nested call do nothing. The source is released even
// when Unadvise fails, so the object can register again.
void CSsoEventSinkRegistration::Unregister() {
    IVorSsoEventSource* source = m_source;
    m_source = nullptr;
    if (!source) {
        return;
    }
    const HRESULT hr = source->Unadvise(m_cookie);
    if (FAILED(hr)) {
        TraceError(kTrace, u"the single sign-on service kept the sink: 0x%08X", uint32_t(hr));
    }
    source->Release();
}
