/*
 * Gives tests a registry store of their own and fills it from a table. The RegSeed factories only
 * build descriptions, with the value bytes already encoded; nothing is written until Seed passes
 * them to the public registry functions, which act on whichever backend is installed. Denials and
 * Reset go straight to m_backend instead. Install ties the two together by keeping the same
 * backend in m_backend and in the process-wide slot, so it has to succeed before the other
 * operations are useful.
 */
#include "platform/registry/RegistryTestSupport.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace vxreg {

namespace {

// Low byte first whatever the machine's own byte order: u'A' (0x0041) becomes 41 00. Units are
// copied one by one, so unpaired surrogates and embedded nulls survive.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
    std::vector<BYTE> bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t unit : text) {
        bytes.push_back(BYTE(unit & 0xFF));
        bytes.push_back(BYTE(unit >> 8));
    }
    return bytes;
}

// LittleEndian(3, 4) gives 03 00 00 00. The size must not exceed 8, as a shift by 64 or more is
// undefined; a smaller size drops the high bytes.
std::vector<BYTE> LittleEndian(uint64_t value, size_t sizeBytes) {
    std::vector<BYTE> bytes(sizeBytes);
    for (size_t i = 0; i < sizeBytes; ++i) {
        bytes[i] = BYTE(value >> (8 * i));
    }
    return bytes;
}

}  // namespace

RegSeed RegSeed::Key(HKEY root, std::u16string key) {
    RegSeed seed;
    seed.root = root;
    seed.key = std::move(key);
    return seed;
}

RegSeed RegSeed::VolatileKey(HKEY root, std::u16string key) {
    RegSeed seed = Key(root, std::move(key));
    seed.isVolatile = true;
    return seed;
}

RegSeed RegSeed::Raw(HKEY root, std::u16string key, std::u16string name, DWORD type,
                     std::vector<BYTE> data) {
    RegSeed seed = Key(root, std::move(key));
    seed.hasValue = true;
    seed.valueName = std::move(name);
    seed.type = type;
    seed.data = std::move(data);
    return seed;
}

RegSeed RegSeed::Sz(HKEY root, std::u16string key, std::u16string name, std::u16string_view text) {
    // The terminator becomes part of the data and its size: u"x" is stored as the four bytes 78 00
    // 00 00.
    return Raw(root, std::move(key), std::move(name), REG_SZ,
               Utf16Bytes(std::u16string(text) + u'\0'));
}

RegSeed RegSeed::ExpandSz(HKEY root, std::u16string key, std::u16string name,
                          std::u16string_view text) {
    return Raw(root, std::move(key), std::move(name), REG_EXPAND_SZ,
               Utf16Bytes(std::u16string(text) + u'\0'));
}

RegSeed RegSeed::MultiSz(HKEY root, std::u16string key, std::u16string name,
                         std::initializer_list<std::u16string_view> texts) {
    // {u"a", u"b"} becomes a, 0, b, 0, 0, which is 10 bytes; an empty list leaves just the closing
    // null, 2 bytes.
    std::u16string joined;
    for (const auto& text : texts) {
        joined.append(text);
        joined.push_back(u'\0');
    }
    joined.push_back(u'\0');
    return Raw(root, std::move(key), std::move(name), REG_MULTI_SZ, Utf16Bytes(joined));
}

RegSeed RegSeed::Dword(HKEY root, std::u16string key, std::u16string name, DWORD value) {
    return Raw(root, std::move(key), std::move(name), REG_DWORD, LittleEndian(value, 4));
}

RegSeed RegSeed::Qword(HKEY root, std::u16string key, std::u16string name, uint64_t value) {
    return Raw(root, std::move(key), std::move(name), REG_QWORD, LittleEndian(value, 8));
}

RegSeed RegSeed::Binary(HKEY root, std::u16string key, std::u16string name,
                        std::vector<BYTE> data) {
    return Raw(root, std::move(key), std::move(name), REG_BINARY, std::move(data));
}

