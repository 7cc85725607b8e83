/*
 * Reads the SMBIOS table from a folder, cuts it into a list of structures and answers lookups by
 * structure type and offset; it also implements MD5. Load must succeed before lookups find
 * anything. It keeps the raw bytes in m_rawTable, and ParseStructures walks them, adding a node
 * for each structure. The nodes hold pointers into those bytes rather than copies, so the table
 * must stay unchanged as long as the nodes exist. The MD5 functions share nothing with the parser
 * and keep all their state in the caller's context.
 */
#include "service/lifecycle/SystemManagementBIOS.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

namespace {

constexpr const char* kKernelTableFolder = "/sys/firmware/dmi/tables";

// Guards g_tableFolder, which all instances share; TableFolder returns a copy, so no caller reads
// the string outside the lock.
std::mutex g_folderLock;
std::string g_tableFolder;

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    // An empty file still counts as read, so Load reports SMBIOS_E_EMPTY_TABLE for it and
    // SMBIOS_E_NO_TABLE for one that cannot be opened.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// "_SM_" holds the version at bytes 6 and 7, "_SM3_" at 7 and 8.
uint32_t VersionFromEntryPoint(const std::vector<uint8_t>& entry) {
    // The size tests cover the highest index read, 8 here and 7 below. Version 3.2 gives 3 * 256 +
    // 2, or 0x0302.
    if (entry.size() >= 9 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
        return uint32_t(entry[7]) << 8 | entry[8];
    }
    if (entry.size() >= 8 && std::memcmp(entry.data(), "_SM_", 4) == 0) {
        return uint32_t(entry[6]) << 8 | entry[7];
    }
    return 0;
}

}  // namespace

void CSystemManagementBIOS::SetTableFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_folderLock);
    g_tableFolder = folder;
}

std::string CSystemManagementBIOS::TableFolder() {
    std::lock_guard<std::mutex> lock(g_folderLock);
    return g_tableFolder.empty() ? kKernelTableFolder : g_tableFolder;
}

CSystemManagementBIOS::~CSystemManagementBIOS() {
    FreeStructures();
}

void CSystemManagementBIOS::FreeStructures() {
    while (CListNode* node = m_structures.first) {
        node->Unlink();
        delete static_cast<CStructure*>(node);
    }
}

HRESULT CSystemManagementBIOS::Load() {
    // The nodes go before the bytes they point into.
    FreeStructures();
    m_rawTable.clear();
    m_version = 0;
    const std::string folder = TableFolder();
    try {
        std::vector<uint8_t> entry;
        if (!ReadWholeFile(folder + "/DMI", m_rawTable)) {
            m_rawTable.clear();
            return SMBIOS_E_NO_TABLE;
        }
        // The entry point is optional: without it the structures are still loaded and the version
        // stays 0.
        if (ReadWholeFile(folder + "/smbios_entry_point", entry)) {
            m_version = VersionFromEntryPoint(entry);
        }
        const HRESULT hr = ParseStructures();
        if (FAILED(hr)) {
            m_rawTable.clear();
        }
        return hr;
    } catch (const std::bad_alloc&) {
        FreeStructures();
        m_rawTable.clear();
        return E_OUTOFMEMORY;
    }
}

// Walks the table to its last byte, each structure's size giving the start of the next, so
// trailing bytes are parsed as a further structure. One malformed structure drops them all.
HRESULT CSystemManagementBIOS::ParseStructures() {
    if (m_rawTable.empty()) {
        return SMBIOS_E_EMPTY_TABLE;
    }
    size_t position = 0;
    while (position < m_rawTable.size()) {
        auto* node = new CStructure;
        // Appended before parsing, so that FreeStructures also deletes this node when its parsing
        // fails.
        node->Append(m_structures);
        size_t size = 0;
        const HRESULT hr =
            ParseStructure(*node, m_rawTable.data() + position, m_rawTable.size() - position, size);
        if (FAILED(hr)) {
            FreeStructures();
            return hr;
        }
        position += size;
    }
    return S_OK;
}

