/*
 * Answers who the machine and the signed-in users are, and derives their keys and tokens from the
 * stored machine key. MakeStoreEnvironment places one CStoreAccounts inside the environment and
 * offers it as both key provider and account source. An empty account name means the machine in
 * GetNodeBankId and GetToken, while GetAccountHandle refuses it. A user's database key takes two
 * steps, GetAccountHandle and then GetAccountKey. The object keeps only the list of handles, under
 * m_lock; ids, keys and tokens are fetched or derived again on each call.
 */
#include "nodestore/sync/StoreAccounts.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "nodestore/Common/NodeBankDB.h"
#include "nodestore/sync/ServicePlugin.h"
#include "nodestore/utils/CommUtils.h"
#include "platform/paths/PathMap.h"
#include "platform/paths/ShellFolders.h"
#include "platform/trace/Trace.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace Nimbol {

namespace {

// The environment with the accounts it points at.
struct StoreEnvironment : NodeBankPlatformEnvironment {
    // The base's keyProvider and accounts point at this member, so they are valid as long as the
    // environment lives. A copy made through the base type would still point into the original
    // object.
    CStoreAccounts machine;
};

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("StoreAccounts");
    return source;
}

// The user's id of the current session; 0 when the user is not signed in.
uint64_t SignedInId(std::u16string_view user) {
    // A string_view need not end in a null character, and GetUserId takes a plain pointer, hence
    // the copy.
    const std::u16string name(user);
    uint64_t id = 0;
    if (FAILED(GetUserId(UserIdNamed, name.c_str(), &id))) {
        return 0;
    }
    return id;
}

// A secret of the account for one use, keyed by the machine's key, so that
// no two accounts or uses share one.
HRESULT DeriveAccountSecret(std::u16string_view use, std::u16string_view account,
                            std::vector<uint8_t>* secret) {
    std::vector<uint8_t> machineKey;
    HRESULT hr = ReadStoredMachineKey(&machineKey);
    if (FAILED(hr)) {
        return hr;
    }
    // The null character separates use from account, so that different pairs cannot run together
    // into the same label. For "token" and "anna" the label is 5 + 1 + 4 = 10 UTF-16 units, and
    // HMAC reads it as 20 bytes.
    std::u16string label(use);
    label.push_back(u'\0');
    label.append(account);
    secret->assign(EVP_MAX_MD_SIZE, 0);
    unsigned int length = 0;
    const bool made = HMAC(EVP_sha256(), machineKey.data(), int(machineKey.size()),
                           reinterpret_cast<const unsigned char*>(label.data()),
                           label.size() * sizeof(char16_t), secret->data(), &length) != nullptr;
    std::fill(machineKey.begin(), machineKey.end(), uint8_t(0));
    if (!made) {
        secret->clear();
        return E_FAIL;
    }
    // The buffer was sized for the largest digest; SHA-256 fills 32 bytes, and the rest is cut off
    // here.
    secret->resize(length);
    return S_OK;
}

}  // namespace

HRESULT CStoreAccounts::GetAccountHandle(std::u16string_view account, uint32_t* handle) {
    if (account.empty() || SignedInId(account) == 0) {
        return NB_E_ACCOUNT_UNUSABLE;
    }
    std::lock_guard lock(m_lock);
    // A name already in the list gets its old handle back. A new one goes to the end, so earlier
    // handles keep their meaning: the first user gets 1, the second 2, and 0 is never given out.
    // Entries must not be removed or reordered, since a handle is a position.
    auto known = std::find(m_handles.begin(), m_handles.end(), account);
    if (known == m_handles.end()) {
        known = m_handles.emplace(m_handles.end(), account);
    }
    *handle = uint32_t(known - m_handles.begin()) + 1;
    return S_OK;
}

HRESULT CStoreAccounts::GetAccountKey(uint32_t handle, CServicePluginObject* key) {
    std::u16string account;
    {
        std::lock_guard lock(m_lock);
        // Sign-in is not asked about again here; a handle given out earlier keeps working for the
        // life of this object.
        if (handle == 0 || handle > m_handles.size()) {
            return NB_E_ACCOUNT_UNUSABLE;
        }
        // Copied under the lock, because another thread's GetAccountHandle may move the list's
        // storage.
        account = m_handles[handle - 1];
    }
    std::vector<uint8_t> bytes;
    const HRESULT hr = DeriveAccountSecret(u"database", account, &bytes);
    if (FAILED(hr)) {
        return hr;
    }
    key->SetBytes(bytes.data(), bytes.size());
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    return S_OK;
}

