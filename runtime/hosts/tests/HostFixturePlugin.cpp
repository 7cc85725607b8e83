// A plug-in for the hosts' tests. It appends each call it receives to the file
// named by VX_HOST_FIXTURE_LOG, one line each, and fails its Initialize when
// VX_HOST_FIXTURE_FAIL is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "include/VorBaseImpl.h"
#include "platform/text/Utf.h"
#include "vxlib/Include/VorServicePlugin.h"
#include "vxlib/Include/VorValueObjects.h"

namespace {

// Gives the host tests a loadable module whose plug-in writes down what the host does with it. The
// module's factory makes the plug-in object, the host then drives it, and its lifecycle methods
// and its destructor pass one line each to the log helper, so the order of lines is the order of
// calls. Initialize takes a reference on the host and registers a callback object; Shutdown undoes
// both, and the destructor drops what is still held. Without the log variable the plug-in works
// the same but records nothing.
void Record(const std::string& line) {
    const char* path = std::getenv("VX_HOST_FIXTURE_LOG");
    if (!path) {
        return;
    }
    // O_APPEND keeps what is already in the file, so a test that drives several hosts with one log
    // has to remove it between runs.
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
}

// The host's event callback.
class CHostEvents final : public IVorCommandCallback, public IVorBaseImpl {
public:
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorCommandCallback;
        return AnswerQuery(out, known ? static_cast<IVorCommandCallback*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }
    HRESULT Invoke(REFGUID, IVorIpcPeer*, IVorBase*, IVorBase** reply) override {
        if (reply) {
            *reply = nullptr;
        }
        return S_OK;
    }
};

class CFixturePlugin final : public IVorServicePlugin, public IVorBaseImpl {
public:
    // The "Release" line marks the last reference going away, even for a plug-in that was never
    // initialized. Shutdown has normally cleared m_host by then, but m_events is released only
    // here.
    ~CFixturePlugin() override {
        if (m_events) {
            m_events->Release();
        }
        if (m_host) {
            m_host->Release();
        }
        Record("Release");
    }
    HRESULT QueryInterface(REFIID iid, void** out) override {
        const bool known = iid == IID_IVorBase || iid == IID_IVorServicePlugin;
        return AnswerQuery(out, known ? static_cast<IVorServicePlugin*>(this) : nullptr);
    }
    ULONG AddRef() override { return InternalAddRef(); }
    ULONG Release() override { return InternalRelease(); }

    HRESULT Initialize(IVorServiceHost* host) override {
        if (!host) {
            return E_INVALIDARG;
        }
        m_host = host;
        m_host->AddRef();
        const WCHAR* name = nullptr;
        const bool named = SUCCEEDED(host->GetServiceName(&name)) && name;
        // The start value differs from real session ids in the tests, so a host that leaves it
        // unwritten shows up in the log as session=4294967295.
        DWORD session = 0xFFFFFFFFu;
        host->GetSessionId(&session);
        IVorBase* context = nullptr;
        const HRESULT info = host->GetHostInfo(&context);
        std::string description;
        if (context) {
            IVorString* text = nullptr;
            if (SUCCEEDED(
                    context->QueryInterface(IID_IVorString, reinterpret_cast<void**>(&text)))) {
                description = Utf16ToUtf8(text->GetWide() ? text->GetWide() : u"").value_or("?");
                text->Release();
            }
            context->Release();
        }
        Record("Initialize service=" + (named ? Utf16ToUtf8(name).value_or("?") : "-") +
               " session=" + std::to_string(session) + " info=" + std::to_string(info) + " " +
               description);
        // The forced failure comes after the record and after the host reference is taken, but
        // before a callback exists. A Shutdown that follows therefore skips UnregisterCallback and
        // still releases the host.
        if (std::getenv("VX_HOST_FIXTURE_FAIL")) {
            return E_FAIL;
        }
        HRESULT hr = CreateModuleObject(&m_events);
        if (SUCCEEDED(hr)) {
            hr = host->RegisterCallback(m_events);
        }
        return hr;
    }
    HRESULT Stop(DWORD reason) override {
        Record("Stop " + std::to_string(reason));
        return S_OK;
    }
    HRESULT Shutdown() override {
        Record("Shutdown");
        if (m_host && m_events) {
            m_host->UnregisterCallback(m_events);
        }
        if (m_host) {
            m_host->Release();
            // Cleared so that the destructor does not release the same reference again.
            m_host = nullptr;
        }
        return S_OK;
    }

private:
    IVorServiceHost* m_host = nullptr;
    CHostEvents* m_events = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT GetFactory(REFCLSID objectId,
                                                                     IVorFactory** out) {
    if (!out) {
        return VOR_E_INVALIDARG;
    }
    *out = nullptr;
    if (objectId == CLSID_VorServicePlugin) {
        return CreateFactoryOf<CFixturePlugin>(out);
    }
    return VOR_E_INVALIDARG;
}

extern "C" __attribute__((visibility("default"))) LONG GetObjectCount() {
    return GetModuleObjectCount();
}
