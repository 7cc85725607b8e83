// What the shared client utilities use of the session plug-in's own code: the
// runtime's module object, through which they create objects from module
// files, and the registration of the single sign-on event sink with the
// service's event source, through which sign-out events reach the sink.
#pragma once

#include "include/ObjectManager.h"
#include "vxlib/Include/VorSso.h"

#pragma GCC visibility push(hidden)

// The runtime's process-wide module object, fetched once under a lock and kept
// for the life of the module; null when the runtime gives none. No reference
// is added for the caller.
inline IVorObjectManager* GetVxModuleObject() {
    return GetObjectManager();
}

// One sink handed to the single sign-on service's events; the destructor
// takes it back.
class CSsoEventSinkRegistration {
public:
    CSsoEventSinkRegistration() = default;
    CSsoEventSinkRegistration(const CSsoEventSinkRegistration&) = delete;
    CSsoEventSinkRegistration& operator=(const CSsoEventSinkRegistration&) = delete;
    ~CSsoEventSinkRegistration() { Unregister(); }

    // E_INVALIDARG for a null sink, E_UNEXPECTED while a sink is registered,
    // E_NOINTERFACE when the service cannot be created; else the result of
    // the service's registration.
    HRESULT Register(IVorSsoEventSink* sink);
    void Unregister();
    bool IsRegistered() const { return m_source != nullptr; }

private:
    IVorSsoEventSource* m_source = nullptr;
    DWORD m_cookie = 0;
};

#pragma GCC visibility pop
