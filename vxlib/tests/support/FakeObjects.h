// Small reference-counted objects for tests: a base, a string object and a
// memory block. They do not count as live objects of any module.
#pragma once

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text/Utf.h"
#include "vxlib/Include/VorValueObjects.h"

namespace vxfake {

// The three base operations over T's own table; QueryInterface answers the
// base id and the ids of Iids.
template <class Interface>
class CRefCounted : public Interface {
public:
    virtual ~CRefCounted() = default;
    // The new count comes from the atomic increment itself, so two threads adding references never
    // return the same stale value.
    ULONG AddRef() override { return ULONG(++m_refs); }
    ULONG Release() override {
        // The count is kept in a local because m_refs is gone once the object has deleted itself.
        LONG count = --m_refs;
        if (count == 0) {
            delete this;
        }
        return ULONG(count);
    }

protected:
    // Shared tail of the QueryInterface methods. A null answer means the id is not supported: the
    // caller's pointer becomes null and no reference is taken. Otherwise the caller owns the one
    // added here and must release it.
    HRESULT Answer(void** out, IVorBase* answer) {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        *out = answer;
        if (!answer) {
            return VOR_E_NOINTERFACE;
        }
        answer->AddRef();
        return VOR_S_OK;
    }

private:
    // Starts at 1, so whoever creates the object with new already owns a reference and needs no
    // AddRef.
    std::atomic<LONG> m_refs{1};
};

class CFakeString final : public CRefCounted<IVorString> {
public:
    explicit CFakeString(std::u16string text) : m_text(std::move(text)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase || iid == IID_IVorString ? this : nullptr);
    }
    void Clear() override { m_text.clear(); }
    LONG GetType() override { return VorStringWide; }
    DWORD GetLength() override { return DWORD(m_text.size()); }
    // The converted text is kept in m_ansi so that the returned pointer outlives the call; the
    // next GetAnsi overwrites it. Text that cannot be converted reads as empty.
    const char* GetAnsi() override {
        m_ansi = Utf16ToUtf8(m_text).value_or("");
        return m_ansi.c_str();
    }
    bool SetAnsi(const char* text) override { return AssignAnsi(text); }
    bool Assign(const WCHAR* text) override { return SetWide(text); }
    // Null counts as empty text and succeeds. Malformed input returns false and still replaces the
    // old text, with an empty one.
    bool AssignAnsi(const char* text) override {
        auto wide = Utf8ToUtf16(text ? text : "");
        m_text = wide.value_or(u"");
        return wide.has_value();
    }
    const WCHAR* GetWide() override { return m_text.c_str(); }
    bool SetWide(const WCHAR* text) override {
        m_text = text ? text : u"";
        return true;
    }

private:
    std::u16string m_text;
    std::string m_ansi;
};

class CFakeMemory final : public CRefCounted<IVorMemory> {
public:
    explicit CFakeMemory(std::vector<BYTE> bytes = {}) : m_bytes(std::move(bytes)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        return Answer(out, iid == IID_IVorBase || iid == IID_IVorMemory ? this : nullptr);
    }
    // Drops the old contents and zero-fills the block, unlike Reallocate.
    void* Allocate(DWORD size) override {
        m_bytes.assign(size, 0);
        return m_bytes.data();
    }
    // Keeps the bytes that still fit and zero-fills growth: {1, 2} resized to 4 becomes {1, 2, 0,
    // 0}. Pointers from earlier calls may no longer be valid.
    void* Reallocate(DWORD size) override {
        m_bytes.resize(size);
        return m_bytes.data();
    }
    void Free() override { m_bytes.clear(); }
    DWORD GetSize() override { return DWORD(m_bytes.size()); }
    void* GetData() override { return m_bytes.data(); }
    // Copies the source, so the caller keeps ownership of its buffer.
    void* SetData(const void* source, DWORD size) override {
        const BYTE* bytes = static_cast<const BYTE*>(source);
        m_bytes.assign(bytes, bytes + size);
        return m_bytes.data();
    }
    const std::vector<BYTE>& Bytes() const { return m_bytes; }

private:
    std::vector<BYTE> m_bytes;
};

}  // namespace vxfake
