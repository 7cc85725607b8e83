// The runtime's object manager: creation from a module file and by object id,
// and the module holds that keep a module loaded while its objects live.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/modules/Modules.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Include/VorInstanceFactory.h"
#include "vxlib/tests/RuntimeFixtures/RuntimeFixtureObjects.h"

namespace {

constexpr const WCHAR* kFixture = u"RuntimeFixture.dll";
constexpr CLSID kDataObjectId = MakeGuid("{9958D891-C319-4C6C-BEB9-F9BFB37EA493}");

// GetModuleHandleW takes no reference on the module, so asking here never keeps the fixture loaded
// by itself.
bool FixtureLoaded() {
    return GetModuleHandleW(kFixture) != nullptr;
}

struct ManagerFixture : ::testing::Test {
    vxLib::CObjectManager* manager =
        static_cast<vxLib::CObjectManager*>(vxLib::CreateObjectManager());
    // Modules are freed while the manager is still there to do it. The last check makes sure that
    // the fixture module does not stay loaded into the next test, several of which depend on
    // finding it unloaded.
    void TearDown() override {
        manager->FreeUnusedModules();
        manager->Release();
        ASSERT_FALSE(FixtureLoaded());
    }
    HRESULT Create(IRuntimeFixture** out, const WCHAR* path = kFixture,
                   REFCLSID id = CLSID_RuntimeFixture) {
        return manager->CreateObjectFromModule(
            path, id, IID_IRuntimeFixture, VOR_CREATE_DEFAULT_FLAGS, reinterpret_cast<void**>(out));
    }
};

// A repository that knows what the test tells it.
class CTableRepository final : public IVorObjectRepository {
public:
    // GUID keys need an ordering of their own for std::map, which GuidMemoryLess supplies.
    std::map<GUID, std::u16string, GuidMemoryLess> table;
    bool IsKnown(REFCLSID id) override { return table.count(id) != 0; }
    bool GetModulePath(REFCLSID id, std::u16string& path) override {
        auto found = table.find(id);
        if (found == table.end()) {
            return false;
        }
        path = found->second;
        return true;
    }
};

TEST_F(ManagerFixture, ModuleStaysLoadedUntilItsLastObjectIsReleased) {
    ASSERT_FALSE(FixtureLoaded());
    IRuntimeFixture* first = nullptr;
    IRuntimeFixture* second = nullptr;
    ASSERT_EQ(Create(&first), VOR_S_OK);
    ASSERT_EQ(Create(&second), VOR_S_OK);
    EXPECT_EQ(first->GetAttachedOwner(), manager);
    HMODULE module = GetModuleHandleW(kFixture);
    ASSERT_NE(module, nullptr);
    // Each living object accounts for one hold, so two objects from the same file give 2 on one
    // module handle.
    EXPECT_EQ(manager->GetModuleHolds(module), 2);
    auto getObjectCount =
        reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(module, "GetObjectCount"));
    EXPECT_EQ(getObjectCount(), 2);  // the factories are gone again

    first->Release();
    EXPECT_EQ(manager->GetModuleHolds(module), 1);
    // The result is the number of modules freed. One hold is left here, so it is 0 and the module
    // stays.
    EXPECT_EQ(manager->FreeUnusedModules(), 0u);
    EXPECT_TRUE(FixtureLoaded());

    second->Release();
    EXPECT_TRUE(FixtureLoaded());  // freed only at the host's quiet point
    EXPECT_EQ(manager->FreeUnusedModules(), 1u);
    EXPECT_FALSE(FixtureLoaded());
}

TEST_F(ManagerFixture, FailedCreationsLeaveNothingLoaded) {
    // MAX_PATH counts the terminating null, so a path of MAX_PATH characters is one too long.
    std::u16string longPath(MAX_PATH, u'a');
    struct Case {
        const WCHAR* path;
        CLSID id;
        HRESULT expected;
    } cases[] = {
        {nullptr, CLSID_RuntimeFixture, VOR_E_INVALIDARG},
        {longPath.c_str(), CLSID_RuntimeFixture, VOR_E_PATHTOOLONG},
        {u"NoSuchModule.dll", CLSID_RuntimeFixture, VOR_E_NOTFOUND},
        {u"vxL120U.dll", CLSID_RuntimeFixture, VOR_E_NOENTRY},  // no GetFactory
        {kFixture, kDataObjectId, VOR_E_INVALIDARG},            // not served there
    };
    for (const Case& c : cases) {
        // The pointer starts out as a non-null value that is never dereferenced. Finding it null
        // afterwards proves that the failed call cleared it, which a null start could not show.
        IRuntimeFixture* object = reinterpret_cast<IRuntimeFixture*>(this);
        EXPECT_EQ(Create(&object, c.path, c.id), c.expected);
        EXPECT_EQ(object, nullptr);
        EXPECT_FALSE(FixtureLoaded());
    }
    // With no place for the result the call is refused before anything can be handed out, even
    // though module and id are valid.
    EXPECT_EQ(manager->CreateObjectFromModule(kFixture, CLSID_RuntimeFixture, IID_IRuntimeFixture,
                                              0, nullptr),
              VOR_E_INVALIDARG);
}

