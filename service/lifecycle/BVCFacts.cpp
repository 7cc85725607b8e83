/*
 * Gathers facts about the machine, its system software and the installed product into one set of
 * values, and turns such sets into report entries, change lists and stored snapshots. Collect runs
 * the hardware, software, BIOS and product steps in turn. They pass their readings through Record,
 * which keeps text on success and the error code on failure, so one unreadable source does not
 * stop the rest; the few results IsAbortCode names do end the collection. The report, comparison
 * and snapshot methods work on value sets handed to them: a range list picks the facts, and the
 * name table supplies their names.
 */
#include "service/lifecycle/BVCFacts.h"

#include <dirent.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "include/DataObjectHelpers.h"
#include "platform/error/LastError.h"
#include "platform/handles/Handles.h"
#include "platform/os/OsInfo.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/registry/Registry.h"
#include "platform/text/Utf.h"
#include "service/lifecycle/LifecycleStore.h"
#include "service/lifecycle/ProductInfo.h"
#include "service/lifecycle/SystemInfo.h"
#include "service/lifecycle/SystemManagementBIOS.h"

// Lists of fact numbers for IsKeyInRangeList. A marker followed by two numbers gives a first and a
// last one, here 2 to 37; two markers in a row end the list.
const DWORD kSystemFactSet[] = {VXDATA_KEY_RANGE, 2, 37, VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
const DWORD kProductFactSet[] = {VXDATA_KEY_RANGE, 38, 120, VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};
// Single numbers and ranges mixed: 6, 7, 12 to 21, 23, 31, 52 and 95 to 99. Numbers without a row
// in the name table, such as 21 or 95, pick nothing.
const DWORD kOemFactSet[] = {6,  7,  VXDATA_KEY_RANGE, 12, 21, VXDATA_KEY_RANGE, 23,
                             31, 52, VXDATA_KEY_RANGE, 95, 99, VXDATA_KEY_RANGE, VXDATA_KEY_RANGE};

namespace {

constexpr uint8_t kUnreadableMarker = 0x66;
// Compared with the length before conversion, so it counts bytes of the locale text, not UTF-16
// units.
constexpr size_t kMaxLocaleChars = 1024;
constexpr const WCHAR* kProcessorKey = u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr const WCHAR* kBrowserKey = u"SOFTWARE\\Microsoft\\Internet Explorer";
constexpr const WCHAR* kBiosKey = u"Hardware\\Description\\System\\BIOS";
constexpr const WCHAR* kOemKey = u"Software\\Hewlett-Packard\\System Properties";
constexpr const WCHAR* kVolatileKey = u"VOLATILE_DATA\\Lifecycle";

// Product information blocks and the error each gives when it is missing
// from the provider's answer object.
constexpr uint32_t kBlockInstall = 100;
constexpr uint32_t kBlockCloudWatch = 45;
constexpr uint32_t kBlockConfig = 20000;
constexpr uint32_t kBlockSyncState = 20034;
constexpr uint32_t kBlockOnboarding = 50012;

// Atomic, so it can be set while another thread collects; CollectProductFacts loads it once and
// works with that value.
std::atomic<ProductInformationFactory> g_productFactory{nullptr};

// Runs when no factory is set, so a missing factory takes the same path as a factory that fails.
HRESULT NoProvider(std::unique_ptr<IProductInformation>&) {
    return FACTS_E_NO_PROVIDER;
}

// The high half of a byte comes first and leading zeros stay, so 0x0A gives 0A and 16 bytes give
// 32 characters.
std::u16string Hex(const uint8_t* bytes, size_t count) {
    static const char16_t* digits = u"0123456789ABCDEF";
    std::u16string out;
    for (size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0xF];
    }
    return out;
}

std::u16string Decimal(uint64_t value) {
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

// Takes any UTF-8 text, not just ASCII; text that does not convert gives an empty string instead
// of an error.
std::u16string Ascii(const std::string& text) {
    return Utf8ToUtf16(text).value_or(u"");
}

// Two failures get codes of their own; other errors keep their Win32 number inside the HRESULT.
HRESULT MapRegistryError(LSTATUS error) {
    if (error == ERROR_SUCCESS) {
        return S_OK;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        return FACTS_E_REGISTRY_NOT_FOUND;
    }
    if (error == ERROR_ACCESS_DENIED) {
        return FACTS_E_REGISTRY_ACCESS;
    }
    return HRESULT_FROM_WIN32(DWORD(error));
}

// A REG_SZ value of a machine key.
HRESULT ReadRegistryString(const WCHAR* keyPath, const WCHAR* name, std::u16string& text) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) {
        return MapRegistryError(status);
    }
    DWORD type = 0;
    DWORD sizeBytes = 0;
    // The first query asks for type and size alone, so the buffer can be sized and the data of a
    // value of another type is not fetched.
    status = RegQueryValueExW(key, name, nullptr, &type, nullptr, &sizeBytes);
    std::u16string buffer;
    if (status == ERROR_SUCCESS && type == REG_SZ) {
        // The size counts bytes, and the stored text may lack a terminator: 10 bytes get 6 units,
        // one more than the 5 that can arrive.
        buffer.resize(sizeBytes / 2 + 1);
        status = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                  &sizeBytes);
    }
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) {
        return MapRegistryError(status);
    }
    if (type != REG_SZ) {
        return FACTS_E_REGISTRY_TYPE;
    }
    // Cut to what the second query delivered, then at the first zero, so a stored terminator does
    // not end up in the fact text. A value stored without one keeps its full length.
    buffer.resize(std::min(buffer.size(), size_t(sizeBytes / 2)));
    const size_t end = buffer.find(u'\0');
    text = end == std::u16string::npos ? buffer : buffer.substr(0, end);
    return S_OK;
}

