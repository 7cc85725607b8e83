/*
 * Checks how a language identifier becomes a product language code, and how that identifier is
 * taken from the folder that the muidir path token expands to. The fixture installs a token hook
 * that answers from g_muiDir, so each case picks its folder by setting that pointer before calling
 * bvtProductInfo. The hook and the folder query are static settings that outlast a test, so
 * teardown clears both.
 */
#include "service/lifecycle/ProductInfo.h"

#include <gtest/gtest.h>

#include "vxlib/Source/vxPathExpansion.h"

namespace {

// While this is null the hook declines the token, which stands for a muidir that cannot be
// expanded.
const WCHAR* g_muiDir = nullptr;

BOOL MuiDirHook(const WCHAR* name, CStringW& value) {
    if (!g_muiDir || CStringW(name).Compare(u"muidir") != 0) {
        return FALSE;
    }
    value = g_muiDir;
    return TRUE;
}

class ProductLanguage : public ::testing::Test {
protected:
    void SetUp() override { vxLib::CPathExpansion::SetTokenHook(&MuiDirHook); }
    void TearDown() override {
        vxLib::CPathExpansion::SetTokenHook(nullptr);
        bvtProductInfo::SetFolderLanguageQuery(nullptr);
        g_muiDir = nullptr;
    }
};

TEST(ProductLanguageTable, MapsIdentifiersToTheProductsCodes) {
    // The primary language alone does not decide: 0x0404, 0x0C04 and 0x0804 share the low ten bits
    // 0x004, yet the first two give CH and the last CS.
    const std::pair<uint16_t, std::u16string> cases[] = {
        {0x0C0A, u"ES"}, {0x040A, u"EN"}, {0x0404, u"CH"}, {0x0C04, u"CH"},
        {0x0804, u"CS"}, {0x0407, u"GE"}, {0x0807, u"GE"}, {0x0C07, u"GE"},
        {0x1007, u"GE"}, {0x1407, u"GE"}, {0x0409, u"EN"}, {0x0000, u"EN"},
        {0x040B, u"SF"}, {0x0816, u"PO"}, {0x140C, u"FR"}, {0xFFFF, u"EN"},
    };
    for (const auto& [id, code] : cases) {
        EXPECT_EQ(std::u16string(bvtProductInfo::LanguageCodeFromId(id)), code) << id;
    }
}

TEST_F(ProductLanguage, ReadsTheResourceFolderLanguage) {
    // In hexadecimal 1031 is 0x0407 and 3082 is 0x0C0A; 99999 does not fit in sixteen bits.
    struct Case {
        const WCHAR* folder;
        HRESULT result;
        std::u16string code;
    };
    // The default query reads a folder named by its decimal identifier.
    const Case cases[] = {
        {u"C:\\Prog\\Orve\\1031", S_OK, u"GE"},
        {u"C:\\Prog\\Orve\\3082\\", S_OK, u"ES"},
        {u"C:\\Prog\\Orve\\1033", S_OK, u"EN"},
        {u"C:\\Prog\\Orve\\de-DE", LIFECYCLE_E_FOLDER_LANGUAGE, u""},
        {u"C:\\Prog\\Orve\\99999", LIFECYCLE_E_FOLDER_LANGUAGE, u""},
        {nullptr, LIFECYCLE_E_MUIDIR_UNEXPANDED, u""},
    };
    for (const Case& c : cases) {
        g_muiDir = c.folder;
        const WCHAR* code = nullptr;
        EXPECT_EQ(bvtProductInfo::GetProductLanguageCode(code), c.result);
        EXPECT_EQ(code ? std::u16string(code) : std::u16string(), c.code);
    }
}

TEST_F(ProductLanguage, KeepsTheLowSixteenBitsOfTheQuerysAnswer) {
    g_muiDir = u"C:\\Prog\\Orve";
    // The query accepts just the expected path, so success also shows that the expanded folder
    // reaches it unchanged.
    bvtProductInfo::SetFolderLanguageQuery([](const CStringW& folder, uint32_t& id) {
        id = 0x00010C0A;
        return folder.Compare(u"C:\\Prog\\Orve") == 0;
    });
    uint16_t id = 0;
    ASSERT_EQ(bvtProductInfo::GetUILanguageId(id), S_OK);
    EXPECT_EQ(id, 0x0C0A);
}

}  // namespace