TEST_F(ManagerFixture, HoldOnAModuleLoadedElsewhereOutlivesTheLoadersReference) {
    EXPECT_EQ(manager->AddModuleHold(nullptr), VOR_E_INVALIDARG);
    HMODULE module = LoadLibraryW(kFixture);
    ASSERT_NE(module, nullptr);
    // From here the module has two reasons to stay: the reference from LoadLibraryW and the
    // manager's hold. FreeLibrary drops the first, so the check after it passes only because of
    // the hold.
    ASSERT_EQ(manager->AddModuleHold(module), VOR_S_OK);
    FreeLibrary(module);
    EXPECT_TRUE(FixtureLoaded());
    manager->ReleaseModuleHold(module);
    manager->ReleaseModuleHold(module);  // one too many is ignored
    // The count stops at 0 and does not go to -1. The module itself is unloaded by
    // FreeUnusedModules in TearDown.
    EXPECT_EQ(manager->GetModuleHolds(module), 0);
}

TEST_F(ManagerFixture, CreatesByIdFromRegistrationsThenFromTheRepository) {
    void* dataObject = nullptr;
    // No repository has been set by this test yet, so this id has to be answered from the
    // registrations.
    ASSERT_EQ(manager->CreateObject(kDataObjectId, IID_IVorBase, &dataObject), VOR_S_OK);
    static_cast<IVorBase*>(dataObject)->Release();

    CTableRepository repository;
    vxLib::SetObjectRepository(&repository);
    EXPECT_FALSE(manager->IsObjectAvailable(CLSID_RuntimeFixture));
    // Again a non-null start, so that the null check below shows that the failed creation cleared
    // it.
    void* object = this;
    EXPECT_EQ(manager->CreateObject(CLSID_RuntimeFixture, IID_IRuntimeFixture, &object),
              VOR_E_INVALIDARG);
    EXPECT_EQ(object, nullptr);

    // The same id failed a moment ago. Adding the row is enough to make it available, so an
    // earlier miss must not be remembered.
    repository.table[CLSID_RuntimeFixture] = kFixture;
    EXPECT_TRUE(manager->IsObjectAvailable(CLSID_RuntimeFixture));
    ASSERT_EQ(manager->CreateObject(CLSID_RuntimeFixture, IID_IRuntimeFixture, &object), VOR_S_OK);
    EXPECT_EQ(static_cast<IRuntimeFixture*>(object)->GetAttachedOwner(), manager);
    // The repository is a local of this test and has to be taken out before it goes out of scope.
    // The object made through it is still alive here and is released afterwards without it.
    vxLib::SetObjectRepository(nullptr);
    static_cast<IRuntimeFixture*>(object)->Release();
}

TEST(RuntimeObjectManager, InstalledManagerIsTheOneModulesFind) {
    // Another manager may be installed by earlier tests of this process; it is
    // put back at the end.
    IVorObjectManager* previous = vxLib::GetRuntimeObjectManager();
    // A reference of the test's own keeps the previous manager alive while it is not installed; it
    // is given back after the manager has been restored.
    if (previous) {
        previous->AddRef();
    }
    // With the slot emptied first, the next call has to install a manager, and the second call
    // must return that same one instead of making another.
    vxLib::SetRuntimeObjectManager(nullptr);
    vxLib::CObjectManager* manager = vxLib::InstallObjectManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(vxLib::InstallObjectManager(), manager);
    manager->AddRef();  // kept for the process: a module may have cached it

    IRuntimeFixture* object = nullptr;
    ASSERT_EQ(manager->CreateObjectFromModule(kFixture, CLSID_RuntimeFixture, IID_IRuntimeFixture,
                                              VOR_CREATE_DEFAULT_FLAGS,
                                              reinterpret_cast<void**>(&object)),
              VOR_S_OK);
    auto find = reinterpret_cast<PFN_FixtureObjectManager>(
        GetProcAddress(GetModuleHandleW(kFixture), "FixtureObjectManager"));
    ASSERT_NE(find, nullptr);
    // The module looks the manager up by itself, through its exported function, and must arrive at
    // the one installed above.
    EXPECT_EQ(find(), manager);
    object->Release();
    manager->FreeUnusedModules();
    EXPECT_FALSE(FixtureLoaded());

    vxLib::SetRuntimeObjectManager(previous);
    if (previous) {
        previous->Release();
    }
}

}  // namespace
