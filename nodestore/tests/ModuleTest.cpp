// The module Hoardlet.dll as its host loads it: the factory of the
// placeholder object, the live-object count, and the services beside it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "include/ModuleLoader.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/NodeBank.h"

TEST(HoardletModuleTest, PlaceholderObjectAnswersNotImplemented) {
    CModuleLoader module;
    const std::u16string path = Utf8ToUtf16(std::string(VX_BIN_DIR) + "/Hoardlet.dll").value();
    ASSERT_TRUE(SUCCEEDED(module.Load(path.c_str())));
    EXPECT_EQ(module.GetObjectCount(), 0);
    INodeReserved* reserved = nullptr;
    ASSERT_TRUE(SUCCEEDED(module.CreateObject(CLSID_SmallConstObject, IID_INodeReserved,
                                              reinterpret_cast<void**>(&reserved))));
    ASSERT_NE(reserved, nullptr);
    EXPECT_GE(module.GetObjectCount(), 1);
    EXPECT_EQ(reserved->Reserved1(nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(reserved->Reserved6(nullptr, nullptr), E_NOTIMPL);
    void* other = nullptr;
    EXPECT_EQ(reserved->QueryInterface(IID_ISettingsManager, &other), VOR_E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    reserved->Release();
    EXPECT_EQ(module.GetObjectCount(), 0);
    void* unknown = nullptr;
    EXPECT_TRUE(FAILED(module.CreateObject(GUID{}, IID_IVorBase, &unknown)));
}
