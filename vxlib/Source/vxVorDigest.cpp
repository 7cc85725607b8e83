// Digest value objects: they hold a value somebody else computed.
#include <cstring>
#include <new>

#include "platform/error/LastError.h"
#include "vxlib/Source/vxErrorInfo.h"
#include "vxlib/Source/vxTrace.h"
#include "vxlib/Source/vxValueObjects.h"

namespace vxLib {

namespace {
constexpr const WCHAR* kSource = u"..\\Source\\vxVorDigest";
constexpr const char* kUnit = "vxVorDigest";

// One body serves all four sizes: N is the number of bytes held, and Kind is the number that
// GetKind reports and CreateDigest takes. ClassId and SizedId have no general body, so a further
// size needs its own specialization of both, an alias and a case in CreateDigest.
template <DWORD N, LONG Kind>
class CDigestImpl : public CLibraryObjectBase,
                    public IVorDigest,
                    public IVorPersist,
                    public IVorClonable,
                    public CPersistImpl {
public:
    static const CLSID& ClassId();
    static const IID& SizedId();

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) {
            return VOR_E_INVALIDARG;
        }
        IUnknown* answer = nullptr;
        // The sized id is answered only by the class of that size: a 20-byte digest answers
        // IID_IVorDigest20 but not IID_IVorDigest32. CopyFrom relies on this to tell sizes apart.
        if (iid == IID_IVorBase || iid == SizedId() || iid == IID_IVorDigest) {
            answer = static_cast<IVorDigest*>(this);
        } else if (iid == IID_IVorPersist) {
            answer = static_cast<IVorPersist*>(this);
        } else if (iid == IID_IVorClonable) {
            answer = static_cast<IVorClonable*>(this);
        }
        return AnswerInterface(out, answer);
    }
    VX_LIBRARY_OBJECT_REFCOUNT

    LONG GetKind() override { return Kind; }
    bool SetValue(const BYTE* bytes) override {
        if (!bytes) {
            return false;
        }
        // No length is passed, so the caller must supply at least N readable bytes.
        std::memcpy(m_value, bytes, N);
        PersistSetDirty(true);
        return true;
    }
    // The pointer leads into the object itself: it is valid only while the caller holds a
    // reference, and the bytes behind it change with the next SetValue, CopyFrom or Load.
    const BYTE* GetValue() override { return m_value; }

    VX_PERSIST_STREAM_OPERATIONS
    bool GetClassID(CLSID* classId) override {
        if (!classId) {
            return false;
        }
        *classId = ClassId();
        return true;
    }

    bool CopyFrom(IVorBase* source) override {
        CVorPtr<IVorDigest> other;
        // Asking for the sized interface is the length check. A 16-byte source offered to a
        // 32-byte digest fails here, before the copy below could read past its value.
        if (!QueryInto(source, SizedId(), other)) {
            VX_TRACE_ERROR(kUnit, "CopyFrom: not a digest of this size");
            return false;
        }
        std::memcpy(m_value, other->GetValue(), N);
        return true;
    }

    bool Clone(IVorBase** out) override {
        if (!out) {
            return false;
        }
        // The argument is read before it is written: it must hold null or a reference that the
        // caller gives up. An uninitialized pointer would be released here.
        if (*out) {
            (*out)->Release();
            *out = nullptr;
        }
        CErrorInfo error;
        try {
            auto* copy = new CDigestImpl();
            // This reference becomes the caller's. SetValue then copies the N bytes and also marks
            // the new object dirty.
            copy->InternalAddRef();
            copy->SetValue(m_value);
            *out = static_cast<IVorDigest*>(copy);
        }
        VX_CATCH_INTO(error, kSource)
        return !error.HasError();
    }

    bool Save(CArchive& archive) override {
        // The version goes first, then the value as one record. Load reads in the same order, so a
        // change here needs a new version number and a matching branch there.
        if (!archive.Write(int32_t(1))) {
            VX_TRACE_ERROR(kUnit, "Archive.Write(Version) == FALSE\n");
            return false;
        }
        if (!archive.Write(m_value, N)) {
            VX_TRACE_ERROR(kUnit, "Archive.Write(m_Value) == FALSE\n");
            return false;
        }
        return true;
    }

