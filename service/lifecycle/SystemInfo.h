// Facts of the machine itself: the network adapters' hardware addresses, the
// identifier digest (SHA-1 of the UTF-16LE text in base64) and the MD5 digest
// object the facts gatherer feeds SMBIOS strings into.
#pragma once

#include <cstdint>
#include <vector>

#include "include/ListNode.h"
#include "platform/text/CString.h"
#include "platform/types/HResult.h"
#include "service/lifecycle/SystemManagementBIOS.h"

#pragma GCC visibility push(hidden)

inline constexpr HRESULT SYSINFO_E_ADDRESS_LENGTH = HRESULT(0x80047BB3u);
inline constexpr HRESULT SYSINFO_E_BASE64 = HRESULT(0x80047A1Du);
inline constexpr HRESULT SYSINFO_E_DIGEST_NOT_READY = HRESULT(0x80047A1Fu);
// The adapter query found no adapter (ERROR_NO_DATA).
inline constexpr HRESULT SYSINFO_E_NO_ADAPTERS = HRESULT(0x800700E8u);

struct CAdapterAddress : CListNode {
    uint32_t length = 0;
    std::vector<uint8_t> bytes;
};

namespace bvtSystemInfo {

// The operating system's adapter query: the hardware address of every adapter
// in the order the system reports them; a Win32 error (ERROR_NO_DATA when
// there is none). The default reads the kernel's link-layer interfaces,
// leaving out loopback and addresses the query never reports (length 0 or
// above 8). Null restores the default.
using AdapterQuery = uint32_t (*)(std::vector<std::vector<uint8_t>>& addresses);
void SetAdapterQuery(AdapterQuery query);

// Fills an empty list; on failure the list stays empty. The caller deletes
// the elements.
HRESULT GetAdapterAddresses(CListHead& list);
// Upper-case hex per address, joined by "|"; sorted: shorter addresses first,
// equal lengths by their bytes, duplicates kept.
HRESULT FormatAdapterAddresses(CStringW& text, bool sorted);
// SHA-1 of the text's UTF-16LE units, no terminator.
HRESULT HashValue(const CStringW& text, uint8_t digest[20]);
// Base64 without "=" padding or line breaks: 27 characters for 20 bytes.
HRESULT DigestToText(const uint8_t* bytes, int32_t length, CStringW& text);

}  // namespace bvtSystemInfo

class CSha1Hash {
public:
    CSha1Hash() { Start(); }
    ~CSha1Hash();
    CSha1Hash(const CSha1Hash&) = delete;
    CSha1Hash& operator=(const CSha1Hash&) = delete;

    void Start();
    // Ignored after a failed step: the failure stays until Finish.
    void Update(const void* bytes, uint32_t count);
    void UpdateText(const CStringW& text);
    // Ends the digest in every case; out is written only on success.
    HRESULT Finish(uint8_t out[20]);
    HRESULT Status() const { return m_status; }

private:
    HRESULT m_status = SYSINFO_E_DIGEST_NOT_READY;
    void* m_hash = nullptr;
};

class CMd5Digest {
public:
    CMd5Digest() { Reset(); }
    ~CMd5Digest() { Discard(); }
    CMd5Digest(const CMd5Digest&) = delete;
    CMd5Digest& operator=(const CMd5Digest&) = delete;

    void Reset();
    void Update(const void* bytes, uint32_t count);
    void Finish(uint8_t out[16]);
    void Discard();

private:
    bool m_active = false;
    MD5_CTX m_context{};
};

#pragma GCC visibility pop
