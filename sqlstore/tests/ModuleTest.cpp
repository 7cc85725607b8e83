// Stowcli.dll as a module: its exports, factories and objects, the live-object
// count, and creation by object id from another module.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/paths/PathMap.h"
#include "vxlib/Include/VorDSSQL.h"
#include "vxlib/Include/VorDSStopper.h"
#include "vxlib/Include/VorFactory.h"

namespace fs = std::filesystem;

namespace {

// An owner that counts its references and module holds.
class CountingOwner final : public IVorObjectOwner {
public:
    // Only the counters below matter to the tests, so the owner offers no interfaces and its
    // reserved slots answer E_NOTIMPL.
    HRESULT QueryInterface(REFIID, void**) override { return VOR_E_NOINTERFACE; }
    ULONG AddRef() override { return ULONG(++m_references); }
    ULONG Release() override { return ULONG(--m_references); }
    HRESULT Reserved1() override { return E_NOTIMPL; }
    HRESULT Reserved2() override { return E_NOTIMPL; }
    HRESULT Reserved3() override { return E_NOTIMPL; }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    HRESULT Reserved5() override { return E_NOTIMPL; }
    HRESULT Reserved6() override { return E_NOTIMPL; }
    void ReleaseModuleHold(HMODULE) override { --m_holds; }
    HRESULT AddModuleHold(HMODULE) override {
        ++m_holds;
        return VOR_S_OK;
    }

    // Starts at 1 for the test's own hold, so a reading of 2 means one more reference is kept
    // elsewhere. The owner lives on the stack and Release only counts, so the value can still be
    // read after an object has let go.
    int m_references = 1;
    int m_holds = 0;
};

class StowcliModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the module's undefined symbols during the load, so a missing one fails
        // here with a dlerror text and not in the middle of a test.
        m_module = dlopen(VX_BIN_DIR "/Stowcli.dll", RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_module, nullptr) << dlerror();
        m_getFactory = reinterpret_cast<PFN_GetFactory>(dlsym(m_module, "GetFactory"));
        m_getObjectCount = reinterpret_cast<PFN_GetObjectCount>(dlsym(m_module, "GetObjectCount"));
        ASSERT_NE(m_getFactory, nullptr);
        ASSERT_NE(m_getObjectCount, nullptr);
        // The tests compare absolute counts, so they need a start from zero; an object left alive
        // in a module that stayed loaded would show up here.
        ASSERT_EQ(m_getObjectCount(), 0);
    }
    void TearDown() override {
        // TearDown also runs after a fatal assertion in SetUp, when the handle may still be null.
        if (m_module) {
            dlclose(m_module);
        }
    }

    void* m_module = nullptr;
    PFN_GetFactory m_getFactory = nullptr;
    PFN_GetObjectCount m_getObjectCount = nullptr;
};

