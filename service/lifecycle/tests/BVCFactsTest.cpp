/*
 * Tests how lifecycle facts are compared, reported, collected and stored. The first two tests run
 * on hand-made fact values alone. The others use a fixture with a real settings store and an empty
 * SMBIOS folder, so that the results do not depend on the host's hardware. The table folder and
 * the product information factory are process-wide, and TearDown resets both after each test.
 */
#include "service/lifecycle/BVCFacts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "include/DataObjectHelpers.h"
#include "include/tests/RealSettingsStore.h"
#include "service/lifecycle/SystemManagementBIOS.h"

namespace {

namespace fs = std::filesystem;

// Flattens a set into name and value pairs in index order, so that one comparison checks contents
// and order together.
std::vector<std::pair<std::u16string, std::u16string>> Pairs(const CFactSet& set) {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    for (int32_t i = 0; i < set.Count(); ++i) {
        pairs.emplace_back(set.Name(i).Str(), set.Value(i).Str());
    }
    return pairs;
}

// Runs FindChangedFacts over a table of current and stored values. A fact counts as changed when
// its presence, its kind or its exact text differs; the result is 1 with changes and 0 without.
TEST(LifecycleFacts, ChangesOfWatchedFactsOnly) {
    struct Case {
        const char* name;
        std::function<void(CFactValues&)> current;
        std::function<void(CFactValues&)> stored;
        HRESULT result;
        std::vector<DWORD> changed;
    };
    const Case cases[] = {
        {"both absent", [](CFactValues&) {}, [](CFactValues&) {}, 0, {}},
        {"equal texts",
         [](CFactValues& f) { f.SetText(6, u"Maker"); },
         [](CFactValues& f) { f.SetText(6, u"Maker"); },
         0,
         {}},
        {"texts differ in case",
         [](CFactValues& f) { f.SetText(6, u"Maker"); },
         [](CFactValues& f) { f.SetText(6, u"maker"); },
         1,
         {6}},
        {"present now, absent before",
         [](CFactValues& f) { f.SetText(6, u"Maker"); },
         [](CFactValues&) {},
         1,
         {6}},
        {"absent now, present before",
         [](CFactValues&) {},
         [](CFactValues& f) { f.SetText(6, u"Maker"); },
         1,
         {6}},
        {"a text against a number",
         [](CFactValues& f) { f.SetCode(6, 1); },
         [](CFactValues& f) { f.SetText(6, u"1"); },
         1,
         {6}},
        {"equal numbers",
         [](CFactValues& f) { f.SetCode(6, FACTS_E_REGISTRY_NOT_FOUND); },
         [](CFactValues& f) { f.SetCode(6, FACTS_E_REGISTRY_NOT_FOUND); },
         0,
         {}},
        // 12 is not watched; 45 is watched but outside the OEM set.
        {"unwatched and outside the set",
         [](CFactValues& f) {
             // Fact 12 is new and fact 45 has another text, so either would be reported if its
             // filter were not applied.
             f.SetText(12, u"a");
             f.SetText(45, u"2.0");
         },
         [](CFactValues& f) { f.SetText(45, u"1.0"); },
         0,
         {}},
        {"highest id first",
         [](CFactValues& f) {
             // Set in neither rising nor falling order, so the expected 52, 7, 6 cannot simply
             // repeat the order of these calls.
             f.SetText(6, u"a");
             f.SetText(52, u"SKU");
             f.SetText(7, u"b");
         },
         [](CFactValues&) {},
         1,
         {52, 7, 6}},
    };
    // The watch list is itself a set of fact values: code 1 marks a fact as watched, and code 0,
    // given to 12 below, does not.
    CFactValues watched;
    for (const DWORD id : {6u, 7u, 45u, 52u}) {
        watched.SetCode(id, 1);
    }
    watched.SetCode(12, 0);
    for (const Case& c : cases) {
        CFactValues current, stored;
        c.current(current);
        c.stored(stored);
        std::vector<DWORD> changed;
        EXPECT_EQ(CBVCFacts::FindChangedFacts(current, stored, watched, kOemFactSet, changed),
                  c.result)
            << c.name;
        // The list ends with two VXDATA_KEY_RANGE entries even when nothing has changed.
        std::vector<DWORD> expected = c.changed;
        expected.push_back(VXDATA_KEY_RANGE);
        expected.push_back(VXDATA_KEY_RANGE);
        EXPECT_EQ(changed, expected) << c.name;
    }
    // A watched value that is not a number fails the test of changes.
    CFactValues textWatched;
    textWatched.SetText(6, u"1");
    std::vector<DWORD> changed;
    // Failures are negative HRESULTs, so they cannot be confused with the 0 and 1 of a completed
    // comparison.
    EXPECT_LT(CBVCFacts::FindChangedFacts({}, {}, textWatched, kOemFactSet, changed), 0);
}

// Checks the names and values under which facts are reported, first for a fixed set of facts and
// then for a list of changed ones with a name prefix.
TEST(LifecycleFacts, ReportFormOfFacts) {
    CFactValues facts;
    facts.SetText(6, u"Maker");
    facts.SetCode(33, FACTS_E_REGISTRY_NOT_FOUND);
    facts.SetText(18, u"AABBCCDDEEFF||A1B2C3D4E5F6");
    facts.SetText(52, u"SKU-1");
    facts.SetText(45, u"1.0");
    CFactSet report;
    ASSERT_EQ(CBVCFacts::AddFactsToSet(facts, report, kSystemFactSet, nullptr), S_OK);
    const auto pairs = Pairs(report);
    // Five facts go in and three come out: 45 and 52 are not reported for kSystemFactSet. The rest
    // appear with the highest id first: 33, 18, 6.
    ASSERT_EQ(pairs.size(), 3u);
    // A fact that holds a code is reported under its name plus "_e", with the code as eight hex
    // digits.
    EXPECT_EQ(pairs[0], (std::pair<std::u16string, std::u16string>{u"sMiBSSKU_e", u"80047906"}));
    // Each address as its digest; the empty item and the separators stay.
    EXPECT_EQ(pairs[1].first, u"sHwNetAds");
    // Each address becomes a 27-character digest, so with the two separators around the empty item
    // the value has 56 characters.
    EXPECT_EQ(pairs[1].second.size(), 27u + 2 + 27u);
    EXPECT_EQ(pairs[1].second.substr(27, 2), u"||");
    EXPECT_EQ(pairs[2], (std::pair<std::u16string, std::u16string>{u"sHwSMBsiM", u"Maker"}));

    CFactSet previous;
    // The call below passes only a pointer, so the closing VXDATA_KEY_RANGE entries are what marks
    // the end of the list.
    const std::vector<DWORD> changed = {52, 6, VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
    ASSERT_EQ(CBVCFacts::AddFactsToSet(facts, previous, changed.data(), u"d_"), S_OK);
    ASSERT_EQ(CBVCFacts::AddChangedList(previous, changed, u"DL"), S_OK);
    // The prefix goes on the fact names only; the list under "DL" carries the bare names, joined
    // by "|" in the order of the changed ids.
    EXPECT_EQ(
        Pairs(previous),
        (std::vector<std::pair<std::u16string, std::u16string>>{
            {u"d_pLcSKUM", u"SKU-1"}, {u"d_sHwSMBsiM", u"Maker"}, {u"DL", u"pLcSKUM|sHwSMBsiM"}}));
    CFactSet none;
    const std::vector<DWORD> empty = {VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
    ASSERT_EQ(CBVCFacts::AddChangedList(none, empty, u"DL"), S_OK);
    // Without changes the list entry is left out altogether, not added with no names in it.
    EXPECT_EQ(none.Count(), 0);
}

// A provider that succeeds but leaves gaps: it ignores which blocks were requested and supplies
// two, one holding a single string and the other a single number. The collector has to notice what
// is missing.
class CPartialProduct final : public IProductInformation {
public:
    HRESULT GetBlocks(const std::vector<uint32_t>&,
                      std::map<uint32_t, CProductBlock>& blocks) override {
        blocks[100].strings = {{1000, u"Orve"}};
        blocks[20034].numbers = {{1000, 5}};
        return S_OK;
    }
    HRESULT GetSku(CStringW& sku) override {
        sku = u"SKU-9";
        return S_OK;
    }
};

class LifecycleFactsCollection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_settings.Ok());
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        m_empty = fs::temp_directory_path() / ("vxlcfacts-" + std::to_string(getpid()));
        fs::create_directories(m_empty);
        CSystemManagementBIOS::SetTableFolder(m_empty.string());
    }
    void TearDown() override {
        // Both settings would otherwise outlive the fixture and reach later tests in the same
        // process.
        CSystemManagementBIOS::SetTableFolder("");
        SetProductInformationFactory(nullptr);
        fs::remove_all(m_empty);
    }
    // Gives a visible placeholder both for an absent fact and for one that holds a code, so a
    // failed comparison shows that no text was there.
    static std::u16string Text(const CBVCFacts& facts, uint32_t id) {
        const CFactValues::Entry* entry = facts.Values().Find(id);
        return entry && entry->isText ? entry->text : u"<none>";
    }
    // Gives S_OK for an absent fact or a text, so matching a failure code also proves that the
    // fact exists and holds a code.
    static HRESULT Code(const CBVCFacts& facts, uint32_t id) {
        const CFactValues::Entry* entry = facts.Values().Find(id);
        return entry && !entry->isText ? entry->code : S_OK;
    }
    CRealSettingsStore m_settings;
    fs::path m_empty;
};

