// A second process for the settings module's tests: one command against the
// daemon at $VX_SETTINGS_SOCKET through vxSet.dll, results on stdout, a line
// each, so that the test reads them without polling.
//
//   vxset_peer BINDIR put PATH NAME NUMBER    a DWORD, put with notification
//   vxset_peer BINDIR get PATH NAME           "value=N" or "status=0x..."
//   vxset_peer BINDIR watch PATH COUNT        "ready", then "changed=<path>"
//                                             for each of COUNT changes
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "include/VorBaseImpl.h"
#include "platform/text/Utf.h"
#include "runtime/vxset/tests/VxSetHarness.h"

namespace {

std::u16string Wide(const char* text) {
    return Utf8ToUtf16(text).value_or(u"");
}

void Line(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", unsigned(hr));
    return text;
}

// Prints each change and tells main when the last one came.
class CWatcher final : public ISettingsChangeCallback {
public:
    explicit CWatcher(int count) : m_left(count) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_ISettingsChangeCallback;
        return AnswerQuery(out, known ? this : nullptr);
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnSettingsChanged(const WCHAR* keyPath) override {
        Line("changed=" + Utf16ToUtf8(keyPath).value_or("?"));
        std::lock_guard guard(m_lock);
        --m_left;
        m_done.notify_all();
        return VOR_S_OK;
    }
    void WaitForAll() {
        std::unique_lock guard(m_lock);
        m_done.wait(guard, [&] { return m_left <= 0; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    int m_left;
};

// Every object it takes is released before the peer ends, so that a leak
// check of the peer finds only the module's own.
int Run(ISettingsManager* manager, const std::string& command, int argc, char** argv) {
    if (command == "put" && argc == 6) {
        ISettingsKey* key = nullptr;
        HRESULT hr = manager->CreateKey(Wide(argv[3]).c_str(), &key);
        if (SUCCEEDED(hr)) {
            hr = key->PutDword(Wide(argv[4]).c_str(), DWORD(std::strtoul(argv[5], nullptr, 10)));
        }
        if (SUCCEEDED(hr)) {
            hr = manager->PutKey(key);
        }
        if (key) {
            key->Release();
        }
        Line("status=" + Hex(hr));
        return hr == VOR_S_OK ? 0 : 1;
    }
    if (command == "get") {
        ISettingsKey* key = nullptr;
        DWORD value = 0;
        HRESULT hr = manager->GetKey(Wide(argv[3]).c_str(), &key);
        if (SUCCEEDED(hr)) {
            hr = key->GetDword(Wide(argv[4]).c_str(), &value);
        }
        if (key) {
            key->Release();
        }
        Line(hr == VOR_S_OK ? "value=" + std::to_string(value) : "status=" + Hex(hr));
        return 0;
    }
    if (command == "watch") {
        ISettingsEvents* events = nullptr;
        if (FAILED(
                manager->QueryInterface(IID_ISettingsEvents, reinterpret_cast<void**>(&events)))) {
            Line("no-events");
            return 1;
        }
        CWatcher watcher(std::atoi(argv[4]));
        DWORD cookie = 0;
        const HRESULT hr = events->Subscribe(Wide(argv[3]).c_str(), 0, 0, &watcher, 0, &cookie);
        if (hr != VOR_S_OK) {
            events->Release();
            Line("status=" + Hex(hr));
            return 1;
        }
        Line("ready");
        watcher.WaitForAll();
        events->Unsubscribe(cookie);
        events->Release();
        return 0;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        return 2;
    }
    ISettingsManager* manager = vxsettest::CreateVxSetObject<ISettingsManager>(
        vxsettest::LoadVxSet(argv[1]), CLSID_VxSettingsManager, IID_ISettingsManager);
    if (!manager) {
        Line("no-manager");
        return 1;
    }
    const int status = Run(manager, argv[2], argc, argv);
    manager->Release();
    return status;
}