// A structure is a formatted area, whose length is in byte 1, followed by NUL-terminated strings
// and one more NUL. With a formatted length of 4 and then "AB", NUL, "C", NUL, NUL, the strings
// start at offsets 4 and 7 and the size is 10.
HRESULT CSystemManagementBIOS::ParseStructure(CStructure& node, const uint8_t* start,
                                              size_t remaining, size_t& size) {
    if (remaining < 4) {
        return SMBIOS_E_SHORT_HEADER;
    }
    const uint32_t formatted = start[1];
    if (remaining < formatted) {
        return SMBIOS_E_SHORT_FORMATTED;
    }
    node.start = start;
    node.formattedLength = formatted;
    std::vector<const char*> strings;
    size_t stringStart = formatted;
    bool inString = false;
    for (size_t i = formatted; i < remaining; ++i) {
        if (start[i] != 0) {
            if (!inString) {
                stringStart = i;
                inString = true;
            }
            continue;
        }
        if (inString) {
            strings.push_back(reinterpret_cast<const char*>(start + stringStart));
            inString = false;
            continue;
        }
        // A NUL that ends no string ends the string set.
        if (strings.empty()) {
            // A structure without strings still ends in two NULs, so the second must be there: a
            // formatted length of 4 gives a size of 6.
            if (i + 1 >= remaining || start[i + 1] != 0) {
                return SMBIOS_E_UNTERMINATED;
            }
            size = formatted + 2;
            return S_OK;
        }
        // Every pointer collected was followed by a NUL within the table, so GetStructureString
        // can read each string to its end without a length.
        node.strings = std::move(strings);
        size = i + 1;
        return S_OK;
    }
    return SMBIOS_E_UNTERMINATED;
}

const CSystemManagementBIOS::CStructure* CSystemManagementBIOS::Find(uint8_t type) const {
    for (const CListNode* node = m_structures.first; node; node = node->Next()) {
        const auto* structure = static_cast<const CStructure*>(node);
        if (structure->start[0] == type) {
            return structure;
        }
    }
    return nullptr;
}

HRESULT CSystemManagementBIOS::GetStructureByte(uint8_t type, uint32_t offset,
                                                uint8_t& value) const {
    const CStructure* structure = Find(type);
    if (!structure) {
        return SMBIOS_E_NO_STRUCTURE;
    }
    // Lookups stop at the formatted area; the strings behind it are reached by number only.
    if (offset >= structure->formattedLength) {
        return SMBIOS_E_OFFSET;
    }
    value = structure->start[offset];
    return S_OK;
}

HRESULT CSystemManagementBIOS::GetStructureString(uint8_t type, uint32_t offset,
                                                  CStringW& text) const {
    uint8_t number = 0;
    const HRESULT hr = GetStructureByte(type, offset, number);
    if (FAILED(hr)) {
        return hr;
    }
    if (number == 0) {
        text.Empty();
        return S_OK;
    }
    // Not null: GetStructureByte has just found a structure of this type in the same list.
    const CStructure* structure = Find(type);
    if (number > structure->strings.size()) {
        return SMBIOS_E_STRING_NUMBER;
    }
    std::u16string wide;
    // String numbers count from 1. The cast through uint8_t prevents sign extension, so byte 0xE9
    // becomes U+00E9 and not U+FFE9.
    for (const char* p = structure->strings[number - 1u]; *p; ++p) {
        wide += char16_t(uint8_t(*p));
    }
    text = std::move(wide);
    return S_OK;
}

// MD5 as RFC 1321 gives it.
namespace {

constexpr uint8_t kPadding[64] = {0x80};

// Takes each bit from y where x is set and from z where it is clear.
constexpr uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
// The same choice with z as the selector: x where z is set, y where it is clear.
constexpr uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & z) | (y & ~z);
}
constexpr uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
constexpr uint32_t I(uint32_t x, uint32_t y, uint32_t z) {
    return y ^ (x | ~z);
}
// n must be 1 to 31, as a shift by 32 is undefined; the shift tables below hold 4 to 23.
constexpr uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

template <uint32_t (*Fn)(uint32_t, uint32_t, uint32_t)>
void Step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t ac) {
    a += Fn(b, c, d) + x + ac;
    a = RotateLeft(a, s) + b;
}