TEST_F(StowcliModuleTest, FactoriesAndObjectsByIdWithTheLiveCount) {
    // A non-null start value proves that the failing call itself writes null to the output.
    IVorFactory* factory = reinterpret_cast<IVorFactory*>(1);
    EXPECT_EQ(m_getFactory(MakeGuid("{00000000-1111-2222-3333-444444444444}"), &factory),
              VOR_E_INVALIDARG);
    EXPECT_EQ(factory, nullptr);
    EXPECT_EQ(m_getFactory(CLSID_VorDSSQL, nullptr), VOR_E_INVALIDARG);
    EXPECT_EQ(m_getObjectCount(), 0);

    ASSERT_EQ(m_getFactory(CLSID_VorDSSQL, &factory), VOR_S_OK);
    // The factory counts as a live object itself: 1 with the factory alone, 2 once it has made an
    // SQL object.
    EXPECT_EQ(m_getObjectCount(), 1);
    // The factory answers the base id, the scheme's class-object id and IVorFactory.
    for (const IID& iid : {IID_IVorBase, MakeGuid("{00000001-0000-0000-0000-000000000000}"),
                           IID_IVorFactory}) {
        IVorBase* same = nullptr;
        EXPECT_EQ(factory->QueryInterface(iid, reinterpret_cast<void**>(&same)), VOR_S_OK);
        EXPECT_EQ(same, static_cast<IVorBase*>(factory));
        // A successful QueryInterface adds a reference. Without this Release the factory would
        // outlive its final Release below and the count would not return to 0.
        same->Release();
    }
    // An interface the object does not answer leaves no object behind.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(IID_IStopVorDSDriver, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(m_getObjectCount(), 1);

    IVorDSSQL* sql = nullptr;
    ASSERT_EQ(factory->CreateInstance(IID_IVorDSSQL, reinterpret_cast<void**>(&sql)), VOR_S_OK);
    EXPECT_EQ(m_getObjectCount(), 2);
    EXPECT_EQ(sql->QueryInterface(IID_IVorFactory, &out), VOR_E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sql->GetOwner(), nullptr);
    EXPECT_STREQ(sql->sqlite3_libversion(), sqlite3_libversion());
    sql->Release();

    // An owner given to CreateInstance is stored, holding a reference; the
    // store module does not ask it to pin the module.
    CountingOwner owner;
    // The cast takes no reference, so the single Release through factory below covers both
    // pointers.
    auto* factory2 = static_cast<IVorFactory2*>(factory);
    ASSERT_EQ(factory2->CreateInstance(IID_IVorDSSQL, reinterpret_cast<void**>(&sql), &owner),
              VOR_S_OK);
    EXPECT_EQ(sql->GetOwner(), &owner);
    // The test's own 1 plus the one held by the SQL object; releasing that object brings it back
    // to 1.
    EXPECT_EQ(owner.m_references, 2);
    EXPECT_EQ(owner.m_holds, 0);
    sql->Release();
    EXPECT_EQ(owner.m_references, 1);
    factory->Release();
    EXPECT_EQ(m_getObjectCount(), 0);

    ASSERT_EQ(m_getFactory(CLSID_StopVorDSDriver, &factory), VOR_S_OK);
    IStopVorDSDriver* stopper = nullptr;
    ASSERT_EQ(factory->CreateInstance(IID_IStopVorDSDriver, reinterpret_cast<void**>(&stopper)),
              VOR_S_OK);
    // Starts false so that the true below must have been written by the call.
    bool canStop = false;
    EXPECT_EQ(stopper->CanStop(&canStop), S_OK);
    EXPECT_TRUE(canStop);
    stopper->Release();
    factory->Release();
    EXPECT_EQ(m_getObjectCount(), 0);
}

TEST_F(StowcliModuleTest, AnotherModuleCreatesTheSqlObjectById) {
    void* client = dlopen(VX_BIN_DIR "/StoreClientFixture.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(client, nullptr) << dlerror();
    using Run = HRESULT (*)(const WCHAR*, const WCHAR*, LONG*, LONG*, LONG*);
    // dlsym returns an untyped pointer, so Run has to match the signature of StoreClientRun by
    // hand; a mismatch would not be caught when compiling.
    auto run = reinterpret_cast<Run>(dlsym(client, "StoreClientRun"));
    ASSERT_NE(run, nullptr);

    std::string pattern = (fs::temp_directory_path() / "stowcli-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so from here on pattern holds the real folder
    // path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::u16string modulePath = HostPathToWindows(VX_BIN_DIR "/Stowcli.dll").windowsPath;
    const std::u16string dbPath = HostPathToWindows(pattern + "/cache.db").windowsPath;
    // None of the start values is an expected result, so 2, 1 and 0 below must come from the
    // client.
    LONG rows = 0, during = -1, after = -1;
    EXPECT_EQ(run(modulePath.c_str(), dbPath.c_str(), &rows, &during, &after), VOR_S_OK);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(during, 1);
    EXPECT_EQ(after, 0);
    // The client got the path in Windows form; finding the file under the host path shows that
    // both name the same place.
    EXPECT_TRUE(fs::exists(pattern + "/cache.db"));
    dlclose(client);
    fs::remove_all(pattern);
}

}  // namespace
