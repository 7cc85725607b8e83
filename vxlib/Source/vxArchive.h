// Tagged binary records over an abstract byte store with a position: a tag
// byte, a 4-byte little-endian length for the variable tags, then the value.
// This is the format of every persisted object and of every channel frame.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/oleaut/OleAuto.h"
#include "platform/text/CString.h"
#include "vxlib/Include/VorStream.h"
#include "vxlib/Source/vxMemory.h"
#include "vxlib/Source/vxObjectBase.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxLib {

enum ArchiveTag : BYTE {
    TagUInt8 = 1,
    TagUInt16 = 2,
    TagUInt32 = 3,
    TagUInt64 = 4,
    TagDouble = 5,
    TagInt32 = 6,
    TagStringA = 7,
    TagStringW = 8,
    TagBytes = 9,
    TagBool = 10,
    TagVariant = 11,
    TagInt8 = 12,
    TagInt16 = 13,
    TagInt64 = 14,
    TagGuid = 15,
    TagBlock16 = 16,
};

// Nesting of objects and arrays read from a store is capped: the bytes may
// come from another process.
inline constexpr int kMaxLoadDepth = 64;

class CLoadDepthGuard {
public:
    CLoadDepthGuard();
    ~CLoadDepthGuard();
    CLoadDepthGuard(const CLoadDepthGuard&) = delete;
    CLoadDepthGuard& operator=(const CLoadDepthGuard&) = delete;
    // False when this level lies beyond the cap.
    bool Allowed() const { return m_allowed; }

private:
    bool m_allowed;
};

// What one load may still set aside ahead of reading: the bytes of its input
// that no count read so far has claimed. Every item that a count makes room
// for owns bytes of the input of its own, so the claims of a whole load,
// at every level of nesting, never exceed the input's size. The outermost
// archive of a load makes it; the windows it hands out and the archives over
// them share it, so that each level does not weigh its count against its own
// window again.
class CLoadBudget {
public:
    explicit CLoadBudget(uint64_t bytes) : m_left(bytes) {}
    // False, taking nothing, when fewer bytes are left.
    bool Take(uint64_t bytes) {
        uint64_t left = m_left.load(std::memory_order_relaxed);
        do {
            if (bytes > left) {
                return false;
            }
        } while (!m_left.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
        return true;
    }

private:
    std::atomic<uint64_t> m_left;
};

class CArchive {
public:
    class CArchiveException {
    public:
        virtual ~CArchiveException();
    };

    enum Mode : LONG { Loading = 1, Storing = 2 };

    explicit CArchive(LONG mode);
    virtual ~CArchive();

    virtual bool CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out);
    virtual bool ReadBytes(void* buffer, DWORD count) = 0;
    virtual bool WriteBytes(const void* data, DWORD count) = 0;
    virtual bool GetPosition(uint64_t* position) = 0;
    virtual bool SetPosition(uint64_t position) = 0;

    LONG GetMode() const { return m_mode; }
    uint64_t GetTotal() const { return m_total; }
    bool Reset();

    static bool IsFixedSizeTag(BYTE tag);
    static DWORD FixedSizeOfTag(BYTE tag);

    bool WriteRecord(BYTE tag, const void* data, DWORD length);
    bool ReadRecord(BYTE tag, void* buffer, DWORD capacity, DWORD* length);
    bool ReadRecord(BYTE tag, void* buffer, DWORD capacity);
    bool PeekRecord(bool skip, BYTE* tag, DWORD* length, bool* atEnd);
    bool PeekLength(DWORD* length);
    bool PeekTag(BYTE* tag);

    BOOL Write(bool value);
    BOOL Write(int8_t value);
    BOOL Write(uint8_t value);
    BOOL Write(int16_t value);
    BOOL Write(uint16_t value);
    BOOL Write(int32_t value);
    BOOL Write(uint32_t value);
    BOOL Write(int64_t value);
    BOOL Write(uint64_t value);
    BOOL Write(double value);
    BOOL Write(const GUID& value);
    BOOL Write(const VorBlock16& value);
    BOOL Write(const char* text);
    BOOL Write(const std::string& text);
    BOOL Write(const WCHAR* text);
    BOOL Write(const std::u16string& text);
    BOOL Write(const CStringA& text) { return Write(text.Str()); }
    BOOL Write(const CStringW& text) { return Write(text.Str()); }
    BOOL Write(const void* data, DWORD length);
    // A lone pointer would otherwise become a bool record.
    BOOL Write(const void* data) = delete;
    BOOL Write(const CMemoryBuffer& buffer);

    BOOL Read(bool& value);
    BOOL Read(int8_t& value);
    BOOL Read(uint8_t& value);
    BOOL Read(int16_t& value);
    BOOL Read(uint16_t& value);
    BOOL Read(int32_t& value);
    BOOL Read(uint32_t& value);
    BOOL Read(int64_t& value);
    BOOL Read(uint64_t& value);
    BOOL Read(double& value);
    BOOL Read(GUID& value);
    BOOL Read(VorBlock16& value);
    BOOL Read(std::string& text);
    BOOL Read(std::u16string& text);
    BOOL Read(CStringA& text);
    BOOL Read(CStringW& text);
    BOOL Read(CMemoryBuffer& buffer);

