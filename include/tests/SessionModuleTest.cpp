// The session plug-in's registration of the single sign-on event sink: the
// sink reaches the service's event source, is taken back once, and a service
// that cannot be had is a clear failure.
#include <gtest/gtest.h>

#include <vector>

#include "include/SessionModule.h"
#include "include/tests/ProcessStateScopes.h"
#include "vxlib/tests/support/FakeObjectManager.h"

namespace {

// The service's event source as the registration sees it.
class CFakeEventSource final : public vxfake::CRefCounted<IVorSsoEventSource> {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase || iid == IID_IVorSsoEventSource ? this : nullptr);
    }
    HRESULT Advise(IVorSsoEventSink* sink, DWORD* cookie) override {
        // The sink is recorded before the result is chosen, so a refused call is listed too. The
        // cookie is 40 plus the number of calls so far, 41 for the first and 42 for the second,
        // which lets a test tell which registration was taken back.
        advised.push_back(sink);
        *cookie = 40 + DWORD(advised.size());
        return adviseResult;
    }
    HRESULT Unadvise(DWORD cookie) override {
        unadvised.push_back(cookie);
        return S_OK;
    }
    HRESULT adviseResult = S_OK;
    std::vector<IVorSsoEventSink*> advised;
    std::vector<DWORD> unadvised;
};

class CNullSink final : public vxfake::CRefCounted<IVorSsoEventSink> {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase || iid == IID_IVorSsoEventSink ? this : nullptr);
    }
    HRESULT OnEvent(REFGUID, DWORD, const WCHAR*) override { return S_OK; }
};

// The fake object manager hands out the one m_source for every creation, so the registration under
// test talks to the very object whose records the test reads.
class SessionModuleTest : public testing::Test {
protected:
    void SetUp() override {
        // The flag is read at each query, so a test can remove the service and bring it back
        // halfway through.
        m_runtime->available = [this](REFCLSID id) {
            return m_serviceInstalled && id == CLSID_VorSsoSession;
        };
        m_runtime->create = [this](const vxfake::CFakeObjectManager::Creation& creation,
                                   void** out) {
            return m_source->QueryInterface(creation.iid, out);
        };
    }
    void TearDown() override {
        // Gives up the fixture's own references. This runs after the test body, so a registration
        // local to the test has already made its last call to the source.
        m_source->Release();
        m_sink->Release();
    }

    teststate::CFakeRuntimeManager m_runtime;
    CFakeEventSource* m_source = new CFakeEventSource();
    CNullSink* m_sink = new CNullSink();
    bool m_serviceInstalled = true;
};

TEST_F(SessionModuleTest, TheModuleObjectIsTheRuntimes) {
    EXPECT_EQ(GetVxModuleObject(), m_runtime.Get());
}

TEST_F(SessionModuleTest, SinkIsHandedToTheServiceAndTakenBackOnce) {
    {
        CSsoEventSinkRegistration registration;
        ASSERT_EQ(registration.Register(m_sink), S_OK);
        EXPECT_TRUE(registration.IsRegistered());
        ASSERT_EQ(m_source->advised.size(), 1u);
        EXPECT_EQ(m_source->advised[0], m_sink);
        EXPECT_EQ(m_runtime->creations[0].iid, IID_IVorSsoEventSource);
        // A second Register without an Unregister is refused and must not replace the first.
        EXPECT_EQ(registration.Register(m_sink), E_UNEXPECTED);
        registration.Unregister();
        EXPECT_FALSE(registration.IsRegistered());
        // The repeated call must not reach the service: the list below holds 41 once.
        registration.Unregister();
        EXPECT_EQ(m_source->unadvised, (std::vector<DWORD>{41}));
        // Registered again, then taken back by the destructor.
        ASSERT_EQ(registration.Register(m_sink), S_OK);
    }
    // The inner block has ended, so 42 can only come from the destructor.
    EXPECT_EQ(m_source->unadvised, (std::vector<DWORD>{41, 42}));
}

TEST_F(SessionModuleTest, FailuresLeaveNothingRegistered) {
    CSsoEventSinkRegistration registration;
    EXPECT_EQ(registration.Register(nullptr), E_INVALIDARG);
    m_serviceInstalled = false;
    EXPECT_EQ(registration.Register(m_sink), E_NOINTERFACE);
    EXPECT_FALSE(registration.IsRegistered());
    m_serviceInstalled = true;
    m_source->adviseResult = E_ACCESSDENIED;
    EXPECT_EQ(registration.Register(m_sink), E_ACCESSDENIED);
    EXPECT_FALSE(registration.IsRegistered());
    // The source wrote a cookie even though it refused the sink. That cookie must not be used, so
    // no Unadvise follows.
    registration.Unregister();
    EXPECT_TRUE(m_source->unadvised.empty());
}

}  // namespace
