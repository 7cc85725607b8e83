// The store module Stowcli.dll: its two objects (the SQL object and the
// data-store service stopper), their factories, the live-object count, and
// the module's unload.
#include "include/VorBaseImpl.h"
#include "sqlstore/CodecVfs.h"
#include "sqlstore/VorDSSql.h"
#include "sqlstore/VorDSStopper.h"
#include "vxlib/Source/vxPathExpansion.h"

namespace {

class CVorDSImpl final : public CVorDSSql, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorDSSQL;
        return AnswerQuery(out, known ? static_cast<IVorDSSQL*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    IVorObjectOwner* GetOwner() override { return IVorBaseImpl::GetOwner(); }
    HRESULT SetOwner(IVorObjectOwner* owner) override { return IVorBaseImpl::SetOwner(owner); }
    HRESULT AttachOwner(IVorObjectOwner* owner) override {
        return IVorBaseImpl::AttachOwner(owner);
    }
};

class CStopVorDSDriver final : public CVorDSStopper, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IStopVorDSDriver;
        return AnswerQuery(out, known ? static_cast<IStopVorDSDriver*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
};

// The engine's temporary folder comes from the path token %VORTEMP%.
bool ExpandTempToken(std::u16string& folder) {
    CStringW expanded;
    if (!vxLib::ExpandPath(u"%VORTEMP%", expanded)) {
        return false;
    }
    folder.assign(expanded.GetString(), size_t(expanded.GetLength()));
    return true;
}

__attribute__((constructor)) void OnModuleLoad() {
    CVorDSSql::SetTempFolderExpander(ExpandTempToken);
}

// Module unload: the engine is the process's (other code uses it too), so it
// is not shut down; what this module gave it goes.
__attribute__((destructor)) void OnModuleUnload() {
    VorPageCodec::UnregisterCodecVfs();
    CVorDSSql::FreeTempDirectory();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorDSSQL) {
        return CreateFactoryOf<CVorDSImpl, FactoryOwnerKind::Store>(out);
    }
    if (objectId == CLSID_StopVorDSDriver) {
        return CreateFactoryOf<CStopVorDSDriver, FactoryOwnerKind::Store>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
