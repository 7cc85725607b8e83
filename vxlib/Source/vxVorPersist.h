// The persistable base and the helpers that write and read one value into an
// archive (or, by name, into a settings key).
#pragma once

#include <mutex>
#include <string>

#include "vxlib/Include/VorPersist.h"
#include "vxlib/Source/vxArchive.h"

struct ISettingsKey;

namespace vxLib {

// Embedded in every persistable object: the dirty flag and the lock that
// guards the value, and IVorPersist's stream operations built on the class's
// own Save and Load into an archive.
class CPersistImpl {
public:
    CPersistImpl() = default;
    CPersistImpl(const CPersistImpl&) = delete;
    CPersistImpl& operator=(const CPersistImpl&) = delete;
    virtual ~CPersistImpl();
    virtual bool Save(CArchive& archive) = 0;
    virtual bool Load(CArchive& archive) = 0;
    // Re-entrant for the owning thread.
    virtual std::recursive_mutex& GetLock() { return m_lock; }
    // The number of bytes Save would write: by default a save into a
    // counting archive; a class that knows its size without saving says so.
    // Called under the object's lock.
    virtual bool MeasureSave(uint64_t* size);

    bool PersistGetSizeMax(uint64_t* size);
    bool PersistSave(IVorStream* stream);
    bool PersistLoad(IVorStream* stream);
    bool PersistIsDirty();
    bool PersistSetDirty(bool dirty);

protected:
    bool m_dirty = false;
    std::recursive_mutex m_lock;

private:
    // PersistSave and PersistLoad: the archive over the stream, then Save or
    // Load; a success leaves the object clean.
    bool PersistThrough(IVorStream* stream, CArchive::Mode mode);
};

// One value to an archive, or by name to a settings key. The library passes
// an archive, zero flags and no key.
namespace CPersist {
bool Write(bool value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(int8_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(uint8_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(int16_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(uint16_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(int32_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(uint32_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(int64_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(uint64_t value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(double value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(const GUID& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(const VorBlock16& value, const WCHAR* name, bool nameFlag, CArchive* archive,
           bool keyFlag, ISettingsKey* key);
bool Write(const CMemoryBuffer& value, const WCHAR* name, bool nameFlag, CArchive* archive,
           bool keyFlag, ISettingsKey* key);
bool Write(const VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(const std::string& value, const WCHAR* name, bool nameFlag, CArchive* archive,
           bool keyFlag, ISettingsKey* key);
bool Write(const std::u16string& value, const WCHAR* name, bool nameFlag, CArchive* archive,
           bool keyFlag, ISettingsKey* key);
bool Write(const CStringA& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
bool Write(const CStringW& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);
// A persistable object: its records inside one tag-9 record of its own size.
bool Write(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key);

bool Read(bool& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(int8_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(uint8_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(int16_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(uint16_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(int32_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(uint32_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(int64_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(uint64_t& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(double& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(GUID& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(VorBlock16& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(CMemoryBuffer& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(std::string& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(std::u16string& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(CStringA& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
bool Read(CStringW& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
// Into an existing object of the class that wrote the record.
bool Read(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key);
}  // namespace CPersist

}  // namespace vxLib

// IVorPersist's stream operations of a class that derives from CPersistImpl.
#define VX_PERSIST_STREAM_OPERATIONS           \
    bool GetSizeMax(uint64_t* size) override { \
        return PersistGetSizeMax(size);        \
    }                                          \
    bool Save(IVorStream* stream) override {   \
        return PersistSave(stream);            \
    }                                          \
    bool Load(IVorStream* stream) override {   \
        return PersistLoad(stream);            \
    }                                          \
    bool IsDirty() override {                  \
        return PersistIsDirty();               \
    }                                          \
    bool SetDirty(bool dirty) override {       \
        return PersistSetDirty(dirty);         \
    }
