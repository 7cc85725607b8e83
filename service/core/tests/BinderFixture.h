// A binder over a real settings store, with a Windows user (its name and
// profile folder), an account key, a machine id, and a base folder of the
// test's own. The binder's vault events and its commands to the service's
// own channel are recorded; a command is answered as the channel's handler
// answers it: the bind runs and its result goes into reply key 13.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "include/SettingsAccess.h"
#include "include/TarvoUtils.h"
#include "include/UserSettings.h"
#include "include/VaultSettings.h"
#include "include/tests/RealSettingsStore.h"
#include "platform/identity/Identity.h"
#include "platform/paths/PathMap.h"
#include "platform/registry/RegistryTestSupport.h"
#include "service/core/Binder.h"
#include "service/core/BinderShared.h"
#include "service/fileops/tests/TestDisk.h"

#pragma GCC visibility push(hidden)

#define EXPECT_FAILED(expression) EXPECT_TRUE(FAILED(expression))

namespace bindertest {

namespace bk = binderkeys;

inline constexpr const char16_t* kProductKey = u"Software\\Test\\Binder";

// EXPECT is used in these helpers because ASSERT cannot be used in a function that returns a
// value. A failed conversion marks the test as failed and the test runs on.
inline std::u16string Windows(const std::filesystem::path& host) {
    const WindowsPathResult path = HostPathToWindows(host.string());
    EXPECT_TRUE(path.Ok()) << host;
    return path.windowsPath;
}

inline std::string Host(const std::u16string& windows) {
    const HostPathResult path = WindowsPathToHost(windows);
    EXPECT_TRUE(path.Ok());
    return path.hostPath;
}

// A file that does not exist reads as an empty string. Binary mode keeps "\r\n" as it is on disk,
// which the marker comparisons rely on.
inline std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates missing parent folders and replaces a file that is already there.
inline void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A request object with string keys.
inline vxLib::CVorPtr<IVorDataObject> Request(
    std::initializer_list<std::pair<DWORD, std::u16string>> strings) {
    vxLib::CVorPtr<IVorDataObject> request;
    EXPECT_TRUE(binder::NewDataObject(request));
    for (const auto& [key, text] : strings) {
        EXPECT_EQ(binder::WriteString(request, key, text), S_OK);
    }
    return request;
}

// An absent key and a stored -1 look alike unless the caller passes another value for absent.
inline int32_t Int(IVorDataObject* object, DWORD key, int32_t absent = -1) {
    int64_t value = 0;
    return binder::ReadNumber(object, key, value) ? int32_t(value) : absent;
}

inline std::u16string Text(IVorDataObject* object, DWORD key) {
    std::u16string text;
    return binder::ReadString(object, key, text) ? text : u"<none>";
}

// The list under key, each entry as a data object.
inline std::vector<vxLib::CVorPtr<IVorDataObject>> List(IVorDataObject* object, DWORD key) {
    std::vector<vxLib::CVorPtr<IVorDataObject>> entries;
    vxLib::CVorPtr<IVorBase> child;
    vxLib::CVorPtr<IVorIndexValueCollection> list;
    // A missing key or an object that is no list gives an empty vector without failing the test,
    // so callers assert the size before they index.
    if (!object->GetObject(key, &child) || !child ||
        !vxLib::QueryInto(child.Get(), IID_IVorIndexValueCollection, list)) {
        return entries;
    }
    for (DWORD i = 0; i < list->GetCount(); ++i) {
        vxLib::CVorPtr<IVorBase> item;
        vxLib::CVorPtr<IVorDataObject> entry;
        EXPECT_TRUE(list->GetObject(i, &item) && item &&
                    vxLib::QueryInto(item.Get(), IID_IVorDataObject, entry));
        // Pushed even when the query failed, so positions in the vector still match those in the
        // list.
        entries.push_back(std::move(entry));
    }
    return entries;
}

// One raised vault event, copied out of its data object so that it can be checked after the object
// is gone.
struct VaultEvent {
    int32_t reason;
    std::u16string vaultId;
    std::u16string syncFolder;
};

class BinderTest : public ::testing::Test {
protected:
    // The machine id is seeded under the test product key before the binder is created. An ASSERT
    // that fails here skips the test body, but TearDown still runs.
    void SetUp() override {
        store.emplace();
        ASSERT_TRUE(store->Ok());
        registry.emplace();
        ASSERT_EQ(registry->OpenError(), DWORD(ERROR_SUCCESS));
        NS_TARVO_UTILS::SetProductKeyPath(kProductKey);
        ASSERT_EQ(registry->Seed({vxreg::RegSeed::Sz(HKEY_LOCAL_MACHINE,
                                                     std::u16string(kProductKey) + u"\\Identifiers",
                                                     u"MID", machineId)}),
                  DWORD(ERROR_SUCCESS));
        base = fileopstest::FreshTestFolder();
        profile = Windows(base);
        sid = vxplat::SidStringForUid(uint32_t(getuid()));
        {
            CUserSettings user(sid.c_str());
            user.SetWinUserName(u"tester", true);
            user.SetUserProfileDir(profile.c_str(), true);
        }
        // The account starts signed out, so a test that finds it signed in knows that the binder
        // did it. The user name is what the alternative folder "Team - tester" is built from.
        ASSERT_EQ(CUserSettingsKey(sid.c_str(), account.c_str())
                      .SetUserNameAndLoginState(u"tester", false),
                  S_OK);
        ASSERT_EQ(CreateModuleObject(&binder), VOR_S_OK);
        binder->SetEventRaiser([this](IVorDataObject* data) {
            events.push_back({Int(data, kVaultEventKeyReason), Text(data, bk::kVaultId),
                              Text(data, kVaultEventKeySyncFolder)});
            return S_OK;
        });
        // Counts the pause instead of waiting, which keeps retries fast and visible.
        binder->SetRetryPause([this](DWORD) { ++pauses; });
        binder->SetCommandSender(
            [this](REFGUID command, IVorDataObject* request, IVorDataObject** reply) -> HRESULT {
                EXPECT_EQ(command, NS_TARVO_UTILS::kCmdReauthenticate);
                sentModes.push_back(Int(request, bk::kRetryMode));
                const HRESULT result = binder->Reauthenticate(request);
                // The request doubles as the reply, and the caller receives a reference of its own
                // to release.
                request->AddRef();
                *reply = request;
                // The result of the bind travels in the reply key, while the return value speaks
                // for the command itself. A failed bind is therefore still a delivered command.
                return request->SetInt32(bk::kCommandResult, result) ? S_OK : E_OUTOFMEMORY;
            });
    }
    void TearDown() override {
        // The binder may be null when SetUp stopped early. It goes first, since its callbacks
        // point into this fixture and it works on the stores reset below.
        if (binder) {
            binder->Release();
        }
        NS_TARVO_UTILS::SetProductKeyPath(nullptr);
        registry.reset();
        store.reset();
    }

