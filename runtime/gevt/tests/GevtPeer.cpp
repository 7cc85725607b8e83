// The other processes of the global-event tests. "subscribe" prints
// "subscribed", then one line per event: number, raiser uid, raiser SID and
// the value under key 1; "raise <number> <sync|async>" raises the test event
// and prints the result. "hold" is a subscriber whose sink blocks every event
// until a line arrives on its input; "flood <count>" raises count events
// asynchronously and prints how many were taken and the first refusal;
// "subscribe-many <count>" subscribes to count event ids and prints the same;
// "resubscribe-refused" prints the refusal of a subscription past the bound,
// then each event of that id once it is taken, then the raise's result.
// vxGEvt.dll is loaded from $VX_GEVT_FOLDER when set.
#include <dlfcn.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/text/Utf.h"
#include "runtime/gevt/GevtProtocol.h"
#include "vxlib/Include/VorFactory.h"
#include "vxlib/Include/VorGlobalEvents.h"
#include "vxlib/Source/vxVorKeyValueCollection.h"
#include "vxlib/Source/vxVorPtr.h"

using vxLib::CVorPtr;

namespace {

constexpr GUID kTestEvent = MakeGuid("{0B000001-0000-0000-0000-000000000001}");

CVorPtr<IVorGlobalEventManager> LoadManager() {
    CVorPtr<IVorGlobalEventManager> manager;
    // An installation's folder, else the build's.
    const char* folder = std::getenv("VX_GEVT_FOLDER");
    const std::string path = std::string(folder ? folder : VX_BIN_DIR) + "/vxGEvt.dll";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getFactory =
        module ? reinterpret_cast<PFN_GetFactory>(dlsym(module, "GetFactory")) : nullptr;
    IVorFactory* factory = nullptr;
    if (!getFactory || FAILED(getFactory(CLSID_VorGlobalEvents, &factory)) || !factory) {
        return manager;
    }
    factory->CreateInstance(IID_IVorGlobalEventManager, reinterpret_cast<void**>(&manager));
    factory->Release();
    return manager;
}

std::mutex g_gateLock;
std::condition_variable g_gateOpened;
bool g_gateOpen = true;

class CPrintingSink final : public IVorGlobalEventSink {
public:
    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return VOR_E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT OnEvent(REFGUID, uint32_t number, IVorDataObject* data) override {
        {
            std::unique_lock<std::mutex> lock(g_gateLock);
            g_gateOpened.wait(lock, [] { return g_gateOpen; });
        }
        uint32_t uid = 0xFFFFFFFFu;
        uint32_t value = 0;
        WCHAR sid[128] = {};
        if (data) {
            data->GetUInt32(kGlobalEventRaiserUidKey, &uid);
            data->GetStringW(kGlobalEventRaiserSidKey, sid, sizeof(sid));
            data->GetUInt32(1, &value);
        }
        std::printf("event %u %u %s %u\n", number, uid, Utf16ToUtf8(sid).value_or("?").c_str(),
                    value);
        std::fflush(stdout);
        return S_OK;
    }
};

}  // namespace

