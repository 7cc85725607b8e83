// The element provider: the product element from the machine's product key,
// and the elements of registered provider modules, forwarded through a
// module of the test's own.
#include <gtest/gtest.h>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/handles/Handles.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/RegistryTestSupport.h"
#include "service/core/ElementProvider.h"
#include "vxlib/Runtime/vxObjectManager.h"
#include "vxlib/Source/vxPathExpansion.h"

using vxLib::CVorPtr;

namespace {

constexpr const char16_t* kProductKey = u"Software\\Test\\Product";

// %fixtures% is the build's module folder, as an installation's token would be.
BOOL Tokens(const WCHAR* name, CStringW& value) {
    if (std::u16string(name) != u"fixtures") {
        return FALSE;
    }
    value = HostPathToWindows(VX_BIN_DIR).windowsPath.c_str();
    return TRUE;
}

class ElementProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store.Ok());
        // As the host does: provider modules are loaded through the process's manager.
        ASSERT_NE(vxLib::InstallObjectManager(), nullptr);
        ASSERT_EQ(registry.OpenError(), DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        vxLib::CPathExpansion::SetTokenHook(&Tokens);
        ASSERT_TRUE(SUCCEEDED(CreateModuleObject(&provider)));
    }
    void TearDown() override {
        if (provider) {
            provider->Release();
        }
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        NS_TARVO_UTILS::SetProductKeyPath(nullptr);
    }
    void SeedProduct() {
        ASSERT_EQ(
            registry.Seed({
                vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, kProductKey, u"PRODUCTID", u"KX-77"),
                vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, kProductKey, u"PRODUCTVERSION", u"2.5.0.7"),
            }),
            DWORD(ERROR_SUCCESS));
    }
    void Register(const std::u16string& group, const std::u16string& entry, DWORD id,
                  const std::u16string& module) {
        CSettingsAccess settings;
        const std::u16string key =
            std::u16string(kElementRegistrationKey) + u"\\" + group + u"\\" + entry;
        ASSERT_EQ(settings.SetDword(key.c_str(), u"ID", id, false), S_OK);
        ASSERT_EQ(settings.SetString(key.c_str(), u"Provider", module, false), S_OK);
    }

    CRealSettingsStore store;
    vxreg::CRegistryTestStore registry;
    CElementProvider* provider = nullptr;
};

// Slots the provider must not touch start out as this marker.
IVorElement* const kUntouched = reinterpret_cast<IVorElement*>(uintptr_t(0x10));

struct Elements {
    IVorElement* slots[11] = {kUntouched, kUntouched, kUntouched, kUntouched,
                              kUntouched, kUntouched, kUntouched, kUntouched,
                              kUntouched, kUntouched, kUntouched};
    ~Elements() {
        for (IVorElement* element : slots) {
            if (element && element != kUntouched) {
                element->Release();
            }
        }
    }
};

TEST_F(ElementProviderTest, ProductElementCarriesTheProductValues) {
    SeedProduct();
    const uint32_t ids[] = {100};
    Elements out;
    ASSERT_EQ(provider->GetElements(ids, 1, out.slots), S_OK);
    ASSERT_NE(out.slots[0], kUntouched);
    CVorPtr<IVorDataObject> values;
    ASSERT_EQ(out.slots[0]->GetData(&values), S_OK);
    WCHAR text[64] = {};
    uint32_t kind = 0;
    EXPECT_TRUE(values->GetStringW(kProductElementIdKey, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"KX-77");
    EXPECT_TRUE(values->GetStringW(kProductElementVersionKey, text, sizeof(text)));
    EXPECT_EQ(std::u16string(text), u"2.5.0.7");
    EXPECT_TRUE(values->GetUInt32(kProductElementKindKey, &kind));
    EXPECT_EQ(kind, kProductElementKind);
}

// Without a product key the product element fails with the mapped code;
// counts past ten and empty requests are refused before any work.
TEST_F(ElementProviderTest, RefusesBadRequestsAndAMissingProduct) {
    const uint32_t ids[11] = {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};
    Elements out;
    EXPECT_EQ(provider->GetElements(ids, 1, out.slots), HRESULT(0x80070003u));
    EXPECT_EQ(out.slots[0], kUntouched);
    EXPECT_EQ(provider->GetElements(ids, 11, out.slots), E_INVALIDARG);
    EXPECT_EQ(provider->GetElements(ids, 0, out.slots), E_INVALIDARG);
    EXPECT_EQ(provider->GetElements(nullptr, 1, out.slots), E_INVALIDARG);
    SeedProduct();
    EXPECT_EQ(provider->GetElements(ids, 10, out.slots), S_OK);
    EXPECT_EQ(out.slots[10], kUntouched);
    EXPECT_NE(out.slots[9], kUntouched);
}

// Ids other than 100 go to the registered module; an unknown id fails alone
// and the result is that of the last id.
TEST_F(ElementProviderTest, ForwardsRegisteredIdsToTheirModule) {
    SeedProduct();
    const uint32_t unknownLast[] = {100, 6};
    const uint32_t unknownFirst[] = {6, 100};
    {
        // Nothing registered yet.
        Elements out;
        EXPECT_EQ(provider->GetElements(unknownLast, 2, out.slots), HRESULT(0x80070490u));
        EXPECT_NE(out.slots[0], kUntouched);
        EXPECT_EQ(out.slots[1], kUntouched);
    }
    Register(u"GroupA", u"First", 5, u"%fixtures%\\ElementFixture.dll");
    // A second registration of the same id does not replace the first.
    Register(u"GroupB", u"Second", 5, u"%fixtures%\\Missing.dll");
    const uint32_t forwarded[] = {5, 100};
    Elements out;
    ASSERT_EQ(provider->GetElements(forwarded, 2, out.slots), S_OK);
    ASSERT_NE(out.slots[0], kUntouched);
    CVorPtr<IVorDataObject> forwardedValues;
    ASSERT_EQ(out.slots[0]->GetData(&forwardedValues), VOR_S_OK);
    uint32_t fixtureId = 0;
    EXPECT_TRUE(forwardedValues->GetUInt32(1, &fixtureId));
    EXPECT_EQ(fixtureId, 5u);
    EXPECT_NE(out.slots[1], kUntouched);

    Elements mixed;
    EXPECT_EQ(provider->GetElements(unknownFirst, 2, mixed.slots), S_OK);
    EXPECT_EQ(mixed.slots[0], kUntouched);
    EXPECT_NE(mixed.slots[1], kUntouched);
}

TEST_F(ElementProviderTest, SignalledCancelEventStopsTheRequest) {
    SeedProduct();
    HANDLE cancel = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(cancel, nullptr);
    const uint32_t ids[] = {100};
    Elements out;
    EXPECT_EQ(provider->GetElementsWithCancel(ids, 1, out.slots, 1000, cancel), E_ABORT);
    EXPECT_EQ(out.slots[0], kUntouched);
    ResetEvent(cancel);
    EXPECT_EQ(provider->GetElementsWithCancel(ids, 1, out.slots, 1000, cancel), S_OK);
    EXPECT_NE(out.slots[0], kUntouched);
    CloseHandle(cancel);
}

}  // namespace