// Collect must succeed even when its sources cannot be read; each failure ends up as the code of
// the facts that depend on that source.
TEST_F(LifecycleFactsCollection, UnreadableSourcesBecomeTheFactsErrors) {
    CBVCFacts facts;
    ASSERT_EQ(facts.Collect(), S_OK);
    // No tables: the digest of the one marker byte, and the read failure in
    // every SMBIOS fact.
    uint8_t md5[16];
    unsigned int length = 0;
    const uint8_t marker = 0x66;
    // The expected digest comes from OpenSSL, so the project's own MD5 code is checked against an
    // independent one.
    ASSERT_EQ(EVP_Digest(&marker, 1, md5, &length, EVP_md5(), nullptr), 1);
    std::u16string hex;
    for (const uint8_t byte : md5) {
        hex += u"0123456789ABCDEF"[byte >> 4];
        hex += u"0123456789ABCDEF"[byte & 15];
    }
    EXPECT_EQ(Text(facts, FACT_SMBIOS_DIGEST), hex);
    for (uint32_t id = 4; id <= 13; ++id) {
        EXPECT_EQ(Code(facts, id), SMBIOS_E_NO_TABLE) << id;
    }
    EXPECT_EQ(Code(facts, 33), FACTS_E_REGISTRY_NOT_FOUND);
    EXPECT_EQ(Text(facts, 24), u"1");
    // No install state kept: not facts at all.
    EXPECT_EQ(facts.Values().Find(40), nullptr);
    EXPECT_EQ(facts.Values().Find(41), nullptr);
    // No product information provider.
    for (const uint32_t id : {44u, 45u, 109u, 112u, 115u, 116u, 52u}) {
        EXPECT_EQ(Code(facts, id), FACTS_E_NO_PROVIDER) << id;
    }
    CStringW sku;
    // Asking for the fact as a string returns the code stored in it as the call's own result.
    EXPECT_EQ(facts.GetFactString(FACT_PRODUCT_SKU, sku), FACTS_E_NO_PROVIDER);
}

