#include "vxlib/Source/vxVorPersist.h"

#include "vxlib/Source/vxDummyArchive.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"
#include "vxlib/Source/vxVorStreamArchive.h"

namespace vxLib {

namespace {
constexpr const char* kUnit = "vxVorPersist";
}  // namespace

CPersistImpl::~CPersistImpl() = default;

bool CPersistImpl::PersistGetSizeMax(uint64_t* size) {
    std::lock_guard lock(GetLock());
    if (!size) {
        return false;
    }
    *size = 0;
    if (!MeasureSave(size)) {
        VX_TRACE_ERROR(kUnit, "Save(Archive) == false\n");
        *size = 0;
        return false;
    }
    return true;
}

bool CPersistImpl::MeasureSave(uint64_t* size) {
    CDummyArchive archive(CArchive::Storing);
    if (!Save(archive)) {
        return false;
    }
    *size = archive.GetTotal();
    return true;
}

bool CPersistImpl::PersistSave(IVorStream* stream) {
    std::lock_guard lock(GetLock());
    bool saved = false;
    // The library's own memory stream is written directly.
    if (auto* memory = dynamic_cast<CMemoryStreamImpl*>(stream)) {
        CMemoryStreamArchive archive(CArchive::Storing, *memory);
        saved = Save(archive);
    } else {
        CVorStreamArchive archive(CArchive::Storing);
        if (!archive.Attach(stream)) {
            VX_TRACE_ERROR(kUnit, "Archive.Attach(pStream) == false\n");
            return false;
        }
        saved = Save(archive);
    }
    if (!saved) {
        VX_TRACE_ERROR(kUnit, "Save(Archive) == false\n");
        return false;
    }
    PersistSetDirty(false);
    return true;
}

bool CPersistImpl::PersistLoad(IVorStream* stream) {
    std::lock_guard lock(GetLock());
    bool loaded = false;
    if (auto* memory = dynamic_cast<CMemoryStreamImpl*>(stream)) {
        CMemoryStreamArchive archive(CArchive::Loading, *memory);
        loaded = Load(archive);
    } else {
        CVorStreamArchive archive(CArchive::Loading);
        if (!archive.Attach(stream)) {
            VX_TRACE_ERROR(kUnit, "Archive.Attach(pStream) == false\n");
            return false;
        }
        loaded = Load(archive);
    }
    if (!loaded) {
        VX_TRACE_ERROR(kUnit, "Load(Archive) == false\n");
        return false;
    }
    PersistSetDirty(false);
    return true;
}

bool CPersistImpl::PersistIsDirty() {
    std::lock_guard lock(GetLock());
    return m_dirty;
}

bool CPersistImpl::PersistSetDirty(bool dirty) {
    std::lock_guard lock(GetLock());
    m_dirty = dirty;
    return true;
}

namespace CPersist {

namespace {
// The settings-key forms come with the settings manager's key interface;
// until a key can be reached, a call without an archive fails.
bool NoArchive(const WCHAR*, bool, bool, ISettingsKey*) {
    VX_TRACE_ERROR(kUnit, "CPersist: no archive and no usable key");
    return false;
}

template <class T>
bool WriteValue(const T& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
                ISettingsKey* key) {
    if (archive) {
        if (!archive->Write(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.Write(value) == FALSE\n");
            return false;
        }
        return true;
    }
    return NoArchive(name, nameFlag, keyFlag, key);
}

template <class T>
bool ReadValue(T& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
               ISettingsKey* key) {
    if (archive) {
        if (!archive->Read(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.Read(value) == FALSE\n");
            return false;
        }
        return true;
    }
    return NoArchive(name, nameFlag, keyFlag, key);
}
}  // namespace

#define VX_PERSIST_PAIR(Type, ReadType)                                                          \
    bool Write(Type value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,    \
               ISettingsKey* key) {                                                              \
        return WriteValue(value, name, nameFlag, archive, keyFlag, key);                         \
    }                                                                                            \
    bool Read(ReadType value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag, \
              ISettingsKey* key) {                                                               \
        return ReadValue(value, name, nameFlag, archive, keyFlag, key);                          \
    }

VX_PERSIST_PAIR(bool, bool&)
VX_PERSIST_PAIR(int8_t, int8_t&)
VX_PERSIST_PAIR(uint8_t, uint8_t&)
VX_PERSIST_PAIR(int16_t, int16_t&)
VX_PERSIST_PAIR(uint16_t, uint16_t&)
VX_PERSIST_PAIR(int32_t, int32_t&)
VX_PERSIST_PAIR(uint32_t, uint32_t&)
VX_PERSIST_PAIR(int64_t, int64_t&)
VX_PERSIST_PAIR(uint64_t, uint64_t&)
VX_PERSIST_PAIR(double, double&)
VX_PERSIST_PAIR(const GUID&, GUID&)
VX_PERSIST_PAIR(const VorBlock16&, VorBlock16&)
VX_PERSIST_PAIR(const CMemoryBuffer&, CMemoryBuffer&)
VX_PERSIST_PAIR(const std::string&, std::string&)
VX_PERSIST_PAIR(const std::u16string&, std::u16string&)
#undef VX_PERSIST_PAIR

bool Write(const VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    if (archive) {
        if (!archive->WriteVariant(value)) {
            VX_TRACE_ERROR(kUnit, "Archive.WriteVariant(value) == FALSE\n");
            return false;
        }
        return true;
    }
    return NoArchive(name, nameFlag, keyFlag, key);
}

bool Read(VARIANT& value, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    if (archive) {
        if (!archive->ReadVariant(&value)) {
            VX_TRACE_ERROR(kUnit, "Archive.ReadVariant(value) == FALSE\n");
            return false;
        }
        return true;
    }
    return NoArchive(name, nameFlag, keyFlag, key);
}

bool Write(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
           ISettingsKey* key) {
    CVorPtr<IVorPersist> persist;
    if (!QueryInto(object, IID_IVorPersist, persist)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write: the object is not persistable");
        return false;
    }
    if (!archive) {
        return NoArchive(name, nameFlag, keyFlag, key);
    }
    uint64_t size = 0;
    CVorPtr<IVorStream> window;
    if (!persist->GetSizeMax(&size) || size > 0xFFFFFFFFu ||
        !archive->WriteSubStream(DWORD(size), window) ||
        (!archive->IsCounting() && !persist->Save(window))) {
        VX_TRACE_ERROR(kUnit, "CPersist::Write(object) == false\n");
        return false;
    }
    return true;
}

bool Read(IVorBase* object, const WCHAR* name, bool nameFlag, CArchive* archive, bool keyFlag,
          ISettingsKey* key) {
    CVorPtr<IVorPersist> persist;
    if (!QueryInto(object, IID_IVorPersist, persist)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read: the object is not persistable");
        return false;
    }
    if (!archive) {
        return NoArchive(name, nameFlag, keyFlag, key);
    }
    CLoadDepthGuard depth;
    CVorPtr<IVorStream> window;
    if (!depth.Allowed() || !archive->ReadSubStream(window) || !persist->Load(window)) {
        VX_TRACE_ERROR(kUnit, "CPersist::Read(object) == false\n");
        return false;
    }
    return true;
}

}  // namespace CPersist

}  // namespace vxLib