    CVaultSettings Vault(const std::u16string& vaultId) const {
        return CVaultSettings(sid.c_str(), account.c_str(), vaultId.c_str());
    }
    std::u16string Stored(const std::u16string& vaultId,
                          HRESULT (CVaultSettings::*read)(std::u16string&)) const {
        std::u16string value;
        CVaultSettings settings(sid.c_str(), account.c_str(), vaultId.c_str());
        // "<unread>" means that the read failed, as for a vault without settings, whereas "" is a
        // value stored as empty.
        return SUCCEEDED((settings.*read)(value)) ? value : u"<unread>";
    }
    bool Bound(const std::u16string& vaultId) const {
        bool bound = false;
        CVaultSettings settings(sid.c_str(), account.c_str(), vaultId.c_str());
        // A state that cannot be read counts as not bound.
        return SUCCEEDED(settings.GetBindState(bound)) && bound;
    }
    // A vault's settings as the listing leaves them.
    void StoreVault(const std::u16string& vaultId, const std::u16string& name) {
        CVaultRecord record = binder::NewVaultRecord();
        record.VaultName = name;
        ASSERT_EQ(Vault(vaultId).StoreNew(record), S_OK);
    }
    std::string Marker(const std::filesystem::path& folder) const {
        return ReadText(folder / ".kx.cache" / "orve.ini");
    }

    // Optional so that SetUp and TearDown decide when the stores open and close.
    std::optional<CRealSettingsStore> store;
    std::optional<vxreg::CRegistryTestStore> registry;
    // The process id keeps the ids of test processes running side by side apart.
    std::u16string machineId = u"binder-machine-" + binder::FormatVaultId(uint64_t(getpid()));
    std::u16string sid;
    std::u16string account = u"acct-1";
    std::filesystem::path base;
    std::u16string profile;
    // Holds one reference, from CreateModuleObject until TearDown.
    CBinder* binder = nullptr;
    std::vector<VaultEvent> events;
    std::vector<int32_t> sentModes;
    int pauses = 0;
};

}  // namespace bindertest

#pragma GCC visibility pop
