// Listings handed to callers by index: the child names of a node, and a
// snapshot of a node's values (names and types, without their bytes).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nodestore/Common/NodeValue.h"
#include "platform/types/HResult.h"
#include "vxlib/Source/vxArchive.h"

namespace Nimbol {

class CNode;
class CNodeBankMgr;

// Copies name and its terminator into buffer under the size protocol: the
// needed size (length + 1) is written back; 0x8007007A when it is larger
// than the caller's size.
HRESULT CopyNameOut(const std::u16string& name, char16_t* buffer, uint32_t* size);

class CEnumNodes {
public:
    // The names below a path above the hives (hive roots, users).
    HRESULT FillFromManager(CNodeBankMgr* manager, std::u16string_view path);
    HRESULT FillFromQuery(CNodeBankMgr* manager, std::vector<std::u16string> names);
    HRESULT Count(uint64_t* count);
    HRESULT GetItem(uint64_t index, std::u16string* name);
    HRESULT GetName(uint64_t index, char16_t* buffer, uint32_t* size);
    bool Write(vxLib::CArchive& archive);
    bool Read(vxLib::CArchive& archive);

private:
    std::mutex m_lock;
    CNodeBankMgr* m_manager = nullptr;
    std::vector<std::u16string> m_spNames;
};

class CEnumValues {
public:
    HRESULT Fill(CNode* node);
    HRESULT Count(uint64_t* count);
    HRESULT GetItem(uint64_t index, std::u16string* name, uint32_t* type);
    HRESULT GetName(uint64_t index, char16_t* buffer, uint32_t* size, uint32_t* type);

private:
    bool m_filled = false;
    std::vector<std::u16string> m_names;
    std::vector<CNodeValue> m_values;
};

}  // namespace Nimbol
