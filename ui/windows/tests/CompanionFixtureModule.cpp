// A companion module for the tests: its settings object keeps the option in
// the file $VX_ROOT/companion-option ("0" or "1"); without the file the
// object has no data to give.
#include <cstdlib>
#include <fstream>
#include <string>

#include "include/VorBaseImpl.h"
#include "vxlib/Include/CompanionSettings.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"

namespace {

// The environment is read at each call, so a change of VX_ROOT takes effect at once. Without it
// the file is looked for in the current directory.
std::string OptionFile() {
    const char* root = std::getenv("VX_ROOT");
    return std::string(root ? root : ".") + "/companion-option";
}

class CCompanionSettings final : public ICompanionSettings, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ICompanionSettings;
        return AnswerQuery(out, known ? static_cast<ICompanionSettings*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT GetData(IVorDataObject** data) override {
        std::ifstream file(OptionFile());
        char flag = 0;
        // Reading a character skips white space and fails for a missing or an empty file alike.
        // This comes before the collection is made, so a failure leaves nothing to free. Any
        // character but '1' later counts as off.
        if (!data || !(file >> flag)) {
            return E_FAIL;
        }
        *data = vxLib::CreateKeyValueCollection();
        if (!*data) {
            return E_OUTOFMEMORY;
        }
        (*data)->SetUInt8(0, flag == '1' ? 1 : 0);
        return S_OK;
    }
    HRESULT SetData(IVorDataObject* data) override {
        uint8_t on = 0;
        if (!data || !data->GetUInt8(0, &on)) {
            return E_INVALIDARG;
        }
        std::ofstream file(OptionFile(), std::ios::trunc);
        file << (on ? '1' : '0');
        // Closed by hand so that an error in writing out the buffer shows in the stream's state,
        // which the next line turns into the result; the destructor would lose it.
        file.close();
        return file ? S_OK : E_FAIL;
    }
};

}  // namespace

// C linkage and default visibility let a loader find the function by its plain name. An unknown id
// leaves *out null.
extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_CompanionSettings) {
        return CreateFactoryOf<CCompanionSettings>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
