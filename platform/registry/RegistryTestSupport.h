// Helpers for tests of any folder that reads or writes the registry: a fresh
// store per test, seeding from a table, forced access denial, a simulated
// reboot.
//
//   vxreg::CRegistryTestStore registry;            // installed until destroyed
//   ASSERT_EQ(registry.Seed({
//       vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE, u"Software\\Vorlinde\\Isolation", u"", u"x"),
//       vxreg::RegSeed::Dword(HKEY_CURRENT_USER, u"Software\\A", u"Count", 3),
//   }), ERROR_SUCCESS);
//   registry.DenyAccess(HKEY_LOCAL_MACHINE, u"Software\\Locked");
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/registry/StoreRegistryBackend.h"

namespace vxreg {

// One key, and optionally one value in it, to create.
struct VX_PLATFORM_API RegSeed {
    HKEY root = nullptr;
    std::u16string key;
    bool hasValue = false;
    std::u16string valueName;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool isVolatile = false;

    static RegSeed Key(HKEY root, std::u16string key);
    static RegSeed VolatileKey(HKEY root, std::u16string key);
    static RegSeed Raw(HKEY root, std::u16string key, std::u16string name, DWORD type,
                       std::vector<BYTE> data);
    // Strings are written with their terminator; a multi-string with the
    // closing empty string.
    static RegSeed Sz(HKEY root, std::u16string key, std::u16string name, std::u16string_view text);
    static RegSeed ExpandSz(HKEY root, std::u16string key, std::u16string name,
                            std::u16string_view text);
    static RegSeed MultiSz(HKEY root, std::u16string key, std::u16string name,
                           std::initializer_list<std::u16string_view> texts);
    static RegSeed Dword(HKEY root, std::u16string key, std::u16string name, DWORD value);
    static RegSeed Qword(HKEY root, std::u16string key, std::u16string name, uint64_t value);
    static RegSeed Binary(HKEY root, std::u16string key, std::u16string name,
                          std::vector<BYTE> data);
};

// A store of its own (a fresh file below $VX_ROOT, else the temp folder),
// installed as the registry's backend while the object lives; the file is
// removed afterwards.
class VX_PLATFORM_API CRegistryTestStore {
public:
    explicit CRegistryTestStore(std::string bootId = "test-boot-1");
    ~CRegistryTestStore();
    CRegistryTestStore(const CRegistryTestStore&) = delete;
    CRegistryTestStore& operator=(const CRegistryTestStore&) = delete;

    // ERROR_SUCCESS when the store opened; every other member needs it.
    DWORD OpenError() const { return m_openError; }

    // The first failure, or ERROR_SUCCESS.
    DWORD Seed(std::initializer_list<RegSeed> seeds);
    // The key (below a predefined root) and everything below it refuse the
    // given rights; see CStoreRegistryBackend::DenyAccess.
    void DenyAccess(HKEY root, std::u16string_view subKey, REGSAM deniedAccess = KEY_ALL_ACCESS);
    void ClearDenials();
    // Empties the store and clears the denials.
    DWORD Reset();
    // Opens the file again as after a reboot with this boot id: volatile keys
    // are gone. Handles opened before keep the old connection.
    DWORD Reboot(std::string bootId);
    // In a child made by fork(): a connection of its own on the same file.
    DWORD AttachInChild();

    const std::string& FilePath() const { return m_filePath; }
    CStoreRegistryBackend& Backend() { return *m_backend; }

private:
    DWORD Install(const std::string& bootId);

    std::string m_folder;
    std::string m_filePath;
    std::string m_bootId;
    std::shared_ptr<CStoreRegistryBackend> m_backend;
    DWORD m_openError = ERROR_SUCCESS;
};

}  // namespace vxreg
