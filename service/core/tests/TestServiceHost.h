// The host object a plug-in driven by a test is given: it keeps the
// callback the plug-in registers and counts its own references.
#pragma once

#include <atomic>

#include "vxlib/Include/VorServicePlugin.h"

#pragma GCC visibility push(hidden)

// Answers queries for the two interface ids it knows with itself, holds one registered callback
// and leaves several other calls unimplemented. RegisterCallback stores the callback and takes a
// reference on it; ReleaseCallback gives that reference back and clears the pointer, so calling it
// again does nothing. The host's own count starts at 1 for the test's hold and Release never
// deletes the object, so a test owns the host itself and can compare References before and after
// the plug-in's life.
class CTestHost final : public IVorServiceHost {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IVorBase && iid != IID_IVorServiceHost) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        *out = this;
        AddRef();
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ULONG(++m_refs); }
    ULONG Release() override { return ULONG(--m_refs); }
    HRESULT RegisterCallback(IVorCommandCallback* callback) override {
        m_callback = callback;
        callback->AddRef();
        return S_OK;
    }
    HRESULT UnregisterCallback(IVorCommandCallback*) override { return E_NOTIMPL; }
    HRESULT GetServiceName(const WCHAR** name) override {
        *name = u"KXSvc";
        return S_OK;
    }
    HRESULT GetSessionId(DWORD* session) override {
        *session = 0;
        return S_OK;
    }
    HRESULT Reserved7() override { return E_NOTIMPL; }
    HRESULT Reserved8() override { return E_NOTIMPL; }
    HRESULT Reserved9() override { return E_NOTIMPL; }
    HRESULT Reserved10() override { return E_NOTIMPL; }
    HRESULT Reserved11() override { return E_NOTIMPL; }
    // The answer travels in the return value; the out parameter is set to null, so there is no
    // object to release.
    HRESULT GetHostInfo(IVorBase** context) override {
        *context = nullptr;
        return VOR_HOST_SERVICE;
    }
    // As a host does when it unloads the plug-in.
    void ReleaseCallback() {
        if (m_callback) {
            m_callback->Release();
            m_callback = nullptr;
        }
    }
    LONG References() const { return m_refs; }

private:
    std::atomic<LONG> m_refs{1};
    IVorCommandCallback* m_callback = nullptr;
};

#pragma GCC visibility pop