int main(int argc, char** argv) {
    auto manager = LoadManager();
    if (!manager || argc < 2) {
        std::printf("load-failed\n");
        return 1;
    }
    const std::string mode = argv[1];
    if (mode == "subscribe" || mode == "hold") {
        g_gateOpen = mode == "subscribe";
        static CPrintingSink sink;
        HRESULT hr = manager->Subscribe(kTestEvent, 1, &sink);
        std::printf(SUCCEEDED(hr) ? "subscribed\n" : "subscribe-failed 0x%08X\n", unsigned(hr));
        std::fflush(stdout);
        char buffer[64];
        while (read(0, buffer, sizeof(buffer)) > 0) {
            std::lock_guard<std::mutex> lock(g_gateLock);
            g_gateOpen = true;
            g_gateOpened.notify_all();
        }
        {
            std::lock_guard<std::mutex> lock(g_gateLock);
            g_gateOpen = true;
            g_gateOpened.notify_all();
        }
        manager->UnsubscribeAll();
        return 0;
    }
    if (mode == "subscribe-many" && argc == 3) {
        static CPrintingSink sink;
        const uint32_t count = uint32_t(std::atoi(argv[2]));
        uint32_t taken = 0;
        HRESULT refusal = S_OK;
        for (uint32_t i = 0; i < count; ++i) {
            GUID id = kTestEvent;
            id.Data2 = uint16_t(i);
            id.Data3 = uint16_t(i >> 16);
            const HRESULT hr = manager->Subscribe(id, 1, &sink);
            if (SUCCEEDED(hr)) {
                ++taken;
            } else if (SUCCEEDED(refusal)) {
                refusal = hr;
            }
        }
        std::printf("%u 0x%08X\n", taken, unsigned(refusal));
        std::fflush(stdout);
        return 0;
    }
    if (mode == "resubscribe-refused") {
        // One sink on more ids than a connection may hold; the refused id is
        // taken once a place is free, and its event reaches the sink once.
        static CPrintingSink sink;
        auto idOf = [](uint32_t i) {
            GUID id = kTestEvent;
            id.Data2 = uint16_t(i);
            id.Data3 = uint16_t(i >> 16);
            return id;
        };
        const uint32_t refused = uint32_t(vxgevt::kMaxSubscriptionsPerConnection);
        for (uint32_t i = 0; i < refused; ++i) {
            manager->Subscribe(idOf(i), 1, &sink);
        }
        HRESULT hr = manager->Subscribe(idOf(refused), 1, &sink);
        std::printf("0x%08X\n", unsigned(hr));
        manager->Unsubscribe(idOf(0), &sink);
        hr = manager->Subscribe(idOf(refused), 1, &sink);
        CVorPtr<IVorDataObject> data;
        data.Attach(vxLib::CreateKeyValueCollection());
        data->SetUInt32(1, 77);
        CVorPtr<IVorGlobalEvent> event;
        if (SUCCEEDED(hr)) {
            hr = manager->CreateEvent(idOf(refused), 3, data, &event);
        }
        if (SUCCEEDED(hr)) {
            hr = manager->RaiseSync(event, kGlobalEventSyncTimeoutMs);
        }
        std::printf("0x%08X\n", unsigned(hr));
        std::fflush(stdout);
        manager->UnsubscribeAll();
        return 0;
    }
    if (mode == "raise" && argc == 4) {
        CVorPtr<IVorDataObject> data;
        data.Attach(vxLib::CreateKeyValueCollection());
        data->SetUInt32(1, 77);
        data->SetUInt32(kGlobalEventRaiserUidKey, 0);  // a false stamp the broker replaces
        CVorPtr<IVorGlobalEvent> event;
        HRESULT hr = manager->CreateEvent(kTestEvent, uint32_t(std::atoi(argv[2])), data, &event);
        if (SUCCEEDED(hr)) {
            hr = std::string(argv[3]) == "sync"
                     ? manager->RaiseSync(event, kGlobalEventSyncTimeoutMs)
                     : manager->RaiseAsync(event);
        }
        std::printf("0x%08X\n", unsigned(hr));
        return 0;
    }
    if (mode == "flood" && argc == 3) {
        const uint32_t count = uint32_t(std::atoi(argv[2]));
        uint32_t taken = 0;
        HRESULT refusal = S_OK;
        for (uint32_t number = 1; number <= count; ++number) {
            CVorPtr<IVorDataObject> data;
            data.Attach(vxLib::CreateKeyValueCollection());
            CVorPtr<IVorGlobalEvent> event;
            HRESULT hr = manager->CreateEvent(kTestEvent, number, data, &event);
            if (SUCCEEDED(hr)) {
                hr = manager->RaiseAsync(event);
            }
            if (SUCCEEDED(hr)) {
                ++taken;
            } else if (SUCCEEDED(refusal)) {
                refusal = hr;
            }
        }
        std::printf("%u 0x%08X\n", taken, unsigned(refusal));
        return 0;
    }
    return 2;
}