// The online flag makes no difference here: both cases get the stored key.
HRESULT CStoreAccounts::GetMachineKey(bool, CServicePluginObject* key) {
    std::vector<uint8_t> bytes;
    const HRESULT hr = ReadStoredMachineKey(&bytes);
    if (FAILED(hr)) {
        return hr;
    }
    key->SetBytes(bytes.data(), bytes.size());
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    return S_OK;
}

HRESULT CStoreAccounts::GetSessionUser(uint32_t sessionId, std::u16string* user) {
    // A failed lookup and a session without a user look the same to the caller: NB_E_NOT_FOUND and
    // an empty name.
    if (FAILED(GetSessionUserName(sessionId, user)) || user->empty()) {
        user->clear();
        return NB_E_NOT_FOUND;
    }
    return S_OK;
}

HRESULT CStoreAccounts::GetUsers(std::vector<std::u16string>* users) {
    users->clear();
    std::vector<SignedInUser> signedIn;
    const HRESULT hr = GetSignedInUsers(&signedIn);
    for (SignedInUser& user : signedIn) {
        users->push_back(std::move(user.name));
    }
    return hr;
}

HRESULT CStoreAccounts::GetAccountForId(uint64_t id, std::u16string* account) {
    std::vector<SignedInUser> users;
    // 0 stands for "not signed in" in this class, so it must not match a user whose id is 0.
    if (id != 0 && SUCCEEDED(GetSignedInUsers(&users))) {
        for (SignedInUser& user : users) {
            if (user.id == id) {
                *account = std::move(user.name);
                return S_OK;
            }
        }
    }
    return NB_E_NOT_FOUND;
}

HRESULT CStoreAccounts::GetNodeBankId(std::u16string_view account, uint64_t* id) {
    *id = 0;
    if (account.empty()) {
        GetMachineRegistrationId(id);  // none: 0, not registered
        return S_OK;
    }
    *id = SignedInId(account);  // not signed in: 0
    return S_OK;
}

// The machine's token is its key, a user's a secret derived from it, in
// hexadecimal.
HRESULT CStoreAccounts::GetToken(std::u16string_view account, std::u16string* token) {
    token->clear();
    if (!account.empty() && SignedInId(account) == 0) {
        return NB_E_ACCOUNT_UNUSABLE;
    }
    std::vector<uint8_t> bytes;
    // The empty account must take the first branch: the machine's token is the key itself, not a
    // secret derived for an empty name. The "token" label keeps a user's token different from the
    // database key made with "database".
    const HRESULT hr = account.empty() ? ReadStoredMachineKey(&bytes)
                                       : DeriveAccountSecret(u"token", account, &bytes);
    if (FAILED(hr)) {
        return hr;
    }
    AppendLowerHex(bytes.data(), bytes.size(), token);
    std::fill(bytes.begin(), bytes.end(), uint8_t(0));
    return S_OK;
}

HRESULT CStoreAccounts::ForgetMachineRegistration() {
    return ForgetMachineRegistrationId();
}

std::shared_ptr<const NodeBankPlatformEnvironment> MakeStoreEnvironment() {
    CStringW expanded;
    if (!vxLib::ExpandPath(u"%VXDATA%\\NodeBank", expanded)) {
        TraceError(Source(), "the data folder is not known");
        return nullptr;
    }
    const HostPathResult data = WindowsPathToHost(expanded.GetString());
    const std::optional<std::string> common = SpecialFolderHostPath(CSIDL_COMMON_APPDATA);
    if (!data.Ok() || !common) {
        TraceError(Source(), "no host folder for the data or the common application data");
        return nullptr;
    }
    std::error_code ec;
    // A folder that already exists is not an error, so later starts pass through here too.
    std::filesystem::create_directories(data.hostPath, ec);
    if (ec) {
        TraceError(Source(), "the data folder is not made: %S", ec.message());
        return nullptr;
    }
    // The shared pointer remembers the type it was made with, so the accounts member is destroyed
    // properly although callers hold only the base type.
    auto environment = std::make_shared<StoreEnvironment>();
    environment->dataFolder = data.hostPath;
    environment->commonAppDataFolder = *common;
    environment->keyProvider = &environment->machine;
    environment->accounts = &environment->machine;
    ReadProductMachineId(&environment->origin);
    return environment;
}

}  // namespace Nimbol
