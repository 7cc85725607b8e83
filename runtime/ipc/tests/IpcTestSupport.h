// What the channel tests and their peer program share: loading vxIPC.dll,
// handlers from lambdas, data objects, and the command ids of the peer.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <functional>
#include <string>

#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Include/VorValueCollection.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

namespace ipctest {

using vxLib::CVorPtr;

// Command ids for the peer program. Its Serve function registers a handler for each id in this
// list except kClientSide and kUnknown, so a new command needs both an id here and a handler
// there.
inline constexpr GUID kEcho = MakeGuid("{0A000001-0000-0000-0000-000000000001}");
inline constexpr GUID kNoReply = MakeGuid("{0A000001-0000-0000-0000-000000000002}");
inline constexpr GUID kEmptyReply = MakeGuid("{0A000001-0000-0000-0000-000000000003}");
inline constexpr GUID kNested = MakeGuid("{0A000001-0000-0000-0000-000000000004}");
inline constexpr GUID kCallBack = MakeGuid("{0A000001-0000-0000-0000-000000000005}");
// The peer's kCallBack handler sends this id back to its caller, so the calling channel needs its
// own handler for it.
inline constexpr GUID kClientSide = MakeGuid("{0A000001-0000-0000-0000-000000000006}");
inline constexpr GUID kBlock = MakeGuid("{0A000001-0000-0000-0000-000000000007}");
inline constexpr GUID kUnblock = MakeGuid("{0A000001-0000-0000-0000-000000000008}");
inline constexpr GUID kWhoAmI = MakeGuid("{0A000001-0000-0000-0000-000000000009}");
inline constexpr GUID kWhoServes = MakeGuid("{0A000001-0000-0000-0000-00000000000A}");
inline constexpr GUID kUnknown = MakeGuid("{0A000001-0000-0000-0000-0000000000FF}");
// The key the echo handler adds, and its value.
inline constexpr DWORD kEchoKey = 99;
// The echo handler writes this into the request object itself when there is one, so the reply
// carries the caller's values plus this mark.
inline constexpr uint32_t kEchoMark = 0xEC40;

// The IPC object from vxIPC.dll in the build's output folder.
inline CVorPtr<IVorIpc> LoadIpc() {
    CVorPtr<IVorIpc> ipc;
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a test. The module is
    // never closed, since the code of the returned object lives in it.
    void* module = dlopen(VX_BIN_DIR "/vxIPC.dll", RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        return ipc;
    }
    auto getFactory = reinterpret_cast<PFN_GetFactory>(dlsym(module, "GetFactory"));
    IVorFactory* factory = nullptr;
    // A failure up to this point returns a null pointer, which callers must test for.
    if (!getFactory || FAILED(getFactory(CLSID_VorIpc, &factory)) || !factory) {
        return ipc;
    }
    factory->CreateInstance(IID_IVorIpc, reinterpret_cast<void**>(&ipc));
    factory->Release();
    return ipc;
}

inline CVorPtr<IVorDataObject> NewObject() {
    CVorPtr<IVorDataObject> object;
    // Attach takes over the reference that came with the new collection, so the count is not
    // raised again.
    object.Attach(vxLib::CreateKeyValueCollection());
    return object;
}

inline CVorPtr<IVorDataObject> AsData(IVorBase* object) {
    CVorPtr<IVorDataObject> data;
    vxLib::QueryInto(object, IID_IVorDataObject, data);
    return data;
}

using HandlerFn = std::function<HRESULT(IVorIpcPeer*, IVorBase*, IVorBase**)>;

// Adapts a lambda to the counted callback interface, so that a test can write its handlers in
// place.
class CFnHandler final : public IVorCommandCallback {
public:
    explicit CFnHandler(HandlerFn fn) : m_fn(std::move(fn)) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (iid != IID_IVorBase && iid != IID_IVorCommandCallback) {
            *out = nullptr;
            return VOR_E_NOINTERFACE;
        }
        AddRef();
        *out = static_cast<IVorCommandCallback*>(this);
        return VOR_S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local because m_refs is gone after the delete.
        ULONG left = --m_refs;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // The command id is dropped: a function added under two ids cannot tell which one was called.
    HRESULT Invoke(REFGUID, IVorIpcPeer* peer, IVorBase* request, IVorBase** reply) override {
        return m_fn(peer, request, reply);
    }

private:
    std::atomic<ULONG> m_refs{1};
    HandlerFn m_fn;
};

inline HRESULT Add(IVorIpcServer* server, REFGUID id, HandlerFn fn) {
    // The handler starts with one reference, held here. Release gives it up after AddHandler, so
    // only references the server took remain, and a handler it did not take is deleted at once.
    auto* handler = new CFnHandler(std::move(fn));
    HRESULT hr = server->AddHandler(id, handler);
    handler->Release();
    return hr;
}

inline HRESULT Add(IVorIpcChannel* channel, REFGUID id, HandlerFn fn) {
    auto* handler = new CFnHandler(std::move(fn));
    HRESULT hr = channel->AddHandler(id, handler);
    handler->Release();
    return hr;
}

}  // namespace ipctest
