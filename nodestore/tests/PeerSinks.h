// What both processes of the channel tests advise: a secure-sync sink that
// answers "answer:" and its input (or fails as told), and object creation.
#pragma once

#include <string>

#include "include/VorBaseImpl.h"
#include "nodestore/Common/NodeBankObjects.h"
#include "vxlib/Include/NodeBank.h"

#pragma GCC visibility push(hidden)

namespace nodestoretest {

using Nimbol::CVorPtr;

class AnswerSink final : public INodeBankSecureSyncSink, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_INodeBankSecureSyncSink;
        return AnswerQuery(out, known ? static_cast<INodeBankSecureSyncSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT OnSecureSync(const WCHAR* path, uint32_t key, uint32_t value, IVorMemory* input,
                         IVorMemory** result) override {
        seenPath = path;
        seenKey = key;
        seenValue = value;
        seenInput.assign(static_cast<const char*>(input->GetData()), input->GetSize());
        if (answer != S_OK) {
            return answer;
        }
        const std::string text = "answer:" + seenInput;
        return Nimbol::MakeMemoryObject(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                        result);
    }
    HRESULT answer = S_OK;
    std::u16string seenPath;
    uint32_t seenKey = 0;
    uint32_t seenValue = 0;
    std::string seenInput;
};

template <class T>
CVorPtr<T> Make() {
    T* made = nullptr;
    CreateModuleObject(&made);
    CVorPtr<T> held;
    held.Attach(made);
    return held;
}

}  // namespace nodestoretest

#pragma GCC visibility pop
