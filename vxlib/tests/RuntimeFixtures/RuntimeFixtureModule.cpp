// A module of the object scheme whose objects count themselves.
#include "include/ObjectManager.h"
#include "include/VorBaseImpl.h"
#include "vxlib/tests/RuntimeFixtures/RuntimeFixtureObjects.h"

namespace {

class CRuntimeFixture final : public IRuntimeFixture, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        bool known = iid == IID_IVorBase || iid == IID_IRuntimeFixture;
        // Both known ids get the same IRuntimeFixture pointer, which also serves as an IVorBase
        // because that interface derives from it. For an unknown id AnswerQuery is given null.
        return AnswerQuery(out, known ? static_cast<IRuntimeFixture*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    IVorObjectOwner* GetAttachedOwner() override { return GetOwner(); }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    // One class id is served. A request for another one leaves *out null and returns
    // VOR_E_INVALIDARG, which the failed-creation test relies on.
    if (objectId == CLSID_RuntimeFixture) {
        return CreateFactoryOf<CRuntimeFixture>(out);
    }
    return VOR_E_INVALIDARG;
}

// C linkage keeps the name unmangled, so the test can find it with GetProcAddress.
extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}

extern "C" __attribute__((visibility("default"))) IVorObjectManager* FixtureObjectManager() {
    return GetObjectManager();
}