    bool Load(CArchive& archive) override {
        int32_t version = 0;
        if (!archive.Read(version)) {
            VX_TRACE_ERROR(kUnit, "Archive.Read(nVersion) == FALSE\n");
            return false;
        }
        if (version != 1) {
            VX_TRACE_ERROR(kUnit, "switch(default)\n");
            return false;
        }
        // Read into a copy: a short record must not leave a half-changed value.
        BYTE value[N];
        DWORD length = 0;
        // ReadRecord gets N as the room available, and the length it reports must then equal N. A
        // record of 16 bytes read by the 20-byte class gives length 16 and is refused.
        if (!archive.ReadRecord(TagBytes, value, N, &length) || length != N) {
            VX_TRACE_ERROR(kUnit, "Archive.ReadRecord(m_Value) == FALSE\n");
            return false;
        }
        std::memcpy(m_value, value, N);
        return true;
    }

private:
    // A new digest holds N zero bytes until SetValue, CopyFrom or Load replaces them.
    BYTE m_value[N] = {};
};

using CDigest16Impl = CDigestImpl<16, 1>;
using CDigest20Impl = CDigestImpl<20, 2>;
using CDigest32Impl = CDigestImpl<32, 3>;
using CDigest64Impl = CDigestImpl<64, 4>;

// The specializations must be declared before the first use that would instantiate these members,
// so they stand ahead of NewDigest and the create functions.
template <>
const CLSID& CDigest16Impl::ClassId() {
    return CLSID_VorDigest16;
}
template <>
const CLSID& CDigest20Impl::ClassId() {
    return CLSID_VorDigest20;
}
template <>
const CLSID& CDigest32Impl::ClassId() {
    return CLSID_VorDigest32;
}
template <>
const CLSID& CDigest64Impl::ClassId() {
    return CLSID_VorDigest64;
}
template <>
const IID& CDigest16Impl::SizedId() {
    return IID_IVorDigest16;
}
template <>
const IID& CDigest20Impl::SizedId() {
    return IID_IVorDigest20;
}
template <>
const IID& CDigest32Impl::SizedId() {
    return IID_IVorDigest32;
}
template <>
const IID& CDigest64Impl::SizedId() {
    return IID_IVorDigest64;
}

// Returns an object with one reference that the caller must release, or null when construction
// threw.
template <class T>
IVorDigest* NewDigest() {
    CErrorInfo error;
    IVorDigest* digest = nullptr;
    try {
        auto* object = new T();
        object->InternalAddRef();
        digest = static_cast<IVorDigest*>(object);
    }
    VX_CATCH_INTO(error, kSource)
    return digest;
}
}  // namespace

// The numbers are the Kind arguments of the aliases above, so CreateDigest(d->GetKind()) yields an
// empty digest of the same size as d.
IVorDigest* CreateDigest(LONG kind) {
    switch (kind) {
        case 1:
            return NewDigest<CDigest16Impl>();
        case 2:
            return NewDigest<CDigest20Impl>();
        case 3:
            return NewDigest<CDigest32Impl>();
        case 4:
            return NewDigest<CDigest64Impl>();
        default:
            VX_TRACE_ERROR(kUnit, "CreateDigest: unknown kind");
            return nullptr;
    }
}

// The fixed-size creators need no kind argument and return the base interface; like CreateDigest
// they hand over one reference or null.
IVorBase* CreateDigest16Object() {
    return NewDigest<CDigest16Impl>();
}
IVorBase* CreateDigest20Object() {
    return NewDigest<CDigest20Impl>();
}
IVorBase* CreateDigest32Object() {
    return NewDigest<CDigest32Impl>();
}
IVorBase* CreateDigest64Object() {
    return NewDigest<CDigest64Impl>();
}

}  // namespace vxLib
