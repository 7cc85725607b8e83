// Value objects that hold one value and persist it (a block of bytes, a text,
// digests of 16, 20, 32 and 64 bytes) and the in-memory IVorStream.
#pragma once

#include <string>

#include "vxlib/Include/VorValueObjects.h"
#include "vxlib/Source/vxVorPersist.h"

namespace vxLib {

class CMemoryImpl : public CLibraryObjectBase,
                    public IVorMemory,
                    public IVorPersist,
                    public IVorClonable,
                    public CPersistImpl {
public:
    CMemoryImpl() = default;
    explicit CMemoryImpl(const CMemoryBuffer& buffer);
    CMemoryImpl& operator=(const CMemoryImpl& other);
    CMemoryImpl& operator=(const CMemoryBuffer& buffer);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    VX_LIBRARY_OBJECT_REFCOUNT
    void* Allocate(DWORD size) override;
    void* Reallocate(DWORD size) override;
    void Free() override;
    DWORD GetSize() override;
    void* GetData() override;
    void* SetData(const void* source, DWORD size) override;
    VX_PERSIST_STREAM_OPERATIONS
    bool GetClassID(CLSID* classId) override;
    bool CopyFrom(IVorBase* source) override;
    bool Clone(IVorBase** out) override;
    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;

    CMemoryBuffer m_Memory;
};

class CStringImpl : public CLibraryObjectBase,
                    public IVorString,
                    public IVorPersist,
                    public IVorClonable,
                    public CPersistImpl {
public:
    CStringImpl() = default;
    CStringImpl& operator=(const CStringImpl& other);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    VX_LIBRARY_OBJECT_REFCOUNT
    void Clear() override;
    LONG GetType() override;
    DWORD GetLength() override;
    const char* GetAnsi() override;
    bool SetAnsi(const char* text) override;
    bool Assign(const WCHAR* text) override;
    bool AssignAnsi(const char* text) override;
    const WCHAR* GetWide() override;
    bool SetWide(const WCHAR* text) override;
    VX_PERSIST_STREAM_OPERATIONS
    bool GetClassID(CLSID* classId) override;
    bool CopyFrom(IVorBase* source) override;
    bool Clone(IVorBase** out) override;
    bool Save(CArchive& archive) override;
    bool Load(CArchive& archive) override;

    // For changing a text in place; the dirty flag is left alone.
    std::string& AnsiRef();
    std::u16string& WideRef();

private:
    LONG m_eStringType = VorStringNone;
    std::string m_ansi;
    std::u16string m_wide;
};

class CMemoryStreamImpl final : public CLibraryObjectBase, public IVorStream {
    friend class CMemoryStreamArchive;

public:
    CMemoryStreamImpl() = default;
    explicit CMemoryStreamImpl(const CMemoryBuffer& buffer);
    CMemoryStreamImpl& operator=(const CMemoryBuffer& buffer);

    HRESULT QueryInterface(REFIID iid, void** out) override;
    VX_LIBRARY_OBJECT_REFCOUNT
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;
    bool Write(const void* data, DWORD count) override;
    bool Read(void* buffer, DWORD count) override;

    // The block, for filling it directly before a load.
    CMemoryBuffer& GetBuffer() { return m_buffer; }

private:
    CMemoryBuffer m_buffer;
    DWORD m_position = 0;
    std::recursive_mutex m_lock;
};

// The archive that the persistable base makes over a memory stream: it works
// on the stream's block directly, under the stream's lock, and behaves as an
// archive over the stream's IVorStream would (it starts at the stream's
// position and leaves the stream at the highest position it reached).
class CMemoryStreamArchive : public CArchive {
public:
    CMemoryStreamArchive(LONG mode, CMemoryStreamImpl& stream);
    ~CMemoryStreamArchive() override;

    bool CreateSubStream(DWORD length, bool write, CVorPtr<IVorStream>& out) override;
    bool ReadBytes(void* buffer, DWORD count) override;
    bool WriteBytes(const void* data, DWORD count) override;
    bool GetPosition(uint64_t* position) override;
    bool SetPosition(uint64_t position) override;

protected:
    bool GetStoreSize(uint64_t* size) override;
    uint8_t* DirectWrite(DWORD count) override;
    const uint8_t* DirectView(DWORD* available) override;

private:
    bool Grow(uint64_t size);
    void Reach(DWORD position) {
        if (position > m_highWater) {
            m_highWater = position;
        }
    }

    CMemoryStreamImpl& m_stream;
    std::unique_lock<std::recursive_mutex> m_lock;
    DWORD m_position;
    DWORD m_highWater;
};

// Null for a kind other than 1 to 4.
IVorDigest* CreateDigest(LONG kind);
IVorString* CreateStringFromAnsi(const char* text);
IVorString* CreateStringFromWide(const WCHAR* text);
// With one reference.
CMemoryStreamImpl* CreateMemoryStream();

// Creators of the instance factory: the main interface with one reference.
IVorBase* CreateMemoryObject();
IVorBase* CreateStringObject();
IVorBase* CreateDigest16Object();
IVorBase* CreateDigest20Object();
IVorBase* CreateDigest32Object();
IVorBase* CreateDigest64Object();

}  // namespace vxLib
