// Settings kept as node values: defaults first, then what a fallback node
// holds, then what the primary node holds; the primary node is watched and
// read again whenever it changes. Targets are written under the owner's lock,
// never while the store is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "nodestore/Common/ChangeInfo.h"

namespace Nimbol {

class CNodeBankMgr;

// Value kinds of a descriptor: text (at most 260 characters) and 32-bit.
enum ConfigValueType : uint32_t { ConfigText = 8, ConfigDword = 19 };

class CConfigLoader : public INodeBankSinkLink,
                      public std::enable_shared_from_this<CConfigLoader> {
public:
    explicit CConfigLoader(CNodeBankMgr* manager) : m_pMgr(manager) {}
    CConfigLoader(const CConfigLoader&) = delete;
    CConfigLoader& operator=(const CConfigLoader&) = delete;

    HRESULT AddValue(std::u16string name, uint32_t* target, uint32_t defaultValue);
    HRESULT AddValue(std::u16string name, std::u16string* target, std::u16string defaultValue);
    // A failed read of either node ends that read with its failure; a value
    // the node does not have keeps what the target holds.
    HRESULT Load(std::u16string_view primaryPath, std::mutex* lock,
                 std::u16string_view fallbackPath);
    HRESULT StopWatching();

    HRESULT OnChange(CChangeInfo* change) override;

private:
    struct Descriptor {
        std::u16string name;
        std::variant<uint32_t*, std::u16string*> target;
        std::variant<uint32_t, std::u16string> defaultValue;
    };
    using Values = std::vector<std::variant<std::monostate, uint32_t, std::u16string>>;
    // The values the node has, by descriptor; none when the node is missing.
    HRESULT ReadNode(std::u16string_view path, Values* values);
    void Apply(const Values& values);

    CNodeBankMgr* m_pMgr;
    std::mutex m_stateLock;
    std::vector<Descriptor> m_descriptors;
    std::u16string m_primaryPath;
    std::mutex* m_pTargetLock = nullptr;
    uint64_t m_cookie = 0;
    bool m_watching = false;
};

}  // namespace Nimbol
