// The key provider of the node-store benchmarks: one fixed machine key, one
// user, no accounts by id.
#pragma once

#include <string>
#include <vector>

#include "nodestore/Common/NodeBankLinks.h"

namespace Nimbol {

class BenchKeys : public IKeyProvider {
public:
    HRESULT GetAccountHandle(std::u16string_view, uint32_t* handle) override {
        *handle = 1;
        return S_OK;
    }
    HRESULT GetAccountKey(uint32_t, CServicePluginObject* key) override {
        return GetMachineKey(true, key);
    }
    HRESULT GetMachineKey(bool, CServicePluginObject* key) override {
        key->SetBytes(reinterpret_cast<const uint8_t*>("bench machine key"), 17);
        return S_OK;
    }
    HRESULT GetSessionUser(uint32_t, std::u16string* user) override {
        *user = u"bench";
        return S_OK;
    }
    HRESULT GetUsers(std::vector<std::u16string>* users) override {
        users->clear();
        return S_OK;
    }
    HRESULT GetAccountForId(uint64_t, std::u16string*) override { return HRESULT(0x80070490u); }
};

}  // namespace Nimbol
