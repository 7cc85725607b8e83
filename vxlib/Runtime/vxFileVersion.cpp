/*
 * Finds a module's version text by walking its 64-bit little-endian ELF structure: file header,
 * section table, section name table, then the section named kModuleVersionSection.
 * GetFileVersionText opens the file and hands it to ReadVersion, which checks each offset and size
 * taken from the file against the file's length before reading there. Failing to open the file or
 * get its size returns the Windows error; later failures, read errors included, return kBadFormat.
 */
#include "vxlib/Runtime/vxFileVersion.h"

#include <elf.h>

#include <cstring>
#include <vector>

#include "platform/error/LastError.h"
#include "vxlib/Include/ModuleVersion.h"
#include "vxlib/Runtime/vxFile.h"

namespace vxLib {

namespace {

const HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT);

// Whether [offset, offset + count) lies inside a file of size bytes.
bool Inside(uint64_t offset, uint64_t count, uint64_t size) {
    // Subtracts instead of adding, because offset + count could wrap around for huge values. With
    // size 100, offset 90 and count 20, the test is 20 <= 10 and fails. The first comparison keeps
    // the subtraction from going below zero.
    return offset <= size && count <= size - offset;
}

HRESULT ReadVersion(CFile& file, std::string& text) {
    uint64_t size = 0;
    if (!file.GetSize(size)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    Elf64_Ehdr header{};
    if (!Inside(0, sizeof header, size) || !file.ReadAt(0, &header, sizeof header)) {
        return kBadFormat;
    }
    // The entry size must match because the table is read straight into Elf64_Shdr objects, and
    // the name table's index must be below the section count because it indexes that array.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 ||
        header.e_shstrndx >= header.e_shnum) {
        return kBadFormat;
    }
    // The count is a 16-bit field, so this is at most 65535 * 64 = 4194240 bytes and fits the
    // DWORD cast below.
    const uint64_t tableBytes = uint64_t(header.e_shnum) * sizeof(Elf64_Shdr);
    if (!Inside(header.e_shoff, tableBytes, size)) {
        return kBadFormat;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!file.ReadAt(header.e_shoff, sections.data(), DWORD(tableBytes))) {
        return kBadFormat;
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_type != SHT_STRTAB || !Inside(names.sh_offset, names.sh_size, size) ||
        names.sh_size > (1u << 20)) {
        return kBadFormat;
    }
    // The extra zero byte ends a last name that lacks its terminator, so strcmp cannot run past
    // the buffer.
    std::vector<char> nameTable(names.sh_size + 1, '\0');
    if (names.sh_size > 0 && !file.ReadAt(names.sh_offset, nameTable.data(), DWORD(names.sh_size))) {
        return kBadFormat;
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.sh_size ||
            std::strcmp(&nameTable[section.sh_name], kModuleVersionSection) != 0) {
            continue;
        }
        // The text and its terminator; nothing that is not plain text.
        if (section.sh_type != SHT_PROGBITS || section.sh_size < 2 ||
            section.sh_size > kMaxFileVersionChars + 1 ||
            !Inside(section.sh_offset, section.sh_size, size)) {
            // The first section with the name decides; a malformed one ends the search. Accepted
            // sizes run from 2 bytes, one character and its terminator, to 64.
            return kBadFormat;
        }
        std::vector<char> bytes(section.sh_size);
        if (!file.ReadAt(section.sh_offset, bytes.data(), DWORD(bytes.size()))) {
            return kBadFormat;
        }
        // Terminated inside the section.
        const size_t length = strnlen(bytes.data(), bytes.size());
        // A length equal to the section size means no terminator was found. Bytes after the
        // terminator are ignored.
        if (length == 0 || length == bytes.size()) {
            return kBadFormat;
        }
        for (size_t i = 0; i < length; ++i) {
            // Bytes above 0x7E are refused whether char is signed or not: as negative values they
            // fall below 0x20.
            if (bytes[i] < 0x20 || bytes[i] > 0x7E) {
                return kBadFormat;
            }
        }
        text.assign(bytes.data(), length);
        return S_OK;
    }
    return kBadFormat;
}

}  // namespace

HRESULT GetFileVersionText(const WCHAR* path, std::u16string& version) {
    version.clear();
    if (!path || !*path) {
        return E_INVALIDARG;
    }
    CFile file;
    // Write sharing is left out so that the file does not change between the size checks and the
    // reads.
    if (!file.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    std::string text;
    const HRESULT hr = ReadVersion(file, text);
    if (FAILED(hr)) {
        return hr;
    }
    // Widening byte by byte is correct only because ReadVersion lets nothing but printable ASCII
    // through.
    version.assign(text.begin(), text.end());
    return S_OK;
}

}  // namespace vxLib