// Writes words low byte first; length counts bytes and must be a multiple of 4.
void Encode(uint8_t* output, const uint32_t* input, size_t length) {
    for (size_t i = 0, j = 0; j < length; ++i, j += 4) {
        output[j] = uint8_t(input[i]);
        output[j + 1] = uint8_t(input[i] >> 8);
        output[j + 2] = uint8_t(input[i] >> 16);
        output[j + 3] = uint8_t(input[i] >> 24);
    }
}

void MD5Transform(uint32_t state[4], const uint8_t block[64]) {
    uint32_t x[16];
    for (size_t i = 0; i < 16; ++i) {
        // Assembled byte by byte, so neither byte order nor alignment matters: 01 02 03 04 becomes
        // 0x04030201.
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    static constexpr int kS1[4] = {7, 12, 17, 22};
    static constexpr int kS2[4] = {5, 9, 14, 20};
    static constexpr int kS3[4] = {4, 11, 16, 23};
    static constexpr int kS4[4] = {6, 10, 15, 21};
    static constexpr uint32_t kT[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    uint32_t* regs[4] = {&a, &b, &c, &d};
    for (int i = 0; i < 64; ++i) {
        // The register that takes this step rotates a, d, c, b.
        uint32_t& ra = *regs[(64 - i) % 4];
        // The other three follow in cyclic order: step 0 updates a from b, c, d, and step 1
        // updates d from a, b, c.
        const uint32_t rb = *regs[(65 - i) % 4];
        const uint32_t rc = *regs[(66 - i) % 4];
        const uint32_t rd = *regs[(67 - i) % 4];
        const int round = i / 16;
        const int k = i % 16;
        if (round == 0) {
            Step<F>(ra, rb, rc, rd, x[k], kS1[k % 4], kT[i]);
        } else if (round == 1) {
            // Each later round takes the 16 words in another order: 1, 6, 11, 0 and so on here, 5,
            // 8, 11, 14 in the next and 0, 7, 14, 5 in the last.
            Step<G>(ra, rb, rc, rd, x[(1 + 5 * k) % 16], kS2[k % 4], kT[i]);
        } else if (round == 2) {
            Step<H>(ra, rb, rc, rd, x[(5 + 3 * k) % 16], kS3[k % 4], kT[i]);
        } else {
            Step<I>(ra, rb, rc, rd, x[(7 * k) % 16], kS4[k % 4], kT[i]);
        }
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

// count is the message length in bits, low word first, so its low word divided by 8, modulo 64, is
// the fill of buffer. With 60 bytes waiting and 10 new ones, 4 complete the block, which is
// transformed, and 6 start the next.
void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length) {
    uint32_t index = (context->count[0] >> 3) & 0x3F;
    // The wrapped sum is smaller than the addend exactly when a carry is due. The bits that length
    // << 3 loses are added below: 0x20000000 bytes add 0 here and 1 to the high word.
    if ((context->count[0] += length << 3) < (length << 3)) {
        context->count[1]++;
    }
    context->count[1] += length >> 29;
    const uint32_t partLength = 64 - index;
    uint32_t i = 0;
    if (length >= partLength) {
        std::memcpy(&context->buffer[index], input, partLength);
        MD5Transform(context->state, context->buffer);
        for (i = partLength; i + 63 < length; i += 64) {
            MD5Transform(context->state, &input[i]);
        }
        index = 0;
    }
    if (length > i) {
        std::memcpy(&context->buffer[index], &input[i], length - i);
    }
}

void MD5Final(uint8_t digest[16], MD5_CTX* context) {
    uint8_t bits[8];
    // Must be saved before the padding, because MD5Update counts the padding as message bits too.
    Encode(bits, context->count, 8);
    const uint32_t index = (context->count[0] >> 3) & 0x3F;
    // Pads to 56 modulo 64, leaving room for the 8 length bytes, and always by at least one byte:
    // a fill of 3 takes 53, 56 takes 64 and 60 takes 60.
    const uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, kPadding, padLength);
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    std::memset(context, 0, sizeof(*context));
}