// The English names of the system default locale's territory and language.
HRESULT GetLocaleText(int item, std::u16string& text) {
    // If the first locale cannot be created, the C locale answers instead, so the error below
    // means that neither could be made.
    locale_t locale = newlocale(LC_ALL_MASK, "", nullptr);
    if (!locale) {
        locale = newlocale(LC_ALL_MASK, "C", nullptr);
    }
    if (!locale) {
        return E_OUTOFMEMORY;
    }
    const char* value = nl_langinfo_l(item, locale);
    // Copied before freelocale, because the pointer from nl_langinfo_l must not be used after it.
    const std::string copy = value ? value : "";
    freelocale(locale);
    if (copy.size() > kMaxLocaleChars) {
        return FACTS_E_LOCALE_TOO_LONG;
    }
    text = Ascii(copy);
    return S_OK;
}

// Joins the names of the version folders with bars, in the order readdir gives them. A framework
// folder that is missing or cannot be mapped is a success with empty text; a failure comes from
// the Windows folder lookup alone.
HRESULT GetDotNetVersions(std::u16string& text) {
    WCHAR windows[MAX_PATH] = {};
    const HRESULT hr =
        SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, SHGFP_TYPE_CURRENT, windows);
    if (FAILED(hr)) {
        return hr == E_FAIL ? LIFECYCLE_E_NO_COMMON_APPDATA : hr;
    }
    const HostPathResult host =
        WindowsPathToHost(std::u16string(windows) + u"\\Microsoft.NET\\Framework");
    text.clear();
    if (!host.Ok()) {
        return S_OK;
    }
    DIR* dir = opendir(host.hostPath.c_str());
    if (!dir) {
        return S_OK;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Needs a v, a digit right after it and a dot somewhere: v4.0.30319 passes, while v3 and
        // VJSharp do not.
        if (name.size() >= 2 && (name[0] == 'v' || name[0] == 'V') && name[1] >= '0' &&
            name[1] <= '9' && name.find('.') != std::string::npos) {
            if (!text.empty()) {
                text += u'|';
            }
            text += Ascii(name);
        }
    }
    closedir(dir);
    return S_OK;
}

// The result points into the map, so blocks must stay unchanged while it is in use.
const CProductBlock* FindBlock(const std::map<uint32_t, CProductBlock>& blocks, uint32_t id) {
    const auto found = blocks.find(id);
    return found == blocks.end() ? nullptr : &found->second;
}

}  // namespace

