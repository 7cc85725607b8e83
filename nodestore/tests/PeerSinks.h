// What both processes of the channel tests advise: a secure-sync sink that
// answers "answer:" and its input (or fails as told), a change sink that
// looks at the nodes of its records, and object creation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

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

// The object part every change sink of the tests shares.
class ChangeSinkBase : public INodeBankSink, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_INodeBankSink;
        return AnswerQuery(out, known ? static_cast<INodeBankSink*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
};

// Asks each record for its node and the node for its sync state and value
// "v", and for the old node, as a watcher does; keeps what each answered.
class RecordSink final : public ChangeSinkBase {
public:
    struct Seen {
        uint32_t type = 0;
        uint32_t timing = 0;
        HRESULT node = E_FAIL;
        HRESULT state = E_FAIL;
        uint32_t value = 0;
        HRESULT oldNode = E_FAIL;
        HRESULT oldState = E_FAIL;
    };
    HRESULT OnChange(IChangeInfo* change) override {
        Seen seen;
        seen.type = change->GetNotifyType();
        seen.timing = change->GetTiming();
        CVorPtr<INode> node;
        seen.node = change->GetNode(&node);
        uint32_t state = 0;
        if (node) {
            seen.state = node->GetSyncState(&state);
            node->GetDwordValue(u"v", &seen.value);
        }
        CVorPtr<INode> old;
        seen.oldNode = change->GetNodeOld(&old);
        if (old) {
            seen.oldState = old->GetSyncState(&state);
        }
        std::lock_guard guard(m_lock);
        m_seen.push_back(seen);
        m_changed.notify_all();
        return S_OK;
    }
    // The first record of that type and timing; false when none came within
    // a bound that only a hang reaches.
    bool WaitFor(uint32_t type, uint32_t timing, Seen* out) {
        std::unique_lock guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::minutes(1), [&] {
            for (const Seen& seen : m_seen) {
                if (seen.type == type && seen.timing == timing) {
                    *out = seen;
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Seen> m_seen;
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