CRegistryTestStore::CRegistryTestStore(std::string bootId) : m_bootId(std::move(bootId)) {
    namespace fs = std::filesystem;
    // The process id keeps parallel test processes apart, the counter the stores within one
    // process.
    static std::atomic<int> counter{0};
    std::error_code ignored;
    const char* root = std::getenv("VX_ROOT");
    fs::path folder =
        root != nullptr && root[0] != '\0' ? fs::path(root) : fs::temp_directory_path(ignored);
    folder /= "registry-tests";
    folder /= std::to_string(getpid()) + "-" + std::to_string(counter++);
    // Process ids are reused, so a folder left by a run that never reached its destructor is
    // emptied first. Errors here are dropped; only the result of opening the store is kept.
    fs::remove_all(folder, ignored);
    fs::create_directories(folder, ignored);
    m_folder = folder.string();
    m_filePath = (folder / "registry.db").string();
    m_openError = Install(m_bootId);
}

CRegistryTestStore::~CRegistryTestStore() {
    // Both references go before the folder does, so that the backend can close its file first.
    // Handles still open may keep it alive longer.
    SetRegistryBackend(nullptr);
    m_backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

// On failure both m_backend and the installed backend stay as they were. A new backend starts
// without denials, so those set earlier do not carry over.
DWORD CRegistryTestStore::Install(const std::string& bootId) {
    vxstore::StoreOptions options;
    options.bootId = bootId;
    std::shared_ptr<CStoreRegistryBackend> backend;
    if (const DWORD error = CStoreRegistryBackend::Open(m_filePath, options, &backend)) {
        return error;
    }
    m_backend = backend;
    SetRegistryBackend(std::move(backend));
    return ERROR_SUCCESS;
}

// Seeds apply in order, and those before a failure stay written. Several seeds may name the same
// key, since creating an existing key opens it.
DWORD CRegistryTestStore::Seed(std::initializer_list<RegSeed> seeds) {
    for (const auto& seed : seeds) {
        HKEY key = nullptr;
        const DWORD options = seed.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE;
        DWORD error = DWORD(RegCreateKeyExW(seed.root, seed.key.c_str(), 0, nullptr, options,
                                            KEY_ALL_ACCESS, nullptr, &key, nullptr));
        if (error == ERROR_SUCCESS && seed.hasValue) {
            error = DWORD(RegSetValueExW(key, seed.valueName.c_str(), 0, seed.type,
                                         seed.data.data(), DWORD(seed.data.size())));
        }
        // Closed before the error is looked at, so a failed value write does not leak the handle.
        if (key != nullptr) {
            RegCloseKey(key);
        }
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

// The denial is kept under the store path, such as HKEY_LOCAL_MACHINE\Software\Locked. A root that
// is not predefined adds no denial and reports nothing.
void CRegistryTestStore::DenyAccess(HKEY root, std::u16string_view subKey, REGSAM deniedAccess) {
    std::u16string path;
    if (m_backend == nullptr || !PredefinedKeyPath(root, &path)) {
        return;
    }
    m_backend->DenyAccess(path + u"\\" + std::u16string(subKey), deniedAccess);
}

void CRegistryTestStore::ClearDenials() {
    if (m_backend != nullptr) {
        m_backend->ClearDenials();
    }
}

DWORD CRegistryTestStore::Reset() {
    if (m_backend == nullptr) {
        return m_openError;
    }
    m_backend->ClearDenials();
    return m_backend->Store().Clear();
}

DWORD CRegistryTestStore::Reboot(std::string bootId) {
    m_bootId = std::move(bootId);
    return Install(m_bootId);
}

// The reference moves into a heap object that is never deleted, so the count cannot reach zero and
// the inherited backend's destructor never runs in the child. The boot id is unchanged, so this
// does not count as a reboot.
DWORD CRegistryTestStore::AttachInChild() {
    // The parent's connection must be neither used nor closed here.
    new std::shared_ptr<CStoreRegistryBackend>(std::move(m_backend));
    return Install(m_bootId);
}

}  // namespace vxreg
