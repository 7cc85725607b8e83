#include "nodestore/sync/StoreAccounts.h"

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
    CStoreAccounts machine;
};

TraceSource Source() {
    static TraceSource source = RegisterTraceSource("StoreAccounts");
    return source;
}

}  // namespace

HRESULT CStoreAccounts::GetAccountHandle(std::u16string_view, uint32_t*) {
    return NB_E_ACCOUNT_UNUSABLE;
}

HRESULT CStoreAccounts::GetAccountKey(uint32_t, CServicePluginObject*) {
    return NB_E_ACCOUNT_UNUSABLE;
}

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

HRESULT CStoreAccounts::GetSessionUser(uint32_t, std::u16string*) {
    return NB_E_NOT_FOUND;
}

HRESULT CStoreAccounts::GetUsers(std::vector<std::u16string>* users) {
    users->clear();
    return S_OK;
}

HRESULT CStoreAccounts::GetAccountForId(uint64_t, std::u16string*) {
    return NB_E_NOT_FOUND;
}

HRESULT CStoreAccounts::GetNodeBankId(std::u16string_view account, uint64_t* id) {
    *id = 0;
    if (account.empty()) {
        GetMachineRegistrationId(id);  // none: 0, not registered
    }
    return S_OK;
}

// The machine's token is its key, in hexadecimal.
HRESULT CStoreAccounts::GetToken(std::u16string_view account, std::u16string* token) {
    token->clear();
    if (!account.empty()) {
        return NB_E_ACCOUNT_UNUSABLE;
    }
    std::vector<uint8_t> bytes;
    const HRESULT hr = ReadStoredMachineKey(&bytes);
    if (FAILED(hr)) {
        return hr;
    }
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    for (uint8_t byte : bytes) {
        token->push_back(kDigits[byte >> 4]);
        token->push_back(kDigits[byte & 15]);
    }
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
    std::filesystem::create_directories(data.hostPath, ec);
    if (ec) {
        TraceError(Source(), "the data folder is not made: %S", ec.message());
        return nullptr;
    }
    auto environment = std::make_shared<StoreEnvironment>();
    environment->dataFolder = data.hostPath;
    environment->commonAppDataFolder = *common;
    environment->keyProvider = &environment->machine;
    environment->accounts = &environment->machine;
    ReadProductMachineId(&environment->origin);
    return environment;
}

}  // namespace Nimbol