    BOOL WriteVariant(const VARIANT& value);
    BOOL ReadVariant(VARIANT* value);
    static bool IsPersistable(const VARIANT& value);

    // True when the store reaches `count` bytes past the current position;
    // the position is left where it was. Lengths read from a store are
    // checked with it before anything is allocated for them.
    bool HasBytesLeft(uint64_t count);
    // HasBytesLeft, and the bytes are also taken from the load's budget: a
    // count read from a store is claimed so before room is made for its
    // items.
    bool ClaimBytes(uint64_t count);

    // Direct access to the bytes of an archive over a plain block, for the
    // collections' bulk encoding: ReserveDirect makes room for `count` bytes
    // of records at the position, moves past them and counts them;
    // ViewDirect shows the bytes from the position on; SkipDirect moves past
    // `count` of them and counts them. Other archives answer null.
    uint8_t* ReserveDirect(DWORD count);
    const uint8_t* ViewDirect(DWORD* available);
    // The room already in a storing archive's block past the position, for
    // records written while they are measured; ReserveDirect then moves past
    // them. Other archives answer null.
    uint8_t* RoomDirect(DWORD* available);
    bool SkipDirect(DWORD count);

    // True for the counting archive. A nested object whose size is already
    // known is not saved into it a second time: measuring stays linear in the
    // nesting depth instead of doubling at every level.
    bool IsCounting();

    BOOL WriteSubStream(DWORD length, CVorPtr<IVorStream>& out);
    BOOL ReadSubStream(CVorPtr<IVorStream>& out);

    template <class T>
    CArchive& operator<<(const T& value) {
        if (!Write(value)) {
            throw CArchiveException();
        }
        return *this;
    }
    CArchive& operator<<(const VARIANT& value) {
        if (!WriteVariant(value)) {
            throw CArchiveException();
        }
        return *this;
    }
    template <class T>
    CArchive& operator>>(T& value) {
        if (!Read(value)) {
            throw CArchiveException();
        }
        return *this;
    }
    CArchive& operator>>(VARIANT& value) {
        if (!ReadVariant(&value)) {
            throw CArchiveException();
        }
        return *this;
    }

protected:
    // The size of the store, for the budget of a load that starts here;
    // false where it is not known.
    virtual bool GetStoreSize(uint64_t*) { return false; }
    // The budget of this archive's load, made on first use from the bytes
    // after the position; throws std::bad_alloc. Windows handed out for
    // loading carry it on.
    const std::shared_ptr<CLoadBudget>& LoadBudget();
    // Null for a storing archive.
    std::shared_ptr<CLoadBudget> WindowBudget(bool write) {
        return write || m_mode != Loading ? nullptr : LoadBudget();
    }
    // An archive over a window of another archive's load shares its budget.
    void ShareBudget(std::shared_ptr<CLoadBudget> budget) { m_budget = std::move(budget); }
    virtual uint8_t* DirectWrite(DWORD) { return nullptr; }
    virtual const uint8_t* DirectView(DWORD*) { return nullptr; }
    // The first typed record operation keeps where it began, for Reset.
    bool BeginRecord(uint64_t* position);
    void RestorePosition(uint64_t position);
    void MarkStarted(uint64_t position) {
        m_started = true;
        m_startPosition = position;
    }
    void AddToTotal(uint64_t bytes) { m_total += bytes; }

private:
    template <class T>
    BOOL WriteFixed(BYTE tag, const T& value) {
        return WriteRecord(tag, &value, sizeof(T));
    }
    template <class T>
    BOOL ReadFixed(BYTE tag, T& value) {
        return ReadRecord(tag, &value, sizeof(T));
    }
    bool ReadVariableHeader(BYTE tag, DWORD* length, uint64_t* start);
    template <class String>
    BOOL ReadText(BYTE tag, String& text);
    bool WriteVariantValue(const VARIANT& value, uint64_t& sum);
    bool ReadVariantValue(VARIANT* value, uint64_t& sum);
    bool ReadCount(DWORD* count, uint64_t& sum);

    std::shared_ptr<CLoadBudget> m_budget;
    uint64_t m_total = 0;
    bool m_started = false;
    uint64_t m_startPosition = 0;
    LONG m_mode;
};

// The IVorStream over `length` bytes of an archive's store that
// CreateSubStream hands out; each archive supplies the two hooks.
class CArchiveWindow : public CLibraryObjectBase, public IVorStream {
public:
    CArchiveWindow(DWORD length, std::shared_ptr<CLoadBudget> budget)
        : m_length(length), m_budget(std::move(budget)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override;
    VX_LIBRARY_OBJECT_REFCOUNT
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;
    bool Write(const void* data, DWORD count) override;
    bool Read(void* buffer, DWORD count) override;

    // The budget of the load whose bytes the window shows; null for storing.
    const std::shared_ptr<CLoadBudget>& Budget() const { return m_budget; }

protected:
    virtual bool ReadAt(void* buffer, DWORD count) = 0;
    virtual bool WriteAt(const void* data, DWORD count) = 0;
    DWORD WindowPosition() const { return m_position; }

private:
    DWORD m_length;
    DWORD m_position = 0;
    std::shared_ptr<CLoadBudget> m_budget;
};

}  // namespace vxLib
