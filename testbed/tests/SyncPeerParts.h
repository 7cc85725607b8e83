// What the sync tests and their peer processes share: the account book of
// one machine and the user ann, the delivery count of the push feed, and the
// tree of a node store as "path=value" entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nodestore/Common/NodeBankMgr.h"
#include "nodestore/sync/PushLink.h"
#include "nodestore/sync/SyncMgr.h"
#include "nodestore/tests/NodeStoreFixture.h"

#pragma GCC visibility push(hidden)

namespace nodestoretest {

using namespace Nimbol;

constexpr uint64_t kMachineId = 7001;
constexpr uint64_t kAnnId = 8001;

class FakeAccounts : public ISyncAccounts {
public:
    HRESULT GetNodeBankId(std::u16string_view account, uint64_t* id) override {
        std::lock_guard lock(m_lock);
        if (account.empty()) {
            *id = machineId;
            return S_OK;
        }
        *id = account == u"ann" ? kAnnId : 0;
        return S_OK;
    }
    HRESULT GetAccountForId(uint64_t id, std::u16string* account) override {
        if (id == kAnnId) {
            *account = u"ann";
            return S_OK;
        }
        return NB_E_NOT_FOUND;
    }
    HRESULT GetToken(std::u16string_view, std::u16string* token) override {
        *token = u"t";
        return S_OK;
    }
    HRESULT ForgetMachineRegistration() override {
        std::lock_guard lock(m_lock);
        machineId = 0;
        ++forgotten;
        return S_OK;
    }
    std::mutex m_lock;
    uint64_t machineId = kMachineId;
    int forgotten = 0;
};

// Notifications the runtime's push client handed to the agents, so that a
// test can wait for the next one instead of asking the service again.
class DeliveryCount {
public:
    void Add() {
        std::lock_guard lock(m_lock);
        ++m_count;
        m_changed.notify_all();
    }
    uint64_t Count() {
        std::lock_guard lock(m_lock);
        return m_count;
    }
    // False at the deadline.
    bool WaitBeyond(uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_until(lock, deadline, [&] { return m_count > seen; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    uint64_t m_count = 0;
};

// An agent's push link over the runtime's client that counts each delivery
// once the agent has taken it.
class CountingPushLink : public IPushClientLink, public IPushSinkLink {
public:
    CountingPushLink(std::unique_ptr<CVorPushLink> inner, DeliveryCount& count)
        : m_inner(std::move(inner)), m_count(count) {}
    HRESULT RegisterSink(IPushSinkLink* sink, uint32_t channel, std::u16string_view idText,
                         uint32_t syncId) override {
        m_target = sink;
        return m_inner->RegisterSink(this, channel, idText, syncId);
    }
    HRESULT UnRegisterSink(IPushSinkLink*, uint32_t channel, std::u16string_view idText,
                           uint32_t syncId) override {
        return m_inner->UnRegisterSink(this, channel, idText, syncId);
    }
    void OnPushUpdate(std::u16string_view idText, const std::string& payload) override {
        m_target.load()->OnPushUpdate(idText, payload);
        m_count.Add();
    }

private:
    std::unique_ptr<CVorPushLink> m_inner;
    DeliveryCount& m_count;
    std::atomic<IPushSinkLink*> m_target{nullptr};
};

using Tree = std::map<std::string, std::string>;

// The values "v" of the nodes below path, by their path below name.
inline void WalkTree(CNodeBankMgr& mgr, const std::u16string& path, const std::string& name,
                     Tree* out) {
    std::vector<std::u16string> children;
    if (FAILED(mgr.EnumNodes(path, false, &children))) {
        return;
    }
    for (const std::u16string& child : children) {
        const std::u16string childPath = path + u"/" + child;
        const std::string childName = name + "/" + Narrow(child);
        std::shared_ptr<CNode> node;
        std::u16string value;
        if (SUCCEEDED(mgr.OpenNode(childPath, &node))) {
            node->GetStringValue(u"v", &value);
        }
        (*out)[childName] = Narrow(value);
        WalkTree(mgr, childPath, childName, out);
    }
}

}  // namespace nodestoretest

#pragma GCC visibility pop
