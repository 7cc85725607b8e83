// The runtime's push client as the sync manager's push link: each sink of the
// sync manager is registered through an adapter object that hands the
// notification's id text and bytes on. The runtime's client takes the channel
// whole as its last argument, so the sync id stays with the sync manager.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "nodestore/sync/SyncMgr.h"
#include "vxlib/Include/VorPush.h"

#pragma GCC visibility push(hidden)

namespace Nimbol {

class CPushSinkAdapter;

class CVorPushLink final : public IPushClientLink {
public:
    // Over the client given (its reference is taken), or over one made
    // through the object loader when none is given; null when there is none.
    static std::unique_ptr<CVorPushLink> Create(IVorPushClient* client = nullptr);
    // Unregisters what is left and cuts every adapter off its sink: a
    // delivery that is on its way when this runs is waited for, later ones
    // reach nobody.
    ~CVorPushLink() override;
    CVorPushLink(const CVorPushLink&) = delete;
    CVorPushLink& operator=(const CVorPushLink&) = delete;

    HRESULT RegisterSink(IPushSinkLink* sink, uint32_t channel, std::u16string_view idText,
                         uint32_t syncId) override;
    HRESULT UnRegisterSink(IPushSinkLink* sink, uint32_t channel, std::u16string_view idText,
                           uint32_t syncId) override;

private:
    explicit CVorPushLink(IVorPushClient* client);

    std::mutex m_lock;
    IVorPushClient* m_client;
    std::map<IPushSinkLink*, CPushSinkAdapter*> m_adapters;
    // Registrations held, counted per (sink, channel, id text).
    std::map<std::tuple<IPushSinkLink*, uint32_t, std::u16string>, uint32_t> m_held;
};

}  // namespace Nimbol

#pragma GCC visibility pop