TEST_F(LifecycleFactsCollection, MissingBlocksAndValuesOfTheProductProvider) {
    SetProductInformationFactory([](std::unique_ptr<IProductInformation>& provider) -> HRESULT {
        provider = std::make_unique<CPartialProduct>();
        return S_OK;
    });
    {
        // The inner scope ends this session before Collect runs, and the value is already
        // committed by then.
        CSettingsSession session;
        ASSERT_EQ(session.Connect(), S_OK);
        ASSERT_EQ(session.OpenKey(u"VOLATILE_DATA\\Lifecycle", true), S_OK);
        ASSERT_EQ(session.SetString(u"eKey_Product_Volatile_Install", u"2026-01-01"), S_OK);
        ASSERT_EQ(session.Commit(), S_OK);
    }
    CBVCFacts facts;
    ASSERT_EQ(facts.Collect(), S_OK);
    EXPECT_EQ(Text(facts, 44), u"Orve");
    // Three kinds of gap give three codes: FACTS_E_ABSENT for 45, FACTS_E_BLOCK_NOT_SUPPLIED for
    // 112 and FACTS_E_CHILD_KIND for 116. None of them stops Collect or affects fact 44.
    EXPECT_EQ(Code(facts, 45), FACTS_E_ABSENT);
    EXPECT_EQ(Code(facts, 112), FACTS_E_BLOCK_NOT_SUPPLIED);
    EXPECT_EQ(Code(facts, 116), FACTS_E_CHILD_KIND);
    EXPECT_EQ(Text(facts, 52), u"SKU-9");
    EXPECT_EQ(Text(facts, 40), u"2026-01-01");
    // Only the value behind fact 40 was written, so 41 stays absent and does not become an error.
    EXPECT_EQ(facts.Values().Find(41), nullptr);
}

// Saves a snapshot twice under one key and loads it back. The second save must delete what the
// first one wrote for a fact that is now gone, and text and code facts must keep their kind.
TEST_F(LifecycleFactsCollection, SnapshotsRoundTripAndForgetAbsentFacts) {
    CFactValues facts;
    facts.SetText(6, u"Maker");
    facts.SetText(26, u"");
    facts.SetCode(33, FACTS_E_REGISTRY_NOT_FOUND);
    facts.SetText(7, u"Model");
    CSettingsSession session;
    ASSERT_EQ(session.Connect(), S_OK);
    ASSERT_EQ(session.OpenKey(u"Lifecycle\\Test\\Facts0001", true), S_OK);
    ASSERT_EQ(CBVCFacts::SaveSnapshot(facts, session, kSystemFactSet), S_OK);
    // Saved again without fact 7: its value goes.
    facts.Remove(7);
    ASSERT_EQ(CBVCFacts::SaveSnapshot(facts, session, kSystemFactSet), S_OK);
    ASSERT_EQ(session.Commit(), S_OK);

    CFactValues loaded;
    // Put there to show that loading replaces the previous contents. Fact 7 can be absent at the
    // end only if its stored value was deleted and this one was dropped as well.
    loaded.SetText(7, u"stale");
    ASSERT_EQ(CBVCFacts::LoadSnapshot(loaded, session, nullptr), S_OK);
    ASSERT_NE(loaded.Find(6), nullptr);
    EXPECT_EQ(loaded.Find(6)->text, u"Maker");
    ASSERT_NE(loaded.Find(26), nullptr);
    EXPECT_TRUE(loaded.Find(26)->isText);
    EXPECT_EQ(loaded.Find(26)->text, u"");
    ASSERT_NE(loaded.Find(33), nullptr);
    EXPECT_EQ(loaded.Find(33)->code, FACTS_E_REGISTRY_NOT_FOUND);
    EXPECT_EQ(loaded.Find(7), nullptr);
}

}  // namespace
