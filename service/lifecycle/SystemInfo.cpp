/*
 * Collects the adapters' hardware addresses into a linked list and turns them into one text, and
 * wraps SHA-1 and MD5 in objects that can be restarted. FormatAdapterAddresses owns the list that
 * GetAdapterAddresses fills and deletes it after use. HashValue and DigestToText are separate
 * steps: the first makes 20 bytes, the second turns bytes into unpadded base64. Both digest
 * classes begin ready for input, take it through Update and need a fresh start after Finish. The
 * adapter source is a process-wide atomic pointer, with the kernel's interface list as the
 * default.
 */
#include "service/lifecycle/SystemInfo.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>

#include "platform/types/WinTypes.h"

namespace bvtSystemInfo {
namespace {

// A Win32 code, as AdapterQuery requires; GetAdapterAddresses turns 232 (0xE8) into 0x800700E8,
// the value of SYSINFO_E_NO_ADAPTERS.
constexpr uint32_t kErrorNoData = 232;
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

uint32_t KernelAdapters(std::vector<std::vector<uint8_t>>& addresses) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return kErrorNoData;
    }
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs lists an interface once for each of its addresses, and only the AF_PACKET
        // entry carries the hardware address. ifa_addr can be null, so it is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // sll_addr holds 8 bytes, so a larger sll_halen must not serve as the end of the copied
        // range.
        if (link->sll_halen == 0 || link->sll_halen > 8) {
            continue;
        }
        addresses.emplace_back(link->sll_addr, link->sll_addr + link->sll_halen);
    }
    freeifaddrs(list);
    return addresses.empty() ? kErrorNoData : 0;
}

std::atomic<AdapterQuery> g_query{nullptr};

void DeleteAll(CListHead& list) {
    while (CListNode* node = list.first) {
        // Unlinking first moves list.first on to the next node; after the delete the node's links
        // could no longer be read.
        node->Unlink();
        delete static_cast<CAdapterAddress*>(node);
    }
}

// Longer addresses are greater whatever their bytes.
bool Greater(const CAdapterAddress& a, const CAdapterAddress& b) {
    if (a.length != b.length) {
        return a.length > b.length;
    }
    return std::memcmp(a.bytes.data(), b.bytes.data(), a.length) > 0;
}

}  // namespace

void SetAdapterQuery(AdapterQuery query) {
    g_query = query;
}

