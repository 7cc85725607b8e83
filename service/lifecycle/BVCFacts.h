// The facts a lifecycle pass reports: SMBIOS identity, processor, memory,
// adapters, system version and locale, OEM registry values, install state and
// the product's own facts. A fact holds a text, the error that kept it from
// being read, or nothing. Snapshots of the facts last sent live in settings
// keys, one value per fact short name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "include/SettingsSession.h"
#include "platform/text/CString.h"
#include "platform/types/HResult.h"
#include "service/lifecycle/FactSet.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT FACTS_E_ABSENT = HRESULT(0x800479A0u);
inline constexpr HRESULT FACTS_E_REGISTRY_NOT_FOUND = HRESULT(0x80047906u);
inline constexpr HRESULT FACTS_E_REGISTRY_ACCESS = HRESULT(0x80047907u);
inline constexpr HRESULT FACTS_E_REGISTRY_TYPE = HRESULT(0x8004790Du);
inline constexpr HRESULT FACTS_E_LOCALE_TOO_LONG = HRESULT(0x80047BB5u);
inline constexpr HRESULT FACTS_E_NO_PROVIDER = HRESULT(0x80047BE0u);
inline constexpr HRESULT FACTS_E_BLOCK_NOT_SUPPLIED = HRESULT(0x80047BE1u);
inline constexpr HRESULT FACTS_E_NO_CHILD = HRESULT(0x80047BEEu);
inline constexpr HRESULT FACTS_E_CHILD_KIND = HRESULT(0x80047BEFu);
inline constexpr HRESULT FACTS_E_WATCHED_ENUM = HRESULT(0x80047BF2u);

inline constexpr uint32_t FACT_SMBIOS_DIGEST = 1;
inline constexpr uint32_t FACT_NETWORK_ADDRESSES = 18;
inline constexpr uint32_t FACT_PRODUCT_SKU = 52;

// Lists of single ids and ranges (VXDATA_KEY_RANGE, low, high), ended by two
// VXDATA_KEY_RANGE entries.
extern const DWORD kSystemFactSet[];
extern const DWORD kProductFactSet[];
extern const DWORD kOemFactSet[];

bool IsAbortCode(HRESULT hr);

// One block of the product information provider: values by id, and child
// blocks.
struct CProductBlock {
    std::map<uint32_t, std::u16string> strings;
    std::map<uint32_t, uint32_t> numbers;
    std::map<uint32_t, std::shared_ptr<CProductBlock>> children;
};

// The product information provider: blocks by id (a block it does not have
// is missing from the answer) and the product's SKU code.
class IProductInformation {
public:
    virtual ~IProductInformation() = default;
    virtual HRESULT GetBlocks(const std::vector<uint32_t>& ids,
                              std::map<uint32_t, CProductBlock>& blocks) = 0;
    virtual HRESULT GetSku(CStringW& sku) = 0;
};
// Creates the provider for one collection; FACTS_E_NO_PROVIDER when there is
// none. Null restores the default, which has none until the service's element
// provider is registered.
using ProductInformationFactory = HRESULT (*)(std::unique_ptr<IProductInformation>& provider);
void SetProductInformationFactory(ProductInformationFactory factory);

// Facts by id: a text, an error code, or absent.
class CFactValues {
public:
    struct Entry {
        bool isText = true;
        std::u16string text;
        HRESULT code = S_OK;
    };
    void SetText(uint32_t id, std::u16string text) {
        m_entries[id] = Entry{true, std::move(text), S_OK};
    }
    void SetCode(uint32_t id, HRESULT code) { m_entries[id] = Entry{false, {}, code}; }
    void Remove(uint32_t id) { m_entries.erase(id); }
    const Entry* Find(uint32_t id) const;
    // Highest id first, as every walk over the facts runs.
    std::vector<uint32_t> IdsDescending() const;
    void Clear() { m_entries.clear(); }

private:
    std::map<uint32_t, Entry> m_entries;
};

class CBVCFacts {
public:
    struct FactName {
        uint32_t id;
        const WCHAR* name;
    };
    static const std::vector<FactName>& Table();
    static const WCHAR* ShortName(uint32_t id);

    // Stops at the first abort code; other failures become the facts' values.
    HRESULT Collect();
    HRESULT CollectHardwareFacts();
    HRESULT CollectSoftwareFacts();
    HRESULT GetBiosFacts();
    HRESULT CollectProductFacts();
    HRESULT GetVolatileInstallFacts();

    // A text fact, or its negative error code as the result.
    HRESULT GetFactString(uint32_t id, CStringW& text) const;
    const CFactValues& Values() const { return m_values; }
    CFactValues& Values() { return m_values; }

    static HRESULT AddFactsToSet(const CFactValues& facts, CFactSet& report, const DWORD* factSet,
                                 const WCHAR* prefix);
    // 1 with the changed ids (ended by two VXDATA_KEY_RANGE entries), 0 when
    // none changed, or a failure.
    static HRESULT FindChangedFacts(const CFactValues& current, const CFactValues& stored,
                                    const CFactValues& watched, const DWORD* factSet,
                                    std::vector<DWORD>& changed);
    static HRESULT AddChangedList(CFactSet& report, const std::vector<DWORD>& changed,
                                  const WCHAR* name);
    // factSet null: every fact of the table.
    static HRESULT LoadSnapshot(CFactValues& facts, CSettingsSession& session,
                                const DWORD* factSet);
    static HRESULT SaveSnapshot(const CFactValues& facts, CSettingsSession& session,
                                const DWORD* factSet);

private:
    // Stores a read's outcome; false when the collection must stop (hr holds why).
    bool Record(uint32_t id, HRESULT readResult, const std::u16string& text, HRESULT& hr);

    CFactValues m_values;
};

#pragma GCC visibility pop
