// What vxGEvt.dll and its broker say to each other over the broker's channel,
// and loading the IPC object from the folder this code was loaded from.
#pragma once

#include <dlfcn.h>

#include <string>

#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Include/VorIpc.h"
#include "vxlib/Source/vxVorPtr.h"

namespace vxgevt {

inline constexpr char16_t kBrokerChannel[] = u"vxGEvtBroker";

// Client to broker: subscribe, unsubscribe, raise. Broker to subscriber, over
// the subscriber's own connection: deliver.
inline constexpr GUID kCmdSubscribe = MakeGuid("{3B7E2A10-5C4D-4E8F-9A1B-7D6C5E4F3A21}");
inline constexpr GUID kCmdUnsubscribe = MakeGuid("{3B7E2A11-5C4D-4E8F-9A1B-7D6C5E4F3A21}");
inline constexpr GUID kCmdRaise = MakeGuid("{3B7E2A12-5C4D-4E8F-9A1B-7D6C5E4F3A21}");
inline constexpr GUID kCmdDeliver = MakeGuid("{3B7E2A13-5C4D-4E8F-9A1B-7D6C5E4F3A21}");

// Asynchronous raises the broker holds for delivery; more are refused with
// VORGEVT_E_BUSY.
inline constexpr size_t kMaxQueuedAsyncRaises = 256;
// Event ids one connection may subscribe to; more are refused with
// VORGEVT_E_BUSY.
inline constexpr size_t kMaxSubscriptionsPerConnection = 4096;

// Keys of those requests.
inline constexpr DWORD kKeyEventId = 1;  // GUID
inline constexpr DWORD kKeyNumber = 2;   // UInt32
inline constexpr DWORD kKeyData = 3;     // data object
inline constexpr DWORD kKeyWait = 4;     // Bool
inline constexpr DWORD kKeyTimeout = 5;  // UInt32, ms

// The IPC object of vxIPC.dll beside the module holding `anchor`.
inline vxLib::CVorPtr<IVorIpc> LoadIpcBeside(const void* anchor) {
    vxLib::CVorPtr<IVorIpc> ipc;
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname) {
        return ipc;
    }
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "vxIPC.dll";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getFactory =
        module ? reinterpret_cast<PFN_GetFactory>(dlsym(module, "GetFactory")) : nullptr;
    IVorFactory* factory = nullptr;
    if (!getFactory || FAILED(getFactory(CLSID_VorIpc, &factory)) || !factory) {
        return ipc;
    }
    factory->CreateInstance(IID_IVorIpc, reinterpret_cast<void**>(&ipc));
    factory->Release();
    return ipc;
}

}  // namespace vxgevt
