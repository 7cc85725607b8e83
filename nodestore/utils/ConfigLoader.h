// Settings kept as node values: defaults first, then what an initial node
// holds, then what the watched node holds; the watched node is read again,
// every value of it, whenever it changes. Targets are written under the
// caller's lock, never while the store is read.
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

// Value kinds of an entry: text (at most 260 characters with its end) and
// 32-bit unsigned.
enum ConfigValueType : uint32_t { ConfigText = 8, ConfigDword = 19 };

class CConfigLoader : public INodeBankSinkLink, public std::enable_shared_from_this<CConfigLoader> {
public:
    explicit CConfigLoader(CNodeBankMgr* manager) : m_pMgr(manager) {}
    CConfigLoader(const CConfigLoader&) = delete;
    CConfigLoader& operator=(const CConfigLoader&) = delete;

    HRESULT AddValue(std::u16string name, uint32_t* target, uint32_t defaultValue);
    HRESULT AddValue(std::u16string name, std::u16string* target, std::u16string defaultValue);
    // Writes the defaults, reads the initial node (when given), starts
    // watching the watched node and reads it. A node that does not exist
    // holds no values: a missing initial node is passed over, a missing
    // watched node is reported (0x80070003) while it is watched all the same.
    // An empty watched path gives E_INVALIDARG once the defaults are written.
    HRESULT Start(std::u16string_view watchedPath, std::mutex* callerLock,
                  std::u16string_view initialPath);
    // Ends the watching; the values stay as they are.
    HRESULT Stop();
    // Reads every entry of the watched node again. A value the node does not
    // have keeps what its target holds; a value of another type, or text too
    // long, ends the read with E_UNEXPECTED, the entries read before it
    // keeping their new values.
    HRESULT Load();

    HRESULT OnChange(CChangeInfo* change) override;

private:
    struct Entry {
        std::u16string name;
        std::variant<uint32_t*, std::u16string*> target;
        std::variant<uint32_t, std::u16string> defaultValue;
    };
    using Values = std::vector<std::variant<std::monostate, uint32_t, std::u16string>>;
    HRESULT AddEntry(Entry entry);
    // The node's values by entry, up to the first that cannot be read.
    HRESULT ReadNode(std::u16string_view path, Values* values);
    HRESULT LoadPath(std::u16string_view path);
    void Apply(const Values& values);

    CNodeBankMgr* m_pMgr;
    std::mutex m_stateLock;
    std::vector<Entry> m_entries;
    std::u16string m_watchedPath;
    std::mutex* m_pCallerLock = nullptr;
    uint64_t m_cookie = 0;
    bool m_watching = false;
};

}  // namespace Nimbol
