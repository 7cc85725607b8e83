// The node store's export file: a 12-byte header ("VDSE", version 1, two
// reserved bytes, the length of the serialized export message) followed by
// the message, padded with 0x1A to a multiple of 64 bytes and enciphered
// block by block with Blowfish under a key every build carries. The cipher
// only keeps the content from a casual look; the file's mode (0600, owned by
// the caller) is what keeps it private.
//
// Files are opened with the file-system identity of the request's caller
// (CRpcImpersonation), so a caller reaches only what it may reach itself.
// The writer replaces the file in one step: a failed write leaves the old
// file as it was and no partial file behind. The reader never creates a file
// and checks every length before it uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/types/HResult.h"

class DSExport;

namespace Nimbol {

// The P-array and the four S-boxes of one key.
struct BlowfishContext {
    uint32_t p[18];
    uint32_t s[4][256];
};

// The standard key schedule; the key bytes are taken cyclically.
void BlowfishInit(BlowfishContext* context, const uint8_t* key, size_t keyBytes);
// In place, each 8-byte block on its own, its halves read as little-endian
// 32-bit words. Only whole blocks are touched: a trailing part of a block
// stays as it is.
void BlowfishEncipher(const BlowfishContext* context, uint8_t* buffer, size_t length);
void BlowfishDecipher(const BlowfishContext* context, uint8_t* buffer, size_t length);

inline constexpr uint32_t kExportFileMagic = 0x45534456;  // "VDSE"
inline constexpr uint16_t kExportFileVersion = 1;
inline constexpr size_t kExportFileHeaderBytes = 12;
inline constexpr size_t kExportFileBlockBytes = 64;
inline constexpr uint8_t kExportFileFill = 0x1A;
// The same for every build: files move only between builds that share it.
inline constexpr uint8_t kExportFileKey[8] = {0x5D, 0x3A, 0x91, 0xC4, 0x27, 0xE8, 0x6B, 0x0F};

inline constexpr HRESULT EXPORT_E_IMPERSONATE = HRESULT(0x80010123u);
inline constexpr HRESULT EXPORT_E_END_OF_FILE = HRESULT(0x80070026u);
inline constexpr HRESULT EXPORT_E_NOT_EXPORT_FILE = HRESULT(0x80070309u);
inline constexpr HRESULT EXPORT_E_BAD_FORMAT = HRESULT(0x8007000Bu);

// On Windows-form paths.
HRESULT WriteExportFile(std::u16string_view path, DSExport message);
HRESULT ReadExportFile(std::u16string_view path, DSExport* message);

// The same on host paths, for the store's hooks that already hold one.
HRESULT WriteExportFileAt(const std::string& hostPath, const DSExport& message);
HRESULT ReadExportFileAt(const std::string& hostPath, DSExport* message);

}  // namespace Nimbol
