/*
 * Checks the client-side helpers with GoogleTest: code mapping, caller address and token expansion
 * as plain functions, then module loading, object ownership and the lookup of the object manager.
 * The loader tests load fixture DLLs and compare a module's live-object counter before and after a
 * creation or a failure. Tests that need a runtime folder derive from RuntimeFolder, which
 * installs ScriptedRoot as the query; a test steers it through g_root and reads back the number of
 * calls. The ownership tests pass a CFakeObjectManager as owner, whose list of holds shows when a
 * module is held and let go.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/ModuleLoader.h"
#include "include/ObjectManager.h"
#include "include/Preamble.h"
#include "include/VorBaseImpl.h"
#include "include/tests/ProcessStateScopes.h"
#include "include/tests/fixtures/FixtureObjects.h"
#include "platform/modules/Modules.h"
#include "platform/paths/PathMap.h"
#include "vxlib/tests/support/FakeObjectManager.h"

namespace {

using vxfake::CFakeObjectManager;

TEST(FactoryResultToHResult, MapsEveryRowOfTheTable) {
    // Each row is a factory result and the HRESULT it must become. The last three show the
    // fallback 0x80004005: zero is not taken for success, and 0x80070057, though an HRESULT
    // already, is not passed through.
    const uint32_t rows[][2] = {
        {0x00010000u, 0x00000000u},
        {0x8001FFFFu, 0x80004005u},
        {0x80010203u, 0x80070057u},
        {0x80010200u, 0x80004002u},
        {0x80010201u, 0x8007000Eu},
        {0x80010202u, 0x80004001u},
        {0x80010204u, 0x80070005u},
        {0x80010300u, 0x80070003u},
        {0x80010302u, 0x8007007Fu},
        {0x80010303u, 0x8007000Bu},
        {0x00010001u, 0x00000001u},
        {0x80000100u, 0x80070490u},
        {0x80000200u, 0x8007007Au},
        {0x80000202u, 0x8007054Fu},
        {0x80000203u, 0x800401F0u},
        {0x80000204u, 0x80010110u},
        {0x80000206u, 0x800706F8u},
        {0x80000207u, 0x80004011u},
        {0x80000208u, 0x80028CA0u},
        {0x80000205u, 0x8000FFFFu},
        {0x80000201u, 0x80028CA0u},
        // Codes missing from the table.
        {0x12345678u, 0x80004005u},
        {0x00000000u, 0x80004005u},
        {0x80070057u, 0x80004005u},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(uint32_t(FactoryResultToHResult(HRESULT(row[0]))), row[1]) << std::hex << row[0];
    }
}

// Must stay out of line: inlined into the test, the caller's address would lie in the test's own
// body and not after the start of this function.
__attribute__((noinline)) void* AddressInsideProbe() {
    void* address = nullptr;
    GetCallerAddress(&address);
    return address;
}

TEST(GetCallerAddress, PointsIntoTheCallingFunction) {
    auto* start = reinterpret_cast<char*>(&AddressInsideProbe);
    auto* address = static_cast<char*>(AddressInsideProbe());
    EXPECT_GT(address, start);
    // The probe is a few instructions long, so 256 bytes leave room for unoptimised code while
    // still catching an address from another function.
    EXPECT_LT(address, start + 256);
    // Passes by returning: a null output pointer has to be tolerated.
    GetCallerAddress(nullptr);
}

TEST(ExpandIsolationToken, ReplacesOnlyTheFirstToken) {
    struct Row {
        const WCHAR* text;
        const WCHAR* expected;
    } rows[] = {
        {u"Software\\%PRODUCTISOLATION%\\Vx", u"Software\\{S}\\Vx"},
        {u"%PRODUCTISOLATION%a%PRODUCTISOLATION%", u"{S}a%PRODUCTISOLATION%"},
        {u"no token here", u"no token here"},
        {u"", u""},
        {u"%PRODUCTISOLATION", u"%PRODUCTISOLATION"},
    };
    for (const Row& row : rows) {
        // Starts with other text to show that the output is replaced and not appended to; the
        // empty input must therefore leave it empty.
        std::u16string out = u"stale";
        EXPECT_EQ(ExpandIsolationToken(row.text, u"{S}", out), S_OK);
        EXPECT_EQ(out, row.expected);
    }
    std::u16string out;
    EXPECT_EQ(ExpandIsolationToken(nullptr, u"{S}", out), E_INVALIDARG);
}

// Creates an object of the fixture module; returns the creation's result.
HRESULT CreateFixture(CModuleLoader& loader, REFCLSID id, IFixtureObject** out) {
    return loader.CreateObject(id, IID_IFixtureObject, reinterpret_cast<void**>(out));
}

TEST(ModuleLoader, TwoModulesKeepTheirOwnLiveObjectCounters) {
    CModuleLoader a;
    CModuleLoader b;
    ASSERT_EQ(a.Load(u"VorFixtureA.dll"), VOR_S_OK);
    ASSERT_EQ(b.Load(u"VorFixtureB.dll"), VOR_S_OK);
    ASSERT_NE(a.GetModule(), b.GetModule());
    // The counters are compared with these starting values and not with zero, so objects left
    // alive by other code in the process do not matter.
    LONG countA = a.GetObjectCount();
    LONG countB = b.GetObjectCount();
    // The counter of the test program itself, a third one that creating an object in a fixture
    // module must not move.
    LONG countHere = GetModuleObjectCount();

    IFixtureObject* objectA = nullptr;
    ASSERT_EQ(CreateFixture(a, CLSID_FixtureCounted, &objectA), VOR_S_OK);
    ASSERT_NE(objectA, nullptr);
    EXPECT_EQ(std::u16string(objectA->GetModuleName()), u"VorFixtureA");
    EXPECT_EQ(a.GetObjectCount(), countA + 1);
    EXPECT_EQ(b.GetObjectCount(), countB);
    EXPECT_EQ(GetModuleObjectCount(), countHere);

    IFixtureObject* objectB = nullptr;
    ASSERT_EQ(CreateFixture(b, CLSID_FixtureCounted, &objectB), VOR_S_OK);
    EXPECT_EQ(std::u16string(objectB->GetModuleName()), u"VorFixtureB");
    EXPECT_EQ(b.GetObjectCount(), countB + 1);

    // Both loaders still have their modules bound here, so the counters can be read once more
    // after the last references are gone.
    objectA->Release();
    objectB->Release();
    EXPECT_EQ(a.GetObjectCount(), countA);
    EXPECT_EQ(b.GetObjectCount(), countB);
}

TEST(ModuleLoader, FailedFinalConstructLeavesTheCountAndNoObject) {
    CModuleLoader a;
    ASSERT_EQ(a.Load(u"VorFixtureA.dll"), VOR_S_OK);
    LONG before = a.GetObjectCount();
    // A non-null junk value, so that the null check below proves that the failed creation wrote to
    // the output.
    IFixtureObject* object = reinterpret_cast<IFixtureObject*>(uintptr_t(1));
    EXPECT_EQ(CreateFixture(a, CLSID_FixtureFailing, &object), VOR_E_OUTOFMEMORY);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(a.GetObjectCount(), before);

    // An unknown id or interface: the module's failure, nothing left alive.
    EXPECT_EQ(CreateFixture(a, MakeGuid("{00000000-0000-0000-0000-0000000000AB}"), &object),
              VOR_E_INVALIDARG);
    void* unknown = nullptr;
    EXPECT_EQ(a.CreateObject(CLSID_FixtureCounted,
                             MakeGuid("{00000000-0000-0000-0000-0000000000AC}"), &unknown),
              VOR_E_NOINTERFACE);
    EXPECT_EQ(unknown, nullptr);
    EXPECT_EQ(a.GetObjectCount(), before);
}

TEST(ModuleLoader, FactoryWithAnOwnerAttachesItOrDestroysTheObject) {
    CModuleLoader a;
    ASSERT_EQ(a.Load(u"VorFixtureA.dll"), VOR_S_OK);
    // Goes to the module's export directly, because the loader's CreateObject has no parameter for
    // an owner.
    auto getFactory = reinterpret_cast<PFN_GetFactory>(GetProcAddress(a.GetModule(), "GetFactory"));
    IVorFactory* factory = nullptr;
    ASSERT_EQ(getFactory(CLSID_FixtureCounted, &factory), VOR_S_OK);
    // The module's factories answer in the form with an owner.
    auto* withOwner = static_cast<IVorFactory2*>(factory);
    // Taken while the factory is alive, so it includes the factory; that is why the count ends at
    // before - 1 once the factory is released too.
    LONG before = a.GetObjectCount();

    auto* owner = new CFakeObjectManager();
    IFixtureObject* object = nullptr;
    ASSERT_EQ(
        withOwner->CreateInstance(IID_IFixtureObject, reinterpret_cast<void**>(&object), owner),
        VOR_S_OK);
    ASSERT_EQ(owner->holds.size(), 1u);
    EXPECT_EQ(owner->holds[0].module, a.GetModule());
    object->Release();
    // The fake records taking and dropping a hold as separate entries: the first from the
    // creation, the second, marked released, from the object's last Release.
    ASSERT_EQ(owner->holds.size(), 2u);
    EXPECT_TRUE(owner->holds[1].released);

    // From here the owner refuses the hold. The creation must return the owner's own failure code
    // and destroy the object it had already made.
    owner->holdFailure = VOR_E_ACCESSDENIED;
    // The pointer still has the address of the object released above, so it is cleared before the
    // null check.
    object = nullptr;
    EXPECT_EQ(
        withOwner->CreateInstance(IID_IFixtureObject, reinterpret_cast<void**>(&object), owner),
        VOR_E_ACCESSDENIED);
    EXPECT_EQ(object, nullptr);
    factory->Release();
    EXPECT_EQ(a.GetObjectCount(), before - 1);  // the factory was counted too
    owner->Release();
}

TEST(ModuleLoader, LoadResults) {
    CModuleLoader loader;
    EXPECT_EQ(loader.Load(nullptr), VOR_E_INVALIDARG);
    EXPECT_EQ(loader.Load(u"NoSuchModule.dll"), VOR_E_NOTFOUND);
    EXPECT_FALSE(loader.IsLoaded());

    // Without GetObjectCount the module is freed again and nothing is bound.
    EXPECT_EQ(loader.Load(u"VorFixtureNoCount.dll"), VOR_E_NOENTRY);
    EXPECT_FALSE(loader.IsLoaded());
    void* out = nullptr;
    // With no module bound, creation is refused as an invalid argument.
    EXPECT_EQ(loader.CreateObject(CLSID_FixtureCounted, IID_IFixtureObject, &out),
              VOR_E_INVALIDARG);

    // A loaded loader does not look at the new path.
    ASSERT_EQ(loader.Load(u"VorFixtureA.dll"), VOR_S_OK);
    HMODULE module = loader.GetModule();
    // Succeeds although no such module exists, since the loader is already bound; the unchanged
    // handle below confirms it.
    EXPECT_EQ(loader.Load(u"NoSuchModule.dll"), VOR_S_OK);
    EXPECT_EQ(loader.GetModule(), module);
    EXPECT_EQ(loader.CreateObject(CLSID_FixtureCounted, IID_IFixtureObject, nullptr),
              VOR_E_INVALIDARG);
    loader.Unload();
    EXPECT_FALSE(loader.IsLoaded());
    // An unloaded loader answers -1, which keeps it apart from a loaded module with no live
    // objects.
    EXPECT_EQ(loader.GetObjectCount(), -1);
}

// The runtime-folder query as the tests script it.
struct RootScript {
    // Empty means that the runtime has no folder: the query then fails and reports a needed size
    // of 0.
    std::u16string folder;
    DWORD firstNeeded = 0;  // a larger size asked for on the first call
    // Makes the second call fail even when the buffer is large enough.
    bool secondFails = false;
    // Calls since g_root was last assigned; assigning a new script starts again at 0.
    int calls = 0;
};
// Global because the query is a plain function without a context argument through which a test
// could hand it a script.
RootScript g_root;

// On entry sizeBytes is the size of the buffer, on return the size needed, both in bytes and with
// the terminator. A caller with too small a buffer gets false and the size to come back with.
bool ScriptedRoot(WCHAR* buffer, DWORD* sizeBytes) {
    ++g_root.calls;
    // For the folder C:\rt this is (5 + 1) * 2 = 12 bytes.
    DWORD needed = DWORD((g_root.folder.size() + 1) * sizeof(WCHAR));
    if (g_root.calls == 1 && g_root.firstNeeded) {
        *sizeBytes = g_root.firstNeeded;
        return false;
    }
    // The comparison with needed protects the copy below, which writes the whole folder and its
    // terminator.
    if (g_root.folder.empty() || (g_root.calls == 2 && g_root.secondFails) || *sizeBytes < needed) {
        *sizeBytes = g_root.folder.empty() ? 0 : needed;
        return false;
    }
    std::copy(g_root.folder.begin(), g_root.folder.end(), buffer);
    buffer[g_root.folder.size()] = 0;
    *sizeBytes = needed;
    return true;
}

std::u16string BinFolder() {
    return HostPathToWindows(VX_BIN_DIR).windowsPath;
}

// Gives each test an empty script and installs the query, then removes it so that later tests do
// not run on a leftover script. A test that sets no folder therefore sees a runtime without one.
class RuntimeFolder : public ::testing::Test {
protected:
    void SetUp() override {
        g_root = RootScript{};
        SetRuntimeRootQuery(&ScriptedRoot);
    }
    void TearDown() override { SetRuntimeRootQuery(nullptr); }
};

TEST_F(RuntimeFolder, LoadsFromTheFolderTheRuntimeReports) {
    g_root.folder = BinFolder();
    CModuleLoader loader;
    EXPECT_EQ(loader.LoadFromRuntimeFolder(nullptr), VOR_E_INVALIDARG);
    EXPECT_EQ(loader.LoadFromRuntimeFolder(u"VorFixtureB.dll"), VOR_S_OK);
    // One call for both loads: the null name was refused before the query was asked, and the first
    // buffer was large enough.
    EXPECT_EQ(g_root.calls, 1);

    // A folder with a trailing backslash gets none added.
    g_root = RootScript{BinFolder() + u"\\"};
    // A fresh loader, since the first already has a module and its success would say nothing about
    // this folder.
    CModuleLoader second;
    EXPECT_EQ(second.LoadFromRuntimeFolder(u"VorFixtureA.dll"), VOR_S_OK);
}

TEST_F(RuntimeFolder, AsksAgainWithTheLargerSize) {
    g_root.folder = BinFolder();
    // More than the 522 bytes offered first, so the first call fails and the second, with a larger
    // buffer, gets the folder.
    g_root.firstNeeded = 2000;
    CModuleLoader loader;
    EXPECT_EQ(loader.LoadFromRuntimeFolder(u"VorFixtureA.dll"), VOR_S_OK);
    EXPECT_EQ(g_root.calls, 2);
}

TEST_F(RuntimeFolder, FailuresOfTheQuery) {
    CModuleLoader loader;
    // No folder, a needed size within the 522 bytes offered.
    EXPECT_EQ(loader.LoadFromRuntimeFolder(u"VorFixtureA.dll"), VOR_E_NOTFOUND);
    // 523 is one byte more than is offered, the smallest size that leads to a second call. That
    // call fails, which is reported differently from having no folder.
    g_root = RootScript{BinFolder(), 523, true};
    EXPECT_EQ(loader.LoadFromRuntimeFolder(u"VorFixtureA.dll"), VOR_E_WIN32);
    // The query succeeds here, but the folder does not hold the module.
    g_root = RootScript{u"C:\\nowhere"};
    EXPECT_EQ(loader.LoadFromRuntimeFolder(u"VorFixtureA.dll"), VOR_E_NOTFOUND);
    EXPECT_FALSE(loader.IsLoaded());
}

// The settings module is loaded by the first settings access and kept: its
// folder is asked for once, until another query is set.
TEST_F(RuntimeFolder, TheSettingsModuleFolderIsAskedForOnce) {
    g_root.folder = BinFolder();
    // The reference object ends with each call, so a second success without another query shows
    // that the module outlives it.
    const auto acquire = [] {
        CSettingsManagerRef ref;
        ISettingsManager* manager = nullptr;
        ref.Acquire(&manager);
        if (!manager) {
            return false;
        }
        manager->Release();
        return true;
    };
    EXPECT_TRUE(acquire());
    EXPECT_TRUE(acquire());
    EXPECT_EQ(g_root.calls, 1);

    // Setting the same function again is enough to have the folder asked for anew. The script is
    // not reset, so the count goes from 1 to 2.
    SetRuntimeRootQuery(&ScriptedRoot);
    EXPECT_TRUE(acquire());
    EXPECT_EQ(g_root.calls, 2);
}

// An object of this test program, to watch the release order.
std::vector<std::string>* g_events = nullptr;

// Writes its last steps to g_events. The list may be null, as some tests create these objects
// without watching them.
class CWatched final : public IVorBase, public IVorBaseImpl {
public:
    ~CWatched() override {
        if (g_events)
            g_events->push_back("destroyed");
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return AnswerQuery(out, iid == IID_IVorBase ? this : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    void FinalRelease() override {
        if (g_events)
            g_events->push_back("final release");
    }
};

TEST(OwnerLink, ReleaseDropsTheModuleHoldAfterDestruction) {
    std::vector<std::string> events;
    g_events = &events;
    auto* owner = new CFakeObjectManager();
    owner->onReleaseHold = [&] { events.push_back("hold released"); };
    LONG before = GetModuleObjectCount();

    CWatched* object = nullptr;
    ASSERT_EQ(CreateModuleObject(&object, owner), VOR_S_OK);
    EXPECT_EQ(GetModuleObjectCount(), before + 1);
    EXPECT_EQ(object->GetOwner(), owner);
    ASSERT_EQ(owner->holds.size(), 1u);
    EXPECT_EQ(owner->holds[0].module, GetThisModule());
    // Keeps the comparison above from passing with two null handles.
    EXPECT_NE(GetThisModule(), nullptr);

    EXPECT_EQ(object->Release(), 0u);
    // The order matters: the hold keeps the module loaded, and the destructor is code of that
    // module, so the hold may go only after it has run.
    EXPECT_EQ((std::vector<std::string>{"final release", "destroyed", "hold released"}), events);
    ASSERT_EQ(owner->holds.size(), 2u);
    EXPECT_TRUE(owner->holds[1].released);
    EXPECT_EQ(GetModuleObjectCount(), before);
    // The list is local to this test; a later CWatched would otherwise write to a destroyed
    // vector.
    g_events = nullptr;
    owner->Release();
}

TEST(OwnerLink, FailingModuleHoldKeepsThePreviousOwner) {
    auto* first = new CFakeObjectManager();
    auto* refusing = new CFakeObjectManager();
    refusing->holdFailure = VOR_E_ACCESSDENIED;
    CWatched* object = nullptr;
    ASSERT_EQ(CreateModuleObject(&object, first), VOR_S_OK);
    // A refused hold must leave the existing link as it was, so the first manager is still the
    // owner.
    EXPECT_EQ(object->AttachOwner(refusing), VOR_E_ACCESSDENIED);
    EXPECT_EQ(object->GetOwner(), first);
    EXPECT_TRUE(refusing->holds.empty());

    // Creation with a refusing owner destroys the new object.
    LONG before = GetModuleObjectCount();
    CWatched* refused = nullptr;
    EXPECT_EQ(CreateModuleObject(&refused, refusing), VOR_E_ACCESSDENIED);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(GetModuleObjectCount(), before);

    // A null owner clears the link.
    EXPECT_EQ(object->AttachOwner(nullptr), VOR_S_OK);
    EXPECT_EQ(object->GetOwner(), nullptr);
    object->Release();
    first->Release();
    refusing->Release();
}

// The object manager's helpers, with the runtime folder as the tests script it.
class ObjectManager : public RuntimeFolder {};

TEST_F(ObjectManager, CreateFactoryObjectAsksTheManager) {
    auto* manager = new CFakeObjectManager();
    // Each creation hands out a new object whose single reference belongs to the caller.
    manager->create = [](const CFakeObjectManager::Creation&, void** out) {
        *out = new CFakeObjectManager();
        return VOR_S_OK;
    };
    const CLSID id = MakeGuid("{11111111-2222-3333-4444-555555555555}");
    void* out = nullptr;
    EXPECT_EQ(CreateFactoryObject(u"C:\\m.dll", id, IID_IVorBase, 0, nullptr, &out),
              VOR_E_INVALIDARG);
    EXPECT_EQ(CreateFactoryObject(nullptr, id, IID_IVorBase, 0, manager, &out), VOR_E_INVALIDARG);
    EXPECT_TRUE(manager->creations.empty());

    ASSERT_EQ(CreateFactoryObject(u"C:\\m.dll", id, IID_IVorBase, 0x40, manager, &out), VOR_S_OK);
    ASSERT_EQ(manager->creations.size(), 1u);
    EXPECT_EQ(manager->creations[0].modulePath, u"C:\\m.dll");
    EXPECT_EQ(manager->creations[0].objectId, id);
    // The helper adds 0x3 to the caller's flags: 0x40 | 0x3 = 0x43.
    EXPECT_EQ(manager->creations[0].flags, 0x43u);
    // What out held is released before the next creation.
    auto* previous = static_cast<CFakeObjectManager*>(out);
    // A reference of the test's own keeps the first object valid across the second creation. If
    // that creation dropped the reference in out, this one is the last and its Release returns 0.
    previous->AddRef();
    ASSERT_EQ(CreateFactoryObject(u"C:\\m.dll", id, IID_IVorBase, 0, manager, &out), VOR_S_OK);
    EXPECT_EQ(previous->Release(), 0u);
    static_cast<IVorBase*>(out)->Release();
    manager->Release();
}

TEST_F(ObjectManager, RuntimeModulePathIsBoundedAndNeedsTheFolder) {
    auto* manager = new CFakeObjectManager();
    void* out = nullptr;
    EXPECT_EQ(CreateRuntimeModuleObject(u"vxSet.dll", CLSID_VxSettingsFile, IID_ISettingsManager, 0,
                                        manager, &out),
              VOR_E_NOTFOUND);
    // The folder has 3 + 250 = 253 characters; with a backslash and the 9 of vxSet.dll the path
    // reaches 263 and is refused.
    g_root = RootScript{u"C:\\" + std::u16string(250, u'r')};
    EXPECT_EQ(CreateRuntimeModuleObject(u"vxSet.dll", CLSID_VxSettingsFile, IID_ISettingsManager, 0,
                                        manager, &out),
              VOR_E_PATHTOOLONG);
    g_root = RootScript{u"C:\\rt"};
    EXPECT_EQ(CreateRuntimeModuleObject(u"vxSet.dll", CLSID_VxSettingsFile, IID_ISettingsManager, 0,
                                        manager, &out),
              VOR_E_INVALIDARG);  // the fake manager creates nothing
    // A single record: the two earlier failures never reached the manager.
    ASSERT_EQ(manager->creations.size(), 1u);
    EXPECT_EQ(manager->creations[0].modulePath, u"C:\\rt\\vxSet.dll");
    manager->Release();
}

TEST_F(ObjectManager, GetObjectManagerFindsTheRuntimeOnceItHasOneAndHoldsIt) {
    teststate::CRuntimeManagerScope none(nullptr);
    EXPECT_EQ(GetObjectManager(), nullptr);

    auto* manager = new CFakeObjectManager();
    // Reads the reference count by adding one reference and returning what is left after dropping
    // it.
    auto references = [manager] {
        manager->AddRef();
        return manager->Release();
    };
    {
        teststate::CRuntimeManagerScope installed(manager);
        // Counted before the first lookup: the test's reference and the runtime's, so 2.
        const ULONG before = references();
        EXPECT_EQ(GetObjectManager(), manager);
        EXPECT_EQ(GetObjectManager(), manager);
        // Two lookups add one reference, not two: 2 becomes 3.
        EXPECT_EQ(references(), before + 1);
        // Kept for the life of the module with a reference of its own, so that
        // a host replacing the runtime's manager leaves it alive.
        vxLib::SetRuntimeObjectManager(nullptr);
        EXPECT_EQ(GetObjectManager(), manager);
        // The runtime's reference is gone and the module's remains, so 3 falls back to 2.
        EXPECT_EQ(references(), before);
    }
    EXPECT_EQ(GetObjectManager(), nullptr);
    // Zero shows that the end of the scope also dropped the module's own hold.
    EXPECT_EQ(manager->Release(), 0u);
}

}  // namespace
