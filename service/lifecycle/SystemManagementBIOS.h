// The machine's SMBIOS structure table, split into structures so that the
// lifecycle facts can take the BIOS, system and enclosure strings and bytes.
// Also the MD5 digest of RFC 1321, which digests those strings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "include/ListNode.h"
#include "platform/text/CString.h"
#include "platform/types/HResult.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT SMBIOS_E_EMPTY_TABLE = HRESULT(0x80047600u);
inline constexpr HRESULT SMBIOS_E_NO_STRUCTURE = HRESULT(0x80047916u);
inline constexpr HRESULT SMBIOS_E_OFFSET = HRESULT(0x80047917u);
inline constexpr HRESULT SMBIOS_E_STRING_NUMBER = HRESULT(0x80047918u);
inline constexpr HRESULT SMBIOS_E_NO_TABLE = HRESULT(0x80047919u);
inline constexpr HRESULT SMBIOS_E_SHORT_HEADER = HRESULT(0x80047920u);
inline constexpr HRESULT SMBIOS_E_SHORT_FORMATTED = HRESULT(0x80047921u);
inline constexpr HRESULT SMBIOS_E_UNTERMINATED = HRESULT(0x80047922u);

class CSystemManagementBIOS {
public:
    // Where Load finds "DMI" (the structure table) and "smbios_entry_point"
    // (the version); the kernel's folder unless a test points it elsewhere.
    // An empty folder restores the default.
    static void SetTableFolder(const std::string& folder);
    static std::string TableFolder();

    CSystemManagementBIOS() = default;
    ~CSystemManagementBIOS();
    CSystemManagementBIOS(const CSystemManagementBIOS&) = delete;
    CSystemManagementBIOS& operator=(const CSystemManagementBIOS&) = delete;

    // A missing or unreadable table gives SMBIOS_E_NO_TABLE; after a failure
    // the structure list is empty.
    HRESULT Load();
    // Of the first structure of that type in table order.
    HRESULT GetStructureByte(uint8_t type, uint32_t offset, uint8_t& value) const;
    // String number 0 is the empty text. Bytes are taken as Latin-1.
    HRESULT GetStructureString(uint8_t type, uint32_t offset, CStringW& text) const;
    // Major version times 256 plus minor; 0 when the entry point is unknown.
    uint32_t Version() const { return m_version; }

private:
    struct CStructure : CListNode {
        const uint8_t* start = nullptr;
        uint32_t formattedLength = 0;
        std::vector<const char*> strings;
    };

    HRESULT ParseStructures();
    // The size of the structure at start, with remaining bytes left.
    static HRESULT ParseStructure(CStructure& node, const uint8_t* start, size_t remaining,
                                  size_t& size);
    const CStructure* Find(uint8_t type) const;
    void FreeStructures();

    uint32_t m_version = 0;
    std::vector<uint8_t> m_rawTable;
    CListHead m_structures;
};

// RFC 1321.
struct MD5_CTX {
    uint32_t state[4];
    uint32_t count[2];
    uint8_t buffer[64];
};
void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length);
void MD5Final(uint8_t digest[16], MD5_CTX* context);

#pragma GCC visibility pop
