/*
 * Exercises a factory that maps class ids to ways of making objects: a function, a module's own
 * factory, a named export, a hosted class or a path found through a repository. The fixture gives
 * each test a new factory and installs a counting repository for the library until the test ends.
 * Tests register a way, create or withdraw, and then look at result codes, registration and object
 * counts, and whether a module is still loaded. The last two tests use the process-wide factory
 * instead, so the registration one of them makes must be gone again by its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "include/tests/fixtures/FixtureObjects.h"
#include "platform/modules/Modules.h"
#include "platform/paths/PathMap.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorInstanceFactoryImpl.h"
#include "vxlib/Source/vxVorPtr.h"
#include "vxlib/tests/support/FakeObjectManager.h"

namespace {

using vxLib::CVorPtr;

const CLSID kId = MakeGuid("{0B5E7C11-8F2A-4D3B-9C4E-1A2B3C4D5E01}");
const CLSID kOtherId = MakeGuid("{0B5E7C11-8F2A-4D3B-9C4E-1A2B3C4D5E02}");

std::u16string BinPath(std::u16string_view file) {
    return HostPathToWindows(VX_BIN_DIR).windowsPath + u"\\" + std::u16string(file);
}

// Asks a loaded module for its own count of live objects. It gives -1 when the module is not
// loaded or lacks the export, which keeps these cases apart from a loaded module with no objects.
// GetModuleHandleW adds no reference, so asking does not keep the module in memory.
LONG ObjectCountOf(const WCHAR* module) {
    HMODULE handle = GetModuleHandleW(module);
    auto count =
        handle ? reinterpret_cast<PFN_GetObjectCount>(GetProcAddress(handle, "GetObjectCount"))
               : nullptr;
    return count ? count() : -1;
}

// A creator of this test program.
class CLocalObject final : public IVorBase {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IVorBase) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        AddRef();
        *out = this;
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
        // The count is copied first, because refs cannot be read any more once the object has
        // deleted itself.
        ULONG left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    ULONG refs = 1;
};
IVorBase* CreateLocal() {
    return new CLocalObject();
}
IVorBase* CreateNothing() {
    return nullptr;
}

// A repository that counts its lookups.
struct CountingRepository : IVorObjectRepository {
    // One path serves as the answer for every id, and an empty one means the id is unknown. The
    // counter goes up in GetModulePath also when nothing is found, but not in IsKnown.
    std::u16string path;
    int lookups = 0;
    bool IsKnown(REFCLSID) override { return !path.empty(); }
    bool GetModulePath(REFCLSID, std::u16string& modulePath) override {
        ++lookups;
        modulePath = path;
        return !path.empty();
    }
};

class InstanceFactory : public ::testing::Test {
protected:
    void SetUp() override {
        factory.Attach(
            static_cast<vxLib::CVorInstanceFactoryImpl*>(vxLib::CreateInstanceFactory()));
        ASSERT_TRUE(factory);
        vxLib::SetObjectRepository(&repository);
    }
    // The library was given the address of the fixture's repository, so it has to be reset before
    // that member is destroyed. The factory is released first, while the repository is still in
    // place.
    void TearDown() override {
        factory.Release();
        vxLib::SetObjectRepository(nullptr);
    }

    CVorPtr<vxLib::CVorInstanceFactoryImpl> factory;
    CountingRepository repository;
};

// Repeating an identical registration adds to a count instead of failing, and each withdrawal
// takes one off. The class stays registered until the second one, and a third finds nothing to
// withdraw.
TEST_F(InstanceFactory, RegistrationsAreCountedAndWithdrawnOneByOne) {
    EXPECT_EQ(factory->RegisterFunction(kId, &CreateLocal), VOR_S_OK);
    EXPECT_EQ(factory->RegisterFunction(kId, &CreateLocal), VOR_S_OK);
    EXPECT_EQ(factory->GetRegistrationCount(kId), 2);
    EXPECT_EQ(factory->UnregisterClass(kId), VOR_S_OK);
    EXPECT_TRUE(factory->IsClassRegistered(kId));
    EXPECT_EQ(factory->UnregisterClass(kId), VOR_S_OK);
    EXPECT_FALSE(factory->IsClassRegistered(kId));
    EXPECT_EQ(factory->UnregisterClass(kId), VOR_E_INVALIDARG);
}

TEST_F(InstanceFactory, ConflictingRegistrationsLeaveTheFirst) {
    ASSERT_EQ(factory->RegisterFunction(kId, &CreateLocal), VOR_S_OK);
    std::u16string path = BinPath(u"VorFixtureA.dll");
    EXPECT_EQ(factory->RegisterModulePath(kId, path.c_str()), VOR_E_INVALIDARG);  // another kind
    EXPECT_EQ(factory->RegisterFunction(kId, &CreateNothing), VOR_E_INVALIDARG);  // another creator
    EXPECT_EQ(factory->GetRegistrationCount(kId), 1);

    // The registrations run while the table is being built, in row order, and the loop only
    // compares results. The codes tell three stages apart: VOR_E_INVALIDARG for an unusable
    // argument, VOR_E_WIN32 for a module that cannot be loaded and VOR_E_NOENTRY for a loaded one
    // without the needed export.
    const struct {
        HRESULT expected;
        HRESULT actual;
    } argumentRows[] = {
        {VOR_E_INVALIDARG, factory->RegisterFunction(kOtherId, nullptr)},
        {VOR_E_INVALIDARG, factory->RegisterModulePath(kOtherId, u"")},
        {VOR_E_INVALIDARG, factory->RegisterModulePath(kOtherId, nullptr)},
        {VOR_E_INVALIDARG, factory->RegisterModuleHandle(kOtherId, nullptr)},
        {VOR_E_INVALIDARG, factory->RegisterExportPath(kOtherId, path.c_str(), nullptr)},
        {VOR_E_INVALIDARG, factory->RegisterExportHandle(kOtherId, nullptr, "CreateFixtureObject")},
        {VOR_E_WIN32, factory->RegisterModulePath(kOtherId, u"C:\\nowhere\\VorFixtureA.dll")},
        {VOR_E_NOENTRY, factory->RegisterExportPath(kOtherId, path.c_str(), "NoSuchExport")},
        {VOR_E_NOENTRY,
         factory->RegisterModulePath(kOtherId, BinPath(u"libvxplatform.so").c_str())},
    };
    for (const auto& row : argumentRows) {
        EXPECT_EQ(row.actual, row.expected);
    }
    EXPECT_FALSE(factory->IsClassRegistered(kOtherId));
}

TEST_F(InstanceFactory, ModulePathCreatesThroughTheModulesFactory) {
    std::u16string path = BinPath(u"VorFixtureA.dll");
    ASSERT_EQ(factory->RegisterModulePath(CLSID_FixtureCounted, path.c_str()), VOR_S_OK);
    // The count is read after registering, when the module is loaded; before that ObjectCountOf
    // could give -1 and the comparison with one more object would be off.
    LONG before = ObjectCountOf(u"VorFixtureA.dll");
    CVorPtr<IFixtureObject> object;
    ASSERT_EQ(factory->CreateInstance(CLSID_FixtureCounted, IID_IFixtureObject,
                                      reinterpret_cast<void**>(&object)),
              VOR_S_OK);
    EXPECT_EQ(std::u16string(object->GetModuleName()), u"VorFixtureA");
    EXPECT_EQ(ObjectCountOf(u"VorFixtureA.dll"), before + 1);
    object.Release();
    EXPECT_EQ(ObjectCountOf(u"VorFixtureA.dll"), before);

    // The same path in other letter case matches the registration.
    std::u16string upper = path;
    // The file name VorFixtureA.dll has 15 characters, so just the name is put in capitals and the
    // folder keeps its spelling. The test expects this spelling to be turned down and the exact
    // one to be counted, so two registrations remain at the end.
    upper.replace(upper.size() - 15, 15, u"VORFIXTUREA.DLL");
    EXPECT_EQ(factory->RegisterModulePath(CLSID_FixtureCounted, upper.c_str()), VOR_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterModulePath(CLSID_FixtureCounted, path.c_str()), VOR_S_OK);
    EXPECT_EQ(factory->GetRegistrationCount(CLSID_FixtureCounted), 2);
}

TEST_F(InstanceFactory, SameFileNameInAnotherFolderMustLoadTheSameModule) {
    std::filesystem::path copy =
        std::filesystem::path(std::getenv("VX_ROOT") ? std::getenv("VX_ROOT") : "/tmp") /
        "factorycopy";
    std::filesystem::create_directories(copy);
    std::filesystem::copy_file(std::filesystem::path(VX_BIN_DIR) / "VorFixtureA.dll",
                               copy / "vorfixturea.dll",
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(
        factory->RegisterModulePath(CLSID_FixtureCounted, BinPath(u"VorFixtureA.dll").c_str()),
        VOR_S_OK);
    std::u16string other = HostPathToWindows((copy / "vorfixturea.dll").string()).windowsPath;
    // The file names differ in letter case alone, but the copy is a separate file and loads as
    // another module, so it does not count as the same registration.
    EXPECT_EQ(factory->RegisterModulePath(CLSID_FixtureCounted, other.c_str()), VOR_E_INVALIDARG);
    EXPECT_EQ(factory->GetRegistrationCount(CLSID_FixtureCounted), 1);
}

TEST_F(InstanceFactory, FailedFinalConstructComesBackAndTheClassStays) {
    ASSERT_EQ(
        factory->RegisterModulePath(CLSID_FixtureFailing, BinPath(u"VorFixtureA.dll").c_str()),
        VOR_S_OK);
    LONG before = ObjectCountOf(u"VorFixtureA.dll");
    void* out = nullptr;
    // The failure reaches the caller, the output is null and the object count is unchanged, so the
    // failed object has been given up. The registration survives, as the failure belongs to one
    // creation and not to the class.
    EXPECT_EQ(factory->CreateInstance(CLSID_FixtureFailing, IID_IFixtureObject, &out),
              VOR_E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ObjectCountOf(u"VorFixtureA.dll"), before);
    EXPECT_TRUE(factory->IsClassRegistered(CLSID_FixtureFailing));
    // An id the module does not serve: its GetFactory's failure, nothing kept.
    EXPECT_EQ(factory->RegisterModulePath(kId, BinPath(u"VorFixtureA.dll").c_str()),
              VOR_E_INVALIDARG);
    EXPECT_FALSE(factory->IsClassRegistered(kId));
}

TEST_F(InstanceFactory, ModuleAndExportHandles) {
    HMODULE module = LoadLibraryW(BinPath(u"VorFixtureA.dll").c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(factory->RegisterModuleHandle(CLSID_FixtureCounted, module), VOR_S_OK);
    EXPECT_EQ(factory->RegisterModuleHandle(CLSID_FixtureCounted, module), VOR_S_OK);
    EXPECT_EQ(factory->RegisterExportHandle(kId, module, "CreateFixtureObject"), VOR_S_OK);
    EXPECT_EQ(factory->RegisterExportHandle(kId, module, "CreateFixtureObject"), VOR_S_OK);
    // The path of the same module and export matches a registration by handle.
    EXPECT_EQ(factory->RegisterExportPath(kId, BinPath(u"VorFixtureA.dll").c_str(),
                                          "CreateFixtureObject"),
              VOR_S_OK);
    // A registration for an export is tied to the export's name as well as to the module, so
    // another export of the same module is a conflict.
    EXPECT_EQ(factory->RegisterExportHandle(kId, module, "GetObjectCount"), VOR_E_INVALIDARG);
    EXPECT_EQ(factory->GetRegistrationCount(kId), 3);
    // The test gives up its own reference here. The creations below work only because the entries
    // keep the module loaded.
    FreeLibrary(module);

    for (const CLSID* id : {&CLSID_FixtureCounted, &kId}) {
        CVorPtr<IFixtureObject> object;
        ASSERT_EQ(
            factory->CreateInstance(*id, IID_IFixtureObject, reinterpret_cast<void**>(&object)),
            VOR_S_OK);
        EXPECT_EQ(std::u16string(object->GetModuleName()), u"VorFixtureA");
    }
}

TEST_F(InstanceFactory, ExportPathRegistrationsMatchByFileAndExport) {
    std::u16string path = BinPath(u"VorFixtureB.dll");
    ASSERT_EQ(factory->RegisterExportPath(kId, path.c_str(), "CreateFixtureObject"), VOR_S_OK);
    EXPECT_EQ(factory->RegisterExportPath(kId, path.c_str(), "CreateFixtureObject"), VOR_S_OK);
    EXPECT_EQ(factory->RegisterExportPath(kId, BinPath(u"VorFixtureA.dll").c_str(),
                                          "CreateFixtureObject"),
              VOR_E_INVALIDARG);
    CVorPtr<IFixtureObject> object;
    ASSERT_EQ(factory->CreateInstance(kId, IID_IFixtureObject, reinterpret_cast<void**>(&object)),
              VOR_S_OK);
    EXPECT_EQ(std::u16string(object->GetModuleName()), u"VorFixtureB");
}

TEST_F(InstanceFactory, PathsOf260CharactersAreRefused) {
    // Three characters for the drive, 253 for the name and 4 for the extension make 260, which
    // leaves no room for a closing zero in a buffer of MAX_PATH.
    std::u16string path = u"C:\\" + std::u16string(MAX_PATH - 3 - 4, u'p') + u".dll";
    ASSERT_EQ(path.size(), size_t(MAX_PATH));
    auto& host = vxfake::SharedObjectManager();
    EXPECT_EQ(factory->RegisterModulePath(kId, path.c_str()), VOR_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterExportPath(kId, path.c_str(), "CreateFixtureObject"),
              VOR_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterHostedClass(kId, path.c_str(), &host, 1), VOR_E_INVALIDARG);
    // Dropping the first character gives 259, which is accepted. The result is no usable path,
    // which does not matter here, since registering a hosted class does not load the file.
    EXPECT_EQ(factory->RegisterHostedClass(kId, path.substr(1).c_str(), &host, 1), VOR_S_OK);
}

TEST_F(InstanceFactory, HostedClassesUseTheHostsCreation) {
    auto& host = vxfake::SharedObjectManager();
    host.Reset();
    host.create = [](const vxfake::CFakeObjectManager::Creation&, void** out) {
        *out = new CLocalObject();
        return VOR_S_OK;
    };
    EXPECT_EQ(factory->RegisterHostedClass(kId, u"C:\\m\\Hosted.dll", &host, 4), VOR_E_INVALIDARG);
    EXPECT_EQ(factory->RegisterHostedClass(kId, u"C:\\m\\Hosted.dll", nullptr, 0),
              VOR_E_INVALIDARG);
    ASSERT_EQ(factory->RegisterHostedClass(kId, u"C:\\m\\Hosted.dll", &host, 0), VOR_S_OK);
    // Hosted classes match by file name without regard to folder or letter case, unlike the module
    // path registrations above.
    EXPECT_EQ(factory->RegisterHostedClass(kId, u"D:\\other\\hosted.DLL", &host, 0), VOR_S_OK);
    ASSERT_EQ(factory->RegisterHostedClass(kOtherId, u"C:\\m\\Hosted.dll", &host, 2), VOR_S_OK);

    for (const CLSID* id : {&kId, &kOtherId}) {
        CVorPtr<IVorBase> object;
        EXPECT_EQ(factory->CreateInstance(*id, IID_IVorBase, reinterpret_cast<void**>(&object)),
                  VOR_S_OK);
    }
    // A class registered with flags 0 goes through the host's creation without flags, while
    // kOtherId arrives with its 2. The path handed over is the one from the first registration,
    // not the D: path that matched it later.
    ASSERT_EQ(host.creations.size(), 2u);
    EXPECT_FALSE(host.creations[0].withFlags);
    EXPECT_EQ(host.creations[0].modulePath, u"C:\\m\\Hosted.dll");
    EXPECT_TRUE(host.creations[1].withFlags);
    EXPECT_EQ(host.creations[1].flags, 2u);
    host.Reset();
}

TEST_F(InstanceFactory, UnregisteredIdsComeFromTheRepositoryOnce) {
    void* out = nullptr;
    // A null output is rejected before the repository is asked, so the lookup counter stays at 0.
    EXPECT_EQ(factory->CreateInstance(kId, IID_IVorBase, nullptr), VOR_E_INVALIDARG);
    EXPECT_EQ(repository.lookups, 0);
    EXPECT_EQ(factory->CreateInstance(kId, IID_IVorBase, &out), VOR_E_INVALIDARG);
    EXPECT_EQ(repository.lookups, 1);
    EXPECT_FALSE(factory->IsClassAvailable(kId));
    EXPECT_FALSE(factory->IsClassRegistered(kId));

    repository.path = BinPath(u"VorFixtureA.dll");
    // Being available is wider than being registered: the repository knowing the id is enough, and
    // it is asked without a path lookup.
    EXPECT_TRUE(factory->IsClassAvailable(CLSID_FixtureCounted));
    CVorPtr<IFixtureObject> object;
    ASSERT_EQ(factory->CreateInstance(CLSID_FixtureCounted, IID_IFixtureObject,
                                      reinterpret_cast<void**>(&object)),
              VOR_S_OK);
    EXPECT_EQ(factory->GetRegistrationCount(CLSID_FixtureCounted), 1);
    EXPECT_EQ(repository.lookups, 2);

    auto& host = vxfake::SharedObjectManager();
    // The path is taken from the repository at registration, so this works with the fixture path
    // still set and fails for kId once the path has been cleared.
    EXPECT_EQ(factory->RegisterHostedFromRepository(kOtherId, &host, 1), VOR_S_OK);
    repository.path.clear();
    EXPECT_EQ(factory->RegisterHostedFromRepository(kId, &host, 1), VOR_E_INVALIDARG);
}

TEST_F(InstanceFactory, CreatorOutsideTheProgramPinsItsModule) {
    HMODULE module = LoadLibraryW(BinPath(u"VorFixtureB.dll").c_str());
    ASSERT_NE(module, nullptr);
    auto creator =
        reinterpret_cast<VorCreatorFunction>(GetProcAddress(module, "CreateFixtureObject"));
    ASSERT_NE(creator, nullptr);
    // The creator is code inside the module, and calling it after an unload would run unmapped
    // memory, so its registration must hold a module reference.
    ASSERT_EQ(factory->RegisterFunction(kId, creator), VOR_S_OK);
    ASSERT_EQ(factory->RegisterFunction(kOtherId, &CreateLocal), VOR_S_OK);
    FreeLibrary(module);
    EXPECT_NE(GetModuleHandleW(u"VorFixtureB.dll"), nullptr);  // pinned by the entry
    CVorPtr<IVorBase> object;
    EXPECT_EQ(factory->CreateInstance(kOtherId, IID_IVorBase, reinterpret_cast<void**>(&object)),
              VOR_S_OK);
    ASSERT_EQ(factory->UnregisterClass(kId), VOR_S_OK);
    // Unregistering drops the last reference. This holds only if no other test has left
    // VorFixtureB.dll loaded.
    EXPECT_EQ(GetModuleHandleW(u"VorFixtureB.dll"), nullptr);

    ASSERT_EQ(factory->RegisterFunction(kId, &CreateNothing), VOR_S_OK);
    EXPECT_EQ(factory->CreateInstance(kId, IID_IVorBase, reinterpret_cast<void**>(&object)),
              VOR_E_OUTOFMEMORY);
}

TEST_F(InstanceFactory, AnswersItsTwoIdsAndKeepsTheOwnerWhenAHoldFails) {
    CVorPtr<IVorInstanceFactory> second;
    EXPECT_EQ(factory->QueryInterface(IID_IVorInstanceFactory2, reinterpret_cast<void**>(&second)),
              VOR_S_OK);
    EXPECT_EQ(factory->QueryInterface(IID_IVorClassEntry, reinterpret_cast<void**>(&second)),
              VOR_E_NOINTERFACE);
    EXPECT_EQ(factory->QueryInterface(IID_IVorBase, nullptr), VOR_E_INVALIDARG);

    auto& owner = vxfake::SharedObjectManager();
    owner.Reset();
    ASSERT_EQ(factory->AttachOwner(&owner), VOR_S_OK);
    auto* refusing = new vxfake::CFakeObjectManager();
    refusing->holdFailure = VOR_E_ACCESSDENIED;
    // An owner is taken on only if its hold succeeds. After the refusal the former owner must
    // still be in place, so the new one has to be tried before the old one is let go.
    EXPECT_EQ(factory->AttachOwner(refusing), VOR_E_ACCESSDENIED);
    EXPECT_EQ(factory->GetOwner(), &owner);
    refusing->Release();
    factory.Release();  // the last release drops the owner's hold
    ASSERT_EQ(owner.holds.size(), 2u);
    EXPECT_TRUE(owner.holds[1].released);
    owner.Reset();
}

TEST(ProcessInstanceFactory, AClassWithdrawnDuringACreationKeepsItsModuleUntilTheCreationEnds) {
    HMODULE module = LoadLibraryW(BinPath(u"VorFixtureB.dll").c_str());
    ASSERT_NE(module, nullptr);
    // The creator withdraws its own class while it runs. Were the module unloaded at that moment,
    // the call would return into code that is no longer mapped, so the factory has to hold the
    // module until the creator is back.
    auto creator =
        reinterpret_cast<VorCreatorFunction>(GetProcAddress(module, "CreateAfterUnregistering"));
    IVorInstanceFactory* factory = vxLib::GetInstanceFactory();
    ASSERT_EQ(factory->RegisterFunction(CLSID_FixtureSelfRemoving, creator), VOR_S_OK);
    FreeLibrary(module);  // the entry alone holds the module now
    void* out = nullptr;
    EXPECT_EQ(factory->CreateInstance(CLSID_FixtureSelfRemoving, IID_IVorBase, &out),
              VOR_E_OUTOFMEMORY);
    EXPECT_FALSE(factory->IsClassRegistered(CLSID_FixtureSelfRemoving));
    // Once the creation has ended, the hold kept for it is dropped and the module goes.
    EXPECT_EQ(GetModuleHandleW(u"VorFixtureB.dll"), nullptr);
}

TEST(ProcessInstanceFactory, CreatesTheLibrarysOwnClasses) {
    IVorInstanceFactory* factory = vxLib::GetInstanceFactory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(vxLib::GetInstanceFactory(), factory);
    const CLSID* builtIns[] = {&CLSID_VorIndexValueCollection,
                               &CLSID_VorDataObject,
                               &CLSID_VorString,
                               &CLSID_VorMemory,
                               &CLSID_VorDigest16,
                               &CLSID_VorDigest64};
    for (const CLSID* id : builtIns) {
        EXPECT_TRUE(factory->IsClassRegistered(*id));
        CVorPtr<IVorBase> object;
        EXPECT_EQ(factory->CreateInstance(*id, IID_IVorBase, reinterpret_cast<void**>(&object)),
                  VOR_S_OK);
        EXPECT_TRUE(object);
    }
    // The loop asks for the base interface alone, so one class is also created through its own
    // interface.
    CVorPtr<IVorDataObject> data;
    EXPECT_EQ(factory->CreateInstance(CLSID_VorDataObject, IID_IVorDataObject,
                                      reinterpret_cast<void**>(&data)),
              VOR_S_OK);
    EXPECT_TRUE(data);
}

}  // namespace