// Results that end a collection instead of being stored as a fact's value. A code added here also
// changes which failures can reach a snapshot or a report.
bool IsAbortCode(HRESULT hr) {
    return hr == HRESULT(0x8001000Au) || hr == HRESULT(0x80010201u) || hr == E_OUTOFMEMORY;
}

// Null is allowed and brings back NoProvider. A collection that has already loaded the factory is
// not affected.
void SetProductInformationFactory(ProductInformationFactory factory) {
    g_productFactory = factory;
}

const CFactValues::Entry* CFactValues::Find(uint32_t id) const {
    const auto found = m_entries.find(id);
    return found == m_entries.end() ? nullptr : &found->second;
}

// Walks the entries backwards, so FindChangedFacts lists its changes from the highest number down.
std::vector<uint32_t> CFactValues::IdsDescending() const {
    std::vector<uint32_t> ids;
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        ids.push_back(it->first);
    }
    return ids;
}

// Links fact numbers to names. The names are also the value names in snapshots, so a renamed row
// no longer finds its stored value. Rows stand in ascending order, and the report methods read
// them from the end. A fact without a row is neither reported nor saved.
const std::vector<CBVCFacts::FactName>& CBVCFacts::Table() {
    static const std::vector<FactName> table = {
        {4, u"sHwSMBbiVd"},     {5, u"sHwSMBbiV"},      {6, u"sHwSMBsiM"},
        {7, u"sHwSMBsiPN"},     {8, u"sHwSMBsiSN"},     {9, u"sHwSMBsiUUID"},
        {10, u"sHwSMBsiSKUN"},  {11, u"sHwSMBsiF"},     {12, u"sHwSMBsecM"},
        {13, u"sHwSMBsecV"},    {14, u"sHwCPUV"},       {15, u"sHwCPUN"},
        {16, u"sHwCPUI"},       {17, u"sHwMemP"},       {18, u"sHwNetAds"},
        {24, u"sSwIsWin64"},    {25, u"sSwWinVerMMBP"}, {26, u"sSwWinVerCSD"},
        {27, u"sSwWinCtr"},     {28, u"sSwWinLng"},     {29, u"sSwIEVer"},
        {30, u"sSwDotNetVers"}, {33, u"sMiBSSKU"},      {34, u"sMiHPSN"},
        {35, u"sMiHPUUID"},     {40, u"pVolInstall"},   {41, u"pVolUninstall"},
        {44, u"pInNam"},        {45, u"pInVer"},        {46, u"pInLng"},
        {52, u"pLcSKUM"},       {109, u"pObIsEn"},      {112, u"pCwIsEn"},
        {115, u"pCnfIsEn"},     {116, u"pCnfSSSta"},    {117, u"pCnfSSCtOn"},
        {118, u"pCnfSSCtOff"},
    };
    return table;
}

const WCHAR* CBVCFacts::ShortName(uint32_t id) {
    for (const FactName& fact : Table()) {
        if (fact.id == id) {
            return fact.name;
        }
    }
    return nullptr;
}

// Returns false for an abort code, with hr set to it and the fact left as it was. Any other
// failure is stored as the fact's code and counts as handled: hr becomes S_OK and the caller goes
// on. The text is ignored after a failed read, so callers may pass a half-built one.
bool CBVCFacts::Record(uint32_t id, HRESULT readResult, const std::u16string& text, HRESULT& hr) {
    if (IsAbortCode(readResult)) {
        hr = readResult;
        return false;
    }
    if (FAILED(readResult)) {
        m_values.SetCode(id, readResult);
    } else {
        m_values.SetText(id, text);
    }
    hr = S_OK;
    return true;
}

// A step starts only after the one before succeeded. On an abort the facts recorded so far stay in
// m_values, so a failed result means an incomplete set.
HRESULT CBVCFacts::Collect() {
    HRESULT hr = CollectHardwareFacts();
    if (SUCCEEDED(hr)) {
        hr = CollectSoftwareFacts();
    }
    if (SUCCEEDED(hr)) {
        hr = GetBiosFacts();
    }
    if (SUCCEEDED(hr)) {
        hr = CollectProductFacts();
    }
    return hr;
}

