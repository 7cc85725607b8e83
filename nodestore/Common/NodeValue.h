// A node's named, typed value: its row id, type, bytes, and the flags from
// which the node's save decides what to write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/types/HResult.h"
#include "vxlib/Include/VorBase.h"
#include "vxlib/Source/vxArchive.h"

namespace Nimbol {

// The persisted form of the store's objects: the version (1) first, then
// the fields in a fixed order, each under its label; a field that cannot be
// written or read ends the whole with false, traced with the unit's name.
namespace Persist {
bool WriteVersion(vxLib::CArchive& archive, const char* unit);
// False (traced) for a version other than 1.
bool ReadVersion(vxLib::CArchive& archive, const char* unit);
template <class T>
bool Write(vxLib::CArchive& archive, const T& value, const char16_t* label, const char* unit);
template <class T>
bool Read(vxLib::CArchive& archive, T& value, const char16_t* label, const char* unit);
// A persistable object of the runtime (a collection, a value object) as one
// record of its own; Read fills an object already made of the right class.
bool WriteObject(vxLib::CArchive& archive, IVorBase* object, const char16_t* label,
                 const char* unit);
bool ReadObject(vxLib::CArchive& archive, IVorBase* object, const char16_t* label,
                const char* unit);
// A list of texts as a runtime index collection written as an object: each
// text a runtime string object (asObjects) or a wide-string item.
bool WriteTexts(vxLib::CArchive& archive, const std::vector<std::u16string>& texts, bool asObjects,
                const char16_t* label, const char* unit);
// The texts of such a collection in order, from either kind of item; an item
// that holds no text is traced and stays empty, so that positions are kept.
bool ReadTexts(vxLib::CArchive& archive, std::vector<std::optional<std::u16string>>* texts,
               const char16_t* label, const char* unit);
// Bytes as one memory block of the runtime.
bool WriteBytes(vxLib::CArchive& archive, const std::vector<uint8_t>& bytes, size_t size,
                const char16_t* label, const char* unit);
bool ReadBytes(vxLib::CArchive& archive, std::vector<uint8_t>* bytes, const char16_t* label,
               const char* unit);
}  // namespace Persist

enum NodeValueType : uint32_t {
    NVT_NONE = 0,
    NVT_STRING = 1,
    NVT_DWORD = 2,
    NVT_QWORD = 3,
    NVT_BINARY = 4,
    NVT_UNSUPPORTED = 5,
};

class CNodeValue {
public:
    CNodeValue() = default;
    CNodeValue(std::u16string name, uint32_t type, const uint8_t* bytes, size_t size, int64_t id);
    // A copy, with or without the bytes (a copy without them has size 0).
    CNodeValue(const CNodeValue& other, bool withBytes);
    CNodeValue(const CNodeValue& other) : CNodeValue(other, true) {}
    CNodeValue& operator=(const CNodeValue& other);
    ~CNodeValue();

    // 1 when nothing changes; otherwise the value takes the fields and is dirty.
    HRESULT SetValue(int64_t id, const std::u16string& origName, uint32_t type,
                     const uint8_t* bytes, size_t size, bool deleted, bool renamed);
    void ClearBytes();
    bool Write(vxLib::CArchive& archive) const;
    bool Read(vxLib::CArchive& archive);

    int64_t m_nID = -1;
    uint32_t m_eType = NVT_NONE;
    size_t m_iValueSize = 0;
    std::vector<uint8_t> m_pValue;
    bool m_bDirty = false;
    bool m_bDeleted = false;
    std::u16string m_sOrigName;
    bool m_bRenamed = false;
};

}  // namespace Nimbol