HRESULT GetAdapterAddresses(CListHead& list) {
    std::vector<std::vector<uint8_t>> addresses;
    // A replacement query that reports no error and no addresses gives S_OK with an empty list,
    // not SYSINFO_E_NO_ADAPTERS.
    const AdapterQuery query = g_query.load();
    try {
        const uint32_t error = query ? query(addresses) : KernelAdapters(addresses);
        if (error != 0) {
            return HRESULT(0x80070000u | (error & 0xFFFF));
        }
        for (const std::vector<uint8_t>& address : addresses) {
            // One unusable address fails the whole list: no partial answer.
            if (address.empty() || address.size() > 8) {
                DeleteAll(list);
                return SYSINFO_E_ADDRESS_LENGTH;
            }
            auto* element = new CAdapterAddress;
            element->length = uint32_t(address.size());
            element->bytes = address;
            element->Append(list);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        DeleteAll(list);
        return E_OUTOFMEMORY;
    }
}

HRESULT FormatAdapterAddresses(CStringW& text, bool sorted) {
    CListHead list;
    HRESULT hr = GetAdapterAddresses(list);
    if (FAILED(hr)) {
        return hr;
    }
    // Insertion sort on the links themselves: each element moves back past every greater one. With
    // 3, 1, 2 the 1 moves first, then 3 is visited again and stays, then the 2 moves before it.
    // Greater is strict, so equal addresses are never swapped and the loop ends.
    if (sorted) {
        CListNode* current = list.first;
        while (current) {
            auto* element = static_cast<CAdapterAddress*>(current);
            while (element->Previous() &&
                   Greater(*static_cast<CAdapterAddress*>(element->Previous()), *element)) {
                CListNode* previous = element->Previous();
                element->Unlink();
                element->InsertBefore(*previous);
            }
            current = element->Next();
        }
    }
    try {
        std::u16string out;
        for (const CListNode* node = list.first; node; node = node->Next()) {
            const auto* element = static_cast<const CAdapterAddress*>(node);
            if (!out.empty()) {
                out += u'|';
            }
            for (const uint8_t byte : element->bytes) {
                out += kHexDigits[byte >> 4];
                out += kHexDigits[byte & 0xF];
            }
        }
        text = std::move(out);
        hr = S_OK;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    DeleteAll(list);
    return hr;
}

HRESULT HashValue(const CStringW& text, uint8_t digest[20]) {
    CSha1Hash hash;
    hash.UpdateText(text);
    return hash.Finish(digest);
}

HRESULT DigestToText(const uint8_t* bytes, int32_t length, CStringW& text) {
    // The limit is 1207959549 bytes, which encode to 1610612732 characters, so the int arithmetic
    // for the buffer size cannot overflow.
    if (!bytes || length <= 0 || length > 0x5FFFFFFE / 4 * 3) {
        return SYSINFO_E_BASE64;
    }
    try {
        // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 20 input bytes need
        // 28 characters and a 29-byte buffer. The padding is then cut off, leaving 27.
        std::vector<unsigned char> encoded(size_t(4 * ((length + 2) / 3)) + 1);
        const int written = EVP_EncodeBlock(encoded.data(), bytes, length);
        if (written <= 0) {
            return SYSINFO_E_BASE64;
        }
        std::u16string out(encoded.begin(), encoded.begin() + written);
        while (!out.empty() && out.back() == u'=') {
            out.pop_back();
        }
        text = std::move(out);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace bvtSystemInfo

CSha1Hash::~CSha1Hash() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_hash));
}

void CSha1Hash::Start() {
    uint8_t scratch[20];
    // Finish frees any context still held, so a restart in the middle of a digest does not leak
    // it. The scratch result is discarded.
    Finish(scratch);
    // Set ahead of the allocation so that the early return below leaves the right failure for
    // Finish to report.
    m_status = E_OUTOFMEMORY;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) {
        return;
    }
    if (EVP_DigestInit_ex(context, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        m_status = E_FAIL;
        return;
    }
    m_hash = context;
    m_status = S_OK;
}

void CSha1Hash::Update(const void* bytes, uint32_t count) {
    if (FAILED(m_status) || !bytes || count == 0) {
        return;
    }
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_hash), bytes, count) != 1) {
        m_status = E_FAIL;
    }
}

void CSha1Hash::UpdateText(const CStringW& text) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t(text.GetLength()) * 2);
    // Splits each unit by hand, low byte first, so the digest does not depend on the machine's
    // byte order: "A" gives 41 00.
    for (const char16_t unit : text.Str()) {
        bytes.push_back(uint8_t(unit & 0xFF));
        bytes.push_back(uint8_t(unit >> 8));
    }
    Update(bytes.data(), uint32_t(bytes.size()));
}

HRESULT CSha1Hash::Finish(uint8_t out[20]) {
    HRESULT result = m_status;
    if (!FAILED(m_status)) {
        uint8_t digest[EVP_MAX_MD_SIZE] = {};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_hash), digest, &length) != 1 ||
            length != 20) {
            result = SYSINFO_E_DIGEST_NOT_READY;
        } else {
            std::memcpy(out, digest, 20);
            result = S_OK;
        }
    }
    // Runs after failures too, where m_hash may be null, which EVP_MD_CTX_free accepts. The status
    // set here is a failure, so later updates are ignored and a second Finish reports it until
    // Start is called.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_hash));
    m_hash = nullptr;
    m_status = SYSINFO_E_DIGEST_NOT_READY;
    return result;
}

void CMd5Digest::Reset() {
    Discard();
    MD5Init(&m_context);
    m_active = true;
}

void CMd5Digest::Update(const void* bytes, uint32_t count) {
    if (!m_active || !bytes || count == 0) {
        return;
    }
    MD5Update(&m_context, static_cast<const uint8_t*>(bytes), count);
}

// Writes out only while a digest is active; after an earlier Finish or Discard the caller's buffer
// stays as it was. The context is wiped either way, and input is ignored until Reset.
void CMd5Digest::Finish(uint8_t out[16]) {
    if (m_active) {
        std::memset(out, 0, 16);
        MD5Final(out, &m_context);
    }
    std::memset(&m_context, 0, sizeof(m_context));
    m_active = false;
}

// Finishing into a scratch buffer is the way to drop a digest, so the wiping of the context is
// kept in one place.
void CMd5Digest::Discard() {
    uint8_t scratch[16];
    Finish(scratch);
}