HRESULT CBVCFacts::CollectHardwareFacts() {
    CSystemManagementBIOS smbios;
    // Kept rather than returned: a failed load becomes the code of the facts read from the tables
    // below, and an abort code ends the method at the first Record.
    const HRESULT tables = smbios.Load();

    // The machine's identity digest: the system and enclosure strings, each
    // with its terminator; an unreadable one counts as one marker byte.
    CMd5Digest digest;
    HRESULT last = S_OK;
    if (FAILED(tables)) {
        digest.Update(&kUnreadableMarker, 1);
    } else {
        // Pairs of structure type and string offset. Their order is part of the digest: swapping
        // two rows can give the same machine another identity.
        const std::pair<uint8_t, uint32_t> strings[] = {{1, 4}, {1, 5}, {3, 4}, {3, 6}, {1, 7}};
        for (const auto& [type, offset] : strings) {
            CStringW text;
            last = smbios.GetStructureString(type, offset, text);
            if (IsAbortCode(last)) {
                break;
            }
            if (FAILED(last)) {
                digest.Update(&kUnreadableMarker, 1);
                continue;
            }
            // Low byte first, then two zero bytes: AB enters as 41 00 42 00 00 00. The terminator
            // keeps the strings AB and C apart from A and BC.
            std::vector<uint8_t> bytes;
            for (const char16_t unit : text.Str()) {
                bytes.push_back(uint8_t(unit & 0xFF));
                bytes.push_back(uint8_t(unit >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
            digest.Update(bytes.data(), uint32_t(bytes.size()));
        }
    }
    uint8_t md5[16] = {};
    digest.Finish(md5);
    if (IsAbortCode(last)) {
        return last;
    }
    m_values.SetText(FACT_SMBIOS_DIGEST, Hex(md5, 16));

    HRESULT hr = S_OK;
    // Fact number, structure type and offset. The row for fact 8 must stay, since the loop hangs
    // the UUID fact on it.
    const struct {
        uint32_t id;
        uint8_t type;
        uint32_t offset;
    } strings[] = {{4, 0, 4},     {5, 0, 5},     {6, 1, 4},  {7, 1, 5}, {8, 1, 7},
                   {10, 1, 0x19}, {11, 1, 0x1A}, {12, 3, 4}, {13, 3, 6}};
    for (const auto& s : strings) {
        CStringW text;
        const HRESULT read =
            FAILED(tables) ? tables : smbios.GetStructureString(s.type, s.offset, text);
        if (!Record(s.id, read, text.Str(), hr)) {
            return hr;
        }
        if (s.id == 8) {
            // The UUID bytes stand between the serial number and the SKU.
            std::u16string uuid;
            HRESULT uuidRead = tables;
            // Offsets 8 to 23 are 16 bytes and give 32 hex digits. The loop ends at the first
            // failed byte, and the partial text is dropped because Record stores the code instead.
            // After a failed table load it does not run at all.
            for (uint32_t offset = 8; SUCCEEDED(uuidRead) && offset < 24; ++offset) {
                uint8_t byte = 0;
                uuidRead = smbios.GetStructureByte(1, offset, byte);
                uuid += Hex(&byte, 1);
            }
            if (!Record(9, uuidRead, uuid, hr)) {
                return hr;
            }
        }
    }
    const std::pair<uint32_t, const WCHAR*> processor[] = {
        {14, u"VendorIdentifier"}, {15, u"ProcessorNameString"}, {16, u"Identifier"}};
    for (const auto& [id, name] : processor) {
        std::u16string text;
        if (!Record(id, ReadRegistryString(kProcessorKey, name, text), text, hr)) {
            return hr;
        }
    }
    // sysconf gives -1 for what it cannot tell, so both must be positive; otherwise the product
    // below is meaningless and Record ignores it. 2097152 pages of 4096 bytes give 8589934592.
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageBytes = sysconf(_SC_PAGESIZE);
    const HRESULT memoryRead = pages > 0 && pageBytes > 0 ? S_OK : E_FAIL;
    if (!Record(17, memoryRead, Decimal(uint64_t(pages) * uint64_t(pageBytes)), hr)) {
        return hr;
    }
    CStringW adapters;
    const HRESULT adaptersRead = bvtSystemInfo::FormatAdapterAddresses(adapters, true);
    // As this is the last fact, the result of Record needs no test: hr already holds S_OK or the
    // abort code.
    Record(FACT_NETWORK_ADDRESSES, adaptersRead, adapters.Str(), hr);
    return hr;
}

HRESULT CBVCFacts::CollectSoftwareFacts() {
    HRESULT hr = S_OK;
    BOOL wow64 = FALSE;
    const HRESULT wowRead =
        IsWow64Process(GetCurrentProcess(), &wow64) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    if (!Record(24, wowRead, wow64 ? u"1" : u"0", hr)) {
        return hr;
    }
    OSVERSIONINFOW version{};
    // GetVersionExW rejects a structure whose size field is not set, so this comes before the
    // call.
    version.dwOSVersionInfoSize = sizeof version;
    const HRESULT versionRead = GetVersionExW(&version) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
    // Major, minor, build and platform, such as 6.1.7601.2. Facts 25 and 26 share one read, so a
    // failed call gives both the same code.
    const std::u16string numbers =
        Decimal(version.dwMajorVersion) + u"." + Decimal(version.dwMinorVersion) + u"." +
        Decimal(version.dwBuildNumber) + u"." + Decimal(version.dwPlatformId);
    if (!Record(25, versionRead, numbers, hr) ||
        !Record(26, versionRead, std::u16string(version.szCSDVersion), hr)) {
        return hr;
    }
    const std::pair<uint32_t, int> locale[] = {{27, _NL_IDENTIFICATION_TERRITORY},
                                               {28, _NL_IDENTIFICATION_LANGUAGE}};
    for (const auto& [id, item] : locale) {
        std::u16string text;
        if (!Record(id, GetLocaleText(item, text), text, hr)) {
            return hr;
        }
    }
    std::u16string browser;
    if (!Record(29, ReadRegistryString(kBrowserKey, u"Version", browser), browser, hr)) {
        return hr;
    }
    std::u16string dotNet;
    Record(30, GetDotNetVersions(dotNet), dotNet, hr);
    return hr;
}

// Reads registry values, not the firmware tables the hardware step loads, so these facts can
// succeed where that step recorded codes.
HRESULT CBVCFacts::GetBiosFacts() {
    HRESULT hr = S_OK;
    const struct {
        uint32_t id;
        const WCHAR* key;
        const WCHAR* name;
    } values[] = {
        {33, kBiosKey, u"SystemSKU"}, {34, kOemKey, u"serialnumber"}, {35, kOemKey, u"UUID"}};
    for (const auto& v : values) {
        std::u16string text;
        if (!Record(v.id, ReadRegistryString(v.key, v.name, text), text, hr)) {
            return hr;
        }
    }
    return hr;
}

// Leaves no entry for an absent value, where the registry reads record a code; SaveSnapshot then
// deletes the stored value. The result is a failure for an abort code alone.
HRESULT CBVCFacts::GetVolatileInstallFacts() {
    CSettingsSession session;
    HRESULT hr = session.Connect();
    if (SUCCEEDED(hr)) {
        hr = session.OpenKey(kVolatileKey, false);
    }
    // Without the key neither fact gets an entry. Any other failure to connect or open is carried
    // into the loop and recorded for both.
    if (hr == VXSESSION_E_ABSENT) {
        return S_OK;
    }
    const std::pair<uint32_t, const WCHAR*> values[] = {{40, u"eKey_Product_Volatile_Install"},
                                                        {41, u"eKey_Product_Volatile_Uninstall"}};
    for (const auto& [id, name] : values) {
        CWideText text;
        const HRESULT read = FAILED(hr) ? hr : session.GetString(name, text, FACTS_E_ABSENT);
        if (read == FACTS_E_ABSENT) {
            continue;
        }
        HRESULT recorded = S_OK;
        if (!Record(id, read, text ? std::u16string(text.get()) : u"", recorded)) {
            return recorded;
        }
    }
    return S_OK;
}

// Asks the provider for all blocks in one call and then reads facts out of the answer. A provider
// that is missing or fails with an ordinary error does not end the step: its code is recorded for
// the facts that needed it.
HRESULT CBVCFacts::CollectProductFacts() {
    std::unique_ptr<IProductInformation> provider;
    const ProductInformationFactory factory = g_productFactory.load();
    HRESULT providerResult = (factory ? factory : &NoProvider)(provider);
    // A factory that reports success but hands out nothing counts as no provider, so GetBlocks is
    // not called through a null pointer.
    if (SUCCEEDED(providerResult) && !provider) {
        providerResult = FACTS_E_NO_PROVIDER;
    }
    std::map<uint32_t, CProductBlock> blocks;
    if (SUCCEEDED(providerResult)) {
        providerResult = provider->GetBlocks(
            {kBlockInstall, kBlockCloudWatch, kBlockConfig, kBlockSyncState, kBlockOnboarding},
            blocks);
        if (IsAbortCode(providerResult)) {
            return providerResult;
        }
        // What the provider did not supply records this.
        if (SUCCEEDED(providerResult)) {
            providerResult = FACTS_E_BLOCK_NOT_SUPPLIED;
        }
    }
    HRESULT hr = GetVolatileInstallFacts();
    if (FAILED(hr)) {
        return hr;
    }
    // Tells two misses apart: a block that is not there gives providerResult, and a block without
    // this value gives FACTS_E_ABSENT. The captures are references, so providerResult is read as
    // it stands at the call.
    auto blockString = [&](uint32_t block, uint32_t value, std::u16string& text) {
        const CProductBlock* found = FindBlock(blocks, block);
        if (!found) {
            return providerResult;
        }
        const auto it = found->strings.find(value);
        if (it == found->strings.end()) {
            return FACTS_E_ABSENT;
        }
        text = it->second;
        return S_OK;
    };
    // Takes the block itself instead of its number, so it also serves the child block below. A
    // failure leaves number alone, so callers zero it first.
    auto blockNumber = [&](const CProductBlock* found, uint32_t value, uint32_t& number) {
        if (!found) {
            return providerResult;
        }
        const auto it = found->numbers.find(value);
        if (it == found->numbers.end()) {
            return FACTS_E_ABSENT;
        }
        number = it->second;
        return S_OK;
    };
    for (const auto& [id, value] : {std::pair<uint32_t, uint32_t>{44, 1000}, {45, 2000}}) {
        std::u16string text;
        const HRESULT read = blockString(kBlockInstall, value, text);
        if (!Record(id, read, text, hr)) {
            return hr;
        }
    }
    const WCHAR* language = nullptr;
    const HRESULT languageRead = bvtProductInfo::GetProductLanguageCode(language);
    if (!Record(46, languageRead, language ? language : u"", hr)) {
        return hr;
    }
    uint32_t number = 0;
    HRESULT read = blockNumber(FindBlock(blocks, kBlockOnboarding), 2002, number);
    if (!Record(109, read, Decimal(number), hr)) {
        return hr;
    }
    for (const auto& [id, block] :
         {std::pair<uint32_t, uint32_t>{112, kBlockCloudWatch}, {115, kBlockConfig}}) {
        number = 0;
        read = blockNumber(FindBlock(blocks, block), 1000, number);
        // Any number but 0 is recorded as 1, whereas fact 109 keeps the number as read.
        if (!Record(id, read, number ? u"1" : u"0", hr)) {
            return hr;
        }
    }
    const CProductBlock* syncState = FindBlock(blocks, kBlockSyncState);
    const CProductBlock* child = nullptr;
    // Three misses have different sources: the block is missing, value 1000 is a string or a
    // number, or there is no child at all, which includes a null one. The resulting code is
    // recorded for 116, 117 and 118 alike.
    HRESULT childRead = syncState ? S_OK : providerResult;
    if (syncState) {
        const auto found = syncState->children.find(1000);
        if (found != syncState->children.end() && found->second) {
            child = found->second.get();
        } else if (syncState->strings.count(1000) || syncState->numbers.count(1000)) {
            childRead = FACTS_E_CHILD_KIND;
        } else {
            childRead = FACTS_E_NO_CHILD;
        }
    }
    for (const auto& [id, value] : {std::pair<uint32_t, uint32_t>{116, 0}, {117, 1}, {118, 2}}) {
        number = 0;
        read = FAILED(childRead) ? childRead : blockNumber(child, value, number);
        if (!Record(id, read, Decimal(number), hr)) {
            return hr;
        }
    }
    CStringW sku;
    // After a GetBlocks that succeeded, providerResult is FACTS_E_BLOCK_NOT_SUPPLIED, so that code
    // still lets GetSku be asked. Another failure, such as no provider, is recorded in its place.
    read = FAILED(providerResult) && providerResult != FACTS_E_BLOCK_NOT_SUPPLIED
               ? providerResult
               : provider->GetSku(sku);
    Record(FACT_PRODUCT_SKU, read, sku.Str(), hr);
    return hr;
}

// A fact held as a failure code gives that code back as the result; a stored number that is no
// failure, such as 1 from a snapshot, gives FACTS_E_ABSENT. The text is set on success alone.
HRESULT CBVCFacts::GetFactString(uint32_t id, CStringW& text) const {
    const CFactValues::Entry* entry = m_values.Find(id);
    if (!entry) {
        return FACTS_E_ABSENT;
    }
    if (!entry->isText) {
        return FAILED(entry->code) ? entry->code : FACTS_E_ABSENT;
    }
    text = entry->text;
    return S_OK;
}

// Adds the chosen facts from the last table row to the first and passes over those without an
// entry. A code goes out in hex under the name with _e: E_FAIL for fact 17 gives sHwMemP_e with
// 80004005, after the prefix. A failure stops midway, with earlier entries already in the report.
HRESULT CBVCFacts::AddFactsToSet(const CFactValues& facts, CFactSet& report, const DWORD* factSet,
                                 const WCHAR* prefix) {
    const std::vector<FactName>& table = Table();
    for (auto fact = table.rbegin(); fact != table.rend(); ++fact) {
        if (!IsKeyInRangeList(fact->id, factSet)) {
            continue;
        }
        const CFactValues::Entry* entry = facts.Find(fact->id);
        if (!entry) {
            continue;
        }
        std::u16string name = std::u16string(prefix ? prefix : u"") + fact->name;
        std::u16string value;
        if (!entry->isText) {
            name += u"_e";
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X", uint32_t(entry->code));
            value = Ascii(hex);
        } else if (fact->id == FACT_NETWORK_ADDRESSES) {
            // Each address goes as its identifier digest; empty items and the
            // separators stay.
            size_t start = 0;
            while (true) {
                const size_t bar = entry->text.find(u'|', start);
                // When no further bar is found, npos as the count takes the rest of the text. A||B
                // gives the items A, empty and B, so the value is the digest of A, two bars and
                // the digest of B.
                const std::u16string item =
                    entry->text.substr(start, bar == std::u16string::npos ? bar : bar - start);
                if (!item.empty()) {
                    uint8_t digest[20];
                    CStringW text;
                    HRESULT hr = bvtSystemInfo::HashValue(CStringW(item), digest);
                    if (SUCCEEDED(hr)) {
                        hr = bvtSystemInfo::DigestToText(digest, 20, text);
                    }
                    if (FAILED(hr)) {
                        return hr;
                    }
                    value += text.Str();
                }
                if (bar == std::u16string::npos) {
                    break;
                }
                value += u'|';
                start = bar + 1;
            }
        } else {
            value = entry->text;
        }
        const HRESULT hr = report.Add(name.c_str(), value.c_str());
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}

// Compares the watched facts of two sets. Returns 1, a success code, when something changed and 0
// when nothing did, so SUCCEEDED alone does not tell the two apart.
HRESULT CBVCFacts::FindChangedFacts(const CFactValues& current, const CFactValues& stored,
                                    const CFactValues& watched, const DWORD* factSet,
                                    std::vector<DWORD>& changed) {
    changed.clear();
    for (const uint32_t id : watched.IdsDescending()) {
        if (!IsKeyInRangeList(id, factSet)) {
            continue;
        }
        const CFactValues::Entry* flag = watched.Find(id);
        // A watched value must be a number.
        if (flag->isText) {
            // The list has no end markers at this point, so it must not be used after this
            // failure.
            return VXSESSION_E_BADVALUE;
        }
        // A 0 keeps the fact in the watched set but switches its comparison off.
        if (flag->code == 0) {
            continue;
        }
        const CFactValues::Entry* now = current.Find(id);
        const CFactValues::Entry* before = stored.Find(id);
        bool same = false;
        // Absent on both sides is equal, absent on one side is a change. Text and number do not
        // match either, so text 5 and number 5 differ.
        if (!now || !before) {
            same = !now && !before;
        } else if (now->isText != before->isText) {
            same = false;
        } else {
            same = now->isText ? now->text == before->text : now->code == before->code;
        }
        if (!same) {
            changed.push_back(id);
        }
    }
    // Taken before the markers go in, as the list is never empty afterwards. They end it for
    // IsKeyInRangeList, also when nothing changed.
    const bool any = !changed.empty();
    changed.push_back(VXDATA_KEY_RANGE);
    changed.push_back(VXDATA_KEY_RANGE);
    return any ? 1 : 0;
}

// The list must end in its two markers, as FindChangedFacts leaves it. With 14 and 17 in it the
// text is sHwMemP|sHwCPUV; with no named fact nothing is added and the result is S_OK.
HRESULT CBVCFacts::AddChangedList(CFactSet& report, const std::vector<DWORD>& changed,
                                  const WCHAR* name) {
    std::u16string names;
    const std::vector<FactName>& table = Table();
    for (auto fact = table.rbegin(); fact != table.rend(); ++fact) {
        if (!IsKeyInRangeList(fact->id, changed.data())) {
            continue;
        }
        if (!names.empty()) {
            names += u'|';
        }
        names += fact->name;
    }
    return names.empty() ? S_OK : report.Add(name, names.c_str());
}

// Brings the chosen facts in line with the store and leaves the others alone. Strings come back as
// text and numbers as codes, the reverse of SaveSnapshot. An unreadable value ends the load, with
// earlier facts already replaced.
HRESULT CBVCFacts::LoadSnapshot(CFactValues& facts, CSettingsSession& session,
                                const DWORD* factSet) {
    for (const FactName& fact : Table()) {
        if (!IsKeyInRangeList(fact.id, factSet)) {
            continue;
        }
        CWideText text;
        const HRESULT read = session.GetString(fact.name, text, VXSESSION_E_ABSENT);
        if (read == VXSESSION_E_ABSENT) {
            // Dropped so that an older value in facts does not pass for a stored one.
            facts.Remove(fact.id);
            continue;
        }
        if (SUCCEEDED(read)) {
            facts.SetText(fact.id, text ? std::u16string(text.get()) : u"");
            continue;
        }
        // A failed string read may just mean that the value is a number, so the first error is
        // held back until that has been tried.
        DWORD number = 0;
        const HRESULT numberRead = session.GetDword(fact.name, number, VXSESSION_E_ABSENT);
        if (SUCCEEDED(numberRead)) {
            facts.SetCode(fact.id, HRESULT(number));
            continue;
        }
        // The session reads an empty string as a bad value; snapshots hold
        // only strings and numbers, so a value that is neither is empty text.
        if (read == VXSESSION_E_BADVALUE && numberRead == VXSESSION_E_BADVALUE) {
            facts.SetText(fact.id, u"");
            continue;
        }
        return read;
    }
    return S_OK;
}

// A missing entry deletes the stored value, so the next load does not bring an old one back. The
// first failed write ends the save and earlier writes are not undone here, so new and old values
// can then stand side by side.
HRESULT CBVCFacts::SaveSnapshot(const CFactValues& facts, CSettingsSession& session,
                                const DWORD* factSet) {
    for (const FactName& fact : Table()) {
        if (!IsKeyInRangeList(fact.id, factSet)) {
            continue;
        }
        const CFactValues::Entry* entry = facts.Find(fact.id);
        HRESULT hr = S_OK;
        if (!entry) {
            hr = session.DeleteValue(fact.name, VXSESSION_E_ABSENT);
            hr = hr == VXSESSION_E_ABSENT ? S_OK : hr;
        } else if (entry->isText) {
            hr = session.SetString(fact.name, entry->text.c_str());
        } else {
            // The 32 bits of the code are kept, so 0x80004005 comes back from LoadSnapshot as the
            // same HRESULT.
            hr = session.SetDword(fact.name, DWORD(entry->code));
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}
